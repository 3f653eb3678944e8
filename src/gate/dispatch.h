// The one entry point of every request: read gate for GET, then routing by method and path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gate/server_state.h"
#include "server/request.h"
#include "server/response.h"

namespace torvesk {

Response handle_request(Request& request, ServerState& state);

// What handle_request would refuse on the request's head alone, before its body is read: for a
// push, the checks of ingest_head_refusal; nothing for other requests, whose handlers never read
// a body. Counts a refused push as handle_request does. For the HTTP layer's HeadCheck.
std::optional<Response> check_head(const Request& request, ServerState& state);

// Percent-decodes a run id path segment; the raw segment when the decoded bytes are not UTF-8.
std::string decode_run_id(std::string_view segment);

// The cursor of an incremental read: the first "after" parameter of the request-target's query.
struct AfterCursor {
  enum class State : std::uint8_t {
    absent,     // no such parameter: the answers stay those without it
    malformed,  // not 1 to 20 ASCII digits, or above 2^64-1
    given,
  };
  State state = State::absent;
  std::uint64_t value = 0;
};
AfterCursor after_cursor(std::string_view target);

}  // namespace torvesk
