#!/usr/bin/env bash
# Figure 13: a data folder of many saved runs. Start-up to serving, the time until the background
# index is complete and the memory after it with HISTORY_FILES run files against
# HISTORY_BASE_FILES files of the same size (the run cap's default, 200, is what memory holds
# either way), a page of the history out of all of them, and the first answer of an evicted run of
# HISTORY_BIG_EVENTS events read from its file against the same answer from memory. Sourced by
# bench/run-all; run on its own it needs only curl, ss and perl:
#
#   bench/e2e/history.sh       (BENCH_BUILD: build folder with the monitor, default build/bench)
#
# Each run file holds HISTORY_FILE_EVENTS events of about 150 bytes, as a real run writes them
# (default 1000, about 150 KB a file, 6 GB for 40,000 files); HISTORY_FILE_EVENTS=2 gives the
# small folder of a start and an end per run.

HISTORY_FILES=${HISTORY_FILES:-40000}
HISTORY_BASE_FILES=200
HISTORY_FILE_EVENTS=${HISTORY_FILE_EVENTS:-1000}
HISTORY_BIG_EVENTS=50000
# History pages fetched per figure; the median is printed.
HISTORY_FETCHES=15
# Bound of the wait for the background index, in 0.1 s steps: reading 6 GB of runs takes minutes
# on a slow disk.
HISTORY_INDEX_POLLS=6000
# Bytes a generated event line takes on average, for the disk space check.
HISTORY_EVENT_BYTES=155
# Free space left on the disk beyond the generated folders, in KiB.
HISTORY_SPARE_KIB=$((2 * 1024 * 1024))
# Seconds between the ends of two generated runs: their files' times, and so which runs are the
# newest, never tie.
HISTORY_RUN_SPACING_S=600

# history_make_folder DIR PREFIX COUNT: COUNT run files of HISTORY_FILE_EVENTS events each, ids
# PREFIX-000000 on, each written once. A run starts with RunStarted, runs its nodes one after
# another (NodeStarted, NodeLog lines, NodeCompleted; a node per hundred events) and ends with
# RunCompleted; every file's time is its run's end, the runs ending HISTORY_RUN_SPACING_S apart.
history_make_folder() {
  local dir=$1 prefix=$2 count=$3
  mkdir -p "$dir"
  awk -v dir="$dir" -v prefix="$prefix" -v n="$count" -v events="$HISTORY_FILE_EVENTS" \
    -v spacing="$HISTORY_RUN_SPACING_S" 'BEGIN {
    middle = events - 2
    nodes = int(middle / 100); if (nodes < 1) nodes = 1
    for (i = 0; i < n; ++i) {
      id = sprintf("%s-%06d", prefix, i); file = dir "/" id ".ndjson"
      plan = "plan-" (i % 17)
      # Milliseconds: printed with %.0f, as %d stops at 2^31 in some awks.
      t = 1700000000000 + 1000 * spacing * i
      printf "{\"type\":\"RunStarted\",\"payload\":{\"run_id\":\"%s\",\"plan_name\":\"%s\",\"studio_label\":\"bench\",\"runner_host\":\"runner-%02d.lan\",\"log_level\":\"info\",\"started_at\":%.0f},\"ts\":%.0f,\"_observed_ip\":\"127.0.0.1\"}\n", id, plan, i % 8, t, t > file
      for (m = 0; m < middle; ++m) {
        node = int(m * nodes / middle); t += 100
        if (m == 0 || int((m - 1) * nodes / middle) != node)
          printf "{\"type\":\"NodeStarted\",\"payload\":{\"run_id\":\"%s\",\"node_id\":\"n%d\",\"label\":\"step %d of %s\"},\"ts\":%.0f}\n", id, node, node, plan, t > file
        else if (m == middle - 1 || int((m + 1) * nodes / middle) != node)
          printf "{\"type\":\"NodeCompleted\",\"payload\":{\"run_id\":\"%s\",\"node_id\":\"n%d\",\"stats\":{\"rows_in\":%d,\"rows_out\":%d,\"rows_rejected\":%d}},\"ts\":%.0f}\n", id, node, 100000 + m, 99000 + m, m % 7, t > file
        else
          printf "{\"type\":\"NodeLog\",\"payload\":{\"run_id\":\"%s\",\"node_id\":\"n%d\",\"level\":\"%s\",\"message\":\"processed %d rows, %d buffered\"},\"ts\":%.0f}\n", id, node, (m % 50 == 7 ? "warn" : "info"), 1000 * m + i % 1000, (m * 7919) % 100000, t > file
      }
      t += 100
      printf "{\"type\":\"RunCompleted\",\"payload\":{\"run_id\":\"%s\",\"elapsed_ms\":%d,\"stats\":{\"total_ms\":%d,\"lanes_ok\":%d,\"lanes_failed\":0}},\"ts\":%.0f}\n", id, 100 * (events - 1), 100 * (events - 1), nodes, t > file
      close(file)
    }
  }'
  # One process sets every file's time to its run's end (whole seconds).
  perl -e 'my ($dir, $prefix, $n, $events, $spacing) = @ARGV;
    for my $i (0 .. $n - 1) {
      my $end = 1700000000 + $spacing * $i + int(($events - 1) / 10);
      my $file = sprintf("%s/%s-%06d.ndjson", $dir, $prefix, $i);
      utime($end, $end, $file) or die "$file: $!\n";
    }' "$dir" "$prefix" "$count" "$HISTORY_FILE_EVENTS" "$HISTORY_RUN_SPACING_S"
}

# Sets START_MS to the milliseconds from the launch of a monitor on DATA_DIR (START_NS) to its
# first answered GET /api/runs; leaves the monitor running (MONITOR_PID). Not called in a command
# substitution, which would wait for the monitor's end.
history_start_ms() {
  local port=$1 data=$2 now
  START_NS=$(date +%s%N)
  bench_start_monitor "$port" "$data"
  for _ in $(seq 1 20000); do
    if [ "$(curl -s -o /dev/null -m 10 -w '%{http_code}' "http://127.0.0.1:$port/api/runs")" = 200 ]; then
      now=$(date +%s%N)
      START_MS=$(((now - START_NS) / 1000000))
      return 0
    fi
  done
  echo "monitor on port $port did not answer" >&2
  return 1
}

# Sets INDEX_MS to the milliseconds from the launch at START_NS of the monitor on PORT to the end
# of its background index.
history_wait_indexed() {
  local port=$1 now
  for _ in $(seq 1 "$HISTORY_INDEX_POLLS"); do
    if curl -s -m 10 "http://127.0.0.1:$port/api/history?limit=1" | grep -q '"indexing":false'; then
      now=$(date +%s%N)
      INDEX_MS=$(((now - START_NS) / 1000000))
      return 0
    fi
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
  local rss_many=() rss_base=() index_many=() indexed need_kib free_kib
  # Both folders, with room to spare: a full disk would take the other figures down too.
  need_kib=$(((HISTORY_FILES + HISTORY_BASE_FILES) * HISTORY_FILE_EVENTS * HISTORY_EVENT_BYTES / 1024))
  free_kib=$(df -Pk "$BENCH_WORK" | awk 'NR == 2 { print $4 }')
  if [ "$free_kib" -lt $((need_kib + HISTORY_SPARE_KIB)) ]; then
    echo "figure 13 skipped: $((need_kib / 1024)) MB of run files need more than the $((free_kib / 1024)) MB free" >&2
    return 0
  fi
  mkdir -p "$dir"
  many="$dir/many"
  base="$dir/base"
  local gen_start gen_end
  gen_start=$(date +%s%N)
  history_make_folder "$many" run "$HISTORY_FILES"
  history_make_folder "$base" run "$HISTORY_BASE_FILES"
  sync
  gen_end=$(date +%s%N)
  bench_note "$HISTORY_FILES files of $HISTORY_FILE_EVENTS events ($(du -sh "$many" | cut -f1)) against $HISTORY_BASE_FILES ($(du -sh "$base" | cut -f1)), written in $(((gen_end - gen_start) / 1000000000)) s"

  for rep in $(seq 1 "$BENCH_REPEAT"); do
    port=$(bench_free_port)
    history_start_ms "$port" "$base"
    starts_base+=("$START_MS")
    history_wait_indexed "$port"
    sleep 1
    rss_base+=("$(bench_rss_kib "$MONITOR_PID")")
    bench_stop "$MONITOR_PID"

    port=$(bench_free_port)
    history_start_ms "$port" "$many"
    starts_many+=("$START_MS")
    history_wait_indexed "$port"
    index_many+=("$INDEX_MS")
    sleep 1
    rss_many+=("$(bench_rss_kib "$MONITOR_PID")")
    # The monitor of the last round stays up for the page figures.
    [ "$rep" = "$BENCH_REPEAT" ] || bench_stop "$MONITOR_PID"
  done
  local start_many start_base listings=() listing t0 t1 rss_m rss_b index_ms many_bytes
  start_many=$(printf '%s\n' "${starts_many[@]}" | bench_median)
  start_base=$(printf '%s\n' "${starts_base[@]}" | bench_median)
  rss_m=$(printf '%s\n' "${rss_many[@]}" | bench_median)
  rss_b=$(printf '%s\n' "${rss_base[@]}" | bench_median)
  index_ms=$(printf '%s\n' "${index_many[@]}" | bench_median)
  many_bytes=$(du -sb "$many" | cut -f1)
  # The floor of any start that picks the newest files: listing the folder with one look at each.
  for _ in $(seq 1 "$BENCH_REPEAT"); do
    t0=$(date +%s%N)
    find "$many" -maxdepth 1 -name '*.ndjson' -printf '%T@\n' >/dev/null
    t1=$(date +%s%N)
    listings+=($(((t1 - t0) / 1000000)))
  done
  listing=$(printf '%s\n' "${listings[@]}" | bench_median)
  bench_note "rounds: start-up ${starts_many[*]} ms against ${starts_base[*]} ms, index complete after ${index_many[*]} ms, RSS ${rss_many[*]} KiB against ${rss_base[*]} KiB"
  indexed=$((HISTORY_FILES - HISTORY_BASE_FILES))
  printf 'figure 13 start-up to serving: %d files of %d events %.0f ms, %d files %.0f ms: ratio %.2f  (target <= 1.5); the folder listed with a look at each file (find): %.0f ms, the start-up beyond the %d-file one: %.2f x that\n' \
    "$HISTORY_FILES" "$HISTORY_FILE_EVENTS" "$start_many" "$HISTORY_BASE_FILES" "$start_base" \
    "$(bench_calc "$start_many / $start_base")" "$listing" "$HISTORY_BASE_FILES" \
    "$(bench_calc "($start_many - $start_base) / ($listing + 0.001)")"
  printf 'figure 13 index of the %d runs beyond memory (%.2f GB) complete %.1f s after the launch, %.0f MB/s; the start-up to serving %.2f x of that\n' \
    "$indexed" "$(bench_calc "$many_bytes / 1e9")" "$(bench_calc "$index_ms / 1000")" \
    "$(bench_calc "$many_bytes / 1e6 / ($index_ms / 1000)")" "$(bench_calc "$start_many / $index_ms")"
  printf 'figure 13 RSS after start-up (index complete): %d files %.1f MB, %d files %.1f MB: %.2f x, %.0f B per indexed run above it, %.0f B above 1.2 x  (target <= 1.2 x + 300 B per indexed run)\n' \
    "$HISTORY_FILES" "$(bench_calc "$rss_m / 1024")" "$HISTORY_BASE_FILES" \
    "$(bench_calc "$rss_b / 1024")" "$(bench_calc "$rss_m / $rss_b")" \
    "$(bench_calc "($rss_m - $rss_b) * 1024 / $indexed")" \
    "$(bench_calc "($rss_m - 1.2 * $rss_b) * 1024 / $indexed")"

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
  rm -rf "$base"

  # One large run, older than every other file: it stays on disk at start-up.
  local big_id=big-run big="$many/big-run.ndjson" cold warm bytes memory_s
  awk -v n="$HISTORY_BIG_EVENTS" -v id="$big_id" 'BEGIN {
    pad = sprintf("%0300d", 0)
    for (i = 0; i < n; ++i)
      printf "{\"type\":\"NodeLog\",\"payload\":{\"run_id\":\"%s\",\"node_id\":\"n%d\",\"level\":\"info\",\"message\":\"row %d %s\"},\"ts\":%d}\n", id, i % 40, i, pad, 1600000000000 + i
  }' >"$big"
  touch -d '2000-01-01' "$big"
  port=$(bench_free_port)
  history_start_ms "$port" "$many"
  # Once the index is complete, so that reading the other files does not share the cores with it.
  history_wait_indexed "$port"
  read -r cold bytes < <(curl -s -o /dev/null -w '%{time_total} %{size_download}\n' "http://127.0.0.1:$port/api/runs/$big_id")
  warm=$(history_fetch_s "http://127.0.0.1:$port/api/runs/$big_id")
  bench_stop "$MONITOR_PID"
  # The same run held in memory: pushed to a fresh monitor in bodies under the default limit.
  local fresh="$dir/fresh"
  mkdir -p "$fresh" "$dir/pieces"
  split -C 8000000 -d "$big" "$dir/pieces/piece-"
  rm -rf "$many"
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
  for tool in curl ss perl cmake ninja; do
    command -v "$tool" >/dev/null || { echo "history.sh needs $tool" >&2; exit 2; }
  done
  if [ ! -f "$BENCH_BUILD/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTORVESK_BUILD_TESTS=OFF >/dev/null
  fi
  # HISTORY_NO_BUILD=1 takes the programs in BENCH_BUILD as they are.
  if [ "${HISTORY_NO_BUILD:-0}" != 1 ]; then
    ninja -C "$BENCH_BUILD" torvesk-monitor e2e_ingest_client >/dev/null
  fi
  BENCH_WORK=$(mktemp -d /tmp/torvesk-bench.XXXXXX)
  export BENCH_WORK
  # shellcheck source=lib.sh
  source "$ROOT/bench/e2e/lib.sh"
  trap 'bench_stop_all; rm -rf "$BENCH_WORK"' EXIT
  trap 'exit 130' INT TERM
  bench_history_figure
fi
