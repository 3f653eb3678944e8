#include "server/body_reader.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <limits>
#include <new>
#include <string_view>

#include "server/http_limits.h"
#include "server/http_testing.h"

namespace torvesk::http_detail {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// Body-read completions still to fail as if out of memory (http_testing::fail_body_reads).
std::atomic<int> g_body_read_faults{0};
// The budget of bodies being read, lowered by tests (http_testing::set_body_budget).
std::atomic<std::uint64_t> g_body_budget{kPrereadBudgetBytes};

void throw_if_fault_injected() {
  if (g_body_read_faults.load(std::memory_order_relaxed) > 0 &&
      g_body_read_faults.fetch_sub(1, std::memory_order_relaxed) > 0) {
    throw std::bad_alloc();
  }
}

}  // namespace

ConnectionBodyReader::ConnectionBodyReader(Owner& owner, ServerCore& core,
                                           boost::beast::tcp_stream& stream,
                                           boost::beast::flat_buffer& buffer,
                                           std::optional<RequestState>& request)
    : owner_(owner),
      core_(core),
      stream_(stream),
      buffer_(buffer),
      request_(request),
      timer_(stream.get_executor()) {}

bool ConnectionBodyReader::over_budget() const {
  return core_.preread_bytes.load(std::memory_order_relaxed) >=
         g_body_budget.load(std::memory_order_relaxed);
}

ConnectionBodyReader::Start ConnectionBodyReader::start() {
  RequestState& request = *request_;
  if (request.body_mode == BodyMode::kNone) return Start::kHandOverNow;
  // A body declared larger than the limit is never read: the handler refuses it on its length.
  if (request.body_mode == BodyMode::kLength && request.length_left > core_.max_body_bytes) {
    return Start::kHandOverNow;
  }
  if (over_budget() && !owner_.make_room()) return Start::kBusy;
  request.prereading = true;
  out_ = &request.preread;
  // One byte more than the limit, so the handler can tell a body that is too large.
  const std::uint64_t limit = core_.max_body_bytes;
  room_ = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  read_deadline_ = std::chrono::steady_clock::now() + kBodyReadTimeout;
  if (request.expect_continue && !request.continue_sent) {
    // The head has passed every check that needs no body: now the client may send it.
    request.continue_sent = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    arm_timer();
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [this, self = owner_.hold_connection()](error_code ec, std::size_t) {
                       run_guarded([&] {
                         if (ec) return finish(false);
                         read_body_bytes();
                       });
                     });
    return Start::kReading;
  }
  read_body_bytes();
  return Start::kReading;
}

void ConnectionBodyReader::charge_preread() {
  RequestState& request = *request_;
  if (request.preread.size() > request.preread_charged) {
    core_.preread_bytes.fetch_add(request.preread.size() - request.preread_charged,
                                  std::memory_order_relaxed);
    request.preread_charged = request.preread.size();
    core_.note_held_bytes();
  }
}

void ConnectionBodyReader::release_preread() {
  if (!request_) return;
  RequestState& request = *request_;
  core_.preread_bytes.fetch_sub(request.preread_charged, std::memory_order_relaxed);
  request.preread_charged = 0;
  std::string().swap(request.preread);
}

bool ConnectionBodyReader::serve(std::string& out, std::uint64_t cap) {
  RequestState& request = *request_;
  if (!request.preread.empty()) {
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(request.preread.size(), cap));
    if (out.empty() && take == request.preread.size()) {
      out.swap(request.preread);  // the usual case: the whole body moves over without a copy
    } else {
      out.append(request.preread, 0, take);
      request.preread.erase(0, take);
    }
    cap -= take;
    release_preread();
  }
  if (request.body_error) return false;
  return request.body_complete || request.body_cut || cap == 0;
}

void ConnectionBodyReader::arm_timer() {
  timer_.expires_at(std::min(read_deadline_, std::chrono::steady_clock::now() + kBodyStallTimeout));
  timer_.async_wait(
      [this, self = owner_.hold_connection(), serial = ++timer_serial_](error_code ec) {
        if (ec || serial != timer_serial_) return;
        error_code ignored;
        stream_.socket().cancel(ignored);  // the pending read fails; finish follows
      });
}

void ConnectionBodyReader::read_body_bytes() {
  if (request_->body_mode == BodyMode::kLength) return continue_length_body();
  request_->parser.eager(true);
  buffer_.reserve(kReadBufferBytes);
  continue_chunked_body();
}

void ConnectionBodyReader::continue_length_body() {
  RequestState& request = *request_;
  std::string& out = *out_;
  if (buffer_.size() > 0) {
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>({buffer_.size(), request.length_left, room_}));
    out.append(static_cast<const char*>(buffer_.data().data()), take);
    buffer_.consume(take);
    request.length_left -= take;
    room_ -= take;
    request.body_started = true;
  }
  if (request.length_left == 0) request.body_complete = true;
  if (request.length_left == 0 || room_ == 0) return finish(true);
  charge_preread();
  if (over_budget() && !owner_.make_room()) return stop_busy();

  // Read straight into the destination: no intermediate buffer for the bulk of a body. The body
  // grows with what has arrived, so a slow client costs memory only for what it sent.
  const std::uint64_t largest =
      std::clamp<std::uint64_t>(out.size(), kPrereadPieceBytes, kBodyReadChunkBytes);
  const std::size_t piece =
      static_cast<std::size_t>(std::min<std::uint64_t>({request.length_left, room_, largest}));
  const std::size_t old_size = out.size();
  out.resize(old_size + piece);
  arm_timer();
  stream_.async_read_some(
      net::buffer(out.data() + old_size, piece),
      [this, self = owner_.hold_connection(), old_size](error_code ec, std::size_t n) {
        run_guarded([&] {
          out_->resize(old_size + n);
          request_->length_left -= n;
          room_ -= n;
          if (ec) return finish(false);
          request_->body_started = true;
          throw_if_fault_injected();
          continue_length_body();
        });
      });
}

void ConnectionBodyReader::continue_chunked_body() {
  charge_preread();
  if (over_budget() && !owner_.make_room()) return stop_busy();
  HeadParser& parser = request_->parser;
  parser.sink = out_;
  parser.sink_room = room_;
  arm_timer();
  http::async_read_some(stream_, buffer_, parser,
                        [this, self = owner_.hold_connection()](error_code ec, std::size_t) {
                          run_guarded([&] {
                            RequestState& request = *request_;
                            HeadParser& parser = request.parser;
                            room_ = parser.sink_room;
                            parser.sink = nullptr;
                            if (parser.sink_overflowed) {
                              // The caller has all it asked for; the rest of this body is never
                              // read.
                              request.body_cut = true;
                              return finish(true);
                            }
                            if (ec) return finish(false);
                            request.body_started = true;
                            throw_if_fault_injected();
                            if (parser.is_done()) {
                              request.body_complete = true;
                              return finish(true);
                            }
                            if (room_ == 0) return finish(true);
                            continue_chunked_body();
                          });
                        });
}

void ConnectionBodyReader::finish(bool ok) {
  ++timer_serial_;
  timer_.cancel();
  RequestState& request = *request_;
  out_ = nullptr;
  request.prereading = false;
  if (ok) {
    charge_preread();
  } else {
    // A failed read is handed over too: the handler's read then reports the failure. What it
    // had read is of no use to anyone, so its memory goes back at once.
    request.body_error = true;
    release_preread();
  }
  owner_.hand_over();
}

// The bodies being read hold the whole budget: this one is not read further, and its request
// gets the busy answer, as it would when the workers are all taken.
void ConnectionBodyReader::stop_busy() {
  ++timer_serial_;
  timer_.cancel();
  out_ = nullptr;
  request_->prereading = false;
  release_preread();
  owner_.answer_busy();
}

void ConnectionBodyReader::abandon() noexcept {
  if (request_) {
    request_->body_error = true;
    request_->prereading = false;
  }
  out_ = nullptr;
  ++timer_serial_;
  try {
    timer_.cancel();
  } catch (...) {
  }
}

}  // namespace torvesk::http_detail

namespace torvesk::http_testing {

void fail_body_reads(int count) {
  http_detail::g_body_read_faults.store(count, std::memory_order_relaxed);
}

void set_body_budget(std::uint64_t bytes) {
  http_detail::g_body_budget.store(bytes == 0 ? kPrereadBudgetBytes : bytes,
                                   std::memory_order_relaxed);
}

}  // namespace torvesk::http_testing
