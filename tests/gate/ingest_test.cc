#include "gate/ingest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../store/store_test_support.h"
#include "gate/gzip_body.h"

namespace torvesk {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kToken[] = "ingest-token-0123456789";
constexpr std::uint64_t kStart = 1'700'000'000'000;

using testing::held_runs;

// Records whether and how the handler read the body; the HTTP layer sends "100 Continue" on the
// first read, so an unread body means a waiting client got its refusal without sending it.
class RecordingBodyReader final : public BodyReader {
 public:
  RecordingBodyReader(std::string body, bool fail, std::function<void()> on_read)
      : inner_(std::move(body), fail), on_read_(std::move(on_read)) {}
  bool read_to_end(std::string& out, std::uint64_t cap) override {
    ++reads;
    last_cap = cap;
    if (on_read_) on_read_();
    return inner_.read_to_end(out, cap);
  }
  int reads = 0;
  std::uint64_t last_cap = 0;

 private:
  StringBodyReader inner_;
  std::function<void()> on_read_;
};

// A scratch data folder per test, removed afterwards.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gate-ingest-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Push {
  std::vector<Header> headers;
  std::string body;
  std::optional<std::uint64_t> declared_length;
  bool read_fails = false;
};

class IngestTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kMaxBody = 100;
  static constexpr std::uint64_t kRate = 250;

  IngestTest() { use_state(kToken, kMaxBody, kRate); }

  void use_state(std::string token, std::uint64_t max_body, std::uint64_t rate) {
    state_ = std::make_unique<ServerState>(folder_.path(), std::move(token),
                                           "read-token-0123456789abcdef", max_body, store_, rate,
                                           20, system_log_files());
    state_->clock = [this] { return now_; };
  }

  static std::vector<Header> good_headers() {
    return {{"Content-Type", "application/x-ndjson"},
            {"Authorization", std::string("Bearer ") + kToken}};
  }

  Response push(Push push, const std::optional<IpAddress>& client) {
    Request& request = request_;
    request = Request();
    request.method = "POST";
    request.target = "/ingest";
    request.headers = std::move(push.headers);
    request.peer = client;
    request.declared_length = push.declared_length;
    auto reader =
        std::make_unique<RecordingBodyReader>(std::move(push.body), push.read_fails, on_read_);
    reader_ = reader.get();
    request.body = std::move(reader);
    return handle_ingest(request, *state_, client);
  }

  Response push(Push p) { return push(std::move(p), client_); }

  Response push_bytes(std::size_t size) {
    return push({good_headers(), std::string(size, 'x'), size});
  }

  static void expect_text(const Response& response, std::uint16_t status, const char* body) {
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body, body);
    EXPECT_EQ(response.headers, (Headers{{"Content-Type", "text/plain; charset=UTF-8"}}));
  }

  static void expect_ok(const Response& response) {
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"ok":true})");
    EXPECT_EQ(response.headers, (Headers{{"Content-Type", "application/json"}}));
  }

  ScratchFolder folder_;
  std::shared_ptr<RunStore> store_ = std::make_shared<RunStore>();
  std::unique_ptr<ServerState> state_;
  std::uint64_t now_ = kStart;
  const IpAddress client_ = boost::asio::ip::make_address("10.0.0.5");
  std::function<void()> on_read_;
  Request request_;  // the last push, kept so that its reader can be inspected
  RecordingBodyReader* reader_ = nullptr;
};

TEST_F(IngestTest, HeadRefusalsComeInOrderWithoutReadingTheBody) {
  const std::string bearer = std::string("Bearer ") + kToken;
  struct Case {
    const char* name;
    std::vector<Header> headers;
    std::optional<std::uint64_t> declared_length;
    std::uint16_t status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"origin null with a valid token",
       {{"Origin", "null"}, {"Authorization", bearer}, {"Content-Type", "application/json"}},
       10,
       403,
       "browser requests are not accepted on /ingest"},
      {"empty origin",
       {{"Authorization", bearer}, {"Content-Type", "application/json"}, {"origin", ""}},
       10,
       403,
       "browser requests are not accepted on /ingest"},
      {"origin before the token",
       {{"Origin", "https://a.example"}},
       10,
       403,
       "browser requests are not accepted on /ingest"},
      {"missing token",
       {{"Content-Type", "application/x-ndjson"}},
       10,
       401,
       "missing or invalid token"},
      {"wrong token and wrong content type",
       {{"Authorization", "Bearer ingest-token-012345678X"}, {"Content-Type", "text/plain"}},
       10,
       401,
       "missing or invalid token"},
      {"right token in the wrong place",
       {{"Authorization", "Digest x"}, {"x-torvesk-token", kToken}},
       10,
       401,
       "missing or invalid token"},
      {"wrong content type with an oversized declared length",
       {{"Authorization", bearer}, {"Content-Type", "text/plain"}},
       kMaxBody + 1,
       415,
       "content-type must be application/x-ndjson"},
      {"missing content type",
       {{"Authorization", bearer}},
       10,
       415,
       "content-type must be application/x-ndjson"},
      {"suffixed media type",
       {{"Authorization", bearer}, {"Content-Type", "application/x-ndjson+gzip"}},
       10,
       415,
       "content-type must be application/x-ndjson"},
      {"first content type decides",
       {{"Authorization", bearer},
        {"Content-Type", "text/plain"},
        {"Content-Type", "application/json"}},
       10,
       415,
       "content-type must be application/x-ndjson"},
      {"declared length over the limit",
       {{"Authorization", bearer}, {"Content-Type", "application/x-ndjson"}},
       kMaxBody + 1,
       413,
       "body too large"},
      {"largest declared length",
       {{"Authorization", bearer}, {"Content-Type", "application/x-ndjson"}},
       std::numeric_limits<std::uint64_t>::max(),
       413,
       "body too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = push({c.headers, "{\"run_id\":\"r\"}\n", c.declared_length});
    expect_text(response, c.status, c.message);
    EXPECT_EQ(reader_->reads, 0);
  }
  EXPECT_EQ(state_->limiter.record_count(), 0u);
  EXPECT_TRUE(held_runs(*store_).empty());
}

TEST_F(IngestTest, AcceptedMediaTypesAndCredentialForms) {
  struct Case {
    const char* name;
    std::vector<Header> headers;
  };
  const std::vector<Case> cases = {
      {"parameters and letter case",
       {{"content-type", "Application/X-NDJSON; charset=utf-8"},
        {"Authorization", std::string("Bearer ") + kToken}}},
      {"surrounding spaces",
       {{"Content-Type", "  application/json  "}, {"x-torvesk-token", kToken}}},
      {"ndjson", {{"Content-Type", "application/ndjson"}, {"x-torvesk-token", kToken}}},
      // "runner:ingest-token-0123456789"
      {"basic password",
       {{"Content-Type", "application/x-ndjson"},
        {"Authorization", "Basic cnVubmVyOmluZ2VzdC10b2tlbi0wMTIzNDU2Nzg5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_ok(push({c.headers, "", std::nullopt}));
    EXPECT_EQ(reader_->reads, 1);
  }
}

TEST_F(IngestTest, UndeclaredBodyOneByteOverTheLimitIsRefusedAfterABoundedRead) {
  const Response response = push({good_headers(), std::string(1 << 20, 'x'), std::nullopt});
  expect_text(response, 413, "body too large");
  EXPECT_EQ(reader_->last_cap, kMaxBody + 1);
  EXPECT_EQ(state_->limiter.record_count(), 0u);

  expect_text(push({good_headers(), std::string(kMaxBody + 1, 'x'), std::nullopt}), 413,
              "body too large");
  expect_ok(push({good_headers(), std::string(kMaxBody, '\n'), std::nullopt}));
  expect_ok(push({good_headers(), std::string(kMaxBody, '\n'), kMaxBody}));
}

TEST_F(IngestTest, ZeroLimitAcceptsOnlyTheEmptyBody) {
  use_state(kToken, 0, kRate);
  expect_ok(push({good_headers(), "", std::nullopt}));
  expect_ok(push({good_headers(), "", 0}));
  expect_text(push({good_headers(), "x", std::nullopt}), 413, "body too large");
  EXPECT_EQ(reader_->last_cap, 1u);
  expect_text(push({good_headers(), "x", 1}), 413, "body too large");
  EXPECT_EQ(reader_->reads, 0);
}

TEST_F(IngestTest, LargestLimitReadsWithoutACap) {
  use_state(kToken, std::numeric_limits<std::uint64_t>::max(), 0);
  expect_ok(push({good_headers(), "\n", std::nullopt}));
  EXPECT_EQ(reader_->last_cap, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(IngestTest, ReadErrorIsAnUnreadableBody) {
  Push p{good_headers(), "", 5};
  p.read_fails = true;
  expect_text(push(std::move(p)), 400, "unreadable body");
  EXPECT_EQ(state_->limiter.record_count(), 0u);
}

TEST_F(IngestTest, ByteBudgetAdmitsUpToItsExactEdge) {
  expect_ok(push_bytes(100));
  expect_ok(push_bytes(100));
  expect_ok(push_bytes(50));
  const Response refused = push_bytes(1);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "too many requests, retry later");
  EXPECT_EQ(refused.headers,
            (Headers{{"Content-Type", "text/plain; charset=UTF-8"}, {"Retry-After", "60"}}));
  EXPECT_EQ(state_->limiter.window_of(client_)->bytes, kRate);

  now_ = kStart + WINDOW_MS;
  expect_ok(push_bytes(100));
  EXPECT_EQ(state_->limiter.window_of(client_)->bytes, 100u);
}

// The checks that need no body give their answers on the head alone, in the handler's order; a
// declared size that the budget can no longer admit is one of them, and is not charged.
TEST_F(IngestTest, HeadChecksAnswerWithoutTheBody) {
  expect_ok(push_bytes(100));
  expect_ok(push_bytes(100));  // 50 bytes of the budget left
  std::vector<Header> no_token = {{"Content-Type", "application/x-ndjson"}};
  std::vector<Header> origin = good_headers();
  origin.push_back({"Origin", "null"});
  struct Case {
    const char* name;
    std::vector<Header> headers;
    std::optional<std::uint64_t> declared;
    std::optional<std::uint16_t> status;  // nullopt: the body is to be read
  };
  const std::vector<Case> cases = {
      {"fits the budget", good_headers(), 50, std::nullopt},
      {"no declared size", good_headers(), std::nullopt, std::nullopt},
      {"over what the budget has left", good_headers(), 51, 429},
      {"over the size limit and the budget", good_headers(), kMaxBody + 1, 413},
      {"no token, over the budget", no_token, 51, 401},
      {"browser, over the budget", origin, 51, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request head;
    head.method = "POST";
    head.target = "/ingest";
    head.headers = c.headers;
    head.declared_length = c.declared;
    const std::optional<Response> refusal = ingest_head_refusal(head, *state_, client_);
    ASSERT_EQ(refusal.has_value(), c.status.has_value());
    if (refusal) {
      EXPECT_EQ(refusal->status, *c.status);
    }
  }
  EXPECT_EQ(state_->limiter.window_of(client_)->bytes, 200u);
}

TEST_F(IngestTest, BodyThatIsNotUtf8IsStillCharged) {
  expect_text(push({good_headers(), "{}\n\xFF\n", std::nullopt}), 400, "body is not UTF-8");
  expect_text(push({good_headers(), "\xC0\xAF", std::nullopt}), 400, "body is not UTF-8");
  EXPECT_EQ(state_->limiter.window_of(client_)->bytes, 5u + 2u);
  EXPECT_TRUE(held_runs(*store_).empty());
}

TEST_F(IngestTest, WithoutClientAddressNoBudgetApplies) {
  for (int i = 0; i < 5; ++i) expect_ok(push({good_headers(), std::string(100, '\n'), 100}, {}));
  EXPECT_EQ(state_->limiter.record_count(), 0u);
}

TEST_F(IngestTest, EmptyIngestTokenIgnoresCredentials) {
  use_state("", kMaxBody, kRate);
  expect_ok(push({{{"Content-Type", "application/x-ndjson"}}, "", 0}));
  expect_ok(
      push({{{"Content-Type", "application/x-ndjson"}, {"Authorization", "Bearer nope"}}, "", 0}));
}

TEST_F(IngestTest, WrongIngestCredentialsNeverLockOut) {
  for (int i = 0; i < 100; ++i) {
    expect_text(
        push({{{"Content-Type", "application/x-ndjson"}, {"x-torvesk-token", "nope"}}, "", 0}), 401,
        "missing or invalid token");
  }
  EXPECT_EQ(state_->limiter.record_count(), 0u);
  expect_ok(push({good_headers(), "", 0}));
}

TEST_F(IngestTest, NoLockIsHeldWhileTheBodyIsRead) {
  bool store_was_free = false;
  on_read_ = [&] { store_was_free = store_->lock_is_free(); };
  expect_ok(push({good_headers(), "", 0}));
  EXPECT_TRUE(store_was_free);
}

TEST_F(IngestTest, StoresTheBatchWithTheObservedAddressText) {
  use_state(kToken, 4096, 0);
  struct Case {
    const char* name;
    std::optional<IpAddress> client;
    const char* observed;
  };
  const std::vector<Case> cases = {
      {"IPv4", boost::asio::ip::make_address("10.0.0.5"), "10.0.0.5"},
      {"IPv6 compressed", boost::asio::ip::make_address("2001:DB8:0:0:1:0:0:1"),
       "2001:db8::1:0:0:1"},
      {"IPv6 loopback", boost::asio::ip::make_address("::1"), "::1"},
      {"IPv4-mapped", boost::asio::ip::make_address("::ffff:10.0.0.5"), "::ffff:10.0.0.5"},
      {"no address", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->mutate([](RunMap& runs) { runs.clear(); });
    const std::string body =
        "{\"type\":\"RunStarted\",\"ts\":1,\"payload\":{\"run_id\":\"r1\"}}\r\n"
        "{\"type\":\"NodeLog\",\"ts\":2,\"payload\":{\"run_id\":\"r1\",\"level\":\"info\"}}";
    expect_ok(push({good_headers(), body, body.size()}, c.client));
    ASSERT_EQ(held_runs(*store_).count("r1"), 1u);
    const torvesk::Run& run = held_runs(*store_).at("r1");
    EXPECT_EQ(run.observed_ip, c.observed);
    EXPECT_EQ(run.events.size(), 2u);
  }
}

// A push whose events could not be written is asked to come again, and its retry writes them;
// a monitor that works from memory alone (no data folder at start-up) answers 200 all the same.
TEST_F(IngestTest, UnwrittenEventsAreAnsweredWithARetry) {
  use_state(kToken, 4096, 0);
  const std::string body = "{\"run_id\":\"r1\",\"ts\":1}\n";
  const std::string file = folder_.path() + "/r1.ndjson";
  struct Case {
    const char* name;
    bool persistent;
  };
  for (const Case& c : {Case{"persistent", true}, Case{"memory only", false}}) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<RunStore>(StoreOptions{.persistent = c.persistent});
    use_state(kToken, 4096, 0);
    std::filesystem::remove_all(folder_.path());
    const Response refused = push({good_headers(), body, body.size()});
    std::filesystem::create_directory(folder_.path());
    if (!c.persistent) {
      expect_ok(refused);
      expect_ok(push({good_headers(), body, body.size()}));
      EXPECT_FALSE(std::filesystem::exists(file));
      continue;
    }
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "could not write events, retry later");
    EXPECT_EQ(refused.headers,
              (Headers{{"Content-Type", "text/plain; charset=UTF-8"}, {"Retry-After", "5"}}));
    EXPECT_EQ(state_->metrics.failed_appends.load(), 1u);
    expect_ok(push({good_headers(), body, body.size()}));
    EXPECT_EQ(testing::read_file(file), body);
  }
}

// Compressed pushes: the limit and the byte budget count the decompressed events, a stream that
// does not decompress is unreadable, and no other coding is taken.
TEST_F(IngestTest, GzipBodiesAreDecompressedWithinTheLimitAndTheBudget) {
  const auto gzip_headers = [](std::string coding) {
    std::vector<Header> headers = good_headers();
    headers.push_back({"Content-Encoding", std::move(coding)});
    return headers;
  };
  const std::string event = "{\"type\":\"X\",\"run_id\":\"zipped\",\"ts\":1}\n";
  const std::string gzipped = deflate_gzip(event);
  struct Case {
    const char* name;
    std::string coding;
    std::string body;
    std::uint16_t status;
    const char* message;  // empty for {"ok":true}
  };
  const std::vector<Case> cases = {
      {"gzip", "gzip", gzipped, 200, ""},
      {"letter case and blanks", " GZip ", gzipped, 200, ""},
      {"old name", "x-gzip", gzipped, 200, ""},
      {"identity", "identity", event, 200, ""},
      {"two members", "gzip", deflate_gzip("\n") + deflate_gzip("\n"), 200, ""},
      {"exactly the limit decompressed", "gzip", deflate_gzip(std::string(kMaxBody, '\n')), 200,
       ""},
      {"one byte over the limit decompressed", "gzip",
       deflate_gzip(std::string(kMaxBody + 1, '\n')), 413, "body too large"},
      {"bomb", "gzip", deflate_gzip(std::string(64 << 20, '\n')), 413, "body too large"},
      {"corrupt", "gzip", "\x1f\x8b not a stream", 400, "unreadable body"},
      {"cut short", "gzip", gzipped.substr(0, gzipped.size() - 4), 400, "unreadable body"},
      {"plain text called gzip", "gzip", event, 400, "unreadable body"},
      {"deflate", "deflate", gzipped, 415, "content-encoding must be gzip or identity"},
      {"a list of codings", "gzip, gzip", gzipped, 415,
       "content-encoding must be gzip or identity"},
  };
  use_state(kToken, kMaxBody, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = push({gzip_headers(c.coding), c.body, c.body.size()});
    if (c.status == 200) {
      expect_ok(response);
    } else {
      expect_text(response, c.status, c.message);
    }
  }
  EXPECT_EQ(held_runs(*store_).count("zipped"), 1u);

  // The budget is charged with the decompressed size: 200 decompressed bytes of a 250-byte
  // budget leave too little for 60 more, however few bytes came over the wire.
  use_state(kToken, kMaxBody, kRate);
  expect_ok(push({gzip_headers("gzip"), deflate_gzip(std::string(100, '\n')), std::nullopt}));
  expect_ok(push({gzip_headers("gzip"), deflate_gzip(std::string(100, '\n')), std::nullopt}));
  EXPECT_EQ(push({gzip_headers("gzip"), deflate_gzip(std::string(60, '\n')), std::nullopt}).status,
            429);
}

// A compressed body costs the budget at least what it took on the wire, also when it is refused
// for members that bring out nothing.
TEST_F(IngestTest, GzipBodiesAreChargedAtLeastTheirSizeOnTheWire) {
  std::vector<Header> headers = good_headers();
  headers.push_back({"Content-Encoding", "gzip"});
  const std::string empty_member = deflate_gzip("");
  std::string few_empty;  // within the free members: accepted, no event
  for (std::uint64_t i = 0; i < 4; ++i) few_empty += empty_member;
  std::string many_empty;  // beyond them: unreadable
  for (std::uint64_t i = 0; i < kFreeGzipMembers + 1; ++i) many_empty += empty_member;
  constexpr std::uint64_t kLargeBody = 4096;
  use_state(kToken, kLargeBody, 1000);
  struct Case {
    const char* name;
    const std::string& body;
    std::uint16_t status;
  };
  const Case cases[] = {{"empty members within the free ones", few_empty, 200},
                        {"empty members beyond them", many_empty, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = state_->limiter.window_of(client_).value_or(ClientWindow{}).bytes;
    EXPECT_EQ(push({headers, c.body, c.body.size()}).status, c.status);
    EXPECT_EQ(state_->limiter.window_of(client_).value_or(ClientWindow{}).bytes,
              before + c.body.size());
  }
}

}  // namespace
}  // namespace torvesk
