// The command-line program `zorva`: parses the whole command line; the
// commands themselves are added by their own handlers.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include <zorva/cli/command_line.hpp>
#include <zorva/cli/texts.hpp>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = zorva::cli::parse_cli(args);
  if (auto* exit = std::get_if<zorva::cli::ParseExit>(&parsed)) {
    std::FILE* out = exit->to_stdout ? stdout : stderr;
    std::fputs(exit->text.c_str(), out);
    std::fflush(out);
    return exit->code;
  }
  const auto& cli = std::get<zorva::cli::Cli>(parsed);
  std::fprintf(stderr, "zorva: error: %s %s\n", zorva::cli::command_name(cli.command),
               zorva::cli::texts::kNotAvailable);
  return 1;
}
