// A side's farewell after it ended a transfer whose end its peer may not
// have seen (the link went away at the end): one bye through the hub (see
// signal::Farewell), kept there for the peer's return. Its MAC is keyed from
// the keying material of the last link the two shared, so the peer that
// comes back in the same run knows it for this transfer's; the hub, or a
// restarted program without that link, can only take it as a hint.
#pragma once

#include <zorva/core/blake3.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/signal/payloads.hpp>
#include <zorva/transport/peer_conn.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::agent {

// The farewell key of a link (nothing when it exports no keying material).
std::optional<core::Blake3Key> farewell_key(transport::PeerConn& conn);

// The farewell of the side `from_receiver` for the transfer `transfer_id` in
// the room `code`.
signal::Farewell make_farewell(const core::Blake3Key& key, bool from_receiver, std::string_view code,
                               std::string_view transfer_id);
// Whether `f` is that farewell (MAC compared in constant time).
bool farewell_proven(const core::Blake3Key& key, bool from_receiver, std::string_view code,
                     std::string_view transfer_id, const signal::Farewell& f);

// What one side of a run that meets its peer over one link after another
// knows for a farewell: the key of the latest link and the transfer id of
// the catalog on it. Shared by the run's tasks (each call takes the lock).
class LinkFarewell {
 public:
  // A new link: its key (none when it exports no keying material); the
  // transfer id stays until the link's catalog names one.
  void link(std::optional<core::Blake3Key> key);
  void transfer(std::string transfer_id);
  // This side's farewell in the room `code` (`receiver`: this side's role),
  // once a link and its transfer are known.
  std::optional<signal::Farewell> make(bool receiver, std::string_view code) const;
  // Whether `f` is the farewell of this side's peer for the latest link's
  // transfer.
  bool proves(bool receiver, std::string_view code, const signal::Farewell& f) const;

 private:
  mutable std::mutex m_;
  std::optional<core::Blake3Key> key_;
  std::string transfer_id_;
};

// Leaves `farewell` at the hub of `signal_url` for the other role of the
// room `code` in one bounded try (its dial, then the hub's confirmation for
// up to 3 s); the peer hears it when it joins the room (at once, when it
// waits there).
rt::Awaitable<Status> post_farewell(std::string signal_url, std::string code, bool from_receiver,
                                    signal::Farewell farewell);

// A host that stopped (a disconnect, its program quitting): the receiver of
// its latest link hears it at the hub, where a link that carries no close
// reason (the HTTPS transport), or one already lost, cannot tell it. One
// bounded try; nothing while no link's transfer is known.
rt::Awaitable<void> leave_host_farewell(std::string signal_url, std::string code,
                                        std::shared_ptr<const LinkFarewell> farewell);

}  // namespace zorva::agent
