// Retention: deleting old run log files from the data folder, when the operator asks for it.
//
// A pass lists the folder, takes the file names of the runs the store holds (a copy made under
// its lock, released before any file is touched), chooses what to delete and deletes it, one file
// at a time, checking each again just before. It never deletes the file of a run held in memory,
// a file appended to within the last hour, or anything but a regular ".ndjson" file of the folder
// itself. Deleting a file is one unlink: a pass cut short leaves whole files behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "store/retention_options.h"

namespace torvesk {

class RunStore;

// A file appended to within this long is never deleted: its run may be coming back into memory
// right now, between the pass's listing and its deletions.
inline constexpr std::uint64_t kRetentionRecentMs = 60 * 60 * 1000;
// Time between two passes. Files age by days; a pass costs a listing of the folder.
inline constexpr std::chrono::minutes kRetentionInterval{10};

// One entry of the data folder, as the folder lists it, links not followed.
struct FolderEntry {
  std::string name;
  bool regular = false;  // a regular file: not a link, folder, pipe, socket or device
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;  // last modification, milliseconds since 1970
};

// The folder operations of a pass: a seam, so tests can give a folder and a clock of their own.
class FolderFiles {
 public:
  virtual ~FolderFiles() = default;
  // The entries of the folder itself, not descending into subfolders; false when it cannot be
  // listed.
  virtual bool list(const std::string& dir, std::vector<FolderEntry>& entries) = 0;
  // The entry of that name as it is now, links not followed; nullopt when it is gone.
  virtual std::optional<FolderEntry> stat(const std::string& dir, const std::string& name) = 0;
  // Removes the entry; false when that failed.
  virtual bool remove(const std::string& dir, const std::string& name) = 0;
};

FolderFiles& system_folder_files();

// The names to delete, in the order to delete them (oldest first): regular ".ndjson" files,
// neither in `held` nor modified within kRetentionRecentMs of `now_ms`; first those older than
// max_age_days, then, while the folder's ".ndjson" files total more than max_total_bytes, the
// oldest of the rest.
std::vector<std::string> choose_deletions(const std::vector<FolderEntry>& entries,
                                          const std::unordered_set<std::string>& held,
                                          std::uint64_t now_ms, const RetentionOptions& options);

// Called with the file name of each file a pass deleted.
using FileDeleted = std::function<void(const std::string& file_name)>;

// One pass over the data folder. Returns how many files it deleted.
std::size_t retention_pass(const std::string& data_dir, RunStore& store,
                           const RetentionOptions& options, FolderFiles& files, const Clock& clock,
                           const FileDeleted& on_deleted);

// Starts a thread of its own that makes a pass at once and then one every kRetentionInterval,
// for the life of the program, with the store's retention options. Nothing starts when they set
// no limit. An error text when the thread cannot be created.
std::optional<std::string> start_retention(std::string data_dir, std::shared_ptr<RunStore> store,
                                           FolderFiles& files, Clock clock, FileDeleted on_deleted);

}  // namespace torvesk
