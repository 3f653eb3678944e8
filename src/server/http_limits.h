// Limits of the HTTP layer: what a slow, silent or hostile client may cost.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace torvesk {

// A connection with no byte of a new request for this long is closed (also between keep-alive
// requests); the browser polls every 2 s, so a live page never gets near it.
inline constexpr std::chrono::seconds kIdleTimeout{30};
// Once the first byte of a head has arrived, the whole head must follow within this time, so a
// client dribbling header lines cannot hold a connection open (slowloris).
inline constexpr std::chrono::seconds kHeadTimeout{10};
// Largest request head accepted (request line and headers); beyond it the answer is 431.
// Generous for browsers with cookies, small enough that 10000 slow heads stay cheap.
inline constexpr std::uint32_t kMaxHeadBytes = 16 * 1024;
// A body read (before the hand-over: no worker waits on it) fails when no byte of the body
// arrives for this long, and is then answered 400; a client that sends at all sends more than
// that.
inline constexpr std::chrono::seconds kBodyStallTimeout{10};
// However steadily it progresses, one body read ends after this long, so that a client trickling
// a byte now and then cannot hold the memory of its body for good. 8 MiB in 30 s needs about
// 2.2 Mbit/s.
inline constexpr std::chrono::seconds kBodyReadTimeout{30};
// An answer the client does not take within this time is abandoned (slow reader).
inline constexpr std::chrono::seconds kWriteTimeout{30};
// After a refusal sent before the body was read, what the client still sends is read and thrown
// away for at most this long and this many bytes before closing, so that the client sees the
// answer instead of a connection reset.
inline constexpr std::chrono::milliseconds kDrainTimeout{2000};
inline constexpr std::size_t kDrainMaxBytes = 4 * 1024 * 1024;
// First read of a new request head; heads are small, and an idle connection should cost little.
// The buffer grows as a head needs, up to kMaxHeadBytes.
inline constexpr std::size_t kHeadReadBytes = 4 * 1024;
// Socket reads of chunked bodies use this much buffer space; large reads halve the number of
// hand-offs on big bodies.
inline constexpr std::size_t kReadBufferBytes = 64 * 1024;
// What a connection's read buffer may hold unparsed: a head and what followed it, or a chunk-size
// line or trailer that has not ended yet. A chunk header that never ends would otherwise grow the
// buffer without bound; past this the read fails.
inline constexpr std::size_t kMaxBufferedBytes = 2 * kReadBufferBytes;
static_assert(kMaxBufferedBytes >= kMaxHeadBytes + kHeadReadBytes);
// Content-Length bodies are read straight into the destination in pieces of at most this size.
inline constexpr std::size_t kBodyReadChunkBytes = 1024 * 1024;
// Bodies read before their hand-over (so that a slow body holds no worker) may hold this much
// memory together; a request whose body would take more gets the busy answer.
inline constexpr std::uint64_t kPrereadBudgetBytes = 256 * 1024 * 1024;
// A body being read grows by pieces of at least this size, doubling with what has arrived up to
// kBodyReadChunkBytes, so that a client that sends a few bytes and stalls costs a few KiB.
inline constexpr std::size_t kPrereadPieceBytes = 4 * 1024;
// Answers written to clients that take them slowly stay in memory until written or timed out;
// while they hold this much together, new requests get the busy answer, and an answer that would
// take them past it is replaced by the busy answer, so that slow readers of large downloads
// cannot make the monitor run out of memory. Far above what fast clients keep in flight: their
// answers leave within milliseconds.
inline constexpr std::uint64_t kPendingAnswerBudgetBytes = 128 * 1024 * 1024;
// Open connections in all; each costs a socket and a read buffer. At the limit, a new connection
// takes the place of the oldest idle one (no request begun) of the address holding the most
// connections; without an idle one it is closed as soon as it is accepted. Lowered at start-up to
// what the descriptor limit leaves (kReservedDescriptors).
inline constexpr std::size_t kMaxConnections = 10000;
// Open connections one client address may hold; its further connections are closed as soon as
// they are accepted, so that one address idling thousands of sockets cannot starve the others.
// Far above what a browser (six per host) or a runner keeps open.
inline constexpr std::size_t kMaxConnectionsPerAddress = 256;
// One address never holds more than this fraction of the connection limit, however low the
// descriptor limit has made it.
inline constexpr std::size_t kConnectionShareDivisor = 4;
// Descriptors kept out of the connection limit: the listener, the event loop, the standard
// streams, and the log files that workers, helpers and the load open at once.
inline constexpr std::size_t kReservedDescriptors = 64;
// After a transient accept failure (out of file descriptors, aborted connection) accepting is
// tried again after this pause instead of spinning.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

// Connections taken from the listen queue per accept completion: enough that a queue filled by a
// burst of clients empties in a few passes over the ready handlers, few enough that one pass
// does not hold the other sessions back for long.
inline constexpr std::size_t kAcceptBatch = 64;

}  // namespace torvesk
