/*
 * Checks how apply_event folds normalized events into a RunMap: status from the latest terminal
 * type, duplicates caught by fingerprint of the normalized text, first non-empty string metadata
 * from an object payload, the observed address from a top-level member, last-seen time and
 * accepted counts, incarnations, and an event cap read from MONITOR_MAX_EVENTS. Events are built
 * through normalize_line with a fixed clock, so each test sees exactly the text apply_event
 * stores. The last tests drive EventList directly, checking order, byte totals and how much memory
 * stays allocated as texts are dropped from the front.
 */
#include "store/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/event_list.h"
#include "store/normalize.h"
#include "store/siphash.h"
#include "store_test_support.h"

namespace torvesk {
namespace {

using testing::ScopedEnv;

// A line without "ts" gets time 1 from the fixed clock. A rejected line records a test failure and
// yields an empty RunEvent, so the calling test keeps running instead of stopping.
RunEvent event_of(const std::string& line) {
  std::optional<RunEvent> event = normalize_line(line, testing::fixed_clock(1));
  EXPECT_TRUE(event) << line;
  return event ? std::move(*event) : RunEvent{};
}

// Copies each string_view the list yields into a std::string so a run's held events compare
// directly with an expected vector.
std::vector<std::string> texts_of(const Run& run) {
  std::vector<std::string> texts;
  for (std::string_view text : run.events) texts.emplace_back(text);
  return texts;
}

// Every test starts from an empty RunMap with MONITOR_MAX_EVENTS unset, so apply_event uses its
// default cap unless the test sets the variable itself.
class ApplyEventTest : public ::testing::Test {
 protected:
  // True when the event was accepted, false when apply_event treated it as a duplicate.
  bool apply(const std::string& line) { return apply_event(runs_, event_of(line)); }
  const torvesk::Run& run(const std::string& id) { return runs_.at(id); }

  ScopedEnv max_events_{"MONITOR_MAX_EVENTS", std::nullopt};
  RunMap runs_;
};

TEST_F(ApplyEventTest, StatusFollowsTheLatestTerminalEvent) {
  struct Sequence {
    std::vector<std::string> types;
    std::vector<std::string> statuses;
  };
  // Each list of types pairs with the status expected after that event. A run starts "running",
  // only RunCompleted and RunFailed change it, and a later RunStarted does not undo a terminal
  // status.
  const std::vector<Sequence> sequences = {
      {{"RunStarted", "RunFailed", "NodeLog", "RunCompleted"},
       {"running", "failed", "failed", "completed"}},
      {{"RunCompleted"}, {"completed"}},
      {{"RunFailed"}, {"failed"}},
      {{"NodeLog", "RunCompleted", "RunStarted", "RunFailed", "X"},
       {"running", "completed", "completed", "failed", "failed"}},
      // Case-sensitive, and a missing type is any other type.
      {{"runcompleted", "RUNFAILED", ""}, {"running", "running", "running"}},
  };
  // Each sequence gets its own run (s0, s1, and so on), so no status carries over from the
  // sequence before.
  int run_number = 0;
  for (const Sequence& sequence : sequences) {
    const std::string id = "s" + std::to_string(run_number++);
    SCOPED_TRACE(id);
    for (std::size_t i = 0; i < sequence.types.size(); ++i) {
      // The time is the event's index, so no two events of a sequence are equal and every one is
      // accepted.
      ASSERT_TRUE(apply(R"({"type":")" + sequence.types[i] + R"(","run_id":")" + id + R"(","ts":)" +
                        std::to_string(i) + "}"));
      EXPECT_EQ(run(id).status, sequence.statuses[i]) << "after " << sequence.types[i];
    }
  }
}

TEST_F(ApplyEventTest, DuplicateChangesNothing) {
  ASSERT_TRUE(apply(R"({"type":"RunStarted","run_id":"r","ts":9,"payload":{"plan_name":"P"}})"));
  ASSERT_TRUE(apply(R"({"type":"RunFailed","run_id":"r","ts":7})"));
  // The same first event again: no status, metadata, time or event change.
  EXPECT_FALSE(apply(R"({"type":"RunStarted","run_id":"r","ts":9,"payload":{"plan_name":"P"}})"));
  // Equal after normalisation (white space, duplicate member) is a duplicate too.
  EXPECT_FALSE(apply(R"( {"type":"RunFailed", "run_id":"x","run_id":"r","ts":7} )"));
  const torvesk::Run& r = run("r");
  EXPECT_EQ(r.status, "failed");
  // Still 7 from the RunFailed event: the rejected duplicates moved no time.
  EXPECT_EQ(r.last_seen_ms, 7u);
  EXPECT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.fingerprints.size(), 2u);
  // The stored fingerprint is that of the normalized text, in which the later "run_id":"r" has
  // replaced "x" and the white space is gone.
  EXPECT_TRUE(
      r.fingerprints.contains(event_fingerprint(R"({"type":"RunFailed","run_id":"r","ts":7})")));
}

// The time is part of the text, so the same body at another time is a new event; only the exact
// repeat at ts 1 is rejected.
TEST_F(ApplyEventTest, EventsWithDifferentTimesAreDistinct) {
  EXPECT_TRUE(apply(R"({"run_id":"r","ts":1})"));
  EXPECT_TRUE(apply(R"({"run_id":"r","ts":2})"));
  EXPECT_FALSE(apply(R"({"run_id":"r","ts":1})"));
  EXPECT_EQ(texts_of(run("r")),
            (std::vector<std::string>{R"({"run_id":"r","ts":1})", R"({"run_id":"r","ts":2})"}));
}

// Trace: "" at ts 1 and 42 at ts 2 are skipped; "A" at ts 3 fills plan_name; ts 4 adds plan_hash
// "h" but not "B"; ts 5 and 6 add nothing; ts 7 fills the rest, but not plan_name "C".
TEST_F(ApplyEventTest, MetadataFirstNonEmptyStringWins) {
  ASSERT_TRUE(apply(R"({"run_id":"r","ts":1,"payload":{"plan_name":""}})"));
  ASSERT_TRUE(apply(R"({"run_id":"r","ts":2,"payload":{"plan_name":42,"studio_label":null}})"));
  EXPECT_EQ(run("r").plan_name, "");
  ASSERT_TRUE(apply(R"({"run_id":"r","ts":3,"payload":{"plan_name":"A"}})"));
  ASSERT_TRUE(apply(R"({"run_id":"r","ts":4,"payload":{"plan_name":"B","plan_hash":"h"}})"));
  // Members outside an object "payload" do not count.
  ASSERT_TRUE(apply(R"({"run_id":"r","ts":5,"plan_version":"top","payload":"x"})"));
  ASSERT_TRUE(apply(R"({"run_id":"r","ts":6,"payload":[{"plan_version":"arr"}]})"));
  ASSERT_TRUE(apply(
      R"({"type":"NodeLog","run_id":"r","ts":7,"payload":{"studio_label":"L","studio_id":"I",)"
      R"("studio_version":"SV","plan_version":"PV","runner_host":"H","log_level":"debug",)"
      R"("artifact_id":"A1","plan_name":"C"}})"));
  const torvesk::Run& r = run("r");
  EXPECT_EQ(r.plan_name, "A");
  EXPECT_EQ(r.plan_hash, "h");
  EXPECT_EQ(r.studio_label, "L");
  EXPECT_EQ(r.studio_id, "I");
  EXPECT_EQ(r.studio_version, "SV");
  EXPECT_EQ(r.plan_version, "PV");
  EXPECT_EQ(r.runner_host, "H");
  EXPECT_EQ(r.log_level, "debug");
  EXPECT_EQ(r.artifact_id, "A1");
}

TEST_F(ApplyEventTest, ObservedAddressFromTopLevelMemberFirstWins) {
  ASSERT_TRUE(apply(R"({"run_id":"r","ts":1,"payload":{"_observed_ip":"9.9.9.9"}})"));
  ASSERT_TRUE(apply(R"({"run_id":"r","ts":2,"_observed_ip":""})"));
  ASSERT_TRUE(apply(R"({"run_id":"r","ts":3,"_observed_ip":7})"));
  EXPECT_EQ(run("r").observed_ip, "");
  ASSERT_TRUE(apply(R"({"run_id":"r","ts":4,"_observed_ip":"10.0.0.5"})"));
  ASSERT_TRUE(apply(R"({"run_id":"r","ts":5,"_observed_ip":"10.0.0.6"})"));
  EXPECT_EQ(run("r").observed_ip, "10.0.0.5");
}

// Events arrive out of time order here, and the run keeps the time of the one that came last.
TEST_F(ApplyEventTest, LastSeenFollowsTheLatestAcceptedEventNotTheLargestTime) {
  ASSERT_TRUE(apply(R"({"run_id":"r","ts":9})"));
  ASSERT_TRUE(apply(R"({"run_id":"r","ts":5})"));
  EXPECT_EQ(run("r").last_seen_ms, 5u);
}

// With no run id these events land in the run keyed "unknown", and their time comes from the fixed
// clock.
TEST_F(ApplyEventTest, NonObjectEventsAreStoredAndGiveNoMetadata) {
  ASSERT_TRUE(apply("[1,2]"));
  ASSERT_TRUE(apply("\"x\""));
  const torvesk::Run& r = run("unknown");
  EXPECT_EQ(r.status, "running");
  EXPECT_EQ(r.last_seen_ms, 1u);
  EXPECT_EQ(texts_of(r), (std::vector<std::string>{"[1,2]", "\"x\""}));
}

// Four distinct keys, one of them the empty id taken from the payload's run_id.
TEST_F(ApplyEventTest, RunIdsAreComparedByteForByte) {
  ASSERT_TRUE(apply(R"({"run_id":"r","ts":1})"));
  ASSERT_TRUE(apply(R"({"run_id":"R","ts":1})"));
  ASSERT_TRUE(apply(R"({"run_id":" r","ts":1})"));
  ASSERT_TRUE(apply(R"({"payload":{"run_id":""},"ts":1})"));
  EXPECT_EQ(runs_.size(), 4u);
  EXPECT_EQ(runs_.count(""), 1u);
}

// With a cap of 3, ts 1 and 2 are dropped from the front, but their fingerprints stay, so a resent
// ts 1 is still a duplicate.
TEST_F(ApplyEventTest, EventCapKeepsTheNewest) {
  ScopedEnv cap("MONITOR_MAX_EVENTS", "3");
  for (int ts = 1; ts <= 5; ++ts) {
    ASSERT_TRUE(apply(R"({"run_id":"r","ts":)" + std::to_string(ts) + "}"));
  }
  EXPECT_EQ(texts_of(run("r")),
            (std::vector<std::string>{R"({"run_id":"r","ts":3})", R"({"run_id":"r","ts":4})",
                                      R"({"run_id":"r","ts":5})"}));
  // Dropped events are still known.
  EXPECT_FALSE(apply(R"({"run_id":"r","ts":1})"));
  EXPECT_EQ(run("r").events.size(), 3u);
  EXPECT_EQ(run("r").fingerprints.size(), 5u);
}

TEST_F(ApplyEventTest, AcceptedCountsEveryAcceptedEventAndNoDuplicate) {
  // Trace: ts 1 and 2 accepted, ts 1 again rejected, ts 3 accepted and ts 1 dropped, ts 3 again
  // rejected.
  ScopedEnv cap("MONITOR_MAX_EVENTS", "2");
  ASSERT_TRUE(apply(R"({"run_id":"r","ts":1})"));
  ASSERT_TRUE(apply(R"({"run_id":"r","ts":2})"));
  EXPECT_FALSE(apply(R"({"run_id":"r","ts":1})"));
  ASSERT_TRUE(apply(R"({"run_id":"r","ts":3})"));
  EXPECT_FALSE(apply(R"({"run_id":"r","ts":3})"));
  // Three accepted, two held: the held ones are numbers 2 and 3.
  EXPECT_EQ(run("r").accepted, 3u);
  EXPECT_EQ(run("r").events.size(), 2u);
  EXPECT_EQ(run("r").events.front(), R"({"run_id":"r","ts":2})");
}

// a gets 1 and b gets 2; a's second event keeps its incarnation. Once a is erased and returns it
// gets 3, and its accepted count starts over.
TEST_F(ApplyEventTest, EachCreatedRunIsANewIncarnation) {
  ASSERT_TRUE(apply(R"({"run_id":"a","ts":1})"));
  ASSERT_TRUE(apply(R"({"run_id":"b","ts":1})"));
  ASSERT_TRUE(apply(R"({"run_id":"a","ts":2})"));
  EXPECT_EQ(run("a").incarnation, 1u);
  EXPECT_EQ(run("b").incarnation, 2u);
  // Gone and back, as after an eviction: a new incarnation whose count starts again.
  runs_.erase("a");
  ASSERT_TRUE(apply(R"({"run_id":"a","ts":3})"));
  EXPECT_EQ(run("a").incarnation, 3u);
  EXPECT_EQ(run("a").accepted, 1u);
}

// A cap of 0 holds no texts, but fingerprints still reject the repeated RunCompleted, and status,
// metadata and time still follow each event.
TEST_F(ApplyEventTest, EventCapOfZeroKeepsNoEventsButFollowsTheRun) {
  ScopedEnv cap("MONITOR_MAX_EVENTS", "0");
  ASSERT_TRUE(apply(R"({"type":"RunStarted","run_id":"r","ts":4,"payload":{"plan_name":"P"}})"));
  ASSERT_TRUE(apply(R"({"type":"RunCompleted","run_id":"r","ts":6})"));
  EXPECT_FALSE(apply(R"({"type":"RunCompleted","run_id":"r","ts":6})"));
  const torvesk::Run& r = run("r");
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.plan_name, "P");
  EXPECT_EQ(r.last_seen_ms, 6u);
}

// Four events stay under the default cap; setting the cap to 2 afterwards trims the list at the
// next apply, leaving ts 4 and 5.
TEST_F(ApplyEventTest, EventCapIsReadAtEachUse) {
  for (int ts = 1; ts <= 4; ++ts) {
    ASSERT_TRUE(apply(R"({"run_id":"r","ts":)" + std::to_string(ts) + "}"));
  }
  ScopedEnv cap("MONITOR_MAX_EVENTS", "2");
  ASSERT_TRUE(apply(R"({"run_id":"r","ts":5})"));
  EXPECT_EQ(run("r").events.size(), 2u);
  EXPECT_EQ(run("r").events.front(), R"({"run_id":"r","ts":4})");
}

TEST_F(ApplyEventTest, UnreadableEventCapGivesTheDefault) {
  // Each of these values is rejected and the default cap applies, which keeps all six events.
  for (const char* value : {"abc", "-1", " 5", "5 ", "", "0x10", "99999999999999999999999"}) {
    SCOPED_TRACE(value);
    ScopedEnv cap("MONITOR_MAX_EVENTS", value);
    RunMap runs;
    for (int ts = 1; ts <= 6; ++ts) {
      ASSERT_TRUE(apply_event(runs, event_of(R"({"run_id":"r","ts":)" + std::to_string(ts) + "}")));
    }
    EXPECT_EQ(runs.at("r").events.size(), 6u);
  }
  // A leading plus is read as the number 5, so six events leave five held.
  ScopedEnv cap("MONITOR_MAX_EVENTS", "+5");
  RunMap runs;
  for (int ts = 1; ts <= 6; ++ts) {
    ASSERT_TRUE(apply_event(runs, event_of(R"({"run_id":"r","ts":)" + std::to_string(ts) + "}")));
  }
  EXPECT_EQ(runs.at("r").events.size(), 5u);
}

TEST(EventListTest, KeepsOrderAcrossChunksWhileDroppingFromTheFront) {
  EventList list;
  std::vector<std::string> expected;
  std::size_t dropped = 0;
  // Every thousandth text is about 3,000,000 bytes, larger than a chunk; the rest run from 1 to
  // 700 bytes. The index appended to each text makes every text unique, so any misordering is
  // caught.
  for (int i = 0; i < 30000; ++i) {
    // Sizes from tiny to larger than a chunk.
    const std::size_t size = (i % 1000 == 999) ? 3000000 : 1 + (i * 37) % 700;
    std::string text(size, static_cast<char>('a' + i % 26));
    text += std::to_string(i);
    list.push_back(text);
    expected.push_back(text);
    // Checked after each push, so the list settles at 2000 held texts.
    if (list.size() > 2000) {
      list.pop_front();
      ++dropped;
    }
  }
  ASSERT_EQ(list.size(), expected.size() - dropped);
  std::size_t i = dropped;
  std::size_t bytes = 0;
  for (std::string_view text : list) {
    ASSERT_EQ(text, expected[i]) << i;
    bytes += text.size();
    ++i;
  }
  EXPECT_EQ(list.text_bytes(), bytes);
  // Spare room stays a fraction of the held text.
  EXPECT_LE(list.allocated_bytes(), bytes + bytes / 8 + (2u << 20));
  while (!list.empty()) list.pop_front();
  EXPECT_EQ(list.text_bytes(), 0u);
  // Once the list is empty, at most 4 MiB may stay allocated.
  EXPECT_LE(list.allocated_bytes(), 4u << 20);
}

// One two-byte event must fit within 4096 bytes, and a pop followed by a push leaves a single
// event that is both front and back.
TEST(EventListTest, SmallListStaysSmall) {
  EventList list;
  list.push_back("{}");
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], "{}");
  EXPECT_LE(list.allocated_bytes(), 4096u);
  list.pop_front();
  list.push_back("[1]");
  EXPECT_EQ(list.front(), "[1]");
  EXPECT_EQ(list.back(), "[1]");
}

}  // namespace
}  // namespace torvesk
