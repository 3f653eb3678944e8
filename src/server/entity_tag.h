// Conditional reads: answers tagged with an entity tag, and the If-None-Match test that lets a
// client that already holds the current answer get a 304 with no body instead.
#pragma once

#include <string_view>

#include "server/response.h"

namespace torvesk {

// Whether an If-None-Match value names `etag` (a strong tag, quotes included): a comma list of
// entity tags compared weakly (a "W/" prefix is ignored on either side), or "*". An empty or
// unreadable value names nothing; unreadable members of the list are passed over.
bool if_none_match_matches(std::string_view if_none_match, std::string_view etag);

// 304 with the ETag alone: no body, no Content-Type.
Response not_modified(std::string_view etag);

}  // namespace torvesk
