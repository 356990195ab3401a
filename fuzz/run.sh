#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) in
# build-fuzz/ and runs each over its seed corpus for a bounded time.
#
#   bash fuzz/run.sh                      every target, 30 s each, 4 at a time
#   bash fuzz/run.sh --time 600 --jobs 2  longer runs
#   bash fuzz/run.sh json_value repair_pipeline
#
# New inputs go to build-fuzz/corpus/<target>/ (the seeds in
# fuzz/corpus/<target>/ are only read), findings to
# build-fuzz/artifacts/<target>/, each run's output to
# build-fuzz/logs/<target>.log. Exits 1 when any target fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=30
jobs=4
rss_mb=2048
timeout_s=10
targets=()
while (($#)); do
  case "$1" in
    --time) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --rss-limit-mb) rss_mb="$2"; shift 2 ;;
    --timeout) timeout_s="$2"; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

cc=
cxx=
for version in -14 ""; do
  if command -v "clang++$version" >/dev/null 2>&1 && command -v "clang$version" >/dev/null 2>&1; then
    cc=clang$version
    cxx=clang++$version
    break
  fi
done
if [[ -z "$cxx" ]]; then
  echo "fuzz/run.sh: clang not found (bash setup.sh --fuzz installs clang-14 and libclang-rt-14-dev)" >&2
  exit 1
fi

dir=build-fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" -DVARNEL_FUZZ=ON >/dev/null
cmake --build "$dir" -j "$(($(nproc) < 8 ? $(nproc) : 8))"

if ((${#targets[@]} == 0)); then
  for f in fuzz/fuzz_*.cpp; do
    t=$(basename "$f" .cpp)
    targets+=("${t#fuzz_}")
  done
fi

# Per-target input sizes: model images are large; trigger inputs reach past
# the searched-input limit.
max_len_of() {
  case "$1" in
    model_file) echo 262144 ;;
    trigger_patterns) echo 20480 ;;
    *) echo 8192 ;;
  esac
}

run_one() {
  local t=$1
  local bin="$dir/fuzz/fuzz_$t"
  mkdir -p "$dir/corpus/$t" "$dir/artifacts/$t" "$dir/logs"
  local log="$dir/logs/$t.log"
  if [[ ! -x "$bin" ]]; then
    echo "$t: no such target" >"$log"
    return 1
  fi
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin" -max_total_time="$seconds" -rss_limit_mb="$rss_mb" -malloc_limit_mb="$rss_mb" \
      -timeout="$timeout_s" -max_len="$(max_len_of "$t")" -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/$t/" "$dir/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1
}

pids=()
names=()
status=0
wait_one() {
  local pid=${pids[0]} name=${names[0]}
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
  if wait "$pid"; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$dir/logs/$name.log" | grep -o '[0-9]*$' || true)
  printf '%-20s %-7s %12s executions  (%s)\n' "$name" "$result" "${runs:-?}" "$dir/logs/$name.log"
}
for t in "${targets[@]}"; do
  while ((${#pids[@]} >= jobs)); do wait_one; done
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
while ((${#pids[@]})); do wait_one; done
if ((status != 0)); then
  for t in "${targets[@]}"; do
    if grep -q -E 'ERROR: |SUMMARY: |check failed|==[0-9]+==' "$dir/logs/$t.log" 2>/dev/null; then
      echo "---- $t"
      grep -E -A25 'ERROR: |check failed' "$dir/logs/$t.log" | head -60
    fi
  done
fi
exit "$status"
