// The SQL of folder archives: the egress correction after a download that
// sent fewer bytes than were charged.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "store/pg.hpp"

namespace zorva::server::archive {

// The month's egress of `sub` less `bytes` (at most 2^63 - 1), never below 0;
// a missing row stays missing.
boost::asio::awaitable<pg::PgResult<pg::Rows>> lower_egress(pg::Conn& conn, std::string sub, std::string month,
                                                            std::int64_t bytes);

}  // namespace zorva::server::archive
