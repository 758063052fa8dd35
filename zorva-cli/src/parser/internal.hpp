// Pieces shared by the parser, the help renderer and the value forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <zorva/cli/command_spec.hpp>
#include <zorva/cli/parser.hpp>

namespace zorva::cli::detail {

inline constexpr std::size_t kTermWidth = 100;

// Number of code points (every character of our texts is one column wide).
std::size_t display_width(const std::string& s);

// "--signal <SIGNAL>", "-y", "<FILE>...", "[BASE]".
std::string arg_display(const ArgSpec& a);
// As above with the required mark given explicitly (positionals only differ).
std::string arg_stylized(const ArgSpec& a, bool required);

// Usage lines without the "Usage: " title.
std::string help_usage(const CommandSpec& c, const std::string& bin);
std::string smart_usage(const CommandSpec& c, const std::string& bin,
                        const std::vector<std::string>& used);
// "Usage: ..." (help usage when `used` is empty).
std::string usage_with_title(const CommandSpec& c, const std::string& bin,
                             const std::vector<std::string>& used);
// The missing required arguments as usage shows them: options, then positionals.
std::vector<std::string> required_usage_from(const CommandSpec& c, const std::vector<std::string>& incls,
                                             const Matches* present);

// Candidates with Jaro similarity above 0.7, least similar first.
std::vector<std::string> did_you_mean(const std::string& v, const std::vector<std::string>& possible);

// Greedy word wrap at ASCII spaces (lines may be exactly `width` wide);
// continuation lines get `indent`.
std::string wrap(const std::string& text, std::size_t width, const std::string& indent);

// Outcome of one value form on one word.
struct ValueError {
  enum class Kind { Empty, InvalidValue, Validation, InvalidUtf8 };
  Kind kind;
  std::string reason;  // for Validation
};
struct ParsedValue {
  std::optional<Value> value;
  std::optional<ValueError> error;
};
ParsedValue parse_value(const ArgSpec& a, const std::string& raw);

// The byte-size form: "10G" -> 10737418240. Error text when refused.
struct SizeResult {
  std::optional<std::uint64_t> bytes;
  std::string error;
};
SizeResult parse_size(const std::string& raw);

}  // namespace zorva::cli::detail
