#include <zorva/agent/webseed_puller.hpp>

#include <zorva/core/http_client.hpp>
#include <zorva/core/integrity.hpp>

#include "webseed/seed_url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace zorva::agent {

namespace {

using std::chrono::milliseconds;

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One worker's transfer handle and its resolve pins; lives as long as the
// worker and every blocking request it started.
struct SeedHttp {
  CURL* easy = nullptr;
  curl_slist* resolve = nullptr;
  ~SeedHttp() {
    if (easy) curl_easy_cleanup(easy);
    if (resolve) curl_slist_free_all(resolve);
  }
};

Result<std::shared_ptr<SeedHttp>> make_seed_http(const std::optional<SeedPins>& pins) {
  curl_init_once();
  auto h = std::make_shared<SeedHttp>();
  h->easy = curl_easy_init();
  if (!h->easy) return fail("web-seed client: cannot create a transfer handle");
  core::HttpClientSettings settings;
  settings.connect_timeout = kSeedConnectLimit;
  settings.total_timeout = kSeedRequestLimit;
  settings.follow_redirects = false;
  if (auto st = core::HttpClient(settings).configure(h->easy, false); !st)
    return fail("web-seed client: " + st.error().text);
  if (pins && !pins->addresses.empty()) {
    std::string entry = pins->host + ":" + std::to_string(pins->port) + ":";
    for (std::size_t i = 0; i < pins->addresses.size(); ++i) {
      if (i) entry += ",";
      const auto& a = pins->addresses[i];
      entry += a.family() == AF_INET6 ? "[" + a.ip_text() + "]" : a.ip_text();
    }
    h->resolve = curl_slist_append(nullptr, entry.c_str());
    if (!h->resolve || curl_easy_setopt(h->easy, CURLOPT_RESOLVE, h->resolve) != CURLE_OK)
      return fail("web-seed client: cannot pin the seed's addresses");
  }
  return h;
}

struct RangeAnswer {
  enum class Kind { Ok, TimedOut, Retry, Fatal } kind = Kind::Ok;
  std::string error;
  std::vector<std::uint8_t> body;
};

struct BodySink {
  CURL* easy = nullptr;
  std::vector<std::uint8_t>* body = nullptr;
  std::size_t want = 0;
  bool too_long = false;
  bool not_partial = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<BodySink*>(user);
  long code = 0;
  curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code != 206) {
    // Only the status of another answer matters; its body is not read.
    s->not_partial = true;
    return 0;
  }
  const std::size_t len = size * n;
  if (s->body->size() + len > s->want) {
    s->too_long = true;
    return 0;
  }
  s->body->insert(s->body->end(), data, data + len);
  return len;
}

bool is_connect_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// One range request within `limit` (blocking).
RangeAnswer fetch_range(SeedHttp& http, const std::string& url, std::uint64_t offset, std::uint64_t length,
                        milliseconds limit) {
  RangeAnswer out;
  if (limit.count() <= 0) {
    out.kind = RangeAnswer::Kind::TimedOut;
    return out;
  }
  CURL* c = http.easy;
  out.body.reserve(static_cast<std::size_t>(length));
  BodySink sink{c, &out.body, static_cast<std::size_t>(length)};
  char error[CURL_ERROR_SIZE] = {0};
  const std::string range = fmt::format("{}-{}", offset, offset + length - 1);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<milliseconds>(limit, kSeedRequestLimit).count()));
  const auto started = rt::SteadyClock::now();
  const CURLcode rc = curl_easy_perform(c);
  const auto took = rt::SteadyClock::now() - started;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  const std::string text = error[0] != 0 ? std::string(error) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_WRITE_ERROR && sink.too_long) {
    out.kind = RangeAnswer::Kind::Fatal;
    out.error = "body exceeds the requested range";
    return out;
  }
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.not_partial)) {
    if (rc == CURLE_OPERATION_TIMEDOUT && took + milliseconds(50) >= limit) {
      out.kind = RangeAnswer::Kind::TimedOut;
    } else if (code == 206) {
      out.kind = RangeAnswer::Kind::Retry;
      out.error = "read failed mid-body: " + text;
    } else {
      // A seed that cannot be reached at all (no connection, no TLS session,
      // connect time limit) is not retried.
      const bool connect = is_connect_failure(rc) || (rc == CURLE_OPERATION_TIMEDOUT && code == 0);
      out.kind = connect ? RangeAnswer::Kind::Fatal : RangeAnswer::Kind::Retry;
      out.error = "request failed: " + text;
    }
    return out;
  }
  if (code == 206) {
    if (out.body.size() == length) return out;
    out.kind = RangeAnswer::Kind::Retry;
    out.error = fmt::format("short body {}/{}", out.body.size(), length);
    return out;
  }
  if (code == 500 || code == 502 || code == 503 || code == 504 || code == 429) {
    out.kind = RangeAnswer::Kind::Retry;
    out.error = "http " + http_status_text(code);
    return out;
  }
  out.kind = RangeAnswer::Kind::Fatal;
  out.error = "http " + http_status_text(code) + " (not a usable Range server)";
  return out;
}

milliseconds left_until(rt::TimePoint t, rt::TimePoint now) {
  return t > now ? std::chrono::duration_cast<milliseconds>(t - now) : milliseconds(0);
}

}  // namespace

std::string http_status_text(long code) { return core::http_status_text(code); }

bool record_latency(std::vector<std::uint64_t>& window, std::uint64_t elapsed_ms) {
  bool slow = false;
  if (window.size() >= 4) {
    std::vector<std::uint64_t> sorted = window;
    std::sort(sorted.begin(), sorted.end());
    const std::uint64_t median = sorted[sorted.size() / 2];
    const std::uint64_t four = median > UINT64_MAX / 4 ? UINT64_MAX : median * 4;
    slow = elapsed_ms > std::max<std::uint64_t>(four, 5000);
  }
  if (window.size() >= kSeedLatencyWindow) window.erase(window.begin());
  window.push_back(elapsed_ms);
  return slow;
}

void SeedPinTable::put(const std::string& url, std::optional<SeedPins> pins) {
  std::lock_guard lk(m_);
  pins_[url] = std::move(pins);
}

std::optional<std::optional<SeedPins>> SeedPinTable::get(const std::string& url) const {
  std::lock_guard lk(m_);
  auto it = pins_.find(url);
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

WebSeedServices webseed_services() {
  auto table = std::make_shared<SeedPinTable>();
  WebSeedServices s;
  s.check_seed_host = [table](const std::string& url) -> Status {
    // A local mirror (http, a loopback or private address) is the point of
    // the switch: the pull connects as the URL says, with no pins.
    if (webseed_allow_local()) return check_local_seed_url(url);
    auto r = resolve_seed(url);
    if (!r) return fail(r.error().text);
    table->put(url, std::move(*r));
    return {};
  };
  s.worker = [table](WebSeedWorkerArgs w) { return seed_worker(table, std::move(w)); };
  return s;
}

SeedRange seed_chunk_range(const signal::FileManifest& m, std::uint64_t index) {
  const auto i = static_cast<std::int64_t>(index);
  const std::uint64_t chunk_size = static_cast<std::uint64_t>(m.chunk_size);
  SeedRange r{index * chunk_size, 0};
  if (i >= 0 && i < m.chunk_count) r.length = i == m.chunk_count - 1 ? static_cast<std::uint64_t>(m.size) - r.offset : chunk_size;
  return r;
}

RangeRetry next_range_retry(std::uint32_t retries, milliseconds range_left, std::optional<milliseconds> deadline_left) {
  if (retries >= kSeedMaxRetries) return {RangeRetry::Kind::RetriesExhausted, milliseconds(0)};
  static constexpr std::array<milliseconds, 3> waits{milliseconds(200), milliseconds(800), milliseconds(2000)};
  static_assert(waits.size() >= kSeedMaxRetries);
  const milliseconds wait = waits[retries];
  if (range_left <= wait) return {RangeRetry::Kind::BudgetSpent, wait};
  if (deadline_left && *deadline_left <= wait) return {RangeRetry::Kind::Deadline, wait};
  return {RangeRetry::Kind::Wait, wait};
}

namespace {

using Kind = WebSeedOutcome::Kind;

void stop_with_fatal(WebSeedShared& sh, std::string text) {
  std::lock_guard lk(sh.fatal_m);
  if (!sh.fatal) sh.fatal = std::move(text);
  sh.stop = true;
}

// The worker's client: pins from the host check; a worker that finds none
// while the checks are on resolves (and judges) the host itself. Null once
// the pull is stopped with a fatal error.
rt::Awaitable<std::shared_ptr<SeedHttp>> seed_client(std::shared_ptr<SeedPinTable> pin_table, const WebSeedWorkerArgs& w) {
  std::optional<SeedPins> pins;
  if (auto known = pin_table ? pin_table->get(w.url) : std::nullopt) {
    pins = *known;
  } else if (!webseed_allow_local()) {
    auto job = [url = w.url] { return resolve_seed(url); };
    auto r = co_await rt::run_blocking(std::move(job));
    if (!r) {
      stop_with_fatal(*w.shared, r.error().text);
      co_return nullptr;
    }
    pins = std::move(*r);
  }
  auto made = make_seed_http(pins);
  if (!made) {
    stop_with_fatal(*w.shared, made.error().text);
    co_return nullptr;
  }
  co_return std::move(*made);
}

// A chunk's range, pulled whole.
struct PulledRange {
  std::vector<std::uint8_t> body;
  std::uint32_t retries = 0;
  std::uint64_t elapsed_ms = 0;  // of the request that answered
};

// Asks for one chunk's range, again after answers that may change, within
// the range's budget and the pull's deadline. Nothing when the worker ends:
// its outcome reported, or the stop raised (the chunk stays for the sender).
rt::Awaitable<std::optional<PulledRange>> pull_range(std::shared_ptr<SeedHttp> http, const WebSeedWorkerArgs& w,
                                                     std::uint64_t index, SeedRange range) {
  auto& sh = *w.shared;
  const rt::TimePoint range_deadline = rt::SteadyClock::now() + kSeedRangeBudget;
  auto deadline_left = [&w](rt::TimePoint now) -> std::optional<milliseconds> {
    if (!w.deadline) return std::nullopt;
    return left_until(*w.deadline, now);
  };
  PulledRange out;
  for (;;) {
    auto now = rt::SteadyClock::now();
    if (w.deadline && now >= *w.deadline) break;
    const milliseconds limit = std::min(left_until(range_deadline, now), deadline_left(now).value_or(milliseconds::max()));
    const auto started = now;
    auto job = [http, url = w.url, range, limit] { return fetch_range(*http, url, range.offset, range.length, limit); };
    RangeAnswer answer = co_await rt::run_blocking(std::move(job));
    now = rt::SteadyClock::now();
    out.elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(now - started).count());
    if (answer.kind == RangeAnswer::Kind::Ok) {
      out.body = std::move(answer.body);
      co_return out;
    }
    if (answer.kind == RangeAnswer::Kind::TimedOut) {
      if (w.deadline && now >= *w.deadline) break;
      answer.error = fmt::format("no complete answer within {} s", kSeedRequestLimit.count());
    } else if (answer.kind == RangeAnswer::Kind::Fatal) {
      set_result_once(sh, {Kind::Ejected, fmt::format("chunk {}: {}", index, answer.error)});
      co_return std::nullopt;
    }
    // Retryable.
    if (sh.stop) co_return std::nullopt;
    if (w.deadline && now >= *w.deadline) break;
    const RangeRetry next = next_range_retry(out.retries, left_until(range_deadline, now), deadline_left(now));
    if (next.kind == RangeRetry::Kind::Deadline) break;
    if (next.kind == RangeRetry::Kind::Wait) {
      ++out.retries;
      co_await rt::sleep_for(next.wait);
      continue;
    }
    const char* reason = next.kind == RangeRetry::Kind::BudgetSpent ? "range budget spent" : "retries exhausted";
    set_result_once(sh, {Kind::Ejected, fmt::format("chunk {}: {} ({} after {} retries)", index, answer.error, reason,
                                                    out.retries)});
    co_return std::nullopt;
  }
  set_result_once(sh, {Kind::DeadlineReached, ""});
  co_return std::nullopt;
}

// Counts a range that needed retries or was slow; a seed troubled three
// ranges in a row on one worker, or `trouble_limit` times across its
// workers since its last clean range, is ejected (false).
bool note_trouble(const WebSeedWorkerArgs& w, std::uint32_t& consecutive, std::uint64_t index, std::uint32_t retries,
                  bool slow) {
  auto& sh = *w.shared;
  if (retries == 0 && !slow) {
    consecutive = 0;
    sh.trouble_count.store(0);
    return true;
  }
  ++consecutive;
  const std::uint32_t across = sh.trouble_count.fetch_add(1) + 1;
  if (consecutive < 3 && across < w.trouble_limit) return true;
  set_result_once(sh, {Kind::Ejected, fmt::format("degraded seed: {} consecutive troubled range(s) on one worker, {} "
                                                  "across the seed (last: chunk {}, {} retries, slow={})",
                                                  consecutive, across, index, retries, slow)});
  return false;
}

}  // namespace

rt::Awaitable<void> seed_worker(std::shared_ptr<SeedPinTable> pin_table, WebSeedWorkerArgs w) {
  auto& sh = *w.shared;
  std::shared_ptr<SeedHttp> http = co_await seed_client(std::move(pin_table), w);
  if (!http) co_return;
  std::uint32_t consecutive = 0;
  for (;;) {
    if (sh.stop) co_return;
    std::uint64_t index = 0;
    {
      std::lock_guard lk(sh.queue_m);
      if (sh.queue.empty()) co_return;
      index = sh.queue.front();
      sh.queue.pop_front();
    }
    const auto i = static_cast<std::int64_t>(index);
    if (w.journal->chunk_is_done(i)) continue;
    const SeedRange range = seed_chunk_range(w.manifest, index);
    if (range.length == 0) {
      auto mark = [journal = w.journal, i] { return journal->mark_chunk_done(i); };
      (void)co_await rt::run_blocking(std::move(mark));
      continue;
    }
    auto pulled = co_await pull_range(http, w, index, range);
    if (!pulled) co_return;
    bool slow = false;
    {
      std::lock_guard lk(sh.trouble_m);
      slow = record_latency(sh.latency_ms, pulled->elapsed_ms);
    }
    if (!core::verify_chunk_cv(std::span<const std::uint8_t>(pulled->body), range.offset, (*w.cv_layer)[index])) {
      set_result_once(sh, {Kind::Failed, fmt::format("web-seed served chunk {} failing its authenticated hash "
                                                     "\xE2\x80\x94 ejecting seed",
                                                     index)});
      co_return;
    }
    auto body = std::make_shared<std::vector<std::uint8_t>>(std::move(pulled->body));
    auto write = [partial = w.partial, journal = w.journal, body, i] {
      return commit_webseed_chunk(*partial, i, *body, *journal);
    };
    std::optional<std::string> io_error;
    try {
      auto st = co_await rt::run_blocking(std::move(write));
      if (!st) io_error = st.error().text;
    } catch (const std::exception& e) {
      io_error = std::string("web-seed io task: ") + e.what();
    }
    if (io_error) {
      std::lock_guard lk(sh.fatal_m);
      sh.fatal = std::move(*io_error);
      sh.stop = true;
      co_return;
    }
    ++sh.pulled;
    if (!note_trouble(w, consecutive, index, pulled->retries, slow)) co_return;
  }
}

}  // namespace zorva::agent
