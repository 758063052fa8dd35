/*
 * Runs publish_catalog as a task on one end of an in-memory link while the test body plays the
 * receiver on the other. Each catalog travels on a stream of its own, so accepting the next stream
 * is how the body waits for the next published state. The two sides share one HostedFiles: the
 * body changes it through build_catalog, and the task sends what it then holds.
 */
#include "support/memory_link.hpp"

#include <zorva/agent/hosted_files.hpp>
#include <zorva/test/support.hpp>
#include <zorva/transport/frame.hpp>

#include <gtest/gtest.h>

using namespace zorva;
using namespace zorva::agent;
using namespace std::chrono_literals;

namespace {

// Reads one catalog stream: its single frame, then the end of the stream.
rt::Awaitable<Result<signal::Catalog>> read_catalog_stream(test::MemoryConn& conn) {
  auto s = co_await conn.accept_uni();
  if (!s) co_return unexpected(std::move(s).error());
  auto f = co_await transport::read_frame(**s);
  if (!f) co_return unexpected(std::move(f).error());
  if (f->kind != 6) co_return fail("not a catalog");
  // Asks for one byte more and expects a count of 0, the end of the stream. A byte left over after
  // the frame gives 1 and fails the read.
  std::uint8_t b;
  auto end = co_await (*s)->read(transport::MutByteSpan(&b, 1));
  if (!end || *end != 0) co_return fail("stream did not end after the catalog");
  co_return signal::parse_catalog(std::string_view(reinterpret_cast<const char*>(f->body.data()), f->body.size()));
}

}  // namespace

TEST(PublishCatalog, ResendsAfterChangesAndEndsWhenTheLinkCloses) {
  rt::Runtime rt(2);
  test::TempDir dir;
  test::write_file(dir / "a", "a");
  test::write_file(dir / "b", "b");
  auto hosted = HostedFiles::create();
  auto link = test::make_memory_link_pair(1);
  // The state comes in as by-value parameters, which live in the coroutine's frame across its
  // suspensions; captures would live in the lambda object instead.
  rt.block_on([](std::shared_ptr<HostedFiles> hosted, test::MemoryLinkPair link,
                 std::string dir) -> rt::Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pub = rt::spawn(ex, publish_catalog("tid", link.a, hosted));
    EXPECT_TRUE(hosted->build_catalog(dir + "/a"));
    auto c1 = co_await read_catalog_stream(*link.b);
    EXPECT_TRUE(c1);
    if (c1) {
      EXPECT_EQ(c1->transfer_id, "tid");
      EXPECT_EQ(c1->files.size(), 1u);
      if (!c1->files.empty()) {
        EXPECT_TRUE(c1->files[0].pending);
      }
    }
    // Two changes in a row: the next stream carries both.
    EXPECT_TRUE(hosted->build_catalog(dir + "/b"));
    auto c2 = co_await read_catalog_stream(*link.b);
    EXPECT_TRUE(c2);
    if (c2 && c2->files.size() == 1) {
      // Raced with the second change: one more stream brings it.
      c2 = co_await read_catalog_stream(*link.b);
      EXPECT_TRUE(c2);
    }
    if (c2) {
      EXPECT_EQ(c2->files.size(), 2u);
    }
    // The publisher is still waiting for changes here. The link has to close before the join, or
    // the join would wait for a task with no reason to end.
    link.a->close_all();
    co_await pub.join();
    EXPECT_TRUE(pub.done());
  }(hosted, link, dir.path().string()));
}
