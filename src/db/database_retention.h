// Retention in the database (MONITOR_RETENTION_DAYS): runs not pushed to for that many days are
// removed with their events, at start-up and then every kDatabaseRetentionInterval, by a thread
// of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "db/event_database.h"

namespace torvesk {

// Time between two passes: runs age by days, and a pass reads the runs table.
inline constexpr std::chrono::minutes kDatabaseRetentionInterval{10};
// A run pushed to within this long always stays, whatever the days say: a runner may be between
// two pushes of it.
inline constexpr std::uint64_t kDatabaseRetentionRecentMs = 60 * 60 * 1000;

// The pushes before this time are old for a pass at `now_ms` keeping `days` days: never later
// than kDatabaseRetentionRecentMs before `now_ms`, and 0 (nothing is old) before 1970 plus that.
std::uint64_t database_retention_cutoff_ms(std::uint64_t now_ms, std::uint64_t days);

// Starts the thread of passes; false when no thread could be had.
bool start_database_retention(std::shared_ptr<EventDatabase> database, std::uint64_t days);

}  // namespace torvesk
