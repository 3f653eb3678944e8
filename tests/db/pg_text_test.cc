// The database module's pure pieces: COPY's text escaping, the shown name of a target, reading a
// connection string, and the retention cutoff.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "db/database_retention.h"
#include "db/pg.h"

namespace torvesk {
namespace {

TEST(CopyField, EscapesWhatCopySplitsOrReadsAsEscapes) {
  struct Case {
    const char* name;
    std::string value;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"plain", "abc", "abc"},
      {"empty", "", ""},
      {"backslash", "a\\b", "a\\\\b"},
      {"tab, line feed, carriage return", "a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"end marker", "\\.", "\\\\."},
      {"quotes and sql", "x'); DROP TABLE events; --", "x'); DROP TABLE events; --"},
      {"utf-8", "\xC3\xA7\xE2\x82\xAC", "\xC3\xA7\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "|";
    append_copy_field(out, c.value);
    EXPECT_EQ(out, "|" + c.field);
  }
  std::string number;
  append_copy_field(number, std::int64_t{-4979512378992992328});
  EXPECT_EQ(number, "-4979512378992992328");
}

TEST(DatabaseTarget, ShownWithoutThePassword) {
  struct Case {
    const char* name;
    std::string conninfo;
    std::string shown;  // empty: not readable
  };
  const std::vector<Case> cases = {
      {"uri", "postgresql://mon:s3cret@db.example:6432/events",
       "postgresql://mon@db.example:6432/events"},
      {"key words", "host=10.0.0.5 port=5433 user=mon password=s3cret dbname=events",
       "postgresql://mon@10.0.0.5:5433/events"},
      {"ipv6 host", "postgresql://[::1]/events", "postgresql://[::1]/events"},
      {"only a database", "dbname=events", "postgresql:///events"},
      {"not key words", "not a connection string", ""},
      {"bad escape", "postgresql://mon:%zz@db/events", ""},
      {"unknown option", "postgresql://db/events?colour=blue", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const std::optional<DatabaseTarget> target = parse_database_target(c.conninfo, error);
    if (c.shown.empty()) {
      EXPECT_FALSE(target);
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
    } else {
      ASSERT_TRUE(target) << error;
      EXPECT_EQ(target->display, c.shown);
      EXPECT_EQ(target->conninfo, c.conninfo);
    }
  }
}

TEST(DatabaseRetention, CutoffKeepsTheDaysAndAlwaysTheLastHour) {
  constexpr std::uint64_t kDay = 24 * 60 * 60 * 1000;
  constexpr std::uint64_t kNow = 1700000000000;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t now;
    std::uint64_t days;
    std::uint64_t cutoff;
  };
  const std::vector<Case> cases = {
      {"two days", kNow, 2, kNow - 2 * kDay},
      {"zero days keeps the last hour", kNow, 0, kNow - kDatabaseRetentionRecentMs},
      {"more days than time since 1970", kNow, 100000, 0},
      {"days that overflow milliseconds", kNow, kMax, 0},
      {"a clock before 1970 plus an hour", 1000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(database_retention_cutoff_ms(c.now, c.days), c.cutoff);
  }
}

}  // namespace
}  // namespace torvesk
