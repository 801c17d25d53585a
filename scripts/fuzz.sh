#!/usr/bin/env bash
# Fuzzes the index file loaders: builds the libFuzzer targets of fuzz/
# with clang, AddressSanitizer and UBSan in build/fuzz, then runs each for
# SECONDS_PER_TARGET seconds (default 20) on a fresh copy of its seed corpus
# plus its regression inputs, as many side by side as there are cores. Exits
# non-zero when any target crashes; the crashing inputs land in
# build/fuzz/artifacts/ and the logs in build/fuzz/logs/.
#
#     bash scripts/fuzz.sh [SECONDS_PER_TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
formats=(rank quant sign_bitmap bitmap normal_quant id_map refine partitions)
dir=build/fuzz
# Most headers are at most 17 bytes (the id map's 64): a few KiB leave room
# for payloads of tens of rows. The rows of a version-2 .tnnq file and of a
# .tnrf file start at byte 4096, as do a .tnpl file's codes, so those get
# twice that.
max_len_of() {
  case $1 in
    normal_quant | refine | partitions) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

export DEBIAN_FRONTEND=noninteractive
apt_updated=
apt_install() {
  [ -n "$apt_updated" ] || { apt-get update -q >/dev/null; apt_updated=1; }
  apt-get install -y -q "$@" >/dev/null
}
if ! command -v clang++ >/dev/null 2>&1; then
  echo "== installing clang"
  apt_install clang
fi
# libFuzzer ships in clang's runtime package on most releases, separately on some.
probe=$(mktemp -d)
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  echo "== installing libFuzzer"
  apt_install libclang-rt-dev || apt_install "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
fi
rm -rf "$probe"
if ! command -v cmake >/dev/null 2>&1 && [ -x .venv/bin/cmake ]; then PATH="$PWD/.venv/bin:$PATH"; fi

echo "== building the fuzz targets in $dir"
# -O1 builds the sanitized kernels in about two thirds of the -O2 time.
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DTARNEL_BUILD_PYTHON=OFF -DTARNEL_BUILD_TESTS=OFF \
  -DTARNEL_BUILD_FUZZERS=ON >/dev/null
targets=()
for format in "${formats[@]}"; do targets+=("fuzz_${format}_file"); done
mkdir -p "$dir/logs"
if ! cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}" >"$dir/logs/build.log" 2>&1; then
  tail -60 "$dir/logs/build.log"
  exit 1
fi

mkdir -p "$dir/artifacts"
touch "$dir/logs/started"  # artifacts of earlier runs stay, but are not this run's
# Written indexes go to a scratch directory of this run, removed at the end
# even when a crash leaves files behind.
scratch=$(mktemp -d -p /dev/shm tarnel-fuzz.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TARNEL_FUZZ_TMPDIR=$scratch
# One target per core; the inputs are far too small for the pool to split.
export TARNEL_NUM_THREADS=${TARNEL_NUM_THREADS:-1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

run_target() {
  local format=$1 corpus="$dir/corpus/$1"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$format"/* "$corpus"/
  local inputs=("$corpus")
  [ -d "fuzz/regressions/$format" ] && inputs+=("fuzz/regressions/$format")
  local rc=0
  "$dir/fuzz/fuzz_${format}_file" -max_total_time="$seconds" -max_len="$(max_len_of "$format")" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$format-" "${inputs[@]}" \
    >"$dir/logs/$format.log" 2>&1 || rc=$?
  echo "$rc" >"$dir/logs/$format.rc"
}

echo "== fuzzing ${formats[*]} for ${seconds}s each"
rm -f "$dir"/logs/*.rc
for format in "${formats[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  run_target "$format" &
done
wait

failed=()
for format in "${formats[@]}"; do
  if [ "$(cat "$dir/logs/$format.rc" 2>/dev/null)" = 0 ]; then
    summary=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$dir/logs/$format.log" | tail -1 || true)
    echo "$format: ok  ${summary:-(no summary)}"
  else
    failed+=("$format")
    echo "$format: CRASH (log $dir/logs/$format.log)"
    report='^(==[0-9]+==|tarnel fuzz check failed|terminate called|.*runtime error:)'
    if grep -q -E "$report" "$dir/logs/$format.log"; then
      grep -E -A40 "$report" "$dir/logs/$format.log" | head -60 || true
    else
      tail -40 "$dir/logs/$format.log"
    fi
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "== fuzzing found crashes in: ${failed[*]}; inputs in $dir/artifacts/"
  find "$dir/artifacts" -type f -newer "$dir/logs/started" -exec ls -l {} +
  exit 1
fi
echo "== fuzzing found nothing in ${seconds}s per target"
