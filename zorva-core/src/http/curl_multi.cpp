#include <zorva/core/curl_multi.hpp>
#include <zorva/core/service_url.hpp>

#include <curl/curl.h>
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>

namespace zorva::core {

namespace {

using WireCount = std::atomic<std::uint64_t>;

// The body bytes moved per server, for every driver of the program. A
// transfer takes its server's counter at its start; the callbacks add to it
// without a lock.
struct WireCounts {
  std::mutex m;
  std::map<std::string, std::shared_ptr<WireCount>, std::less<>> by_server;
};

WireCounts& wire_counts() {
  static WireCounts counts;
  return counts;
}

std::shared_ptr<WireCount> wire_counter(std::string server) {
  WireCounts& w = wire_counts();
  std::lock_guard lk(w.m);
  auto& slot = w.by_server[std::move(server)];
  if (!slot) slot = std::make_shared<WireCount>(0);
  return slot;
}

constexpr std::size_t kPauseAbove = 1 << 20;
constexpr std::size_t kChunkMax = 256 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string_view version_text(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case CURL_HTTP_VERSION_3: return "HTTP/3 (QUIC)";
    default: return "HTTP/1.1";
  }
}

}  // namespace

std::uint64_t wire_bytes(std::string_view server) {
  WireCounts& w = wire_counts();
  std::lock_guard lk(w.m);
  const auto it = w.by_server.find(server);
  return it == w.by_server.end() ? 0 : it->second->load();
}

const std::string* CurlHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

// The TCP sockets a driver's connections use (its thread only): opened and
// closed through it, so that a request can find the socket it runs on.
struct DriverSockets {
  std::set<curl_socket_t> open;

  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* a) {
    const curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd != CURL_SOCKET_BAD && purpose == CURLSOCKTYPE_IPCXN) static_cast<DriverSockets*>(self)->open.insert(fd);
    return fd;
  }
  static int on_close(void* self, curl_socket_t fd) {
    static_cast<DriverSockets*>(self)->open.erase(fd);
    return ::close(fd);
  }
  // The open socket between these ends, if any.
  curl_socket_t find(const char* peer_ip, int peer_port, int local_port) const {
    for (const curl_socket_t fd : open) {
      sockaddr_storage mine{}, theirs{};
      socklen_t n = sizeof mine, k = sizeof theirs;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &n) != 0 ||
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &k) != 0)
        continue;
      if (port_of(mine) != local_port || port_of(theirs) != peer_port) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const void* host = theirs.ss_family == AF_INET6
                             ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&theirs)->sin6_addr)
                             : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&theirs)->sin_addr);
      if (::inet_ntop(theirs.ss_family, host, text, sizeof text) && std::strcmp(text, peer_ip) == 0) return fd;
    }
    return CURL_SOCKET_BAD;
  }
  static int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    return -1;
  }
};

struct CurlTransfer {
  CURL* easy = nullptr;
  curl_slist* slist = nullptr;
  CurlCall call;
  std::size_t sent = 0;
  bool streaming = false;
  std::shared_ptr<WireCount> wire;  // the server's count of body bytes moved
  // What this request added to its transfer's bytes in flight (driver
  // thread only).
  std::uint64_t in_flight = 0;
  // A request body counted into the transfer's bytes in flight as its
  // connection's peer acknowledges it, over a connection of its own
  // (HTTP/1.1) whose socket is known: what libcurl took of it, and what of
  // that has left the socket's send queue (driver thread only). Bytes that
  // only wait in a send buffer have not moved. Without its socket, a body
  // counts as libcurl takes it.
  bool by_socket = false;  // the request may count so
  const DriverSockets* sockets = nullptr;
  curl_socket_t socket = CURL_SOCKET_BAD;  // found as the request starts
  std::uint64_t handed = 0;
  std::uint64_t acked = 0;
  bool uploads = false;  // the request has a body (its reply's bytes do not count)
  char error[CURL_ERROR_SIZE] = {};

  std::mutex m;
  CurlReply reply;
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  bool paused = false;
  bool headers_done = false;
  bool body_started = false;
  bool done = false;
  bool cancelled = false;
  CurlEnd end = CurlEnd::Done;
  std::string failure;
  std::string curl_message;
  NetFailure net = NetFailure::None;
  std::string_view version;
  std::optional<std::uint64_t> over_limit;  // the reply body passed this limit
  std::optional<std::string> sink_error;
  std::optional<std::string> reader_error;
  rt::Watch<std::uint64_t> events;

  void bump() {
    events.modify([](std::uint64_t& v) { ++v; });
  }
  bool is_done() {
    std::lock_guard lk(m);
    return done;
  }
  // Ends the transfer (driver thread only, after removal from the multi).
  void finish(CurlEnd how, std::string why) {
    bool taken = false;
    {
      std::lock_guard lk(m);
      if (done) return;
      // The server took the request: a 2xx reply that came to its end, or
      // whose head came for a streamed reply that its reader let go.
      const bool ok = reply.status >= 200 && reply.status <= 299;
      taken = ok && (how == CurlEnd::Done || (streaming && headers_done && how == CurlEnd::Cancelled));
      done = true;
      end = how;
      failure = std::move(why);
      headers_done = true;
    }
    // A server that took the request had every byte of its body.
    if (taken && handed > acked) add_in_flight(handed - std::exchange(acked, handed));
    if (easy) curl_easy_cleanup(std::exchange(easy, nullptr));
    if (slist) curl_slist_free_all(std::exchange(slist, nullptr));
    if (call.feed) call.feed->close();
    if (call.in_flight && in_flight > 0 && !taken) call.in_flight->refuse(std::exchange(in_flight, 0));
    bump();
  }
  // The body bytes the connection's peer has acknowledged so far join the
  // bytes in flight (driver thread, while the transfer runs): what libcurl
  // took less what still waits in the socket's send queue (the request's
  // head and the encryption's few extra bytes in it make this count low,
  // never high).
  void count_acknowledged() {
    if (socket == CURL_SOCKET_BAD || !easy || acked >= handed) return;
    int queued_bytes = 0;
    if (::ioctl(socket, SIOCOUTQ, &queued_bytes) != 0 || queued_bytes < 0) return;
    const auto waiting = static_cast<std::uint64_t>(queued_bytes);
    const std::uint64_t left = handed > waiting ? handed - waiting : 0;
    if (left > acked) add_in_flight(left - std::exchange(acked, left));
  }
  void add_in_flight(std::size_t n) {
    if (!call.in_flight || n == 0) return;
    call.in_flight->add(n);
    in_flight += n;
  }
  ~CurlTransfer() {
    if (easy) curl_easy_cleanup(easy);
    if (slist) curl_slist_free_all(slist);
  }

  // What the easy handle knows of the reply once it ended (driver thread).
  void settle_head() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t len = -1;
    const bool declared = curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0;
    long v = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &v);
    std::lock_guard lk(m);
    if (status != 0) {
      reply.status = status;
      version = version_text(v);
    }
    if (declared) reply.content_length = static_cast<std::uint64_t>(len);
  }

  // How a transfer that libcurl reports done ended, and why.
  std::pair<CurlEnd, std::string> verdict(CURLcode rc) {
    if (rc == CURLE_OK) return {CurlEnd::Done, {}};
    std::lock_guard lk(m);
    curl_message = curl_easy_strerror(rc);
    if (rc == CURLE_WRITE_ERROR && over_limit)
      return {CurlEnd::OverLimit, "reply body over " + std::to_string(*over_limit) + " bytes"};
    if (sink_error) return {CurlEnd::Sink, *sink_error};
    // A body that failed names its own cause.
    if (rc == CURLE_ABORTED_BY_CALLBACK && call.feed)
      if (auto e = call.feed->error()) return {CurlEnd::Body, *e};
    if (reader_error) return {CurlEnd::Body, *reader_error};
    net = net_failure_of_curl(rc);
    return {CurlEnd::Transport, error[0] ? std::string(error) : curl_message};
  }

  static size_t on_header(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<CurlTransfer*>(user);
    std::string_view line(p, size * n);
    bool notify = false;
    {
      std::lock_guard lk(t->m);
      if (line.substr(0, 5) == "HTTP/") {
        // A new response head (after an interim 1xx one).
        t->reply.headers.clear();
        auto sp = line.find(' ');
        t->reply.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
      } else if (trim(line).empty()) {
        if (t->reply.status >= 200 && !t->headers_done) {
          t->headers_done = true;
          notify = true;
        }
      } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->reply.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
      }
    }
    if (notify) t->bump();
    return size * n;
  }

  // The declared length, once, as the body starts.
  void note_body_start() {
    if (body_started) return;
    body_started = true;
    curl_off_t len = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
      reply.content_length = static_cast<std::uint64_t>(len);
  }

  // Whole replies: a hostile or broken server cannot make a reply of any
  // size be held.
  size_t keep(const char* p, std::size_t len) {
    std::uint64_t limit = call.max_reply;
    if (reply.status >= 300 && (limit == 0 || limit > call.max_error_reply)) limit = call.max_error_reply;
    if (limit != 0 && reply.body.size() + len > limit) {
      over_limit = limit;
      return 0;  // libcurl ends the transfer with a write error
    }
    reply.body.append(p, len);
    return len;
  }

  static size_t on_write(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<CurlTransfer*>(user);
    const std::size_t len = size * n;
    bool whole_ok = false;
    const std::size_t taken = take(t, p, len, whole_ok);
    if (taken == len && len > 0) {
      t->wire->fetch_add(len, std::memory_order_relaxed);
      if (whole_ok && !t->uploads) t->add_in_flight(len);
    }
    return taken;
  }

  // The reply's bytes: kept, given to the sink or queued for the stream.
  // `whole_ok`: whether they belong to a whole (not streamed) 2xx reply.
  static size_t take(CurlTransfer* t, char* p, std::size_t len, bool& whole_ok) {
    std::unique_lock lk(t->m);
    t->note_body_start();
    if (!t->streaming) {
      const long st = t->reply.status;
      whole_ok = st >= 200 && st <= 299;
      if (!(t->call.sink && whole_ok)) return t->keep(p, len);
      // The sink may do blocking work (or drop the last reference to the
      // driver): no lock is held while it runs.
      lk.unlock();
      auto r = t->call.sink(t->reply, std::string_view(p, len));
      if (r) return len;
      lk.lock();
      t->sink_error = r.error().text;
      return 0;
    }
    if (t->queued >= kPauseAbove) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->chunks.emplace_back(p, len);
    t->queued += len;
    t->headers_done = true;
    lk.unlock();
    t->bump();
    return len;
  }

  static size_t on_read(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<CurlTransfer*>(user);
    const std::size_t given = give(t, p, size * n);
    if (given != CURL_READFUNC_ABORT && given != CURL_READFUNC_PAUSE) {
      t->wire->fetch_add(given, std::memory_order_relaxed);
      if (t->socket != CURL_SOCKET_BAD) {
        t->handed += given;
      } else {
        t->add_in_flight(given);
      }
    }
    return given;
  }

  // The request body's next bytes: from the feed, the reader or the text.
  static size_t give(CurlTransfer* t, char* p, std::size_t max) {
    if (t->call.feed) return t->call.feed->read(p, max);
    if (t->call.reader) {
      auto r = t->call.reader(p, max);
      if (r) return *r;
      std::lock_guard lk(t->m);
      t->reader_error = r.error().text;
      return CURL_READFUNC_ABORT;
    }
    const std::string& body = t->call.body;
    std::size_t len = std::min(max, body.size() - t->sent);
    std::memcpy(p, body.data() + t->sent, len);
    t->sent += len;
    return len;
  }

  // The request starts on its connection: the socket its body counts by.
  static int on_prereq(void* user, char* peer_ip, char*, int peer_port, int local_port) {
    auto* t = static_cast<CurlTransfer*>(user);
    if (t->by_socket && t->sockets && peer_ip) t->socket = t->sockets->find(peer_ip, peer_port, local_port);
    return CURL_PREREQFUNC_OK;
  }
  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<CurlTransfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > t->call.body.size())
      return CURL_SEEKFUNC_FAIL;
    // The bytes after the offset go again: they count once.
    const auto at = static_cast<std::uint64_t>(offset);
    // What of the body has counted so far: what the peer acknowledged, or,
    // without the socket, what libcurl took.
    std::uint64_t counted = t->sent;
    if (t->socket != CURL_SOCKET_BAD) {
      counted = t->acked;
      t->handed = std::min(t->handed, at);
      t->acked = std::min(t->acked, at);
    }
    if (t->call.in_flight && counted > at) {
      const std::uint64_t back = std::min(t->in_flight, counted - at);
      t->call.in_flight->refuse(back);
      t->in_flight -= back;
    }
    t->sent = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

// ---------------------------------------------------------------- the body feed

rt::Awaitable<bool> BodyFeed::push(std::string piece) {
  // Named first: GCC 12 frees an aggregate temporary of a co_await operand
  // that was moved into the awaited call.
  Piece p{std::move(piece), std::nullopt};
  bool ok = co_await pieces_.send(std::move(p));
  notify();
  co_return ok;
}

void BodyFeed::fail(std::string text) {
  (void)pieces_.try_send(Piece{std::string(), std::move(text)});
  notify();
}

void BodyFeed::finish() {
  pieces_.close();
  notify();
}

void BodyFeed::set_wake(std::function<void()> wake) {
  std::lock_guard lk(m_);
  wake_ = std::move(wake);
}

void BodyFeed::notify() {
  std::function<void()> wake;
  {
    std::lock_guard lk(m_);
    if (!paused_) return;
    paused_ = false;
    wake = wake_;
  }
  if (wake) wake();
}

std::optional<std::string> BodyFeed::error() const {
  std::lock_guard lk(m_);
  return error_;
}

std::size_t BodyFeed::read(char* p, std::size_t max) {
  std::lock_guard lk(m_);
  std::size_t n = 0;
  while (n < max) {
    if (at_ < current_.size()) {
      std::size_t k = std::min(max - n, current_.size() - at_);
      std::memcpy(p + n, current_.data() + at_, k);
      at_ += k;
      n += k;
      continue;
    }
    // Closed is read before the queue: a piece pushed just before the close
    // is still taken; an empty queue that was open pauses, and the push or
    // close that follows wakes the transfer (both notify under this lock).
    const bool closed = pieces_.closed();
    auto piece = pieces_.try_recv();
    if (!piece) {
      if (n > 0 || closed) break;
      paused_ = true;
      return CURL_READFUNC_PAUSE;
    }
    if (piece->error) {
      error_ = std::move(piece->error);
      return CURL_READFUNC_ABORT;
    }
    current_ = std::move(piece->bytes);
    at_ = 0;
  }
  sent_ += n;
  return n;
}

// ---------------------------------------------------------------- the stream

CurlStream::CurlStream(std::shared_ptr<CurlMulti> multi, std::shared_ptr<CurlTransfer> t)
    : multi_(std::move(multi)), t_(std::move(t)) {}

CurlStream::~CurlStream() {
  if (!t_->is_done()) multi_->cancel(t_);
}

rt::Awaitable<Result<std::optional<std::string>>> CurlStream::next() {
  std::uint64_t seen = 0;
  for (;;) {
    bool resume = false;
    {
      std::lock_guard lk(t_->m);
      if (!t_->chunks.empty()) {
        std::string out = std::move(t_->chunks.front());
        t_->chunks.pop_front();
        while (!t_->chunks.empty() && out.size() + t_->chunks.front().size() <= kChunkMax) {
          out += t_->chunks.front();
          t_->chunks.pop_front();
        }
        t_->queued -= out.size();
        if (t_->paused && t_->queued < kPauseAbove) {
          t_->paused = false;
          resume = true;
        }
        if (resume) multi_->resume(t_);
        co_return std::optional<std::string>(std::move(out));
      }
      if (t_->done) {
        if (t_->end != CurlEnd::Done) co_return fail(t_->failure, net_failure_code(t_->net));
        co_return std::optional<std::string>();
      }
    }
    co_await t_->events.changed(seen);
  }
}

// ---------------------------------------------------------------- the driver

// What the driver's thread uses; shared with it, so that a driver dropped on
// its own thread leaves the thread to end by itself instead of joining itself.
struct CurlMulti::Core {
  CURLM* multi = nullptr;
  DriverSockets sockets;
  std::string closed_text;
  std::mutex m;
  bool stop = false;
  bool abandon = false;  // at the stop, end the requests still running
  struct Command {
    enum Kind { Add, Resume, Cancel } kind;
    std::shared_ptr<CurlTransfer> t;
  };
  std::vector<Command> commands;

  void post(Command::Kind kind, std::shared_ptr<CurlTransfer> t) {
    {
      std::lock_guard lk(m);
      commands.push_back({kind, std::move(t)});
    }
    curl_multi_wakeup(multi);
  }
  static void loop(const std::shared_ptr<Core>& core);
};

void CurlMulti::Core::loop(const std::shared_ptr<Core>& core) {
  CURLM* multi = core->multi;
  std::map<CURL*, std::shared_ptr<CurlTransfer>> live;
  auto drop = [&](const std::shared_ptr<CurlTransfer>& t, CurlEnd how, std::string why) {
    if (t->easy && live.erase(t->easy)) curl_multi_remove_handle(multi, t->easy);
    t->finish(how, std::move(why));
  };
  constexpr std::chrono::milliseconds kAckCountEvery{50};
  std::chrono::steady_clock::time_point next_ack_count{};
  for (;;) {
    std::vector<Command> cmds;
    bool stopping = false, abandon = false;
    {
      std::lock_guard lk(core->m);
      cmds.swap(core->commands);
      stopping = core->stop;
      abandon = core->abandon;
    }
    if (stopping && abandon) {
      for (auto& c : cmds) c.t->finish(CurlEnd::Closed, core->closed_text);
      break;
    }
    for (auto& c : cmds) {
      switch (c.kind) {
        case Command::Add: {
          bool cancelled;
          {
            std::lock_guard lk(c.t->m);
            cancelled = c.t->cancelled;
          }
          if (cancelled || !c.t->easy) {
            c.t->finish(CurlEnd::Cancelled, "cancelled");
          } else if (curl_multi_add_handle(multi, c.t->easy) != CURLM_OK) {
            c.t->finish(CurlEnd::Setup, "libcurl: cannot start the transfer");
          } else {
            live[c.t->easy] = c.t;
          }
          break;
        }
        case Command::Resume:
          if (c.t->easy && live.count(c.t->easy)) curl_easy_pause(c.t->easy, CURLPAUSE_CONT);
          break;
        case Command::Cancel:
          if (c.t->easy && live.count(c.t->easy)) drop(c.t, CurlEnd::Cancelled, "cancelled");
          break;
      }
    }
    if (stopping && live.empty()) break;
    int running = 0;
    curl_multi_perform(multi, &running);
    // What the peers acknowledged feeds the rows, read a few times a second
    // (a syscall a transfer), not on every wake of a busy upload.
    if (const auto now = std::chrono::steady_clock::now(); now >= next_ack_count) {
      for (auto& [easy, t] : live) t->count_acknowledged();
      next_ack_count = now + kAckCountEvery;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = live.find(msg->easy_handle);
      if (it == live.end()) continue;
      auto t = it->second;
      const CURLcode rc = msg->data.result;
      t->settle_head();
      auto [how, why] = t->verdict(rc);
      drop(t, how, std::move(why));
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (auto& [easy, t] : std::map<CURL*, std::shared_ptr<CurlTransfer>>(live))
    drop(t, CurlEnd::Closed, core->closed_text);
  curl_multi_cleanup(multi);
}

Result<std::shared_ptr<CurlMulti>> CurlMulti::create(Options options) {
  if (auto c = build_http_client(); !c) return fail("libcurl: " + c.error().text);
  std::shared_ptr<CurlMulti> m(new CurlMulti());
  m->core_ = std::make_shared<Core>();
  m->core_->closed_text = std::move(options.closed_text);
  m->core_->multi = curl_multi_init();
  if (!m->core_->multi) return fail("libcurl: cannot create a multi handle");
  curl_multi_setopt(m->core_->multi, CURLMOPT_PIPELINING, options.multiplex ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
  m->thread_ = std::thread([core = m->core_] { Core::loop(core); });
  return m;
}

CurlMulti::~CurlMulti() {
  if (!core_) return;
  const bool own_thread = thread_.get_id() == std::this_thread::get_id();
  {
    std::lock_guard lk(core_->m);
    core_->stop = true;
    core_->abandon = !own_thread;
  }
  curl_multi_wakeup(core_->multi);
  if (own_thread)
    thread_.detach();
  else if (thread_.joinable())
    thread_.join();
}

Result<std::shared_ptr<CurlTransfer>> CurlMulti::start(CurlCall call, bool streaming) {
  auto t = std::make_shared<CurlTransfer>();
  t->call = std::move(call);
  t->streaming = streaming;
  t->wire = wire_counter(server_label(t->call.url));
  t->easy = curl_easy_init();
  if (!t->easy) return fail("libcurl: cannot create a transfer handle");
  CURL* c = t->easy;
  CurlCall& k = t->call;
  const std::string& method = k.method;
  const bool has_body = k.feed || k.reader || method == "PUT" || method == "POST" || method == "PATCH";
  t->uploads = has_body;
  // One request per connection (HTTP/1.1): its socket's send queue is its
  // own, and tells what of its body has moved.
  t->by_socket = k.in_flight && has_body && !k.http2;
  t->sockets = &core_->sockets;
  HttpClient client(k.settings);
  if (auto st = client.configure(c, has_body); !st) return fail(st.error().text);
  curl_easy_setopt(c, CURLOPT_URL, k.url.c_str());
  // The option reads a long; the CURL_HTTP_VERSION_* names are an int enum.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   static_cast<long>(k.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
  // Every connection's socket is known to the driver (see DriverSockets).
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &DriverSockets::on_open);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &core_->sockets);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &DriverSockets::on_close);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &core_->sockets);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &CurlTransfer::on_prereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, t.get());
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlTransfer::on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(c, CURLOPT_PRIVATE, t.get());
  if (!k.local_address.empty()) {
    k.local_address.insert(0, "host!");
    curl_easy_setopt(c, CURLOPT_INTERFACE, k.local_address.c_str());
  }
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    const std::uint64_t length = k.feed ? k.feed->length() : k.reader ? k.reader_size : k.body.size();
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &CurlTransfer::on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, t.get());
    if (k.feed) {
      // A paused read is resumed from the driver thread.
      k.feed->set_wake([weak_multi = weak_from_this(), weak = std::weak_ptr<CurlTransfer>(t)] {
        auto m = weak_multi.lock();
        auto tr = weak.lock();
        if (m && tr) m->resume(tr);
      });
    } else if (!k.reader) {
      curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &CurlTransfer::on_seek);
      curl_easy_setopt(c, CURLOPT_SEEKDATA, t.get());
    }
    if (method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // No "Expect: 100-continue" round trip, and no body type libcurl makes up.
  t->slist = curl_slist_append(t->slist, "Expect:");
  bool typed = false;
  for (const auto& h : k.headers) typed = typed || lower(h.first) == "content-type";
  if (!typed) t->slist = curl_slist_append(t->slist, "Content-Type:");
  for (const auto& [n, v] : k.headers) t->slist = curl_slist_append(t->slist, (n + ": " + v).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->slist);
  core_->post(Core::Command::Add, t);
  return t;
}

void CurlMulti::resume(const std::shared_ptr<CurlTransfer>& t) { core_->post(Core::Command::Resume, t); }

void CurlMulti::cancel(const std::shared_ptr<CurlTransfer>& t) {
  {
    std::lock_guard lk(t->m);
    t->cancelled = true;
  }
  core_->post(Core::Command::Cancel, t);
}

rt::Awaitable<std::shared_ptr<CurlTransfer>> CurlMulti::run_to_end(CurlCall call) {
  auto started = start(std::move(call), false);
  if (!started) {
    auto t = std::make_shared<CurlTransfer>();
    t->done = true;
    t->end = CurlEnd::Setup;
    t->failure = started.error().text;
    co_return t;
  }
  auto t = *started;
  // An abandoned caller ends its transfer.
  struct Guard {
    std::shared_ptr<CurlMulti> m;
    std::shared_ptr<CurlTransfer> t;
    ~Guard() {
      if (!t->is_done()) m->cancel(t);
    }
  } guard{shared_from_this(), t};
  std::uint64_t seen = 0;
  while (!t->is_done()) co_await t->events.changed(seen);
  co_return t;
}

rt::Awaitable<CurlOutcome> CurlMulti::run(CurlCall call) {
  auto t = co_await run_to_end(std::move(call));
  std::lock_guard lk(t->m);
  CurlOutcome out;
  out.end = t->end;
  out.error = std::move(t->failure);
  out.curl_message = std::move(t->curl_message);
  out.net = t->net;
  out.over_limit = t->over_limit;
  out.reply = std::move(t->reply);
  out.version = t->version;
  co_return out;
}

rt::Awaitable<Result<CurlReply>> CurlMulti::perform(CurlCall call) {
  auto out = co_await run(std::move(call));
  if (!out.ok()) co_return fail(std::move(out.error), net_failure_code(out.net));
  co_return std::move(out.reply);
}

rt::Awaitable<Result<std::pair<CurlReply, std::unique_ptr<CurlStream>>>> CurlMulti::open(CurlCall call) {
  auto t = start(std::move(call), true);
  if (!t) co_return fail(t.error().text);
  auto tr = *t;
  auto stream = std::make_unique<CurlStream>(shared_from_this(), tr);
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::lock_guard lk(tr->m);
      if (tr->done && tr->end != CurlEnd::Done) co_return fail(tr->failure, net_failure_code(tr->net));
      if (tr->headers_done || tr->done) {
        CurlReply head;
        head.status = tr->reply.status;
        head.headers = tr->reply.headers;
        head.content_length = tr->reply.content_length;
        co_return std::pair{std::move(head), std::move(stream)};
      }
    }
    co_await tr->events.changed(seen);
  }
}

}  // namespace zorva::core
