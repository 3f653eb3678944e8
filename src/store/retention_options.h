// What retention deletes, as start-up tells the store; retention.h does the deleting.
#pragma once

#include <cstdint>
#include <optional>

namespace torvesk {

// What to delete; each limit applies when set, and with neither nothing is ever deleted.
struct RetentionOptions {
  // Files whose last append (their modification time) is older than this many days.
  std::optional<std::uint64_t> max_age_days;
  // The oldest files, until the folder's ".ndjson" files total at most this many bytes.
  std::optional<std::uint64_t> max_total_bytes;

  bool enabled() const { return max_age_days || max_total_bytes; }
};

}  // namespace torvesk
