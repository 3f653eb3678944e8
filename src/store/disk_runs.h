// Runs beyond memory. Start-up loads only the runs the run cap keeps, the most recently written;
// the other saved runs stay in their files, summarised in an index built in the background. A run
// that memory does not hold is read back from its file when it is asked for or receives events
// again, by the same road as the load.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "store/log_files.h"
#include "store/run_store.h"
#include "store/saved_runs.h"

namespace torvesk {

// Runs read from their files kept in memory for the read answers, the most recently used: a
// page polls the run it shows every two seconds, and reading a large run takes a while.
inline constexpr std::size_t kCachedSavedRuns = 4;

// The run `run_id` as the load builds it from the file at `path`: every line of that run applied
// in file order (the event cap keeps the newest). nullopt when the file is not a readable
// regular file or holds no event of that run.
std::optional<Run> read_saved_run(const std::string& path, std::string_view run_id,
                                  const Clock& clock, LogFileSystem& files);

// The summaries of every run the file holds, as the load would build them; empty when the file
// cannot be read.
std::vector<SavedRunSummary> summarize_log_file(const std::string& path,
                                                const std::string& file_name, const Clock& clock,
                                                LogFileSystem& files);

class SavedRuns final : public RunShelf, public std::enable_shared_from_this<SavedRuns> {
 public:
  explicit SavedRuns(std::string data_dir, Clock clock = now_ms,
                     LogFileSystem& files = system_log_files());

  const SavedRunIndex& index() const { return index_; }
  // True while the index is still being built from the files.
  bool indexing() const { return indexing_.load(); }

  // Reads the files into the index on a thread of its own, the first ones first; runs already in
  // the index keep what it has. Returns at once.
  void index_in_background(std::vector<LogFileInfo> files);
  // The same on the calling thread.
  void index_files(const std::vector<LogFileInfo>& files);

  // The file has been deleted: its runs leave the index and the cache.
  void forget(std::string_view file_name);

  std::optional<Run> take_back(std::string_view run_id) override;
  bool may_hold(std::string_view run_id) override;
  void taken_back(std::string_view run_id) override;
  void evicting() override;
  void shelve(std::vector<RunMap::node_type>& evicted) override;
  std::shared_ptr<const Run> saved_run(std::string_view run_id) override;

 private:
  struct Cached {
    std::string run_id;
    LogFileInfo file;  // the file as it was when the run was read
    std::shared_ptr<const Run> run;
  };

  std::string file_name_of(std::string_view run_id) const;
  std::string path_of(std::string_view file_name) const;
  void drop_cached(std::string_view run_id);

  const std::string data_dir_;
  const Clock clock_;
  LogFileSystem& files_;
  SavedRunIndex index_;
  std::atomic<bool> indexing_{false};
  // Batches that have evicted runs and not yet put them into the index.
  std::atomic<int> shelving_{0};
  // Numbers the runs read for the read answers, as their incarnations: a run read afresh from
  // its file gets another entity tag than before.
  std::atomic<std::uint64_t> reads_{0};
  Mutex mutex_;
  std::list<Cached> cache_ GUARDED_BY(mutex_);  // most recently used first
};

// What the bounded start-up load left.
struct StartupLoad {
  std::size_t runs_held = 0;            // runs in memory
  std::size_t runs_evicted = 0;         // runs of the loaded files beyond the cap
  std::vector<LogFileInfo> files_left;  // files not loaded, newest first
};

// Lists the regular log files of the folder and loads only the most recently written, newest
// first, until the store holds `max_runs` runs (a file naming several runs gives several runs);
// runs beyond the cap go to `saved`. Start-up time and memory thus depend on the cap, not on the
// number of files. A folder that cannot be listed loads nothing.
StartupLoad load_recent_runs(const std::string& data_dir, RunStore& store, std::uint64_t max_runs,
                             SavedRuns& saved, const Clock& clock = now_ms,
                             LogFileSystem& files = system_log_files());

}  // namespace torvesk
