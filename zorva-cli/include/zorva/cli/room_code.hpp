// Room codes of `send` and `recv`: where the code comes from, the rule every
// given code must pass, and the `code` command.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <zorva/cli/records.hpp>
#include <zorva/core/result.hpp>

namespace zorva::cli {

// Shortest room code accepted, in bytes.
inline constexpr std::size_t kMinRoomCodeBytes = 26;

// Refuses tag rendezvous tokens ("t#...") and codes shorter than 26 bytes.
Status check_room_code(std::string_view code);

// `ZORVA_CODE` when it is set and not empty.
std::optional<std::string> code_from_env();

// The code of a send: `--code` (even empty), else `env_code`, else a fresh
// 12-word code (not checked). A given code is checked.
Result<std::string> send_code(const std::optional<std::string>& option, const std::optional<std::string>& env_code);

// Reads one answer line; nothing at end of input or on a read error.
using LineReader = std::function<std::optional<std::string>()>;

// The code of a receive: `--code`, else `env_code`, else "Room code: " on
// standard error and one line from `read_line` (trimmed). Always checked.
Result<std::string> receive_code(const std::optional<std::string>& option,
                                 const std::optional<std::string>& env_code, const LineReader& read_line);

// One line from standard input (blocking), without its line end.
std::optional<std::string> read_stdin_line();

// The same, given up without a line once `wake_fd` becomes readable (a
// question nobody needs an answer to any more). Reads byte by byte, so that
// nothing after the line is taken from a later reader.
std::optional<std::string> read_stdin_line_unless(int wake_fd);

// Leading and trailing white space removed.
std::string trim_text(std::string_view s);

// Prints a fresh code ("--words": 12 words, else 30 base32 characters).
void run_code_command(const Code& cmd);

}  // namespace zorva::cli
