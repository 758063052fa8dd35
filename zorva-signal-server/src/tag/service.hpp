// The tag service: claims, keys, resolution, contacts and profile keys for
// signed-in users, over the process's PostgreSQL pool. The route handlers
// (tag/routes.cpp) parse and authorise; everything a route decides is here;
// every statement is in tag/store.cpp.
//
// A TagService lives as long as the server state and is shared by every
// route task; all of its methods may run concurrently on any executor.
// Failures are `Refusal` values carrying the reply's status and the texts of
// tag_texts.hpp (database failures: "pg: <error>", "pg pool: <error>",
// "tag schema: <error>").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/signal/tag_event.hpp>

#include "store/once_gate.hpp"
#include "store/pg.hpp"
#include "tag/rules.hpp"

namespace zorva::server::tag {

// A refused request: the status and `error` text of the reply, and for a
// taken tag the alternatives that go with it.
struct Refusal {
  int status = 500;
  std::string error;
  std::optional<std::vector<std::string>> suggestions;
};

template <class T>
using Outcome = Expected<T, Refusal>;

// Where the service's live events go: the signalling hub's connections of
// a user. Both calls are awaited on the route's task.
class TagNotifier {
 public:
  virtual ~TagNotifier() = default;
  // Queues `event` on every live subscribed connection of `user`; nothing
  // happens for a user without one.
  virtual boost::asio::awaitable<void> push(std::string user, signal::TagEvent event) = 0;
  virtual boost::asio::awaitable<bool> online(std::string user) = 0;
};

struct TagSettings {
  // Monotonic time of the rate buckets and UNIX time of the rows and of the
  // sweeper. Null: the system clock.
  const rt::Clock* clock = nullptr;
  // Pause of the sweeper between the end of one pass and the next.
  std::chrono::milliseconds sweep_period{std::chrono::hours(1)};
};

// The caller's own state (GET /tag/me, and every successful claim).
struct MeState {
  bool claimed = false;
  std::string tag;
  bool enabled = true;
  bool has_key = false;
};

// GET /tag/check: available, or the alternatives.
struct Availability {
  bool available = false;
  std::vector<std::string> suggestions;
};

struct Resolved {
  std::string pubkey;
  std::string tag;
};

struct ContactEntry {
  bool online = false;
  std::optional<std::string> pubkey;
  std::int64_t since = 0;
  std::string state;  // as listed: "pendingIn", "pendingOut", "trusted"
  std::string tag;
};

struct ProfileKey {
  std::int32_t gen = 1;
  std::string key_hex;
};

struct CreatedOffer {
  std::string id;
  std::int64_t expires_at = 0;
};

struct AcceptedOffer {
  std::string room;
  bool sender_online = false;
};

struct IncomingOffer {
  std::string id;
  std::string from;
  std::optional<std::string> from_key;
  std::vector<signal::TagFile> files;  // empty when the stored list does not read
  std::int64_t total_bytes = 0;
  bool is_contact = false;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
};

struct OutgoingOffer {
  std::string id;
  std::string to;
  std::int64_t total_bytes = 0;
  std::string state;
  std::optional<std::string> room;  // only while accepted
};

struct OfferLists {
  std::vector<IncomingOffer> incoming;
  std::vector<OutgoingOffer> outgoing;
};

struct SentMessage {
  std::string id;
  std::int64_t ts = 0;
};

struct ListedMessage {
  std::string id;
  std::int64_t seq = 0;
  bool out = false;  // sent by the caller
  std::string body;
  std::int64_t ts = 0;
};

class TagService {
 public:
  TagService(std::shared_ptr<pg::Pool> pool, TagSettings settings = {});
  TagService(const TagService&) = delete;
  TagService& operator=(const TagService&) = delete;

  // Set once before any route is served (the hub's connections); without it
  // events go nowhere and every user counts as offline.
  void set_notifier(std::shared_ptr<TagNotifier> notifier) { notifier_ = std::move(notifier); }
  // The hourly sweep started by the first successful `db()` of the process.
  void set_sweeper(std::function<void(std::shared_ptr<pg::Pool>)> start) { start_sweeper_ = std::move(start); }

  // ---- the frame shared by every route

  // Takes one unit of `action` for `sub`: nothing, or 429 "rate limited".
  std::optional<Refusal> rate_check(const std::string& sub, RateAction action);
  // A pooled connection with the tag schema in place (run once per
  // process; concurrent first callers wait for one batch), 500 "pg pool: .."
  // or "tag schema: ..". The first success starts the sweeper.
  boost::asio::awaitable<Outcome<pg::Conn>> db();
  // UNIX seconds, 0 before 1970.
  std::int64_t unix_now() const;
  std::uint64_t schema_runs() const { return schema_runs_.load(); }
  const std::shared_ptr<pg::Pool>& pool() const { return pool_; }

  // ---- claims, keys and settings

  boost::asio::awaitable<Outcome<MeState>> me(std::string sub);
  // `pubkey` empty: claim without a key.
  boost::asio::awaitable<Outcome<MeState>> claim(std::string sub, std::string tag, std::string pubkey);
  boost::asio::awaitable<Outcome<Availability>> check(std::string sub, std::string tag);
  // `preferred_username` may be empty (the token carries none).
  boost::asio::awaitable<Outcome<std::vector<std::string>>> suggest(std::string sub,
                                                                    std::optional<std::string> base,
                                                                    std::string preferred_username);
  boost::asio::awaitable<Outcome<void>> set_key(std::string sub, std::string pubkey);
  boost::asio::awaitable<Outcome<bool>> set_enabled(std::string sub, bool enabled);
  boost::asio::awaitable<Outcome<Resolved>> resolve(std::string sub, std::string tag);

  // ---- contacts

  boost::asio::awaitable<Outcome<void>> contact_request(std::string sub, std::string tag);
  boost::asio::awaitable<Outcome<void>> contact_accept(std::string sub, std::string tag);
  boost::asio::awaitable<Outcome<std::vector<ContactEntry>>> contacts(std::string sub);
  // Decline and removal: both rows of the pair deleted.
  boost::asio::awaitable<Outcome<void>> remove_contact(std::string sub, std::string tag);

  // ---- profile key

  boost::asio::awaitable<Outcome<ProfileKey>> profile_key(std::string sub);

  // ---- offers (tag/offers.cpp)

  boost::asio::awaitable<Outcome<CreatedOffer>> create_offer(std::string sub, std::string to,
                                                             std::vector<signal::TagFile> files,
                                                             std::uint64_t total_bytes);
  // `also_trust`: the recipient's contact request toward the sender rides
  // along (it completes a request the sender made, or asks the sender).
  boost::asio::awaitable<Outcome<AcceptedOffer>> accept_offer(std::string sub, std::string id, bool also_trust);
  // Decline, cancel or complete.
  boost::asio::awaitable<Outcome<void>> end_offer(std::string sub, std::string id, OfferAction action);
  boost::asio::awaitable<Outcome<OfferLists>> offers(std::string sub);

  // ---- messages (tag/offers.cpp)

  boost::asio::awaitable<Outcome<SentMessage>> send_message(std::string sub, std::string to, std::string body);
  // `peek`: leave the delivery marks alone.
  boost::asio::awaitable<Outcome<std::vector<ListedMessage>>> messages(std::string sub, std::string peer,
                                                                        std::optional<std::int64_t> before,
                                                                        std::optional<std::int64_t> limit, bool peek);
  boost::asio::awaitable<Outcome<void>> delete_message(std::string sub, std::string id);

  // Up to five free tags for a wish, on a connection the caller holds.
  static boost::asio::awaitable<pg::PgResult<std::vector<std::string>>> suggest_tags(pg::Conn& c,
                                                                                     std::string wish);

 private:
  boost::asio::awaitable<void> push(const std::string& user, signal::TagEvent event);
  boost::asio::awaitable<void> push(const std::string& user, const char* kind, std::string from);
  boost::asio::awaitable<bool> online(const std::string& user);
  // The contact request of `caller` toward `peer` as one transaction: the
  // step taken (already trusted and already asked change nothing).
  boost::asio::awaitable<Outcome<RequestStep>> record_contact_request(pg::Conn& c, const std::string& caller,
                                                                      const std::string& peer, std::int64_t now);

  std::shared_ptr<pg::Pool> pool_;
  TagSettings settings_;
  const rt::Clock& clock_;
  OnceGate schema_;
  std::atomic<std::uint64_t> schema_runs_{0};
  std::mutex limits_m_;
  RateTable limits_;
  std::atomic<bool> sweeper_started_{false};
  std::function<void(std::shared_ptr<pg::Pool>)> start_sweeper_;
  std::shared_ptr<TagNotifier> notifier_;
};

// 500 "pg: <error>".
Refusal internal_error(const pg::PgError& e);

// 16 bytes of libsodium's random source as 32 lower-case hex digits.
std::string random_id();

// One pass of the sweeper at UNIX time `now` on a connection of `pool`
// (nothing when there is none); a failing statement does not stop the
// others.
boost::asio::awaitable<void> sweep_once(std::shared_ptr<pg::Pool> pool, std::int64_t now);
// The sweeper: a pass at once, then one `period` after each pass ended,
// until its executor stops. `clock` must outlive it.
boost::asio::awaitable<void> tag_sweep(std::shared_ptr<pg::Pool> pool, const rt::Clock& clock,
                                       std::chrono::milliseconds period);

}  // namespace zorva::server::tag
