/*
 * Hides a Boost.Asio thread pool behind a private struct, which keeps Asio out of the header.
 */
#include "platform/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace zorva::gui {

struct Runtime::Impl {
  explicit Impl(std::size_t n) : pool(n) {}
  boost::asio::thread_pool pool;
};

Runtime::Runtime(std::size_t threads) {
  // The hardware count may be 0 when unknown.
  if (threads == 0) threads = std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
  impl_ = std::make_unique<Impl>(threads);
}

Runtime::~Runtime() {
  // Comes before the join, which would otherwise run every queued task first.
  impl_->pool.stop();
  impl_->pool.join();
}

void Runtime::spawn(std::function<void()> task) { boost::asio::post(impl_->pool, std::move(task)); }

}  // namespace zorva::gui
