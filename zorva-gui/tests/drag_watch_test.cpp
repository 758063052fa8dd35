// What the drag messages say about files over the window: an enter that
// offers a file list starts it, a leave or a drop ends it, a list kept on
// the source's window waits for its read, and a newer protocol than the
// window speaks offers nothing.
#include "platform/drag_watch.hpp"

#include <gtest/gtest.h>

namespace zorva::gui {
namespace {

using Kind = DragMessage::Kind;

DragMessage enter(unsigned long source, bool files, bool more = false, int version = 5) {
  return {Kind::Enter, source, version, files, more};
}

TEST(DragTracker, FilesAreOverFromAnEnterThatOffersThemUntilItsLeaveOrDrop) {
  struct Case {
    const char* what;
    std::vector<DragMessage> messages;
    bool over;
    std::optional<unsigned long> types_wanted;
  };
  const Case cases[] = {
      {"nothing yet", {}, false, std::nullopt},
      {"an enter with a file list", {enter(7, true)}, true, std::nullopt},
      {"an enter with text only", {enter(7, false)}, false, std::nullopt},
      {"a file list among the first three of many types", {enter(7, true, true)}, true, std::nullopt},
      {"many types, the file list not among the first three", {enter(7, false, true)}, false, 7ul},
      {"then the leave", {enter(7, true), {Kind::Leave, 7}}, false, std::nullopt},
      {"then the drop", {enter(7, true), {Kind::Drop, 7}}, false, std::nullopt},
      {"a leave before its list was read", {enter(7, false, true), {Kind::Leave, 7}}, false, std::nullopt},
      {"a second source's enter replaces the first", {enter(7, true), enter(9, false)}, false, std::nullopt},
      {"a newer protocol", {enter(7, true, false, 6)}, false, std::nullopt},
      {"an older one", {enter(7, true, false, 3)}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    DragTracker t;
    for (const auto& m : c.messages) t.take(m);
    EXPECT_EQ(t.files_over(), c.over) << c.what;
    EXPECT_EQ(t.types_wanted(), c.types_wanted) << c.what;
  }
}

TEST(DragTracker, TheListReadFromTheSourceDecidesAndCountsOnlyForThatSource) {
  DragTracker t;
  t.take(enter(7, false, true));
  t.set_types(9, true);  // another drag's answer
  EXPECT_FALSE(t.files_over());
  EXPECT_EQ(t.types_wanted(), 7ul);
  t.set_types(7, true);
  EXPECT_TRUE(t.files_over());
  EXPECT_EQ(t.types_wanted(), std::nullopt);

  t.take(enter(8, false, true));
  t.set_types(8, false);  // no file list, or the list could not be read
  EXPECT_FALSE(t.files_over());
  EXPECT_EQ(t.types_wanted(), std::nullopt);
}

}  // namespace
}  // namespace zorva::gui
