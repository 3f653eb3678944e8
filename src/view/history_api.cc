#include "view/history_api.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "store/json.h"

namespace torvesk {
namespace {

// Pages fetched again when runs of a page turned out to be held in memory once more: the index
// learns of it only after the batch that took them back, so a page may list a few of them.
constexpr int kMaxHistoryRounds = 4;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::size_t parse_limit(const std::optional<std::string>& text) {
  std::uint64_t limit = kDefaultHistoryPage;
  if (text && !text->empty()) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error == std::errc() && end == text->data() + text->size() && value > 0) limit = value;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit, kMaxHistoryPage));
}

}  // namespace

std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  // A fragment never reaches a server, but a raw client may send one: it is no parameter.
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    if (percent_decoded(pair.substr(0, equals)) == name) {
      return equals == std::string_view::npos ? std::string()
                                              : percent_decoded(pair.substr(equals + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

HistoryPageWriter::HistoryPageWriter(std::size_t runs) {
  constexpr std::size_t kSummaryBytes = 160;  // keys, figures and typical texts of one run
  json_.reserve(64 + runs * kSummaryBytes);
  json_.append(R"({"runs":[)");
}

void HistoryPageWriter::add(std::string_view run_id, std::string_view plan_name,
                            std::string_view status, std::uint64_t events, std::uint64_t first_ms,
                            std::uint64_t last_ms) {
  if (!empty_) json_.push_back(',');
  empty_ = false;
  json_.push_back('{');
  append_json_member(json_, "run_id", run_id);
  json_.push_back(',');
  append_json_member(json_, "plan_name", plan_name);
  json_.push_back(',');
  append_json_member(json_, "status", status);
  json_.push_back(',');
  append_json_member(json_, "events", events);
  json_.push_back(',');
  append_json_member(json_, "first_ms", first_ms);
  json_.push_back(',');
  append_json_member(json_, "last_ms", last_ms);
  json_.push_back('}');
}

Response HistoryPageWriter::finish(std::string_view next, bool indexing) {
  json_.append("],");
  append_json_member(json_, "next", next);
  json_.append(indexing ? R"(,"indexing":true})" : R"(,"indexing":false})");
  return json_text_response(json_.take_string());
}

Response history_answer(const SavedRuns& saved, RunStore& store, std::string_view target) {
  SavedRunQuery query;
  query.prefix = query_parameter(target, "q").value_or(std::string());
  query.status = query_parameter(target, "status").value_or(std::string());
  query.cursor = query_parameter(target, "cursor").value_or(std::string());
  query.limit = parse_limit(query_parameter(target, "limit"));

  const std::size_t wanted = query.limit;
  std::vector<SavedRunSummary> runs;
  std::string next;
  for (int round = 0; round < kMaxHistoryRounds; ++round) {
    std::optional<SavedRunPage> page = saved.index().page(query);
    if (!page) return text_response(400, "invalid cursor");
    // Runs that memory holds again are listed by /api/runs, not here.
    store.read([&](const RunMap& held) {
      std::erase_if(page->runs, [&](const SavedRunSummary& run) {
        return held.find(run.run_id) != held.end();
      });
    });
    for (SavedRunSummary& run : page->runs) runs.push_back(std::move(run));
    next = std::move(page->next_cursor);
    if (runs.size() >= wanted || next.empty()) break;
    query.cursor = next;
    query.limit = wanted - runs.size();
  }

  HistoryPageWriter page(runs.size());
  for (const SavedRunSummary& run : runs) {
    page.add(run.run_id, run.plan_name, run.status, run.events, run.first_ms, run.last_ms);
  }
  return page.finish(next, saved.indexing());
}

}  // namespace torvesk
