/*
 * Keeps an in-memory index of run summaries, ordered newest first by last-seen time with ties
 * broken by run id, and serves it in filtered pages that resume from a text cursor. Each summary
 * lives once in a map keyed by time and id. A hash map from run id to that map's node gives lookup
 * by id, and every change updates both maps under one mutex. Entries store the status as a small
 * position, and store the file name only when it differs from the run's default file; summary_of
 * rebuilds the full summary when a page is read.
 */
#include "store/saved_runs.h"

#include <array>
#include <charconv>
#include <functional>
#include <utility>

#include "store/log_files.h"

namespace torvesk {
namespace {

// A run's status is one of few texts: the index keeps its position here instead of a string.
constexpr std::array<std::string_view, 4> kStatuses = {"running", "completed", "failed", ""};

// Maps a status text to its position in kStatuses, searching only the three named entries:
// "failed" gives 2, and any other text, such as "paused", gives 3, the last position.
std::uint8_t status_code(std::string_view status) {
  for (std::size_t i = 0; i + 1 < kStatuses.size(); ++i) {
    if (kStatuses[i] == status) return static_cast<std::uint8_t>(i);
  }
  return kStatuses.size() - 1;
}

std::uint64_t file_hash(std::string_view file_name) {
  return std::hash<std::string_view>{}(file_name);
}

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The time and run id a cursor names; nullopt when it does not parse.
std::optional<std::pair<std::uint64_t, std::string>> parse_cursor(std::string_view cursor) {
  const std::size_t dot = cursor.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::uint64_t last_ms = 0;
  const auto [end, error] = std::from_chars(cursor.data(), cursor.data() + dot, last_ms);
  if (error != std::errc() || end != cursor.data() + dot) return std::nullopt;
  const std::string_view hex = cursor.substr(dot + 1);
  // Each byte of the id is two hex digits, so an odd count cannot be decoded; an empty hex part
  // gives an empty run id. Example: "1700.6162" gives time 1700 and id "ab".
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string run_id;
  run_id.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_value(hex[i]);
    const int low = hex_value(hex[i + 1]);
    // Only lowercase digits are accepted, as saved_run_cursor writes them; an uppercase letter
    // makes the whole cursor invalid.
    if (high < 0 || low < 0) return std::nullopt;
    run_id.push_back(static_cast<char>(high * 16 + low));
  }
  return std::make_pair(last_ms, std::move(run_id));
}

}  // namespace

SavedRunSummary summarize_run(std::string_view run_id, const Run& run, std::string file_name) {
  SavedRunSummary summary;
  summary.run_id = std::string(run_id);
  summary.plan_name = run.plan_name;
  summary.status = run.status;
  summary.file_name = std::move(file_name);
  summary.events = run.fingerprints.size();
  summary.first_ms = run.first_seen_ms;
  summary.last_ms = run.last_seen_ms;
  return summary;
}

// Example: last_ms 42 and run id "A" give "42.41". Each byte is cast to unsigned first so that a
// high byte's shift and mask index kHexDigits within 0..15.
std::string saved_run_cursor(std::uint64_t last_ms, std::string_view run_id) {
  std::string cursor = std::to_string(last_ms);
  cursor.reserve(cursor.size() + 1 + 2 * run_id.size());
  cursor.push_back('.');
  for (const char c : run_id) {
    const auto byte = static_cast<unsigned char>(c);
    cursor.push_back(kHexDigits[byte >> 4]);
    cursor.push_back(kHexDigits[byte & 15]);
  }
  return cursor;
}

// The entry is built before the lock is taken. The file name is kept only when it differs from
// run_file_name of the id; otherwise the null pointer stands for that default.
void SavedRunIndex::add(SavedRunSummary summary, bool replace) {
  Entry entry;
  entry.plan_name = std::move(summary.plan_name);
  entry.file_hash = file_hash(summary.file_name);
  if (summary.file_name != run_file_name(summary.run_id)) {
    entry.file_name = std::make_unique<const std::string>(std::move(summary.file_name));
  }
  entry.events = summary.events;
  entry.first_ms = summary.first_ms;
  entry.status = status_code(summary.status);

  MutexLock lock(mutex_);
  if (!replace && by_id_.contains(summary.run_id)) return;
  // The old entry must go first: its key holds the old last_ms, so the new entry would otherwise
  // sit beside it in by_time_, and emplace into by_id_ would keep pointing at the old node.
  remove_locked(summary.run_id);
  const auto [it, added] =
      by_time_.emplace(Key{summary.last_ms, std::move(summary.run_id)}, std::move(entry));
  // by_id_'s key is a view of the run id stored inside the node just made, so it stays valid until
  // that node is erased.
  if (added) by_id_.emplace(it->first.run_id, it);
}

void SavedRunIndex::remove(std::string_view run_id) {
  MutexLock lock(mutex_);
  remove_locked(run_id);
}

// Caller holds mutex_. An unknown id is ignored. The by_id_ entry is erased before the by_time_
// node that its key views into.
void SavedRunIndex::remove_locked(std::string_view run_id) {
  const auto found = by_id_.find(run_id);
  if (found == by_id_.end()) return;
  const ByTime::iterator it = found->second;
  by_id_.erase(found);
  by_time_.erase(it);
}

std::string SavedRunIndex::file_name_of(const ByTime::value_type& entry) {
  return entry.second.file_name ? *entry.second.file_name : run_file_name(entry.first.run_id);
}

void SavedRunIndex::forget(std::string_view file_name) {
  const std::uint64_t hash = file_hash(file_name);
  MutexLock lock(mutex_);
  // One comparison of numbers per run: deleting a file is rare next to listing and adding.
  for (auto it = by_time_.begin(); it != by_time_.end();) {
    // The hash only screens: a match is confirmed by comparing the full names, so a hash collision
    // does not remove another file's runs.
    if (it->second.file_hash == hash && file_name_of(*it) == file_name) {
      by_id_.erase(it->first.run_id);
      it = by_time_.erase(it);
    } else {
      ++it;
    }
  }
}

bool SavedRunIndex::contains(std::string_view run_id) const {
  MutexLock lock(mutex_);
  return by_id_.contains(run_id);
}

std::optional<std::string> SavedRunIndex::file_of(std::string_view run_id) const {
  MutexLock lock(mutex_);
  const auto found = by_id_.find(run_id);
  if (found == by_id_.end()) return std::nullopt;
  return file_name_of(*found->second);
}

// Turns the status position back into text through kStatuses, and takes last_ms from the key,
// since Entry does not store it.
SavedRunSummary SavedRunIndex::summary_of(const ByTime::value_type& entry) const {
  SavedRunSummary summary;
  summary.run_id = entry.first.run_id;
  summary.plan_name = entry.second.plan_name;
  summary.status = std::string(kStatuses[entry.second.status]);
  summary.file_name = file_name_of(entry);
  summary.events = entry.second.events;
  summary.first_ms = entry.second.first_ms;
  summary.last_ms = entry.first.last_ms;
  return summary;
}

std::optional<SavedRunPage> SavedRunIndex::page(const SavedRunQuery& query) const {
  std::optional<std::pair<std::uint64_t, std::string>> after;
  if (!query.cursor.empty()) {
    after = parse_cursor(query.cursor);
    if (!after) return std::nullopt;
  }
  SavedRunPage page;
  MutexLock lock(mutex_);
  // upper_bound under Order gives the first run strictly after the cursor's position. The run the
  // cursor names is therefore not repeated, and the cursor still works if that run has since been
  // removed.
  auto it =
      after ? by_time_.upper_bound(Key{after->first, std::move(after->second)}) : by_time_.begin();
  // The whole index is looked at in the worst case (a filter that matches nothing): a comparison
  // or two per run, under this lock only.
  for (; it != by_time_.end(); ++it) {
    const std::string& run_id = it->first.run_id;
    const Entry& entry = it->second;
    // An empty status matches every run, while a status not among kStatuses matches no run.
    if (!query.status.empty() && kStatuses[entry.status] != query.status) continue;
    if (!query.prefix.empty() && !run_id.starts_with(query.prefix) &&
        !entry.plan_name.starts_with(query.prefix)) {
      continue;
    }
    // The page counts as full only once a further matching run is found, so next_cursor is set
    // just when another page exists. Example: with limit 2 and matches A, B and C, A and B are
    // added, and C makes the cursor from B.
    if (page.runs.size() == query.limit) {
      const SavedRunSummary& last = page.runs.back();
      page.next_cursor = saved_run_cursor(last.last_ms, last.run_id);
      break;
    }
    page.runs.push_back(summary_of(*it));
  }
  return page;
}

std::size_t SavedRunIndex::size() const {
  MutexLock lock(mutex_);
  return by_time_.size();
}

}  // namespace torvesk
