# Figures 11 and 12: following a run of FOLLOW_RUN_EVENTS events. Figure 11: how long the
# incremental read of the run's 100 newest events holds the store's lock (measured in-process by
# e2e_read_answers), against the full detail of the same run. Figure 12: the monitor's CPU while
# FOLLOW_VIEWERS viewers follow the run as it gains FOLLOW_EVENTS_PER_SECOND events a second for
# FOLLOW_SECONDS, polling every 2 s with the incremental read and If-None-Match, against the same
# viewers fetching the whole detail every 2 s; the feeder's own cost (no viewers) is measured too.
# All three on one monitor, in the same run. Sourced by bench/run-all.
#
# FOLLOW_SECONDS (default 60) shortens figure 12: each of its three phases lasts that long.

FOLLOW_RUN_EVENTS=50000
FOLLOW_VIEWERS=20
FOLLOW_EVENTS_PER_SECOND=100
FOLLOW_INTERVAL_MS=2000
FOLLOW_SECONDS=${FOLLOW_SECONDS:-60}

bench_follow_figures() {
  local dir="$BENCH_WORK/follow" run_id line
  mkdir -p "$dir"
  "$BENCH_BUILD/torvesk-runner-sim" --write-batch "$dir/all.ndjson" --seed 9101 \
    --events "$FOLLOW_RUN_EVENTS" --bytes $((FOLLOW_RUN_EVENTS * 400)) >/dev/null
  head -n "$FOLLOW_RUN_EVENTS" "$dir/all.ndjson" >"$dir/run.ndjson"
  # Bodies within the default 8 MiB limit, cut at line ends.
  split -C 8000000 -d "$dir/run.ndjson" "$dir/piece-"
  run_id=$(head -n 1 "$dir/run.ndjson" | grep -o '"run_id":"[^"]*"' | head -n 1 | cut -d'"' -f4)

  if want 11; then
    line=$("$BENCH_BUILD/bench/e2e/e2e_read_answers" "$dir"/piece-*)
    bench_note "in-process: $line"
    printf 'figure 11 incremental read of the %d newest events of a %d-event run (%d bytes): store lock held <= %.1f us (304: %.2f us); full detail (%d bytes) %.2f ms: ratio %.4f  (target <= 0.01)\n' \
      "$(bench_field incremental_events "$line")" "$(bench_field run_events "$line")" \
      "$(bench_field incremental_bytes "$line")" \
      "$(bench_calc "$(bench_field incremental_hold_s "$line") * 1e6")" \
      "$(bench_calc "$(bench_field not_modified_hold_s "$line") * 1e6")" \
      "$(bench_field detail_bytes "$line")" \
      "$(bench_calc "$(bench_field detail_hold_s "$line") * 1000")" \
      "$(bench_calc "$(bench_field incremental_hold_s "$line") / $(bench_field detail_hold_s "$line")")"
  fi

  if want 12; then
    local port feed full incremental mode
    port=$(bench_free_port)
    bench_start_monitor "$port" "$dir/data"
    bench_wait_ready "$port"
    bench_push "$port" "$dir"/piece-* >/dev/null
    for mode in feed full incremental; do
      line=$("$BENCH_BUILD/bench/e2e/e2e_followers" --port "$port" --pid "$MONITOR_PID" \
        --run-id "$run_id" --mode "$mode" --viewers "$FOLLOW_VIEWERS" --seconds "$FOLLOW_SECONDS" \
        --interval-ms "$FOLLOW_INTERVAL_MS" --events-per-second "$FOLLOW_EVENTS_PER_SECOND")
      bench_note "$line"
      printf -v "$mode" '%s' "$line"
    done
    local feed_cpu full_cpu incremental_cpu feed_steady full_steady incremental_steady
    feed_cpu=$(bench_field server_cpu_s "$feed")
    full_cpu=$(bench_field server_cpu_s "$full")
    incremental_cpu=$(bench_field server_cpu_s "$incremental")
    # CPU seconds per second of the steady part, after the viewers' first loads.
    feed_steady=$(bench_calc "$(bench_field steady_cpu_s "$feed") / $(bench_field steady_seconds "$feed")")
    full_steady=$(bench_calc "$(bench_field steady_cpu_s "$full") / $(bench_field steady_seconds "$full")")
    incremental_steady=$(bench_calc "$(bench_field steady_cpu_s "$incremental") / $(bench_field steady_seconds "$incremental")")
    printf 'figure 12 %d viewers following a %d-event run gaining %d events/s, polling every %d ms, %d s each: monitor CPU %.2f s with the incremental read + If-None-Match (%d polls, %d x 304, %.1f MB sent, first loads included), %.2f s with full re-downloads (%d polls, %.1f MB sent): ratio %.3f; steady, after the first loads: %.1f ms/s against %.1f ms/s, the feed alone %.1f ms/s: ratio %.3f  (target: well below 1)\n' \
      "$FOLLOW_VIEWERS" "$FOLLOW_RUN_EVENTS" "$FOLLOW_EVENTS_PER_SECOND" "$FOLLOW_INTERVAL_MS" \
      "$FOLLOW_SECONDS" "$incremental_cpu" "$(bench_field polls "$incremental")" \
      "$(bench_field status_304 "$incremental")" \
      "$(bench_calc "$(bench_field answer_bytes "$incremental") / 1e6")" "$full_cpu" \
      "$(bench_field polls "$full")" "$(bench_calc "$(bench_field answer_bytes "$full") / 1e6")" \
      "$(bench_calc "$incremental_cpu / $full_cpu")" "$(bench_calc "$incremental_steady * 1000")" \
      "$(bench_calc "$full_steady * 1000")" "$(bench_calc "$feed_steady * 1000")" \
      "$(bench_calc "$incremental_steady / $full_steady")"
    bench_stop "$MONITOR_PID"
  fi
}
