/*
 * Filters events by level and target and writes them to stderr as one JSON object per line, next
 * to plain lines for stderr and stdout. init_logging() builds a filter from ZORVA_LOG and
 * publishes it through an atomic pointer, which log_event() reads before it formats anything.
 * Until a filter is installed events are dropped, while eprint_line() and print_line() work at
 * once. The three writers share a mutex, so their lines do not mix.
 */
#include <zorva/server/log.hpp>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include <zorva/server/env.hpp>

namespace zorva::server {

namespace {

// A function-local static is created on first use, so it is ready even for a line printed during
// static initialisation.
std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}

// The numbers have to match the Level enumerators, because enabled() compares them through a cast;
// "off" has to stay above Error.
std::optional<int> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace") return 0;
  if (l == "debug") return 1;
  if (l == "info") return 2;
  if (l == "warn") return 3;
  if (l == "error") return 4;
  if (l == "off") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-'))
      return false;
  return true;
}

// Null until init_logging_with() has run. Readers load the pointer without a lock, so an installed
// filter must not be freed or changed.
std::atomic<std::shared_ptr<const LogFilter>*> g_filter{nullptr};

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      // A signal interrupted the write before any byte went out, so it is repeated; a short write
      // continues with the remainder.
      if (errno == EINTR) continue;
      return;  // a line that cannot be written is lost
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

// Takes comma-separated directives: "warn" sets the default, "net=debug" sets one target, and a
// bare "net" lets everything from that target through. One bad piece discards the whole value in
// favour of plain info. Blanks are not trimmed, so "warn, net" has a bad piece. A value of commas
// alone gives a filter that enables nothing.
LogFilter LogFilter::from_env_value(const std::optional<std::string>& value) {
  LogFilter info;
  info.directives_.push_back({"", 2});
  if (!value || !valid_utf8(*value)) return info;
  LogFilter f;
  std::string_view v = *value;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && v[i] != ',') continue;
    std::string_view piece = v.substr(start, i - start);
    start = i + 1;
    if (piece.empty()) continue;
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      auto target = piece.substr(0, eq);
      auto lvl = parse_level(piece.substr(eq + 1));
      if (!lvl || !valid_target(target)) return info;
      f.directives_.push_back({std::string(target), *lvl});
    } else if (auto lvl = parse_level(piece)) {
      f.directives_.push_back({"", *lvl});
    } else if (valid_target(piece)) {
      f.directives_.push_back({std::string(piece), 0});
    } else {
      return info;
    }
  }
  return f;
}

// The longest matching target prefix decides, and of equally long ones the last. With
// "warn,net=debug", target "net::tcp" matches both and uses debug, while "db" uses warn. The
// prefix is plain text, so "net" also covers "network".
bool LogFilter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!d.target.empty() && target.substr(0, d.target.size()) != d.target) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best && static_cast<int>(level) >= best->min_level;
}

void init_logging_with(LogFilter filter) {
  auto* p = new std::shared_ptr<const LogFilter>(std::make_shared<LogFilter>(std::move(filter)));
  // Installed once for the life of the process; a second installation keeps
  // the first (the old value is leaked on purpose: readers may hold it).
  std::shared_ptr<const LogFilter>* expected = nullptr;
  // The exchange succeeds only while the pointer is null; a loser deletes its own filter, which no
  // reader has seen.
  if (!g_filter.compare_exchange_strong(expected, p)) delete p;
}

void init_logging() {
  const char* v = std::getenv("ZORVA_LOG");
  std::optional<std::string> value;
  if (v) value = std::string(v);
  init_logging_with(LogFilter::from_env_value(value));
}

bool log_enabled(Level level, std::string_view target) {
  auto* f = g_filter.load();
  if (!f) return false;
  return (*f)->enabled(level, target);
}

std::string format_log_line(Level level, std::string_view target,
                            const std::vector<LogField>& fields, std::int64_t unix_micros) {
  std::time_t secs = static_cast<std::time_t>(unix_micros / 1000000);
  long micros = static_cast<long>(unix_micros % 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char ts[40];
  // 1500000 microseconds split into 1 second and 500000, giving 1970-01-01T00:00:01.500000Z.
  std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  nlohmann::ordered_json line;
  line["timestamp"] = ts;
  line["level"] = level_name(level);
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  // Fields are keyed by name, so a repeated name keeps its last value.
  for (const auto& field : fields)
    std::visit([&](const auto& v) { f[field.name] = v; }, field.value);
  line["fields"] = std::move(f);
  line["target"] = std::string(target);
  // With the replace handler, invalid UTF-8 in a field becomes U+FFFD instead of throwing out of a
  // log call.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void log_event(Level level, std::string_view target, const std::vector<LogField>& fields) {
  if (!log_enabled(level, target)) return;
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string line = format_log_line(level, target, fields, now);
  // The line feed joins the text before the lock is taken, so both go out under the same lock.
  line += '\n';
  std::lock_guard lock(stderr_lock());
  write_all(2, line);
}

void eprint_line(std::string_view line) {
  std::string s(line);
  s += '\n';
  std::lock_guard lock(stderr_lock());
  write_all(2, s);
}

void print_line(std::string_view line) {
  std::string s(line);
  s += '\n';
  std::lock_guard lock(stderr_lock());
  write_all(1, s);
}

}  // namespace zorva::server
