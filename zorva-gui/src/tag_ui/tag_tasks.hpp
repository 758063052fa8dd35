// The tag tasks: every call to the server's tag API runs as one detached
// task on the tag state's runtime, owns copies of its inputs, posts exactly
// one `TagMsg` stamped with the generation it was started under (the
// decline and cancel tasks post nothing and write one line to the standard
// error stream on failure) and then asks for a repaint. The live inbox is
// the one long task: it holds the tag subscription of the signalling
// server, posts `ServerCaps`, every `Event` and `InboxClosed`, and connects
// again after the delays of `TagTimings::inbox_retry` until its generation
// is no longer the live one.
//
// Every starter runs on the user-interface thread and returns at once.
#pragma once

#include "tag_ui/tag_state.hpp"

#include <memory>
#include <string>

namespace zorva::gui::tag_ui {

// The cached client for `signal_url`, rebuilt when the URL differs from the
// one it was built for (a running task keeps the client it was given).
const tag::TagClient& tag_client(TagUiState& t, const std::string& signal_url);

void spawn_fetch_me(TagUiState& t, const std::string& signal_url, std::shared_ptr<Repainter> repaint);
void spawn_suggest(TagUiState& t, const std::string& signal_url, std::shared_ptr<Repainter> repaint);
// `name`: normalised.
void spawn_check(TagUiState& t, const std::string& signal_url, std::shared_ptr<Repainter> repaint, std::string name);
// The claim carries this computer's identity key; without one nothing is
// sent and the result is the error "identity key: <reason>".
void spawn_claim(TagUiState& t, const std::string& signal_url, std::shared_ptr<Repainter> repaint, std::string name);
// PUT /settings; posts `Settings`.
void spawn_set_enabled(TagUiState& t, const std::string& signal_url, std::shared_ptr<Repainter> repaint, bool on);
// POST /key with this computer's identity key; posts `KeyPublished`.
void spawn_publish_key(TagUiState& t, const std::string& signal_url, std::shared_ptr<Repainter> repaint);

// POST /offers; posts `OfferCreated` (status "pending").
void spawn_send_offer(TagUiState& t, const std::string& signal_url, std::shared_ptr<Repainter> repaint, std::string to,
                      OfferFiles files);
// Looks the normalised tag `name` up (its published key); sets
// `lookup_in_flight` and posts `Lookup` (found, not found or failed).
void spawn_lookup(TagUiState& t, const std::string& signal_url, std::shared_ptr<Repainter> repaint, std::string name);
// POST /offers/{id}/accept; posts `OfferAccepted` with the offer id and the sender.
void spawn_accept_offer(TagUiState& t, const std::string& signal_url, std::shared_ptr<Repainter> repaint,
                        std::string id, std::string from, bool also_trust);
// POST /offers/{id}/decline and /cancel: nothing is posted.
void spawn_decline_offer(TagUiState& t, const std::string& signal_url, std::string id);
void spawn_cancel_offer(TagUiState& t, const std::string& signal_url, std::string id);

// Starts the live inbox for the current generation into `t.inbox_task`.
void start_inbox(TagUiState& t, const std::string& signal_url, std::shared_ptr<Repainter> repaint);

}  // namespace zorva::gui::tag_ui
