// The Contacts page's record, its background tasks and the frame step that
// feeds it. Every call to the tag service is one detached task on the
// record's runtime: it gets a copy of the cached tag client, the result
// channel and the repaint handle, makes one request through the tag client
// (the same operations the daemon and the CLI use), posts exactly one
// `ChatMsg` tagged with the generation it started under and asks for a
// repaint. The live events come from the tag feature's subscription, the
// window's only one (tag_ui/tag_state.hpp): `take_live_feed` queues them on
// the channel. `contacts_frame_update` drains the channel once per frame on
// the user-interface thread; results of an older generation are dropped.
//
// Names. Where two descriptions name one field differently, the record keeps
// the name of the one that defines it:
//   TagUiState (its contact and chat part) = ContactsTab
//   results_tx / results_rx                = ContactsTab::channel
//   TagMsg                                 = ChatMsg
//   claimed tag                            = ContactsTab::profile->tag
//
// User-interface thread only, except the channel, which tasks share.
#pragma once

#include "contacts_tab/chat_model.hpp"
#include "main/gui_app.hpp"
#include "platform/page_jobs.hpp"

#include <zorva/tag/client.hpp>
#include <zorva/tag/pins.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorva::rt {
class Runtime;
class Task;
}  // namespace zorva::rt

namespace zorva::gui {

namespace cmsg {
// clang-format off
struct Profile { std::uint64_t gen; tag::TagResult<tag::TagProfile> result; };
struct Contacts { std::uint64_t gen; tag::TagResult<std::vector<tag::Contact>> result; };
struct ContactAction { std::uint64_t gen; std::string tag; tag::TagStatus result; bool request = false; };
struct MessageSent { std::uint64_t gen; std::string peer, local_id; tag::TagResult<tag::SentMessage> result; };
struct MessageHistory { std::uint64_t gen; std::string peer; std::int64_t before; tag::TagResult<std::vector<tag::ChatMessage>> result; };
struct MessageDeleted { std::uint64_t gen; std::string peer; tag::TagStatus result; };
struct ServerCaps { std::uint64_t gen; std::vector<std::string> caps; };
struct Event { std::uint64_t gen; signal::TagEvent event; };
struct InboxClosed { std::uint64_t gen; };
// clang-format on
}  // namespace cmsg
using ChatMsg = std::variant<cmsg::Profile, cmsg::Contacts, cmsg::ContactAction, cmsg::MessageSent,
                             cmsg::MessageHistory, cmsg::MessageDeleted, cmsg::ServerCaps, cmsg::Event,
                             cmsg::InboxClosed>;

using ChatChannel = ResultQueue<ChatMsg>;

// Settings of the record's timing (the defaults are the application's).
struct ContactsTiming {
  std::chrono::seconds refresh_open{15};     // contact list while the page shows
  std::chrono::seconds refresh_hidden{60};   // and otherwise
  std::chrono::seconds profile_retry{15};    // profile fetch after a failure
  // A full history page: older messages may exist.
  std::size_t history_page = 50;
};

struct ContactsTab {
  ContactsTab();
  ~ContactsTab();  // stops the feed; waits (bounded) for running tasks
  ContactsTab(const ContactsTab&) = delete;
  ContactsTab& operator=(const ContactsTab&) = delete;

  std::shared_ptr<ChatChannel> channel = std::make_shared<ChatChannel>();
  PageJobs work;
  std::optional<tag::TagClient> client;
  std::string client_key;
  // Set when the record goes: the client's requests in flight end at once.
  std::shared_ptr<std::atomic<bool>> ending = std::make_shared<std::atomic<bool>>(false);
  ContactsTiming timing;
  ChatPrefsWriter write_prefs = default_chat_prefs_writer();

  // What the state belongs to; a change of either resets it.
  std::optional<std::string> account;
  std::string signal_url;
  std::uint64_t generation = 1;
  // The profile key the preferences were read under.
  std::pair<bool, std::uint32_t> prefs_key{false, 0};

  // Profile (the gate of the page and of the feed). A failed fetch (a hub
  // that refuses the tag service or cannot be reached) keeps its text for
  // the page until a fetch answers; it is asked again after a pause.
  std::optional<tag::TagProfile> profile;
  bool profile_loading = false;
  std::optional<SteadyTime> profile_started_at;
  // Put into words when drawn: a network failure follows the language.
  std::optional<LocalText> profile_error;

  // Contacts
  std::vector<tag::Contact> contacts;
  // A list fetch answered since the account was set: until then an empty
  // list says nothing of the account's contacts.
  bool contacts_loaded = false;
  bool contacts_loading = false;
  std::optional<SteadyTime> contacts_listed_at;
  std::vector<std::pair<std::string, tag::Pin>> pinned_keys;
  std::vector<signal::TagEvent> inbox_events;  // pending "contactRequest" events
  // The last list fetch's failure, until one answers.
  std::optional<LocalText> contacts_error;

  // Live feed (the tag feature's subscription)
  std::optional<std::vector<std::string>> server_caps;
  bool inbox_online = false;

  ChatState chat;
  std::string add_input;  // the add-contact field
  // The tag of the add row's last request while the tag service has not
  // answered it: the line under the row says whom it waits for, and says
  // that the request was sent only once the service took it (a refusal is
  // one of the page's errors, and the line then says nothing).
  std::optional<std::string> add_asked;
  // The line under the add row after its last submit (text, is an error):
  // the confirmation of a request the service took, or the tag rule's hint.
  std::optional<std::pair<LocalText, bool>> add_status;
  // The tag the confirmed request went to, while the line confirms it, and
  // whether the list has named it waiting since: the line goes once the
  // request is answered (`settle_add_status`).
  std::optional<std::string> add_sent_to;
  bool add_sent_listed = false;
  // Failed contact actions and chat requests, shown on the Contacts page
  // until dismissed ("@tag: text", "Message not sent: text", ...). Each is
  // put into words when drawn; the service's words stay as they came.
  std::vector<LocalText> errors;
};

// The add row's confirmation of a sent request after a list fetch: it goes
// once the list names the tag a contact (the request accepted) or, having
// named it waiting, no longer names it (declined or withdrawn).
void settle_add_status(ContactsTab& tab);

// The record's tag client for `signal_url`, built anew when the address
// changed.
tag::TagClient contacts_tag_client(ContactsTab& tab, const std::string& signal_url);

// The tasks. `repaint` may be empty.
void start_profile_fetch(ContactsTab& tab, std::shared_ptr<Repainter> repaint, SteadyTime now);
// The page's Retry: the profile is asked for at once (unless a fetch runs),
// the contact list in the next frame.
void retry_contacts(ContactsTab& tab, std::shared_ptr<Repainter> repaint, SteadyTime now);
void start_list_contacts(ContactsTab& tab, std::shared_ptr<Repainter> repaint);
enum class ContactOp : std::uint8_t { Request, Accept, Decline, Remove };
void start_contact_action(ContactsTab& tab, std::shared_ptr<Repainter> repaint, ContactOp op, std::string peer);
void start_send_message(ContactsTab& tab, std::shared_ptr<Repainter> repaint, std::string peer, std::string local_id,
                        std::string body);
void start_load_history(ContactsTab& tab, std::shared_ptr<Repainter> repaint, std::string peer,
                        std::optional<std::int64_t> before);
void start_delete_message(ContactsTab& tab, std::shared_ptr<Repainter> repaint, std::string peer, std::string id);
// Queues this frame's live events and the feed's state (online, with the
// server's capabilities, or closed) for the drain. The window holds one
// subscription, the tag feature's: the hub hands a replayed message to
// whichever connection takes it first, so a second one could swallow it.
void take_live_feed(ContactsTab& tab, const std::vector<signal::TagEvent>& events, bool online,
                    const std::optional<std::vector<std::string>>& caps);
// Ends the feed: a new generation, pending requests dropped, offline.
void stop_inbox(ContactsTab& tab);
// The record now belongs to `account` at `signal_url`: the feed ended, and
// the profile, contacts, keys, chats, the add row and the error lines of
// the one before forgotten (the chat preferences read again).
void reset_contacts_account(ContactsTab& tab, std::optional<std::string> account, std::string signal_url);

// A notification's card was clicked: its chat opens, its history loads when
// it never did.
void open_chat_of_card(ContactsTab& tab, const std::string& peer, std::shared_ptr<Repainter> repaint);

// What one frame's drain hands the application: the notifications to raise.
struct ChatNotification {
  LocalText title, body;
  std::string peer;
};
struct ChatOutputs {
  std::vector<ChatNotification> notifications;
};
// Applies every waiting result of the current generation (pure apart from
// the preference saves through `tab.write_prefs`). `chat_in_view`: the
// Contacts page shows and the window has the focus.
ChatOutputs drain_contacts(ContactsTab& tab, SteadyTime now, bool chat_in_view);

// The frame step: makes the record once an account is signed in, resets it
// on an account or server change, re-reads the chat preferences when the
// profile key changed, fetches the profile, keeps the live feed running
// while it is wanted, drains the results into the page's errors and the
// notifications, and refreshes the contact list when due.
void contacts_frame_update(GuiApp& app);

}  // namespace zorva::gui
