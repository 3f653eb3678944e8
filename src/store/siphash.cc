/*
 * Computes 64-bit SipHash-1-3 over a byte buffer, optionally followed by a short tail, under a
 * caller-given key, a per-process random key, or the fixed key used for event fingerprints.
 * SipState holds the four state words, and compress absorbs one 8-byte block with a single round.
 * siphash13_with_tail feeds the whole blocks, then packs the remainder, the tail and the length
 * byte into the final block and runs three finishing rounds. The process key is drawn on first use
 * and kept for the life of the process.
 */
#include "store/siphash.h"

#include <sys/random.h>

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace torvesk {
namespace {

// memcpy into a uint64_t reads eight bytes in host order, and the message words are defined as
// little-endian, so a host of the other order would give different hashes.
static_assert(std::endian::native == std::endian::little,
              "message words are read as little-endian; add a byte swap for other hosts");

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // One round per message block: the block is mixed into v3 before the round and into v0 after it.
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// The hash of the bytes of `head` followed by `tail_size` bytes of `tail` (at most 7), without
// building the concatenation.
std::uint64_t siphash13_with_tail(std::uint64_t k0, std::uint64_t k1, const unsigned char* data,
                                  std::size_t size, const unsigned char* tail,
                                  std::size_t tail_size) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t total = size + tail_size;
  // whole is size rounded down to a multiple of 8: for size 13 it is 8, which leaves rest 5 for
  // the last block.
  const std::size_t whole = size & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, data + i, 8);
    s.compress(m);
  }
  // The last block: the remaining message bytes, then the tail, then the length byte on top.
  unsigned char last[16] = {};
  const std::size_t rest = size - whole;
  if (rest != 0) std::memcpy(last, data + whole, rest);
  if (tail_size != 0) std::memcpy(last + rest, tail, tail_size);
  std::size_t last_size = rest + tail_size;
  // The head remainder (at most 7 bytes) plus the tail (at most 7) can reach 8 or more, and then
  // the first 8 bytes form one more full block. Example: with rest 7 and tail 1, that block is
  // compressed, and the final block carries only the length byte.
  if (last_size >= 8) {
    std::uint64_t m;
    std::memcpy(&m, last, 8);
    s.compress(m);
    std::memmove(last, last + 8, last_size - 8);
    // Zeroes the bytes behind the shifted remainder, so the final block is padded with zeros.
    std::memset(last + last_size - 8, 0, 8);
    last_size -= 8;
  }
  std::uint64_t m;
  std::memcpy(&m, last, 8);
  // Length mod 256 goes in the top byte; for 13 head bytes and 1 tail byte it is 14.
  m |= static_cast<std::uint64_t>(total & 0xff) << 56;
  s.compress(m);
  // Finalisation: 0xff is xored into v2, then three rounds are run.
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t size) {
  return siphash13_with_tail(k0, k1, static_cast<const unsigned char*>(data), size, nullptr, 0);
}

namespace {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// Loops because getrandom may return fewer bytes than asked or fail with EINTR, and both cases
// retry for what remains.
HashKey draw_key() {
  std::array<std::uint64_t, 2> words{};
  auto* bytes = reinterpret_cast<unsigned char*>(words.data());
  std::size_t filled = 0;
  while (filled < sizeof words) {
    const ssize_t got = getrandom(bytes + filled, sizeof words - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // No random source at all (a kernel without getrandom): the clock and the thread still give
      // a key that a remote client cannot read.
      words[0] ^= static_cast<std::uint64_t>(
          std::chrono::high_resolution_clock::now().time_since_epoch().count());
      // On any other failure, the bytes already filled are mixed with the clock, the thread id's
      // hash and the address of words, and the loop stops.
      words[1] ^= std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
                  reinterpret_cast<std::uintptr_t>(&words);
      break;
    }
  }
  return HashKey{words[0], words[1]};
}

const HashKey& process_key() {
  // A function-local static is drawn once, on the first call, and concurrent first callers wait
  // for that single initialisation.
  static const HashKey key = draw_key();
  return key;
}

}  // namespace

std::uint64_t keyed_hash(const void* data, std::size_t size) {
  const HashKey& key = process_key();
  return siphash13_with_tail(key.k0, key.k1, static_cast<const unsigned char*>(data), size, nullptr,
                             0);
}

void draw_hash_key() { process_key(); }

// The key is fixed, so a text has the same fingerprint in every process. The 0xff byte is hashed
// after the text as the tail, without copying the text.
std::uint64_t event_fingerprint(std::string_view canonical_text) {
  static constexpr unsigned char kTerminator = 0xff;
  return siphash13_with_tail(0, 0, reinterpret_cast<const unsigned char*>(canonical_text.data()),
                             canonical_text.size(), &kTerminator, 1);
}

}  // namespace torvesk
