// The pure parts of tag transfers: the connection options, folder sizes and
// offer entries, the offer lines and events, the sender's wait, the
// listener's event lines, back-off, sender waits and offers waiting aside,
// and the prompt's tag identity rule.
#include "run/tag_transfer.hpp"

#include <zorva/agent/error_code.hpp>
#include <zorva/agent/session.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/cli/json_events.hpp>
#include <zorva/cli/sas_prompt.hpp>
#include <zorva/cli/terminal_text.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

namespace zorva::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The flags a user gives must arrive unchanged. What the function settles itself is the wait when
// none was given, the signal address, which comes from the second argument, and `lan` and
// `no_relay_fallback`, which stay false although `relay` is set.
TEST(TagTransfer, ConnectionOptionsOfATagSession) {
  TagConnArgs flags;
  flags.relay = true;
  flags.force_turn = true;
  flags.transport = TransportArg::Https;
  flags.bandwidth = 12.5;
  flags.interface = {IpAddress{}};
  flags.compress = CompressArg::Zstd;
  flags.compress_level = CompressLevelArg::Max;
  flags.cipher = CipherArg::Chacha20;
  // Only an absent wait becomes 600. An explicit 0 has to stay 0, so a default chosen by testing
  // the number for truth, not the optional for a value, would turn 0 into 600 and fail the second
  // pair.
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> waits[] = {{std::nullopt, 600}, {0, 0}, {30, 30}};
  for (const auto& [given, want] : waits) {
    flags.wait = given;
    const ConnArgs c = tag_session_conn_args(flags, "ws://hub.test:9/ws");
    EXPECT_EQ(c.wait, std::optional<std::uint64_t>(want));
    EXPECT_EQ(c.signal, "ws://hub.test:9/ws");
    EXPECT_FALSE(c.lan);
    EXPECT_TRUE(c.relay);
    EXPECT_FALSE(c.no_relay_fallback);
    EXPECT_TRUE(c.force_turn);
    EXPECT_EQ(c.transport, TransportArg::Https);
    EXPECT_EQ(c.bandwidth, 12.5);
    EXPECT_EQ(c.interface.size(), 1u);
    EXPECT_EQ(c.compress, CompressArg::Zstd);
    EXPECT_EQ(c.compress_level, CompressLevelArg::Max);
    EXPECT_EQ(c.cipher, CipherArg::Chacha20);
  }
}

TEST(TagTransfer, FolderSizesAndOfferEntries) {
  zorva::test::TempDir dir;
  // A missing path counts as 0, just like an empty folder, so a size of 0 does not tell whether
  // the folder exists. It is `offer_entry` that reports a missing path as an error, as the end of
  // this test checks.
  EXPECT_EQ(dir_tree_size(dir / "missing"), 0u);
  fs::create_directories(dir / "empty");
  EXPECT_EQ(dir_tree_size(dir / "empty"), 0u);
  fs::create_directories(dir / "tree/sub");
  zorva::test::write_file(dir / "tree/ten", "0123456789");
  zorva::test::write_file(dir / "tree/sub/five", "01234");
  // The big file lies outside `tree` and is far larger than what is in it, so a wrongly followed
  // link shows at once: the tree would then count 15 + 4096 = 4111 bytes.
  zorva::test::write_file(dir / "big", std::string(4096, 'b'));
  // Links are neither followed nor counted.
  fs::create_symlink(dir / "big", dir / "tree/link_to_file");
  // This link points at the folder that holds it. A walk that went into linked folders would meet
  // `sub/loop/loop/…` and count the file `five` again at each level. The right sum is 10 + 5 = 15.
  fs::create_directory_symlink(dir / "tree/sub", dir / "tree/sub/loop");
  EXPECT_EQ(dir_tree_size(dir / "tree"), 15u);

  // Trailing slashes must go before the name is taken: the last component of a standard path
  // ending in a slash is empty, so `tree//` would otherwise count as a path without a file name.
  auto folder = offer_entry((dir / "tree").string() + "//");
  ASSERT_TRUE(folder) << folder.error().text;
  EXPECT_EQ(*folder, (ztag::OfferFile{"tree", 15}));
  auto file = offer_entry((dir / "tree/ten").string());
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, (ztag::OfferFile{"ten", 10}));
  // A link given on the command line is followed.
  auto linked = offer_entry((dir / "tree/link_to_file").string());
  ASSERT_TRUE(linked);
  // The entry takes its name from the link and its size from the target: `link_to_file` with 4096
  // bytes. The same link adds nothing when it is met inside an offered folder, as the 15 bytes of
  // `tree` show.
  EXPECT_EQ(*linked, (ztag::OfferFile{"link_to_file", 4096}));

  const std::string sub = (dir / "tree/sub").string();
  // Existing folders are refused too when the path as typed ends in no name of its own. `sub/..`
  // leads to `tree`, yet it is not resolved to that name, and the message quotes the path exactly
  // as given.
  for (const std::string& p : {std::string("/"), sub + "/..", std::string("."), sub + "/../.."}) {
    auto r = offer_entry(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().text, "cannot offer '" + p + "': it has no file name");
  }
  auto missing = offer_entry((dir / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, (dir / "nope").string() + ": No such file or directory");
}

// Builds an offer with a fixed id and sender. The total is passed apart from the files and never
// checked against them, which lets a case claim a huge total with no files at all. An expiry of 0
// stands for an offer that shows no expiry line.
ztag::IncomingOffer incoming(std::vector<ztag::OfferFile> files, std::uint64_t total, bool contact = true,
                             std::int64_t expires = 0) {
  ztag::IncomingOffer o;
  o.id = "0123abcd";
  o.from = "ann_1";
  o.from_key = "KEY";
  o.files = std::move(files);
  o.total_bytes = total;
  o.is_contact = contact;
  o.expires_at = expires;
  return o;
}

TEST(TagTransfer, IncomingOfferLines) {
  // A fixed time keeps the relative expiry independent of the clock: `now + 7200` must always read
  // as `2h from now`.
  const std::int64_t now = 1'700'000'000;
  const ztag::OfferFile f{"f", 1};
  struct Case {
    ztag::IncomingOffer offer;
    std::string want;
  } cases[] = {
      {incoming({}, 0), "in   0123abcd  ← @ann_1  0 B in 0 file(s): \n"},
      {incoming({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 1018}}, 1024),
       "in   0123abcd  ← @ann_1  1.0 KB in 4 file(s): a, b, c, d\n"},
      {incoming({f, f, f, f, f}, 1048576, false),
       "in   0123abcd  ← @ann_1  (STRANGER)  1.0 MB in 5 file(s): f, f, f, f, +1 more\n"},
      {incoming({{"x\x1b[2J\xe2\x80\xae", 1023}}, 1023, true, now + 7200),
       "in   0123abcd  ← @ann_1  1023 B in 1 file(s): x\\u{1b}[2J\\u{202e}\n     expires 2h from now\n"},
      {incoming({}, std::numeric_limits<std::uint64_t>::max(), true, -1),
       "in   0123abcd  ← @ann_1  16384.0 PB in 0 file(s): \n"},
  };
  // Units step at 1024: 1023 stays in bytes, 1024 gives 1.0 KB and 1048576 gives 1.0 MB. PB is the
  // last unit, so the largest 64-bit total, about 2^64 / 2^50, shows as 16384.0 PB. At most four
  // names are listed, and five files end in `+1 more`. Names are escaped for the terminal, and an
  // expiry of 0 or below adds no second line.
  for (const auto& c : cases) EXPECT_EQ(incoming_offer_text(c.offer, now), c.want);

  const auto shown = incoming({{"x\x1b", 3}}, 3, false);
  EXPECT_EQ(event_line(incoming_offer_event(shown)),
            "{\"dir\":\"in\",\"event\":\"offer\",\"expiresAt\":0,\"files\":[{\"bytes\":3,\"name\":\"x\\u001b\"}],"
            "\"from\":\"ann_1\",\"id\":\"0123abcd\",\"isContact\":false,\"totalBytes\":3}");
}

TEST(TagTransfer, OutgoingOfferRows) {
  ztag::OutgoingOffer o;
  o.id = "ff00";
  o.to = "bob\xe2\x80\xae";
  o.state = "pending";
  o.expires_at = 99;
  // The pairs cover no bytes, the last value still shown in bytes, and a fraction: 1536 / 1024 =
  // 1.5 KB.
  const std::pair<std::uint64_t, std::string> sizes[] = {{0, "0 B"}, {1023, "1023 B"}, {1536, "1.5 KB"}};
  for (const auto& [bytes, text] : sizes) {
    o.total_bytes = bytes;
    EXPECT_EQ(outgoing_offer_row(o), "out  ff00  → @bob\\u{202e}  " + text + "  [pending]\n");
  }
  // The offer still holds the total of the loop's last pass, so reordering the sizes above changes
  // the 1536 expected here. The tag's direction override passes into the JSON as raw bytes, while
  // the row above shows it escaped.
  EXPECT_EQ(event_line(outgoing_offer_event(o)),
            "{\"dir\":\"out\",\"event\":\"offer\",\"expiresAt\":99,\"id\":\"ff00\",\"state\":\"pending\","
            "\"to\":\"bob\xe2\x80\xae\",\"totalBytes\":1536}");
}

// Turns the state variant into one string so that the tables below can compare kind and content at
// once. The last line assumes that only `OfferEnded` is left: with a further alternative in the
// variant, `std::get` would throw.
std::string describe(const SendWaitState& s) {
  if (std::holds_alternative<StillPending>(s)) return "pending";
  if (auto* a = std::get_if<OfferAccepted>(&s)) return "accepted " + a->room;
  return "ended " + std::get<OfferEnded>(s).text;
}

// The sender can learn the answer in two ways, by reading its list of offers or from a pushed
// event. Both must lead to the same states with the same wording, whichever comes first.
TEST(TagTransfer, TheSendersWaitByListAndByEvent) {
  auto lists = [](std::string state, std::optional<std::string> room = std::nullopt) {
    ztag::OfferLists l;
    // A decoy placed ahead of the offer that is waited for. Code that took the first entry, or any
    // accepted one, without comparing ids would answer `accepted t#other` in these cases.
    ztag::OutgoingOffer other;
    other.id = "other";
    other.state = "accepted";
    other.room = "t#other";
    ztag::OutgoingOffer o;
    o.id = "id1";
    o.state = std::move(state);
    o.room = std::move(room);
    l.outgoing = {other, o};
    return l;
  };
  // Acceptance counts only once the room is known, since the state has to name the room; until
  // then the offer is still pending. An id that is no longer in the list ends the wait, because
  // nothing could ever answer it.
  const std::pair<ztag::OfferLists, std::string> by_list[] = {
      {lists("pending"), "pending"},
      {lists("delivered"), "pending"},
      {lists("accepted"), "pending"},
      {lists("accepted", ""), "pending"},
      {lists("accepted", "t#r1"), "accepted t#r1"},
      {lists("expired"), "ended the offer expired before @bob_1 answered"},
      {lists("declined"), "ended @bob_1 declined the offer"},
      {lists("canceled"), "ended the offer was canceled"},
      {ztag::OfferLists{}, "ended the offer is gone (expired, or canceled elsewhere)"},
  };
  for (const auto& [l, want] : by_list) EXPECT_EQ(describe(wait_state_from_list(l, "id1", "bob_1")), want);

  auto ev = [](std::string kind, std::string id, std::string room = {}) {
    signal::TagEvent e;
    e.kind = std::move(kind);
    e.id = std::move(id);
    e.room = std::move(room);
    return e;
  };
  // No value means that the event settles nothing and the wait goes on: it concerns another offer,
  // is of a kind that answers no offer, or tells of an acceptance without naming the room.
  const std::pair<signal::TagEvent, std::optional<std::string>> by_event[] = {
      {ev("offerAccepted", "id1", "t#r2"), "accepted t#r2"},
      {ev("offerAccepted", "id1"), std::nullopt},
      {ev("offerAccepted", "other", "t#r3"), std::nullopt},
      {ev("offerDeclined", "id1"), "ended @bob_1 declined the offer"},
      {ev("offerCanceled", "id1"), "ended the offer was canceled"},
      {ev("message", "id1"), std::nullopt},
  };
  for (const auto& [e, want] : by_event) {
    auto s = wait_state_from_event(e, "id1", "bob_1");
    EXPECT_EQ(s ? std::optional(describe(*s)) : std::nullopt, want) << e.kind << " " << e.id;
  }
}

TEST(TagTransfer, ListenerEventLinesAndBackOff) {
  // The id and the body each hold a control byte, so any line that prints them must show the
  // escaped form. The other fields are there for the JSON line.
  auto ev = [](std::string kind) {
    signal::TagEvent e;
    e.kind = std::move(kind);
    e.id = "m1\x07";
    e.from = "cy_2";
    e.body = "hi\x1b";
    e.ts = 42;
    e.replay = true;
    return e;
  };
  const std::pair<std::string, std::string> lines[] = {
      {"message", "@cy_2: hi\\u{1b}\n"},
      {"offerDeclined", "@cy_2 declined offer m1\\u{7}\n"},
      {"offerCanceled", "@cy_2 canceled offer m1\\u{7}\n"},
      {"contactRequest", "@cy_2 wants to be a contact — `zorva tag contacts accept @cy_2`\n"},
      {"messageDeleted", "@cy_2 deleted a message\n"},
      {"contactAccepted", "@cy_2 accepted your contact request\n"},
      {"offerAccepted", ""},
      {"somethingNew", ""},
  };
  for (const auto& [kind, want] : lines) EXPECT_EQ(tag_event_line(ev(kind)), want) << kind;
  // The body never travels in the JSON line.
  EXPECT_EQ(event_line(tag_event_json(ev("message"))),
            "{\"event\":\"tagEvent\",\"from\":\"cy_2\",\"id\":\"m1\\u0007\",\"kind\":\"message\",\"replay\":true,"
            "\"ts\":42}");

  const TagListenTiming timing;
  std::vector<std::chrono::milliseconds> waits;
  std::size_t counter = 0;
  // The delay is read with the current counter before the counter moves on, so the first wait is 1
  // s. Seven passes go two beyond the five delays and show that the last one, 30 s, is repeated
  // and does not run off the end or start over.
  for (int i = 0; i < 7; ++i) {
    waits.push_back(listen_reconnect_delay(timing, counter));
    counter = next_reconnect_counter(counter);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 5s, 15s, 30s, 30s, 30s}));
}

// The offers waiting aside for their sender: tried again in the order they
// were set aside once due, at once when their sender is heard from, never
// once withdrawn.
TEST(TagTransfer, TheListenersOffersWaitingAside) {
  // The functions under test are handed their times, so every moment is an offset from this one
  // and the test never sleeps.
  const rt::TimePoint t0 = rt::SteadyClock::now();
  auto offer = [](std::string id, std::string from) {
    ztag::IncomingOffer o;
    o.id = std::move(id);
    o.from = std::move(from);
    return o;
  };
  std::vector<AsideOffer> aside;
  // With nothing waiting, the next due time is the latest one possible, so taking the earlier of
  // it and another deadline leaves that deadline in force.
  EXPECT_EQ(next_due(aside), rt::TimePoint::max());
  EXPECT_EQ(take_due(aside, t0), std::nullopt);
  // The list order differs from the order of the due times on purpose, and `c1` and `c2` share one
  // due time, so that both the earliest time and the order among due offers are put to the test.
  aside = {{offer("a1", "ann"), t0 + 20s}, {offer("c1", "cy"), t0 + 10s}, {offer("a2", "ann"), t0 + 30s},
           {offer("c2", "cy"), t0 + 10s}};
  // The earliest time wins, not that of the first entry, which is 20 s. One second before it
  // nothing may be taken, though the list is full.
  EXPECT_EQ(next_due(aside), t0 + 10s);
  EXPECT_EQ(take_due(aside, t0 + 9s), std::nullopt);
  // At 10 s `c1` and `c2` are due and `c1` stands first. Hearing from ann at 11 s brings both of
  // her offers forward, so the next take gives `a1`: it stands before `c2`, although `c2` has been
  // due for longer. With `c2` dropped, `a2` follows, and the take at 60 s finds nothing left.
  struct Step {
    std::string action;  // "take", "heard <tag>", "drop <id>"
    rt::TimePoint at;
    std::optional<std::string> taken;
  } steps[] = {
      {"take", t0 + 10s, "c1"},       {"heard ann", t0 + 11s, std::nullopt}, {"take", t0 + 11s, "a1"},
      {"drop c2", t0 + 11s, std::nullopt}, {"take", t0 + 11s, "a2"},      {"take", t0 + 60s, std::nullopt},
  };
  // All steps work on the same list, each on what the one before it left, so they cannot be
  // reordered or run singly.
  for (const auto& step : steps) {
    if (step.action == "take") {
      auto got = take_due(aside, step.at);
      EXPECT_EQ(got ? std::optional<std::string>(got->offer.id) : std::nullopt, step.taken) << step.action;
    } else if (step.action.starts_with("heard ")) {
      // Skips the six characters of `heard `, leaving the tag; the drop branch likewise skips the
      // five of `drop ` to reach the id.
      sender_heard(aside, step.action.substr(6), step.at);
    } else {
      drop_aside(aside, step.action.substr(5));
    }
  }
  EXPECT_TRUE(aside.empty());
  // Heard from, a sender's offer is not put off beyond the time it had.
  aside = {{offer("a1", "ann"), t0}};
  // Hearing from a sender may only bring the due time forward. The offer is due at `t0`, so a call
  // at `t0 + 5s` must leave it there; a plain assignment would delay it.
  sender_heard(aside, "ann", t0 + 5s);
  EXPECT_EQ(next_due(aside), t0);
  // The tag has to match as a whole. `an` is only the beginning of `ann`, and a prefix match would
  // pull the due time back to `t0 - 5s`.
  sender_heard(aside, "an", t0 - 5s);
  EXPECT_EQ(next_due(aside), t0);
  // An offer taken out keeps the tries it has left.
  aside = {{offer("a1", "ann"), t0, 3}};
  // Taking an offer out does not use up a try: the 3 set above comes back as 3, so counting down
  // is left to the caller.
  EXPECT_EQ(take_due(aside, t0)->tries_left, 3u);
}

// Another offer of a sender may carry the files of one received: the same
// names with the same sizes, in any order (its catalog tells whether it
// does).
TEST(TagTransfer, AReceivedOfferSupersedesTheSameFilesOfItsSender) {
  auto offer = [](std::string id, std::string from, std::vector<ztag::OfferFile> files) {
    ztag::IncomingOffer o;
    o.id = std::move(id);
    o.from = std::move(from);
    o.files = std::move(files);
    return o;
  };
  // The offer that was received. Each case below changes one thing about another offer and asks
  // whether this one makes it needless.
  const ztag::IncomingOffer done = offer("new", "ann", {{"a.bin", 5}, {"b.txt", 1}});
  struct Case {
    ztag::IncomingOffer other;
    bool superseded;
  } cases[] = {
      {offer("old", "ann", {{"a.bin", 5}, {"b.txt", 1}}), true},
      {offer("old", "ann", {{"b.txt", 1}, {"a.bin", 5}}), true},
      {offer("new", "ann", {{"a.bin", 5}, {"b.txt", 1}}), false},  // itself
      {offer("old", "cy", {{"a.bin", 5}, {"b.txt", 1}}), false},   // another sender
      {offer("old", "ann", {{"a.bin", 6}, {"b.txt", 1}}), false},  // a file changed size
      {offer("old", "ann", {{"a.bin", 5}}), false},                // fewer files
      {offer("old", "ann", {{"a.bin", 5}, {"b.txt", 1}, {"c", 0}}), false},
      {offer("old", "ann", {{"a.bin", 5}, {"a.bin", 5}}), false},  // the same name twice
  };
  // Files are matched as pairs of name and size, each used once. The last case needs this: it also
  // has two files, and both of its entries are found in the received offer, yet `b.txt` has no
  // counterpart. The added file `c` of 0 bytes prevents a match as well, so comparing totals would
  // not do.
  for (const auto& c : cases) EXPECT_EQ(supersedes(done, c.other), c.superseded) << c.other.id << " " << c.other.from;
}

// Two catalogs carry the same bytes only when every file has its twin of
// the same path, size and root hash, none of them still being hashed: the
// names and sizes an offer lists do not tell.
TEST(TagTransfer, TheSameBytesAreTheSamePathsSizesAndRootHashes) {
  // The root hash is one byte value repeated, so two files have equal roots exactly when the same
  // number was passed. By default a file has no folder path and its hash is complete.
  auto file = [](std::string name, std::int64_t size, std::uint8_t root, std::string rel = "", bool pending = false) {
    signal::FileManifest m;
    m.name = std::move(name);
    m.rel_path = std::move(rel);
    m.size = size;
    m.root_hash.fill(root);
    m.pending = pending;
    return m;
  };
  // The second file lies in folder `d`, which lets a case differ in nothing but the path.
  const std::vector<signal::FileManifest> done = {file("rep.bin", 5, 1), file("b.txt", 1, 2, "d")};
  struct Case {
    const char* name;
    std::vector<signal::FileManifest> other;
    bool same;
  } cases[] = {
      {"the same files", {file("rep.bin", 5, 1), file("b.txt", 1, 2, "d")}, true},
      {"in another order", {file("b.txt", 1, 2, "d"), file("rep.bin", 5, 1)}, true},
      {"other bytes of the same name and size", {file("rep.bin", 5, 9), file("b.txt", 1, 2, "d")}, false},
      {"another folder", {file("rep.bin", 5, 1), file("b.txt", 1, 2, "e")}, false},
      {"another size", {file("rep.bin", 6, 1), file("b.txt", 1, 2, "d")}, false},
      {"a file fewer", {file("rep.bin", 5, 1)}, false},
      {"one twice", {file("rep.bin", 5, 1), file("rep.bin", 5, 1)}, false},
      {"a root not known yet", {file("rep.bin", 5, 1, "", true), file("b.txt", 1, 2, "d")}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    // The comparison must give the same answer both ways round. With a file fewer, everything in
    // the shorter catalog is found in the longer one, so a check that looked in one direction only
    // would say yes for one of the two orders. A file still being hashed rules out a match even
    // though its root here has the expected value.
    EXPECT_EQ(same_bytes(done, c.other), c.same) << c.name;
    EXPECT_EQ(same_bytes(c.other, done), c.same) << c.name;
  }
  // Two empty catalogs differ in nothing, yet they are not the same bytes: without a file there is
  // no hash to prove it.
  EXPECT_FALSE(same_bytes({}, {}));
}

TEST(TagTransfer, TheListenersSenderWaitLinesAndSettings) {
  const ztag::OfferFile f{"f", 1};
  ztag::IncomingOffer offer = incoming({{"r\x1b.bin", 3}}, 3);
  // The tag now holds a direction override and the file name an escape byte, so every text below
  // has to escape both of them wherever they appear.
  offer.from = "ann\xe2\x80\xae";
  EXPECT_EQ(sender_offline_text(offer),
            "@ann\\u{202e} is offline — the transfer of r\\u{1b}.bin (offer 0123abcd) starts when they come back\n");
  EXPECT_EQ(sender_wait_text(offer, 60s), "waiting up to 60 s for @ann\\u{202e} to send r\\u{1b}.bin (offer 0123abcd)\n");
  // Waits are shown in whole seconds, rounded down: 3500 ms reads as 3 s.
  EXPECT_EQ(sender_gone_text(offer, 3500ms),
            "@ann\\u{202e} did not come within 3 s to send r\\u{1b}.bin (offer 0123abcd) — going on; the offer is "
            "tried again when they are back\n");
  // The names follow the same limit as the offer line: four of the five are listed, and the rest
  // become `+1 more`.
  EXPECT_EQ(sender_wait_text(incoming({f, f, f, f, f}, 5), 120s),
            "waiting up to 120 s for @ann_1 to send f, f, f, f, +1 more (offer 0123abcd)\n");
  EXPECT_EQ(offer_names_text(incoming({}, 0)), "");
  EXPECT_EQ(offer_names_text(incoming({{"a", 1}, {"b", 2}}, 3)), "a, b");
  // A sender whose link was lost mid-transfer, and an offer of an earlier run.
  EXPECT_EQ(sender_back_wait_text(offer, 20s),
            "waiting up to 20 s for @ann\\u{202e} to come back and send r\\u{1b}.bin (offer 0123abcd)\n");
  EXPECT_EQ(sender_not_back_text(offer, 20s),
            "@ann\\u{202e} did not come back within 20 s to send r\\u{1b}.bin (offer 0123abcd) — going on; the offer "
            "is tried again when they are back\n");
  EXPECT_EQ(taken_up_text(), "     accepted in an earlier run and not completed — taking it up\n");
  EXPECT_EQ(not_taken_up_text(offer),
            "offer 0123abcd from @ann\\u{202e} is no longer open (withdrawn, expired or completed) — not taken up\n");
  // An offer given up after its later tries, and one a received offer made
  // needless.
  EXPECT_EQ(given_up_text(offer, 5),
            "@ann\\u{202e} did not come to send r\\u{1b}.bin (offer 0123abcd) at any of 5 later tries — giving the "
            "offer up; what arrived is kept, and a new offer of the same files from @ann\\u{202e} goes on from it\n");
  // A copy with the same sender and files but another id, one that holds a control byte, so the
  // texts naming two offers must keep the ids apart and escape the second as well.
  ztag::IncomingOffer by = offer;
  by.id = "9999\x1b";
  EXPECT_EQ(superseded_text(offer, by),
            "offer 0123abcd from @ann\\u{202e} is done with: offer 9999\\u{1b} brought the same files\n");
  // One whose sender, awaited back, offered the same files again.
  EXPECT_EQ(replaced_text(offer, by),
            "offer 0123abcd from @ann\\u{202e} waits aside: offer 9999\\u{1b} brings the same files and goes on from "
            "what arrived\n");

  // A setting is taken when it is a whole number of seconds from 1 to 86400, with blanks around it
  // allowed, so ` 2 ` gives 2 s. Others fall back to their own defaults of 60, 120 and 10 s. The
  // last case stands on the limit: 86400 is taken, 86401 is not, and the refusal of one leaves its
  // neighbours in force.
  struct Case {
    const char* wait;
    const char* retry;
    const char* retry_wait;
    std::chrono::milliseconds want_wait, want_retry, want_retry_wait;
  } cases[] = {
      {nullptr, nullptr, nullptr, 60s, 120s, 10s}, {"5", " 2 ", "3", 5s, 2s, 3s},
      {"0", "abc", "-1", 60s, 120s, 10s},          {"86400", "86401", "1", 86400s, 120s, 1s},
  };
  for (const auto& c : cases) {
    // A null pointer stands for a variable that is not set, which the failure messages print as
    // `unset`. All three are given in every case, so the result does not depend on the environment
    // the tests are started in.
    zorva::test::EnvVar wait("ZORVA_TAG_SENDER_WAIT_SECS", c.wait);
    zorva::test::EnvVar retry("ZORVA_TAG_RETRY_SECS", c.retry);
    zorva::test::EnvVar retry_wait("ZORVA_TAG_RETRY_WAIT_SECS", c.retry_wait);
    const TagListenTiming t = listen_timing_from_settings();
    EXPECT_EQ(t.sender_wait, c.want_wait) << (c.wait ? c.wait : "unset");
    EXPECT_EQ(t.retry_period, c.want_retry) << (c.retry ? c.retry : "unset");
    EXPECT_EQ(t.retry_wait, c.want_retry_wait) << (c.retry_wait ? c.retry_wait : "unset");
    // The settings reach the three waits only; the reconnect delays and the five later tries keep
    // their built-in values.
    EXPECT_EQ(t.reconnect_delays, TagListenTiming{}.reconnect_delays);
    EXPECT_EQ(t.later_tries, 5u);
  }

  // A setting that is set but not taken is named, with the wait used instead.
  const auto refused = [](const char* name, const char* value, const char* instead) {
    // Builds the expected warning. The value goes in as given, so a case whose setting holds
    // control bytes must pass the escaped form here, while the variable itself gets the raw bytes.
    return std::string("warning: ") + name + "=\"" + value +
           "\" is not taken (it must be a whole number of seconds from 1 to 86400) — " + instead + "\n";
  };
  struct Warned {
    const char* wait;
    const char* retry;
    const char* retry_wait;
    std::vector<std::string> want;
  } warned[] = {
      {nullptr, nullptr, nullptr, {}},
      {"20", " 86400 ", "1", {}},
      {"0", nullptr, nullptr, {refused("ZORVA_TAG_SENDER_WAIT_SECS", "0", "waiting up to 60 s for a sender")}},
      {"-5", "86401", "",
       {refused("ZORVA_TAG_SENDER_WAIT_SECS", "-5", "waiting up to 60 s for a sender"),
        refused("ZORVA_TAG_RETRY_SECS", "86401", "trying an offer set aside again after 120 s"),
        refused("ZORVA_TAG_RETRY_WAIT_SECS", "", "waiting up to 10 s at each later try")}},
      {"abc", "1.5", "\x1b]0;t\x07",
       {refused("ZORVA_TAG_SENDER_WAIT_SECS", "abc", "waiting up to 60 s for a sender"),
        refused("ZORVA_TAG_RETRY_SECS", "1.5", "trying an offer set aside again after 120 s"),
        refused("ZORVA_TAG_RETRY_WAIT_SECS", "\\u{1b}]0;t\\u{7}", "waiting up to 10 s at each later try")}},
  };
  // The warnings must agree with the values taken above: a setting draws one exactly when its
  // default is used in its place, so the padded 86400 passes in silence and an unset variable is
  // not reported. With several refused, the order is fixed: sender wait, retry period, retry wait.
  for (const auto& c : warned) {
    zorva::test::EnvVar wait("ZORVA_TAG_SENDER_WAIT_SECS", c.wait);
    zorva::test::EnvVar retry("ZORVA_TAG_RETRY_SECS", c.retry);
    zorva::test::EnvVar retry_wait("ZORVA_TAG_RETRY_WAIT_SECS", c.retry_wait);
    EXPECT_EQ(listen_setting_warnings(), c.want) << (c.wait ? c.wait : "unset");
  }
}

// The end of a tag transfer speaks of the offer and what to do with it,
// never of a transfer code, and keeps its class; other failures pass.
TEST(TagTransfer, TheEndsOfATagTransferSpeakOfTheOffer) {
  // These errors join the agent's own texts to the codes that tell the endings apart. The 20 s in
  // the expected words comes from the `TagRunEnd` passed in the loop, not from the error.
  const Error went(std::string(agent::texts::kPeerWentAway), agent::kPeerDidNotComeBack);
  const Error earlier(std::string(agent::texts::kSenderFinishedTimeout), agent::kPeerEndedEarlier);
  const Error restarted = core::error_as(agent::ErrorCode::FingerprintChanged,
                                         "peer fingerprint changed on reconnect (expected a, got b) — aborting for safety");
  const Error other("connection lost: link closed", 7);
  // The peer's stop is read from its code, whatever its words.
  const Error sender_stopped(std::string(agent::texts::kSenderStoppedEnd), agent::kPeerStopped);
  // The words are in another language on purpose: if the stop were recognised by its text, this
  // error would pass through unchanged.
  const Error receiver_stopped("der Empfänger hat aufgehört", agent::kPeerStopped);
  // `receiver` tells which side this program was on, and it decides the advice: the receiving side
  // hears that what arrived is kept, the sending side that it should offer the files again or has
  // nothing left to send.
  struct Case {
    Error error;
    bool receiver;
    std::string want;
    agent::ErrorCode kind;
  } cases[] = {
      {went, true,
       "@ann_1 went away (peer gone): the connection ended and they did not come back within 20 s (their program was "
       "stopped, or their network is down) — what arrived is kept, and a new offer of the same files from @ann_1 "
       "goes on from it",
       agent::ErrorCode::PeerGone},
      {went, false,
       "@ann_1 went away (peer gone): the connection ended and they did not come back within 20 s (their program was "
       "stopped, or their network is down) — offer the files again (`zorva tag send`): @ann_1 goes on from what "
       "arrived",
       agent::ErrorCode::PeerGone},
      {earlier, true,
       "timed out waiting for peer: @ann_1 had already ended the transfer of this offer (said by the signalling "
       "server) — check the destination folder: what arrived is there",
       agent::ErrorCode::Timeout},
      {earlier, false,
       "timed out waiting for peer: @ann_1 had already ended the transfer of this offer (said by the signalling "
       "server) — nothing is left to send",
       agent::ErrorCode::Timeout},
      {restarted, false,
       "peer fingerprint changed on reconnect (expected a, got b) — aborting for safety\n@ann_1 was started again, so "
       "it has a new identity; for safety this run takes no other peer — offer the files again (`zorva tag send`): "
       "@ann_1 goes on from what arrived",
       agent::ErrorCode::FingerprintChanged},
      {sender_stopped, true,
       "incomplete transfer: @ann_1 stopped sharing before every file arrived (their program was stopped) — what "
       "arrived is kept, and a new offer of the same files from @ann_1 goes on from it",
       agent::ErrorCode::IncompleteTransfer},
      {receiver_stopped, false,
       "incomplete transfer: @ann_1 stopped receiving before every file arrived (their program was stopped) — offer "
       "the files again (`zorva tag send`): @ann_1 goes on from what arrived",
       agent::ErrorCode::IncompleteTransfer},
  };
  // Rewording must not change how callers treat the error: the class stays that of the ending, and
  // none of these may be tried again automatically. The changed fingerprint keeps its class, too,
  // but must no longer be recognised as the reconnect case that brings its own hint.
  for (const auto& c : cases) {
    const Error e = tag_run_error(c.error, TagRunEnd{c.receiver, "ann_1", 20s});
    EXPECT_EQ(e.text, c.want);
    // This looks for the letters anywhere in the text, so even a longer word containing them would
    // fail the test.
    EXPECT_EQ(e.text.find("code"), std::string::npos) << e.text;
    EXPECT_EQ(agent::error_class(e), c.kind) << e.text;
    EXPECT_FALSE(agent::is_retryable(e)) << e.text;
    // No hint of starting again "with the same code" follows it.
    EXPECT_FALSE(agent::is_reconnect_fingerprint_change(e)) << e.text;
  }
  // Its words alone, with no stop's code, say no stop.
  const Error words_only(std::string(agent::texts::kSenderStoppedEnd), agent::kPermanentFailure);
  // Neither may be touched: one is an ordinary lost connection, the other has the exact words of a
  // stop but the code of a permanent failure. Text and code must both come back as they went in.
  for (const Error& o : {other, words_only}) {
    const Error passed = tag_run_error(o, TagRunEnd{true, "ann_1", 20s});
    EXPECT_EQ(passed.text, o.text);
    EXPECT_EQ(passed.code, o.code);
  }
}

TEST(TagTransfer, ThePromptsTagIdentityRule) {
  using O = TagIdentityOutcome;
  const std::optional<std::string> key = "K1", none;
  // The pins vary in two ways: whether the key equals the presented `K1`, and whether the pin has
  // been verified.
  const std::optional<PinnedKey> no_pin, seen{PinnedKey{"K1", false}}, verified{PinnedKey{"K1", true}},
      other_seen{PinnedKey{"K2", false}}, other_verified{PinnedKey{"K2", true}};
  struct Case {
    std::optional<std::string> presented;
    std::optional<PinnedKey> pin;
    bool required;
    O want;
  } cases[] = {
      {key, other_seen, false, O::ChangedKey},    {key, other_verified, true, O::ChangedKey},
      {key, verified, false, O::ConfirmedByPin},  {key, verified, true, O::Prompt},
      {key, no_pin, false, O::FirstContact},      {key, seen, true, O::FirstContact},
      {none, verified, false, O::VanishedKey},    {none, seen, false, O::Prompt},
      {none, no_pin, true, O::Prompt},
  };
  // A different key is an alarm whatever the other inputs are. A matching verified pin confirms
  // the peer without a question, unless `required` is set, which brings the prompt back. A
  // matching pin that was never verified counts as first contact, like no pin. A missing key is an
  // alarm only against a verified pin; otherwise it leads to the ordinary prompt.
  for (const auto& c : cases)
    EXPECT_EQ(tag_identity_outcome(c.presented, c.pin, c.required), c.want)
        << c.presented.value_or("-") << " " << (c.pin ? c.pin->pubkey : "-") << " " << c.required;

  // The second argument tells the two alarms apart: true for a key that changed, false for one
  // that was not presented.
  EXPECT_EQ(identity_alarm_reason("bob", true), "zorvatag identity alarm: @bob's identity key changed — aborted");
  EXPECT_EQ(identity_alarm_reason("bob", false),
            "zorvatag identity alarm: @bob presented no identity key although yours is verified — aborted");
  // An alarm is told by the mark it is made with, never by its title in a
  // text (a sender's file name, a peer's words).
  EXPECT_TRUE(is_identity_alarm(identity_alarm_error(identity_alarm_reason("bob", false))));
  // The mark does not depend on the length of the text: the full box is recognised just like the
  // one-line reason above.
  EXPECT_TRUE(is_identity_alarm(identity_alarm_error(identity_alarm_text("bob", true))));
  EXPECT_FALSE(is_identity_alarm(Error("transfer failed")));
  // Exactly the words of an alarm, but in a plain error, so it is none. The next check does the
  // same with a file name that contains the title.
  EXPECT_FALSE(is_identity_alarm(Error(identity_alarm_reason("bob", true))));
  EXPECT_FALSE(is_identity_alarm(
      Error("create /in/zorvatag identity alarm.bin.zorva: Operation not permitted", agent::kLocalFailure)));
  // Another stop made for safety is no alarm either, although a real alarm belongs to the
  // `FingerprintChanged` class.
  EXPECT_FALSE(is_identity_alarm(Error("peer fingerprint changed on reconnect (expected a, got b) — aborting for safety")));
  EXPECT_EQ(agent::error_class(identity_alarm_error("x")), agent::ErrorCode::FingerprintChanged);
  EXPECT_FALSE(agent::is_retryable(identity_alarm_error("x")));
}

// Contexts and alarms are kept per room, outside any object of this test, so each step sees what
// earlier ones left. The order of the calls is therefore part of the test.
TEST(TagTransfer, TagContextAndAlarmSlots) {
  const std::string room = "t#0123", other = "t#4567";
  EXPECT_EQ(take_tag_offer_id(room, true), std::nullopt);
  set_tag_context(room, TagContext{"bob", "offer1"});
  // Neither call may use up the offer id: one passes false, the other asks for a room that has no
  // context. That the id is still there is shown by the take that follows them.
  EXPECT_EQ(take_tag_offer_id(room, false), std::nullopt);
  EXPECT_EQ(take_tag_offer_id(other, true), std::nullopt);
  EXPECT_EQ(take_tag_offer_id(room, true), std::optional<std::string>("offer1"));
  // The id is handed out once, so a second take gets nothing. The context itself stays, and the
  // peer's tag can still be read from it.
  EXPECT_EQ(take_tag_offer_id(room, true), std::nullopt);
  ASSERT_TRUE(tag_context(room));
  EXPECT_EQ(tag_context(room)->peer_tag, "bob");
  // Transfers that run at once keep their peers apart.
  set_tag_context(other, TagContext{"cy", "offer2"});
  EXPECT_EQ(tag_context(room)->peer_tag, "bob");
  EXPECT_EQ(tag_context(other)->peer_tag, "cy");
  // Clearing one room drops its context entirely and leaves the other alone: its offer id can
  // still be taken afterwards.
  set_tag_context(room, std::nullopt);
  EXPECT_FALSE(tag_context(room));
  EXPECT_EQ(take_tag_offer_id(other, true), std::optional<std::string>("offer2"));
  // Leaves no context behind for tests that run later in the same process.
  set_tag_context(other, std::nullopt);

  EXPECT_EQ(take_identity_alarm(room), std::nullopt);
  set_identity_alarm(room, "first");
  // A room holds one alarm: the later one replaces the earlier, and taking it empties the slot.
  // The alarm of the other room is untouched by either.
  set_identity_alarm(room, "second");
  set_identity_alarm(other, "elsewhere");
  EXPECT_EQ(take_identity_alarm(room), std::optional<std::string>("second"));
  EXPECT_EQ(take_identity_alarm(room), std::nullopt);
  EXPECT_EQ(take_identity_alarm(other), std::optional<std::string>("elsewhere"));
}

}  // namespace
}  // namespace zorva::cli
