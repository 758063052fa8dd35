/*
 * Makes and verifies farewells, the notes by which one side of a transfer tells the other, through
 * the signalling hub, that it has ended. A keyed BLAKE3 digest over role, code and transfer id
 * proves the note, with a key derived from the connection's exported keying material. LinkFarewell
 * keeps the latest link's key and transfer id under one mutex: link() must come before transfer(),
 * because it clears the id, and until both are set nothing is made or proven.
 */
#include <zorva/agent/farewell.hpp>
#include <zorva/core/integrity.hpp>
#include <zorva/core/proto.hpp>
#include <zorva/signal/client.hpp>

namespace zorva::agent {

namespace {

core::Hash farewell_digest(const core::Blake3Key& key, bool from_receiver, std::string_view code,
                           std::string_view transfer_id) {
  auto h = core::Blake3Hasher::keyed(key);
  // Lengths first: no two (role, code, id) triples read alike.
  const std::string head = std::string(from_receiver ? "receiver" : "sender") + "\n" + std::to_string(code.size()) +
                           ":" + std::to_string(transfer_id.size()) + "\n";
  // Code "ab" with id "xyz" gives a head ending in "2:3"; code "abx" with id "yz" hashes the same
  // bytes after it, but its head ends in "3:2".
  h.update(core::as_bytes(head));
  h.update(core::as_bytes(code));
  h.update(core::as_bytes(transfer_id));
  return h.finalize();
}

}  // namespace

std::optional<core::Blake3Key> farewell_key(transport::PeerConn& conn) {
  auto material = conn.export_keying_material();
  if (!material) return std::nullopt;
  // The context string keeps this key apart from any other derived from the same material.
  return core::blake3_derive_key("zorva 2026 transfer farewell v1", std::span<const std::uint8_t>(*material));
}

signal::Farewell make_farewell(const core::Blake3Key& key, bool from_receiver, std::string_view code,
                               std::string_view transfer_id) {
  return signal::Farewell{std::string(transfer_id),
                          core::hash_hex(farewell_digest(key, from_receiver, code, transfer_id))};
}

bool farewell_proven(const core::Blake3Key& key, bool from_receiver, std::string_view code,
                     std::string_view transfer_id, const signal::Farewell& f) {
  if (f.transfer_id != transfer_id) return false;
  auto mac = core::parse_hash_hex(f.mac);
  if (!mac) return false;
  return core::hash_equal(*mac, farewell_digest(key, from_receiver, code, transfer_id));
}

void LinkFarewell::link(std::optional<core::Blake3Key> key) {
  std::lock_guard lk(m_);
  key_ = std::move(key);
  transfer_id_.clear();
}

void LinkFarewell::transfer(std::string transfer_id) {
  std::lock_guard lk(m_);
  transfer_id_ = std::move(transfer_id);
}

std::optional<signal::Farewell> LinkFarewell::make(bool receiver, std::string_view code) const {
  std::lock_guard lk(m_);
  if (!key_ || transfer_id_.empty()) return std::nullopt;
  return make_farewell(*key_, receiver, code, transfer_id_);
}

bool LinkFarewell::proves(bool receiver, std::string_view code, const signal::Farewell& f) const {
  std::lock_guard lk(m_);
  // The flag is this side's own role, so the digest is checked for the opposite one: a receiver
  // accepts only a note made as the sender, and its own note sent back fails.
  return key_ && !transfer_id_.empty() && farewell_proven(*key_, !receiver, code, transfer_id_, f);
}

rt::Awaitable<Status> post_farewell(std::string signal_url, std::string code, bool from_receiver,
                                    signal::Farewell farewell) {
  signal::SignalOptions o;
  o.dial_timeout = std::chrono::seconds(5);
  const auto role = from_receiver ? signal::SignalRole::Receiver : signal::SignalRole::Sender;
  co_return co_await signal::signal_post_farewell(std::move(signal_url), std::move(code), role, std::move(farewell),
                                                  std::chrono::seconds(3), o);
}

rt::Awaitable<void> leave_host_farewell(std::string signal_url, std::string code,
                                        std::shared_ptr<const LinkFarewell> farewell) {
  // The host is the sending side, hence false. This must run before code is moved into the post
  // below.
  auto f = farewell->make(false, code);
  if (!f) co_return;
  (void)co_await post_farewell(std::move(signal_url), std::move(code), false, std::move(*f));
}

}  // namespace zorva::agent
