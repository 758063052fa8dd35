/*
 * Pins the results of the widget helpers that turn plain values into texts, fractions, flags and
 * colours, by calling them directly rather than through a drawn window. Several checks walk a
 * table of inputs and wanted results, so a new case is one more row. The test of the Advanced
 * switch also changes the process environment and undoes that change before it ends, because tests
 * run later may share the process.
 */
#include "ui/widgets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zorva::gui {
namespace {

TEST(WidgetHelpersTest, UsageBarFolderPrefixAndRows) {
  EXPECT_EQ(usage_fraction(0, 100), 0.0f);
  // One byte of 10^12 is a fraction of 1e-12, yet 0.008 is wanted: any use above zero keeps a
  // visible sliver, while zero use stays exactly 0.
  EXPECT_FLOAT_EQ(usage_fraction(1, 1'000'000'000'000), 0.008f);
  EXPECT_EQ(usage_fraction(200, 100), 1.0f);
  EXPECT_FLOAT_EQ(usage_fraction(50, 100), 0.5f);
  EXPECT_EQ(usage_text(5, 100, ""), "5%");
  // Units are decimal (1,500,000 bytes are 1.5 MB), and the amount appears only with a label:
  // without one, 5 of 100 is just "5%".
  EXPECT_EQ(usage_text(1'500'000, 3'000'000, "Used"), "Used 1.5 MB \u00B7 50%");

  struct Case {
    const char* path;
    std::optional<std::string> prefix;
    float indent;
  };
  // The indent grows by 12 per folder and stops at 72: "docs/img/" gives 2 x 12 = 24, but seven
  // folders give 72, not 84. A backslash does not separate folders.
  const Case cases[] = {{"a.txt", std::nullopt, 0},        {"docs/img/a.png", "docs/img/", 24},
                        {"a/b/c/d/e/f/g/h.txt", "a/b/c/d/e/f/g/", 72}, {"sub/", "sub/", 12},
                        {"a\\b.txt", std::nullopt, 0}};
  for (const auto& c : cases) {
    const auto p = folder_prefix(c.path);
    // Must be an ASSERT: once both sides agree, a filled `p` guarantees that `*c.prefix` below may
    // be read.
    ASSERT_EQ(p.has_value(), c.prefix.has_value()) << c.path;
    if (!p) continue;
    EXPECT_EQ(p->prefix, *c.prefix);
    EXPECT_EQ(p->indent, c.indent);
  }

  std::vector<std::pair<std::string, std::string>> rows;
  push_nonempty_row(rows, "Region", "  eu-west-1 \t");
  push_nonempty_row(rows, "Bucket", "   ");
  push_nonempty_row(rows, "Prefix", "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"Region", "eu-west-1"}));
}

TEST(WidgetHelpersTest, BadgesHeadersKeysAndColours) {
  for (auto [n, want] : {std::pair<std::uint64_t, const char*>{0, "0"}, {1, "1"}, {9, "9"}, {10, "9+"}, {250, "9+"}})
    EXPECT_EQ(count_badge_text(n), want);
  EXPECT_EQ(sort_header_title("Date", true, true), "Date \u25BC");
  EXPECT_EQ(sort_header_title("Date", true, false), "Date \u25B2");
  EXPECT_EQ(sort_header_title("Date", false, true), "Date");

  struct Keys {
    int enter, escape;
    bool focused, taken;
    bool confirm, cancel;
  };
  // Enter confirms only when nothing is focused and the key is not taken; Escape cancels even with
  // a focused item. Both in one frame set both flags.
  const Keys keys[] = {{1, 0, true, false, false, false}, {1, 0, false, false, true, false},
                       {0, 1, true, false, false, true},  {1, 1, false, false, true, true},
                       {1, 0, false, true, false, false}, {0, 0, false, false, false, false}};
  for (const auto& k : keys) {
    const DialogKeys d = dialog_keys_from(k.enter, k.escape, k.focused, k.taken);
    EXPECT_EQ(d.confirm, k.confirm);
    EXPECT_EQ(d.cancel, k.cancel);
  }

  EXPECT_EQ(avatar_colour(""), hex(0xDB4437));
  EXPECT_EQ(avatar_colour("Anna <anna@example.test>"), avatar_colour("Anna <anna@example.test>"));
  // "A" = 65: 65 mod 8 = 1.
  EXPECT_EQ(avatar_colour("A"), hex(0x3C91E6));

  EXPECT_FLOAT_EQ(toggle_ease(0, true), 0);
  EXPECT_FLOAT_EQ(toggle_ease(1, true), 1);
  // Halfway on is 1 - 0.5^3 = 0.875, halfway off is 0.5^3 = 0.125.
  EXPECT_FLOAT_EQ(toggle_ease(0.5f, true), 0.875f);
  EXPECT_FLOAT_EQ(toggle_ease(0.5f, false), 0.125f);
}

// The Advanced switch is read once per process: setting or removing the
// variable afterwards changes nothing until the program starts again (the
// window tests start it with and without the variable).
TEST(WidgetHelpersTest, TheAdvancedSwitchIsReadOnce) {
  const bool first = advanced_mode();
  // Turns the variable to the opposite state, so that a second read of the environment would show
  // up as a changed answer.
  if (first)
    ::unsetenv("ZORVA_GUI_ADVANCED");
  else
    ::setenv("ZORVA_GUI_ADVANCED", "", 1);
  EXPECT_EQ(advanced_mode(), first);
  if (first)
    ::setenv("ZORVA_GUI_ADVANCED", "", 1);
  else
    ::unsetenv("ZORVA_GUI_ADVANCED");
}

TEST(WidgetHelpersTest, MovesIntoFolders) {
  using E = DraggedEntry;
  struct Case {
    std::vector<E> entries;
    const char* target;
    bool refuse_same_parent;
    bool want;
  };
  // A folder may not go into itself or below itself, but "ab" merely shares letters with "a". With
  // the same-parent refusal on, one entry from elsewhere (b/y.txt) is enough to allow the move.
  const Case cases[] = {
      {{{"a", true}}, "a", false, false},
      {{{"a", true}}, "a/b", false, false},
      {{{"a", true}}, "ab", false, true},
      {{{"a/x.txt", false}}, "a", true, false},
      {{{"a/x.txt", false}}, "a", false, true},
      {{{"a/x.txt", false}, {"b/y.txt", false}}, "a", true, true},
      {{{"x.txt", false}}, "", true, false},
      {{}, "a", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(can_move_into(c.entries, c.target, c.refuse_same_parent), c.want) << c.target;
  EXPECT_EQ(parent_path("a/b/"), "a");
  EXPECT_EQ(parent_path("a"), "");
}

}  // namespace
}  // namespace zorva::gui
