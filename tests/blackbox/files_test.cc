// The data folder seen from outside: what reaches the files when the disk is full, names of runs
// with very long ids, and retention deleting old files, also when it is killed part-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/monitor_process.h"

namespace torvesk::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDayMs = 24ull * 60 * 60 * 1000;

// An event whose text is already canonical, so the stored line equals the pushed one.
std::string event_line(const std::string& run_id, std::uint64_t seq) {
  return "{\"type\":\"NodeLog\",\"run_id\":\"" + run_id + "\",\"ts\":" + std::to_string(seq + 1) +
         ",\"payload\":{\"seq\":" + std::to_string(seq) + "}}";
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Sets the modification time of the entry itself (a link is not followed).
void set_age(const std::string& path, std::uint64_t age_ms) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t age_s = static_cast<std::int64_t>(age_ms / 1000);
  const timespec times[2] = {{now.tv_sec - age_s, 0}, {now.tv_sec - age_s, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// The value of one unlabelled sample of /metrics, or -1.
long long metric(const MonitorProcess& monitor, const std::string& name) {
  const auto answer = http_request(monitor, "GET", "/metrics");
  if (!answer || answer->status != 200) return -1;
  for (const std::string& line : lines_of(answer->body)) {
    if (line.rfind(name + " ", 0) == 0) return std::stoll(line.substr(name.size() + 1));
  }
  return -1;
}

// A tmpfs of its own, unmounted at the end; not mounted when the system does not allow it.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir) : dir_(dir) {
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool grow() { return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, "size=64m") == 0; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Pushes into a disk that fills up are answered 503 from the moment a line does not fit; once
// there is room again, their retries write every event, and after a restart each one is there
// exactly once.
TEST(DataFolder, ADiskThatFillsUpLosesNoAcknowledgedEvent) {
  TempDir scratch;
  const std::string mount_point = scratch.path() + "/disk";
  fs::create_directory(mount_point);
  SmallDisk disk(mount_point);
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  const std::string data_dir = mount_point + "/data";

  constexpr int kPushes = 40;
  constexpr int kEventsPerPush = 1000;
  constexpr int kRuns = 5;  // the last run only begins once the disk is full
  const auto run_of = [](int push) {
    return "run-" + std::to_string(push < kPushes - 4 ? push % (kRuns - 1) : kRuns - 1);
  };
  std::vector<std::string> bodies;
  for (int push = 0; push < kPushes; ++push) {
    std::string body;
    for (int i = 0; i < kEventsPerPush; ++i) {
      body += event_line(run_of(push), static_cast<std::uint64_t>(push) * kEventsPerPush + i);
      body += '\n';
    }
    bodies.push_back(std::move(body));
  }

  MonitorOptions options;
  options.data_dir = data_dir;
  std::vector<int> to_retry;
  {
    MonitorProcess monitor(options);
    ASSERT_TRUE(monitor.started());
    for (int push = 0; push < kPushes; ++push) {
      const auto answer = ingest(monitor, bodies[push]);
      ASSERT_TRUE(answer);
      if (answer->status == 503) {
        EXPECT_EQ(answer->body, "could not write events, retry later");
        EXPECT_TRUE(answer->header("Retry-After"));
        to_retry.push_back(push);
      } else {
        EXPECT_EQ(answer->status, 200);
      }
    }
    ASSERT_FALSE(to_retry.empty()) << "the disk never filled up";
    ASSERT_TRUE(disk.grow());
    for (const int push : to_retry) {
      SCOPED_TRACE("retry of push " + std::to_string(push));
      int status = 0;
      for (int attempt = 0; attempt < 5 && status != 200; ++attempt) {
        const auto answer = ingest(monitor, bodies[push]);
        ASSERT_TRUE(answer);
        status = answer->status;
      }
      EXPECT_EQ(status, 200);
    }
  }

  // Every whole line of the files is an event, and each event is there once.
  std::map<std::string, int> lines;
  for (const auto& entry : fs::directory_iterator(data_dir)) {
    for (const std::string& line : lines_of(read_file(entry.path()))) ++lines[line];
  }
  std::size_t found = 0;
  for (int push = 0; push < kPushes; ++push) {
    for (const std::string& line : lines_of(bodies[push])) {
      const auto at = lines.find(line);
      if (at == lines.end()) continue;
      ++found;
      EXPECT_EQ(at->second, 1) << line;
    }
  }
  EXPECT_EQ(found, static_cast<std::size_t>(kPushes * kEventsPerPush));

  MonitorProcess restarted(options);
  ASSERT_TRUE(restarted.started());
  std::size_t loaded = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto download =
        http_request(restarted, "GET", "/api/runs/run-" + std::to_string(run) + "/download");
    ASSERT_TRUE(download);
    loaded += lines_of(download->body).size();
  }
  EXPECT_EQ(loaded, static_cast<std::size_t>(kPushes * kEventsPerPush));
}

// A run id too long for a file name is written under a shortened name, comes back after a
// restart, and is downloaded under the same name.
TEST(DataFolder, ARunWithAVeryLongIdSurvivesARestart) {
  TempDir scratch;
  MonitorOptions options;
  options.data_dir = scratch.path() + "/data";
  const std::string id(300, 'L');
  {
    MonitorProcess monitor(options);
    ASSERT_TRUE(monitor.started());
    const auto answer = ingest(monitor, event_line(id, 1) + "\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  const std::set<std::string> names = names_in(*options.data_dir);
  ASSERT_EQ(names.size(), 1u);
  const std::string name = *names.begin();
  EXPECT_LE(name.size(), 255u);

  MonitorProcess restarted(options);
  ASSERT_TRUE(restarted.started());
  const auto download = http_request(restarted, "GET", "/api/runs/" + id + "/download");
  ASSERT_TRUE(download);
  ASSERT_EQ(download->status, 200);
  EXPECT_EQ(download->body, event_line(id, 1) + "\n");
  EXPECT_EQ(download->header("Content-Disposition"), "attachment; filename=\"" + name + "\"");
}

// With MONITOR_RETENTION_DAYS, the pass at start-up deletes exactly the old regular .ndjson
// files whose runs memory does not hold; everything else in the folder stays.
TEST(DataFolder, RetentionDeletesOnlyOldUnheldLogFiles) {
  TempDir scratch;
  const std::string dir = scratch.path() + "/data";
  fs::create_directory(dir);
  const auto place = [&](const std::string& name, const std::string& text, std::uint64_t age) {
    write_text(dir + "/" + name, text);
    set_age(dir + "/" + name, age);
  };
  // Files named after no run they hold: their runs are in memory, the files are not held.
  place("old-a.ndjson", event_line("moved-a", 1) + "\n", 30 * kDayMs);
  place("old-empty.ndjson", "", 10 * kDayMs);
  place("held.ndjson", event_line("held", 1) + "\n", 30 * kDayMs);
  place("young.ndjson", event_line("moved-y", 1) + "\n", 2 * kDayMs);
  place("recent.ndjson", "", 0);
  place("notes.txt", "", 30 * kDayMs);
  place("OLD.NDJSON", "", 30 * kDayMs);
  fs::create_directory(dir + "/folder.ndjson");
  place("folder.ndjson/inner.ndjson", "", 30 * kDayMs);
  set_age(dir + "/folder.ndjson", 30 * kDayMs);
  ASSERT_EQ(mkfifo((dir + "/pipe.ndjson").c_str(), 0600), 0);
  set_age(dir + "/pipe.ndjson", 30 * kDayMs);
  place("target.txt", "", 30 * kDayMs);
  fs::create_symlink("target.txt", dir + "/link.ndjson");
  set_age(dir + "/link.ndjson", 30 * kDayMs);

  MonitorOptions options;
  options.data_dir = dir;
  options.env["MONITOR_RETENTION_DAYS"] = "7";
  options.env["MONITOR_METRICS"] = "1";
  MonitorProcess monitor(options);
  ASSERT_TRUE(monitor.started());
  for (int i = 0; i < 1000 && metric(monitor, "torvesk_retention_deleted_files_total") < 2; ++i) {
    usleep(10000);
  }
  EXPECT_EQ(metric(monitor, "torvesk_retention_deleted_files_total"), 2);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"held.ndjson", "young.ndjson", "recent.ndjson",
                                                  "notes.txt", "OLD.NDJSON", "folder.ndjson",
                                                  "pipe.ndjson", "target.txt", "link.ndjson"}));
  EXPECT_TRUE(fs::exists(dir + "/folder.ndjson/inner.ndjson"));
  // The deleted files' runs stay in memory until the next start.
  const auto run = http_request(monitor, "GET", "/api/runs/moved-a");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 200);
}

// Killed while a pass deletes files, the monitor leaves a folder in which every remaining file
// is whole: the next start loads each of them.
TEST(DataFolder, KilledDuringRetentionLeavesWholeFiles) {
  TempDir scratch;
  const std::string dir = scratch.path() + "/data";
  fs::create_directory(dir);
  constexpr int kFiles = 3000;
  std::map<std::string, std::string> written;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".ndjson";
    std::string text;
    for (int line = 0; line < 3; ++line) text += event_line("g" + std::to_string(i), line) + "\n";
    write_text(dir + "/" + name, text);
    set_age(dir + "/" + name, (10 + i % 5) * kDayMs);
    written[name] = text;
  }
  {
    MonitorOptions options;
    options.data_dir = dir;
    options.env["MONITOR_RETENTION_DAYS"] = "1";
    MonitorProcess monitor(options);
    ASSERT_TRUE(monitor.started());
    monitor.kill();
  }
  std::size_t remaining = 0;
  for (const std::string& name : names_in(dir)) {
    SCOPED_TRACE(name);
    ASSERT_EQ(written.count(name), 1u);
    EXPECT_EQ(read_file(dir + "/" + name), written[name]);
    ++remaining;
  }
  MonitorOptions options;
  options.data_dir = dir;
  options.env["MONITOR_MAX_RUNS"] = std::to_string(kFiles);  // every remaining file is loaded
  MonitorProcess restarted(options);
  ASSERT_TRUE(restarted.started());
  EXPECT_NE(restarted.stderr_text().find("runs loaded: " + std::to_string(remaining) + ")"),
            std::string::npos);
}

}  // namespace
}  // namespace torvesk::testing
