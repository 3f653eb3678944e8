#include "server/entity_tag.h"

namespace torvesk {
namespace {

bool is_optional_white_space(char c) { return c == ' ' || c == '\t'; }

std::string_view without_weak_prefix(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

}  // namespace

bool if_none_match_matches(std::string_view if_none_match, std::string_view etag) {
  const std::string_view wanted = without_weak_prefix(etag);
  std::size_t i = 0;
  const std::size_t size = if_none_match.size();
  while (i < size) {
    while (i < size && (is_optional_white_space(if_none_match[i]) || if_none_match[i] == ',')) {
      ++i;
    }
    if (i == size) break;
    if (if_none_match[i] == '*') {
      std::size_t after = i + 1;
      while (after < size && is_optional_white_space(if_none_match[after])) ++after;
      if (after == size || if_none_match[after] == ',') return true;
    }
    // One member: [W/]"opaque". A quoted part may hold commas, so it is read to its closing
    // quote before the next member is looked for.
    std::size_t begin = i;
    if (if_none_match.substr(i).starts_with("W/")) begin += 2;
    std::size_t end = begin;
    if (begin < size && if_none_match[begin] == '"') {
      const std::size_t closing = if_none_match.find('"', begin + 1);
      if (closing != std::string_view::npos) {
        end = closing + 1;
        std::size_t after = end;
        while (after < size && is_optional_white_space(if_none_match[after])) ++after;
        if ((after == size || if_none_match[after] == ',') &&
            if_none_match.substr(begin, end - begin) == wanted) {
          return true;
        }
      }
    }
    // On to the next comma: what is left of this member is not an entity tag.
    const std::size_t comma = if_none_match.find(',', end);
    if (comma == std::string_view::npos) break;
    i = comma + 1;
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
