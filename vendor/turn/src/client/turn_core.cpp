#include "client/turn_core.hpp"

#include <zorva/turn/texts.hpp>

namespace zorva::turn {
namespace {

constexpr int kStaleNonceAttempts = 3;
constexpr std::uint8_t kProtocolUdp = 17;

// The server asked for the request again with its new nonce (438), and
// attempts are left.
bool retry_stale(const std::optional<TurnError>& err, int attempt) {
  return err && err->kind() == TurnErrorKind::ErrTryAgain && attempt < kStaleNonceAttempts;
}

}  // namespace

// ---- BindingTable ----------------------------------------------------------

const ChannelBinding* BindingTable::find(const Address& peer) const {
  auto it = by_addr_.find(peer.to_string());
  return it == by_addr_.end() ? nullptr : &it->second;
}

ChannelBinding* BindingTable::find_mut(const Address& peer) {
  auto it = by_addr_.find(peer.to_string());
  return it == by_addr_.end() ? nullptr : &it->second;
}

ChannelBinding& BindingTable::create(const Address& peer, Instant now) {
  // Skip numbers another peer still holds, so that its ChannelData is never
  // delivered under the new peer's address; with all 16,384 in use the next
  // number is taken over.
  std::uint16_t number = next_number_;
  for (int i = 0; i < 0x4000 && by_number_.count(number); ++i)
    number = number == 0x7FFF ? 0x4000 : static_cast<std::uint16_t>(number + 1);
  next_number_ = number == 0x7FFF ? 0x4000 : static_cast<std::uint16_t>(number + 1);
  if (auto old = by_number_.find(number); old != by_number_.end()) by_addr_.erase(old->second);
  std::string key = peer.to_string();
  if (auto old = by_addr_.find(key); old != by_addr_.end()) by_number_.erase(old->second.number);
  by_number_[number] = key;
  auto& b = by_addr_[key];
  b = ChannelBinding{number, BindingState::Idle, peer, now};
  return b;
}

void BindingTable::remove(const Address& peer) {
  auto it = by_addr_.find(peer.to_string());
  if (it == by_addr_.end()) return;
  by_number_.erase(it->second.number);
  by_addr_.erase(it);
}

std::optional<Address> BindingTable::peer_of(std::uint16_t number) const {
  auto n = by_number_.find(number);
  if (n == by_number_.end()) return std::nullopt;
  auto a = by_addr_.find(n->second);
  if (a == by_addr_.end()) return std::nullopt;
  return a->second.peer_addr;
}

// ---- TurnCore --------------------------------------------------------------

TurnCore::TurnCore(TurnCoreConfig config) : cfg_(std::move(config)), realm_(cfg_.realm) {
  if (cfg_.rto_ms == 0) cfg_.rto_ms = kDefaultRtoMs;
}

Message TurnCore::new_request(std::uint16_t m) {
  return Message(MessageType{m, StunClass::Request}, new_transaction_id(cfg_.random));
}

void TurnCore::add_auth(Message& m) {
  m.add_text(attr::Username, cfg_.username);
  m.add_text(attr::Realm, realm_);
  m.add_text(attr::Nonce, nonce_);
  m.add_message_integrity(integrity_);
  m.add_fingerprint();
}

void TurnCore::start_transaction(Message m, Purpose purpose, Instant now) {
  transmits_.push_back({cfg_.server, m.raw()});
  if (closed_) {
    // Nothing reads answers any more: the request goes out once and the
    // caller learns at once that the transaction is closed.
    Tx tx;
    tx.key = transaction_key(m.transaction_id());
    tx.purpose = std::move(purpose);
    finish(std::move(tx), Answer{{}, std::nullopt, true}, now);
    return;
  }
  Tx tx;
  tx.key = transaction_key(m.transaction_id());
  tx.raw = m.raw();
  tx.to = cfg_.server;
  tx.interval_ms = cfg_.rto_ms;
  tx.purpose = std::move(purpose);
  transactions_.insert(std::move(tx), now);
}

TurnResult<void> TurnCore::start_allocate(Instant now) {
  if (closed_) return unexpected(TurnError(TurnErrorKind::ErrTransactionClosed));
  if (alloc_ != AllocState::Idle) return unexpected(TurnError(TurnErrorKind::ErrOneAllocateOnly));
  Message m = new_request(method::Allocate);
  std::uint8_t transport[4] = {kProtocolUdp, 0, 0, 0};
  m.add(attr::RequestedTransport, transport);
  m.add_fingerprint();
  alloc_ = AllocState::Challenge;
  start_transaction(std::move(m), AllocateChallenge{}, now);
  return {};
}

void TurnCore::on_allocate_challenge(const Answer& a, Instant now) {
  auto failed = [&](TurnError e) {
    alloc_ = AllocState::Idle;
    events_.push_back(event::AllocateFinished{unexpected(std::move(e))});
  };
  if (a.closed) return failed(TurnError(TurnErrorKind::ErrTransactionClosed));
  // A server that never answered: the retransmission time-out, not the
  // missing attributes of an empty message.
  if (a.gave_up) return failed(*a.gave_up);
  // Whatever the first answer's class, it must carry the challenge.
  auto nonce = a.msg.get(attr::Nonce);
  if (!nonce) return failed(TurnError::stun(nonce.error()));
  auto realm = a.msg.get(attr::Realm);
  if (!realm) return failed(TurnError::stun(realm.error()));
  nonce_.assign(nonce->begin(), nonce->end());
  realm_.assign(realm->begin(), realm->end());
  integrity_ = long_term_key(cfg_.username, realm_, cfg_.password);

  Message m = new_request(method::Allocate);
  std::uint8_t transport[4] = {kProtocolUdp, 0, 0, 0};
  m.add(attr::RequestedTransport, transport);
  add_auth(m);
  alloc_ = AllocState::Authenticate;
  start_transaction(std::move(m), AllocateAuth{}, now);
}

void TurnCore::on_allocate_auth(const Answer& a, Instant now) {
  auto failed = [&](TurnError e) {
    alloc_ = AllocState::Idle;
    events_.push_back(event::AllocateFinished{unexpected(std::move(e))});
  };
  if (a.closed) return failed(TurnError(TurnErrorKind::ErrTransactionClosed));
  if (a.gave_up) return failed(*a.gave_up);
  if (a.msg.type().cls == StunClass::ErrorResponse) {
    // No error code is retried here: a 401 or 438 to the authenticated
    // request means the credentials or the nonce are refused.
    auto ec = a.msg.get_error_code();
    if (!ec) return failed(TurnError::other(a.msg.type().to_string()));
    stats_.allocate_refusal = ec->code;
    return failed(TurnError::other(a.msg.type().to_string() + " (error " + ec->to_string() + ")"));
  }
  auto relayed = a.msg.get_xor_address(attr::XorRelayedAddress);
  if (!relayed) return failed(TurnError::stun(relayed.error()));
  auto lifetime = a.msg.get_u32(attr::Lifetime);
  if (!lifetime) return failed(TurnError::stun(lifetime.error()));
  alloc_ = AllocState::Allocated;
  relayed_ = *relayed;
  lifetime_ = std::chrono::seconds(*lifetime);
  // Refresh at half the granted lifetime (at least once a second, whatever
  // the server grants).
  allocation_period_ = std::max(std::chrono::milliseconds(std::uint64_t{*lifetime} * 1000 / 2),
                                std::chrono::milliseconds(1000));
  allocation_refresh_at_ = now + allocation_period_;
  permission_refresh_at_ = now + cfg_.permission_refresh;
  events_.push_back(event::AllocateFinished{AllocationInfo{relayed_, lifetime_}});
}

std::optional<TurnError> TurnCore::answer_error(const Answer& a, bool handle_stale_nonce) {
  if (a.closed) return TurnError(TurnErrorKind::ErrTransactionClosed);
  if (a.gave_up) return *a.gave_up;
  if (a.msg.type().cls != StunClass::ErrorResponse) return std::nullopt;
  auto ec = a.msg.get_error_code();
  if (!ec) return TurnError::other(a.msg.type().to_string());
  if (ec->code == 438 && handle_stale_nonce) {
    ++stats_.stale_nonces;
    update_nonce(a.msg);
    return TurnError(TurnErrorKind::ErrTryAgain);
  }
  return TurnError::other(a.msg.type().to_string() + " (error " + ec->to_string() + ")");
}

void TurnCore::update_nonce(const Message& m) {
  if (auto n = m.get_text(attr::Nonce)) nonce_ = *n;
}

void TurnCore::log_refresh_failure(bool allocation, const std::string& why) {
  bool& failing = allocation ? allocation_refresh_failing_ : permission_refresh_failing_;
  if (failing) return;  // once per run of failures; a success re-arms it
  failing = true;
  events_.push_back(event::Log{std::string(texts::kLogTag) + (allocation ? " allocation" : " permission") +
                               " refresh failed: " + why});
}

void TurnCore::send_refresh(std::uint32_t lifetime_s, int attempt, bool wait, Instant now) {
  Message m = new_request(method::Refresh);
  m.add_u32(attr::Lifetime, lifetime_s);
  add_auth(m);
  if (wait)
    start_transaction(std::move(m), RefreshAllocation{lifetime_s, attempt}, now);
  else
    start_transaction(std::move(m), CloseRefresh{attempt}, now);
}

void TurnCore::on_close_refresh(const CloseRefresh& p, const Answer& a, Instant now) {
  // A stale nonce would leave the allocation held until its lifetime ends.
  if (retry_stale(answer_error(a, true), p.attempt) && !closed_) {
    send_refresh(0, p.attempt + 1, false, now);
    return;
  }
  if (!a.closed && !a.gave_up) ++stats_.allocations_released;
  events_.push_back(event::Released{!a.closed && !a.gave_up});
}

void TurnCore::on_refresh(const RefreshAllocation& p, const Answer& a, Instant now) {
  if (a.closed) return;
  auto err = answer_error(a, true);
  if (retry_stale(err, p.attempt)) {
    send_refresh(p.lifetime_s, p.attempt + 1, true, now);
    return;
  }
  if (!err) {
    auto lifetime = a.msg.get_u32(attr::Lifetime);
    if (lifetime) {
      lifetime_ = std::chrono::seconds(*lifetime);
      allocation_refresh_failing_ = false;
      ++stats_.allocation_refreshes;
    } else {
      err = TurnError::stun(lifetime.error());
    }
  }
  if (err) log_refresh_failure(true, err->display());
  if (!relay_closed_) allocation_refresh_at_ = now + allocation_period_;
}

void TurnCore::send_create_permission(std::vector<Address> peers, bool refresh, int attempt, Instant now) {
  Message m = new_request(method::CreatePermission);
  for (const auto& p : peers) m.add_xor_address(attr::XorPeerAddress, p);
  add_auth(m);
  start_transaction(std::move(m), CreatePermission{std::move(peers), refresh, attempt}, now);
}

void TurnCore::on_create_permission(const CreatePermission& p, const Answer& a, Instant now) {
  // Unlike the other requests, a CreatePermission that nobody answered is a
  // failure: without a permission the server drops the peer's traffic.
  auto err = answer_error(a, true);
  bool retry = retry_stale(err, p.attempt);
  if (p.refresh) {
    if (a.closed) return;
    if (retry) return send_create_permission(p.peers, true, p.attempt + 1, now);
    if (err)
      log_refresh_failure(false, err->display());
    else
      permission_refresh_failing_ = false;
    if (!err) ++stats_.permission_refreshes;
    if (!relay_closed_) permission_refresh_at_ = now + cfg_.permission_refresh;
    return;
  }
  if (p.peers.empty()) return;
  std::string ip = p.peers.front().ip_string();
  auto it = permissions_.find(ip);
  if (it == permissions_.end()) return;
  if (retry) return send_create_permission(p.peers, false, p.attempt + 1, now);
  auto waiting = std::move(it->second.waiting);
  if (err) {
    permissions_.erase(it);
    for (auto& s : waiting) events_.push_back(event::SendReady{s.id, unexpected(*err)});
    return;
  }
  it->second.granted = true;
  it->second.in_flight = false;
  for (auto& s : waiting) events_.push_back(event::SendReady{s.id, frame_for(s.peer, s.data, now)});
}

void TurnCore::send_channel_bind(const Address& peer, std::uint16_t number, Instant now) {
  Message m = new_request(method::ChannelBind);
  m.add_xor_address(attr::XorPeerAddress, peer);
  std::uint8_t ch[4] = {static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number), 0, 0};
  m.add(attr::ChannelNumber, ch);
  add_auth(m);
  start_transaction(std::move(m), ChannelBindTx{peer, number}, now);
}

void TurnCore::on_channel_bind(const ChannelBindTx& p, const Answer& a, Instant now) {
  ChannelBinding* b = bindings_.find_mut(p.peer);
  if (!b || b->number != p.number) return;
  if (a.closed) {
    bindings_.remove(p.peer);
    return;
  }
  bool ok = !a.gave_up && a.msg.type() == MessageType{method::ChannelBind, StunClass::SuccessResponse};
  if (!ok) {
    // Any other answer (438 included) or none: the peer keeps getting Send
    // indications for the rest of the connection.
    b->state = BindingState::Failed;
    return;
  }
  if (b->state == BindingState::Refreshing) b->refreshed_at = now;
  b->state = BindingState::Bound;
}

std::vector<std::pair<Address, std::uint16_t>> BindingTable::usable() const {
  std::vector<std::pair<Address, std::uint16_t>> out;
  for (const auto& [key, b] : by_addr_)
    if (b.state == BindingState::Bound || b.state == BindingState::Refreshing) out.emplace_back(b.peer_addr, b.number);
  return out;
}

bool TurnCore::channel_step(ChannelBinding& b, const Address& peer, Instant now) {
  switch (b.state) {
    case BindingState::Idle:
      b.state = BindingState::Requesting;
      send_channel_bind(peer, b.number, now);
      return false;
    case BindingState::Requesting:
    case BindingState::Failed:
      return false;
    case BindingState::Bound:
      if (now - b.refreshed_at > cfg_.binding_refresh) {
        b.state = BindingState::Refreshing;
        send_channel_bind(peer, b.number, now);
      }
      return true;
    case BindingState::Refreshing:
      return true;
  }
  return false;
}

void TurnCore::note_channel_traffic(const Address& peer, Instant now) {
  if (closed_ || alloc_ != AllocState::Allocated) return;
  if (ChannelBinding* b = bindings_.find_mut(peer); b && b->state == BindingState::Bound) channel_step(*b, peer, now);
}

TurnResult<std::vector<std::uint8_t>> TurnCore::frame_for(const Address& peer, std::span<const std::uint8_t> data,
                                                          Instant now) {
  ChannelBinding* b = bindings_.find_mut(peer);
  if (!b) b = &bindings_.create(peer, now);
  const bool channel = channel_step(*b, peer, now);
  // send_channel_bind may have removed the binding (client closed).
  b = bindings_.find_mut(peer);
  if (channel && b) {
    ++stats_.channel_data_sent;
    return encode_channel_data(b->number, data);
  }
  ++stats_.send_indications;
  Message m(MessageType{method::Send, StunClass::Indication}, new_transaction_id(cfg_.random));
  m.add(attr::Data, data);
  m.add_xor_address(attr::XorPeerAddress, peer);
  m.add_fingerprint();
  return m.raw();
}

TurnResult<SendStep> TurnCore::send_to(const Address& peer, std::span<const std::uint8_t> data, Instant now) {
  if (alloc_ != AllocState::Allocated) return unexpected(TurnError(TurnErrorKind::ErrNoAllocationFound));
  // Neither a Send indication's DATA nor a ChannelData length can carry more.
  if (data.size() > 0xFFFF - 64) return unexpected(TurnError::other(std::string(texts::kDatagramTooLarge)));
  std::string ip = peer.ip_string();
  auto it = permissions_.find(ip);
  if (it != permissions_.end() && it->second.granted) {
    auto frame = frame_for(peer, data, now);
    if (!frame) return unexpected(std::move(frame).error());
    return SendStep{SendFrame{std::move(*frame)}};
  }
  if (closed_) return unexpected(TurnError(TurnErrorKind::ErrTransactionClosed));
  auto& perm = permissions_[ip];
  std::uint64_t id = next_send_id_++;
  perm.waiting.push_back({id, peer, std::vector<std::uint8_t>(data.begin(), data.end())});
  if (!perm.in_flight) {
    perm.in_flight = true;
    send_create_permission({peer}, false, 1, now);
  }
  return SendStep{SendPending{id}};
}

void TurnCore::stop_refreshes() {
  relay_closed_ = true;
  allocation_refresh_at_.reset();
  permission_refresh_at_.reset();
}

bool TurnCore::close_relay(Instant now) {
  stop_refreshes();
  if (alloc_ != AllocState::Allocated) return false;
  send_refresh(0, 1, false, now);
  return true;
}

void TurnCore::close() {
  if (closed_) return;
  closed_ = true;
  allocation_refresh_at_.reset();
  permission_refresh_at_.reset();
  for (auto& tx : transactions_.take_all()) finish(std::move(tx), Answer{{}, std::nullopt, true}, Instant{});
}

void TurnCore::finish(Tx tx, Answer answer, Instant now) {
  std::visit(
      [&](auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, AllocateChallenge>) on_allocate_challenge(answer, now);
        else if constexpr (std::is_same_v<P, AllocateAuth>) on_allocate_auth(answer, now);
        else if constexpr (std::is_same_v<P, RefreshAllocation>) on_refresh(p, answer, now);
        else if constexpr (std::is_same_v<P, CreatePermission>) on_create_permission(p, answer, now);
        else if constexpr (std::is_same_v<P, ChannelBindTx>) on_channel_bind(p, answer, now);
        else if constexpr (std::is_same_v<P, CloseRefresh>) on_close_refresh(p, answer, now);
      },
      tx.purpose);
}

void TurnCore::handle_timeout(Instant now) {
  std::vector<TransactionTable<Purpose>::Resend> resend;
  std::vector<Tx> gave_up;
  transactions_.handle_timeout(now, resend, gave_up);
  for (auto& r : resend) transmits_.push_back({r.to, std::move(r.raw)});
  for (auto& tx : gave_up) {
    ++stats_.unanswered_requests;
    TurnError e = TurnError::other(std::string(TurnError(TurnErrorKind::ErrAllRetransmissionsFailed).debug()) +
                                   " " + tx.key);
    finish(std::move(tx), Answer{{}, e, false}, now);
  }
  if (allocation_refresh_at_ && *allocation_refresh_at_ <= now) {
    allocation_refresh_at_.reset();
    send_refresh(static_cast<std::uint32_t>(lifetime_.count()), 1, true, now);
  }
  if (permission_refresh_at_ && *permission_refresh_at_ <= now) {
    permission_refresh_at_.reset();
    std::vector<Address> peers;
    for (const auto& [ip, perm] : permissions_) {
      if (!perm.granted) continue;
      if (auto a = Address::parse_ip(ip)) peers.push_back(*a);  // port 0
    }
    if (peers.empty())
      permission_refresh_at_ = now + cfg_.permission_refresh;
    else
      send_create_permission(std::move(peers), true, 1, now);
  }
}

void TurnCore::handle_datagram(std::span<const std::uint8_t> data, const Address& from, Instant now) {
  // Only the server's datagrams count; anything malformed or unexpected is
  // dropped and the client goes on.
  if (closed_) return;
  if (from != cfg_.server) {
    ++stats_.dropped_datagrams;
    return;
  }
  if (Message::looks_like_stun(data))
    handle_stun(data, now);
  else if (looks_like_channel_data(data))
    handle_channel_data(data);
  else
    ++stats_.dropped_datagrams;
}

void TurnCore::handle_stun(std::span<const std::uint8_t> data, Instant now) {
  auto drop = [this] { ++stats_.dropped_datagrams; };
  auto decoded = Message::decode(data);
  if (!decoded) return drop();
  Message& m = *decoded;
  if (m.has(attr::Fingerprint) && !m.check_fingerprint()) return drop();
  switch (m.type().cls) {
    case StunClass::Request:
      return drop();
    case StunClass::Indication: {
      if (m.type().method != method::Data) return drop();
      auto peer = m.get_xor_address(attr::XorPeerAddress);
      auto payload = m.get(attr::Data);
      if (!peer || !payload) return drop();
      ++stats_.data_indications_received;
      return deliver(*peer, *payload);
    }
    case StunClass::SuccessResponse:
    case StunClass::ErrorResponse: {
      std::string key = transaction_key(m.transaction_id());
      Tx* tx = transactions_.find(key);
      if (!tx) return drop();
      // A success answer to an authenticated request that carries
      // MESSAGE-INTEGRITY must carry ours: a forged one is ignored and the
      // request keeps being retransmitted.
      bool authenticated = !std::holds_alternative<AllocateChallenge>(tx->purpose);
      if (m.type().cls == StunClass::SuccessResponse && authenticated && m.has(attr::MessageIntegrity) &&
          !m.check_integrity(integrity_))
        return drop();
      auto owned = transactions_.remove(key);
      finish(std::move(*owned), Answer{std::move(m), std::nullopt, false}, now);
      return;
    }
  }
}

void TurnCore::handle_channel_data(std::span<const std::uint8_t> data) {
  auto drop = [this] { ++stats_.dropped_datagrams; };
  std::uint16_t number = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  std::size_t len = static_cast<std::size_t>(data[2] << 8 | data[3]);
  auto peer = bindings_.peer_of(number);
  if (!peer) return drop();  // no binding for the channel
  ++stats_.channel_data_received;
  deliver(*peer, data.subspan(4, len));
}

void TurnCore::deliver(const Address& from, std::span<const std::uint8_t> payload) {
  if (alloc_ != AllocState::Allocated || payload.size() > kMaxRelayedPayload) return;
  events_.push_back(event::Relayed{from, std::vector<std::uint8_t>(payload.begin(), payload.end())});
}

std::optional<Transmit> TurnCore::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  Transmit t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<Event> TurnCore::poll_event() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<Instant> TurnCore::poll_timeout() const {
  std::optional<Instant> d = transactions_.next_deadline();
  for (const auto& t : {allocation_refresh_at_, permission_refresh_at_})
    if (t && (!d || *t < *d)) d = t;
  return d;
}

std::optional<Address> TurnCore::relayed_address() const {
  if (alloc_ != AllocState::Allocated) return std::nullopt;
  return relayed_;
}

bool TurnCore::permission_granted(const Address& peer) const {
  auto it = permissions_.find(peer.ip_string());
  return it != permissions_.end() && it->second.granted;
}

}  // namespace zorva::turn
