// A thin layer over libpq: connections, results, statements with parameters and COPY. Every value
// travels as a parameter or as COPY data, never pasted into a statement's text.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvesk {

struct PgConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct PgResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

// What went wrong with a statement, as one line for the operator.
struct PgError {
  std::string message;
};

// A connection string or URI that libpq can read, with the parts worth showing (never the
// password). The PG* variables fill what the string leaves out, as libpq makes them.
struct DatabaseTarget {
  std::string conninfo;
  std::string display;  // "postgresql://user@host:port/dbname", the parts the string names
};

// nullopt and `error` set when libpq cannot read `conninfo`.
std::optional<DatabaseTarget> parse_database_target(const std::string& conninfo,
                                                    std::string& error);

// "postgresql://user@host:port/dbname" from the parts given; absent parts are left out.
std::string database_display_name(std::string_view user, std::string_view host,
                                  std::string_view port, std::string_view dbname);

// One open connection. Not shared between threads.
class PgConnection {
 public:
  // Connects within about `timeout` (libpq's connect_timeout, unless the string sets its own);
  // nullptr and `error` set on failure.
  static std::unique_ptr<PgConnection> open(const std::string& conninfo,
                                            std::chrono::seconds timeout, std::string& error);

  // How long a statement's answer is waited for. The server's own statement timeout (10 s, set
  // by the store) stops slow statements first; this one gives up a server or network that has
  // stopped answering altogether, which would otherwise hold a worker for good.
  static constexpr std::chrono::seconds kAnswerTimeout{15};

  PGconn* raw() const { return conn_.get(); }
  bool usable() const { return !timed_out_ && PQstatus(conn_.get()) == CONNECTION_OK; }
  // The last statement got no answer in time; the connection is of no further use.
  bool timed_out() const { return timed_out_; }
  // The live connection's target, without the password.
  std::string display_name() const;

  // A statement with text parameters; any bytes but NUL pass. Without parameters, `sql` may hold
  // several statements.
  // nullopt and `error` set when the statement failed.
  std::optional<PgResult> exec(const char* sql, const std::vector<std::string_view>& params,
                               PgError& error);
  std::optional<PgResult> exec(const char* sql, PgError& error) { return exec(sql, {}, error); }
  // The same for one statement read often: prepared under `name` on this connection the first
  // time, so that later calls skip parsing and planning. `name` always goes with the same `sql`.
  std::optional<PgResult> exec_prepared(const char* name, const char* sql,
                                        const std::vector<std::string_view>& params,
                                        PgError& error);

  // COPY ... FROM STDIN with `data` in COPY's text format (see append_copy_field). False and
  // `error` set on failure.
  bool copy_in(const char* sql, std::string_view data, PgError& error);

 private:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  std::string last_error() const;
  std::string result_error(const PGresult* result) const;
  // Reads what the server sends until a result is complete; false (and the connection given up)
  // when kAnswerTimeout passes first.
  bool wait_for_answer();
  // The answer of the statement sent: its first failure, else its last result; null with `error`
  // set when there is none or it did not come in time.
  PgResult take_result(PgError& error);
  // take_result, with a result that is no success turned into a failure.
  std::optional<PgResult> successful_result(PgError& error);

  std::unique_ptr<PGconn, PgConnDeleter> conn_;
  bool timed_out_ = false;
  std::vector<std::string> prepared_;  // names of the statements prepared on this connection
};

// Appends `value` as one field of COPY's text format: backslash, tab, line feed and carriage
// return escaped. The caller puts the tabs between fields and the line feed after a row.
void append_copy_field(std::string& out, std::string_view value);
void append_copy_field(std::string& out, std::int64_t value);

// A cell of a result row as a view; empty for NULL.
inline std::string_view cell(const PGresult* result, int row, int column) {
  return std::string_view(PQgetvalue(result, row, column),
                          static_cast<std::size_t>(PQgetlength(result, row, column)));
}

// A cell holding a non-negative integer; 0 for NULL or anything else.
std::uint64_t cell_u64(const PGresult* result, int row, int column);

}  // namespace torvesk
