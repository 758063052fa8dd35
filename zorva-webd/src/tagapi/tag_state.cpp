/*
 * Implements the locked operations on the tag state and on the expected-peer slot. Each takes the
 * lock it needs itself, so callers must not already hold it. Work that could take long, such as
 * releasing offers or cancelling the inbox, is moved out from under the locks first.
 */
#include "tagapi/tag_state.hpp"

#include "join/sas_prompt.hpp"

namespace zorva::webd {

void TagStatus::reset_for(std::optional<std::string> new_account) {
  // Declared outside the locked block, so the swapped-out offers and their files are released
  // after the mutex is free.
  std::map<std::string, StagedOffer> released;
  {
    std::lock_guard lk(m);
    account = std::move(new_account);
    tag.reset();
    server_caps.reset();
    loaded = unsupported = claimed = enabled = has_key = key_registered = identity_ready = inbox_up = false;
    fetching = false;
    load_error.reset();
    load_net = core::NetFailure::None;
    load_server.clear();
    unsupported_text.clear();
    inbox_error.clear();
    released.swap(staged_offers);
  }
}

std::optional<StagedOffer> TagStatus::take_staged(const std::string& id) {
  std::lock_guard lk(m);
  auto it = staged_offers.find(id);
  if (it == staged_offers.end()) return std::nullopt;
  // Finding, moving out and erasing happen under one lock, so of two callers with the same id only
  // one gets the offer.
  StagedOffer out = std::move(it->second);
  staged_offers.erase(it);
  return out;
}

bool TagStatus::is_staged(const std::string& id) {
  std::lock_guard lk(m);
  return staged_offers.count(id) > 0;
}

void stop_tag_task(TagStatus& status) {
  // Moves on even when no inbox task is stored.
  status.generation.fetch_add(1);
  std::optional<rt::Task> task;
  {
    std::lock_guard lk(status.task_m);
    task.swap(status.task);
  }
  if (task) task->cancel();
  std::lock_guard lk(status.m);
  status.inbox_up = false;
}

void set_expected_peer(TagSlot& slot, const std::string& room, const std::string& peer_tag,
                       std::optional<std::string> offer_id, bool flag) {
  std::lock_guard lk(slot.m);
  slot.slot = TagTransferSlot{room, peer_tag, flag, std::move(offer_id)};
}

void clear_locked_slot(TagSlot& slot) {
  std::lock_guard lk(slot.m);
  slot.slot.reset();
}

}  // namespace zorva::webd
