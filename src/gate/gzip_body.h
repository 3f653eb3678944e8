// Request bodies sent with Content-Encoding: gzip.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/request.h"

namespace torvesk {

enum class BodyEncoding { kIdentity, kGzip, kUnsupported };

// The first Content-Encoding header, trimmed, ASCII case ignored: none or "identity", "gzip" (or
// its old name "x-gzip"), or anything else, a list of codings included.
BodyEncoding body_encoding(const std::vector<Header>& headers);

// A body may hold this many gzip members whatever they bring out: a client that writes a member
// per flush sends a few, each with output.
inline constexpr std::uint64_t kFreeGzipMembers = 16;
// Beyond kFreeGzipMembers, the members must bring out at least this many bytes each on average.
// Every member costs a reset and a header even when it is empty: without the bound, 8 MiB of empty
// members held a worker for seconds to produce nothing. A member per event line still passes.
inline constexpr std::uint64_t kMinGzipMemberOutputBytes = 64;

enum class InflateResult { kOk, kTooLarge, kCorrupt, kOutOfProportion };

// Decompresses one or more gzip members into `out` (replacing what it held), a piece at a time,
// stopping as soon as more than `limit` bytes would come out, so that a small body that inflates
// to gigabytes costs no more than `limit` + 1 bytes. Anything after the last member, a truncated
// member or a failed check is kCorrupt; more members than their output pays for
// (kFreeGzipMembers, kMinGzipMemberOutputBytes) is kOutOfProportion, found at the first member
// over the bound; an empty input is a valid empty body.
InflateResult inflate_gzip(std::string_view compressed, std::uint64_t limit, std::string& out);

// The gzip form of `plain` (one member), for clients and tests.
std::string deflate_gzip(std::string_view plain);

}  // namespace torvesk
