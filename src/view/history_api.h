// The saved runs that memory does not hold, listed page by page: GET /api/history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/response.h"
#include "store/disk_runs.h"
#include "store/json.h"
#include "store/run_store.h"

namespace torvesk {

// Runs in one page when the request names no limit, and the most it may ask for: a page is built
// under the index's lock.
inline constexpr std::size_t kDefaultHistoryPage = 50;
inline constexpr std::size_t kMaxHistoryPage = 500;

// The value of the query parameter `name` in the request-target, percent-decoded ("+" is a
// space); nullopt when absent.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

// The answer of one history page, written run by run, newest first; the saved runs of the data
// folder and the database's runs list alike.
class HistoryPageWriter {
 public:
  explicit HistoryPageWriter(std::size_t runs);
  void add(std::string_view run_id, std::string_view plan_name, std::string_view status,
           std::uint64_t events, std::uint64_t first_ms, std::uint64_t last_ms);
  // `next`: the cursor of the following page, "" on the last one; `indexing`: while the index of
  // the saved runs is still being built, so that a page may miss some.
  Response finish(std::string_view next, bool indexing);

 private:
  TextBuffer json_ = TextBuffer::for_string();
  bool empty_ = true;
};

// `target` is the whole request-target; its query may hold q (prefix of the run id or the plan
// name), status, cursor and limit.
Response history_answer(const SavedRuns& saved, RunStore& store, std::string_view target);

}  // namespace torvesk
