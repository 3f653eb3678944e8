/*
 * Adds events to runs. find_or_add_run creates a missing run and numbers it with the map's count
 * of created runs. apply_prepared_event rejects a repeated fingerprint, else updates status,
 * fields, times and the capped list of held texts. apply_event builds a one-event batch and takes
 * the same path.
 */
#include "store/run.h"

#include "store/prepared_batch.h"
#include "store/tree_event.h"

namespace torvesk {

Run& find_or_add_run(RunMap& runs, std::string_view run_id) {
  auto found = runs.find(run_id);
  if (found == runs.end()) {
    found = runs.emplace(std::string(run_id), Run{}).first;
    // Incarnations count up from 1 per map, so a run removed and created again gets a new number.
    found->second.incarnation = ++runs.runs_created;
  }
  return found->second;
}

bool apply_prepared_event(Run& run, const PreparedBatch& batch, const PreparedEvent& event,
                          std::uint64_t max_events) {
  // A duplicate returns here before anything in the run changes.
  if (!run.fingerprints.insert(event.fingerprint)) return false;
  ++run.accepted;

  apply_status_effect(run.status, event.status_effect);

  for (std::size_t i = 0; i < event.field_count; ++i) {
    const PreparedField& field = batch.fields[event.first_field + i];
    std::string& target = run.*kRunFields[field.field].member;
    // Only an empty field is filled: the first event carrying a value wins.
    if (target.empty()) target = batch.field_value(field);
  }

  // One fingerprint means this is the run's first accepted event.
  if (run.fingerprints.size() == 1) run.first_seen_ms = event.ts;
  run.last_seen_ms = event.ts;

  // Appending and then trimming to the cap, without copying a text the cap drops at once.
  if (max_events == 0) {
    while (!run.events.empty()) run.events.pop_front();
    return true;
  }
  while (run.events.size() >= max_events) run.events.pop_front();
  run.events.push_back(batch.text_of(event));
  return true;
}

bool apply_event(RunMap& runs, RunEvent event, std::uint64_t max_events) {
  Run& run = find_or_add_run(runs, event.run_id);
  PreparedBatch batch;
  add_prepared_event(batch, event.json, event.ts, event.run_id, event.type);
  return apply_prepared_event(run, batch, batch.events.front(), max_events);
}

}  // namespace torvesk
