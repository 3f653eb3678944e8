// The one entry point of every request: read gate for GET, then routing by method and path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gate/server_state.h"
#include "server/request.h"
#include "server/response.h"

namespace torvesk {

Response handle_request(Request& request, ServerState& state);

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
