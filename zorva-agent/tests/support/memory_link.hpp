// An in-memory peer link for tests: two `PeerConn` ends joined by pipes, with
// numbered links (subflows) that a test can kill one at a time.
//
// Streams are bounded pipes (64 writes queued), so a writer that runs ahead of
// its reader waits like on a real connection. Killing a link breaks every
// stream on it (reads and writes then fail with "connection lost") and makes
// `open_bi_on` of that slot fail with "subflow slot {n} is not live"; new
// streams go to the live links in turn. The accepting end may learn the link
// a stream came on. Header-only so any test binary of the agent library can
// use it.
#pragma once

#include <zorva/core/rt.hpp>
#include <zorva/transport/peer_conn.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace zorva::test {

namespace mem_detail {

using transport::ByteSpan;
using transport::Bytes;
using transport::MutByteSpan;

struct Pipe {
  rt::Channel<Bytes> ch{64};
  std::atomic<bool> broken{false};
  void kill() {
    broken = true;
    ch.close();
  }
};

class PipeSend final : public transport::PeerSend {
 public:
  explicit PipeSend(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  ~PipeSend() override { p_->ch.close(); }
  rt::Awaitable<Result<std::size_t>> write(ByteSpan buf) override {
    if (p_->broken) co_return fail("connection lost");
    if (buf.empty()) co_return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(buf.size(), 256 * 1024);
    Bytes copy(buf.begin(), buf.begin() + n);
    if (!co_await p_->ch.send(std::move(copy)))
      co_return fail(p_->broken ? "connection lost" : "stream finished");
    co_return n;
  }
  rt::Awaitable<Status> flush() override { co_return Status{}; }
  rt::Awaitable<Status> shutdown() override { return finish(); }
  rt::Awaitable<Result<std::size_t>> write_vectored(std::span<const ByteSpan> bufs) override {
    return write(transport::first_non_empty(bufs));
  }
  bool is_write_vectored() const override { return false; }
  rt::Awaitable<Status> finish() override {
    if (p_->broken) co_return fail("connection lost");
    p_->ch.close();
    co_return Status{};
  }
  // In-place writes fill a fresh message of up to 256 KiB.
  bool takes_in_place() const override { return true; }
  rt::Awaitable<Result<std::size_t>> write_in_place(std::size_t max, const Fill& fill) override {
    if (p_->broken) co_return fail("connection lost");
    Bytes room(std::min<std::size_t>(max, 256 * 1024));
    if (room.empty()) co_return std::size_t{0};
    auto n = fill(MutByteSpan(room));
    if (!n || *n == 0) co_return n;
    room.resize(std::min(*n, room.size()));
    const std::size_t sent = room.size();
    if (!co_await p_->ch.send(std::move(room)))
      co_return fail(p_->broken ? "connection lost" : "stream finished");
    co_return sent;
  }

 private:
  std::shared_ptr<Pipe> p_;
};

class PipeRecv final : public transport::PeerRecv {
 public:
  explicit PipeRecv(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  ~PipeRecv() override { p_->ch.close(); }
  rt::Awaitable<Result<std::size_t>> read(MutByteSpan buf) override {
    if (buf.empty()) co_return std::size_t{0};
    if (p_->broken) co_return fail("connection lost");
    while (held_.empty()) {
      auto got = co_await take_one();
      if (!got) co_return unexpected(std::move(got).error());
      if (!*got) co_return std::size_t{0};
    }
    const std::size_t n = std::min(buf.size(), held_.front().size() - pos_);
    std::memcpy(buf.data(), held_.front().data() + pos_, n);
    drop(n);
    co_return n;
  }
  // Lends the messages received, as they came: what is there when it is
  // enough, else after one more message whatever is there then (so that
  // lends come short now and then, as on a real stream).
  bool lends() const override { return true; }
  rt::Awaitable<Result<std::size_t>> borrow(std::size_t max, std::vector<ByteSpan>& parts) override {
    parts.clear();
    if (max == 0) co_return std::size_t{0};
    if (p_->broken) co_return fail("connection lost");
    for (const std::size_t had = held_bytes(); had < max && held_bytes() == had;) {
      auto got = co_await take_one();
      if (!got) co_return unexpected(std::move(got).error());
      if (!*got) break;
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < held_.size() && n < max; ++i) {
      const std::size_t from = i == 0 ? pos_ : 0;
      const std::size_t k = std::min(max - n, held_[i].size() - from);
      parts.push_back(ByteSpan(held_[i].data() + from, k));
      n += k;
    }
    co_return n;
  }
  void consume(std::size_t n) override { drop(n); }

 private:
  std::size_t held_bytes() const {
    std::size_t n = 0;
    for (const auto& m : held_) n += m.size();
    return n - pos_;
  }
  // The next message into held_; false at the end of the stream.
  rt::Awaitable<Result<bool>> take_one() {
    auto v = co_await p_->ch.recv();
    if (p_->broken) co_return fail("connection lost");
    if (!v) co_return false;
    if (!v->empty()) held_.push_back(std::move(*v));
    co_return true;
  }
  void drop(std::size_t n) {
    while (n > 0 && !held_.empty()) {
      const std::size_t k = std::min(n, held_.front().size() - pos_);
      pos_ += k;
      n -= k;
      if (pos_ == held_.front().size()) {
        held_.pop_front();
        pos_ = 0;
      }
    }
  }

  std::shared_ptr<Pipe> p_;
  std::deque<Bytes> held_;  // received, not yet read; the first from pos_
  std::size_t pos_ = 0;
};

struct Shared {
  std::mutex m;
  std::vector<bool> live;
  std::vector<std::vector<std::weak_ptr<Pipe>>> pipes;  // per link
  std::size_t next = 0;
  std::vector<std::size_t> opened_on;  // streams opened per link
  rt::OneShot<bool> closed;
  // The first close with a code: who closed, its code and reason.
  const void* closer = nullptr;
  std::uint32_t close_code = 0;
  std::string close_reason;
};

}  // namespace mem_detail

class MemoryConn final : public transport::PeerConn {
 public:
  MemoryConn(std::shared_ptr<mem_detail::Shared> shared) : shared_(std::move(shared)) {}
  void set_peer(std::weak_ptr<MemoryConn> peer) { peer_ = std::move(peer); }

  rt::Awaitable<Result<transport::BiStream>> open_bi() override {
    auto s = co_await open_bi_with_slot();
    if (!s) co_return unexpected(std::move(s).error());
    co_return transport::BiStream{std::move(s->send), std::move(s->recv)};
  }
  rt::Awaitable<Result<transport::SlotStream>> open_bi_with_slot() override {
    std::size_t slot = 0;
    {
      std::lock_guard lk(shared_->m);
      const std::size_t n = shared_->live.size();
      std::size_t i = 0;
      for (; i < n; ++i) {
        slot = (shared_->next + i) % n;
        if (shared_->live[slot]) break;
      }
      if (i == n) co_return fail("connection lost: no live link");
      shared_->next = slot + 1;
    }
    co_return make_bi(slot);
  }
  rt::Awaitable<Result<transport::SlotStream>> open_bi_on(std::size_t slot) override {
    {
      std::lock_guard lk(shared_->m);
      if (slot >= shared_->live.size() || !shared_->live[slot])
        co_return fail(fmt::format("subflow slot {} is not live", slot));
    }
    co_return make_bi(slot);
  }
  rt::Awaitable<Result<transport::BiStream>> accept_bi() override {
    auto s = co_await accept_bi_with_slot();
    if (!s) co_return unexpected(std::move(s).error());
    co_return transport::BiStream{std::move(s->send), std::move(s->recv)};
  }
  // The next stream the other end opened, with the link it was opened on.
  rt::Awaitable<Result<transport::SlotStream>> accept_bi_with_slot() {
    auto v = co_await incoming_bi_.recv();
    if (!v) co_return fail("connection closed");
    co_return std::move(*v);
  }
  rt::Awaitable<Result<std::unique_ptr<transport::PeerSend>>> open_uni() override {
    auto peer = peer_.lock();
    if (!peer || closed_now()) co_return fail("connection closed");
    auto p = std::make_shared<mem_detail::Pipe>();
    track(0, p);
    if (!peer->incoming_uni_.try_send(std::make_unique<mem_detail::PipeRecv>(p))) co_return fail("connection closed");
    co_return std::unique_ptr<transport::PeerSend>(std::make_unique<mem_detail::PipeSend>(p));
  }
  rt::Awaitable<Result<std::unique_ptr<transport::PeerRecv>>> accept_uni() override {
    auto v = co_await incoming_uni_.recv();
    if (!v) co_return fail("connection closed");
    co_return std::move(*v);
  }
  rt::Awaitable<void> closed() override { (void)co_await shared_->closed.wait(); }
  void close(std::uint32_t code, transport::ByteSpan reason) override {
    {
      std::lock_guard lk(shared_->m);
      if (!shared_->closer) {
        shared_->closer = this;
        shared_->close_code = code;
        shared_->close_reason.assign(reinterpret_cast<const char*>(reason.data()), reason.size());
      }
    }
    close_all();
  }
  // The other side's close, as a transport records it.
  std::optional<std::uint32_t> peer_close_code() const override {
    std::lock_guard lk(shared_->m);
    if (!shared_->closer || shared_->closer == this) return std::nullopt;
    return shared_->close_code;
  }
  std::optional<std::string> peer_close_reason() const override {
    std::lock_guard lk(shared_->m);
    if (!shared_->closer || shared_->closer == this) return std::nullopt;
    return shared_->close_reason;
  }
  std::optional<std::string> peer_fingerprint() const override { return std::nullopt; }
  Result<std::array<std::uint8_t, 32>> export_keying_material() override { return std::array<std::uint8_t, 32>{}; }
  std::size_t subflow_count() const override {
    std::lock_guard lk(shared_->m);
    return static_cast<std::size_t>(std::count(shared_->live.begin(), shared_->live.end(), true));
  }

  // Breaks every stream on link `slot` and refuses new ones there.
  void kill_link(std::size_t slot) {
    std::vector<std::shared_ptr<mem_detail::Pipe>> doomed;
    {
      std::lock_guard lk(shared_->m);
      shared_->live[slot] = false;
      for (auto& w : shared_->pipes[slot])
        if (auto p = w.lock()) doomed.push_back(p);
    }
    for (auto& p : doomed) p->kill();
  }
  // Adds a live link (a subflow bonded later).
  void add_link() {
    std::lock_guard lk(shared_->m);
    shared_->live.push_back(true);
    shared_->pipes.emplace_back();
  }
  void close_all() {
    shared_->closed.set(true);
    incoming_bi_.close();
    incoming_uni_.close();
    if (auto peer = peer_.lock()) {
      peer->incoming_bi_.close();
      peer->incoming_uni_.close();
    }
    std::vector<std::shared_ptr<mem_detail::Pipe>> doomed;
    {
      std::lock_guard lk(shared_->m);
      for (auto& link : shared_->pipes)
        for (auto& w : link)
          if (auto p = w.lock()) doomed.push_back(p);
    }
    for (auto& p : doomed) p->kill();
  }
  std::size_t streams_opened() const { return opened_; }
  // Streams opened on link `slot` (either end).
  std::size_t streams_opened_on(std::size_t slot) const {
    std::lock_guard lk(shared_->m);
    return slot < shared_->opened_on.size() ? shared_->opened_on[slot] : 0;
  }
  // The link open_bi_with_slot tries first next time.
  void next_link(std::size_t slot) {
    std::lock_guard lk(shared_->m);
    shared_->next = slot;
  }

 private:
  bool closed_now() const { return shared_->closed.peek().has_value(); }
  void track(std::size_t slot, const std::shared_ptr<mem_detail::Pipe>& p) {
    std::lock_guard lk(shared_->m);
    auto& v = shared_->pipes[slot];
    std::erase_if(v, [](const auto& w) { return w.expired(); });
    v.push_back(p);
  }
  Result<transport::SlotStream> make_bi(std::size_t slot) {
    auto peer = peer_.lock();
    if (!peer || closed_now()) return fail("connection closed");
    auto there = std::make_shared<mem_detail::Pipe>();
    auto back = std::make_shared<mem_detail::Pipe>();
    track(slot, there);
    track(slot, back);
    ++opened_;
    {
      std::lock_guard lk(shared_->m);
      if (shared_->opened_on.size() <= slot) shared_->opened_on.resize(slot + 1);
      ++shared_->opened_on[slot];
    }
    transport::SlotStream theirs{std::make_unique<mem_detail::PipeSend>(back),
                                 std::make_unique<mem_detail::PipeRecv>(there), slot};
    if (!peer->incoming_bi_.try_send(std::move(theirs))) return fail("connection closed");
    return transport::SlotStream{std::make_unique<mem_detail::PipeSend>(there),
                                 std::make_unique<mem_detail::PipeRecv>(back), slot};
  }

  std::shared_ptr<mem_detail::Shared> shared_;
  std::weak_ptr<MemoryConn> peer_;
  rt::Channel<transport::SlotStream> incoming_bi_{0};
  rt::Channel<std::unique_ptr<transport::PeerRecv>> incoming_uni_{0};
  std::atomic<std::size_t> opened_{0};
};

struct MemoryLinkPair {
  std::shared_ptr<MemoryConn> a;
  std::shared_ptr<MemoryConn> b;
};

// Two connected ends with `links` live links (at least 1).
inline MemoryLinkPair make_memory_link_pair(std::size_t links = 1) {
  auto shared = std::make_shared<mem_detail::Shared>();
  shared->live.assign(std::max<std::size_t>(links, 1), true);
  shared->pipes.resize(shared->live.size());
  auto a = std::make_shared<MemoryConn>(shared);
  auto b = std::make_shared<MemoryConn>(shared);
  a->set_peer(b);
  b->set_peer(a);
  return {a, b};
}

}  // namespace zorva::test
