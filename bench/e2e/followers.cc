// e2e_followers: viewers following one large run over loopback while a feeder adds events to it,
// and the CPU the monitor spends meanwhile, read from /proc/<pid>/stat.
//
//   e2e_followers --port P --pid PID --run-id ID --mode feed|full|incremental
//                 [--viewers N] [--seconds S] [--interval-ms I] [--events-per-second E]
//
// Modes: "feed" runs the feeder alone; "full" adds N viewers that fetch the whole detail every I
// milliseconds, as a page without the incremental read does; "incremental" adds N viewers that
// load the run once (after=0), then every I milliseconds ask for what came after their last event
// with If-None-Match. Viewers start spread over one interval. Every loop ends at the deadline,
// and every socket wait is bounded.
//
// Output: "mode=M seconds=S server_cpu_s=C steady_seconds=S steady_cpu_s=C polls=N status_200=A
//          status_304=B other=O answer_bytes=X events_fed=F events_seen=V"; the steady figures
//          leave out the first two intervals, where the incremental viewers load the run whole.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_http.h"

namespace {

using namespace torvesk::bench;
using Clock = std::chrono::steady_clock;

// The feeder pushes this often, a tenth of each second's events at a time, as a runner batches.
constexpr auto kFeedPeriod = std::chrono::milliseconds(100);
constexpr int kFeedsPerSecond = 10;
// Payload bytes of a fed event, about the size of a runner's log line event.
constexpr std::size_t kFedMessageBytes = 240;

// User plus system CPU seconds of the process, or a negative value when it cannot be read.
double cpu_seconds(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  // After the command name: field 3 (state) on; utime and stime are fields 14 and 15.
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Answer {
  int status = 0;  // 0: the connection failed
  std::string etag;
  std::string body;
};

// Reads one answer with its ETag and body; a 304 has no length and ends with its head.
Answer read_full_answer(int fd, std::string& pending) {
  Answer answer;
  char buffer[64 * 1024];
  std::size_t head_end;
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > kMaxAnswerHeadBytes) return answer;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return answer;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string_view head(pending.data(), head_end);
  if (head.size() < 12) return answer;
  int status = 0;
  std::from_chars(head.data() + 9, head.data() + 12, status);
  std::size_t length = 0;
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "content-length")
      std::from_chars(value.data(), value.data() + value.size(), length);
    if (name == "etag") answer.etag = value;
  }
  const std::size_t total = head_end + 4 + length;
  while (pending.size() < total) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return answer;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  answer.body = pending.substr(head_end + 4, length);
  pending.erase(0, total);
  answer.status = status;
  return answer;
}

// A keep-alive connection, opened again after a failure.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {}
  ~Client() { drop(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Answer request(const std::string& head, std::string_view body = {}) {
    if (fd_ < 0) {
      fd_ = connect_loopback(port_);
      pending_.clear();
    }
    Answer answer;
    if (fd_ >= 0 && send_all(fd_, head, body)) answer = read_full_answer(fd_, pending_);
    if (answer.status == 0) drop();
    return answer;
  }

 private:
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port_;
  int fd_ = -1;
  std::string pending_;
};

// The number after `"next":` in an incremental answer, one of its members after "events".
bool next_of(const std::string& body, std::uint64_t& next) {
  const std::size_t at = body.rfind("\"next\":");
  if (at == std::string::npos) return false;
  const char* begin = body.data() + at + 7;
  return std::from_chars(begin, body.data() + body.size(), next).ec == std::errc();
}

// The events an incremental answer carried: from "first" to "next".
std::uint64_t events_carried(const std::string& body, std::uint64_t next) {
  const std::size_t at = body.rfind("\"first\":");
  std::uint64_t first = 0;
  if (at == std::string::npos ||
      std::from_chars(body.data() + at + 8, body.data() + body.size(), first).ec != std::errc()) {
    return 0;
  }
  return next >= first ? next - first + 1 : 0;
}

struct Totals {
  std::atomic<std::uint64_t> polls{0};
  std::atomic<std::uint64_t> ok{0};
  std::atomic<std::uint64_t> not_modified{0};
  std::atomic<std::uint64_t> other{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> fed{0};
  std::atomic<std::uint64_t> seen{0};
};

void count(Totals& totals, const Answer& answer) {
  totals.polls.fetch_add(1);
  totals.bytes.fetch_add(answer.body.size());
  if (answer.status == 200) {
    totals.ok.fetch_add(1);
  } else if (answer.status == 304) {
    totals.not_modified.fetch_add(1);
  } else {
    totals.other.fetch_add(1);
  }
}

std::string get_head(std::uint16_t port, const std::string& target, const std::string& etag) {
  std::string head =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!etag.empty()) head += "If-None-Match: " + etag + "\r\n";
  return head + "\r\n";
}

void feed(std::uint16_t port, const std::string& run_id, int events_per_second,
          Clock::time_point end, Totals& totals) {
  Client client(port);
  const int per_push = std::max(1, events_per_second / kFeedsPerSecond);
  const std::string message(kFedMessageBytes, 'x');
  // Times after everything the run already holds, one millisecond apart, so none is a duplicate.
  std::uint64_t ts =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  Clock::time_point next = Clock::now();
  std::string body;
  while (Clock::now() < end) {
    std::this_thread::sleep_until(std::min(next, end));
    next += kFeedPeriod;
    body.clear();
    for (int i = 0; i < per_push; ++i) {
      body += R"({"type":"NodeLog","run_id":")" + run_id + R"(","ts":)" + std::to_string(++ts) +
              R"(,"payload":{"level":"INFO","message":")" + message + R"("}})" + "\n";
    }
    const std::string head =
        "POST /ingest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: application/x-ndjson\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    if (client.request(head, body).status == 200) totals.fed.fetch_add(per_push);
  }
}

void view(std::uint16_t port, const std::string& run_id, bool incremental,
          std::chrono::milliseconds interval, Clock::time_point start, Clock::time_point end,
          Totals& totals) {
  Client client(port);
  const std::string detail = "/api/runs/" + run_id;
  std::uint64_t cursor = 0;
  std::string etag;
  Clock::time_point next = start;
  while (Clock::now() < end) {
    std::this_thread::sleep_until(std::min(next, end));
    next += interval;
    if (Clock::now() >= end) break;
    if (!incremental) {
      count(totals, client.request(get_head(port, detail, "")));
      // A poll that took longer than the interval is followed at once, never by a burst.
      next = std::max(next, Clock::now());
      continue;
    }
    const Answer answer =
        client.request(get_head(port, detail + "?after=" + std::to_string(cursor), etag));
    count(totals, answer);
    std::uint64_t next_cursor = 0;
    if (answer.status == 200 && next_of(answer.body, next_cursor)) {
      totals.seen.fetch_add(events_carried(answer.body, next_cursor));
      cursor = next_cursor;
      etag = answer.etag;
    }
    next = std::max(next, Clock::now());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  int pid = 0;
  std::string run_id;
  std::string mode;
  int viewers = 20;
  double seconds = 60;
  int interval_ms = 2000;
  int events_per_second = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--port") {
      port = static_cast<std::uint16_t>(std::atoi(value));
    } else if (name == "--pid") {
      pid = std::atoi(value);
    } else if (name == "--run-id") {
      run_id = value;
    } else if (name == "--mode") {
      mode = value;
    } else if (name == "--viewers") {
      viewers = std::clamp(std::atoi(value), 0, 1000);
    } else if (name == "--seconds") {
      seconds = std::clamp(std::atof(value), 1.0, 3600.0);
    } else if (name == "--interval-ms") {
      interval_ms = std::clamp(std::atoi(value), 10, 60000);
    } else if (name == "--events-per-second") {
      events_per_second = std::clamp(std::atoi(value), 0, 100000);
    }
  }
  if (port == 0 || pid <= 0 || run_id.empty() ||
      (mode != "feed" && mode != "full" && mode != "incremental")) {
    std::fprintf(stderr,
                 "usage: e2e_followers --port P --pid PID --run-id ID --mode feed|full|incremental "
                 "[--viewers N] [--seconds S] [--interval-ms I] [--events-per-second E]\n");
    return 2;
  }
  if (mode == "feed") viewers = 0;

  Totals totals;
  const double cpu_before = cpu_seconds(pid);
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto interval = std::chrono::milliseconds(interval_ms);
  std::vector<std::thread> threads;
  if (events_per_second > 0) {
    threads.emplace_back(feed, port, std::cref(run_id), events_per_second, end, std::ref(totals));
  }
  for (int i = 0; i < viewers; ++i) {
    const Clock::time_point first = start + interval * i / viewers;
    threads.emplace_back(view, port, std::cref(run_id), mode == "incremental", interval, first, end,
                         std::ref(totals));
  }
  // The steady part: from two intervals on, when every viewer has made its first request.
  const Clock::time_point steady_start = std::min(start + 2 * interval, end);
  std::this_thread::sleep_until(steady_start);
  const double cpu_steady = cpu_seconds(pid);
  for (std::thread& thread : threads) thread.join();
  const Clock::time_point stop = Clock::now();
  const double elapsed = std::chrono::duration<double>(stop - start).count();
  const double steady_elapsed = std::chrono::duration<double>(stop - steady_start).count();
  const double cpu_after = cpu_seconds(pid);
  if (cpu_before < 0 || cpu_steady < 0 || cpu_after < 0) {
    std::fprintf(stderr, "cannot read the CPU time of process %d\n", pid);
    return 1;
  }
  std::printf(
      "mode=%s seconds=%.2f server_cpu_s=%.3f steady_seconds=%.2f steady_cpu_s=%.3f polls=%llu "
      "status_200=%llu status_304=%llu other=%llu answer_bytes=%llu events_fed=%llu "
      "events_seen=%llu\n",
      mode.c_str(), elapsed, cpu_after - cpu_before, steady_elapsed, cpu_after - cpu_steady,
      static_cast<unsigned long long>(totals.polls.load()),
      static_cast<unsigned long long>(totals.ok.load()),
      static_cast<unsigned long long>(totals.not_modified.load()),
      static_cast<unsigned long long>(totals.other.load()),
      static_cast<unsigned long long>(totals.bytes.load()),
      static_cast<unsigned long long>(totals.fed.load()),
      static_cast<unsigned long long>(totals.seen.load()));
  return 0;
}
