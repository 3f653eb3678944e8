#include "gate/ingest.h"

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <limits>
#include <string>
#include <string_view>

#include "base/net_address.h"
#include "base/text.h"
#include "gate/access.h"
#include "gate/gzip_body.h"
#include "view/database_read_api.h"

namespace torvesk {
namespace {

constexpr std::array<std::string_view, 3> kAcceptedMediaTypes = {
    "application/x-ndjson", "application/ndjson", "application/json"};

// The body buffer is sized from the declared length up front to avoid regrowing it while reading,
// but never beyond this: a client must send bytes, not just claim them, to make the monitor hold
// memory.
constexpr std::uint64_t kMaxBodyReservation = 8 * 1024 * 1024;

// When a push is asked to come again because its events could not be written: a full disk or a
// failing device is rarely mended within a second, and every retry costs a whole body.
constexpr std::string_view kUnwrittenRetryAfterSeconds = "5";

// The first Content-Type, lower-cased, parameters dropped, trimmed.
bool is_accepted_media_type(const std::vector<Header>& headers) {
  const std::string* header = find_header(headers, "content-type");
  std::string_view value = header ? std::string_view(*header) : std::string_view();
  value = value.substr(0, value.find(';'));
  const std::string folded = to_ascii_lower(value);
  const std::string_view media_type = trim_white_space(folded);
  return std::find(kAcceptedMediaTypes.begin(), kAcceptedMediaTypes.end(), media_type) !=
         kAcceptedMediaTypes.end();
}

}  // namespace

std::optional<Response> ingest_head_refusal(const Request& request, ServerState& state,
                                            const std::optional<IpAddress>& client) {
  // The token is meant for runners; a page in a browser has no business pushing events, even one
  // served from a trusted origin.
  if (find_header(request.headers, "origin") != nullptr) {
    return text_response(403, "browser requests are not accepted on /ingest");
  }
  if (!state.ingest_token.empty()) {
    const std::optional<std::string> credential = extract_credential(request.headers);
    if (!credential || !tokens_match(state.ingest_token, *credential)) {
      return text_response(401, "missing or invalid token");
    }
  }
  if (!is_accepted_media_type(request.headers)) {
    return text_response(415, "content-type must be application/x-ndjson");
  }
  if (body_encoding(request.headers) == BodyEncoding::kUnsupported) {
    return text_response(415, "content-encoding must be gzip or identity");
  }
  if (request.declared_length && *request.declared_length > state.max_body_bytes) {
    return text_response(413, "body too large");
  }
  // A body is charged at least its size on the wire, so a declared size the budget cannot admit
  // any more is refused before the client sends it; nothing is charged for it.
  if (client && request.declared_length &&
      !state.limiter.would_admit(*client, *request.declared_length, state.clock())) {
    return too_many_requests();
  }
  return std::nullopt;
}

Response handle_ingest(Request& request, ServerState& state,
                       const std::optional<IpAddress>& client) {
  if (std::optional<Response> refusal = ingest_head_refusal(request, state, client)) {
    return std::move(*refusal);
  }
  const BodyEncoding encoding = body_encoding(request.headers);
  const std::uint64_t max_body_bytes = state.max_body_bytes;

  const std::uint64_t read_cap = max_body_bytes == std::numeric_limits<std::uint64_t>::max()
                                     ? max_body_bytes
                                     : max_body_bytes + 1;
  std::string body;
  if (request.declared_length) {
    body.reserve(static_cast<std::size_t>(
        std::min({*request.declared_length, max_body_bytes, kMaxBodyReservation})));
  }
  if (!request.body || !request.body->read_to_end(body, read_cap)) {
    return text_response(400, "unreadable body");
  }
  if (body.size() > max_body_bytes) return text_response(413, "body too large");
  // The byte budget counts the larger of what the body took on the wire and what its events take:
  // neither a body of empty gzip members nor one that inflates far is cheaper than it costs.
  std::uint64_t charged_bytes = body.size();
  if (encoding == BodyEncoding::kGzip) {
    std::string inflated;
    switch (inflate_gzip(body, max_body_bytes, inflated)) {
      case InflateResult::kTooLarge:
        return text_response(413, "body too large");
      case InflateResult::kOutOfProportion:
      case InflateResult::kCorrupt:
        // The body was received and decoding it cost work: charged like any body that reaches
        // the budget, so that refused gzip bodies are not a free way to spend the monitor.
        if (client && !state.limiter.charge_ingest_bytes(*client, charged_bytes, state.clock())) {
          return too_many_requests();
        }
        return text_response(400, "unreadable body");
      case InflateResult::kOk:
        charged_bytes = std::max<std::uint64_t>(charged_bytes, inflated.size());
        body.swap(inflated);
        break;
    }
  }

  // Charged before the UTF-8 check: a client cannot spend the monitor's reading for free by
  // sending bytes it knows will be refused.
  if (client && !state.limiter.charge_ingest_bytes(*client, charged_bytes, state.clock())) {
    return too_many_requests();
  }
  if (!is_valid_utf8(body)) return text_response(400, "body is not UTF-8");

  std::optional<std::string> observed_ip;
  if (client) observed_ip = address_text(*client);
  IngestOutcome outcome;
  if (state.database) {
    // Answered 200 only once the events are committed; otherwise nothing is acknowledged and
    // the runner sends the batch again, to this monitor or another.
    std::string error;
    std::optional<IngestOutcome> stored =
        state.database->ingest(body, observed_ip, state.clock, error);
    if (!stored) return store_unavailable();
    outcome = *stored;
  } else {
    outcome =
        ingest_batch(*state.store, body, state.data_dir, observed_ip, state.clock, state.log_files);
  }
  Metrics& metrics = state.metrics;
  Metrics::add(metrics.bad_lines, outcome.bad_lines);
  Metrics::add(metrics.duplicate_lines, outcome.duplicate_lines);
  Metrics::add(metrics.failed_appends, outcome.failed_appends);
  Metrics::add(metrics.dropped_unwritten_lines, outcome.dropped_unwritten_lines);
  if (outcome.unwritten_runs != 0) {
    // The events are held, and written first by the next push naming their run: the retry,
    // whose events are duplicates by then, still gets them into the file.
    Response response = text_response(503, "could not write events, retry later");
    add_header(response, "Retry-After", kUnwrittenRetryAfterSeconds);
    return response;
  }
  Metrics::add(metrics.bytes_accepted, body.size());
  return json_response(boost::json::object{{"ok", true}});
}

}  // namespace torvesk
