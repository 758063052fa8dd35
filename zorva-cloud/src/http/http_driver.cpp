#include "http/http_driver.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace zorva::cloud::detail {

namespace {

// Replies read whole (JSON bodies, error bodies) are capped so that a server
// cannot make the client hold an unbounded body in memory.
constexpr std::size_t kMaxBodyInMemory = 64u << 20;
constexpr long kConnectTimeoutMs = 10'000;
// Stall guard of storage transfers: less than one byte per second over 60 s.
constexpr long kStallSecs = 60;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

struct HttpDriver::Transfer {
  HttpExchange ex;
  HttpOutcome out;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool head_done = false;
  std::function<void()> done;

  void settle_head() {
    if (head_done) return;
    head_done = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.head.status);
    curl_off_t len = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
      out.head.content_length = static_cast<std::uint64_t>(len);
  }

  static size_t on_header(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const std::string_view line(p, size * n);
    // Every status line starts the headers of a new reply (after a
    // "100 Continue" only the final reply's headers remain).
    if (line.starts_with("HTTP/")) {
      t->out.head.headers.clear();
      return size * n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
      t->out.head.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return size * n;
  }

  static size_t on_write(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const std::size_t len = size * n;
    t->settle_head();
    const long st = t->out.head.status;
    if (st >= 200 && st <= 299 && t->ex.sink) {
      auto r = t->ex.sink(t->out.head, std::string_view(p, len));
      if (!r) {
        t->out.sink_error = r.error().text;
        return 0;
      }
      return len;
    }
    if (t->out.body.size() + len > kMaxBodyInMemory) {
      t->out.sink_error = "reply body larger than " + std::to_string(kMaxBodyInMemory) + " bytes";
      return 0;
    }
    t->out.body.append(p, len);
    return len;
  }

  static size_t on_read(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    auto r = t->ex.reader(buf, size * n);
    if (!r) {
      t->out.reader_error = r.error().text;
      return CURL_READFUNC_ABORT;
    }
    return *r;
  }
};

std::string_view version_text(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case CURL_HTTP_VERSION_3: return "HTTP/3 (QUIC)";
    default: return "HTTP/1.1";
  }
}

struct HttpDriver::Core {
  CloudHttpMode mode = CloudHttpMode::Http1;
  void* multi = nullptr;
  std::mutex m;
  std::deque<std::shared_ptr<Transfer>> incoming;
  bool stop = false;
};

HttpDriver::HttpDriver(CloudHttpMode mode) : mode_(mode), core_(std::make_shared<Core>()) {
  static const bool global = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)global;
  core_->mode = mode;
  CURLM* multi = curl_multi_init();
  core_->multi = multi;
  if (multi != nullptr) {
    // http1: requests that run at once each get a connection of their own;
    // the HTTP/2 modes multiplex them on one.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, mode == CloudHttpMode::Http1 ? CURLPIPE_NOTHING : CURLPIPE_MULTIPLEX);
  }
  thread_ = std::thread([core = core_] { loop(core); });
}

HttpDriver::~HttpDriver() {
  {
    std::lock_guard lk(core_->m);
    core_->stop = true;
  }
  if (core_->multi != nullptr) curl_multi_wakeup(static_cast<CURLM*>(core_->multi));
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

rt::Awaitable<HttpOutcome> HttpDriver::perform(HttpExchange exchange) {
  auto t = std::make_shared<Transfer>();
  t->ex = std::move(exchange);
  co_await rt::asio::async_initiate<const rt::asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        using H = decltype(handler);
        struct Hold {
          H h;
          rt::asio::executor_work_guard<rt::asio::associated_executor_t<H>> work;
        };
        auto work = rt::asio::make_work_guard(rt::asio::get_associated_executor(handler));
        auto hold = std::make_shared<Hold>(Hold{std::move(handler), std::move(work)});
        t->done = [hold] {
          auto ex = hold->work.get_executor();
          hold->work.reset();
          rt::asio::post(ex, std::move(hold->h));
        };
        submit(t);
      },
      rt::asio::use_awaitable);
  co_return std::move(t->out);
}

void HttpDriver::submit(std::shared_ptr<Transfer> t) {
  {
    std::lock_guard lk(core_->m);
    core_->incoming.push_back(std::move(t));
  }
  if (core_->multi != nullptr) curl_multi_wakeup(static_cast<CURLM*>(core_->multi));
}

namespace {

bool set_up(HttpDriver::Transfer& t, CloudHttpMode mode) {
  CURL* e = curl_easy_init();
  if (e == nullptr) return false;
  t.easy = e;
  const CloudRequest& rq = t.ex.request;
  curl_easy_setopt(e, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kStallSecs);
  // libcurl has no adaptive HTTP/2 window; its built-in stream window is a
  // large fixed one, which is what h2-adaptive runs on.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   mode == CloudHttpMode::Http1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpDriver::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpDriver::Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  for (const auto& [k, v] : rq.headers) t.headers = curl_slist_append(t.headers, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip before large bodies.
  t.headers = curl_slist_append(t.headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  if (t.ex.reader) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &HttpDriver::Transfer::on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.ex.body_size));
    if (rq.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
  } else if (rq.body || rq.method == "POST" || rq.method == "PUT") {
    static const std::string kEmpty;
    const std::string& b = rq.body ? *rq.body : kEmpty;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, b.data());
    if (rq.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
  } else if (rq.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (rq.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
  }
  return true;
}

void release(HttpDriver::Transfer& t) {
  if (t.easy != nullptr) curl_easy_cleanup(t.easy);
  t.easy = nullptr;
  if (t.headers != nullptr) curl_slist_free_all(t.headers);
  t.headers = nullptr;
}

}  // namespace

void HttpDriver::loop(const std::shared_ptr<Core>& core) {
  auto* multi = static_cast<CURLM*>(core->multi);
  std::vector<std::shared_ptr<Transfer>> active;
  auto complete = [&](const std::shared_ptr<Transfer>& t, CURLcode code) {
    if (t->easy != nullptr) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status != 0) {
        t->out.got_head = true;
        t->settle_head();
        long version = 0;
        curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version);
        t->out.version = version;
      }
      if (code != CURLE_OK && !t->out.sink_error && !t->out.reader_error) t->out.transport_error = curl_easy_strerror(code);
      if (multi != nullptr) curl_multi_remove_handle(multi, t->easy);
    }
    release(*t);
    auto done = std::move(t->done);
    if (done) done();
  };
  for (;;) {
    std::deque<std::shared_ptr<Transfer>> fresh;
    bool stopping = false;
    {
      std::lock_guard lk(core->m);
      fresh.swap(core->incoming);
      stopping = core->stop;
    }
    for (auto& t : fresh) {
      if (multi == nullptr || !set_up(*t, core->mode) || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        t->out.transport_error = "cannot set up the HTTP client";
        complete(t, CURLE_FAILED_INIT);
        continue;
      }
      active.push_back(std::move(t));
    }
    if (stopping && active.empty()) break;
    if (multi == nullptr) {
      if (stopping) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      const CURLcode code = msg->data.result;
      auto it = std::find_if(active.begin(), active.end(), [&](const auto& p) { return p.get() == raw; });
      if (it == active.end()) continue;
      std::shared_ptr<Transfer> t = std::move(*it);
      active.erase(it);
      complete(t, code);
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  if (multi != nullptr) curl_multi_cleanup(multi);
}

}  // namespace zorva::cloud::detail
