/*
 * Tests of the read answers (run list, run detail, events after a cursor, download and dashboard
 * page), each built from a RunStore filled either directly through store.mutate or through
 * ingest_batch and load_runs. They pin exact JSON bodies and key order, the headers, the handling
 * of If-None-Match with its 304 answers, string escaping, the event-cursor numbers, download file
 * names, and that each answer is read from one consistent state. The make_run, with_tag_blanked
 * and etag_of helpers are shared by the tests. Where a test checks lock_is_free, it confirms the
 * answer left the store's lock released.
 */
#include "view/read_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../store/fake_log_files.h"
#include "../store/store_test_support.h"
#include "store/run_log.h"

namespace torvesk {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers with the ETag's value replaced by "<tag>": it holds this process's random tag.
Headers with_tag_blanked(const Response& response) {
  // Works on a copy, so the response itself keeps its real tag for later comparisons; every ETag
  // header in the list is blanked, not just the first.
  Headers headers = response.headers;
  for (auto& [name, value] : headers) {
    if (name == "ETag") value = "<tag>";
  }
  return headers;
}

// Returns the first ETag value, or an empty string when the answer carries none, as the
// unknown-run answers do.
std::string etag_of(const Response& response) {
  for (const auto& [name, value] : response.headers) {
    if (name == "ETag") return value;
  }
  return "";
}

// Only status, last_seen_ms and the held event texts are set; every other field keeps its default,
// which the tests expect to appear as an empty string.
Run make_run(std::string status, std::uint64_t last_seen_ms, std::vector<std::string> events) {
  torvesk::Run run;
  run.status = std::move(status);
  run.last_seen_ms = last_seen_ms;
  for (std::string& event : events) run.events.push_back(std::move(event));
  return run;
}

// The C++ literal holds single backslashes, so the body's doubled backslashes show that data_dir
// is JSON-escaped rather than copied raw.
TEST(RunList, EmptyStore) {
  RunStore store;
  const Response response = run_list(store, "C:\\Users\\me\\torvesk-runs");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(with_tag_blanked(response),
            (Headers{{"Content-Type", "application/json"}, {"ETag", "<tag>"}}));
  EXPECT_EQ(response.body, R"({"runs":[],"data_dir":"C:\\Users\\me\\torvesk-runs"})");
  EXPECT_TRUE(store.lock_is_free());
}

// Runs come out by last_seen_ms, highest first: UINT64_MAX, then 9, then 5. The maximum is printed
// as all 20 digits, so the value is never rounded through a double. A summary has seven keys in a
// fixed order, leaves out studio_id, and gives events as a count rather than the texts.
TEST(RunList, NewestFirstWithEveryKeyInOrder) {
  RunStore store;
  torvesk::Run older = make_run("completed", 5, {R"({"ts":4})", R"({"ts":5})"});
  older.plan_name = "nightly";
  older.studio_label = "Studio A";
  older.observed_ip = "10.0.0.5";
  older.studio_id = "not in the summary";
  store.mutate([&](RunMap& runs) { runs.emplace("r-old", std::move(older)); });
  store.mutate([&](RunMap& runs) { runs.emplace("r-new", make_run("running", 9, {})); });
  store.mutate([&](RunMap& runs) {
    runs.emplace("r-max", make_run("failed", UINT64_MAX, {R"({"ts":1})"}));
  });

  const Response response = run_list(store, "/var/lib/torvesk");
  EXPECT_EQ(
      response.body,
      R"({"runs":[)"
      R"({"run_id":"r-max","plan_name":"","studio_label":"","observed_ip":"","status":"failed","events":1,"last_seen_ms":18446744073709551615},)"
      R"({"run_id":"r-new","plan_name":"","studio_label":"","observed_ip":"","status":"running","events":0,"last_seen_ms":9},)"
      R"({"run_id":"r-old","plan_name":"nightly","studio_label":"Studio A","observed_ip":"10.0.0.5","status":"completed","events":2,"last_seen_ms":5}],)"
      R"("data_dir":"/var/lib/torvesk"})");
}

// A fixed seed keeps the run repeatable; 300 values drawn from 0..39 force many ties, and the test
// checks that no tied run is lost and the order never rises.
TEST(RunList, ManyRunsSortedWithTiesKept) {
  RunStore store;
  std::mt19937 random(7);
  for (int i = 0; i < 300; ++i) {
    store.mutate([&](RunMap& runs) {
      runs.emplace("run-" + std::to_string(i), make_run("running", random() % 40, {}));
    });
  }
  const boost::json::value list = boost::json::parse(run_list(store, "/d").body);
  const boost::json::array& runs = list.at("runs").as_array();
  ASSERT_EQ(runs.size(), 300u);
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_GE(runs[i - 1].at("last_seen_ms").to_number<std::uint64_t>(),
              runs[i].at("last_seen_ms").to_number<std::uint64_t>());
  }
}

// The list answer is reused while nothing changes; every batch, even one that changes nothing
// visible, and every load are seen by the next list.
TEST(RunList, NextListShowsEveryBatchAndLoad) {
  RunStore store;
  testing::ScratchDir dir;
  testing::FakeLogFiles files;
  std::uint64_t clock_ms = 1000;
  const Clock clock = [&] { return clock_ms; };
  // Gives the listed run ids in the order the list answer sends them.
  const auto ids = [&](const std::string& data_dir) {
    std::vector<std::string> listed;
    const boost::json::value list = boost::json::parse(run_list(store, data_dir).body);
    for (const auto& run : list.at("runs").as_array()) {
      listed.emplace_back(run.at("run_id").as_string());
    }
    return listed;
  };
  const auto push = [&](const std::string& body) {
    ingest_batch(store, body, dir.path(), std::nullopt, clock, files);
  };

  // Run a is stamped at 1000 and b below at 2000, so b is listed first.
  push(R"({"run_id":"a","ts":1})");
  EXPECT_EQ(ids(dir.path()), std::vector<std::string>{"a"});
  // Two lists with nothing changed in between must give identical bodies.
  EXPECT_EQ(run_list(store, dir.path()).body, run_list(store, dir.path()).body);

  clock_ms = 2000;
  push(R"({"run_id":"b","ts":2})");
  EXPECT_EQ(ids(dir.path()), (std::vector<std::string>{"b", "a"}));

  {
    SCOPED_TRACE("another data folder text");
    // The data_dir text is an argument of each call, so an answer reused from earlier must still
    // show the new text.
    const auto other = boost::json::parse(run_list(store, "elsewhere").body);
    EXPECT_EQ(other.at("data_dir"), "elsewhere");
  }
  {
    SCOPED_TRACE("a batch that only evicts");
    // With the cap at one run, even an empty batch must evict down to the newest run, b, and the
    // next list must show that.
    testing::ScopedEnv cap("MONITOR_MAX_RUNS", "1");
    push("");
    EXPECT_EQ(ids(dir.path()), std::vector<std::string>{"b"});
  }
  {
    SCOPED_TRACE("a load");
    // Only c's presence is checked: the list is read after a load from the folder, not after a
    // batch.
    testing::write_file(dir.file("c.ndjson"), "{\"run_id\":\"c\",\"ts\":3}\n");
    clock_ms = 3000;
    load_runs(dir.path(), store, clock, files);
    const std::vector<std::string> listed = ids(dir.path());
    EXPECT_NE(std::find(listed.begin(), listed.end(), "c"), listed.end());
  }
}

TEST(ReadAnswers, StringsAreEscapedLikeTheCanonicalText) {
  // The NUL is appended separately because a literal alone would end at it; the last value holds
  // multi-byte UTF-8 sequences.
  const std::vector<std::string> values = {
      "quote \" and backslash \\",
      "controls \b\t\n\f\r",
      std::string("other controls \x01\x1f and NUL ") + '\0',
      "solidus / and DEL \x7f",
      "\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    RunStore store;
    torvesk::Run run = make_run("running", 1, {});
    run.plan_name = value;
    store.mutate([&](RunMap& runs) { runs.emplace(value, std::move(run)); });
    // The expected text is boost::json's own serialisation of the string, so the answers must
    // escape exactly as that library does.
    const std::string expected = boost::json::serialize(boost::json::string(value));
    const std::string list = run_list(store, value).body;
    // Each key is matched together with the comma or brace that follows it, so the whole value
    // must be escaped, not just a prefix of it.
    EXPECT_NE(list.find("\"run_id\":" + expected + ","), std::string::npos) << list;
    EXPECT_NE(list.find("\"plan_name\":" + expected + ","), std::string::npos) << list;
    EXPECT_NE(list.find("\"data_dir\":" + expected + "}"), std::string::npos) << list;
    const std::string detail = run_detail(store, value).body;
    EXPECT_NE(detail.find("{\"run_id\":" + expected + ",\"plan_name\":" + expected + ","),
              std::string::npos)
        << detail;
  }
  RunStore store;
  torvesk::Run run = make_run("running", 1, {});
  // The length of 8 is given explicitly: a, quote, backslash, newline, 0x01, solidus and the two
  // bytes of the accented letter.
  run.plan_name = std::string("a\"\\\n\x01/\xC3\xA9", 8);
  store.mutate([&](RunMap& runs) { runs.emplace("x", std::move(run)); });
  EXPECT_NE(run_list(store, "").body.find(R"("plan_name":"a\"\\\n\u0001/)"
                                          "\xC3\xA9\""),
            std::string::npos);
}

// Events are sent as held: key order inside an event is kept ("b" before "a"), and arrays and bare
// numbers are accepted as events.
TEST(RunDetail, ThirteenKeysInOrderAndEventsAsHeld) {
  RunStore store;
  // Held texts go out byte for byte: "5.0" would come back as "5E0" from a generic serialiser.
  torvesk::Run run = make_run(
      "failed", 6, {R"({"b":1,"a":2,"ts":5})", R"({"v":5.0,"ts":6,"s":"\u0001"})", "[1,2]", "42"});
  run.plan_name = "plan";
  run.studio_label = "label";
  run.studio_id = "sid";
  run.studio_version = "1.2";
  run.plan_version = "7";
  run.plan_hash = "sha256:ab";
  run.runner_host = "host-1";
  run.log_level = "debug";
  run.artifact_id = "art";
  run.observed_ip = "::1";
  store.mutate([&](RunMap& runs) { runs.emplace("r1", std::move(run)); });

  const Response response = run_detail(store, "r1");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(with_tag_blanked(response),
            (Headers{{"Content-Type", "application/json"}, {"ETag", "<tag>"}}));
  EXPECT_EQ(response.body,
            R"({"run_id":"r1","plan_name":"plan","status":"failed","studio_label":"label",)"
            R"("studio_id":"sid","studio_version":"1.2","plan_version":"7",)"
            R"("plan_hash":"sha256:ab","runner_host":"host-1","log_level":"debug",)"
            R"("artifact_id":"art","observed_ip":"::1","events":[)"
            R"({"b":1,"a":2,"ts":5},{"v":5.0,"ts":6,"s":"\u0001"},[1,2],42]})");
  EXPECT_TRUE(store.lock_is_free());
}

TEST(RunDetail, RunWithoutEventsOrMetadata) {
  RunStore store;
  // An empty run id is an ordinary key; with no metadata every text key is "" and events is an
  // empty array.
  store.mutate([&](RunMap& runs) { runs.emplace("", make_run("running", 0, {})); });
  EXPECT_EQ(run_detail(store, "").body,
            R"({"run_id":"","plan_name":"","status":"running","studio_label":"","studio_id":"",)"
            R"("studio_version":"","plan_version":"","plan_hash":"","runner_host":"",)"
            R"("log_level":"","artifact_id":"","observed_ip":"","events":[]})");
}

TEST(RunDetail, UnknownRunIsAJsonObjectWithStatus200) {
  RunStore store;
  store.mutate([&](RunMap& runs) { runs.emplace("a b", make_run("running", 1, {})); });
  // Ids must match exactly: a different case, a trailing space or a mere prefix all miss. A miss
  // answers 200 with a JSON error and no ETag header.
  for (const std::string id : {"nope", "", "A B", "a b ", "a"}) {
    SCOPED_TRACE(id);
    const Response response = run_detail(store, id);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers, (Headers{{"Content-Type", "application/json"}}));
    EXPECT_EQ(response.body, R"({"error":"run not found"})");
  }
  // Checks that the body begins with the run's object, confirming the key itself is found.
  EXPECT_EQ(run_detail(store, "a b").body.rfind(R"({"run_id":"a b",)", 0), 0u);
  EXPECT_TRUE(store.lock_is_free());
}

// A run that accepted 10 events and holds the last 3, numbered 8 to 10.
TEST(RunEventsAfter, SendsTheHeldEventsAboveTheCursor) {
  // The oldest held number is accepted − held + 1 = 10 − 3 + 1 = 8, and next is the accepted
  // count, 10.
  RunStore store;
  torvesk::Run run = make_run("running", 10, {R"({"ts":8})", R"({"ts":9})", R"({"ts":10})"});
  run.accepted = 10;
  run.plan_name = "plan";
  store.mutate([&](RunMap& runs) { runs.emplace("r", std::move(run)); });
  const std::string detail = run_detail(store, "r").body;
  // The incremental answer repeats the detail's keys up to the events array, so the detail's own
  // head is used as the expected prefix.
  const std::string head = detail.substr(0, detail.find(R"("events":[)"));

  struct Case {
    std::uint64_t after;
    const char* events;
    std::uint64_t first;
  };
  // A cursor at or past 10 but not beyond gives events after it; any cursor below 8 starts from
  // the oldest held event. A cursor above the count (11, UINT64_MAX) cannot belong to this run, so
  // it gets everything held.
  const std::vector<Case> cases = {
      {10, "", 11},                               // at the end
      {9, R"({"ts":10})", 10},                    // in the middle
      {7, R"({"ts":8},{"ts":9},{"ts":10})", 8},   // the last one the cap dropped
      {2, R"({"ts":8},{"ts":9},{"ts":10})", 8},   // long dropped: from the oldest held
      {0, R"({"ts":8},{"ts":9},{"ts":10})", 8},   // nothing held yet
      {11, R"({"ts":8},{"ts":9},{"ts":10})", 8},  // from another incarnation
      {UINT64_MAX, R"({"ts":8},{"ts":9},{"ts":10})", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    const Response response = run_events_after(store, "r", c.after);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(with_tag_blanked(response),
              (Headers{{"Content-Type", "application/json"}, {"ETag", "<tag>"}}));
    // The incremental answer carries the same tag as the run's detail.
    EXPECT_EQ(etag_of(response), etag_of(run_detail(store, "r")));
    EXPECT_EQ(response.body, head + R"("events":[)" + c.events + R"(],"first":)" +
                                 std::to_string(c.first) + R"(,"next":10,"oldest":8,"held":3})");
  }
  EXPECT_EQ(run_events_after(store, "nope", 0).body, R"({"error":"run not found"})");
  EXPECT_TRUE(store.lock_is_free());
}

// With 2 accepted and none held, oldest is 2 − 0 + 1 = 3, beyond next (2), and first is 3 too.
TEST(RunEventsAfter, RunHoldingNothingHasTheOldestBeyondTheCount) {
  RunStore store;
  torvesk::Run run = make_run("completed", 2, {});
  run.accepted = 2;
  store.mutate([&](RunMap& runs) { runs.emplace("r", std::move(run)); });
  const std::string body = run_events_after(store, "r", 0).body;
  EXPECT_EQ(body.substr(body.find(R"("events":)")),
            R"("events":[],"first":3,"next":2,"oldest":3,"held":0})");
}

// A run that was evicted and came back numbers its events from 1 again. A cursor from its first
// life that lies within the new count would name other events; the tag of the first life, sent
// with it, tells them apart.
TEST(RunEventsAfter, TagOfAnEarlierIncarnationGetsEverythingHeld) {
  RunStore store;
  testing::ScratchDir dir;
  testing::FakeLogFiles files;
  const auto push = [&](const std::string& body) {
    ingest_batch(store, body, dir.path(), std::nullopt, testing::fixed_clock(1), files);
  };
  // The first life accepts two events; after the erase, the second life numbers its three events
  // from 1 again.
  push("{\"run_id\":\"r\",\"ts\":1}\n{\"run_id\":\"r\",\"ts\":2}\n");
  const std::string first_life = etag_of(run_detail(store, "r"));
  store.mutate([](RunMap& runs) { runs.erase("r"); });
  push(
      "{\"run_id\":\"r\",\"ts\":11}\n{\"run_id\":\"r\",\"ts\":12}\n{\"run_id\":\"r\",\"ts\":13}\n");
  const std::string second_life = etag_of(run_detail(store, "r"));
  ASSERT_NE(first_life, second_life);

  struct Case {
    const char* name;
    std::string if_none_match;
    const char* tail;
  };
  // With cursor 2 and no matching tag, only the event numbered 3 is sent. Altering the current
  // tag's last character, even inside a list, does not count as a match. The first life's tag,
  // alone or weak inside a list, makes cursor 2 stale, so everything held is sent from 1. A
  // well-formed tag from no answer of this process gets the plain answer.
  const std::vector<Case> cases = {
      {"no tag", "",
       R"("events":[{"run_id":"r","ts":13}],"first":3,"next":3,"oldest":1,"held":3})"},
      {"the current tag, changed since",
       "\"other\", " + second_life.substr(0, second_life.size() - 2) + "0\"",
       R"("events":[{"run_id":"r","ts":13}],"first":3,"next":3,"oldest":1,"held":3})"},
      {"the first life's tag", first_life,
       R"("events":[{"run_id":"r","ts":11},{"run_id":"r","ts":12},{"run_id":"r","ts":13}],)"
       R"("first":1,"next":3,"oldest":1,"held":3})"},
      {"the first life's tag, weak, in a list", "\"x\", W/" + first_life,
       R"("events":[{"run_id":"r","ts":11},{"run_id":"r","ts":12},{"run_id":"r","ts":13}],)"
       R"("first":1,"next":3,"oldest":1,"held":3})"},
      {"another process's tag", "\"0000000000000000-r1-2\"",
       R"("events":[{"run_id":"r","ts":13}],"first":3,"next":3,"oldest":1,"held":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = run_events_after(store, "r", 2, c.if_none_match).body;
    EXPECT_EQ(body.substr(body.find(R"("events":)")), c.tail);
  }
}

// Each answer's tag, sent back as If-None-Match, gets a 304 without a body until the data
// behind it changes.
TEST(ReadAnswers, MatchingTagGets304UntilTheRunChanges) {
  RunStore store;
  testing::ScratchDir dir;
  testing::FakeLogFiles files;
  const auto push = [&](const std::string& body) {
    ingest_batch(store, body, dir.path(), std::nullopt, testing::fixed_clock(1), files);
  };
  push(R"({"run_id":"r","ts":1})");
  struct Answer {
    const char* name;
    std::function<Response(std::string_view)> call;
  };
  // The same checks run over all four answers that carry a tag.
  const std::vector<Answer> answers = {
      {"list", [&](std::string_view inm) { return run_list(store, "/d", inm); }},
      {"detail", [&](std::string_view inm) { return run_detail(store, "r", inm); }},
      {"incremental", [&](std::string_view inm) { return run_events_after(store, "r", 1, inm); }},
      {"download", [&](std::string_view inm) { return run_download(store, "r", inm); }},
  };
  for (const Answer& answer : answers) {
    SCOPED_TRACE(answer.name);
    // The empty If-None-Match stands for a request without the header.
    const Response first = answer.call({});
    const std::string etag = etag_of(first);
    // The ASSERT ends the case before etag.back() can be read from an empty tag; the tag must be a
    // quoted string.
    ASSERT_EQ(etag.size() > 2 ? etag.front() : ' ', '"');
    EXPECT_EQ(etag.back(), '"');
    const Response again = answer.call(etag);
    EXPECT_EQ(again.status, 304);
    // A 304 carries only the ETag header and an empty body.
    EXPECT_EQ(again.headers, (Headers{{"ETag", etag}}));
    EXPECT_EQ(again.body, "");
    // A tag that does not match gets the full body again.
    EXPECT_EQ(answer.call(R"("other")").body, first.body);
  }
  const std::string list_tag = etag_of(run_list(store, "/d"));
  const std::string run_tag = etag_of(run_detail(store, "r"));
  // The list and a run each have their own tag.
  EXPECT_NE(list_tag, run_tag);
  push(R"({"run_id":"r","ts":2})");
  for (const Answer& answer : answers) {
    SCOPED_TRACE(answer.name);
    // After a new event, the list is sent the old list tag and the three per-run answers the
    // detail's old tag; each must now answer 200 with a new tag.
    const Response changed = answer.call(answer.name == std::string("list") ? list_tag : run_tag);
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(etag_of(changed), answer.name == std::string("list") ? list_tag : run_tag);
  }
  EXPECT_TRUE(store.lock_is_free());
}

TEST(RunDownload, OneLinePerHeldEventMatchingTheDetail) {
  RunStore store;
  // The raw string keeps "\n" inside the message as two characters, so the event stays on one line
  // of the download.
  const std::vector<std::string> events = {R"({"type":"RunStarted","ts":1})",
                                           R"({"type":"NodeLog","ts":2,"m":"a\nb"})",
                                           R"({"type":"RunCompleted","ts":3})"};
  store.mutate([&](RunMap& runs) { runs.emplace("x.y", make_run("completed", 3, events)); });

  const Response response = run_download(store, "x.y");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(with_tag_blanked(response),
            (Headers{{"Content-Type", "application/x-ndjson"},
                     {"Content-Disposition", "attachment; filename=\"x_y.ndjson\""},
                     {"ETag", "<tag>"}}));
  // Every event, the last one included, ends with a newline, and the lines match the texts in the
  // detail's events array.
  EXPECT_EQ(response.body, events[0] + "\n" + events[1] + "\n" + events[2] + "\n");
  const std::string detail = run_detail(store, "x.y").body;
  EXPECT_NE(detail.find("\"events\":[" + events[0] + "," + events[1] + "," + events[2] + "]}"),
            std::string::npos);
  EXPECT_TRUE(store.lock_is_free());
}

TEST(RunDownload, FileNameFollowsTheLogFileRule) {
  struct Case {
    std::string id;
    const char* disposition;
  };
  // The rule maps characters of the id to underscores, and an empty id becomes "unknown".
  const std::vector<Case> cases = {
      {"a b/\xC3\xA7", "attachment; filename=\"a_b__.ndjson\""},
      {"", "attachment; filename=\"unknown.ndjson\""},
      {"Run-42_\"x\"", "attachment; filename=\"Run-42__x_.ndjson\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    RunStore store;
    store.mutate([&](RunMap& runs) { runs.emplace(c.id, make_run("running", 1, {})); });
    const Response response = run_download(store, c.id);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");  // a run that holds no events
    ASSERT_EQ(response.headers.size(), 3u);
    // Content-Disposition is expected second of the three headers, between Content-Type and ETag.
    EXPECT_EQ(response.headers[1].first, "Content-Disposition");
    EXPECT_EQ(response.headers[1].second, c.disposition);
  }
}

TEST(RunDownload, UnknownRunIs404PlainText) {
  RunStore store;
  store.mutate([&](RunMap& runs) { runs.emplace("abc", make_run("running", 1, {"{}"})); });
  // Unlike run_detail, an unknown run here is a 404 plain-text answer; matching is case-sensitive
  // ("ABC" misses "abc").
  for (const std::string id : {"nope", "", "ABC"}) {
    SCOPED_TRACE(id);
    const Response response = run_download(store, id);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "run not found");
    EXPECT_EQ(response.headers, (Headers{{"Content-Type", "text/plain; charset=UTF-8"}}));
  }
}

TEST(DashboardPage, TheEmbeddedPageAsHtml) {
  const Response response = dashboard_page();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers, (Headers{{"Content-Type", "text/html; charset=utf-8"}}));
  EXPECT_FALSE(response.body.empty());
  // The page is exactly the embedded HTML text, served as UTF-8.
  EXPECT_EQ(response.body, dashboard_html());
}

// Events are added two at a time under the lock; an answer built partly before and partly after
// such a pair would show an odd count.
TEST(ReadAnswers, EachAnswerIsOneSnapshot) {
  RunStore store;
  store.mutate([&](RunMap& runs) { runs.emplace("r", make_run("running", 0, {})); });
  constexpr int kPairs = 2000;
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < kPairs; ++i) {
      store.mutate([&](RunMap& runs) {
        torvesk::Run& run = runs.at("r");
        // After pair i the run holds 2i + 2 events and last_seen_ms is 2i + 1, so any consistent
        // summary shows events = last_seen_ms + 1.
        run.events.push_back(R"({"ts":)" + std::to_string(2 * i) + "}");
        run.events.push_back(R"({"ts":)" + std::to_string(2 * i + 1) + "}");
        run.last_seen_ms = 2 * i + 1;
      });
    }
    done = true;
  });
  // Checked after the join, so that a failure never leaves the writer running.
  bool torn = false;
  // The loop stops when the writer ends, when a torn answer shows up, or after 100000 reads,
  // whichever comes first.
  for (int reads = 0; !done && !torn && reads < 100000; ++reads) {
    const boost::json::value detail = boost::json::parse(run_detail(store, "r").body);
    torn |= detail.at("events").as_array().size() % 2 != 0;
    const std::string download = run_download(store, "r").body;
    torn |= std::count(download.begin(), download.end(), '\n') % 2 != 0;
    const boost::json::value list = boost::json::parse(run_list(store, "/d").body);
    const boost::json::value& summary = list.at("runs").at(0);
    const auto events = summary.at("events").to_number<std::uint64_t>();
    const auto last_seen = summary.at("last_seen_ms").to_number<std::uint64_t>();
    // Before the first pair a summary shows 0 events with last_seen_ms 0; after that, a count that
    // differs from last_seen_ms + 1 means the count and the time were read from different states.
    torn |= events != (events == 0 ? 0 : last_seen + 1);
  }
  writer.join();
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace torvesk
