#!/usr/bin/env bash
# Figure 13: a data folder of many saved runs. Start-up to serving and the memory after start-up
# with HISTORY_FILES small run files against HISTORY_BASE_FILES files of the same shape (the run
# cap's default, 200, is what memory holds either way), a page of the history out of all of them,
# and the first answer of an evicted run of HISTORY_BIG_EVENTS events read from its file against
# the same answer from memory. Sourced by bench/run-all; run on its own it needs only curl and ss:
#
#   bench/e2e/history.sh       (BENCH_BUILD: build folder with the monitor, default build/bench)

HISTORY_FILES=${HISTORY_FILES:-40000}
HISTORY_BASE_FILES=200
HISTORY_BIG_EVENTS=50000
# History pages fetched per figure; the median is printed.
HISTORY_FETCHES=15
# Bound of the wait for the background index, in 0.1 s steps.
HISTORY_INDEX_POLLS=3000

# history_make_folder DIR COUNT: COUNT run files of two events each, written oldest first, so
# that the file's time orders them as runs that ended one after another.
history_make_folder() {
  mkdir -p "$1"
  awk -v dir="$1" -v n="$2" 'BEGIN {
    for (i = 0; i < n; ++i) {
      id = sprintf("run-%06d", i); file = dir "/" id ".ndjson"
      printf "{\"type\":\"RunStarted\",\"payload\":{\"run_id\":\"%s\",\"plan_name\":\"plan-%d\",\"studio_label\":\"bench\"},\"ts\":%d}\n", id, i % 17, 1700000000000 + 1000 * i > file
      printf "{\"type\":\"RunCompleted\",\"payload\":{\"run_id\":\"%s\",\"stats\":{\"total_ms\":%d}},\"ts\":%d}\n", id, 500 + i % 100, 1700000000500 + 1000 * i > file
      close(file)
    }
  }'
}

# Sets START_MS to the milliseconds from the launch of a monitor on DATA_DIR to its first answered
# GET /api/runs; leaves the monitor running (MONITOR_PID). Not called in a command substitution,
# which would wait for the monitor's end.
history_start_ms() {
  local port=$1 data=$2 start now
  start=$(date +%s%N)
  bench_start_monitor "$port" "$data"
  for _ in $(seq 1 20000); do
    if [ "$(curl -s -o /dev/null -m 10 -w '%{http_code}' "http://127.0.0.1:$port/api/runs")" = 200 ]; then
      now=$(date +%s%N)
      START_MS=$(((now - start) / 1000000))
      return 0
    fi
  done
  echo "monitor on port $port did not answer" >&2
  return 1
}

history_wait_indexed() {
  local port=$1
  for _ in $(seq 1 "$HISTORY_INDEX_POLLS"); do
    curl -s "http://127.0.0.1:$port/api/history?limit=1" | grep -q '"indexing":false' && return 0
    sleep 0.1
  done
  echo "the history index did not finish" >&2
  return 1
}

# Median seconds of fetching URL.
history_fetch_s() {
  local url=$1 times=()
  for _ in $(seq 1 "$HISTORY_FETCHES"); do
    times+=("$(curl -s -o /dev/null -w '%{time_total}' "$url")")
  done
  printf '%s\n' "${times[@]}" | bench_median
}

bench_history_figure() {
  local dir="$BENCH_WORK/history" many base port starts_many=() starts_base=() rep
  local rss_many rss_base indexed
  mkdir -p "$dir"
  many="$dir/many"
  base="$dir/base"
  history_make_folder "$many" "$HISTORY_FILES"
  history_make_folder "$base" "$HISTORY_BASE_FILES"
  bench_note "$HISTORY_FILES files ($(du -sh "$many" | cut -f1)) against $HISTORY_BASE_FILES"
  sync

  for rep in $(seq 1 "$BENCH_REPEAT"); do
    port=$(bench_free_port)
    history_start_ms "$port" "$base"
    starts_base+=("$START_MS")
    [ "$rep" = "$BENCH_REPEAT" ] && { sleep 1; rss_base=$(bench_rss_kib "$MONITOR_PID"); }
    bench_stop "$MONITOR_PID"

    port=$(bench_free_port)
    history_start_ms "$port" "$many"
    starts_many+=("$START_MS")
    if [ "$rep" = "$BENCH_REPEAT" ]; then
      history_wait_indexed "$port"
      sleep 1
      rss_many=$(bench_rss_kib "$MONITOR_PID")
      # The monitor of the last round stays up for the page figures.
      break
    fi
    bench_stop "$MONITOR_PID"
  done
  local start_many start_base listings=() listing t0 t1
  start_many=$(printf '%s\n' "${starts_many[@]}" | bench_median)
  start_base=$(printf '%s\n' "${starts_base[@]}" | bench_median)
  # The floor of any start that picks the newest files: listing the folder with one look at each.
  for _ in $(seq 1 "$BENCH_REPEAT"); do
    t0=$(date +%s%N)
    find "$many" -maxdepth 1 -name '*.ndjson' -printf '%T@\n' >/dev/null
    t1=$(date +%s%N)
    listings+=($(((t1 - t0) / 1000000)))
  done
  listing=$(printf '%s\n' "${listings[@]}" | bench_median)
  indexed=$((HISTORY_FILES - HISTORY_BASE_FILES))
  printf 'figure 13 start-up to serving: %d files %.0f ms, %d files %.0f ms: ratio %.2f  (target <= 1.5); the folder listed with a look at each file (find): %.0f ms, the start-up beyond the %d-file one: %.2f x that\n' \
    "$HISTORY_FILES" "$start_many" "$HISTORY_BASE_FILES" "$start_base" \
    "$(bench_calc "$start_many / $start_base")" "$listing" "$HISTORY_BASE_FILES" \
    "$(bench_calc "($start_many - $start_base) / ($listing + 0.001)")"
  printf 'figure 13 RSS after start-up (index complete): %d files %.1f MB, %d files %.1f MB: %.2f x, %.0f B per indexed run above it  (target <= 1.2 x + 300 B per indexed run)\n' \
    "$HISTORY_FILES" "$(bench_calc "$rss_many / 1024")" "$HISTORY_BASE_FILES" \
    "$(bench_calc "$rss_base / 1024")" "$(bench_calc "$rss_many / $rss_base")" \
    "$(bench_calc "($rss_many - $rss_base) * 1024 / $indexed")"

  local url="http://127.0.0.1:$port" first deep filtered cursor list
  first=$(history_fetch_s "$url/api/history?limit=50")
  # A page from the middle: the cursor of the run half-way down.
  cursor=$(curl -s "$url/api/history?limit=$((indexed / 2))" | grep -o '"next":"[^"]*"' | cut -d'"' -f4)
  deep=$(history_fetch_s "$url/api/history?limit=50&cursor=$cursor")
  filtered=$(history_fetch_s "$url/api/history?limit=50&q=plan-16&status=completed")
  list=$(history_fetch_s "$url/api/runs")
  printf 'figure 13 history page of 50 out of %d: first %.2f ms, from the middle %.2f ms, filtered %.2f ms; the list of the %d runs in memory %.2f ms: ratio %.2f  (target <= 20 ms)\n' \
    "$indexed" "$(bench_calc "$first * 1000")" "$(bench_calc "$deep * 1000")" \
    "$(bench_calc "$filtered * 1000")" "$HISTORY_BASE_FILES" "$(bench_calc "$list * 1000")" \
    "$(bench_calc "$first / $list")"
  bench_stop "$MONITOR_PID"

  # One large run, older than every other file: it stays on disk at start-up.
  local big_id=big-run big="$many/big-run.ndjson" cold warm bytes memory_s
  awk -v n="$HISTORY_BIG_EVENTS" -v id="$big_id" 'BEGIN {
    pad = sprintf("%0300d", 0)
    for (i = 0; i < n; ++i)
      printf "{\"type\":\"NodeLog\",\"payload\":{\"run_id\":\"%s\",\"node_id\":\"n%d\",\"level\":\"info\",\"message\":\"row %d %s\"},\"ts\":%d}\n", id, i % 40, i, pad, 1600000000000 + i
  }' >"$big"
  touch -d '2000-01-01' "$big"
  port=$(bench_free_port)
  bench_start_monitor "$port" "$many"
  bench_wait_ready "$port"
  read -r cold bytes < <(curl -s -o /dev/null -w '%{time_total} %{size_download}\n' "http://127.0.0.1:$port/api/runs/$big_id")
  warm=$(history_fetch_s "http://127.0.0.1:$port/api/runs/$big_id")
  bench_stop "$MONITOR_PID"
  # The same run held in memory: pushed to a fresh monitor in bodies under the default limit.
  local fresh="$dir/fresh"
  mkdir -p "$fresh" "$dir/pieces"
  split -C 8000000 -d "$big" "$dir/pieces/piece-"
  port=$(bench_free_port)
  bench_start_monitor "$port" "$fresh"
  bench_wait_ready "$port"
  bench_push "$port" "$dir"/pieces/piece-* >/dev/null
  memory_s=$(history_fetch_s "http://127.0.0.1:$port/api/runs/$big_id")
  bench_stop "$MONITOR_PID"
  printf 'figure 13 evicted run of %d events (%.1f MB): first answer read from its file %.1f ms, again from the cache %.1f ms; from memory %.1f ms: ratio %.2f  (target <= 300 ms)\n' \
    "$HISTORY_BIG_EVENTS" "$(bench_calc "$bytes / 1e6")" "$(bench_calc "$cold * 1000")" \
    "$(bench_calc "$warm * 1000")" "$(bench_calc "$memory_s * 1000")" \
    "$(bench_calc "$cold / $memory_s")"
  rm -rf "$dir"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  ROOT=$(cd "$(dirname "$0")/../.." && pwd)
  export BENCH_BUILD=${BENCH_BUILD:-$ROOT/build/bench}
  export BENCH_REPEAT=${BENCH_REPEAT:-3}
  for tool in curl ss cmake ninja; do
    command -v "$tool" >/dev/null || { echo "history.sh needs $tool" >&2; exit 2; }
  done
  if [ ! -f "$BENCH_BUILD/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTORVESK_BUILD_TESTS=OFF >/dev/null
  fi
  ninja -C "$BENCH_BUILD" torvesk-monitor e2e_ingest_client >/dev/null
  BENCH_WORK=$(mktemp -d /tmp/torvesk-bench.XXXXXX)
  export BENCH_WORK
  # shellcheck source=lib.sh
  source "$ROOT/bench/e2e/lib.sh"
  trap 'bench_stop_all; rm -rf "$BENCH_WORK"' EXIT
  trap 'exit 130' INT TERM
  bench_history_figure
fi
