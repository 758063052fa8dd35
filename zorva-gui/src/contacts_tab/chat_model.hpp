// The Contacts page's chat state and the pure rules over it: conversations
// and their messages, the per-chat preferences (pinned, archived, muted,
// cleared marks, pinned message, messages deleted on this machine), the
// order of the chat list, the chat menu's effects, pending messages and the
// page's action queue. The tasks and the live feed are contacts_tasks.hpp;
// the drawing is pages/contacts_page.cpp.
//
// Names. Where two descriptions of the page name one thing differently, the
// record keeps the name of the one that defines it:
//   Contact / ContactState   = tag::Contact / tag::ContactState (the tag
//                              client's records, not copied)
//   ChatPref / prefs         = tag::ChatPref / tag::ChatPrefs (the file of
//                              both programs, chat_prefs.hpp)
//   save_gui_chat_prefs      = save_chat_pref (one peer laid over the file
//                              under its lock, see there)
//   ChatState                = held in ContactsTab::chat (contacts_tasks.hpp)
//
// User-interface thread only.
#pragma once

#include <zorva/signal/tag_event.hpp>
#include <zorva/tag/chat_prefs.hpp>
#include <zorva/tag/records.hpp>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace zorva::gui {

// ---------------------------------------------------------------- messages

struct ConversationMessage {
  std::string id;  // the service's id, or "tmp-<n>" until it confirmed
  std::string body;
  std::int64_t seq = 0;  // the service's sequence number; 0 for a local one
  std::int64_t ts = 0;   // UNIX seconds
  bool from_me = false;
  bool pending = false;
  bool failed = false;
  friend bool operator==(const ConversationMessage&, const ConversationMessage&) = default;
};

struct ReplyTarget {
  std::string id;
  std::string preview;  // message_snippet of the body, at most 60 characters
  friend bool operator==(const ReplyTarget&, const ReplyTarget&) = default;
};

struct Conversation {
  std::vector<ConversationMessage> messages;  // oldest first
  std::optional<std::int64_t> older_cursor;   // seq below which older ones are fetched
  std::optional<ReplyTarget> reply_to;
  std::uint64_t unread = 0;
  std::int64_t last_activity = 0;  // UNIX seconds
  bool loaded = false;
  bool loading = false;
  bool has_older = false;
  std::string composer_text;
};

// A message deletion waiting for the user's confirmation.
struct PendingDelete {
  std::string peer;
  std::string id;
  std::size_t index = 0;
  bool for_peer = true;
};

struct ChatState {
  std::optional<std::string> selected;
  std::unordered_map<std::string, Conversation> conversations;
  tag::ChatPrefs prefs;
  bool archived_open = false;
  bool scroll_to_end = true;
  std::uint64_t next_local_id = 0;
  std::optional<PendingDelete> pending_delete;
};

// Writes one peer's preferences: hands `{peer: pref}` to the file's update
// and returns the merged records it read back, or nothing when it failed.
// The default is `tag::update_chat_prefs`; tests put a fake in.
using ChatPrefsWriter = std::function<std::optional<tag::ChatPrefs>(const tag::ChatPrefs& overlay)>;
ChatPrefsWriter default_chat_prefs_writer();

// A fresh state with the stored preferences (`tag::load_chat_prefs`).
ChatState load_gui_chat_prefs();

// A copy of the peer's preferences; the defaults when it has none.
tag::ChatPref chat_pref(const ChatState& s, const std::string& peer);
// The peer's entry, inserted with the defaults when absent.
tag::ChatPref& chat_pref_entry(ChatState& s, const std::string& peer);
// Saves the peer's entry at once. Only that peer is laid over the file, so
// that what the daemon changed for other chats since the file was read is
// kept; on success the in-memory map takes the merged records. A failure
// keeps the change in memory only.
void save_chat_pref(ChatState& s, const std::string& peer, const ChatPrefsWriter& write);

// The peer's conversation, created empty when absent.
Conversation& conversation_of(ChatState& s, const std::string& peer);

// ---------------------------------------------------------------- actions

namespace chat {
// clang-format off
struct SendMessage { std::string peer, body, local_id; };
struct LoadHistory { std::optional<std::int64_t> before; std::string peer; };
struct RequestContact { std::string peer; };
struct AcceptContact { std::string peer; };
struct DeclineContact { std::string peer; };
struct RemoveContact { std::string peer; };
struct DeleteMessageForPeer { std::string peer, id; };
struct SendFiles { std::string peer; };
struct AcceptOffer { signal::TagEvent offer; };
struct DeclineOffer { std::string id; };
struct CancelOffer { std::string id; };
struct OpenActivity {};
struct SignIn {};
struct OpenClaimDialog {};
// clang-format on
}  // namespace chat
using ChatAction =
    std::variant<chat::SendMessage, chat::LoadHistory, chat::RequestContact, chat::AcceptContact, chat::DeclineContact,
                 chat::RemoveContact, chat::DeleteMessageForPeer, chat::SendFiles, chat::AcceptOffer,
                 chat::DeclineOffer, chat::CancelOffer, chat::OpenActivity, chat::SignIn, chat::OpenClaimDialog>;
using ChatActions = std::vector<ChatAction>;

// ---------------------------------------------------------------- the list

// (state order: PendingIn 0, Trusted 1, PendingOut 2; 0 when pinned else 1;
// -last_activity; tag), compared in order.
using ChatSortKey = std::tuple<int, int, std::int64_t, std::string>;
ChatSortKey chat_sort_key(const ChatState& s, const tag::Contact& c);
// The order of the chat list: the archived contacts (by tag) and the others
// (stably by `chat_sort_key`).
struct ChatListOrder {
  std::vector<const tag::Contact*> archived;
  std::vector<const tag::Contact*> main;
};
ChatListOrder chat_list_order(const ChatState& s, const std::vector<tag::Contact>& contacts);
// The unread badge: "" for 0, "1".."9", "9+".
std::string unread_badge(std::uint64_t count);

// Makes `peer` the open chat, asks for the newest message to show, clears
// its unread count. True (and `loading` set) when its history was never
// loaded and no load runs: the caller queues a `LoadHistory`.
bool open_chat(ChatState& s, const std::string& peer);
void open_chat_from_list(ChatState& s, const std::string& peer, ChatActions& queue);

// The chat menu's items.
enum class ChatMenuItem : std::uint8_t { TogglePin, ToggleArchive, ToggleMute, ClearHistory, DeleteChat };
// Carries out one item and saves. `now`: UNIX seconds.
void apply_chat_menu(ChatState& s, const std::string& peer, ChatMenuItem item, std::int64_t now,
                     const ChatPrefsWriter& write);
void clear_chat_history(ChatState& s, const std::string& peer, std::int64_t now, const ChatPrefsWriter& write);

// ---------------------------------------------------------------- messages

// The leading quote block ("> " lines) and the rest.
std::pair<std::optional<std::string>, std::string> split_quote(std::string_view text);
// The first non-blank line cut to `max_chars` characters, "…" appended when
// cut or when the text has more lines.
std::string message_snippet(std::string_view text, std::size_t max_chars);
// The time label of a message written at `ts` (Unix seconds), in local time
// as seen at `now`: "%H:%M" on today's date, "%d.%m %H:%M" within this year,
// else "%d.%m.%y %H:%M"; empty for a time the calendar cannot show.
std::string chat_time_label(std::int64_t ts, std::time_t now);
// "<bytes> B", or one decimal place of KB, MB, GB, TB (powers of 1000).
std::string offer_size_text(std::uint64_t bytes);
// Up to three file names, ", …" for more, and "  (<size>)" when not empty.
std::string offer_summary(const signal::TagEvent& offer);

// Appends a pending message under a new local id ("tmp-<n>"), raises the
// activity time and queues its `SendMessage`. `now`: UNIX seconds.
void send_chat_message(ChatState& s, const std::string& peer, std::string body, std::int64_t now,
                       ChatActions& queue);
// The composer's send: the trimmed text with the reply target quoted in
// front; nothing (text kept) when the trimmed text is empty.
void send_composer_text(ChatState& s, const std::string& peer, std::int64_t now, ChatActions& queue);
// The forwarded text: "> ↪ @<author>\n" and the body without its quote.
std::string forward_text(std::string_view author, std::string_view body);

// Removes message `index` of the peer's conversation and records its id
// among the peer's "deleted" (the newest 500 kept); saves.
void hide_message(ChatState& s, const std::string& peer, std::size_t index, const std::string& id,
                  const ChatPrefsWriter& write);
inline constexpr std::size_t kMaxDeletedIds = 500;
// The message menu's Delete of message `index`: one the service has not
// confirmed yet (its local "tmp-" id) goes at once, as nobody else has it;
// another waits for the delete dialog (`pending_delete`, for both sides).
void ask_delete_message(ChatState& s, const std::string& peer, std::size_t index);

// ---------------------------------------------------------------- results

// The send task's answer for `local_id`: the service's id and time, or a
// failure mark. False when no such message is waiting.
bool apply_message_sent(ChatState& s, const std::string& peer, const std::string& local_id,
                        const std::optional<tag::SentMessage>& sent);
// A page of history (the service's order, newest first) merged under the
// cleared marks and the deleted ids; ends `loading`. `before`: 0 for the
// newest page. `page_size`: a page this long means older ones may exist.
void apply_history(ChatState& s, const std::string& peer, std::int64_t before,
                   const std::vector<tag::ChatMessage>& page, std::size_t page_size);
// A live "message" event from `ev.from`: appended unless known, deleted
// here or cleared; counts as unread unless its chat is open and focused.
// True when it was added.
bool apply_live_message(ChatState& s, const signal::TagEvent& ev, bool focused_open);
// A live "messageDeleted" event: the message goes; a pinned copy of it is
// unpinned (and saved).
void apply_message_deleted(ChatState& s, const signal::TagEvent& ev, const ChatPrefsWriter& write);

}  // namespace zorva::gui
