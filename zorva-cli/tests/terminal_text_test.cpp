// How untrusted text, ages and tag client failures reach a terminal.
#include <zorva/cli/terminal_text.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/tag/client.hpp>

#include <gtest/gtest.h>

namespace zorva::cli {
namespace {

TEST(TerminalText, EscapesControlZeroWidthAndBidiCharactersOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\tb", "a\\u{9}b"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"line\nfeed\r", "line\\u{a}feed\\u{d}"},
      {"del\x7f", "del\\u{7f}"},
      {"next\xc2\x85line", "next\\u{85}line"},          // U+0085
      {"\xc2\x9f", "\\u{9f}"},                           // U+009F
      {"zw\xe2\x80\x8bsp", "zw\\u{200b}sp"},            // U+200B
      {"\xe2\x80\x8c\xe2\x80\x8f", "\\u{200c}\\u{200f}"},
      {"\xe2\x80\xaa\xe2\x80\xae", "\\u{202a}\\u{202e}"},  // LRE, RLO
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa9", "\\u{2066}\\u{2067}\\u{2069}"},
      {"bom\xef\xbb\xbf", "bom\\u{feff}"},
      // Kept: other non-ASCII text, the line separator, the soft hyphen.
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
      {"\xe2\x80\xa8", "\xe2\x80\xa8"},
      {"soft\xc2\xad", "soft\xc2\xad"},
      {"\xe2\x80\xaf", "\xe2\x80\xaf"},  // U+202F is no format character
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escape_for_terminal(in), want) << in;
}

// Bytes that are no UTF-8 show as \x escapes, one per byte, and never take
// the bytes after them along: a control character right after a broken lead
// byte is escaped like any other.
TEST(TerminalText, BytesOfNoUtf8ShowAsHexAndHideNoControlCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xe9.txt", "caf\\xe9.txt"},
      {"n\xe0\x1b[2J", "n\\xe0\\u{1b}[2J"},
      {"\xe2\x1b]0;t\x07", "\\xe2\\u{1b}]0;t\\u{7}"},
      {"\xf0\x9f\x1b[H", "\\xf0\\x9f\\u{1b}[H"},
      {"\xc3\n\xe0\r", "\\xc3\\u{a}\\xe0\\u{d}"},
      {"\xe0\xc2\x9b", "\\xe0\\u{9b}"},                 // then a well-formed C1 control
      {"\x9b\x85", "\\x9b\\x85"},                        // C1 controls as single bytes
      {"cut\xe2\x82", "cut\\xe2\\x82"},                   // cut short at the end
      {"\xc0\x9b\xe0\x80\x8a", "\\xc0\\x9b\\xe0\\x80\\x8a"},  // overlong forms
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},       // past U+10FFFF
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // U+FFFD itself is text
  };
  // The last pair shows that the replacement character is kept when it is really in the input, so
  // it cannot double as the sign of a decoding failure.
  for (const auto& [in, want] : cases) EXPECT_EQ(escape_for_terminal(in), want) << in;
  // Every byte that can begin a sequence, followed by each control a
  // terminal acts on: what comes out is UTF-8 with no control in it.
  for (int lead = 0x80; lead <= 0xff; ++lead)
    for (const std::string next : {"\x1b[2J", "\n", "\r", "\x07", "\xc2\x9b", "\xc2\x85", "\x7f"})
      for (const std::string middle : {"", "\x80", "\xbf\xbf"}) {
        // Some combinations are well formed: `\xc2` with `\x80` is the control U+0080. The loop
        // thus covers valid and broken sequences alike, and the checks below hold for both.
        const std::string in = std::string(1, static_cast<char>(lead)) + middle + next;
        const std::string out = escape_for_terminal(in);
        EXPECT_TRUE(core::valid_utf8(out)) << out;
        for (std::size_t i = 0; i < out.size();) {
          // The call moves `i` past the character it returns, which is why the loop has no step of
          // its own. Validity is checked first, so the output can be read character by character.
          const char32_t cp = core::next_code_point(out, i);
          EXPECT_FALSE(cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) << out;
        }
      }
}

TEST(TerminalText, RelativeTimeRoundsDownPerUnit) {
  const std::int64_t now = 1'700'000'000;
  // Each unit ends just below the next: 59 s, 59 m and 23 h are the last of theirs, and days are
  // the largest, so 400 days stay `400d`. Times ahead round down as well: 90 s gives `1m`. Zero
  // and negative times count as no time and show a dash.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "—"},
      {-5, "—"},
      {now, "0s ago"},
      {now - 59, "59s ago"},
      {now - 60, "1m ago"},
      {now - 3599, "59m ago"},
      {now - 3600, "1h ago"},
      {now - 86399, "23h ago"},
      {now - 86400, "1d ago"},
      {now - 400 * 86400, "400d ago"},
      {now + 90, "1m from now"},
      {now + 2 * 3600, "2h from now"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(relative_time(t, now), want) << t;
  // Without a second argument the age is measured from the current time.
  EXPECT_EQ(relative_time(unix_now()), "0s ago");
}

TEST(TerminalText, IdentityAlarmBox) {
  const std::string changed = identity_alarm_text("bob", true);
  // The frame is spelled out in UTF-8 bytes and the expected box put together from its parts. The
  // text starts with a line break, so the box stands clear of what was printed before, and ends
  // without one.
  const std::string bar = "  \xe2\x94\x82  ";
  std::string top = "\n  \xe2\x94\x8c\xe2\x94\x80 zorvatag identity alarm ";
  for (int i = 0; i < 28; ++i) top += "\xe2\x94\x80";
  std::string bottom = "  \xe2\x94\x94";
  for (int i = 0; i < 58; ++i) bottom += "\xe2\x94\x80";
  EXPECT_EQ(changed, top + "\n" + bar + "@bob's identity key CHANGED since you verified it.\n" + bar +
                         "Either they reset their key (new device, wiped keyring),\n" + bar +
                         "or someone is impersonating them.\n" + bar +
                         "The transfer was ABORTED. Nothing was sent or saved.\n" + bar +
                         "Confirm out of band that it really was them, then run:\n" + bar +
                         "    zorva tag pins forget @bob\n" + bar +
                         "and try again \xe2\x80\x94 the next session pins the new key.\n" + bottom);
  const std::string vanished = identity_alarm_text("bob", false);
  // Only the lines that differ for a missing key are compared here, not the whole box.
  EXPECT_NE(vanished.find("\n" + bar + "@bob presented NO identity key, but you hold a VERIFIED\n" + bar +
                          "pin for them. A key that vanishes is as loud as one that\n" + bar +
                          "changes: it is what a tampering hub would look like.\n"),
            std::string::npos)
      << vanished;
}

TEST(TerminalText, TagErrorTexts) {
  using K = tag::TagError::Kind;
  EXPECT_EQ(tag_error_text(tag::TagError::of(K::NotSignedIn)), "not signed in — run `zorva login` first");
  EXPECT_EQ(tag_error_text(tag::TagError::of(K::Unsupported)),
            "this signaling server has no zorvatag directory (self-hosted without it, or an older build)");
  // A message from the server takes the place of the built-in text, and since it comes from
  // outside it is escaped. The conflict below is treated the same way, and so are the suggested
  // tags.
  EXPECT_EQ(tag_error_text(tag::TagError{K::Unsupported, {}, "down for \x1b[2Jmaintenance"}),
            "down for \\u{1b}[2Jmaintenance");
  EXPECT_EQ(tag_error_text(tag::TagError::of(K::NotFound)), "not found");
  EXPECT_EQ(tag_error_text(tag::TagError::of(K::RateLimited)), "rate limited — try again shortly");
  EXPECT_EQ(tag_error_text(tag::TagError{K::Conflict, {}, "no \x1b[2Jway"}), "no \\u{1b}[2Jway");
  EXPECT_EQ(tag_error_text(tag::TagError{K::TagTaken, {"a\xe2\x80\xae", "b"}, {}}),
            "that tag is taken (try: a\\u{202e}, b)");
}

TEST(TerminalText, TypedTagsAndPadding) {
  // The leading `@` is dropped and capitals are lowered, so what is typed compares equal to the
  // stored form.
  EXPECT_EQ(parse_tag_arg("@Anna_7").value(), "anna_7");
  auto bad = parse_tag_arg("x\x1b");
  ASSERT_FALSE(bad);
  // Only the start and the end are compared; the reason in the brackets between them may change
  // freely. The rejected input is quoted in its escaped form.
  EXPECT_TRUE(bad.error().text.starts_with("'x\\u{1b}' is not a valid @tag (")) << bad.error().text;
  EXPECT_TRUE(bad.error().text.ends_with(") — 3-32 characters, a-z 0-9 _, starting with a letter"));
  // Width is counted in characters, not bytes: the dash takes three bytes in UTF-8, and counting
  // those would add no padding at all.
  EXPECT_EQ(pad_right("—", 3), "—  ");
  EXPECT_EQ(pad_left("0s ago", 12), "      0s ago");
  // Text wider than the column is left whole, never cut.
  EXPECT_EQ(pad_right("longer", 2), "longer");
}

}  // namespace
}  // namespace zorva::cli
