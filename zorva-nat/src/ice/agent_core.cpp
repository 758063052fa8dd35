#include <zorva/nat/ice_agent_core.hpp>

#include <algorithm>

namespace zorva::nat {
namespace {

using turn::Message;
using turn::MessageType;
using turn::StunClass;
namespace attr = turn::attr;

constexpr std::size_t kMaxPairs = 100;  // RFC 8445 section 6.1.2.5
constexpr std::size_t kMaxRemotes = 128;
constexpr IceDuration kMaxRto = std::chrono::milliseconds(1600);

bool same_family(const turn::Address& a, const turn::Address& b) { return a.family == b.family; }

}  // namespace

std::uint16_t host_local_preference(const turn::Address& base, std::size_t index) {
  const std::size_t top = base.is_loopback() ? 32767 : 65535;
  return static_cast<std::uint16_t>(top - std::min<std::size_t>(index, 32767));
}

std::string_view state_name(IceState s) {
  switch (s) {
    case IceState::New: return "new";
    case IceState::Checking: return "checking";
    case IceState::Connected: return "connected";
    case IceState::Disconnected: return "disconnected";
    case IceState::Failed: return "failed";
    case IceState::Closed: return "closed";
  }
  return "new";
}

IceAgentCore::IceAgentCore(IceCoreConfig config, turn::RandomFill random)
    : config_(std::move(config)), random_(std::move(random)) {}

std::uint64_t IceAgentCore::pair_priority(const Candidate& l, const Candidate& r) const {
  // RFC 8445 section 6.1.2.3: G is the controlling side's candidate.
  const std::uint64_t g = controlling_ ? l.priority : r.priority;
  const std::uint64_t d = controlling_ ? r.priority : l.priority;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

void IceAgentCore::add_local(Candidate c, SocketId socket, bool pairs) {
  for (const auto& l : locals_)
    if (l.cand.addr == c.addr && l.cand.kind == c.kind && l.socket == socket) return;
  locals_.push_back(Local{c, socket, pairs});
  locals_view_.push_back(c);
  events_.push_back(ice_event::LocalCandidate{c});
  if (pairs) pair_local(locals_.size() - 1);
}

void IceAgentCore::add_host(SocketId socket, const turn::Address& base, std::uint16_t pref) {
  Candidate c;
  c.kind = CandidateKind::Host;
  c.addr = base;
  c.priority = candidate_priority(c.kind, pref);
  c.foundation = "1" + std::to_string(socket);
  add_local(std::move(c), socket, true);
}

void IceAgentCore::add_relay(SocketId socket, const turn::Address& relayed,
                             const turn::Address& related, std::uint16_t pref) {
  Candidate c;
  c.kind = CandidateKind::Relayed;
  c.addr = relayed;
  c.related = related;
  c.priority = candidate_priority(c.kind, pref);
  c.foundation = "3" + std::to_string(socket);
  add_local(std::move(c), socket, true);
}

void IceAgentCore::gather_reflexive(SocketId socket, const turn::Address& server, IceTime now) {
  if (state_ == IceState::Closed) return;  // a closed agent sends nothing
  Gather g;
  g.id = turn::new_transaction_id(random_);
  g.socket = socket;
  g.server = server;
  Message req(MessageType{turn::method::Binding, StunClass::Request}, g.id);
  req.add_fingerprint();
  g.raw = req.raw();
  g.sends = 1;
  g.rto = config_.rto;
  g.next = now + g.rto;
  transmit(socket, server, g.raw);
  gathers_.push_back(std::move(g));
}

std::size_t IceAgentCore::add_remote_internal(const Candidate& c) {
  remotes_.push_back(Remote{c});
  pair_remote(remotes_.size() - 1);
  return remotes_.size() - 1;
}

void IceAgentCore::add_remote(const Candidate& c, IceTime now) {
  if (state_ == IceState::Closed || state_ == IceState::Failed) return;
  if (c.component != 1) return;
  for (auto& r : remotes_) {
    if (r.cand.addr != c.addr) continue;
    // A peer-reflexive candidate is an address the peer's check came from
    // before its signalling named it (RFC 8445 section 7.3.1.3): the checks
    // go straight, the trickled candidates through the hub, and either may
    // come first. Signalled, the address is what the peer says it is (a
    // relayed one runs through the peer's TURN server), with the priority
    // the peer gave it, from which the peer makes its own pair priorities
    // (section 6.1.2.3). The pairs stay, with their states.
    if (r.cand.kind == CandidateKind::PeerReflexive && c.kind != CandidateKind::PeerReflexive) {
      r.cand = c;
      reprioritise();
    }
    return;
  }
  if (remotes_.size() >= kMaxRemotes) return;
  add_remote_internal(c);
  if (state_ == IceState::Checking && !selected_) checking_since_ = now;
  if (started_ && !next_check_) next_check_ = now;
}

void IceAgentCore::pair_local(std::size_t li) {
  for (std::size_t ri = 0; ri < remotes_.size(); ++ri) add_pair(li, ri);
}

void IceAgentCore::pair_remote(std::size_t ri) {
  for (std::size_t li = 0; li < locals_.size(); ++li)
    if (locals_[li].pairs) add_pair(li, ri);
}

void IceAgentCore::add_pair(std::size_t li, std::size_t ri) {
  if (pairs_.size() >= kMaxPairs) return;
  const auto& l = locals_[li].cand;
  const auto& r = remotes_[ri].cand;
  if (!same_family(l.addr, r.addr)) return;
  for (const auto& p : pairs_)
    if (locals_[p.local].socket == locals_[li].socket && remotes_[p.remote].cand.addr == r.addr)
      return;
  pairs_.push_back(Pair{li, ri, pair_priority(l, r)});
  // A pair made after the start (a late local or remote candidate) is due
  // at once.
  if (started_ && !next_check_) next_check_ = IceTime{};
}

void IceAgentCore::reprioritise() {
  for (auto& p : pairs_) p.priority = pair_priority(locals_[p.local].cand, remotes_[p.remote].cand);
}

void IceAgentCore::start(bool controlling, std::string remote_ufrag, std::string remote_pwd,
                         IceTime now) {
  if (started_ || state_ == IceState::Closed) return;
  started_ = true;
  controlling_ = controlling;
  remote_ufrag_ = std::move(remote_ufrag);
  remote_pwd_ = std::move(remote_pwd);
  reprioritise();
  checking_since_ = now;
  next_check_ = now;
  set_state(IceState::Checking);
}

void IceAgentCore::close() {
  txs_.clear();
  gathers_.clear();
  triggered_.clear();
  next_check_.reset();
  nominate_at_.reset();
  set_state(IceState::Closed);
}

void IceAgentCore::set_state(IceState s) {
  if (s == state_) return;
  state_ = s;
  events_.push_back(ice_event::StateChanged{s});
}

void IceAgentCore::transmit(SocketId socket, const turn::Address& to,
                            std::vector<std::uint8_t> data) {
  out_.push_back(IceTransmit{socket, to, std::move(data)});
}

std::optional<std::size_t> IceAgentCore::find_pair(SocketId socket,
                                                   const turn::Address& remote) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i)
    if (locals_[pairs_[i].local].socket == socket && remotes_[pairs_[i].remote].cand.addr == remote)
      return i;
  return std::nullopt;
}

std::optional<std::size_t> IceAgentCore::local_for_socket(SocketId socket) const {
  for (std::size_t i = 0; i < locals_.size(); ++i)
    if (locals_[i].socket == socket && locals_[i].pairs) return i;
  return std::nullopt;
}

void IceAgentCore::send_check(std::size_t p, bool use_candidate, bool keepalive, IceTime now) {
  auto& pair = pairs_[p];
  const auto& local = locals_[pair.local];
  Transaction tx;
  tx.id = turn::new_transaction_id(random_);
  tx.pair = p;
  tx.use_candidate = use_candidate;
  tx.keepalive = keepalive;
  Message req(MessageType{turn::method::Binding, StunClass::Request}, tx.id);
  req.add_text(attr::Username, remote_ufrag_ + ":" + config_.local_ufrag);
  // The priority a peer-reflexive candidate learnt from this check would
  // have (RFC 8445 section 7.1.1).
  req.add_u32(attr::Priority, (type_preference(CandidateKind::PeerReflexive) << 24) |
                                  (local.cand.priority & 0x00FFFFFFu));
  req.add_u64(controlling_ ? attr::IceControlling : attr::IceControlled, config_.tie_breaker);
  if (use_candidate) req.add(attr::UseCandidate, {});
  req.add_message_integrity(turn::short_term_key(remote_pwd_));
  req.add_fingerprint();
  tx.raw = req.raw();
  tx.sends = 1;
  tx.rto = config_.rto;
  tx.next = now + tx.rto;
  tx.first_sent = now;
  if (!keepalive && pair.state != PairState::Succeeded) pair.state = PairState::InProgress;
  transmit(local.socket, remotes_[pair.remote].cand.addr, tx.raw);
  txs_.push_back(std::move(tx));
}

Inbound IceAgentCore::handle_datagram(SocketId socket, const turn::Address& from,
                                      std::span<const std::uint8_t> data, IceTime now) {
  if (state_ == IceState::Closed) return Inbound::Dropped;
  // A datagram read after the failed timeout ran out since the pair was
  // last heard from comes too late to keep it: consent ended at that
  // timeout. Such a datagram sat in the socket while this process was held
  // (stopped, or starved of the processor), and what the peer said then
  // tells nothing of it now; a peer that noticed the silence has given the
  // pair up meanwhile.
  if (expire(now)) return Inbound::Dropped;
  const bool on_selected = selected_ && locals_[pairs_[*selected_].local].socket == socket &&
                           remotes_[pairs_[*selected_].remote].cand.addr == from;
  if (on_selected) {
    last_heard_ = now;
    if (state_ == IceState::Disconnected) set_state(IceState::Connected);
  }
  if (!Message::looks_like_stun(data)) {
    if (on_selected) return Inbound::AppData;
    if (auto p = find_pair(socket, from);
        p && (pairs_[*p].state == PairState::Succeeded || pairs_[*p].nominated))
      return Inbound::AppData;
    return Inbound::Dropped;
  }
  auto m = Message::decode(data);
  if (!m) return Inbound::Dropped;
  if (m->type().method != turn::method::Binding) return Inbound::Dropped;
  switch (m->type().cls) {
    case StunClass::Request:
      handle_request(socket, from, *m, now);
      break;
    case StunClass::SuccessResponse:
    case StunClass::ErrorResponse:
      handle_response(socket, from, *m, now);
      break;
    case StunClass::Indication:
      break;
  }
  return Inbound::Stun;
}

void IceAgentCore::handle_request(SocketId socket, const turn::Address& from, const Message& m,
                                  IceTime now) {
  if (state_ == IceState::Failed) return;
  // RFC 8445 section 7.3: fingerprint, our ufrag first in USERNAME, and
  // integrity under our password; anything else is not for us.
  if (!m.check_fingerprint()) return;
  auto user = m.get_text(attr::Username);
  if (!user || !user->starts_with(config_.local_ufrag + ":")) return;
  if (!m.check_integrity(turn::short_term_key(config_.local_pwd))) return;

  const auto respond_error = [&](int code, std::string_view reason) {
    Message res(MessageType{turn::method::Binding, StunClass::ErrorResponse}, m.transaction_id());
    res.add_error_code(code, reason);
    res.add_message_integrity(turn::short_term_key(config_.local_pwd));
    res.add_fingerprint();
    transmit(socket, from, res.raw());
  };
  // Role conflicts (RFC 8445 section 7.3.1.1).
  if (auto theirs = m.get_u64(attr::IceControlling); theirs && controlling_) {
    if (config_.tie_breaker >= *theirs) return respond_error(487, "Role Conflict");
    controlling_ = false;
    reprioritise();
  } else if (auto theirs2 = m.get_u64(attr::IceControlled); theirs2 && !controlling_ && started_) {
    if (config_.tie_breaker >= *theirs2) {
      controlling_ = true;
      reprioritise();
    } else {
      return respond_error(487, "Role Conflict");
    }
  }

  Message res(MessageType{turn::method::Binding, StunClass::SuccessResponse}, m.transaction_id());
  res.add_xor_address(attr::XorMappedAddress, from);
  res.add_message_integrity(turn::short_term_key(config_.local_pwd));
  res.add_fingerprint();
  transmit(socket, from, res.raw());

  auto li = local_for_socket(socket);
  if (!li) return;
  auto p = find_pair(socket, from);
  if (!p) {
    std::optional<std::size_t> ri;
    for (std::size_t i = 0; i < remotes_.size(); ++i)
      if (remotes_[i].cand.addr == from) ri = i;
    if (ri) {
      add_pair(*li, *ri);
    } else if (remotes_.size() < kMaxRemotes) {
      // A peer-reflexive remote candidate (RFC 8445 section 7.3.1.3).
      Candidate c;
      c.kind = CandidateKind::PeerReflexive;
      c.addr = from;
      c.priority = m.get_u32(attr::Priority).value_or(candidate_priority(c.kind, 0));
      c.foundation = "prflx";
      add_remote_internal(c);
    }
    p = find_pair(socket, from);
    if (!p) return;
  }
  auto& pair = pairs_[*p];
  const bool use_candidate = !controlling_ && m.has(attr::UseCandidate);
  if (use_candidate) pair.nominated = true;
  if (pair.state == PairState::Succeeded) {
    if (use_candidate) select(*p, now);
  } else if (pair.state == PairState::InProgress) {
    // The peer's check came through while this side's is unanswered. When
    // the peer nominates the pair (it had this side's answer to its own
    // check, a whole round trip) or this side's check has been out for a
    // pacing interval, that check was most likely lost before the path
    // opened (a TURN server drops what arrives before the peer's permission
    // is in): it goes again now, once, instead of at its retransmission
    // time 200 ms on. The same transaction: a late answer to the first copy
    // still counts, and the round trip is taken from the first copy (never
    // less than the true one).
    for (auto& tx : txs_) {
      if (tx.pair != *p || tx.keepalive || tx.sends != 1 || tx.resent_early) continue;
      if (use_candidate || now - tx.first_sent >= config_.check_interval) {
        tx.resent_early = true;
        transmit(locals_[pair.local].socket, remotes_[pair.remote].cand.addr, tx.raw);
      }
      break;
    }
  } else if (started_) {
    // Triggered check (RFC 8445 section 7.3.1.4). One on a pair the peer
    // nominates goes first and at once, not at the next pacing slot: the
    // peer had this side's answer to its own check of the pair, so this
    // check alone holds the selection back here (up to a whole pacing
    // interval when the pair was learnt just after a check went out). It
    // goes once: the pair is in progress when the nomination comes again.
    pair.state = PairState::Waiting;
    const auto queued = std::find(triggered_.begin(), triggered_.end(), *p);
    if (use_candidate) {
      if (queued != triggered_.end()) triggered_.erase(queued);
      triggered_.push_front(*p);
      next_check_ = now;
    } else if (queued == triggered_.end()) {
      triggered_.push_back(*p);
    }
    if (!next_check_) next_check_ = now;
  }
}

void IceAgentCore::handle_response(SocketId socket, const turn::Address& from, const Message& m,
                                   IceTime now) {
  // Reflexive-address requests to the STUN server.
  for (auto it = gathers_.begin(); it != gathers_.end(); ++it) {
    if (it->id != m.transaction_id()) continue;
    if (from != it->server || socket != it->socket) return;
    auto g = *it;
    gathers_.erase(it);
    if (m.type().cls != StunClass::SuccessResponse) return;
    auto mapped = m.get_xor_address(attr::XorMappedAddress);
    if (!mapped) mapped = m.get_address(attr::MappedAddress);
    if (!mapped) return;
    auto base = local_for_socket(socket);
    if (!base) return;
    Candidate c;
    c.kind = CandidateKind::ServerReflexive;
    c.addr = *mapped;
    c.related = locals_[*base].cand.addr;
    c.priority = candidate_priority(c.kind, std::uint16_t(locals_[*base].cand.priority >> 8));
    c.foundation = "2" + std::to_string(socket);
    // Kept even when it equals the host address (no NAT in between): the
    // peer learns that this side is reachable as it sees itself.
    add_local(std::move(c), socket, false);
    return;
  }
  auto it = std::find_if(txs_.begin(), txs_.end(),
                         [&](const Transaction& t) { return t.id == m.transaction_id(); });
  if (it == txs_.end()) return;
  if (!m.check_integrity(turn::short_term_key(remote_pwd_))) return;
  const Transaction tx = *it;
  txs_.erase(it);
  auto& pair = pairs_[tx.pair];
  if (tx.use_candidate) pair.nominating = false;
  const bool same_path = locals_[pair.local].socket == socket && remotes_[pair.remote].cand.addr == from;
  if (same_path && tx.sends == 1 && m.type().cls == StunClass::SuccessResponse) {
    const IceDuration rtt = now - tx.first_sent;
    if (!pair.min_rtt || rtt < *pair.min_rtt) pair.min_rtt = rtt;
  }
  if (tx.keepalive) {
    if (m.type().cls == StunClass::SuccessResponse) last_heard_ = now;
    return;
  }
  // Responses must come back on the same path (RFC 8445 section 7.2.5.2.1).
  if (!same_path) {
    pair.state = PairState::Failed;
    return;
  }
  if (m.type().cls == StunClass::ErrorResponse) {
    auto code = m.get_error_code();
    if (code && code->code == 487) {
      controlling_ = !controlling_;
      reprioritise();
      pair.state = PairState::Waiting;
      triggered_.push_back(tx.pair);
      if (!next_check_) next_check_ = now;
    } else {
      pair.state = PairState::Failed;
    }
    return;
  }
  pair_succeeded(tx.pair, tx.use_candidate, now);
}

void IceAgentCore::pair_succeeded(std::size_t p, bool use_candidate, IceTime now) {
  auto& pair = pairs_[p];
  pair.state = PairState::Succeeded;
  if (controlling_) {
    // The answer to this side's nomination: the pair was selected when the
    // nomination went (maybe_nominate).
    if (use_candidate) {
      pair.nominated = true;
      return;
    }
    if (!nominate_at_ && !selected_) nominate_at_ = now + config_.nomination_wait;
    maybe_nominate(now);
  } else if (pair.nominated) {
    select(p, now);
  }
}

bool IceAgentCore::nominating() const {
  return std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.nominating; });
}

void IceAgentCore::maybe_nominate(IceTime now) {
  if (!controlling_ || selected_ || !nominate_at_ || nominating()) return;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].state == PairState::Succeeded &&
        (!best || pairs_[i].priority > pairs_[*best].priority))
      best = i;
  if (!best) return;
  bool better_pending = false;
  for (const auto& p : pairs_)
    if ((p.state == PairState::Waiting || p.state == PairState::InProgress) &&
        p.priority > pairs_[*best].priority)
      better_pending = true;
  if (better_pending && now < *nominate_at_) return;
  pairs_[*best].nominating = true;
  send_check(*best, true, false, now);
  // The pair answered this side's check, and the peer takes data on it as
  // soon as its own check or this nomination arrives (which the first data
  // follows on the same path): waiting for the nomination's answer would
  // hold the connection back a whole round trip. The nomination goes on
  // being retransmitted until it is answered.
  select(*best, now);
}

void IceAgentCore::select(std::size_t p, IceTime now) {
  if (selected_ && (*selected_ == p || pairs_[*selected_].priority >= pairs_[p].priority)) return;
  const bool first = !selected_;
  selected_ = p;
  if (first) {
    last_heard_ = now;
    next_keepalive_ = now + config_.keepalive;
    nominate_at_.reset();
    set_state(IceState::Connected);
  }
}

std::optional<SelectedPair> IceAgentCore::selected() const {
  if (!selected_) return std::nullopt;
  const auto& p = pairs_[*selected_];
  return SelectedPair{locals_[p.local].cand, remotes_[p.remote].cand, locals_[p.local].socket, p.min_rtt};
}

std::optional<SocketId> IceAgentCore::selected_socket() const {
  if (!selected_) return std::nullopt;
  return locals_[pairs_[*selected_].local].socket;
}

std::optional<turn::Address> IceAgentCore::selected_remote() const {
  if (!selected_) return std::nullopt;
  return remotes_[pairs_[*selected_].remote].cand.addr;
}

std::vector<Candidate> IceAgentCore::remote_candidates() const {
  std::vector<Candidate> out;
  out.reserve(remotes_.size());
  for (const auto& r : remotes_) out.push_back(r.cand);
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> relay_lane_pairs(const SelectedPair& selected,
                                                                  std::span<const Candidate> local,
                                                                  std::span<const Candidate> remote) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (selected.local.kind != CandidateKind::Relayed || selected.remote.kind != CandidateKind::Relayed) return out;
  const auto same_ip = [](const turn::Address& a, const turn::Address& b) {
    return a.family == b.family && a.ip == b.ip;
  };
  // Indices of the other relays of `of`'s IP, sorted by address (duplicates once).
  const auto others = [&](std::span<const Candidate> list, const Candidate& of) {
    std::vector<std::size_t> idx;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& c = list[i];
      if (c.kind != CandidateKind::Relayed || c.addr == of.addr || !same_ip(c.addr, of.addr)) continue;
      bool seen = false;
      for (auto j : idx) seen |= list[j].addr == c.addr;
      if (!seen) idx.push_back(i);
    }
    std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return list[a].addr < list[b].addr; });
    return idx;
  };
  const auto l = others(local, selected.local);
  const auto r = others(remote, selected.remote);
  for (std::size_t i = 0; i < l.size() && i < r.size(); ++i) out.emplace_back(l[i], r[i]);
  return out;
}

void IceAgentCore::handle_timeout(IceTime now) {
  if (state_ == IceState::Closed) return;
  for (auto it = gathers_.begin(); it != gathers_.end();) {
    if (it->next > now) {
      ++it;
      continue;
    }
    if (it->sends >= config_.max_sends) {
      it = gathers_.erase(it);
      continue;
    }
    ++it->sends;
    it->rto = std::min(it->rto * 2, kMaxRto);
    it->next = now + it->rto;
    transmit(it->socket, it->server, it->raw);
    ++it;
  }
  if (state_ == IceState::Failed) return;
  for (auto it = txs_.begin(); it != txs_.end();) {
    if (it->next > now) {
      ++it;
      continue;
    }
    if (it->sends >= config_.max_sends) {
      auto& pair = pairs_[it->pair];
      if (it->use_candidate) pair.nominating = false;
      if (!it->keepalive && pair.state != PairState::Succeeded) pair.state = PairState::Failed;
      it = txs_.erase(it);
      continue;
    }
    ++it->sends;
    it->rto = std::min(it->rto * 2, kMaxRto);
    it->next = now + it->rto;
    transmit(locals_[pairs_[it->pair].local].socket, remotes_[pairs_[it->pair].remote].cand.addr,
             it->raw);
    ++it;
  }
  if (started_ && next_check_ && *next_check_ <= now) {
    std::optional<std::size_t> next;
    while (!triggered_.empty() && !next) {
      auto p = triggered_.front();
      triggered_.pop_front();
      if (pairs_[p].state == PairState::Waiting) next = p;
    }
    if (!next && !selected_) {
      for (std::size_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].state == PairState::Waiting &&
            (!next || pairs_[i].priority > pairs_[*next].priority))
          next = i;
    }
    if (next) {
      send_check(*next, false, false, now);
      next_check_ = now + config_.check_interval;
    } else {
      next_check_.reset();
    }
  }
  if (nominate_at_ && *nominate_at_ <= now) maybe_nominate(now);
  if (selected_ && now >= next_keepalive_) {
    send_check(*selected_, false, true, now);
    next_keepalive_ = now + config_.keepalive;
  }
  if (!expire(now) && selected_ && now - last_heard_ >= config_.disconnected_timeout)
    set_state(IceState::Disconnected);
}

bool IceAgentCore::expire(IceTime now) {
  if (state_ == IceState::Failed) return true;
  const bool expired = selected_ ? now - last_heard_ >= config_.failed_timeout
                                 : state_ == IceState::Checking && now - checking_since_ >= config_.failed_timeout;
  if (!expired) return false;
  set_state(IceState::Failed);
  txs_.clear();
  triggered_.clear();
  next_check_.reset();
  nominate_at_.reset();
  return true;
}

std::optional<IceTransmit> IceAgentCore::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  auto t = std::move(out_.front());
  out_.pop_front();
  return t;
}

std::optional<IceEvent> IceAgentCore::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<IceTime> IceAgentCore::poll_timeout() const {
  std::optional<IceTime> t;
  const auto fold = [&](IceTime v) {
    if (!t || v < *t) t = v;
  };
  for (const auto& g : gathers_) fold(g.next);
  if (state_ == IceState::Closed) return t;
  if (state_ == IceState::Failed) return t;
  for (const auto& x : txs_) fold(x.next);
  if (next_check_) fold(*next_check_);
  // While a nomination is in flight its transaction holds the next step: a
  // wait that ran out meanwhile would be due again at once, for ever.
  if (nominate_at_ && !nominating()) fold(*nominate_at_);
  if (selected_) {
    fold(next_keepalive_);
    if (state_ == IceState::Connected) fold(last_heard_ + config_.disconnected_timeout);
    fold(last_heard_ + config_.failed_timeout);
  } else if (state_ == IceState::Checking) {
    fold(checking_since_ + config_.failed_timeout);
  }
  return t;
}

}  // namespace zorva::nat
