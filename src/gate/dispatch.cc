/*
 * Routes every request and parses the two pieces of the request-target the routes need: the run id
 * path segment and the "after" cursor. handle_request runs the read gate for any GET before
 * routing, so every GET route, the dashboard included, passes it first. POST /ingest is the only
 * non-GET route and its status is counted in the metrics. The run routes take decode_run_id's
 * result and, for detail, after_cursor's.
 */
#include "gate/dispatch.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.h"
#include "gate/access.h"
#include "gate/client_address.h"
#include "gate/ingest.h"
#include "view/history_api.h"
#include "view/metrics_text.h"
#include "view/read_api.h"

namespace torvesk {
namespace {

constexpr std::string_view kRunsPath = "/api/runs";
constexpr std::string_view kRunPrefix = "/api/runs/";
constexpr std::string_view kDownloadSuffix = "/download";
constexpr std::string_view kMetricsPath = "/metrics";
// Outside /api/runs/, so that no run id can name it.
constexpr std::string_view kHistoryPath = "/api/history";
constexpr std::string_view kAfterParameter = "after";
// A std::uint64_t has at most this many decimal digits; a longer cursor is refused unread.
constexpr std::size_t kMaxCursorDigits = 20;

// -1 marks a non-hex character; decode_run_id uses it to decide how much of a bad escape it copies
// literally.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string decode_run_id(std::string_view segment) {
  if (segment.find('%') == std::string_view::npos) return std::string(segment);
  std::string decoded;
  decoded.reserve(segment.size());
  std::size_t i = 0;
  while (i < segment.size()) {
    if (segment[i] != '%') {
      decoded += segment[i++];
      continue;
    }
    // Fewer than three characters left means the "%" cannot carry two hex digits.
    if (segment.size() - i < 3) {
      // Fewer than two characters after the "%": copied as they stand.
      decoded.append(segment.substr(i));
      break;
    }
    const int high = hex_digit_value(segment[i + 1]);
    const int low = hex_digit_value(segment[i + 2]);
    // Only the bad characters are skipped, so a later escape still decodes: "%4%41" copies "%4",
    // then decodes "%41" to "A".
    if (high < 0) {
      decoded += '%';
      i += 1;
    } else if (low < 0) {
      decoded.append(segment.substr(i, 2));
      i += 2;
    } else {
      decoded += static_cast<char>(high * 16 + low);
      i += 3;
    }
  }
  // Any percent escape can produce arbitrary bytes, so invalid UTF-8 such as "%FF" falls back to
  // the raw segment as a whole.
  if (!is_valid_utf8(decoded)) return std::string(segment);
  return decoded;
}

// Names are compared exactly and undecoded; the first "after" wins, and "after" with no "=" gives
// empty digits, hence malformed.
AfterCursor after_cursor(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view parameter = query.substr(0, amp);
    const std::size_t equals = parameter.find('=');
    if (parameter.substr(0, equals) == kAfterParameter) {
      const std::string_view digits =
          equals == std::string_view::npos ? std::string_view() : parameter.substr(equals + 1);
      AfterCursor cursor{AfterCursor::State::malformed, 0};
      if (digits.empty() || digits.size() > kMaxCursorDigits) return cursor;
      if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return cursor;
      }
      // Twenty digits can still exceed 2^64-1 (e.g. 99999999999999999999); from_chars reports that
      // as an error, leaving the cursor malformed.
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), cursor.value);
      if (error != std::errc() || end != digits.data() + digits.size()) return cursor;
      cursor.state = AfterCursor::State::given;
      return cursor;
    }
    // Last parameter checked without a match: the cursor is absent.
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

Response handle_request(Request& request, ServerState& state) {
  const std::string_view path = request_path(request.target);
  const std::optional<IpAddress> client =
      client_address(request.peer, request.headers, state.trusted_proxies);
  const bool is_get = request.method == "GET";

  if (is_get) {
    if (std::optional<Response> refusal = read_gate(request, state, client)) {
      return std::move(*refusal);
    }
  }
  if (request.method == "POST" && path == "/ingest") {
    Response response = handle_ingest(request, state, client);
    state.metrics.count_push(response.status);
    return response;
  }
  if (!is_get) return text_response(404, "not found");
  const std::string* const if_none_match_header = find_header(request.headers, "If-None-Match");
  const std::string_view if_none_match = if_none_match_header != nullptr
                                             ? std::string_view(*if_none_match_header)
                                             : std::string_view();
  // History and metrics answer only when enabled; otherwise those paths fall through to the
  // dashboard.
  if (path == kRunsPath) return run_list(*state.store, state.data_dir, if_none_match);
  if (path == kHistoryPath && state.saved_runs) {
    return history_answer(*state.saved_runs, *state.store, request.target);
  }
  if (path == kMetricsPath && state.serve_metrics)
    return metrics_answer(state.metrics, *state.store);
  if (path.starts_with(kRunPrefix)) {
    if (path.ends_with(kDownloadSuffix)) {
      // In "/api/runs/download" prefix and suffix share their "/": nothing lies between them, so
      // it is the download of the empty run id.
      const std::size_t begin = kRunPrefix.size();
      // For "/api/runs/download", begin is 10 and end is 19 - 9 = 10, so the segment is empty.
      const std::size_t end = path.size() - kDownloadSuffix.size();
      const std::string_view segment =
          end > begin ? path.substr(begin, end - begin) : std::string_view();
      return run_download(*state.store, decode_run_id(segment), if_none_match);
    }
    const AfterCursor cursor = after_cursor(request.target);
    // The cursor is checked before the run is looked up, so a malformed cursor gets 400 whatever
    // the run id.
    if (cursor.state == AfterCursor::State::malformed) return text_response(400, "invalid cursor");
    const std::string run_id = decode_run_id(path.substr(kRunPrefix.size()));
    if (cursor.state == AfterCursor::State::given) {
      return run_events_after(*state.store, run_id, cursor.value, if_none_match);
    }
    return run_detail(*state.store, run_id, if_none_match);
  }
  // Every other GET path answers with the dashboard page.
  return dashboard_page();
}

}  // namespace torvesk
