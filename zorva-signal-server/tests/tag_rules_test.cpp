// The pure rules of the tag service as tables: the key text test, the offer
// lifetime setting, suggestion bases and candidates, the token buckets on a
// manual clock, the contact state machine and the schema text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tag/rules.hpp"
#include "tag/store.hpp"

namespace zorva::server::tag {
namespace {

using namespace std::chrono_literals;

// The accepted shape is 43 characters of the standard base64 alphabet followed by exactly one "=",
// 44 in total, which is how 32 bytes encode. 43 characters carry 258 bits, so the last one has two
// spare low bits. "B" sets one of them and still passes, so two different texts may stand for the
// same bytes. The URL-safe "-" and "_", whitespace and an "=" in the middle are refused.
TEST(TagRules, PubkeyText) {
  const std::string a43(43, 'A');
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {a43 + "=", true},
      {std::string(42, 'x') + "B=", true},  // unused low bits set
      {std::string(42, '+') + "/=", true},
      {std::string(43, 'A'), false},
      {a43 + "==", false},
      {std::string(42, 'A') + "==", false},
      {std::string(44, 'A'), false},
      {std::string(20, 'A') + "=" + std::string(22, 'A') + "=", false},
      {std::string(42, 'A') + "-=", false},
      {std::string(42, 'A') + "_=", false},
      {std::string(42, 'A') + " =", false},
      {std::string(42, 'A') + "\n=", false},
      {"", false},
      {std::string(47, 'A') + "=", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_pubkey_text(c.text), c.ok) << c.text;
}

// A value that is unset, zero, negative, not a number or too large for 64 bits falls back to
// 604800 seconds, seven days. Spaces on either side also cause the fallback, but a leading "+" is
// accepted. INT64_MAX itself passes, so code adding this lifetime to a time must guard against
// overflow.
TEST(TagRules, OfferLifetimeSetting) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t secs;
  } cases[] = {{std::nullopt, 604800}, {"0", 604800},      {"-5", 604800},    {"abc", 604800},
               {" 3600", 604800},     {"3600 ", 604800},  {"+3600", 3600},   {"3600", 3600},
               {"1", 1},              {"99999999999999999999", 604800},   {"9223372036854775807", INT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(offer_ttl_from(c.value), c.secs) << c.value.value_or("(unset)");
}

// The base is lowercased ASCII, cut at the first "+", with each run of other characters turned
// into one "_" and the ends trimmed. A leading digit gets a "u" before the length is judged, so
// "42" becomes "u42", while "ab" stays under three characters and becomes "user". The two-digit
// suffixes start at the byte sum of the raw wish modulo 100 and step by 7: "Alice" sums to 478,
// giving 78, 85, 92, 99, then 06.
TEST(TagRules, SuggestionBasesAndCandidates) {
  struct Case {
    std::string wish;
    std::string base;
    std::vector<std::string> two_digit_first;  // the first two-digit candidates
  } cases[] = {
      {"Alice", "alice", {"alice78", "alice85", "alice92", "alice99", "alice06", "alice13"}},
      {"alice", "alice", {"alice10", "alice17", "alice24"}},
      {" alice", "alice", {"alice42", "alice49", "alice56"}},
      {"alice.smith+work", "alice_smith", {"alice_smith99", "alice_smith06"}},
      {"__Hello__World__", "hello_world", {"hello_world90", "hello_world97", "hello_world04"}},
      {"\xc3\x85ngstr\xc3\xb6m", "ngstr_m", {"ngstr_m72", "ngstr_m79"}},
      {"42", "u42", {"u4202", "u4209"}},
      {"ab", "user", {}},
      {"x", "user", {}},
      {"---", "user", {}},
      {"\xe6\x97\xa5\xe6\x9c\xac", "user", {}},
      {"a_b", "a_b", {}},
      {"Bob++x", "bob", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wish);
    EXPECT_EQ(suggestion_base(c.wish), c.base);
    auto all = suggestion_candidates(c.wish);
    // Slot 0 is the bare base, slots 1 to 9 are "_1" to "_9" and slots 10 to 19 are the two-digit
    // forms. The assert stops the test before a short list could be indexed out of range.
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(all[0], c.base);
    for (int n = 1; n <= 9; ++n) EXPECT_EQ(all[n], c.base + "_" + std::to_string(n));
    for (std::size_t i = 0; i < c.two_digit_first.size(); ++i) EXPECT_EQ(all[10 + i], c.two_digit_first[i]);
  }
  // Wishes that fall back to "user" still take the digits of their own sum.
  EXPECT_EQ(suggestion_candidates("ab")[10], "user95");  // 97 + 98 = 195
  // The sum is taken over the wish, not over the fallback base, so different unusable wishes do
  // not all start at the same number.
  EXPECT_EQ(suggestion_candidates("x")[10], "user20");   // 120

  // Long bases: cut to 32 (trailing "_" dropped), suffixed forms to 30.
  const std::string a40(40, 'a');
  EXPECT_EQ(suggestion_base(a40), std::string(32, 'a'));
  // Cutting to 30 leaves room for a two-character suffix within the limit of 32.
  EXPECT_EQ(suggestion_candidates(a40)[1], std::string(30, 'a') + "_1");
  // The whole text is exactly 32 characters and stays intact as a base. Cut to 30 it would end in
  // "_", which is dropped so that the suffix does not produce a double underscore.
  const std::string under30 = std::string(29, 'a') + "_bb";  // the 30th character is "_"
  EXPECT_EQ(suggestion_base(under30), under30);
  EXPECT_EQ(suggestion_candidates(under30)[1], std::string(29, 'a') + "_1");
  EXPECT_EQ(suggestion_base(std::string(31, 'a') + "_b"), std::string(31, 'a'));

  // A reserved base is dropped; nothing else is.
  auto admin = suggestion_candidates("Admin");
  // With the bare name gone the list is one shorter and every index moves down by one, so callers
  // cannot assume that slot 0 is the base.
  ASSERT_EQ(admin.size(), 19u);
  EXPECT_EQ(admin[0], "admin_1");
  EXPECT_EQ(suggestion_candidates("Admin"), admin);  // no randomness
}

// A base with something other than whitespace wins. Otherwise the username up to its "@" is used,
// and "user" when that part is empty, as in "@carol".
TEST(TagRules, SuggestionWish) {
  struct Case {
    std::optional<std::string> base;
    std::string username;
    std::string wish;
  } cases[] = {
      {" Al ", "bob", " Al "},          // as received, not trimmed
      {"  \t", "bob@example.org", "bob"},
      {std::nullopt, "carol", "carol"},
      {std::nullopt, "@carol", "user"},
      {std::nullopt, "", "user"},
      {"", "dave", "dave"},
  };
  for (const auto& c : cases) EXPECT_EQ(suggestion_wish(c.base, c.username), c.wish) << c.username;
}

TEST(TagRules, TokenBucketsOnAManualClock) {
  // The clock only supplies a starting instant. Each take is handed its time explicitly, so the
  // test never waits.
  rt::ManualClock clock;
  RateTable t;
  const auto t0 = clock.now();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(t.take("profilekey:a", 10, t0)) << i;
  EXPECT_FALSE(t.take("profilekey:a", 10, t0));
  EXPECT_TRUE(t.take("profilekey:b", 10, t0));  // another user
  EXPECT_TRUE(t.take("claim:a", 10, t0));       // another action
  // 10 per 60 s: one more after 6 s, not two; a refusal keeps its refill.
  EXPECT_FALSE(t.take("profilekey:a", 10, t0 + 5900ms));
  // At 5.9 s the bucket held about 0.98 of a token and refused. The remaining 0.1 s completes it
  // only because the refusal left that fraction in place.
  EXPECT_TRUE(t.take("profilekey:a", 10, t0 + 6s));
  EXPECT_FALSE(t.take("profilekey:a", 10, t0 + 6s));
  // A clock that goes back refills nothing.
  EXPECT_FALSE(t.take("profilekey:a", 10, t0));
  // The burst never exceeds the maximum.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(t.take("lookup:a", 30, t0 + 1h)) << i;
  EXPECT_FALSE(t.take("lookup:a", 30, t0 + 1h));
}

TEST(TagRules, TheTableIsPrunedOnlyAbove4096Keys) {
  const auto t0 = rt::TimePoint{} + 1h;
  RateTable t;
  for (int i = 0; i < 4095; ++i) t.take("k" + std::to_string(i), 10, t0);
  t.take("late", 10, t0 + 900s);  // later than the checks below
  // The 4095 numbered keys plus "late" sit exactly on the limit, which the next take must find not
  // yet exceeded.
  ASSERT_EQ(t.size(), 4096u);
  t.take("x", 10, t0 + 600s);  // 4096 keys: nothing removed
  EXPECT_EQ(t.size(), 4097u);
  t.take("y", 10, t0 + 599s);  // idle for less than 600 s: kept
  EXPECT_EQ(t.size(), 4098u);
  // The numbered keys are now idle for exactly 600 s, so the bound is inclusive. "y" was used one
  // second ago, and "late" has a negative idle time, which must not be mistaken for a huge one.
  t.take("z", 10, t0 + 600s);  // every key idle for 600 s goes
  EXPECT_EQ(t.size(), 4u);     // late (in the future), x, y, z
}

// An unknown state is treated like no row at all. A request that meets the other side's pending
// one completes the contact instead of asking again.
TEST(TagRules, ContactRequestSteps) {
  struct Case {
    std::optional<std::string> row;
    RequestStep step;
  } cases[] = {{std::nullopt, RequestStep::Ask},
               {"pending_out", RequestStep::AlreadyAsked},
               {"pending_in", RequestStep::Complete},
               {"trusted", RequestStep::AlreadyTrusted},
               {"something else", RequestStep::Ask}};
  for (const auto& c : cases) EXPECT_EQ(contact_request_step(c.row), c.step) << c.row.value_or("(none)");
  EXPECT_EQ(listed_state("pending_in"), "pendingIn");
  EXPECT_EQ(listed_state("pending_out"), "pendingOut");
  EXPECT_EQ(listed_state("trusted"), "trusted");
}

TEST(TagRules, OfferTransitionTable) {
  using A = OfferAction;
  using P = Party;
  using S = OfferState;
  // Expiry only blocks a first accept, from Created or Delivered. Accepting again from Accepted
  // stays allowed after expiry, so a repeated call does not fail. Decline, cancel and complete
  // ignore expiry, and either party may complete.
  struct Case {
    A action;
    P who;
    S from;
    bool unexpired;
    bool allowed;
  } cases[] = {
      {A::Accept, P::Recipient, S::Created, true, true},     {A::Accept, P::Recipient, S::Delivered, true, true},
      {A::Accept, P::Recipient, S::Created, false, false},   {A::Accept, P::Recipient, S::Accepted, false, true},
      {A::Accept, P::Sender, S::Created, true, false},       {A::Accept, P::Recipient, S::Declined, true, false},
      {A::Accept, P::Recipient, S::Done, true, false},       {A::Decline, P::Recipient, S::Delivered, false, true},
      {A::Decline, P::Sender, S::Created, true, false},      {A::Decline, P::Recipient, S::Accepted, true, false},
      {A::Cancel, P::Sender, S::Created, false, true},       {A::Cancel, P::Recipient, S::Created, true, false},
      {A::Cancel, P::Sender, S::Accepted, false, true},      {A::Complete, P::Sender, S::Accepted, false, true},
      {A::Complete, P::Recipient, S::Accepted, true, true},  {A::Complete, P::Sender, S::Delivered, true, false},
      {A::Complete, P::Recipient, S::Expired, true, false},  {A::Cancel, P::Recipient, S::Accepted, true, false},
      {A::Cancel, P::Sender, S::Done, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transition_allowed(c.action, c.who, c.from, c.unexpired), c.allowed)
        << static_cast<int>(c.action) << " " << static_cast<int>(c.who) << " " << state_name(c.from);
  // Nothing leaves a final state.
  for (S s : kOfferStates)
    for (const auto& t : offer_transitions())
      if (is_final(s)) EXPECT_EQ(std::count(t.from.begin(), t.from.end(), s), 0) << state_name(s);
  std::vector<std::string> names;
  // Names and states must convert both ways, and the list below also pins the order of
  // kOfferStates.
  for (S s : kOfferStates) {
    names.push_back(state_name(s));
    EXPECT_EQ(offer_state(state_name(s)), s);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"created", "delivered", "accepted", "declined", "canceled", "expired", "done"}));
  EXPECT_EQ(offer_state("Created"), std::nullopt);
  // The names come quoted and joined by commas, without parentheses, in the order in which the
  // transition lists them.
  EXPECT_EQ(state_list(transition_of(A::Decline).from), "'created','delivered'");
  EXPECT_EQ(state_list(transition_of(A::Cancel).from), "'created','delivered','accepted'");
}

// The total is the larger of the declared size and the sum of the file sizes, capped at INT64_MAX.
TEST(TagRules, OfferValues) {
  EXPECT_EQ(offer_total(0, {5, 6}), 11);
  EXPECT_EQ(offer_total(4, {5, 6}), 11);
  EXPECT_EQ(offer_total(99, {5}), 99);
  // Plain 64-bit addition would wrap this sum to 0, so the cap has to apply while adding.
  EXPECT_EQ(offer_total(0, {1ull << 63, 1ull << 63}), INT64_MAX);
  EXPECT_EQ(offer_total(UINT64_MAX, {}), INT64_MAX);
  EXPECT_EQ(offer_expiry(1000, 604800), 605800);
  EXPECT_EQ(offer_expiry(1000, INT64_MAX), INT64_MAX);
  // This sum reaches INT64_MAX exactly without overflowing; one second less, below, must come out
  // uncapped.
  EXPECT_EQ(offer_expiry(1000, INT64_MAX - 1000), INT64_MAX);
  EXPECT_EQ(offer_expiry(1000, INT64_MAX - 1001), INT64_MAX - 1);
  EXPECT_EQ(char_count("abc"), 3u);
  // Two UTF-8 sequences, of two and four bytes, count as two characters.
  EXPECT_EQ(char_count("\xd0\x96\xf0\x9f\x98\x80"), 2u);
  // A missing limit means 50; a given one is clamped to the range 1 to 200.
  struct Page {
    std::optional<std::int64_t> limit;
    std::int64_t size;
  } pages[] = {{std::nullopt, 50}, {0, 1}, {-7, 1}, {1, 1}, {200, 200}, {1000, 200}};
  for (const auto& p : pages) EXPECT_EQ(page_size(p.limit), p.size);

  std::vector<signal::TagFile> files = {{"a\"b\\c\n", 5}, {"\xd0\x96", 7}};
  auto text = encode_files_json(files);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[{\"n\":\"a\\\"b\\\\c\\n\",\"s\":5},{\"n\":\"\xd0\x96\",\"s\":7}]");
  EXPECT_EQ(decode_files_json(*text), files);
  // Surrounding whitespace and unknown members are tolerated, but a missing, negative or
  // fractional size or trailing text rejects the whole list.
  EXPECT_EQ(decode_files_json(" [{\"n\":\"a\",\"s\":1,\"x\":[1]}] "), (std::vector<signal::TagFile>{{"a", 1}}));
  for (const char* bad : {"{\"n\":\"a\",\"s\":1}", "[{\"n\":\"a\"}]", "[{\"n\":\"a\",\"s\":-1}]",
                          "[{\"n\":\"a\",\"s\":1.5}]", "[1]", "nope", "[] x"})
    EXPECT_FALSE(decode_files_json(bad)) << bad;
  // The byte 0xff can never occur in UTF-8, so encoding yields no value.
  EXPECT_FALSE(encode_files_json({{"\xff", 1}}));
}

TEST(TagRules, SchemaText) {
  const std::string schema = kTagSchema;
  // The exact length makes any edit of the schema text fail here, even one of whitespace, so this
  // number has to change together with it.
  EXPECT_EQ(schema.size(), 1835u);
  EXPECT_EQ(schema.front(), '\n');
  EXPECT_EQ(schema.substr(schema.size() - 3), ");\n");
  EXPECT_EQ(schema.find('\t'), std::string::npos);
}

}  // namespace
}  // namespace zorva::server::tag
