// The S3 backend's requests as they leave the process, captured by a
// loopback server, signed again by an independent signer (botocore's
// S3SigV4Auth, Debian python3-botocore) over the same request and the same
// time stamp: the Authorization headers must be equal byte for byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include <zorva/core/base64.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/s3/object_store.hpp>
#include <zorva/test/support.hpp>

namespace zorva::s3 {
namespace {

namespace asio = boost::asio;

struct Captured {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      std::string l = n;
      for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (l == name) return &v;
    }
    return nullptr;
  }
};

// Answers every request with a plausible S3 reply and keeps what it got.
class CaptureServer {
 public:
  CaptureServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~CaptureServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<Captured> take() {
    std::lock_guard lk(m_);
    return std::exchange(got_, {});
  }

 private:
  static std::string reply_for(const Captured& c) {
    std::string body, extra;
    int status = 200;
    bool has_query = c.target.find('?') != std::string::npos;
    if (c.method == "POST" && c.target.find("uploads") != std::string::npos && c.target.find("uploadId") == std::string::npos) {
      body = "<InitiateMultipartUploadResult><UploadId>up+id/1</UploadId></InitiateMultipartUploadResult>";
    } else if (c.method == "POST") {
      body = "<CompleteMultipartUploadResult><ETag>\"x\"</ETag></CompleteMultipartUploadResult>";
    } else if (c.method == "PUT") {
      extra = "ETag: \"0123abcd\"\r\n";
      if (c.header("x-amz-copy-source")) body = "<CopyObjectResult><ETag>\"x\"</ETag></CopyObjectResult>";
    } else if (c.method == "DELETE") {
      status = 204;
    } else if (c.method == "GET" && has_query && c.target.find("list-type") != std::string::npos) {
      body = "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>";
    } else if (c.method == "GET" && c.header("range")) {
      status = 206;
      body = "bcd";
    } else {
      body = "abcd";
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial Content" : " OK") +
                       "\r\nConnection: close\r\n" + extra + "Content-Length: " +
                       std::to_string(c.method == "HEAD" ? 4 : body.size()) + "\r\n\r\n";
    return c.method == "HEAD" ? head : head + body;
  }

  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::string in;
      char buf[65536];
      std::size_t head_end = std::string::npos;
      while (head_end == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        head_end = in.find("\r\n\r\n");
      }
      if (head_end == std::string::npos) {
        ::close(c);
        continue;
      }
      Captured cap;
      std::string head = in.substr(0, head_end);
      std::size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      cap.method = first.substr(0, first.find(' '));
      cap.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      std::size_t pos = line_end + 2;
      while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        cap.headers.emplace_back(line.substr(0, colon), v);
        pos = e + 2;
      }
      std::size_t want = 0;
      if (auto cl = cap.header("content-length")) want = std::stoul(*cl);
      cap.body = in.substr(head_end + 4);
      while (cap.body.size() < want) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        cap.body.append(buf, static_cast<std::size_t>(n));
      }
      std::string out = reply_for(cap);
      ::write(c, out.data(), out.size());
      ::close(c);
      std::lock_guard lk(m_);
      got_.push_back(std::move(cap));
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<Captured> got_;
};

constexpr const char* kResign = R"PY(
import base64, datetime, json, sys
import botocore.auth, botocore.awsrequest, botocore.credentials

class Fixed(datetime.datetime):
    at = None
    @classmethod
    def utcnow(cls):
        return cls.at

class Shim:
    datetime = Fixed

# The signer's clock, whichever way this botocore reads it.
botocore.auth.datetime = Shim
if hasattr(botocore.auth, 'get_current_datetime'):
    botocore.auth.get_current_datetime = lambda *a, **k: Fixed.at
out = []
for r in json.load(sys.stdin):
    Fixed.at = datetime.datetime.strptime(r['date'], '%Y%m%dT%H%M%SZ')
    creds = botocore.credentials.Credentials(r['access'], r['secret'])
    signer = botocore.auth.S3SigV4Auth(creds, 's3', r['region'])
    req = botocore.awsrequest.AWSRequest(method=r['method'], url=r['url'], headers=r['headers'],
                                         data=base64.b64decode(r['body']))
    signer.add_auth(req)
    out.append(req.headers['Authorization'])
print(json.dumps(out))
)PY";

TEST(SigV4Signer, EqualsBotocoreForEveryRequestKind) {
  // Debian's python3-botocore (scripts/packages.txt), else any python3 with botocore.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  if (test::run_command(python + " -c 'import botocore.auth' 2>/dev/null").status != 0)
    GTEST_SKIP() << "python3-botocore is not installed (scripts/packages.txt)";
  CaptureServer cap;
  S3Settings s;
  s.endpoint = "http://127.0.0.1:" + std::to_string(cap.port());
  s.access_key = "AKIDZORVATEST";
  s.secret_key = "zorva/secret+key=";
  s.bucket = "zc-sign";
  s.region = "eu-central-1";
  s.allow_http = true;
  auto store = open_s3_store(s);
  ASSERT_TRUE(store) << store.error().text;

  // Every request kind the backend sends, with keys and prefixes that need
  // encoding.
  rt::Runtime rt(2);
  rt.block_on([](std::shared_ptr<ObjectStore> st) -> asio::awaitable<void> {
    const std::string key = "users/x617c62/a b+c (1)/\xC3\xA9t\xC3\xA9~.txt";
    EXPECT_TRUE(co_await st->head(key));
    EXPECT_TRUE(co_await st->get(key));
    EXPECT_TRUE(co_await st->get_range(key, 1, 3));
    auto stream = co_await st->get_stream(key);
    EXPECT_TRUE(stream);
    WriteOptions w;
    w.writer = "tok-123";
    EXPECT_TRUE(co_await st->put(key, std::string(100000, 'z'), w));
    EXPECT_TRUE(co_await st->put("empty", ""));
    auto id = co_await st->multipart_start(key, w);
    EXPECT_TRUE(id);
    std::string upload = id ? *id : "x";
    auto part = co_await st->multipart_part(key, upload, 7, "part bytes");
    EXPECT_TRUE(part);
    std::vector<CompletedPart> parts;
    if (part) parts.push_back(*part);
    EXPECT_TRUE(co_await st->multipart_complete(key, upload, parts));
    EXPECT_TRUE(co_await st->multipart_abort(key, upload));
    EXPECT_TRUE(co_await st->remove(key));
    EXPECT_TRUE(co_await st->list("users/x617c62/a b+c (1)/\xC3\xA9"));
    EXPECT_TRUE(co_await st->list_level("users/x617c62/"));
    EXPECT_TRUE(co_await st->copy(key, "users/x617c62/copy=1&2"));
  }(*store));
  auto got = cap.take();
  ASSERT_EQ(got.size(), 14u);

  nlohmann::json batch = nlohmann::json::array();
  std::vector<std::string> ours;
  for (const auto& c : got) {
    const std::string* auth = c.header("authorization");
    const std::string* date = c.header("x-amz-date");
    ASSERT_TRUE(auth && date) << c.method << " " << c.target;
    ours.push_back(*auth);
    // The independent signer signs the headers our request named.
    auto sh = auth->find("SignedHeaders=");
    std::string names = auth->substr(sh + 14, auth->find(',', sh) - sh - 14);
    EXPECT_NE((";" + names + ";").find(";host;"), std::string::npos) << names;
    EXPECT_NE(names.find("x-amz-content-sha256"), std::string::npos);
    EXPECT_NE(names.find("x-amz-date"), std::string::npos);
    nlohmann::json headers = nlohmann::json::object();
    std::size_t start = 0;
    for (;;) {
      auto semi = names.find(';', start);
      std::string n = names.substr(start, semi == std::string::npos ? semi : semi - start);
      if (n != "host" && n != "x-amz-date" && n != "x-amz-content-sha256") {
        const std::string* v = c.header(n);
        ASSERT_TRUE(v) << n;
        headers[n] = *v;
      }
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    batch.push_back({{"method", c.method},
                     {"url", "http://127.0.0.1:" + std::to_string(cap.port()) + c.target},
                     {"headers", headers},
                     {"body", core::base64_encode(std::vector<std::uint8_t>(c.body.begin(), c.body.end()))},
                     {"date", *date},
                     {"access", "AKIDZORVATEST"},
                     {"secret", "zorva/secret+key="},
                     {"region", "eu-central-1"}});
  }
  test::TempDir dir;
  test::write_file(dir / "resign.py", kResign);
  test::write_file(dir / "in.json", batch.dump());
  auto r = test::run_command(python + " " + (dir / "resign.py").string() + " < " + (dir / "in.json").string());
  ASSERT_EQ(r.status, 0) << r.out;
  auto theirs = nlohmann::json::parse(r.out);
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(ours[i], theirs[i].get<std::string>()) << got[i].method << " " << got[i].target;
}

}  // namespace
}  // namespace zorva::s3
