/*
 * Coroutine wrappers over the blocking hash, partial-file and root functions. Each one hands its
 * call to rt::run_blocking as a lambda and awaits the result. Paths, the progress callback and the
 * index list are taken by value, so the lambdas' reference captures point into the coroutine frame
 * and not at a caller's temporaries.
 */
#include <zorva/core/integrity_async.hpp>
#include <zorva/core/rt.hpp>

namespace zorva::core {

boost::asio::awaitable<Result<Hash>> hash_file_async(std::filesystem::path path) {
  co_return co_await rt::run_blocking([&] { return hash_file(path); });
}

boost::asio::awaitable<Result<Hash>> hash_file_with_progress_async(
    std::filesystem::path path, std::function<void(std::uint64_t)> progress,
    std::optional<std::uint64_t> expected_size) {
  co_return co_await rt::run_blocking(
      [&] { return hash_file_with_progress(path, progress, expected_size); });
}

boost::asio::awaitable<Result<Hash>> partial_hash_async(std::filesystem::path destination) {
  co_return co_await rt::run_blocking([&] { return partial_hash(destination); });
}

boost::asio::awaitable<Status> commit_partial_async(std::filesystem::path destination) {
  co_return co_await rt::run_blocking([&] { return commit_partial(destination); });
}

// `layer` is taken by reference: the caller keeps the vector alive, and does not touch it, until
// the awaitable has finished.
boost::asio::awaitable<Result<Hash>> root_from_cvs_async(ChunkSource source,
                                                         std::vector<std::uint64_t> indices,
                                                         std::vector<std::optional<Hash>>& layer) {
  co_return co_await rt::run_blocking(
      [&] { return root_from_cvs_blocking(source, indices, layer); });
}

}  // namespace zorva::core
