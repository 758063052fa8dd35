// The chat state's rules: list order, badges, quotes and snippets, offer
// texts, the chat menu, clearing, pending and confirmed messages, history
// and live merges under the cleared marks and deleted ids, the preference
// writes (one peer laid over the file), and the drain of the tag results.
#include "contacts_tab/chat_model.hpp"
#include "contacts_tab/contacts_tasks.hpp"
#include "i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zorva::gui {
namespace {

tag::Contact contact(std::string t, tag::ContactState st, bool online = false) {
  tag::Contact c;
  c.tag = std::move(t);
  c.state = st;
  c.online = online;
  return c;
}

// A stand-in for the file: what was laid over it, and the records it holds.
struct FakeFile {
  tag::ChatPrefs stored;
  std::vector<tag::ChatPrefs> writes;
  bool fail = false;
  ChatPrefsWriter writer() {
    return [this](const tag::ChatPrefs& overlay) -> std::optional<tag::ChatPrefs> {
      writes.push_back(overlay);
      if (fail) return std::nullopt;
      tag::overlay_chat_prefs(stored, overlay);
      return stored;
    };
  }
};

TEST(ChatModel, ListOrderAndBadges) {
  ChatState s;
  s.prefs["pinned"].pinned = true;
  s.prefs["old"].archived = true;
  s.prefs["arch"].archived = true;
  conversation_of(s, "recent").last_activity = 500;
  const std::vector<tag::Contact> contacts = {
      contact("zeta", tag::ContactState::Trusted),    contact("recent", tag::ContactState::Trusted),
      contact("out", tag::ContactState::PendingOut),  contact("pinned", tag::ContactState::Trusted),
      contact("old", tag::ContactState::Trusted),     contact("in", tag::ContactState::PendingIn),
      contact("alpha", tag::ContactState::Trusted),   contact("arch", tag::ContactState::Trusted),
      contact("alphabet", tag::ContactState::Trusted)};
  const ChatListOrder o = chat_list_order(s, contacts);
  std::vector<std::string> main, archived;
  for (auto* c : o.main) main.push_back(c->tag);
  for (auto* c : o.archived) archived.push_back(c->tag);
  // A request from a peer first, even above a pinned chat; a pinned chat
  // with no activity above a recent one; equal activity by tag (a prefix
  // first); outgoing requests last.
  EXPECT_EQ(main, (std::vector<std::string>{"in", "pinned", "recent", "alpha", "alphabet", "zeta", "out"}));
  EXPECT_EQ(archived, (std::vector<std::string>{"arch", "old"}));

  const std::pair<std::uint64_t, const char*> badges[] = {{0, ""}, {1, "1"}, {9, "9"}, {10, "9+"}, {250, "9+"}};
  for (auto [n, want] : badges) EXPECT_EQ(unread_badge(n), want) << n;
}

TEST(ChatModel, QuotesSnippetsAndOfferTexts) {
  struct Q {
    const char* text;
    std::optional<std::string> quote;
    const char* rest;
  };
  const Q quotes[] = {{"> hello\n> world\nfine", "hello\nworld", "fine"},
                      {"no quote", std::nullopt, "no quote"},
                      {">\nafter", std::nullopt, ">\nafter"},
                      {"> \nafter", std::nullopt, "> \nafter"},
                      {"> a  \r\n> b", "a\nb", ""}};
  for (const auto& q : quotes) {
    auto [quote, rest] = split_quote(q.text);
    EXPECT_EQ(quote, q.quote) << q.text;
    EXPECT_EQ(rest, q.rest) << q.text;
  }
  struct S {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const S snippets[] = {{"hello", 60, "hello"},
                        {"hello\nworld", 60, "hello\u2026"},
                        {"hello\n", 60, "hello"},
                        {"\n  \nsecond", 60, "second\u2026"},
                        {"h\u00e9llo", 2, "h\u00e9\u2026"},
                        {"", 60, ""},
                        {std::string(200, 'x'), 120, std::string(120, 'x') + "\u2026"}};
  for (const auto& s : snippets) EXPECT_EQ(message_snippet(s.text, s.max), s.want) << s.text;

  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"}, {999, "999 B"}, {1000, "1.0 KB"}, {1500, "1.5 KB"}, {2'000'000'000'000'000ull, "2000.0 TB"}};
  for (auto [b, want] : sizes) EXPECT_EQ(offer_size_text(b), want) << b;
  signal::TagEvent offer;
  EXPECT_EQ(offer_summary(offer), "");
  offer.files = {{"a.txt", 1000}, {"b.txt", 500}};
  offer.total_bytes = 1500;
  EXPECT_EQ(offer_summary(offer), "a.txt, b.txt  (1.5 KB)");
  offer.files = {{"1", 0}, {"2", 0}, {"3", 0}, {"4", 0}, {"5", 0}};
  offer.total_bytes = 0;
  EXPECT_EQ(offer_summary(offer), "1, 2, 3, \u2026");
}

TEST(ChatModel, MenuClearAndDeleteChat) {
  FakeFile file;
  file.stored["other"].muted = true;  // the daemon's change for another chat
  ChatState s;
  s.selected = "bob";
  apply_chat_menu(s, "bob", ChatMenuItem::TogglePin, 100, file.writer());
  EXPECT_TRUE(chat_pref(s, "bob").pinned);
  // Only the changed peer goes to the file; the other chat's record comes
  // back into memory.
  ASSERT_EQ(file.writes.size(), 1u);
  EXPECT_EQ(file.writes[0].size(), 1u);
  EXPECT_TRUE(file.writes[0].contains("bob"));
  EXPECT_TRUE(chat_pref(s, "other").muted);

  apply_chat_menu(s, "bob", ChatMenuItem::ToggleArchive, 100, file.writer());
  EXPECT_TRUE(file.stored["bob"].archived);
  EXPECT_FALSE(file.stored["bob"].pinned) << "archiving unpins";
  apply_chat_menu(s, "bob", ChatMenuItem::ToggleArchive, 100, file.writer());
  EXPECT_FALSE(file.stored["bob"].pinned);
  apply_chat_menu(s, "bob", ChatMenuItem::ToggleMute, 100, file.writer());
  EXPECT_TRUE(file.stored["bob"].muted);

  // Clearing a chat never opened: marks at now, an empty loaded conversation
  // that opening does not load again.
  clear_chat_history(s, "carol", 1000, file.writer());
  EXPECT_EQ(file.stored["carol"].cleared_seq, 0);
  EXPECT_EQ(file.stored["carol"].cleared_ts, 1000);
  EXPECT_FALSE(open_chat(s, "carol"));
  // Clearing takes the loaded messages' marks and never lowers them.
  auto& c = conversation_of(s, "bob");
  c.messages = {{"m1", "x", 7, 5000, false, false, false}, {"m2", "y", 9, 4000, false, false, false}};
  s.prefs["bob"].pinned_msg_id = "m1";
  clear_chat_history(s, "bob", 1000, file.writer());
  EXPECT_EQ(file.stored["bob"].cleared_seq, 9);
  EXPECT_EQ(file.stored["bob"].cleared_ts, 5000);
  EXPECT_EQ(file.stored["bob"].pinned_msg_id, "");
  EXPECT_TRUE(conversation_of(s, "bob").messages.empty());
  clear_chat_history(s, "bob", 10, file.writer());
  EXPECT_EQ(file.stored["bob"].cleared_seq, 9);
  EXPECT_EQ(file.stored["bob"].cleared_ts, 5000);

  // Deleting another chat keeps the open one; deleting the open one closes it.
  s.selected = "bob";
  apply_chat_menu(s, "carol", ChatMenuItem::DeleteChat, 100, file.writer());
  EXPECT_EQ(s.selected, "bob");
  apply_chat_menu(s, "bob", ChatMenuItem::DeleteChat, 100, file.writer());
  EXPECT_FALSE(s.selected);
  EXPECT_FALSE(file.stored["bob"].muted);

  // A failed write keeps the change in memory.
  file.fail = true;
  apply_chat_menu(s, "bob", ChatMenuItem::TogglePin, 100, file.writer());
  EXPECT_TRUE(chat_pref(s, "bob").pinned);
  EXPECT_FALSE(file.stored["bob"].pinned);
}

TEST(ChatModel, SendingAndResults) {
  ChatState s;
  ChatActions q;
  auto& c = conversation_of(s, "bob");
  c.composer_text = "   ";
  send_composer_text(s, "bob", 100, q);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(conversation_of(s, "bob").composer_text, "   ");
  conversation_of(s, "bob").composer_text = "  hello  ";
  send_composer_text(s, "bob", 100, q);
  ASSERT_EQ(q.size(), 1u);
  auto* sent = std::get_if<chat::SendMessage>(&q[0]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, "hello");
  EXPECT_EQ(sent->local_id, "tmp-1");
  EXPECT_EQ(conversation_of(s, "bob").composer_text, "");
  // A reply quotes the target's snippet; the target is used up.
  conversation_of(s, "bob").reply_to = ReplyTarget{"m9", message_snippet("line one\nline two", 60)};
  conversation_of(s, "bob").composer_text = "ok";
  send_composer_text(s, "bob", 100, q);
  EXPECT_EQ(std::get<chat::SendMessage>(q[1]).body, "> line one\u2026\nok");
  EXPECT_EQ(std::get<chat::SendMessage>(q[1]).local_id, "tmp-2");
  EXPECT_FALSE(conversation_of(s, "bob").reply_to);
  EXPECT_EQ(forward_text("ann", "> quoted\nhi"), "> \u21AA @ann\nhi");

  // The service's answers: an id and time, or a failure mark.
  EXPECT_TRUE(apply_message_sent(s, "bob", "tmp-1", tag::SentMessage{"srv-1", 200}));
  EXPECT_TRUE(apply_message_sent(s, "bob", "tmp-2", std::nullopt));
  EXPECT_FALSE(apply_message_sent(s, "bob", "tmp-7", std::nullopt));
  const auto& m = conversation_of(s, "bob").messages;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].id, "srv-1");
  EXPECT_EQ(m[0].ts, 200);
  EXPECT_FALSE(m[0].pending);
  EXPECT_TRUE(m[1].failed);
  EXPECT_EQ(conversation_of(s, "bob").last_activity, 200);
}

// Delete from a message's menu: a message the service never confirmed goes
// at once, any other waits for the dialog; an index past the list does
// nothing.
TEST(ChatModel, DeletingAMessageAsksUnlessOnlyThisSideHasIt) {
  const struct {
    std::string id;
    std::size_t index;
    bool gone, asks;
  } cases[] = {
      {"tmp-3", 1, true, false}, {"tmp-", 1, true, false}, {"srv-9", 1, false, true},
      {"tmp", 1, false, true},   {"xtmp-3", 1, false, true}, {"srv-9", 5, false, false},
  };
  for (const auto& c : cases) {
    ChatState s;
    auto& conv = conversation_of(s, "bob");
    conv.messages = {{"srv-1", "a"}, {c.id, "b"}, {"srv-2", "c"}};
    ask_delete_message(s, "bob", c.index);
    EXPECT_EQ(conv.messages.size(), c.gone ? 2u : 3u) << c.id;
    ASSERT_EQ(s.pending_delete.has_value(), c.asks) << c.id;
    if (c.asks) {
      EXPECT_EQ(s.pending_delete->peer, "bob");
      EXPECT_EQ(s.pending_delete->id, c.id);
      EXPECT_EQ(s.pending_delete->index, c.index);
      EXPECT_TRUE(s.pending_delete->for_peer);
    }
  }
}

TEST(ChatModel, HistoryLiveAndDeletionsHonourTheMarks) {
  FakeFile file;
  ChatState s;
  s.prefs["bob"].cleared_seq = 3;
  s.prefs["bob"].cleared_ts = 1000;
  s.prefs["bob"].deleted = {"gone"};
  // The service's page, newest first.
  const std::vector<tag::ChatMessage> page = {{"m6", 6, "six", true, 1600},  {"gone", 5, "x", false, 1500},
                                              {"m4", 4, "four", false, 900}, {"m3", 3, "three", false, 1400},
                                              {"m2b", 8, "no time", false, 0}};
  conversation_of(s, "bob").messages = {{"live", "arrived", 0, 2000, false, false, false}};
  apply_history(s, "bob", 0, page, 5);
  std::vector<std::string> ids;
  for (const auto& m : conversation_of(s, "bob").messages) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m2b", "m6", "live"}));
  EXPECT_TRUE(conversation_of(s, "bob").loaded);
  EXPECT_EQ(conversation_of(s, "bob").older_cursor, 3);
  // The page was full, but it reaches the clear mark: nothing older shows,
  // so there is no load-older button.
  EXPECT_FALSE(conversation_of(s, "bob").has_older);
  {
    // Above the mark a full page keeps the button; a page one short of
    // full, or one whose oldest is just above the mark, does not.
    const std::tuple<std::int64_t, std::size_t, bool> cases[] = {{3, 5, true}, {3, 6, false}, {4, 5, false}};
    for (auto [clear, size, older] : cases) {
      ChatState t;
      t.prefs["cy"].cleared_seq = clear;
      const std::vector<tag::ChatMessage> full = {{"a", 9, "a", false, 0}, {"b", 8, "b", false, 0}, {"c", 7, "c", false, 0},
                                                  {"d", 6, "d", false, 0}, {"e", 5, "e", false, 0}};
      apply_history(t, "cy", 0, full, size);
      EXPECT_EQ(conversation_of(t, "cy").has_older, older) << clear << " " << size;
    }
  }

  signal::TagEvent ev;
  ev.kind = "message";
  ev.from = "bob";
  ev.body = "hi";
  const std::tuple<const char*, std::int64_t, bool> live[] = {
      {"gone", 5000, false}, {"old", 900, false}, {"m6", 5000, false}, {"new", 0, true}, {"new2", 3000, true}};
  for (auto [id, ts, added] : live) {
    ev.id = id;
    ev.ts = ts;
    EXPECT_EQ(apply_live_message(s, ev, false), added) << id;
  }
  EXPECT_EQ(conversation_of(s, "bob").unread, 2u);

  // Hiding keeps the newest 500 ids.
  s.prefs["bob"].deleted.assign(500, "x");
  hide_message(s, "bob", 0, "m2b", file.writer());
  EXPECT_EQ(file.stored["bob"].deleted.size(), kMaxDeletedIds);
  EXPECT_EQ(file.stored["bob"].deleted.back(), "m2b");
  EXPECT_EQ(conversation_of(s, "bob").messages.front().id, "m6");

  // A deletion event of the pinned message unpins it.
  s.prefs["bob"].pinned_msg_id = "m6";
  s.prefs["bob"].pinned_msg_body = "six";
  signal::TagEvent del;
  del.kind = "messageDeleted";
  del.id = "m6";
  apply_message_deleted(s, del, file.writer());
  EXPECT_EQ(file.stored["bob"].pinned_msg_id, "");
  EXPECT_EQ(conversation_of(s, "bob").messages.front().id, "live");
}

// The newest page in the service's order, also where it holds messages
// already shown (live ones, this side's own once confirmed, each taking the
// page's sequence number); what the page does not hold stays after it. An
// older page goes in front and moves nothing.
TEST(ChatModel, HistoryKeepsTheServiceOrderOfMessagesAlreadyShown) {
  ChatState s;
  Conversation& c = conversation_of(s, "bob");
  c.messages = {{"m1", "bob one", 0, 100, false, false, false},
                {"m3", "bob three", 0, 300, false, false, false},
                {"tmp-1", "pending", 0, 350, true, true, false}};
  // Ann's "ann two" was written from another of her programs.
  const std::vector<tag::ChatMessage> newest = {
      {"m3", 3, "bob three", false, 300}, {"m2", 2, "ann two", true, 200}, {"m1", 1, "bob one", false, 100}};
  apply_history(s, "bob", 0, newest, 50);
  const auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& m : conversation_of(s, "bob").messages) out.push_back(m.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"m1", "m2", "m3", "tmp-1"}));
  EXPECT_EQ(conversation_of(s, "bob").messages[0].seq, 1);
  EXPECT_EQ(conversation_of(s, "bob").messages[2].seq, 3);
  EXPECT_TRUE(conversation_of(s, "bob").messages[1].from_me);

  const std::vector<tag::ChatMessage> older = {{"m1", 1, "bob one", false, 100}, {"m0", 0, "zero", false, 50}};
  s.prefs["bob"].cleared_seq = -1;
  apply_history(s, "bob", 1, older, 50);
  EXPECT_EQ(ids(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "tmp-1"}));
}

TEST(ChatModel, DrainSortsEventsAndDropsOldGenerations) {
  set_language("en");
  FakeFile file;
  ContactsTab tab;
  tab.write_prefs = file.writer();
  tab.contacts_listed_at = SteadyTime{};
  signal::TagEvent req;
  req.kind = "contactRequest";
  req.from = "bob";
  tab.channel->send(cmsg::Event{tab.generation, req});
  tab.channel->send(cmsg::Event{tab.generation, req});  // listed once
  tab.channel->send(cmsg::Event{tab.generation + 1, req});
  signal::TagEvent msg;
  msg.kind = "message";
  msg.from = "carol";
  msg.id = "c1";
  msg.body = "hi there";
  tab.channel->send(cmsg::Event{tab.generation, msg});
  tab.chat.prefs["dave"].muted = true;
  msg.from = "dave";
  msg.id = "d1";
  tab.channel->send(cmsg::Event{tab.generation, msg});
  tab.channel->send(cmsg::ServerCaps{tab.generation, {"tag", "chat"}});
  tab.channel->send(cmsg::Contacts{tab.generation - 1, std::vector<tag::Contact>{contact("x", tag::ContactState::Trusted)}});
  ChatOutputs out = drain_contacts(tab, SteadyTime{} + std::chrono::seconds(5), false);
  ASSERT_EQ(out.notifications.size(), 2u);
  EXPECT_EQ(out.notifications[0].title, "@bob wants to add you as a contact");
  EXPECT_EQ(out.notifications[1].title, "New message from @carol");
  EXPECT_EQ(out.notifications[1].body, "hi there");
  EXPECT_EQ(tab.inbox_events.size(), 1u);
  EXPECT_FALSE(tab.contacts_listed_at);
  EXPECT_TRUE(tab.inbox_online);
  EXPECT_TRUE(tab.contacts.empty()) << "an old generation's list is dropped";
  EXPECT_EQ(conversation_of(tab.chat, "dave").unread, 1u) << "muted: listed without a notification";

  // A successful answer removes the request; a failed one is the Contacts
  // page's error, in its own text, also for the add row's request, whose
  // line under the row then says nothing: it never said the request was
  // sent, and now it waits for nobody.
  tab.add_asked = "zed";
  tab.channel->send(cmsg::ContactAction{tab.generation, "bob", {}});
  tab.channel->send(cmsg::ContactAction{tab.generation, "eve", tag::TagStatus(unexpected(tag::TagError::of(tag::TagError::Kind::NotFound)))});
  tab.channel->send(cmsg::ContactAction{tab.generation, "zed", tag::TagStatus(unexpected(tag::TagError::other("already trusted"))), true});
  tab.channel->send(cmsg::MessageSent{tab.generation, "carol", "tmp-9",
                                      tag::TagResult<tag::SentMessage>(unexpected(tag::TagError::other("boom")))});
  out = drain_contacts(tab, SteadyTime{}, false);
  EXPECT_TRUE(tab.inbox_events.empty());
  std::vector<std::string> errors;
  for (const auto& e : tab.errors) errors.push_back(e.shown());
  // A tag the service has none of is said in the window's words.
  EXPECT_EQ(errors, (std::vector<std::string>{"@eve: No such tag.", "@zed: already trusted", "Message not sent: boom"}));
  EXPECT_FALSE(tab.add_status);
  EXPECT_FALSE(tab.add_asked);
  EXPECT_FALSE(tab.add_sent_to);
  // Each line is put into words when drawn, the service's words kept.
  set_language("pl");
  EXPECT_EQ(tab.errors[0], "@eve: " + translate("contacts.not_found"));
  EXPECT_NE(tab.errors[0], "@eve: No such tag.");
  EXPECT_EQ(tab.errors[2], replace_placeholder(translate("chat.send_failed"), "err", "boom"));
  EXPECT_NE(tab.errors[2], "Message not sent: boom");
  set_language("en");
}

// The add row's line follows the service's answer to its own request:
// while none came it names nobody as sent; a request the service took is
// confirmed (and the list then settles the line), a refused one leaves no
// confirmation; an answer to another action on the same tag (an accept, a
// remove) or to an earlier request of another tag says nothing on it.
TEST(ChatModel, TheAddRowSaysARequestWasSentOnlyOnceTheServiceTookIt) {
  const auto refused = [] { return tag::TagStatus(unexpected(tag::TagError::of(tag::TagError::Kind::NotFound))); };
  struct Case {
    const char* what;
    cmsg::ContactAction answer;
    bool confirmed;
    bool still_waiting;
  } cases[] = {
      {"taken", {0, "zed", {}, true}, true, false},
      {"refused", {0, "zed", refused(), true}, false, false},
      {"another tag's request taken", {0, "amy", {}, true}, false, true},
      {"an accept of the same tag", {0, "zed", {}, false}, false, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ContactsTab tab;
    tab.add_asked = "zed";
    c.answer.gen = tab.generation;
    tab.channel->send(c.answer);
    (void)drain_contacts(tab, SteadyTime{}, false);
    EXPECT_EQ(tab.add_status.has_value(), c.confirmed);
    if (c.confirmed) {
      EXPECT_EQ(tab.add_status->first, "Request sent to @zed.");
      EXPECT_FALSE(tab.add_status->second);
      EXPECT_EQ(tab.add_sent_to, std::optional<std::string>("zed"));
    }
    EXPECT_EQ(tab.add_asked.has_value(), c.still_waiting);
  }
}

// The add row's confirmation of a sent request after each list fetch: it
// stays while the list names the request waiting or has not named it yet
// (a refused request keeps it too), and goes once the list names the tag a
// contact, or no longer names a request it named.
TEST(ChatModel, TheSentRequestsLineGoesOnceTheRequestIsAnswered) {
  using S = tag::ContactState;
  struct Case {
    const char* what;
    std::vector<std::vector<tag::Contact>> lists;  // the fetches in turn
    bool stays;
  } cases[] = {
      {"not listed yet", {{}}, true},
      {"waiting", {{contact("zed", S::PendingOut)}}, true},
      {"accepted", {{contact("zed", S::PendingOut)}, {contact("zed", S::Trusted)}}, false},
      {"accepted before it was listed", {{contact("zed", S::Trusted)}}, false},
      {"declined", {{contact("zed", S::PendingOut)}, {contact("x", S::Trusted)}}, false},
      {"another contact accepted", {{contact("zed", S::PendingOut), contact("x", S::Trusted)}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ContactsTab tab;
    tab.add_status = std::pair<LocalText, bool>{"Request sent to @zed.", false};
    tab.add_sent_to = "zed";
    for (const auto& list : c.lists) tab.channel->send(cmsg::Contacts{tab.generation, list});
    (void)drain_contacts(tab, SteadyTime{}, false);
    EXPECT_EQ(tab.add_status.has_value(), c.stays);
  }
  // The rule's hint under the row is no confirmation: a list leaves it.
  ContactsTab tab;
  tab.add_status = std::pair<LocalText, bool>{"3–32 characters", true};
  tab.channel->send(cmsg::Contacts{tab.generation, std::vector<tag::Contact>{contact("zed", S::Trusted)}});
  (void)drain_contacts(tab, SteadyTime{}, false);
  EXPECT_TRUE(tab.add_status);
}

// The time of a message: the hour alone today, the day and month within
// the year, the year too before it; nothing past what the calendar shows.
TEST(ChatTime, LabelsByHowLongAgo) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::time_t now = 1767225600 + 12 * 3600;  // 2026-01-01 12:00 UTC
  EXPECT_EQ(chat_time_label(1767225600 + 9 * 3600 + 5 * 60, now), "09:05");
  EXPECT_EQ(chat_time_label(1767225600 + 3600 * 24 * 61 + 60, now + 3600 * 24 * 70), "03.03 00:01");
  EXPECT_EQ(chat_time_label(1767225600 - 60, now), "31.12.25 23:59");
  EXPECT_EQ(chat_time_label(std::numeric_limits<std::int64_t>::max(), now), "");
  // East of UTC a message written late on the last day of the year counts
  // as today's on the next day.
  setenv("TZ", "UTC-2", 1);  // POSIX form: two hours east
  tzset();
  EXPECT_EQ(chat_time_label(1767225600 - 30 * 60, now), "01:30");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace zorva::gui
