#!/usr/bin/env bash
# Installs everything welkor needs on a fresh machine, then builds and installs the package.
# WELKOR_WITH_ML=1 also installs the ML stack (requirements-ml.txt) that the tests use.
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${PYTHON:-python3}
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore

if ! command -v c++ >/dev/null 2>&1; then
    apt-get update -qq && apt-get install -y -qq g++ >/dev/null
fi
"$PY" -m pip install -q -r requirements.txt
if [ -n "${WELKOR_WITH_ML:-}" ]; then
    "$PY" -m pip install -q -r requirements-ml.txt
fi
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} \
    "$PY" -m pip install -q --no-build-isolation --no-deps .
