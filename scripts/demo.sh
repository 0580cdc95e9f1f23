#!/usr/bin/env bash
# Set-up, then the example script, with the interpreter the set-up installed into.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/python.sh
welkor_pick_python
echo "welkor: running examples/demo.py with $PY"
exec "$PY" examples/demo.py "$@"
