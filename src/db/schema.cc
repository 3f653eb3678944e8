#include "db/schema.h"

#include <array>

namespace torvesk {
namespace {

// Migration n (from 1) takes the database from version n - 1 to n. Never edit one that has been
// released: add the next.
constexpr std::array<const char*, kSchemaVersion> kMigrations = {
    // 1: runs and their events. Times are unsigned 64-bit milliseconds, hence numeric(20);
    // fingerprints are the 64 bits of the unsigned value read as signed. The trigram index serves
    // searches for any text inside the events. The database's random tag and each run's
    // incarnation (new whenever its row is made anew) make the entity tags of the answers, the
    // same on every monitor. last_push_ms is the monitor's clock at the run's last accepted push,
    // which retention goes by (the events' own times are the runner's).
    R"sql(
CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE TABLE torvesk_database (tag text NOT NULL);
INSERT INTO torvesk_database (tag) VALUES (substr(md5(random()::text || clock_timestamp()::text), 1, 16));
CREATE TABLE runs (
  id text PRIMARY KEY,
  incarnation bigserial NOT NULL,
  status text NOT NULL DEFAULT '',
  plan_name text NOT NULL DEFAULT '',
  studio_label text NOT NULL DEFAULT '',
  studio_id text NOT NULL DEFAULT '',
  studio_version text NOT NULL DEFAULT '',
  plan_version text NOT NULL DEFAULT '',
  plan_hash text NOT NULL DEFAULT '',
  runner_host text NOT NULL DEFAULT '',
  log_level text NOT NULL DEFAULT '',
  artifact_id text NOT NULL DEFAULT '',
  observed_ip text NOT NULL DEFAULT '',
  accepted bigint NOT NULL DEFAULT 0,
  event_count bigint NOT NULL DEFAULT 0,
  first_seen_ms numeric(20) NOT NULL DEFAULT 0,
  last_seen_ms numeric(20) NOT NULL DEFAULT 0,
  last_push_ms numeric(20) NOT NULL DEFAULT 0
);
CREATE INDEX runs_by_last_seen ON runs (last_seen_ms DESC, id DESC);
CREATE TABLE events (
  run_id text NOT NULL,
  number bigint NOT NULL,
  fingerprint bigint NOT NULL,
  body text NOT NULL,
  PRIMARY KEY (run_id, number),
  UNIQUE (run_id, fingerprint)
);
CREATE INDEX events_body_trigrams ON events USING gin (body gin_trgm_ops);
)sql",
};

// The advisory lock the migrations run under; any fixed number no other program of the database
// is likely to use.
constexpr const char* kTakeSchemaLock = "SELECT pg_advisory_lock(7426093518)";
constexpr const char* kReleaseSchemaLock = "SELECT pg_advisory_unlock(7426093518)";

bool run_migrations(PgConnection& conn, std::string& error) {
  PgError failure;
  if (!conn.exec("CREATE TABLE IF NOT EXISTS torvesk_schema (version integer NOT NULL)", failure)) {
    error = failure.message;
    return false;
  }
  const auto current = conn.exec("SELECT coalesce(max(version), 0) FROM torvesk_schema", failure);
  if (!current) {
    error = failure.message;
    return false;
  }
  const std::uint64_t version = cell_u64(current->get(), 0, 0);
  if (version > static_cast<std::uint64_t>(kSchemaVersion)) {
    error = "the database holds schema version " + std::to_string(version) +
            ", newer than this monitor's " + std::to_string(kSchemaVersion);
    return false;
  }
  for (std::uint64_t next = version + 1; next <= kSchemaVersion; ++next) {
    const std::string number = std::to_string(next);
    const bool done =
        conn.exec("BEGIN", failure) && conn.exec(kMigrations[next - 1], failure) &&
        conn.exec("DELETE FROM torvesk_schema", failure) &&
        conn.exec("INSERT INTO torvesk_schema (version) VALUES ($1)", {number}, failure) &&
        conn.exec("COMMIT", failure);
    if (!done) {
      error = "migration " + number + ": " + failure.message;
      PgError ignored;
      conn.exec("ROLLBACK", ignored);
      return false;
    }
  }
  return true;
}

}  // namespace

bool migrate_schema(PgConnection& conn, std::string& error) {
  PgError failure;
  if (!conn.exec(kTakeSchemaLock, failure)) {
    error = failure.message;
    return false;
  }
  const bool migrated = run_migrations(conn, error);
  conn.exec(kReleaseSchemaLock, failure);
  return migrated;
}

}  // namespace torvesk
