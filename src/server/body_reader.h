// Reads the body of a connection's current request before the request is handed over, so that no
// worker ever waits on a client's bytes: a worker gets a request only once its body is complete
// (or has failed), and its reads are served from memory. Runs on the thread of the layer's I/O
// only.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/net_address.h"
#include "server/request_state.h"
#include "server/server_core.h"

namespace torvesk::http_detail {

class ConnectionBodyReader {
 public:
  // The connection a reader serves.
  class Owner {
   public:
    // Keeps the connection alive while a read's handler is pending.
    virtual std::shared_ptr<Owner> hold_connection() = 0;
    // A fault inside a read's handler: the connection cannot be trusted any more.
    virtual void abandon() noexcept = 0;
    // The body has been read, well or not: the request goes to the workers.
    virtual void hand_over() = 0;
    // The layer's budget for bodies is spent: the request gets the busy answer instead.
    virtual void answer_busy() = 0;
    // The budget for bodies is spent: closes the oldest body read of the address holding the
    // most, when that is another address; false when nothing was closed.
    virtual bool make_room() = 0;

   protected:
    ~Owner() = default;
  };

  // Every reference outlives the reader; `request` is engaged whenever a read starts.
  ConnectionBodyReader(Owner& owner, ServerCore& core, boost::beast::tcp_stream& stream,
                       boost::beast::flat_buffer& buffer, std::optional<RequestState>& request);
  ConnectionBodyReader(const ConnectionBodyReader&) = delete;
  ConnectionBodyReader& operator=(const ConnectionBodyReader&) = delete;

  enum class Start {
    kHandOverNow,  // no body to read: hand the request over at once
    kReading,      // the read has started; hand_over() or answer_busy() follows
    kBusy,         // the budget for bodies is spent: answer busy at once
  };
  // Starts reading the body of a request whose head has passed the layer's checks, sending
  // "100 Continue" first when the client waits for it.
  Start start();
  // Serves a worker's read from what was read ahead: at most `cap` bytes appended to `out`.
  // False when the body failed, or was never read (one declared larger than the handler
  // accepts, which no handler then reads).
  bool serve(std::string& out, std::uint64_t cap);
  // Gives back what the body read ahead holds; call before the request state goes.
  void release_preread();
  // After a fault: the read in progress ends, whatever happens.
  void abandon() noexcept;

 private:
  template <class Work>
  void run_guarded(Work&& work) noexcept {
    try {
      work();
    } catch (...) {
      owner_.abandon();
    }
  }

  void charge_preread();
  bool over_budget() const;
  void read_body_bytes();
  void continue_length_body();
  void continue_chunked_body();
  void finish(bool ok);
  void stop_busy();
  void arm_timer();

  Owner& owner_;
  ServerCore& core_;
  boost::beast::tcp_stream& stream_;
  boost::beast::flat_buffer& buffer_;
  std::optional<RequestState>& request_;

  // The read in progress: into the request's `preread`.
  std::string* out_ = nullptr;
  std::uint64_t room_ = 0;
  // Cancels the socket's reads when the body stalls (kBodyStallTimeout) or its read has taken
  // kBodyReadTimeout; the connection stays open for the 400 answer. A wait started before the
  // latest arming is stale and does nothing (timer_serial_).
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point read_deadline_;
  std::uint64_t timer_serial_ = 0;
};

}  // namespace torvesk::http_detail
