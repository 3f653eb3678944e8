/*
 * Tests the saved-run index and the log-file scanner that feeds it. The index tests add hand-built
 * summaries, then read them back through `page`, following each `next_cursor` until it comes back
 * empty. They check ordering, prefix and status filters, refusal of malformed cursors, and how
 * `add`, `remove` and `forget` change which runs stay held. The scan test writes one mixed log
 * file and checks three things against the `RunStore` that `load_runs` builds from the same
 * directory: `summarize_log_file` must give the same summaries, and `read_saved_run` must give the
 * same run.
 */
#include "store/saved_runs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "store/disk_runs.h"
#include "store/log_files.h"
#include "store/run_log.h"
#include "store_test_support.h"

namespace torvesk {
namespace {

using testing::held_runs;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::write_file;

// Builds a one-event summary whose first and last times are both `last_ms`. The file name is taken
// from `run_id` before the next line moves it away, so these two assignments cannot swap places.
SavedRunSummary summary(std::string run_id, std::uint64_t last_ms, std::string plan = "",
                        std::string status = "completed") {
  SavedRunSummary s;
  s.file_name = run_file_name(run_id);
  s.run_id = std::move(run_id);
  s.plan_name = std::move(plan);
  s.status = std::move(status);
  s.events = 1;
  s.first_ms = last_ms;
  s.last_ms = last_ms;
  return s;
}

std::vector<std::string> ids_of(const SavedRunPage& page) {
  std::vector<std::string> ids;
  for (const SavedRunSummary& run : page.runs) ids.push_back(run.run_id);
  return ids;
}

// Every page of the query, following the cursors.
std::vector<std::string> all_pages(const SavedRunIndex& index, SavedRunQuery query) {
  std::vector<std::string> ids;
  // The 1000-page cap stops the loop if an index keeps handing out non-empty cursors. A refused
  // cursor is recorded as a test failure, and the ids gathered so far are still returned.
  for (int page = 0; page < 1000; ++page) {
    const std::optional<SavedRunPage> got = index.page(query);
    if (!got) {
      ADD_FAILURE() << "cursor refused: " << query.cursor;
      break;
    }
    for (const std::string& id : ids_of(*got)) ids.push_back(id);
    // An empty `next_cursor` marks the last page.
    if (got->next_cursor.empty()) break;
    query.cursor = got->next_cursor;
  }
  return ids;
}

TEST(SavedRunIndexTest, PagesNewestFirstCoverEveryRunOnceWhateverThePageSize) {
  SavedRunIndex index;
  // Equal times are ordered by run id, so a page boundary inside a tie loses nothing.
  const std::vector<std::pair<std::string, std::uint64_t>> runs = {
      {"a", 30}, {"b", 30}, {"c", 30}, {"d", 20}, {"e", 10}, {"\xff\x01 odd", 20}, {"", 5}};
  // Newest `last_ms` comes first. "a", "b" and "c" share 30, so with `limit` 2 the first page ends
  // between "b" and "c", and the cursor must resume at "c".
  for (const auto& [id, last] : runs) index.add(summary(id, last));
  const std::vector<std::string> expected = {"a", "b", "c", "d", "\xff\x01 odd", "e", ""};
  // Limits run from 1 up to one past the run count, so the last pass fits everything on a single
  // page.
  for (std::size_t limit = 1; limit <= runs.size() + 1; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    SavedRunQuery query;
    query.limit = limit;
    EXPECT_EQ(all_pages(index, query), expected);
  }
}

TEST(SavedRunIndexTest, FiltersByIdOrPlanPrefixAndByStatus) {
  SavedRunIndex index;
  index.add(summary("nightly-1", 1, "etl", "failed"));
  index.add(summary("nightly-2", 2, "etl", "completed"));
  index.add(summary("adhoc", 3, "nightly import", "running"));
  index.add(summary("other", 4, "x", "failed"));
  struct Case {
    std::string name, prefix, status;
    std::vector<std::string> expected;
  };
  // The prefix matches either the run id or the plan name. For example, "adhoc" is kept by
  // "nightly" through its plan "nightly import", and it comes first because its time is 3.
  const std::vector<Case> cases = {
      {"id or plan prefix", "nightly", "", {"adhoc", "nightly-2", "nightly-1"}},
      {"plan prefix", "etl", "", {"nightly-2", "nightly-1"}},
      {"status", "", "failed", {"other", "nightly-1"}},
      {"both", "nightly", "failed", {"nightly-1"}},
      {"none", "zzz", "", {}},
      {"unknown status", "", "paused", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SavedRunQuery query;
    query.prefix = c.prefix;
    query.status = c.status;
    // One run per page makes every filtered result cross page boundaries through cursors.
    query.limit = 1;
    EXPECT_EQ(all_pages(index, query), c.expected);
  }
}

TEST(SavedRunIndexTest, RefusesCursorsItDidNotMake) {
  SavedRunIndex index;
  index.add(summary("a", 1));
  // Malformed cursors, each expected to make `page` return nothing rather than an empty page. The
  // last one's number is one more than the largest `std::uint64_t`.
  for (const std::string cursor :
       {"x", ".61", "1.6", "1.zz", "-1.61", "1 .61", "18446744073709551616.61"}) {
    SCOPED_TRACE(cursor);
    SavedRunQuery query;
    query.cursor = cursor;
    query.limit = 10;
    EXPECT_FALSE(index.page(query));
  }
  SavedRunQuery query;
  // A cursor built for the only run's own position is accepted. The page after it is empty, not
  // refused.
  query.cursor = saved_run_cursor(1, "a");
  query.limit = 10;
  ASSERT_TRUE(index.page(query));
  EXPECT_TRUE(index.page(query)->runs.empty());
}

TEST(SavedRunIndexTest, AddReplacesOrKeepsRemoveAndForgetTakeRunsOut) {
  SavedRunIndex index;
  index.add(summary("r", 10, "first"));
  // With `replace` false, an id already held keeps its old summary, so the plan stays "first".
  index.add(summary("r", 20, "second"), /*replace=*/false);
  SavedRunQuery query;
  query.limit = 10;
  ASSERT_EQ(index.page(query)->runs.size(), 1u);
  EXPECT_EQ(index.page(query)->runs[0].plan_name, "first");
  // The default `add` replaces the summary, so both the plan and `last_ms` now come from the new
  // one.
  index.add(summary("r", 20, "second"));
  EXPECT_EQ(index.page(query)->runs[0].plan_name, "second");
  EXPECT_EQ(index.page(query)->runs[0].last_ms, 20u);

  // Two ids sharing one file, and a run found in a file not named after it.
  index.add(summary("a.b", 1));
  // `run_file_name` maps "a.b" and "a_b" to the same "a_b.ndjson", so forgetting that file drops
  // both runs.
  index.add(summary("a_b", 2));
  SavedRunSummary copied = summary("c", 3);
  copied.file_name = "copy.ndjson";
  index.add(copied);
  EXPECT_EQ(index.file_of("c"), "copy.ndjson");
  EXPECT_EQ(index.file_of("a.b"), "a_b.ndjson");
  // What remains is ordered newest first: "r" at 20, then "c" at 3.
  index.forget("a_b.ndjson");
  EXPECT_EQ(ids_of(*index.page(query)), (std::vector<std::string>{"r", "c"}));
  index.forget("c.ndjson");  // not the file it was found in
  EXPECT_TRUE(index.contains("c"));
  index.forget("copy.ndjson");
  // `remove` takes a run out by id, whatever file it was found in.
  index.remove("r");
  EXPECT_EQ(index.size(), 0u);
  EXPECT_FALSE(index.file_of("r"));
}

// The index's summary of a file equals the summary of the runs the load builds from it.
TEST(SavedRunScanTest, SummariesEqualWhatTheLoadBuilds) {
  // Both the load and the scan read these settings, so the events cap is fixed at 2 and the runs
  // cap is unset for both.
  ScopedEnv max_events("MONITOR_MAX_EVENTS", "2");
  ScopedEnv max_runs("MONITOR_MAX_RUNS", std::nullopt);
  ScratchDir dir;
  const std::string path = dir.path() + "/mixed.ndjson";
  // The log holds a repeated event, times out of order, a line that is not JSON, a header record
  // and a record with a wrapped `event`, all for runs "x" and "y".
  write_file(path, R"({"type":"RunStarted","payload":{"run_id":"x","plan_name":"p1"},"ts":5})"
                   "\n"
                   R"({"type":"NodeLog","payload":{"run_id":"y"},"ts":6})"
                   "\n"
                   R"({"type":"NodeLog","payload":{"run_id":"x","plan_name":"later"},"ts":7})"
                   "\n"
                   R"({"type":"RunStarted","payload":{"run_id":"x","plan_name":"p1"},"ts":5})"
                   "\n"
                   R"({"type":"RunFailed","payload":{"run_id":"x"},"ts":9})"
                   "\n"
                   R"({"type":"RunCompleted","payload":{"run_id":"x"},"ts":8})"
                   "\n"
                   "not json\n"
                   R"({"kind":"dravelune-log-header"})"
                   "\n"
                   R"({"timestamp":11,"event":{"type":"RunCompleted","run_id":"y"}})"
                   "\n");
  RunStore loaded;
  // The same clock, always returning 99, goes to every reader, so any time they fill in matches.
  load_runs(
      dir.path(), loaded, [] { return std::uint64_t{99}; }, system_log_files());
  const std::vector<SavedRunSummary> summaries = summarize_log_file(
      path, "mixed.ndjson", [] { return std::uint64_t{99}; }, system_log_files());
  ASSERT_EQ(summaries.size(), held_runs(loaded).size());
  for (const SavedRunSummary& got : summaries) {
    SCOPED_TRACE(got.run_id);
    ASSERT_EQ(held_runs(loaded).count(got.run_id), 1u);
    // The expected summary is built from the run the load produced, with the same file name.
    const SavedRunSummary want =
        summarize_run(got.run_id, held_runs(loaded).at(got.run_id), "mixed.ndjson");
    EXPECT_EQ(got.plan_name, want.plan_name);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.events, want.events);
    EXPECT_EQ(got.first_ms, want.first_ms);
    EXPECT_EQ(got.last_ms, want.last_ms);
    EXPECT_EQ(got.file_name, "mixed.ndjson");
  }
  // And a run read back from it is the run the load built.
  const std::optional<torvesk::Run> x = read_saved_run(
      path, "x", [] { return std::uint64_t{99}; }, system_log_files());
  ASSERT_TRUE(x);
  const torvesk::Run& want = held_runs(loaded).at("x");
  // "x" is expected to end "completed", even though its log also holds a `RunFailed`.
  EXPECT_EQ(x->status, "completed");
  EXPECT_EQ(x->accepted, want.accepted);
  ASSERT_EQ(x->events.size(), want.events.size());
  for (std::size_t i = 0; i < x->events.size(); ++i) EXPECT_EQ(x->events[i], want.events[i]);
  // A run id that appears nowhere in the file gives no run.
  EXPECT_FALSE(read_saved_run(
      path, "z", [] { return std::uint64_t{99}; }, system_log_files()));
}

}  // namespace
}  // namespace torvesk
