/*
 * Runs HTTP transfers for coroutines on one driver thread per CurlMulti. Callers build a Transfer
 * in start() and hand it over through a locked command queue; resume and cancel take the same
 * path, and a wakeup gets the thread out of its poll. libcurl's callbacks fill the Transfer under
 * its own mutex and bump its event counter, on which perform(), open() and ReplyStream::next()
 * wait. Whole replies can be capped in size, streamed ones are paused while the reader lags, and
 * BodyFeed pauses the sending side while it has no bytes ready.
 */
#include "http/curl_multi.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

#include <zorva/core/rt.hpp>

namespace zorva::s3 {

namespace {
// The mark is tested before a piece is taken, so the queue can pass it by one piece: at 1 MiB less
// one byte, a 16 KiB piece still goes in.
constexpr std::size_t kPauseAbove = 1 << 20;
constexpr std::size_t kChunkMax = 256 * 1024;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result points into the argument and must not outlive it. CR and LF are cut at the end only,
// which turns the bare line end that closes a header block into an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}
}  // namespace

// The names were stored in lower case by on_header and the comparison is exact, so the argument
// must be lower case too. With duplicates the first one wins. The pointer lasts as long as the
// header list is left unchanged.
const std::string* HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* slist = nullptr;
  HttpCall call;
  // Bytes of call.body already handed to libcurl; on_seek moves it back when the body has to be
  // sent again.
  std::size_t sent = 0;
  bool streaming = false;
  char error[CURL_ERROR_SIZE] = {};

  // Guards the fields from here to failure, which the driver thread and the waiting coroutines
  // share. The fields above are set up in start() before the Add command is queued.
  std::mutex m;
  HttpReply reply;
  std::deque<std::string> chunks;
  // The sum of the sizes in chunks; next() and on_write must change both together, or pausing goes
  // wrong.
  std::size_t queued = 0;
  bool paused = false;
  bool headers_done = false;
  bool done = false;
  bool cancelled = false;
  std::optional<std::uint64_t> over_limit;  // the reply body passed this limit
  std::optional<std::string> failure;
  rt::Watch<std::uint64_t> events;

  // Called after the state has changed and m is released, so a woken waiter finds the new state
  // and does not run into the lock.
  void bump() {
    events.modify([](std::uint64_t& v) { ++v; });
  }
  bool is_done() {
    std::lock_guard lk(m);
    return done;
  }
  // Ends the transfer (driver thread only, after removal from the multi).
  void finish(std::optional<std::string> why) {
    {
      std::lock_guard lk(m);
      // The first outcome stands; a later call neither replaces the failure nor frees anything
      // twice.
      if (done) return;
      done = true;
      failure = std::move(why);
      // Set on failure as well, so that nobody goes on waiting for a head that will not come.
      headers_done = true;
    }
    // The handle goes before the header list, because libcurl does not copy the list it was given.
    if (easy) curl_easy_cleanup(std::exchange(easy, nullptr));
    if (slist) curl_slist_free_all(std::exchange(slist, nullptr));
    if (call.feed) call.feed->close();
    bump();
  }
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (slist) curl_slist_free_all(slist);
  }

  static size_t on_header(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(p, size * n);
    bool notify = false;
    {
      std::lock_guard lk(t->m);
      if (line.substr(0, 5) == "HTTP/") {
        // A new response head (after an interim 1xx one).
        t->reply.headers.clear();
        auto sp = line.find(' ');
        // For "HTTP/1.1 204 No Content" the space is at 8 and the three characters from 9 on give
        // 204. A status line without a space gives 0.
        t->reply.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
      } else if (trim(line).empty()) {
        // The blank line after an interim 1xx head does not count, so open() wakes up to the final
        // status.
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

  static size_t on_write(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    {
      std::lock_guard lk(t->m);
      if (!t->streaming) {
        // A hostile or broken server cannot make a reply of any size be held.
        std::uint64_t limit = t->call.max_reply;
        if (t->reply.status >= 300 && (limit == 0 || limit > kMaxErrorBody)) limit = kMaxErrorBody;
        // With a limit of 1000 and 900 bytes held, a piece of 200 is refused whole. Returning 0
        // shows up in run() as a write error, and over_limit tells it apart from other write
        // errors.
        if (limit != 0 && t->reply.body.size() + len > limit) {
          t->over_limit = limit;
          return 0;  // libcurl ends the transfer with a write error
        }
        t->reply.body.append(p, len);
        return len;
      }
      if (t->queued >= kPauseAbove) {
        t->paused = true;
        // Nothing is lost: libcurl keeps the piece and delivers it again once the transfer is
        // resumed.
        return CURL_WRITEFUNC_PAUSE;
      }
      t->chunks.emplace_back(p, len);
      t->queued += len;
      t->headers_done = true;
    }
    t->bump();
    return len;
  }

  static size_t on_read(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->call.feed) return t->call.feed->read(p, size * n);
    // Comes to 0 when the whole body has been handed over, which libcurl takes as the end of the
    // upload.
    std::size_t len = std::min(size * n, t->call.body.size() - t->sent);
    std::memcpy(p, t->call.body.data() + t->sent, len);
    t->sent += len;
    return len;
  }

  // Lets libcurl rewind a body held in memory when it must send it again. An offset equal to the
  // size is valid and leaves nothing to read.
  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > t->call.body.size())
      return CURL_SEEKFUNC_FAIL;
    t->sent = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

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
  // Called with m_ released, since the wake function takes the driver's own lock. Clearing paused_
  // first means one pause causes one wake.
  if (wake) wake();
}

std::optional<std::string> BodyFeed::error() const {
  std::lock_guard lk(m_);
  return error_;
}

// Fills the buffer from as many pieces as it takes. With room for 10, 4 bytes left and a next
// piece of 8, it copies 4 and then 6, and at_ stays at 6 for the next call.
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
      // Bytes already copied are sent now rather than held back by a pause. With none copied and
      // the queue closed, the 0 returned ends the body.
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

ReplyStream::ReplyStream(std::shared_ptr<CurlMulti> multi, std::shared_ptr<Transfer> t)
    : multi_(std::move(multi)), t_(std::move(t)) {}

// A reader that stops early ends the transfer, which could otherwise stay paused with its
// connection held.
ReplyStream::~ReplyStream() {
  if (!t_->is_done()) multi_->cancel(t_);
}

boost::asio::awaitable<Result<std::optional<std::string>>> ReplyStream::next() {
  std::uint64_t seen = 0;
  for (;;) {
    bool resume = false;
    {
      std::lock_guard lk(t_->m);
      // Queued bytes come before the outcome, so a transfer that fails midway still delivers what
      // had arrived, and the failure follows.
      if (!t_->chunks.empty()) {
        std::string out = std::move(t_->chunks.front());
        t_->chunks.pop_front();
        // Joins small pieces: 200 KiB and 40 KiB go out together, while another 40 KiB would make
        // 280 and waits. The first piece is taken whatever its size.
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
        if (t_->failure) co_return fail(*t_->failure);
        // An empty optional marks the regular end of the body.
        co_return std::optional<std::string>();
      }
    }
    co_await t_->events.changed(seen);
  }
}

Result<std::shared_ptr<CurlMulti>> CurlMulti::create() {
  if (auto c = core::build_http_client(); !c) return fail("libcurl: " + c.error().text);
  // Owned by a shared_ptr from the start, as weak_from_this() and shared_from_this() need. The
  // destructor copes with a missing multi handle and a thread that never started.
  std::shared_ptr<CurlMulti> m(new CurlMulti());
  m->multi_ = curl_multi_init();
  if (!m->multi_) return fail("libcurl: cannot create a multi handle");
  m->thread_ = std::thread([p = m.get()] { p->run(); });
  return m;
}

CurlMulti::~CurlMulti() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  // The thread uses the multi handle until run() returns, so the join must come before the
  // cleanup.
  if (thread_.joinable()) thread_.join();
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

Result<std::shared_ptr<Transfer>> CurlMulti::start(HttpCall call, bool streaming) {
  auto t = std::make_shared<Transfer>();
  t->call = std::move(call);
  t->streaming = streaming;
  t->easy = curl_easy_init();
  if (!t->easy) return fail("libcurl: cannot create a transfer handle");
  CURL* c = t->easy;
  const std::string& method = t->call.method;
  bool has_body = method == "PUT" || method == "POST" || method == "PATCH" || t->call.feed;
  core::HttpClient client(t->call.settings);
  if (auto st = client.configure(c, has_body); !st) return fail(st.error().text);
  curl_easy_setopt(c, CURLOPT_URL, t->call.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(c, CURLOPT_PRIVATE, t.get());
  if (!t->call.local_address.empty()) {
    // The "host!" prefix makes libcurl read the value as an address or host name and not as an
    // interface name.
    t->call.local_address.insert(0, "host!");
    curl_easy_setopt(c, CURLOPT_INTERFACE, t->call.local_address.c_str());
  }
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    const std::uint64_t length = t->call.feed ? t->call.feed->length() : t->call.body.size();
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, t.get());
    if (!t->call.feed) {
      curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
      curl_easy_setopt(c, CURLOPT_SEEKDATA, t.get());
    } else {
      // A paused read is resumed from the driver thread.
      t->call.feed->set_wake([weak_multi = weak_from_this(), weak = std::weak_ptr<Transfer>(t)] {
        auto m = weak_multi.lock();
        auto tr = weak.lock();
        if (m && tr) m->resume(tr);
      });
    }
    // CURLOPT_UPLOAD makes the request a PUT, so other methods with a body have to be named.
    if (method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // No "Expect: 100-continue" round trip, and no body type libcurl makes up.
  t->slist = curl_slist_append(t->slist, "Expect:");
  bool typed = false;
  for (const auto& h : t->call.headers) typed = typed || lower(h.first) == "content-type";
  if (!typed) t->slist = curl_slist_append(t->slist, "Content-Type:");
  for (const auto& [n, v] : t->call.headers) t->slist = curl_slist_append(t->slist, (n + ": " + v).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->slist);
  {
    // From here on the driver thread owns the handle, so every option must be set before this
    // point.
    std::lock_guard lk(m_);
    commands_.push_back({Command::Add, t});
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  return t;
}

void CurlMulti::resume(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lk(m_);
    commands_.push_back({Command::Resume, t});
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void CurlMulti::cancel(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lk(t->m);
    // Lets run() finish a transfer whose Add it has not handled yet without giving it to libcurl.
    t->cancelled = true;
  }
  {
    std::lock_guard lk(m_);
    commands_.push_back({Command::Cancel, t});
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void CurlMulti::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  // Holds a reference to each running transfer, because libcurl has only raw pointers to it. The
  // key is the easy handle, by which libcurl reports completion.
  std::map<CURL*, std::shared_ptr<Transfer>> live;
  auto drop = [&](const std::shared_ptr<Transfer>& t, std::optional<std::string> why) {
    // The handle must leave the multi before finish() frees it.
    if (t->easy && live.erase(t->easy)) curl_multi_remove_handle(multi, t->easy);
    t->finish(std::move(why));
  };
  for (;;) {
    std::vector<Command> cmds;
    {
      std::lock_guard lk(m_);
      if (stop_) break;
      // Taken out in one swap, so that m_ is not held while libcurl works.
      cmds.swap(commands_);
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
            c.t->finish("cancelled");
          } else if (curl_multi_add_handle(multi, c.t->easy) != CURLM_OK) {
            c.t->finish("libcurl: cannot start the transfer");
          } else {
            live[c.t->easy] = c.t;
          }
          break;
        }
        case Command::Resume:
          // A resume may arrive after the transfer has ended; then the handle is null and the
          // command is ignored.
          if (c.t->easy && live.count(c.t->easy)) curl_easy_pause(c.t->easy, CURLPAUSE_CONT);
          break;
        case Command::Cancel:
          if (c.t->easy && live.count(c.t->easy)) drop(c.t, std::string("cancelled"));
          break;
      }
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = live.find(msg->easy_handle);
      if (it == live.end()) continue;
      // A copy, since drop() erases the map entry that it refers to.
      auto t = it->second;
      // Read before drop(), because the message is no longer valid once the handle is removed.
      CURLcode rc = msg->data.result;
      std::optional<std::string> why;
      if (rc != CURLE_OK) why = t->error[0] ? std::string(t->error) : std::string(curl_easy_strerror(rc));
      if (rc == CURLE_WRITE_ERROR) {
        std::lock_guard lk(t->m);
        if (t->over_limit) why = "reply body over " + std::to_string(*t->over_limit) + " bytes";
      }
      // A body that failed names its own cause.
      if (rc == CURLE_ABORTED_BY_CALLBACK && t->call.feed)
        if (auto e = t->call.feed->error()) why = *e;
      drop(t, std::move(why));
    }
    // Waits for socket activity or a second at most. A wakeup sent before the poll begins is not
    // lost: it makes this poll return at once.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Walks a copy, as drop() erases from live.
  for (auto& [easy, t] : std::map<CURL*, std::shared_ptr<Transfer>>(live)) drop(t, std::string("the store was closed"));
}

boost::asio::awaitable<Result<HttpReply>> CurlMulti::perform(HttpCall call) {
  auto t = start(std::move(call), false);
  if (!t) co_return fail(t.error().text);
  auto tr = *t;
  // An abandoned caller ends its transfer.
  struct Guard {
    CurlMulti* m;
    std::shared_ptr<Transfer> t;
    ~Guard() {
      if (!t->is_done()) m->cancel(t);
    }
  } guard{this, tr};
  auto self = shared_from_this();
  std::uint64_t seen = 0;
  while (!tr->is_done()) co_await tr->events.changed(seen);
  // Declared after the guard and so released before it; the guard's destructor locks the same
  // mutex through is_done().
  std::lock_guard lk(tr->m);
  if (tr->failure) co_return fail(*tr->failure);
  co_return std::move(tr->reply);
}

boost::asio::awaitable<Result<std::pair<HttpReply, std::unique_ptr<ReplyStream>>>> CurlMulti::open(HttpCall call) {
  auto t = start(std::move(call), true);
  if (!t) co_return fail(t.error().text);
  auto tr = *t;
  // Made before the wait, so that a caller who gives up during it cancels the transfer through the
  // stream's destructor.
  auto stream = std::make_unique<ReplyStream>(shared_from_this(), tr);
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::lock_guard lk(tr->m);
      // Tested first, because finish() sets headers_done on failure too and a failed transfer
      // would pass for one with a head.
      if (tr->done && tr->failure) co_return fail(*tr->failure);
      if (tr->headers_done || tr->done) {
        HttpReply head;
        head.status = tr->reply.status;
        head.headers = tr->reply.headers;
        co_return std::pair{std::move(head), std::move(stream)};
      }
    }
    co_await tr->events.changed(seen);
  }
}

}  // namespace zorva::s3
