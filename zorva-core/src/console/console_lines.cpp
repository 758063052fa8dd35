/*
 * Writes console text at once, or holds it while a question is open. Each OpenQuestion raises a
 * process-wide count and lowers it when destroyed; the one that brings it to zero writes the held
 * pieces in order. One mutex guards the count and the pieces, and stays locked during the output.
 */
#include <zorva/core/console_lines.hpp>

#include <cstdarg>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zorva::core {

namespace {

// The questions open and the text held while one is, each piece with the
// stream it was written to.
struct Held {
  std::mutex m;
  unsigned open = 0;
  std::vector<std::pair<std::FILE*, std::string>> pieces;
};

Held& held() {
  static Held h;
  return h;
}

void write_now(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void console_write(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  Held& h = held();
  std::lock_guard lock(h.m);
  if (h.open == 0) {
    write_now(stream, text);
    return;
  }
  // Only the last piece may grow, which keeps the order across streams: out, out, err, out is held
  // as three pieces.
  if (!h.pieces.empty() && h.pieces.back().first == stream)
    h.pieces.back().second.append(text);
  else
    h.pieces.emplace_back(stream, std::string(text));
}

void console_printf(std::FILE* stream, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  // Measuring uses up args, so the second vsnprintf needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    // The extra byte takes vsnprintf's terminating zero, which resize then drops.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<std::size_t>(n));
    console_write(stream, text);
  }
  va_end(again);
}

bool question_open() {
  Held& h = held();
  std::lock_guard lock(h.m);
  return h.open > 0;
}

OpenQuestion::OpenQuestion() {
  Held& h = held();
  std::lock_guard lock(h.m);
  ++h.open;
}

OpenQuestion::~OpenQuestion() {
  Held& h = held();
  std::lock_guard lock(h.m);
  if (--h.open > 0) return;
  for (const auto& [stream, text] : h.pieces) write_now(stream, text);
  h.pieces.clear();
}

}  // namespace zorva::core
