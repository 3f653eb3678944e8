#include "support/postgres_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace torvesk::testing {
namespace {

// Debian's PostgreSQL 15 server programs (postgresql-15).
constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";
// initdb takes a few seconds here, a start or stop one or two; far more means something hangs.
constexpr auto kCommandTimeout = 60s;
// A port taken between our probe and the server's bind is retried this often.
constexpr int kStartAttempts = 3;

std::string program(const char* name) { return std::string(kBinDir) + "/" + name; }

// The user the server runs as: "postgres" when we are root, else ourselves.
std::optional<passwd> server_user() {
  if (geteuid() != 0) return std::nullopt;
  passwd* entry = getpwnam("postgres");
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

// Runs `args` (as the server's user when we are root) with its output in `output` (a file
// path), and waits at most kCommandTimeout; the exit status, or -1.
int run_command(std::vector<std::string> args, const std::string& output,
                std::string* captured = nullptr) {
  if (geteuid() == 0) args.insert(args.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + kCommandTimeout;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (captured) *captured = read_file(output);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<std::string> PostgresServer::unavailable_reason() {
  for (const char* name : {"initdb", "pg_ctl", "postgres"}) {
    if (access(program(name).c_str(), X_OK) != 0) {
      return "PostgreSQL 15 is not installed (" + program(name) +
             " missing; scripts/install-deps installs it)";
    }
  }
  if (access("/usr/bin/psql", X_OK) != 0) return std::string("psql is not installed");
  if (geteuid() == 0 && !server_user()) {
    return std::string("running as root without a \"postgres\" user to run the server as");
  }
  return std::nullopt;
}

PostgresServer::PostgresServer() {
  // The server's user must reach its folder; the folder is ours, the cluster inside is its.
  chmod(folder_.path().c_str(), 0755);
  data_dir_ = folder_.path() + "/cluster";
  std::filesystem::create_directory(data_dir_);
  if (const std::optional<passwd> user = server_user()) {
    if (chown(data_dir_.c_str(), user->pw_uid, user->pw_gid) != 0) {
      ADD_FAILURE() << "cannot hand " << data_dir_ << " to the postgres user";
      return;
    }
  }
  std::string output;
  if (run_command({program("initdb"), "-D", data_dir_, "-A", "trust", "-U", "postgres", "-E",
                   "UTF8", "--locale=C", "--no-sync"},
                  folder_.path() + "/initdb.out", &output) != 0) {
    ADD_FAILURE() << "initdb failed: " << output;
    return;
  }
  // Every connection is trusted except those of kPasswordRole over TCP, which must give its
  // password: the tests of password files log in as it.
  {
    std::ofstream hba(data_dir_ + "/pg_hba.conf", std::ios::trunc);
    hba << "local all all trust\n"
        << "host all " << kPasswordRole << " 127.0.0.1/32 scram-sha-256\n"
        << "host all all 127.0.0.1/32 trust\n";
  }
  for (int attempt = 0; attempt < kStartAttempts && !running_; ++attempt) {
    port_ = free_loopback_port();
    running_ = start();
  }
  if (!running_) ADD_FAILURE() << "PostgreSQL did not start: " << read_file(data_dir_ + "/log");
}

PostgresServer::~PostgresServer() {
  if (running_) stop(true);
}

std::string PostgresServer::url(const std::string& database) const {
  return url_as("postgres", database);
}

std::string PostgresServer::url_as(const std::string& role, const std::string& database) const {
  return "postgresql://" + role + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

bool PostgresServer::start() {
  // The log and the socket live in the cluster's folder, which the server's user owns.
  const std::string options = "-p " + std::to_string(port_) + " -k " + data_dir_ +
                              " -c listen_addresses=127.0.0.1 -c fsync=off";
  running_ = run_command({program("pg_ctl"), "-D", data_dir_, "-l", data_dir_ + "/log", "-w", "-o",
                          options, "start"},
                         data_dir_ + "/pg_ctl.out") == 0;
  return running_;
}

bool PostgresServer::stop(bool immediate) {
  const bool stopped = run_command({program("pg_ctl"), "-D", data_dir_, "-m",
                                    immediate ? "immediate" : "fast", "-w", "stop"},
                                   data_dir_ + "/pg_ctl.out") == 0;
  if (stopped) running_ = false;
  return stopped;
}

bool PostgresServer::freeze(bool frozen) {
  // The server's pid is the first line of postmaster.pid; its processes are its children.
  std::string pid_text = read_file(data_dir_ + "/postmaster.pid");
  pid_text = pid_text.substr(0, pid_text.find('\n'));
  const pid_t server = static_cast<pid_t>(std::atoi(pid_text.c_str()));
  if (server <= 0) return false;
  std::vector<pid_t> processes{server};
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold spaces, so read after ")".
    const std::string stat = read_file(entry.path().string() + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == server) {
      processes.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
    }
  }
  bool all = true;
  for (const pid_t pid : processes) all = ::kill(pid, frozen ? SIGSTOP : SIGCONT) == 0 && all;
  return all;
}

std::optional<std::string> PostgresServer::query(const std::string& database,
                                                 const std::string& sql) {
  std::string error;
  std::optional<std::string> output = query_as("postgres", database, sql, error);
  if (!output) ADD_FAILURE() << "psql failed: " << error;
  return output;
}

std::optional<std::string> PostgresServer::query_as(const std::string& role,
                                                    const std::string& database,
                                                    const std::string& sql, std::string& error) {
  std::string output;
  const int status = run_command({"/usr/bin/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                                  "-d", url_as(role, database), "-c", sql},
                                 data_dir_ + "/psql.out", &output);
  if (status != 0) {
    error = output;
    return std::nullopt;
  }
  return output;
}

bool PostgresServer::create_database(const std::string& name) {
  // Names come from the tests themselves: plain lower-case identifiers.
  return query("postgres", "CREATE DATABASE " + name).has_value();
}

}  // namespace torvesk::testing
