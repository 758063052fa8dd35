// The daemon's SAS confirmation handler: confirms by itself for a tag
// transfer whose peer presents the key pinned and verified for its tag (when
// the settings do not demand a prompt anyway); otherwise shows the SAS to the
// page as a "sasConfirm" event and waits for POST /api/confirm-sas.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zorva/agent/sas_gate.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/tag/pins.hpp>

namespace zorva::webd {

class SessionRegistry;

// The prompts waiting for the page's answer, by confirmId. Any thread; the
// lock is held for one table operation only.
class PendingSas {
 public:
  // Adds a prompt about the link to the peer whose certificate has
  // `peer_fingerprint`; a previous one under the same id is dropped (it ends
  // unconfirmed).
  void insert(const std::string& id, std::shared_ptr<rt::OneShot<bool>> reply, std::string peer_fingerprint = {});
  // Takes the prompt out and hands it `accept`; false when there is none.
  bool answer(const std::string& id, bool accept);
  // Takes the prompt out, unanswered; false when there was none.
  bool remove(const std::string& id);
  // Takes out every prompt about the peer `peer_fingerprint` (not empty);
  // each ends unconfirmed. Their ids, in no particular order.
  std::vector<std::string> withdraw_peer(const std::string& peer_fingerprint);
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<rt::OneShot<bool>> reply;
    std::string peer;
  };
  mutable std::mutex m_;
  std::unordered_map<std::string, Entry> table_;
};

// The tag transfer the daemon's tag code started last: its room and the
// peer's tag. Any thread; the lock is held for one slot operation only.
struct TagTransferSlot {
  std::optional<std::string> room;
  std::string peer_tag;
  bool confirmed = false;
  std::optional<std::string> offer_id;  // the offer the transfer belongs to
};
struct TagSlot {
  std::mutex m;
  std::optional<TagTransferSlot> slot;
};

// What a prompt shows, or that none is needed.
enum class SasOutcome { Plain, FirstTime, KeyChanged, KeyMissing, Confirm };

// The decision table: `has_tag` is a tag transfer whose room matches the
// slot; `pin` the tag's pin; `must_prompt` from the security settings.
SasOutcome decide_sas(bool has_tag, const std::optional<std::string>& peer_key, const std::optional<tag::Pin>& pin,
                      bool must_prompt);

// The settings' wish for a prompt: enforcement on, or "paranoid", or
// "standard" with a peer that asks for verification.
bool sas_must_prompt(bool enforce, agent::SecurityLevel level, bool peer_requires_verification);

struct SasPromptServices {
  std::shared_ptr<SessionRegistry> registry;
  std::shared_ptr<PendingSas> pending;
  std::shared_ptr<TagSlot> tag_slot;
  std::function<std::optional<tag::Pin>(std::string_view tag)> get_pin;
  std::function<void(std::string_view tag, std::string_view key)> pin_verified;
  std::function<bool()> enforce;  // the current `enforce_verification`
  std::chrono::milliseconds deadline{300000};
  // The confirmId of a prompt: 32 lower-case hex digits.
  std::function<std::string()> new_id;
};

// One prompt: true when confirmed (by the page or by a verified pin). The
// prompt's entry leaves `pending` however the wait ends, cancellation
// included, so a late answer gets the 404. Cancelled while it waits (its
// session ended), it tells the page to take it down with a "sasWithdrawn"
// event without `error`, as `withdraw_sas_prompts` does.
rt::Awaitable<bool> confirm_sas_in_browser(agent::SasConfirmRequest req, SasPromptServices s);

// The handler the daemon installs in the engine's slot.
agent::SasConfirmHandler browser_sas_handler(SasPromptServices s);

// The peer went away while this side's prompt about its link still waits
// (it refused the code, or left): every such prompt ends unconfirmed, and
// the page is told to take it down with `reason` by a "sasWithdrawn" event
// (transferId and confirmId the prompt's, `role` "sending" or "receiving",
// `error` the reason and `errorKey` its catalogue key), sent on the
// broadcast only, as the prompt was.
void withdraw_sas_prompts(SessionRegistry& registry, PendingSas& pending, const std::string& peer_fingerprint,
                          bool receiving, const std::string& reason, const std::string& reason_key = {});

}  // namespace zorva::webd
