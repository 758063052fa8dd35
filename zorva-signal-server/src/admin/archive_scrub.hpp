// The archive part of a wipe or an erasure: one rewrite of every archive
// file of the configured folder, on the blocking pool.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>

#include "store/archive.hpp"

namespace zorva::server {

// Runs archive::rewrite_archive_rows with `filter` over the folder of
// ZORVA_LOG_ARCHIVE_DIR (read now) and gives the rows it changed; 0 without
// a folder; `unreadable` as the rewrite takes it. Errors: `failed` followed
// by the rewrite's text, or `task` followed by the text of a task that threw.
boost::asio::awaitable<Result<std::uint64_t>> scrub_archives(
    archive::RowFilter filter, const char* failed, const char* task,
    archive::Unreadable unreadable = archive::Unreadable::Drop);

}  // namespace zorva::server
