// Runs beyond memory: a start-up that loads only the runs the cap keeps, the history of the other
// saved runs (GET /api/history), and evicted runs read back from their files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "support/monitor_process.h"

namespace torvesk::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Old runs in the generated folder: enough files that a load of all would be plain to see.
constexpr int kOldRuns = 2000;
constexpr int kRunCap = 40;
// Bounds of the wait for the background index.
constexpr int kIndexPolls = 600;
constexpr auto kIndexPollPause = 50ms;

void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string run_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "old-%05d", i);
  return name;
}

// Two lines per run: started with a plan name, then completed or failed.
std::string run_lines(const std::string& run_id, int i) {
  const std::string plan = "plan-" + std::to_string(i % 5);
  const std::string end = i % 3 == 0 ? "RunFailed" : "RunCompleted";
  return R"({"type":"RunStarted","payload":{"run_id":")" + run_id + R"(","plan_name":")" + plan +
         R"("},"ts":)" + std::to_string(100000 + i) + "}\n" + R"({"type":")" + end +
         R"(","payload":{"run_id":")" + run_id + R"("},"ts":)" + std::to_string(200000 + i) + "}\n";
}

json::value get_json(const MonitorProcess& monitor, const std::string& target) {
  const auto answer = http_request(monitor, "GET", target);
  if (!answer || answer->status != 200) return json::value();
  return json::parse(answer->body);
}

// Waits until the history says its index is complete.
bool wait_for_index(const MonitorProcess& monitor) {
  for (int i = 0; i < kIndexPolls; ++i) {
    const json::value page = get_json(monitor, "/api/history?limit=1");
    if (page.is_object() && page.at("indexing") == false) return true;
    std::this_thread::sleep_for(kIndexPollPause);
  }
  return false;
}

// Every run id of the history for `query`, page by page through the cursors.
std::vector<std::string> history_ids(const MonitorProcess& monitor, const std::string& query,
                                     int limit) {
  std::vector<std::string> ids;
  std::string cursor;
  for (int page = 0; page < kOldRuns; ++page) {
    std::string target = "/api/history?limit=" + std::to_string(limit) + query;
    if (!cursor.empty()) target += "&cursor=" + cursor;
    const json::value answer = get_json(monitor, target);
    if (!answer.is_object()) break;
    for (const json::value& run : answer.at("runs").as_array()) {
      ids.emplace_back(run.at("run_id").as_string());
    }
    cursor = std::string(answer.at("next").as_string());
    if (cursor.empty()) break;
  }
  return ids;
}

class SavedRunsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() + "/data";
    fs::create_directories(data_);
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (int i = 0; i < kOldRuns; ++i) {
      const std::string id = run_name(i);
      const std::string path = data_ + "/" + id + ".ndjson";
      write_file(path, run_lines(id, i));
      // The file's last append: the higher the number, the more recent.
      fs::last_write_time(path, base + std::chrono::seconds(i));
      all_.insert(id);
    }
    // One file shared by two run ids (both map to this name): two runs.
    write_file(data_ + "/sh_red.ndjson", run_lines("sh.red", 1) + run_lines("sh_red", 2));
    fs::last_write_time(data_ + "/sh_red.ndjson", base);
    all_.insert("sh.red");
    all_.insert("sh_red");

    // Entries that are no run files and must never be opened as such.
    write_file(dir_.path() + "/outside.ndjson", run_lines("outside-link", 7));
    // Named as the run it points at would be: still never read, nor written through.
    fs::create_symlink(dir_.path() + "/outside.ndjson", data_ + "/outside-link.ndjson");
    fs::create_directories(dir_.path() + "/elsewhere");
    write_file(dir_.path() + "/elsewhere/inner.ndjson", run_lines("inside-linked-folder", 8));
    fs::create_directory_symlink(dir_.path() + "/elsewhere", data_ + "/link-to-folder.ndjson");
    ASSERT_EQ(::mkfifo((data_ + "/pipe-run.ndjson").c_str(), 0644), 0);
    fs::create_directories(data_ + "/x.ndjson");
    write_file(data_ + "/x.ndjson/in-folder.ndjson", run_lines("in-folder", 9));
    write_file(data_ + "/not-utf8.ndjson", run_lines("not-utf8", 10) + "\xff\xfe\n");
  }

  TempDir dir_;
  std::string data_;
  std::set<std::string> all_;
};

TEST_F(SavedRunsFolder, StartHoldsTheCapAndTheHistoryListsTheRestOnce) {
  MonitorOptions options;
  options.data_dir = data_;
  options.env = {{"MONITOR_MAX_RUNS", std::to_string(kRunCap)}};
  MonitorProcess monitor(options);
  ASSERT_TRUE(monitor.started());
  EXPECT_NE(monitor.stderr_text().find("runs loaded: " + std::to_string(kRunCap) + ")"),
            std::string::npos)
      << monitor.stderr_text();
  EXPECT_NE(monitor.stderr_text().find(" saved runs stay on disk"), std::string::npos);

  // Memory holds the most recently written runs, as many as the cap.
  const json::value list = get_json(monitor, "/api/runs");
  ASSERT_TRUE(list.is_object());
  std::set<std::string> held;
  for (const json::value& run : list.at("runs").as_array()) {
    held.emplace(run.at("run_id").as_string());
  }
  std::set<std::string> newest;
  for (int i = kOldRuns - kRunCap; i < kOldRuns; ++i) newest.insert(run_name(i));
  EXPECT_EQ(held, newest);

  ASSERT_TRUE(wait_for_index(monitor));
  struct PageCase {
    std::string name;
    int limit;
  };
  for (const PageCase& row : std::vector<PageCase>{{"pages of 97", 97}, {"pages of 500", 500}}) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> ids = history_ids(monitor, "", row.limit);
    const std::set<std::string> listed(ids.begin(), ids.end());
    EXPECT_EQ(listed.size(), ids.size()) << "a run listed twice";
    std::set<std::string> expected;
    for (const std::string& id : all_) {
      if (!held.contains(id)) expected.insert(id);
    }
    EXPECT_EQ(listed, expected);
  }
  // Newest first: the first page starts with the most recent run memory does not hold.
  const json::value first = get_json(monitor, "/api/history?limit=2");
  constexpr int kNewestOnDisk = kOldRuns - kRunCap - 1;
  EXPECT_EQ(json::value_to<std::string>(first.at("runs").at(0).at("run_id")),
            run_name(kNewestOnDisk));
  EXPECT_EQ(first.at("runs").at(0).at("status"), kNewestOnDisk % 3 == 0 ? "failed" : "completed");
  EXPECT_EQ(first.at("runs").at(0).at("events"), 2);

  struct FilterCase {
    std::string name;
    std::string query;
    std::function<bool(int)> expected;  // which old runs (by number, all below the held ones)
  };
  const std::vector<FilterCase> filters = {
      {"run id prefix", "&q=old-001", [](int i) { return i >= 100 && i < 200; }},
      {"plan name prefix", "&q=plan-3", [](int i) { return i % 5 == 3; }},
      {"status", "&status=failed", [](int i) { return i % 3 == 0; }},
      {"prefix and status", "&q=plan-3&status=failed", [](int i) { return i % 15 == 3; }},
  };
  for (const FilterCase& row : filters) {
    SCOPED_TRACE(row.name);
    std::set<std::string> expected;
    for (int i = 0; i < kOldRuns - kRunCap; ++i) {
      if (row.expected(i)) expected.insert(run_name(i));
    }
    const std::vector<std::string> ids = history_ids(monitor, row.query, 50);
    std::set<std::string> listed;
    for (const std::string& id : ids) {
      if (id.starts_with("old-")) listed.insert(id);
    }
    EXPECT_EQ(listed, expected);
  }

  // Nothing from the entries that are no regular files of the folder, nor from the bad file.
  for (const std::string id :
       {"outside-link", "inside-linked-folder", "in-folder", "not-utf8", "pipe-run", "x"}) {
    SCOPED_TRACE(id);
    const auto detail = http_request(monitor, "GET", "/api/runs/" + id);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->body, R"({"error":"run not found"})");
    EXPECT_TRUE(history_ids(monitor, "&q=" + id, 50).empty());
  }

  // New events for runs named like those entries: nothing is read from or written through them.
  const std::string outside_before = read_file(dir_.path() + "/outside.ndjson");
  ASSERT_EQ(ingest(monitor, R"({"type":"NodeLog","payload":{"run_id":"outside-link"},"ts":1})"
                            "\n"
                            R"({"type":"NodeLog","payload":{"run_id":"pipe-run"},"ts":2})"
                            "\n")
                ->status,
            200);
  EXPECT_EQ(read_file(dir_.path() + "/outside.ndjson"), outside_before);
  EXPECT_TRUE(fs::is_symlink(data_ + "/outside-link.ndjson"));
  EXPECT_TRUE(fs::is_fifo(data_ + "/pipe-run.ndjson"));

  // A late retry of an old run's last line, once the index knows every saved run: a duplicate,
  // the file does not grow.
  const std::string old_file = data_ + "/" + run_name(10) + ".ndjson";
  const std::string old_text = read_file(old_file);
  ASSERT_EQ(ingest(monitor, lines_of(old_text).at(1) + "\n")->status, 200);
  EXPECT_EQ(read_file(old_file), old_text);

  // A cursor that is not one of the history's.
  const auto bad = http_request(monitor, "GET", "/api/history?cursor=zz");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "invalid cursor");
}

// What a run of the given number of events looks like when pushed: provenance in the first.
std::string pushed_run(const std::string& run_id, int events, int first_ts) {
  std::string body =
      R"({"type":"RunStarted","payload":{"run_id":")" + run_id +
      R"(","plan_name":"nightly","studio_label":"Studio","runner_host":"h1"},"ts":)" +
      std::to_string(first_ts) + "}\n";
  for (int i = 1; i < events; ++i) {
    body += R"({"type":"NodeLog","payload":{"run_id":")" + run_id + R"(","n":)" +
            std::to_string(i) + R"(},"ts":)" + std::to_string(first_ts + i) + "}\n";
  }
  return body;
}

TEST(SavedRuns, AnEvictedRunAnswersFromItsFileAsItDidFromMemory) {
  TempDir dir;
  MonitorOptions options;
  options.data_dir = dir.path() + "/data";
  options.env = {{"MONITOR_MAX_RUNS", "1"}, {"MONITOR_MAX_EVENTS", "5"}};
  MonitorProcess monitor(options);
  ASSERT_TRUE(monitor.started());

  const std::string first = pushed_run("a b/ç", 8, 1000);
  ASSERT_EQ(ingest(monitor, first)->status, 200);
  const auto live_detail = http_request(monitor, "GET", "/api/runs/a%20b%2F%C3%A7");
  const auto live_download = http_request(monitor, "GET", "/api/runs/a%20b%2F%C3%A7/download");
  const auto live_after = http_request(monitor, "GET", "/api/runs/a%20b%2F%C3%A7?after=6");
  ASSERT_TRUE(live_detail && live_download && live_after);
  ASSERT_EQ(json::parse(live_detail->body).at("events").as_array().size(), 5u);

  // A later run pushes it out of memory.
  ASSERT_EQ(ingest(monitor, pushed_run("later", 2, 5000))->status, 200);
  const std::string list = http_request(monitor, "GET", "/api/runs")->body;
  ASSERT_EQ(list.find("a b"), std::string::npos) << list;

  const auto detail = http_request(monitor, "GET", "/api/runs/a%20b%2F%C3%A7");
  const auto download = http_request(monitor, "GET", "/api/runs/a%20b%2F%C3%A7/download");
  ASSERT_TRUE(detail && download);
  EXPECT_EQ(detail->body, live_detail->body);
  EXPECT_EQ(download->body, live_download->body);
  EXPECT_EQ(download->header("Content-Disposition"), live_download->header("Content-Disposition"));
  // The file's lines keep their numbers, so the incremental read goes on where it was.
  const auto after = http_request(monitor, "GET", "/api/runs/a%20b%2F%C3%A7?after=6");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, live_after->body);
  const std::optional<std::string> etag = detail->header("ETag");
  ASSERT_TRUE(etag);
  const auto unchanged =
      http_request(monitor, "GET", "/api/runs/a%20b%2F%C3%A7", {{"If-None-Match", *etag}});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status, 304);
  EXPECT_EQ(unchanged->body, "");
  const json::value history = get_json(monitor, "/api/history");
  ASSERT_EQ(history.at("runs").as_array().size(), 1u);
  EXPECT_EQ(history.at("runs").at(0).at("run_id"), "a b/ç");
  EXPECT_EQ(history.at("runs").at(0).at("events"), 8);
  EXPECT_EQ(history.at("runs").at(0).at("first_ms"), 1000);
  EXPECT_EQ(history.at("runs").at(0).at("last_ms"), 1007);

  // The runner's late retry of the whole batch: every line is a duplicate, the file stays.
  const std::string file = options.data_dir.value() + "/a_b__.ndjson";
  const std::string before = read_file(file);
  ASSERT_EQ(lines_of(before).size(), 8u);
  ASSERT_EQ(ingest(monitor, first)->status, 200);
  EXPECT_EQ(read_file(file), before);

  // New events continue the run from its file: the earlier events, fields and status stay.
  ASSERT_EQ(ingest(monitor, R"({"type":"RunCompleted","payload":{"run_id":"a b/ç"},"ts":9000})"
                            "\n")
                ->status,
            200);
  EXPECT_EQ(lines_of(read_file(file)).size(), 9u);
  const json::value continued = get_json(monitor, "/api/runs/a%20b%2F%C3%A7");
  ASSERT_TRUE(continued.is_object());
  EXPECT_EQ(continued.at("status"), "completed");
  EXPECT_EQ(continued.at("plan_name"), "nightly");
  EXPECT_EQ(continued.at("runner_host"), "h1");
  const json::array& events = continued.at("events").as_array();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events.at(0).at("ts"), 1004);
  EXPECT_EQ(events.at(4).at("ts"), 9000);
}

}  // namespace
}  // namespace torvesk::testing
