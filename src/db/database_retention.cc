/*
 * Runs retention passes on a detached thread that shares ownership of the database; each pass
 * takes a fresh cutoff from the clock, the first at once, the rest each kDatabaseRetentionInterval
 * apart.
 */
#include "db/database_retention.h"

#include <algorithm>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "base/clock.h"

namespace torvesk {

std::uint64_t database_retention_cutoff_ms(std::uint64_t now_ms, std::uint64_t days) {
  constexpr std::uint64_t kDayMs = 24 * 60 * 60 * 1000;
  // Saturates: days too large to multiply give the largest age, and so a cutoff of 0.
  const std::uint64_t age_ms = days > std::numeric_limits<std::uint64_t>::max() / kDayMs
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : days * kDayMs;
  // E.g. days 0 keeps one hour: now_ms 5000000 gives 5000000 - 3600000 = 1400000.
  const std::uint64_t kept_ms = std::max(age_ms, kDatabaseRetentionRecentMs);
  return now_ms > kept_ms ? now_ms - kept_ms : 0;
}

bool start_database_retention(std::shared_ptr<EventDatabase> database, std::uint64_t days) {
  try {
    std::thread([database = std::move(database), days] {
      for (;;) {
        // A failed pass (the database down) is simply tried again at the next one.
        std::string error;
        database->remove_runs_pushed_before(database_retention_cutoff_ms(now_ms(), days), error);
        std::this_thread::sleep_for(kDatabaseRetentionInterval);
      }
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace torvesk
