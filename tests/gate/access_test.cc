#include "gate/access.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torvesk {
namespace {

struct CredentialCase {
  const char* name;
  std::vector<Header> headers;
  std::optional<std::string> expected;
};

TEST(ExtractCredential, ReadsBearerBasicAndTokenHeader) {
  const std::vector<CredentialCase> cases = {
      {"bearer", {{"Authorization", "Bearer tok"}}, "tok"},
      {"scheme case folded", {{"Authorization", "BEARER tok"}}, "tok"},
      {"parameter trimmed", {{"Authorization", "Bearer  tok\t"}}, "tok"},
      {"whole value trimmed", {{"authorization", "\xC2\xA0 Bearer tok \xE3\x80\x80"}}, "tok"},
      {"bearer keeps inner spaces", {{"Authorization", "Bearer a b"}}, "a b"},
      {"no space after scheme", {{"Authorization", "Bearer"}}, std::nullopt},
      {"tab is not the separator", {{"Authorization", "Bearer\ttok"}}, std::nullopt},
      {"basic password", {{"Authorization", "Basic dXNlcjp0b2s="}}, "tok"},
      {"basic empty user", {{"Authorization", "basic OnRvaw=="}}, "tok"},
      {"basic split at first colon", {{"Authorization", "Basic dTphOmI="}}, "a:b"},
      {"basic empty password", {{"Authorization", "Basic dTo="}}, ""},
      {"basic without colon", {{"Authorization", "Basic dXNlcnRvaw=="}}, std::nullopt},
      {"basic padding missing", {{"Authorization", "Basic dXNlcjp0b2s"}}, std::nullopt},
      {"basic padding short", {{"Authorization", "Basic OnRvaw="}}, std::nullopt},
      {"basic padding extra", {{"Authorization", "Basic dXNlcjp0b2s=="}}, std::nullopt},
      {"basic trailing bits set", {{"Authorization", "Basic OnRvax=="}}, std::nullopt},
      {"basic inner white space", {{"Authorization", "Basic dXNl cjp0b2s="}}, std::nullopt},
      {"basic url-safe alphabet", {{"Authorization", "Basic dTr_"}}, std::nullopt},
      {"basic second block after padding", {{"Authorization", "Basic dTo=dTo="}}, std::nullopt},
      {"basic decoded text not UTF-8", {{"Authorization", "Basic dTr/"}}, std::nullopt},
      {"basic slash",
       {{"Authorization", "Basic dXNlcjpzZWN/ZXQ="}},
       "sec\x7F"
       "et"},
      {"basic byte beyond ASCII in place of a slash",
       {{"Authorization", "Basic dXNlcjpzZWN\xF9ZXQ="}},
       std::nullopt},
      {"basic without parameter", {{"Authorization", "Basic "}}, std::nullopt},
      {"other scheme", {{"Authorization", "Digest tok"}}, std::nullopt},
      {"authorization decides over token header",
       {{"Authorization", "Digest x"}, {"x-torvesk-token", "tok"}},
       std::nullopt},
      {"authorization without credential decides too",
       {{"x-torvesk-token", "tok"}, {"Authorization", "Bearer"}},
       std::nullopt},
      {"first authorization header decides",
       {{"Authorization", "Digest x"}, {"Authorization", "Bearer tok"}},
       std::nullopt},
      {"token header trimmed", {{"X-Torvesk-Token", "  tok "}}, "tok"},
      {"token header may be empty", {{"x-torvesk-token", ""}}, ""},
      {"nothing presented", {{"Host", "localhost"}}, std::nullopt},
  };
  for (const CredentialCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_credential(c.headers), c.expected);
  }
}

TEST(TokensMatch, EqualOnlyForTheSameBytes) {
  const std::string token = "read-token-0123456789abcdef";
  struct Case {
    const char* name;
    std::string presented;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"same", token, true},
      {"first byte differs", "Read-token-0123456789abcdef", false},
      {"last byte differs", "read-token-0123456789abcdeF", false},
      {"one byte shorter", token.substr(0, token.size() - 1), false},
      {"one byte longer", token + "f", false},
      {"empty", "", false},
      {"differs only after a NUL", std::string("read-token-0123456789abcde\0", 27), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokens_match(token, c.presented), c.expected);
  }
}

TEST(IsLocalHost, OnlyTheExactLocalNames) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"localhost", "localhost", true},
      {"upper case with port", "LOCALHOST:8080", true},
      {"IPv4 loopback with port", "127.0.0.1:9000", true},
      {"IPv4 loopback", "127.0.0.1", true},
      {"bracketed IPv6 with port", "[::1]:8080", true},
      {"bracket not closed", "[::1", true},
      {"surrounding white space", " localhost:8787\t", true},
      {"IPv6 without brackets", "::1", false},
      {"trailing dot", "localhost.", false},
      {"other loopback address", "127.0.0.2", false},
      {"any address", "0.0.0.0", false},
      {"foreign name", "example.com", false},
      {"localhost as a suffix", "evil.localhost", false},
      {"bracketed IPv4", "[127.0.0.1]", true},
      {"empty", "", false},
      {"missing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Header> headers = {{"Accept", "*/*"}};
    if (c.host) headers.push_back({"Host", *c.host});
    EXPECT_EQ(is_local_host(headers), c.expected);
  }
}

TEST(IsLocalHost, FirstHostHeaderDecides) {
  EXPECT_FALSE(is_local_host({{"host", "example.com"}, {"Host", "localhost"}}));
  EXPECT_TRUE(is_local_host({{"HOST", "localhost"}, {"Host", "example.com"}}));
}

constexpr char kReadToken[] = "read-token-0123456789abcdef";

class ReadGateTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kAuthFailMax = 3;
  static constexpr std::uint64_t kStart = 1'700'000'000'000;

  ReadGateTest() {
    state_.clock = [this] { return now_; };
  }

  Request get(std::vector<Header> headers) {
    Request request;
    request.method = "GET";
    request.target = "/api/runs";
    request.headers = std::move(headers);
    request.peer = client_;
    request.body = std::make_unique<StringBodyReader>("");
    return request;
  }

  std::optional<Response> gate(std::vector<Header> headers,
                               const std::optional<IpAddress>& client) {
    return read_gate(get(std::move(headers)), state_, client);
  }

  static void expect_unauthorized(const std::optional<Response>& answer) {
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(answer->body, "authentication required");
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "text/plain; charset=UTF-8"},
        {"WWW-Authenticate", "Basic realm=\"Torvesk Monitor\", charset=\"UTF-8\""}};
    EXPECT_EQ(answer->headers, headers);
  }

  static void expect_locked_out(const std::optional<Response>& answer) {
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 429);
    EXPECT_EQ(answer->body, "too many requests, retry later");
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "text/plain; charset=UTF-8"}, {"Retry-After", "60"}};
    EXPECT_EQ(answer->headers, headers);
  }

  std::uint64_t now_ = kStart;
  const IpAddress client_ = boost::asio::ip::make_address("192.0.2.7");
  ServerState state_{
      "/data",      "ingest-token-0123456789", kReadToken, 1024, std::make_shared<RunStore>(), 0,
      kAuthFailMax, system_log_files()};
};

const std::vector<Header> kRight = {{"Authorization", std::string("Bearer ") + kReadToken}};
const std::vector<Header> kWrong = {{"Authorization", "Bearer read-token-0123456789abcdeX"}};

TEST_F(ReadGateTest, CorrectCredentialInEveryFormGoesOn) {
  // "user:read-token-0123456789abcdef"
  EXPECT_FALSE(
      gate({{"Authorization", "Basic dXNlcjpyZWFkLXRva2VuLTAxMjM0NTY3ODlhYmNkZWY="}}, client_));
  EXPECT_FALSE(gate({{"x-torvesk-token", kReadToken}}, client_));
  EXPECT_FALSE(gate(kRight, client_));
}

TEST_F(ReadGateTest, MissingCredentialIsRefusedButNeverCounted) {
  for (int i = 0; i < 100; ++i) expect_unauthorized(gate({{"Host", "localhost"}}, client_));
  // An undecodable Basic credential is a missing one too.
  expect_unauthorized(gate({{"Authorization", "Basic dXNlcjp0b2s"}}, client_));
  EXPECT_FALSE(gate(kRight, client_));
  ASSERT_TRUE(state_.limiter.window_of(client_));
  EXPECT_EQ(state_.limiter.window_of(client_)->failures, 0u);
}

TEST_F(ReadGateTest, WrongCredentialsLockTheAddressOutUntilItsWindowEnds) {
  for (std::uint32_t i = 0; i < kAuthFailMax; ++i) {
    SCOPED_TRACE(i);
    now_ = kStart + i;
    expect_unauthorized(gate(kWrong, client_));  // the limit-th wrong one is still a 401
  }
  now_ = kStart + 10;
  expect_locked_out(gate(kRight, client_));  // even with the right credential
  expect_locked_out(gate({}, client_));

  // Another address is not affected.
  EXPECT_FALSE(gate(kRight, boost::asio::ip::make_address("192.0.2.8")));

  now_ = kStart + WINDOW_MS - 1;
  expect_locked_out(gate(kRight, client_));
  now_ = kStart + WINDOW_MS;
  EXPECT_FALSE(gate(kRight, client_));
  EXPECT_EQ(state_.limiter.window_of(client_)->failures, 0u);
}

TEST_F(ReadGateTest, CredentialOneByteShortIsCountedAsWrong) {
  const std::string short_token(kReadToken, sizeof kReadToken - 2);
  for (std::uint32_t i = 0; i < kAuthFailMax; ++i) {
    expect_unauthorized(gate({{"x-torvesk-token", short_token}}, client_));
  }
  expect_locked_out(gate(kRight, client_));
}

TEST_F(ReadGateTest, UnknownAddressIsNeverCountedNorLockedOut) {
  for (int i = 0; i < 10; ++i) expect_unauthorized(gate(kWrong, std::nullopt));
  EXPECT_FALSE(gate(kRight, std::nullopt));
  EXPECT_EQ(state_.limiter.record_count(), 0u);
}

TEST(ReadGate, WithoutLockoutWrongCredentialsAreStillRecorded) {
  ServerState state("/data", "", kReadToken, 1024, std::make_shared<RunStore>(), 0, 0,
                    system_log_files());
  state.clock = [] { return std::uint64_t{5}; };
  const IpAddress client = boost::asio::ip::make_address("::1");
  Request request;
  request.method = "GET";
  request.headers = kWrong;
  request.body = std::make_unique<StringBodyReader>("");
  for (int i = 0; i < 30; ++i) {
    const std::optional<Response> answer = read_gate(request, state, client);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
  }
  ASSERT_TRUE(state.limiter.window_of(client));
  EXPECT_EQ(state.limiter.window_of(client)->failures, 30u);
}

TEST(ReadGate, WithoutReadTokenOnlyLocalHostsAreServed) {
  ServerState state("/data", "", "", 1024, std::make_shared<RunStore>(), 0, 20, system_log_files());
  state.clock = [] { return std::uint64_t{5}; };
  const IpAddress client = boost::asio::ip::make_address("127.0.0.1");
  Request request;
  request.method = "GET";
  request.body = std::make_unique<StringBodyReader>("");

  request.headers = {{"Host", "127.0.0.1:8787"}};
  EXPECT_FALSE(read_gate(request, state, client));

  // A credential is neither needed nor looked at.
  request.headers = {{"Host", "localhost"}, {"Authorization", "Bearer whatever"}};
  EXPECT_FALSE(read_gate(request, state, client));

  request.headers = {{"Host", "monitor.example:8787"}};
  const std::optional<Response> answer = read_gate(request, state, client);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body, "forbidden host");
  ASSERT_EQ(answer->headers.size(), 1u);
  EXPECT_EQ(answer->headers[0].second, "text/plain; charset=UTF-8");
  EXPECT_EQ(state.limiter.window_of(client)->failures, 0u);
}

}  // namespace
}  // namespace torvesk
