// All SQL of send batches, on table cloud_sends (and the share link a
// completed send has in cloud_shares). Every value is bound; each call runs
// on a connection the caller holds and answers the database's error as it
// came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/share_store.hpp"
#include "store/pg.hpp"

namespace zorva::server::send {

struct NewSend {
  std::string id;
  std::string owner_sub;
  std::optional<std::string> name;
  std::optional<std::string> message;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
};

// Inserts the send unless the owner already has `max_active` sends that
// expire after `now`: the count and the insert run in one transaction under
// a lock of the owner's, so creations that run at once are counted together.
// True when inserted.
boost::asio::awaitable<pg::PgResult<bool>> insert_send_below(pg::Conn& conn, const NewSend& s, std::int64_t now,
                                                             std::int64_t max_active);

// One line of the owner's list, with the live share link when there is one.
struct SendListRow {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> message;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> token;
  std::int64_t downloads = 0;
  std::optional<std::int64_t> max_downloads;
  bool has_password = false;
};
// The owner's sends that expire after `now`, newest first, at most `limit`.
boost::asio::awaitable<pg::PgResult<std::vector<SendListRow>>> select_active_sends(pg::Conn& conn,
                                                                                  std::string owner,
                                                                                  std::int64_t now,
                                                                                  std::int64_t limit);
// The owner's stored bytes (0 without a row).
boost::asio::awaitable<pg::PgResult<std::int64_t>> select_usage_bytes(pg::Conn& conn, std::string owner);

// expires_at and completed_at of the owner's unpurged send.
struct SendState {
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> completed_at;
};
boost::asio::awaitable<pg::PgResult<std::optional<SendState>>> select_open_state(pg::Conn& conn, std::string id,
                                                                                std::string owner);

// What completion reads of the owner's send.
struct SendRecord {
  std::optional<std::string> name;
  std::optional<std::string> message;
  std::int64_t expires_at = 0;
  std::optional<std::string> share_token;
};
boost::asio::awaitable<pg::PgResult<std::optional<SendRecord>>> select_send(pg::Conn& conn, std::string id,
                                                                           std::string owner);

// In one transaction: the send takes `link.token` only while it has no
// token, and the link is inserted with it. False (nothing written) when
// another completion set its token first.
boost::asio::awaitable<pg::PgResult<bool>> complete_with_link(pg::Conn& conn, std::string id,
                                                              const cloud::NewShare& link);
// The send's token (nothing without a row; an empty optional inside for NULL).
boost::asio::awaitable<pg::PgResult<std::optional<std::optional<std::string>>>> select_share_token(
    pg::Conn& conn, std::string id, std::string owner);

// expires_at lowered to `now` (never raised).
boost::asio::awaitable<pg::PgResult<void>> shorten_expiry(pg::Conn& conn, std::string id, std::string owner,
                                                          std::int64_t now);
// purged_at set once: true when this call set it.
boost::asio::awaitable<pg::PgResult<bool>> mark_purged(pg::Conn& conn, std::string id, std::string owner,
                                                       std::int64_t now);
// The share link of the send's folder.
boost::asio::awaitable<pg::PgResult<void>> delete_folder_link(pg::Conn& conn, std::string owner, std::string path);

// A send picked by the janitor.
struct SendRef {
  std::string id;
  std::string owner_sub;
};
// At most 200 sends expired at or before `now` and not purged, earliest
// expiry first.
boost::asio::awaitable<pg::PgResult<std::vector<SendRef>>> select_expired_sends(pg::Conn& conn, std::int64_t now);
// Deletes at most 200 records purged at or before `cutoff`: the deleted ones.
boost::asio::awaitable<pg::PgResult<std::vector<SendRef>>> delete_purged_sends(pg::Conn& conn, std::int64_t cutoff);

}  // namespace zorva::server::send
