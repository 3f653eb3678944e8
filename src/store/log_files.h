// The run log files: one append-only newline-delimited JSON file per run in the data folder,
// and the seam every file operation on them goes through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvesk {

// A regular file of the data folder as the listing saw it.
struct LogFileInfo {
  std::string name;              // the file name, without the folder
  std::int64_t modified_ns = 0;  // last modification: the time of its last append
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  // The same file, unchanged since it was seen, as far as its metadata tells.
  bool same_version(const LogFileInfo& other) const {
    return modified_ns == other.modified_ns && size == other.size && device == other.device &&
           inode == other.inode;
  }
};

// The file operations of the log files: a seam, so tests can make them fail. The system one
// calls the operating system directly. Loading and large batches use two threads at once.
class LogFileSystem {
 public:
  virtual ~LogFileSystem() = default;
  // Opens for appending (every write goes to the current end) and for reading, creating the file
  // with mode 0644; a descriptor, or -1 with errno set.
  virtual int open_append(const std::string& path) = 0;
  // The current size of the open file, or -1.
  virtual off_t size(int fd) = 0;
  virtual ssize_t read_at(int fd, void* data, std::size_t size, off_t offset) = 0;
  // May write only part; -1 with errno set on failure (EINTR: nothing was written, try again).
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual int close(int fd) = 0;
  // The whole content of a regular file; false when it cannot be read.
  virtual bool read_file(const std::string& path, std::string& contents) = 0;
  // The regular "*.ndjson" files of the folder; links, folders, pipes and devices are left out
  // without being opened. False when the folder cannot be listed.
  virtual bool list_log_files(const std::string& data_dir, std::vector<LogFileInfo>& files);
  // The metadata of a regular file, without following a link; false for anything else.
  virtual bool stat_regular(const std::string& path, LogFileInfo& info);
};

LogFileSystem& system_log_files();

// ASCII letters, digits and "-" kept, every other character (scalar value) becomes "_";
// "unknown" for the empty id; then ".ndjson".
std::string run_file_name(std::string_view run_id);

// Appends whole lines to the run's file, creating it; false when that failed, which the caller
// only counts. A file whose last line was left unfinished by an earlier failed append first gets
// a line feed, so that broken line stays alone and the new lines stay readable.
bool append_run_log(const std::string& data_dir, std::string_view run_id, std::string_view text);
bool append_run_log(const std::string& data_dir, std::string_view run_id, std::string_view text,
                    LogFileSystem& files);

// True for a file name that ends in ".ndjson" after something ("x.ndjson", not ".ndjson").
bool has_log_extension(std::string_view file_name);

}  // namespace torvesk
