/*
 * Builds the monitor's start-up configuration from the first command-line argument and the
 * MONITOR_* environment variables read through an EnvReader, and turns a bad setting into one
 * StartupFailure line. load_config fills a MonitorConfig in a fixed order: port, data directory,
 * bind address, trusted proxies, tokens and flags, then token length checks, then the rules that
 * depend on whether the bind address is loopback, then numeric limits. Each hard check returns at
 * its first failure, while softer concerns are collected in startup_warnings.
 * listening_address_text formats an address and port for display.
 */
#include "server/config.h"

#include <limits>
#include <utility>

#include "base/text.h"

namespace torvesk {
namespace {

constexpr std::string_view kDefaultBind = "127.0.0.1";

#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// On Windows either slash counts as a trailing separator, so a base ending in '/' gets no second
// separator.
bool ends_with_separator(std::string_view path) {
#ifdef _WIN32
  return !path.empty() && (path.back() == '\\' || path.back() == '/');
#else
  return !path.empty() && path.back() == kPathSeparator;
#endif
}

// Appends `part` to `path`, with a separator only where one is missing, so that an empty base
// stays a relative path instead of becoming the root.
void join_path(std::string& path, std::string_view part) {
  if (!path.empty() && !ends_with_separator(path)) path += kPathSeparator;
  path += part;
}

// HOME wins over USERPROFILE; with neither set, the directory is relative to the working
// directory, e.g. "./.torvesk/monitor-data" on POSIX.
std::string default_data_dir(const EnvReader& env) {
  std::optional<std::string> base = env_text("HOME", env);
  if (!base) base = env_text("USERPROFILE", env);
  std::string path = base.value_or(".");
  join_path(path, ".torvesk");
  join_path(path, "monitor-data");
  return path;
}

// Unset and set-but-blank both give an empty string, which the token fields treat as not
// configured.
std::string trimmed_env_text(const char* name, const EnvReader& env) {
  const std::optional<std::string> value = env_text(name, env);
  if (!value) return {};
  return std::string(trim_white_space(*value));
}

// Only the exact trimmed words "1", "true" or "yes" turn a flag on; "TRUE" or "on" leave it off.
bool env_flag(const char* name, const EnvReader& env) {
  const std::string value = trimmed_env_text(name, env);
  return value == "1" || value == "true" || value == "yes";
}

// A number by the rule every MONITOR_* number follows; nullopt when unset or not a number.
std::optional<std::uint64_t> env_optional_u64(const char* name, const EnvReader& env) {
  const std::optional<std::string> value = env_text(name, env);
  if (!value) return std::nullopt;
  return parse_unsigned(*value, std::numeric_limits<std::uint64_t>::max());
}

StartupFailure not_started(std::string_view reason) {
  return {"monitor NOT started: " + std::string(reason)};
}

}  // namespace

std::variant<MonitorConfig, StartupFailure> load_config(
    const std::vector<std::optional<std::string>>& args, const EnvReader& env) {
  MonitorConfig config;

  // A missing port argument, one that is not valid text, or one parse_unsigned rejects against the
  // 65535 cap keeps the default port instead of failing start-up.
  if (!args.empty() && args.front()) {
    if (const auto port =
            parse_unsigned(*args.front(), std::numeric_limits<std::uint16_t>::max())) {
      config.port = static_cast<std::uint16_t>(*port);
    }
  }

  // The value is taken untrimmed, and a set but empty value stays empty rather than falling back
  // to the default.
  if (std::optional<std::string> data_dir = env_text("MONITOR_DATA_DIR", env)) {
    config.data_dir = std::move(*data_dir);
  } else {
    config.data_dir = default_data_dir(env);
  }

  // Only the trimmed text is parsed, so surrounding spaces are tolerated, but the raw text is what
  // the error message shows.
  const std::string bind_text = env_text("MONITOR_BIND", env).value_or(std::string(kDefaultBind));
  const std::optional<IpAddress> bind_address = parse_ip_address(trim_white_space(bind_text));
  if (!bind_address) {
    return StartupFailure{"MONITOR_BIND not valid: '" + bind_text +
                          "' (expected an IP address, e.g. 127.0.0.1 or 0.0.0.0)"};
  }
  config.bind_address = *bind_address;

  // Unset leaves trusted_proxies empty; a set value that does not parse stops start-up.
  if (std::optional<std::string> proxies = env_text("MONITOR_TRUSTED_PROXIES", env)) {
    std::optional<std::vector<AddressRange>> ranges = parse_address_ranges(*proxies);
    if (!ranges) {
      return StartupFailure{"MONITOR_TRUSTED_PROXIES not valid: '" + *proxies +
                            "' (expected IP addresses or CIDR ranges separated by commas, e.g. "
                            "127.0.0.1, 10.0.0.0/8)"};
    }
    config.trusted_proxies = std::move(*ranges);
  }

  config.ingest_token = trimmed_env_text("MONITOR_TOKEN", env);
  config.read_token = trimmed_env_text("MONITOR_READ_TOKEN", env);
  config.insecure_local = env_flag("MONITOR_INSECURE_LOCAL", env);
  config.serve_metrics = env_flag("MONITOR_METRICS", env);
  // A blank or empty URL leaves database_url as nullopt.
  if (std::string url = trimmed_env_text("MONITOR_DATABASE_URL", env); !url.empty()) {
    config.database_url = std::move(url);
  }

  // Points at the config's own fields, so both loops below see the already trimmed tokens and
  // report them by variable name.
  const std::pair<const char*, const std::string*> tokens[] = {
      {"MONITOR_TOKEN", &config.ingest_token}, {"MONITOR_READ_TOKEN", &config.read_token}};
  for (const auto& [name, token] : tokens) {
    // Length counts scalar values, not bytes; an empty token skips this check and is handled by
    // the mode rules below.
    if (!token->empty() && count_scalar_values(*token) < kMinTokenLength) {
      return not_started(std::string(name) + " too short (at least " +
                         std::to_string(kMinTokenLength) +
                         " characters): generate one with `openssl rand -hex 32`");
    }
  }

  // Insecure local mode must listen on loopback, and only there may tokens be missing; missing
  // tokens then become warnings.
  const bool bind_is_loopback = is_loopback(config.bind_address);
  if (config.insecure_local) {
    if (!bind_is_loopback) {
      return not_started(
          "MONITOR_INSECURE_LOCAL is allowed only when listening on loopback (127.0.0.1 / ::1), "
          "not on " +
          address_text(config.bind_address));
    }
    if (config.ingest_token.empty()) {
      config.startup_warnings.push_back(
          "ingest WITHOUT token (insecure local mode): accepts pushes from any process on this "
          "machine");
    }
    if (config.read_token.empty()) {
      config.startup_warnings.push_back(
          "reading WITHOUT token (insecure local mode): served only to requests with a local Host");
    }
  } else {
    // With both tokens empty this builds "MONITOR_TOKEN, MONITOR_READ_TOKEN", so one failure names
    // every missing token.
    std::string missing;
    for (const auto& [name, token] : tokens) {
      if (!token->empty()) continue;
      if (!missing.empty()) missing += ", ";
      missing += name;
    }
    if (!missing.empty()) {
      return not_started("required tokens missing: " + missing +
                         ". Generate them with `openssl rand -hex 32` (two DIFFERENT values); "
                         "only for a test on this machine: MONITOR_INSECURE_LOCAL=1");
    }
  }

  // The non-empty test keeps two empty tokens, possible only in insecure local mode, from warning
  // as equal.
  if (!config.ingest_token.empty() && config.ingest_token == config.read_token) {
    config.startup_warnings.push_back(
        "MONITOR_TOKEN and MONITOR_READ_TOKEN are the same: whoever holds a runner's token can "
        "also READ every log. Use two different values");
  }
  // This warning comes even when every token check passed.
  if (!bind_is_loopback) {
    config.startup_warnings.push_back(
        "listening on " + address_text(config.bind_address) +
        " in PLAIN HTTP: tokens and logs travel readable on the network. Recommended: monitor on "
        "127.0.0.1 behind a TLS reverse proxy");
  }

  config.max_body_bytes = env_u64("MONITOR_MAX_BODY_BYTES", kDefaultMaxBodyBytes, env);
  config.rate_bytes_per_min = env_u64("MONITOR_RATE_BYTES_PER_MIN", kDefaultRateBytesPerMin, env);
  // Only the low 32 bits count: larger values wrap instead of falling back to the default.
  config.auth_fail_max =
      static_cast<std::uint32_t>(env_u64("MONITOR_AUTH_FAIL_MAX", kDefaultAuthFailMax, env));
  config.workers = env_u64("MONITOR_WORKERS", kDefaultWorkers, env);
  // MONITOR_WORKERS=0 becomes 1, keeping the at-least-one rule of MonitorConfig.
  if (config.workers == 0) config.workers = 1;
  config.max_events = env_u64("MONITOR_MAX_EVENTS", kDefaultMaxEventsPerRun, env);
  config.max_runs = env_u64("MONITOR_MAX_RUNS", kDefaultMaxHeldRuns, env);
  // Unlike the limits above there is no default: nullopt here means nothing is deleted.
  config.retention_days = env_optional_u64("MONITOR_RETENTION_DAYS", env);
  config.retention_bytes = env_optional_u64("MONITOR_RETENTION_BYTES", env);

  return config;
}

std::string listening_address_text(const IpAddress& address, std::uint16_t port) {
  const std::string host = address_text(address);
  // IPv6 hosts are bracketed so the port's colon is not read as part of the address, e.g.
  // "[::1]:8787".
  if (address.is_v6()) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace torvesk
