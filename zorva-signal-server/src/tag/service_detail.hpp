// Steps shared by the service's files (private to src/tag).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tag/service.hpp"

namespace zorva::server::tag::detail {

inline constexpr const char* kTagLogTarget = "zorva_signal_server::tag";

Refusal refuse(int status, std::string text);
// Leaves an open transaction; a connection whose rollback fails is not
// reused by the pool (it is not idle).
boost::asio::awaitable<void> roll_back(pg::Conn& c);
// The caller's own tag: 409 "claim a tag first" without one.
boost::asio::awaitable<Outcome<std::string>> own_tag(pg::Conn& c, const std::string& sub);
// The owner of a switched-on tag with a key, from the tag as typed: 404
// "not found" alike for a malformed and an unknown name.
boost::asio::awaitable<Outcome<std::string>> addressable(pg::Conn& c, const std::string& wished);
// Commits the open transaction unless a statement of it failed; any failure
// rolls back and becomes the refusal.
boost::asio::awaitable<std::optional<Refusal>> commit_or_roll_back(pg::Conn& c, std::optional<pg::PgError> failed);

}  // namespace zorva::server::tag::detail
