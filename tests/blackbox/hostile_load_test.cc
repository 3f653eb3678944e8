// Loads that one party could use to stop the monitor for everyone else, each from its own loopback
// address: the party is refused or made to wait, the others are served.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/monitor_process.h"

namespace torvesk::testing {
namespace {

const std::string kEvent = "{\"type\":\"NodeLog\",\"run_id\":\"r\",\"ts\":1}\n";

// An empty gzip member: header, an empty final block, a zero check value and length.
const std::string kEmptyGzipMember(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00",
    20);

// A body of empty gzip members is refused as unreadable, and charged as what it took on the wire:
// a second one goes over the budget. Another address keeps its own budget.
TEST(HostileLoad, EmptyGzipMembersAreRefusedAndCharged) {
  MonitorOptions options;
  options.env = {{"MONITOR_RATE_BYTES_PER_MIN", "1000"}};
  MonitorProcess monitor(options);
  ASSERT_TRUE(monitor.started());
  std::string body;
  for (int i = 0; i < 40; ++i) body += kEmptyGzipMember;  // 800 bytes, nothing inside
  const std::vector<std::pair<std::string, std::string>> gzip = {{"Content-Encoding", "gzip"}};
  struct Step {
    const char* name;
    int status;
  };
  for (const Step& step : {Step{"first body", 400}, Step{"second body, over the budget", 429}}) {
    SCOPED_TRACE(step.name);
    const auto answer = ingest(monitor, body, gzip);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, step.status);
  }
  Connection other(monitor.address(), monitor.port(), "127.0.0.2");
  ASSERT_TRUE(other.send(request_text(monitor, "POST", "/ingest",
                                      {{"Content-Type", "application/x-ndjson"}}, kEvent)));
  const auto served = other.read_response(10s);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

}  // namespace
}  // namespace torvesk::testing
