// Throughput of the per-line ingest pipeline (normalise, serialise, fingerprint, apply under the
// lock) on a generated 8 MiB batch of realistic events, against a plain parse of the same lines
// measured in the same run.
#include <unistd.h>

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "store/batch_preparer.h"
#include "store/log_files.h"
#include "store/run_log.h"
#include "store/run_store.h"

namespace {

using torvesk::RunStore;

// The generator stops starting new runs once the body reaches this size, but it checks the limit
// only before each node, so a batch ends a little past 8 MiB after the current node's lines and
// its RunCompleted line.
constexpr std::size_t kBatchBytes = 8 * 1024 * 1024;
// seconds_of keeps the fastest of these passes, so every figure is a best case, not a mean.
constexpr int kRepetitions = 5;
// The runs without log files are measured as a monitor without a data folder works: lines that
// cannot be written are not kept for a later write.
const torvesk::StoreOptions kWithoutFiles{.persistent = false};

// All randomness comes from random_, so one seed always yields the same bytes. Run ids come only
// from a counter, so generators with different seeds reuse the same ids and their batches land in
// the same runs.
class EventGenerator {
 public:
  explicit EventGenerator(std::uint64_t seed) : random_(seed) {}

  // Each run opens with RunStarted and closes with RunCompleted even when the limit cuts its nodes
  // short; with bytes 0 the body stays empty.
  std::string batch(std::size_t bytes) {
    std::string body;
    int run = 0;
    while (body.size() < bytes) {
      append_run(body, "run-" + std::to_string(run++) + "-7f3c9a2e-51b4-4c1d-9e0a", bytes);
    }
    return body;
  }

 private:
  // n must be positive; the result lies in [0, n).
  int pick(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }
  // Yields [0, scale); std::to_string prints such a double with six decimals, which makes the
  // numbers in the lines longer.
  double real(double scale) { return std::uniform_real_distribution<double>(0, scale)(random_); }

  // Every event ends with '\n', which is what count_lines counts, so the line count equals the
  // event count.
  void line(std::string& body, const std::string& text) {
    body += text;
    body += '\n';
  }

  // ts starts in a one-million-millisecond window and only grows, so timestamps within a run never
  // decrease. RunStarted carries run_id inside its payload, while every later event carries it at
  // top level.
  void append_run(std::string& body, const std::string& run_id, std::size_t limit) {
    std::uint64_t ts = 1700000000000 + static_cast<std::uint64_t>(pick(1000000));
    line(
        body,
        R"({"type":"RunStarted","ts":)" + std::to_string(ts) + R"(,"payload":{"run_id":")" +
            run_id +
            R"(","plan_name":"nightly-ledger-reconcile","plan_version":"4.12.0","plan_hash":"sha256:9c1f0e7d2b8a4c6e1f3a5b7d9e0c2a4b6d8f0e1c3a5b7d9f","studio_label":"Finance ETL","studio_id":"st-0042","studio_version":"2.3.1","runner_host":"worker-07.prod.internal","log_level":"info","artifact_id":"art-5566-aa","provenance":{"git_commit":"3e9a1c7b5d2f","branch":"release/4.12","built_by":"ci-runner-3","built_at":"2024-02-11T08:13:55Z","inputs":["s3://ledger/2024/02/10/part-0001.parquet","s3://ledger/2024/02/10/part-0002.parquet"],"parameters":{"threshold":0.0025,"mode":"strict","retries":3}}}})");
    // Between 40 and 79 nodes are planned; the limit may stop the loop before all of them are
    // written.
    const int nodes = 40 + pick(40);
    for (int node = 0; node < nodes && body.size() < limit; ++node) {
      const std::string node_id = "node-" + std::to_string(node);
      ts += static_cast<std::uint64_t>(pick(50));
      line(body,
           R"({"type":"NodeStarted","ts":)" + std::to_string(ts) + R"(,"run_id":")" + run_id +
               R"(","payload":{"node_id":")" + node_id +
               R"(","node_kind":"transform","inputs":["upstream-a","upstream-b"],"attempt":1}})");
      // Each node gets 30 to 89 log lines.
      const int logs = 30 + pick(60);
      for (int i = 0; i < logs; ++i) {
        ts += static_cast<std::uint64_t>(pick(20));
        static const char* const kLevels[] = {"trace", "debug", "info", "warn", "error"};
        const char* level = kLevels[pick(5)];
        // The C++ text \\\" becomes backslash-quote, a JSON escape, so the parser has to unescape
        // it inside the message.
        std::string message = "processed batch " + std::to_string(pick(100000)) + " of table \\\"" +
                              node_id + "\\\" in " + std::to_string(real(900.0)) + " ms";
        if (pick(10) == 0) message += " \\u2014 r\u00e9sum\u00e9 \\t tab";
        line(body, R"({"type":"NodeLog","ts":)" + std::to_string(ts) + R"(,"run_id":")" + run_id +
                       R"(","payload":{"node_id":")" + node_id + R"(","level":")" + level +
                       R"(","message":")" + message + R"(","logger":"etl.transform.)" + node_id +
                       R"(","thread":"pool-3-thread-)" + std::to_string(pick(16)) + R"("}})");
        // About one log line in eight is followed by a MemorySample listing six processes.
        if (pick(8) == 0) {
          std::string processes;
          for (int p = 0; p < 6; ++p) {
            if (p) processes += ",";
            processes += R"({"pid":)" + std::to_string(1000 + pick(30000)) + R"(,"name":"worker-)" +
                         std::to_string(p) + R"(","rss_mb":)" + std::to_string(real(2048.0)) +
                         R"(,"cpu_pct":)" + std::to_string(real(100.0)) + "}";
          }
          line(body, R"({"type":"MemorySample","ts":)" + std::to_string(ts) + R"(,"run_id":")" +
                         run_id + R"(","payload":{"rss_mb":)" + std::to_string(real(8192.0)) +
                         R"(,"heap_used_mb":)" + std::to_string(real(4096.0)) +
                         R"(,"heap_total_mb":6144.0,"processes":[)" + processes + "]}}");
        }
      }
      // NodeCompleted uses ts + 1 without advancing ts; the next node still moves ts forward by
      // its own step.
      ts += static_cast<std::uint64_t>(pick(50));
      line(body, R"({"type":"NodeRuleStats","ts":)" + std::to_string(ts) + R"(,"run_id":")" +
                     run_id + R"(","payload":{"node_id":")" + node_id +
                     R"(","rules":[{"rule":"not_null","passed":)" + std::to_string(pick(100000)) +
                     R"(,"failed":)" + std::to_string(pick(10)) +
                     R"(},{"rule":"unique_key","passed":)" + std::to_string(pick(100000)) +
                     R"(,"failed":0},{"rule":"range_check","passed":)" +
                     std::to_string(pick(100000)) + R"(,"failed":)" + std::to_string(pick(100)) +
                     R"(,"ratio":)" + std::to_string(real(1.0)) + "}]}}");
      line(body, R"({"type":"NodeCompleted","ts":)" + std::to_string(ts + 1) + R"(,"run_id":")" +
                     run_id + R"(","payload":{"node_id":")" + node_id + R"(","rows_in":)" +
                     std::to_string(pick(10000000)) + R"(,"rows_out":)" +
                     std::to_string(pick(10000000)) + R"(,"rows_rejected":)" +
                     std::to_string(pick(1000)) + R"(,"duration_ms":)" +
                     std::to_string(real(60000.0)) + R"(,"bytes_written":)" +
                     std::to_string(random_() % 10000000000ULL) + "}}");
    }
    // The nodes figure is the planned count, which can exceed the NodeStarted lines written when
    // the limit cut the run short.
    line(body, R"({"type":"RunCompleted","ts":)" + std::to_string(ts + 5) + R"(,"run_id":")" +
                   run_id + R"(","payload":{"status":"ok","stats":{"nodes":)" +
                   std::to_string(nodes) + R"(,"rows_total":)" +
                   std::to_string(random_() % 1000000000ULL) + R"(,"duration_ms":)" +
                   std::to_string(real(3600000.0)) + R"(,"warnings":12,"errors":0}}})");
  }

  std::mt19937_64 random_;
};

// best starts huge so that the first pass always replaces it. Any state the work leaves behind
// carries into the next pass, which is why callers build fresh stores inside the lambda.
double seconds_of(const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < kRepetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

// A final line without '\n' would not be counted, but the generator ends every line with one.
std::size_t count_lines(const std::string& body) {
  return static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
}

// Rates use decimal megabytes. The last column is baseline / seconds: with a baseline of 0.5 s and
// 1.0 s here it prints x0.50, and above 1 means faster than the baseline.
void report(const char* name, double seconds, std::size_t bytes, std::size_t lines,
            double baseline) {
  std::printf("%-44s %8.1f MB/s %10.0f lines/s  x%.2f of baseline\n", name,
              static_cast<double>(bytes) / 1e6 / seconds, static_cast<double>(lines) / seconds,
              baseline / seconds);
}

// The second statm field is resident pages; multiplying by the page size in KiB (4096 / 1024 = 4)
// gives KiB. A failed read leaves 0.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  // "--ingest-only N": just N fresh ingests of the batch, for a profiler.
  const bool ingest_only = argc == 3 && std::string(argv[1]) == "--ingest-only";
  // "--single-lines N": N passes of one ingest per line.
  const bool single_only = argc == 3 && std::string(argv[1]) == "--single-lines";
  // A fixed seed makes the batch identical from run to run, so figures compare across builds.
  EventGenerator generator(2024);
  const std::string body = generator.batch(kBatchBytes);
  const std::size_t lines = count_lines(body);
  std::printf("batch: %zu bytes, %zu lines, %.0f bytes/line\n", body.size(), lines,
              static_cast<double>(body.size()) / static_cast<double>(lines));

  // Each pass gets a fresh store, so no pass meets the previous pass's events as duplicates.
  if (single_only) {
    // std::stoi throws on a non-numeric count.
    for (int i = 0; i < std::stoi(argv[2]); ++i) {
      RunStore store(kWithoutFiles);
      torvesk::for_each_line(body, [&](std::string_view line) {
        torvesk::ingest_batch(store, line, "/nonexistent/torvesk-bench", std::string("10.0.0.5"),
                              torvesk::now_ms, torvesk::system_log_files());
      });
    }
    return 0;
  }
  if (ingest_only) {
    for (int i = 0; i < std::stoi(argv[2]); ++i) {
      RunStore store(kWithoutFiles);
      torvesk::ingest_batch(store, body, "/nonexistent/torvesk-bench", std::string("10.0.0.5"),
                            torvesk::now_ms, torvesk::system_log_files());
    }
    return 0;
  }

  // Baseline: the library's own parse of every line into its default heap storage.
  const double baseline = seconds_of([&] {
    torvesk::for_each_line(body, [](std::string_view line) {
      boost::json::error_code ec;
      // Default heap storage; any parse error aborts, so a malformed generated line stops the run
      // instead of silently skewing the figure.
      auto value = boost::json::parse(boost::json::string_view(line.data(), line.size()), ec);
      if (ec) std::abort();
    });
  });
  report("baseline: boost::json::parse per line", baseline, body.size(), lines, baseline);

  const double arena_parse = seconds_of([&] {
    // The monotonic resource serves allocations from this 64 KiB stack buffer first and goes to
    // the heap only beyond it.
    unsigned char buffer[64 * 1024];
    boost::json::monotonic_resource arena(buffer, sizeof buffer);
    torvesk::for_each_line(body, [&](std::string_view line) {
      boost::json::error_code ec;
      {
        // The inner scope destroys the value before release, so nothing still points into the
        // arena when its memory is handed back.
        auto value = boost::json::parse(boost::json::string_view(line.data(), line.size()), ec,
                                        boost::json::storage_ptr(&arena));
        if (ec) std::abort();
      }
      // Releasing after every line lets the next line reuse the same buffer from the start.
      arena.release();
    });
  });
  report("boost::json::parse per line, arena", arena_parse, body.size(), lines, baseline);

  // Declared outside the timed lambda so the last pass's result survives for the check below;
  // clearing it at the start of each pass keeps that check to one pass's events.
  torvesk::PreparedBatch batch;
  const double prepare = seconds_of([&] {
    batch.clear();
    torvesk::ObservedAddressRule rule;
    rule.strip_supplied = true;
    rule.stamp_address = "10.0.0.5";
    torvesk::BatchPreparer preparer(torvesk::now_ms, rule);
    preparer.add_lines(body, batch);
  });
  // Normalising must give exactly one prepared event per input line.
  if (batch.events.size() != lines) std::abort();
  report("normalise + serialise + fingerprint", prepare, body.size(), lines, baseline);

  // The whole in-process pipeline: a data folder that cannot be written keeps the files out.
  const std::string no_folder = "/nonexistent/torvesk-bench";
  // A fresh store in each pass keeps the events new, so this measures first-time ingest.
  const double pipeline = seconds_of([&] {
    RunStore store(kWithoutFiles);
    torvesk::ingest_batch(store, body, no_folder, std::string("10.0.0.5"), torvesk::now_ms,
                          torvesk::system_log_files());
  });
  report("ingest_batch, no log files", pipeline, body.size(), lines, baseline);

  // A runner that pushes every line on its own: the fixed cost of a batch.
  std::vector<std::string_view> single_lines;
  // The views point into body, which outlives every use of them.
  torvesk::for_each_line(body, [&](std::string_view line) { single_lines.push_back(line); });
  const double per_line = seconds_of([&] {
    RunStore store(kWithoutFiles);
    for (std::string_view line : single_lines) {
      torvesk::ingest_batch(store, line, no_folder, std::string("10.0.0.5"), torvesk::now_ms,
                            torvesk::system_log_files());
    }
  });
  report("ingest_batch, one line per batch, no files", per_line, body.size(), lines, baseline);

  // The warm store is filled once outside the timing; every timed pass then ingests the same lines
  // again.
  RunStore warm(kWithoutFiles);
  torvesk::ingest_batch(warm, body, no_folder, std::string("10.0.0.5"), torvesk::now_ms,
                        torvesk::system_log_files());
  const double duplicates = seconds_of([&] {
    torvesk::ingest_batch(warm, body, no_folder, std::string("10.0.0.5"), torvesk::now_ms,
                          torvesk::system_log_files());
  });
  report("ingest_batch, all duplicates", duplicates, body.size(), lines, baseline);

  // The process id in the folder name keeps concurrent bench runs from sharing a folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("torvesk-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const double with_files = seconds_of([&] {
    // Default options here, unlike kWithoutFiles, so the log files are written.
    RunStore store;
    torvesk::ingest_batch(store, body, dir.string(), std::string("10.0.0.5"), torvesk::now_ms,
                          torvesk::system_log_files());
  });
  report("ingest_batch with log files (temp folder)", with_files, body.size(), lines, baseline);
  // Removed after timing so repeated runs do not leave log files behind.
  std::filesystem::remove_all(dir);

  // Memory held per event: four batches of distinct events in one store.
  {
    // The growth is process-wide RSS, so the generated batches and anything else allocated before
    // the second reading count too.
    const long before = resident_kib();
    RunStore store(kWithoutFiles);
    std::size_t canonical = 0, events = 0;
    for (int copy = 0; copy < 4; ++copy) {
      EventGenerator other(100 + static_cast<std::uint64_t>(copy));
      // No observed address is passed here, unlike the timed ingests above.
      torvesk::ingest_batch(store, other.batch(kBatchBytes), no_folder, std::nullopt,
                            torvesk::now_ms, torvesk::system_log_files());
    }
    store.read([&](const torvesk::RunMap& runs) {
      for (const auto& [id, run] : runs) {
        events += run.events.size();
        // canonical is the byte size of the stored event texts themselves, the base the budget is
        // scaled from.
        for (std::string_view text : run.events) canonical += text.size();
      }
    });
    const long after = resident_kib();
    // KiB to bytes.
    const double held = static_cast<double>(after - before) * 1024.0;
    // The budget is printed only for comparison; nothing fails when it is exceeded. For example,
    // 40 MB canonical over 200,000 events gives 56 + 6.4 = 62.4 MB.
    std::printf(
        "memory: %zu events, %.1f MB canonical, RSS growth %.1f MB = %.2f x canonical; "
        "budget 1.4 x canonical + 32 B/event = %.1f MB\n",
        events, static_cast<double>(canonical) / 1e6, held / 1e6,
        held / static_cast<double>(canonical),
        (1.4 * static_cast<double>(canonical) + 32.0 * static_cast<double>(events)) / 1e6);
  }
  return 0;
}
