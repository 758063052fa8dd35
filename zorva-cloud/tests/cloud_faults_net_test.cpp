// Faults a real server does not show on demand, from a scripted HTTP/1.1
// server on loopback: busy replies to upload parts and archives, archive
// bodies longer or shorter than declared, a file body cut mid-way, and a
// server without the multipart routes.
#include <zorva/cloud/client.hpp>
#include <zorva/cloud/transfer.hpp>
#include <zorva/test/script_server.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace zorva::cloud {
namespace {

using namespace std::chrono_literals;
using zorva::test::EnvVar;
using zorva::test::TempDir;
namespace fs = std::filesystem;

using zorva::test::ScriptServer;
using Seen = zorva::test::SeenRequest;

constexpr const char* kBusy = "x-zorva-busy: 1\r\n";

// The names in a folder.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class CloudFaults : public ::testing::Test {
 protected:
  CloudClient client(const ScriptServer& s) {
    CloudClient c = new_cloud_client(s.url() + "/storage", CloudHttpMode::Http1);
    c.token = []() -> rt::Awaitable<Result<std::string>> { co_return std::string("tok"); };
    return c;
  }
  template <class T>
  T run(rt::Awaitable<T> aw) {
    return rt_.block_on(std::move(aw));
  }
  std::shared_ptr<PositionalFile> source(const std::string& bytes) {
    zorva::test::write_file(dir_ / "src.bin", bytes);
    return std::make_shared<PositionalFile>(::open((dir_ / "src.bin").c_str(), O_RDONLY | O_CLOEXEC),
                                            (dir_ / "src.bin").string());
  }
  template <class T>
  static std::string text(const CloudResult<T>& r) { return r ? "" : cloud_limit_text(r.error()); }

  TempDir config_;
  EnvVar root_{"ZORVA_CONFIG_ROOT", config_.path().string()};
  EnvVar window_{"ZORVA_CLOUD_BUSY_RETRY_SECS", nullptr};
  TempDir dir_;
  rt::Runtime rt_{2};
};

const char* kPlan = R"({"uploadId":"up 1","partSize":1048576,"partCount":2})";

TEST_F(CloudFaults, BusyPartsWaitThenSucceedOrGiveUp) {
  std::atomic<int> busy_left{3};
  ScriptServer s([&](const Seen& q) {
    if (q.target == "/storage/upload/init") return ScriptServer::reply(200, kPlan);
    if (q.target.starts_with("/storage/upload/part?id=up%201&n=0") && busy_left.fetch_sub(1) > 0)
      return ScriptServer::reply(503, R"({"busy":true,"error":"busy"})", kBusy);
    return ScriptServer::reply(200, "{}");
  });
  const std::string bytes = zorva::test::random_bytes(1048576 + 10, 3);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(text(run(upload_https(client(s), source(bytes), "a.bin", bytes.size(), 5))), "");
  // Three waits of at least 250, 500 and 750 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  std::string part0, part1;
  for (const Seen& q : s.seen()) {
    if (q.target == "/storage/upload/part?id=up%201&n=0") part0 = q.body;
    if (q.target == "/storage/upload/part?id=up%201&n=1") {
      part1 = q.body;
      EXPECT_EQ(q.headers.at("x-zorva-size"), "10");
    }
    EXPECT_EQ(q.headers.at("authorization"), "Bearer tok");
  }
  EXPECT_TRUE(part0 + part1 == bytes);
  EXPECT_EQ(s.seen().back().target, "/storage/upload/complete");
  EXPECT_EQ(s.seen().back().body, R"({"uploadId":"up 1"})");

  // With a window of 0 the first busy reply ends the upload; the plan stays
  // in the journal for the next attempt.
  busy_left = 1;
  EnvVar none("ZORVA_CLOUD_BUSY_RETRY_SECS", "0");
  EXPECT_EQ(text(run(upload_https(client(s), source(bytes), "b.bin", bytes.size(), 5))),
            "503: server busy — part 0 was refused 1 times over 0 s (ZORVA_CLOUD_BUSY_RETRY_SECS raises the window)");
  EXPECT_EQ(load_cloud_journal().uploads.at("b.bin").upload_id, "up 1");
}

// A part the server still holds for a request of an earlier try (409, and
// its status does not list the part) waits, and its owner hears that it
// waits for the server's hold, until the part goes through; a part that
// went away with a failed connection waits for the server itself.
TEST_F(CloudFaults, APartTheServerStillHoldsSaysWhatItWaitsFor) {
  std::atomic<int> held_left{3};
  std::atomic<int> cut_left{0};
  ScriptServer s([&](const Seen& q) {
    if (q.target == "/storage/upload/init") return ScriptServer::reply(200, kPlan);
    if (q.target.starts_with("/storage/upload/status"))
      return ScriptServer::reply(200, R"({"uploadId":"up 1","partSize":1048576,"partCount":2,"have":[]})");
    if (q.target.starts_with("/storage/upload/part?id=up%201&n=0") && held_left.fetch_sub(1) > 0)
      return ScriptServer::reply(409, R"({"error":"that part is already staged"})");
    if (q.target.starts_with("/storage/upload/part?id=up%201&n=1") && cut_left.fetch_sub(1) > 0)
      return std::string();  // the connection closes without a reply
    return ScriptServer::reply(200, "{}");
  });
  std::mutex m;
  std::vector<UploadWait> told;
  CloudClient c = client(s);
  c.lanes = 1;
  c.lanes_pinned = true;
  c.on_wait = [&](UploadWait w) {
    std::lock_guard lk(m);
    told.push_back(w);
  };
  const std::string bytes = zorva::test::random_bytes(1048576 + 10, 3);
  ASSERT_EQ(text(run(upload_https(c, source(bytes), "a.bin", bytes.size(), 5))), "");
  EXPECT_EQ(told, (std::vector<UploadWait>{UploadWait::PartsHeld, UploadWait::PartsHeld, UploadWait::PartsHeld,
                                           UploadWait::None}));
  std::string part0;
  for (const Seen& q : s.seen())
    if (q.target == "/storage/upload/part?id=up%201&n=0") part0 = q.body;
  EXPECT_TRUE(part0 == bytes.substr(0, 1048576));

  told.clear();
  held_left = 0;
  cut_left = 2;
  ASSERT_EQ(text(run(upload_https(c, source(bytes), "b.bin", bytes.size(), 5))), "");
  EXPECT_EQ(told, (std::vector<UploadWait>{UploadWait::Network, UploadWait::Network, UploadWait::None}));
}

TEST_F(CloudFaults, ArchiveChecksLeaveTheOldFile) {
  std::atomic<int> mode{0};
  ScriptServer s([&](const Seen&) {
    switch (mode.load()) {
      case 0: return ScriptServer::reply(200, "0123456789", "x-zorva-total: 10\r\n");
      case 1: return ScriptServer::reply(200, "0123456789A", "x-zorva-total: 10\r\n");
      case 2: return ScriptServer::reply(200, "01234", "x-zorva-total: 10\r\n");
      case 3: return ScriptServer::reply(200, "0123", "x-zorva-total: 10\r\n", 10);
      case 4: return ScriptServer::reply(200, "0123");
      default: return ScriptServer::reply(503, R"({"error":"busy","retryAfterMs":30000})", kBusy);
    }
  });
  const fs::path dest = dir_ / "out" / "f.zip";
  std::vector<std::uint64_t> progress;
  auto got = run(download_cloud_zip(client(s), "a b", dest, [&](std::uint64_t d, std::uint64_t) { progress.push_back(d); }));
  ASSERT_TRUE(got) << cloud_limit_text(got.error());
  EXPECT_EQ(got->size, 10u);
  EXPECT_EQ(got->saved.path, dest);
  EXPECT_FALSE(got->saved.numbered);
  EXPECT_EQ(zorva::test::read_file(dest), "0123456789");
  EXPECT_EQ(progress.back(), 10u);
  EXPECT_EQ(s.seen().back().target, "/storage/zip?path=a%20b");

  struct Bad {
    int mode;
    const char* text;
  };
  for (const Bad& b : {Bad{1, "download zip: archive longer than the declared 10 bytes"},
                       Bad{2, "download zip: the archive ended after 5 of 10 bytes"},
                       Bad{4, "download zip: the server sent no X-Zorva-Total"}}) {
    mode = b.mode;
    auto r = run(download_cloud_zip(client(s), "a", dest));
    ASSERT_FALSE(r) << b.mode;
    EXPECT_EQ(cloud_limit_text(r.error()), b.text);
    EXPECT_EQ(zorva::test::read_file(dest), "0123456789");
    EXPECT_FALSE(fs::exists(partial_path(dest)));
    EXPECT_EQ(names_in(dir_ / "out"), (std::set<std::string>{"f.zip"}));  // no temporary file stays
  }
  mode = 3;  // the connection closes after 4 of 10 declared bytes
  auto cut = run(download_cloud_zip(client(s), "a", dest));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cloud_limit_text(cut.error()).substr(0, 14), "download zip: ");
  EXPECT_NE(cloud_limit_text(cut.error()).find("(after 4 of 10 bytes)"), std::string::npos) << cloud_limit_text(cut.error());
  EXPECT_FALSE(fs::exists(partial_path(dest)));
  EXPECT_EQ(names_in(dir_ / "out"), (std::set<std::string>{"f.zip"}));

  mode = 5;
  {
    EnvVar none("ZORVA_CLOUD_BUSY_RETRY_SECS", "0");
    auto busy = run(download_cloud_zip(client(s), "a", dest));
    ASSERT_FALSE(busy);
    EXPECT_EQ(cloud_limit_text(busy.error()),
              "503: server busy — the archive was refused 1 times over 0 s (ZORVA_CLOUD_BUSY_RETRY_SECS raises the "
              "window)");
  }
  EXPECT_EQ(zorva::test::read_file(dest), "0123456789");
}

// A file body cut mid-way fails and leaves the existing local file whole.
TEST_F(CloudFaults, CutFileDownloadKeepsTheOldFile) {
  ScriptServer s([](const Seen&) { return ScriptServer::reply(200, "new-by", "", 100); });
  const fs::path dest = dir_ / "keep.txt";
  zorva::test::write_file(dest, "old content");
  auto r = run(download_cloud_file(client(s), "keep.txt", dest));
  ASSERT_FALSE(r);
  EXPECT_EQ(cloud_limit_text(r.error()).substr(0, 10), "download: ");
  EXPECT_EQ(zorva::test::read_file(dest), "old content");
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"keep.txt"}));  // no temporary file stays
}

// Two downloads onto one local file at the same time (two cloud files of
// the same name saved into one folder, nothing at the name when either
// began): the second starts and ends while the first is half-way. Each
// writes its own temporary file; the second takes the name, and the first
// finds it taken when it ends and keeps it: it is saved whole under the
// next numbered name and says so.
TEST_F(CloudFaults, OverlappingDownloadsToOneFileStayWhole) {
  const std::string first = zorva::test::random_bytes(1 << 20, 31), second = zorva::test::random_bytes(1 << 20, 32);
  ScriptServer s([&](const Seen& q) { return ScriptServer::reply(200, q.target.ends_with("a.bin") ? first : second); });
  std::promise<void> first_wrote, second_done;
  std::shared_future<void> go_on = second_done.get_future().share();
  s.pause_after(600000, [go_on](const Seen& q) {
    if (q.target.ends_with("a.bin")) go_on.wait();
  });
  const fs::path dest = dir_ / "out" / "same.bin";
  std::once_flag once;
  ProgressFn wrote = [&](std::uint64_t, std::uint64_t) { std::call_once(once, [&] { first_wrote.set_value(); }); };
  std::future<CloudResult<core::SavedName>> a =
      std::async(std::launch::async, [&] { return run(download_cloud_file(client(s), "a.bin", dest, wrote)); });
  // The first download's first bytes are on disk (the limit only ends a
  // stuck run).
  const bool started = first_wrote.get_future().wait_for(60s) == std::future_status::ready;
  CloudResult<core::SavedName> b = unexpected(CloudClientError::other("not run"));
  if (started) b = run(download_cloud_file(client(s), "b.bin", dest));
  second_done.set_value();
  const CloudResult<core::SavedName> ra = a.get();
  ASSERT_TRUE(started) << text(ra);
  ASSERT_EQ(text(b), "");
  ASSERT_EQ(text(ra), "");
  EXPECT_EQ(b->path, dest);
  EXPECT_FALSE(b->numbered);
  EXPECT_EQ(ra->path, dir_ / "out" / "same (1).bin");
  EXPECT_TRUE(ra->numbered);
  EXPECT_EQ(ra->wanted, "same.bin");
  EXPECT_TRUE(zorva::test::read_file(dest) == second);
  EXPECT_TRUE(zorva::test::read_file(ra->path) == first);
  EXPECT_EQ(names_in(dir_ / "out"), (std::set<std::string>{"same (1).bin", "same.bin"}));
}

// Two archives saved onto one local name at the same time (the archive of a
// folder asked for twice before the first is saved): the second starts and
// ends while the first is half-way. Each writes its own temporary file, so
// both succeed: the second takes the name, the first the next numbered one,
// each whole, and no temporary file stays.
TEST_F(CloudFaults, OverlappingArchivesToOneFileStayWhole) {
  const std::string first = zorva::test::random_bytes(1 << 20, 41), second = zorva::test::random_bytes(1 << 20, 42);
  ScriptServer s([&](const Seen& q) {
    const std::string& body = q.target.ends_with("path=a") ? first : second;
    return ScriptServer::reply(200, body, "x-zorva-total: " + std::to_string(body.size()) + "\r\n");
  });
  std::promise<void> first_wrote, second_done;
  std::shared_future<void> go_on = second_done.get_future().share();
  s.pause_after(600000, [go_on](const Seen& q) {
    if (q.target.ends_with("path=a")) go_on.wait();
  });
  const fs::path dest = dir_ / "out" / "same.zip";
  std::once_flag once;
  ProgressFn wrote = [&](std::uint64_t, std::uint64_t) { std::call_once(once, [&] { first_wrote.set_value(); }); };
  std::future<CloudResult<SavedArchive>> a =
      std::async(std::launch::async, [&] { return run(download_cloud_zip(client(s), "a", dest, wrote)); });
  const bool started = first_wrote.get_future().wait_for(60s) == std::future_status::ready;
  CloudResult<SavedArchive> b = unexpected(CloudClientError::other("not run"));
  if (started) b = run(download_cloud_zip(client(s), "b", dest));
  second_done.set_value();
  const CloudResult<SavedArchive> ra = a.get();
  ASSERT_TRUE(started);
  ASSERT_TRUE(b) << cloud_limit_text(b.error());
  ASSERT_TRUE(ra) << cloud_limit_text(ra.error());
  EXPECT_EQ(b->saved.path, dest);
  EXPECT_EQ(ra->saved.path, dir_ / "out" / "same (1).zip");
  EXPECT_TRUE(ra->saved.numbered);
  EXPECT_TRUE(zorva::test::read_file(dest) == second);
  EXPECT_TRUE(zorva::test::read_file(ra->saved.path) == first);
  EXPECT_EQ(names_in(dir_ / "out"), (std::set<std::string>{"same (1).zip", "same.zip"}));
}

// A download stopped half-way (its task cancelled, as a cancel of the
// transfer does) removes its temporary file: the name is the download's own,
// so nothing else would ever find it. Nothing appears under the final name.
TEST_F(CloudFaults, StoppedDownloadsRemoveTheirTemporaryFile) {
  const std::string body = zorva::test::random_bytes(1 << 20, 51);
  ScriptServer s([&](const Seen& q) {
    const bool zip = q.target.starts_with("/storage/zip");
    return ScriptServer::reply(200, body, zip ? "x-zorva-total: " + std::to_string(body.size()) + "\r\n" : "");
  });
  std::promise<void> release;
  std::shared_future<void> go_on = release.get_future().share();
  s.pause_after(600000, [go_on](const Seen&) { go_on.wait(); });
  for (const bool archive : {false, true}) {
    const fs::path dest = dir_ / (archive ? "zip" : "file") / "x.bin";
    std::promise<void> wrote_once;
    std::once_flag once;
    ProgressFn wrote = [&](std::uint64_t, std::uint64_t) { std::call_once(once, [&] { wrote_once.set_value(); }); };
    auto job = [](CloudClient c, fs::path to, ProgressFn p, bool zip) -> rt::Awaitable<void> {
      if (zip)
        (void)co_await download_cloud_zip(std::move(c), "a", std::move(to), std::move(p));
      else
        (void)co_await download_cloud_file(std::move(c), "a", std::move(to), std::move(p));
    };
    rt::Task task = rt::spawn(rt_.executor(), job(client(s), dest, wrote, archive));
    ASSERT_EQ(wrote_once.get_future().wait_for(60s), std::future_status::ready) << archive;
    const std::set<std::string> travelling = names_in(dest.parent_path());
    ASSERT_EQ(travelling.size(), 1u) << archive;
    EXPECT_TRUE(travelling.begin()->starts_with("x.bin.partial")) << *travelling.begin();
    task.cancel();
    // The stop lands at the download's next wait; the limit only ends a stuck run.
    for (int i = 0; i < 100 && !names_in(dest.parent_path()).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(names_in(dest.parent_path()), std::set<std::string>{}) << archive;
  }
  release.set_value();
}

// A server without the multipart routes takes a large file in one request.
TEST_F(CloudFaults, MultipartNotFoundFallsBackToOneRequest) {
  ScriptServer s([](const Seen& q) {
    if (q.target == "/storage/upload/init") return ScriptServer::reply(404, R"({"error":"not found"})");
    return ScriptServer::reply(200, "{}");
  });
  const std::string bytes = zorva::test::random_bytes(kLargeFileBytes, 4);
  zorva::test::write_file(dir_ / "large.bin", bytes);
  ASSERT_EQ(text(run(upload_cloud_file(client(s), dir_ / "large.bin", "x/large.bin"))), "");
  const auto seen = s.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].target, "/storage/file?path=x/large.bin");
  EXPECT_EQ(seen[1].headers.at("x-zorva-size"), std::to_string(kLargeFileBytes));
  EXPECT_TRUE(seen[1].body == bytes);
}

}  // namespace
}  // namespace zorva::cloud
