/*
 * Fans events out to live subscribers and holds the tables through which a running session is
 * found and stopped by its id. An event goes through emit_event, which stores it as its transfer's
 * last one under the registry's mutex and then hands it to the channel, where each subscription
 * reads the shared ring at its own position. Replaced or removed handles are mostly carried out of
 * the locked region before they are released, since their destructors may close queues. Stopping a
 * session takes its handles out of the tables first and cancels its task only after the lock is
 * gone.
 */
#include "events/session_registry.hpp"

#include <algorithm>

#include <zorva/agent/hosted_files.hpp>
#include <zorva/agent/receive_file.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/transport/peer_conn.hpp>

namespace zorva::webd {

void EventChannel::send(WsEvent event) {
  // The sequence number after the newest event, taken under the lock but published after it, so a
  // woken subscriber does not run into a mutex still held here.
  std::uint64_t after = 0;
  {
    std::lock_guard lk(m_);
    if (subscribers_ == 0) return;
    ring_.push_back(std::move(event));
    // At most one event goes per send, so the ring never exceeds the capacity. first_seq_ moves
    // with the pop, which keeps ring_[i] the event numbered first_seq_ + i.
    if (ring_.size() > cap_) {
      ring_.pop_front();
      ++first_seq_;
    }
    after = first_seq_ + ring_.size();
  }
  sent_.set(after);
}

EventChannel::Subscription EventChannel::subscribe() {
  std::lock_guard lk(m_);
  ++subscribers_;
  // Starts after what is queued now: with first_seq_ 10 and 3 events in the ring the first one
  // read is number 13.
  return Subscription(this, first_seq_ + ring_.size());
}

std::size_t EventChannel::subscribers() const {
  std::lock_guard lk(m_);
  return subscribers_;
}

EventChannel::Subscription::~Subscription() {
  // A moved-from subscription has no channel and must not lower the count a second time.
  if (!ch_) return;
  std::lock_guard lk(ch_->m_);
  --ch_->subscribers_;
  // Nobody left to read what is queued.
  if (ch_->subscribers_ == 0) {
    // Skips the numbers of the dropped events instead of starting over, so numbering never runs
    // backwards: 10 with 3 queued becomes 13 with an empty ring.
    ch_->first_seq_ += ch_->ring_.size();
    ch_->ring_.clear();
  }
}

rt::Awaitable<WsEvent> EventChannel::Subscription::next() {
  for (;;) {
    // Read before the ring is looked at: a send that falls between that look and the wait has then
    // already changed the version, and the wait does not miss it.
    std::uint64_t seen = ch_->sent_.version();
    {
      std::lock_guard lk(ch_->m_);
      // With 512 places, a reader still at 0 after 515 events finds first_seq_ at 3 and goes on
      // from there, three events short.
      if (next_ < ch_->first_seq_) next_ = ch_->first_seq_;  // lagged: the overtaken ones are lost
      if (next_ < ch_->first_seq_ + ch_->ring_.size()) {
        // A copy, since other subscribers may still have to read the same entry.
        WsEvent e = ch_->ring_[next_ - ch_->first_seq_];
        ++next_;
        co_return e;
      }
    }
    co_await ch_->sent_.changed(seen);
  }
}

void SessionRegistry::emit_event(ProgressEvent event) {
  {
    std::lock_guard lk(m_);
    const std::uint64_t seq = next_seq_++;
    auto it = last_events_.find(event.transfer_id);
    if (it != last_events_.end()) {
      // An update takes a new number too, so a transfer that keeps reporting counts as recent and
      // is not the one evicted.
      it->second = Kept{seq, event};
    } else {
      last_events_.emplace(event.transfer_id, Kept{seq, event});
      if (last_events_.size() > kLastEventsKept) {
        // A linear scan over at most 257 entries, run only when a new transfer overflows the
        // table. The entry just added has the highest number, so it is never the one removed.
        auto oldest = std::min_element(last_events_.begin(), last_events_.end(),
                                       [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
        last_events_.erase(oldest);
      }
    }
  }
  // Sent after the registry's lock is released; the channel has its own mutex and the two are
  // never nested here.
  events_.send(std::move(event));
}

std::vector<ProgressEvent> SessionRegistry::snapshot_last_events() const {
  // Sorting pointers spares moving whole events about. They stay valid because the lock is held
  // until the copies are made.
  std::vector<const Kept*> kept;
  std::lock_guard lk(m_);
  kept.reserve(last_events_.size());
  for (const auto& [id, k] : last_events_) kept.push_back(&k);
  std::sort(kept.begin(), kept.end(), [](const Kept* a, const Kept* b) { return a->seq < b->seq; });
  std::vector<ProgressEvent> out;
  out.reserve(kept.size());
  for (const Kept* k : kept) out.push_back(k->event);
  return out;
}

void SessionRegistry::register_session(const std::string& id, rt::Task task) {
  // Declared outside the locked block so that the replaced handle is let go after the mutex is
  // free.
  rt::Task old;
  {
    std::lock_guard lk(m_);
    auto& slot = session_tasks_[id];
    old = std::move(slot);
    slot = std::move(task);
  }
  old.detach();
}

void SessionRegistry::register_host_session(const std::string& id, std::shared_ptr<agent::HostedFiles> catalog) {
  // Declared before the lock guard, so it is destroyed after it: a replaced catalog whose last
  // owner was this table is torn down without the mutex held.
  std::shared_ptr<agent::HostedFiles> old;
  std::lock_guard lk(m_);
  auto& slot = host_sessions_[id];
  old = std::exchange(slot, std::move(catalog));
}

std::shared_ptr<agent::HostedFiles> SessionRegistry::find_host_session(const std::string& id) const {
  std::lock_guard lk(m_);
  auto it = host_sessions_.find(id);
  return it == host_sessions_.end() ? nullptr : it->second;
}

void SessionRegistry::session_table_update(const std::string& id, std::shared_ptr<agent::TransferProgress> progress) {
  std::lock_guard lk(m_);
  progress_records_[id] = std::move(progress);
}

void SessionRegistry::register_peer_link(const std::string& id, PeerLinkEntry link) {
  PeerLinkEntry old;
  {
    std::lock_guard lk(m_);
    auto& slot = peer_links_[id];
    old = std::exchange(slot, std::move(link));
  }
}

SessionRegistry::AnySession SessionRegistry::find_any_session(const std::string& id) const {
  AnySession out;
  // One lock for both lookups, so the progress record and the link come from the same moment.
  // Either can be missing without the other.
  std::lock_guard lk(m_);
  if (auto it = progress_records_.find(id); it != progress_records_.end()) out.progress = it->second;
  if (auto it = peer_links_.find(id); it != peer_links_.end()) out.link = it->second;
  return out;
}

void SessionRegistry::session_ended(const std::string& id) {
  // Both are declared before the guard and so released after the unlock. An unknown id changes
  // nothing, which lets a session's own clean-up and stop_session both call this.
  std::shared_ptr<agent::TransferProgress> progress;
  std::optional<PeerLinkEntry> link;
  std::lock_guard lk(m_);
  if (auto it = progress_records_.find(id); it != progress_records_.end()) {
    progress = std::move(it->second);
    progress_records_.erase(it);
  }
  if (auto it = peer_links_.find(id); it != peer_links_.end()) {
    link = std::move(it->second);
    peer_links_.erase(it);
  }
}

SelectionQueue::~SelectionQueue() {
  // The queue closes before `left` is set, so whoever wakes on `left` finds it closed already.
  // This runs for every struct object destroyed, so handles must be shared through the
  // std::shared_ptr and the struct itself not copied.
  if (queue) queue->close();
  if (left) left->set(true);
}

PauseQueue::~PauseQueue() {
  if (queue) queue->close();
}

bool PauseQueue::post() { return queue && queue->try_send(agent::FileControl::Pause); }

void SessionRegistry::register_client_session(const std::string& id, std::shared_ptr<SelectionQueue> q) {
  // Destroying a replaced handle may close its queue; being declared before the guard, it does so
  // after the unlock.
  std::shared_ptr<SelectionQueue> old;
  std::lock_guard lk(m_);
  old = std::exchange(client_selections_[id], std::move(q));
}

void SessionRegistry::register_client_watch(const std::string& id, std::shared_ptr<PauseQueue> q) {
  std::shared_ptr<PauseQueue> old;
  std::lock_guard lk(m_);
  old = std::exchange(client_pauses_[id], std::move(q));
}

std::shared_ptr<SelectionQueue> SessionRegistry::find_client_session(const std::string& id) const {
  std::lock_guard lk(m_);
  auto it = client_selections_.find(id);
  return it == client_selections_.end() ? nullptr : it->second;
}

std::shared_ptr<PauseQueue> SessionRegistry::find_client_pause(const std::string& id) const {
  std::lock_guard lk(m_);
  auto it = client_pauses_.find(id);
  return it == client_pauses_.end() ? nullptr : it->second;
}

void SessionRegistry::disconnect(const std::string& id) { stop_session(id).detach(); }

std::vector<rt::Task> SessionRegistry::disconnect_all() {
  // The ids are copied first because stop_session locks the same non-recursive mutex and erases
  // from the table being walked.
  std::vector<std::string> ids;
  {
    std::lock_guard lk(m_);
    for (const auto& [id, task] : session_tasks_) ids.push_back(id);
  }
  std::vector<rt::Task> tasks;
  for (const auto& id : ids) tasks.push_back(stop_session(id));
  return tasks;
}

rt::Task SessionRegistry::stop_session(const std::string& id) {
  // Posted while the handle is still in the table, as it could not be found later. The temporary
  // copy ends with this statement and does not keep the queue open.
  if (auto pause = find_client_pause(id)) (void)pause->post();
  rt::Task task;
  std::shared_ptr<agent::HostedFiles> catalog;
  std::shared_ptr<SelectionQueue> selections;
  std::shared_ptr<PauseQueue> pauses;
  {
    std::lock_guard lk(m_);
    if (auto it = session_tasks_.find(id); it != session_tasks_.end()) {
      task = std::move(it->second);
      session_tasks_.erase(it);
    }
    if (auto it = host_sessions_.find(id); it != host_sessions_.end()) {
      catalog = std::move(it->second);
      host_sessions_.erase(it);
    }
    if (auto it = client_selections_.find(id); it != client_selections_.end()) {
      selections = std::move(it->second);
      client_selections_.erase(it);
    }
    if (auto it = client_pauses_.find(id); it != client_pauses_.end()) {
      pauses = std::move(it->second);
      client_pauses_.erase(it);
    }
  }
  // Released outside the lock; the last handle closes its queue.
  const bool joined = selections != nullptr;
  // A request that still holds a copy keeps the queue open until it lets go of it.
  selections.reset();
  pauses.reset();
  // A joined session ends by itself once it sees its queue closed; its own
  // clean-up takes its progress record and link.
  if (joined) return task;
  // Cancelling outside the lock: the task's own clean-up takes it.
  task.cancel();
  // Entries the task's own clean-up has already taken are simply not found.
  session_ended(id);
  return task;
}

std::size_t SessionRegistry::peer_link_count() const {
  std::lock_guard lk(m_);
  return peer_links_.size();
}

std::size_t SessionRegistry::progress_record_count() const {
  std::lock_guard lk(m_);
  return progress_records_.size();
}

}  // namespace zorva::webd
