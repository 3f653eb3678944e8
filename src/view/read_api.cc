#include "view/read_api.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "server/entity_tag.h"
#include "store/json.h"
#include "store/run_log.h"

namespace torvesk {
namespace {

constexpr std::string_view kRunNotFoundJson = R"({"error":"run not found"})";

// Most digits of a std::uint64_t in decimal.
constexpr std::size_t kMaxDecimalDigits = 20;

// Hex digits of the instance tag: all 64 bits.
constexpr std::size_t kInstanceHexDigits = 16;

// This process's random instance tag, as kInstanceHexDigits hex digits. Run incarnations and the
// store's generation start again at every start, so the tag keeps a client's tag from an earlier
// process from matching.
std::string_view instance_hex() {
  static const std::array<char, kInstanceHexDigits> hex = [] {
    std::uint64_t id = 0;
    try {
      std::random_device device;
      id = (std::uint64_t{device()} << 32) ^ device();
    } catch (const std::exception&) {
      // No random source: the start time still tells processes apart.
    }
    if (id == 0) {
      id = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    }
    std::array<char, kInstanceHexDigits> digits{};
    char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), id, 16).ptr;
    // Leading zeros, so that every tag has the same shape.
    const std::size_t written = static_cast<std::size_t>(end - digits.data());
    std::memmove(digits.data() + (digits.size() - written), digits.data(), written);
    std::fill(digits.data(), digits.data() + (digits.size() - written), '0');
    return digits;
  }();
  return std::string_view(hex.data(), hex.size());
}

// An entity tag, built in place: the answers under the lock need no allocation for it.
class EntityTag {
 public:
  // '"', the instance tag, '-', a kind letter, up to two numbers with a '-' between, '"'.
  static constexpr std::size_t kCapacity = 1 + kInstanceHexDigits + 2 + 2 * kMaxDecimalDigits + 2;

  // "<instance>-r<incarnation>-<accepted>"
  static EntityTag of_run(const Run& run) {
    EntityTag tag;
    tag.start('r');
    tag.add_decimal(run.incarnation);
    tag.add('-');
    tag.add_decimal(run.accepted);
    tag.add('"');
    return tag;
  }

  // "<instance>-l<generation>"
  static EntityTag of_list(std::uint64_t generation) {
    EntityTag tag;
    tag.start('l');
    tag.add_decimal(generation);
    tag.add('"');
    return tag;
  }

  std::string_view view() const { return std::string_view(bytes_.data(), size_); }

 private:
  void add(char c) { bytes_[size_++] = c; }
  void add_decimal(std::uint64_t value) {
    char* const p = bytes_.data() + size_;
    size_ = static_cast<std::size_t>(std::to_chars(p, p + kMaxDecimalDigits, value).ptr -
                                     bytes_.data());
  }
  void start(char kind) {
    add('"');
    const std::string_view instance = instance_hex();
    std::copy(instance.begin(), instance.end(), bytes_.data() + size_);
    size_ += instance.size();
    add('-');
    add(kind);
  }

  std::array<char, kCapacity> bytes_{};
  std::size_t size_ = 0;
};

// The incarnation named by the first tag of a run of this process in an If-None-Match value.
std::optional<std::uint64_t> incarnation_named(std::string_view if_none_match) {
  std::optional<std::uint64_t> named;
  for_each_entity_tag(if_none_match, [&](std::string_view tag) {
    if (named) return;
    // "<instance>-r<incarnation>-<accepted>"
    tag.remove_prefix(1);
    if (!tag.starts_with(instance_hex())) return;
    tag.remove_prefix(instance_hex().size());
    if (!tag.starts_with("-r")) return;
    tag.remove_prefix(2);
    std::uint64_t incarnation = 0;
    const auto [end, error] = std::from_chars(tag.data(), tag.data() + tag.size(), incarnation);
    if (error == std::errc() && end != tag.data() && end != tag.data() + tag.size() &&
        *end == '-') {
      named = incarnation;
    }
  });
  return named;
}

Response tagged(Response response, const EntityTag& etag) {
  add_header(response, "ETag", etag.view());
  return response;
}

// What a read of one run found.
enum class RunRead { missing, not_modified, built };

// Finds the run under the lock and, unless `if_none_match` names its current tag, calls
// build(run) there; `etag` is the run's tag in both cases.
// A run that memory does not hold is read from its file, with no lock of the store held, and
// built by the same `build`.
template <class Build>
RunRead read_run(RunStore& store, const std::string& run_id, std::string_view if_none_match,
                 EntityTag& etag, Build&& build) {
  const RunRead read = store.read([&](const RunMap& runs) {
    const auto found = runs.find(run_id);
    if (found == runs.end()) return RunRead::missing;
    etag = EntityTag::of_run(found->second);
    if (if_none_match_matches(if_none_match, etag.view())) return RunRead::not_modified;
    build(found->second);
    return RunRead::built;
  });
  if (read != RunRead::missing || store.shelf() == nullptr) return read;
  const std::shared_ptr<const Run> saved = store.shelf()->saved_run(run_id);
  if (!saved) return RunRead::missing;
  etag = EntityTag::of_run(*saved);
  if (if_none_match_matches(if_none_match, etag.view())) return RunRead::not_modified;
  build(*saved);
  return RunRead::built;
}

void append_summary(TextBuffer& out, const std::string& run_id, const Run& run) {
  out.push_back('{');
  append_json_member(out, "run_id", run_id);
  out.push_back(',');
  append_json_member(out, "plan_name", run.plan_name);
  out.push_back(',');
  append_json_member(out, "studio_label", run.studio_label);
  out.push_back(',');
  append_json_member(out, "observed_ip", run.observed_ip);
  out.push_back(',');
  append_json_member(out, "status", run.status);
  out.push_back(',');
  append_json_member(out, "events", static_cast<std::uint64_t>(run.events.size()));
  out.push_back(',');
  append_json_member(out, "last_seen_ms", run.last_seen_ms);
  out.push_back('}');
}

// The length of a run answer's members other than its events, unless escaping lengthens a
// value: keys and punctuation (the incremental read's cursor figures included) and the values.
std::size_t run_head_size_hint(const std::string& run_id, const Run& run) {
  constexpr std::size_t kKeysAndPunctuation = 256 + 4 * kMaxDecimalDigits;
  std::size_t size = kKeysAndPunctuation + run_id.size() + run.status.size();
  for (const RunTextField& field : kRunFields) size += (run.*field.member).size();
  return size;
}

// "{" and the members before "events" that the detail and the incremental read share: the run id
// and the run's fields, with the status right after the first field, plan_name.
void append_run_head(TextBuffer& json, const std::string& run_id, const Run& run) {
  json.push_back('{');
  append_json_member(json, "run_id", run_id);
  for (std::size_t i = 0; i < kRunFields.size(); ++i) {
    json.push_back(',');
    append_json_member(json, kRunFields[i].name, run.*kRunFields[i].member);
    if (i == 0) {
      json.push_back(',');
      append_json_member(json, "status", run.status);
    }
  }
}

// The held events from position `begin` on, comma-separated, each as its canonical text.
void append_events_from(TextBuffer& json, const EventList& events, std::size_t begin) {
  for (std::size_t i = begin; i < events.size(); ++i) {
    if (i != begin) json.push_back(',');
    json.append(events[i]);  // already canonical text, sent as held
  }
}

}  // namespace

Response run_list(RunStore& store, const std::string& data_dir, std::string_view if_none_match) {
  EntityTag etag;
  const std::shared_ptr<const std::string> body =
      store.read_run_list([&](const RunMap& runs, std::uint64_t generation,
                              CachedAnswer& cached) -> std::shared_ptr<const std::string> {
        etag = EntityTag::of_list(generation);
        if (if_none_match_matches(if_none_match, etag.view())) return nullptr;
        if (cached.body && cached.generation == generation && cached.key == data_dir) {
          return cached.body;
        }
        std::vector<const RunMap::value_type*> entries;
        entries.reserve(runs.size());
        for (const RunMap::value_type& entry : runs) entries.push_back(&entry);
        std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
          return a->second.last_seen_ms > b->second.last_seen_ms;
        });
        constexpr std::size_t kSummaryBytes = 192;  // keys, counts and typical metadata of one run
        TextBuffer json = TextBuffer::for_string();
        json.reserve(32 + data_dir.size() + entries.size() * kSummaryBytes);
        json.append(R"({"runs":[)");
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (i != 0) json.push_back(',');
          append_summary(json, entries[i]->first, entries[i]->second);
        }
        json.append("],");
        append_json_member(json, "data_dir", data_dir);
        json.push_back('}');
        auto built = std::make_shared<const std::string>(json.take_string());
        cached = CachedAnswer{generation, data_dir, built};
        return std::shared_ptr<const std::string>(std::move(built));
      });
  if (!body) return not_modified(etag.view());
  // The copy is made after the lock is released; the cached text is never changed, only
  // replaced.
  return tagged(json_text_response(std::string(*body)), etag);
}

Response run_detail(RunStore& store, const std::string& run_id, std::string_view if_none_match) {
  TextBuffer json = TextBuffer::for_string();
  EntityTag etag;
  const RunRead read = read_run(store, run_id, if_none_match, etag, [&](const Run& run) {
    json.reserve(run_head_size_hint(run_id, run) + run.events.text_bytes() + run.events.size());
    append_run_head(json, run_id, run);
    json.append(R"(,"events":[)");
    append_events_from(json, run.events, 0);
    json.append("]}");
  });
  if (read == RunRead::missing) return json_text_response(std::string(kRunNotFoundJson));
  if (read == RunRead::not_modified) return not_modified(etag.view());
  return tagged(json_text_response(json.take_string()), etag);
}

Response run_events_after(RunStore& store, const std::string& run_id, std::uint64_t after,
                          std::string_view if_none_match) {
  // Read before the lock is taken: the tag the client holds may name an earlier incarnation.
  const std::optional<std::uint64_t> held_incarnation = incarnation_named(if_none_match);
  TextBuffer json = TextBuffer::for_string();
  EntityTag etag;
  const RunRead read = read_run(store, run_id, if_none_match, etag, [&](const Run& run) {
    const std::uint64_t held = run.events.size();
    // Never below what is held, so the numbers stay in range even for a run put together by hand.
    const std::uint64_t next = std::max<std::uint64_t>(run.accepted, held);
    const std::uint64_t oldest = next - held + 1;
    // A cursor beyond the count is from another incarnation, and so is one that came with the tag
    // of another incarnation of this run, though its number may lie within the new count: its
    // numbers name other events, so everything held is sent.
    const bool other_life =
        after > next || (held_incarnation && *held_incarnation != run.incarnation);
    const std::uint64_t first = other_life ? oldest : std::max(after, oldest - 1) + 1;
    const std::size_t begin = static_cast<std::size_t>(first - oldest);
    std::size_t event_bytes = 0;
    for (std::size_t i = begin; i < run.events.size(); ++i) event_bytes += run.events[i].size() + 1;
    json.reserve(run_head_size_hint(run_id, run) + event_bytes);
    append_run_head(json, run_id, run);
    json.append(R"(,"events":[)");
    append_events_from(json, run.events, begin);
    json.append("],");
    append_json_member(json, "first", first);
    json.push_back(',');
    append_json_member(json, "next", next);
    json.push_back(',');
    append_json_member(json, "oldest", oldest);
    json.push_back(',');
    append_json_member(json, "held", held);
    json.push_back('}');
  });
  if (read == RunRead::missing) return json_text_response(std::string(kRunNotFoundJson));
  if (read == RunRead::not_modified) return not_modified(etag.view());
  return tagged(json_text_response(json.take_string()), etag);
}

Response run_download(RunStore& store, const std::string& run_id, std::string_view if_none_match) {
  std::string body;
  EntityTag etag;
  const RunRead read = read_run(store, run_id, if_none_match, etag, [&](const Run& run) {
    body.reserve(run.events.text_bytes() + run.events.size());
    for (const auto& event : run.events) {
      body += std::string_view(event);
      body += '\n';
    }
  });
  if (read == RunRead::missing) return text_response(404, "run not found");
  if (read == RunRead::not_modified) return not_modified(etag.view());
  // The requested id equals the stored one byte for byte, so the name needs no lock.
  return tagged(download_answer(run_id, std::move(body)), etag);
}

Response download_answer(std::string_view run_id, std::string body) {
  std::string disposition = "attachment; filename=\"";
  disposition += run_file_name(run_id);
  disposition += '"';
  Response response = text_response(200, std::string_view());
  response.body = std::move(body);
  add_header(response, "Content-Type", "application/x-ndjson");
  add_header(response, "Content-Disposition", disposition);
  return response;
}

Response dashboard_page() {
  Response response = text_response(200, dashboard_html());
  add_header(response, "Content-Type", "text/html; charset=utf-8");
  return response;
}

}  // namespace torvesk
