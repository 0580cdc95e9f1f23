#!/usr/bin/env bash
# Set-up (with the ML stack the tests use), then the whole test suite, with the interpreter the
# set-up installed into.
set -euo pipefail
cd "$(dirname "$0")/.."
WELKOR_WITH_ML=1 bash scripts/setup.sh
source scripts/python.sh
welkor_pick_python
echo "welkor: running the tests with $PY"
# One thread for the numeric libraries, set before anything imports them.
export OMP_NUM_THREADS=1 MKL_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1
exec "$PY" -m pytest -q "$@"
