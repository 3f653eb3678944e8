// Test support: a real PostgreSQL 15 server of the test's own, in a temporary folder on a free
// loopback port. As root the server runs as the "postgres" user (it refuses to run as root).
// Stopped by its own pg_ctl (which finds it by the pid in its folder) when the object goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/monitor_process.h"

namespace torvesk::testing {

// A role that logs in over TCP with a password only (scram-sha-256); every other connection is
// trusted.
inline constexpr const char* kPasswordRole = "password_user";

class PostgresServer {
 public:
  // Why no server can run on this machine (its programs are missing), or nullopt. Tests skip
  // with this reason.
  static std::optional<std::string> unavailable_reason();

  // Creates the cluster (trust authentication, UTF-8) and starts it; fails the test when that
  // does not work.
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  bool running() const { return running_; }
  std::uint16_t port() const { return port_; }
  // A URI for `database` as the superuser "postgres", over TCP on 127.0.0.1.
  std::string url(const std::string& database = "postgres") const;
  // The same for `role` (trusted over TCP, as every role but kPasswordRole).
  std::string url_as(const std::string& role, const std::string& database) const;

  // pg_ctl stop; `immediate`: -m immediate, the crash the server recovers from at its next start.
  bool stop(bool immediate = true);
  // pg_ctl start again on the same port; waits until it takes connections.
  bool start();
  // Stops (SIGSTOP) or resumes (SIGCONT) the server and every process of it: a server that has
  // stopped answering without closing its connections.
  bool freeze(bool frozen);
  // A new, empty database of that name (CREATE DATABASE through psql).
  bool create_database(const std::string& name);
  // Runs `sql` with psql in `database` and returns its unaligned, tuples-only output.
  std::optional<std::string> query(const std::string& database, const std::string& sql);
  // Runs `sql` as `role`: its output when it succeeded, else nullopt with psql's message in
  // `error`. A refusal is what some tests expect, so it does not fail the test.
  std::optional<std::string> query_as(const std::string& role, const std::string& database,
                                      const std::string& sql, std::string& error);

 private:
  TempDir folder_;
  std::string data_dir_;
  std::uint16_t port_ = 0;
  bool running_ = false;
};

}  // namespace torvesk::testing
