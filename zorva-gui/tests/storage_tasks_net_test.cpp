// The Storages page's engine against a storage on the loopback that takes
// requests and never answers: what its tasks leave waiting when the engine
// goes.
#include "storage/storage_tasks.hpp"

#include <zorva/s3/backend.hpp>
#include <zorva/s3/profiles.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zorva::gui {
namespace {

// Listens on an ephemeral port of 127.0.0.1; accepted connections are read
// and never answered.
class SilentStorage {
 public:
  SilentStorage() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    socklen_t len = sizeof a;
    if (ok_) ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentStorage() {
    for (int c : conns_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The head of the next request (up to its blank line); the connection
  // stays open and unanswered.
  std::string next_request_head() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return {};
    conns_.push_back(c);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    return head.substr(0, head.find("\r\n\r\n"));
  }
  // The storage hangs up: the client's own thread ends the requests.
  void hang_up() {
    for (int c : conns_) ::close(c);
    conns_.clear();
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  std::vector<int> conns_;
};

// An upload waits on its request (on the storage client's own thread) when
// the page's engine goes: the task has ended by the time the engine is gone,
// so the client's thread, which ends the request later, wakes no task into
// a runtime that no longer exists.
TEST(StorageEngine, AnUploadWaitingOnItsRequestEndsBeforeTheEngineGoes) {
  SilentStorage storage;
  ASSERT_TRUE(storage.ok());
  s3::Profile p = s3::new_s3_profile("silent", "minio");
  p.endpoint = storage.endpoint();
  p.bucket = "bkt";
  p.access_key = "k";
  p.allow_http = true;
  p.path_style = true;
  auto backend = s3::connect_backend(p, "s", s3::ConnectSettings{});
  ASSERT_TRUE(backend) << backend.error().text;
  test::TempDir dir;
  const auto file = dir.path() / "a.txt";
  test::write_file(file, std::string(1000, 'a'));

  auto env = std::make_shared<TaskEnv>();
  env->tx = std::make_shared<rt::Channel<StorageResult>>();
  auto engine = std::make_shared<StorageEngine>(env);
  rt::spawn(engine->runtime.executor(),
            upload_task(env, ConnectionSnapshot{*backend, "silent", 1}, "", UploadRequest{file.string(), "a.txt"},
                        std::make_shared<TransferProgress>(), 1))
      .detach();
  EXPECT_NE(storage.next_request_head().find("PUT /bkt/a.txt"), std::string::npos);

  engine.reset();
  // Only this test still holds the task's environment: the task's frame,
  // which held a copy, is gone.
  EXPECT_EQ(env.use_count(), 1);
  storage.hang_up();
  // A cancelled upload reports nothing.
  EXPECT_FALSE(env->tx->try_recv().has_value());
}

}  // namespace
}  // namespace zorva::gui
