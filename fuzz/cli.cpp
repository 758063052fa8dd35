// The command line: the input is the argument list, split at NUL bytes.
// Parsing never fails other than by a help, version or usage text; help and
// version go to standard output with status 0 and usage texts to standard
// error with status 2; parsing is deterministic; the record path agrees with
// the two-step path.
#include <zorva/cli/command_line.hpp>
#include <zorva/cli/parser.hpp>

#include "fuzz_support.hpp"

using namespace zorva;
using namespace zorva::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv{"zorva"};
  std::string cur;
  for (std::size_t i = 0; i < size && argv.size() < 64; ++i) {
    if (data[i] == 0) {
      argv.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (!cur.empty()) argv.push_back(std::move(cur));

  auto first = parse_cli(argv);
  auto second = parse_cli(argv);
  FUZZ_CHECK(first.index() == second.index());
  if (auto* exit = std::get_if<ParseExit>(&first)) {
    FUZZ_CHECK(exit->code == 0 || exit->code == 2);
    FUZZ_CHECK(!exit->text.empty());
    const auto& again = std::get<ParseExit>(second);
    FUZZ_CHECK(again.text == exit->text && again.code == exit->code && again.to_stdout == exit->to_stdout);
    if (exit->to_stdout) FUZZ_CHECK(exit->code == 0);
  } else {
    const char* name = command_name(std::get<Cli>(first).command);
    FUZZ_CHECK(name && *name);
    FUZZ_CHECK(std::string(name) == command_name(std::get<Cli>(second).command));
  }

  auto matched = parse_args(cli_command(), argv);
  FUZZ_CHECK(matched.index() == 0 || std::holds_alternative<ParseExit>(first));
  if (auto* m = std::get_if<Matches>(&matched)) {
    auto rec = cli_from_matches(*m);
    FUZZ_CHECK(std::holds_alternative<Cli>(rec) == std::holds_alternative<Cli>(first));
  }
  return 0;
}
