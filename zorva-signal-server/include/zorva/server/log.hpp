// Structured events of the server: one JSON object per line on standard error,
// filtered by the directives of ZORVA_LOG (default "info").
//
// Any thread may emit. Each line is formatted on the emitting thread and
// written whole under the process-wide standard-error lock, which the plain
// start-up messages (`eprint_line`) take too, so lines never interleave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorva::server {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct LogField {
  std::string name;
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool> value;

  LogField(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  LogField(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
  LogField(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
  LogField(std::string n, bool v) : name(std::move(n)), value(v) {}
  LogField(std::string n, double v) : name(std::move(n)), value(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  LogField(std::string n, I v) : name(std::move(n)) {
    if constexpr (std::is_signed_v<I>) value = static_cast<std::int64_t>(v);
    else value = static_cast<std::uint64_t>(v);
  }
};

// A list of directives: a level alone, or target=level, or a target alone
// (every level). The longest matching target decides; no match hides the event.
class LogFilter {
 public:
  // Parses the value of the filter variable. An absent value gives "info"; a
  // value with any bad directive gives "info"; an empty value gives no
  // directive at all (nothing shown).
  static LogFilter from_env_value(const std::optional<std::string>& value);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty = every target
    int min_level;       // 0..4, 5 = off
  };
  std::vector<Directive> directives_;
};

// Installs the process-wide filter from ZORVA_LOG. Called once, first in start-up.
void init_logging();
void init_logging_with(LogFilter filter);

bool log_enabled(Level level, std::string_view target);
// Writes the event when the filter admits it.
void log_event(Level level, std::string_view target, const std::vector<LogField>& fields);

// The JSON line of one event (without the line feed), for a given time in
// microseconds since the Unix epoch.
std::string format_log_line(Level level, std::string_view target,
                            const std::vector<LogField>& fields, std::int64_t unix_micros);

// Writes `line` and a line feed to standard error under the process-wide lock.
void eprint_line(std::string_view line);
// The same for standard output.
void print_line(std::string_view line);

inline constexpr const char* kLogTarget = "zorva_signal_server";

}  // namespace zorva::server
