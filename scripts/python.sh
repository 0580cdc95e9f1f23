# Sourced by setup.sh, demo.sh and test.sh (from the project root): the interpreter the project
# installs into and runs with, so that all three agree.
#   PYTHON=...                          that interpreter, as given
#   python3 runs in a virtual environment  that one (an activated venv, say)
#   otherwise                           .venv in the project root (setup.sh makes it)
# A system Python is left alone: on Debian it is externally managed and pip refuses it.

# Sets PY (an absolute path once the interpreter exists), PY_FROM (where it came from, for
# messages) and PY_IS_DOT_VENV (1 for the project's .venv, which set-up makes when missing).
welkor_pick_python() {
    PY_IS_DOT_VENV=0
    if [ -n "${PYTHON:-}" ]; then
        PY=$PYTHON
        PY_FROM="PYTHON"
    elif command -v python3 >/dev/null 2>&1 &&
        python3 -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)' 2>/dev/null; then
        PY=python3
        PY_FROM="the active virtual environment"
    else
        PY=$PWD/.venv/bin/python
        PY_FROM="the project's virtual environment .venv"
        PY_IS_DOT_VENV=1
        return 0
    fi
    local path
    path=$("$PY" -c 'import sys; print(sys.executable)' 2>/dev/null) || {
        echo "welkor set-up: cannot run $PY ($PY_FROM)" >&2
        return 1
    }
    PY=$path
}

# Whether interpreter $1 is externally managed: pip refuses to install into it.
welkor_externally_managed() {
    "$1" - <<'EOF'
import os, sys, sysconfig
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(0 if sys.prefix == sys.base_prefix and os.path.isfile(marker) else 1)
EOF
}

# Whether interpreter $1 is Python 3.11 or newer.
welkor_python_new_enough() {
    "$1" -c 'import sys; sys.exit(sys.version_info < (3, 11))'
}
