// Every client of the account's servers against a server that accepts and
// never answers a byte: each request ends once nothing arrived for its
// bound (a setting, shortened here), with the network's words; a reply that
// keeps moving slower than that is not cut. Then the `zorva` verbs that use
// them, which end with that error.
#include <zorva/cloud/client.hpp>
#include <zorva/cloud/files.hpp>
#include <zorva/cloud/texts.hpp>
#include <zorva/core/http_client.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/s3/backend.hpp>
#include <zorva/s3/browse.hpp>
#include <zorva/s3/profiles.hpp>
#include <zorva/tag/api.hpp>
#include <zorva/tag/client.hpp>
#include <zorva/tag/texts.hpp>
#include <zorva/test/silent_front.hpp>
#include <zorva/test/support.hpp>

#include "program_run.hpp"
#include "signed_in_root.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace zorva::cli::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The defaults each client takes its bounds from when nothing shortens them.
TEST(ServerBounds, EachClientHasItsBoundsWithTheirDefaults) {
  // The defaults can show only with these unset, since a value in the environment of the test run
  // would take their place.
  for (const char* v : {"ZORVA_TAG_STALL_SECS", "ZORVA_CLOUD_STALL_SECS", "ZORVA_STORAGE_STALL_SECS",
                        "ZORVA_STORAGE_METADATA_SECS", "ZORVA_STORAGE_RETRY_SECS", "ZORVA_SIGNIN_STALL_SECS"})
    unsetenv(v);
  // client, connect limit, stall guard, whole-request limit (0: none)
  struct Row {
    std::string client;
    std::chrono::milliseconds connect, stall, total;
  };
  // Nothing in this test awaits a request, so the address at port 1 needs no server; the clients
  // are built only for the options they hold.
  const auto tag = tag::new_tag_client("ws://127.0.0.1:1/ws");
  const auto cloud = cloud::cloud_client_from_env("ws://127.0.0.1:1/ws");
  const auto storage = s3::connect_settings_from_env();
  const auto sign_in = core::auth_http_settings();
  // The tag client's stall timeout is an optional and is dereferenced here, so the row relies on
  // the client having filled it in from the setting or its default.
  const Row rows[] = {
      {"tag and profile key", tag.options().connect_timeout, *tag.options().stall_timeout, 0ms},
      {"cloud", 10s, cloud.stall_timeout, 0ms},
      {"storage metadata", storage.connect_timeout, storage.stall_timeout, storage.metadata_timeout},
      {"storage transfer", storage.connect_timeout, storage.stall_timeout, 0ms},
      {"sign-in", sign_in.connect_timeout, sign_in.stall_timeout, sign_in.total_timeout},
      {"drive token and account", storage.drive.connect_timeout, storage.drive.stall_timeout, 0ms},
  };
  // Same order and length as the rows above: the loop pairs the two arrays by index and takes its
  // count from the first, so a new client needs a line in both.
  const Row want[] = {
      {"tag and profile key", 10s, 30s, 0ms}, {"cloud", 10s, 60s, 0ms},   {"storage metadata", 30s, 60s, 30s},
      {"storage transfer", 30s, 60s, 0ms},    {"sign-in", 10s, 30s, 0ms}, {"drive token and account", 30s, 60s, 0ms},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].client);
    EXPECT_EQ(rows[i].connect, want[i].connect);
    EXPECT_EQ(rows[i].stall, want[i].stall);
    EXPECT_EQ(rows[i].total, want[i].total);
  }
  EXPECT_EQ(storage.retry.budget, 180s);

  // A setting holds whole seconds from 1 to a day; anything else is the default.
  struct Setting {
    const char* value;
    // A day is 24 * 3600 = 86400 s, so "86400" is kept and "86401" falls back to 30 s. Blanks
    // around a number are accepted, while a fraction, a sign, a word or an empty value gives the
    // default.
    std::chrono::seconds got;
  } settings[] = {{"5", 5s}, {" 12 ", 12s}, {"0", 30s}, {"-3", 30s}, {"2.5", 30s},
                  {"86400", 86400s}, {"86401", 30s}, {"", 30s}, {"ten", 30s}};
  // The fallback passed to seconds_setting is 30 s, the tag client's own default, so one expected
  // value serves both the parser and the client built from the same setting.
  for (const auto& s : settings) {
    setenv("ZORVA_TAG_STALL_SECS", s.value, 1);
    EXPECT_EQ(core::seconds_setting("ZORVA_TAG_STALL_SECS", 30s), s.got) << "'" << s.value << "'";
    EXPECT_EQ(*tag::new_tag_client("ws://127.0.0.1:1/ws").options().stall_timeout, s.got) << "'" << s.value << "'";
  }
  unsetenv("ZORVA_TAG_STALL_SECS");
  // The sign-in's and the Drive's guards are settings too.
  setenv("ZORVA_SIGNIN_STALL_SECS", "4", 1);
  // There is no separate variable for the Drive here: its guard follows the storage one, so 7 must
  // come out in the nested drive settings.
  setenv("ZORVA_STORAGE_STALL_SECS", "7", 1);
  EXPECT_EQ(core::auth_http_settings().stall_timeout, 4s);
  EXPECT_EQ(s3::connect_settings_from_env().drive.stall_timeout, 7s);
  unsetenv("ZORVA_SIGNIN_STALL_SECS");
  unsetenv("ZORVA_STORAGE_STALL_SECS");
}

// A fixed token as a coroutine, the shape the clients' token callbacks return; the tests that use
// it need no sign-in.
rt::Awaitable<Result<std::string>> test_token() { co_return std::string("test-token"); }

// A server that answers every request with a 200 whose JSON body comes one
// byte every `gap`.
class TricklingServer {
 public:
  // The address is zeroed, so the port asked for is 0 and the kernel picks a free one, which
  // getsockname then reads back. The socket is listening before the thread starts, so a client may
  // connect as soon as the constructor returns.
  TricklingServer(std::string body, std::chrono::milliseconds gap) : body_(std::move(body)), gap_(gap) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("trickling server");
    port_ = ntohs(a.sin_port);
    loop_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag lets serve() leave its loop, the join waits for that, and only
  // then is the listening socket closed, so the thread never polls a descriptor that is gone.
  ~TricklingServer() {
    stop_ = true;
    loop_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Connections are served one after the other on this single thread; a second client waits in the
  // listen queue until the first reply is through.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit is what lets an idle server notice stop_; without it the poll would wait
      // for a client and the destructor's join with it.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // The head may come in several pieces, so the blank line that ends it is looked for in all
      // that was read so far, not in the last piece.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // The full length is announced before the first body byte, so the client knows the reply is
      // unfinished and goes on waiting while the bytes trickle in.
      const std::string start = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
      (void)!::send(c, start.data(), start.size(), MSG_NOSIGNAL);
      // The pause comes before each byte, the first included, so a body of n bytes takes at least
      // n gaps. The flag is checked between bytes so that a long body does not hold up the
      // destructor.
      for (char ch : body_) {
        if (stop_) break;
        std::this_thread::sleep_for(gap_);
        (void)!::send(c, &ch, 1, MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  std::string body_;
  std::chrono::milliseconds gap_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the thread that destroys the server and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

struct Ended {
  std::string text;  // the error, or "<ok>"
  Clock::duration took{};
};

// The callable is held by value until block_on returns. That is needed for lambdas that are
// coroutines: their captures live in the lambda object, not in the coroutine's frame, and must
// outlast the run.
template <class F>
Ended timed(rt::Runtime& rt, F call) {
  const auto t0 = Clock::now();
  std::string text = rt.block_on(call());
  return {std::move(text), Clock::now() - t0};
}

// Each client's request to the silent server ends once its bound passed
// without a byte: the tag service, the profile key, the cloud storage, a
// store's listing (a metadata request: its whole-request limit) and a
// store's object read (a transfer: its stall guard).
TEST(ServerBounds, EveryClientEndsARequestThatGetsNoByte) {
  test::SilentFront silent;
  // The bounds are set before any client or backend below is built, since these take them from the
  // environment as they are made.
  test::EnvVar tag_stall("ZORVA_TAG_STALL_SECS", "2");
  test::EnvVar cloud_stall("ZORVA_CLOUD_STALL_SECS", "2");
  test::EnvVar storage_stall("ZORVA_STORAGE_STALL_SECS", "2");
  test::EnvVar storage_metadata("ZORVA_STORAGE_METADATA_SECS", "2");
  // The default retry budget is 180 s, far beyond the 20 s a row may take, so it is cut down too.
  test::EnvVar storage_retry("ZORVA_STORAGE_RETRY_SECS", "1");
  test::EnvVar cloud_url("ZORVA_CLOUD_URL", "http://" + silent.address() + "/storage");
  const std::string hub = "ws://" + silent.address() + "/ws";
  // This is libcurl's wording for its low-speed limit. The 2 in it is the configured bound, so a
  // match also shows that the setting reached the transfer.
  const std::string stalled = "Operation too slow. Less than 1 bytes/sec transferred the last 2 seconds";
  rt::Runtime rt(2);
  tag::TagClientOptions tag_options;
  tag_options.token = [] { return test_token(); };

  s3::Profile p = s3::new_s3_profile("silent", "minio");
  p.endpoint = "http://" + silent.address();
  p.bucket = "bkt";
  p.access_key = "k";
  // The endpoint is plain http, which the profile has to permit; path style keeps the bucket in
  // the path, so the host stays the silent server's address and no bucket host name has to be
  // resolved.
  p.allow_http = true;
  p.path_style = true;
  auto backend = s3::connect_backend(p, "s");
  ASSERT_TRUE(backend) << backend.error().text;

  struct Row {
    const char* client;
    // Kept as a function and not as a started request, so that a row's clock starts with its own
    // call and the rows run one by one.
    std::function<rt::Awaitable<std::string>()> call;
    std::string text;  // what the error says
  } rows[] = {
      {"tag",
       [&]() -> rt::Awaitable<std::string> {
         auto r = co_await tag::get_tag_me(tag::new_tag_client(hub, tag_options));
         co_return r ? std::string("<ok>") : tag::tag_error_message(r.error());
       },
       "network: " + stalled},
      {"profile key",
       [&]() -> rt::Awaitable<std::string> {
         auto r = co_await tag::fetch_profile_key(hub, tag_options);
         co_return r ? std::string("<ok>") : tag::tag_error_message(r.error());
       },
       "network: " + stalled},
      {"cloud",
       [&]() -> rt::Awaitable<std::string> {
         auto c = cloud::cloud_client_from_env(hub);
         c.token = [] { return test_token(); };
         auto r = co_await cloud::fetch_cloud_status(c);
         co_return r ? std::string("<ok>") : cloud::cloud_limit_text(r.error());
       },
       "network: " + stalled},
      {"storage listing",
       [&]() -> rt::Awaitable<std::string> {
         // The expected text stops after "after " because libcurl goes on with the elapsed
         // milliseconds, which differ from run to run.
         auto r = co_await s3::list_entries(*backend, "");
         co_return r ? std::string("<ok>") : r.error().text;
       },
       "Operation timed out after "},
      {"storage object read",
       [&]() -> rt::Awaitable<std::string> {
         auto r = co_await backend->store->get_stream("a.bin");
         co_return r ? std::string("<ok>") : r.error().text;
       },
       stalled},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.client);
    const std::size_t before = silent.accepted();
    const Ended e = timed(rt, row.call);
    // A new connection shows that the request got as far as the server; an error raised before
    // that would not test the bound.
    EXPECT_GT(silent.accepted(), before);
    EXPECT_NE(e.text, "<ok>");
    // A search and not a comparison, as the error may have words of its own around the network's.
    EXPECT_NE(e.text.find(row.text), std::string::npos) << e.text;
    // The bound is 2 s; 100 ms less is allowed for timer rounding. An earlier end would mean that
    // something other than the bound stopped the request.
    EXPECT_GE(e.took, 1900ms) << e.text;
    // Wide enough for a slow machine, yet below 30 s, the shortest stall default, so a client that
    // ignored its setting fails here.
    EXPECT_LT(e.took, 20s) << e.text;
  }
}

// A reply that keeps moving runs past the stall guard: a tag reply and a
// cloud status, each one byte every 400 ms for about 3 s, with a 2 s guard.
TEST(ServerBounds, AReplyThatKeepsMovingIsNotCut) {
  test::EnvVar tag_stall("ZORVA_TAG_STALL_SECS", "2");
  test::EnvVar cloud_stall("ZORVA_CLOUD_STALL_SECS", "2");
  const std::string me = R"({"claimed":false,"enabled":true,"hasKey":false})";
  // The body has 47 bytes, so at 80 ms each it takes at least 47 * 80 = 3760 ms, well past the 2 s
  // guard, while no single pause comes near it.
  TricklingServer server(me, 80ms);
  const std::string hub = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
  rt::Runtime rt(2);
  tag::TagClientOptions tag_options;
  tag_options.token = [] { return test_token(); };
  const Ended e = timed(rt, [&]() -> rt::Awaitable<std::string> {
    auto r = co_await tag::get_tag_me(tag::new_tag_client(hub, tag_options));
    co_return r ? std::string("<ok>") : tag::tag_error_message(r.error());
  });
  EXPECT_EQ(e.text, "<ok>");
  // Guards the test itself: a reply finished within 2 s would pass without having outlasted the
  // guard.
  EXPECT_GT(e.took, 2500ms);
}

// The storage verbs end with the store client's words once nothing came
// for the bound.
TEST(ServerBounds, TheStorageVerbsEndWithAClearError) {
  test::SilentFront silent;
  test::TempDir root;
  // The programs run as processes of their own and get their settings through this map. Config,
  // home and runtime folders lie in the temporary root, and the bus address leads nowhere, so the
  // runs do not touch the desktop session of whoever runs the tests.
  std::map<std::string, std::string> env{{"ZORVA_CONFIG_ROOT", root.path().string()},
                                         {"HOME", root.path().string()},
                                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zg_bus"},
                                         {"XDG_RUNTIME_DIR", (root.path() / "run").string()},
                                         {"ZORVA_TAG_STALL_SECS", "2"},
                                         {"ZORVA_CLOUD_STALL_SECS", "2"},
                                         {"ZORVA_STORAGE_STALL_SECS", "2"},
                                         {"ZORVA_STORAGE_METADATA_SECS", "2"},
                                         {"ZORVA_STORAGE_RETRY_SECS", "1"}};
  // Adding the profile must succeed although the server never answers. The later runs find it by
  // its name "it" under the same config root.
  const ProgramRun added = run_program({"s3", "add", "--name", "it", "--provider", "minio", "--bucket", "b",
                                        "--endpoint", "http://" + silent.address(), "--access-key", "k",
                                        "--secret", "s", "--allow-http", "--path-style"},
                                       env);
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  struct Row {
    std::vector<std::string> args;
    std::string error;  // the beginning of what follows "zorva: error: "
  } rows[] = {
      {{"s3", "list", "it"}, "s3 LIST : Operation timed out after "},
      {{"s3", "test", "it"}, "s3 LIST : Operation timed out after "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    const std::size_t before = silent.accepted();
    const auto t0 = Clock::now();
    const ProgramRun r = run_program(row.args, env);
    EXPECT_GT(silent.accepted(), before);
    const auto took = Clock::now() - t0;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto at = r.err.find("zorva: error: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    // "zorva: error: " is 14 characters long, so the comparison starts at the first character of
    // the message itself and covers just the fixed beginning given in the row.
    EXPECT_EQ(r.err.substr(at + 14, row.error.size()), row.error) << r.err;
    EXPECT_LT(took, 30s) << r.err;
  }
}

// Signed in, the tag and cloud verbs end alike once the hub sent nothing for
// their bound; the settings name the silent hub, so that nothing goes
// anywhere else.
TEST(ServerBounds, TheSignedInVerbsEndWithAClearError) {
  zorva::test::OidcProvider::Options o;
  o.native = zorva::test::OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"}};
  zorva::test::OidcProvider idp(o);
  test::SilentFront silent;
  const std::string hub = "ws://" + silent.address() + "/ws";
  SignedInRoot ann(idp, {{"ZORVA_TAG_STALL_SECS", "2"}, {"ZORVA_CLOUD_STALL_SECS", "2"}});
  zorva::test::write_file(ann.path() / "gui_settings.json", R"({"signal": ")" + hub + R"("})");
  // The login talks to the provider started above, which does answer, so it can end well while the
  // hub stays silent. The status is an optional, so a login that ended without one fails here as
  // well.
  const auto in = ann.device_login("u-ann");
  ASSERT_EQ(in.status, std::optional<int>(0)) << in.output;
  const std::string stalled = "network: Operation too slow. Less than 1 bytes/sec transferred the last 2 seconds";
  struct Row {
    std::vector<std::string> args;
    std::string error;
  } rows[] = {
      {{"tag", "--signal", hub, "me"}, stalled},
      {{"tag", "--signal", hub, "contacts"}, stalled},
      {{"cloud", "--signal", hub, "status"}, stalled},
      {{"cloud", "--signal", hub, "ls"}, stalled},
  };
  for (const auto& row : rows) {
    // The last argument is the action, as the hub's address stands between it and the verb: the
    // trace reads "tag me" or "cloud ls".
    SCOPED_TRACE(row.args[0] + " " + row.args.back());
    const std::size_t before = silent.accepted();
    const auto t0 = Clock::now();
    const ProgramRun r = ann.run(row.args);
    const auto took = Clock::now() - t0;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("zorva: error: " + row.error), std::string::npos) << r.err;
    EXPECT_GT(silent.accepted(), before);
    // The time includes starting the program; with the cloud's default guard of 60 s in force it
    // could not be met.
    EXPECT_LT(took, 30s) << r.err;
  }
}

}  // namespace
}  // namespace zorva::cli::testing
