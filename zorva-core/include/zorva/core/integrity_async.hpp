// The blocking operations of integrity.hpp as coroutines: each runs on the
// runtime's blocking pool and resumes the caller on its own executor. The
// blocking work itself is not cancellable.
#pragma once

#include <zorva/core/integrity.hpp>

#include <boost/asio/awaitable.hpp>

namespace zorva::core {

boost::asio::awaitable<Result<Hash>> hash_file_async(std::filesystem::path path);

// `progress` is called on the blocking-pool thread that hashes the file.
boost::asio::awaitable<Result<Hash>> hash_file_with_progress_async(
    std::filesystem::path path, std::function<void(std::uint64_t)> progress,
    std::optional<std::uint64_t> expected_size = std::nullopt);

boost::asio::awaitable<Result<Hash>> partial_hash_async(std::filesystem::path destination);
boost::asio::awaitable<Status> commit_partial_async(std::filesystem::path destination);

// `layer` is updated in place and must outlive the call (keep it in the
// awaiting coroutine).
boost::asio::awaitable<Result<Hash>> root_from_cvs_async(ChunkSource source,
                                                         std::vector<std::uint64_t> indices,
                                                         std::vector<std::optional<Hash>>& layer);

}  // namespace zorva::core
