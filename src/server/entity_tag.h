// Conditional reads: answers tagged with an entity tag, and the If-None-Match test that lets a
// client that already holds the current answer get a 304 with no body instead.
#pragma once

#include <cstddef>
#include <string_view>

#include "server/response.h"

namespace torvesk {

// Whether an If-None-Match value names `etag` (a strong tag, quotes included): a comma list of
// entity tags compared weakly (a "W/" prefix is ignored on either side), or "*". An empty or
// unreadable value names nothing; unreadable members of the list are passed over.
bool if_none_match_matches(std::string_view if_none_match, std::string_view etag);

// 304 with the ETag alone: no body, no Content-Type.
Response not_modified(std::string_view etag);

// One member of an If-None-Match list, read from position `i` on.
struct IfNoneMatchMember {
  bool star = false;     // the member is "*"
  std::string_view tag;  // a readable tag, quotes included, without its "W/"; else empty
  std::size_t end = 0;   // the position of the comma after it, or the list's size
};
IfNoneMatchMember read_if_none_match_member(std::string_view list, std::size_t i);

// Calls on_tag(tag) with each readable entity tag of an If-None-Match value, in order, quotes
// included and a "W/" prefix removed.
template <class OnTag>
void for_each_entity_tag(std::string_view if_none_match, OnTag&& on_tag) {
  std::size_t i = 0;
  while (i < if_none_match.size()) {
    const IfNoneMatchMember member = read_if_none_match_member(if_none_match, i);
    if (!member.tag.empty()) on_tag(member.tag);
    i = member.end + 1;
  }
}

}  // namespace torvesk
