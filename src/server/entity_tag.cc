#include "server/entity_tag.h"

namespace torvesk {
namespace {

bool is_optional_white_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

IfNoneMatchMember read_if_none_match_member(std::string_view list, std::size_t i) {
  const std::size_t size = list.size();
  IfNoneMatchMember member;
  while (i < size && is_optional_white_space(list[i])) ++i;
  // Past the member's last byte: white space, then a comma or the end, or else it is unreadable.
  const auto ends_at = [&](std::size_t after) {
    while (after < size && is_optional_white_space(list[after])) ++after;
    return after == size || list[after] == ',';
  };
  std::size_t end = i;
  if (i < size && list[i] == '*') {
    end = i + 1;
    member.star = ends_at(end);
  } else {
    std::size_t begin = i;
    if (list.substr(i).starts_with("W/")) begin += 2;
    // A quoted tag may hold commas: it is read to its closing quote before the comma is looked
    // for.
    if (begin < size && list[begin] == '"') {
      const std::size_t closing = list.find('"', begin + 1);
      if (closing != std::string_view::npos) {
        end = closing + 1;
        if (ends_at(end)) member.tag = list.substr(begin, end - begin);
      }
    }
  }
  const std::size_t comma = list.find(',', end);
  member.end = comma == std::string_view::npos ? size : comma;
  return member;
}

bool if_none_match_matches(std::string_view if_none_match, std::string_view etag) {
  const std::string_view wanted = etag.starts_with("W/") ? etag.substr(2) : etag;
  std::size_t i = 0;
  while (i < if_none_match.size()) {
    const IfNoneMatchMember member = read_if_none_match_member(if_none_match, i);
    if (member.star || (!member.tag.empty() && member.tag == wanted)) return true;
    i = member.end + 1;
  }
  return false;
}

Response not_modified(std::string_view etag) {
  Response response;
  response.status = 304;
  add_header(response, "ETag", etag);
  return response;
}

}  // namespace torvesk
