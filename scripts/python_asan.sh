#!/usr/bin/env bash
# Builds _tarnel with AddressSanitizer + UBSan in build/python-asan and runs the
# Python tests against it, then the kernel tests under each CPU-feature cap;
# any sanitizer report fails the run. Extra arguments go to every pytest run
# (e.g. -k rank).
#
# The interpreter is not instrumented, so the ASan runtime must be loaded
# before anything else: it is preloaded into the test process and, through the
# inherited environment, into the `python -m tarnel` subprocesses of the CLI
# tests. The package is put on PYTHONPATH beside the sanitized module rather
# than installed, so .venv keeps its normal build.
set -euo pipefail
cd "$(dirname "$0")/.."
python=.venv/bin/python
"$python" -c "import numpy, pytest" 2>/dev/null || bash scripts/setup.sh
dir=build/python-asan

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNEL_BUILD_PYTHON=ON -DTARNEL_BUILD_TESTS=OFF \
  -DTARNEL_SANITIZE=OFF -DTARNEL_SANITIZER=address -DPython_EXECUTABLE="$PWD/$python" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target _tarnel _ext

# The installed layout: _tarnel at top level, the package beside it with its
# own extension module (both find the core library through their build
# RPATH).
site=$dir/site
rm -rf "$site"
mkdir -p "$site/tarnel"
ln -s "$PWD/$dir"/_tarnel*.so "$site/"
for f in "$PWD"/tarnel-python/tarnel/* "$PWD/$dir"/_ext*.so; do ln -s "$f" "$site/tarnel/"; done

# libstdc++ is preloaded with the runtime because the interpreter does not link
# it: ASan resolves the real __cxa_throw when it starts, and without libstdc++
# in the process by then the first C++ exception stops it with a CHECK failure.
libasan=$(g++ -print-file-name=libasan.so)
libstdcxx=$(g++ -print-file-name=libstdc++.so)
for lib in "$libasan" "$libstdcxx"; do
  [ -f "$lib" ] || { echo "python_asan: $lib not found (g++ -print-file-name)" >&2; exit 1; }
done
# A report goes to the stderr of the process it stops, which may be gone with
# it: pytest captures file descriptor 2 while a test runs, and the CLI tests
# capture their subprocesses' stderr. So ASan writes its reports to files
# (asan.PID), and pytest captures only sys.stderr, leaving file descriptor 2
# to the terminal. UBSan's reports ignore log_path when ASan is loaded too:
# GCC ships them as two runtimes, and the report-path setter libubsan calls
# resolves to ASan's copy (which is why both log paths point into $logs). So a
# UBSan report reaches the terminal only from the test process itself; one in
# a CLI subprocess still fails its test through the exit status.
logs=$PWD/$dir/logs
rm -rf "$logs"
mkdir -p "$logs"
run() {
  # detect_leaks=0: the interpreter keeps much of what it allocates until exit
  # (interned objects, module state, caches), so leak reports would be noise.
  # PYTHONMALLOC=malloc: Python objects go through ASan's allocator too, so an
  # overrun from the extension into an object the interpreter allocated is seen.
  # allocator_may_return_null=1: an impossible allocation throws
  # std::bad_alloc (MemoryError in Python) as in a normal build, instead of
  # being reported as an ASan error.
  env LD_PRELOAD="$libasan $libstdcxx" PYTHONPATH="$PWD/$site" PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:allocator_may_return_null=1:log_path=$logs/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan" \
    "$python" "$@"
}
# Any report fails the run, even one from a subprocess whose test passed.
reports() {
  local rc=$? found=0 f
  for f in "$logs"/*; do
    [ -e "$f" ] || continue
    found=1
    echo "== sanitizer report $f" >&2
    cat "$f" >&2
  done
  if [ "$found" = 1 ]; then
    echo "python_asan: sanitizer reports above" >&2
    [ "$rc" != 0 ] || rc=1
  fi
  exit "$rc"
}
trap reports EXIT

# Refuse to test anything but the sanitized build (an editable install in
# .venv could otherwise take precedence over PYTHONPATH).
run -c "
import os, sys, _tarnel, tarnel
for m, want in ((_tarnel, sys.argv[1]), (tarnel, sys.argv[2])):
    if os.path.dirname(os.path.realpath(m.__file__)) != want:
        sys.exit(f'python_asan: {m.__name__} comes from {m.__file__}, not from {want}')
" "$(realpath "$dir")" "$(realpath tarnel-python/tarnel)"
run -m pytest -q --capture=sys tests/python "$@"
# As in scripts/test.sh: the kernel tests once more under each CPU-feature cap,
# so the narrower SIMD tiers run under the sanitizers too.
for cap in avx512 avx512,avx2; do
  echo "== kernel tests with TARNEL_DISABLE_CPU_FEATURES=$cap"
  rc=0
  TARNEL_DISABLE_CPU_FEATURES=$cap run -m pytest -q --capture=sys -m kernels tests/python "$@" || rc=$?
  # Exit code 5 means no selected test carries the marker.
  [ "$rc" = 0 ] || [ "$rc" = 5 ] || exit "$rc"
done
