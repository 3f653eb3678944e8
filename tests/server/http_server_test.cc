// The HTTP layer in process: a fault injected into its own handlers closes the connection and the
// layer goes on serving; with the receiving loop and a worker whose handler the test holds, the
// full queue gives the busy answer and queued requests keep their order.
#include "server/http_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "server/http_testing.h"
#include "server/metrics.h"
#include "server/request_queue.h"
#include "server/response.h"
#include "server/worker_pool.h"
#include "support/monitor_process.h"

namespace torvesk {
namespace {

using namespace std::chrono_literals;
using testing::Connection;

// One receiving thread and one worker thread around an HttpServer on a free loopback port. The
// worker reads each request's body and answers 200 with it, or 400 when the read fails; the
// outcome of every body read is handed to the test.
class LayerUnderTest {
 public:
  LayerUnderTest() {
    auto started = HttpServer::start(*parse_ip_address("127.0.0.1"), 0);
    if (auto* server = std::get_if<std::unique_ptr<HttpServer>>(&started)) {
      server_ = std::move(*server);
    }
    if (!server_) return;
    receiving_ = std::thread([this, shared = shared_] {
      while (std::optional<Exchange> exchange = server_->receive()) {
        std::lock_guard lock(shared->mutex);
        shared->received.push_back(std::move(*exchange));
        shared->changed.notify_all();
      }
    });
    // Detached, and holding only the shared state: a worker that a fault left waiting for good
    // must not hang the end of the test too.
    std::thread(work, shared_).detach();
  }
  ~LayerUnderTest() {
    if (!server_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopping = true;
      shared_->changed.notify_all();
    }
    server_->stop();
    receiving_.join();
  }

  HttpServer* server() const { return server_.get(); }
  // The outcome of the next body read, or nullopt when none comes within `timeout`.
  std::optional<bool> next_read(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->changed.wait_for(lock, timeout, [&] { return !shared_->reads.empty(); })) {
      return std::nullopt;
    }
    const bool ok = shared_->reads.front();
    shared_->reads.pop_front();
    return ok;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Exchange> received;  // guarded by mutex
    std::deque<bool> reads;         // guarded by mutex
    bool stopping = false;          // guarded by mutex
  };

  static void work(std::shared_ptr<Shared> shared) {
    for (;;) {
      std::optional<Exchange> exchange;
      {
        std::unique_lock lock(shared->mutex);
        shared->changed.wait(lock, [&] { return shared->stopping || !shared->received.empty(); });
        if (shared->stopping) return;
        exchange.emplace(std::move(shared->received.front()));
        shared->received.pop_front();
      }
      std::string body;
      const bool ok = exchange->request().body->read_to_end(body, 1 << 20);
      {
        std::lock_guard lock(shared->mutex);
        shared->reads.push_back(ok);
        shared->changed.notify_all();
      }
      exchange->answer(ok ? text_response(200, body) : text_response(400, "unreadable body"));
    }
  }

  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread receiving_;
};

std::string push_head(std::size_t length, bool expect_continue) {
  return "POST /ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + (expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n";
}

// A fault while the layer reads a body (out of memory) closes that connection and hands nothing
// to the workers; the layer goes on serving.
TEST(HttpLayerFaults, AFaultWhileABodyIsReadClosesTheConnection) {
  LayerUnderTest layer;
  ASSERT_NE(layer.server(), nullptr);
  const std::uint16_t port = layer.server()->local_port();
  const std::string body = "0123456789";
  struct Case {
    const char* name;
    bool chunked;
  };
  for (const Case& c : {Case{"content-length body", false}, Case{"chunked body", true}}) {
    SCOPED_TRACE(c.name);
    Connection connection("127.0.0.1", port);
    ASSERT_TRUE(connection.connected());
    const std::string head =
        c.chunked ? "POST /ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                    "Expect: 100-continue\r\n\r\n"
                  : push_head(body.size(), true);
    ASSERT_TRUE(connection.send(head));
    // The layer is waiting for the body once the interim answer has come.
    const auto interim = connection.read_response(5s);
    ASSERT_TRUE(interim);
    ASSERT_EQ(interim->status, 100);
    http_testing::fail_body_reads(1);
    ASSERT_TRUE(connection.send(c.chunked ? "a\r\n" + body + "\r\n0\r\n\r\n" : body));
    EXPECT_FALSE(connection.read_response(5s)) << "the connection is closed";
  }
  http_testing::fail_body_reads(0);

  // The layer goes on: a new connection is served in full, and it is the first request a worker
  // sees.
  Connection next("127.0.0.1", port);
  ASSERT_TRUE(next.send(push_head(body.size(), false) + body));
  const auto answer = next.read_response(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, body);
  EXPECT_EQ(layer.next_read(5s), std::optional<bool>(true));
  EXPECT_EQ(layer.next_read(100ms), std::nullopt);
}

// With the budget of bodies being read nearly filled by stalled bodies from one address, a push
// from another address that goes past it closes the oldest of them and is read and served;
// the address holding the most gets the busy answer when it asks for more itself.
TEST(HttpLayerMemory, BodiesOfTheAddressHoldingTheMostMakeRoom) {
  constexpr std::size_t kBudget = 64 * 1024;
  http_testing::set_body_budget(kBudget);
  LayerUnderTest layer;
  ASSERT_NE(layer.server(), nullptr);
  const std::uint16_t port = layer.server()->local_port();
  const std::string part(kBudget * 3 / 8, 'x');  // two of them stay just under the budget
  std::vector<std::unique_ptr<Connection>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<Connection>("127.0.0.1", port, "127.0.0.2"));
    ASSERT_TRUE(stalled.back()->send(push_head(kBudget * 2, false) + part));
  }
  std::this_thread::sleep_for(200ms);  // until the layer has read what they sent
  Connection more("127.0.0.1", port, "127.0.0.2");
  ASSERT_TRUE(more.send(push_head(kBudget * 2, false) + part));
  const auto refused = more.read_response(10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503) << "the address holding the most does not displace itself";

  const std::string body(kBudget / 2, 'y');
  Connection client("127.0.0.1", port, "127.0.0.3");
  ASSERT_TRUE(client.send(push_head(body.size(), false) + body));
  const auto answer = client.read_response(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, body);
  EXPECT_FALSE(stalled.front()->read_response(5s)) << "the oldest stalled body was closed";
  http_testing::set_body_budget(0);
}

// The receiving loop with a queue of four places and one worker whose handler the test holds on
// the first request: four requests wait in the queue, the fifth gets the busy answer at once, and
// once the worker goes on the four are handled in arrival order.
TEST(ReceiveLoop, FullQueueGivesTheBusyAnswerAndQueuedRequestsKeepTheirOrder) {
  auto started = HttpServer::start(*parse_ip_address("127.0.0.1"), 0);
  auto* server = std::get_if<std::unique_ptr<HttpServer>>(&started);
  ASSERT_NE(server, nullptr);
  const std::uint16_t port = (*server)->local_port();
  constexpr std::size_t kPlaces = 4;
  RequestQueue<Exchange> queue(kPlaces);
  Metrics metrics;
  std::thread receiving([&] { receive_loop(**server, queue, metrics); });

  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex order_mutex;
  std::vector<std::string> order;  // bodies in the order the worker handled them
  bool first = true;
  std::thread worker([&] {
    worker_loop(queue, [&](Request& request) {
      std::string body;
      request.body->read_to_end(body, 1 << 20);
      {
        std::lock_guard lock(order_mutex);
        order.push_back(body);
      }
      if (std::exchange(first, false)) {
        entered.set_value();
        released.wait();
      }
      return text_response(200, body);
    });
  });

  Connection holder("127.0.0.1", port);
  ASSERT_TRUE(holder.send(push_head(4, false) + "held"));
  entered.get_future().wait();  // the one worker is inside its handler now

  std::vector<std::unique_ptr<Connection>> queued;
  for (std::size_t i = 1; i <= kPlaces; ++i) {
    queued.push_back(std::make_unique<Connection>("127.0.0.1", port));
    ASSERT_TRUE(queued.back()->send(push_head(1, false) + std::to_string(i)));
    std::this_thread::sleep_for(100ms);  // arrival order is the order sent
  }
  Connection refused("127.0.0.1", port);
  ASSERT_TRUE(refused.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto busy = refused.read_response(10s);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "busy, retry later");
  EXPECT_EQ(busy->header("Retry-After"), "1");
  std::vector<std::string> names;
  for (const auto& [name, value] : busy->headers) {
    if (name != "Content-Length" && name != "Connection") names.push_back(name);
  }
  std::vector<std::string> expected = {"Content-Type", "Retry-After"};
  expected.insert(expected.end(), testing::security_header_names().begin(),
                  testing::security_header_names().end());
  EXPECT_EQ(names, expected);

  release.set_value();
  const auto held = holder.read_response(10s);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 200);
  for (auto& connection : queued) {
    const auto answer = connection->read_response(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  {
    std::lock_guard lock(order_mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"held", "1", "2", "3", "4"}));
  }
  (*server)->stop();
  receiving.join();
  queue.close();
  worker.join();
}

// A connection whose session cannot be allocated is closed and gives its place in the connection
// counts back: otherwise every such fault would take a place from its address for good.
TEST(HttpLayerFaults, AConnectionWithoutASessionGivesItsPlaceBack) {
  LayerUnderTest layer;
  ASSERT_NE(layer.server(), nullptr);
  const std::uint16_t port = layer.server()->local_port();
  http_testing::fail_session_starts(1);
  {
    Connection refused("127.0.0.1", port);
    refused.send(push_head(1, false) + "x");
    EXPECT_FALSE(refused.read_response(5s)) << "the connection is closed";
  }
  http_testing::fail_session_starts(0);
  for (int i = 0; i < 500 && layer.server()->open_connections() != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(layer.server()->open_connections(), 0u);

  Connection next("127.0.0.1", port);
  ASSERT_TRUE(next.send(push_head(1, false) + "x"));
  const auto answer = next.read_response(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

}  // namespace
}  // namespace torvesk
