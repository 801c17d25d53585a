#!/usr/bin/env bash
# Builds the C++ core tests with ThreadSanitizer in build/cpp-tsan and runs
# them; any report fails the run. Extra arguments go to ctest (e.g. -R Pool).
#
# Left out: the Fork.* tests. ThreadSanitizer does not support starting
# threads in the child of a multi-threaded fork() (it kills the child unless
# die_after_fork=0, which it documents as unsupported), and starting a fresh
# pool in the child is what those tests check. The plain build runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/cpp-tsan
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEL_BUILD_PYTHON=OFF -DTARNEL_BUILD_TESTS=ON \
  -DTARNEL_SANITIZE=OFF -DTARNEL_SANITIZER=thread >/dev/null
cmake --build "$dir" -j "$(nproc)"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -E '^Fork\.' "$@"
