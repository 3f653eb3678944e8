// PostgreSQL as the store of runs and events, shared by every monitor that names the same
// database. A push is taken into the database in one transaction: duplicates are dropped by the
// unique key on run and fingerprint, and each run's accepted events get the next numbers of that
// run under the lock of its row, so that every monitor sees the same numbers in the same order.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "db/pg.h"
#include "store/json.h"
#include "store/run_record.h"
#include "store/run_store.h"

namespace torvesk {

// A database that does not answer a connection attempt within this long counts as unreachable:
// start-up and pushes fail fast rather than hang a worker.
inline constexpr std::chrono::seconds kDatabaseConnectTimeout{3};
// A statement (a push's transaction is several) that runs longer is cancelled by the server,
// and the push is refused with 503 for the runner to retry.
inline constexpr int kDatabaseStatementTimeoutMs = 10000;
// Connections kept open between requests; more are opened while more workers need one at once.
inline constexpr std::size_t kMaxIdleDatabaseConnections = 8;

// The limits start-up gives the database store, as the memory store gets its StoreOptions.
struct DatabaseOptions {
  std::uint64_t max_events = 50000;  // MONITOR_MAX_EVENTS: the newest events a read shows of a run
  std::uint64_t max_runs = 200;      // MONITOR_MAX_RUNS: the runs the list shows
};

// A run as the database holds it: the texts of kRunFields in that order, and the counts.
struct DatabaseRun {
  std::string run_id;
  std::string status;
  std::array<std::string, kRunFields.size()> fields;
  std::uint64_t accepted = 0;     // events the run ever accepted; the newest has this number
  std::uint64_t event_count = 0;  // events still stored
  std::uint64_t last_seen_ms = 0;
  std::uint64_t incarnation = 0;    // given when the run's row was made; new for a new row
  std::uint64_t first_seen_ms = 0;  // filled by history() only
};

// How long a monitor answers the run list from the rows it last read, unless it took a push
// itself meanwhile: every viewer's page polls the list every 2 s, so many viewers cost one
// query a second, and a push to another monitor still shows by the page's next poll.
inline constexpr std::chrono::milliseconds kRunListFreshFor{1000};

// What the run list shows of a run.
struct DatabaseRunSummary {
  std::string run_id;
  std::string status;
  std::string plan_name;
  std::string studio_label;
  std::string observed_ip;
  std::uint64_t event_count = 0;  // events still stored
  std::uint64_t last_seen_ms = 0;
};

// A page of the runs the list does not show.
struct HistoryQuery {
  std::uint64_t skip = 0;  // the runs the list shows (MONITOR_MAX_RUNS)
  std::string prefix;      // of the run id or the plan name; empty: any
  std::string status;      // empty: any
  std::optional<std::pair<std::uint64_t, std::string>> after;  // the last run of the page before
  std::uint64_t limit = 0;
};

struct DatabaseRunDetail {
  DatabaseRun run;
  // The newest events a monitor shows of the run: numbered held - ... - accepted.
  std::uint64_t held = 0;
  // The number of the first event in `events` (accepted + 1 when there is none).
  std::uint64_t first = 0;
  // The canonical texts of the events numbered `first` to `accepted`, joined by the separator
  // asked for.
  std::string events;
  std::uint64_t events_returned = 0;
  bool events_read = true;  // false when the caller wanted none (see EventsWanted)
};

// Told the run and the cursor figures before the events are read: false to read none (the
// client already holds them); it may move `first` back as far as the oldest held event.
using EventsWanted = std::function<bool(DatabaseRunDetail&)>;

// One event that a search found.
struct FoundEvent {
  std::string run_id;
  std::uint64_t number = 0;
  std::string text;  // canonical text
};

class EventDatabase {
 public:
  // Connects once (so that an unreachable database is known at start-up) and brings the schema
  // up to date; nullptr and `error` set otherwise.
  static std::unique_ptr<EventDatabase> open(const DatabaseTarget& target,
                                             const DatabaseOptions& options, std::string& error);

  const DatabaseOptions& options() const { return options_; }

  // The live target, without the password.
  const std::string& display_name() const { return display_name_; }
  // The database's random tag (16 hex digits), the same for every monitor in front of it.
  const std::string& tag() const { return tag_; }

  // Takes a pushed body into the database, as ingest_batch does into memory. nullopt and `error`
  // set when the database failed, refused or timed out: then nothing of the batch is committed.
  std::optional<IngestOutcome> ingest(std::string_view body,
                                      const std::optional<std::string>& observed_ip,
                                      const Clock& clock, std::string& error);

  // The `limit` most recently seen runs, most recent first; read at most kRunListFreshFor ago
  // and after this monitor's last push. Null and `error` set when the database failed.
  std::shared_ptr<const std::vector<DatabaseRunSummary>> recent_runs(std::uint64_t limit,
                                                                     std::string& error)
      EXCLUDES(list_mutex_);
  // How many runs the database holds.
  std::optional<std::uint64_t> run_count(std::string& error);
  // One run and its newest `max_events` events joined by `separator`; with `after`, only those
  // numbered above it (all of them when `after` lies beyond the run's count). nullopt with
  // `error` empty when there is no such run, with `error` set when the database failed.
  // With `out`, the events are appended there instead of to the detail's `events`, after what
  // `wanted` may have written: the answer is built without copying them twice.
  std::optional<DatabaseRunDetail> run_detail(std::string_view run_id, std::uint64_t max_events,
                                              std::string_view separator, std::string& error,
                                              std::uint64_t after = 0,
                                              const EventsWanted& wanted = {},
                                              TextBuffer* out = nullptr);

  // Events of any run whose canonical text holds `text` (ASCII letters compared without regard
  // to case), at most `limit`: the most recently seen runs first, the newest events of a run
  // first. The trigram index finds them; `text` should hold at least three characters for it to
  // help.
  std::optional<std::vector<FoundEvent>> search(std::string_view text, std::uint64_t limit,
                                                std::string& error);

  // The runs after the first query.skip in the list's order (last seen, then id, both
  // descending), filtered and paged as `query` says.
  std::optional<std::vector<DatabaseRun>> history(const HistoryQuery& query, std::string& error);

  // Retention: removes the runs whose last accepted push came before `cutoff_ms` (the monitors'
  // clock), with all their events; a run that a push holds at that moment stays. Answers how
  // many runs went.
  std::optional<std::uint64_t> remove_runs_pushed_before(std::uint64_t cutoff_ms,
                                                         std::string& error);

 private:
  EventDatabase(DatabaseTarget target, DatabaseOptions options, std::string display_name,
                std::string tag)
      : target_(std::move(target)),
        options_(options),
        display_name_(std::move(display_name)),
        tag_(std::move(tag)) {}

  // An open connection with its session set up, from the idle ones or a new one.
  std::unique_ptr<PgConnection> take_connection(bool& reused, std::string& error) EXCLUDES(mutex_);
  void give_back(std::unique_ptr<PgConnection> conn) EXCLUDES(mutex_);
  // Runs work(PgConnection&, PgError&) -> bool on a connection. A connection that turns out to
  // be broken (the server restarted since it was last used) is replaced once: every piece of
  // work here may run twice, since a push whose commit was lost stores nothing twice.
  template <class Work>
  bool with_connection(Work&& work, std::string& error);

  const DatabaseTarget target_;
  const DatabaseOptions options_;
  const std::string display_name_;
  const std::string tag_;
  Mutex mutex_;
  std::vector<std::unique_ptr<PgConnection>> idle_ GUARDED_BY(mutex_);

  // The run list last read. A push moves the generation on once it ends, so that a list read
  // while it went on is not kept.
  Mutex list_mutex_;
  std::uint64_t list_generation_ GUARDED_BY(list_mutex_) = 0;
  std::shared_ptr<const std::vector<DatabaseRunSummary>> listed_runs_ GUARDED_BY(list_mutex_);
  std::uint64_t listed_limit_ GUARDED_BY(list_mutex_) = 0;
  std::chrono::steady_clock::time_point listed_at_ GUARDED_BY(list_mutex_);
};

}  // namespace torvesk
