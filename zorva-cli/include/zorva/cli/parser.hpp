// The command-line parser: checks a command line against a CommandSpec tree
// and returns the matched values, or the text to print and the exit status
// (help and version: standard output, 0; usage errors: standard error, 2).
// Pure: no I/O, no environment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <zorva/cli/command_spec.hpp>

namespace zorva::cli {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  // Parses the dotted-quad IPv4 form (no leading zeros) or an IPv6 text form
  // (no brackets, port or zone index).
  static std::optional<IpAddress> parse(const std::string& text);
  std::string to_string() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct Value {
  enum class Kind { Text, Bool, U64, I64, F64, Ip };
  Kind kind = Kind::Text;
  std::string text;  // the text itself, or the typed word for other kinds
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  IpAddress ip;
};

struct MatchedArg {
  std::vector<Value> values;
  bool explicit_ = false;  // from the command line (not a default)
};

// The values matched on one command node, and the chosen subcommand.
struct Matches {
  const CommandSpec* spec = nullptr;
  std::string bin_name;  // e.g. "zorva cloud portal"
  std::vector<std::pair<std::string, MatchedArg>> args;  // in order of first appearance
  std::string subcommand_name;
  std::unique_ptr<Matches> subcommand;

  MatchedArg* find(const std::string& id);
  const MatchedArg* find(const std::string& id) const;
  bool present(const std::string& id) const;  // given on the command line
};

// What the program prints instead of running a command.
struct ParseExit {
  std::string text;
  int code = 2;
  bool to_stdout = false;
};

using ParseResult = std::variant<Matches, ParseExit>;

// `argv` includes the program name (its last path component names the
// program in usage lines). `root` must have been finalised.
ParseResult parse_args(const CommandSpec& root, const std::vector<std::string>& argv);

// Help page of `cmd` (bin_name as in usage lines); `use_long` for --help.
std::string render_help(const CommandSpec& cmd, const std::string& bin_name, bool use_long);

// A usage error raised while filling records ("the following required
// argument was not provided: <id>", ...), printed in the parser's form.
struct UsageError {
  enum class Kind { MissingRequiredArgument, MissingSubcommand, InvalidSubcommand };
  Kind kind;
  std::string message;
};
UsageError missing_required(const std::string& id);
UsageError missing_subcommand();
UsageError invalid_subcommand(const std::string& name);
// "error: <message>", the usage line of `cmd`, and the pointer to --help.
std::string format_usage_error(const UsageError& e, const CommandSpec& cmd, const std::string& bin);

// Typed access by argument id, moving values out of the matches. A value of
// another type than the definition declares is a programming error: the
// program stops with "Mismatch between definition and access of `<id>`. ...".
std::optional<std::string> take_text(Matches& m, const std::string& id);
std::optional<std::vector<std::string>> take_texts(Matches& m, const std::string& id);
std::optional<bool> take_switch(Matches& m, const std::string& id);
std::optional<std::uint64_t> take_u64(Matches& m, const std::string& id);
std::optional<std::int64_t> take_i64(Matches& m, const std::string& id);
std::optional<double> take_f64(Matches& m, const std::string& id);
std::optional<std::vector<std::uint64_t>> take_u64s(Matches& m, const std::string& id);
std::optional<std::vector<IpAddress>> take_ip_addresses(Matches& m, const std::string& id);

}  // namespace zorva::cli
