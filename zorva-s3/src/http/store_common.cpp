#include "http/store_common.hpp"

#include <sodium.h>

#include <cstdlib>

#include <zorva/core/net_failure.hpp>
#include <zorva/core/rt.hpp>

#include "s3/s3_wire.hpp"

namespace zorva::s3 {

namespace {
constexpr char kHex[] = "0123456789abcdef";

std::string hex_of(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}
long status_of(const HttpReply& r) { return r.status; }
long status_of(const std::pair<HttpReply, std::unique_ptr<ReplyStream>>& r) { return r.first.status; }

bool worth_retrying(long status) { return status == 429 || status >= 500; }
template <class R>
bool refused(const R& r) {
  return !r && core::net_failure_of_code(r.error().code) == core::NetFailure::CannotConnect;
}

// Calls `attempt` until it gives a reply worth keeping, the retries are used
// up or the budget has passed.
template <class R, class F>
boost::asio::awaitable<R> with_retries(const RetryPolicy& p, F attempt) {
  auto start = std::chrono::steady_clock::now();
  auto wait = p.first_backoff;
  for (unsigned tried = 0;; ++tried) {
    R r = co_await attempt();
    bool again = r ? worth_retrying(status_of(*r)) : p.retry_refused || !refused(r);
    if (!again || tried >= p.max_retries || std::chrono::steady_clock::now() - start + wait > p.budget) co_return r;
    co_await rt::sleep_for(wait);
    wait = std::min(wait * 2, p.max_backoff);
  }
}

}  // namespace

ObjectMeta meta_of_head(const HttpReply& r, std::string_view writer_header) {
  ObjectMeta m;
  if (auto v = r.header("content-length")) m.size = std::strtoull(v->c_str(), nullptr, 10);
  if (auto v = r.header("last-modified")) m.last_modified = parse_http_date(*v);
  if (auto v = r.header(writer_header)) m.writer = *v;
  return m;
}

RetryPolicy storage_retry_policy() { return RetryPolicy{10, std::chrono::milliseconds(100), std::chrono::milliseconds(15000), std::chrono::milliseconds(180000)}; }

boost::asio::awaitable<Result<HttpReply>> perform_retrying(CurlMulti& multi, HttpCall call, const RetryPolicy& p) {
  if (p.max_retries == 0) co_return co_await multi.perform(std::move(call));
  co_return co_await with_retries<Result<HttpReply>>(p, [&]() { return multi.perform(call); });
}

boost::asio::awaitable<Result<std::pair<HttpReply, std::unique_ptr<ReplyStream>>>> open_retrying(
    CurlMulti& multi, HttpCall call, const RetryPolicy& p) {
  using R = Result<std::pair<HttpReply, std::unique_ptr<ReplyStream>>>;
  if (p.max_retries == 0) co_return co_await multi.open(std::move(call));
  co_return co_await with_retries<R>(p, [&]() { return multi.open(call); });
}

namespace {

// "bytes <from>-..." of a 206's Content-Range, or none (some servers send
// none): the part of the range the reply carries begins where it was asked.
bool range_starts_at(const core::CurlHead& head, std::uint64_t from) {
  const std::string* v = head.header("content-range");
  if (!v) return true;
  const std::string want = "bytes " + std::to_string(from) + "-";
  return v->compare(0, want.size(), want) == 0;
}

}  // namespace

Error body_broke_off(Error e) {
  if (core::net_failure_of_code(e.code) == core::NetFailure::None)
    e.code = core::net_failure_code(core::NetFailure::CutOff);
  return e;
}

namespace {

// The range's chunks as they arrive, each try asking for the rest.
class RangeStream final : public ByteStream {
 public:
  RangeStream(std::shared_ptr<CurlMulti> multi, RetryPolicy policy, std::uint64_t offset, std::uint64_t length,
              RangeCallFor call_for, RangeFailures failures)
      : multi_(std::move(multi)),
        policy_(policy),
        offset_(offset),
        length_(length),
        call_for_(std::move(call_for)),
        failures_(std::move(failures)),
        ended_(length == 0),
        start_(std::chrono::steady_clock::now()),
        wait_(policy.first_backoff) {}

  // The reply of the bytes still missing, under the policy.
  boost::asio::awaitable<StoreStatus> open() {
    for (;;) {
      const std::uint64_t from = offset_ + got_, count = length_ - got_;
      auto call = co_await call_for_(from, count);
      if (!call) co_return unexpected(failures_.transport(call.error()));
      // The reader counts what it takes.
      call->in_flight = nullptr;
      auto r = co_await multi_->open(std::move(*call));
      if (!r) {
        const bool retried = (policy_.retry_refused || !refused(r)) && co_await again();
        if (retried) continue;
        co_return unexpected(failures_.transport(r.error()));
      }
      auto& [head, stream] = *r;
      if (head.status == 206 && range_starts_at(head, from)) {
        stream_ = std::move(stream);
        co_return StoreStatus{};
      }
      // A 2xx of another shape (a 206 at another offset, the whole object
      // from a store that ignored the range) carries the object's bytes,
      // never an error document: its body is not read as one, so no word
      // of the object can name the failure. A 206 at another offset is
      // seen as a reply of the wrong shape.
      if (head.status >= 200 && head.status <= 299) {
        if (head.status == 206) head.status = 200;
        co_return unexpected(failures_.refused(head));
      }
      co_await read_error_body(head, *stream);
      if (worth_retrying(head.status) && co_await again()) continue;
      if (head.status == 416)
        co_return unexpected(StoreError{failures_.prefix + ": offset past the end", false, false});
      co_return unexpected(failures_.refused(head));
    }
  }

  boost::asio::awaitable<StoreResult<std::optional<std::string>>> next() override {
    for (;;) {
      if (ended_) co_return std::nullopt;
      if (!stream_)
        if (auto st = co_await open(); !st) co_return unexpected(st.error());
      auto chunk = co_await stream_->next();
      if (!chunk) {
        stream_.reset();
        if (co_await again()) continue;
        co_return unexpected(failures_.transport(body_broke_off(chunk.error())));
      }
      if (!*chunk) {
        // The 206 came to its end: the range, or the object's end before it.
        ended_ = true;
        stream_.reset();
        co_return std::nullopt;
      }
      if ((*chunk)->size() > length_ - got_)
        co_return unexpected(StoreError{failures_.prefix + ": range longer than asked", false, false});
      got_ += (*chunk)->size();
      brought_ = true;
      co_return std::move(*chunk);
    }
  }

 private:
  // Waits before the next try, when the policy has one left; a try that
  // brought bytes gets the whole policy again (the store answered).
  boost::asio::awaitable<bool> again() {
    if (brought_) {
      brought_ = false;
      tried_ = 0;
      start_ = std::chrono::steady_clock::now();
      wait_ = policy_.first_backoff;
    }
    if (tried_ >= policy_.max_retries || std::chrono::steady_clock::now() - start_ + wait_ > policy_.budget)
      co_return false;
    ++tried_;
    co_await rt::sleep_for(wait_);
    wait_ = std::min(wait_ * 2, policy_.max_backoff);
    co_return true;
  }

  std::shared_ptr<CurlMulti> multi_;
  RetryPolicy policy_;
  std::uint64_t offset_, length_;
  RangeCallFor call_for_;
  RangeFailures failures_;
  bool ended_;
  std::unique_ptr<ReplyStream> stream_;
  std::uint64_t got_ = 0;
  bool brought_ = false;
  unsigned tried_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds wait_;
};

}  // namespace

boost::asio::awaitable<StoreResult<std::unique_ptr<ByteStream>>> open_range_stream(
    std::shared_ptr<CurlMulti> multi, RetryPolicy policy, std::uint64_t offset, std::uint64_t length,
    RangeCallFor call_for, RangeFailures failures) {
  auto stream = std::make_unique<RangeStream>(std::move(multi), policy, offset, length, std::move(call_for),
                                              std::move(failures));
  if (length > 0)
    if (auto st = co_await stream->open(); !st) co_return unexpected(st.error());
  co_return std::unique_ptr<ByteStream>(std::move(stream));
}

boost::asio::awaitable<StoreResult<std::string>> read_whole(StoreResult<std::unique_ptr<ByteStream>> opened,
                                                          std::shared_ptr<core::InFlightBytes> in_flight) {
  if (!opened) co_return unexpected(opened.error());
  // Counted as they come; given back when the range fails.
  core::InFlightShare moving(std::move(in_flight));
  std::string bytes;
  for (;;) {
    auto chunk = co_await (*opened)->next();
    if (!chunk) co_return unexpected(chunk.error());
    if (!*chunk) break;
    moving.add((*chunk)->size());
    bytes += **chunk;
  }
  moving.keep();
  co_return bytes;
}

std::string random_hex(std::size_t n) {
  std::string b(n / 2, '\0');
  randombytes_buf(b.data(), b.size());
  return hex_of(b);
}

std::string upload_id_with_writer(const WriteOptions& o) {
  std::string id = random_hex(16);
  if (o.writer) id += "." + hex_of(*o.writer);
  return id;
}

std::optional<std::string> writer_of_upload_id(std::string_view upload_id) {
  auto dot = upload_id.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view hex = upload_id.substr(dot + 1);
  std::string out;
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  return out;
}

}  // namespace zorva::s3
