// Helpers for the command-line tests: parse an argv, get the record or the
// printed outcome.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <zorva/cli/command_line.hpp>

namespace zorva::cli::testing {

inline std::vector<std::string> argv_of(std::initializer_list<std::string> words) {
  std::vector<std::string> v{"zorva"};
  v.insert(v.end(), words.begin(), words.end());
  return v;
}

inline Cli parse_ok(const std::vector<std::string>& argv) {
  auto r = parse_cli(argv);
  if (auto* e = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "refused: " << e->text;
    return Cli{};
  }
  return std::get<Cli>(std::move(r));
}

inline ParseExit parse_exit(const std::vector<std::string>& argv) {
  auto r = parse_cli(argv);
  if (auto* e = std::get_if<ParseExit>(&r)) return *e;
  ADD_FAILURE() << "accepted";
  return ParseExit{};
}

// A copy of the alternative (records are small; a copy outlives the Cli).
template <typename T, typename V>
T as(const V& v) {
  if (!std::holds_alternative<T>(v)) {
    ADD_FAILURE() << "unexpected variant index " << v.index();
    return T{};
  }
  return std::get<T>(v);
}

}  // namespace zorva::cli::testing
