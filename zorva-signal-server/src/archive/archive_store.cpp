/*
 * Lowers a stored traffic counter with one parameterized UPDATE; the subtraction happens inside
 * the database, so concurrent corrections of a row add up, and 100 less 150 stores 0.
 */
#include "archive/archive_store.hpp"

namespace zorva::server::archive {

boost::asio::awaitable<pg::PgResult<pg::Rows>> lower_egress(pg::Conn& conn, std::string sub, std::string month,
                                                            std::int64_t bytes) {
  const std::vector<pg::Param> p = {pg::Param::text(sub), pg::Param::text(month), pg::Param::i64(bytes)};
  auto op = conn.query("UPDATE cloud_traffic SET egress = GREATEST(0, egress - $3) WHERE user_sub = $1 AND ym = $2",
                       p);
  co_return co_await std::move(op);
}

}  // namespace zorva::server::archive
