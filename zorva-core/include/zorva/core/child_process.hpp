// Programs started by the client programs themselves (the native dialogs),
// always without a shell: the arguments reach the program exactly as given.
//
// All functions may run on any thread. `run_capture` blocks until the
// program ends; run it on the blocking pool.
#pragma once

#include <zorva/core/result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::core {

// The path of `name`: `name` itself when it holds a "/" and is an executable
// file, else the first executable file of that name in the folders of PATH
// (the system's default folders when PATH is unset); nothing when none is.
std::optional<std::string> find_program(std::string_view name);

struct ChildResult {
  int exit_code = -1;  // -1 when the program was ended by a signal
  std::string out;     // everything it wrote to its standard output
};

// Runs `argv` (argv[0] looked up by `find_program`) with standard input on
// /dev/null and standard error dropped, and waits for its end. Errors:
// "<argv[0]>: not found", "start <argv[0]>: <system error>".
Result<ChildResult> run_capture(const std::vector<std::string>& argv);

}  // namespace zorva::core
