// What the hub reads and changes in the tag service's database: the parties
// of an accepted offer's room, and the rows of a signed-in user's replay.
// The tag service supplies the PostgreSQL implementation; tests use a fake.
//
// Calls are awaited on the calling connection's task; an implementation runs
// its queries off the I/O threads. Error texts are the database's (the hub
// shows them only in its log).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>

namespace zorva::server {

struct TagRoomParties {
  std::string sender_sub;
  std::string recipient_sub;
};

struct TagOfferRow {
  std::string id;
  std::string sender_tag;
  std::optional<std::string> sender_pubkey;
  std::string files_json;
  std::int64_t total_bytes = 0;
  std::int64_t expires_at = 0;
};

struct TagAcceptedRow {
  std::string id;
  std::string recipient_tag;
  std::optional<std::string> room_token;
};

struct TagMessageRow {
  std::string id;
  std::string sender_tag;
  std::string body;
  std::int64_t created_at = 0;
};

class TagStore {
 public:
  virtual ~TagStore() = default;
  // The parties of the accepted offer whose room token is `room_token` and
  // whose recipient's account is enabled; nothing when there is none.
  virtual boost::asio::awaitable<Result<std::optional<TagRoomParties>>> accepted_room(
      std::string room_token) = 0;
  // Tags of the users whose contact requests wait for `user`, oldest first.
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> pending_contact_requests(
      std::string user) = 0;
  // Offers to `user` in state created or delivered that expire after `now`,
  // oldest first.
  virtual boost::asio::awaitable<Result<std::vector<TagOfferRow>>> open_offers(std::string user,
                                                                                std::int64_t now) = 0;
  // Moves the listed offers of `user` from created to delivered.
  virtual boost::asio::awaitable<Status> mark_offers_delivered(std::string user,
                                                               std::vector<std::string> ids,
                                                               std::int64_t now) = 0;
  // Accepted offers that `user` sent, by last update.
  virtual boost::asio::awaitable<Result<std::vector<TagAcceptedRow>>> accepted_offers(
      std::string user) = 0;
  // The newest `limit` undelivered messages to `user`, newest first.
  virtual boost::asio::awaitable<Result<std::vector<TagMessageRow>>> undelivered_messages(
      std::string user, std::int64_t limit) = 0;
  // Marks the listed messages to `user` delivered.
  virtual boost::asio::awaitable<Status> mark_messages_delivered(std::string user,
                                                                 std::vector<std::string> ids,
                                                                 std::int64_t now) = 0;
};

}  // namespace zorva::server
