// Following a run from anywhere: the incremental read by event number, and the entity tags that
// let a reader whose copy is current get a 304 without a body.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/monitor_process.h"

namespace torvesk::testing {
namespace {

// The canonical texts of the events of run `id` with these times, as an answer's "events" array.
std::string events_of(const std::string& id, const std::vector<int>& times) {
  std::string text = "[";
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (i != 0) text += ',';
    text += R"({"type":"NodeLog","run_id":")" + id + R"(","ts":)" + std::to_string(times[i]) + "}";
  }
  return text + "]";
}

std::string lines_of_events(const std::string& id, const std::vector<int>& times) {
  std::string body;
  for (const int ts : times) {
    body += R"({"type":"NodeLog","run_id":")" + id + R"(","ts":)" + std::to_string(ts) + "}\n";
  }
  return body;
}

// What an incremental answer ends with after the run's fields.
std::string cursor_tail(const std::string& id, const std::vector<int>& times, std::uint64_t first,
                        std::uint64_t next, std::uint64_t oldest, std::uint64_t held) {
  return R"("events":)" + events_of(id, times) + R"(,"first":)" + std::to_string(first) +
         R"(,"next":)" + std::to_string(next) + R"(,"oldest":)" + std::to_string(oldest) +
         R"(,"held":)" + std::to_string(held) + "}";
}

void push_ok(const MonitorProcess& monitor, const std::string& body) {
  const auto pushed = ingest(monitor, body);
  ASSERT_TRUE(pushed);
  ASSERT_EQ(pushed->status, 200);
}

// One monitor holding 5 events per run and one run at a time, through three stages: run r with
// 8 accepted events (numbers 4 to 8 held); r evicted by another run and back with 2 new events,
// continuing from its file; run k with 6 events, then a restart on the same data folder.
TEST(Follow, IncrementalReadByEventNumber) {
  TempDir dir;
  MonitorOptions options;
  options.data_dir = dir.path() + "/data";
  options.env = {{"MONITOR_MAX_EVENTS", "5"}, {"MONITOR_MAX_RUNS", "1"}};
  std::optional<MonitorProcess> monitor(std::in_place, options);
  ASSERT_TRUE(monitor->started());

  enum class Stage { first_life, back_after_eviction, after_restart };
  struct Case {
    std::string name;
    Stage stage;
    std::string target;
    int status;
    std::string body_tail;  // what the body ends with; for refusals the whole body
    // Sent with the run's tag from its first life in If-None-Match, as a page following it does.
    bool with_first_life_tag = false;
  };
  const std::string kInvalid = "invalid cursor";
  const std::vector<Case> cases = {
      {"at the end", Stage::first_life, "/api/runs/r?after=8", 200,
       cursor_tail("r", {}, 9, 8, 4, 5)},
      {"in the middle", Stage::first_life, "/api/runs/r?after=6", 200,
       cursor_tail("r", {7, 8}, 7, 8, 4, 5)},
      {"other parameters around it", Stage::first_life, "/api/runs/r?x=1&after=7&after=2", 200,
       cursor_tail("r", {8}, 8, 8, 4, 5)},
      {"before the oldest held, after the cap dropped some", Stage::first_life,
       "/api/runs/r?after=2", 200, cursor_tail("r", {4, 5, 6, 7, 8}, 4, 8, 4, 5)},
      {"nothing held yet", Stage::first_life, "/api/runs/r?after=0", 200,
       cursor_tail("r", {4, 5, 6, 7, 8}, 4, 8, 4, 5)},
      {"beyond the end", Stage::first_life, "/api/runs/r?after=9", 200,
       cursor_tail("r", {4, 5, 6, 7, 8}, 4, 8, 4, 5)},
      {"largest cursor", Stage::first_life, "/api/runs/r?after=18446744073709551615", 200,
       cursor_tail("r", {4, 5, 6, 7, 8}, 4, 8, 4, 5)},
      {"empty cursor", Stage::first_life, "/api/runs/r?after=", 400, kInvalid},
      {"no value", Stage::first_life, "/api/runs/r?after", 400, kInvalid},
      {"not digits", Stage::first_life, "/api/runs/r?after=abc", 400, kInvalid},
      {"negative", Stage::first_life, "/api/runs/r?after=-1", 400, kInvalid},
      {"percent-encoded digit", Stage::first_life, "/api/runs/r?after=%38", 400, kInvalid},
      {"above 2^64-1", Stage::first_life, "/api/runs/r?after=18446744073709551616", 400, kInvalid},
      {"21 digits", Stage::first_life, "/api/runs/r?after=000000000000000000008", 400, kInvalid},
      {"malformed on an unknown run", Stage::first_life, "/api/runs/nope?after=x", 400, kInvalid},
      {"unknown run", Stage::first_life, "/api/runs/nope?after=0", 200,
       R"({"error":"run not found"})"},
      {"evicted and back: a cursor from before the eviction", Stage::back_after_eviction,
       "/api/runs/r?after=8", 200, cursor_tail("r", {101, 102}, 9, 10, 6, 5)},
      {"evicted and back: numbered on from its file", Stage::back_after_eviction,
       "/api/runs/r?after=1", 200, cursor_tail("r", {6, 7, 8, 101, 102}, 6, 10, 6, 5)},
      {"evicted: read from its file", Stage::back_after_eviction, "/api/runs/other?after=0", 200,
       cursor_tail("other", {50}, 1, 1, 1, 1)},
      {"evicted and back: a cursor from before the eviction with that life's tag",
       Stage::back_after_eviction, "/api/runs/r?after=8", 200,
       cursor_tail("r", {6, 7, 8, 101, 102}, 6, 10, 6, 5), true},
      {"across a restart: the file's lines keep their numbers", Stage::after_restart,
       "/api/runs/k?after=3", 200, cursor_tail("k", {204, 205, 206}, 4, 6, 2, 5)},
      {"across a restart: the end stays the end", Stage::after_restart, "/api/runs/k?after=6", 200,
       cursor_tail("k", {}, 7, 6, 2, 5)},
  };

  std::map<std::string, std::string> before_restart;  // target to body
  std::string first_life_tag;
  Stage stage = Stage::first_life;
  // A duplicate is not counted: numbers 1 to 8 for the 8 distinct events.
  push_ok(*monitor, lines_of_events("r", {1, 2, 3, 4, 5}));
  push_ok(*monitor, lines_of_events("r", {5, 6, 7, 8, 8}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stage != stage && c.stage == Stage::back_after_eviction) {
      const auto first_life = http_request(*monitor, "GET", "/api/runs/r");
      ASSERT_TRUE(first_life && first_life->header("ETag"));
      first_life_tag = *first_life->header("ETag");
      push_ok(*monitor, lines_of_events("other", {50}));
      push_ok(*monitor, lines_of_events("r", {101, 102}));
    }
    if (c.stage != stage && c.stage == Stage::after_restart) {
      push_ok(*monitor, lines_of_events("k", {201, 202, 203, 204, 205, 206}));
      for (const Case& later : cases) {
        if (later.stage != Stage::after_restart) continue;
        const auto live = http_request(*monitor, "GET", later.target);
        ASSERT_TRUE(live);
        before_restart[later.target] = live->body;
      }
      monitor.reset();
      monitor.emplace(options);
      ASSERT_TRUE(monitor->started());
    }
    stage = c.stage;

    std::vector<std::pair<std::string, std::string>> headers;
    if (c.with_first_life_tag) headers.emplace_back("If-None-Match", first_life_tag);
    const auto response = http_request(*monitor, "GET", c.target, headers);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=UTF-8");
      EXPECT_EQ(response->body, c.body_tail);
      continue;
    }
    EXPECT_EQ(response->header("Content-Type"), "application/json");
    ASSERT_GE(response->body.size(), c.body_tail.size()) << response->body;
    EXPECT_EQ(response->body.substr(response->body.size() - c.body_tail.size()), c.body_tail)
        << response->body;
    if (c.body_tail.starts_with(R"("events")")) {
      // The run's fields come first, as in the detail.
      const auto detail = http_request(*monitor, "GET", c.target.substr(0, c.target.find('?')));
      ASSERT_TRUE(detail);
      const std::string head = detail->body.substr(0, detail->body.find(R"("events":)"));
      EXPECT_EQ(response->body.substr(0, head.size()), head);
      EXPECT_EQ(response->header("ETag"), detail->header("ETag"));
    }
    if (c.stage == Stage::after_restart) {
      EXPECT_EQ(response->body, before_restart[c.target]);
    }
  }
}

// Every tagged answer, asked again with If-None-Match in each form: 304 with the tag and the
// security headers and without a body, or the full answer.
TEST(Follow, IfNoneMatchGets304WithoutABody) {
  MonitorProcess monitor;
  ASSERT_TRUE(monitor.started());
  push_ok(monitor, lines_of_events("r", {1, 2, 3}));

  const std::vector<std::string> targets = {"/api/runs", "/api/runs/r", "/api/runs/r?after=2",
                                            "/api/runs/r/download"};
  struct Form {
    std::string name;
    std::string (*header)(const std::string& etag);
    bool matches;
  };
  const std::vector<Form> forms = {
      {"the tag", [](const std::string& etag) { return etag; }, true},
      {"another tag", [](const std::string&) { return std::string(R"("other")"); }, false},
      {"the tag changed in its last digit",
       [](const std::string& etag) {
         std::string changed = etag;
         char& digit = changed[changed.size() - 2];
         digit = digit == '9' ? '8' : '9';
         return changed;
       },
       false},
      {"star", [](const std::string&) { return std::string("*"); }, true},
      {"weak", [](const std::string& etag) { return "W/" + etag; }, true},
      {"in a list", [](const std::string& etag) { return R"("a", W/"b",)" + etag + R"( , "c")"; },
       true},
      {"a list without it", [](const std::string&) { return std::string(R"("a", "b")"); }, false},
  };
  for (const std::string& target : targets) {
    const auto full = http_request(monitor, "GET", target);
    ASSERT_TRUE(full);
    ASSERT_EQ(full->status, 200);
    const std::optional<std::string> etag = full->header("ETag");
    ASSERT_TRUE(etag) << target;
    for (const Form& form : forms) {
      SCOPED_TRACE(target + ", " + form.name);
      // Two requests on one connection: a 304 that carried body bytes would spoil the second.
      Connection connection(monitor.address(), monitor.port());
      ASSERT_TRUE(connection.connected());
      ASSERT_TRUE(connection.send(
          request_text(monitor, "GET", target, {{"If-None-Match", form.header(*etag)}}, {}) +
          request_text(monitor, "GET", target, {}, {})));
      const auto answer = connection.read_response();
      const auto next = connection.read_response();
      ASSERT_TRUE(answer && next);
      EXPECT_EQ(next->status, 200);
      EXPECT_EQ(next->body, full->body);
      if (!form.matches) {
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, full->body);
        continue;
      }
      EXPECT_EQ(answer->status, 304);
      EXPECT_EQ(answer->body, "");
      std::vector<std::string> names;
      for (const auto& [name, value] : answer->headers) {
        if (name != "Connection") names.push_back(name);
      }
      std::vector<std::string> expected = {"ETag"};
      expected.insert(expected.end(), security_header_names().begin(),
                      security_header_names().end());
      EXPECT_EQ(names, expected);
      EXPECT_EQ(answer->header("ETag"), etag);
      EXPECT_EQ(answer->header("Cache-Control"), "no-store");
    }
  }

  // A push changes every tag, and the old ones get the full answer.
  std::vector<std::string> old_tags;
  for (const std::string& target : targets) {
    old_tags.push_back(*http_request(monitor, "GET", target)->header("ETag"));
  }
  push_ok(monitor, lines_of_events("r", {4}));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i] + ", after a push");
    const auto answer = http_request(monitor, "GET", targets[i], {{"If-None-Match", old_tags[i]}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->header("ETag"), old_tags[i]);
    EXPECT_FALSE(answer->body.empty());
  }
  // A run that is not held has no tag: "*" names nothing there.
  const auto missing = http_request(monitor, "GET", "/api/runs/nope", {{"If-None-Match", "*"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 200);
  EXPECT_EQ(missing->body, R"({"error":"run not found"})");
  EXPECT_FALSE(missing->header("ETag"));
}

}  // namespace
}  // namespace torvesk::testing
