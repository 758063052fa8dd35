#include "support/scripted_receiver.hpp"

#include <zorva/agent/control_replies.hpp>
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/host_session.hpp>
#include <zorva/agent/link_end.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/signal/peer_messages.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

using namespace zorva;
using namespace zorva::agent;
using namespace std::chrono_literals;

namespace {

struct Hosted {
  test::TempDir dir;
  std::string content = test::random_bytes(9 * 1048576 + 5, 21);
  std::shared_ptr<HostedFiles> files = HostedFiles::create();
  Hosted() {
    test::write_file(dir / "movie.dat", content);
    auto b = files->build_catalog((dir / "movie.dat").string());
    EXPECT_TRUE(b);
    EXPECT_TRUE(hash_pending_files(b->to_hash, files).empty());
  }
};

rt::Awaitable<bool> confirmed() { co_return true; }

struct Script {
  std::vector<std::pair<std::uint8_t, std::string>> frames;  // sent after the catalog
  bool serve_file = false;
};

// The receiver: reads the catalog, sends the scripted frames, serves one file
// (when asked), then closes its end once the batch is over.
rt::Awaitable<void> receiver(std::shared_ptr<test::MemoryConn> conn, Script script,
                             std::shared_ptr<test::ScriptedReceiver> r, std::shared_ptr<TransferProgress> progress,
                             std::shared_ptr<signal::Catalog> catalog_out) {
  auto ctl = co_await conn->accept_bi();
  if (!ctl) co_return;
  auto f = co_await transport::read_frame(*ctl->recv);
  if (!f || f->kind != 6) co_return;
  auto cat = signal::parse_catalog(std::string_view(reinterpret_cast<const char*>(f->body.data()), f->body.size()));
  if (cat) *catalog_out = *cat;
  for (auto& [kind, body] : script.frames)
    if (!co_await transport::write_frame(*ctl->send, kind, core::as_bytes(body))) co_return;
  if (script.serve_file) {
    auto ex = co_await boost::asio::this_coro::executor;
    r->conn = conn;
    auto t = rt::spawn(ex, test::run_scripted_receiver(r, std::move(*ctl)));
    while (progress->finished_transfers.load() == 0) co_await rt::sleep_for(5ms);
  } else {
    co_await rt::sleep_for(50ms);
  }
  conn->close_all();
}

Status run_host(rt::Runtime& rt, Hosted& h, Script script, std::shared_ptr<test::ScriptedReceiver> r,
                std::shared_ptr<TransferProgress> progress, std::shared_ptr<signal::Catalog> cat,
                bool confirm = true) {
  auto link = test::make_memory_link_pair(1);
  HostSessionArgs a;
  a.conn = link.a;
  a.hosted = h.files;
  a.progress = progress;
  a.codec_preference = 1;
  if (confirm) a.confirm_sas = confirmed;
  struct StopAtEnd {
    std::shared_ptr<test::ScriptedReceiver> r;
    ~StopAtEnd() { r->stop(); }
  } stop_at_end{r};
  return rt.block_on([](test::MemoryLinkPair link, HostSessionArgs a, Script script,
                        std::shared_ptr<test::ScriptedReceiver> r,
                        std::shared_ptr<signal::Catalog> cat) -> rt::Awaitable<Status> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto rx = rt::spawn(ex, receiver(link.b, std::move(script), r, a.progress, cat));
    auto st = co_await host_session(a);
    co_await rx.join();
    co_return st;
  }(link, a, std::move(script), r, cat));
}

}  // namespace

TEST(HostSession, CatalogSelectAndDone) {
  rt::Runtime rt(4);
  Hosted h;
  auto r = std::make_shared<test::ScriptedReceiver>();
  auto p = std::make_shared<TransferProgress>();
  auto cat = std::make_shared<signal::Catalog>();
  Script s;
  s.frames.push_back({7, signal::select_to_json(signal::Select{{0}, false, {"redial", "cv", "zstd", "st-invite"}})});
  s.serve_file = true;
  auto st = run_host(rt, h, s, r, p, cat);
  ASSERT_TRUE(st) << st.error().text;
  ASSERT_EQ(cat->files.size(), 1u);
  EXPECT_EQ(cat->files[0].name, "movie.dat");
  EXPECT_EQ(cat->transfer_id.size(), 32u);
  EXPECT_EQ(r->hello.transfer_id, cat->transfer_id);
  EXPECT_EQ(r->hello.codec, "zstd");
  EXPECT_TRUE(r->hello.cv);
  EXPECT_EQ(r->assembled(), std::vector<std::uint8_t>(h.content.begin(), h.content.end()));
  EXPECT_EQ(p->finished_transfers.load(), 1u);
  EXPECT_TRUE(p->peer_speed_test);
  EXPECT_EQ(p->done_bytes.load(), 0u);  // reset at the end of the batch
}

TEST(HostSession, RefusalsAndPeerErrors) {
  rt::Runtime rt(4);
  Hosted h;
  struct Case {
    std::vector<std::pair<std::uint8_t, std::string>> frames;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {{{7, "{\"indices\":[3]}"}}, "index 3 out of range 0..1"},
      {{{7, "{\"indices\":[-1]}"}}, "index -1 out of range 0..1"},
      {{{5, "{\"code\":\"paused\",\"message\":\"paused by client\"}"}}, ""},
      {{{5, "{\"code\":\"Paused\",\"message\":\"x\"}"}}, "peer error: Paused x"},
      {{{5, "{\"code\":\"bad_catalog\",\"message\":\"expected Catalog\"}"}}, "peer error: bad_catalog expected Catalog"},
      {{{5, "not json"}}, "peer error"},
      {{{8, "[1000]"}, {12, "{\"pubIp\":\"2001:db8::1\"}"}}, ""},
      {{{7, "{\"indices\":[],\"all\":false}"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = std::make_shared<test::ScriptedReceiver>();
    auto p = std::make_shared<TransferProgress>();
    auto cat = std::make_shared<signal::Catalog>();
    Script s;
    s.frames = c.frames;
    auto st = run_host(rt, h, s, r, p, cat);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text;
    } else {
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().text, c.error);
    }
    if (c.frames.size() > 1) {
      EXPECT_EQ(p->peer_public_ip(), std::optional<std::string>("2001:db8::1"));
    }
  }
}

TEST(HostSession, SasNotConfirmedRefusesWithoutOpeningAnything) {
  rt::Runtime rt(2);
  Hosted h;
  auto link = test::make_memory_link_pair(1);
  HostSessionArgs a;
  a.conn = link.a;
  a.hosted = h.files;
  a.progress = std::make_shared<TransferProgress>();
  auto st = rt.block_on(host_session(a));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "aborted send: no SAS confirmation handler is configured, so the security code could not be verified "
            "\xe2\x80\x94 refusing to transfer (this is a fail-closed safety check)");
  EXPECT_EQ(link.a->streams_opened(), 0u);
}

// A question nobody answers (within a bound: a session that never hears the
// receiver goes on, confirmed, and fails the test instead of hanging it);
// `gone` once it was given up.
rt::Awaitable<bool> unanswered(std::shared_ptr<rt::OneShot<bool>> asked, std::shared_ptr<std::atomic<bool>> gone) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> g;
    ~Mark() { g->store(true); }
  } mark{gone};
  asked->set(true);
  auto never = std::make_shared<rt::OneShot<bool>>();
  (void)co_await never->wait_for(20s);
  co_return true;
}

rt::Awaitable<void> refuse_on_the_control_stream(std::shared_ptr<test::MemoryConn> conn,
                                                 std::shared_ptr<rt::OneShot<bool>> host_ended) {
  auto ctl = co_await conn->accept_bi();
  if (!ctl) co_return;
  const std::string body =
      signal::proto_error_to_json("sas_rejected", "the receiver did not confirm the security code (SAS not confirmed)");
  const auto kind = static_cast<std::uint8_t>(transport::FrameKind::ProtoError);
  (void)co_await transport::write_frame(*ctl->send, kind, core::as_bytes(body));
  (void)co_await ctl->send->finish();
  // As a receiver that refused does, it waits for the host's end.
  std::uint8_t b[64];
  for (;;) {
    auto n = co_await ctl->recv->read(transport::MutByteSpan(b, sizeof b));
    if (!n || *n == 0) break;
  }
  host_ended->set(true);
}

// The receiver refuses the code while the host's own question is open: the
// question goes at once, and the session ends with the receiver's refusal,
// whether it was told on the control stream (this build: nothing else tells
// it over HTTPS) or only by a close in the protocol's words (code 0, nothing
// opened); the host then closes its end, so that a receiver waiting for it
// goes at once.
TEST(HostSession, AReceiversRefusalWhileTheQuestionIsOpenEndsIt) {
  struct Case {
    const char* name;
    bool on_the_stream;
    const char* text;
  } cases[] = {
      {"refused on the control stream", true,
       "peer error: sas_rejected the receiver did not confirm the security code (SAS not confirmed)"},
      {"refused by a close in the protocol's words", false,
       "the receiver did not confirm the security code (SAS not confirmed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime rt(2);
    Hosted h;
    auto link = test::make_memory_link_pair(1);
    auto asked = std::make_shared<rt::OneShot<bool>>();
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto host_ended = std::make_shared<rt::OneShot<bool>>();
    HostSessionArgs a;
    a.conn = link.a;
    a.hosted = h.files;
    a.progress = std::make_shared<TransferProgress>();
    a.confirm_sas = [asked, gone]() { return unanswered(asked, gone); };
    auto result = std::make_shared<rt::OneShot<Status>>();
    rt::Task host = rt::spawn(rt.executor(), [](HostSessionArgs a, std::shared_ptr<rt::OneShot<Status>> out)
                                                 -> rt::Awaitable<void> { out->set(co_await host_session(a)); }(a, result));
    ASSERT_TRUE(rt.block_on(asked->wait_for(10s)).ok());
    rt::Task receiver;
    if (c.on_the_stream) {
      receiver = rt::spawn(rt.executor(), refuse_on_the_control_stream(link.b, host_ended));
    } else {
      const std::string why = "SAS not confirmed";
      link.b->close(0, core::as_bytes(why));
    }
    const auto got = rt.block_on(result->wait_for(10s));
    ASSERT_TRUE(got.ok()) << "the question stayed open";
    const Status& st = *got.value;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.text);
    EXPECT_EQ(error_class(st.error()), ErrorCode::SasRejected);
    EXPECT_FALSE(is_retryable(st.error()));
    EXPECT_TRUE(gone->load()) << "the question was not given up";
    if (c.on_the_stream) {
      EXPECT_TRUE(rt.block_on(host_ended->wait_for(10s)).ok()) << "the host kept the link";
      EXPECT_EQ(link.b->peer_close_code(), std::optional<std::uint32_t>(link_end_code(LinkEnd::Failed)));
    }
    link.a->close_all();
  }
}

TEST(HostSession, SettingsAndFormatting) {
  EXPECT_EQ(streams_setting("32"), 32u);
  EXPECT_EQ(streams_setting("33"), 8u);
  EXPECT_EQ(streams_setting("0"), 8u);
  EXPECT_EQ(streams_setting("+5"), 5u);
  EXPECT_EQ(streams_setting(" 5"), 8u);
  EXPECT_EQ(streams_setting("-1"), 8u);
  EXPECT_EQ(streams_setting("+"), 8u);
  EXPECT_EQ(streams_setting(nullptr), 8u);
  for (const char* set : {"1", "8", "32", "+5"}) EXPECT_TRUE(streams_fixed(set)) << set;
  for (const char* unset : {"0", "33", " 5", "-1", "+", "", "x"}) EXPECT_FALSE(streams_fixed(unset)) << unset;
  EXPECT_FALSE(streams_fixed(nullptr));
  EXPECT_TRUE(fec_setting("1"));
  EXPECT_TRUE(fec_setting(" yes "));
  EXPECT_FALSE(fec_setting(" OFF "));
  EXPECT_FALSE(fec_setting("False"));
  EXPECT_FALSE(fec_setting("0"));
  EXPECT_FALSE(fec_setting(""));
  EXPECT_FALSE(fec_setting(" \t"));
  EXPECT_FALSE(fec_setting(nullptr));
  EXPECT_EQ(format_bytes(512), "512 B");
  EXPECT_EQ(format_bytes(1023), "1023 B");
  EXPECT_EQ(format_bytes(1024), "1.0 KB");
  EXPECT_EQ(format_bytes(1536), "1.5 KB");
  EXPECT_EQ(format_bytes(1048576), "1.0 MB");
  EXPECT_EQ(format_bytes(1073741824), "1.0 GB");
  EXPECT_TRUE(is_ip_address("2001:db8::1"));
  EXPECT_TRUE(is_ip_address("192.0.2.1"));
  EXPECT_FALSE(is_ip_address(" 192.0.2.1"));
  EXPECT_FALSE(is_ip_address("example.com"));
}

TEST(ControlReplies, PeerErrorTexts) {
  EXPECT_EQ(read_control_ack("{\"code\":\"bad_catalog\",\"message\":\"expected Catalog\"}"),
            "peer error: bad_catalog expected Catalog");
  EXPECT_EQ(read_control_ack("not json"), "peer error");
  EXPECT_EQ(read_control_ack("{\"code\":\"x\"}"), "peer error");
  EXPECT_EQ(read_control_ack("[\"paused\",\"m\"]"), "peer error: paused m");
  EXPECT_EQ(read_control_ack("{\"code\":\"\",\"message\":\"\"}"), "peer error:  ");
  EXPECT_EQ(read_control_ack("{\"code\":\"" + std::string(100, 'c') + "\",\"message\":\"a\\nb\xe2\x80\xae" "c\"}"),
            "peer error: " + std::string(64, 'c') + " abc");
  EXPECT_TRUE(is_pause_reply("[\"paused\",\"any\"]"));
  EXPECT_FALSE(is_pause_reply("{\"code\":\"PAUSED\",\"message\":\"x\"}"));
  EXPECT_FALSE(is_pause_reply("{}"));
  const std::string euro = "\xe2\x82\xac";
  std::string many;
  for (int i = 0; i < 70; ++i) many += euro;
  std::string kept;
  for (int i = 0; i < 64; ++i) kept += euro;
  EXPECT_EQ(sanitize_peer_text(many, 64), kept);
  // Every control, zero-width and bidirectional format character goes;
  // other text stays (U+061C, the Arabic letter mark, among the marks).
  const std::pair<std::string, std::string> dropped[] = {
      {"a\x1b[31mb", "a[31mb"},
      {"line\nfeed", "linefeed"},
      {"x\xe2\x80\xaey", "xy"},          // U+202E
      {"x\xd8\x9cy", "xy"},                // U+061C
      {"x\xe2\x81\xa6y\xe2\x81\xa9", "xy"},  // U+2066, U+2069
      {"x\xe2\x80\x8fy", "xy"},          // U+200F
      {"caf\xc3\xa9 \xd8\xa7", "caf\xc3\xa9 \xd8\xa7"},  // kept
  };
  for (const auto& [in, want] : dropped) EXPECT_EQ(sanitize_peer_text(in, 64), want) << in;
  EXPECT_EQ(sas_abort_message(1, true),
            "aborted receive: the security code (SAS) was not confirmed \xe2\x80\x94 if the two codes differ, a "
            "man-in-the-middle is relaying your transfer");
}

#include <zorva/signal/limits.hpp>

namespace {

rt::Awaitable<void> speed_receiver(std::shared_ptr<test::MemoryConn> conn, std::string request,
                                   std::shared_ptr<std::vector<std::size_t>> shares) {
  auto ctl = co_await conn->accept_bi();
  if (!ctl) co_return;
  auto f = co_await transport::read_frame(*ctl->recv);
  if (!f) co_return;
  if (!co_await transport::write_frame(*ctl->send, 8, core::as_bytes(request))) co_return;
  auto want = signal::parse_speed_test(request);
  const auto n = std::clamp<std::int64_t>(want->streams, 1, 16);
  for (std::int64_t i = 0; i < n; ++i) {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    std::size_t total = 0;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto r = co_await s->recv->read(buf);
      if (!r || *r == 0) break;
      for (std::size_t k = 0; k < *r; ++k)
        if (buf[k] != 0x5A) co_return;
      total += *r;
    }
    shares->push_back(total);
  }
  conn->close_all();
}

}  // namespace

TEST(HostSession, SpeedTestSharesAndLimits) {
  rt::Runtime rt(4);
  Hosted h;
  struct Case {
    std::string request;
    std::vector<std::size_t> shares;
  };
  const Case cases[] = {
      {"{\"size\":10,\"streams\":3}", {3, 3, 4}},
      {"{\"size\":-5,\"streams\":0}", {0}},
      {"[4000000,17]", std::vector<std::size_t>(15, 250000)},
  };
  for (const auto& c : cases) {
    auto link = test::make_memory_link_pair(1);
    HostSessionArgs a;
    a.conn = link.a;
    a.hosted = h.files;
    a.progress = std::make_shared<TransferProgress>();
    a.confirm_sas = confirmed;
    auto shares = std::make_shared<std::vector<std::size_t>>();
    auto st = rt.block_on([](test::MemoryLinkPair link, HostSessionArgs a, std::string req,
                             std::shared_ptr<std::vector<std::size_t>> shares) -> rt::Awaitable<Status> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto rx = rt::spawn(ex, speed_receiver(link.b, req, shares));
      auto st = co_await host_session(a);
      co_await rx.join();
      co_return st;
    }(link, a, c.request, shares));
    ASSERT_TRUE(st) << st.error().text;
    auto expected = c.shares;
    if (expected.size() == 15) expected.push_back(250000);  // 16 streams at most
    EXPECT_EQ(*shares, expected) << c.request;
    EXPECT_FALSE(a.progress->speed_test_active);
    // A whole plan sent over the quick in-memory link is a result, however
    // short the run: the window on this side waits for one.
    if (expected.front() > 0) EXPECT_GT(a.progress->speed_test_bps.load(), 0u) << c.request;
  }
}

TEST(HostSession, SpeedTestStoredRate) {
  constexpr std::uint64_t kMax = 9223372036854775807ull;
  struct Case {
    std::uint64_t size, sent;
    double elapsed;
    std::optional<std::uint64_t> stored;
  };
  const Case cases[] = {
      {134217728, 134217728, 0.5, 268435456},    // a long run
      {134217728, 1048576, 0.5, 268435456},      // cut short after 0.05 s: the planned size counts
      {134217728, 134217728, 0.04, 3355443200},  // a whole plan in under 0.05 s
      {134217728, 1048576, 0.04, std::nullopt},  // cut short that quickly: nothing
      {134217728, 134217728, 0.0, std::nullopt},
      {0, 0, 0.01, std::nullopt},  // an empty plan measures nothing
      {0, 0, 0.1, 0},
      {kMax, kMax, 0.06, kMax},  // saturated
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_speed_test_rate(c.size, c.sent, c.elapsed), c.stored)
        << c.size << " " << c.sent << " " << c.elapsed;
}

TEST(HostSession, PlanLimitRemovesLargerFilesWithANotice) {
  rt::Runtime rt(4);
  Hosted h;
  signal::set_signal_plan("free", 1048576);
  auto r = std::make_shared<test::ScriptedReceiver>();
  auto p = std::make_shared<TransferProgress>();
  auto cat = std::make_shared<signal::Catalog>();
  auto st = run_host(rt, h, Script{}, r, p, cat);
  signal::clear_signal_plan();
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_TRUE(cat->files.empty());
  EXPECT_EQ(p->take_notices(),
            std::vector<std::string>{"movie.dat (9.0 MB) was not offered: the free plan sends files up to 1.0 MB each"});
}

TEST(HostSession, FileNotReadyInTimeIsSkipped) {
  rt::Runtime rt(4);
  test::TempDir dir;
  test::write_file(dir / "slow", "never hashed");
  Hosted h;
  ASSERT_TRUE(h.files->build_catalog((dir / "slow").string()));  // stays pending
  auto link = test::make_memory_link_pair(1);
  HostSessionArgs a;
  a.conn = link.a;
  a.hosted = h.files;
  a.progress = std::make_shared<TransferProgress>();
  a.confirm_sas = confirmed;
  a.manifest_wait = std::chrono::milliseconds(200);
  auto r = std::make_shared<test::ScriptedReceiver>();
  auto cat = std::make_shared<signal::Catalog>();
  Script s;
  s.frames.push_back({7, signal::select_to_json(signal::Select{{}, true, {}})});
  s.serve_file = true;  // the first file is served; the pending one is skipped
  auto st = rt.block_on([](test::MemoryLinkPair link, HostSessionArgs a, Script script,
                           std::shared_ptr<test::ScriptedReceiver> r,
                           std::shared_ptr<signal::Catalog> cat) -> rt::Awaitable<Status> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto rx = rt::spawn(ex, receiver(link.b, std::move(script), r, a.progress, cat));
    auto until_batch_ends = [](std::shared_ptr<test::MemoryConn> b, std::shared_ptr<test::ScriptedReceiver> r,
                               std::shared_ptr<TransferProgress> p) -> rt::Awaitable<void> {
      // The batch ends without counting as complete: wait for Done, then for
      // the end-of-batch reset.
      for (;;) {
        {
          std::lock_guard lk(r->m);
          if (r->done_sent && p->total_bytes.load() == 0) break;
        }
        co_await rt::sleep_for(std::chrono::milliseconds(5));
      }
      b->close_all();
    };
    auto closer = rt::spawn(ex, until_batch_ends(link.b, r, a.progress));
    auto st = co_await host_session(a);
    co_return st;
  }(link, a, std::move(s), r, cat));
  r->stop();
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(cat->files.size(), 2u);
  EXPECT_EQ(a.progress->finished_transfers.load(), 0u);
  EXPECT_EQ(r->assembled(), std::vector<std::uint8_t>(h.content.begin(), h.content.end()));
}
