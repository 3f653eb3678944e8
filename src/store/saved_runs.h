// The index of the saved runs that memory does not hold: a short summary of each, newest first,
// read in pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "store/run_record.h"

namespace torvesk {

// What the index keeps of one run.
struct SavedRunSummary {
  std::string run_id;
  std::string plan_name;
  std::string status;          // "running", "completed" or "failed"
  std::string file_name;       // the log file it was found in
  std::uint64_t events = 0;    // events the run ever accepted
  std::uint64_t first_ms = 0;  // `ts` of its first and last accepted events
  std::uint64_t last_ms = 0;
};

// The summary of a run held in memory, saved in `file_name`.
SavedRunSummary summarize_run(std::string_view run_id, const Run& run, std::string file_name);

// Which runs a page lists: those whose id or plan name starts with `prefix` (every run when it is
// empty) and whose status is `status` (any when empty), after the run named by `cursor`.
struct SavedRunQuery {
  std::string prefix;
  std::string status;
  std::string cursor;  // from an earlier page; empty for the first page
  std::size_t limit = 0;
};

struct SavedRunPage {
  std::vector<SavedRunSummary> runs;
  std::string next_cursor;  // empty when no run follows
};

// The cursor text names a position in the order: newest first, ties by run id.
std::string saved_run_cursor(std::uint64_t last_ms, std::string_view run_id);

// Thread-safe; every operation takes the index's own lock, never together with another.
class SavedRunIndex {
 public:
  // Adds the run; what the index had of the same id is replaced when `replace`, else kept.
  void add(SavedRunSummary summary, bool replace = true) EXCLUDES(mutex_);
  void remove(std::string_view run_id) EXCLUDES(mutex_);
  // Removes every run found in that file (the file has been deleted).
  void forget(std::string_view file_name) EXCLUDES(mutex_);
  bool contains(std::string_view run_id) const EXCLUDES(mutex_);
  // The file the run was found in, if the index holds it.
  std::optional<std::string> file_of(std::string_view run_id) const EXCLUDES(mutex_);
  // nullopt for a cursor that does not parse.
  std::optional<SavedRunPage> page(const SavedRunQuery& query) const EXCLUDES(mutex_);
  std::size_t size() const EXCLUDES(mutex_);

 private:
  struct Key {
    std::uint64_t last_ms;
    std::string run_id;
  };
  // Newest first; the same time by run id.
  struct Order {
    using is_transparent = void;
    bool operator()(const Key& a, const Key& b) const {
      if (a.last_ms != b.last_ms) return a.last_ms > b.last_ms;
      return a.run_id < b.run_id;
    }
  };
  // Kept small: the index holds tens of thousands of them.
  struct Entry {
    std::string plan_name;
    // Null when the file is run_file_name of the run id, as for nearly every run.
    std::unique_ptr<const std::string> file_name;
    std::uint64_t file_hash = 0;  // of the file name, so that `forget` compares numbers
    std::uint64_t events = 0;
    std::uint64_t first_ms = 0;
    std::uint8_t status = 0;  // a position in kStatuses
  };
  using ByTime = std::map<Key, Entry, Order>;

  void remove_locked(std::string_view run_id) REQUIRES(mutex_);
  static std::string file_name_of(const ByTime::value_type& entry);
  SavedRunSummary summary_of(const ByTime::value_type& entry) const;

  mutable Mutex mutex_;
  ByTime by_time_ GUARDED_BY(mutex_);
  // The views point into the keys of by_time_, whose nodes stay put.
  std::unordered_map<std::string_view, ByTime::iterator> by_id_ GUARDED_BY(mutex_);
};

}  // namespace torvesk
