// Conditional reads: answers tagged with an entity tag, and the If-None-Match test that lets a
// client that already holds the current answer get a 304 with no body instead.
#pragma once

#include <string_view>

#include "server/response.h"

namespace torvesk {

// Calls on_tag(tag) with each entity tag of an If-None-Match value, in order, as sent: quotes
// included, a "W/" prefix removed. "*" and unreadable members are passed over.
template <class OnTag>
void for_each_entity_tag(std::string_view if_none_match, OnTag&& on_tag);

// Whether an If-None-Match value names `etag` (a strong tag, quotes included): a comma list of
// entity tags compared weakly (a "W/" prefix is ignored on either side), or "*". An empty or
// unreadable value names nothing; unreadable members of the list are passed over.
bool if_none_match_matches(std::string_view if_none_match, std::string_view etag);

// 304 with the ETag alone: no body, no Content-Type.
Response not_modified(std::string_view etag);

namespace entity_tag_detail {

inline bool is_optional_white_space(char c) { return c == ' ' || c == '\t'; }

// Where the member that starts at `i` ends (at a comma or the end), and whether it is "*" or a
// readable tag, which `tag` then holds.
struct Member {
  bool star = false;
  std::string_view tag;
  std::size_t end = 0;
};
Member read_member(std::string_view list, std::size_t i);

}  // namespace entity_tag_detail

template <class OnTag>
void for_each_entity_tag(std::string_view if_none_match, OnTag&& on_tag) {
  std::size_t i = 0;
  while (i < if_none_match.size()) {
    const entity_tag_detail::Member member = entity_tag_detail::read_member(if_none_match, i);
    if (!member.tag.empty()) on_tag(member.tag);
    i = member.end + 1;
  }
}

}  // namespace torvesk
