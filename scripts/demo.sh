#!/usr/bin/env bash
# Sets up (scripts/setup.sh) and runs the demo of the library's main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# shellcheck disable=SC1091
. .venv/bin/activate
python -m tarnel demo "$@"
