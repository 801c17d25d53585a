#!/usr/bin/env bash
# Checks the base layer's includes, then builds and runs the C++ core tests: cpp_tests.sh BUILD_DIR BUILD_TYPE SANITIZE(ON|OFF)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/cpp-release} type=${2:-Release} sanitize=${3:-OFF}
bash scripts/check_base_layer.sh
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DTARNEL_BUILD_PYTHON=OFF -DTARNEL_BUILD_TESTS=ON \
  -DTARNEL_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
