#!/usr/bin/env bash
# Sets up (scripts/setup.sh) and runs every test: the C++ core tests, the same
# tests under AddressSanitizer and UBSan, and the Python tests (once more
# under each CPU-feature cap for the kernel-dispatch tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# shellcheck disable=SC1091
. .venv/bin/activate
jobs=$(nproc)

echo "== C++ core tests"
bash scripts/cpp_tests.sh build/cpp-release Release OFF

echo "== C++ core tests under AddressSanitizer + UBSan"
bash scripts/cpp_tests.sh build/cpp-asan Debug ON

echo "== Fuzzing the index file loaders (10 s per target)"
bash scripts/fuzz.sh 10

echo "== Python tests"
python -m pytest -q tests/python

for cap in avx512 avx512,avx2; do
  echo "== Python kernel tests with TARNEL_DISABLE_CPU_FEATURES=$cap"
  TARNEL_DISABLE_CPU_FEATURES=$cap python -m pytest -q -m kernels tests/python || rc=$?
  # Exit code 5 means no test carries the marker yet.
  [ "${rc:-0}" = 0 ] || [ "${rc:-0}" = 5 ] || exit "$rc"
  unset rc
done
echo "== Python tests under AddressSanitizer + UBSan"
bash scripts/python_asan.sh

echo "== C++ core tests under ThreadSanitizer"
bash scripts/cpp_tsan.sh

echo "== all tests passed"
