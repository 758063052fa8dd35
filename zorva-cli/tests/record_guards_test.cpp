// The record readers against definitions that disagree with them: the
// usage errors and the stop on a type mismatch that guard the table.
#include <gtest/gtest.h>

#include <deque>

#include <zorva/cli/command_line.hpp>

namespace zorva::cli {
namespace {

Matches parse_with(CommandSpec root, std::vector<std::string> argv) {
  static std::deque<CommandSpec> keep;  // Matches point into their definition
  finalise(root);
  keep.push_back(std::move(root));
  ParseResult r = parse_args(keep.back(), argv);
  EXPECT_TRUE(std::holds_alternative<Matches>(r));
  return std::get<Matches>(std::move(r));
}

std::string error_of(Matches m) {
  auto r = cli_from_matches(m);
  if (auto* e = std::get_if<UsageError>(&r)) return e->message;
  return "accepted";
}

TEST(RecordGuards, DefinitionsThatDisagreeGiveUsageErrors) {
  CommandSpec bare = command("zorva", "");
  bare.sub(command("send", ""));
  bare.sub(command("frob", ""));
  EXPECT_EQ(error_of(parse_with(bare, {"zorva"})), "a subcommand is required but one was not provided");
  EXPECT_EQ(error_of(parse_with(bare, {"zorva", "frob"})), "the subcommand 'frob' wasn't recognized");
  EXPECT_EQ(error_of(parse_with(bare, {"zorva", "send"})), "the following required argument was not provided: signal");

  // The real table always satisfies its records, globals included.
  std::vector<std::string> argv{"zorva", "send", "x"};
  ParseResult r = parse_args(cli_command(), argv);
  ASSERT_TRUE(std::holds_alternative<Matches>(r));
  EXPECT_EQ(error_of(std::get<Matches>(std::move(r))), "accepted");
}

TEST(RecordGuardsDeathTest, TypeMismatchStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CommandSpec wrong = command("zorva", "");
  CommandSpec code = command("code", "");
  code.arg(option("words", ValueForm::U64, "").def("1"));
  wrong.sub(std::move(code));
  Matches m = parse_with(wrong, {"zorva", "code"});
  EXPECT_DEATH(cli_from_matches(m), "Mismatch between definition and access of `words`\\. Could not downcast to bool");
}

}  // namespace
}  // namespace zorva::cli
