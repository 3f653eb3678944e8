// Loads that one party could use to stop the monitor for everyone else, each from its own loopback
// address: the party is refused or made to wait, the others are served.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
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

// One Host, strictly: HTTP/1.1 without one or any request with two is refused and its connection
// closed, so the local-Host rule never has to choose; HTTP/1.0 may leave it out and then meets that
// rule as a request with no local Host.
TEST(HostileLoad, ARequestNamesExactlyOneHost) {
  MonitorProcess monitor;
  ASSERT_TRUE(monitor.started());
  const std::string local = "Host: 127.0.0.1:" + std::to_string(monitor.port()) + "\r\n";
  const std::string ndjson =
      "Content-Type: application/x-ndjson\r\nContent-Length: " + std::to_string(kEvent.size()) +
      "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1, one Host", "GET /api/runs HTTP/1.1\r\n" + local + "\r\n", 200, false},
      {"HTTP/1.1, no Host", "GET /api/runs HTTP/1.1\r\n\r\n", 400, true},
      {"HTTP/1.1 push, no Host", "POST /ingest HTTP/1.1\r\n" + ndjson + "\r\n" + kEvent, 400, true},
      {"HTTP/1.1, a local Host then another",
       "GET /api/runs HTTP/1.1\r\n" + local + "Host: evil.example\r\n\r\n", 400, true},
      {"HTTP/1.1, another Host then a local one",
       "GET /api/runs HTTP/1.1\r\nhost: evil.example\r\n" + local + "\r\n", 400, true},
      {"HTTP/1.1, the same Host twice", "GET /api/runs HTTP/1.1\r\n" + local + local + "\r\n", 400,
       true},
      {"HTTP/1.0, no Host", "GET /api/runs HTTP/1.0\r\n\r\n", 403, true},
      {"HTTP/1.0 push, no Host", "POST /ingest HTTP/1.0\r\n" + ndjson + "\r\n" + kEvent, 200, true},
      {"HTTP/1.0, two Hosts", "GET /api/runs HTTP/1.0\r\n" + local + local + "\r\n", 400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(monitor.address(), monitor.port());
    ASSERT_TRUE(connection.send(c.request));
    const auto answer = connection.read_response(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(answer->body, "bad request");
    } else if (c.status == 403) {
      EXPECT_EQ(answer->body, "forbidden host");
    }
    if (c.closed) {
      EXPECT_TRUE(connection.closed_cleanly(5s));
    } else {
      EXPECT_TRUE(connection.stays_silent(100ms));
    }
  }
}

// Pushes that promise a body and send nothing, with and without waiting for "100 Continue", and
// one that stops half-way: their bodies are read by the HTTP layer, never by a worker, so with a
// single worker a push and a read from another address are served meanwhile. Each silent push is
// answered once its body has stalled.
TEST(HostileLoad, BodiesThatNeverComeHoldNoWorker) {
  MonitorOptions options;
  options.env = {{"MONITOR_WORKERS", "1"}};
  MonitorProcess monitor(options);
  ASSERT_TRUE(monitor.started());
  const std::vector<std::pair<std::string, std::string>> promise_100 = {
      {"Content-Type", "application/x-ndjson"}, {"Content-Length", "100"}};
  std::vector<std::pair<std::string, std::string>> awaiting_continue = promise_100;
  awaiting_continue.emplace_back("Expect", "100-continue");
  constexpr int kEachKind = 3;
  std::vector<std::unique_ptr<Connection>> silent;
  for (int i = 0; i < kEachKind; ++i) {
    silent.push_back(std::make_unique<Connection>(monitor.address(), monitor.port(), "127.0.0.2"));
    ASSERT_TRUE(silent.back()->send(request_text(monitor, "POST", "/ingest", promise_100, "")));
    silent.push_back(std::make_unique<Connection>(monitor.address(), monitor.port(), "127.0.0.2"));
    ASSERT_TRUE(
        silent.back()->send(request_text(monitor, "POST", "/ingest", awaiting_continue, "")));
    const auto interim = silent.back()->read_response(10s);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100) << "the head passed its checks: the body may come";
  }
  silent.push_back(std::make_unique<Connection>(monitor.address(), monitor.port(), "127.0.0.2"));
  ASSERT_TRUE(silent.back()->send(request_text(monitor, "POST", "/ingest", promise_100, "") +
                                  "{\"type\":"));

  struct Other {
    const char* name;
    std::string request;
  };
  const Other others[] = {
      {"push", request_text(monitor, "POST", "/ingest", {{"Content-Type", "application/x-ndjson"}},
                            kEvent)},
      {"read", request_text(monitor, "GET", "/api/runs/r", {}, "")},
  };
  for (const Other& other : others) {
    SCOPED_TRACE(other.name);
    Connection connection(monitor.address(), monitor.port(), "127.0.0.3");
    ASSERT_TRUE(connection.send(other.request));
    const auto served = connection.read_response(10s);
    ASSERT_TRUE(served) << "served while the silent bodies are outstanding";
    EXPECT_EQ(served->status, 200);
  }

  // They stall together and reach the one worker together: those beyond the queue get the busy
  // answer.
  for (std::size_t i = 0; i < silent.size(); ++i) {
    SCOPED_TRACE("silent push " + std::to_string(i));
    const auto answer = silent[i]->read_response(30s);
    ASSERT_TRUE(answer);
    if (answer->status == 503) continue;
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, "unreadable body");
  }
}

// Idle connections from several addresses fill the connection limit (lowered through the
// descriptor limit); a client that then sends a whole request takes the place of an idle one of
// the address holding the most, and is served.
TEST(HostileLoad, IdleConnectionsMakeRoomForARequest) {
  MonitorOptions options;
  options.descriptor_limit = 160;  // 96 connections after the reserved descriptors, 24 per address
  MonitorProcess monitor(options);
  ASSERT_TRUE(monitor.started());
  constexpr std::size_t kPerAddress = 24;
  const std::vector<std::string> attackers = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<std::unique_ptr<Connection>> idle;
  for (const std::string& attacker : attackers) {
    for (std::size_t i = 0; i < kPerAddress; ++i) {
      idle.push_back(std::make_unique<Connection>(monitor.address(), monitor.port(), attacker));
      ASSERT_TRUE(idle.back()->connected());
    }
  }
  // The last of them is open: the monitor holds every one, and the limit is reached.
  ASSERT_TRUE(idle.back()->stays_silent(200ms));

  // Each client keeps its connection open, so each needs a place of its own.
  std::vector<std::unique_ptr<Connection>> clients;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("request " + std::to_string(round));
    clients.push_back(std::make_unique<Connection>(monitor.address(), monitor.port(), "127.0.0.9"));
    Connection& client = *clients.back();
    ASSERT_TRUE(client.send(request_text(monitor, "GET", "/api/runs", {}, "")));
    const auto served = client.read_response(10s);
    ASSERT_TRUE(served) << "a whole request is served at the connection limit";
    EXPECT_EQ(served->status, 200);
  }
  std::size_t closed = 0;
  for (auto& connection : idle) {
    if (connection->closed_cleanly(50ms)) ++closed;
  }
  EXPECT_EQ(closed, 3u) << "each new connection displaced one idle connection";
}

}  // namespace
}  // namespace torvesk::testing
