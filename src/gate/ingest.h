// POST /ingest: the HTTP side of a runner's push.
#pragma once

#include <optional>

#include "gate/server_state.h"
#include "server/request.h"
#include "server/response.h"

namespace torvesk {

Response handle_ingest(Request& request, ServerState& state,
                       const std::optional<IpAddress>& client);

// The checks of a push that need no body, in the order handle_ingest makes them: a browser's
// Origin, the token, the media type, the content coding, the declared size, and a declared size
// that the client's byte budget cannot admit any more. The refusal, or nullopt. The HTTP layer
// runs them when the head arrives, so that a refused client never sends its body.
std::optional<Response> ingest_head_refusal(const Request& request, ServerState& state,
                                            const std::optional<IpAddress>& client);

}  // namespace torvesk
