/*
 * Settles which room code a send or a receive uses, and reads the lines typed at the prompt. Both
 * sides take the option before the environment value and pass it through check_room_code; only the
 * last resort differs, since send_code generates a code while receive_code asks for one through
 * the reader it is handed. The two stdin readers return nullopt when no line came, which is
 * distinct from an empty line.
 */
#include <zorva/cli/room_code.hpp>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <zorva/core/error_kind.hpp>
#include <zorva/core/transfer_code.hpp>

namespace zorva::cli {

Status check_room_code(std::string_view code) {
  // Tested before the length, so a token gets its own message even when it is also too short.
  if (code.size() > 1 && code.substr(0, 2) == "t#")
    return core::fail_usage(
        "that is a zorvatag rendezvous token, not a room code — the offer flow uses it for you "
        "(`zorva tag offers accept <id>`)");
  if (code.size() < kMinRoomCodeBytes)
    return core::fail_as(core::ErrorCode::Signal,
                         "--code is too short for a public signaling server: have " + std::to_string(code.size()) +
                             " chars, need at least " + std::to_string(kMinRoomCodeBytes),
                         core::Retry::Never);
  return {};
}

std::optional<std::string> code_from_env() {
  const char* v = std::getenv("ZORVA_CODE");
  // A variable set to nothing counts as unset.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

Result<std::string> send_code(const std::optional<std::string>& option, const std::optional<std::string>& env_code) {
  std::optional<std::string> given = option ? option : env_code;
  // A generated code is returned unchecked; only a code the user chose is measured against the
  // minimum.
  if (!given) return core::gen_word_code();
  ZORVA_TRY(check_room_code(*given));
  return *given;
}

std::string trim_text(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Result<std::string> receive_code(const std::optional<std::string>& option,
                                 const std::optional<std::string>& env_code, const LineReader& read_line) {
  std::string code;
  if (option) {
    code = *option;
  } else if (env_code) {
    code = *env_code;
  } else {
    std::fputs("Room code: ", stderr);
    std::fflush(stderr);
    std::optional<std::string> line = read_line();
    // Only typed text is trimmed; end of input and a blank line both become the empty code refused
    // below.
    code = line ? trim_text(*line) : std::string();
    if (code.empty()) return core::fail_usage("--code is required: use the code the sender is showing");
  }
  ZORVA_TRY(check_room_code(code));
  return code;
}

std::optional<std::string> read_stdin_line() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    if (line.empty()) return std::nullopt;
  }
  return line;
}

std::optional<std::string> read_stdin_line_unless(int wake_fd) {
  // What an earlier line read left in the stream's buffer comes first.
  if (std::cin.rdbuf()->in_avail() > 0) return read_stdin_line();
  std::string line;
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // A wake-up wins over typed input, and a half-read line is dropped.
    if (fds[1].revents != 0) return std::nullopt;
    if (fds[0].revents == 0) continue;
    char c = 0;
    // One byte at a time, so nothing past the newline is taken from the descriptor.
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // At end of input or on a read error, an unfinished last line still counts.
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(std::move(line));
    if (c == '\n') return line;
    line.push_back(c);
  }
}

void run_code_command(const Code& cmd) {
  std::string code = cmd.words ? core::gen_word_code() : core::gen_code();
  std::printf("%s\n", code.c_str());
  std::fflush(stdout);
}

}  // namespace zorva::cli
