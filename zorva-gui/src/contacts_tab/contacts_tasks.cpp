#include "contacts_tab/contacts_tasks.hpp"

#include "i18n/i18n.hpp"
#include "i18n/net_failure_text.hpp"
#include "main/app_logic.hpp"
#include "tag_ui/tag_state.hpp"

#include <zorva/core/rt.hpp>
#include <zorva/signal/client.hpp>
#include <zorva/tag/api.hpp>

#include <algorithm>
#include <iostream>
#include <thread>

namespace zorva::gui {

using Chan = std::shared_ptr<ChatChannel>;
using Paint = std::shared_ptr<Repainter>;

ContactsTab::ContactsTab() : chat(load_gui_chat_prefs()) {}

ContactsTab::~ContactsTab() {
  // A request already on the tag client's HTTP thread ends at once and
  // completes first. The runtime stays until every task ended, so that no
  // completion reaches a gone runtime.
  ending->store(true);
  work.wait_and_release();
}

namespace {

void repaint(const Paint& p) {
  if (p) p->request_repaint();
}

rt::Task spawn_counted(ContactsTab& tab, rt::Awaitable<void> job) { return tab.work.spawn(std::move(job)); }

void detached(ContactsTab& tab, rt::Awaitable<void> job) { spawn_counted(tab, std::move(job)).detach(); }

// ---------------------------------------------------------------- tasks

rt::Awaitable<void> profile_task(tag::TagClient c, Chan tx, Paint p, std::uint64_t gen) {
  auto call = tag::get_tag_me(std::move(c));
  auto r = co_await std::move(call);
  tx->send(cmsg::Profile{gen, std::move(r)});
  repaint(p);
}

rt::Awaitable<void> list_contacts_task(tag::TagClient c, Chan tx, Paint p, std::uint64_t gen) {
  auto call = tag::list_contacts(std::move(c));
  auto r = co_await std::move(call);
  tx->send(cmsg::Contacts{gen, std::move(r)});
  repaint(p);
}

rt::Awaitable<void> contact_action_task(tag::TagClient c, Chan tx, Paint p, std::uint64_t gen, ContactOp op,
                                        std::string peer) {
  auto call = op == ContactOp::Request  ? tag::request_contact(std::move(c), peer)
              : op == ContactOp::Accept ? tag::accept_contact(std::move(c), peer)
              : op == ContactOp::Decline ? tag::decline_contact(std::move(c), peer)
                                         : tag::remove_contact(std::move(c), peer);
  auto r = co_await std::move(call);
  tx->send(cmsg::ContactAction{gen, std::move(peer), std::move(r), op == ContactOp::Request});
  repaint(p);
}

rt::Awaitable<void> send_message_task(tag::TagClient c, Chan tx, Paint p, std::uint64_t gen, std::string peer,
                                      std::string local_id, std::string body) {
  auto call = tag::send_message(std::move(c), peer, std::move(body));
  auto r = co_await std::move(call);
  tx->send(cmsg::MessageSent{gen, std::move(peer), std::move(local_id), std::move(r)});
  repaint(p);
}

rt::Awaitable<void> load_messages_task(tag::TagClient c, Chan tx, Paint p, std::uint64_t gen, std::string peer,
                                       std::optional<std::int64_t> before) {
  auto call = tag::list_messages(std::move(c), peer, before, std::nullopt);
  auto r = co_await std::move(call);
  tx->send(cmsg::MessageHistory{gen, std::move(peer), before.value_or(0), std::move(r)});
  repaint(p);
}

rt::Awaitable<void> delete_message_task(tag::TagClient c, Chan tx, Paint p, std::uint64_t gen, std::string peer,
                                        std::string id) {
  auto call = tag::delete_message(std::move(c), std::move(id));
  auto r = co_await std::move(call);
  tx->send(cmsg::MessageDeleted{gen, std::move(peer), std::move(r)});
  repaint(p);
}

// The live feed: one subscription at a time, again after a pause when it
// ends, until the generation moves on.
}  // namespace

tag::TagClient contacts_tag_client(ContactsTab& tab, const std::string& signal_url) {
  if (!tab.client || tab.client_key != signal_url) {
    tag::TagClientOptions options;
    options.abort = tab.ending;
    tab.client = tag::new_tag_client(signal_url, std::move(options));
    tab.client_key = signal_url;
  }
  return *tab.client;
}

void start_profile_fetch(ContactsTab& tab, Paint p, SteadyTime now) {
  tab.profile_loading = true;
  tab.profile_started_at = now;
  detached(tab, profile_task(contacts_tag_client(tab, tab.signal_url), tab.channel, std::move(p), tab.generation));
}

void retry_contacts(ContactsTab& tab, Paint p, SteadyTime now) {
  if (!tab.profile_loading && !(tab.profile && tab.profile->claimed && tab.profile->tag))
    start_profile_fetch(tab, std::move(p), now);
  tab.contacts_listed_at.reset();
}

void start_list_contacts(ContactsTab& tab, Paint p) {
  tab.contacts_loading = true;
  if (auto pins = tag::load_pins())
    tab.pinned_keys = tag::ordered_pins(*pins);
  else
    tab.pinned_keys.clear();
  detached(tab, list_contacts_task(contacts_tag_client(tab, tab.signal_url), tab.channel, std::move(p), tab.generation));
}

void start_contact_action(ContactsTab& tab, Paint p, ContactOp op, std::string peer) {
  detached(tab, contact_action_task(contacts_tag_client(tab, tab.signal_url), tab.channel, std::move(p), tab.generation,
                                    op, std::move(peer)));
}

void start_send_message(ContactsTab& tab, Paint p, std::string peer, std::string local_id, std::string body) {
  detached(tab, send_message_task(contacts_tag_client(tab, tab.signal_url), tab.channel, std::move(p), tab.generation,
                                  std::move(peer), std::move(local_id), std::move(body)));
}

void start_load_history(ContactsTab& tab, Paint p, std::string peer, std::optional<std::int64_t> before) {
  conversation_of(tab.chat, peer).loading = true;
  detached(tab, load_messages_task(contacts_tag_client(tab, tab.signal_url), tab.channel, std::move(p), tab.generation,
                                   std::move(peer), before));
}

void start_delete_message(ContactsTab& tab, Paint p, std::string peer, std::string id) {
  detached(tab, delete_message_task(contacts_tag_client(tab, tab.signal_url), tab.channel, std::move(p), tab.generation,
                                    std::move(peer), std::move(id)));
}

void take_live_feed(ContactsTab& tab, const std::vector<signal::TagEvent>& events, bool online,
                    const std::optional<std::vector<std::string>>& caps) {
  if (online && (!tab.inbox_online || tab.server_caps != caps))
    tab.channel->send(cmsg::ServerCaps{tab.generation, caps.value_or(std::vector<std::string>{})});
  for (const auto& ev : events) tab.channel->send(cmsg::Event{tab.generation, ev});
  if (!online && tab.inbox_online) tab.channel->send(cmsg::InboxClosed{tab.generation});
}

void stop_inbox(ContactsTab& tab) {
  ++tab.generation;
  tab.inbox_events.clear();
  tab.inbox_online = false;
  // Requests of the old generation are dropped with their results.
  tab.profile_loading = false;
  tab.contacts_loading = false;
}

void open_chat_of_card(ContactsTab& tab, const std::string& peer, Paint p) {
  if (peer.empty()) return;
  if (open_chat(tab.chat, peer)) start_load_history(tab, std::move(p), peer, std::nullopt);
}

// ---------------------------------------------------------------- the drain

namespace {

std::string at(const std::string& tag) { return "@" + tag; }

// A failure of a call about one tag (a contact, a chat): a tag the service
// has none of said in the window's words.
LocalText tag_call_failure(const tag::TagError& e) {
  if (e.kind == tag::TagError::Kind::NotFound) return LocalText::of("contacts.not_found");
  return net_failure_text(e);
}

// A failure of the account's own profile or contact list: an address that
// has no such route answers 404, which says that its server offers no
// tags and chat, as the daemon's page says it.
LocalText tag_service_failure(const tag::TagError& e) {
  if (e.kind == tag::TagError::Kind::NotFound) return LocalText::of("chat.unsupported");
  return net_failure_text(e);
}

void apply_event(ContactsTab& tab, const signal::TagEvent& ev, bool chat_in_view, ChatOutputs& out) {
  if (ev.kind == "contactRequest") {
    const bool listed = std::any_of(tab.inbox_events.begin(), tab.inbox_events.end(),
                                    [&](const signal::TagEvent& e) { return e.from == ev.from; });
    if (listed) return;
    tab.inbox_events.push_back(ev);
    // The list shows the request once it is fetched again.
    tab.contacts_listed_at.reset();
    if (!ev.replay)
      out.notifications.push_back({LocalText::of("chat.contact_request_notif", {{"tag", at(ev.from)}}), {}, ev.from});
  } else if (ev.kind == "contactAccepted") {
    tab.contacts_listed_at.reset();
    if (!ev.replay)
      out.notifications.push_back({LocalText::of("chat.contact_accepted_notif", {{"tag", at(ev.from)}}), {}, ev.from});
  } else if (ev.kind == "message") {
    const bool open = chat_in_view && tab.chat.selected == ev.from;
    if (!apply_live_message(tab.chat, ev, open)) return;
    if (!open && !chat_pref(tab.chat, ev.from).muted && !ev.replay)
      out.notifications.push_back(
          {LocalText::of("chat.message_notif", {{"tag", at(ev.from)}}), message_snippet(ev.body, 120), ev.from});
  } else if (ev.kind == "messageDeleted") {
    apply_message_deleted(tab.chat, ev, tab.write_prefs);
  }
  // Offers and the rest belong to the transfer pages.
}

}  // namespace

ChatOutputs drain_contacts(ContactsTab& tab, SteadyTime now, bool chat_in_view) {
  ChatOutputs out;
  for (auto& m : tab.channel->take_all()) {
    const std::uint64_t gen = std::visit([](const auto& v) { return v.gen; }, m);
    if (gen != tab.generation) continue;
    if (auto* r = std::get_if<cmsg::Profile>(&m)) {
      tab.profile_loading = false;
      if (r->result) {
        tab.profile = std::move(*r->result);
        tab.profile_error.reset();
      } else {
        // A server without the tag service, one that refuses it or one out
        // of reach: the page says so and the fetch is made again later (the
        // hub may be set up or come back meanwhile).
        tab.profile_error = tag_service_failure(r->result.error());
        std::cerr << "[tag] profile fetch failed: " << tag::tag_error_message(r->result.error()) << "\n";
        // The pause before the next fetch counts from this answer: a hub
        // that kept the request waiting is not asked again at once, and
        // Retry stays the user's meanwhile.
        tab.profile_started_at = now;
      }
    } else if (auto* r = std::get_if<cmsg::Contacts>(&m)) {
      tab.contacts_loading = false;
      tab.contacts_listed_at = now;
      if (r->result) {
        tab.contacts = std::move(*r->result);
        tab.contacts_loaded = true;
        tab.contacts_error.reset();
        settle_add_status(tab);
      } else {
        tab.contacts_error = tag_service_failure(r->result.error());
        std::cerr << "[tag] contacts fetch failed: " << tag::tag_error_message(r->result.error()) << "\n";
      }
    } else if (auto* r = std::get_if<cmsg::ContactAction>(&m)) {
      // The add row's request is confirmed once the service took it; a
      // refusal is one of the page's errors, in the service's own words,
      // and the row's line then says nothing of it.
      const bool asked_here = r->request && tab.add_asked == r->tag;
      if (asked_here) tab.add_asked.reset();
      if (r->result) {
        tab.contacts_listed_at.reset();
        std::erase_if(tab.inbox_events,
                      [&](const signal::TagEvent& e) { return e.kind == "contactRequest" && e.from == r->tag; });
        if (asked_here) {
          tab.add_status = std::pair{LocalText::of("chat.add_sent", {{"tag", at(r->tag)}}), false};
          tab.add_sent_to = r->tag;
          tab.add_sent_listed = false;
        }
      } else {
        tab.errors.push_back(LocalText::joined({LocalText(at(r->tag) + ": "), tag_call_failure(r->result.error())}));
      }
    } else if (auto* r = std::get_if<cmsg::MessageSent>(&m)) {
      std::optional<tag::SentMessage> sent;
      if (r->result) sent = *r->result;
      apply_message_sent(tab.chat, r->peer, r->local_id, sent);
      if (!r->result)
        tab.errors.push_back(LocalText::of("chat.send_failed", {{"err", tag_call_failure(r->result.error())}}));
    } else if (auto* r = std::get_if<cmsg::MessageHistory>(&m)) {
      if (r->result) {
        apply_history(tab.chat, r->peer, r->before, *r->result, tab.timing.history_page);
      } else {
        conversation_of(tab.chat, r->peer).loading = false;
        tab.errors.push_back(tag_call_failure(r->result.error()));
      }
    } else if (auto* r = std::get_if<cmsg::MessageDeleted>(&m)) {
      if (!r->result)
        tab.errors.push_back(LocalText::of("chat.delete_failed", {{"err", net_failure_text(r->result.error())}}));
    } else if (auto* r = std::get_if<cmsg::ServerCaps>(&m)) {
      tab.inbox_online = true;
      tab.server_caps = std::move(r->caps);
    } else if (auto* r = std::get_if<cmsg::Event>(&m)) {
      apply_event(tab, r->event, chat_in_view, out);
    } else if (std::holds_alternative<cmsg::InboxClosed>(m)) {
      tab.inbox_online = false;
    }
  }
  return out;
}

// ---------------------------------------------------------------- the frame

void reset_contacts_account(ContactsTab& tab, std::optional<std::string> account, std::string signal_url) {
  stop_inbox(tab);
  tab.account = std::move(account);
  tab.signal_url = std::move(signal_url);
  tab.profile.reset();
  tab.profile_started_at.reset();
  tab.profile_error.reset();
  tab.contacts_error.reset();
  tab.contacts.clear();
  tab.contacts_loaded = false;
  tab.pinned_keys.clear();
  tab.contacts_listed_at.reset();
  tab.server_caps.reset();
  tab.chat = load_gui_chat_prefs();
  tab.add_input.clear();
  tab.add_asked.reset();
  tab.add_status.reset();
  tab.add_sent_to.reset();
  tab.add_sent_listed = false;
  tab.errors.clear();
}

void settle_add_status(ContactsTab& tab) {
  if (!tab.add_sent_to) return;
  const auto it = std::find_if(tab.contacts.begin(), tab.contacts.end(),
                               [&](const tag::Contact& c) { return c.tag == *tab.add_sent_to; });
  if (it != tab.contacts.end() && it->state == tag::ContactState::PendingOut) {
    tab.add_sent_listed = true;
    return;
  }
  if (it == tab.contacts.end() && !tab.add_sent_listed) return;
  tab.add_status.reset();
  tab.add_sent_to.reset();
  tab.add_sent_listed = false;
}

void contacts_frame_update(GuiApp& app) {
  const std::optional<std::string> account = read_shared(app.account).account_id;
  const std::string url = app.signal_url.empty() ? app.prefs.signal : app.signal_url;
  if (!app.contacts_tab) {
    if (!account) return;
    app.contacts_tab = std::make_shared<ContactsTab>();
  }
  ContactsTab& tab = *app.contacts_tab;
  const Paint paint = app.platform.repainter;

  // A change of account or server: everything of the old one goes; its
  // running tasks' results are dropped by their generation.
  if (tab.account != account || tab.signal_url != url) {
    reset_contacts_account(tab, account, url);
    tab.prefs_key = {app.settings_key_held, app.settings_key_version};
  }
  // The profile was unlocked (or its key changed): a sealed file reads now.
  if (const std::pair key{app.settings_key_held, app.settings_key_version}; key != tab.prefs_key) {
    tab.prefs_key = key;
    tab.chat.prefs = tag::load_chat_prefs();
  }
  if (!account) return;

  const SteadyTime now = app.env.now;
  const bool page_open = app.show_contacts;
  // The profile: until it names a tag, again after a pause (a claim made
  // elsewhere shows up).
  const bool claimed = tab.profile && tab.profile->claimed && tab.profile->tag;
  if (!tab.profile_loading && !claimed &&
      (!tab.profile_started_at || now - *tab.profile_started_at >= tab.timing.profile_retry))
    start_profile_fetch(tab, paint, now);

  // The live feed: the tag feature's subscription, while it runs.
  if (app.tag_ui) take_live_feed(tab, app.tag_ui->live_events, app.tag_ui->inbox_online, app.tag_ui->server_caps);

  ChatOutputs out = drain_contacts(tab, now, page_open && app.env.focused);
  for (auto& n : out.notifications) notify(app, std::move(n.title), std::move(n.body), CardOpenChat{n.peer});
  // A tag claimed in this window (the claim dialog) counts from this frame
  // on: the page does not wait for its next look at the profile, and an
  // answer that left before the claim does not take it back.
  if (const tag_ui::TagUiState* t = app.tag_ui.get();
      t && t->account_key == account && t->claimed_tag && !(tab.profile && tab.profile->claimed && tab.profile->tag))
    tab.profile = tag::TagProfile{true, t->claimed_tag, t->key_published, t->service_enabled};
  const bool listed = tab.profile && tab.profile->claimed && tab.profile->tag;

  // The contact list, when due; the loop sleeps until input, so the frame
  // that refreshes is asked for.
  if (listed && !tab.contacts_loading) {
    const auto age = page_open ? tab.timing.refresh_open : tab.timing.refresh_hidden;
    if (!tab.contacts_listed_at || now - *tab.contacts_listed_at >= age) {
      start_list_contacts(tab, paint);
    } else if (paint) {
      paint->request_repaint_after(
          std::chrono::duration_cast<Millis>(*tab.contacts_listed_at + age - now) + Millis(1));
    }
  } else if (!listed && !tab.profile_loading && tab.profile_started_at && paint) {
    paint->request_repaint_after(
        std::chrono::duration_cast<Millis>(*tab.profile_started_at + tab.timing.profile_retry - now) + Millis(1));
  }
}

}  // namespace zorva::gui
