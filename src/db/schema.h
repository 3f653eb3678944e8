// The monitor's tables in PostgreSQL, created and brought up to date at start-up.
#pragma once

#include <string>

#include "db/pg.h"

namespace torvesk {

// The newest layout this program writes and reads.
inline constexpr int kSchemaVersion = 1;

// Brings the database to kSchemaVersion, one migration at a time, each in its own transaction.
// Monitors starting together take turns under one advisory lock. False and `error` set when a
// step failed, or when the database is newer than this program.
bool migrate_schema(PgConnection& conn, std::string& error);

}  // namespace torvesk
