#include "store/run_store.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/batch_preparer.h"
#include "store/helper_threads.h"
#include "store/log_files.h"
#include "store/prepared_batch.h"

namespace torvesk {
namespace {

// The new lines of one run in this batch, as stretches of the batch's text buffer; neighbouring
// lines merge into one stretch, so a batch for a single run needs no copy at all. The first
// stretch is kept inline: a batch of many short runs has one stretch for most of them. Lines an
// earlier append of the run failed to write go first.
struct PendingRun {
  std::string_view run_id;
  std::string earlier;         // the run's unwritten lines, taken from it under the lock
  TextSpan first;              // empty until the batch accepts an event of the run
  std::vector<TextSpan> more;  // the stretches after the first
  // Set once the append has been made; `unwritten` then holds the whole lines it did not write.
  bool settled = false;
  std::string unwritten;

  explicit PendingRun(std::string_view id) : run_id(id) {}

  void add(const TextSpan& line) {
    if (first.size == 0) {
      first = line;
      return;
    }
    TextSpan& last = more.empty() ? first : more.back();
    if (last.offset + last.size == line.offset) {
      last.size += line.size;
    } else {
      more.push_back(line);
    }
  }

  template <class OnSpan>
  void for_each_span(OnSpan&& on_span) const {
    if (first.size != 0) on_span(first);
    for (const TextSpan& span : more) on_span(span);
  }

  std::size_t size() const {
    std::size_t total = earlier.size();
    for_each_span([&](const TextSpan& span) { total += span.size; });
    return total;
  }
};

constexpr std::size_t kNoPending = static_cast<std::size_t>(-1);

// From this many bytes of new lines on, a batch's appends are shared with a helper thread: they
// go to different files, so the two halves do not wait for each other except to create files.
constexpr std::size_t kSplitAppendMinBytes = 1024 * 1024;

// When the runs the cap pushes out in one batch held about this much, free memory is given back
// to the system once the batch is done. The allocator keeps freed small blocks for reuse, and a
// push of many short runs leaves hundreds of megabytes of them scattered between the runs that
// stay; below this, the next batches reuse what a batch freed soon enough.
constexpr std::size_t kTrimAfterEvictedBytes = 16 * 1024 * 1024;

// About what a run costs on the heap: its map node and what its events and fingerprints hold.
std::size_t heap_bytes_of(const Run& run) {
  constexpr std::size_t kNodeBytes = sizeof(RunMap::value_type) + 2 * sizeof(void*);
  return kNodeBytes + run.events.allocated_bytes() + run.fingerprints.allocated_bytes();
}

std::atomic<bool> trim_wanted{false};
std::atomic<bool> trim_running{false};

void trim_while_wanted() {
  for (;;) {
    while (trim_wanted.exchange(false)) malloc_trim(0);
    trim_running.store(false);
    // A trim wanted after the last round and before running was cleared is done here.
    if (!trim_wanted.load() || trim_running.exchange(true)) return;
  }
}

// Giving free pages back walks the whole heap, which takes milliseconds when it is large: one
// thread of its own does it, so that neither the store's lock nor the ingest answer waits for it.
// Asked for while a trim runs, the running one goes round once more.
void give_memory_back_in_background() {
  trim_wanted.store(true);
  if (trim_running.exchange(true)) return;
  try {
    std::thread(trim_while_wanted).detach();
  } catch (const std::system_error&) {
    trim_running.store(false);  // no thread to be had: the next large eviction tries again
  }
}

// Declared first in a batch, so that it goes after everything else the batch allocated.
struct GiveMemoryBackAtEnd {
  bool wanted = false;
  GiveMemoryBackAtEnd() = default;
  GiveMemoryBackAtEnd(const GiveMemoryBackAtEnd&) = delete;
  GiveMemoryBackAtEnd& operator=(const GiveMemoryBackAtEnd&) = delete;
  ~GiveMemoryBackAtEnd() {
    if (wanted) give_memory_back_in_background();
  }
};

// All of a run's lines in this batch, in file order: a view of the batch's buffer when they are one
// stretch, else gathered into `gathered`.
std::string_view text_of(const PreparedBatch& batch, const PendingRun& pending,
                         std::string& gathered) {
  if (pending.earlier.empty() && pending.more.empty()) {
    return batch.texts.view().substr(pending.first.offset, pending.first.size);
  }
  gathered.assign(pending.earlier);
  pending.for_each_span([&](const TextSpan& span) {
    gathered.append(batch.texts.view().substr(span.offset, span.size));
  });
  return gathered;
}

// The whole lines of `text` from the one that `written` bytes ended in: a line cut part-way is
// written again whole, after the line feed the next append puts behind its broken start.
std::string_view unwritten_part(std::string_view text, std::size_t written) {
  if (written >= text.size()) return {};
  if (written == 0) return text;
  const std::size_t line_feed = text.rfind('\n', written - 1);
  return text.substr(line_feed == std::string_view::npos ? 0 : line_feed + 1);
}

// The longest start of `text` made of whole lines that fits in `room` bytes.
std::size_t whole_lines_within(std::string_view text, std::size_t room) {
  if (text.size() <= room) return text.size();
  const std::size_t line_feed = room == 0 ? std::string_view::npos : text.rfind('\n', room - 1);
  return line_feed == std::string_view::npos ? 0 : line_feed + 1;
}

std::uint64_t count_lines(std::string_view text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

bool append_pending_run(const std::string& data_dir, const PreparedBatch& batch,
                        PendingRun& pending, std::string& gathered, LogFileSystem& files) {
  const std::string_view text = text_of(batch, pending, gathered);
  const AppendResult result = append_run_log(data_dir, pending.run_id, text, files);
  if (!result.ok) pending.unwritten.assign(unwritten_part(text, result.written));
  pending.settled = true;
  return result.ok;
}

// Appends each run's new lines to its file; `files` must take calls from two threads at once.
// Returns how many runs' appends failed.
std::uint64_t append_pending_runs(const std::string& data_dir, const PreparedBatch& batch,
                                  std::vector<PendingRun>& pending_runs, LogFileSystem& files) {
  std::size_t total = 0;
  for (const PendingRun& pending : pending_runs) total += pending.size();
  // The helper takes the runs from `cut` on, about half of the bytes.
  std::size_t cut = pending_runs.size();
  if (total >= kSplitAppendMinBytes && pending_runs.size() >= 2) {
    std::size_t first = 0;
    cut = 0;
    while (cut + 1 < pending_runs.size() && first < total / 2) {
      first += pending_runs[cut].size();
      ++cut;
    }
  }

  std::size_t helper_appended = 0;  // runs from `cut` on the helper has written
  std::uint64_t helper_failed = 0;
  std::uint64_t failed = 0;
  std::string gathered;
  const auto append_first = [&] {
    for (std::size_t i = 0; i < cut; ++i) {
      if (!append_pending_run(data_dir, batch, pending_runs[i], gathered, files)) ++failed;
    }
  };
  const auto append_rest = [&] {
    std::string helper_gathered;
    for (std::size_t i = cut; i < pending_runs.size(); ++i) {
      if (!append_pending_run(data_dir, batch, pending_runs[i], helper_gathered, files)) {
        ++helper_failed;
      }
      ++helper_appended;
    }
  };
  if (cut < pending_runs.size()) {
    split_with_helper(append_first, append_rest);
  } else {
    append_first();
  }
  // What the helper could not write (out of memory before its first byte of a run) is written
  // here; with no helper, that is everything from `cut` on.
  for (std::size_t i = cut + helper_appended; i < pending_runs.size(); ++i) {
    if (!append_pending_run(data_dir, batch, pending_runs[i], gathered, files)) ++failed;
  }
  return failed + helper_failed;
}

// Puts the lines that did not reach their files back into their runs, for the next batch that
// names the run to write first. A run whose append was never made (a fault on the way) gets all
// its lines back. Returns how many runs' lines were not all written; counts in `dropped` the lines
// kept nowhere: their run was evicted meanwhile (a retry then brings them back as new events), or
// the bound on unwritten lines was reached.
std::uint64_t put_back_unwritten(RunStore& store, const PreparedBatch& batch,
                                 std::vector<PendingRun>& pending_runs, std::uint64_t& dropped) {
  std::uint64_t unwritten_runs = 0;
  std::string gathered;
  for (PendingRun& pending : pending_runs) {
    if (!pending.settled) {
      pending.unwritten.assign(text_of(batch, pending, gathered));
      pending.settled = true;
    }
    if (!pending.unwritten.empty()) ++unwritten_runs;
  }
  if (unwritten_runs == 0) return 0;
  store.mutate([&](RunMap& runs) {
    std::size_t held = store.unwritten_bytes().load(std::memory_order_relaxed);
    for (PendingRun& pending : pending_runs) {
      std::string& text = pending.unwritten;
      if (text.empty()) continue;
      const auto found = runs.find(pending.run_id);
      const std::size_t room = held >= kMaxUnwrittenBytes ? 0 : kMaxUnwrittenBytes - held;
      const std::size_t kept = found == runs.end() ? 0 : whole_lines_within(text, room);
      dropped += count_lines(std::string_view(text).substr(kept));
      if (kept != 0) {
        text.resize(kept);
        held += kept;
        // This batch's lines go before any that a later batch failed to write meanwhile.
        std::unique_ptr<std::string>& unwritten = found->second.unwritten;
        if (unwritten) text.append(*unwritten);
        unwritten = std::make_unique<std::string>(std::move(text));
      }
      text.clear();  // handed over or dropped: never put back twice
    }
    store.unwritten_bytes().store(held, std::memory_order_relaxed);
  });
  return unwritten_runs;
}

// Ends a batch's part in the store's order of writing batches even when something on the way
// throws: later batches that wait for this one would otherwise wait for good. On that way out,
// the lines not written are put back into their runs as well.
class BatchEnd {
 public:
  BatchEnd(RunStore& store, const PreparedBatch& batch, std::vector<PendingRun>& pending_runs,
           bool keep_unwritten)
      : store_(store),
        batch_(batch),
        pending_runs_(pending_runs),
        keep_unwritten_(keep_unwritten) {}
  BatchEnd(const BatchEnd&) = delete;
  BatchEnd& operator=(const BatchEnd&) = delete;
  ~BatchEnd() {
    if (done_) return;
    if (keep_unwritten_) {
      try {
        std::uint64_t dropped = 0;
        put_back_unwritten(store_, batch_, pending_runs_, dropped);
      } catch (...) {
        // Out of memory again: those lines stay unwritten, but the batch still ends.
      }
    }
    if (number) store_.finish_batch(*number, true, false);
  }

  void finish(bool writing, bool wait_for_earlier) {
    done_ = true;
    if (number && (writing || wait_for_earlier)) {
      store_.finish_batch(*number, writing, wait_for_earlier);
    }
  }

  std::optional<std::uint64_t> number;  // set once the batch has entered the store

 private:
  RunStore& store_;
  const PreparedBatch& batch_;
  std::vector<PendingRun>& pending_runs_;
  const bool keep_unwritten_;
  bool done_ = false;
};

// The runs of the batch that memory does not hold but the shelf does, read back before the lock
// is taken, so that they continue where they stopped: a runner's late retry then finds its events
// already held. One check per new run id, never per event.
std::vector<std::pair<std::string_view, Run>> take_back_runs(RunStore& store,
                                                             const PreparedBatch& batch) {
  std::vector<std::pair<std::string_view, Run>> returning;
  RunShelf* const shelf = store.shelf();
  if (shelf == nullptr || batch.events.empty()) return returning;
  std::vector<std::string_view> ids;
  {
    std::unordered_set<std::string_view, RunIdHash, std::equal_to<>> seen;
    std::string_view last;
    for (const PreparedEvent& event : batch.events) {
      const std::string_view run_id = batch.run_id_of(event);
      if (!ids.empty() && run_id == last) continue;
      last = run_id;
      if (seen.insert(run_id).second) ids.push_back(run_id);
    }
  }
  // The shelf is asked first: most batches name runs it does not know, and then the store's lock
  // is not taken an extra time.
  std::erase_if(ids, [&](std::string_view id) { return !shelf->may_hold(id); });
  if (ids.empty()) return returning;
  store.read([&](const RunMap& runs) {
    std::erase_if(ids, [&](std::string_view id) { return runs.find(id) != runs.end(); });
  });
  if (ids.empty()) return returning;
  // A batch that evicted one of these runs may still be writing its last lines.
  store.wait_for_written_files();
  for (const std::string_view id : ids) {
    if (std::optional<Run> run = shelf->take_back(id)) returning.emplace_back(id, std::move(*run));
  }
  return returning;
}

}  // namespace

void RunStore::finish_batch(std::uint64_t batch, bool wrote_files, bool wait_for_earlier) {
  MutexLock lock(mutex_);
  if (wrote_files) {
    batches_writing_.erase(batch);
    batch_written_.notify_all();
  }
  if (!wait_for_earlier) return;
  while (!batches_writing_.empty() && *batches_writing_.begin() <= batch) {
    batch_written_.wait(lock);
  }
}

void RunStore::wait_for_written_files() {
  MutexLock lock(mutex_);
  const std::uint64_t before = next_batch_;
  while (!batches_writing_.empty() && *batches_writing_.begin() < before) {
    batch_written_.wait(lock);
  }
}

std::vector<RunMap::node_type> evict_runs(RunMap& runs, std::uint64_t cap) {
  std::vector<RunMap::node_type> evicted;
  if (runs.size() <= cap) return evicted;
  std::vector<std::pair<std::uint64_t, RunMap::iterator>> by_age;
  by_age.reserve(runs.size());
  for (auto it = runs.begin(); it != runs.end(); ++it)
    by_age.emplace_back(it->second.last_seen_ms, it);
  // Ties keep the map's own order.
  std::stable_sort(by_age.begin(), by_age.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t excess = runs.size() - static_cast<std::size_t>(cap);
  evicted.reserve(excess);
  for (std::size_t i = 0; i < excess; ++i) evicted.push_back(runs.extract(by_age[i].second));
  return evicted;
}

IngestOutcome ingest_batch(RunStore& store, std::string_view body, const std::string& data_dir,
                           const std::optional<std::string>& observed_ip, const Clock& clock,
                           LogFileSystem& files) {
  GiveMemoryBackAtEnd give_back;
  IngestOutcome outcome;
  const SplittableWork at_work;
  // Parsing, normalising, serialising and hashing need nothing from the store, so they happen
  // before its lock is taken; the batch still enters the store as a whole, in line order.
  PreparedBatch batch = prepare_pushed_batch(body, clock, observed_ip);

  std::vector<std::pair<std::string_view, Run>> returning = take_back_runs(store, batch);
  std::vector<std::string_view> taken_back;

  std::vector<PendingRun> pending_lines;
  // Runs named by the batch's duplicates, neighbours merged: their lines may be in earlier
  // batches still being written.
  std::vector<std::string_view> duplicate_runs;
  // Runs the cap pushed out: their events are freed after the lock is released.
  std::vector<RunMap::node_type> evicted;
  const StoreOptions& options = store.options();
  const bool keep_unwritten = options.persistent;
  BatchEnd batch_end(store, batch, pending_lines, keep_unwritten);
  batch_end.number = store.mutate_batch([&](RunMap& runs) {
    // Another batch may have brought the run back meanwhile: that one stays.
    for (auto& [id, run] : returning) {
      const auto [it, added] = runs.try_emplace(std::string(id), std::move(run));
      if (!added) continue;
      it->second.incarnation = ++runs.runs_created;
      taken_back.push_back(id);
    }
    std::unordered_map<std::string_view, std::size_t, RunIdHash, std::equal_to<>> pending_index;
    const auto pending_of = [&](std::string_view run_id) {
      const auto [found, added] = pending_index.try_emplace(run_id, pending_lines.size());
      if (added) pending_lines.emplace_back(run_id);
      return found->second;
    };
    // Consecutive lines usually name the same run: one lookup for the stretch.
    std::string_view current_id;
    Run* current_run = nullptr;
    std::size_t current_pending = kNoPending;
    for (const PreparedEvent& event : batch.events) {
      const std::string_view run_id = batch.run_id_of(event);
      if (current_run == nullptr || run_id != current_id) {
        current_id = run_id;
        current_run = &find_or_add_run(runs, run_id);
        current_pending = kNoPending;
        if (current_run->unwritten) {
          // Written by this batch, ahead of its own lines of the run, even if those are all
          // duplicates: that is how a retried push gets its earlier lines written.
          current_pending = pending_of(run_id);
          pending_lines[current_pending].earlier.append(*current_run->unwritten);
          store.unwritten_bytes().fetch_sub(current_run->unwritten->size(),
                                            std::memory_order_relaxed);
          current_run->unwritten.reset();
        }
      }
      if (!apply_prepared_event(*current_run, batch, event, options.max_events)) {
        ++outcome.duplicate_lines;
        if (duplicate_runs.empty() || duplicate_runs.back() != run_id) {
          duplicate_runs.push_back(run_id);
        }
        continue;
      }
      if (current_pending == kNoPending) current_pending = pending_of(run_id);
      pending_lines[current_pending].add(TextSpan{event.text.offset, event.text.size + 1});
    }
    evicted = evict_runs(runs, options.max_runs);
    for (const RunMap::node_type& node : evicted) {
      // Its lines go with it; a retry of their push names the run anew and writes them again.
      if (const std::unique_ptr<std::string>& unwritten = node.mapped().unwritten) {
        store.unwritten_bytes().fetch_sub(unwritten->size(), std::memory_order_relaxed);
        outcome.dropped_unwritten_lines += count_lines(*unwritten);
      }
    }
    if (!evicted.empty() && store.shelf() != nullptr) store.shelf()->evicting();
    return !pending_lines.empty();
  });
  returning.clear();
  std::size_t evicted_bytes = 0;
  for (const RunMap::node_type& node : evicted) evicted_bytes += heap_bytes_of(node.mapped());
  give_back.wanted = evicted_bytes >= kTrimAfterEvictedBytes;
  if (RunShelf* const shelf = store.shelf()) {
    for (const std::string_view id : taken_back) shelf->taken_back(id);
    if (!evicted.empty()) shelf->shelve(evicted);
  }
  evicted.clear();

  // Files are written with no lock held; each touched run gets one append.
  outcome.failed_appends = append_pending_runs(data_dir, batch, pending_lines, files);
  outcome.bad_lines = batch.bad_lines;
  if (outcome.failed_appends != 0 && keep_unwritten) {
    outcome.unwritten_runs =
        put_back_unwritten(store, batch, pending_lines, outcome.dropped_unwritten_lines);
  }

  const bool dropped_duplicate = outcome.duplicate_lines != 0;
  batch_end.finish(!pending_lines.empty(), dropped_duplicate);
  if (dropped_duplicate && keep_unwritten && outcome.unwritten_runs == 0) {
    // An earlier batch that held some of these events may have failed to write them.
    outcome.unwritten_runs = store.read([&](const RunMap& runs) {
      std::uint64_t count = 0;
      for (const std::string_view run_id : duplicate_runs) {
        const auto found = runs.find(run_id);
        if (found != runs.end() && found->second.unwritten) ++count;
      }
      return count;
    });
  }
  return outcome;
}

}  // namespace torvesk
