// If-None-Match against the current entity tag, and the 304 that answers a match.
#include "server/entity_tag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvesk {
namespace {

TEST(IfNoneMatch, ListsWeakTagsAndTheStar) {
  const std::string etag = R"("abc-r1-5")";
  struct Case {
    std::string header;
    bool matches;
  };
  const std::vector<Case> cases = {
      {R"("abc-r1-5")", true},
      {R"(W/"abc-r1-5")", true},
      {R"("x", "abc-r1-5")", true},
      {R"("x",W/"abc-r1-5" , "y")", true},
      {"*", true},
      {" * ", true},
      {R"("x", *)", true},
      {R"("a,b", "abc-r1-5")", true},  // a comma inside a tag does not split it
      {"", false},
      {R"("abc-r1-4")", false},
      {R"("ABC-r1-5")", false},
      {R"(abc-r1-5)", false},      // no quotes
      {R"("abc-r1-5)", false},     // unclosed
      {R"("abc-r1-5"x)", false},   // trailing bytes
      {R"(w/"abc-r1-5")", false},  // the prefix is case-sensitive
      {R"("abc-r1-5 ")", false},
      {R"("x,abc-r1-5")", false},  // part of another tag
      {"*x", false},
      {R"(junk, "abc-r1-5")", true},  // an unreadable member is passed over
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(if_none_match_matches(c.header, etag), c.matches);
  }
}

TEST(IfNoneMatch, EachTagOfTheListInOrder) {
  std::vector<std::string> tags;
  for_each_entity_tag(R"( "a", W/"b,c" ,*, junk, "d"x, "e")",
                      [&](std::string_view tag) { tags.emplace_back(tag); });
  EXPECT_EQ(tags, (std::vector<std::string>{R"("a")", R"("b,c")", R"("e")"}));
}

TEST(NotModified, CarriesTheTagAloneAndNoBody) {
  const Response response = not_modified(R"("t")");
  EXPECT_EQ(response.status, 304);
  EXPECT_EQ(response.headers,
            (std::vector<std::pair<std::string, std::string>>{{"ETag", R"("t")"}}));
  EXPECT_TRUE(response.body.empty());
}

}  // namespace
}  // namespace torvesk
