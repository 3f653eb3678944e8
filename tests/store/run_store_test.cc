#include "store/run_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_log_files.h"
#include "store/run_log.h"
#include "store_test_support.h"

namespace torvesk {
namespace {

std::vector<std::string> texts_of(const Run& run) {
  std::vector<std::string> texts;
  for (std::string_view text : run.events) texts.emplace_back(text);
  return texts;
}

using testing::held_runs;

class IngestBatchTest : public ::testing::Test {
 protected:
  IngestOutcome ingest(std::string_view body, std::optional<std::string> address = std::nullopt) {
    return ingest_batch(*store_, body, dir_.path(), address, clock_, files_);
  }
  std::vector<std::string> texts(const std::string& id) {
    const auto found = held_runs(*store_).find(id);
    return found == held_runs(*store_).end() ? std::vector<std::string>{} : texts_of(found->second);
  }
  std::string log_of(const std::string& id) {
    return testing::read_file(dir_.file(run_file_name(id)));
  }

  testing::ScratchDir dir_;
  testing::FakeLogFiles files_;
  // Large bodies are prepared on two threads at once, which may both read the clock.
  std::atomic<std::uint64_t> next_arrival_{1000};
  Clock clock_ = [this] { return next_arrival_.fetch_add(1); };
  // Replaced by tests that need other options.
  std::unique_ptr<RunStore> store_ = std::make_unique<RunStore>();
};

TEST_F(IngestBatchTest, SplitsLinesAtLineFeeds) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"empty body", "", {}},
      {"only line feeds", "\n\n\r\n", {}},
      {"no final line feed", R"({"run_id":"r","ts":1})", {R"({"run_id":"r","ts":1})"}},
      {"final CR LF", "{\"run_id\":\"r\",\"ts\":1}\r\n", {R"({"run_id":"r","ts":1})"}},
      {"mixed endings",
       "{\"run_id\":\"r\",\"ts\":1}\r\n{\"run_id\":\"r\",\"ts\":2}\n\n{\"run_id\":\"r\",\"ts\":3}",
       {R"({"run_id":"r","ts":1})", R"({"run_id":"r","ts":2})", R"({"run_id":"r","ts":3})"}},
      {"CR between tokens", "{\"run_id\":\"r\",\r\"ts\":1}\r\r\n", {R"({"run_id":"r","ts":1})"}},
      {"a lone CR does not end a line",
       "{\"run_id\":\"r\",\"ts\":1}\r{\"run_id\":\"r\",\"ts\":2}",
       {}},
      {"bad lines do not spoil the rest",
       "{\"run_id\":\"r\",\"ts\":1}\nnot json\n{\"kind\":\"dravelune-log-header\"}\n{\"run_id\":"
       "\"r\",\"ts\":2,}\n{\"run_id\":\"r\",\"ts\":3}\n",
       {R"({"run_id":"r","ts":1})", R"({"run_id":"r","ts":3})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->mutate([](RunMap& runs) { runs.clear(); });
    ingest(c.body);
    EXPECT_EQ(texts("r"), c.stored);
  }
}

TEST_F(IngestBatchTest, LinesWithoutTimeReadTheClockEach) {
  ingest("{\"run_id\":\"r\"}\n{\"run_id\":\"r\"}\n{\"run_id\":\"r\",\"ts\":5}\n{\"run_id\":\"r\"}");
  EXPECT_EQ(texts("r"),
            (std::vector<std::string>{R"({"run_id":"r","ts":1000})", R"({"run_id":"r","ts":1001})",
                                      R"({"run_id":"r","ts":5})", R"({"run_id":"r","ts":1002})"}));
}

TEST_F(IngestBatchTest, SuppliedObservedAddressIsSwapRemoved) {
  ingest(R"({"run_id":"r","a":1,"_observed_ip":"x","b":2,"ts":5})"
         "\n"
         R"({"run_id":"r","a":1,"ts":6,"_observed_ip":"x"})"
         "\n"
         R"({"_observed_ip":"1.2.3.4","run_id":"r","ts":7,"type":"NodeLog"})",
         "10.0.0.5");
  EXPECT_EQ(texts("r"), (std::vector<std::string>{
                            R"({"run_id":"r","a":1,"ts":5,"b":2})",
                            R"({"run_id":"r","a":1,"ts":6})",
                            R"({"type":"NodeLog","run_id":"r","ts":7})",
                        }));
  EXPECT_EQ(held_runs(*store_).at("r").observed_ip, "");
}

TEST_F(IngestBatchTest, RunStartedIsStampedWithTheSeenAddress) {
  ingest(R"({"type":"RunStarted","payload":{"run_id":"r1"},"ts":1700000000000})"
         "\n"
         R"({"type":"NodeLog","run_id":"r1","ts":1700000000001})"
         "\n"
         R"({"type":"RunStarted","_observed_ip":"1.2.3.4","run_id":"r2","ts":3})"
         "\n"
         R"({"type":"runstarted","run_id":"r3","ts":3})",
         "10.0.0.5");
  EXPECT_EQ(
      texts("r1"),
      (std::vector<std::string>{
          R"({"type":"RunStarted","payload":{"run_id":"r1"},"ts":1700000000000,"_observed_ip":"10.0.0.5"})",
          R"({"type":"NodeLog","run_id":"r1","ts":1700000000001})"}));
  EXPECT_EQ(held_runs(*store_).at("r1").observed_ip, "10.0.0.5");
  EXPECT_EQ(texts("r2"),
            (std::vector<std::string>{
                R"({"type":"RunStarted","ts":3,"run_id":"r2","_observed_ip":"10.0.0.5"})"}));
  EXPECT_EQ(held_runs(*store_).at("r3").observed_ip, "");
}

TEST_F(IngestBatchTest, NoAddressNoStamp) {
  ingest(R"({"type":"RunStarted","run_id":"r","_observed_ip":"1.2.3.4","ts":1})");
  EXPECT_EQ(texts("r"), (std::vector<std::string>{R"({"type":"RunStarted","run_id":"r","ts":1})"}));
  EXPECT_EQ(held_runs(*store_).at("r").observed_ip, "");
}

TEST_F(IngestBatchTest, SameBatchTwiceIsStoredAndLoggedOnce) {
  const std::string body = "{\"run_id\":\"r\",\"ts\":1}\n{\"run_id\":\"r\",\"ts\":2}\n";
  ingest(body);
  ingest(body);
  EXPECT_EQ(texts("r").size(), 2u);
  EXPECT_EQ(log_of("r"), body);
  // The second batch accepted nothing, so it opened no file.
  EXPECT_EQ(files_.opens[dir_.file("r.ndjson")], 1);
}

TEST_F(IngestBatchTest, EqualLinesInOneBatchWithTheSameArrivalAreOneEvent) {
  clock_ = [] { return std::uint64_t{77}; };
  ingest("{\"run_id\":\"r\"}\n{\"run_id\":\"r\"}\n");
  EXPECT_EQ(texts("r"), (std::vector<std::string>{R"({"run_id":"r","ts":77})"}));
  EXPECT_EQ(log_of("r"), "{\"run_id\":\"r\",\"ts\":77}\n");
}

TEST_F(IngestBatchTest, OneAppendPerTouchedRunInAcceptanceOrder) {
  ingest(
      "{\"run_id\":\"a\",\"ts\":1}\n{\"run_id\":\"b\",\"ts\":1}\n{\"run_id\":\"a\",\"ts\":1}\n"
      "{\"run_id\":\"a\",\"ts\":2}\n{\"run_id\":\"b\",\"ts\":2}\n");
  EXPECT_EQ(log_of("a"), "{\"run_id\":\"a\",\"ts\":1}\n{\"run_id\":\"a\",\"ts\":2}\n");
  EXPECT_EQ(log_of("b"), "{\"run_id\":\"b\",\"ts\":1}\n{\"run_id\":\"b\",\"ts\":2}\n");
  EXPECT_EQ(files_.opens[dir_.file("a.ndjson")], 1);
  EXPECT_EQ(files_.opens[dir_.file("b.ndjson")], 1);
  EXPECT_EQ(files_.write_calls, 2);
}

// A large batch shares its appends with a helper thread; each run still gets one append holding
// its new lines in line order, whichever thread writes it.
TEST_F(IngestBatchTest, LargeBatchAppendsEachRunOnceWithItsLinesInOrder) {
  constexpr int kRuns = 40;
  constexpr int kLinesPerRun = 200;
  const std::string pad(100, 'x');
  std::string body;
  std::vector<std::string> expected(kRuns);
  for (int line = 0; line < kRuns * kLinesPerRun; ++line) {
    const int run = (line * 7) % kRuns;  // the runs' lines interleave
    const std::string text = "{\"run_id\":\"r" + std::to_string(run) +
                             "\",\"ts\":" + std::to_string(line + 1) + ",\"pad\":\"" + pad +
                             "\"}\n";
    body += text;
    expected[run] += text;
  }
  ASSERT_GE(body.size(), 1024u * 1024u);
  std::mutex threads_mutex;
  std::set<std::thread::id> writing_threads;
  files_.on_open = [&](const std::string&) {
    std::lock_guard lock(threads_mutex);
    writing_threads.insert(std::this_thread::get_id());
  };
  ingest(body);
  for (int run = 0; run < kRuns; ++run) {
    const std::string id = "r" + std::to_string(run);
    SCOPED_TRACE(id);
    EXPECT_EQ(log_of(id), expected[run]);
    EXPECT_EQ(files_.opens[dir_.file(id + ".ndjson")], 1);
  }
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_EQ(writing_threads.size(), 2u);
  }
}

TEST_F(IngestBatchTest, TwoPushesLeaveExactlyTwoLines) {
  ingest(R"({"type":"RunStarted","payload":{"run_id":"r"},"ts":1700000000000})", "127.0.0.1");
  ingest("{\"type\":\"NodeLog\",\"run_id\":\"r\",\"msg\":\"caf\xc3\xa9\\u0001\",\"ts\":2}\n");
  EXPECT_EQ(log_of("r"),
            "{\"type\":\"RunStarted\",\"payload\":{\"run_id\":\"r\"},\"ts\":1700000000000,"
            "\"_observed_ip\":\"127.0.0.1\"}\n"
            "{\"type\":\"NodeLog\",\"run_id\":\"r\",\"msg\":\"caf\xc3\xa9\\u0001\",\"ts\":2}\n");
}

TEST_F(IngestBatchTest, FilesAreWrittenWithTheLockReleased) {
  bool lock_was_free = true;
  files_.on_open = [&](const std::string&) {
    if (!store_->lock_is_free()) lock_was_free = false;
  };
  ingest("{\"run_id\":\"a\",\"ts\":1}\n{\"run_id\":\"b\",\"ts\":1}\n");
  EXPECT_EQ(files_.opens.size(), 2u);
  EXPECT_TRUE(lock_was_free);
}

// A runner that pushes a batch again while the first push is still being written must not be
// answered before those events are on disk: a crash right then would lose what it was told was
// kept.
TEST_F(IngestBatchTest, RetriedBatchReturnsOnlyAfterTheOriginalIsWritten) {
  const std::string batch = "{\"run_id\":\"r\",\"ts\":1}\n{\"run_id\":\"r\",\"ts\":2}\n";
  std::promise<void> original_opening;
  std::promise<void> release_original;
  std::shared_future<void> released = release_original.get_future().share();
  files_.on_open = [&, first = true](const std::string&) mutable {
    if (!std::exchange(first, false)) return;
    original_opening.set_value();
    released.wait();
  };
  std::thread original([&] { ingest(batch); });
  original_opening.get_future().wait();

  std::atomic<bool> retry_returned{false};
  std::thread retry([&] {
    ingest(batch);
    retry_returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(retry_returned) << "answered while the original was still unwritten";
  release_original.set_value();
  original.join();
  retry.join();
  EXPECT_TRUE(retry_returned);
  EXPECT_EQ(log_of("r"), batch);

  // A batch of new events alone does not wait for anyone.
  ingest("{\"run_id\":\"r\",\"ts\":3}\n");
  EXPECT_EQ(texts("r").size(), 3u);
}

TEST_F(IngestBatchTest, UnwritableFileStillShowsTheEvents) {
  files_.fail_open = true;
  ingest("{\"run_id\":\"r\",\"ts\":1}\n");
  EXPECT_EQ(texts("r").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("r.ndjson")));
}

// A push whose lines did not reach the file is told so; the next push naming the run, the retry
// above all, writes them first, once, although its own events are duplicates by then.
TEST_F(IngestBatchTest, UnwrittenLinesAreWrittenOnceByTheNextPushOfTheRun) {
  const std::string first = "{\"run_id\":\"r\",\"ts\":1}\n{\"run_id\":\"r\",\"ts\":2}\n";
  const std::string other = "{\"run_id\":\"q\",\"ts\":1}\n";
  struct Case {
    std::string name;
    bool fail_open;                    // else the disk fills up part-way
    std::size_t bytes_before_failure;  // with a full disk
    std::string next;                  // the push after the failed one
    std::string file;                  // the run's file afterwards
  };
  const std::vector<Case> cases = {
      {"open fails, the push is retried", true, 0, first, first},
      {"open fails, new events follow", true, 0, "{\"run_id\":\"r\",\"ts\":3}\n",
       first + "{\"run_id\":\"r\",\"ts\":3}\n"},
      {"full disk before the first byte, retried", false, 0, first, first},
      {"full disk inside the second line, retried", false, 30, first,
       "{\"run_id\":\"r\",\"ts\":1}\n{\"run_id\n{\"run_id\":\"r\",\"ts\":2}\n"},
      {"full disk after the first line, another run pushes, then the retry", false, 22,
       other + first, first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->mutate([](RunMap& runs) { runs.clear(); });
    std::filesystem::remove(dir_.file("r.ndjson"));
    std::filesystem::remove(dir_.file("q.ndjson"));
    files_.fail_open = c.fail_open;
    if (!c.fail_open) files_.bytes_before_failure = c.bytes_before_failure;
    const IngestOutcome failed = ingest(first);
    EXPECT_EQ(failed.failed_appends, 1u);
    EXPECT_EQ(failed.unwritten_runs, 1u);
    files_.fail_open = false;
    files_.bytes_before_failure.reset();

    const IngestOutcome next = ingest(c.next);
    EXPECT_EQ(next.failed_appends, 0u);
    EXPECT_EQ(next.unwritten_runs, 0u);
    EXPECT_EQ(log_of("r"), c.file);
    // Nothing is left to write twice.
    ingest(first);
    EXPECT_EQ(log_of("r"), c.file);
    RunStore loaded;
    load_runs(dir_.path(), loaded, clock_, files_);
    EXPECT_EQ(texts("r"), texts_of(held_runs(loaded).at("r")));
  }
}

// A retry that waited for the original push to be written learns that the original failed.
TEST_F(IngestBatchTest, ARetryThatWaitedIsToldTheOriginalFailed) {
  const std::string batch = "{\"run_id\":\"r\",\"ts\":1}\n";
  std::promise<void> original_opening;
  std::promise<void> release_original;
  std::shared_future<void> released = release_original.get_future().share();
  files_.on_open = [&, first = true](const std::string&) mutable {
    if (!std::exchange(first, false)) return;
    original_opening.set_value();
    released.wait();
  };
  std::thread original([&] { ingest(batch); });
  original_opening.get_future().wait();
  const auto generation = [&] {
    return store_->read_run_list(
        [](const RunMap&, std::uint64_t generation, CachedAnswer&) { return generation; });
  };
  const std::uint64_t before_retry = generation();
  std::future<IngestOutcome> retry = std::async(std::launch::async, [&] { return ingest(batch); });
  // The original fails once the retry has entered the store behind it and waits.
  for (int i = 0; i < 3000 && generation() == before_retry; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  files_.fail_open = true;
  release_original.set_value();
  original.join();
  ASSERT_EQ(retry.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(retry.get().unwritten_runs, 1u);
  files_.fail_open = false;
  EXPECT_EQ(ingest(batch).unwritten_runs, 0u);
  EXPECT_EQ(log_of("r"), batch);
}

// Anything thrown between entering the store and the appends still ends the batch: a later push
// with duplicates, which waits for earlier batches, must not wait for good; and the lines the
// throw left unwritten are written by it.
TEST_F(IngestBatchTest, AThrowOnTheWayToTheFilesStillEndsTheBatch) {
  const std::string batch = "{\"run_id\":\"r\",\"ts\":1}\n{\"run_id\":\"r\",\"ts\":2}\n";
  files_.on_open = [first = true](const std::string&) mutable {
    if (std::exchange(first, false)) throw std::bad_alloc();
  };
  EXPECT_THROW(ingest(batch), std::bad_alloc);
  std::future<IngestOutcome> retry = std::async(std::launch::async, [&] { return ingest(batch); });
  ASSERT_EQ(retry.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the retry waits for a batch that never ends";
  EXPECT_EQ(retry.get().unwritten_runs, 0u);
  EXPECT_EQ(log_of("r"), batch);
}

// Unwritten lines are held up to a bound over all runs; lines beyond it are dropped and counted,
// and never written by a retry, whose events are duplicates.
TEST_F(IngestBatchTest, UnwrittenLinesBeyondTheBoundAreDroppedAndCounted) {
  const std::string first = "{\"run_id\":\"r\",\"ts\":1}\n";
  const std::string second = "{\"run_id\":\"r\",\"ts\":2}\n";
  // As if other runs held nearly the whole bound already: room for one line.
  store_->unwritten_bytes().store(kMaxUnwrittenBytes - first.size() - 1);
  files_.fail_open = true;
  const IngestOutcome failed = ingest(first + second);
  EXPECT_EQ(failed.unwritten_runs, 1u);
  EXPECT_EQ(failed.dropped_unwritten_lines, 1u);
  EXPECT_EQ(store_->unwritten_bytes().load(), kMaxUnwrittenBytes - 1);
  files_.fail_open = false;
  EXPECT_EQ(ingest(first + second).unwritten_runs, 0u);
  EXPECT_EQ(log_of("r"), first);
  EXPECT_EQ(store_->unwritten_bytes().load(), kMaxUnwrittenBytes - first.size() - 1);
}

// Without a data folder the monitor works from memory: nothing is kept for a later write, and
// pushes are not asked to come again.
TEST_F(IngestBatchTest, MemoryOnlyStoreKeepsNoUnwrittenLines) {
  RunStore memory_only(StoreOptions{.persistent = false});
  files_.fail_open = true;
  const IngestOutcome outcome = ingest_batch(memory_only, "{\"run_id\":\"r\",\"ts\":1}\n",
                                             dir_.path(), std::nullopt, clock_, files_);
  EXPECT_EQ(outcome.failed_appends, 1u);
  EXPECT_EQ(outcome.unwritten_runs, 0u);
  EXPECT_FALSE(held_runs(memory_only).at("r").unwritten);
}

TEST_F(IngestBatchTest, MissingDataFolderKeepsWorkingFromMemory) {
  ingest_batch(*store_, "{\"run_id\":\"r\",\"ts\":1}\n", dir_.file("missing/deeper"), std::nullopt,
               clock_, files_);
  EXPECT_EQ(texts("r").size(), 1u);
}

TEST_F(IngestBatchTest, RunCapEvictsTheLeastRecentlySeenAfterTheBatch) {
  store_ = std::make_unique<RunStore>(StoreOptions{.max_runs = 2});
  ingest(
      "{\"run_id\":\"a\",\"ts\":10}\n{\"run_id\":\"b\",\"ts\":30}\n{\"run_id\":\"c\",\"ts\":20}\n");
  EXPECT_EQ(held_runs(*store_).size(), 2u);
  EXPECT_EQ(held_runs(*store_).count("a"), 0u);
  // The evicted run's file stays, and the batch wrote it.
  EXPECT_EQ(log_of("a"), "{\"run_id\":\"a\",\"ts\":10}\n");
  // It comes back as a new run, with no memory of its earlier events.
  ingest("{\"run_id\":\"a\",\"ts\":10}\n{\"run_id\":\"a\",\"ts\":40}\n");
  EXPECT_EQ(texts("a").size(), 2u);
  EXPECT_EQ(held_runs(*store_).count("c"), 0u);
}

TEST_F(IngestBatchTest, RunCapIsAppliedEvenAfterAnEmptyBatch) {
  for (int i = 0; i < 5; ++i) {
    ingest("{\"run_id\":\"r" + std::to_string(i) + "\",\"ts\":" + std::to_string(i) + "}");
  }
  // The load applies no cap; the first batch afterwards does, even one with no events.
  const auto loaded_with_cap = [&](std::uint64_t cap) {
    store_ = std::make_unique<RunStore>(StoreOptions{.max_runs = cap});
    load_runs(dir_.path(), *store_, clock_, files_);
    EXPECT_EQ(held_runs(*store_).size(), 5u);
  };
  loaded_with_cap(3);
  ingest("");
  EXPECT_EQ(held_runs(*store_).size(), 3u);
  EXPECT_EQ(held_runs(*store_).count("r0") + held_runs(*store_).count("r1"), 0u);
  loaded_with_cap(0);
  ingest("not json\n\n");
  EXPECT_TRUE(held_runs(*store_).empty());
  // A cap of 0 runs still writes the batch's lines.
  ingest("{\"run_id\":\"z\",\"ts\":1}");
  EXPECT_TRUE(held_runs(*store_).empty());
  EXPECT_EQ(log_of("z"), "{\"run_id\":\"z\",\"ts\":1}\n");
}

TEST(EvictRunsTest, StableByLastSeen) {
  RunMap runs;
  for (const auto& [id, seen] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"a", 10}, {"b", 20}, {"c", 30}, {"d", 5}, {"e", 30}}) {
    runs[id].last_seen_ms = seen;
  }
  const auto ids_of = [](const std::vector<RunMap::node_type>& nodes) {
    std::vector<std::string> ids;
    for (const RunMap::node_type& node : nodes) ids.push_back(node.key());
    return ids;
  };
  EXPECT_EQ(ids_of(evict_runs(runs, 3)), (std::vector<std::string>{"d", "a"}));
  EXPECT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs.count("a") + runs.count("d"), 0u);
  EXPECT_TRUE(evict_runs(runs, 3).empty());
  EXPECT_EQ(runs.size(), 3u);
  EXPECT_EQ(evict_runs(runs, 0).size(), 3u);
  EXPECT_TRUE(runs.empty());
}

TEST_F(IngestBatchTest, ReadersNeverSeeHalfABatch) {
  constexpr int kLinesPerBatch = 50;
  constexpr int kBatches = 40;
  std::atomic<bool> done = false;
  std::atomic<int> half_seen = 0;
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      store_->read([&](const RunMap& runs) {
        const auto found = runs.find("r");
        if (found != runs.end() && found->second.events.size() % kLinesPerBatch != 0) {
          ++half_seen;
        }
      });
    }
  });
  for (int batch = 0; batch < kBatches; ++batch) {
    std::string body;
    for (int line = 0; line < kLinesPerBatch; ++line) {
      body += "{\"run_id\":\"r\",\"ts\":" + std::to_string(batch * kLinesPerBatch + line) + "}\n";
    }
    ingest_batch(*store_, body, dir_.path(), std::nullopt, clock_, files_);
  }
  done = true;
  reader.join();
  EXPECT_EQ(half_seen, 0);
  EXPECT_EQ(texts("r").size(), static_cast<std::size_t>(kLinesPerBatch * kBatches));
}

}  // namespace
}  // namespace torvesk
