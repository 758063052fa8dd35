// The Send page's @tag entry and its recipient picker: the debounced
// lookup of the typed tag, the lookup that becomes the target only for the
// text still typed, picks, the suggestion lists, the picker's query,
// matches, panel and lookup section, and which of entry and waiting panel
// shows.
#include "format/format.hpp"
#include "tag_ui/tag_state.hpp"

#include <gtest/gtest.h>

namespace zorva::gui::tag_ui {
namespace {

using namespace std::chrono_literals;
using Do = ClaimCheck::Do;

// Every instant below is an offset from this fixed one and is passed in as "now", so the delays
// are exact and no test sleeps or reads a clock.
const SteadyTime t0 = SteadyTime{} + 100s;

// `queried` is the text the lookup was made for and `tag` the answer. The two are kept apart
// because an answer counts only while its `queried` matches what is typed.
TagLookup found(std::string queried, std::string tag) {
  return TagLookup{std::move(queried), TagLookup::Kind::Found, std::move(tag), std::nullopt, {}};
}

TEST(OfferTarget, TheTypedTagIsLookedUpFourHundredMillisecondsAfterTheLastEdit) {
  struct Case {
    std::string typed;
    std::chrono::milliseconds after;
    Do what;
    std::string name;
  };
  // The delay is inclusive: 399 ms still waits, 400 ms is due. The text is then trimmed (the
  // ideographic space U+3000 too), loses its at sign and is lowercased. Blank text is Idle, while
  // a lone "@" is Invalid because something was typed.
  const Case cases[] = {
      {"Photo_Lab", 399ms, Do::Wait, ""},
      {"Photo_Lab", 400ms, Do::Check, "photo_lab"},
      {"  @Photo_Lab\u3000", 2s, Do::Check, "photo_lab"},
      {" \t ", 400ms, Do::Idle, ""},
      {"@", 400ms, Do::Invalid, ""},
      {"photo-lab", 400ms, Do::Invalid, ""},
      {"ab", 400ms, Do::Invalid, ""},
  };
  for (const auto& c : cases) {
    const ClaimCheck step = debounced_tag_step(t0, c.typed, 400ms, t0 + c.after);
    EXPECT_EQ(step.what, c.what) << c.typed;
    EXPECT_EQ(step.name, c.name) << c.typed;
    // The wait is what remains of the delay: 1 ms for the edit 399 ms ago.
    if (c.what == Do::Wait) EXPECT_EQ(step.wait, 400ms - c.after);
  }
  // No edit pending: nothing is due.
  EXPECT_EQ(debounced_tag_step(std::nullopt, "bob_1", 400ms, t0 + 1s).what, Do::Nothing);

  // Each edit restarts the delay.
  TagUiState t;
  t.target_input = "bob";
  target_edited(t, t0);
  t.target_input = "bob_";
  target_edited(t, t0 + 300ms);
  // 500 ms have passed since the first edit but only 200 ms since the second, so a delay counted
  // from the first would already be due. At 700 ms the second edit is exactly 400 ms old.
  EXPECT_EQ(debounced_tag_step(t.target_edited_at, t.target_input, 400ms, t0 + 500ms).what, Do::Wait);
  EXPECT_EQ(debounced_tag_step(t.target_edited_at, t.target_input, 400ms, t0 + 700ms).what, Do::Check);
}

TEST(OfferTarget, OnlyAFoundLookupOfTheTextStillTypedBecomesTheTarget) {
  struct Case {
    std::string typed;
    std::optional<TagLookup> lookup;
    std::optional<std::string> already;
    std::optional<std::string> target;
  };
  // `already` is the target set before the call. The typed text is normalised before it is
  // compared with `queried`, so "Photo_Lab" and " @photo_lab " both accept the answer for
  // "photo_lab", while "photo_la" does not.
  const Case cases[] = {
      {"Photo_Lab", found("photo_lab", "photo_lab"), std::nullopt, "photo_lab"},
      {" @photo_lab ", found("photo_lab", "photo_lab"), std::nullopt, "photo_lab"},
      // The answer for an older text.
      {"photo_la", found("photo_lab", "photo_lab"), std::nullopt, std::nullopt},
      {"photo_lab", TagLookup{"photo_lab", TagLookup::Kind::NotFound, {}, {}, {}}, std::nullopt, std::nullopt},
      {"photo_lab", TagLookup{"photo_lab", TagLookup::Kind::Failed, {}, {}, "network: down"}, std::nullopt,
       std::nullopt},
      {"photo_lab", std::nullopt, std::nullopt, std::nullopt},
      // A chosen target stays.
      {"photo_lab", found("photo_lab", "photo_lab"), "ann_1", "ann_1"},
  };
  for (const auto& c : cases) {
    TagUiState t;
    t.target_input = c.typed;
    t.tag_lookup = c.lookup;
    t.offer_target = c.already;
    target_from_lookup(t);
    EXPECT_EQ(t.offer_target, c.target) << c.typed;
  }
}

TEST(OfferTarget, AnEditDropsTheTargetAndLookupAPickSetsBoth) {
  TagUiState t;
  t.target_input = "bob_1";
  t.offer_target = "bob_1";
  t.tag_lookup = found("bob_1", "bob_1");
  target_edited(t, t0);
  EXPECT_FALSE(t.offer_target);
  EXPECT_FALSE(t.tag_lookup);
  EXPECT_EQ(t.target_edited_at, t0);

  // A lookup is put back first, so that the pick has something to clear.
  t.tag_lookup = found("bob", "bob");
  target_picked(t, "carol_2");
  EXPECT_EQ(t.target_input, "carol_2");
  EXPECT_EQ(t.offer_target, "carol_2");
  // With no edit time the debounce step answers Nothing, so a picked tag is not looked up again.
  EXPECT_FALSE(t.target_edited_at);
  EXPECT_FALSE(t.tag_lookup);

  // A reply of the current generation ends the lookup; a reset forgets it.
  t.lookup_in_flight = true;
  EXPECT_TRUE(apply_tag_msg(t, TagMsg{t.generation, msg::Lookup{found("dan_3", "dan_3")}}));
  EXPECT_FALSE(t.lookup_in_flight);
  EXPECT_EQ(t.tag_lookup, found("dan_3", "dan_3"));
  t.lookup_in_flight = true;
  reset_tag_ui(t);
  EXPECT_FALSE(t.lookup_in_flight);
  EXPECT_FALSE(t.tag_lookup);
  // The message carries a generation other than the current one: it is refused with false and must
  // leave the state untouched, or a late reply would fill in a lookup the reset had dropped.
  EXPECT_FALSE(apply_tag_msg(t, TagMsg{t.generation - 1, msg::Lookup{found("dan_3", "dan_3")}}));
  EXPECT_FALSE(t.tag_lookup);
}

TEST(OfferTarget, SuggestionsAreTrustedContactsThenFivePinsNeitherTrustedNorOwn) {
  using S = tag::ContactState;
  // Only bob and carol are trusted; the two pending contacts must not appear among the trusted
  // suggestions.
  const std::vector<tag::Contact> contacts = {
      {"bob", S::Trusted, {}, 0, false}, {"out_req", S::PendingOut, {}, 0, false},
      {"in_req", S::PendingIn, {}, 0, false}, {"carol", S::Trusted, {}, 0, true}};
  struct Case {
    std::vector<std::string> pins;
    std::optional<std::string> own;
    std::vector<std::string> pinned;
  };
  // Pins are filtered before they are cut to five. In the third row bob is trusted and drops out,
  // leaving p1 to p8, of which p1 to p5 stay; cutting first would leave only four. A pending
  // contact does not keep its tag out of the pins, as the last row shows.
  const Case cases[] = {
      {{}, std::nullopt, {}},
      {{"carol", "dan", "me"}, "me", {"dan"}},
      {{"p1", "bob", "p2", "p3", "p4", "p5", "p6", "p7", "p8"}, std::nullopt, {"p1", "p2", "p3", "p4", "p5"}},
      {{"in_req", "out_req"}, std::nullopt, {"in_req", "out_req"}},
  };
  for (const auto& c : cases) {
    const auto s = target_suggestions(contacts, c.pins, c.own);
    EXPECT_EQ(s.trusted, (std::vector<std::string>{"bob", "carol"}));
    EXPECT_EQ(s.pinned, c.pinned);
  }
}

TEST(OfferTarget, ThePickerFiltersByTheNormalisedQuery) {
  // All leading at signs go, but one inside the text stays. Only ASCII letters are lowercased: the
  // capital É is kept while the X after it changes.
  const std::pair<std::string, std::string> queries[] = {
      {"  @@Bob ", "bob"}, {"", ""}, {"\u00c9ve_X", "\u00c9ve_x"}, {"@", ""}, {"a@b", "a@b"}};
  for (const auto& [typed, query] : queries) EXPECT_EQ(picker_query(typed), query) << typed;

  const std::vector<std::string> tags = {"bob", "bobby_7", "carol", "rob"};
  EXPECT_EQ(picker_matches(tags, ""), tags);
  EXPECT_EQ(picker_matches(tags, "bob"), (std::vector<std::string>{"bob", "bobby_7"}));
  // The query matches anywhere in a tag, not just at its start: "ob" finds rob as well.
  EXPECT_EQ(picker_matches(tags, "ob"), (std::vector<std::string>{"bob", "bobby_7", "rob"}));
  EXPECT_TRUE(picker_matches(tags, "zed").empty());

  struct Open {
    bool focused, chosen, any;
    std::string query;
    bool open;
  };
  // The rows follow one rule: there must be something to show (a suggestion or a non-empty query),
  // and once a target is chosen the field must also have the focus.
  const Open opens[] = {
      {true, false, true, "", true},    {true, true, true, "", true},   {false, true, true, "b", false},
      {false, false, true, "", true},   {true, false, false, "", false}, {true, false, false, "b", true},
      {false, true, false, "b", false},
  };
  for (const auto& o : opens)
    EXPECT_EQ(picker_open(o.focused, o.chosen, o.any, o.query), o.open)
        << o.focused << o.chosen << o.any << o.query;

  // "bobb" is only the beginning of bobby_7, so it still gets a lookup section. A query equal to a
  // trusted or pinned tag gets none, even while a lookup is pending or has found it.
  const TargetSuggestions s{{"bob", "bobby_7"}, {"rita"}};
  struct Section {
    std::string query;
    bool pending;
    std::optional<TagLookup> lookup;
    PickerLookup shown;
  };
  const Section sections[] = {
      {"", false, std::nullopt, PickerLookup::None},
      {"bob", true, std::nullopt, PickerLookup::None},  // a trusted tag exactly
      {"rita", false, found("rita", "rita"), PickerLookup::None},
      {"bobb", true, std::nullopt, PickerLookup::Loading},
      {"bobb", false, std::nullopt, PickerLookup::None},
      {"bobb", false, found("bob", "bob"), PickerLookup::None},  // an older text's answer
      {"bobb", false, found("bobb", "bobb"), PickerLookup::Found},
      {"bobb", false, TagLookup{"bobb", TagLookup::Kind::NotFound, {}, {}, {}}, PickerLookup::NotFound},
      {"bobb", false, TagLookup{"bobb", TagLookup::Kind::Failed, {}, {}, "x"}, PickerLookup::Failed},
  };
  for (const auto& c : sections) EXPECT_EQ(picker_lookup(c.query, s, c.pending, c.lookup), c.shown) << c.query;
}

TEST(OfferTarget, TheWaitingPanelReplacesTheEntryWhileAnOfferIsOut) {
  TagUiState t;
  t.target_input = "whatever";
  EXPECT_EQ(target_view(t), TargetView{});
  // Just sent: the chosen target, no cancel yet.
  t.offer_target = "bob_1";
  t.offer_sending = true;
  EXPECT_EQ(target_view(t), (TargetView{true, "bob_1", false}));
  // Confirmed by the server: the offer's target, with cancel.
  t.offer_sending = false;
  t.sent_offer = SentOffer{"o1", "bob_1", 10, 0};
  // A different chosen target shows that the panel takes its name from the sent offer once there
  // is one.
  t.offer_target = "other";
  EXPECT_EQ(target_view(t), (TargetView{true, "bob_1", true}));
  // Accepted: the entry again (the session takes over).
  t.sent_offer_accepted = true;
  // `sent_offer` is still set here; the accepted flag alone brings the entry back.
  EXPECT_EQ(target_view(t), TargetView{});
}

TEST(OfferTarget, TheOfferDialogListsFilesUnlessThereIsExactlyOne) {
  // File i has 1500 * (i + 1) bytes, so each line has its own size: f0 1500, f1 3000, f6 10500.
  const auto offer = [](std::size_t n) {
    signal::TagEvent e;
    e.kind = "offer";
    for (std::size_t i = 0; i < n; ++i) e.files.push_back({"f" + std::to_string(i) + ".txt", 1500 * (i + 1)});
    return e;
  };
  EXPECT_TRUE(offer_file_lines(offer(0)).empty());
  EXPECT_TRUE(offer_file_lines(offer(1)).empty());
  EXPECT_EQ(offer_file_lines(offer(2)),
            (std::vector<std::string>{"\u2022 f0.txt  (" + format_size(1500) + ")",
                                      "\u2022 f1.txt  (" + format_size(3000) + ")"}));
  const auto seven = offer_file_lines(offer(7));
  // All seven files are listed; the list is not shortened at this length.
  ASSERT_EQ(seven.size(), 7u);
  EXPECT_EQ(seven.back(), "\u2022 f6.txt  (" + format_size(10500) + ")");
}

}  // namespace
}  // namespace zorva::gui::tag_ui
