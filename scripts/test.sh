#!/usr/bin/env bash
# Sets up (scripts/setup.sh) and runs the tests.
#
#   bash scripts/test.sh          the quick run, a few minutes: the C++ core tests, the Python
#                                 tests, and the kernel tests once more under each CPU-feature cap
#   bash scripts/test.sh --full   everything CI runs: the quick run, then the core tests under
#                                 AddressSanitizer + UBSan, fuzzing of the file loaders, the Python
#                                 tests under ASan + UBSan and the core tests under ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
full=0
case "${1:-}" in
  --full) full=1 ;;
  "") ;;
  *) echo "usage: bash scripts/test.sh [--full]" >&2; exit 2 ;;
esac

bash scripts/setup.sh
# shellcheck disable=SC1091
. .venv/bin/activate

echo "== C++ core tests"
bash scripts/cpp_tests.sh build/cpp-release Release OFF

echo "== Python tests"
python -m pytest -q tests/python

for cap in avx512 avx512,avx2; do
  echo "== Python kernel tests with TARNEL_DISABLE_CPU_FEATURES=$cap"
  TARNEL_DISABLE_CPU_FEATURES=$cap python -m pytest -q -m kernels tests/python || rc=$?
  # Exit code 5 means no test carries the marker yet.
  [ "${rc:-0}" = 0 ] || [ "${rc:-0}" = 5 ] || exit "$rc"
  unset rc
done

if [ "$full" = 1 ]; then
  echo "== C++ core tests under AddressSanitizer + UBSan"
  bash scripts/cpp_tests.sh build/cpp-asan Debug ON

  echo "== Fuzzing the index file loaders (10 s per target)"
  bash scripts/fuzz.sh 10

  echo "== Python tests under AddressSanitizer + UBSan"
  bash scripts/python_asan.sh

  echo "== C++ core tests under ThreadSanitizer"
  bash scripts/cpp_tsan.sh
fi

echo "== all tests passed"
