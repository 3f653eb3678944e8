// One push naming 32,000 runs whose ids share one value of the standard library's unkeyed string
// hash, against one naming 32,000 random ids, measured in the same run: the time the store takes
// for each push (almost all of it under its lock) and their ratio. A third figure inserts the
// same colliding ids into a table with the unkeyed hash, the shape the run table once had.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "store/log_files.h"
#include "store/run_store.h"
#include "store/siphash.h"

namespace {

constexpr std::size_t kIds = 32000;
constexpr std::uint64_t kMurmurMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;

std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }

bool json_safe(std::uint64_t block) {
  for (int i = 0; i < 8; ++i) {
    const unsigned char c = static_cast<unsigned char>(block >> (8 * i));
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// 16-byte printable ids with one unkeyed hash: the first 8-byte block is tried at random, the
// second computed through the inverse of the block mix, kept when it is printable text.
std::vector<std::string> colliding_ids(std::size_t count) {
  std::uint64_t inverse = kMurmurMul;
  for (int i = 0; i < 6; ++i) inverse *= 2 - kMurmurMul * inverse;
  const std::uint64_t start = 0xc70f6907 ^ (16 * kMurmurMul);
  const std::uint64_t wanted_mix = 0x2f2f2f2f2f2f2f2fULL;
  std::mt19937_64 random(3);
  std::vector<std::string> ids;
  while (ids.size() < count) {
    std::uint64_t a = 0;
    for (int i = 0; i < 8; ++i) a |= std::uint64_t{'a' + random() % 26} << (8 * i);
    const std::uint64_t state = (start ^ (shift_mix(a * kMurmurMul) * kMurmurMul)) * kMurmurMul;
    const std::uint64_t b = shift_mix((state ^ wanted_mix) * inverse) * inverse;
    if (!json_safe(b)) continue;
    std::string id(reinterpret_cast<const char*>(&a), 8);
    id.append(reinterpret_cast<const char*>(&b), 8);
    ids.push_back(std::move(id));
  }
  return ids;
}

std::vector<std::string> random_ids(std::size_t count) {
  std::mt19937_64 random(5);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i)
    ids.push_back("r" + std::to_string(random() % 1000000000000000ULL));
  return ids;
}

std::string body_of(const std::vector<std::string>& ids) {
  std::string body;
  for (const std::string& id : ids)
    body += R"({"run_id":")" + id +
            R"(","ts":1})"
            "\n";
  return body;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double push_seconds(const std::vector<std::string>& ids) {
  torvesk::RunStore store(torvesk::StoreOptions{.persistent = false});
  const std::string body = body_of(ids);
  const auto start = std::chrono::steady_clock::now();
  torvesk::ingest_batch(store, body, "/nonexistent/torvesk-bench", std::string("10.0.0.5"),
                        torvesk::now_ms, torvesk::system_log_files());
  return seconds_since(start);
}

}  // namespace

int main() {
  const std::vector<std::string> attack = colliding_ids(kIds);
  const std::vector<std::string> plain = random_ids(kIds);
  const std::size_t first = std::hash<std::string_view>{}(attack.front());
  for (const std::string& id : attack) {
    if (std::hash<std::string_view>{}(id) != first) {
      std::fprintf(stderr, "the id generator no longer matches the library's hash\n");
      return 1;
    }
  }
  const double random_push = push_seconds(plain);
  const double colliding_push = push_seconds(attack);
  std::printf("push of %zu random ids:            %.3f s\n", kIds, random_push);
  std::printf("push of %zu colliding ids:         %.3f s  (%.2f x random)\n", kIds, colliding_push,
              colliding_push / random_push);
  const auto start = std::chrono::steady_clock::now();
  std::unordered_map<std::string, int> unkeyed;
  for (const std::string& id : attack) unkeyed.emplace(id, 0);
  const double unkeyed_insert = seconds_since(start);
  std::printf("unkeyed table, %zu colliding ids:  %.3f s  (%.2f x random push)\n", kIds,
              unkeyed_insert, unkeyed_insert / random_push);
}
