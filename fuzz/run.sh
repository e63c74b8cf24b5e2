#!/usr/bin/env bash
# Builds the fuzz targets (build-fuzz/, clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 60), one after the other.
# The corpora grow under build-fuzz/corpus/<target>/ (seeds from fuzz/seeds/<target>/ and
# tests/data); a crash, leak or hang is kept as build-fuzz/findings/<target>/crash-... and
# named with the command that repeats it. Prints per target the runs, executions per second,
# coverage and the result; exits non-zero when a target found something.
#   fuzz/run.sh [SECONDS] [TARGET...]
#   FUZZ_JOBS=2 fuzz/run.sh 600    two targets at a time
#   FUZZ_SEED=1 fuzz/run.sh 10     the same inputs each run (CI: a failure is one that repeats)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source scripts/setup.sh

seconds=${1:-60}
[ $# -gt 0 ] && shift
case "$seconds" in '' | *[!0-9]*) echo "usage: fuzz/run.sh [SECONDS] [TARGET...]" >&2; exit 2 ;; esac

dovela_ensure_packages || exit 1
dir=build-fuzz
CC=clang CXX=clang++ dovela_build "$dir" -DDOVELA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDOVELA_BUILD_APP=OFF -DDOVELA_BUILD_TESTS=OFF -DDOVELA_BUILD_BENCH=OFF || exit 1

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_config_string fuzz_http_request fuzz_page_path fuzz_config_file fuzz_packet97
           fuzz_hid_descriptor fuzz_hid_input fuzz_gsm_model)
fi

# Per target: extra seed folders and libFuzzer options. The HTTP target's inputs may pass the
# 64 KiB body and header limits.
extra_seeds() {
  case "$1" in
    fuzz_hid_descriptor) echo tests/data/hid ;;
  esac
}
extra_options() {
  case "$1" in
    fuzz_http_request) echo -max_len=200000 ;;
    *) echo -max_len=8192 ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
command -v llvm-symbolizer >/dev/null || export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14

# run_target NAME: runs it for $seconds; prints one summary line; returns its result.
run_target() {
  local name=$1 corpus=$dir/corpus/$1 findings=$dir/findings/$1 log=$dir/logs/$1.log seeds=()
  mkdir -p "$corpus" "$findings" "$dir/logs"
  [ -d "fuzz/seeds/$name" ] && seeds+=("fuzz/seeds/$name")
  for s in $(extra_seeds "$name"); do seeds+=("$s"); done
  # In a subshell of its own, so that a target ended by a signal is reported in its log only.
  # shellcheck disable=SC2046
  (
    "$dir/bin/$name" "$corpus" "${seeds[@]}" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" ${FUZZ_SEED:+-seed="$FUZZ_SEED"} $(extra_options "$name")
    exit $?
  ) >"$log" 2>&1
  local rc=$?
  local runs speed cov ft
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -n 1)
  speed=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$log" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)
  if [ "$rc" -eq 0 ]; then
    printf '%-20s clean   runs %s, %s exec/s, cov %s, ft %s\n' "$name" "${runs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}"
    return 0
  fi
  local artifact
  artifact=$(sed -nE 's/.*Test unit written to (.*)$/\1/p' "$log" | tail -n 1)
  printf '%-20s FOUND   runs %s, %s exec/s, cov %s, ft %s (log %s)\n' "$name" "${runs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "$log"
  grep -m 3 -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|.*check failed|ALARM|.*deadly signal)' "$log" | sed 's/^/    /'
  [ -n "$artifact" ] && echo "    reproduce: $dir/bin/$name $artifact"
  return 1
}

jobs=${FUZZ_JOBS:-1}
status=0
if [ "$jobs" -le 1 ]; then
  for t in "${targets[@]}"; do run_target "$t" || status=1; done
else
  # Several at a time: each prints its line when it ends.
  running=0
  for t in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
      wait -n || status=1
      running=$((running - 1))
    fi
    run_target "$t" &
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
  done
fi
exit "$status"
