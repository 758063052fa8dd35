// The Contacts page: the chat list on the left, the open conversation on the
// right, the delete confirmation. The panes only append `ChatAction`s or
// change the chat state in memory; after drawing the page carries the
// actions out in order (tasks in contacts_tab/contacts_tasks.hpp).
#include "account/account.hpp"
#include "contacts_tab/contacts_tasks.hpp"
#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "main/app_services.hpp"
#include "pages/pages.hpp"
#include "session/session.hpp"
#include "tag_ui/tag_frame.hpp"
#include "ui/card.hpp"
#include "ui/theme.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <zorva/core/tag_name.hpp>
#include <zorva/core/utf8.hpp>

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace zorva::gui {
namespace {

std::int64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(s.count(), 0);
}

std::string at(const std::string& tag) { return "@" + tag; }

enum class Capability : std::uint8_t { Undecided, Yes, No };

struct ChatPageView {
  std::string my_tag;
  bool signed_in = false;
  bool has_tag = false;
  bool inbox_online = false;
  std::string inbox_error;  // why the inbox could not connect, if it said
  Capability chat_capability = Capability::Undecided;
  // The file exchanges the cards show: pending incoming offers, the user's
  // own pending offer, and the running transfer's peer and rate.
  std::vector<signal::TagEvent> incoming;
  std::optional<tag_ui::SentOffer> own;
  bool own_accepted = false;
  std::optional<std::string> transfer_peer;
  std::optional<double> transfer_rate;  // none until the meter knows one
  float transfer_fraction = 0;  // bytes done / bytes total, 0 while the total is unknown
};

// One card of the chat's file exchanges: a bordered frame of `lines` rows.
template <class F>
void exchange_card(const char* id, F&& body) {
  ImGui::PushID(id);
  ui::begin_card({.margin = 6, .rounding = current_palette().noninteractive.rounding, .group_frame = true});
  body();
  ui::end_card();
  ImGui::PopID();
  ui::space(4);
}

// The cards under the message list; their height in points is
// `exchange_cards_height`.
std::size_t exchange_card_count(const ChatPageView& view, const std::string& peer) {
  std::size_t n = 0;
  for (const auto& o : view.incoming) n += o.from == peer;
  n += view.own && view.own->to == peer;
  n += view.transfer_peer == peer;
  return n;
}

void exchange_cards(const ChatPageView& view, const std::string& peer, ChatActions& queue) {
  int i = 0;
  for (const auto& o : view.incoming) {
    if (o.from != peer) continue;
    ImGui::PushID(i++);
    exchange_card("##offer-in", [&] {
      ui::strong(translate("chat.offer_card_incoming"));
      ImGui::AlignTextToFramePadding();
      ui::weak(tag_ui::offer_summary(o), 13);
      const std::string accept = translate("chat.accept"), decline = translate("chat.decline");
      ui::wrap_next(ui::button_width(accept));
      if (ui::button(accept + "##offer-in-accept")) queue.push_back(chat::AcceptOffer{o});
      ui::wrap_next(ui::button_width(decline));
      if (ui::button(decline + "##offer-in-decline")) queue.push_back(chat::DeclineOffer{o.id});
    });
    ImGui::PopID();
  }
  if (view.own && view.own->to == peer) {
    exchange_card("##offer-out", [&] {
      ui::strong(translate("chat.offer_card_outgoing"));
      // The offer's size as the incoming cards write theirs, whatever the
      // storage units setting.
      ui::weak(offer_size_text(view.own->total_bytes) + " \u2014 " +
                   translate(view.own_accepted ? "chat.offer_accepted" : "chat.offer_waiting"),
               13);
      if (!view.own_accepted) {
        ui::wrap_next(ui::button_width(translate("common.cancel")));
        if (ui::button(translate("common.cancel") + "##offer-out-cancel")) queue.push_back(chat::CancelOffer{view.own->id});
      }
    });
  }
  if (view.transfer_peer == peer) {
    exchange_card("##transfer", [&] {
      ImGui::AlignTextToFramePadding();
      ui::strong(translate("chat.transfer_active"));
      ImGui::SameLine();
      ui::weak(format_known_speed(view.transfer_rate), 13);
      // "Open activity" ends at the card's edge, and the bar spans the card.
      const std::string open = translate("activity.open");
      ui::right_align_next(ui::button_width(open));
      if (ui::button(open + "##transfer-activity")) queue.push_back(chat::OpenActivity{});
      ImGui::ProgressBar(std::clamp(view.transfer_fraction, 0.0f, 1.0f),
                         ImVec2(std::max(ui::card_body_right() - ImGui::GetCursorPosX(), 24.0f), 6), "");
      ui::check_item_fits("transfer-progress");
    });
  }
}

const Rgba kOnline{72, 180, 97, 255};

bool text_field(const char* id, std::string& value, float width, std::string_view hint) {
  ImGui::SetNextItemWidth(width);
  const std::string drawn_hint = ui::field_hint(hint);
  ImGui::InputTextWithHint(id, drawn_hint.c_str(), &value);
  ui::field_hint_tip(hint, drawn_hint);
  ui::log_drawn_text(value);
  std::string_view name(id);
  if (name.starts_with("##")) name.remove_prefix(2);
  ui::log_clickable("field:" + std::string(name));
  return ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
}

// The chat menu of one peer (inside an open popup).
void chat_menu(ContactsTab& tab, const std::string& peer) {
  const tag::ChatPref p = chat_pref(tab.chat, peer);
  std::optional<ChatMenuItem> item;
  if (ui::menu_row(translate(p.pinned ? "chat.unpin_chat" : "chat.pin_chat"))) item = ChatMenuItem::TogglePin;
  if (ui::menu_row(translate(p.archived ? "chat.unarchive" : "chat.archive"))) item = ChatMenuItem::ToggleArchive;
  if (ui::menu_row(translate(p.muted ? "chat.unmute" : "chat.mute"))) item = ChatMenuItem::ToggleMute;
  ImGui::Separator();
  if (ui::menu_row(translate("chat.clear_history"))) item = ChatMenuItem::ClearHistory;
  ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(current_palette().error_text));
  if (ui::menu_row(translate("chat.delete_chat"))) item = ChatMenuItem::DeleteChat;
  ImGui::PopStyleColor();
  if (item) {
    apply_chat_menu(tab.chat, peer, *item, unix_now(), tab.write_prefs);
    ImGui::CloseCurrentPopup();
  }
}

// The pinned identity key of `tag`, when the pins file holds one.
const tag::Pin* pin_of(const ContactsTab& tab, std::string_view tag) {
  for (const auto& [t, pin] : tab.pinned_keys)
    if (t == tag) return &pin;
  return nullptr;
}

std::string pin_tip(const tag::Pin& pin) {
  std::string tip = t_fmt("tag.pins_first_seen", "First seen {date}", {{"date", format_datetime_utc(pin.first_seen)}});
  if (pin.last_verified > 0)
    tip += "\n" + t_fmt("tag.pins_last_verified", "Last verified {date}", {{"date", format_datetime_utc(pin.last_verified)}});
  return tip + "\n" + pin.pubkey;
}

void chat_list_row(ContactsTab& tab, const tag::Contact& c, ChatActions& queue) {
  ImGui::PushID(c.tag.c_str());
  const bool selected = tab.chat.selected == c.tag;
  const tag::ChatPref p = chat_pref(tab.chat, c.tag);
  const auto conv = tab.chat.conversations.find(c.tag);
  const std::uint64_t unread = conv == tab.chat.conversations.end() ? 0 : conv->second.unread;
  std::string line = at(c.tag);
  if (p.pinned) line += "  \U0001F4CC";
  const tag::Pin* key = pin_of(tab, c.tag);
  if (key) line += "  \U0001F511";
  if (p.muted) line += "  \U0001F507";
  if (c.state == tag::ContactState::PendingOut) line += "  \u00B7 " + translate("chat.pending_out");
  if (c.state == tag::ContactState::Trusted) {
    line = std::string(c.online ? "\u25CF " : "\u25CB ") + line;
    if (const auto b = unread_badge(unread); !b.empty()) line += "  (" + b + ")";
  }
  const float w = ImGui::GetContentRegionAvail().x;
  if (ui::selectable(line, selected, ImVec2(w, 34))) open_chat_from_list(tab.chat, c.tag, queue);
  if (key && ImGui::IsItemHovered())
    ui::hover_text(translate(key->verified ? "tag.pins_verified" : "tag.pins_unverified") + "\n" + pin_tip(*key));
  if (c.state == tag::ContactState::Trusted && ImGui::BeginPopupContextItem("##chat-menu")) {
    chat_menu(tab, c.tag);
    ImGui::EndPopup();
  }
  if (c.state == tag::ContactState::PendingIn) {
    // Indented under the row; the buttons go under the caption when the
    // column has no room for them beside it.
    ImGui::Indent(24);
    ImGui::AlignTextToFramePadding();
    ui::weak(translate("chat.pending_in"), 13);
    const std::string accept = translate("chat.accept"), decline = translate("chat.decline");
    ui::wrap_next(ui::button_width(accept));
    if (ui::button(accept)) queue.push_back(chat::AcceptContact{c.tag});
    ui::wrap_next(ui::button_width(decline));
    if (ui::button(decline)) queue.push_back(chat::DeclineContact{c.tag});
    ImGui::Unindent(24);
    ui::space(2);
  }
  ImGui::PopID();
}

// The known keys: every tag with a pinned identity key, in the order the
// pins were last confirmed, with its state and, on hover, its dates.
void known_keys(const ContactsTab& tab) {
  if (tab.pinned_keys.empty()) return;
  ui::space(10);
  ImGui::Separator();
  ui::weak(translate("tag.pins_group"), 13);
  for (const auto& [t, pin] : tab.pinned_keys) {
    ui::label("\U0001F511 " + at(t), {.size = 13});
    if (ImGui::IsItemHovered()) ui::hover_text(pin_tip(pin));
    ImGui::SameLine();
    ui::weak(translate(pin.verified ? "tag.pins_verified" : "tag.pins_unverified"), 12);
  }
}

// The add row: the field, "+" beside it; Enter in the field submits too (an
// empty one as well: it gets the format hint). A typed tag must pass the
// tag-name rule before it reaches the service; while the service has not
// answered, the line under the row says whom it waits for; the confirmation
// shows once the service took the request, a refusal among the page's
// errors.
void add_contact_row(ContactsTab& tab, ChatActions& queue) {
  const std::string plus = "+";
  const float plus_w = ui::button_width(plus);
  const bool enter = text_field("##add-contact", tab.add_input,
                                std::max(ImGui::GetContentRegionAvail().x - plus_w - ImGui::GetStyle().ItemSpacing.x, 60.0f),
                                translate("chat.add_placeholder"));
  // Enter gives the keyboard back to the field: a refused tag is corrected
  // there, the next one typed at once.
  if (enter) ImGui::SetKeyboardFocusHere(-1);
  ImGui::SameLine();
  const bool can_add = !core::trim_unicode_whitespace(tab.add_input).empty();
  const bool clicked = ui::button(plus + "##add-contact-send", {.enabled = can_add});
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ui::hover_text(translate("chat.add_button"));
  if (!clicked && !enter) return;
  if (auto t = core::normalize_tag(core::trim_unicode_whitespace(tab.add_input))) {
    queue.push_back(chat::RequestContact{*t});
    tab.add_input.clear();
    tab.add_asked = *t;
    tab.add_status.reset();
    tab.add_sent_to.reset();
    tab.add_sent_listed = false;
  } else {
    // The rule's own reason is English; the hint says the rule in the
    // window's language.
    tab.add_status = std::pair{LocalText::of("tag.format_hint"), true};
    tab.add_asked.reset();
    tab.add_sent_to.reset();
  }
}

// The tag service's address of the record's client, for the waiting lines.
std::string tag_server(const ContactsTab& tab) { return tab.client ? tab.client->base() : tab.signal_url; }

void contacts_pane(ContactsTab& tab, ChatActions& queue, bool loading) {
  add_contact_row(tab, queue);
  if (tab.add_asked) {
    ui::waiting_for_line(tag_server(tab));
  } else if (tab.add_status) {
    if (tab.add_status->second)
      ui::label(tab.add_status->first.shown(), {.size = 13, .colour = current_palette().warn_text, .wrap = true});
    else
      ui::label(tab.add_status->first.shown(), {.size = 13, .role = ui::Role::Weak, .wrap = true});
  }
  ui::space(6);
  // A fetch under way says whom it waits for, not what the last one said.
  const bool failed = tab.contacts_error && !tab.contacts_loading;
  if (failed) {
    ui::label("\u2715 " + tab.contacts_error->shown(), {.size = 13, .colour = current_palette().error_text, .wrap = true});
    if (ui::button(translate("common.retry") + "##contacts-list-retry")) tab.contacts_listed_at.reset();
    ui::space(6);
  }
  if (tab.contacts.empty()) {
    // One state at a time: whom the list waits for, or the failure of the
    // last fetch above (an empty list says nothing then, not even the one an
    // earlier answer brought), or the empty list that the last answer
    // brought.
    if (loading || (!tab.contacts_loaded && !failed)) {
      ui::waiting_for_line(tag_server(tab));
    } else if (tab.contacts_loaded && !failed) {
      ui::strong(translate("chat.empty_title"));
      ui::label(translate("chat.empty_body"), {.size = 13, .role = ui::Role::Weak, .wrap = true});
    }
    return;
  }
  const ChatListOrder order = chat_list_order(tab.chat, tab.contacts);
  if (!order.archived.empty()) {
    const std::string head = std::string(tab.chat.archived_open ? "\u23F7" : "\u23F5") + "  " +
                             translate("chat.archived_group") + " (" + std::to_string(order.archived.size()) + ")";
    if (ui::clickable_label(head)) tab.chat.archived_open = !tab.chat.archived_open;
    if (tab.chat.archived_open)
      for (const auto* c : order.archived) chat_list_row(tab, *c, queue);
  }
  for (const auto* c : order.main) chat_list_row(tab, *c, queue);
  known_keys(tab);
}

// The fill of a bubble: the user's own in the selection colour at 30 %
// (each channel, alpha too, times 0.3 and rounded), the peer's in the
// faint background.
Rgba bubble_fill(bool own) {
  const Palette& p = current_palette();
  if (!own) return p.faint_bg;
  const auto scale = [](std::uint8_t c) {
    return static_cast<std::uint8_t>(std::clamp(static_cast<int>(c * 0.3f + 0.5f), 0, 255));
  };
  const Rgba s = p.selection_fill;
  const std::uint8_t a = scale(s.a);
  // Stored premultiplied: the toolkit blends straight colour, so the
  // channels are divided by the alpha they were scaled with.
  const auto straight = [&](std::uint8_t c) {
    return a ? static_cast<std::uint8_t>(std::min(255, scale(c) * 255 / a)) : std::uint8_t{0};
  };
  return Rgba{straight(s.r), straight(s.g), straight(s.b), a};
}

enum class MsgAct { Reply, Pin, Forward, Delete };

// One message: the bubble (quote and text), its menu, the time and, for a
// failed message, the "!" mark; the user's own anchored at the right edge,
// the peer's at the left. Returns the menu's choice.
std::optional<MsgAct> message_row(const ConversationMessage& m, float max_bubble,
                                  const std::vector<std::string>& forward_targets, std::string& forward_to) {
  const Palette& pal = current_palette();
  const ImGuiStyle& st = ImGui::GetStyle();
  auto [quote, rest] = split_quote(m.body);
  const float inner_max = std::max(max_bubble - 20, 20.0f);
  const auto wrapped = [&](const std::string& text, float size) {
    ui::FontScope f(size);
    const std::string shown = ui::display_text(text);
    return ImGui::CalcTextSize(shown.c_str(), nullptr, false, inner_max);
  };
  const ImVec2 q = quote ? wrapped(*quote, 12) : ImVec2(0, 0);
  const ImVec2 r = wrapped(rest, 15);
  const float inner_w = std::min(std::max(q.x, r.x), inner_max);
  const float inner_h = (quote ? q.y + 2 : 0) + r.y;
  const ImVec2 bubble(inner_w + 20, inner_h + 12);
  const std::string time = chat_time_label(m.ts, std::time(nullptr));
  const ImVec2 time_size = m.ts > 0 ? ui::text_size(time, 10) : ImVec2(0, 0);
  const ImVec2 mark_size = m.failed ? ui::text_size("!", 10) : ImVec2(0, 0);
  const float left = ImGui::GetCursorScreenPos().x;
  const float right = left + ImGui::GetContentRegionAvail().x;
  const float top = ImGui::GetCursorScreenPos().y;
  // Positions along the row, from its starting edge.
  float bx = m.from_me ? right - 6 - bubble.x : left + 6;
  float tx = m.from_me ? bx - st.ItemSpacing.x - time_size.x : bx + bubble.x + st.ItemSpacing.x;
  float mx = m.from_me ? tx - (m.ts > 0 ? st.ItemSpacing.x : 0) - mark_size.x
                       : tx + time_size.x + (m.ts > 0 ? st.ItemSpacing.x : 0);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(bx, top), ImVec2(bx + bubble.x, top + bubble.y), ui::col(bubble_fill(m.from_me)), 10);
  // The bubble's content.
  ImGui::SetCursorScreenPos(ImVec2(bx + 10, top + 6));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner_max);
  if (quote) ui::label(*quote, {.size = 12, .role = ui::Role::Weak, .family = ui::Family::Italic});
  const Rgba text_colour = m.failed ? pal.error_text : m.pending ? pal.weak_text() : pal.text;
  ui::label(rest, {.colour = text_colour});
  if (m.failed) {
    // Struck through: a line across the middle of each of the text's lines.
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    const float lh = ImGui::GetTextLineHeight();
    for (float y = a.y + lh / 2; y < b.y; y += lh)
      dl->AddLine(ImVec2(a.x, y), ImVec2(a.x + r.x, y), ui::col(pal.error_text), 1);
  }
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // The whole bubble opens the message menu.
  ImGui::SetCursorScreenPos(ImVec2(bx, top));
  ImGui::InvisibleButton("##bubble", bubble);
  ui::log_clickable("bubble:" + rest);
  std::optional<MsgAct> act;
  if (ImGui::BeginPopupContextItem("##message-menu")) {
    if (ui::menu_row(translate("chat.reply"))) act = MsgAct::Reply;
    if (ui::menu_row(translate("chat.pin_message"))) act = MsgAct::Pin;
    if (ui::menu_row(translate("chat.copy_text"))) ImGui::SetClipboardText(m.body.c_str());
    if (!forward_targets.empty() && ImGui::BeginMenu(ui::shown_text(translate("chat.forward")).c_str())) {
      for (const auto& t : forward_targets)
        if (ui::menu_row(at(t))) {
          act = MsgAct::Forward;
          forward_to = t;
        }
      ImGui::EndMenu();
    }
    if (ui::menu_row(translate("chat.delete_message"))) act = MsgAct::Delete;
    ImGui::EndPopup();
  }
  if (m.ts > 0) {
    ImGui::SetCursorScreenPos(ImVec2(tx, top));
    ui::label(time, {.size = 10, .role = ui::Role::Weak});
  }
  if (m.failed) {
    ImGui::SetCursorScreenPos(ImVec2(mx, top));
    ui::label("!", {.size = 10, .colour = pal.error_text});
    ui::hover_text(translate("chat.send_failed_hint"));
  }
  // The row's height: the bubble's.
  ImGui::SetCursorScreenPos(ImVec2(left, top));
  ImGui::Dummy(ImVec2(right - left, bubble.y));
  return act;
}

// The open chat's peer as the contact list knows it.
struct PeerState {
  bool trusted = false, online = false;
};
PeerState peer_state(const ContactsTab& tab, const std::string& peer) {
  for (const auto& c : tab.contacts)
    if (c.tag == peer) return {c.state == tag::ContactState::Trusted, c.online};
  return {};
}

// The conversation's header: the peer, its presence, the menu and, for a
// trusted peer, the attach button.
void conversation_header(ContactsTab& tab, const std::string& peer, PeerState state, ChatActions& queue) {
  ui::strong(at(peer), 17);
  if (state.trusted) {
    ImGui::SameLine();
    if (state.online)
      ui::label(translate("chat.online"), {.colour = kOnline});
    else
      ui::weak(translate("chat.offline"));
  }
  ImGui::SameLine();
  if (ui::button("\u22EE")) ImGui::OpenPopup("##conversation-menu");
  if (state.trusted) {
    ImGui::SameLine();
    if (ui::button(translate("chat.attach") + "##chat-send-files")) queue.push_back(chat::SendFiles{peer});
  }
  if (ImGui::BeginPopup("##conversation-menu")) {
    if (state.trusted) {
      chat_menu(tab, peer);
      ImGui::Separator();
    }
    ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(current_palette().error_text));
    const bool remove = ui::menu_row(translate("chat.remove"));
    ImGui::PopStyleColor();
    if (remove) {
      queue.push_back(chat::RemoveContact{peer});
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
  ImGui::Separator();
}

// The pinned message's bar, when the chat has one, with its unpin button.
void pinned_bar(ContactsTab& tab, const std::string& peer) {
  ChatState& s = tab.chat;
  const tag::ChatPref p = chat_pref(s, peer);
  if (p.pinned_msg_id.empty()) return;
  ui::label("\U0001F4CC " + p.pinned_msg_body, {.size = 13, .role = ui::Role::Weak});
  ImGui::SameLine();
  if (ui::button("\u2715##unpin")) {
    auto& e = chat_pref_entry(s, peer);
    e.pinned_msg_id.clear();
    e.pinned_msg_body.clear();
    save_chat_pref(s, peer, tab.write_prefs);
  }
  ImGui::Separator();
}

// A message's menu choice: what, on which message, and the forward's target.
struct MessageChoice {
  MsgAct act;
  std::size_t index;
  std::string forward_to;
};

// The top of the message list: the spinner while history loads, else the
// "load older" button when there is more.
void older_messages_row(Conversation& conv, const std::string& peer, ChatActions& queue) {
  if (conv.loading) {
    const float w = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((w - 16) / 2, 0.0f));
    ui::spinner(16);
  } else if (conv.has_older) {
    const std::string older = translate("chat.load_older");
    const float w = ui::text_size(older, 15).x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((ImGui::GetContentRegionAvail().x - w) / 2, 0.0f));
    if (ui::button(older + "##load-older")) {
      conv.loading = true;
      queue.push_back(chat::LoadHistory{conv.older_cursor, peer});
    }
  }
}

// The scrolled list of messages, `height` points high, kept at its end
// when it was there or `scroll` asks; the menu choice of this frame.
std::optional<MessageChoice> message_list(const ContactsTab& tab, Conversation& conv, const std::string& peer,
                                          float height, bool scroll, ChatActions& queue) {
  std::vector<std::string> forward_targets;
  for (const auto& c : tab.contacts)
    if (c.state == tag::ContactState::Trusted) forward_targets.push_back(c.tag);
  std::optional<MessageChoice> choice;
  ImGui::BeginChild(("##messages-" + peer).c_str(), ImVec2(0, height), false);
  ui::space(4);
  older_messages_row(conv, peer, queue);
  const float max_bubble = std::max(ImGui::GetContentRegionAvail().x * 0.72f, 120.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
  for (std::size_t i = 0; i < conv.messages.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    std::string to;
    if (auto a = message_row(conv.messages[i], max_bubble, forward_targets, to)) choice = MessageChoice{*a, i, to};
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
  ui::space(4);
  if (scroll || ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  return choice;
}

// Carries out a message menu's choice.
void apply_message_choice(ContactsTab& tab, const ChatPageView& view, const std::string& peer, const MessageChoice& c,
                          ChatActions& queue) {
  ChatState& s = tab.chat;
  Conversation& conv = conversation_of(s, peer);
  if (c.index >= conv.messages.size()) return;
  const ConversationMessage m = conv.messages[c.index];
  switch (c.act) {
    case MsgAct::Reply: conv.reply_to = ReplyTarget{m.id, message_snippet(m.body, 60)}; break;
    case MsgAct::Pin: {
      auto& e = chat_pref_entry(s, peer);
      e.pinned_msg_id = m.id;
      e.pinned_msg_body = message_snippet(m.body, 120);
      save_chat_pref(s, peer, tab.write_prefs);
      break;
    }
    case MsgAct::Forward:
      send_chat_message(s, c.forward_to, forward_text(m.from_me ? view.my_tag : peer, m.body), unix_now(), queue);
      open_chat_from_list(s, c.forward_to, queue);
      break;
    case MsgAct::Delete: ask_delete_message(s, peer, c.index); break;
  }
}

// The composer of a trusted peer's chat: the reply bar, the field and Send
// (Enter sends too); else the line that the peer is not trusted yet.
void composer(ChatState& s, const std::string& peer, bool trusted, ChatActions& queue) {
  if (!trusted) {
    ui::label(translate("chat.not_trusted_yet"), {.role = ui::Role::Weak, .wrap = true});
    return;
  }
  Conversation& c = conversation_of(s, peer);  // the forward may have added entries
  if (c.reply_to) {
    ui::weak("\u21A9 " + c.reply_to->preview, 13);
    ImGui::SameLine();
    if (ui::button("\u2715##reply")) c.reply_to.reset();
  }
  const std::string send_text = translate("chat.send");
  const float send_w = ui::button_width(send_text) + ImGui::GetStyle().ItemSpacing.x;
  const bool enter = text_field("##composer", c.composer_text, std::max(ImGui::GetContentRegionAvail().x - send_w, 60.0f),
                                translate("chat.input_placeholder"));
  // Enter gives the keyboard back to the field (the item just drawn), so
  // the next message can be typed at once.
  if (enter) ImGui::SetKeyboardFocusHere(-1);
  ImGui::SameLine();
  const bool can_send = !core::trim_unicode_whitespace(c.composer_text).empty();
  const bool send = ui::button(send_text, {.enabled = can_send});
  if (send || enter) send_composer_text(s, peer, unix_now(), queue);
}

void conversation(ContactsTab& tab, const ChatPageView& view, ChatActions& queue) {
  ChatState& s = tab.chat;
  if (!s.selected) {
    ui::space(24);
    ui::weak(translate("chat.no_selection"));
    return;
  }
  const std::string peer = *s.selected;
  PeerState state = peer_state(tab, peer);
  // A transfer with the peer runs: it is there, whatever the contact list
  // said at its last refresh.
  if (view.transfer_peer == peer) state.online = true;
  conversation_header(tab, peer, state, queue);
  if (!s.selected) return;  // the menu deleted the chat
  pinned_bar(tab, peer);

  Conversation& conv = conversation_of(s, peer);
  conv.unread = 0;
  const bool scroll = std::exchange(s.scroll_to_end, false);
  // What goes under the list: each card 64 points, the composer row 44 and
  // the toolkit's spacing around the rows, 24 more for the reply bar. Once
  // drawn, the rows under the list take the height they took last time with
  // the same rows, so that the composer and the hint under it stay inside
  // the pane however tall the cards come out.
  const bool offline_hint = view.chat_capability == Capability::Undecided && !view.inbox_online;
  const std::size_t cards = exchange_card_count(view, peer);
  // Which rows there are: the cards, the reply bar, the composer, the hint.
  const int shape = static_cast<int>(cards) * 8 + (conv.reply_to ? 4 : 0) + (state.trusted ? 2 : 0) + (offline_hint ? 1 : 0) + 1;
  ImGuiStorage* store = ImGui::GetStateStorage();
  const ImGuiID shape_id = ImGui::GetID("##under-list-shape"), height_id = ImGui::GetID("##under-list-height");
  const float reserve = store->GetInt(shape_id) == shape
                            ? store->GetFloat(height_id)
                            : 44 + 2 * ImGui::GetStyle().ItemSpacing.y + (conv.reply_to ? 24.0f : 0.0f) +
                                  static_cast<float>(cards) * 64;
  const float list_h = std::max(ImGui::GetContentRegionAvail().y - reserve, 80.0f);
  if (const auto choice = message_list(tab, conv, peer, list_h, scroll, queue))
    apply_message_choice(tab, view, peer, *choice, queue);
  const float under_top = ImGui::GetCursorPosY();
  exchange_cards(view, peer, queue);
  ui::space(6);
  composer(s, peer, state.trusted, queue);
  if (offline_hint)
    ui::label(view.inbox_error.empty()
                  ? translate("tag.inbox_offline")
                  : t_fmt("tag.inbox_offline_reason", "Inbox offline \u2014 reconnecting\u2026 ({reason})",
                          {{"reason", view.inbox_error}}),
              {.role = ui::Role::Weak, .wrap = true});
  store->SetInt(shape_id, shape);
  store->SetFloat(height_id, ImGui::GetCursorPosY() - under_top);
}

void delete_dialog(ContactsTab& tab, ChatActions& queue) {
  ChatState& s = tab.chat;
  if (!s.pending_delete) return;
  PendingDelete d = *s.pending_delete;
  const std::string title = translate("chat.delete_title");
  if (!ImGui::IsPopupOpen(title.c_str())) ImGui::OpenPopup(title.c_str());
  bool close = true;
  std::optional<ChatAction> outcome;
  if (ImGui::BeginPopupModal(title.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    ui::strong(title);
    ui::checkbox(replace_placeholder(translate("chat.delete_for_peer"), "tag", at(d.peer)), &d.for_peer);
    bool pressed = false;
    if (ui::button(translate("common.cancel"))) pressed = true;
    ImGui::SameLine();
    if (ui::button(translate("chat.delete_message"))) {
      pressed = true;
      hide_message(s, d.peer, d.index, d.id, tab.write_prefs);
      if (d.for_peer) outcome = chat::DeleteMessageForPeer{d.peer, d.id};
    }
    if (!pressed) close = false;
    if (close) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  if (close || escape)
    s.pending_delete.reset();
  else
    s.pending_delete->for_peer = d.for_peer;
  if (outcome) queue.push_back(std::move(*outcome));
}

void dispatch(GuiApp& app, ContactsTab& tab, ChatActions queue) {
  const auto paint = app.platform.repainter;
  for (auto& a : queue) {
    if (auto* x = std::get_if<chat::SendMessage>(&a)) {
      start_send_message(tab, paint, x->peer, x->local_id, x->body);
    } else if (auto* x = std::get_if<chat::LoadHistory>(&a)) {
      start_load_history(tab, paint, x->peer, x->before);
    } else if (auto* x = std::get_if<chat::RequestContact>(&a)) {
      start_contact_action(tab, paint, ContactOp::Request, x->peer);
    } else if (auto* x = std::get_if<chat::AcceptContact>(&a)) {
      start_contact_action(tab, paint, ContactOp::Accept, x->peer);
    } else if (auto* x = std::get_if<chat::DeclineContact>(&a)) {
      start_contact_action(tab, paint, ContactOp::Decline, x->peer);
    } else if (auto* x = std::get_if<chat::RemoveContact>(&a)) {
      start_contact_action(tab, paint, ContactOp::Remove, x->peer);
      if (tab.chat.selected == x->peer) tab.chat.selected.reset();
    } else if (auto* x = std::get_if<chat::DeleteMessageForPeer>(&a)) {
      start_delete_message(tab, paint, x->peer, x->id);
    } else if (auto* x = std::get_if<chat::SendFiles>(&a)) {
      tag_ui::offer_files_to(app, x->peer);
    } else if (auto* x = std::get_if<chat::AcceptOffer>(&a)) {
      tag_ui::answer_offer(app, x->offer, false);
    } else if (auto* x = std::get_if<chat::DeclineOffer>(&a)) {
      tag_ui::decline_tag_offer(app, x->id);
    } else if (auto* x = std::get_if<chat::CancelOffer>(&a)) {
      if (app.tag_ui && app.tag_ui->sent_offer && app.tag_ui->sent_offer->id == x->id) tag_ui::cancel_tag_offer(app);
    } else if (std::holds_alternative<chat::OpenActivity>(a)) {
      app.show_contacts = false;
      app.show_activity = true;
    } else if (std::holds_alternative<chat::SignIn>(a)) {
      // Signs in from here, as every "Sign in" of the window does.
      if (app.services) start_sign_in(app, app.services->account);
    } else if (std::holds_alternative<chat::OpenClaimDialog>(a)) {
      tag_ui::tag_state(app).claim_requested = true;
    }
  }
}

bool gate(std::string_view message, std::optional<std::string_view> button) {
  ui::space(32);
  ui::label(message, {.wrap = true});
  if (!button) return false;
  ui::space(10);
  return ui::button(*button);
}

// The profile is asked for and nothing has come yet (an earlier fetch may
// have failed): whom the page waits for.
void profile_waiting_gate(const ContactsTab& tab) {
  ui::space(32);
  ui::waiting_for_line(tag_server(tab));
}

// The tag service refused the profile or could not be reached: its words
// and Retry, which asks again at once (the window's tag feature too, whose
// live feed the page needs). While the next fetch runs the page shows only
// whom it waits for.
void profile_error_gate(GuiApp& app, ContactsTab& tab) {
  ui::space(32);
  ui::label("\u2715 " + tab.profile_error->shown(), {.colour = current_palette().error_text, .wrap = true});
  ui::space(10);
  if (!ui::button(translate("common.retry") + "##contacts-retry")) return;
  retry_contacts(tab, app.platform.repainter, app.env.now);
  if (tag_ui::TagUiState* t = app.tag_ui.get(); t && !t->profile_loaded && !t->profile_loading)
    t->profile_started_at.reset();
}

// The failed contact actions and chat requests, each in its own text, with
// one control that dismisses them.
void contacts_errors(ContactsTab& tab) {
  if (tab.errors.empty()) return;
  const Palette& p = current_palette();
  for (const auto& e : tab.errors) ui::label("\u2715 " + e.shown(), {.colour = p.error_text, .wrap = true});
  if (ui::button(translate("common.dismiss") + "##contacts-errors")) tab.errors.clear();
  ui::space(6);
}

}  // namespace

void show_contacts_page(GuiApp& app) {
  show_update_notice(app);
  ui::show_notices(app.notices);
  if (app.contacts_tab) contacts_errors(*app.contacts_tab);
  ChatActions queue;
  ChatPageView view;
  view.signed_in = read_shared(app.account).account_id.has_value();
  if (!view.signed_in || !app.contacts_tab) {
    if (gate(translate("chat.signin"), translate("settings.sign_in")) && app.services)
      start_sign_in(app, app.services->account);
    return;
  }
  ContactsTab& tab = *app.contacts_tab;
  if (tab.profile && tab.profile->tag) view.my_tag = *tab.profile->tag;
  view.has_tag = tab.profile && tab.profile->claimed && tab.profile->tag;
  view.inbox_online = tab.inbox_online;
  if (app.tag_ui) view.inbox_error = app.tag_ui->inbox_error;
  if (tab.server_caps) {
    const auto& caps = *tab.server_caps;
    view.chat_capability = std::find(caps.begin(), caps.end(), "chat") != caps.end() ? Capability::Yes : Capability::No;
  }
  if (!view.has_tag) {
    // Until the profile arrived nothing is known yet but whom the page
    // waits for (also while a fetch after a failed one runs): no gate
    // flickers. Once a fetch failed, its error with Retry. "Claim" opens
    // the claim dialog, also after the user chose Later.
    if (!tab.profile && tab.profile_loading)
      profile_waiting_gate(tab);
    else if (!tab.profile && tab.profile_error)
      profile_error_gate(app, tab);
    else if (tab.profile && gate(translate("chat.claim_first"), translate("tag.claim_cta")))
      queue.push_back(chat::OpenClaimDialog{});
    dispatch(app, tab, std::move(queue));
    return;
  }
  if (view.chat_capability == Capability::No) {
    (void)gate(translate("chat.unsupported"), std::nullopt);
    return;
  }
  if (app.tag_ui) {
    const tag_ui::TagUiState& t = *app.tag_ui;
    for (const auto& e : t.inbox_events)
      if (e.kind == "offer") view.incoming.push_back(e);
    view.own = t.sent_offer;
    view.own_accepted = t.sent_offer_accepted;
  }
  if (transfer_running(app.progress))
    if (const auto p = read_shared(app.session_peer); p && !p->tag.empty()) {
      view.transfer_peer = p->tag;
      if (app.rate_known) view.transfer_rate = app.rate_smoothed;
      if (const auto v = progress_view(app); v && v->total_bytes > 0)
        view.transfer_fraction = static_cast<float>(static_cast<double>(v->done_bytes) / static_cast<double>(v->total_bytes));
    }
  const bool loading = tab.contacts.empty() && tab.contacts_loading;
  const float h = ImGui::GetContentRegionAvail().y;
  ImGui::BeginChild("##contacts-pane", ImVec2(260, h), false);
  contacts_pane(tab, queue, loading);
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::BeginChild("##conversation-pane", ImVec2(0, h), false);
  conversation(tab, view, queue);
  ImGui::EndChild();
  delete_dialog(tab, queue);
  dispatch(app, tab, std::move(queue));
}

}  // namespace zorva::gui
