/*
 * Runs the @tag feature frame by frame: it follows the account and server, takes in the results of
 * background tasks, and draws the claim dialog, the offer dialog and the offer parts of the Send
 * and Receive pages. The functions share one TagUiState, which tag_state creates on first use and
 * app.tag_ui holds. Network work is started through the spawn calls, and tag_frame_steps takes the
 * answers from the state's channel in a later frame, so drawing does not wait for them. An offer
 * that is accepted becomes a handoff, which take_session_handoff turns into the room and peer of a
 * session.
 */
#include "tag_ui/tag_frame.hpp"

#include "contacts_tab/contacts_tasks.hpp"
#include "format/format.hpp"
#include "frame/frame.hpp"
#include "i18n/i18n.hpp"
#include "i18n/net_failure_text.hpp"
#include "main/app_logic.hpp"
#include "pages/pages.hpp"
#include "session/add_files.hpp"
#include "session/session.hpp"

#include <zorva/agent/hosted_files.hpp>
#include "tag_ui/tag_tasks.hpp"
#include "tag_ui/tag_texts.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <zorva/core/user_dirs.hpp>

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <chrono>

namespace zorva::gui::tag_ui {

namespace {

std::string tr(const texts::Text& t) { return t_or(t.key, t.text); }
// Adds the "@" itself, so callers pass the bare tag; with "@" included it would be shown twice.
std::string with_tag(const texts::Text& t, std::string_view tag) {
  return t_fmt(t.key, t.text, {{"tag", "@" + std::string(tag)}});
}
// A notice: put into words when drawn.
LocalText keyed(const texts::Text& t) { return LocalText::of(t.key); }
LocalText keyed_tag(const texts::Text& t, std::string_view tag) {
  return LocalText::of(t.key, {{"tag", "@" + std::string(tag)}});
}

// A clock set before 1970 would give a negative count; it is raised to 0.
std::int64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(0, s.count());
}

// A non-empty signal_url takes precedence over the saved preference. The result refers to a string
// inside app, so it must not be kept past a change of either one.
const std::string& signal_of(const GuiApp& app) { return app.signal_url.empty() ? app.prefs.signal : app.signal_url; }

void repaint_after(const GuiApp& app, std::chrono::milliseconds d) {
  if (app.platform.repainter) app.platform.repainter->request_repaint_after(d);
}

// 1. Account, server, profile and inbox.
void upkeep(GuiApp& app, TagUiState& t) {
  const std::optional<std::string> account = read_shared(app.account).account_id;
  const std::string& url = signal_of(app);
  t.tag_enabled = app.prefs.tag_enabled;
  t.profile_locked = app.profile_locked;
  // Another server makes the whole tag state stale, so the client goes along with it. An empty
  // base_url does not count as a change, which keeps the first frames from resetting again and
  // again.
  if (!t.base_url.empty() && t.base_url != url) {
    t.client.reset();
    t.base_url.clear();
    reset_tag_ui(t);
  }
  // Covers signing in, signing out and switching, since an absent account compares unequal to any
  // id. The reset comes before the fetch below, so the new account's profile is loaded into a
  // clean state.
  if (t.account_key != account) {
    t.account_key = account;
    reset_tag_ui(t);
  }
  if (profile_fetch_due(t, app.env.now)) {
    // Marked before the task starts. The start time also keeps the branch below asking for frames
    // while the profile is not loaded, so a retry falls due even when the user does nothing.
    t.profile_loading = true;
    t.profile_started_at = app.env.now;
    spawn_fetch_me(t, url, app.platform.repainter);
  } else if (t.account_key && !t.profile_loaded && t.profile_started_at) {
    // A fetch that failed is retried without input.
    repaint_after(app, t.timings.profile_retry);
  }
  // Compares what is wanted with what runs: a missing or ended inbox task is started again, and
  // one no longer wanted is stopped. A task that runs and is wanted is left alone.
  const bool wanted = inbox_wanted(t);
  if (wanted && (!t.inbox_task.valid() || t.inbox_task.done())) {
    start_inbox(t, url, app.platform.repainter);
  } else if (!wanted && t.inbox_task.valid()) {
    stop_inbox(t);
    t.settings_sending = false;  // its answer belongs to the old generation
  }
}

// 2. Results and events of the tag tasks.
void intake(GuiApp& app, TagUiState& t) {
  // These lists hold the events of one frame. They are emptied before the new messages are
  // applied, so whoever reads them must do so before the next intake.
  t.chat_events.clear();
  t.live_events.clear();
  t.notify_events.clear();
  for (auto& m : t.channel->take_all()) apply_tag_msg(t, std::move(m));
  // The exchange empties the update as it is read, so an answer from the service changes the
  // preference once and does not undo a later choice of the user. The toast and the notices are
  // taken in the same way.
  if (auto on = std::exchange(t.enabled_update, std::nullopt)) app.prefs.tag_enabled = *on;
  t.tag_enabled = app.prefs.tag_enabled;
  if (auto toast = std::exchange(t.toast, std::nullopt)) set_status_message(app, std::move(*toast));
  append_notices(app, std::exchange(t.notices, {}));
  // A live offer while the window is in the background: a card and a
  // system notification that lead to the Receive page.
  if (!app.env.focused)
    for (const auto& ev : t.notify_events)
      if (ev.kind == "offer") notify(app, keyed_tag(texts::kOfferNotif, ev.from), offer_summary(ev), CardReceivePage{});
}

// 3. The switch and the identity key reach the service.
void sync_service(GuiApp& app, TagUiState& t) {
  // Until the profile is loaded it is not known whether a tag is claimed, and without a tag there
  // is nothing on the service to switch.
  if (!t.account_key || !t.profile_loaded || !t.claimed_tag) return;
  const std::string& url = signal_of(app);
  // Sends only when the service's last known value differs: with enabled_synced true and the
  // preference false, false is sent. An unknown value sends nothing, and settings_sending holds
  // back a second request until the first is answered.
  if (t.enabled_synced && *t.enabled_synced != app.prefs.tag_enabled && !t.settings_sending) {
    t.settings_sending = true;
    spawn_set_enabled(t, url, app.platform.repainter, app.prefs.tag_enabled);
  }
  if (!t.key_published) {
    // Once per profile: a failure is logged and tried again after the next
    // reset of the tag state.
    t.key_published = true;
    spawn_publish_key(t, url, app.platform.repainter);
  }
}

// 4. Offer outcomes into sessions.
void offers(GuiApp& app, TagUiState& t, bool running) {
  // The Receive page in view lists every pending offer: none is unseen.
  if (app.page == Page::Receive && !any_view_open(app)) t.pending_offer_count = 0;
  // The decision is made in offer_step from the state, the running flag, the sign-in and the time;
  // the code here only carries out its effects on the app.
  OfferStepOut out = offer_step(t, running, read_shared(app.account).account_id.has_value(), unix_now());
  if (out.clear_session_peer) {
    // The lock guards the peer against other holders of session_peer. The block ends before a
    // session can start below, because take_session_handoff takes the same mutex.
    std::lock_guard lk(app.session_peer->mutex);
    app.session_peer->value.reset();
  }
  append_notices(app, std::move(out.notices));
  if (!out.start) return;
  // The page is set before the session starts. On the Receive side an old code is cleared first,
  // since take_session_handoff passes app.code on when it looks for the handoff.
  set_transfer_mode(app, *out.start);
  if (*out.start == Page::Receive) app.code.clear();
  start_session(app);
}

// ---------------------------------------------------------------- claim dialog

enum class ClaimAction : std::uint8_t { None, Pick, Claim, Later };

constexpr Rgba kClaimGreen{60, 160, 60, 255};
constexpr Rgba kClaimRed{200, 90, 90, 255};
constexpr float kClaimWidth = 420;

// A spinner and the weak "Checking…", side by side.
void checking_row() {
  ui::spinner(14);
  ImGui::SameLine();
  ui::weak(tr(texts::kChecking), 13);
}

// The proposals as "@name" buttons in a row that wraps.
std::optional<std::string> suggestion_buttons(const std::vector<std::string>& names) {
  std::optional<std::string> picked;
  // The right edge is fixed before the first button, because the cursor moves with each one drawn.
  const float right = ImGui::GetCursorScreenPos().x + kClaimWidth;
  const ImGuiStyle& style = ImGui::GetStyle();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string caption = "@" + names[i];
    if (i) {
      // The button's width is estimated before it is drawn, to decide whether it still fits. If
      // the last button ends 300 points from the left and the spacing is 8, a width of 90 ends at
      // 398 and stays on the row, while 120 would end at 428, past the 420, and wraps.
      const float w = ui::text_size(caption, 15).x + style.FramePadding.x * 2;
      const float next = ImGui::GetItemRectMax().x + style.ItemSpacing.x + std::max(w, 40.0f);
      if (next <= right) ImGui::SameLine();
    }
    // The index in the id keeps the buttons apart even if the same name is proposed twice.
    if (ui::button(caption + "##tag-suggest-" + std::to_string(i))) picked = names[i];
  }
  return picked;
}

// The body: the text, the "@" and the field, the hint, the status line, the
// proposals and the buttons; reports the user's choice (and its name).
ClaimAction claim_body(TagUiState& t, SteadyTime now, std::string& name) {
  using K = ClaimStatus::Kind;
  ClaimAction action = ClaimAction::None;
  // While a claim is under way both Later and Claim are disabled, so the name cannot be claimed
  // twice.
  const bool claiming = t.claim_status.kind == K::Claiming;
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kClaimWidth);
  ui::label(tr(texts::kClaimBody), {.wrap = true});
  ImGui::PopTextWrapPos();
  ui::space(10);
  {
    // The "@" sits on the field's line, centred on its height.
    const float field_h = ImGui::GetFrameHeight();
    const float at_h = ui::text_size("@", 18).y;
    // The line's top is kept so that the field can return to it after the lowered "@". With a
    // field 24 high and a text 18 high, the "@" moves down by 3.
    const float y = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(y + std::max((field_h - at_h) / 2, 0.0f));
    ui::label("@", {.size = 18, .role = ui::Role::Weak});
    ImGui::SameLine(0, 4);
    ImGui::SetCursorPosY(y);
  }
  ImGui::SetNextItemWidth(240);
  // The dialog's one field holds the keyboard whenever no other item is in use.
  if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
  // An edit is only noted with its time here; the check of the name is decided later by
  // claim_check_step.
  if (ImGui::InputText("##tag-claim-name", &t.claim_input)) claim_input_edited(t, now);
  ui::log_drawn_text(t.claim_input);
  // An invalid name is shown by colouring this hint, which is why the status line below draws
  // nothing for Invalid.
  ui::label(tr(texts::kFormatHint), t.claim_status.kind == K::Invalid
                                        ? ui::LabelStyle{.size = 13, .colour = current_palette().warn_text}
                                        : ui::LabelStyle{.size = 13, .role = ui::Role::Weak});
  ui::space(6);
  // The status line keeps its place while it is empty: the dialog is
  // centred, and a line that came and went would move it (and the Claim
  // button under the pointer) by half its height.
  const float status_top = ImGui::GetCursorPosY();
  const float status_h = ui::text_size("M", 15).y + ImGui::GetStyle().ItemSpacing.y;
  const ClaimStatus& s = t.claim_status;
  switch (s.kind) {
    case K::Idle:
    case K::Invalid: break;
    case K::Checking:
    case K::Claiming: checking_row(); break;
    case K::Available: ui::label("\u2713 " + tr(texts::kAvailable), {.colour = kClaimGreen}); break;
    case K::Unavailable:
      ui::label("@" + s.name + " \u2014 " + tr(texts::kTaken), {.colour = current_palette().warn_text});
      break;
    case K::Failed:
      ui::label(t_fmt(texts::kClaimError.key, texts::kClaimError.text,
                      {{"error", net_failure_text(s.net, s.server, s.error).shown()}}),
                {.colour = kClaimRed, .wrap = true});
      break;
  }
  // True when nothing was drawn or the row came out lower than one line; the remaining height is
  // then filled. Dummy is followed by the item spacing, so that is taken off its height. A wrapped
  // error may still make the dialog taller.
  if (ImGui::GetCursorPosY() < status_top + status_h) {
    ImGui::SetCursorPosY(status_top);
    ImGui::Dummy(ImVec2(0, status_h - ImGui::GetStyle().ItemSpacing.y));
  }
  if (const auto& names = claim_proposals(t); !names.empty()) {
    ui::space(4);
    ui::weak(tr(texts::kSuggestionsLabel), 13);
    if (auto picked = suggestion_buttons(names)) {
      action = ClaimAction::Pick;
      name = *picked;
    }
  }
  ui::space(12);
  if (ui::button(tr(texts::kLater) + "##tag-claim-later", {.min_size = {0, 32}, .enabled = !claiming}))
    action = ClaimAction::Later;
  ImGui::SameLine(0, 12);
  // Asked after the field has been drawn, so it reflects this frame's typing. The conditions are
  // repeated after the button so that the dereference below depends on them and not on how a
  // disabled button answers.
  const auto claimable = claimable_tag(t);
  if (ui::button(tr(texts::kClaimCta) + "##tag-claim",
                 {.fill = current_palette().selection_fill, .text = Rgba{255, 255, 255, 255}, .rounding = 6,
                  .min_size = ImVec2(120, 32), .enabled = claimable && !claiming}) &&
      claimable && !claiming) {
    action = ClaimAction::Claim;
    name = *claimable;
  }
  return action;
}

void claim_dialog(GuiApp& app, TagUiState& t, bool escape) {
  if (!claim_dialog_due(t)) return;
  const std::string& url = signal_of(app);
  // Set at once so that the following frames do not ask for the proposals again.
  if (!t.suggest_started) {
    t.suggest_started = true;
    spawn_suggest(t, url, app.platform.repainter);
  }
  // Turns the typed text and the time of the last edit into one step. The cases other than Nothing
  // and Wait clear claim_check_at, so each edit is acted on once; Wait only asks for the frame in
  // which the step falls due.
  const ClaimCheck check = claim_check_step(t, app.env.now);
  switch (check.what) {
    case ClaimCheck::Do::Nothing: break;
    case ClaimCheck::Do::Wait: repaint_after(app, check.wait); break;
    case ClaimCheck::Do::Idle:
      t.claim_check_at.reset();
      t.claim_status = {};
      break;
    case ClaimCheck::Do::Invalid:
      t.claim_check_at.reset();
      t.claim_status = {ClaimStatus::Kind::Invalid, {}, {}, {}};
      break;
    case ClaimCheck::Do::Check:
      t.claim_check_at.reset();
      // The status carries the name being checked, so the answer can be told apart from one for a
      // name typed earlier.
      t.claim_status = {ClaimStatus::Kind::Checking, check.name, {}, {}};
      spawn_check(t, url, app.platform.repainter, check.name);
      break;
  }
  dim(180);
  std::string name;
  ClaimAction action = ClaimAction::None;
  // The window's padding is added on both sides so that the content keeps its full 420 points. End
  // is called whether or not the body was drawn, as ImGui requires for each Begin.
  if (begin_dialog(tr(texts::kClaimTitle), kClaimWidth + 2 * ImGui::GetStyle().WindowPadding.x))
    action = claim_body(t, app.env.now, name);
  ImGui::End();
  // Escape wins over a button pressed in the same frame, so a claim is not sent by accident while
  // the dialog closes.
  if (escape) action = ClaimAction::Later;
  switch (action) {
    case ClaimAction::None: break;
    case ClaimAction::Pick:
      // A proposal is put into the field and checked right away, without the pause that follows
      // typing, so the pending check is dropped.
      t.claim_input = name;
      t.claim_check_at.reset();
      t.claim_status = {ClaimStatus::Kind::Checking, name, {}, {}};
      spawn_check(t, url, app.platform.repainter, name);
      break;
    case ClaimAction::Claim:
      // Checked again as it is carried out: the field may have changed
      // after the button was drawn in this frame.
      if (claimable_tag(t) != name) break;
      t.claim_status = {ClaimStatus::Kind::Claiming, name, {}, {}};
      spawn_claim(t, url, app.platform.repainter, name);
      break;
    case ClaimAction::Later:
      t.claim_requested = false;
      t.claim_dismissed = true;
      break;
  }
}

// ---------------------------------------------------------------- incoming offers

// 0 no answer yet, 1 accept, 2 decline, 3 later.
int offer_body(const signal::TagEvent& ev, bool sender_trusted, std::optional<std::pair<std::string, bool>>& trust) {
  // An offer without a stated total gets the sum of its file sizes: files of 100 and 250 bytes
  // give 350.
  std::uint64_t total = ev.total_bytes;
  if (total == 0)
    for (const auto& f : ev.files) total += f.s;
  // format_size takes a signed number, so the total is capped first; a larger value would turn
  // negative in the cast.
  const std::string size = format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(total, INT64_MAX)));
  const std::string who = "@" + ev.from;
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 440);
  if (ev.files.size() == 1)
    ui::label(t_fmt(texts::kIncomingBody.key, texts::kIncomingBody.text,
                    {{"tag", who}, {"file", ev.files.front().n}, {"size", size}}),
              {15, ui::Role::Normal, {}, {}, true});
  else
    ui::label(t_fmt(texts::kIncomingBodyMulti.key, texts::kIncomingBodyMulti.text,
                    {{"tag", who}, {"n", std::to_string(ev.files.size())}, {"size", size}}),
              {15, ui::Role::Normal, {}, {}, true});
  const auto lines = offer_file_lines(ev);
  // Up to three lines are shown directly. From four on they go under a closed header and into a
  // scrolling area, so a long offer does not push the buttons off the dialog.
  if (lines.size() >= 4) {
    const std::string head =
        ui::shown_text(t_fmt(texts::kFileCount.key, texts::kFileCount.text, {{"n", std::to_string(lines.size())}}));
    if (ImGui::CollapsingHeader(head.c_str())) {
      ImGui::BeginChild("##offer-files", ImVec2(0, 180), false);
      for (const auto& l : lines) ui::weak(l, 13);
      ImGui::EndChild();
    }
  } else {
    for (const auto& l : lines) ui::weak(l, 13);
  }
  if (!sender_trusted) {
    ui::space(6);
    ui::label("\u26a0 " + tr(texts::kUnknownSender), {13, ui::Role::Normal, Rgba{220, 160, 40, 255}, {}, true});
  }
  ImGui::PopTextWrapPos();
  ui::space(8);
  // The caller leaves trust empty for a sender already trusted, and then there is no checkbox.
  // Otherwise the box writes straight into the caller's pair, which keeps the tick from frame to
  // frame.
  if (trust) {
    const std::string box = ui::shown_text(tr(texts::kAddTrusted));
    ImGui::Checkbox((box + "##offer-trust").c_str(), &trust->second);
    ui::log_clickable(box);
  }
  ui::space(12);
  int answer = 0;
  if (ui::button(tr(texts::kOfferLater) + "##offer-later", {.min_size = {0, 32}})) answer = 3;
  ImGui::SameLine(0, 12);
  if (ui::button(tr(texts::kDecline) + "##offer-decline", {.min_size = {0, 32}})) answer = 2;
  ImGui::SameLine(0, 12);
  if (ui::primary_button(tr(texts::kAccept) + "##offer-accept")) answer = 1;
  return answer;
}

// The sender is a trusted contact of the contact list as last fetched.
bool sender_trusted(const GuiApp& app, const std::string& tag) {
  // Without a contact list nobody counts as trusted, so the warning is shown.
  if (!app.contacts_tab) return false;
  const auto& cs = app.contacts_tab->contacts;
  return std::any_of(cs.begin(), cs.end(),
                     [&](const tag::Contact& c) { return c.tag == tag && c.state == tag::ContactState::Trusted; });
}

void offer_dialog(GuiApp& app, TagUiState& t, bool escape) {
  // The claim dialog goes first; offers wait in the queue until it is gone, so two dialogs are not
  // drawn at once.
  if (t.offer_queue.empty() || claim_dialog_due(t)) return;
  // A copy, since answering or putting off the offer changes the queue while its data is still in
  // use.
  const signal::TagEvent front = t.offer_queue.front();
  const bool trusted = sender_trusted(app, front.from);
  // The tick belongs to one offer id. When another offer comes to the front, the choice starts
  // again unticked, so trust meant for one sender does not pass to the next.
  if (trusted) t.offer_trust_choice.reset();
  else if (!t.offer_trust_choice || t.offer_trust_choice->first != front.id) t.offer_trust_choice.emplace(front.id, false);
  dim(180);
  int answer = 0;
  if (begin_dialog(tr(texts::kIncomingTitle), 480)) answer = offer_body(front, trusted, t.offer_trust_choice);
  ImGui::End();
  // Escape means later, which neither accepts nor declines, and applies only if no button was
  // pressed in this frame.
  if (escape && answer == 0) answer = 3;
  switch (answer) {
    case 1:
      // When it is accepted, accept_tag_offer removes the offer itself. When it is refused, the
      // pop closes the dialog without telling the sender anything; answer_offer has already given
      // the reason as a notice.
      if (!answer_offer(app, front, t.offer_trust_choice && t.offer_trust_choice->second)) t.offer_queue.pop_front();
      break;
    case 2: decline_tag_offer(app, front.id); break;
    case 3: t.offer_queue.pop_front(); break;
    default: break;
  }
}

// ---------------------------------------------------------------- Receive page

// The sender is known: a trusted contact, or a tag whose key is pinned.
bool known_sender(const GuiApp& app, const std::string& tag) {
  // Wider than the dialog's test: a pinned key is enough here, while the dialog's warning goes
  // away only for a trusted contact.
  if (sender_trusted(app, tag)) return true;
  if (!app.contacts_tab) return false;
  const auto& pins = app.contacts_tab->pinned_keys;
  return std::any_of(pins.begin(), pins.end(), [&](const auto& p) { return p.first == tag; });
}

// The sender is in the contact list at all (a pending request counts).
bool listed_contact(const GuiApp& app, const std::string& tag) {
  if (!app.contacts_tab) return false;
  const auto& cs = app.contacts_tab->contacts;
  return std::any_of(cs.begin(), cs.end(), [&](const tag::Contact& c) { return c.tag == tag; });
}

constexpr Rgba kOfferWarning{220, 160, 40, 255};

// A label cut to `width` points, whole on hover.
void fitted_label(const std::string& text, float width, const ui::LabelStyle& style) {
  const std::string shown = ui::fit_to_width(text, width, style.size);
  ui::label(shown, style);
  if (shown != text) ui::hover_text(text);
}

// One pending offer: who, what and how much, with Decline and Accept at
// the card's right end; the warning about an unknown sender under the row.
// Texts that do not fit on one line before the buttons take two (who, then
// what and how much), each cut to its room with the whole on hover.
void incoming_offer_card(const signal::TagEvent& ev, bool known, std::size_t index,
                         std::optional<std::size_t>& decline, std::optional<std::size_t>& accept) {
  // The buttons of all cards have the same ids, so the index on the id stack is what tells one
  // card's Accept from another's.
  ImGui::PushID(static_cast<int>(index));
  ImGui::BeginGroup();
  const std::string no = tr(texts::kDecline), yes = tr(texts::kAccept);
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const float buttons_w = ui::button_width(no) + gap + ui::button_width(yes);
  const ImVec2 start = ImGui::GetCursorPos();
  const float right = ui::card_body_right();
  // What is left for the texts before the buttons and a gap of 16. With the right edge at 500, the
  // start at 20 and buttons 150 wide, room is 314; in a very narrow card it stays at 40.
  const float room = std::max(right - start.x - buttons_w - 16, 40.0f);

  const std::string from = "@" + ev.from;
  std::uint64_t total = ev.total_bytes;
  if (total == 0)
    for (const auto& f : ev.files) total += f.s;
  const std::string files = offer_card_files(ev);
  const std::string size = format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(total, INT64_MAX)));
  const ui::LabelStyle who{15, ui::Role::Strong, known ? std::nullopt : std::optional<Rgba>(kOfferWarning)};
  const float from_w = ui::text_size(from, 15, ui::Family::Bold).x, files_w = ui::text_size(files, 15).x,
              size_w = ui::text_size(size, 15).x;
  // The width of everything on one line, with gaps of 10: a sender 80 wide, files 120 and a size
  // 50 need 270 and fit into 314. Without a files text its gap goes too, leaving 140.
  const float line_w = from_w + (files.empty() ? 0 : 10 + files_w) + 10 + size_w;
  ImGui::BeginGroup();
  ImGui::AlignTextToFramePadding();
  if (line_w <= room) {
    ui::label(from, who);
    if (!files.empty()) {
      ImGui::SameLine(0, 10);
      ui::label(files);
    }
    ImGui::SameLine(0, 10);
    ui::weak(size);
  } else {
    // (Measured in the regular face: the bold one's excess kept free.)
    fitted_label(from, std::max(room - (from_w - ui::text_size(from, 15).x), 20.0f), who);
    if (!files.empty()) {
      // The size is not cut, so its width and gap come off the room for the file text.
      fitted_label(files, std::max(room - 10 - size_w, 20.0f), {});
      ImGui::SameLine(0, 10);
    }
    ui::weak(size);
  }
  ImGui::EndGroup();
  const float below = ImGui::GetCursorPosY();
  // Normally the buttons end at the card's right edge. When room was raised to its minimum, the
  // second value is larger and moves them to the right, so that they do not cover the texts.
  ImGui::SetCursorPos(ImVec2(std::max(right - buttons_w, start.x + room + 16), start.y));
  // Only the index is noted; the caller acts once all cards are drawn, so the list does not change
  // under the loop.
  if (ui::button(no + "##pending-decline")) decline = index;
  ImGui::SameLine();
  if (ui::button(yes + "##pending-accept")) accept = index;
  // Goes on below the lower of the two, texts or buttons, so that the warning and the next card do
  // not overlap a text of two lines.
  ImGui::SetCursorPos(ImVec2(start.x, std::max(below, ImGui::GetCursorPosY())));
  if (!known) ui::label(tr(texts::kUnknownSender), {13, ui::Role::Normal, kOfferWarning, {}, true});
  ImGui::EndGroup();
  ImGui::PopID();
}

// ---------------------------------------------------------------- Send page

constexpr Rgba kAccent{220, 160, 40, 255};

void loading_line() {
  ui::spinner(13);
  ImGui::SameLine();
  ui::weak(tr(texts::kLoading), 13);
}

// Trusted or recent rows matching `query`; a click names the tag in `pick`.
void suggestion_section(const texts::Text& caption, const std::vector<std::string>& tags, std::string_view query,
                        bool loading, std::optional<std::string>& pick) {
  // The caption appears only above matching rows; an empty section takes no room, apart from the
  // loading line if asked for.
  const auto rows = picker_matches(tags, query);
  if (rows.empty()) {
    if (loading) loading_line();
    return;
  }
  ui::weak(tr(caption), 13);
  for (const auto& tag : rows)
    if (ui::selectable("@" + tag, false)) pick = tag;
}

// The field and its suggestion panel; answers the picked tag.
std::optional<std::string> target_tag_panel(TagUiState& t, SteadyTime now, float width, const TargetSuggestions& s,
                                            bool loading, bool checking) {
  std::optional<std::string> pick;
  ImGui::SetNextItemWidth(width);
  const std::string hint = ui::field_hint(tr(texts::kSearchHint));
  if (ImGui::InputTextWithHint("##offer-target", hint.c_str(), &t.target_input)) target_edited(t, now);
  ui::field_hint_tip(tr(texts::kSearchHint), hint);
  // Refers to the field as the last item, so it must be read before another item is drawn.
  const bool focused = ImGui::IsItemActive();
  ui::log_drawn_text(t.target_input);
  // A chosen tag that is merely pinned gets the note as well, since only the trusted list is
  // searched.
  if (t.offer_target && std::find(s.trusted.begin(), s.trusted.end(), *t.offer_target) == s.trusted.end())
    ui::label(tr(texts::kNotContactNote), {13, ui::Role::Normal, kAccent});
  const std::string query = picker_query(t.target_input);
  if (!picker_open(focused, t.offer_target.has_value(), !s.trusted.empty() || !s.pinned.empty(), query)) return pick;
  // As high as its rows, up to 180 points, then it scrolls.
  const auto trusted = picker_matches(s.trusted, query).size(), recent = picker_matches(s.pinned, query).size();
  // Counts the rows, one caption for each section that has any, and two for the lookup's answer,
  // which needs two when a tag is found. Three trusted and no recent tags give 6 rows; at a line
  // height of 17 that is 114 points, while 12 rows would give 216 and are held at 180.
  const float rows = static_cast<float>(trusted + recent + (trusted ? 1 : 0) + (recent ? 1 : 0) + 2);
  ImGui::BeginChild("##offer-target-panel",
                    ImVec2(width, std::min(180.0f, rows * ImGui::GetTextLineHeightWithSpacing() + 12)), true);
  suggestion_section(texts::kTrustedCaption, s.trusted, query, loading, pick);
  // Passes false for loading, so that the loading line does not appear once for each section.
  suggestion_section(texts::kRecentCaption, s.pinned, query, false, pick);
  // The Failed and Found cases dereference tag_lookup, so picker_lookup may give those answers
  // only while a lookup result is present.
  switch (picker_lookup(query, s, checking, t.tag_lookup)) {
    case PickerLookup::None: break;
    case PickerLookup::Loading: loading_line(); break;
    case PickerLookup::NotFound: ui::weak(tr(texts::kNotFound), 13); break;
    case PickerLookup::Failed: ui::weak(t.tag_lookup->error, 13); break;
    case PickerLookup::Found:
      if (ui::selectable("@" + t.tag_lookup->tag, false)) pick = t.tag_lookup->tag;
      ui::label(tr(texts::kNotContactNote), {13, ui::Role::Normal, kAccent});
      break;
  }
  ImGui::EndChild();
  return pick;
}

}  // namespace

bool offer_target_row(GuiApp& app, bool running) {
  // Tests the pointer and does not call tag_state, so drawing this row does not create the state.
  // False means that the page works with a code.
  if (!app.tag_ui) return false;
  TagUiState& t = *app.tag_ui;
  if (!t.claimed_tag || !t.service_enabled) return false;
  ImGui::PushID("offer-target");
  ImGui::BeginDisabled(running);
  int mode = t.send_to_tag ? 1 : 0;
  const std::string code = ui::shown_text(tr(texts::kTargetCode));
  const std::string tag = ui::shown_text(tr(texts::kTargetTag));
  ImGui::RadioButton((code + "##code").c_str(), &mode, 0);
  if (!running) ui::log_clickable(code);
  ImGui::SameLine(0, 16);
  ImGui::RadioButton((tag + "##tag").c_str(), &mode, 1);
  if (!running) ui::log_clickable(tag);
  ImGui::EndDisabled();
  ImGui::PopID();
  // The choice is frozen while a transfer runs; both buttons are disabled and the mode is not
  // written back.
  if (!running) t.send_to_tag = mode == 1;
  return t.send_to_tag;
}

void offer_waiting_panel(GuiApp& app, const TargetView& v) {
  ImGui::BeginGroup();
  ui::spinner(15);
  ImGui::SameLine();
  ui::strong(with_tag(texts::kWaitingFor, v.tag));
  ui::weak(tr(texts::kKeepOpenNote), 13);
  if (v.can_cancel && ui::button(tr(texts::kCancelOffer) + "##offer-cancel")) cancel_tag_offer(app);
  ImGui::EndGroup();
}

void show_target_tag_entry(GuiApp& app, float column_width) {
  TagUiState& t = tag_state(app);
  // An offer under way takes the place of the entry, so the target cannot be changed while an
  // answer is awaited.
  if (const TargetView v = target_view(t); v.waiting) {
    offer_waiting_panel(app, v);
    return;
  }
  const SteadyTime now = app.env.now;
  // The suggestions stay fresh while the entry shows.
  ContactsTab* tab = app.contacts_tab.get();
  if (tab && !tab->contacts_loading &&
      (!tab->contacts_listed_at || now - *tab->contacts_listed_at >= t.timings.target_contacts_age))
    start_list_contacts(*tab, app.platform.repainter);
  const float width = std::clamp(column_width, 240.0f, 420.0f);

  // A lookup starts only after typing has paused. Wait asks for another frame; any other answer
  // except Nothing ends the pause, and Check also starts the lookup, so one edit leads to at most
  // one request.
  const ClaimCheck due = debounced_tag_step(t.target_edited_at, t.target_input, t.timings.target_debounce, now);
  if (due.what == ClaimCheck::Do::Wait) {
    repaint_after(app, t.timings.target_repaint);
  } else if (due.what != ClaimCheck::Do::Nothing) {
    t.target_edited_at.reset();
    if (due.what == ClaimCheck::Do::Check) spawn_lookup(t, signal_of(app), app.platform.repainter, due.name);
  }
  target_from_lookup(t);

  std::vector<std::string> pins;
  if (tab)
    for (const auto& [tag, pin] : tab->pinned_keys) pins.push_back(tag);
  const TargetSuggestions s = target_suggestions(tab ? tab->contacts : std::vector<tag::Contact>{}, pins, t.claimed_tag);
  // Covers both the typing pause and the request itself, so the panel can show that it is still
  // looking and need not report a tag as missing too early.
  const bool checking = t.target_edited_at.has_value() || t.lookup_in_flight;
  // A refresh of a list that already has entries is not shown as loading; the old rows stay usable
  // meanwhile.
  const bool loading = tab && tab->contacts_loading && tab->contacts.empty();
  ImGui::BeginGroup();
  auto pick = target_tag_panel(t, now, width, s, loading, checking);
  ImGui::EndGroup();
  // Applied after the panel is finished, because the drawing still reads the target and the text
  // in the field.
  if (pick) target_picked(t, *pick);
}

bool send_offer_button(GuiApp& app, bool running) {
  // The return value tells whether this button took its place on the page, not whether it was
  // pressed.
  if (!app.tag_ui || !app.tag_ui->send_to_tag || !app.tag_ui->claimed_tag || !app.tag_ui->service_enabled) return false;
  TagUiState& t = *app.tag_ui;
  // An accepted offer waiting for this side (a transfer ran when it came):
  // the button starts the session in its room.
  const bool handoff = t.offer_handoff && t.offer_handoff->role == 0 && t.offer_send_armed;
  // A handoff needs no target, as its peer is already settled. A new offer needs one, and no
  // earlier offer may be open. Both need files in the list, no running transfer and no offer being
  // sent.
  const bool can = !running && send_list_count(app) != 0 && !t.offer_sending &&
                   (handoff || (t.offer_target && !t.sent_offer));
  if (ui::primary_button(tr(texts::kSendButton) + "##offer-send", can) && can) {
    if (handoff) start_session(app);
    else send_tag_offer(app);
  }
  return true;
}

void pending_offers_section(GuiApp& app) {
  if (!app.tag_ui) return;
  TagUiState& t = *app.tag_ui;
  // An own list, so the references used below stay valid while answering removes offers from the
  // state.
  const std::vector<signal::TagEvent> offers = pending_incoming_offers(t);
  if (offers.empty()) return;
  // Whom the user knows decides the warning: the contact list, a minute old
  // at most.
  if (ContactsTab* tab = app.contacts_tab.get(); tab && !tab->contacts_loading &&
                                                 (!tab->contacts_listed_at ||
                                                  app.env.now - *tab->contacts_listed_at >= std::chrono::seconds(60)))
    start_list_contacts(*tab, app.platform.repainter);
  std::optional<std::size_t> decline, accept;
  ui::card_frame(6, [&] {
    ui::strong(t_fmt(texts::kPendingNotice.key, texts::kPendingNotice.text, {{"n", std::to_string(offers.size())}}));
    ui::space(4);
    for (std::size_t i = 0; i < offers.size(); ++i)
      incoming_offer_card(offers[i], known_sender(app, offers[i].from), i, decline, accept);
  });
  ui::space(8);
  // Refused while a transfer runs or an own accepted offer waits: the
  // offer stays listed.
  if (accept) (void)answer_offer(app, offers[*accept], listed_contact(app, offers[*accept].from));
  if (decline) decline_tag_offer(app, offers[*decline].id);
}

TagUiState& tag_state(GuiApp& app) {
  // Functions that only ask about the state test app.tag_ui themselves; this one is for those that
  // need it to exist.
  if (!app.tag_ui) app.tag_ui = std::make_shared<TagUiState>();
  return *app.tag_ui;
}

void tag_frame_steps(GuiApp& app, bool running) {
  TagUiState& t = tag_state(app);
  // The order matters: upkeep resets the state for a new account or server before messages are
  // applied, sync_service compares against the values just received, and offers acts on outcomes
  // from this same frame.
  upkeep(app, t);
  intake(app, t);
  sync_service(app, t);
  offers(app, t, running);
}

void tag_dialogs(GuiApp& app, bool escape) {
  TagUiState& t = tag_state(app);
  claim_dialog(app, t, escape);
  offer_dialog(app, t, escape && !claim_dialog_due(t));
}

bool tag_modal_open(GuiApp& app) {
  if (!app.tag_ui) return false;
  return claim_dialog_due(*app.tag_ui) || !app.tag_ui->offer_queue.empty();
}

void send_tag_offer(GuiApp& app) {
  TagUiState& t = tag_state(app);
  if (!t.offer_target) return;
  OfferFiles files;
  for (const auto& f : send_list_of(app)->snapshot()) {
    // The relative path is preferred, so files from a chosen folder keep their place in it; single
    // files go by name.
    files.files.push_back({f.rel_path.empty() ? f.name : f.rel_path, f.size});
    // The sum stops at the largest value and does not wrap round: with 5 left before the limit, a
    // file of 10 bytes sets the total to UINT64_MAX.
    files.total = f.size > UINT64_MAX - files.total ? UINT64_MAX : files.total + f.size;
  }
  if (files.files.empty()) return;
  // Set before the task starts, which disables the send button and makes offer_files_to refuse
  // until it is cleared.
  t.offer_sending = true;
  spawn_send_offer(t, signal_of(app), app.platform.repainter, *t.offer_target, std::move(files));
}

void accept_tag_offer(GuiApp& app, const signal::TagEvent& offer, bool also_trust) {
  TagUiState& t = tag_state(app);
  // No folder chosen: the download folder, as the Receive page would use.
  if (app.prefs.out_dir.empty()) app.prefs.out_dir = core::default_download_dir();
  // Copied because offer is a reference from the caller and the id is still needed while the offer
  // is being removed.
  const std::string id = offer.id;
  spawn_accept_offer(t, signal_of(app), app.platform.repainter, id, offer.from, also_trust);
  remove_offer(t, id);
  // The counter is unsigned and may already have been set to 0 by viewing the Receive page, so it
  // is lowered only when above zero.
  t.pending_offer_count = t.pending_offer_count ? t.pending_offer_count - 1 : 0;
}

bool answer_offer(GuiApp& app, const signal::TagEvent& offer, bool also_trust) {
  TagUiState& t = tag_state(app);
  // Both refusals leave the offer untouched and send nothing to the service; false tells the
  // caller that it is still open.
  if (transfer_running(app.progress)) {
    append_notices(app, {keyed(texts::kBusyLater)});
    return false;
  }
  if (t.offer_handoff && t.offer_handoff->role == 0) {
    append_notices(app, {keyed_tag(texts::kSendReadyFirst, t.offer_handoff->peer)});
    return false;
  }
  accept_tag_offer(app, offer, also_trust);
  return true;
}

void offer_files_to(GuiApp& app, const std::string& peer) {
  TagUiState& t = tag_state(app);
  if (transfer_running(app.progress)) {
    append_notices(app, {keyed(texts::kBusyLater)});
    return;
  }
  // An offer that still waits for its answer blocks a new one, as does one being sent. An offer
  // already accepted does not.
  if ((t.sent_offer && !t.sent_offer_accepted) || t.offer_sending) {
    append_notices(app, {keyed(texts::kOfferPendingFirst)});
    return;
  }
  // One picker at a time: its result must not be taken for another's.
  if (app.pick_running || !app.runtime) return;
  // Remembered before the picker starts, since take_chat_pick tells by this value that the result
  // belongs to a chat.
  t.chat_offer_peer = peer;
  start_pick(app, false, false);
}

void take_chat_pick(GuiApp& app, bool picked) {
  if (!app.tag_ui) return;
  TagUiState& t = *app.tag_ui;
  // Cleared even when nothing was picked, so a later pick on the Send page is not sent to this
  // peer.
  auto peer = std::exchange(t.chat_offer_peer, std::nullopt);
  if (!peer || !picked) return;
  // The chat stays in view with the offer's card; the Send page shows the
  // offer as its target. The session starts on the peer's acceptance.
  t.send_to_tag = true;
  // Must come before the send, which takes its recipient from the target.
  target_picked(t, *peer);
  send_tag_offer(app);
}

void decline_tag_offer(GuiApp& app, const std::string& id) {
  TagUiState& t = tag_state(app);
  spawn_decline_offer(t, signal_of(app), id);
  // The count goes down only if an offer was really removed, so declining the same id twice lowers
  // it once.
  if (remove_offer(t, id) > 0 && t.pending_offer_count) --t.pending_offer_count;
}

void cancel_tag_offer(GuiApp& app) {
  TagUiState& t = tag_state(app);
  // Taken out at once, so the waiting panel goes without an answer from the service, and a second
  // call finds nothing to cancel.
  auto sent = std::exchange(t.sent_offer, std::nullopt);
  if (!sent) return;
  spawn_cancel_offer(t, signal_of(app), sent->id);
}

std::optional<std::string> take_session_handoff(GuiApp& app, Page page) {
  std::optional<OfferHandoff> h;
  // A handoff is taken before the lock, so the mutex is held only for the change of the peer.
  if (app.tag_ui) h = take_handoff_for(*app.tag_ui, page, app.code);
  std::lock_guard lk(app.session_peer->mutex);
  if (!h) {
    // A session without a handoff, such as one started by a plain code, must not inherit the peer
    // of an earlier offer.
    app.session_peer->value.reset();
    return std::nullopt;
  }
  app.session_peer->value = SessionPeer{h->peer, false, h->offer_id};
  return h->room;
}

}  // namespace zorva::gui::tag_ui
