// Decompression of gzip bodies: members must pay for themselves in output.
#include "gate/gzip_body.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace torvesk {
namespace {

std::string members(std::size_t count, const std::string& each) {
  const std::string member = deflate_gzip(each);
  std::string body;
  for (std::size_t i = 0; i < count; ++i) body += member;
  return body;
}

TEST(InflateGzip, MembersMustBringOutputInProportion) {
  constexpr std::uint64_t kLimit = 8 * 1024 * 1024;
  const std::string line(kMinGzipMemberOutputBytes, 'x');
  const std::string short_line(kMinGzipMemberOutputBytes / 2, 'x');
  struct Case {
    const char* name;
    std::string body;
    InflateResult result;
    std::size_t output_bytes;  // checked for kOk
  };
  const std::vector<Case> cases = {
      {"one member", members(1, line), InflateResult::kOk, line.size()},
      {"the free members, all empty", members(kFreeGzipMembers, ""), InflateResult::kOk, 0},
      {"one empty member more", members(kFreeGzipMembers + 1, ""), InflateResult::kOutOfProportion,
       0},
      {"a member per line of the minimum size", members(1000, line), InflateResult::kOk,
       1000 * line.size()},
      {"a member per line of half the minimum", members(1000, short_line),
       InflateResult::kOutOfProportion, 0},
      // What one client sent: a whole body of empty members.
      {"8 MiB of empty members", members(kLimit / deflate_gzip("").size(), ""),
       InflateResult::kOutOfProportion, 0},
      {"empty members after a large one",
       deflate_gzip(std::string(64 * 1024, 'x')) + members(500, ""), InflateResult::kOk, 64 * 1024},
      {"empty members beyond what a large one pays for",
       deflate_gzip(std::string(64 * 1024, 'x')) + members(2000, ""),
       InflateResult::kOutOfProportion, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(inflate_gzip(c.body, kLimit, out), c.result);
    if (c.result == InflateResult::kOk) {
      EXPECT_EQ(out.size(), c.output_bytes);
    }
  }
}

TEST(InflateGzip, OutputIsTheMembersInOrderAndStopsAtTheLimit) {
  std::string out;
  EXPECT_EQ(inflate_gzip(deflate_gzip("first\n") + deflate_gzip("second\n"), 100, out),
            InflateResult::kOk);
  EXPECT_EQ(out, "first\nsecond\n");
  EXPECT_EQ(inflate_gzip(deflate_gzip(std::string(3 << 20, 'x')), 2 << 20, out),
            InflateResult::kTooLarge);
  EXPECT_LE(out.size(), (2u << 20) + 1);
  EXPECT_EQ(inflate_gzip("", 100, out), InflateResult::kOk);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace torvesk
