#include "store/disk_runs.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "store/batch_preparer.h"
#include "store/fingerprint_set.h"
#include "store/helper_threads.h"
#include "store/prepared_batch.h"
#include "store/run.h"
#include "store/run_log.h"

namespace torvesk {
namespace {

// The index is built at a lower priority than the requests: it only makes older runs listable,
// and must not slow the live ones on a small machine.
constexpr int kIndexingNiceness = 10;
// The read buffer of the index build is kept from file to file up to this size; run files are
// mostly far smaller.
constexpr std::size_t kKeptScanBytes = 1024 * 1024;
// A file up to this size is prepared whole for a read answer, its parsed form held at once (about
// twice its size); a larger one is taken in pieces, as the load does.
constexpr std::size_t kReadWholeMaxBytes = 64 * 1024 * 1024;

// What the load would make of one run, without its events' texts: enough for its summary.
struct RunTally {
  FingerprintSet fingerprints;
  std::string plan_name;
  std::string status;
  std::uint64_t first_ms = 0;
  std::uint64_t last_ms = 0;
};

// apply_prepared_event's rules for the summary's fields, keeping no text.
void tally_prepared_event(RunTally& tally, const PreparedBatch& batch, const PreparedEvent& event) {
  if (!tally.fingerprints.insert(event.fingerprint)) return;
  apply_status_effect(tally.status, event.status_effect);
  if (tally.plan_name.empty()) {
    for (std::size_t i = 0; i < event.field_count; ++i) {
      const PreparedField& field = batch.fields[event.first_field + i];
      if (kRunFields[field.field].member == &Run::plan_name) {
        tally.plan_name = batch.field_value(field);
      }
    }
  }
  if (tally.fingerprints.size() == 1) tally.first_ms = event.ts;
  tally.last_ms = event.ts;
}

BatchPreparer make_load_preparer(const Clock& clock) {
  // The stored "_observed_ip" members are trusted as they are, as the load trusts them.
  return BatchPreparer(clock, ObservedAddressRule{});
}

}  // namespace

std::optional<Run> read_saved_run(const std::string& path, std::string_view run_id,
                                  const Clock& clock, LogFileSystem& files,
                                  std::uint64_t max_events) {
  std::string contents;
  if (!files.read_file(path, contents)) return std::nullopt;
  PreparedBatch batch;
  Run run;
  bool found = false;
  const auto apply = [&](const PreparedBatch& piece) {
    for (const PreparedEvent& event : piece.events) {
      if (piece.run_id_of(event) != run_id) continue;
      apply_prepared_event(run, piece, event, max_events);
      found = true;
    }
  };
  if (contents.size() <= kReadWholeMaxBytes && is_valid_utf8(contents)) {
    // Someone waits for this answer: a large file is prepared on two threads, as a large push is.
    const SplittableWork at_work;
    prepare_lines(contents, clock, ObservedAddressRule{}, batch);
  } else {
    BatchPreparer preparer = make_load_preparer(clock);
    if (!prepare_log_file_text(contents, preparer, batch, apply)) return std::nullopt;
  }
  apply(batch);
  if (!found) return std::nullopt;
  return run;
}

namespace {

// What reading one file after another for the index reuses: building the index of tens of
// thousands of files then allocates little per file, and leaves few holes between the index's
// own blocks on the heap.
struct LogScan {
  explicit LogScan(const Clock& clock) : preparer(make_load_preparer(clock)) {}
  std::string contents;
  BatchPreparer preparer;
  PreparedBatch batch;
  std::vector<std::pair<std::string, RunTally>> tallies;  // in order of first appearance
  std::unordered_map<std::string_view, std::size_t, RunIdHash, std::equal_to<>>
      positions;  // views into `tallies`' ids
};

void summarize_into(const std::string& path, const std::string& file_name, LogScan& scan,
                    LogFileSystem& files, std::vector<SavedRunSummary>& summaries) {
  scan.batch.clear();
  scan.tallies.clear();
  scan.positions.clear();
  if (!files.read_file(path, scan.contents)) return;
  const auto tally = [&](const PreparedBatch& piece) {
    std::string_view current_id;
    RunTally* current = nullptr;
    for (const PreparedEvent& event : piece.events) {
      const std::string_view run_id = piece.run_id_of(event);
      if (current == nullptr || run_id != current_id) {
        current_id = run_id;
        auto found = scan.positions.find(run_id);
        if (found == scan.positions.end()) {
          // The list grows in place only while its capacity holds: the views then stay valid.
          if (scan.tallies.size() == scan.tallies.capacity()) {
            scan.tallies.reserve(2 * scan.tallies.size() + 1);
            scan.positions.clear();
            for (std::size_t i = 0; i < scan.tallies.size(); ++i) {
              scan.positions.emplace(scan.tallies[i].first, i);
            }
          }
          scan.tallies.emplace_back(std::string(run_id), RunTally{});
          found = scan.positions.emplace(scan.tallies.back().first, scan.tallies.size() - 1).first;
        }
        current = &scan.tallies[found->second].second;
      }
      tally_prepared_event(*current, piece, event);
    }
  };
  const bool readable = prepare_log_file_text(scan.contents, scan.preparer, scan.batch, tally);
  if (readable) tally(scan.batch);
  scan.batch.clear();
  scan.positions.clear();
  if (!readable) return;
  for (auto& [run_id, run] : scan.tallies) {
    SavedRunSummary summary;
    summary.run_id = std::move(run_id);
    summary.plan_name = std::move(run.plan_name);
    summary.status = std::move(run.status);
    summary.file_name = file_name;
    summary.events = run.fingerprints.size();
    summary.first_ms = run.first_ms;
    summary.last_ms = run.last_ms;
    summaries.push_back(std::move(summary));
  }
  scan.tallies.clear();
}

}  // namespace

std::vector<SavedRunSummary> summarize_log_file(const std::string& path,
                                                const std::string& file_name, const Clock& clock,
                                                LogFileSystem& files) {
  LogScan scan(clock);
  std::vector<SavedRunSummary> summaries;
  summarize_into(path, file_name, scan, files, summaries);
  return summaries;
}

SavedRuns::SavedRuns(std::string data_dir, std::uint64_t max_events, Clock clock,
                     LogFileSystem& files)
    : data_dir_(std::move(data_dir)),
      max_events_(max_events),
      clock_(std::move(clock)),
      files_(files) {}

std::string SavedRuns::file_name_of(std::string_view run_id) const {
  if (std::optional<std::string> file = index_.file_of(run_id)) return std::move(*file);
  return run_file_name(run_id);
}

std::string SavedRuns::path_of(std::string_view file_name) const {
  return (std::filesystem::path(data_dir_) / std::filesystem::path(file_name)).string();
}

void SavedRuns::index_in_background(std::vector<LogFileInfo> files) {
  if (files.empty()) return;
  indexing_.store(true);
  try {
    std::thread([self = shared_from_this(), files = std::move(files)] {
      setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kIndexingNiceness);
      self->index_files(files);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the older runs stay unlisted, though still readable by their ids. The
    // index stays marked as being built, so that new runs are still looked for on the disk.
  }
}

void SavedRuns::index_files(const std::vector<LogFileInfo>& files) {
  {
    LogScan scan(clock_);
    std::vector<SavedRunSummary> summaries;
    for (const LogFileInfo& file : files) {
      try {
        summaries.clear();
        summarize_into(path_of(file.name), file.name, scan, files_, summaries);
        for (SavedRunSummary& summary : summaries) {
          index_.add(std::move(summary), /*replace=*/false);
        }
      } catch (const std::exception&) {
        // Out of memory for this file: it stays unlisted, the others are read.
      }
      // A large file's buffers are not kept for the small ones that follow.
      if (scan.contents.capacity() > kKeptScanBytes) {
        scan.contents = std::string();
        scan.batch = PreparedBatch();
      }
    }
  }
  // Reading the files left freed blocks on the heap; the index itself is small.
  malloc_trim(0);
  indexing_.store(false);
}

void SavedRuns::forget(std::string_view file_name) {
  index_.forget(file_name);
  std::list<Cached> dropped;
  MutexLock lock(mutex_);
  for (auto it = cache_.begin(); it != cache_.end();) {
    const auto next = std::next(it);
    if (it->file.name == file_name) dropped.splice(dropped.end(), cache_, it);
    it = next;
  }
  lock.unlock();
}

std::optional<Run> SavedRuns::take_back(std::string_view run_id) {
  return read_saved_run(path_of(file_name_of(run_id)), run_id, clock_, files_, max_events_);
}

bool SavedRuns::may_hold(std::string_view run_id) {
  // Once the index knows every saved run, it answers without a look at the disk: a push of many
  // new runs then costs no system call per run.
  if (!indexing_.load() && shelving_.load() == 0) return index_.contains(run_id);
  LogFileInfo info;
  return files_.stat_regular(path_of(file_name_of(run_id)), info);
}

void SavedRuns::drop_cached(std::string_view run_id) {
  std::list<Cached> dropped;  // let go after the lock
  MutexLock lock(mutex_);
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->run_id == run_id) {
      dropped.splice(dropped.end(), cache_, it);
      break;
    }
  }
  lock.unlock();
}

void SavedRuns::taken_back(std::string_view run_id) {
  index_.remove(run_id);
  drop_cached(run_id);
}

void SavedRuns::evicting() { shelving_.fetch_add(1); }

void SavedRuns::shelve(std::vector<RunMap::node_type>& evicted) {
  std::vector<SavedRunSummary> summaries;
  summaries.reserve(evicted.size());
  for (const RunMap::node_type& node : evicted) {
    summaries.push_back(summarize_run(node.key(), node.mapped(), run_file_name(node.key())));
  }
  // The runs go before their summaries enter the index, whose small blocks then take the room the
  // runs leave. Taken while the runs still lay between the holes of a large batch, they would be
  // scattered over its pages and keep most of them from going back to the system.
  evicted.clear();
  for (SavedRunSummary& summary : summaries) {
    drop_cached(summary.run_id);
    index_.add(std::move(summary));
  }
  shelving_.fetch_sub(1);
}

std::shared_ptr<const Run> SavedRuns::saved_run(std::string_view run_id) {
  const std::string file_name = file_name_of(run_id);
  const std::string path = path_of(file_name);
  LogFileInfo file;
  if (!files_.stat_regular(path, file)) return nullptr;
  {
    MutexLock lock(mutex_);
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->run_id == run_id && it->file.same_version(file)) {
        cache_.splice(cache_.begin(), cache_, it);
        return it->run;
      }
    }
  }
  // Read with no lock held; two requests for the same run may both read it.
  std::optional<Run> run = read_saved_run(path, run_id, clock_, files_, max_events_);
  if (!run) return nullptr;
  // Apart from the incarnations of the runs in memory, which count up from 1.
  constexpr std::uint64_t kSavedRunIncarnations = std::uint64_t{1} << 63;
  run->incarnation = kSavedRunIncarnations | ++reads_;
  auto shared = std::make_shared<const Run>(std::move(*run));
  std::list<Cached> dropped;  // let go after the lock: a large run takes a while to free
  MutexLock lock(mutex_);
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->run_id == run_id) {
      dropped.splice(dropped.end(), cache_, it);
      break;
    }
  }
  cache_.push_front(Cached{std::string(run_id), file, shared});
  while (cache_.size() > kCachedSavedRuns)
    dropped.splice(dropped.end(), cache_, std::prev(cache_.end()));
  lock.unlock();
  return shared;
}

StartupLoad load_recent_runs(const std::string& data_dir, RunStore& store, std::uint64_t max_runs,
                             SavedRuns& saved, const Clock& clock, LogFileSystem& files) {
  StartupLoad result;
  std::vector<LogFileInfo> listed;
  if (!files.list_log_files(data_dir, listed)) return result;
  // A file's last change is its last append: the newest files hold the most recently active runs.
  std::sort(listed.begin(), listed.end(), [](const LogFileInfo& a, const LogFileInfo& b) {
    if (a.modified_ns != b.modified_ns) return a.modified_ns > b.modified_ns;
    return a.name < b.name;
  });
  const std::filesystem::path folder(data_dir.empty() ? "." : data_dir);
  std::size_t next = 0;
  std::vector<RunMap::node_type> evicted;
  store.mutate([&](RunMap& runs) {
    // Most files hold one run: as many files as runs are missing, again until the cap is reached.
    while (runs.size() < max_runs && next < listed.size()) {
      const std::size_t take = static_cast<std::size_t>(
          std::min<std::uint64_t>(max_runs - runs.size(), listed.size() - next));
      // Within the files taken, the oldest go first, so that a run whose lines lie in two of
      // them takes the newer ones last, as it accepted them.
      std::vector<std::string> paths;
      paths.reserve(take);
      for (std::size_t i = next + take; i > next; --i) {
        paths.push_back((folder / listed[i - 1].name).string());
      }
      load_run_files(paths, runs, clock, files, store.options().max_events);
      next += take;
    }
    evicted = evict_runs(runs, max_runs);
    result.runs_held = runs.size();
  });
  result.runs_evicted = evicted.size();
  if (!evicted.empty()) {
    saved.evicting();
    saved.shelve(evicted);
  }
  listed.erase(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(next));
  result.files_left = std::move(listed);
  return result;
}

}  // namespace torvesk
