// The saved runs that memory does not hold, listed page by page: GET /api/history.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/response.h"
#include "store/disk_runs.h"
#include "store/run_store.h"

namespace torvesk {

// Runs in one page when the request names no limit, and the most it may ask for: a page is built
// under the index's lock.
inline constexpr std::size_t kDefaultHistoryPage = 50;
inline constexpr std::size_t kMaxHistoryPage = 500;

// The value of the query parameter `name` in the request-target, percent-decoded ("+" is a
// space); nullopt when absent.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

// `target` is the whole request-target; its query may hold q (prefix of the run id or the plan
// name), status, cursor and limit.
Response history_answer(const SavedRuns& saved, RunStore& store, std::string_view target);

}  // namespace torvesk
