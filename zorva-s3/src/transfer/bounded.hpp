// Runs jobs 0..n-1 with at most `width` in flight, started in index order,
// and hands each result to `on_done` on the caller's task in the order they
// finish. The first error (of a job or of `on_done`) ends the run: the jobs
// still in flight are cancelled and awaited before it returns.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

namespace zorva::s3 {

template <class R, class Job, class Done>
rt::Awaitable<Status> run_bounded(std::size_t n, std::size_t width, const Job& job, const Done& on_done) {
  using Item = std::pair<std::size_t, Result<R>>;
  auto results = std::make_shared<rt::Channel<Item>>();
  std::vector<rt::Task> tasks;
  std::size_t next = 0, running = 0;
  if (width == 0) width = 1;
  auto start = [&]() -> rt::Awaitable<void> {
    std::size_t i = next++;
    ++running;
    tasks.push_back(co_await rt::spawn_here(
        [](std::shared_ptr<rt::Channel<Item>> ch, std::size_t i, rt::Awaitable<Result<R>> aw) -> rt::Awaitable<void> {
          auto r = co_await std::move(aw);
          ch->try_send(Item{i, std::move(r)});
        }(results, i, job(i))));
  };
  Status outcome;
  while (next < n && running < width) co_await start();
  while (running > 0 && outcome) {
    auto item = co_await results->recv();
    if (!item) {
      outcome = fail("transfer task lost");
      break;
    }
    --running;
    if (!item->second) outcome = unexpected(std::move(item->second).error());
    else outcome = on_done(item->first, *item->second);
    while (outcome && next < n && running < width) co_await start();
  }
  // The jobs still running are ended and waited for, so that nothing they
  // use is gone before they are.
  if (!outcome) {
    for (auto& t : tasks) t.cancel();
    for (auto& t : tasks) co_await t.join();
  }
  co_return outcome;
}

}  // namespace zorva::s3
