// The Contacts page against zorva_signal with its tag directory in
// PostgreSQL: Ann signs in through the Profile section's button (test
// identity provider) and uses the page; Bob and Cy are second accounts on the
// same server that call the tag client directly with their own tokens. A
// contact request arrives live and is accepted on the page, Ann's own
// request is accepted by Cy, both with notifications; messages go both ways
// live; pin, archive, mute, clear and delete-for-me end up in
// `chat_prefs.json`, read back with the reader the daemon uses.
#include "account/account.hpp"
#include "contacts_tab/contacts_tasks.hpp"
#include "format/format.hpp"
#include "headless_frames.hpp"
#include "loopback_hub.hpp"
#include "main/app_services.hpp"
#include "platform/runtime.hpp"
#include "session/add_files.hpp"
#include "signed_in_frames.hpp"
#include "tag_ui/tag_state.hpp"
#include "ui/ui.hpp"
#include "platform/images.hpp"
#include "x_steps.hpp"
#include "window_fit.hpp"
#include "xvfb_program.hpp"

#include <zorva/core/keychain.hpp>
#include <zorva/core/process_state.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/tag/api.hpp>
#include <zorva/tag/pins.hpp>
#include <zorva/tag/chat_prefs.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>

#include <fstream>
#include <random>
#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using zorva::test::OidcProvider;

OidcProvider::Options provider_options() {
  OidcProvider::Options o;
  o.native = OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"}};
  o.clients = {{"u-bob", "bob-secret", "free", "Bob"}, {"u-cy", "cy-secret", "free", "Cy"}};
  return o;
}


// A public key as the directory stores it (base64 of 32 bytes); only its
// form counts here.
std::string key_text(char c) { return std::string(43, c) + "="; }

rt::Awaitable<Result<std::string>> fixed_token(std::string token) { co_return token; }

// A second account: the tag client with its own bearer token.
struct Peer {
  tag::TagClient client;
  template <class T>
  T run(rt::Awaitable<T> call) {
    return rt_.block_on(std::move(call));
  }
  rt::Runtime rt_{1};
};

Peer peer_for(const std::string& signal_url, std::string token) {
  tag::TagClientOptions o;
  o.token = [token] { return fixed_token(token); };
  return Peer{tag::new_tag_client(signal_url, std::move(o))};
}

class ContactsChatNet : public SignedInFrames {
 protected:
  ContactsChatNet() : SignedInFrames(provider_options(), "u-ann") {}
  explicit ContactsChatNet(OidcProvider::Options o) : SignedInFrames(std::move(o), "u-ann") {}

  void sign_in() {
    ASSERT_NO_FATAL_FAILURE(sign_in_here());
    idle_frames(3);
    app.signal_url = app.prefs.signal = signal_.url();
  }
  ContactsTab& tab() { return *app.contacts_tab; }
  const tag::Contact* contact(const std::string& t) {
    if (!app.contacts_tab) return nullptr;
    for (const auto& c : tab().contacts)
      if (c.tag == t) return &c;
    return nullptr;
  }
  bool has_card(const std::string& title) {
    return std::any_of(app.cards.begin(), app.cards.end(), [&](const NotificationCard& c) { return c.title == title; });
  }
  // Presses the first drawn clickable whose text contains `part`.
  bool press_containing(std::string_view part) {
    frame();
    for (const auto& b : buttons)
      if (b.text.find(part) != std::string::npos) {
        const std::string text = b.text;  // the next frame replaces the log
        return press(text);
      }
    return false;
  }
  // A click with the pointer resting on the item first (a check box in a
  // window that just appeared takes no click on the frame the pointer
  // arrives).
  bool press_hovered(std::string_view text) {
    frame();
    frame();
    auto it = std::find_if(buttons.begin(), buttons.end(), [&](const ui::LoggedButton& b) { return b.text == text && b.enabled; });
    if (it == buttons.end()) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(it->x, it->y);
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    return true;
  }
  std::vector<std::string> bodies(const std::string& peer) {
    std::vector<std::string> out;
    for (const auto& m : conversation_of(tab().chat, peer).messages) out.push_back(m.body);
    return out;
  }
  // Ann takes the server's proposal @ann_1 in the claim dialog.
  void claim_in_dialog() {
    ASSERT_TRUE(wait_text("Choose your zorvatag"));
    ASSERT_TRUE(wait_text("@ann_1"));
    ASSERT_TRUE(press("@ann_1"));
    ASSERT_TRUE(wait_text("\u2713 Available"));
    ASSERT_TRUE(press("Claim"));
    ASSERT_TRUE(wait_text("You are @ann_1 now"));
  }
  // Bob claims @bob_1 and asks Ann, who accepts on the page.
  void bob_becomes_trusted(Peer& bob) {
    ASSERT_TRUE(bob.run(tag::claim_tag(bob.client, "bob_1", key_text('B'))));
    ASSERT_TRUE(bob.run(tag::request_contact(bob.client, "ann_1")));
    ASSERT_TRUE(wait_until([&] { return contact("bob_1") && contact("bob_1")->state == tag::ContactState::PendingIn; }));
    ASSERT_TRUE(press("Accept"));
    ASSERT_TRUE(wait_until([&] { return contact("bob_1") && contact("bob_1")->state == tag::ContactState::Trusted; }));
  }
  // The picker stand-in answers `file` for files.
  void picker_answers(const fs::path& file) {
    std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\n[ \"$1\" = files ] && echo " << file.string() << "\n";
    fs::permissions(dir_ / "picker.sh", fs::perms::owner_all);
  }
};

TEST_F(ContactsChatNet, RequestAcceptChatAndLocalChatPreferences) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  {
    rt::Runtime r(1);
    auto claimed = r.block_on(tag::claim_tag(tag::new_tag_client(signal_.url()), "ann_1", key_text('A')));
    ASSERT_TRUE(claimed) << tag::tag_error_message(claimed.error());
  }
  Peer bob = peer_for(signal_.url(), idp_.token("u-bob"));
  Peer cy = peer_for(signal_.url(), idp_.token("u-cy"));
  for (auto [p, t] : {std::pair<Peer*, const char*>{&bob, "bob_1"}, {&cy, "cy_1"}}) {
    auto c = p->run(tag::claim_tag(p->client, t, key_text(t[0])));
    ASSERT_TRUE(c) << tag::tag_error_message(c.error());
  }

  // The page learns the claimed tag and the live feed connects.
  open_view(app, View::Contacts);
  ASSERT_TRUE(wait_until([&] { return app.contacts_tab && tab().profile && tab().inbox_online; }))
      << signal_.output();
  EXPECT_EQ(tab().profile->tag, "ann_1");

  // Bob asks: a notification, then the request on the list with Accept.
  {
    auto asked = bob.run(tag::request_contact(bob.client, "ann_1"));
    ASSERT_TRUE(asked) << tag::tag_error_message(asked.error());
  }
  ASSERT_TRUE(wait_until([&] { return has_card("@bob_1 wants to add you as a contact"); }));
  ASSERT_TRUE(wait_until([&] { return contact("bob_1") && contact("bob_1")->state == tag::ContactState::PendingIn; }));
  ASSERT_TRUE(press("Accept"));
  ASSERT_TRUE(wait_until([&] { return contact("bob_1") && contact("bob_1")->state == tag::ContactState::Trusted; }));
  EXPECT_TRUE(tab().inbox_events.empty());

  // Ann asks Cy through the add row (the typed tag is normalised); Cy
  // accepts: a notification.
  tab().add_input = "not a tag!";
  ASSERT_TRUE(press("+"));
  ASSERT_TRUE(tab().add_status);
  EXPECT_TRUE(tab().add_status->second);
  tab().add_input = "@Cy_1";
  ASSERT_TRUE(press("+"));
  ASSERT_TRUE(wait_until([&] { return tab().add_status && !tab().add_status->second; }));
  EXPECT_EQ(tab().add_status->first, "Request sent to @cy_1.");
  ASSERT_TRUE(wait_until([&] { return contact("cy_1") != nullptr; }));
  EXPECT_EQ(contact("cy_1")->state, tag::ContactState::PendingOut);
  ASSERT_TRUE(cy.run(tag::accept_contact(cy.client, "ann_1")));
  ASSERT_TRUE(wait_until([&] { return has_card("@cy_1 accepted your contact request"); }));

  // Bob writes while the chat is closed: a live message and a notification.
  ASSERT_TRUE(bob.run(tag::send_message(bob.client, "ann_1", "hello ann")));
  ASSERT_TRUE(wait_until([&] { return has_card("New message from @bob_1"); }));
  EXPECT_EQ(conversation_of(tab().chat, "bob_1").unread, 1u);

  // Ann opens the chat from the notification's card (its history loads)
  // and answers from the composer.
  {
    const auto card = std::find_if(app.cards.begin(), app.cards.end(),
                                   [](const NotificationCard& c) { return c.title == "New message from @bob_1"; });
    click_card(app, static_cast<std::size_t>(card - app.cards.begin()));
  }
  EXPECT_TRUE(app.show_contacts);
  EXPECT_EQ(tab().chat.selected, "bob_1");
  ASSERT_TRUE(wait_until([&] { return conversation_of(tab().chat, "bob_1").loaded; }));
  EXPECT_EQ(bodies("bob_1"), std::vector<std::string>{"hello ann"});
  conversation_of(tab().chat, "bob_1").composer_text = "  hi bob  ";
  ASSERT_TRUE(press("Send"));
  ASSERT_TRUE(wait_until([&] {
    const auto& m = conversation_of(tab().chat, "bob_1").messages;
    return m.size() == 2 && !m[1].pending;
  }));
  const auto& mine = conversation_of(tab().chat, "bob_1").messages[1];
  EXPECT_FALSE(mine.failed);
  EXPECT_FALSE(mine.id.starts_with("tmp-")) << mine.id;
  auto bob_log = bob.run(tag::list_messages(bob.client, "ann_1", std::nullopt, std::nullopt));
  ASSERT_TRUE(bob_log);
  ASSERT_EQ(bob_log->size(), 2u);
  EXPECT_EQ((*bob_log)[0].body, "hi bob");  // newest first
  EXPECT_FALSE((*bob_log)[0].outgoing);
  // A message into the open chat shows without a notification.
  const std::size_t cards = app.cards.size();
  ASSERT_TRUE(bob.run(tag::send_message(bob.client, "ann_1", "second")));
  ASSERT_TRUE(wait_until([&] { return bodies("bob_1").size() == 3; }));
  EXPECT_EQ(bodies("bob_1")[2], "second");
  EXPECT_EQ(app.cards.size(), cards);

  // Pin, archive, mute from the conversation's menu: each lands in the file.
  ASSERT_TRUE(press("\u22EE"));
  ASSERT_TRUE(press("Pin"));
  EXPECT_TRUE(tag::load_chat_prefs()["bob_1"].pinned);
  ASSERT_TRUE(press("\u22EE"));
  ASSERT_TRUE(press("Archive"));
  {
    auto p = tag::load_chat_prefs()["bob_1"];
    EXPECT_TRUE(p.archived);
    EXPECT_FALSE(p.pinned);
  }
  ASSERT_TRUE(press("\u22EE"));
  ASSERT_TRUE(press("Mute notifications"));
  EXPECT_TRUE(tag::load_chat_prefs()["bob_1"].muted);
  // Muted: a message from Bob while another chat is open raises nothing.
  ASSERT_TRUE(press_containing("@cy_1"));
  const std::size_t before_muted = app.cards.size();
  ASSERT_TRUE(bob.run(tag::send_message(bob.client, "ann_1", "muted one")));
  ASSERT_TRUE(wait_until([&] { return bodies("bob_1").size() == 4; }));
  EXPECT_EQ(app.cards.size(), before_muted);

  // Delete for me only: the confirmation, the checkbox cleared, Delete.
  tab().chat.selected = "bob_1";
  const std::string victim = conversation_of(tab().chat, "bob_1").messages[0].id;
  tab().chat.pending_delete = PendingDelete{"bob_1", victim, 0, true};
  ASSERT_TRUE(press_hovered("Also delete for @bob_1"));
  ASSERT_TRUE(tab().chat.pending_delete);
  EXPECT_FALSE(tab().chat.pending_delete->for_peer);
  ASSERT_TRUE(press("Delete"));
  EXPECT_FALSE(tab().chat.pending_delete);
  {
    auto p = tag::load_chat_prefs()["bob_1"];
    EXPECT_EQ(p.deleted, std::vector<std::string>{victim});
  }
  EXPECT_EQ(bodies("bob_1").front(), "hi bob");
  // Bob still has it: nothing went to the server.
  bob_log = bob.run(tag::list_messages(bob.client, "ann_1", std::nullopt, std::nullopt));
  ASSERT_TRUE(bob_log);
  EXPECT_EQ(bob_log->size(), 4u);

  // Clear history: the marks reach the file; history loaded again stays empty.
  ASSERT_TRUE(press("\u22EE"));
  ASSERT_TRUE(press("Clear history"));
  {
    auto p = tag::load_chat_prefs()["bob_1"];
    EXPECT_GT(p.cleared_ts, 0);
    EXPECT_TRUE(p.archived && p.muted) << "clearing keeps the other marks";
  }
  EXPECT_TRUE(bodies("bob_1").empty());
  start_load_history(tab(), nullptr, "bob_1", std::nullopt);
  ASSERT_TRUE(wait_until([&] { return !conversation_of(tab().chat, "bob_1").loading; }));
  EXPECT_TRUE(bodies("bob_1").empty());
  // A new message after the marks shows.
  std::this_thread::sleep_for(1100ms);  // past the cleared second
  ASSERT_TRUE(bob.run(tag::send_message(bob.client, "ann_1", "after clear")));
  ASSERT_TRUE(wait_until([&] { return bodies("bob_1").size() == 1; }));

  // The daemon's change to another chat survives the page's next save.
  ASSERT_TRUE(tag::update_chat_prefs({{"cy_1", tag::ChatPref{.muted = true}}}));
  ASSERT_TRUE(press("\u22EE"));
  ASSERT_TRUE(press("Unarchive"));
  auto stored = tag::load_chat_prefs();
  EXPECT_FALSE(stored["bob_1"].archived);
  EXPECT_TRUE(stored["cy_1"].muted);
}

// The real program under Xvfb with real input: the chat shows Bob's and
// Ann's messages as bubbles, and a contact request the service refuses is
// told on the page in its own words, with no transfer notice on this page
// or another.
TEST_F(ContactsChatNet, TheWindowShowsTheChatAndARefusedRequestOnThePage) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  {
    rt::Runtime r(1);
    auto claimed = r.block_on(tag::claim_tag(tag::new_tag_client(signal_.url()), "ann_1", key_text('A')));
    ASSERT_TRUE(claimed) << tag::tag_error_message(claimed.error());
  }
  Peer bob = peer_for(signal_.url(), idp_.token("u-bob"));
  ASSERT_TRUE(bob.run(tag::claim_tag(bob.client, "bob_1", key_text('B'))));
  ASSERT_TRUE(bob.run(tag::request_contact(bob.client, "ann_1")));
  open_view(app, View::Contacts);
  ASSERT_TRUE(wait_until([&] { return contact("bob_1") && contact("bob_1")->state == tag::ContactState::PendingIn; }));
  ASSERT_TRUE(press("Accept"));
  ASSERT_TRUE(wait_until([&] { return contact("bob_1") && contact("bob_1")->state == tag::ContactState::Trusted; }));
  ASSERT_TRUE(bob.run(tag::send_message(bob.client, "ann_1", "hello ann, here is a longer line to see how the bubble wraps")));
  ASSERT_TRUE(bob.run(tag::send_message(bob.client, "ann_1", "> hello ann\nand a reply")));

  // Bob's key, pinned and confirmed: the contacts column lists it.
  const std::string pins = (dir_ / "pins.json").string();
  zorva::test::EnvVar pins_path("ZORVA_TAG_PINS_PATH", pins.c_str());
  ASSERT_TRUE(tag::pin_tag_key("bob_1", "BOBKEY", true));

  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  // The signed-in account's profile holds no security level yet: the
  // first-run dialog asks first.
  std::ofstream(dir_ / "script.txt") << "press Continue\nwait 60000 @bob_1\nframes 3\nbuttons list.txt\n"
                                        "wait 60000 and a reply\nframes 3\nbuttons chat.txt\nshot chat.png\n"
                                        "wait 60000 hi bob from ann\nidle 1500\nframes 3\nbuttons own.txt\nshot own.png\n"
                                        "wait 60000 @nobody_9: No such tag.\nframes 3\ntexts refused.txt\nshot refused.png\n"
                                        "idle 300\nclose\n";
  auto o = testing::scripted_gui_options(dir_.path(), "contacts");
  o.env["LANGUAGE"] = "en";
  o.env["ZORVA_OIDC_ISSUER"] = idp_.issuer() + "/";
  o.env["ZORVA_TAG_URL"] = signal_.http_base() + "/tag";
  o.env["ZORVA_TAG_PINS_PATH"] = pins;
  auto p = testing::start_gui_on(x, o);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto list = testing::read_when_written(dir_ / "list.txt");
  ASSERT_TRUE(list) << p.output();
  std::optional<testing::DrawnButton> row;
  for (const auto& b : testing::read_buttons_text(*list))
    if (b.text.find("@bob_1") != std::string::npos) row = b;
  ASSERT_TRUE(row) << *list;
  ASSERT_TRUE(x.click(*win, row->x, row->y));
  const auto chat = testing::read_when_written(dir_ / "chat.txt");
  ASSERT_TRUE(chat) << p.output();
  // Ann's own message, typed into the composer and sent with Enter: her
  // bubble is anchored at the right, Bob's at the left.
  const auto composer = testing::find_button(testing::read_buttons_text(*chat), "field:composer");
  ASSERT_TRUE(composer) << *chat;
  ASSERT_TRUE(x.click(*win, composer->x, composer->y));
  ASSERT_TRUE(testing::type_into(x, *win, "hi bob from ann"));
  // Held a moment, as a hand does.
  ASSERT_TRUE(x.xdotool("keydown Return sleep 0.1 keyup Return"));
  const auto own = testing::read_when_written(dir_ / "own.txt");
  ASSERT_TRUE(own) << p.output();
  const auto mine = testing::find_button(testing::read_buttons_text(*own), "bubble:hi bob from ann");
  const auto bobs = testing::find_button(testing::read_buttons_text(*own), "bubble:and a reply");
  ASSERT_TRUE(mine && bobs) << *own;
  EXPECT_GT(mine->x, bobs->x + 300) << "own messages sit at the right edge\n" << *own;
  EXPECT_GT(mine->y, bobs->y) << "the newest message is last";
  // It reached Bob.
  const auto history = bob.run(tag::list_messages(bob.client, "ann_1", std::nullopt, std::nullopt));
  ASSERT_TRUE(history);
  EXPECT_TRUE(std::any_of(history->begin(), history->end(),
                          [](const tag::ChatMessage& m) { return m.body == "hi bob from ann" && !m.outgoing; }));
  // A request to a tag nobody has: typed into the add row, sent.
  const auto field = testing::find_button(testing::read_buttons_text(*chat), "field:add-contact");
  ASSERT_TRUE(field) << *chat;
  ASSERT_TRUE(x.click(*win, field->x, field->y));
  ASSERT_TRUE(testing::type_into(x, *win, "nobody_9"));
  // The "+" beside the field takes clicks once the field holds a tag.
  const auto plus = testing::find_button(testing::read_buttons_text(*chat), "(disabled) +");
  ASSERT_TRUE(plus) << *chat;
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(x.click(*win, plus->x, plus->y));
  const auto refused = testing::read_when_written(dir_ / "refused.txt");
  ASSERT_TRUE(refused) << p.output();
  EXPECT_EQ(refused->find("Some items weren't transferred"), std::string::npos) << *refused;
  for (const std::string want : {std::string("Known keys"), ui::display_text("\U0001F511 @bob_1"), std::string("verified")})
    EXPECT_NE(refused->find("\n" + want + "\n"), std::string::npos) << want << "\n" << *refused;
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
  for (const char* shot : {"chat.png", "own.png", "refused.png"}) {
    const std::string png = zorva::test::read_file(dir_ / shot);
    EXPECT_TRUE(decode_image({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()})) << shot;
    if (const char* keep = std::getenv("ZORVA_TEST_KEEP_SHOTS"))
      fs::copy_file(dir_ / shot, fs::path(keep) / (std::string("contacts_") + shot), fs::copy_options::overwrite_existing);
  }
}

// The real program under Xvfb with real input, in German and in Russian: a
// contact request to a tag the hub's directory has none of (its answer 404)
// says so in the window's language, and so does a tag address whose server
// answers 404 for the account's own profile (it has no tag service there);
// never the tag client's English "not found".
TEST_F(ContactsChatNet, ATagTheDirectoryHasNoneOfIsSaidInTheWindowsLanguage) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  {
    rt::Runtime r(1);
    auto claimed = r.block_on(tag::claim_tag(tag::new_tag_client(signal_.url()), "ann_1", key_text('A')));
    ASSERT_TRUE(claimed) << tag::tag_error_message(claimed.error());
  }
  struct Case {
    const char* lang;
    const char* no_such_tag;  // the request's line
    const char* no_service;   // the profile's line, behind "✕ "
  };
  const Case cases[] = {
      {"de", "@nobody_9: Diesen Tag gibt es nicht.", "Dieser Server unterstützt keinen Chat."},
      {"ru", "@nobody_9: Такого тега нет.", "Этот сервер не поддерживает чат."},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    testing::XDisplay x;
    ASSERT_TRUE(x.ok()) << x.output();
    const std::string refused = std::string("refused-") + c.lang;
    // The signed-in account's profile holds no security level yet: the
    // first-run dialog asks first, in the window's language.
    std::ofstream(dir_ / "script.txt")
        << (first ? "press " + testing::text_of(testing::catalogue_of(c.lang), "security.continue") + "\n" : std::string())
        << "wait 60000 @ann_1\nframes 3\nbuttons " << refused << "-b.txt\n"
        << "wait 60000 " << c.no_such_tag << "\nframes 3\ntexts " << refused << ".txt\nshot " << refused << ".png\n"
        << "idle 300\nclose\n";
    first = false;
    auto o = testing::scripted_gui_options(dir_.path(), "contacts");
    o.env["LANGUAGE"] = c.lang;
    o.env["ZORVA_OIDC_ISSUER"] = idp_.issuer() + "/";
    o.env["ZORVA_TAG_URL"] = signal_.http_base() + "/tag";
    auto p = testing::start_gui_on(x, o);
    const auto win = x.find_window("zorva");
    ASSERT_TRUE(win) << p.output();
    const auto drawn = testing::read_when_written(dir_ / (refused + "-b.txt"));
    ASSERT_TRUE(drawn) << p.output();
    const auto field = testing::find_button(testing::read_buttons_text(*drawn), "field:add-contact");
    ASSERT_TRUE(field) << *drawn;
    ASSERT_TRUE(x.click(*win, field->x, field->y));
    ASSERT_TRUE(testing::type_into(x, *win, "nobody_9"));
    const auto plus = testing::find_button(testing::read_buttons_text(*drawn), "(disabled) +");
    ASSERT_TRUE(plus) << *drawn;
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(x.click(*win, plus->x, plus->y));
    const auto said = testing::read_when_written(dir_ / (refused + ".txt"));
    ASSERT_TRUE(said) << p.output();
    EXPECT_EQ(said->find("not found"), std::string::npos) << *said;
    ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();

    // A tag address whose server has no such route: 404 for the profile.
    const std::string gate = std::string("gate-") + c.lang;
    std::ofstream(dir_ / "script.txt") << "wait 60000 \u2715 " << c.no_service << "\nframes 3\ntexts " << gate
                                       << ".txt\nshot " << gate << ".png\nidle 300\nclose\n";
    o.env["ZORVA_TAG_URL"] = signal_.http_base() + "/no-tags-here";
    auto q = testing::start_gui_on(x, o);
    ASSERT_EQ(q.wait(90s).value_or(-1), 0) << q.output();
    const std::string shown = zorva::test::read_file(dir_ / (gate + ".txt"));
    EXPECT_EQ(shown.find("not found"), std::string::npos) << shown;
    for (const std::string shot : {refused + ".png", gate + ".png"}) {
      const std::string png = zorva::test::read_file(dir_ / shot);
      EXPECT_TRUE(decode_image({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()})) << shot;
      if (const char* keep = std::getenv("ZORVA_TEST_KEEP_SHOTS"))
        fs::copy_file(dir_ / shot, fs::path(keep) / ("contacts_" + shot), fs::copy_options::overwrite_existing);
    }
  }
}

// Signed out, the page's "Sign in" signs in from where the user is, as every
// other "Sign in" of the window does.
TEST_F(ContactsChatNet, TheSignInGateSignsIn) {
  open_view(app, View::Contacts);
  ASSERT_TRUE(wait_text("Sign in to use contacts and chat."));
  ASSERT_TRUE(press("Sign in"));
  {
    const AccountRecord a = read_shared(app.account);
    EXPECT_TRUE(a.signing_in || a.account_id) << "the button started no sign-in";
  }
  EXPECT_TRUE(app.show_contacts);
  ASSERT_TRUE(wait_until([&] { return !read_shared(app.account).signing_in && read_shared(app.account).account_id; }, 1500));
  if (browser_.joinable()) browser_.join();
  EXPECT_EQ(read_shared(app.account).account_id, "u-ann");
  // The signed-in profile's settings name the default server: this one.
  idle_frames(3);
  app.signal_url = app.prefs.signal = signal_.url();
  EXPECT_TRUE(wait_text("Choose your zorvatag"));
  EXPECT_TRUE(app.show_contacts);
}

// Signed in without a tag, after "Later": the page says a tag comes first,
// and its "Claim" opens the claim dialog again.
TEST_F(ContactsChatNet, TheClaimGateOpensTheClaimDialog) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  open_view(app, View::Contacts);
  ASSERT_TRUE(wait_text("Choose your zorvatag"));
  ASSERT_TRUE(press("Later"));
  ASSERT_TRUE(wait_text("Choose your @tag first \u2014 contacts and chat are tied to it."));
  EXPECT_FALSE(contains(texts, "Choose your zorvatag"));
  ASSERT_TRUE(press("Claim")) << "the gate has no Claim button";
  ASSERT_TRUE(wait_text("Choose your zorvatag", 50));
}

// A tag claimed in the claim dialog opens the page in the next frames, not
// when the page asks the service again.
TEST_F(ContactsChatNet, AClaimInTheDialogOpensThePageAtOnce) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  open_view(app, View::Contacts);
  ASSERT_NO_FATAL_FAILURE(claim_in_dialog());
  ASSERT_TRUE(wait_text("Select a contact to start chatting.", 60)) << testing::joined(texts);
  EXPECT_FALSE(contains(texts, "Choose your @tag first \u2014 contacts and chat are tied to it."));
  EXPECT_TRUE(wait_until([&] { return tab().contacts_listed_at.has_value(); }, 300));
}

// The real program under Xvfb with real input: the claim dialog that opened
// by itself is put off with Escape, the page's "Claim" brings it back, a
// typed name is claimed, and the page opens at once.
TEST_F(ContactsChatNet, TheWindowClaimsFromThePageAndOpensIt) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  // This window leaves the tag alone.
  app.tag_ui.reset();
  app.contacts_tab.reset();
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  std::ofstream(dir_ / "script.txt") << "press Continue\nwait 60000 Choose your zorvatag\nframes 3\nbuttons asked.txt\n"
                                        "idle 60000 " + (dir_ / "escaped").string() + "\nframes 3\n"
                                        "texts gate_texts.txt\nbuttons gate.txt\nshot gate.png\n"
                                        "wait 60000 Choose your zorvatag\nframes 3\nbuttons dialog.txt\n"
                                        "wait 60000 \u2713 Available\nframes 2\nbuttons available.txt\n"
                                        "wait 60000 You are @annd now\nwait 3000 Select a contact to start chatting.\n"
                                        "frames 2\ntexts page.txt\nshot page.png\nidle 300\nclose\n";
  auto o = testing::scripted_gui_options(dir_.path(), "contacts");
  o.env["ZORVA_OIDC_ISSUER"] = idp_.issuer() + "/";
  o.env["ZORVA_TAG_URL"] = signal_.http_base() + "/tag";
  auto p = testing::start_gui_on(x, o);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  ASSERT_TRUE(testing::read_when_written(dir_ / "asked.txt")) << p.output();
  ASSERT_TRUE(x.xdotool("key Escape"));
  std::this_thread::sleep_for(500ms);
  std::ofstream(dir_ / "escaped") << "";
  ASSERT_TRUE(x.wake(*win));
  const auto gate_texts = testing::read_when_written(dir_ / "gate_texts.txt");
  ASSERT_TRUE(gate_texts) << p.output();
  EXPECT_EQ(gate_texts->find("Choose your zorvatag"), std::string::npos) << "Escape put the dialog off\n" << *gate_texts;
  EXPECT_NE(gate_texts->find("Choose your @tag first"), std::string::npos) << *gate_texts;
  const auto gate = testing::buttons_when_written(dir_ / "gate.txt");
  const auto claim = testing::find_button(gate, "Claim");
  ASSERT_TRUE(claim) << p.output() << zorva::test::read_file(dir_ / "gate.txt");
  ASSERT_TRUE(x.click(*win, claim->x, claim->y));
  ASSERT_TRUE(testing::read_when_written(dir_ / "dialog.txt")) << p.output();
  ASSERT_TRUE(testing::type_into(x, *win, "annd"));
  const auto available = testing::buttons_when_written(dir_ / "available.txt");
  const auto claim_tag = testing::find_button(available, "Claim");
  ASSERT_TRUE(claim_tag) << p.output();
  ASSERT_TRUE(x.click(*win, claim_tag->x, claim_tag->y));
  const auto page = testing::read_when_written(dir_ / "page.txt", 30s);
  ASSERT_TRUE(page) << p.output();
  EXPECT_EQ(page->find("Choose your @tag first"), std::string::npos) << *page;
  EXPECT_NE(page->find("\n@tag\n"), std::string::npos) << "the add row shows\n" << *page;
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
  for (const char* shot : {"gate.png", "page.png"}) {
    const std::string png = zorva::test::read_file(dir_ / shot);
    EXPECT_TRUE(decode_image({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()})) << shot;
    if (const char* keep = std::getenv("ZORVA_TEST_KEEP_SHOTS"))
      fs::copy_file(dir_ / shot, fs::path(keep) / (std::string("contacts_claim_") + shot), fs::copy_options::overwrite_existing);
  }
}

// "Send files" in a chat offers exactly the files picked there: what the
// send list held before is not offered, and not sent either.
TEST_F(ContactsChatNet, SendFilesOffersExactlyThePickedFiles) {
  const fs::path earlier = dir_ / "earlier.bin", picked = dir_ / "picked.bin";
  zorva::test::write_file(earlier, std::string(3000, 'e'));
  zorva::test::write_file(picked, std::string(5000, 'p'));
  picker_answers(picked);
  zorva::test::EnvVar picker("ZORVA_PICKER_CMD", (dir_ / "picker.sh").string());

  ASSERT_NO_FATAL_FAILURE(sign_in());
  open_view(app, View::Contacts);
  ASSERT_NO_FATAL_FAILURE(claim_in_dialog());
  Peer bob = peer_for(signal_.url(), idp_.token("u-bob"));
  ASSERT_NO_FATAL_FAILURE(bob_becomes_trusted(bob));

  // A file left in the send list from before.
  spawn_add_files(app, {earlier.string()});
  ASSERT_EQ(send_list_count(app), 1u);
  ASSERT_TRUE(press_containing("@bob_1"));
  ASSERT_TRUE(press("Send files"));
  ASSERT_TRUE(wait_until([&] { return app.tag_ui->sent_offer.has_value(); })) << testing::joined(app.notices);
  EXPECT_EQ(app.tag_ui->sent_offer->total_bytes, 5000u);
  auto offers = bob.run(tag::list_offers(bob.client));
  ASSERT_TRUE(offers) << tag::tag_error_message(offers.error());
  ASSERT_EQ(offers->incoming.size(), 1u);
  std::vector<std::string> files;
  for (const auto& f : offers->incoming[0].files) files.push_back(f.n + " " + std::to_string(f.s));
  EXPECT_EQ(files, std::vector<std::string>{"picked.bin 5000"});
  EXPECT_EQ(offers->incoming[0].total_bytes, 5000u);
  // The session would host only it.
  EXPECT_EQ(send_list_count(app), 1u);
}

// After "Send files" the chat stays on screen with the offer's card, whose
// Cancel withdraws the offer: the other side no longer has it.
TEST_F(ContactsChatNet, SendFilesKeepsTheChatWithItsOfferCard) {
  const fs::path picked = dir_ / "picked.bin";
  zorva::test::write_file(picked, std::string(1500, 'p'));
  picker_answers(picked);
  zorva::test::EnvVar picker("ZORVA_PICKER_CMD", (dir_ / "picker.sh").string());
  ASSERT_NO_FATAL_FAILURE(sign_in());
  open_view(app, View::Contacts);
  ASSERT_NO_FATAL_FAILURE(claim_in_dialog());
  Peer bob = peer_for(signal_.url(), idp_.token("u-bob"));
  ASSERT_NO_FATAL_FAILURE(bob_becomes_trusted(bob));
  ASSERT_TRUE(press_containing("@bob_1"));
  ASSERT_TRUE(press("Send files"));
  ASSERT_TRUE(wait_until([&] { return app.tag_ui->sent_offer.has_value(); })) << testing::joined(app.notices);
  EXPECT_TRUE(app.show_contacts) << "the window left the chat";
  ASSERT_TRUE(wait_text("Outgoing files"));
  EXPECT_TRUE(wait_text("1.5 KB \u2014 waiting for accept"));
  {
    // The card writes the size as the incoming ones do, whatever the
    // storage units setting.
    const std::uint8_t units = storage_units_choice().exchange(2);
    EXPECT_TRUE(wait_text("1.5 KB \u2014 waiting for accept", 5)) << testing::joined(texts);
    storage_units_choice().store(units);
  }
  ASSERT_EQ(bob.run(tag::list_offers(bob.client))->incoming.size(), 1u);
  ASSERT_TRUE(press("Cancel"));
  EXPECT_FALSE(app.tag_ui->sent_offer);
  ASSERT_TRUE(wait_until([&] { return bob.run(tag::list_offers(bob.client))->incoming.empty(); }, 300));
  idle_frames(3);
  EXPECT_FALSE(contains(texts, "Outgoing files"));
}

// Messages that arrived live before the chat was first opened, and Ann's
// own answer written from another of her programs meanwhile: the opened
// chat shows them in the order they were written.
TEST_F(ContactsChatNet, AChatOpenedLateShowsItsMessagesInOrder) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  open_view(app, View::Contacts);
  ASSERT_NO_FATAL_FAILURE(claim_in_dialog());
  Peer bob = peer_for(signal_.url(), idp_.token("u-bob"));
  ASSERT_NO_FATAL_FAILURE(bob_becomes_trusted(bob));
  ASSERT_TRUE(wait_until([&] { return tab().inbox_online; }));

  ASSERT_TRUE(bob.run(tag::send_message(bob.client, "ann_1", "bob one")));
  ASSERT_TRUE(wait_until([&] { return bodies("bob_1").size() == 1; }));
  {
    // Ann's other program: the same stored sign-in.
    rt::Runtime r(1);
    ASSERT_TRUE(r.block_on(tag::send_message(tag::new_tag_client(signal_.url()), "bob_1", "ann two")));
  }
  ASSERT_TRUE(bob.run(tag::send_message(bob.client, "ann_1", "bob three")));
  ASSERT_TRUE(wait_until([&] { return bodies("bob_1").size() == 2; }));
  EXPECT_FALSE(conversation_of(tab().chat, "bob_1").loaded);

  ASSERT_TRUE(press_containing("@bob_1"));
  ASSERT_TRUE(wait_until([&] { return conversation_of(tab().chat, "bob_1").loaded; }));
  EXPECT_EQ(bodies("bob_1"), (std::vector<std::string>{"bob one", "ann two", "bob three"}));
}

// The real program under Xvfb: offer cards under the message list leave
// the composer where it is in a chat without cards, inside the pane.
TEST_F(ContactsChatNet, OfferCardsLeaveTheComposerInThePane) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  open_view(app, View::Contacts);
  ASSERT_NO_FATAL_FAILURE(claim_in_dialog());
  Peer bob = peer_for(signal_.url(), idp_.token("u-bob"));
  ASSERT_NO_FATAL_FAILURE(bob_becomes_trusted(bob));
  Peer cy = peer_for(signal_.url(), idp_.token("u-cy"));
  ASSERT_TRUE(cy.run(tag::claim_tag(cy.client, "cy_1", key_text('C'))));
  ASSERT_TRUE(cy.run(tag::request_contact(cy.client, "ann_1")));
  ASSERT_TRUE(wait_until([&] { return contact("cy_1") && contact("cy_1")->state == tag::ContactState::PendingIn; }));
  ASSERT_TRUE(press("Accept"));
  ASSERT_TRUE(wait_until([&] { return contact("cy_1") && contact("cy_1")->state == tag::ContactState::Trusted; }));
  // This window steps aside: the program's inbox gets the offers.
  app.tag_ui.reset();
  app.contacts_tab.reset();
  for (const char* name : {"f1.bin", "f2.bin"})
    ASSERT_TRUE(bob.run(tag::create_offer(bob.client, "ann_1", {{name, 1500}}, 1500)));
  // The account's settings: this server (its inbox), no first-run question.
  fs::create_directories(dir_ / "cfg" / "users" / "u-ann");
  std::ofstream(dir_ / "cfg" / "users" / "u-ann" / "gui_settings.json")
      << R"({"security_profile": "standard", "tag_enabled": true, "signal": ")" << signal_.url() << "\"}";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  std::ofstream(dir_ / "script.txt") << "wait 60000 @cy_1\nframes 3\nbuttons list.txt\n"
                                        "wait 60000 Select a contact\nidle 60000 " + (dir_ / "cy").string() + "\n"
                                        "wait 60000 Message\u2026\nframes 5\nbuttons plain.txt\n"
                                        "idle 60000 " + (dir_ / "bob").string() + "\n"
                                        "wait 60000 f2.bin\nframes 5\nbuttons cards.txt\nshot cards.png\nidle 300\nclose\n";
  auto o = testing::scripted_gui_options(dir_.path(), "contacts");
  o.env["ZORVA_OIDC_ISSUER"] = idp_.issuer() + "/";
  o.env["ZORVA_TAG_URL"] = signal_.http_base() + "/tag";
  auto p = testing::start_gui_on(x, o);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto list = testing::buttons_when_written(dir_ / "list.txt");
  std::optional<testing::DrawnButton> cy_row, bob_row;
  for (const auto& b : list) {
    if (b.text.find("@cy_1") != std::string::npos) cy_row = b;
    if (b.text.find("@bob_1") != std::string::npos) bob_row = b;
  }
  ASSERT_TRUE(cy_row && bob_row) << p.output();
  ASSERT_TRUE(x.click(*win, cy_row->x, cy_row->y));
  std::ofstream(dir_ / "cy") << "";
  const auto plain = testing::find_button(testing::buttons_when_written(dir_ / "plain.txt"), "field:composer");
  ASSERT_TRUE(plain) << p.output();
  ASSERT_TRUE(x.click(*win, bob_row->x, bob_row->y));
  std::ofstream(dir_ / "bob") << "";
  const auto with_cards = testing::find_button(testing::buttons_when_written(dir_ / "cards.txt"), "field:composer");
  ASSERT_TRUE(with_cards) << p.output();
  EXPECT_NEAR(with_cards->y, plain->y, 1) << "the composer moved down under two cards";
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
  if (const char* keep = std::getenv("ZORVA_TEST_KEEP_SHOTS"))
    fs::copy_file(dir_ / "cards.png", fs::path(keep) / "contacts_cards.png", fs::copy_options::overwrite_existing);
}

// The real program under Xvfb with real keys: messages typed one after
// another, each sent with Enter, all reach the contact, in order; the field
// keeps the keyboard after each Enter.
TEST_F(ContactsChatNet, EnterSendsAndTheComposerKeepsTheKeyboard) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  open_view(app, View::Contacts);
  ASSERT_NO_FATAL_FAILURE(claim_in_dialog());
  Peer bob = peer_for(signal_.url(), idp_.token("u-bob"));
  ASSERT_NO_FATAL_FAILURE(bob_becomes_trusted(bob));
  app.tag_ui.reset();
  app.contacts_tab.reset();
  fs::create_directories(dir_ / "cfg" / "users" / "u-ann");
  std::ofstream(dir_ / "cfg" / "users" / "u-ann" / "gui_settings.json")
      << R"({"security_profile": "standard", "tag_enabled": true, "signal": ")" << signal_.url() << "\"}";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  std::ofstream(dir_ / "script.txt") << "wait 60000 @bob_1\nframes 3\nbuttons list.txt\n"
                                        "wait 60000 Message\u2026\nframes 3\nbuttons chat.txt\n"
                                        "idle 60000 " + (dir_ / "typed").string() + "\nframes 3\ntexts typed.txt\n"
                                        "idle 300\nclose\n";
  auto o = testing::scripted_gui_options(dir_.path(), "contacts");
  o.env["ZORVA_OIDC_ISSUER"] = idp_.issuer() + "/";
  o.env["ZORVA_TAG_URL"] = signal_.http_base() + "/tag";
  auto p = testing::start_gui_on(x, o);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  std::optional<testing::DrawnButton> row;
  for (const auto& b : testing::buttons_when_written(dir_ / "list.txt"))
    if (b.text.find("@bob_1") != std::string::npos) row = b;
  ASSERT_TRUE(row) << p.output();
  ASSERT_TRUE(x.click(*win, row->x, row->y));
  const auto composer = testing::find_button(testing::buttons_when_written(dir_ / "chat.txt"), "field:composer");
  ASSERT_TRUE(composer) << p.output();
  ASSERT_TRUE(x.click(*win, composer->x, composer->y));
  for (const char* word : {"one", "two", "three"}) {
    ASSERT_TRUE(testing::type_into(x, *win, word));
    ASSERT_TRUE(x.xdotool("key Return"));
  }
  std::this_thread::sleep_for(1500ms);
  std::ofstream(dir_ / "typed") << "";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_TRUE(testing::read_when_written(dir_ / "typed.txt")) << p.output();
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
  auto history = bob.run(tag::list_messages(bob.client, "ann_1", std::nullopt, std::nullopt));
  ASSERT_TRUE(history);
  std::vector<std::string> got;
  for (auto it = history->rbegin(); it != history->rend(); ++it) got.push_back(it->body);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
}

// Bob also signs in from `zorva` on this machine (the device flow).
OidcProvider::Options provider_options_with_bob() {
  OidcProvider::Options o = provider_options();
  o.users.push_back({"u-bob", "Bob", "bob@example.test", "free"});
  return o;
}

class ContactsChatCliNet : public ContactsChatNet {
 protected:
  ContactsChatCliNet() : ContactsChatNet(provider_options_with_bob()) {}
  std::map<std::string, std::string> bob_env() const {
    return {{"ZORVA_CONFIG_ROOT", (dir_ / "bob").string()},
            {"HOME", (dir_ / "bob").string()},
            {"DBUS_SESSION_BUS_ADDRESS", ""},
            {"XDG_RUNTIME_DIR", ""},
            {"ZORVA_OIDC_ISSUER", idp_.issuer()},
            {"ZORVA_TAG_URL", signal_.http_base() + "/tag"},
            {"ZORVA_TAG_PINS_PATH", (dir_ / "bob-pins.json").string()},
            {"BROWSER", "true"},
            {"ZORVA_NAT64_DISCOVERY", "off"},
            {"ZORVA_ADVERTISE_IP", "127.0.0.1"},
            {"ZORVA_STUN_URL", "stun:127.0.0.1:" + std::to_string(zorva::test::free_udp_port())}};
  }
  zorva::test::Process bob_cli(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const {
    args.insert(args.begin(), zorva::test::program("zorva").string());
    zorva::test::Process::Options o;
    o.env = bob_env();
    o.stdin_data = std::move(input);
    return zorva::test::Process::spawn(args, o);
  }
  void bob_signs_in() {
    auto p = bob_cli({"login", "--device"});
    auto uri = p.wait_for_line("  http", 90s);
    auto code = p.wait_for_line("and enter the code:  ", 30s);
    ASSERT_TRUE(uri && code) << p.output();
    zorva::test::OidcBrowser().approve_device(uri->substr(2), code->substr(21), "u-bob");
    ASSERT_EQ(p.wait(120s), std::optional<int>(0)) << p.output();
  }
  void card_during_a_real_transfer(const testing::WindowScreen& screen);
};

// The real program under Xvfb with real input, at the least window in
// Russian and the default one in English: while the files picked with the
// chat's "Send files" go to Bob (the offer accepted on his side, received
// by `zorva recv` in the offer's room, held back by the speed limit), the
// chat shows its transfer card with "Open activity", its rate ("—" until
// known) and the progress bar inside the card, and its header says Bob is
// online.
void ContactsChatCliNet::card_during_a_real_transfer(const testing::WindowScreen& screen) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  open_view(app, View::Contacts);
  ASSERT_NO_FATAL_FAILURE(claim_in_dialog());
  Peer bob = peer_for(signal_.url(), idp_.token("u-bob"));
  ASSERT_NO_FATAL_FAILURE(bob_becomes_trusted(bob));
  ASSERT_NO_FATAL_FAILURE(bob_signs_in());
  // This window steps aside: the program offers and sends.
  app.tag_ui.reset();
  app.contacts_tab.reset();
  const fs::path big = dir_ / "big.bin";
  {
    std::string data(6 << 20, '\0');
    std::mt19937 gen(7);
    for (char& c : data) c = static_cast<char>(gen());
    zorva::test::write_file(big, data);
  }
  picker_answers(big);
  const fs::path account = dir_ / "cfg" / "users" / "u-ann";
  fs::create_directories(account);
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  {
    const auto cat = testing::catalogue_of(screen.lang);
    const fs::path run = dir_ / screen.name();
    fs::create_directories(run);
    // One megabit a second: the file takes about a minute.
    std::ofstream(account / "gui_settings.json")
        << R"({"security_profile": "standard", "tag_enabled": true, "show_start_page": false, "bandwidth_mbps": 1, "language": ")"
        << screen.lang << R"(", "signal": ")" << signal_.url() << "\"}";
    testing::place_window(dir_.path(), screen.width, screen.height);
    const std::string at = run.string() + "/";
    std::ofstream(dir_ / "script.txt")
        << "wait 60000 @bob_1\nframes 3\nbuttons " << at << "list.txt\n"
        << "idle 60000 " << at << "chat\nframes 5\nbuttons " << at << "chat.txt\n"
        << "wait 120000 " << testing::text_of(cat, "sas.title") << "\nframes 3\nbuttons " << at << "sas.txt\n"
        << "idle 120000 " << at << "receiving\nframes 3\nbuttons " << at << "nav.txt\n"
        << "idle 60000 " << at << "contacts\nframes 3\nbuttons " << at << "list2.txt\n"
        << "wait 60000 " << testing::text_of(cat, "chat.transfer_active") << "\nframes 3\ncuts " << at
        << "cut.txt\nbuttons " << at << "card.txt\ntexts " << at << "card-texts.txt\nshot " << at
        << "card.png\nidle 120000 " << at << "end\n";
    auto o = testing::scripted_gui_options(dir_.path(), "contacts");
    o.env["LANGUAGE"] = screen.lang;
    o.env["ZORVA_OIDC_ISSUER"] = idp_.issuer() + "/";
    o.env["ZORVA_TAG_URL"] = signal_.http_base() + "/tag";
    o.env["ZORVA_NAT64_DISCOVERY"] = "off";
    o.env["ZORVA_STUN_URL"] = "stun:127.0.0.1:" + std::to_string(zorva::test::free_udp_port());
    auto p = testing::start_gui_on(x, o, 280);
    const auto win = x.find_window("zorva");
    ASSERT_TRUE(win) << p.output();
    auto bob_row = [&](const fs::path& file) {
      std::optional<testing::DrawnButton> row;
      for (const auto& b : testing::buttons_when_written(file))
        if (b.text.find("@bob_1") != std::string::npos && !row) row = b;
      return row;
    };
    const auto row = bob_row(run / "list.txt");
    ASSERT_TRUE(row) << p.output();
    ASSERT_TRUE(x.click(*win, row->x, row->y));
    std::ofstream(run / "chat") << "";
    ASSERT_TRUE(x.wake(*win));
    const auto attach = testing::find_button(testing::buttons_when_written(run / "chat.txt"), testing::text_of(cat, "chat.attach"));
    ASSERT_TRUE(attach) << p.output() << zorva::test::read_file(run / "chat.txt");
    ASSERT_TRUE(x.click(*win, attach->x, attach->y));

    // Bob accepts the offer from `zorva` and receives it.
    std::optional<std::string> id;
    for (int i = 0; i < 600 && !id; ++i) {
      auto offers = bob.run(tag::list_offers(bob.client));
      if (offers && !offers->incoming.empty()) id = offers->incoming.front().id;
      if (!id) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(id) << p.output();
    auto recv = bob_cli({"tag", "--signal", signal_.url(), "offers", "accept", *id, "--out", (run / "got").string()}, "y\n");
    // The codes match on the window too; the first bytes arrive.
    const auto sas = testing::find_button(testing::buttons_when_written(run / "sas.txt"), testing::text_of(cat, "sas.accept"));
    ASSERT_TRUE(sas) << p.output() << recv.output();
    ASSERT_TRUE(x.click(*win, sas->x, sas->y));
    const auto arriving = [&] {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(run / "got", ec))
        if (e.is_regular_file(ec) && e.file_size(ec) > 0) return true;
      return false;
    };
    for (int i = 0; i < 1200 && !arriving() && !recv.wait(0ms); ++i) std::this_thread::sleep_for(100ms);
    if (!arriving()) {
      recv.drain();
      FAIL() << recv.output();
    }
    std::ofstream(run / "receiving") << "";
    ASSERT_TRUE(x.wake(*win));
    // Back to the chat while the file goes.
    const auto nav = testing::find_button(testing::buttons_when_written(run / "nav.txt"), testing::text_of(cat, "nav.contacts"));
    ASSERT_TRUE(nav) << p.output() << zorva::test::read_file(run / "nav.txt");
    ASSERT_TRUE(x.click(*win, nav->x, nav->y));
    std::this_thread::sleep_for(300ms);
    std::ofstream(run / "contacts") << "";
    ASSERT_TRUE(x.wake(*win));
    const auto again = bob_row(run / "list2.txt");
    ASSERT_TRUE(again) << p.output();
    ASSERT_TRUE(x.click(*win, again->x, again->y));

    const auto card = testing::buttons_when_written(run / "card.txt");
    EXPECT_TRUE(testing::find_button(card, testing::text_of(cat, "activity.open"))) << zorva::test::read_file(run / "card.txt");
    const auto cuts = testing::cut_lines(run / "cut.txt");
    EXPECT_TRUE(cuts.empty()) << "drawn past its container (x0 y0 x1 y1 edge text):\n" << testing::joined_lines(cuts);
    // Bob takes the files: the chat's header says he is there.
    const auto texts = testing::read_lines(run / "card-texts.txt");
    const auto drawn = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
    EXPECT_TRUE(drawn(testing::text_of(cat, "chat.online"))) << testing::joined_lines(texts);
    EXPECT_FALSE(drawn(testing::text_of(cat, "chat.offline"))) << testing::joined_lines(texts);
    // The card's rate, drawn after its title: "—" until the meter knows one,
    // never "0 Mbps" while the bytes go.
    const auto title = std::find(texts.begin(), texts.end(), testing::text_of(cat, "chat.transfer_active"));
    const std::string rate = title != texts.end() && title + 1 != texts.end() ? title[1] : std::string();
    EXPECT_TRUE(rate == "\u2014" || (rate.ends_with(" Mbps") && !rate.starts_with("0 ")))
        << rate << "\n" << testing::joined_lines(texts);
    EXPECT_FALSE(recv.wait(0ms).has_value()) << "the transfer was over before the look\n" << recv.output();
    if (const char* keep = std::getenv("ZORVA_TEST_KEEP_SHOTS"))
      fs::copy_file(run / "card.png", fs::path(keep) / ("contacts_transfer_" + screen.name() + ".png"),
                    fs::copy_options::overwrite_existing);
    recv.kill();
    p.kill();
    recv.wait(10s);
    p.wait(10s);
  }
}


TEST_F(ContactsChatCliNet, TheChatTransferCardKeepsItsControlsInsideDuringARealTransferInRussianAt900) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  card_during_a_real_transfer(testing::fit_screens().at(0));
}

TEST_F(ContactsChatCliNet, TheChatTransferCardKeepsItsControlsInsideDuringARealTransferInEnglishAt1280) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  card_during_a_real_transfer(testing::fit_screens().at(1));
}

}  // namespace
}  // namespace zorva::gui
