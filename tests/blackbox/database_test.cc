// The monitor with MONITOR_DATABASE_URL, against a real PostgreSQL 15 server started by the test:
// start-up, pushes stored once across monitors sharing the database, refusals while it is down,
// and reads from any monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/monitor_process.h"
#include "support/postgres_server.h"

namespace torvesk::testing {
namespace {

class Database : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (PostgresServer::unavailable_reason()) return;
    server_ = new PostgresServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (const auto reason = PostgresServer::unavailable_reason()) GTEST_SKIP() << *reason;
    ASSERT_TRUE(server_ && server_->running());
    // Every test gets a database of its own on the shared server.
    static std::atomic<int> next{0};
    database_ = "monitor_test_" + std::to_string(next++);
    ASSERT_TRUE(server_->create_database(database_));
  }

  std::string url() const { return server_->url(database_); }

  MonitorOptions options(std::map<std::string, std::string> env = {}) const {
    MonitorOptions options;
    options.env = std::move(env);
    options.env["MONITOR_DATABASE_URL"] = url();
    return options;
  }

  std::string query(const std::string& sql) { return server_->query(database_, sql).value_or(""); }

  static PostgresServer* server_;
  std::string database_;
};

PostgresServer* Database::server_ = nullptr;

std::string body_of(const std::optional<HttpResponse>& response) {
  return response ? response->body : std::string("<no answer>");
}

int status_of(const std::optional<HttpResponse>& response) {
  return response ? response->status : 0;
}

std::optional<HttpResponse> get(const MonitorProcess& monitor, const std::string& target) {
  return http_request(monitor, "GET", target);
}

TEST_F(Database, BannerNamesTheDatabaseWithoutItsPassword) {
  // The server trusts loopback connections, so the password is never checked, only carried.
  MonitorOptions with_password = options();
  with_password.env["MONITOR_DATABASE_URL"] =
      "postgresql://postgres:s3cr3t-pw@127.0.0.1:" + std::to_string(server_->port()) + "/" +
      database_;
  MonitorProcess monitor(with_password);
  ASSERT_TRUE(monitor.started());
  const std::string text = monitor.stderr_text();
  EXPECT_NE(text.find("data in 'postgresql://postgres@127.0.0.1:" +
                      std::to_string(server_->port()) + "/" + database_ + "', runs loaded: 0)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("s3cr3t-pw"), std::string::npos) << text;
}

TEST_F(Database, LibpqVariablesFillWhatTheStringLeavesOut) {
  MonitorOptions by_variables = options({{"PGHOST", "127.0.0.1"},
                                         {"PGPORT", std::to_string(server_->port())},
                                         {"PGUSER", "postgres"}});
  by_variables.env["MONITOR_DATABASE_URL"] = "dbname=" + database_;
  MonitorProcess monitor(by_variables);
  ASSERT_TRUE(monitor.started());
  EXPECT_NE(monitor.stderr_text().find("data in 'postgresql://postgres@127.0.0.1:" +
                                       std::to_string(server_->port()) + "/" + database_ + "'"),
            std::string::npos)
      << monitor.stderr_text();
}

TEST_F(Database, PasswordComesFromThePasswordFileAsLibpqReadsIt) {
  // A role that owns its database and must give its password; pg_trgm is a trusted extension,
  // so the monitor sets up its schema without being a superuser.
  server_->query("postgres", std::string("DO $$ BEGIN CREATE ROLE ") + kPasswordRole +
                                 " LOGIN PASSWORD 'pw-s3cr3t'; EXCEPTION WHEN duplicate_object "
                                 "THEN NULL; END $$");
  query(std::string("ALTER DATABASE ") + database_ + " OWNER TO " + kPasswordRole);
  TempDir home;
  const std::string port = std::to_string(server_->port());
  const std::string url =
      std::string("postgresql://") + kPasswordRole + "@127.0.0.1:" + port + "/" + database_;
  {
    SCOPED_TRACE("no password file");
    const ProcessResult refused = run_monitor_to_exit({{"MONITOR_INSECURE_LOCAL", "1"},
                                                       {"MONITOR_DATA_DIR", home.path() + "/data"},
                                                       {"HOME", home.path()},
                                                       {"MONITOR_DATABASE_URL", url}},
                                                      {"0"});
    EXPECT_EQ(refused.exit_status, 1);
    const std::vector<std::string> lines = lines_of(refused.stderr_text);
    ASSERT_EQ(lines.size(), 1u) << refused.stderr_text;
    EXPECT_EQ(lines[0].rfind("cannot use the database " + url + ": ", 0), 0u) << lines[0];
  }
  const std::string passfile = home.path() + "/passwords";
  std::ofstream(passfile) << "127.0.0.1:" << port << ":" << database_ << ":" << kPasswordRole
                          << ":pw-s3cr3t\n";
  std::filesystem::permissions(
      passfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  MonitorOptions with_file = options({{"HOME", home.path()}, {"PGPASSFILE", passfile}});
  with_file.env["MONITOR_DATABASE_URL"] = url;
  MonitorProcess monitor(with_file);
  ASSERT_TRUE(monitor.started());
  EXPECT_NE(monitor.stderr_text().find("data in '" + url + "'"), std::string::npos);
  EXPECT_EQ(monitor.stderr_text().find("pw-s3cr3t"), std::string::npos);
  ASSERT_EQ(status_of(ingest(monitor, R"({"type":"RunStarted","run_id":"r","ts":1})")), 200);
  EXPECT_EQ(query("SELECT count(*) FROM events"), "1\n");
}

TEST_F(Database, LeastPrivilegedRoleRunsTheMonitorAndCanDoNothingElse) {
  // The two set-ups the README gives, but for the names and the password (the test server trusts
  // loopback): a role owning a database
  // of its own, and a role owning a schema of its own in a shared database where an
  // administrator has made pg_trgm.
  struct Case {
    std::string name;
    std::string role;
    std::string database;
    std::vector<std::pair<std::string, std::string>> setup;  // database, SQL as the superuser
  };
  const std::string own_database = database_ + "_own";
  const std::string shared = database_;
  const std::vector<Case> cases = {
      {"own database",
       "torvesk_db_role",
       own_database,
       {{"postgres",
         "CREATE ROLE torvesk_db_role LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION "
         "NOBYPASSRLS"},
        {"postgres", "CREATE DATABASE " + own_database + " OWNER torvesk_db_role"},
        {"postgres", "REVOKE ALL ON DATABASE " + own_database + " FROM PUBLIC"}}},
      {"own schema in a shared database",
       "torvesk_schema_role",
       shared,
       {{"postgres",
         "CREATE ROLE torvesk_schema_role LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE "
         "NOREPLICATION NOBYPASSRLS"},
        {shared, "CREATE EXTENSION IF NOT EXISTS pg_trgm"},
        {shared, "CREATE SCHEMA torvesk AUTHORIZATION torvesk_schema_role"},
        {"postgres", "ALTER ROLE torvesk_schema_role IN DATABASE " + shared +
                         " SET search_path = torvesk, public"}}},
  };
  // What the roles must not reach: a table of another schema of the shared database, and one of
  // another database.
  ASSERT_TRUE(server_->query(shared,
                             "CREATE SCHEMA other; CREATE TABLE other.secrets (v text); "
                             "INSERT INTO other.secrets VALUES ('hidden')"));
  const std::string foreign_database = database_ + "_foreign";
  ASSERT_TRUE(server_->create_database(foreign_database));
  ASSERT_TRUE(server_->query(
      foreign_database, "CREATE TABLE secrets (v text); INSERT INTO secrets VALUES ('hidden')"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [database, sql] : c.setup) ASSERT_TRUE(server_->query(database, sql)) << sql;
    MonitorOptions as_role = options();
    as_role.env["MONITOR_DATABASE_URL"] = server_->url_as(c.role, c.database);
    MonitorProcess monitor(as_role);
    ASSERT_TRUE(monitor.started()) << monitor.stderr_text();
    ASSERT_EQ(status_of(ingest(monitor, R"({"type":"RunStarted","run_id":"r","ts":1})"
                                        "\n"
                                        R"({"type":"NodeLog","run_id":"r","ts":2,"msg":"found it"})"
                                        "\n")),
              200);
    EXPECT_NE(body_of(get(monitor, "/api/runs")).find(R"("run_id":"r")"), std::string::npos);
    EXPECT_NE(body_of(get(monitor, "/api/runs/r")).find(R"("msg":"found it")"), std::string::npos);
    EXPECT_NE(body_of(get(monitor, "/api/search?q=found")).find(R"("number":2)"),
              std::string::npos);
    std::string error;
    EXPECT_EQ(server_->query_as(c.role, c.database, "SELECT count(*), current_schema() FROM events",
                                error),
              std::optional<std::string>(c.database == shared ? "2|torvesk\n" : "2|public\n"))
        << error;

    struct Forbidden {
      std::string what;
      std::string database;
      std::string sql;
      std::string refusal;  // part of psql's message
    };
    const std::vector<Forbidden> forbidden = {
        {"is a superuser", c.database,
         "DO $$ BEGIN IF NOT (SELECT rolsuper FROM pg_roles WHERE rolname = current_user) THEN "
         "RAISE EXCEPTION 'not a superuser'; END IF; END $$",
         "not a superuser"},
        {"creates a role", c.database, "CREATE ROLE intruder", "permission denied to create role"},
        {"creates a database", c.database, "CREATE DATABASE intruder",
         "permission denied to create database"},
        {"reads another schema", shared, "SELECT v FROM other.secrets",
         "permission denied for schema other"},
        {"reads another database", foreign_database, "SELECT v FROM secrets",
         "permission denied for table secrets"},
        {"reads server files", c.database, "SELECT pg_read_file('postgresql.conf')",
         "permission denied for function pg_read_file"},
    };
    for (const Forbidden& f : forbidden) {
      SCOPED_TRACE(f.what);
      error.clear();
      EXPECT_EQ(server_->query_as(c.role, f.database, f.sql, error), std::nullopt);
      EXPECT_NE(error.find(f.refusal), std::string::npos) << error;
    }
  }
  EXPECT_EQ(query("SELECT count(*) FROM pg_roles WHERE rolname = 'intruder'"), "0\n");
}

TEST_F(Database, UnreadableOrUnreachableDatabaseEndsStartUpWithOneLine) {
  struct Case {
    std::string name;
    std::string url;
    std::string line_start;
  };
  const std::string nobody = std::to_string(free_loopback_port());
  const std::vector<Case> cases = {
      {"not a connection string", "not a connection string", "MONITOR_DATABASE_URL not valid: "},
      {"bad percent escape", "postgresql://postgres@127.0.0.1/%zz",
       "MONITOR_DATABASE_URL not valid: "},
      {"unknown option", "postgresql://127.0.0.1/db?colour=blue",
       "MONITOR_DATABASE_URL not valid: "},
      {"nothing listens", "postgresql://postgres:pw@127.0.0.1:" + nobody + "/postgres",
       "cannot use the database postgresql://postgres@127.0.0.1:" + nobody + "/postgres: "},
      {"no such database", url() + "_missing",
       "cannot use the database postgresql://postgres@127.0.0.1:" +
           std::to_string(server_->port()) + "/" + database_ + "_missing: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const ProcessResult result = run_monitor_to_exit({{"MONITOR_INSECURE_LOCAL", "1"},
                                                      {"MONITOR_DATA_DIR", dir.path() + "/data"},
                                                      {"MONITOR_DATABASE_URL", c.url}},
                                                     {"0"});
    EXPECT_EQ(result.exit_status, 1);
    const std::vector<std::string> lines = lines_of(result.stderr_text);
    ASSERT_EQ(lines.size(), 1u) << result.stderr_text;
    EXPECT_EQ(lines[0].rfind(c.line_start, 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].find(":pw@"), std::string::npos) << "no password is shown";
  }
}

TEST_F(Database, MonitorsStartingTogetherCreateTheSchemaOnce) {
  constexpr int kMonitors = 4;
  std::vector<std::unique_ptr<MonitorProcess>> monitors(kMonitors);
  std::vector<std::thread> starters;
  for (int i = 0; i < kMonitors; ++i) {
    starters.emplace_back([&, i] { monitors[i] = std::make_unique<MonitorProcess>(options()); });
  }
  for (std::thread& starter : starters) starter.join();
  for (int i = 0; i < kMonitors; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(monitors[i]->started()) << monitors[i]->stderr_text();
  }
  EXPECT_EQ(query("SELECT version FROM torvesk_schema"), "1\n");
  EXPECT_EQ(query("SELECT count(*) FROM pg_extension WHERE extname = 'pg_trgm'"), "1\n");
  EXPECT_EQ(query("SELECT indexdef LIKE '%gin_trgm_ops%' FROM pg_indexes "
                  "WHERE indexname = 'events_body_trigrams'"),
            "t\n");
}

TEST_F(Database, ViewerOnOneMonitorFollowsARunPushedToAnother) {
  MonitorProcess a(options({{"MONITOR_MAX_EVENTS", "4"}}));
  MonitorProcess b(options({{"MONITOR_MAX_EVENTS", "4"}}));
  ASSERT_TRUE(a.started() && b.started());
  const auto event = [](int ts) {
    return R"({"type":"NodeLog","run_id":"r","ts":)" + std::to_string(ts) + "}";
  };
  ASSERT_EQ(status_of(ingest(a, event(1) + "\n" + event(2) + "\n" + event(3))), 200);
  const std::string head =
      R"({"run_id":"r","plan_name":"","status":"running","studio_label":"","studio_id":"",)"
      R"("studio_version":"","plan_version":"","plan_hash":"","runner_host":"","log_level":"",)"
      R"("artifact_id":"","observed_ip":"","events":[)";
  const auto first_read = get(b, "/api/runs/r?after=0");
  ASSERT_EQ(status_of(first_read), 200);
  EXPECT_EQ(first_read->body, head + event(1) + "," + event(2) + "," + event(3) +
                                  R"(],"first":1,"next":3,"oldest":1,"held":3})");
  const std::optional<std::string> tag = first_read->header("ETag");
  ASSERT_TRUE(tag);
  // Every monitor gives the same tag for the same state of the run.
  for (const MonitorProcess* monitor : {&a, &b}) {
    SCOPED_TRACE(monitor == &a ? "monitor A" : "monitor B");
    const auto unchanged =
        http_request(*monitor, "GET", "/api/runs/r?after=3", {{"If-None-Match", *tag}});
    EXPECT_EQ(status_of(unchanged), 304);
    EXPECT_EQ(body_of(unchanged), "");
  }

  ASSERT_EQ(status_of(ingest(a, event(4) + "\n" + event(5) + "\n" + event(3))), 200);
  struct Case {
    std::string name;
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"the new events", "/api/runs/r?after=3", 200,
       head + event(4) + "," + event(5) + R"(],"first":4,"next":5,"oldest":2,"held":4})"},
      {"behind the cap", "/api/runs/r?after=0", 200,
       head + event(2) + "," + event(3) + "," + event(4) + "," + event(5) +
           R"(],"first":2,"next":5,"oldest":2,"held":4})"},
      {"at the end", "/api/runs/r?after=5", 200,
       head + R"(],"first":6,"next":5,"oldest":2,"held":4})"},
      {"beyond the count", "/api/runs/r?after=99", 200,
       head + event(2) + "," + event(3) + "," + event(4) + "," + event(5) +
           R"(],"first":2,"next":5,"oldest":2,"held":4})"},
      {"the detail", "/api/runs/r", 200,
       head + event(2) + "," + event(3) + "," + event(4) + "," + event(5) + "]}"},
      {"malformed cursor", "/api/runs/r?after=x1", 400, "invalid cursor"},
      {"unknown run", "/api/runs/nope?after=0", 200, R"({"error":"run not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = get(b, c.target);
    EXPECT_EQ(status_of(answer), c.status);
    EXPECT_EQ(body_of(answer), c.body);
  }
  const auto moved_on = http_request(b, "GET", "/api/runs/r?after=3", {{"If-None-Match", *tag}});
  EXPECT_EQ(status_of(moved_on), 200) << "the old tag no longer matches";

  // The list and the download are tagged alike on both monitors.
  for (const std::string target : {"/api/runs", "/api/runs/r/download"}) {
    SCOPED_TRACE(target);
    const auto from_a = get(a, target);
    ASSERT_TRUE(from_a && from_a->header("ETag"));
    EXPECT_EQ(status_of(http_request(b, "GET", target,
                                     {{"If-None-Match", "W/\"x\", " + *from_a->header("ETag")}})),
              target == "/api/runs" ? 200 : 304)
        << "the list names each monitor's own data folder";
  }
}

TEST_F(Database, PushesToTwoMonitorsAreStoredOnceAndReadFromEither) {
  MonitorProcess a(options());
  MonitorProcess b(options());
  ASSERT_TRUE(a.started() && b.started());
  const std::string batch =
      R"({"type":"RunStarted","run_id":"r1","ts":10,"payload":{"plan_name":"first"}})"
      "\n"
      R"({"type":"NodeLog","run_id":"r1","ts":11})"
      "\n"
      R"({"type":"NodeLog","run_id":"r1","ts":11})"
      "\n";
  // The same batch to A, then again to B (a retry that reached the other monitor), then more.
  ASSERT_EQ(status_of(ingest(a, batch)), 200);
  ASSERT_EQ(status_of(ingest(b, batch)), 200);
  ASSERT_EQ(status_of(ingest(b, R"({"type":"RunFailed","run_id":"r1","ts":12,)"
                                R"("payload":{"plan_name":"second"}})"
                                "\n")),
            200);
  ASSERT_EQ(status_of(ingest(a, R"({"type":"NodeLog","run_id":"r1","ts":9})")), 200);

  EXPECT_EQ(query("SELECT number, body FROM events ORDER BY number"),
            "1|{\"type\":\"RunStarted\",\"run_id\":\"r1\",\"ts\":10,\"payload\":{\"plan_name\":"
            "\"first\"},\"_observed_ip\":\"127.0.0.1\"}\n"
            "2|{\"type\":\"NodeLog\",\"run_id\":\"r1\",\"ts\":11}\n"
            "3|{\"type\":\"RunFailed\",\"run_id\":\"r1\",\"ts\":12,\"payload\":{\"plan_name\":"
            "\"second\"}}\n"
            "4|{\"type\":\"NodeLog\",\"run_id\":\"r1\",\"ts\":9}\n");
  const std::string list =
      R"({"runs":[{"run_id":"r1","plan_name":"first","studio_label":"","observed_ip":"127.0.0.1",)"
      R"("status":"failed","events":4,"last_seen_ms":9}],"data_dir":")";
  const std::string detail =
      R"({"run_id":"r1","plan_name":"first","status":"failed","studio_label":"","studio_id":"",)"
      R"("studio_version":"","plan_version":"","plan_hash":"","runner_host":"","log_level":"",)"
      R"("artifact_id":"","observed_ip":"127.0.0.1","events":[)"
      R"({"type":"RunStarted","run_id":"r1","ts":10,"payload":{"plan_name":"first"},)"
      R"("_observed_ip":"127.0.0.1"},{"type":"NodeLog","run_id":"r1","ts":11},)"
      R"({"type":"RunFailed","run_id":"r1","ts":12,"payload":{"plan_name":"second"}},)"
      R"({"type":"NodeLog","run_id":"r1","ts":9}]})";
  for (const MonitorProcess* monitor : {&a, &b}) {
    SCOPED_TRACE(monitor == &a ? "monitor A" : "monitor B");
    EXPECT_EQ(body_of(get(*monitor, "/api/runs")), list + monitor->data_dir() + "\"}");
    EXPECT_EQ(body_of(get(*monitor, "/api/runs/r1")), detail);
    const auto download = get(*monitor, "/api/runs/r1/download");
    ASSERT_EQ(status_of(download), 200);
    EXPECT_EQ(lines_of(download->body).size(), 4u);
    EXPECT_EQ(download->header("Content-Disposition"), "attachment; filename=\"r1.ndjson\"");
    EXPECT_EQ(body_of(get(*monitor, "/api/runs/nope")), R"({"error":"run not found"})");
    EXPECT_EQ(status_of(get(*monitor, "/api/runs/nope/download")), 404);
  }
  // The database is the store: no log file is written or read, and no data folder made.
  EXPECT_FALSE(std::filesystem::exists(a.data_dir()));
  EXPECT_FALSE(std::filesystem::exists(b.data_dir()));
}

TEST_F(Database, ListShowsAPushToAnotherMonitorByThePagesNextPoll) {
  MonitorProcess a(options());
  MonitorProcess b(options());
  ASSERT_TRUE(a.started() && b.started());
  ASSERT_EQ(status_of(ingest(a, R"({"type":"RunStarted","run_id":"first","ts":1})")), 200);
  const auto shows = [&](const MonitorProcess& monitor, const std::string& run) {
    return body_of(get(monitor, "/api/runs")).find("\"run_id\":\"" + run + "\"") !=
           std::string::npos;
  };
  // B has just read the list when A takes a push; a page polling B every 2 s sees it by its
  // next poll.
  EXPECT_TRUE(shows(b, "first"));
  ASSERT_EQ(status_of(ingest(a, R"({"type":"RunStarted","run_id":"second","ts":2})")), 200);
  EXPECT_TRUE(shows(a, "second")) << "a monitor's own push shows at once";
  constexpr int kPolls = 20;  // 100 ms apart: the page's 2-s poll
  bool shown = false;
  for (int poll = 0; poll < kPolls && !shown; ++poll) {
    std::this_thread::sleep_for(100ms);
    shown = shows(b, "second");
  }
  EXPECT_TRUE(shown);
  ASSERT_EQ(status_of(ingest(b, R"({"type":"RunStarted","run_id":"third","ts":3})")), 200);
  EXPECT_TRUE(shows(b, "third")) << "a monitor's own push shows at once";
}

TEST_F(Database, ConcurrentPushesToTwoMonitorsNumberEveryEventOnce) {
  MonitorProcess a(options());
  MonitorProcess b(options());
  ASSERT_TRUE(a.started() && b.started());
  constexpr int kBatches = 20;
  constexpr int kLines = 50;
  // Each batch goes to both monitors at once; half the lines of a batch repeat the previous one.
  const auto batch = [](int n) {
    std::string text;
    for (int line = 0; line < kLines; ++line) {
      const int ts = n * kLines / 2 + line;
      text += R"({"type":"NodeLog","run_id":"shared","ts":)" + std::to_string(ts) + "}\n";
    }
    return text;
  };
  std::atomic<int> refused{0};
  std::vector<std::thread> pushers;
  for (const MonitorProcess* monitor : {&a, &b}) {
    pushers.emplace_back([&, monitor] {
      for (int n = 0; n < kBatches; ++n) {
        if (status_of(ingest(*monitor, batch(n))) != 200) ++refused;
      }
    });
  }
  for (std::thread& pusher : pushers) pusher.join();
  EXPECT_EQ(refused.load(), 0);
  const int distinct = (kBatches - 1) * kLines / 2 + kLines;
  EXPECT_EQ(query("SELECT count(*), count(DISTINCT body), min(number), max(number) FROM events"),
            std::to_string(distinct) + "|" + std::to_string(distinct) + "|1|" +
                std::to_string(distinct) + "\n");
  EXPECT_EQ(query("SELECT accepted, event_count FROM runs"),
            std::to_string(distinct) + "|" + std::to_string(distinct) + "\n");
}

TEST_F(Database, PushIsRefusedWhileTheDatabaseIsDownAndTakenAfterItIsBack) {
  MonitorProcess monitor(options());
  ASSERT_TRUE(monitor.started());
  ASSERT_EQ(status_of(ingest(monitor, R"({"type":"RunStarted","run_id":"r","ts":1})")), 200);

  ASSERT_TRUE(server_->stop(/*immediate=*/true));
  const auto refused = ingest(monitor, R"({"type":"NodeLog","run_id":"r","ts":2})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "store unavailable, retry later");
  EXPECT_EQ(refused->header("Retry-After"), "2");
  EXPECT_EQ(status_of(get(monitor, "/api/runs")), 503);
  EXPECT_EQ(status_of(get(monitor, "/api/runs/r")), 503);
  ASSERT_TRUE(server_->start());

  // The monitor's kept connections died with the server: it reconnects by itself.
  EXPECT_EQ(status_of(ingest(monitor, R"({"type":"NodeLog","run_id":"r","ts":2})")), 200);
  EXPECT_EQ(status_of(ingest(monitor, R"({"type":"RunCompleted","run_id":"r","ts":3})")), 200);
  EXPECT_EQ(query("SELECT number, body FROM events ORDER BY number"),
            "1|{\"type\":\"RunStarted\",\"run_id\":\"r\",\"ts\":1,\"_observed_ip\":\"127.0.0.1\"}\n"
            "2|{\"type\":\"NodeLog\",\"run_id\":\"r\",\"ts\":2}\n"
            "3|{\"type\":\"RunCompleted\",\"run_id\":\"r\",\"ts\":3}\n");
  EXPECT_EQ(query("SELECT status FROM runs"), "completed\n");
}

TEST_F(Database, AcknowledgedPushesSurviveAKilledMonitorAndADatabaseCrash) {
  // Two monitors; pushers send distinct batches to both and retry what is not acknowledged on
  // the other one, as runners behind a proxy do, while a reader reads from both. One monitor is
  // killed (-9) and started anew, then the database crashes and comes back.
  constexpr int kPushers = 4;
  constexpr int kLines = 20;
  constexpr int kMaxBatches = 400;   // per pusher: bounds the test if a phase never ends
  constexpr int kMaxAttempts = 100;  // per batch, 50 ms apart: outlasts the database's absence
  constexpr int kPhasePolls = 400;   // 10 ms apart: pushes go on between the faults
  constexpr auto kServeAgainWithin = 5s;

  std::vector<std::unique_ptr<MonitorProcess>> monitors;  // every one kept until the threads end
  monitors.push_back(std::make_unique<MonitorProcess>(options()));
  monitors.push_back(std::make_unique<MonitorProcess>(options()));
  ASSERT_TRUE(monitors[0]->started() && monitors[1]->started());
  std::atomic<MonitorProcess*> slots[2] = {monitors[0].get(), monitors[1].get()};
  std::atomic<MonitorProcess*> killed{nullptr};
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged_total{0};
  std::atomic<int> refused{0};
  std::atomic<int> unanswered{0};

  std::mutex mutex;
  std::vector<std::string> unexpected;  // answers no running monitor may give
  std::vector<std::string> acknowledged;
  std::vector<std::string> attempted;
  const auto note = [&](const MonitorProcess* monitor, const std::string& what, int status) {
    if (status == 200 || status == 429) return;
    if (status == 503) {
      ++refused;
      return;
    }
    if (status == 0 && monitor == killed.load()) {  // the killed one cannot answer
      ++unanswered;
      return;
    }
    std::lock_guard lock(mutex);
    unexpected.push_back(what + " -> " + std::to_string(status));
  };

  std::vector<std::thread> threads;
  for (int pusher = 0; pusher < kPushers; ++pusher) {
    threads.emplace_back([&, pusher] {
      for (int n = 0; n < kMaxBatches && !stop; ++n) {
        const std::string name = "p" + std::to_string(pusher) + "-b" + std::to_string(n);
        std::string batch;
        for (int line = 0; line < kLines; ++line) {
          batch += R"({"type":"NodeLog","run_id":"p)" + std::to_string(pusher) + R"(","ts":)" +
                   std::to_string(n * kLines + line) + R"(,"msg":")" + name + "-l" +
                   std::to_string(line) + "\"}\n";
        }
        {
          std::lock_guard lock(mutex);
          attempted.push_back(name);
        }
        for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
          MonitorProcess* monitor = slots[(pusher + n + attempt) % 2].load();
          const int status = status_of(ingest(*monitor, batch));
          note(monitor, "push " + name, status);
          if (status == 200) {
            std::lock_guard lock(mutex);
            acknowledged.push_back(name);
            ++acknowledged_total;
            break;
          }
          std::this_thread::sleep_for(50ms);
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int n = 0; n < kMaxBatches && !stop; ++n) {
      MonitorProcess* monitor = slots[n % 2].load();
      note(monitor, "list", status_of(get(*monitor, "/api/runs")));
      note(monitor, "search", status_of(get(*monitor, "/api/search?q=p1-b1")));
      note(monitor, "detail", status_of(get(*monitor, "/api/runs/p0")));
      std::this_thread::sleep_for(20ms);
    }
  });
  // Waits until `more` further pushes have been acknowledged.
  const auto pushes_go_on = [&](int more) {
    const int target = acknowledged_total.load() + more;
    for (int i = 0; i < kPhasePolls && acknowledged_total.load() < target; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return acknowledged_total.load() >= target;
  };

  EXPECT_TRUE(pushes_go_on(10));
  killed = monitors[0].get();
  monitors[0]->kill();
  EXPECT_TRUE(pushes_go_on(10)) << "the other monitor takes the pushes";
  monitors.push_back(std::make_unique<MonitorProcess>(options()));
  ASSERT_TRUE(monitors.back()->started());
  slots[0] = monitors.back().get();
  EXPECT_TRUE(pushes_go_on(10));

  ASSERT_TRUE(server_->stop(/*immediate=*/true));
  std::this_thread::sleep_for(300ms);  // pushes and reads meet the missing database meanwhile
  ASSERT_TRUE(server_->start());
  const auto back = std::chrono::steady_clock::now();
  bool serving[2] = {false, false};
  while (!(serving[0] && serving[1]) &&
         std::chrono::steady_clock::now() - back < kServeAgainWithin) {
    for (int slot = 0; slot < 2; ++slot) {
      if (serving[slot]) continue;
      const MonitorProcess& monitor = *slots[slot].load();
      serving[slot] =
          status_of(get(monitor, "/api/runs")) == 200 &&
          status_of(ingest(monitor, R"({"type":"NodeLog","run_id":"probe","ts":1})")) == 200;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(serving[0]) << "the restarted monitor serves again";
  EXPECT_TRUE(serving[1]) << "the monitor that ran throughout serves again";
  EXPECT_TRUE(pushes_go_on(10));
  stop = true;
  for (std::thread& thread : threads) thread.join();

  for (const std::string& what : unexpected) ADD_FAILURE() << what;
  EXPECT_GT(refused.load(), 0) << "requests met the missing database";
  std::cerr << acknowledged.size() << " of " << attempted.size() << " batches acknowledged, "
            << refused.load() << " answers 503, " << unanswered.load()
            << " requests to the killed monitor unanswered\n";
  // Each batch was committed whole or not at all, and no event is stored twice.
  std::map<std::string, int> stored;
  for (const std::string& row :
       lines_of(query("SELECT substring(body from '\"msg\":\"(p[0-9]+-b[0-9]+)-l'), count(*) "
                      "FROM events WHERE run_id <> 'probe' GROUP BY 1"))) {
    const std::size_t bar = row.find('|');
    stored[row.substr(0, bar)] = std::stoi(row.substr(bar + 1));
  }
  EXPECT_EQ(query("SELECT count(*) = count(DISTINCT body) FROM events"), "t\n");
  EXPECT_GE(acknowledged.size(), 40u);
  for (const std::string& name : acknowledged) {
    EXPECT_EQ(stored[name], kLines) << name << " was acknowledged";
  }
  for (const auto& [name, count] : stored) {
    EXPECT_EQ(count, kLines) << name;
    EXPECT_NE(std::find(attempted.begin(), attempted.end(), name), attempted.end()) << name;
  }
}

TEST_F(Database, PushThatWaitsBeyondTheStatementTimeoutIsRefused) {
  // The connection string sets a short statement timeout of its own, which the monitor keeps.
  MonitorOptions short_timeout = options();
  short_timeout.env["MONITOR_DATABASE_URL"] = url() + "?options=-c%20statement_timeout%3D500";
  MonitorProcess monitor(short_timeout);
  ASSERT_TRUE(monitor.started());
  ASSERT_EQ(status_of(ingest(monitor, R"({"type":"RunStarted","run_id":"r","ts":1})")), 200);

  // Another session holds the runs table for a while; the push cannot take its run's row.
  std::thread holder([&] {
    server_->query(database_,
                   "BEGIN; LOCK TABLE runs IN ACCESS EXCLUSIVE MODE; "
                   "SELECT pg_sleep(3); COMMIT;");
  });
  constexpr int kLockPolls = 200;  // 10 ms apart: the holder's session starts within a second
  bool held = false;
  for (int i = 0; i < kLockPolls && !held; ++i) {
    held =
        query(
            "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
            "WHERE c.relname = 'runs' AND l.mode = 'AccessExclusiveLock' AND l.granted") == "1\n";
    if (!held) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(held);
  const auto refused = ingest(monitor, R"({"type":"NodeLog","run_id":"r","ts":2})");
  holder.join();
  EXPECT_EQ(status_of(refused), 503);
  EXPECT_EQ(query("SELECT count(*) FROM events"), "1\n") << "nothing of the refused push stays";
  EXPECT_EQ(status_of(ingest(monitor, R"({"type":"NodeLog","run_id":"r","ts":2})")), 200);
  EXPECT_EQ(query("SELECT accepted, event_count FROM runs"), "2|2\n");
}

TEST_F(Database, PushToAServerThatStoppedAnsweringIsRefused) {
  MonitorProcess monitor(options());
  ASSERT_TRUE(monitor.started());
  ASSERT_EQ(status_of(ingest(monitor, R"({"type":"RunStarted","run_id":"r","ts":1})")), 200);
  ASSERT_TRUE(server_->freeze(true));
  // The kept connection's statement gets no answer; the monitor gives up on it and refuses.
  // Answers come only after the monitor's own wait for the database, longer than the usual 10 s.
  constexpr auto kPatience = 40s;
  const auto patiently = [&](std::string_view method, std::string_view target,
                             std::string_view body) {
    Connection connection(monitor.address(), monitor.port());
    connection.send(
        request_text(monitor, method, target, {{"Content-Type", "application/x-ndjson"}}, body));
    return connection.read_response(kPatience);
  };
  const auto refused = patiently("POST", "/ingest", R"({"type":"NodeLog","run_id":"r","ts":2})");
  const auto refused_read = patiently("GET", "/api/runs", "");
  ASSERT_TRUE(server_->freeze(false));
  EXPECT_EQ(status_of(refused), 503);
  EXPECT_EQ(status_of(refused_read), 503);
  EXPECT_EQ(status_of(ingest(monitor, R"({"type":"NodeLog","run_id":"r","ts":2})")), 200);
  EXPECT_EQ(query("SELECT accepted FROM runs"), "2\n");
}

TEST_F(Database, HostileTextIsStoredAsTextNeverRunAsSql) {
  MonitorProcess monitor(options());
  ASSERT_TRUE(monitor.started());
  struct Case {
    std::string name;
    std::string run_id_json;  // the run id as a JSON string literal
    std::string run_id;       // the run id itself
  };
  const std::vector<Case> cases = {
      {"quote and statement", R"("x'); DROP TABLE events; --")", "x'); DROP TABLE events; --"},
      {"dollar quoting", R"("$$; DELETE FROM runs; $$")", "$$; DELETE FROM runs; $$"},
      {"backslashes and copy separators", R"("a\\b\tc\nd\re")", "a\\b\tc\nd\re"},
      {"copy end marker", R"("\\.")", "\\."},
      {"unicode", R"("ç€𝄞")", "ç€𝄞"},
  };
  std::string batch;
  for (const Case& c : cases) {
    batch += R"({"type":"RunStarted","run_id":)" + c.run_id_json +
             R"(,"ts":1,"payload":{"plan_name":"'; TRUNCATE runs; --","studio_label":"\\\t"}})" +
             "\n";
  }
  // A run id the database cannot hold (a NUL) drops only its own line.
  batch += R"({"type":"RunStarted","run_id":"nul\u0000id","ts":1})"
           "\n";
  ASSERT_EQ(status_of(ingest(monitor, batch)), 200);
  EXPECT_EQ(query("SELECT count(*) FROM runs"), std::to_string(cases.size()) + "\n");
  EXPECT_EQ(query("SELECT count(*) FROM events"), std::to_string(cases.size()) + "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string escaped;
    for (const char ch : c.run_id) {
      if (std::isalnum(static_cast<unsigned char>(ch))) {
        escaped += ch;
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
        escaped += hex;
      }
    }
    const std::string detail = body_of(get(monitor, "/api/runs/" + escaped));
    EXPECT_EQ(detail.rfind(R"({"run_id":)" + c.run_id_json +
                               R"(,"plan_name":"'; TRUNCATE runs; --","status":"running",)"
                               R"("studio_label":"\\\t",)",
                           0),
              0u)
        << detail;
  }
}

TEST_F(Database, HistoryPagesThroughTheRunsTheListDoesNotShow) {
  MonitorProcess monitor(options({{"MONITOR_MAX_RUNS", "2"}}));
  ASSERT_TRUE(monitor.started());
  std::string batch;
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"r1", "nightly"}, {"r2", "nightly"}, {"r3", "weekly"}, {"r4", "nightly"}, {"r5", "x"}};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::string type = runs[i].first == "r2" ? "RunFailed" : "RunStarted";
    batch += R"({"type":")" + type + R"(","run_id":")" + runs[i].first + R"(","ts":)" +
             std::to_string(i + 1) + R"(,"payload":{"plan_name":")" + runs[i].second + "\"}}\n";
  }
  ASSERT_EQ(status_of(ingest(monitor, batch)), 200);
  const std::string list = body_of(get(monitor, "/api/runs"));
  EXPECT_NE(list.find(R"("run_id":"r5")"), std::string::npos);
  EXPECT_NE(list.find(R"("run_id":"r4")"), std::string::npos);
  EXPECT_EQ(list.find(R"("run_id":"r3")"), std::string::npos) << "the list shows two runs";

  const auto entry = [](const std::string& id, const std::string& plan, const std::string& status,
                        int ms) {
    return R"({"run_id":")" + id + R"(","plan_name":")" + plan + R"(","status":")" + status +
           R"(","events":1,"first_ms":)" + std::to_string(ms) + R"(,"last_ms":)" +
           std::to_string(ms) + "}";
  };
  const std::string r3 = entry("r3", "weekly", "running", 3);
  const std::string r2 = entry("r2", "nightly", "failed", 2);
  const std::string r1 = entry("r1", "nightly", "running", 1);
  const auto first_page = get(monitor, "/api/history?limit=2");
  ASSERT_EQ(status_of(first_page), 200);
  // The cursor names the last run of the page: its time and its id in hex ("r2": 72 32).
  EXPECT_EQ(first_page->body,
            R"({"runs":[)" + r3 + "," + r2 + R"(],"next":"2.7232","indexing":false})");
  struct Case {
    std::string name;
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"all", "/api/history", 200,
       R"({"runs":[)" + r3 + "," + r2 + "," + r1 + R"(],"next":"","indexing":false})"},
      {"next page", "/api/history?limit=2&cursor=2.7232", 200,
       R"({"runs":[)" + r1 + R"(],"next":"","indexing":false})"},
      {"prefix of the plan", "/api/history?q=night", 200,
       R"({"runs":[)" + r2 + "," + r1 + R"(],"next":"","indexing":false})"},
      {"prefix of the id", "/api/history?q=r3", 200,
       R"({"runs":[)" + r3 + R"(],"next":"","indexing":false})"},
      {"status", "/api/history?status=failed", 200,
       R"({"runs":[)" + r2 + R"(],"next":"","indexing":false})"},
      {"quotes are text", "/api/history?q=%27%20OR%201%3D1%20--", 200,
       R"({"runs":[],"next":"","indexing":false})"},
      {"not a cursor", "/api/history?cursor=abc", 400, "invalid cursor"},
      {"odd hex", "/api/history?cursor=2.723", 400, "invalid cursor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = get(monitor, c.target);
    EXPECT_EQ(status_of(answer), c.status);
    EXPECT_EQ(body_of(answer), c.body);
  }
  // A run the list does not show is read in full as any other.
  EXPECT_NE(
      body_of(get(monitor, "/api/runs/r1")).find(R"("plan_name":"nightly","status":"running")"),
      std::string::npos);
}

TEST_F(Database, SearchFindsTextInAnyRun) {
  MonitorProcess monitor(options());
  ASSERT_TRUE(monitor.started());
  ASSERT_EQ(status_of(ingest(
                monitor, R"({"type":"NodeLog","run_id":"old","ts":1,"msg":"Disk FULL on node 7"})"
                         "\n"
                         R"({"type":"NodeLog","run_id":"old","ts":2,"msg":"50%_off"})"
                         "\n"
                         R"({"type":"NodeLog","run_id":"new","ts":3,"msg":"disk full again"})"
                         "\n"
                         R"({"type":"NodeLog","run_id":"new","ts":4,"msg":"5000 off"})"
                         "\n")),
            200);
  struct Case {
    std::string name;
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"any case, newest run first", "/api/search?q=disk+full", 200,
       R"({"query":"disk full","results":[)"
       R"({"run_id":"new","number":1,"event":{"type":"NodeLog","run_id":"new","ts":3,"msg":"disk full again"}},)"
       R"({"run_id":"old","number":1,"event":{"type":"NodeLog","run_id":"old","ts":1,"msg":"Disk FULL on node 7"}}],)"
       R"("truncated":false})"},
      {"wildcards stand for themselves", "/api/search?x=1&q=50%25_", 200,
       R"({"query":"50%_","results":[)"
       R"({"run_id":"old","number":2,"event":{"type":"NodeLog","run_id":"old","ts":2,"msg":"50%_off"}}],)"
       R"("truncated":false})"},
      {"quotes are text", "/api/search?q=%27%3B+DROP+TABLE+events%3B+--", 200,
       R"({"query":"'; DROP TABLE events; --","results":[],"truncated":false})"},
      {"too short", "/api/search?q=di", 400, "search text must hold at least 3 characters"},
      {"empty", "/api/search?q=", 400, "search text must hold at least 3 characters"},
      {"no text asked for", "/api/search", 200, R"({"query":"","results":[],"truncated":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = get(monitor, c.target);
    EXPECT_EQ(status_of(answer), c.status);
    EXPECT_EQ(body_of(answer), c.body);
  }
  EXPECT_EQ(query("SELECT count(*) FROM events"), "4\n");
}

TEST_F(Database, RetentionRemovesRunsNotPushedToForDays) {
  {
    MonitorProcess writer(options());
    ASSERT_TRUE(writer.started());
    for (const std::string run : {"old", "recent"}) {
      ASSERT_EQ(status_of(ingest(writer, R"({"type":"RunStarted","run_id":")" + run +
                                             R"(","ts":1})"
                                             "\n"
                                             R"({"type":"NodeLog","run_id":")" +
                                             run + R"(","ts":2})")),
                200);
    }
  }
  // The old run was last pushed to long ago; the recent one just now.
  query("UPDATE runs SET last_push_ms = 1000 WHERE id = 'old'");

  // Even 0 days keeps a run pushed to within the last hour.
  MonitorProcess monitor(options({{"MONITOR_RETENTION_DAYS", "0"}}));
  ASSERT_TRUE(monitor.started());
  constexpr int kPolls = 500;  // 10 ms apart: the pass at start-up takes milliseconds
  bool removed = false;
  for (int i = 0; i < kPolls && !removed; ++i) {
    removed = query("SELECT count(*) FROM runs WHERE id = 'old'") == "0\n";
    if (!removed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(removed);
  EXPECT_EQ(query("SELECT run_id, count(*) FROM events GROUP BY run_id"), "recent|2\n");
  EXPECT_EQ(body_of(get(monitor, "/api/runs/old")), R"({"error":"run not found"})");
  // A push to the removed run makes it anew, numbered from 1 again.
  ASSERT_EQ(status_of(ingest(monitor, R"({"type":"NodeLog","run_id":"old","ts":3})")), 200);
  EXPECT_EQ(query("SELECT number, accepted FROM events JOIN runs ON id = run_id WHERE id = 'old'"),
            "1|1\n");
}

TEST_F(Database, RunRulesMatchTheMemoryStore) {
  MonitorProcess monitor(options({{"MONITOR_MAX_EVENTS", "3"}}));
  ASSERT_TRUE(monitor.started());
  // Statuses follow the latest terminal event; the first non-empty metadata wins.
  ASSERT_EQ(status_of(ingest(
                monitor, R"({"type":"RunStarted","run_id":"r","ts":1,"payload":{"plan_name":""}})"
                         "\n"
                         R"({"type":"RunFailed","run_id":"r","ts":2,"payload":{"plan_name":42}})"
                         "\n")),
            200);
  EXPECT_EQ(query("SELECT status, plan_name FROM runs"), "failed|\n");
  ASSERT_EQ(
      status_of(ingest(monitor,
                       R"({"type":"NodeLog","run_id":"r","ts":3,"payload":{"plan_name":"A"}})"
                       "\n"
                       R"({"type":"RunCompleted","run_id":"r","ts":5,"payload":{"plan_name":"B"}})"
                       "\n")),
      200);
  EXPECT_EQ(query("SELECT status, plan_name, first_seen_ms, last_seen_ms FROM runs"),
            "completed|A|1|5\n");
  // The detail holds the newest MONITOR_MAX_EVENTS events; the list counts as many.
  const std::string detail = body_of(get(monitor, "/api/runs/r"));
  EXPECT_NE(detail.find(R"("events":[{"type":"RunFailed",)"), std::string::npos) << detail;
  EXPECT_NE(body_of(get(monitor, "/api/runs")).find(R"("events":3,"last_seen_ms":5)"),
            std::string::npos);
}

}  // namespace
}  // namespace torvesk::testing
