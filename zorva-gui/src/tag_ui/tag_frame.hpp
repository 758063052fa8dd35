// The tag feature in the frame update, and the application's offer
// operations the pages call.
//
// `tag_frame_steps` runs once per frame before the panels are drawn:
//   1. upkeep: the account and signalling URL of this frame; a change of
//      either resets the tag state; the profile fetch (retried while it is
//      unknown); the live inbox started or stopped;
//   2. intake: the tag channel drained (results of older generations
//      dropped), the service's tag switch copied into `tag_enabled`, the
//      toast and the notices handed on;
//   3. the switch sent to the service when the user changed it, the
//      identity key published when the service holds none;
//   4. offers: the send outcome, the expiry of the sent offer, the peer's
//      and the user's acceptances, ended offers; an acceptance starts the
//      session at once unless a transfer runs (then a notice says which
//      button starts it).
// `tag_dialogs` draws the claim dialog and the incoming-offer dialog after
// the panels. User-interface thread only; nothing here waits.
#pragma once

#include "main/gui_app.hpp"
#include "tag_ui/tag_state.hpp"

#include <optional>
#include <string>

namespace zorva::gui::tag_ui {

// The application's tag state, made on first use.
TagUiState& tag_state(GuiApp& app);

void tag_frame_steps(GuiApp& app, bool running);
// `escape`: pressed this frame.
void tag_dialogs(GuiApp& app, bool escape);
// A modal of the tag feature is open this frame.
bool tag_modal_open(GuiApp& app);

// The Send page's tag panels. `offer_target_row`: the choice between a
// code and a @tag, drawn while the user has a tag the service delivers to
// (disabled while a transfer runs); answers whether the page is in tag mode.
bool offer_target_row(GuiApp& app, bool running);
// The "To a @tag" row: the waiting panel while an offer is out, else the
// @tag field with its suggestions and the debounced lookup of the typed tag
// (a found tag becomes `offer_target`). Drawn only while no transfer runs.
void show_target_tag_entry(GuiApp& app, float column_width);
void offer_waiting_panel(GuiApp& app, const TargetView& view);
// In tag mode: the Send button (offers the send list to `offer_target`, or
// starts the session of an accepted offer); false, drawing nothing, in code
// mode.
bool send_offer_button(GuiApp& app, bool running);

// The Receive page's pending incoming offers (those put off with "Later"
// and those replayed after a restart included), under the heading "{n}
// pending file offer(s)", each with Decline and Accept; nothing without
// one. Accept is refused with a notice as in the offer dialog, and the
// offer stays listed then.
void pending_offers_section(GuiApp& app);

// Offers the send list to `offer_target`; nothing without a target or
// files. Sets `offer_sending` until the outcome is taken.
void send_tag_offer(GuiApp& app);
// Accepts an incoming offer (also making the sender a trusted contact when
// asked) into `out_dir` (the download folder when none is set); the offer
// leaves the inbox and the dialog queue at once.
void accept_tag_offer(GuiApp& app, const signal::TagEvent& offer, bool also_trust);
// The user accepts an incoming offer (from the dialog or a chat card):
// refused with a notice while a transfer runs or an accepted offer of this
// side waits to be sent; false then.
bool answer_offer(GuiApp& app, const signal::TagEvent& offer, bool also_trust);
// A chat's "Send files": refused with a notice while a transfer runs or an
// own offer waits for its answer; otherwise the file picker opens and its
// files (added to the send list) are offered to `peer`.
void offer_files_to(GuiApp& app, const std::string& peer);
// The file picker answered (`picked` empty: cancelled): a chat's request
// for files becomes the offer of the send list to its contact.
void take_chat_pick(GuiApp& app, bool picked);
// Declines an incoming offer; it leaves the inbox and the dialog queue.
void decline_tag_offer(GuiApp& app, const std::string& id);
// Withdraws the sent offer (taken out of `sent_offer`).
void cancel_tag_offer(GuiApp& app);

// The session start's hand-off: the room of an accepted offer for `page`
// (taken) and the expected peer written to `session_peer`; without one,
// `session_peer` is cleared and nothing is answered.
std::optional<std::string> take_session_handoff(GuiApp& app, Page page);

}  // namespace zorva::gui::tag_ui
