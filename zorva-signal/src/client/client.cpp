/*
 * Implements the handles of a signalling connection and of a tag subscription: sending, receiving
 * and shutting down. Senders put messages on an outbound queue for the writer task, and receivers
 * take events from an inbound queue, so neither touches the socket here. Raw data is also counted
 * in a backlog, which paced senders wait on. Both handles end their tasks and close their queues
 * on destruction and before taking over another handle's parts.
 */
#include <zorva/signal/client.hpp>
#include <zorva/signal/frame_pool.hpp>
#include <zorva/signal/texts.hpp>

#include <shared_mutex>

namespace zorva::signal {

namespace {
std::shared_mutex g_ca_m;
std::string g_ca_file;
}  // namespace

void set_signal_extra_ca_file(std::string path) {
  std::unique_lock lk(g_ca_m);
  g_ca_file = std::move(path);
}

std::string signal_extra_ca_file() {
  std::shared_lock lk(g_ca_m);
  return g_ca_file;
}

void SignalClient::shut() {
  // The reader first, then the writer; closing the queues makes every later
  // send through a SignalSender fail at once rather than when the writer's
  // cancellation has run. The connection ends before its queue closes, so
  // that the writer does not take the closed queue for the end of a
  // conversation and send a close frame into the ending connection.
  p_.reader.cancel();
  p_.writer.cancel();
  // The callback is taken out of its slot before it runs, so a second shut finds it empty and does
  // not close the connection twice.
  if (p_.close_connection) std::exchange(p_.close_connection, nullptr)();
  if (p_.outbound) p_.outbound->close();
  if (p_.backlog) p_.backlog->close();
  if (p_.inbound) p_.inbound->close();
}

SignalClient::~SignalClient() { shut(); }

SignalClient& SignalClient::operator=(SignalClient&& o) noexcept {
  if (this != &o) {
    // The old connection must be ended first; overwriting its parts would lose the handles needed
    // to stop it.
    shut();
    p_ = std::move(o.p_);
    pending_ = std::move(o.pending_);
  }
  return *this;
}

Status signal_send(const SignalSender& s, EnvelopeKind kind, std::optional<json::Value> payload) {
  std::string text;
  // Building or serialising the envelope may throw; the exception becomes a failed Status, and
  // nothing has been queued by then.
  try {
    text = envelope_to_json(link_envelope(s, kind, std::move(payload)));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!s.out || !s.out->try_send(OutMessage{false, std::move(text)}))
    return fail(std::string(texts::kConnectionClosed));
  return {};
}

Status signal_send(const SignalClient& c, EnvelopeKind kind, std::optional<json::Value> payload) {
  return signal_send(c.sender(), kind, std::move(payload));
}

rt::Awaitable<std::optional<SignalEvent>> signal_recv(SignalClient& c) {
  // Events held back in pending_ are older than those in the queue and go out first, which keeps
  // the order of arrival.
  if (!c.pending_.empty()) {
    auto e = std::move(c.pending_.front());
    c.pending_.pop_front();
    co_return e;
  }
  if (!c.p_.inbound) co_return std::nullopt;
  co_return co_await c.p_.inbound->recv();
}

rt::Awaitable<rt::Recv<SignalEvent>> signal_recv_until(SignalClient& c, rt::TimePoint deadline) {
  // A held-back event is returned at once, even when the deadline has already passed.
  if (!c.pending_.empty()) {
    rt::Recv<SignalEvent> r{rt::RecvStatus::Ok, std::move(c.pending_.front())};
    c.pending_.pop_front();
    co_return r;
  }
  if (!c.p_.inbound) co_return rt::Recv<SignalEvent>{};
  co_return co_await c.p_.inbound->recv_until(deadline);
}

namespace {
Status queue_data(const SignalSender& s, std::string bytes) {
  // The size is read before the bytes are moved away. It is counted before the message is queued,
  // so the backlog does not lag behind the queue, and taken off again if the queue refuses.
  auto n = bytes.size();
  if (s.backlog) s.backlog->modify([n](std::uint64_t& v) { v += n; });
  if (!s.out || !s.out->try_send(OutMessage{true, std::move(bytes)})) {
    // The clamp stops the unsigned counter from wrapping: taking 25 off a value of 10 gives 0.
    if (s.backlog) s.backlog->modify([n](std::uint64_t& v) { v -= std::min<std::uint64_t>(v, n); });
    return fail(std::string(texts::kConnectionClosed));
  }
  return {};
}
}  // namespace

Status signal_send_data(const SignalSender& s, std::span<const std::uint8_t> bytes) {
  // The writer gives the buffer back once the message is written.
  return queue_data(s, FramePool::instance().copy_of(bytes.data(), bytes.size()));
}

Status signal_send_data(const SignalSender& s, std::uint8_t tag, std::span<const std::uint8_t> bytes) {
  return queue_data(s, FramePool::instance().copy_of(tag, bytes.data(), bytes.size()));
}

std::shared_ptr<const RelayRoute::Sink> signal_route_relay_data(SignalClient& c, RelayRoute::Sink sink) {
  if (!c.relay_route()) return nullptr;
  auto token = std::make_shared<const RelayRoute::Sink>(std::move(sink));
  // Replaces whatever sink was set before. The returned pointer identifies this particular routing
  // and is needed to undo it.
  c.relay_route()->sink.store(token);
  return token;
}

void signal_unroute_relay_data(SignalClient& c, const std::shared_ptr<const RelayRoute::Sink>& token) {
  if (!c.relay_route() || !token) return;
  // Clears the route only while it still holds this token's sink, so a late call with an old token
  // leaves a newer sink in place. The copy is needed because a failed exchange overwrites its
  // expected value.
  auto expected = token;
  c.relay_route()->sink.compare_exchange_strong(expected, nullptr);
}

rt::Awaitable<Status> signal_send_data_paced(const SignalSender& s, std::vector<std::uint8_t> bytes,
                                             std::uint64_t cap) {
  if (s.backlog) {
    // The cap is a threshold for starting, not a hard limit: with a cap of 100, a backlog of 99
    // lets a 50-byte message through and reaches 149. A cap of 0 is never met. The sender is held
    // by reference and must outlive the wait.
    auto room = co_await s.backlog->wait_until([cap](std::uint64_t v) { return v < cap; });
    if (!room) co_return fail(std::string(texts::kConnectionClosed));
  }
  co_return queue_data(s, FramePool::instance().copy_of(bytes.data(), bytes.size()));
}

std::uint64_t relay_backlog_bytes(const SignalSender& s) { return s.backlog ? s.backlog->get() : 0; }

// Same order as SignalClient::shut, and for the same reason: the connection ends before the queue
// that feeds its writer is closed.
void TagSubscription::shut() {
  p_.feed.cancel();
  p_.writer.cancel();
  if (p_.close_connection) std::exchange(p_.close_connection, nullptr)();
  if (p_.outbound) p_.outbound->close();
  if (p_.events) p_.events->close();
}

TagSubscription::~TagSubscription() { shut(); }

TagSubscription& TagSubscription::operator=(TagSubscription&& o) noexcept {
  if (this != &o) {
    shut();
    p_ = std::move(o.p_);
  }
  return *this;
}

rt::Awaitable<std::optional<TagEvent>> tag_next(TagSubscription& s) {
  if (!s.p_.events) co_return std::nullopt;
  co_return co_await s.p_.events->recv();
}

rt::Awaitable<rt::Recv<TagEvent>> tag_next_until(TagSubscription& s, rt::TimePoint deadline) {
  if (!s.p_.events) co_return rt::Recv<TagEvent>{};
  co_return co_await s.p_.events->recv_until(deadline);
}

}  // namespace zorva::signal
