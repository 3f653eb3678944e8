// Run ids and event fingerprints are chosen by clients; their hash tables must not let a client
// line up keys that share one bucket or one probe run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "store/fingerprint_set.h"
#include "store/run_record.h"
#include "store/siphash.h"

namespace torvesk {
namespace {

// Ids made for the test: how many, and the largest bucket a keyed hash may plausibly give a few
// hundred keys in a table of about as many buckets (the expected largest is about 5; the bound
// keeps a flaky margin far below the hundreds an unkeyed hash gives).
constexpr std::size_t kAttackIds = 400;
constexpr std::size_t kLargestPlausibleBucket = 16;

// The standard library's string hash here is the 64-bit Murmur variant with a fixed seed. Each
// 8-byte block enters the state through an invertible mix, so for any first block a second one
// can be computed that brings the state to a chosen value: 16-byte ids with one full hash.
constexpr std::uint64_t kMurmurMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;

std::uint64_t inverse_of_odd(std::uint64_t odd) {
  std::uint64_t inverse = odd;  // Newton's iteration doubles the correct low bits each step
  for (int i = 0; i < 6; ++i) inverse *= 2 - odd * inverse;
  return inverse;
}

std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }

std::vector<std::string> ids_with_one_std_hash(std::size_t count) {
  const std::uint64_t inverse = inverse_of_odd(kMurmurMul);
  const std::uint64_t seed = 0xc70f6907;
  const std::uint64_t start = seed ^ (16 * kMurmurMul);
  const std::uint64_t wanted_mix = 0x0123456789abcdefULL;  // state before the second multiply
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    char first[9];
    std::snprintf(first, sizeof first, "r%07zu", i);
    std::uint64_t a;
    std::memcpy(&a, first, 8);
    const std::uint64_t after_first =
        (start ^ (shift_mix(a * kMurmurMul) * kMurmurMul)) * kMurmurMul;
    // block_mix(b) must equal after_first ^ wanted_mix; block_mix is shift_mix(b * mul) * mul.
    const std::uint64_t b = shift_mix((after_first ^ wanted_mix) * inverse) * inverse;
    std::string id(first, 8);
    id.append(reinterpret_cast<const char*>(&b), 8);
    ids.push_back(std::move(id));
  }
  return ids;
}

std::vector<std::string> random_ids(std::size_t count) {
  std::mt19937_64 random(7);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back("run-" + std::to_string(random()));
  return ids;
}

// The largest bucket of a run table holding `ids`: the keys one lookup compares in the worst case.
std::size_t largest_bucket(const std::vector<std::string>& ids) {
  RunMap runs;
  for (const std::string& id : ids) runs.try_emplace(id);
  std::size_t largest = 0;
  for (std::size_t b = 0; b < runs.bucket_count(); ++b)
    largest = std::max(largest, runs.bucket_size(b));
  return largest;
}

TEST(RunIdHash, IdsMadeToCollideSpreadLikeRandomOnes) {
  const std::vector<std::string> attack = ids_with_one_std_hash(kAttackIds);
  // The ids really are one bucket for the unkeyed hash, whatever the table size.
  const std::size_t unkeyed = std::hash<std::string_view>{}(attack.front());
  for (const std::string& id : attack) {
    ASSERT_EQ(std::hash<std::string_view>{}(id), unkeyed) << "the generator no longer matches";
  }
  struct Row {
    const char* name;
    std::vector<std::string> ids;
  };
  const Row rows[] = {{"ids with one unkeyed hash", attack},
                      {"random ids", random_ids(kAttackIds)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_LE(largest_bucket(row.ids), kLargestPlausibleBucket);
  }
}

TEST(RunIdHash, ViewsAndStringsHashAlike) {
  const std::string id = "run-42";
  EXPECT_EQ(RunIdHash{}(id), RunIdHash{}(std::string_view(id)));
  EXPECT_NE(RunIdHash{}(id), std::hash<std::string_view>{}(id));
}

// The most fingerprints whose first probe is one slot of a table of `slots`.
std::size_t most_sharing_one_slot(const std::vector<std::uint64_t>& fingerprints,
                                  std::size_t slots) {
  std::vector<std::size_t> per_slot(slots, 0);
  for (std::uint64_t fingerprint : fingerprints)
    ++per_slot[FingerprintSet::slot_of(fingerprint, slots)];
  return *std::max_element(per_slot.begin(), per_slot.end());
}

TEST(FingerprintSet, FingerprintsMadeToShareASlotSpreadLikeRandomOnes) {
  constexpr std::size_t kSlots = 1024;
  // Fingerprints a client can find by trying texts: ones that an unkeyed multiplicative slot
  // function puts into slot 0 of a 1024-slot table.
  std::mt19937_64 random(11);
  std::vector<std::uint64_t> attack;
  while (attack.size() < kAttackIds) {
    const std::uint64_t fingerprint = random();
    if (((fingerprint * 0x9e3779b97f4a7c15ULL) >> 32 & (kSlots - 1)) == 0)
      attack.push_back(fingerprint);
  }
  std::vector<std::uint64_t> plain;
  for (std::size_t i = 0; i < kAttackIds; ++i) plain.push_back(random());
  struct Row {
    const char* name;
    const std::vector<std::uint64_t>& fingerprints;
  };
  for (const Row& row :
       {Row{"fingerprints of one unkeyed slot", attack}, Row{"random fingerprints", plain}}) {
    SCOPED_TRACE(row.name);
    EXPECT_LE(most_sharing_one_slot(row.fingerprints, kSlots), kLargestPlausibleBucket);
  }
  FingerprintSet set;
  for (std::uint64_t fingerprint : attack) EXPECT_TRUE(set.insert(fingerprint));
  for (std::uint64_t fingerprint : attack) EXPECT_TRUE(set.contains(fingerprint));
  EXPECT_EQ(set.size(), attack.size());
}

}  // namespace
}  // namespace torvesk
