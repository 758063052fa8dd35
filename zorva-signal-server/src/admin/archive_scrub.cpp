/*
 * Finds the archive folder, hands the rewrite to the blocking pool and turns both a returned error
 * and a thrown exception into a failed Result.
 */
#include "admin/archive_scrub.hpp"

#include <zorva/core/rt.hpp>

#include "store/store.hpp"

namespace zorva::server {

boost::asio::awaitable<Result<std::uint64_t>> scrub_archives(archive::RowFilter filter, const char* failed,
                                                             const char* task, archive::Unreadable unreadable) {
  auto dir = archive_dir();
  if (!dir) co_return std::uint64_t{0};
  Result<std::uint64_t> out = std::uint64_t{0};
  try {
    // The job owns its folder and filter, so it does not depend on this coroutine's locals while
    // it runs on another thread.
    auto job = [folder = archive::fs::path(*dir), filter = std::move(filter), unreadable] {
      return archive::rewrite_archive_rows(folder, filter, unreadable);
    };
    auto op = rt::run_blocking(std::move(job));
    out = co_await std::move(op);
  } catch (const std::exception& e) {
    co_return fail(task + std::string(e.what()));
  }
  if (!out) co_return fail(failed + out.error().text);
  co_return out;
}

}  // namespace zorva::server
