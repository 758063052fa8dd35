// The daemon's tag state: what it knows of the signed-in account's tag, the
// offers it staged for hosting, the inbox task, and the wake-up signal of the
// tag background task. Reached through `DaemonState::tag`, shared with the
// background task and the inbox.
//
// Three independent locks: `m` (the field group and `staged_offers`),
// `task_m` (the inbox handle) and the expected-peer slot's own lock
// (`DaemonState::tag_transfer_slot`). Each is held for a few field reads or
// writes only, never across a wait, and never two at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zorva/core/net_failure.hpp>
#include <zorva/core/rt.hpp>

namespace zorva::agent {
class HostedFiles;
}

namespace zorva::webd {

struct TagSlot;

// An offer this account sent whose files wait to be hosted.
struct StagedOffer {
  std::string to;  // normalised recipient tag
  std::shared_ptr<agent::HostedFiles> files;
};

// Wakes one waiter; a notification while nobody waits ends the next wait at
// once. Any thread.
class WakeSignal {
 public:
  void notify() { (void)ch_.try_send(true); }
  // True when woken, false when `d` passed first.
  rt::Awaitable<bool> wait_for(rt::Duration d) {
    auto r = co_await ch_.recv_for(d);
    co_return r.ok();
  }

 private:
  rt::Channel<bool> ch_{1};
};

struct TagStatus {
  std::mutex m;
  // ---- the field group (under `m`)
  std::optional<std::string> account;
  std::optional<std::string> tag;
  std::optional<std::vector<std::string>> server_caps;
  bool loaded = false;
  bool unsupported = false;
  bool claimed = false;
  bool enabled = false;
  bool has_key = false;
  bool key_registered = false;
  bool identity_ready = false;
  bool inbox_up = false;
  // The profile fetch: one is running, and the last one's failure until one
  // answers; the server's words when it refused the tag service (a 503).
  bool fetching = false;
  std::optional<std::string> load_error;
  // The kind of a network failure of that fetch and its server, for the
  // page's own words (None: the text only).
  core::NetFailure load_net = core::NetFailure::None;
  std::string load_server;
  std::string unsupported_text;
  // Why the inbox's last attempt to connect failed, until one succeeds.
  std::string inbox_error;
  std::map<std::string, StagedOffer> staged_offers;  // by offer id

  // ---- outside the group
  std::atomic<std::uint64_t> generation{0};
  std::mutex task_m;
  std::optional<rt::Task> task;  // the inbox
  WakeSignal wake;

  // Resets the field group for `new_account` (staged offers released).
  void reset_for(std::optional<std::string> new_account);
  // Takes the staged offer `id` out; nothing when there is none.
  std::optional<StagedOffer> take_staged(const std::string& id);
  bool is_staged(const std::string& id);
};

// Moves `generation` on, cancels and drops the inbox task, clears `inbox_up`.
void stop_tag_task(TagStatus& status);

// Stores the expected tag peer of the room `room`, dropping the previous one.
void set_expected_peer(TagSlot& slot, const std::string& room, const std::string& peer_tag,
                       std::optional<std::string> offer_id, bool flag);
// Empties the slot.
void clear_locked_slot(TagSlot& slot);

}  // namespace zorva::webd
