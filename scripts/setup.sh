#!/usr/bin/env bash
# Installs everything welkor needs on a fresh machine, then builds and installs the package, into
# the interpreter scripts/python.sh picks: PYTHON, else an active virtual environment, else .venv
# (made here). WELKOR_WITH_ML=1 also installs what the tests use: the test tools and the ML stack
# (requirements-ml.txt).
# One line per step: the long ones are quiet for minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore

step() { echo "welkor set-up: $*"; }
fail() {
    echo "welkor set-up: $*" >&2
    exit 1
}
as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; elif command -v sudo >/dev/null 2>&1; then sudo "$@"; else "$@"; fi
}

# apt_install PACKAGE WHY: installs a Debian package, or stops saying which one is missing.
apt_install() {
    step "installing $1 (apt-get), $2"
    command -v apt-get >/dev/null 2>&1 || fail "$1 is missing ($2): install it and run this again"
    { as_root apt-get update -qq && as_root apt-get install -y -qq "$1" >/dev/null; } ||
        fail "could not install $1 with apt-get ($2): install it and run this again"
}

make_venv() {
    command -v python3 >/dev/null 2>&1 ||
        fail "python3 not found: install Python 3.11 or newer (Debian: apt-get install python3 python3-venv)"
    welkor_python_new_enough python3 ||
        fail "python3 is $(python3 -V 2>&1), welkor needs 3.11 or newer: activate a virtual environment of a newer Python (or set PYTHON) and run this again"
    step "creating the virtual environment .venv (python3 -m venv .venv)"
    local log
    log=$(mktemp)
    if ! python3 -m venv .venv >"$log" 2>&1; then
        rm -rf .venv  # a venv without pip would be picked up next time
        if ! python3 -c 'import ensurepip' 2>/dev/null && command -v apt-get >/dev/null 2>&1; then
            apt_install python3-venv "which python3 -m venv needs on Debian"
            python3 -m venv .venv >"$log" 2>&1 || rm -rf .venv
        fi
    fi
    if [ ! -x .venv/bin/python ]; then
        cat "$log" >&2
        rm -f "$log"
        fail "could not create .venv"
    fi
    rm -f "$log"
}

welkor_pick_python
if [ "$PY_IS_DOT_VENV" = 1 ] && [ ! -x "$PY" ]; then
    make_venv
fi
if welkor_externally_managed "$PY"; then
    fail "$PY is externally managed (a system Python): pip refuses to install into it (externally-managed-environment). Leave PYTHON unset to install into .venv, or activate a virtual environment."
fi
"$PY" -m pip --version >/dev/null 2>&1 ||
    fail "$PY ($PY_FROM) has no pip; if it is .venv, remove that directory and run this again"
welkor_python_new_enough "$PY" || fail "$PY is $("$PY" -V 2>&1), welkor needs Python 3.11 or newer"
step "installing into $PY ($PY_FROM)"

command -v c++ >/dev/null 2>&1 || apt_install g++ "the C++ compiler"
# Debian's python3 comes without its C headers, which the build compiles against.
"$PY" - <<'EOF' || apt_install python3-dev "the headers of Python the build needs"
import os, sys, sysconfig
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_path("include"), "Python.h")))
EOF
step "installing the build tools and packages of requirements.txt"
"$PY" -m pip install -q -r requirements.txt
if [ -n "${WELKOR_WITH_ML:-}" ]; then
    step "installing the test tools and the ML stack of requirements-ml.txt (several GB: this takes several minutes)"
    "$PY" -m pip install -q -r requirements-ml.txt
fi
step "building and installing welkor (pip install .: a few minutes)"
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} \
    "$PY" -m pip install -q --no-build-isolation --no-deps .
step "done; scripts run with $PY"
