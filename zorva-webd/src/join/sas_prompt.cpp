/*
 * Settles a SAS check from a verified pin or puts it to the browser page and waits for the answer.
 * The waiting coroutine parks a one-shot reply in the shared PendingSas table, broadcasts the
 * prompt and suspends until an answer, a withdrawal, the deadline or a cancellation. Whoever takes
 * an entry out of the table under its lock owns that reply, so answering and withdrawing cannot
 * both act on one prompt.
 */
#include "join/sas_prompt.hpp"

#include "events/session_registry.hpp"

namespace zorva::webd {

void PendingSas::insert(const std::string& id, std::shared_ptr<rt::OneShot<bool>> reply, std::string peer_fingerprint) {
  // Takes the displaced entry out of the locked block, so close() runs with m_ free and whatever
  // it wakes may use the table. For a new id the reply is null and nothing is closed.
  Entry old;
  {
    std::lock_guard lk(m_);
    old = std::exchange(table_[id], Entry{std::move(reply), std::move(peer_fingerprint)});
  }
  if (old.reply) old.reply->close();
}

bool PendingSas::answer(const std::string& id, bool accept) {
  std::shared_ptr<rt::OneShot<bool>> reply;
  {
    std::lock_guard lk(m_);
    auto it = table_.find(id);
    // The first answer erases the entry, so a second one for the same id ends here.
    if (it == table_.end()) return false;
    reply = std::move(it->second.reply);
    table_.erase(it);
  }
  // A prompt that no longer waits never reads it.
  reply->set(accept);
  return true;
}

bool PendingSas::remove(const std::string& id) {
  // Declared before the guard and so destroyed after the unlock: the entry's reference to the
  // reply is not dropped while m_ is held.
  Entry old;
  std::lock_guard lk(m_);
  auto it = table_.find(id);
  if (it == table_.end()) return false;
  old = std::move(it->second);
  table_.erase(it);
  return true;
}

std::vector<std::string> PendingSas::withdraw_peer(const std::string& peer_fingerprint) {
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<rt::OneShot<bool>>> replies;
  // insert() defaults the fingerprint to empty, so matching an empty one would withdraw prompts
  // about unrelated peers.
  if (peer_fingerprint.empty()) return ids;
  {
    std::lock_guard lk(m_);
    for (auto it = table_.begin(); it != table_.end();) {
      if (it->second.peer == peer_fingerprint) {
        ids.push_back(it->first);
        replies.push_back(std::move(it->second.reply));
        it = table_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : replies) r->close();
  return ids;
}

std::size_t PendingSas::size() const {
  std::lock_guard lk(m_);
  return table_.size();
}

SasOutcome decide_sas(bool has_tag, const std::optional<std::string>& peer_key, const std::optional<tag::Pin>& pin,
                      bool must_prompt) {
  if (!has_tag) return SasOutcome::Plain;
  if (!peer_key) return pin && pin->verified ? SasOutcome::KeyMissing : SasOutcome::Plain;
  if (!pin) return SasOutcome::FirstTime;
  // Compared before `verified` is looked at: an unverified pin with a different key gives
  // KeyChanged, with the same key FirstTime.
  if (pin->pubkey != *peer_key) return SasOutcome::KeyChanged;
  if (!pin->verified) return SasOutcome::FirstTime;
  // The security settings matter only here; each earlier result leads to a prompt anyway.
  return must_prompt ? SasOutcome::Plain : SasOutcome::Confirm;
}

bool sas_must_prompt(bool enforce, agent::SecurityLevel level, bool peer_requires_verification) {
  if (enforce) return true;
  switch (level) {
    case agent::SecurityLevel::Simple:
      return false;
    case agent::SecurityLevel::Paranoid:
      return true;
    case agent::SecurityLevel::Standard:
      return peer_requires_verification;
  }
  // Reached only by a level outside the cases above, which then prompts.
  return true;
}

namespace {

// The tag of a tag transfer: the slot's peer when its room is this code.
std::optional<std::string> tag_of(TagSlot* slot, const std::string& code) {
  if (!slot || code.size() < 2 || code.compare(0, 2, "t#") != 0) return std::nullopt;
  std::lock_guard lk(slot->m);
  // The whole code is compared, prefix included: "t#ab" matches a slot whose room is "t#ab".
  // Another room means the slot now describes a different transfer.
  if (slot->slot && slot->slot->room && *slot->slot->room == code) return slot->slot->peer_tag;
  return std::nullopt;
}

// The prompt's `role`: not the "sender"/"receiver" of the session events.
const char* prompt_role(bool receiving) { return receiving ? "receiving" : "sending"; }

}  // namespace

rt::Awaitable<bool> confirm_sas_in_browser(agent::SasConfirmRequest req, SasPromptServices s) {
  const auto tag = tag_of(s.tag_slot.get(), req.code);
  std::optional<tag::Pin> pin;
  if (tag && s.get_pin) pin = s.get_pin(*tag);
  const bool enforce = s.enforce ? s.enforce() : false;
  const bool must = sas_must_prompt(enforce, agent::security_level(), req.peer_require_verify);
  const SasOutcome outcome = decide_sas(tag.has_value(), req.peer_identity, pin, must);
  if (outcome == SasOutcome::Confirm) {
    // Both dereferences hold because decide_sas returns Confirm only with a tag and a peer key
    // present.
    if (s.pin_verified) s.pin_verified(*tag, *req.peer_identity);
    if (s.tag_slot) {
      // tag_of() released this lock, so the slot may have moved to another transfer since; the
      // room is matched again before marking it.
      std::lock_guard lk(s.tag_slot->m);
      if (s.tag_slot->slot && s.tag_slot->slot->room && *s.tag_slot->slot->room == req.code)
        s.tag_slot->slot->confirmed = true;
    }
    co_return true;
  }

  const std::string id = s.new_id();
  auto reply = std::make_shared<rt::OneShot<bool>>();
  // Registered before the event goes out, so even an immediate answer from the page finds the
  // entry.
  s.pending->insert(id, reply, req.peer_fingerprint);
  // However the wait ends, the prompt can no longer be answered.
  struct Forget {
    PendingSas* p;
    const std::string* id;
    ~Forget() { p->remove(*id); }
  } forget{s.pending.get(), &id};

  ProgressEvent e;
  e.transfer_id = id;
  e.role = prompt_role(req.role);
  e.state = "sasConfirm";
  e.sas = req.sas;
  e.confirm_id = id;
  if (tag) e.peer_tag = *tag;
  e.relay_limited = req.relayed;
  // At most one of these three flags is true; a Plain prompt carries none.
  e.first_time = outcome == SasOutcome::FirstTime;
  e.key_changed = outcome == SasOutcome::KeyChanged;
  e.key_missing = outcome == SasOutcome::KeyMissing;
  // Straight on the broadcast: a page that connects later never sees it.
  s.registry->events().send(std::move(e));

  rt::Recv<bool> got;
  try {
    got = co_await reply->wait_for(s.deadline);
  } catch (...) {
    // The session that asked is gone (its peer left or refused, or this
    // side stopped or left): nobody reads the answer any more, so the page
    // takes the prompt down. The session's own events say why.
    if (s.pending->remove(id)) {
      // Sent only if the entry was still in the table. If withdraw_sas_prompts took it first, that
      // function sends the event and the page is not told twice.
      ProgressEvent w;
      w.transfer_id = id;
      w.role = prompt_role(req.role);
      w.state = "sasWithdrawn";
      w.confirm_id = id;
      s.registry->events().send(std::move(w));
    }
    throw;
  }
  const bool yes = got.status == rt::RecvStatus::Ok && got.value && *got.value;
  // Needs a key as well as a yes, so accepting a KeyMissing prompt reports nothing as verified.
  if (yes && tag && req.peer_identity && s.pin_verified) s.pin_verified(*tag, *req.peer_identity);
  co_return yes;
}

void withdraw_sas_prompts(SessionRegistry& registry, PendingSas& pending, const std::string& peer_fingerprint,
                          bool receiving, const std::string& reason, const std::string& reason_key) {
  for (const auto& id : pending.withdraw_peer(peer_fingerprint)) {
    ProgressEvent e;
    e.transfer_id = id;
    e.role = prompt_role(receiving);
    e.state = "sasWithdrawn";
    e.confirm_id = id;
    e.error = reason;
    e.error_key = reason_key;
    registry.events().send(std::move(e));
  }
}

agent::SasConfirmHandler browser_sas_handler(SasPromptServices s) {
  // Each call passes its own copy of `s` into the coroutine, so a waiting prompt does not depend
  // on this handler staying alive, while the copies share one table and registry.
  return [s](agent::SasConfirmRequest req) { return confirm_sas_in_browser(std::move(req), s); };
}

}  // namespace zorva::webd
