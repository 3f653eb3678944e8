#include "db/event_database.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "db/schema.h"
#include "store/batch_preparer.h"
#include "store/prepared_batch.h"

namespace torvesk {
namespace {

// Set up once per connection: the statement timeout, unless the connection string set one of its
// own (options=-c statement_timeout=...), and the session's tables a push is staged in. Their rows
// go with each commit or rollback.
constexpr const char* kSessionSetup = R"sql(
SELECT set_config('statement_timeout', '10000', false)
  WHERE current_setting('statement_timeout') = '0';
CREATE TEMP TABLE incoming_events (
  ord integer NOT NULL, run_id text NOT NULL, fingerprint bigint NOT NULL, body text NOT NULL
) ON COMMIT DELETE ROWS;
CREATE TEMP TABLE incoming_runs (
  id text NOT NULL, status text NOT NULL,
  plan_name text NOT NULL, studio_label text NOT NULL, studio_id text NOT NULL,
  studio_version text NOT NULL, plan_version text NOT NULL, plan_hash text NOT NULL,
  runner_host text NOT NULL, log_level text NOT NULL, artifact_id text NOT NULL,
  observed_ip text NOT NULL, accepted bigint NOT NULL, added bigint NOT NULL,
  first_seen_ms numeric(20) NOT NULL, last_seen_ms numeric(20) NOT NULL,
  last_push_ms numeric(20) NOT NULL
) ON COMMIT DELETE ROWS;
)sql";
static_assert(kDatabaseStatementTimeoutMs == 10000, "kSessionSetup names the timeout");
static_assert(kRunFields.size() == 10, "the statements name every run field");

// New runs get their rows in id order, and existing rows are locked in id order, so that two
// pushes touching the same runs wait for each other instead of deadlocking.
constexpr const char* kAddRuns =
    "INSERT INTO runs (id) SELECT DISTINCT run_id FROM incoming_events ORDER BY run_id "
    "ON CONFLICT (id) DO NOTHING";
constexpr const char* kLockRuns =
    "SELECT id, status, plan_name, studio_label, studio_id, studio_version, plan_version, "
    "plan_hash, runner_host, log_level, artifact_id, observed_ip, accepted "
    "FROM runs WHERE id IN (SELECT run_id FROM incoming_events) ORDER BY id FOR UPDATE";
// With the runs' rows locked no other push can add to these runs, so the events not yet stored
// are exactly the new ones, numbered on from each run's count in line order. The unique key
// still drops anything stored twice. Answers the staged positions of the events taken.
constexpr const char* kInsertEvents = R"sql(
WITH fresh AS (
  SELECT i.ord, i.run_id, i.fingerprint, i.body,
         r.accepted + row_number() OVER (PARTITION BY i.run_id ORDER BY i.ord) AS number
  FROM incoming_events i JOIN runs r ON r.id = i.run_id
  WHERE NOT EXISTS (
    SELECT 1 FROM events e WHERE e.run_id = i.run_id AND e.fingerprint = i.fingerprint)
), taken AS (
  INSERT INTO events (run_id, number, fingerprint, body)
  SELECT run_id, number, fingerprint, body FROM fresh
  ON CONFLICT (run_id, fingerprint) DO NOTHING
  RETURNING run_id, number
)
SELECT f.ord FROM fresh f JOIN taken t ON t.run_id = f.run_id AND t.number = f.number
ORDER BY f.ord
)sql";
constexpr const char* kUpdateRuns = R"sql(
UPDATE runs r SET status = u.status, plan_name = u.plan_name, studio_label = u.studio_label,
  studio_id = u.studio_id, studio_version = u.studio_version, plan_version = u.plan_version,
  plan_hash = u.plan_hash, runner_host = u.runner_host, log_level = u.log_level,
  artifact_id = u.artifact_id, observed_ip = u.observed_ip, accepted = u.accepted,
  event_count = r.event_count + u.added,
  first_seen_ms = CASE WHEN r.accepted = 0 THEN u.first_seen_ms ELSE r.first_seen_ms END,
  last_seen_ms = u.last_seen_ms, last_push_ms = u.last_push_ms
FROM incoming_runs u WHERE r.id = u.id
)sql";

// Only the columns the list shows: every list poll of every viewer reads it, and the other
// columns' bytes and conversions were half of its cost.
constexpr const char* kRecentRuns =
    "SELECT id, status, plan_name, studio_label, observed_ip, event_count, last_seen_ms "
    "FROM runs WHERE accepted > 0 ORDER BY last_seen_ms DESC, id DESC LIMIT $1";
constexpr const char* kRunRow =
    "SELECT id, status, plan_name, studio_label, studio_id, studio_version, plan_version, "
    "plan_hash, runner_host, log_level, artifact_id, observed_ip, accepted, event_count, "
    "last_seen_ms, incarnation FROM runs WHERE id = $1 AND accepted > 0";
// A run's events are numbered 1, 2, ... without gaps, so its newest ones are a range of the
// primary key, read in order without sorting.
constexpr const char* kRunEvents =
    "SELECT body FROM events WHERE run_id = $1 AND number >= $2 ORDER BY number";

// Up to kRetentionBatch runs last pushed before $1, with their events; a run a push holds right
// now is passed over. Answers how many runs went.
constexpr const char* kRemoveOldRuns = R"sql(
WITH gone AS (
  DELETE FROM runs WHERE id IN (
    SELECT id FROM runs WHERE last_push_ms < $1 ORDER BY last_push_ms LIMIT $2
    FOR UPDATE SKIP LOCKED)
  RETURNING id
), gone_events AS (
  DELETE FROM events e USING gone WHERE e.run_id = gone.id
)
SELECT count(*) FROM gone
)sql";

// The runs after the first $1 in the list's order (those the list does not show), newest first:
// only those whose id or plan name starts with $2 (when not empty), of status $3 (when not empty),
// and, when $4, after the cursor ($5, $6); at most $7.
constexpr const char* kHistory = R"sql(
WITH boundary AS (
  SELECT last_seen_ms, id FROM runs WHERE accepted > 0
  ORDER BY last_seen_ms DESC, id DESC OFFSET $1 LIMIT 1
)
SELECT r.id, r.status, r.plan_name, r.studio_label, r.studio_id, r.studio_version,
  r.plan_version, r.plan_hash, r.runner_host, r.log_level, r.artifact_id, r.observed_ip,
  r.accepted, r.event_count, r.last_seen_ms, r.incarnation, r.first_seen_ms
FROM runs r, boundary b
WHERE r.accepted > 0 AND (r.last_seen_ms, r.id) <= (b.last_seen_ms, b.id)
  AND ($2 = '' OR starts_with(r.id, $2) OR starts_with(r.plan_name, $2))
  AND ($3 = '' OR r.status = $3)
  AND (NOT $4::boolean OR (r.last_seen_ms, r.id) < ($5::numeric, $6))
ORDER BY r.last_seen_ms DESC, r.id DESC LIMIT $7
)sql";

// `$1` is a LIKE pattern: the text with its wildcards escaped, between two "%".
constexpr const char* kSearch = R"sql(
SELECT e.run_id, e.number, e.body FROM events e JOIN runs r ON r.id = e.run_id
WHERE e.body ILIKE $1
ORDER BY r.last_seen_ms DESC, e.run_id, e.number DESC LIMIT $2
)sql";

// Columns of a run as kRunRow and kHistory list them.
DatabaseRun run_from_row(const PGresult* result, int row) {
  DatabaseRun run;
  run.run_id = cell(result, row, 0);
  run.status = cell(result, row, 1);
  for (std::size_t i = 0; i < kRunFields.size(); ++i) {
    run.fields[i] = cell(result, row, static_cast<int>(2 + i));
  }
  constexpr int kCounts = 2 + static_cast<int>(kRunFields.size());
  run.accepted = cell_u64(result, row, kCounts);
  run.event_count = cell_u64(result, row, kCounts + 1);
  run.last_seen_ms = cell_u64(result, row, kCounts + 2);
  run.incarnation = cell_u64(result, row, kCounts + 3);
  return run;
}

// A LIMIT takes a signed 64-bit number.
std::string limit_text(std::uint64_t limit) {
  return std::to_string(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

// PostgreSQL text holds UTF-8 without NUL; a run id or a field value outside that cannot be
// stored.
bool storable_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos && is_valid_utf8(text);
}

// A run's state while a push is applied to it, starting from its locked row.
struct RunUpdate {
  std::string status;
  std::array<std::string, kRunFields.size()> fields;
  std::uint64_t accepted = 0;
  std::uint64_t added = 0;
  std::uint64_t first_seen_ms = 0;
  std::uint64_t last_seen_ms = 0;
};

// The run rules of apply_prepared_event, for an event the database has taken.
void apply_to_run(RunUpdate& run, const PreparedBatch& batch, const PreparedEvent& event) {
  apply_status_effect(run.status, event.status_effect);
  for (std::size_t i = 0; i < event.field_count; ++i) {
    const PreparedField& field = batch.fields[event.first_field + i];
    std::string& target = run.fields[field.field];
    const std::string_view value = batch.field_value(field);
    if (target.empty() && storable_text(value)) target = value;
  }
  if (run.accepted == 0) run.first_seen_ms = event.ts;
  ++run.accepted;
  ++run.added;
  run.last_seen_ms = event.ts;
}

void append_u64_field(std::string& out, std::uint64_t value) { out += std::to_string(value); }

// A LIKE pattern matching `text` anywhere: its own "%", "_" and "\\" stand for themselves.
std::string contains_pattern(std::string_view text) {
  std::string pattern = "%";
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

}  // namespace

std::unique_ptr<EventDatabase> EventDatabase::open(const DatabaseTarget& target,
                                                   const DatabaseOptions& options,
                                                   std::string& error) {
  std::unique_ptr<PgConnection> conn =
      PgConnection::open(target.conninfo, kDatabaseConnectTimeout, error);
  if (!conn) return nullptr;
  if (!migrate_schema(*conn, error)) return nullptr;
  PgError failure;
  if (!conn->exec(kSessionSetup, failure)) {
    error = failure.message;
    return nullptr;
  }
  const std::optional<PgResult> tag = conn->exec("SELECT tag FROM torvesk_database", failure);
  if (!tag || PQntuples(tag->get()) != 1) {
    error = tag ? "the database has no tag" : failure.message;
    return nullptr;
  }
  std::unique_ptr<EventDatabase> database(new EventDatabase(target, options, conn->display_name(),
                                                            std::string(cell(tag->get(), 0, 0))));
  database->give_back(std::move(conn));
  return database;
}

std::unique_ptr<PgConnection> EventDatabase::take_connection(bool& reused, std::string& error) {
  {
    MutexLock lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<PgConnection> conn = std::move(idle_.back());
      idle_.pop_back();
      reused = true;
      return conn;
    }
  }
  reused = false;
  std::unique_ptr<PgConnection> conn =
      PgConnection::open(target_.conninfo, kDatabaseConnectTimeout, error);
  if (!conn) return nullptr;
  PgError failure;
  if (!conn->exec(kSessionSetup, failure)) {
    error = failure.message;
    return nullptr;
  }
  return conn;
}

void EventDatabase::give_back(std::unique_ptr<PgConnection> conn) {
  // Only a connection outside any transaction is fit for the next request.
  if (!conn->usable() || PQtransactionStatus(conn->raw()) != PQTRANS_IDLE) return;
  MutexLock lock(mutex_);
  if (idle_.size() < kMaxIdleDatabaseConnections) idle_.push_back(std::move(conn));
}

template <class Work>
bool EventDatabase::with_connection(Work&& work, std::string& error) {
  bool reused = false;
  std::unique_ptr<PgConnection> conn = take_connection(reused, error);
  if (!conn) return false;
  PgError failure;
  if (work(*conn, failure)) {
    give_back(std::move(conn));
    return true;
  }
  // A connection the server closed is replaced; one that got no answer in time is not tried
  // again, or the request would wait twice as long.
  if (reused && !conn->usable() && !conn->timed_out()) {
    conn = take_connection(reused, error);
    if (!conn) return false;
    failure = PgError{};
    if (work(*conn, failure)) {
      give_back(std::move(conn));
      return true;
    }
  }
  error = failure.message;
  if (conn->usable() && PQtransactionStatus(conn->raw()) != PQTRANS_IDLE) {
    PgError ignored;
    conn->exec("ROLLBACK", ignored);
  }
  give_back(std::move(conn));
  return false;
}

std::optional<IngestOutcome> EventDatabase::ingest(std::string_view body,
                                                   const std::optional<std::string>& observed_ip,
                                                   const Clock& clock, std::string& error) {
  PreparedBatch batch = prepare_pushed_batch(body, clock, observed_ip);
  IngestOutcome outcome;
  outcome.bad_lines = batch.bad_lines;

  // The events to stage: storable, and each (run, fingerprint) once; a copy later in the batch
  // is a duplicate as it would be in memory.
  std::vector<std::uint32_t> staged;  // positions in batch.events, in line order
  staged.reserve(batch.events.size());
  std::string rows;
  rows.reserve(batch.texts.view().size() + batch.events.size() * 48);
  {
    struct Key {
      std::string_view run_id;
      std::uint64_t fingerprint;
      bool operator==(const Key&) const = default;
    };
    struct KeyHash {
      std::size_t operator()(const Key& key) const {
        return std::hash<std::string_view>{}(key.run_id) ^ key.fingerprint;
      }
    };
    std::unordered_set<Key, KeyHash> seen;
    seen.reserve(batch.events.size());
    for (std::size_t i = 0; i < batch.events.size(); ++i) {
      const PreparedEvent& event = batch.events[i];
      const std::string_view run_id = batch.run_id_of(event);
      const std::string_view text = batch.text_of(event);
      if (!storable_text(run_id) || !storable_text(text)) {
        ++outcome.bad_lines;
        continue;
      }
      if (!seen.insert(Key{run_id, event.fingerprint}).second) {
        ++outcome.duplicate_lines;
        continue;
      }
      append_copy_field(rows, static_cast<std::int64_t>(staged.size()));
      rows += '\t';
      append_copy_field(rows, run_id);
      rows += '\t';
      append_copy_field(rows, static_cast<std::int64_t>(event.fingerprint));
      rows += '\t';
      append_copy_field(rows, text);
      rows += '\n';
      staged.push_back(static_cast<std::uint32_t>(i));
    }
  }
  if (staged.empty()) return outcome;

  std::uint64_t taken_count = 0;
  std::size_t staged_runs = 0;
  {
    std::unordered_set<std::string_view> ids;
    for (const std::uint32_t i : staged) ids.insert(batch.run_id_of(batch.events[i]));
    staged_runs = ids.size();
  }
  const std::uint64_t push_ms = clock();
  const bool done = with_connection(
      [&](PgConnection& conn, PgError& failure) {
        taken_count = 0;
        if (!conn.exec("BEGIN", failure)) return false;
        if (!conn.copy_in("COPY incoming_events (ord, run_id, fingerprint, body) FROM STDIN", rows,
                          failure)) {
          return false;
        }
        if (!conn.exec(kAddRuns, failure)) return false;
        const std::optional<PgResult> locked = conn.exec(kLockRuns, failure);
        if (!locked) return false;
        if (static_cast<std::size_t>(PQntuples(locked->get())) != staged_runs) {
          // Retention removed a run between its row's creation and its lock: the push is
          // refused, and its retry makes the run anew.
          failure.message = "a run was removed meanwhile";
          return false;
        }
        std::unordered_map<std::string_view, RunUpdate> runs;
        const PGresult* run_rows = locked->get();
        for (int row = 0; row < PQntuples(run_rows); ++row) {
          RunUpdate& run = runs[cell(run_rows, row, 0)];
          run.status = cell(run_rows, row, 1);
          for (std::size_t i = 0; i < kRunFields.size(); ++i) {
            run.fields[i] = cell(run_rows, row, static_cast<int>(2 + i));
          }
          run.accepted = cell_u64(run_rows, row, 2 + static_cast<int>(kRunFields.size()));
        }
        const std::optional<PgResult> taken = conn.exec(kInsertEvents, failure);
        if (!taken) return false;
        const PGresult* taken_rows = taken->get();
        taken_count = static_cast<std::uint64_t>(PQntuples(taken_rows));
        std::vector<std::string_view> touched;
        for (int row = 0; row < PQntuples(taken_rows); ++row) {
          const std::uint64_t ord = cell_u64(taken_rows, row, 0);
          if (ord >= staged.size()) continue;
          const PreparedEvent& event = batch.events[staged[ord]];
          const auto found = runs.find(batch.run_id_of(event));
          if (found == runs.end()) continue;
          if (found->second.added == 0) touched.push_back(found->first);
          apply_to_run(found->second, batch, event);
        }
        if (!touched.empty()) {
          std::string run_rows_text;
          for (const std::string_view id : touched) {
            const RunUpdate& run = runs.find(id)->second;
            append_copy_field(run_rows_text, id);
            run_rows_text += '\t';
            append_copy_field(run_rows_text, run.status);
            for (const std::string& field : run.fields) {
              run_rows_text += '\t';
              append_copy_field(run_rows_text, field);
            }
            run_rows_text += '\t';
            append_u64_field(run_rows_text, run.accepted);
            run_rows_text += '\t';
            append_u64_field(run_rows_text, run.added);
            run_rows_text += '\t';
            append_u64_field(run_rows_text, run.first_seen_ms);
            run_rows_text += '\t';
            append_u64_field(run_rows_text, run.last_seen_ms);
            run_rows_text += '\t';
            append_u64_field(run_rows_text, push_ms);
            run_rows_text += '\n';
          }
          if (!conn.copy_in("COPY incoming_runs FROM STDIN", run_rows_text, failure)) return false;
          if (!conn.exec(kUpdateRuns, failure)) return false;
        }
        return conn.exec("COMMIT", failure).has_value() &&
               PQtransactionStatus(conn.raw()) == PQTRANS_IDLE;
      },
      error);
  {
    // Even a push that failed may have committed before its answer was lost.
    MutexLock lock(list_mutex_);
    ++list_generation_;
    listed_runs_.reset();
  }
  if (!done) return std::nullopt;
  outcome.duplicate_lines += staged.size() - taken_count;
  return outcome;
}

std::shared_ptr<const std::vector<DatabaseRunSummary>> EventDatabase::recent_runs(
    std::uint64_t limit, std::string& error) {
  std::uint64_t generation = 0;
  {
    MutexLock lock(list_mutex_);
    if (listed_runs_ && listed_limit_ == limit &&
        std::chrono::steady_clock::now() - listed_at_ < kRunListFreshFor) {
      return listed_runs_;
    }
    generation = list_generation_;
  }
  const auto read_at = std::chrono::steady_clock::now();
  auto runs = std::make_shared<std::vector<DatabaseRunSummary>>();
  const std::string limit_param = limit_text(limit);
  const bool done = with_connection(
      [&](PgConnection& conn, PgError& failure) {
        // Prepared once per connection: planning cost more than running it.
        const std::optional<PgResult> result =
            conn.exec_prepared("recent_runs", kRecentRuns, {limit_param}, failure);
        if (!result) return false;
        const PGresult* rows = result->get();
        runs->clear();
        runs->resize(static_cast<std::size_t>(PQntuples(rows)));
        for (int row = 0; row < PQntuples(rows); ++row) {
          DatabaseRunSummary& run = (*runs)[static_cast<std::size_t>(row)];
          run.run_id = cell(rows, row, 0);
          run.status = cell(rows, row, 1);
          run.plan_name = cell(rows, row, 2);
          run.studio_label = cell(rows, row, 3);
          run.observed_ip = cell(rows, row, 4);
          run.event_count = cell_u64(rows, row, 5);
          run.last_seen_ms = cell_u64(rows, row, 6);
        }
        return true;
      },
      error);
  if (!done) return nullptr;
  std::shared_ptr<const std::vector<DatabaseRunSummary>> listed = std::move(runs);
  MutexLock lock(list_mutex_);
  if (list_generation_ == generation) {
    listed_runs_ = listed;
    listed_limit_ = limit;
    listed_at_ = read_at;
  }
  return listed;
}

std::optional<std::uint64_t> EventDatabase::run_count(std::string& error) {
  std::uint64_t count = 0;
  const bool done = with_connection(
      [&](PgConnection& conn, PgError& failure) {
        const std::optional<PgResult> result =
            conn.exec("SELECT count(*) FROM runs WHERE accepted > 0", failure);
        if (!result) return false;
        count = cell_u64(result->get(), 0, 0);
        return true;
      },
      error);
  if (!done) return std::nullopt;
  return count;
}

std::optional<DatabaseRunDetail> EventDatabase::run_detail(
    std::string_view run_id, std::uint64_t max_events, std::string_view separator,
    std::string& error, std::uint64_t after, const EventsWanted& wanted, TextBuffer* out) {
  error.clear();
  // An id the database cannot hold names no run there.
  if (!storable_text(run_id)) return std::nullopt;
  std::optional<DatabaseRunDetail> detail;
  const bool done = with_connection(
      [&](PgConnection& conn, PgError& failure) {
        detail.reset();
        // The run and its events from one snapshot.
        if (!conn.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", failure)) return false;
        const std::optional<PgResult> row =
            conn.exec_prepared("run_row", kRunRow, {run_id}, failure);
        if (!row) return false;
        if (PQntuples(row->get()) == 0) return conn.exec("COMMIT", failure).has_value();
        DatabaseRunDetail found;
        found.run = run_from_row(row->get(), 0);
        const std::uint64_t accepted = found.run.accepted;
        found.held = std::min({found.run.event_count, max_events, accepted});
        const std::uint64_t oldest = accepted - found.held + 1;
        // A cursor beyond the run's count comes from another life of the run: all held events.
        found.first = after > accepted ? oldest : std::max(after + 1, oldest);
        found.events_read = !wanted || wanted(found);
        found.first = std::max(found.first, oldest);
        if (found.events_read && found.first <= accepted) {
          const std::string first = std::to_string(found.first);
          const std::optional<PgResult> events =
              conn.exec_prepared("run_events", kRunEvents, {run_id, first}, failure);
          if (!events) return false;
          const PGresult* rows = events->get();
          const int count = PQntuples(rows);
          std::size_t size = 0;
          for (int i = 0; i < count; ++i) {
            size += static_cast<std::size_t>(PQgetlength(rows, i, 0)) + separator.size();
          }
          if (out != nullptr) {
            out->reserve(out->size() + size);
            for (int i = 0; i < count; ++i) {
              if (i != 0) out->append(separator);
              out->append(cell(rows, i, 0));
            }
          } else {
            found.events.reserve(size);
            for (int i = 0; i < count; ++i) {
              if (i != 0) found.events.append(separator);
              found.events.append(cell(rows, i, 0));
            }
          }
          found.events_returned = static_cast<std::uint64_t>(count);
        }
        if (!conn.exec("COMMIT", failure)) return false;
        detail = std::move(found);
        return true;
      },
      error);
  if (!done) return std::nullopt;
  return detail;
}

std::optional<std::vector<FoundEvent>> EventDatabase::search(std::string_view text,
                                                             std::uint64_t limit,
                                                             std::string& error) {
  std::vector<FoundEvent> found;
  // A text the database cannot hold is in no event.
  if (!storable_text(text)) return found;
  const std::string pattern = contains_pattern(text);
  const std::string limit_param = limit_text(limit);
  const bool done = with_connection(
      [&](PgConnection& conn, PgError& failure) {
        const std::optional<PgResult> result = conn.exec(kSearch, {pattern, limit_param}, failure);
        if (!result) return false;
        found.clear();
        for (int row = 0; row < PQntuples(result->get()); ++row) {
          found.push_back(FoundEvent{std::string(cell(result->get(), row, 0)),
                                     cell_u64(result->get(), row, 1),
                                     std::string(cell(result->get(), row, 2))});
        }
        return true;
      },
      error);
  if (!done) return std::nullopt;
  return found;
}

std::optional<std::uint64_t> EventDatabase::remove_runs_pushed_before(std::uint64_t cutoff_ms,
                                                                      std::string& error) {
  // Runs removed per transaction: a pass over many old runs holds no lock for long.
  constexpr std::uint64_t kRetentionBatch = 100;
  // Passes of one call: with kRetentionBatch runs each, far more than a database holds.
  constexpr int kMaxRetentionRounds = 1000000;
  const std::string cutoff = std::to_string(cutoff_ms);
  const std::string batch = std::to_string(kRetentionBatch);
  std::uint64_t removed = 0;
  for (int round = 0; round < kMaxRetentionRounds; ++round) {
    std::uint64_t this_round = 0;
    const bool done = with_connection(
        [&](PgConnection& conn, PgError& failure) {
          const std::optional<PgResult> result =
              conn.exec(kRemoveOldRuns, {cutoff, batch}, failure);
          if (!result) return false;
          this_round = cell_u64(result->get(), 0, 0);
          return true;
        },
        error);
    if (!done) return std::nullopt;
    removed += this_round;
    if (this_round < kRetentionBatch) break;
  }
  return removed;
}

std::optional<std::vector<DatabaseRun>> EventDatabase::history(const HistoryQuery& query,
                                                               std::string& error) {
  std::vector<DatabaseRun> runs;
  // Texts the database cannot hold match no run.
  if (!storable_text(query.prefix) || !storable_text(query.status) ||
      (query.after && !storable_text(query.after->second))) {
    return runs;
  }
  const std::string skip = limit_text(query.skip);
  const std::string limit = limit_text(query.limit);
  const std::string after_ms = query.after ? std::to_string(query.after->first) : "0";
  const std::string_view after_id = query.after ? std::string_view(query.after->second) : "";
  const bool done = with_connection(
      [&](PgConnection& conn, PgError& failure) {
        const std::optional<PgResult> result =
            conn.exec(kHistory,
                      {skip, query.prefix, query.status, query.after ? "true" : "false", after_ms,
                       after_id, limit},
                      failure);
        if (!result) return false;
        runs.clear();
        for (int row = 0; row < PQntuples(result->get()); ++row) {
          runs.push_back(run_from_row(result->get(), row));
          runs.back().first_seen_ms = cell_u64(result->get(), row, 16);
        }
        return true;
      },
      error);
  if (!done) return std::nullopt;
  return runs;
}

}  // namespace torvesk
