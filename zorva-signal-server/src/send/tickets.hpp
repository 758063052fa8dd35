// Download tickets: a signed-in user's short-lived link to one of their own
// files, or a folder as an archive, that works without sign-in for 300
// seconds. POST /storage/dl-ticket issues one (any plan); GET
// /storage/dl/{ticket} redeems it as often as wanted while it lives.
//
// Tickets are 24 random bytes in hex, kept only in this process's memory
// (one store under one mutex, held only for the synchronous steps); their
// age runs on the cloud configuration's monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <zorva/core/rt.hpp>
#include <zorva/server/app_state.hpp>

#include "cloud/cloud.hpp"

namespace zorva::server::send {

inline constexpr std::chrono::seconds kTicketLife{300};
inline constexpr std::size_t kTicketsPerOwner = 32;
inline constexpr std::size_t kTicketsMax = 20000;

struct DownloadTicket {
  std::string owner_sub;
  std::string path;  // cleaned, never empty
  bool dir = false;
  cloud::Plan plan = cloud::Plan::Free;
  rt::TimePoint created{};
};

class TicketStore {
 public:
  enum class Issued { Ok, OwnerFull, StoreFull };
  // Drops tickets 300 s old or older, then refuses the owner's 33rd live
  // ticket and the store's 20,001st, else keeps `t` under `ticket`.
  Issued issue(std::string ticket, DownloadTicket t, rt::TimePoint now);
  // The ticket while it is younger than 300 s (whole seconds).
  std::optional<DownloadTicket> find(const std::string& ticket, rt::TimePoint now) const;
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, DownloadTicket, std::less<>> tickets_;
};

// The process's store.
TicketStore& ticket_store();

struct TicketRoutes {
  Handler issue;   // POST /storage/dl-ticket
  Handler redeem;  // GET /storage/dl/{ticket}
};
TicketRoutes ticket_routes(std::shared_ptr<AppState> s);

}  // namespace zorva::server::send
