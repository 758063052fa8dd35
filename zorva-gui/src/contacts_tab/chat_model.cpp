/*
 * Applies the chat rules directly to one ChatState and leaves slow work to others: sending and
 * loading append actions to a queue, and the results come back through the apply_ functions. A
 * sent message lives under a local "tmp-" id until apply_message_sent swaps in the service's id,
 * and that id is what history pages, live events and deletions are matched by. Preferences are
 * changed in memory through chat_pref_entry and then handed to save_chat_pref with the caller's
 * writer. The cleared marks and deleted ids kept there filter what apply_history and
 * apply_live_message let back in.
 */
#include "contacts_tab/chat_model.hpp"

#include "format/format.hpp"

#include <zorva/core/utf8.hpp>

#include <algorithm>
#include <cstdio>

namespace zorva::gui {

ChatPrefsWriter default_chat_prefs_writer() {
  // A failed update becomes nullopt, so save_chat_pref sees only that it failed, not why.
  return [](const tag::ChatPrefs& overlay) -> std::optional<tag::ChatPrefs> {
    auto r = tag::update_chat_prefs(overlay);
    if (!r) return std::nullopt;
    return std::move(*r);
  };
}

ChatState load_gui_chat_prefs() {
  ChatState s;
  s.prefs = tag::load_chat_prefs();
  return s;
}

tag::ChatPref chat_pref(const ChatState& s, const std::string& peer) {
  // Looks up with find because operator[] would insert an entry for each peer that is merely read.
  auto it = s.prefs.find(peer);
  return it == s.prefs.end() ? tag::ChatPref{} : it->second;
}

tag::ChatPref& chat_pref_entry(ChatState& s, const std::string& peer) { return s.prefs[peer]; }

void save_chat_pref(ChatState& s, const std::string& peer, const ChatPrefsWriter& write) {
  // An empty writer skips the file; the change then stays in memory.
  if (!write) return;
  tag::ChatPrefs overlay{{peer, chat_pref(s, peer)}};
  if (auto merged = write(overlay)) {
    // The file's records, this peer's change included; entries only held in
    // memory (never saved) stay.
    for (auto& [k, v] : *merged) s.prefs[k] = std::move(v);
  }
}

Conversation& conversation_of(ChatState& s, const std::string& peer) { return s.conversations[peer]; }

// ---------------------------------------------------------------- the list

namespace {
int state_order(tag::ContactState st) {
  switch (st) {
    case tag::ContactState::PendingIn: return 0;
    case tag::ContactState::Trusted: return 1;
    case tag::ContactState::PendingOut: return 2;
  }
  // A value outside the enumerators ranks with Trusted.
  return 1;
}
}  // namespace

ChatSortKey chat_sort_key(const ChatState& s, const tag::Contact& c) {
  const auto conv = s.conversations.find(c.tag);
  const std::int64_t activity = conv == s.conversations.end() ? 0 : conv->second.last_activity;
  // The activity is negated so that ascending order puts the latest chat first: times 200 and 100
  // give -200 and -100. A contact without a conversation counts as 0 and comes after the active
  // ones of its group. State is compared before the pin, so a pinned Trusted contact still follows
  // every PendingIn one.
  return {state_order(c.state), chat_pref(s, c.tag).pinned ? 0 : 1, -activity, c.tag};
}

ChatListOrder chat_list_order(const ChatState& s, const std::vector<tag::Contact>& contacts) {
  ChatListOrder o;
  // The lists hold pointers into `contacts`, so the order is usable only while that vector lives
  // and is not resized.
  for (const auto& c : contacts) (chat_pref(s, c.tag).archived ? o.archived : o.main).push_back(&c);
  std::stable_sort(o.archived.begin(), o.archived.end(),
                   [](const tag::Contact* a, const tag::Contact* b) { return a->tag < b->tag; });
  std::stable_sort(o.main.begin(), o.main.end(), [&](const tag::Contact* a, const tag::Contact* b) {
    return chat_sort_key(s, *a) < chat_sort_key(s, *b);
  });
  return o;
}

std::string unread_badge(std::uint64_t count) {
  if (count == 0) return "";
  if (count >= 10) return "9+";
  return std::to_string(count);
}

bool open_chat(ChatState& s, const std::string& peer) {
  s.selected = peer;
  s.scroll_to_end = true;
  Conversation& c = conversation_of(s, peer);
  c.unread = 0;
  // Unread and selection are updated on each call, but the history is requested once: while
  // `loading` is set or after `loaded`, further calls return false. apply_history or
  // clear_chat_history ends the loading state.
  if (c.loaded || c.loading) return false;
  c.loading = true;
  return true;
}

void open_chat_from_list(ChatState& s, const std::string& peer, ChatActions& queue) {
  if (open_chat(s, peer)) queue.push_back(chat::LoadHistory{std::nullopt, peer});
}

void clear_chat_history(ChatState& s, const std::string& peer, std::int64_t now, const ChatPrefsWriter& write) {
  // Both marks are needed: messages added live or locally carry seq 0 until a newest page supplies
  // the number, so only their time can cover them.
  std::int64_t max_seq = 0, max_ts = 0;
  if (auto it = s.conversations.find(peer); it != s.conversations.end()) {
    for (const auto& m : it->second.messages) {
      max_seq = std::max(max_seq, m.seq);
      max_ts = std::max(max_ts, m.ts);
    }
  }
  tag::ChatPref& p = chat_pref_entry(s, peer);
  p.cleared_seq = std::max(p.cleared_seq, max_seq);
  // The largest message time counts as well as `now`, because the service's clock may run ahead.
  // With now 1000 and a loaded message at 1005 the mark becomes 1005, and that message stays
  // hidden when a page brings it again. The marks never go down.
  p.cleared_ts = std::max(p.cleared_ts, std::max(std::max<std::int64_t>(now, 0), max_ts));
  p.pinned_msg_id.clear();
  p.pinned_msg_body.clear();
  save_chat_pref(s, peer, write);
  Conversation& c = conversation_of(s, peer);
  c.messages.clear();
  c.older_cursor.reset();
  c.reply_to.reset();
  c.unread = 0;
  // Marking the emptied conversation as loaded keeps open_chat from requesting the history again.
  // A page still on its way is filtered by the marks set above.
  c.loaded = true;
  c.loading = false;
  c.has_older = false;
}

void apply_chat_menu(ChatState& s, const std::string& peer, ChatMenuItem item, std::int64_t now,
                     const ChatPrefsWriter& write) {
  switch (item) {
    case ChatMenuItem::TogglePin: {
      auto& p = chat_pref_entry(s, peer);
      p.pinned = !p.pinned;
      break;
    }
    case ChatMenuItem::ToggleArchive: {
      auto& p = chat_pref_entry(s, peer);
      p.archived = !p.archived;
      // Archiving drops the pin, and taking the chat out of the archive does not bring it back.
      if (p.archived) p.pinned = false;
      break;
    }
    case ChatMenuItem::ToggleMute: {
      auto& p = chat_pref_entry(s, peer);
      p.muted = !p.muted;
      break;
    }
    // Returns at once because clear_chat_history has already saved.
    case ChatMenuItem::ClearHistory: clear_chat_history(s, peer, now, write); return;
    case ChatMenuItem::DeleteChat: {
      clear_chat_history(s, peer, now, write);
      auto& p = chat_pref_entry(s, peer);
      // The clear above saved the marks; these flags change after it and are written by the save
      // at the end. The conversation entry itself stays in the map, emptied.
      p.pinned = p.archived = p.muted = false;
      if (s.selected == peer) s.selected.reset();
      break;
    }
  }
  save_chat_pref(s, peer, write);
}

// ---------------------------------------------------------------- messages

std::pair<std::optional<std::string>, std::string> split_quote(std::string_view text) {
  std::vector<std::string> quote;
  std::size_t consumed = 0;
  while (consumed < text.size()) {
    const std::size_t nl = text.find('\n', consumed);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(consumed, end - consumed);
    // White space at the end goes (Unicode, the line end included).
    const std::string_view trimmed_all = core::trim_unicode_whitespace(line);
    // Rebuilds the line with its leading white space but without the trailing part: the offset of
    // the trimmed view plus its length. "> hi \r\n" becomes "> hi", while "> \n" shrinks to ">"
    // and so ends the quote block.
    const std::string_view kept = line.substr(0, static_cast<std::size_t>(trimmed_all.data() - line.data()) +
                                                     trimmed_all.size());
    if (kept.size() < 2 || kept.substr(0, 2) != "> ") break;
    quote.emplace_back(kept.substr(2));
    // Advances only past accepted quote lines, so the rest begins at the first other line: "> a\n>
    // b\nc" gives the quote "a\nb" and the rest "c".
    consumed = end;
  }
  if (quote.empty()) return {std::nullopt, std::string(text)};
  std::string q;
  for (std::size_t i = 0; i < quote.size(); ++i) q += (i ? "\n" : "") + quote[i];
  return {std::move(q), std::string(text.substr(consumed))};
}

std::string message_snippet(std::string_view text, std::size_t max_chars) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  // A line end at the very end of the text adds no empty line, so "hi\n" counts as one line and
  // gets no ellipsis.
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  // Stays empty when all lines are blank; the snippet is then "" for one line or just the ellipsis
  // for several.
  std::string_view pick;
  for (auto l : lines)
    if (!core::trim_unicode_whitespace(l).empty()) {
      pick = l;
      break;
    }
  std::string out;
  std::size_t i = 0, n = 0;
  bool cut = false;
  while (i < pick.size()) {
    const std::size_t from = i;
    (void)core::next_code_point(pick, i);
    // Checked after a further character has been read, so a line of exactly `max_chars` is not
    // cut. With a limit of 3, "abc" stays whole and "abcd" becomes "abc" plus the ellipsis, which
    // is not counted in the limit.
    if (n == max_chars) {
      cut = true;
      break;
    }
    out.append(pick.substr(from, i - from));
    ++n;
  }
  if (cut || lines.size() >= 2) out += "\u2026";
  return out;
}

std::string offer_size_text(std::uint64_t bytes) {
  // The formatter takes a signed number, so larger counts are capped at INT64_MAX instead of
  // turning negative.
  return format_size_in(static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX)), 0);
}

std::string offer_summary(const signal::TagEvent& offer) {
  std::string out;
  for (std::size_t i = 0; i < offer.files.size() && i < 3; ++i) out += (i ? ", " : "") + offer.files[i].n;
  if (offer.files.size() > 3) out += ", \u2026";
  if (offer.total_bytes > 0) out += "  (" + offer_size_text(offer.total_bytes) + ")";
  return out;
}

void send_chat_message(ChatState& s, const std::string& peer, std::string body, std::int64_t now,
                       ChatActions& queue) {
  // The counter is raised first, so the first id is "tmp-1", and ids do not repeat within one
  // ChatState.
  const std::string local = "tmp-" + std::to_string(++s.next_local_id);
  now = std::max<std::int64_t>(now, 0);
  Conversation& c = conversation_of(s, peer);
  // The body is copied here because the queued action takes the original by move below. The seq
  // stays 0 until a newest history page holds the message.
  c.messages.push_back(ConversationMessage{local, body, 0, now, true, true, false});
  c.last_activity = std::max(c.last_activity, now);
  s.scroll_to_end = true;
  queue.push_back(chat::SendMessage{peer, std::move(body), local});
}

void send_composer_text(ChatState& s, const std::string& peer, std::int64_t now, ChatActions& queue) {
  Conversation& c = conversation_of(s, peer);
  // An owned copy is needed: the trimmed view points into composer_text, which is cleared before
  // the text is used.
  const std::string text(core::trim_unicode_whitespace(c.composer_text));
  if (text.empty()) return;
  c.composer_text.clear();
  std::string body = text;
  // The exchange also clears the reply target, so it applies to one message only. Preview "hi" and
  // text "yes" give "> hi\nyes", the form split_quote takes apart again.
  if (auto r = std::exchange(c.reply_to, std::nullopt)) body = "> " + r->preview + "\n" + text;
  send_chat_message(s, peer, std::move(body), now, queue);
}

std::string forward_text(std::string_view author, std::string_view body) {
  // Dropping the body's own leading quote keeps quotes from piling up when a message is forwarded
  // repeatedly.
  return "> \u21AA @" + std::string(author) + "\n" + split_quote(body).second;
}

void hide_message(ChatState& s, const std::string& peer, std::size_t index, const std::string& id,
                  const ChatPrefsWriter& write) {
  Conversation& c = conversation_of(s, peer);
  // The index may be out of date if messages came or went since it was taken, so it counts only
  // when the id there matches; otherwise the message is searched by id.
  if (index < c.messages.size() && c.messages[index].id == id) {
    c.messages.erase(c.messages.begin() + static_cast<std::ptrdiff_t>(index));
  } else {
    std::erase_if(c.messages, [&](const ConversationMessage& m) { return m.id == id; });
  }
  auto& deleted = chat_pref_entry(s, peer).deleted;
  // `id` is read again after the erase, so it must not refer to a string inside the conversation's
  // messages.
  deleted.push_back(id);
  // New ids go to the back, so the excess is cut from the front, oldest first: 501 ids lose one.
  if (deleted.size() > kMaxDeletedIds)
    deleted.erase(deleted.begin(), deleted.begin() + static_cast<std::ptrdiff_t>(deleted.size() - kMaxDeletedIds));
  save_chat_pref(s, peer, write);
}

void ask_delete_message(ChatState& s, const std::string& peer, std::size_t index) {
  Conversation& c = conversation_of(s, peer);
  if (index >= c.messages.size()) return;
  const std::string& id = c.messages[index].id;
  if (id.starts_with("tmp-"))
    c.messages.erase(c.messages.begin() + static_cast<std::ptrdiff_t>(index));
  else
    s.pending_delete = PendingDelete{peer, id, index, true};
}

// ---------------------------------------------------------------- results

bool apply_message_sent(ChatState& s, const std::string& peer, const std::string& local_id,
                        const std::optional<tag::SentMessage>& sent) {
  Conversation& c = conversation_of(s, peer);
  auto it = std::find_if(c.messages.begin(), c.messages.end(),
                         [&](const ConversationMessage& m) { return m.id == local_id; });
  // The activity time rises even if the message was removed while the send was running.
  if (sent) c.last_activity = std::max(c.last_activity, sent->ts);
  if (it == c.messages.end()) return false;
  it->pending = false;
  if (sent) {
    // From here on the message is found under the service's id, which keeps a later history page
    // or live event from adding it twice. A failed message keeps its "tmp-" id, so
    // ask_delete_message can remove it without a dialog.
    it->id = sent->id;
    it->ts = sent->ts;
  } else {
    it->failed = true;
  }
  return true;
}

namespace {
bool is_deleted(const tag::ChatPref& p, const std::string& id) {
  return std::find(p.deleted.begin(), p.deleted.end(), id) != p.deleted.end();
}
bool known(const Conversation& c, const std::string& id) {
  return std::any_of(c.messages.begin(), c.messages.end(), [&](const ConversationMessage& m) { return m.id == id; });
}
}  // namespace

void apply_history(ChatState& s, const std::string& peer, std::int64_t before,
                   const std::vector<tag::ChatMessage>& page, std::size_t page_size) {
  const tag::ChatPref p = chat_pref(s, peer);
  Conversation& c = conversation_of(s, peer);
  // The page is newest first; walked from its end it is oldest first.
  std::vector<ConversationMessage> older;
  // One flag for each message already shown, by its index: set when the newest page has taken it
  // over, so that the final merge does not add it again.
  std::vector<bool> placed(c.messages.size(), false);
  for (auto it = page.rbegin(); it != page.rend(); ++it) {
    if (it->seq <= p.cleared_seq) continue;
    // A time of 0 is treated as unknown, and then the sequence number alone decides.
    if (it->ts != 0 && it->ts <= p.cleared_ts) continue;
    if (is_deleted(p, it->id)) continue;
    const auto shown = std::find_if(c.messages.begin(), c.messages.end(),
                                    [&](const ConversationMessage& m) { return m.id == it->id; });
    if (shown != c.messages.end()) {
      // Already shown (live, or this side's own once confirmed): the newest
      // page puts it where the service has it, among the messages written
      // elsewhere meanwhile; an older page leaves it in place.
      const auto at = static_cast<std::size_t>(shown - c.messages.begin());
      if (before > 0 || placed[at]) continue;
      placed[at] = true;
      // Copied, not moved: later page entries are still compared with the ids in c.messages, and a
      // repeated entry must find this one and be skipped.
      older.push_back(*shown);
      older.back().seq = it->seq;
      continue;
    }
    older.push_back(ConversationMessage{it->id, it->body, it->seq, it->ts, it->outgoing, false, false});
    c.last_activity = std::max(c.last_activity, it->ts);
  }
  // Example for the newest page: with x and tmp-1 shown and a page of z, x, w, the walk collects
  // w, x, z, and tmp-1 follows as the message the page lacks.
  if (before > 0) {
    // An older page goes in front of what is loaded.
    c.messages.insert(c.messages.begin(), older.begin(), older.end());
  } else {
    // The newest page: what it does not hold (arrived live or sent while it
    // loaded) stays after it.
    for (std::size_t i = 0; i < c.messages.size(); ++i)
      if (!placed[i]) older.push_back(std::move(c.messages[i]));
    c.messages = std::move(older);
  }
  if (!page.empty()) {
    std::int64_t lowest = page.front().seq;
    // Takes in the cleared and deleted entries too, so that the next fetch moves on even when the
    // whole page was filtered out. An empty page leaves the cursor as it was.
    for (const auto& m : page) lowest = std::min(lowest, m.seq);
    // With cleared_seq 40, a cursor of 41 ends the paging below, since all lower numbers are
    // cleared.
    c.older_cursor = lowest;
  }
  c.loaded = true;
  c.loading = false;
  // A full page may have older ones behind it, unless the history already
  // reaches the point where the chat was cleared: nothing older is shown.
  c.has_older = page.size() >= page_size && c.older_cursor > p.cleared_seq + 1;
}

bool apply_live_message(ChatState& s, const signal::TagEvent& ev, bool focused_open) {
  if (ev.from.empty() || ev.id.empty()) return false;
  const tag::ChatPref p = chat_pref(s, ev.from);
  if (is_deleted(p, ev.id)) return false;
  if (ev.ts > 0 && ev.ts <= p.cleared_ts) return false;
  // Reached only after the checks on the preferences, so a rejected event creates no conversation.
  // `loaded` is left alone, and opening the chat still fetches its history.
  Conversation& c = conversation_of(s, ev.from);
  if (known(c, ev.id)) return false;
  c.messages.push_back(ConversationMessage{ev.id, ev.body, 0, ev.ts, false, false, false});
  c.last_activity = std::max(c.last_activity, ev.ts);
  if (focused_open)
    s.scroll_to_end = true;
  else
    ++c.unread;
  return true;
}

void apply_message_deleted(ChatState& s, const signal::TagEvent& ev, const ChatPrefsWriter& write) {
  for (auto& [peer, c] : s.conversations)
    std::erase_if(c.messages, [&](const ConversationMessage& m) { return m.id == ev.id; });
  // Chats without a pinned message have an empty pinned id, which an empty event id would match
  // below.
  if (ev.id.empty()) return;
  std::optional<std::string> pinned_in;
  for (const auto& [peer, p] : s.prefs)
    if (p.pinned_msg_id == ev.id) pinned_in = peer;
  // The entry is changed only after the loop, because save_chat_pref writes into s.prefs, the map
  // being walked.
  if (!pinned_in) return;
  auto& p = chat_pref_entry(s, *pinned_in);
  p.pinned_msg_id.clear();
  p.pinned_msg_body.clear();
  save_chat_pref(s, *pinned_in, write);
}

std::string chat_time_label(std::int64_t ts, std::time_t now) {
  // Years from 262143 on are past what the calendar of the time functions
  // shows (and what a 32-bit year holds after the conversion).
  constexpr std::int64_t kLast = 8210298412799;  // 262142-12-31 23:59:59 UTC
  if (ts > kLast) return {};
  const std::time_t t = static_cast<std::time_t>(ts);
  std::tm local{}, today{};
  if (!localtime_r(&t, &local) || !localtime_r(&now, &today)) return {};
  // The year is compared first, since the day of the year alone would take the same date last year
  // for today.
  const char* f = local.tm_year != today.tm_year ? "%d.%m.%y %H:%M"
                  : local.tm_yday != today.tm_yday ? "%d.%m %H:%M"
                                                   : "%H:%M";
  char buf[32];
  // The longest form, such as "31.12.24 23:59", has 14 characters and fits the buffer; the
  // returned count leaves out the terminator.
  const std::size_t n = std::strftime(buf, sizeof buf, f, &local);
  return std::string(buf, n);
}

}  // namespace zorva::gui
