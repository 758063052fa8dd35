// The lines a program writes to its terminal (standard output and standard
// error) while a question may be open there: a program that runs several
// transfers at once (a listener's) asks the user about one of them while
// the others go on, and what they print would land on the question's line,
// between its prompt and the answer being typed. While a question is open,
// the lines written here wait, in the order written, and go out once its
// answer is in (the last question closed). Any thread.
#pragma once

#include <cstdio>
#include <string_view>

namespace zorva::core {

// Writes `text` to `stream` (standard output or standard error) and flushes
// it, or holds it while a question is open.
void console_write(std::FILE* stream, std::string_view text);
// The same for a printf format.
[[gnu::format(printf, 2, 3)]] void console_printf(std::FILE* stream, const char* format, ...);

// Whether a question is open (a live meter, which redraws its line in
// place, does not draw then).
bool question_open();

// A question on the terminal, from the construction (after its prompt was
// written) to the destruction (after its answer, or once it was given up),
// which writes what was held meanwhile.
class OpenQuestion {
 public:
  OpenQuestion();
  ~OpenQuestion();
  OpenQuestion(const OpenQuestion&) = delete;
  OpenQuestion& operator=(const OpenQuestion&) = delete;
};

}  // namespace zorva::core
