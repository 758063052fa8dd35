// The cloud file API of a started zorva_signal as its users meet it, with
// tokens of the identity provider for each plan, on the local folder and on
// s3rver (one server, provider and database per backend): files up and down
// byte for byte with exact usage, the multipart routes, folders, renames,
// moves and copies with the paths of shares, portals and packages, and the
// refusal texts. On s3rver a relay between the server and the store counts
// the store's multipart requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cloud_bench.hpp"

namespace zorva::test {
namespace {

using nlohmann::json;
constexpr std::uint64_t MiB = 1048576;

// Makes one shell word out of any text: within single quotes the shell expands nothing, and a
// single quote itself is written by closing the quotes, adding an escaped one and opening them
// again. So it's becomes 'it'\''s'.
std::string shell_quote(const std::string& v) {
  std::string out = "'";
  for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The current month in UTC as "YYYY-MM", the form the status reply uses. tm_year counts from 1900
// and tm_mon from 0, so 125 and 0 give "2025-01".
std::string this_month() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d", tm.tm_year + 1900, tm.tm_mon + 1);
  return buf;
}

// ------------------------------------------------------------------ a counting relay

// Forwards TCP connections to `target` and counts, in the bytes the client
// sends, how often each needle occurs.
class CountingRelay {
 public:
  // counts_ is sized from the member needles_, not from the parameter, which has been moved from
  // by then. This needs needles_ to be declared before counts_.
  CountingRelay(std::uint16_t target, std::vector<std::string> needles)
      : target_(target), needles_(std::move(needles)), counts_(needles_.size()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose a free port; getsockname reads it back, and port() is what the
    // server is later pointed at.
    sockaddr_in a = loopback(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("relay: bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket listens and port_ is set. If bind or listen throws, no thread
    // exists yet that would have to be joined.
    threads_.emplace_back([this] { accept_loop(); });
  }
  ~CountingRelay() {
    // The loops wait in poll for at most 100 ms at a time, so they come back to read this flag
    // even on a silent connection.
    stop_ = true;
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // The needle is given by its position in the list passed to the constructor.
  int count(std::size_t needle) const { return counts_[needle].load(); }

 private:
  // The port and the address are stored in network byte order, hence htons and htonl.
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Both a timeout and an error lead back to the test of stop_, never to a blocking accept.
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(target_);
      // If the target refuses, the client's connection is closed and the relay goes on serving
      // others, so the client sees a dropped connection and not a hang.
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lk(m_);
      threads_.emplace_back([this, client, server] { pump(client, server); });
    }
    // The pumps started last are joined by the destructor's loop as well.
    std::lock_guard lk(m_);
  }
  // One thread carries both directions of one connection. As soon as either side ends or fails,
  // both sockets are closed; a half-closed connection is not kept up.
  void pump(int client, int server) {
    std::string tail;
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // A hang-up or an error also leads to the read, which then returns 0 or less and ends the
        // pump. Looking at POLLIN alone could leave poll returning at once, over and over, for a
        // dead socket.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        // Index 0 is the client, so only requests are searched; what the store answers is passed
        // on uncounted.
        if (i == 0) {
          // A needle across two reads is seen once: the kept tail is
          // shorter than every needle.
          std::string seen = tail + std::string(buf, static_cast<std::size_t>(n));
          for (std::size_t k = 0; k < needles_.size(); ++k)
            for (auto at = seen.find(needles_[k]); at != std::string::npos; at = seen.find(needles_[k], at + 1))
              ++counts_[k];
          tail = seen.substr(seen.size() > 31 ? seen.size() - 31 : 0);
        }
        // A write may take only part of the buffer, so it is repeated until all n bytes have gone
        // to the other side, which is p[1 - i].
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(p[1 - i].fd, buf + off, static_cast<std::size_t>(n - off));
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    ::close(client);
    ::close(server);
  }

  std::uint16_t target_;
  std::vector<std::string> needles_;
  // Atomic because the pumps of several connections add to the counts while the test reads them.
  // The vector gets its size once in the constructor, as atomics cannot be moved and the vector
  // could not grow.
  std::vector<std::atomic<int>> counts_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::thread> threads_;
};

// ------------------------------------------------------------------ HTTP through curl

struct Http {
  // Stays 0 when no HTTP reply arrived, so a failed connection never looks like a status the tests
  // expect.
  int status = 0;
  std::string head;
  std::string body;
  // The first value of a response header (names compared in lower case).
  std::string header(const std::string& name) const {
    // The line breaks on both sides tie the match to a whole header line, so the name is not found
    // in the status line or inside another header's value. The name goes into the expression
    // unescaped: pass plain header names only.
    std::regex re("\\r\\n" + name + ":[ \\t]*([^\\r]*)\\r\\n", std::regex::icase);
    std::smatch m;
    // A header that is absent gives the same empty string as one without a value.
    return std::regex_search(head, m, re) ? std::string(m[1]) : std::string();
  }
  // Throws if the body is not JSON, so a plain-text refusal ends the test with an exception
  // instead of an empty value.
  json parsed() const { return json::parse(body); }
};

// What a call sends besides its method, target and token.
struct CallOpts {
  // Set either this or upload, not both: each adds its own --data-binary, and curl would join the
  // two with an "&" into one body.
  std::optional<std::string> json;  // sent as application/json
  std::optional<fs::path> upload;   // the body, from a file
  // With this set the file is left for the caller to read and remove, and Http::body stays empty.
  std::optional<fs::path> save;     // the reply body, to a file
  std::vector<std::string> headers;
  bool h2 = false;  // HTTP/2 with prior knowledge
};

// Sends each request by running the curl program, with bodies, headers and replies going through
// files in dir_. The number taken from next_ makes the file names of each call its own, and all
// other methods end in call().
class Api {
 public:
  using Opts = CallOpts;
  Api(std::string base, fs::path dir) : base_(std::move(base)), dir_(std::move(dir)) {}

  Http call(const std::string& method, const std::string& target, const std::string& token,
            const Opts& o = {}) const {
    const std::string id = std::to_string(next_++);
    // -D writes the reply's headers to one file and -o the body to another, so standard output
    // holds nothing but the status printed by -w.
    const fs::path head = dir_ / ("zk_h" + id), out = o.save ? *o.save : dir_ / ("zk_b" + id);
    std::string cmd = "curl -sS --max-time 120 -X " + method + " -D " + shell_quote(head.string()) + " -o " +
                      shell_quote(out.string()) + " -w '%{http_code}'";
    // Speaks HTTP/2 from the first byte on a plain connection, with no upgrade request before it.
    if (o.h2) cmd += " --http2-prior-knowledge";
    // An empty token means no Authorization header at all, which is how the tests ask for the
    // "missing bearer token" reply.
    if (!token.empty()) cmd += " -H " + shell_quote("Authorization: Bearer " + token);
    for (const auto& h : o.headers) cmd += " -H " + shell_quote(h);
    // The body goes through a file, so its size and its bytes do not matter to the command line.
    // --data-binary sends it unchanged, where plain -d would drop the line breaks.
    if (o.json) {
      write_file(dir_ / ("zk_j" + id), *o.json);
      cmd += " -H 'Content-Type: application/json' --data-binary @" + shell_quote((dir_ / ("zk_j" + id)).string());
    }
    // curl takes the Content-Length from the file's size, unless the caller adds
    // "Transfer-Encoding: chunked"; the tests of undeclared sizes depend on that.
    if (o.upload) cmd += " --data-binary @" + shell_quote(o.upload->string());
    auto r = run_command(cmd + " " + shell_quote(base_ + target));
    Http h;
    // curl prints 000 when there was no reply, which becomes 0.
    h.status = std::atoi(r.out.c_str());
    std::error_code ec;
    // Either file may be missing after a failed call or an empty reply; the text then stays empty
    // and the test fails on its own comparison, with the status at hand.
    if (fs::exists(head)) h.head = read_file(head);
    if (!o.save && fs::exists(out)) h.body = read_file(out);
    // The overloads with an error code do not throw, so removing a JSON file that was never
    // written is no problem.
    fs::remove(head, ec);
    if (!o.save) fs::remove(out, ec);
    fs::remove(dir_ / ("zk_j" + id), ec);
    return h;
  }
  Http get(const std::string& target, const std::string& token) const { return call("GET", target, token); }
  Http post(const std::string& target, const std::string& token, const std::string& body) const {
    Opts o;
    o.json = body;
    return call("POST", target, token, o);
  }
  // PUT of `data` (through a file), with extra headers.
  Http put(const std::string& target, const std::string& token, const std::string& data,
           std::vector<std::string> headers = {}, bool h2 = false) const {
    const fs::path f = dir_ / ("zk_up" + std::to_string(next_++));
    write_file(f, data);
    Opts o;
    o.h2 = h2;
    o.upload = f;
    o.headers = std::move(headers);
    Http h = call("PUT", target, token, o);
    std::error_code ec;
    fs::remove(f, ec);
    return h;
  }
  // GET into a file; the reply's body is the file's bytes.
  Http download(const std::string& target, const std::string& token, bool h2 = false) const {
    // The file is named by save here, so call() neither reads nor removes it; both are done below.
    Opts o;
    o.h2 = h2;
    o.save = dir_ / ("zk_dl" + std::to_string(next_++));
    Http h = call("GET", target, token, o);
    std::error_code ec;
    if (fs::exists(*o.save)) h.body = read_file(*o.save);
    fs::remove(*o.save, ec);
    return h;
  }

 private:
  std::string base_;
  fs::path dir_;
  // Mutable so that the const methods can take a number, and atomic so that two threads would not
  // get the same one.
  mutable std::atomic<int> next_{0};
};

// ------------------------------------------------------------------ a client that stops sending

// An HTTP/1.1 request whose body stops after its `first` bytes (the head
// declares more), its connection held open and silent: `closed` tells
// whether the server closed it within `wait`.
class SilentBody {
 public:
  SilentBody(const std::string& base, const std::string& head, const std::string& first) {
    const auto colon = base.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(base.substr(colon + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    const std::string out = head + first;
    for (std::size_t off = 0; off < out.size();) {
      // MSG_NOSIGNAL turns a connection already closed by the server into an error return;
      // otherwise SIGPIPE would end the whole test program.
      ssize_t w = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (w <= 0) throw std::runtime_error("send");
      off += static_cast<std::size_t>(w);
    }
  }
  ~SilentBody() { ::close(fd_); }
  // Anything the server still sends, such as an error reply, is read and dropped. Only the end of
  // the stream or a read error counts as closed, and the wait is cut into slices of 100 ms so that
  // the time limit is kept.
  bool closed(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(fd_, buf, sizeof buf) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// ------------------------------------------------------------------ one deployment

struct Backend {
  const char* name;
  bool s3;
};
// googletest finds this function by argument lookup and prints the backend's name in its messages
// instead of the bytes of the struct.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// zorva_signal with sign-in and cloud storage on one backend: its own
// database, provider (pat: premium, fred: free, bea: basic) and store.
class Deployment {
 public:
  static constexpr const char* kBucket = "zk-files";
  // The basic plan's storage limit here, the copy maximum.
  static constexpr std::uint64_t kBasicStorage = 3000000;
  // One byte less than the 10,000,000-byte file of the multipart scenario, so that file can be
  // uploaded but neither renamed nor copied, while the small files pass.
  static constexpr std::uint64_t kCopyMax = 9999999;
  // How long a part's body may send nothing here.
  static constexpr int kPartStallSecs = 4;

  // The order of construction follows the dependencies: provider, store backend, environment,
  // server, and last the client, which needs the server's address. The fourth account, "..", has a
  // subject that would leave its folder if it were used as a path.
  explicit Deployment(bool s3)
      : idp_({{{"pat", "pat-secret", "premium", "Pat"}, {"fred", "fred-secret", "free", "Fred"},
               {"bea", "bea-secret", "basic", "Bea"}, {"..", "dots-secret", "premium", "Dots"}}}) {
    // The storageBytes written here has to equal kBasicStorage. A limit of 0 does not block: bea's
    // plan has ingressBytes 0 and still takes her uploads in the quota scenario.
    std::map<std::string, std::string> env = {
        {"ZORVA_CLOUD_LIMITS",
         R"({"basic": {"storageBytes": 3000000, "ingressBytes": 0, "egressBytes": 0}})"},
        {"ZORVA_CLOUD_COPY_MAX_BYTES", std::to_string(kCopyMax)},
        {"ZORVA_CLOUD_PART_STALL_SECS", std::to_string(kPartStallSecs)},
    };
    if (s3) {
      s3_.emplace(std::vector<std::string>{kBucket});
      // Needle 0 matches the request that starts a multipart upload at the store and needle 1 each
      // part sent; the scenarios use these positions in relay()->count().
      relay_.emplace(s3_->port(), std::vector<std::string>{"?uploads", "?partNumber="});
      // The server is given the relay's port, while store_ below talks to s3rver directly, so the
      // test's own listings do not pass through the counts.
      env["ZORVA_CLOUD_S3_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(relay_->port());
      env["ZORVA_CLOUD_S3_KEY"] = S3rver::kAccessKey;
      env["ZORVA_CLOUD_S3_SECRET"] = S3rver::kSecretKey;
      env["ZORVA_CLOUD_S3_BUCKET"] = kBucket;
      store_ = server::cloud::s3_store(*s3_, kBucket);
    } else {
      fs::create_directories(dir_ / "zk_store");
      env["ZORVA_CLOUD_DIR"] = (dir_ / "zk_store").string();
      env["ZORVA_CLOUD_QUIC_ADDR"] = "127.0.0.1:0";
      // The spaces around the address are deliberate input: the quic-info reply is expected to
      // show it without them.
      env["ZORVA_CLOUD_QUIC_PUBLIC"] = " quic.zk.test:7443 ";
      // Opened on the same folder the server writes to, so stored() sees the server's files and
      // not the server's account of them.
      auto st = s3::open_local_store(dir_ / "zk_store");
      if (!st) throw std::runtime_error(st.error().text);
      store_ = *st;
    }
    server_.emplace(idp_, env);
    api_.emplace(server_->http_base(), dir_.path());
  }

  const Api& api() const { return *api_; }
  std::string http_base() const { return server_->http_base(); }
  Process& proc() { return server_->process(); }
  // Null on the local folder, where no store requests exist; callers test it before they compare
  // counts.
  CountingRelay* relay() { return relay_ ? &*relay_ : nullptr; }
  const fs::path& dir() const { return dir_.path(); }
  // Each user signs in once; later calls reuse the token kept in the map.
  std::string token(const std::string& user) {
    auto& t = tokens_[user];
    if (t.empty()) t = idp_.token(user);
    return t;
  }
  // Goes to this server's own database past the API, both to read what a request left behind and
  // to write rows that no file route creates.
  std::string sql(const std::string& q) { return Postgres::shared().sql_value(server_->database(), q); }
  // The keys below a prefix of the store the server writes.
  std::vector<s3::ObjectEntry> stored(const std::string& prefix) {
    // A failed listing throws, since an empty result would pass for an empty store in the checks
    // that expect one.
    auto r = rt_.block_on(store_->list(prefix));
    if (!r) throw std::runtime_error(r.error().text);
    return *r;
  }

 private:
  TempDir dir_;
  OidcProvider idp_;
  std::optional<S3rver> s3_;
  std::optional<CountingRelay> relay_;
  std::shared_ptr<s3::ObjectStore> store_;
  rt::Runtime rt_{1};
  std::optional<SignInSignal> server_;
  std::optional<Api> api_;
  std::map<std::string, std::string> tokens_;
};

// A listing as "name/" for folders and "name:size" for files, in order.
std::string entries_of(const Http& r) {
  // A refused listing comes back as its status and text, so a failed comparison shows the reason
  // instead of an exception from the JSON access.
  if (r.status != 200) return std::to_string(r.status) + " " + r.body;
  std::string out;
  // Kept in a named variable because the loop walks into it: entries taken from a temporary would
  // refer to a destroyed object.
  const json listed = r.parsed();
  for (const auto& e : listed["entries"]) {
    if (!out.empty()) out += ' ';
    out += e["name"].get<std::string>();
    out += e["isDir"] == true ? "/" : ":" + std::to_string(e["size"].get<std::uint64_t>());
  }
  return out;
}

// One deployment serves all scenarios of a run, and these share the accounts' state. For that
// reason the checks compare totals that build on each other, and usage() is set against held()
// wherever no upload is open.
class CloudFiles : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { d_.emplace(GetParam().s3); }
  // A failure shows what the server printed (a sanitizer report among it).
  void TearDown() override {
    if (!HasFailure()) return;
    d_->proc().drain(3s);
    std::cerr << "zorva_signal printed:\n" << d_->proc().output() << "\n";
  }

  const Api& api() { return d_->api(); }
  std::string pat() { return d_->token("pat"); }
  std::string fred() { return d_->token("fred"); }
  std::string bea() { return d_->token("bea"); }

  // "bytes,objects" of the account's status.
  std::string usage(const std::string& token) {
    // Asking for the status is enough to create the account's row, so this also works for a user
    // who has not stored anything, and gives "0,0".
    Http r = api().get("/storage/status", token);
    EXPECT_EQ(r.status, 200) << r.body;
    json u = r.parsed()["usage"];
    return std::to_string(u["bytes"].get<std::uint64_t>()) + "," + std::to_string(u["objects"].get<std::uint64_t>());
  }
  json traffic(const std::string& token) { return api().get("/storage/status", token).parsed()["traffic"]; }
  // "bytes,objects" of what the store holds for a user (markers are no
  // objects): what the usage must equal.
  std::string held(const std::string& sub) {
    std::uint64_t bytes = 0, objects = 0;
    for (const auto& e : d_->stored("users/" + sub + "/")) {
      // Staged parts are left out, as they are no files yet. An open upload is charged its full
      // declared size from the start, so usage() and held() agree only while no upload is open.
      if (e.key.find("/.uploads/") != std::string::npos) continue;
      bytes += e.size;
      if (e.key.substr(e.key.rfind('/') + 1) != ".keep") ++objects;
    }
    return std::to_string(bytes) + "," + std::to_string(objects);
  }
  // Waits for the egress counted after a download's body.
  bool egress_becomes(const std::string& token, std::uint64_t want) {
    // Up to 200 tries, 50 ms apart, so at least 10 seconds before giving up. The comparison is
    // exact: an egress counted twice goes past the wanted value and fails the test just like a
    // missing one.
    for (int i = 0; i < 200; ++i) {
      if (traffic(token)["egress"] == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void files_as_a_new_user();
  void multipart_routes();
  void folders_moves_and_copies();
  void names_taken();
  void plans_quota_and_refusals();

  std::optional<Deployment> d_;
};

// ------------------------------------------------------------------ files

void CloudFiles::files_as_a_new_user() {
  const std::string month = this_month();
  Http status = api().get("/storage/status", pat());
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("content-type"), "application/json");
  // This compares the whole text, the order of the keys included, and needs an account that has
  // done nothing yet. The premium limits are 2 TiB each way (2^41 bytes) and 1 TiB stored (2^40).
  EXPECT_EQ(status.body, R"({"enabled":true,"limits":{"egressBytes":2199023255552,"ingressBytes":2199023255552,)"
                         R"("storageBytes":1099511627776},"plan":"premium","traffic":{"egress":0,"ingress":0,"month":")" +
                             month + R"("},"usage":{"bytes":0,"objects":0}})");
  // The status call made the account's row, with the token's plan.
  EXPECT_EQ(d_->sql("SELECT plan || ',' || bytes || ',' || objects || ',' || (updated_at > 0) FROM cloud_usage "
                    "WHERE user_sub = 'pat'"),
            "premium,0,0,true");

  Http quic = api().get("/storage/quic-info", pat());
  EXPECT_EQ(quic.status, 200);
  // Only the local folder deployment sets a QUIC address, so the S3 one has to report it as off.
  if (GetParam().s3) {
    EXPECT_EQ(quic.body, R"({"enabled":false})");
  } else {
    json q = quic.parsed();
    EXPECT_EQ(q["addr"], "quic.zk.test:7443");
    EXPECT_EQ(q["alpn"], "zorva-cloud/1");
    EXPECT_EQ(q["enabled"], true);
    std::string fp = q["certSha256"];
    EXPECT_TRUE(std::regex_match(fp, std::regex("[0-9a-f]{64}"))) << fp;
    // The start line shows the same certificate.
    EXPECT_TRUE(d_->proc().wait_for_line("(advertise quic.zk.test:7443, cert " + fp.substr(0, 16) + ")", 10s));
    // rfind with position 0 is a test for a prefix: the certificate differs from run to run, so
    // only the text before it is compared.
    EXPECT_EQ(quic.body.rfind(R"({"addr":"quic.zk.test:7443","alpn":"zorva-cloud/1","certSha256":")", 0), 0u);
  }

  struct File {
    std::string path;  // as sent in the query
    std::string data;
  };
  // The sizes stand on both sides of the 8 MiB limit for a single store write, and an empty file
  // checks that no bytes still make one object.
  const std::vector<File> files = {
      {"docs/a.txt", random_bytes(1000, 1)},
      {"docs/eight.bin", random_bytes(8 * MiB, 2)},  // the largest single store write
      {"big/over8.bin", random_bytes(8 * MiB + 1, 3)},
      {"docs/report%20final.pdf", random_bytes(321, 4)},
      {"docs/empty.txt", ""},
  };
  std::uint64_t total = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    // The relay counts from the start of the deployment, so each file is judged by the difference
    // to the values taken here.
    int starts = d_->relay() ? d_->relay()->count(0) : 0, parts = d_->relay() ? d_->relay()->count(1) : 0;
    Http put = api().put("/storage/file?path=" + f.path, pat(), f.data);
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.body, R"({"ok":true,"size":)" + std::to_string(f.data.size()) + "}");
    total += f.data.size();
    if (d_->relay()) {
      // Up to 8 MiB one write; past it the store's multipart upload, in
      // 5 MiB parts.
      bool multipart = f.data.size() > 8 * MiB;
      EXPECT_EQ(d_->relay()->count(0) - starts, multipart ? 1 : 0);
      // 8,388,609 bytes make one part of 5,242,880 and one of 3,145,729, hence two part requests.
      EXPECT_EQ(d_->relay()->count(1) - parts, multipart ? 2 : 0);
    }
  }
  EXPECT_EQ(usage(pat()), std::to_string(total) + ",5");
  EXPECT_EQ(held("pat"), std::to_string(total) + ",5");
  // The bytes arrived are counted exactly once per upload, whether the store got them in one write
  // or in parts.
  EXPECT_EQ(traffic(pat())["ingress"], total);

  Http top = api().get("/storage/list", pat());
  EXPECT_EQ(top.body, R"({"entries":[{"isDir":true,"name":"big","size":0},{"isDir":true,"name":"docs","size":0}],)"
                      R"("path":""})");
  Http docs = api().get("/storage/list?path=%2Fdocs%2F", pat());
  // The leading and trailing slashes of the query are dropped: the reply names the folder "docs".
  // ASSERT is used because the lines below read fields of the JSON.
  ASSERT_EQ(docs.status, 200) << docs.body;
  json listed = docs.parsed();
  EXPECT_EQ(listed["path"], "docs");
  std::vector<std::string> names;
  for (const auto& e : listed["entries"]) {
    names.push_back(e["name"]);
    EXPECT_EQ(e["isDir"], false);
    EXPECT_GT(e["modified"].get<std::int64_t>(), 1700000000);
  }
  // Sorted by name and shown decoded: the %20 sent in the query was stored as a space.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "eight.bin", "empty.txt", "report final.pdf"}));
  EXPECT_EQ(listed["entries"][1]["size"], 8 * MiB);

  std::uint64_t sent = 0;
  bool h2 = false;
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    // Every other download over HTTP/2.
    Http got = api().download("/storage/file?path=" + f.path, pat(), h2 = !h2);
    EXPECT_EQ(got.status, 200);
    // Compared with EXPECT_TRUE so that a mismatch prints the length and not megabytes of random
    // bytes.
    EXPECT_TRUE(got.body == f.data) << got.body.size() << " bytes";
    EXPECT_EQ(got.header("content-length"), std::to_string(f.data.size()));
    EXPECT_EQ(got.header("content-type"), "application/octet-stream");
    sent += f.data.size();
  }
  Http named = api().download("/storage/file?path=docs/report%20final.pdf", pat());
  // The plain file name has its space replaced by an underscore, while filename* carries the exact
  // name in percent encoding for clients that read it.
  EXPECT_EQ(named.header("content-disposition"),
            "attachment; filename=\"report_final.pdf\"; filename*=UTF-8''report%20final.pdf");
  sent += named.body.size();
  // No ranges: a GET always sends the whole object.
  Api::Opts ranged;
  ranged.headers = {"Range: bytes=0-9"};
  Http whole = api().call("GET", "/storage/file?path=docs/a.txt", pat(), ranged);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == files[0].data);
  sent += whole.body.size();
  // Every download above is in sent, the 321-byte file fetched twice and the whole 1000 bytes sent
  // in answer to the range request.
  EXPECT_TRUE(egress_becomes(pat(), sent)) << traffic(pat()).dump();

  // A replacement (over HTTP/2): the count stays, the bytes follow the new size.
  Http replaced = api().put("/storage/file?path=docs/a.txt", pat(), std::string(40, 'r'), {}, true);
  EXPECT_EQ(replaced.status, 200);
  // The 1000 bytes of the old object are released and 40 charged. An upload that only added its
  // size would leave the total 1000 too high.
  total = total - 1000 + 40;
  EXPECT_EQ(usage(pat()), std::to_string(total) + ",5");

  Http one = api().call("DELETE", "/storage/file?path=docs/a.txt", pat());
  EXPECT_EQ(one.body, R"({"deleted":1,"freed":40,"ok":true})");
  Http big = api().call("DELETE", "/storage/file?path=big&dir=1", pat());
  EXPECT_EQ(big.body, R"({"deleted":1,"freed":8388609,"ok":true})");
  EXPECT_EQ(usage(pat()), std::to_string(8 * MiB + 321) + ",3");
  // %2B1 decodes to "+1", which the flag accepts as a number. The three files left are 8,388,608 +
  // 321 + 0 bytes, which gives the 8,388,929 freed.
  Http rest = api().call("DELETE", "/storage/file?path=docs&dir=%2B1", pat());
  EXPECT_EQ(rest.body, R"({"deleted":3,"freed":8388929,"ok":true})");
  EXPECT_EQ(usage(pat()), "0,0");
  EXPECT_EQ(held("pat"), "0,0");
  // Folders that came into being only through their files vanish with the last of them.
  EXPECT_EQ(api().get("/storage/list", pat()).body, R"({"entries":[],"path":""})");
  EXPECT_EQ(api().get("/storage/file?path=docs/eight.bin", pat()).body, R"({"error":"no such file"})");
}

// ------------------------------------------------------------------ multipart

void CloudFiles::multipart_routes() {
  // Traffic is counted per month and survives the deletions of the scenario before, so the check
  // further down works from this starting value.
  const std::uint64_t ingress = traffic(pat())["ingress"];
  // In parts of 4,194,304 bytes this size makes two full parts and a last one of 1,611,392.
  const std::string data = random_bytes(10000000, 21);
  Http init = api().post("/storage/upload/init", pat(), R"({"path": "/mp/ten.bin", "size": 10000000})");
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string id = init.parsed()["uploadId"];
  EXPECT_EQ(init.body, R"({"partCount":3,"partSize":4194304,"uploadId":")" + id + "\"}");
  // The whole size is charged at the start.
  EXPECT_EQ(usage(pat()), "10000000,1");

  // The ull suffix widens the product to 64 bits before it is used as an offset. For n = 2 the
  // part starts at 8,388,608 and min cuts it to the 1,611,392 bytes that are left.
  auto part = [&](std::uint32_t n) {
    std::uint64_t from = n * 4194304ull;
    return api().put("/storage/upload/part?id=" + id + "&n=" + std::to_string(n), pat(),
                     data.substr(from, std::min<std::uint64_t>(4194304, data.size() - from)));
  };
  // Sent out of order on purpose: parts are independent of each other, and the status below lists
  // them sorted as [0,2].
  EXPECT_EQ(part(2).body, R"({"ok":true})");
  EXPECT_EQ(part(0).body, R"({"ok":true})");
  Http resume = api().get("/storage/upload/status?id=" + id, pat());
  EXPECT_EQ(resume.body, R"({"have":[0,2],"partCount":3,"partSize":4194304,"size":10000000,"uploadId":")" + id + "\"}");
  // A part that has been staged is not replaced; sending it again is a conflict.
  EXPECT_EQ(part(0).status, 409);
  EXPECT_EQ(part(1).body, R"({"ok":true})");
  EXPECT_EQ(api().get("/storage/upload/status?id=" + id, pat()).parsed()["have"], json({0, 1, 2}));
  int starts = d_->relay() ? d_->relay()->count(0) : 0;
  Http done = api().post("/storage/upload/complete", pat(), "{\"uploadId\":\"" + id + "\"}");
  EXPECT_EQ(done.body, R"({"ok":true,"size":10000000})");
  // The store's own multipart upload is started by the completion, when the staged parts are
  // joined into a file above 8 MiB.
  if (d_->relay()) EXPECT_EQ(d_->relay()->count(0) - starts, 1);
  EXPECT_TRUE(api().download("/storage/file?path=mp/ten.bin", pat()).body == data);
  EXPECT_EQ(api().get("/storage/upload/status?id=" + id, pat()).body, R"({"error":"no such upload"})");
  // The staged parts are removed with the upload; leftovers would take space that no usage row
  // shows.
  EXPECT_TRUE(d_->stored("users/pat/.uploads/").empty());
  EXPECT_EQ(usage(pat()), "10000000,1");

  // An abort gives the charge back; the month keeps what arrived.
  Http gone = api().post("/storage/upload/init", pat(), R"({"path": "mp/gone.bin", "size": 5000000, "x": 1})");
  ASSERT_EQ(gone.status, 200) << gone.body;
  const std::string gid = gone.parsed()["uploadId"];
  EXPECT_EQ(usage(pat()), "15000000,2");
  EXPECT_EQ(api().put("/storage/upload/part?id=" + gid + "&n=0", pat(), data.substr(0, 4194304)).status, 200);
  EXPECT_EQ(api().post("/storage/upload/abort", pat(), "{\"uploadId\":\"" + gid + "\"}").body, R"({"ok":true})");
  EXPECT_EQ(usage(pat()), "10000000,1");
  EXPECT_EQ(held("pat"), "10000000,1");
  // All of ten.bin plus the one part of the aborted upload. The part refused with 409 adds
  // nothing, and the abort takes nothing back.
  EXPECT_EQ(traffic(pat())["ingress"], ingress + 10000000 + 4194304);
  EXPECT_TRUE(d_->stored("users/pat/.uploads/").empty());
  // Nobody else's upload is anyone's business; unknown ids.
  Http other = api().post("/storage/upload/init", pat(), R"({"path": "mp/other.bin", "size": 10})");
  const std::string oid = other.parsed()["uploadId"];
  EXPECT_EQ(api().get("/storage/upload/status?id=" + oid, fred()).body, R"({"error":"not your upload"})");
  EXPECT_EQ(api().put("/storage/upload/part?id=" + oid + "&n=0", fred(), "0123456789").body,
            R"({"error":"not your upload"})");
  EXPECT_EQ(api().post("/storage/upload/abort", fred(), "{\"uploadId\":\"" + oid + "\"}").body,
            R"({"error":"not your upload"})");
  EXPECT_EQ(api().post("/storage/upload/abort", pat(), "{\"uploadId\":\"" + oid + "\"}").body, R"({"ok":true})");
  // Aborting twice succeeds both times, so a client that missed the first reply can simply repeat
  // the request.
  EXPECT_EQ(api().post("/storage/upload/abort", pat(), "{\"uploadId\":\"" + oid + "\"}").body, R"({"ok":true})");
  EXPECT_EQ(usage(pat()), "10000000,1");

  // A part whose client stops sending mid-body holds the part only within
  // the bound: then the request ends and the client's retry gets the part
  // at once. (Before, the part stayed held for two minutes of silence.)
  Http held_init = api().post("/storage/upload/init", pat(), R"({"path": "mp/held.bin", "size": 10000000})");
  ASSERT_EQ(held_init.status, 200) << held_init.body;
  const std::string hid = held_init.parsed()["uploadId"];
  const std::string part_target = "/storage/upload/part?id=" + hid + "&n=1";
  const std::string one = data.substr(4194304, 4194304);
  // Taken before the connection is opened, so the time measured below can be slightly longer than
  // the server's own wait but not shorter.
  const auto stalled_at = std::chrono::steady_clock::now();
  // Declares the full 4,194,304 bytes and sends 65,536 of them, then keeps the connection open
  // without a word.
  SilentBody silent(d_->http_base(),
                    "PUT " + part_target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + pat() +
                        "\r\nContent-Length: 4194304\r\n\r\n",
                    one.substr(0, 65536));
  // While its body is awaited the part is the silent request's.
  std::optional<Http> taken;
  for (int i = 0; i < 40 && !taken; ++i) {
    Http r = api().put(part_target, pat(), one);
    if (r.status == 409) taken = r;
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(taken) << "the silent request never held its part";
  // A part that is still being received is refused with the same text as one that is complete.
  EXPECT_EQ(taken->body, R"({"error":"that part is already staged"})");
  std::optional<std::chrono::steady_clock::duration> let_go;
  // The loop's limit of 150 s is much wider than the bound checked below, so a part released late
  // is reported with its time instead of as never released.
  while (!let_go && std::chrono::steady_clock::now() - stalled_at < 150s) {
    Http r = api().put(part_target, pat(), one);
    if (r.status == 200) let_go = std::chrono::steady_clock::now() - stalled_at;
    else std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(let_go) << "the part was never let go";
  // Checks that the request was not cut off early: it gets the full 4 s of silence, with half a
  // second allowed for differences in timing.
  EXPECT_GE(*let_go, std::chrono::seconds(Deployment::kPartStallSecs) - 500ms);
  EXPECT_LE(*let_go, 30s) << std::chrono::duration_cast<std::chrono::seconds>(*let_go).count() << " s";
  EXPECT_TRUE(silent.closed(5s)) << "the silent request's connection stayed open";
  // The part in the list is the retry's; nothing of the silent request was kept as a part.
  EXPECT_EQ(api().get("/storage/upload/status?id=" + hid, pat()).parsed()["have"], json({1}));
  EXPECT_EQ(api().post("/storage/upload/abort", pat(), "{\"uploadId\":\"" + hid + "\"}").body, R"({"ok":true})");
  EXPECT_EQ(usage(pat()), "10000000,1");
}

// ------------------------------------------------------------------ folders, renames, moves, copies

void CloudFiles::folders_moves_and_copies() {
  // Starts where the multipart scenario ended: mp/ten.bin.
  EXPECT_EQ(api().post("/storage/mkdir", pat(), R"({"path": "/empty/"})").body, R"({"ok":true})");
  // The same folder again, without the slashes: making a folder that exists is no error.
  EXPECT_EQ(api().post("/storage/mkdir", pat(), R"({"path": "empty"})").body, R"({"ok":true})");
  EXPECT_EQ(api().get("/storage/list", pat()).body,
            R"({"entries":[{"isDir":true,"name":"empty","size":0},{"isDir":true,"name":"mp","size":0}],"path":""})");
  EXPECT_EQ(api().get("/storage/list?path=empty", pat()).body, R"({"entries":[],"path":"empty"})");
  // The marker that keeps an empty folder costs neither bytes nor an object.
  EXPECT_EQ(usage(pat()), "10000000,1");

  const std::string a = random_bytes(3000, 31), b = random_bytes(5000, 32), c = random_bytes(7000, 33);
  EXPECT_EQ(api().put("/storage/file?path=docs/a.bin", pat(), a).status, 200);
  EXPECT_EQ(api().put("/storage/file?path=docs/b.bin", pat(), b).status, 200);
  EXPECT_EQ(api().put("/storage/file?path=docs/sub/c.bin", pat(), c).status, 200);
  EXPECT_EQ(api().post("/storage/mkdir", pat(), R"({"path": "docs/in"})").status, 200);
  // 10,000,000 for ten.bin plus 3000, 5000 and 7000, in four objects. Every step below adjusts
  // these two numbers by hand, and expect_usage, which captures them by reference, compares them
  // with both the status and the store.
  std::uint64_t bytes = 10015000, objects = 4;
  auto expect_usage = [&] {
    EXPECT_EQ(usage(pat()), std::to_string(bytes) + "," + std::to_string(objects));
    EXPECT_EQ(held("pat"), std::to_string(bytes) + "," + std::to_string(objects));
  };
  expect_usage();

  // Rows of the services that keep paths (written here directly).
  d_->sql("INSERT INTO cloud_shares (token, owner_sub, path, created_at, revoked) VALUES "
          "('s1', 'pat', 'docs/a.bin', 1, false), ('s2', 'pat', 'docs', 1, false), "
          "('s3', 'pat', 'docs2/x', 1, false), ('s4', 'pat', 'docs/a.bin', 1, true), "
          "('s5', 'sam', 'docs/a.bin', 1, false);"
          "INSERT INTO cloud_portals (token, owner_sub, name, dest_path, max_package_bytes, max_daily_bytes, "
          "created_at, revoked) VALUES ('p1', 'pat', 'in', 'docs/in', 1, 1, 1, false), "
          "('p2', 'pat', 'old', 'docs', 1, 1, 1, true);"
          "INSERT INTO cloud_packages (id, portal_token, owner_sub, grant_token, grant_expires_at, folder, "
          "declared_files, declared_bytes, created_at) VALUES ('k1', 'p1', 'pat', 'g', 1, 'docs', 1, 1, 1), "
          "('k2', 'p1', 'pat', 'g', 1, NULL, 1, 1, 1), ('k3', 'p1', 'pat', 'g', 1, 'docsx', 1, 1, 1);");
  // Shows the three tables as one line of text. The rows include near misses that must stay:
  // docs2/x and docsx only begin with the same letters, s4 and p2 are revoked, s5 belongs to
  // someone else. coalesce is needed for k2, since string_agg leaves out a NULL.
  auto paths = [&] {
    return d_->sql("SELECT string_agg(token || '=' || path, ' ' ORDER BY token) FROM cloud_shares") + " | " +
           d_->sql("SELECT string_agg(token || '=' || dest_path, ' ' ORDER BY token) FROM cloud_portals") + " | " +
           d_->sql("SELECT string_agg(id || '=' || coalesce(folder, '-'), ' ' ORDER BY id) FROM cloud_packages");
  };

  EXPECT_EQ(api().post("/storage/rename", pat(), R"({"from": "docs/a.bin", "to": "docs/a2.bin"})").body,
            R"({"bytes":3000,"count":1,"ok":true})");
  // Only s1 names the renamed file. s2 shares its folder and s5 is the same path of another owner,
  // so both stay.
  EXPECT_EQ(paths(), "s1=docs/a2.bin s2=docs s3=docs2/x s4=docs/a.bin s5=docs/a.bin | p1=docs/in p2=docs | "
                     "k1=docs k2=- k3=docsx");
  EXPECT_EQ(api().post("/storage/move", pat(), R"({"from": "docs", "to": "papers", "dir": true})").body,
            R"({"bytes":15000,"count":3,"ok":true})");
  // The folder itself and everything below it follow: docs becomes papers and docs/in becomes
  // papers/in. docs2/x and docsx stay, so the match is made on whole path components.
  EXPECT_EQ(paths(), "s1=papers/a2.bin s2=papers s3=docs2/x s4=docs/a.bin s5=docs/a.bin | p1=papers/in p2=docs | "
                     "k1=papers k2=- k3=docsx");
  expect_usage();
  // Folders come first, then files, each by name; the marker inside in/ is not listed.
  EXPECT_EQ(entries_of(api().get("/storage/list?path=papers", pat())), "in/ sub/ a2.bin:3000 b.bin:5000");
  EXPECT_EQ(api().get("/storage/list?path=papers/in", pat()).body, R"({"entries":[],"path":"papers/in"})");
  EXPECT_TRUE(api().download("/storage/file?path=papers/sub/c.bin", pat()).body == c);
  EXPECT_TRUE(api().download("/storage/file?path=papers/a2.bin", pat()).body == a);
  EXPECT_EQ(api().get("/storage/file?path=docs/b.bin", pat()).status, 404);

  // A folder move onto a folder that holds something: refused before anything moves.
  EXPECT_EQ(api().put("/storage/file?path=docs/x.bin", pat(), std::string(100, 'x')).status, 200);
  bytes += 100, ++objects;
  EXPECT_EQ(api().post("/storage/move", pat(), R"({"from": "papers", "to": "docs", "dir": true})").body,
            R"({"error":"destination exists"})");
  // A rename replaces what stands at its destination, and releases it.
  EXPECT_EQ(api().post("/storage/rename", pat(), R"({"from": "docs/x.bin", "to": "papers/b.bin"})").body,
            R"({"bytes":100,"count":1,"ok":true})");
  // The 100 bytes only change their place while the 5000 they replace are released, and two
  // objects have become one.
  bytes -= 5000, --objects;
  expect_usage();

  const json before = traffic(pat());
  EXPECT_EQ(api().post("/storage/copy", pat(), R"({"from": "papers/a2.bin", "to": "copies/a.bin"})").body,
            R"({"bytes":3000,"count":1,"ok":true})");
  bytes += 3000, ++objects;
  expect_usage();
  // 3000 + 100 + 7000 bytes: b.bin is the 100-byte file since the rename above. The empty folder
  // in/ is copied as well but not counted.
  EXPECT_EQ(api().post("/storage/copy", pat(), R"({"from": "papers", "to": "papers2", "dir": true})").body,
            R"({"bytes":10100,"count":3,"ok":true})");
  bytes += 10100, objects += 3;
  expect_usage();
  EXPECT_EQ(api().get("/storage/list?path=papers2/in", pat()).body, R"({"entries":[],"path":"papers2/in"})");
  // Moves and copies are logged with the user's keyed hash, never the subject.
  auto logged = d_->proc().wait_for_line("\"count\":3,\"bytes\":10100,\"dir\":true", 10s);
  ASSERT_TRUE(logged);
  EXPECT_TRUE(std::regex_search(*logged, std::regex("\"event\":\"cloud_copy\",\"user\":\"[0-9a-f]{8}\","))) << *logged;
  EXPECT_TRUE(api().download("/storage/file?path=papers2/sub/c.bin", pat()).body == c);
  // Onto an existing object: 7,000 charged, the 3,000 it replaced released.
  EXPECT_EQ(api().post("/storage/copy", pat(), R"({"from": "papers/sub/c.bin", "to": "copies/a.bin"})").body,
            R"({"error":"destination exists"})");
  EXPECT_EQ(api().post("/storage/copy", pat(),
                       R"({"from": "papers/sub/c.bin", "to": "copies/a.bin", "overwrite": true})")
                .body,
            R"({"bytes":7000,"count":1,"ok":true})");
  bytes += 4000;
  expect_usage();
  EXPECT_TRUE(api().download("/storage/file?path=copies/a.bin", pat()).body == c);
  // A copy is neither ingress nor egress (the downloads above are).
  json after = traffic(pat());
  EXPECT_EQ(after["ingress"], before["ingress"]);

  // Moving a folder up into its parent, merging: every file keeps its bytes.
  EXPECT_EQ(api().put("/storage/file?path=up/x.bin", pat(), "outer").status, 200);
  // Three files of 5, 6 and 9 bytes whose paths nest, so that the destination of one is the source
  // of another.
  EXPECT_EQ(api().put("/storage/file?path=up/up/x.bin", pat(), "inner!").status, 200);
  EXPECT_EQ(api().put("/storage/file?path=up/up/up/x.bin", pat(), "innermost").status, 200);
  bytes += 20, objects += 3;
  // The order of the moves decides here. up/up/up/x.bin has to land on up/up/x.bin, which is
  // itself a source, so that one must have moved away first. In key order the deeper file would
  // come first and destroy "inner!".
  EXPECT_EQ(api().post("/storage/move", pat(), R"({"from": "up/up", "to": "up", "dir": true, "overwrite": true})").body,
            R"({"bytes":15,"count":2,"ok":true})");
  bytes -= 5, --objects;  // the outer x.bin was replaced
  EXPECT_EQ(api().get("/storage/file?path=up/x.bin", pat()).body, "inner!");
  EXPECT_EQ(api().get("/storage/file?path=up/up/x.bin", pat()).body, "innermost");
  expect_usage();

  // A marker moves like any object and counts as none.
  EXPECT_EQ(api().post("/storage/rename", pat(), R"({"from": "empty/.keep", "to": "empty2/.keep"})").body,
            R"({"bytes":0,"count":0,"ok":true})");
  // The empty folder exists through its marker alone, so renaming the marker is enough to make
  // empty2 appear.
  EXPECT_EQ(api().get("/storage/list?path=empty2", pat()).body, R"({"entries":[],"path":"empty2"})");
  expect_usage();

  // The copy maximum bounds copies and renames alike.
  EXPECT_EQ(api().post("/storage/rename", pat(), R"({"from": "mp/ten.bin", "to": "mp/t.bin"})").body,
            R"({"error":"file too large to copy server-side"})");
  // One file above the maximum refuses the whole folder, and the usage check after it shows that
  // no charge is left behind.
  EXPECT_EQ(api().post("/storage/copy", pat(), R"({"from": "mp", "to": "mp2", "dir": true})").body,
            R"({"error":"file too large to copy server-side"})");
  expect_usage();
}

// ------------------------------------------------------------------ names taken by the other kind

// A file where a folder of that name is, below a file, or a folder where a
// file is: a local folder cannot hold both and an object store could, so
// both answer 409 before anything is written or charged.
void CloudFiles::names_taken() {
  // The scenario removes all it creates, so this value must come back at the end; anything a
  // refused request had charged would show there.
  const std::string before = usage(pat());
  ASSERT_EQ(api().put("/storage/file?path=nt/a.txt", pat(), "a").status, 200);
  ASSERT_EQ(api().put("/storage/file?path=nt/dir/x.bin", pat(), "x").status, 200);
  // The texts name only the component in conflict, not the whole path.
  const std::string folder_nt = R"({"error":"a folder named 'nt' already exists"})";
  const std::string folder_dir = R"({"error":"a folder named 'dir' already exists"})";
  const std::string file_a = R"({"error":"a file named 'a.txt' already exists"})";
  const std::string below_a = R"({"error":"'a.txt' is a file, not a folder"})";
  struct Case {
    const char* method;
    std::string target;
    // Decides how the case is sent: a POST of this JSON if it is set, otherwise a PUT of data.
    std::optional<std::string> json;
    std::string data;
    std::string body;
  };
  // The file in the way may be any ancestor of the path, as nt/a.txt/deep/b.txt shows. Setting
  // overwrite does not help, as it lets a file replace a file but not a folder.
  const std::vector<Case> cases = {
      {"PUT", "/storage/file?path=nt", {}, "f", folder_nt},
      {"PUT", "/storage/file?path=nt/dir", {}, "f", folder_dir},
      {"PUT", "/storage/file?path=nt/a.txt/b.txt", {}, "f", below_a},
      {"PUT", "/storage/file?path=nt/a.txt/deep/b.txt", {}, "f", below_a},
      {"POST", "/storage/upload/init", R"({"path": "nt", "size": 10})", "", folder_nt},
      {"POST", "/storage/upload/init", R"({"path": "nt/a.txt/b.bin", "size": 10})", "", below_a},
      {"POST", "/storage/mkdir", R"({"path": "nt/a.txt"})", "", file_a},
      {"POST", "/storage/mkdir", R"({"path": "nt/a.txt/sub"})", "", below_a},
      {"POST", "/storage/rename", R"({"from": "nt/a.txt", "to": "nt/dir"})", "", folder_dir},
      {"POST", "/storage/move", R"({"from": "nt/a.txt", "to": "nt/dir", "overwrite": true})", "", folder_dir},
      {"POST", "/storage/move", R"({"from": "nt/dir", "to": "nt/a.txt", "dir": true})", "", file_a},
      {"POST", "/storage/copy", R"({"from": "nt/dir/x.bin", "to": "nt/a.txt/x.bin"})", "", below_a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.json.value_or(""));
    Http r;
    if (c.json) r = api().post(c.target, pat(), *c.json);
    else r = api().put(c.target, pat(), c.data);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, c.body);
  }
  // A multipart upload whose name a folder took meanwhile: refused at the end,
  // its charge given back.
  Http init = api().post("/storage/upload/init", pat(), R"({"path": "nt/late", "size": 4})");
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string id = init.parsed()["uploadId"];
  ASSERT_EQ(api().put("/storage/upload/part?id=" + id + "&n=0", pat(), "late").status, 200);
  // An open upload does not reserve its name: this file turns nt/late into a folder, so the
  // completion has to check the name again.
  ASSERT_EQ(api().put("/storage/file?path=nt/late/inside", pat(), "i").status, 200);
  Http late = api().post("/storage/upload/complete", pat(), "{\"uploadId\":\"" + id + "\"}");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, R"({"error":"a folder named 'late' already exists"})");
  // The folder that came later is untouched and no file "late" appears beside it.
  EXPECT_EQ(entries_of(api().get("/storage/list?path=nt", pat())), "dir/ late/ a.txt:1");
  EXPECT_EQ(api().get("/storage/file?path=nt/a.txt", pat()).body, "a");
  EXPECT_EQ(api().call("DELETE", "/storage/file?path=nt&dir=1", pat()).status, 200);
  // Equal only if the four bytes charged when the upload was started were released by the failed
  // completion.
  EXPECT_EQ(usage(pat()), before);
  EXPECT_EQ(held("pat"), before);

  // An account whose subject is ".." keeps its files in a folder of its own,
  // never in the store's root or beside every account's folder.
  const std::string dots = d_->token("..");
  ASSERT_EQ(api().put("/storage/file?path=mine.txt", dots, "dots").status, 200);
  EXPECT_EQ(entries_of(api().get("/storage/list", dots)), "mine.txt:4");
  // The folder is an "x" followed by the bytes of the subject in hex: 2e is the dot, so ".."
  // becomes x2e2e and cannot climb out of users/.
  const auto keys = d_->stored("users/x2e2e/");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key, "users/x2e2e/mine.txt");
  EXPECT_EQ(api().call("DELETE", "/storage/file?path=mine.txt", dots).status, 200);
}

// ------------------------------------------------------------------ plans, quota and refusals

void CloudFiles::plans_quota_and_refusals() {
  // The free plan: reading and tidying, no new content outside a send.
  const std::string free_text =
      R"({"error":"zorvaCloud storage is not included in the Free plan — upgrade to store files in the cloud"})";
  Http fstatus = api().get("/storage/status", fred());
  EXPECT_EQ(fstatus.parsed()["plan"], "free");
  // Ten GiB of egress, so files can be fetched, but a single byte each for storage and ingress.
  EXPECT_EQ(fstatus.parsed()["limits"], json({{"egressBytes", 10737418240ull}, {"ingressBytes", 1}, {"storageBytes", 1}}));
  EXPECT_EQ(api().put("/storage/file?path=docs/x.txt", fred(), "x").status, 403);
  EXPECT_EQ(api().put("/storage/file?path=docs/x.txt", fred(), "x").body, free_text);
  EXPECT_EQ(api().post("/storage/upload/init", fred(), R"({"path": "a.bin", "size": 5})").body, free_text);
  EXPECT_EQ(api().post("/storage/mkdir", fred(), R"({"path": "a"})").body, free_text);
  EXPECT_EQ(api().post("/storage/copy", fred(), R"({"from": "a", "to": "b"})").body, free_text);
  // The free plan may move files: the request gets as far as looking for the source, where a copy
  // is refused for the plan.
  EXPECT_EQ(api().post("/storage/move", fred(), R"({"from": "a", "to": "b"})").body, R"({"error":"no such file"})");
  EXPECT_EQ(api().get("/storage/list", fred()).body, R"({"entries":[],"path":""})");
  // A send path is admitted only into an open send of the caller's.
  const std::string send = "/storage/file?path=.send/0123456789abcdef0123456789abcdef/a.txt";
  // The plan's refusal does not apply to a path below .send, but the id in it must belong to a
  // send that exists.
  EXPECT_EQ(api().put(send, fred(), "x").body, R"({"error":"no such send"})");
  EXPECT_EQ(api().post("/storage/upload/init", fred(),
                       R"({"path": ".send/0123456789abcdef0123456789abcdef/a.txt", "size": 5})")
                .body,
            R"({"error":"no such send"})");
  // Sign-in is checked before the send is looked up.
  EXPECT_EQ(api().put(send, "", "x").body, R"({"error":"missing bearer token"})");
  EXPECT_EQ(usage(fred()), "0,0");

  // The storage quota, exactly: bea's basic plan holds 3,000,000 bytes here.
  EXPECT_EQ(api().put("/storage/file?path=one.bin", bea(), "1").status, 200);
  EXPECT_EQ(api().put("/storage/file?path=two.bin", bea(), std::string(1999999, 't')).status, 200);
  // 2,000,000 bytes are stored, so this file would end exactly one byte above the limit. "used" in
  // the reply is the usage without the refused file.
  Http over = api().put("/storage/file?path=big.bin", bea(), std::string(1000001, 'b'));
  EXPECT_EQ(over.status, 507);
  EXPECT_EQ(over.body, R"({"error":"storage quota exceeded","limit":3000000,"used":2000000})");
  // The start of a multipart upload is refused with the same reply, before any part has been sent.
  EXPECT_EQ(api().post("/storage/upload/init", bea(), R"({"path": "big.bin", "size": 1000001})").body, over.body);
  // Brings the usage to 2,999,999. The one-byte copy that follows reaches the limit exactly and is
  // admitted; only the next one is refused.
  EXPECT_EQ(api().put("/storage/file?path=half.bin", bea(), std::string(999999, 'h')).status, 200);
  EXPECT_EQ(api().post("/storage/copy", bea(), R"({"from": "one.bin", "to": "one-copy.bin"})").body,
            R"({"bytes":1,"count":1,"ok":true})");
  Http full = api().post("/storage/copy", bea(), R"({"from": "one.bin", "to": "one-copy2.bin"})");
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body, R"({"error":"storage quota exceeded","limit":3000000,"used":3000000})");
  EXPECT_EQ(api().get("/storage/file?path=one-copy2.bin", bea()).status, 404);
  EXPECT_EQ(usage(bea()), "3000000,4");
  EXPECT_EQ(held("bea"), "3000000,4");

  // The refusal texts, in the order the checks run.
  struct Case {
    const char* method;
    std::string target;
    std::string token;
    std::optional<std::string> json;
    int status;
    std::string body;
  };
  // 256 bytes is one more than a single path component may have.
  const std::string p = pat(), longname(256, 'n');
  const std::string bad_dir = "Failed to deserialize query string: invalid value for `dir`";
  // The pairs with and without a token fix the order: decoding (dir=yes without a token gives
  // 400), then sign-in (.send without a token gives 401), then the path, then the lookup. The
  // cases on mp rely on the file ten.bin that the multipart scenario left. Deleting a folder that
  // is not there is no error and reports zeros.
  const std::vector<Case> cases = {
      {"GET", "/storage/status", "", {}, 401, R"({"error":"missing bearer token"})"},
      {"GET", "/storage/quic-info", "", {}, 401, R"({"error":"missing bearer token"})"},
      {"GET", "/storage/list?path=.send", "", {}, 401, R"({"error":"missing bearer token"})"},
      {"GET", "/storage/list?path=.send", p, {}, 400, R"({"error":"'.send' is a reserved name"})"},
      {"GET", "/storage/list?path=.uploads/x", p, {}, 400, R"({"error":"'.uploads' is a reserved name"})"},
      {"GET", "/storage/list?path=.branding", p, {}, 400, R"({"error":"'.branding' is a reserved name"})"},
      {"GET", "/storage/list?path=.zorva-speedtest", p, {}, 200, R"({"entries":[],"path":".zorva-speedtest"})"},
      {"GET", "/storage/list?path=a//b", p, {}, 400, R"({"error":"invalid path component"})"},
      {"GET", "/storage/list?path=a/../b", p, {}, 400, R"({"error":"invalid path component"})"},
      {"GET", "/storage/list?path=a%5Cb", p, {}, 400, R"({"error":"invalid character in path"})"},
      {"GET", "/storage/list?path=" + longname, p, {}, 400,
       R"x({"error":"path component too long: 256 bytes (max 255 per folder or file name)"})x"},
      {"GET", "/storage/list?path=" + std::string(1025, 'a'), p, {}, 400, R"({"error":"path too long"})"},
      {"GET", "/storage/list?dir=300", p, {}, 400, bad_dir},
      {"GET", "/storage/list?dir=yes", "", {}, 400, bad_dir},
      {"GET", "/storage/list?path=a&path=b", p, {}, 400, "Failed to deserialize query string: duplicate field `path`"},
      {"GET", "/storage/file?path=%20%2F%2F%20", p, {}, 400, R"({"error":"empty path"})"},
      {"GET", "/storage/file?path=mp", p, {}, 404, R"({"error":"no such file"})"},
      {"GET", "/storage/file?path=.send/x", p, {}, 400, R"({"error":"'.send' is a reserved name"})"},
      {"DELETE", "/storage/file", p, {}, 400, R"({"error":"empty path"})"},
      {"DELETE", "/storage/file?path=mp", p, {}, 404, R"({"error":"no such file"})"},
      {"DELETE", "/storage/file?path=mp&dir=256", p, {}, 400, bad_dir},
      {"DELETE", "/storage/file?path=mp/ten.bin&dir=1", p, {}, 200, R"({"deleted":0,"freed":0,"ok":true})"},
      {"DELETE", "/storage/file?path=nothing&dir=1", p, {}, 200, R"({"deleted":0,"freed":0,"ok":true})"},
      {"PUT", "/storage/file?path=.uploads/x", p, {}, 400, R"({"error":"'.uploads' is a reserved name"})"},
      // A path that ends in "/" names a folder: no file takes its name.
      {"PUT", "/storage/file?path=hx/", "", {}, 401, R"({"error":"missing bearer token"})"},
      {"PUT", "/storage/file?path=hx/", p, {}, 400, R"({"error":"a path that ends in \"/\" names a folder, not a file"})"},
      {"PUT", "/storage/file?path=docs%2Fhx%2F%20", p, {}, 400,
       R"({"error":"a path that ends in \"/\" names a folder, not a file"})"},
      {"GET", "/storage/file?path=hx", p, {}, 404, R"({"error":"no such file"})"},
      {"PUT", "/storage/file?path=.send/" + std::string(32, 'a') + "/x/", p, {}, 400,
       R"({"error":"a path that ends in \"/\" names a folder, not a file"})"},
      {"POST", "/storage/upload/init", p, R"({"path": "hx/", "size": 10})", 400,
       R"({"error":"a path that ends in \"/\" names a folder, not a file"})"},
      {"POST", "/storage/upload/init", p, R"({"path": "a", "size": 0})", 400, R"({"error":"size must be > 0"})"},
      {"POST", "/storage/upload/init", p, R"({"path": "a"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `size` at line 1 column 13"},
      {"POST", "/storage/upload/init", p, R"({"path": "a", "size": "5"})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"5\", expected u64 at "
       "line 1 column 25"},
      {"POST", "/storage/upload/init", p, R"({"path": "a", "path": "b", "size": 1})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `path` at line 1 column 20"},
      {"PUT", "/storage/upload/part?id=x&n=4294967296", p, {}, 400,
       "Failed to deserialize query string: invalid value for `n`"},
      {"PUT", "/storage/upload/part?n=0", p, {}, 400, "Failed to deserialize query string: missing field `id`"},
      {"PUT", "/storage/upload/part?id=nope&n=0", p, {}, 404, R"x({"error":"no such upload (init first)"})x"},
      {"GET", "/storage/upload/status?id=nope", p, {}, 404, R"({"error":"no such upload"})"},
      {"POST", "/storage/upload/complete", p, R"({"uploadId": "nope"})", 404, R"({"error":"no such upload"})"},
      {"POST", "/storage/upload/abort", p, R"({"uploadId": "nope"})", 200, R"({"ok":true})"},
      {"POST", "/storage/mkdir", p, R"({"path": "a//b"})", 400, R"({"error":"invalid path component"})"},
      {"POST", "/storage/mkdir", p, R"({"path": "/"})", 400, R"({"error":"empty path"})"},
      {"POST", "/storage/mkdir", p, R"({"path": ".uploads/x"})", 400, R"({"error":"'.uploads' is a reserved name"})"},
      {"POST", "/storage/rename", p, R"({"from": "mp/ten.bin", "to": "/mp/ten.bin/"})", 400,
       R"({"error":"source and destination are the same"})"},
      {"POST", "/storage/rename", p, R"({"from": "mp", "to": "mp/old"})", 400,
       R"({"error":"cannot move a folder into itself"})"},
      {"POST", "/storage/rename", p, R"({"from": ".uploads", "to": ".send"})", 400,
       R"({"error":"'.uploads' is a reserved name"})"},
      {"POST", "/storage/rename", p, R"({"from": "mp", "to": "mp2"})", 404, R"({"error":"no such file"})"},
      {"POST", "/storage/move", p, R"({"from": "mp/ten.bin", "to": "x", "dir": true})", 404,
       R"x({"error":"no such folder (or it is empty)"})x"},
      {"POST", "/storage/copy", p, R"({"from": "mp", "to": "mp/in"})", 400,
       R"({"error":"cannot move a folder into itself"})"},
      {"POST", "/storage/copy", p, R"({"from": "a", "to": "b", "overwrite": "yes"})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"yes\", expected a boolean "
       "at line 1 column 43"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because one target holds a path of 1025.
    SCOPED_TRACE(std::string(c.method) + " " + c.target.substr(0, 80));
    Api::Opts o;
    o.json = c.json;
    Http r = api().call(c.method, c.target, c.token, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  Http bad_token = api().get("/storage/status", "abc.def.ghi");
  EXPECT_EQ(bad_token.status, 401);
  // Only the start is fixed; the rest of the text says what was wrong with the token.
  EXPECT_EQ(bad_token.body.rfind(R"({"error":"invalid token: )", 0), 0u) << bad_token.body;

  // Declared sizes: x-zorva-size first, then Content-Length; a body must
  // match its declaration.
  struct SizeCase {
    std::vector<std::string> headers;
    std::string data;
    int status;
    std::string body;
  };
  // "+12" with spaces around it is read as 12. "-1" is no size, so the Content-Length of 7 counts
  // instead. Chunked encoding sends no Content-Length, which leaves nothing to go by and gives
  // 411.
  const std::vector<SizeCase> sizes = {
      {{"X-Zorva-Size:  +12 "}, std::string(12, 's'), 200, R"({"ok":true,"size":12})"},
      {{"X-Zorva-Size: -1"}, std::string(7, 's'), 200, R"({"ok":true,"size":7})"},
      {{"X-Zorva-Size: 5"}, std::string(6, 's'), 400, R"({"error":"body exceeds the declared size"})"},
      {{"X-Zorva-Size: 10"}, std::string(6, 's'), 400, R"({"error":"body shorter than the declared size"})"},
      {{"Transfer-Encoding: chunked"}, std::string(6, 's'), 411,
       R"({"error":"Content-Length or X-Zorva-Size is required"})"},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.headers[0]);
    // All cases use the same path, so a refused body would have to leave the file accepted before
    // it alone.
    Http r = api().put("/storage/file?path=sized.bin", p, c.data, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  Http declared = api().put("/storage/upload/part?id=nope&n=0", p, "12345", {"X-Zorva-Size: 5"});
  // The raw string needs the delimiter x because the text itself contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(declared.body, R"x({"error":"no such upload (init first)"})x");
  Http init = api().post("/storage/upload/init", p, R"({"path": "parts.bin", "size": 10000000})");
  const std::string id = init.parsed()["uploadId"];
  // The curl call declares 5 bytes by its Content-Length, and that is compared with the part's
  // size before the body matters.
  EXPECT_EQ(api().put("/storage/upload/part?id=" + id + "&n=0", p, "12345").body,
            R"({"error":"part 0 declares 5 bytes, expected 4194304"})");
  EXPECT_EQ(api().put("/storage/upload/part?id=" + id + "&n=3", p, "12345").body,
            R"({"error":"part index out of range"})");
  // The last part is 10,000,000 - 2 x 4,194,304 = 1,611,392 bytes. This body is one byte longer
  // and declares nothing, so the excess can only be noticed while reading.
  EXPECT_EQ(api().put("/storage/upload/part?id=" + id + "&n=2", p, std::string(1611393, 'p'),
                      {"Transfer-Encoding: chunked"})
                .body,
            R"({"error":"part exceeds the part size"})");
  // A size header that cannot be read counts as no declaration. The shortfall is found at the end
  // of the body, hence "is 5 bytes" here and "declares 5 bytes" above.
  EXPECT_EQ(api().put("/storage/upload/part?id=" + id + "&n=2", p, "12345",
                      {"X-Zorva-Size: bad", "Transfer-Encoding: chunked"})
                .body,
            R"({"error":"part 2 is 5 bytes, expected 1611392"})");
  EXPECT_EQ(api().post("/storage/upload/complete", p, "{\"uploadId\":\"" + id + "\"}").body,
            R"({"error":"part 0 was never uploaded"})");
  // Completing with a part missing ends the upload as well: its id is unknown afterwards, so a
  // client has to start again and not just send the missing part.
  EXPECT_EQ(api().get("/storage/upload/status?id=" + id, p).body, R"({"error":"no such upload"})");
}

// The scenarios run in this order because each builds on what the one before left, above all
// mp/ten.bin. A failed ASSERT leaves only its own scenario; the next ones still run, so the first
// failure in the output is the one to look at.
TEST_P(CloudFiles, AsItsUsersMeetIt) {
  {
    SCOPED_TRACE("files");
    files_as_a_new_user();
  }
  {
    SCOPED_TRACE("multipart");
    multipart_routes();
  }
  {
    SCOPED_TRACE("folders, moves and copies");
    folders_moves_and_copies();
  }
  {
    SCOPED_TRACE("names taken by the other kind");
    names_taken();
  }
  // Runs on the local folder only, so the refusal texts and the exact quota are not checked
  // against s3rver.
  if (!GetParam().s3) {
    SCOPED_TRACE("plans, quota and refusals");
    plans_quota_and_refusals();
  }
}

// The lambda makes the backend's name the last part of the test's name, for filters and output.
// googletest takes no spaces or dashes there, so Backend::name has to be made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Backends, CloudFiles, ::testing::Values(Backend{"LocalFolder", false}, Backend{"S3rver", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::test
