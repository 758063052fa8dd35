// Lines written while a question is open on the terminal wait for its
// answer, in the order written, whichever stream they go to.
#include <zorva/core/console_lines.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace zorva::core {
namespace {

// A stream of the test's own and what it holds.
struct Stream {
  Stream() : f(std::tmpfile()) {}
  ~Stream() { std::fclose(f); }
  std::string text() const {
    std::fflush(f);
    std::string s;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
  }
  std::FILE* f;
};

TEST(ConsoleLines, LinesBesideAnOpenQuestionWaitForItsLastAnswerInOrder) {
  Stream out, err;
  console_write(err.f, "connecting\xe2\x80\xa6\n");
  EXPECT_FALSE(question_open());
  {
    const OpenQuestion asking;
    EXPECT_TRUE(question_open());
    console_write(out.f, "in   ab12  \xe2\x86\x90 @cy_1  40.0 KB in 1 file(s): second.bin\n");
    console_printf(err.f, "[receiver] resuming %s: %d/%d chunks already present\n", "a.bin", 3, 10);
    console_write(out.f, "received 1 file(s) from @cy_1\n");
    console_write(err.f, "");
    {
      // A second question open beside the first: nothing goes out until
      // both are answered.
      const OpenQuestion also;
      console_write(err.f, "note: one more\n");
    }
    EXPECT_TRUE(question_open());
    // The question's own answer goes out at once (it is not written here).
    std::fputs("  answered\n", err.f);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "connecting\xe2\x80\xa6\n  answered\n");
  }
  EXPECT_FALSE(question_open());
  EXPECT_EQ(out.text(),
            "in   ab12  \xe2\x86\x90 @cy_1  40.0 KB in 1 file(s): second.bin\n"
            "received 1 file(s) from @cy_1\n");
  EXPECT_EQ(err.text(),
            "connecting\xe2\x80\xa6\n"
            "  answered\n"
            "[receiver] resuming a.bin: 3/10 chunks already present\n"
            "note: one more\n");
  // Nothing waits once the question is answered.
  console_write(out.f, "next\n");
  EXPECT_EQ(out.text(),
            "in   ab12  \xe2\x86\x90 @cy_1  40.0 KB in 1 file(s): second.bin\n"
            "received 1 file(s) from @cy_1\n"
            "next\n");
}

}  // namespace
}  // namespace zorva::core
