#!/usr/bin/env bash
# Start-up and memory of a headless server with the simulated device: the time from the
# start to the first answered request (GET / over loopback, asked again every 2 ms from the
# moment the address is printed), the resident memory after 18 page requests and 2 device
# requests (VmRSS; each device request holds the device for its second of silence) and its
# peak (VmHWM), and the shared libraries it maps. Median of RUNS runs (5).
#   bench/headless_bench.sh [PROGRAM ARGS...]
# Without arguments: build/bin/dovela-gsm-bridge --demo, then
# build/bin/dovela-gsm-configurator --headless --demo (which runs the former).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
runs=${RUNS:-5}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# measure PROGRAM ARGS...: prints "start_ms rss_kib hwm_kib libraries" of one run.
measure() {
  local dir fifo pid url begin end rss hwm libs
  dir=$(mktemp -d)
  fifo=$dir/out
  mkfifo "$fifo"
  begin=$(date +%s%N)
  # A user without a configuration yet, so every run starts alike.
  env -u XDG_CONFIG_HOME HOME="$dir" "$@" >"$fifo" 2>"$dir/err" &
  pid=$!
  read -r -t 30 url <"$fifo"
  until curl -sf -o /dev/null --max-time 1 "$url/"; do sleep 0.002; done
  end=$(date +%s%N)
  for _ in $(seq 18); do curl -sf -o /dev/null "$url/"; done
  for _ in 1 2; do curl -sf -o /dev/null --data '' "$url/status.json"; done
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
  hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
  libs=$(awk '$6 ~ /\.so/ { print $6 }' "/proc/$pid/maps" | sort -u | wc -l)
  kill -TERM "$pid"
  wait "$pid"
  rm -rf "$dir"
  echo "$(((end - begin) / 1000000)) $rss $hwm $libs"
}

report() {
  local results=() i
  for ((i = 0; i < runs; i++)); do results+=("$(measure "$@")"); done
  printf '%s\n' "$*"
  printf '  first answered request: %s ms\n' "$(printf '%s\n' "${results[@]}" | cut -d' ' -f1 | median)"
  printf '  VmRSS: %s KiB, VmHWM: %s KiB, shared libraries: %s\n' \
    "$(printf '%s\n' "${results[@]}" | cut -d' ' -f2 | median)" \
    "$(printf '%s\n' "${results[@]}" | cut -d' ' -f3 | median)" \
    "$(printf '%s\n' "${results[@]}" | cut -d' ' -f4 | median)"
}

if [ $# -gt 0 ]; then
  report "$@"
else
  report build/bin/dovela-gsm-bridge --demo
  report build/bin/dovela-gsm-configurator --headless --demo
fi
