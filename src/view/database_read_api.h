// The read answers when the runs live in the database (MONITOR_DATABASE_URL): the same bodies as
// read_api.h builds from memory, from whichever monitor wrote the runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/event_database.h"
#include "server/response.h"

namespace torvesk {

// Seconds a client is asked to wait when the database cannot answer; about how long a
// restarting server takes to take connections again.
inline constexpr int kStoreRetryAfterSeconds = 2;

// 503 "store unavailable, retry later" with Retry-After: the database failed, refused or timed
// out, and nothing was done.
Response store_unavailable();

// The answers carry strong ETags that every monitor in front of the database gives alike: a
// run's names the database's tag, the run's incarnation, its count of accepted events and the
// events held; the list's the database's tag and a hash of the list's body. A request whose
// If-None-Match names the current tag gets 304 with no body; for a run, before any event is read.

// The MONITOR_MAX_RUNS most recently seen runs, each counting at most MONITOR_MAX_EVENTS events.
Response database_run_list(EventDatabase& database, const std::string& data_dir,
                           std::string_view if_none_match = {});
// Without `after`, the detail: the run's newest MONITOR_MAX_EVENTS events. With it, the
// incremental read of the events numbered above it, as run_events_after answers from memory.
Response database_run_read(EventDatabase& database, const std::string& run_id,
                           std::optional<std::uint64_t> after, std::string_view if_none_match = {});
Response database_run_download(EventDatabase& database, const std::string& run_id,
                               std::string_view if_none_match = {});

// Events found at most in one search: a page of results, never a dump of the database.
inline constexpr std::uint64_t kSearchResultLimit = 100;
// Shorter texts are refused: the trigram index needs three characters to narrow a search, and
// without it every stored event would be read.
inline constexpr std::size_t kMinSearchCharacters = 3;

// GET /api/search?q=<text>: events of any run whose text holds <text> (percent-encoded, "+" for
// a space; ASCII letters compared without regard to case).
//   200 {"query":<text>,"results":[{"run_id":…,"number":N,"event":<canonical text>},…],
//        "truncated":<more than kSearchResultLimit were found>}
//   400 "search text must hold at least 3 characters" for a shorter text. Without a "q"
//   parameter, 200 with no results.
Response database_search(EventDatabase& database, std::string_view target);

// GET /api/history: the runs the list does not show (all but the MONITOR_MAX_RUNS most recently
// seen), in the shape and with the parameters (q, status, cursor, limit) of history_answer; the
// cursor is "<last_ms>.<the run id in hex>", and "indexing" is always false.
Response database_history(EventDatabase& database, std::string_view target);

}  // namespace torvesk
