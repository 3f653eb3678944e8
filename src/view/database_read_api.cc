/*
 * Builds the HTTP answers for reading runs from the event database: the recent-run list, one run's
 * events in full or after a cursor, a download, a text search and the paged history of older runs.
 * Each handler asks EventDatabase for data, turns a failed query into store_unavailable, and
 * writes JSON by hand into a TextBuffer. Run reads and downloads compute their ETag inside the
 * callback that run_detail invokes once it has the run, so an If-None-Match hit stops before any
 * event is read. The list instead hashes its finished body.
 */
#include "view/database_read_api.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/env.h"
#include "server/entity_tag.h"
#include "store/json.h"
#include "store/run.h"
#include "store/siphash.h"
#include "view/history_api.h"
#include "view/read_api.h"

namespace torvesk {
namespace {

constexpr std::string_view kRunNotFoundJson = R"({"error":"run not found"})";

// The position of a field in kRunFields, by its name.
std::size_t field_index(std::string_view name) {
  for (std::size_t i = 0; i < kRunFields.size(); ++i) {
    if (kRunFields[i].name == name) return i;
  }
  // A name not in kRunFields gives 0, the first field, rather than an error.
  return 0;
}

// Writes lowercase hex with no leading zeros; 16 digits hold any 64-bit value. Example: 255 gives
// "ff".
std::string hex_of(std::uint64_t value) {
  char digits[16];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, value, 16).ptr);
}

Response tagged(Response response, const std::string& etag) {
  add_header(response, "ETag", etag);
  return response;
}

// "<database tag>-r<incarnation>-<accepted>-<held>": what a client holds of the run is the same
// while all three stay, on every monitor.
std::string run_tag(const EventDatabase& database, const DatabaseRunDetail& detail) {
  // The surrounding quotes make it a strong ETag. Example: database tag T, incarnation 3, 120
  // accepted and 100 held give T-r3-120-100 in quotes.
  return "\"" + database.tag() + "-r" + std::to_string(detail.run.incarnation) + "-" +
         std::to_string(detail.run.accepted) + "-" + std::to_string(detail.held) + "\"";
}

// The incarnation named by the first tag of a run of this database in an If-None-Match value.
std::optional<std::uint64_t> incarnation_named(const std::string& database_tag,
                                               std::string_view if_none_match) {
  std::optional<std::uint64_t> named;
  const std::string prefix = "\"" + database_tag + "-r";
  for_each_entity_tag(if_none_match, [&](std::string_view tag) {
    // Only the first matching tag counts. Tags of other databases, and list tags, which carry "-l"
    // instead of "-r", are skipped.
    if (named || !tag.starts_with(prefix)) return;
    tag.remove_prefix(prefix.size());
    std::uint64_t incarnation = 0;
    const auto [end, failure] = std::from_chars(tag.data(), tag.data() + tag.size(), incarnation);
    // The number must be followed by '-': the tag T-r3-120-100 in quotes gives 3, while a tag
    // ending right after the digits gives nothing.
    if (failure == std::errc() && end != tag.data() && end != tag.data() + tag.size() &&
        *end == '-') {
      named = incarnation;
    }
  });
  return named;
}

}  // namespace

Response store_unavailable() {
  Response response = text_response(503, "store unavailable, retry later");
  add_header(response, "Retry-After", std::to_string(kStoreRetryAfterSeconds));
  return response;
}

Response database_run_list(EventDatabase& database, const std::string& data_dir,
                           std::string_view if_none_match) {
  std::string error;
  // A null result means the query failed, whatever the reason, and is answered with 503.
  const auto runs = database.recent_runs(database.options().max_runs, error);
  if (!runs) return store_unavailable();
  const std::uint64_t max_events = database.options().max_events;
  constexpr std::size_t kSummaryBytes = 192;  // keys, counts and typical metadata of one run
  TextBuffer json = TextBuffer::for_string();
  json.reserve(32 + data_dir.size() + runs->size() * kSummaryBytes);
  json.append(R"({"runs":[)");
  bool first = true;
  for (const DatabaseRunSummary& run : *runs) {
    if (!first) json.push_back(',');
    first = false;
    json.push_back('{');
    append_json_member(json, "run_id", run.run_id);
    json.push_back(',');
    append_json_member(json, "plan_name", run.plan_name);
    json.push_back(',');
    append_json_member(json, "studio_label", run.studio_label);
    json.push_back(',');
    append_json_member(json, "observed_ip", run.observed_ip);
    json.push_back(',');
    append_json_member(json, "status", run.status);
    json.push_back(',');
    // The events a monitor holding the run in memory would hold.
    append_json_member(json, "events", std::min(run.event_count, max_events));
    json.push_back(',');
    append_json_member(json, "last_seen_ms", run.last_seen_ms);
    json.push_back('}');
  }
  json.append("],");
  append_json_member(json, "data_dir", data_dir);
  json.push_back('}');
  std::string body = json.take_string();
  // No count moves on for the list across monitors, so its tag is the hash of what it shows.
  const std::string etag =
      "\"" + database.tag() + "-l" + hex_of(siphash13(0, 0, body.data(), body.size())) + "\"";
  // The whole body is built before this check, since the tag depends on it.
  if (if_none_match_matches(if_none_match, etag)) return not_modified(etag);
  return tagged(json_text_response(std::move(body)), etag);
}

Response database_run_read(EventDatabase& database, const std::string& run_id,
                           std::optional<std::uint64_t> after, std::string_view if_none_match) {
  // The incarnation is read from the client's If-None-Match before the query, so the callback can
  // compare it with the current one.
  const std::optional<std::uint64_t> held_incarnation =
      incarnation_named(database.tag(), if_none_match);
  std::string etag;
  bool not_modified_answer = false;
  std::string error;
  TextBuffer json = TextBuffer::for_string();
  // The callback gets the run before its events are read. Returning false ends the read with no
  // events; returning true lets the events, joined by commas, follow the head it writes into json.
  const auto detail = database.run_detail(
      run_id, database.options().max_events, ",", error, after.value_or(0),
      [&](DatabaseRunDetail& found) {
        etag = run_tag(database, found);
        if (if_none_match_matches(if_none_match, etag)) {
          not_modified_answer = true;
          return false;
        }
        // A cursor that came with the tag of another incarnation of this run names other
        // events, though its number may lie within the new count: everything held is sent.
        if (after && held_incarnation && *held_incarnation != found.run.incarnation) {
          found.first = 0;
        }
        // The head goes first, so that the events are written straight after it.
        const DatabaseRun& run = found.run;
        constexpr std::size_t kKeysAndPunctuation = 320;
        json.reserve(kKeysAndPunctuation + run_id.size());
        json.push_back('{');
        append_json_member(json, "run_id", run_id);
        // Every field of kRunFields is written in order, with status inserted after index 0.
        for (std::size_t i = 0; i < kRunFields.size(); ++i) {
          json.push_back(',');
          append_json_member(json, kRunFields[i].name, run.fields[i]);
          if (i == 0) {
            // The answer has the status right after the first field, plan_name.
            json.push_back(',');
            append_json_member(json, "status", run.status);
          }
        }
        json.append(R"(,"events":[)");
        return true;
      },
      &json);
  // A null detail with an error set means the database failed; with no error, the run does not
  // exist and gets a JSON error body.
  if (!detail) {
    if (!error.empty()) return store_unavailable();
    return json_text_response(std::string(kRunNotFoundJson));
  }
  if (not_modified_answer) return not_modified(etag);
  // Without after, the answer is the plain detail; with it, the paging numbers follow the events
  // array.
  if (!after) {
    json.append("]}");
  } else {
    json.append("],");
    append_json_member(json, "first", detail->first);
    json.push_back(',');
    append_json_member(json, "next", detail->run.accepted);
    json.push_back(',');
    // The number of the oldest event still held: with 120 accepted and 100 held, it is 21.
    append_json_member(json, "oldest", detail->run.accepted - detail->held + 1);
    json.push_back(',');
    append_json_member(json, "held", detail->held);
    json.push_back('}');
  }
  return tagged(json_text_response(json.take_string()), etag);
}

Response database_run_download(EventDatabase& database, const std::string& run_id,
                               std::string_view if_none_match) {
  std::string etag;
  bool not_modified_answer = false;
  std::string error;
  auto detail = database.run_detail(
      run_id, database.options().max_events, "\n", error, 0, [&](DatabaseRunDetail& found) {
        etag = run_tag(database, found);
        not_modified_answer = if_none_match_matches(if_none_match, etag);
        return !not_modified_answer;
      });
  if (!detail) {
    if (!error.empty()) return store_unavailable();
    return text_response(404, "run not found");
  }
  if (not_modified_answer) return not_modified(etag);
  std::string body = std::move(detail->events);
  // A trailing newline ends the last line only when some event was written, so a run with no
  // events downloads as an empty body.
  if (detail->events_returned != 0) body += '\n';
  return tagged(download_answer(run_id, std::move(body)), etag);
}

Response database_search(EventDatabase& database, std::string_view target) {
  const std::optional<std::string> asked = query_parameter(target, "q");
  // No text finds nothing; the page asks so to learn whether searching is offered at all.
  if (!asked) return json_text_response(R"({"query":"","results":[],"truncated":false})");
  const std::string& text = *asked;
  std::size_t characters = 0;
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "aé" is three bytes but two
  // characters, so it is refused.
  for (const char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (characters < kMinSearchCharacters) {
    return text_response(400, "search text must hold at least 3 characters");
  }
  std::string error;
  // One more than shown tells whether there were more.
  const auto found = database.search(text, kSearchResultLimit + 1, error);
  if (!found) return store_unavailable();
  const bool truncated = found->size() > kSearchResultLimit;
  const std::size_t shown = std::min<std::size_t>(found->size(), kSearchResultLimit);
  // A capacity estimate: 64 bytes of keys and punctuation per result, plus its id and text.
  std::size_t size = 64 + text.size();
  for (std::size_t i = 0; i < shown; ++i)
    size += 64 + (*found)[i].run_id.size() + (*found)[i].text.size();
  TextBuffer json = TextBuffer::for_string();
  json.reserve(size);
  json.push_back('{');
  append_json_member(json, "query", text);
  json.append(R"(,"results":[)");
  for (std::size_t i = 0; i < shown; ++i) {
    const FoundEvent& event = (*found)[i];
    if (i != 0) json.push_back(',');
    json.push_back('{');
    append_json_member(json, "run_id", event.run_id);
    json.push_back(',');
    append_json_member(json, "number", event.number);
    json.append(R"(,"event":)");
    json.append(event.text);  // canonical text, as stored
    json.push_back('}');
  }
  json.append(truncated ? R"(],"truncated":true})" : R"(],"truncated":false})");
  return json_text_response(json.take_string());
}

namespace {

// "<last_ms>.<the run id in hex>": the last run of a page, where the next page goes on.
std::string history_cursor(const DatabaseRun& run) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string cursor = std::to_string(run.last_seen_ms) + ".";
  // Same form as saved_run_cursor writes: time 42 and id "A" give "42.41".
  for (const char c : run.run_id) {
    cursor += kHex[static_cast<unsigned char>(c) >> 4];
    cursor += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return cursor;
}

// Accepts hex digits of either case, two per byte. An odd digit count, no digits before the dot, a
// bad digit or an out-of-range time gives nullopt.
std::optional<std::pair<std::uint64_t, std::string>> read_history_cursor(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::uint64_t ms = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + dot, ms);
  if (failure != std::errc() || end != text.data() + dot) return std::nullopt;
  const std::string_view hex = text.substr(dot + 1);
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string id;
  id.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [at, bad] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (bad != std::errc() || at != hex.data() + i + 2) return std::nullopt;
    id += static_cast<char>(value);
  }
  return std::make_pair(ms, std::move(id));
}

// A missing, empty, zero or non-numeric value, or one with trailing characters, falls back to
// kDefaultHistoryPage, and the result is capped at kMaxHistoryPage. Example: "0" or "5x" gives the
// default.
std::uint64_t history_limit(const std::optional<std::string>& text) {
  std::uint64_t limit = kDefaultHistoryPage;
  if (text && !text->empty()) {
    std::uint64_t value = 0;
    const auto [end, failure] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (failure == std::errc() && end == text->data() + text->size() && value > 0) limit = value;
  }
  return std::min<std::uint64_t>(limit, kMaxHistoryPage);
}

}  // namespace

Response database_history(EventDatabase& database, std::string_view target) {
  HistoryQuery query;
  // Skips the max_runs most recent runs, which the run list already shows.
  query.skip = database.options().max_runs;
  query.prefix = query_parameter(target, "q").value_or(std::string());
  query.status = query_parameter(target, "status").value_or(std::string());
  const std::string cursor = query_parameter(target, "cursor").value_or(std::string());
  if (!cursor.empty()) {
    query.after = read_history_cursor(cursor);
    if (!query.after) return text_response(400, "invalid cursor");
  }
  const std::uint64_t limit = history_limit(query_parameter(target, "limit"));
  // One more than shown tells whether a next page exists.
  query.limit = limit + 1;
  std::string error;
  const auto runs = database.history(query, error);
  if (!runs) return store_unavailable();
  const std::size_t shown = std::min<std::size_t>(runs->size(), limit);
  // A next cursor is made only when the extra run came back. It names the last run shown, so the
  // next page starts right after it.
  const std::string next = runs->size() > limit ? history_cursor((*runs)[shown - 1]) : "";
  // Looked up once, on the first call, and reused by later calls.
  static const std::size_t kPlanName = field_index("plan_name");
  HistoryPageWriter page(shown);
  for (std::size_t i = 0; i < shown; ++i) {
    const DatabaseRun& run = (*runs)[i];
    page.add(run.run_id, run.fields[kPlanName], run.status, run.accepted, run.first_seen_ms,
             run.last_seen_ms);
  }
  // The second argument is the "indexing" flag, which is always false here.
  return page.finish(next, false);
}

}  // namespace torvesk
