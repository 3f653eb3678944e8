/*
 * Deletes old run log files from the data folder on a background thread. A pass lists the folder
 * through a FolderFiles, copies the file names of the runs the store holds, lets choose_deletions
 * pick the oldest files over the age or size limit, then stats each chosen file again and unlinks
 * it only if its modification time still matches the listing. start_retention runs passes forever
 * on a detached thread, one every kRetentionInterval, and the system FolderFiles wraps opendir,
 * fstatat and unlink.
 */
#include "store/retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "store/log_files.h"
#include "store/run_store.h"

namespace torvesk {
namespace {

constexpr std::uint64_t kMsPerDay = 24ull * 60 * 60 * 1000;

FolderEntry entry_of(std::string name, const struct stat& status) {
  FolderEntry entry;
  entry.name = std::move(name);
  entry.regular = S_ISREG(status.st_mode);
  // A negative st_size is clamped to 0 so it cannot wrap to a huge unsigned size.
  entry.size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  const auto& mtime = status.st_mtim;
  // Times before 1970 count as 0; nanoseconds are truncated to whole milliseconds.
  entry.mtime_ms = mtime.tv_sec < 0 ? 0
                                    : static_cast<std::uint64_t>(mtime.tv_sec) * 1000 +
                                          static_cast<std::uint64_t>(mtime.tv_nsec) / 1000000;
  return entry;
}

class SystemFolderFiles final : public FolderFiles {
 public:
  bool list(const std::string& dir, std::vector<FolderEntry>& entries) override {
    // An empty folder text lists the current folder, matching how path() joins an empty folder.
    DIR* folder = ::opendir(dir.empty() ? "." : dir.c_str());
    if (folder == nullptr) return false;
    const int dir_fd = ::dirfd(folder);
    while (const dirent* item = ::readdir(folder)) {
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      struct stat status;
      // Entries gone between readdir and fstatat are skipped; with AT_SYMLINK_NOFOLLOW a link is
      // seen as a link, never as its target, so it is not regular.
      if (::fstatat(dir_fd, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entries.push_back(entry_of(std::string(name), status));
    }
    ::closedir(folder);
    return true;
  }

  std::optional<FolderEntry> stat(const std::string& dir, const std::string& name) override {
    struct stat status;
    // A relative path resolves against the current folder, the same place list() read.
    if (::fstatat(AT_FDCWD, path(dir, name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::nullopt;
    }
    return entry_of(name, status);
  }

  bool remove(const std::string& dir, const std::string& name) override {
    return ::unlink(path(dir, name).c_str()) == 0;
  }

 private:
  static std::string path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    // Adds a separator only when the folder text lacks a trailing one: "d" + "x" gives "d/x", "d/"
    // + "x" gives "d/x".
    return dir.back() == '/' ? dir + name : dir + "/" + name;
  }
};

// A name the folder may hold as a run's log file: no folder part, the log extension.
bool is_log_file(const FolderEntry& entry) {
  return entry.regular && entry.name.find('/') == std::string::npos &&
         has_log_extension(entry.name);
}

void run_passes(const std::string& data_dir, const std::shared_ptr<RunStore>& store,
                const RetentionOptions& options, FolderFiles& files, const Clock& clock,
                const FileDeleted& on_deleted) {
  // Never returns; the thread lives for the whole program.
  for (;;) {
    try {
      retention_pass(data_dir, *store, options, files, clock, on_deleted);
    } catch (...) {
      // Out of memory in a pass: the next one tries again.
    }
    std::this_thread::sleep_for(kRetentionInterval);
  }
}

}  // namespace

FolderFiles& system_folder_files() {
  static SystemFolderFiles files;
  return files;
}

std::vector<std::string> choose_deletions(const std::vector<FolderEntry>& entries,
                                          const std::unordered_set<std::string>& held,
                                          std::uint64_t now_ms, const RetentionOptions& options) {
  std::vector<std::string> chosen;
  // Before kRetentionRecentMs has passed since 1970, now_ms minus it would wrap, so nothing is
  // chosen.
  if (!options.enabled() || now_ms < kRetentionRecentMs) return chosen;
  const std::uint64_t recent_from = now_ms - kRetentionRecentMs;

  // The total counts every log file, held and recent ones too, because the size limit is about the
  // whole folder.
  std::uint64_t total = 0;
  std::vector<const FolderEntry*> deletable;
  for (const FolderEntry& entry : entries) {
    if (!is_log_file(entry)) continue;
    total += entry.size;
    // Strictly newer than recent_from is protected; a file at exactly one hour old may be deleted.
    if (entry.mtime_ms > recent_from || held.count(entry.name) != 0) continue;
    deletable.push_back(&entry);
  }
  std::sort(deletable.begin(), deletable.end(), [](const FolderEntry* a, const FolderEntry* b) {
    // Ties on time break by name, so the same folder always gives the same order.
    return a->mtime_ms != b->mtime_ms ? a->mtime_ms < b->mtime_ms : a->name < b->name;
  });

  std::size_t next = 0;  // deletable[next..] are not chosen yet
  // The guard keeps now_ms minus the age from wrapping. With 30 days the cutoff is now_ms -
  // 2,592,000,000.
  if (options.max_age_days && *options.max_age_days <= now_ms / kMsPerDay) {
    const std::uint64_t cutoff = now_ms - *options.max_age_days * kMsPerDay;
    for (; next < deletable.size() && deletable[next]->mtime_ms < cutoff; ++next) {
      chosen.push_back(deletable[next]->name);
      total -= deletable[next]->size;
    }
  }
  if (options.max_total_bytes) {
    // Continues after the age deletions, whose sizes are already taken off the total. Example:
    // sizes 400, 300, 200 oldest first, limit 500: total 900, the 400 file goes, 500 is not over
    // the limit, so the loop stops.
    for (; next < deletable.size() && total > *options.max_total_bytes; ++next) {
      chosen.push_back(deletable[next]->name);
      total -= deletable[next]->size;
    }
  }
  return chosen;
}

std::size_t retention_pass(const std::string& data_dir, RunStore& store,
                           const RetentionOptions& options, FolderFiles& files, const Clock& clock,
                           const FileDeleted& on_deleted) {
  if (!options.enabled()) return 0;
  // Listed before the held runs are taken: a run that comes back into memory after the listing
  // is either in that copy or appends to its file, which the check before each deletion sees.
  std::vector<FolderEntry> entries;
  if (!files.list(data_dir, entries)) return 0;

  std::vector<std::string> held_ids;
  store.read([&](const RunMap& runs) {
    held_ids.reserve(runs.size());
    for (const auto& [id, run] : runs) held_ids.push_back(id);
  });
  std::unordered_set<std::string> held;
  held.reserve(held_ids.size());
  // Ids that map to one file name, such as "a/b" and "a_b", protect that one file.
  for (const std::string& id : held_ids) held.insert(run_file_name(id));
  held_ids.clear();

  const std::vector<std::string> chosen = choose_deletions(entries, held, clock(), options);
  if (chosen.empty()) return 0;
  std::unordered_map<std::string_view, std::uint64_t> listed_mtime;
  listed_mtime.reserve(entries.size());
  // The keys view into `entries`, which outlive the map; a repeated name keeps its first entry.
  for (const FolderEntry& entry : entries) listed_mtime.emplace(entry.name, entry.mtime_ms);
  std::size_t deleted = 0;
  for (const std::string& name : chosen) {
    // Appended to since the listing: its run is back, or coming back.
    const std::optional<FolderEntry> now = files.stat(data_dir, name);
    // Every chosen name came from `entries`, so at() finds it. A changed time, a missing entry or
    // one no longer a regular log file is skipped.
    if (!now || !is_log_file(*now) || now->mtime_ms != listed_mtime.at(name)) continue;
    if (!files.remove(data_dir, name)) continue;
    ++deleted;
    if (on_deleted) on_deleted(name);
  }
  return deleted;
}

std::optional<std::string> start_retention(std::string data_dir, std::shared_ptr<RunStore> store,
                                           FolderFiles& files, Clock clock,
                                           FileDeleted on_deleted) {
  // Options are copied once; later changes to the store's options are not seen by the running
  // passes.
  const RetentionOptions options = store->options().retention;
  if (!options.enabled()) return std::nullopt;
  try {
    // The thread shares ownership of the store, keeping it alive; `files` is held by reference and
    // must outlive the program. std::thread throws std::system_error when it cannot start one.
    std::thread(run_passes, std::move(data_dir), std::move(store), options, std::ref(files),
                std::move(clock), std::move(on_deleted))
        .detach();
  } catch (const std::system_error& error) {
    return error.what();
  }
  return std::nullopt;
}

}  // namespace torvesk
