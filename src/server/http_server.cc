#include "server/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <future>
#include <new>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "base/text.h"
#include "server/answer_writer.h"
#include "server/body_reader.h"
#include "server/http_head_parser.h"
#include "server/http_limits.h"
#include "server/http_testing.h"
#include "server/request_state.h"
#include "server/server_core.h"

namespace torvesk {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace http_detail {

std::size_t connection_limit() {
  std::size_t limit = kMaxConnections;
  rlimit descriptors{};
  if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
    const rlim_t available = descriptors.rlim_cur > kReservedDescriptors + kConnectionShareDivisor
                                 ? descriptors.rlim_cur - kReservedDescriptors
                                 : kConnectionShareDivisor;
    limit = std::min<std::uint64_t>(limit, available);
  }
  return limit;
}

namespace {

// The core whose I/O this thread runs in receive() (always the same thread), and whether the
// thread is inside one of the layer's handlers right now.
thread_local const ServerCore* t_receiving_for = nullptr;
thread_local bool t_in_layer_handler = false;

// Session allocations still to fail as if out of memory (http_testing::fail_session_starts).
std::atomic<int> g_session_faults{0};

void throw_if_session_fault_injected() {
  if (g_session_faults.load(std::memory_order_relaxed) > 0 &&
      g_session_faults.fetch_sub(1, std::memory_order_relaxed) > 0) {
    throw std::bad_alloc();
  }
}

}  // namespace

// One connection. One thread runs all of the layer's I/O, so every member is touched only in
// handlers on that thread, or on it between two handlers, except where noted.
class Session final : public std::enable_shared_from_this<Session>,
                      private ConnectionBodyReader::Owner {
 public:
  // The connection has been counted (ServerCore::take_connection), for `limited_peer` when that is
  // given; the session gives it back when it ends.
  Session(tcp::socket socket, std::shared_ptr<ServerCore> core, std::optional<IpAddress> peer,
          std::optional<IpAddress> limited_peer);
  ~Session();

  void start() { read_head(); }

  // Closes this idle connection to make room for a new one; its place in the connection count is
  // given back at once. I/O thread only.
  void evict();
  const std::optional<IpAddress>& limited_peer() const { return limited_peer_; }
  // Closes the connection while its body is being read, to make room in the budget for bodies.
  void close_body_reader() { close_now(); }
  // Bytes of the body being read now, counted in the layer's budget. I/O thread only.
  std::uint64_t body_bytes_held() const { return request_ ? request_->preread_charged : 0; }

  // Called from worker threads, once the request has been handed over with its body read: serves
  // the read from memory on the I/O thread, and never waits on the client.
  bool read_body(std::string& out, std::uint64_t cap);

  // Called from any thread; the answer is written on the I/O thread, or at once when this is the
  // receiving thread between two handlers.
  void post_answer(Response response, bool force_close);

 private:
  void read_head();
  void read_head_after_first_byte();
  void on_head(error_code ec);
  void refuse(std::uint16_t status, std::string_view message);
  void hand_over() override;
  void answer_busy() override;
  bool make_room() override { return core_->close_largest_body_reader(limited_peer_); }
  void serve_body_read(std::string* out, std::uint64_t cap, std::promise<bool>* done) noexcept;

  std::shared_ptr<ConnectionBodyReader::Owner> hold_connection() override {
    return std::shared_ptr<ConnectionBodyReader::Owner>(shared_from_this(), this);
  }

  // Runs the work of one completion handler. A fault inside it (out of memory) closes the
  // connection and releases a worker waiting on it, which would otherwise wait for good.
  template <class Work>
  void run_guarded(Work&& work) noexcept {
    try {
      work();
    } catch (...) {
      abandon();
    }
  }
  void abandon() noexcept override;

  void write_answer(Response response, bool force_close);
  void after_write(error_code ec);
  void drain_then_close();
  void drain_more();
  void close_now();
  // Whether the connection waits for the first byte of a request (I/O thread only): the idle ones
  // are what a new connection may displace at the connection limit.
  void mark_idle();
  void unmark_idle();
  // Whether the connection's body is being read (I/O thread only): what make_room may close.
  void mark_reading();
  void unmark_reading();

  beast::tcp_stream stream_;
  std::shared_ptr<ServerCore> core_;
  std::optional<IpAddress> peer_;
  // The peer when the per-address limits apply to it: known, and not a shared peer.
  std::optional<IpAddress> limited_peer_;
  beast::flat_buffer buffer_;

  // The request being read or answered; made afresh when the next one starts.
  std::optional<RequestState> request_;
  ConnectionBodyReader body_reader_;
  AnswerWriter answer_writer_;
  bool in_flight_ = false;  // a request was handed over and its answer is not written
  bool closing_after_write_ = false;
  bool counted_ = true;  // the connection still counts in ServerCore::open_connections
  std::optional<std::list<std::weak_ptr<Session>>::iterator> idle_entry_;     // in idle_sessions
  std::optional<std::list<std::weak_ptr<Session>>::iterator> reading_entry_;  // reading_sessions
  std::size_t drained_ = 0;
  std::optional<net::steady_timer> drain_deadline_;  // set once a drain has started
};

class SessionBodyReader final : public torvesk::BodyReader {
 public:
  explicit SessionBodyReader(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  bool read_to_end(std::string& out, std::uint64_t cap) override {
    return session_->read_body(out, cap);
  }

 private:
  std::shared_ptr<Session> session_;
};

Session::Session(tcp::socket socket, std::shared_ptr<ServerCore> core,
                 std::optional<IpAddress> peer, std::optional<IpAddress> limited_peer)
    : stream_(std::move(socket)),
      core_(std::move(core)),
      peer_(std::move(peer)),
      limited_peer_(std::move(limited_peer)),
      buffer_(kMaxBufferedBytes),
      body_reader_(*this, *core_, stream_, buffer_, request_),
      answer_writer_(core_->answer_bytes) {}

Session::~Session() {
  body_reader_.release_preread();
  answer_writer_.release_charge();
  if (counted_) core_->release_connection(limited_peer_);
}

void Session::mark_idle() {
  if (!idle_entry_) {
    idle_entry_ = core_->idle_sessions.insert(core_->idle_sessions.end(), weak_from_this());
  }
}

void Session::unmark_idle() {
  if (idle_entry_) core_->idle_sessions.erase(*std::exchange(idle_entry_, std::nullopt));
}

void Session::mark_reading() {
  if (!reading_entry_) {
    reading_entry_ =
        core_->reading_sessions.insert(core_->reading_sessions.end(), weak_from_this());
  }
}

void Session::unmark_reading() {
  if (reading_entry_) core_->reading_sessions.erase(*std::exchange(reading_entry_, std::nullopt));
}

void Session::evict() {
  unmark_idle();
  if (std::exchange(counted_, false)) core_->release_connection(limited_peer_);
  close_now();
}

void Session::read_head() {
  body_reader_.release_preread();
  request_.emplace();
  if (buffer_.size() > 0) {
    read_head_after_first_byte();
    return;
  }
  // An idle connection keeps only the buffer of its next head.
  if (buffer_.capacity() > kHeadReadBytes) buffer_.shrink_to_fit();
  mark_idle();
  stream_.expires_after(kIdleTimeout);
  stream_.async_read_some(buffer_.prepare(kHeadReadBytes),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->unmark_idle();
                            self->run_guarded([&] {
                              if (ec) return self->close_now();
                              self->buffer_.commit(n);
                              self->read_head_after_first_byte();
                            });
                          });
}

void Session::read_head_after_first_byte() {
  stream_.expires_after(kHeadTimeout);
  // The whole head usually came with the first read: parsed here, it needs no read operation and
  // no further handler. The parser keeps what it has seen, so the read below goes on from there.
  error_code ec;
  HeadParser& parser = request_->parser;
  buffer_.consume(parser.put(buffer_.data(), ec));
  if (ec != http::error::need_more) return on_head(ec);
  http::async_read_header(stream_, buffer_, parser,
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            self->run_guarded([&] { self->on_head(ec); });
                          });
}

void Session::on_head(error_code ec) {
  if (ec == http::error::header_limit) return refuse(431, "request header fields too large");
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == net::error::eof || ec == beast::error::timeout || ec == net::error::operation_aborted ||
      ec == net::error::connection_reset) {
    return close_now();
  }
  if (ec) return refuse(400, "bad request");
  stream_.expires_never();

  RequestState& request = *request_;
  HeadParser& parser = request.parser;
  // A request names one host. HTTP/1.1 requires the header; two of them could make this layer
  // and a proxy in front of it see different hosts, and the local-Host rule must never have to
  // choose. HTTP/1.0 clients may leave it out.
  const std::size_t hosts = static_cast<std::size_t>(std::count_if(
      parser.headers.begin(), parser.headers.end(),
      [](const Header& header) { return equals_ignoring_ascii_case(header.name, "host"); }));
  if (hosts > 1 || (hosts == 0 && parser.version >= 11)) return refuse(400, "bad request");
  request.head_request = parser.method == "HEAD";
  request.keep_alive = parser.keep_alive();
  request.echo_keep_alive = request.keep_alive && parser.version < 11;
  if (parser.chunked()) {
    request.body_mode = BodyMode::kChunked;
    request.body_complete = false;
  } else if (const auto length = parser.content_length(); length && *length > 0) {
    request.body_mode = BodyMode::kLength;
    request.length_left = *length;
    request.body_complete = false;
  }
  if (const std::string* expect = find_header(parser.headers, "expect")) {
    request.expect_continue =
        parser.version >= 11 && equals_ignoring_ascii_case(*expect, "100-continue");
  }

  Request& head = request.head;
  head.method = std::move(parser.method);
  head.target = std::move(parser.target);
  head.headers = std::move(parser.headers);
  head.peer = peer_;
  if (const auto length = parser.content_length(); length && !parser.chunked()) {
    head.declared_length = *length;
  }
  // What can be decided on the head alone is decided here, before a byte of the body is read and
  // before any worker is involved: a refusal goes out at once, without "100 Continue".
  if (core_->head_check) {
    if (std::optional<Response> refusal = core_->head_check(head)) {
      return write_answer(with_security_headers(std::move(*refusal)), false);
    }
  }
  switch (body_reader_.start()) {
    case ConnectionBodyReader::Start::kHandOverNow:
      return hand_over();
    case ConnectionBodyReader::Start::kBusy:
      return answer_busy();
    case ConnectionBodyReader::Start::kReading:
      return mark_reading();  // hand_over() or answer_busy() follows
  }
}

void Session::answer_busy() {
  unmark_reading();
  write_answer(busy_response(), true);
}

void Session::hand_over() {
  unmark_reading();
  Request request = std::move(request_->head);
  if (request.declared_length) core_->memory.count(*request.declared_length);
  request.body = std::make_unique<SessionBodyReader>(shared_from_this());
  in_flight_ = true;
  core_->requests_in_flight.fetch_add(1, std::memory_order_relaxed);
  core_->memory.note_request();
  core_->deliver(Exchange(std::move(request), shared_from_this()));
}

// The layer's own refusals of requests it cannot read; the connection is not reused.
void Session::refuse(std::uint16_t status, std::string_view message) {
  request_->body_complete = false;  // whatever follows cannot be trusted as a next request
  write_answer(with_security_headers(text_response(status, message)), true);
}

bool Session::read_body(std::string& out, std::uint64_t cap) {
  std::promise<bool> done;
  std::future<bool> result = done.get_future();
  net::post(stream_.get_executor(), [self = shared_from_this(), &out, cap, &done] {
    self->serve_body_read(&out, cap, &done);
  });
  return result.get();
}

void Session::serve_body_read(std::string* out, std::uint64_t cap,
                              std::promise<bool>* done) noexcept {
  bool ok = false;
  try {
    ok = !request_->answered && body_reader_.serve(*out, cap);
  } catch (...) {
    // Out of memory while copying: the read fails, the worker answers it.
  }
  done->set_value(ok);
}

// After a fault inside a handler, nothing about the connection can be trusted: it is closed, and
// whatever waits on it is released the way a failed read or write would release it.
void Session::abandon() noexcept {
  error_code ignored;
  stream_.socket().close(ignored);
  // Abandoned from a handler, on the I/O thread: its entries in the layer's lists go now, since
  // the session may end on a worker's thread.
  unmark_idle();
  unmark_reading();
  body_reader_.abandon();
  // An answer whose write was cut short never reaches after_write.
  if (request_ && request_->answered && std::exchange(in_flight_, false)) {
    core_->requests_in_flight.fetch_sub(1, std::memory_order_acq_rel);
  }
  answer_writer_.release_charge();
}

void Session::post_answer(Response response, bool force_close) {
  if (t_receiving_for == core_.get() && !t_in_layer_handler) {
    // The thread that runs every handler, between two of them: nothing else can touch the
    // session now, so the answer goes out without a trip through the event loop (the busy
    // answer).
    write_answer(std::move(response), force_close);
    return;
  }
  net::post(stream_.get_executor(),
            [self = shared_from_this(), response = std::move(response), force_close]() mutable {
              self->run_guarded([&] { self->write_answer(std::move(response), force_close); });
            });
}

void Session::write_answer(Response response, bool force_close) {
  RequestState& request = *request_;
  if (request.answered) return;
  request.answered = true;
  const std::uint64_t held = core_->answer_bytes.load(std::memory_order_relaxed);
  if (held > 0 && held + response.body.size() > kPendingAnswerBudgetBytes) {
    // Answers that clients have not taken would go past the budget with this one (an answer
    // alone may always go out).
    response = busy_response();
    force_close = true;
  }
  closing_after_write_ =
      force_close || !request.keep_alive || !request.body_complete || request.body_error;
  const std::uint64_t charged = answer_writer_.prepare(
      std::move(response), AnswerFraming{.head_request = request.head_request,
                                         .closing = closing_after_write_,
                                         .echo_keep_alive = request.echo_keep_alive});
  core_->memory.count(charged);
  core_->note_held_bytes();

  // Most answers fit into the socket at once: sent here, they need no write operation and no
  // further handler. What the socket does not take goes out through the stream, with its timeout.
  const error_code ec = answer_writer_.send_what_the_socket_takes(stream_.socket().native_handle());
  if (ec || answer_writer_.all_sent()) return after_write(ec);
  answer_writer_.write_rest(stream_, [self = shared_from_this()](error_code ec, std::size_t) {
    self->run_guarded([&] { self->after_write(ec); });
  });
}

void Session::after_write(error_code ec) {
  stream_.expires_never();
  answer_writer_.finish();
  if (std::exchange(in_flight_, false) &&
      core_->requests_in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    core_->memory.after_last_answer();
  }
  if (ec) return close_now();
  if (!closing_after_write_) return read_head();
  if (request_->body_error) return close_now();  // nothing worth draining on a failed connection
  drain_then_close();
}

// Closing a socket with unread input makes the kernel send a reset, which can destroy the answer
// before the client reads it. So the sending side is shut first and the input read and dropped
// until the client closes, for a bounded time and amount.
void Session::drain_then_close() {
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  drain_deadline_.emplace(stream_.get_executor(), kDrainTimeout);
  drain_deadline_->async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->close_now();
  });
  buffer_.clear();
  drain_more();
}

void Session::drain_more() {
  // MSG_TRUNC makes the kernel drop what it has received without copying it (TCP on Linux); the
  // buffer only bounds each read.
  stream_.socket().async_receive(buffer_.prepare(kMaxBufferedBytes), MSG_TRUNC,
                                 [self = shared_from_this()](error_code ec, std::size_t n) {
                                   self->drained_ += n;
                                   if (ec || self->drained_ >= kDrainMaxBytes) {
                                     if (self->drain_deadline_) self->drain_deadline_->cancel();
                                     return self->close_now();
                                   }
                                   self->drain_more();
                                 });
}

void Session::close_now() {
  unmark_idle();
  unmark_reading();
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

void ServerCore::accept_next() {
  acceptor.async_accept([core = shared_from_this()](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor ||
        ec == net::error::invalid_argument || ec == net::error::not_socket) {
      core->stop();  // the listener is gone: no request will come any more
      return;
    }
    if (ec) {
      // Out of descriptors or an aborted handshake: pause, then accept again.
      core->retry_timer.expires_after(kAcceptRetryDelay);
      core->retry_timer.async_wait([core](error_code) { core->accept_next(); });
      return;
    }
    core->admit(std::move(socket));
    // Connections already waiting are taken now rather than one per pass over the handlers.
    for (std::size_t i = 1; i < kAcceptBatch; ++i) {
      tcp::socket more(core->io);
      error_code accept_ec;
      core->acceptor.accept(more, accept_ec);
      if (accept_ec) break;
      core->admit(std::move(more));
    }
    core->accept_next();
  });
}

// Never throws: the accept loop must go on whatever happens to one connection.
void ServerCore::admit(tcp::socket socket) {
  error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  std::optional<IpAddress> peer;
  if (!ec) peer = remote.address();
  std::optional<IpAddress> limited_peer;
  if (peer && !any_range_contains(shared_peers, *peer)) limited_peer = peer;
  bool counted = false;
  try {
    counted = take_connection(limited_peer);
    if (!counted && at_connection_limit() && evict_idle_connection()) {
      counted = take_connection(limited_peer);
    }
    if (counted) {
      throw_if_session_fault_injected();
      auto session =
          std::make_shared<Session>(std::move(socket), shared_from_this(), peer, limited_peer);
      counted = false;  // from here on the session gives the connection back
      session->start();
      memory.count(kConnectionTrimWeight);
      return;
    }
  } catch (...) {
    if (counted) release_connection(limited_peer);
  }
  error_code ignored;
  socket.close(ignored);
}

bool ServerCore::take_connection(const std::optional<IpAddress>& limited_peer) {
  MutexLock lock(clients_mutex);
  if (open_connections >= max_connections) return false;
  if (limited_peer) {
    ClientCounts& counts = clients[*limited_peer];
    if (counts.connections >= max_connections_per_address) return false;
    ++counts.connections;
  }
  ++open_connections;
  return true;
}

bool ServerCore::at_connection_limit() {
  MutexLock lock(clients_mutex);
  return open_connections >= max_connections;
}

bool ServerCore::evict_idle_connection() {
  std::optional<IpAddress> heaviest;
  {
    MutexLock lock(clients_mutex);
    std::size_t most = 0;
    for (const auto& [address, counts] : clients) {
      if (counts.connections > most) {
        most = counts.connections;
        heaviest = address;
      }
    }
  }
  // The oldest idle connection of the address holding the most; else the oldest idle one.
  std::shared_ptr<Session> chosen;
  std::shared_ptr<Session> oldest;
  for (const std::weak_ptr<Session>& entry : idle_sessions) {
    std::shared_ptr<Session> session = entry.lock();
    if (!session) continue;
    if (!oldest) oldest = session;
    if (heaviest && session->limited_peer() == heaviest) {
      chosen = std::move(session);
      break;
    }
  }
  if (!chosen) chosen = std::move(oldest);
  if (!chosen) return false;
  chosen->evict();
  return true;
}

bool ServerCore::close_largest_body_reader(const std::optional<IpAddress>& asking) {
  // What each limited address holds in bodies being read; shared peers (proxies) carry many
  // clients and are never closed for one of them.
  std::unordered_map<IpAddress, std::uint64_t> held;
  for (const std::weak_ptr<Session>& entry : reading_sessions) {
    const std::shared_ptr<Session> session = entry.lock();
    if (session && session->limited_peer()) {
      held[*session->limited_peer()] += session->body_bytes_held();
    }
  }
  const auto largest = std::max_element(
      held.begin(), held.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (largest == held.end() || largest->second == 0) return false;
  // The address holding the most waits like anyone else; it does not displace its own bodies.
  if (asking && *asking == largest->first) return false;
  for (const std::weak_ptr<Session>& entry : reading_sessions) {
    const std::shared_ptr<Session> session = entry.lock();
    if (session && session->limited_peer() == largest->first) {
      // Its read fails and gives its memory back; the request is handed over with the failure,
      // and the worker's answer finds the connection closed.
      session->close_body_reader();
      return true;
    }
  }
  return false;
}

void ServerCore::release_connection(const std::optional<IpAddress>& limited_peer) {
  MutexLock lock(clients_mutex);
  --open_connections;
  if (!limited_peer) return;
  const auto found = clients.find(*limited_peer);
  if (found == clients.end()) return;
  if (--found->second.connections == 0) clients.erase(found);
}

void ServerCore::deliver(Exchange exchange) {
  MutexLock lock(mutex);
  if (!stopped) received.push_back(std::move(exchange));
  // When stopped, `exchange` is dropped here and answers 500 by itself.
}

std::optional<Exchange> ServerCore::receive() {
  t_receiving_for = this;
  for (;;) {
    {
      MutexLock lock(mutex);
      if (!received.empty()) {
        Exchange exchange = std::move(received.front());
        received.pop_front();
        return exchange;
      }
      if (stopped) return std::nullopt;
    }
    std::size_t handlers_run = 0;
    t_in_layer_handler = true;
    try {
      // Runs one completion of the layer's I/O on this thread; one of them may deliver a request.
      handlers_run = io.run_one();
    } catch (...) {
      // A handler fault must not end the layer; carry on with the next handler.
      handlers_run = 1;
    }
    t_in_layer_handler = false;
    if (handlers_run == 0) return std::nullopt;
  }
}

void ServerCore::stop() {
  std::deque<Exchange> abandoned;
  {
    MutexLock lock(mutex);
    stopped = true;
    abandoned.swap(received);
  }
  // The abandoned exchanges answer 500 as they are destroyed here.
}

}  // namespace http_detail

Exchange::Exchange(Request request, std::shared_ptr<http_detail::Session> session)
    : request_(std::move(request)), session_(std::move(session)) {}

Exchange::Exchange(Exchange&& other) noexcept
    : request_(std::move(other.request_)), session_(std::move(other.session_)) {}

Exchange& Exchange::operator=(Exchange&& other) noexcept {
  if (this != &other) {
    if (session_) session_->post_answer(text_response(500, "internal error"), true);
    request_ = std::move(other.request_);
    session_ = std::move(other.session_);
  }
  return *this;
}

Exchange::~Exchange() {
  if (session_) session_->post_answer(text_response(500, "internal error"), true);
}

void Exchange::answer(Response response) {
  if (!session_) return;
  std::shared_ptr<http_detail::Session> session = std::move(session_);
  session->post_answer(std::move(response), false);
}

struct HttpServer::Impl {
  // One thread runs the I/O: the one calling receive().
  net::io_context io{1};
  Impl(std::uint64_t max_body_bytes, std::vector<AddressRange> shared_peers)
      : core(std::make_shared<http_detail::ServerCore>(io, max_body_bytes,
                                                       std::move(shared_peers))) {}
  std::shared_ptr<http_detail::ServerCore> core;
  std::uint16_t port = 0;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::variant<std::unique_ptr<HttpServer>, std::string> HttpServer::start(
    const IpAddress& address, std::uint16_t port, std::uint64_t max_body_bytes,
    std::vector<AddressRange> shared_peers) {
  auto impl = std::make_unique<Impl>(max_body_bytes, std::move(shared_peers));
  tcp::acceptor& acceptor = impl->core->acceptor;
  const tcp::endpoint endpoint(address, port);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted monitor bind while old connections linger in TIME_WAIT; on Linux it does not
  // let a second listener share the port.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return ec.message();
  impl->port = acceptor.local_endpoint(ec).port();

  if (!ec) acceptor.non_blocking(true, ec);
  impl->core->accept_next();
  impl->core->memory.watch_for_quiet(impl->core);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::set_head_check(HeadCheck check) { impl_->core->head_check = std::move(check); }

std::optional<Exchange> HttpServer::receive() { return impl_->core->receive(); }

void HttpServer::stop() {
  impl_->core->stop();
  // Also wakes a receive() waiting for I/O on another thread, which then sees the stop.
  net::post(impl_->io, [core = impl_->core] {
    error_code ignored;
    core->acceptor.close(ignored);
    core->retry_timer.cancel();
    core->memory.stop();
  });
}

std::uint16_t HttpServer::local_port() const { return impl_->port; }

std::size_t HttpServer::open_connections() const {
  MutexLock lock(impl_->core->clients_mutex);
  return impl_->core->open_connections;
}

bool HttpServer::answers_over_budget() const {
  return impl_->core->answer_bytes.load(std::memory_order_relaxed) >= kPendingAnswerBudgetBytes;
}

}  // namespace torvesk

namespace torvesk::http_testing {

void fail_session_starts(int count) {
  http_detail::g_session_faults.store(count, std::memory_order_relaxed);
}

}  // namespace torvesk::http_testing
