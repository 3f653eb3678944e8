#include "db/pg.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace torvesk {
namespace {

// libpq's messages end with a line feed and may run over several lines; the operator gets one.
std::string first_line(const char* message) {
  std::string text = message ? message : "";
  const std::size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  return text.empty() ? std::string("unknown error") : text;
}

struct ConninfoOptionsDeleter {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

}  // namespace

std::string database_display_name(std::string_view user, std::string_view host,
                                  std::string_view port, std::string_view dbname) {
  std::string name = "postgresql://";
  if (!user.empty()) {
    name += user;
    name += '@';
  }
  const bool ipv6 = host.find(':') != std::string_view::npos;
  if (ipv6) name += '[';
  name += host;
  if (ipv6) name += ']';
  if (!port.empty()) {
    name += ':';
    name += port;
  }
  if (!dbname.empty()) {
    name += '/';
    name += dbname;
  }
  return name;
}

std::optional<DatabaseTarget> parse_database_target(const std::string& conninfo,
                                                    std::string& error) {
  char* message = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoOptionsDeleter> options(
      PQconninfoParse(conninfo.c_str(), &message));
  if (!options) {
    error = message ? first_line(message) : "out of memory";
    PQfreemem(message);
    return std::nullopt;
  }
  std::string_view user, host, port, dbname;
  for (const PQconninfoOption* option = options.get(); option->keyword; ++option) {
    if (!option->val) continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "user") user = option->val;
    if (keyword == "host") host = option->val;
    if (keyword == "port") port = option->val;
    if (keyword == "dbname") dbname = option->val;
  }
  return DatabaseTarget{conninfo, database_display_name(user, host, port, dbname)};
}

std::unique_ptr<PgConnection> PgConnection::open(const std::string& conninfo,
                                                 std::chrono::seconds timeout, std::string& error) {
  const std::string timeout_text = std::to_string(timeout.count());
  // The timeout comes first, so that the string given, read in place of "dbname", may set its
  // own. The client encoding is fixed: events are UTF-8.
  const char* const keywords[] = {"connect_timeout", "dbname", "client_encoding",
                                  "application_name", nullptr};
  const char* const values[] = {timeout_text.c_str(), conninfo.c_str(), "UTF8", "torvesk-monitor",
                                nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  if (conn == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  // The server's notices ("relation already exists, skipping") are no business of the error
  // stream, which carries only start-up's own lines.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  std::unique_ptr<PgConnection> connection(new PgConnection(conn));
  if (PQstatus(conn) != CONNECTION_OK) {
    error = connection->last_error();
    return nullptr;
  }
  return connection;
}

std::string PgConnection::display_name() const {
  PGconn* conn = conn_.get();
  const char* host = PQhost(conn);
  return database_display_name(PQuser(conn), host ? host : "", PQport(conn), PQdb(conn));
}

std::string PgConnection::last_error() const { return first_line(PQerrorMessage(conn_.get())); }

std::string PgConnection::result_error(const PGresult* result) const {
  // The server's own message, without the severity and the details libpq puts around it.
  if (result) {
    if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) {
      return first_line(primary);
    }
  }
  return last_error();
}

bool PgConnection::wait_for_answer() {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  while (PQisBusy(conn_.get())) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The server (or the way to it) has stopped answering: this connection is given up.
      // No cancel request is sent, since that waits for the same silent server; the server's
      // statement timeout ends the statement, and closing the connection its transaction.
      timed_out_ = true;
      return false;
    }
    pollfd ready{PQsocket(conn_.get()), POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) return true;  // PQgetResult reports the failure
    if (polled > 0 && PQconsumeInput(conn_.get()) == 0) return true;
  }
  return true;
}

PgResult PgConnection::take_result(PgError& error) {
  // The first failure, else the last result; a COPY waiting for its data ends the wait.
  PgResult kept;
  for (;;) {
    if (!wait_for_answer()) {
      error.message = "no answer within " + std::to_string(kAnswerTimeout.count()) + " s";
      return nullptr;
    }
    PgResult next(PQgetResult(conn_.get()));
    if (!next) break;
    if (PQresultStatus(next.get()) == PGRES_COPY_IN) return next;
    const bool kept_failed = kept && PQresultStatus(kept.get()) != PGRES_COMMAND_OK &&
                             PQresultStatus(kept.get()) != PGRES_TUPLES_OK;
    if (!kept_failed) kept = std::move(next);
  }
  if (!kept) error.message = last_error();
  return kept;
}

std::optional<PgResult> PgConnection::exec(const char* sql,
                                           const std::vector<std::string_view>& params,
                                           PgError& error) {
  if (timed_out_) {
    error.message = "connection given up";
    return std::nullopt;
  }
  // Text-format parameters are read up to their NUL, so each is held NUL-terminated; callers
  // never pass a value holding a NUL.
  std::vector<std::string> owned(params.begin(), params.end());
  std::vector<const char*> values;
  values.reserve(owned.size());
  for (const std::string& param : owned) values.push_back(param.c_str());
  // Without parameters the simple protocol is used, which takes several statements at once.
  const int sent = params.empty()
                       ? PQsendQuery(conn_.get(), sql)
                       : PQsendQueryParams(conn_.get(), sql, static_cast<int>(values.size()),
                                           nullptr, values.data(), nullptr, nullptr,
                                           /*resultFormat=*/0);
  if (sent != 1) {
    error.message = last_error();
    return std::nullopt;
  }
  return successful_result(error);
}

std::optional<PgResult> PgConnection::exec_prepared(const char* name, const char* sql,
                                                    const std::vector<std::string_view>& params,
                                                    PgError& error) {
  if (timed_out_) {
    error.message = "connection given up";
    return std::nullopt;
  }
  if (std::find(prepared_.begin(), prepared_.end(), name) == prepared_.end()) {
    if (PQsendPrepare(conn_.get(), name, sql, static_cast<int>(params.size()), nullptr) != 1) {
      error.message = last_error();
      return std::nullopt;
    }
    if (!successful_result(error)) return std::nullopt;
    prepared_.emplace_back(name);
  }
  std::vector<std::string> owned(params.begin(), params.end());
  std::vector<const char*> values;
  values.reserve(owned.size());
  for (const std::string& param : owned) values.push_back(param.c_str());
  if (PQsendQueryPrepared(conn_.get(), name, static_cast<int>(values.size()), values.data(),
                          nullptr, nullptr, /*resultFormat=*/0) != 1) {
    error.message = last_error();
    return std::nullopt;
  }
  return successful_result(error);
}

std::optional<PgResult> PgConnection::successful_result(PgError& error) {
  PgResult result = take_result(error);
  if (!result) return std::nullopt;
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    error.message = result_error(result.get());
    return std::nullopt;
  }
  return result;
}

bool PgConnection::copy_in(const char* sql, std::string_view data, PgError& error) {
  if (timed_out_) {
    error.message = "connection given up";
    return false;
  }
  if (PQsendQuery(conn_.get(), sql) != 1) {
    error.message = last_error();
    return false;
  }
  PgResult start = take_result(error);
  if (!start) return false;
  if (PQresultStatus(start.get()) != PGRES_COPY_IN) {
    error.message = result_error(start.get());
    return false;
  }
  // libpq takes the data in pieces of at most INT_MAX bytes.
  constexpr std::size_t kMaxPiece = 64 * 1024 * 1024;
  bool sent = true;
  while (!data.empty() && sent) {
    const std::size_t piece = std::min(data.size(), kMaxPiece);
    sent = PQputCopyData(conn_.get(), data.data(), static_cast<int>(piece)) == 1;
    data.remove_prefix(piece);
  }
  if (PQputCopyEnd(conn_.get(), sent ? nullptr : "copy aborted") != 1) {
    error.message = last_error();
    return false;
  }
  PgResult end = take_result(error);
  if (!end) return false;
  if (PQresultStatus(end.get()) != PGRES_COMMAND_OK) {
    error.message = result_error(end.get());
    return false;
  }
  return sent;
}

void append_copy_field(std::string& out, std::string_view value) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const char* escaped = nullptr;
    switch (c) {
      case '\\':
        escaped = "\\\\";
        break;
      case '\t':
        escaped = "\\t";
        break;
      case '\n':
        escaped = "\\n";
        break;
      case '\r':
        escaped = "\\r";
        break;
      default:
        continue;
    }
    out.append(value.substr(plain, i - plain));
    out.append(escaped);
    plain = i + 1;
  }
  out.append(value.substr(plain));
}

void append_copy_field(std::string& out, std::int64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
}

std::uint64_t cell_u64(const PGresult* result, int row, int column) {
  const std::string_view text = cell(result, row, column);
  std::uint64_t value = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) return 0;
  return value;
}

}  // namespace torvesk
