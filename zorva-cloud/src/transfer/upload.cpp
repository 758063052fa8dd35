#include <zorva/cloud/busy.hpp>
#include <zorva/cloud/files.hpp>
#include <zorva/cloud/quic_upload.hpp>
#include <zorva/cloud/transfer.hpp>
#include <zorva/cloud/texts.hpp>
#include <zorva/core/rt/cleanup_on_cancel.hpp>
#include <zorva/core/service_url.hpp>

#include "client/frame.hpp"
#include "transfer/local_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorva::cloud {

namespace {

constexpr std::uint64_t kMinPart = 1ull << 20;
constexpr std::uint64_t kMaxPart = 64ull << 20;
constexpr std::uint64_t kMaxPartHint = 16ull << 20;
constexpr std::size_t kStreamChunk = 262'144;
constexpr std::uint64_t kMaxMeasuredLanes = 16;

void debug(const std::string& line) { detail::debug_line(line); }

std::string fmt_text(std::string_view pattern, const auto&... args) {
  return fmt::format(fmt::runtime(pattern), args...);
}

CloudClientError other(std::string text) { return CloudClientError::other(std::move(text)); }

// A request that got no reply: the words it failed with and, for a failure
// in the network, its kind and the server ("host:port").
struct SendFailure {
  std::string text;
  core::NetFailure net = core::NetFailure::None;
  std::string server{};
};

// The upload's failure `text` ("upload part 2: <words of f>"), keeping the
// kind and the server of a network failure, so that a page names it in its
// language.
CloudClientError failed(std::string text, const SendFailure& f) {
  CloudClientError e = other(std::move(text));
  e.net = f.net;
  e.server = f.server;
  return e;
}

// Tells the client's owner what the transfer waits for (its server after a
// failure in the network, or its server's hold on a part), or that a
// request went through again (None).
void note_wait(const CloudClient& c, UploadWait what) {
  if (c.on_wait) c.on_wait(what);
}

std::uint64_t jitter_percent() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(0, 49)(gen);
}

using detail::json_post;

std::string finish_body(std::string_view upload_id) {
  json::Writer w;
  w.begin_object();
  w.key("uploadId").string(upload_id);
  w.end_object();
  return w.take();
}

// One exchange with a given token; the transport failure, or the reply (the
// label recorded). Callers pass named values only: g++ 12 mishandles
// temporaries (default arguments included) inside co_await.
rt::Awaitable<Expected<CloudReply, SendFailure>> exchange(const CloudClient& c, CloudRequest rq, std::string_view token,
                                                          detail::HttpExchange ex) {
  detail::add_bearer(rq, token);
  const std::string url = rq.url;
  ex.request = std::move(rq);
  detail::HttpOutcome o = co_await detail::perform(c, std::move(ex));
  detail::record_protocol(c, o);
  if (o.reader_error) co_return unexpected(SendFailure{*o.reader_error});
  if (!o.got_head || !o.ok()) {
    if (o.sink_error) co_return unexpected(SendFailure{*o.sink_error});
    SendFailure f{o.transport_error, o.net};
    if (o.net != core::NetFailure::None) f.server = core::server_label(url);
    co_return unexpected(std::move(f));
  }
  co_return detail::reply_of(std::move(o));
}

bool ok_status(long s) { return s >= 200 && s <= 299; }

// The wait before the next try of a request that found no server (it may be
// starting again), or nothing when that would pass the window that began at
// `started`.
std::optional<std::chrono::milliseconds> next_try(rt::TimePoint started, std::uint32_t attempt) {
  const auto wait = busy_backoff(attempt, std::nullopt, jitter_percent());
  const auto window = std::chrono::seconds(busy_retry_budget());
  if (rt::SteadyClock::now() - started + wait > window) return std::nullopt;
  return wait;
}

// One exchange, sent again after a transport failure (a server starting
// again, a connection cut) with the busy back-off while the busy window
// lasts; the last failure's text once it has passed.
// The first send uses `token`; a later one takes a fresh token.
template <class MakeRequest>
rt::Awaitable<Expected<CloudReply, SendFailure>> exchange_again(const CloudClient& c, MakeRequest make,
                                                                std::string what, std::string token) {
  const auto started = rt::SteadyClock::now();
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (attempt > 1) {
      auto fresh = co_await bearer_token(c);
      if (!fresh) co_return unexpected(SendFailure{cloud_limit_text(fresh.error())});
      token = std::move(*fresh);
    }
    CloudRequest rq = make();
    detail::HttpExchange plain;
    auto reply = co_await exchange(c, std::move(rq), token, std::move(plain));
    if (reply) {
      if (attempt > 1) note_wait(c, UploadWait::None);
      co_return reply;
    }
    auto wait = next_try(started, attempt);
    if (!wait) co_return reply;
    note_wait(c, UploadWait::Network);
    debug(fmt::format("multipart: {} not sent ({}); again in {} ms\n", what, reply.error().text, wait->count()));
    co_await rt::sleep_for(*wait);
  }
}

// Whether the server holds part `n` of the upload (its status lists it);
// nothing when the status cannot be read.
rt::Awaitable<std::optional<bool>> part_staged(const CloudClient& c, std::string upload_id, std::uint32_t n) {
  auto token = co_await bearer_token(c);
  if (!token) co_return std::nullopt;
  CloudRequest rq;
  rq.url = c.base_url + "/upload/status?id=" + encode_path(upload_id);
  detail::HttpExchange plain;
  auto reply = co_await exchange(c, std::move(rq), *token, std::move(plain));
  if (!reply || !ok_status(reply->status)) co_return std::nullopt;
  auto plan = read_upload_plan(reply->body);
  if (!plan) co_return std::nullopt;
  co_return std::find(plan->have.begin(), plan->have.end(), n) != plan->have.end();
}

// ------------------------------------------------------------ multipart parts

struct Parts {
  CloudClient client;
  std::shared_ptr<PositionalFile> source;
  UploadPlan plan;
  std::uint64_t size = 0;
  ProgressFn progress;
  std::mutex m;
  std::deque<std::uint32_t> todo;
  std::optional<CloudClientError> first_error;  // in finishing order
  std::atomic<std::uint64_t> done{0};
};

rt::Awaitable<CloudStatusResult> send_part(Parts& p, std::uint32_t n) {
  const std::uint64_t offset = static_cast<std::uint64_t>(n) * p.plan.part_size;
  const std::uint64_t length = std::min(p.size - offset, p.plan.part_size);
  std::shared_ptr<PositionalFile> src = p.source;
  auto bytes = co_await read_upload_chunk(std::move(src), offset, length);
  if (!bytes)
    co_return unexpected(CloudClientError::other(fmt_text(texts::kReadPart, p.source->name(), bytes.error().text),
                                                 core::ErrorCode::Io));
  auto body = std::make_shared<const std::string>(std::move(*bytes));
  const auto started = rt::SteadyClock::now();
  const std::uint64_t window = busy_retry_budget();
  std::uint32_t attempt = 0;
  for (;;) {
    auto token = co_await bearer_token(p.client);
    if (!token) co_return unexpected(std::move(token).error());
    CloudRequest rq;
    rq.method = "PUT";
    rq.url = fmt::format("{}/upload/part?id={}&n={}", p.client.base_url, encode_path(p.plan.upload_id), n);
    rq.headers.emplace_back("x-zorva-size", std::to_string(length));
    detail::HttpExchange ex;
    ex.body_size = length;
    ex.reader = [body, pos = std::size_t{0}](char* buf, std::size_t cap) mutable -> Result<std::size_t> {
      const std::size_t k = std::min(cap, body->size() - pos);
      std::memcpy(buf, body->data() + pos, k);
      pos += k;
      return k;
    };
    // The part's bytes count as they move, until the part is done; those of
    // a try that fails or is refused go out again.
    ex.in_flight = p.client.in_flight;
    auto reply = co_await exchange(p.client, std::move(rq), *token, std::move(ex));
    auto counted = [&] {
      const std::uint64_t now_done = p.done.fetch_add(length) + length;
      if (p.progress) p.progress(now_done, p.size);
    };
    if (!reply) {
      // No server, or the connection broke off: the part goes again while
      // the window lasts (a server that starts again keeps what it staged);
      // the owner hears that the upload waits for its server meanwhile.
      ++attempt;
      auto wait = next_try(started, attempt);
      if (!wait) co_return unexpected(failed(fmt_text(texts::kUploadPart, n, reply.error().text), reply.error()));
      note_wait(p.client, UploadWait::Network);
      debug(fmt::format("multipart: part {} not sent ({}); again in {} ms\n", n, reply.error().text, wait->count()));
      co_await rt::sleep_for(*wait);
      continue;
    }
    if (attempt > 0 && reply->status != 409) note_wait(p.client, UploadWait::None);
    if (ok_status(reply->status)) {
      core::settle_in_flight(p.client.in_flight, length);
      counted();
      co_return CloudStatusResult{};
    }
    if (reply->status == 409) {
      // Staged already (its reply was lost with a connection), or still held
      // by a request of an earlier run that broke off and that the server
      // has not seen end yet: the status tells which.
      auto staged = co_await part_staged(p.client, p.plan.upload_id, n);
      if (staged && *staged) {
        if (attempt > 0) note_wait(p.client, UploadWait::None);
        counted();
        co_return CloudStatusResult{};
      }
      // The owner hears whom the part waits for meanwhile: the server, until
      // it sees the old request end.
      ++attempt;
      auto wait = next_try(started, attempt);
      if (!wait) co_return unexpected(check_cloud_response(reply->status, reply->body));
      note_wait(p.client, UploadWait::PartsHeld);
      debug(fmt::format("multipart: part {} still held by the server; again in {} ms\n", n, wait->count()));
      co_await rt::sleep_for(*wait);
      continue;
    }
    if (!is_busy_reply(reply->status, reply->headers))
      co_return unexpected(check_cloud_response(reply->status, reply->body));
    ++attempt;
    const auto wait = busy_backoff(attempt, parse_retry_after(reply->headers, reply->body), jitter_percent());
    const auto elapsed = rt::SteadyClock::now() - started;
    if (elapsed + wait > std::chrono::seconds(window))
      co_return unexpected(other(fmt_text(texts::kPartBusy, reply->status, n, attempt, window)));
    co_await rt::sleep_for(wait);
  }
}

rt::Awaitable<void> part_worker(std::shared_ptr<Parts> p) {
  for (;;) {
    std::uint32_t n = 0;
    {
      std::lock_guard lk(p->m);
      if (p->todo.empty()) co_return;
      n = p->todo.front();
      p->todo.pop_front();
    }
    CloudStatusResult r = co_await send_part(*p, n);
    if (!r) {
      std::lock_guard lk(p->m);
      if (!p->first_error) p->first_error = std::move(r).error();
    }
  }
}

// The abort of a cancelled multipart upload once its parts have ended, so
// that none lands after it: the server drops the upload (its staging, and
// the reservation but for the bytes that arrived) and the journal forgets
// it. The request goes again over a transport failure while the busy window
// lasts (a hub that kept the parts waiting may answer later); a server that
// cannot be reached in that time lets the upload expire instead. The token
// comes from the client's source: the account that started the upload.
rt::Awaitable<void> abort_after_parts(CloudClient client, std::string upload_id, std::string path,
                                      std::shared_ptr<std::vector<rt::Task>> workers) {
  for (auto& w : *workers) co_await w.join();
  journal_remove_upload(path);
  auto token = co_await bearer_token(client);
  if (!token) co_return;
  const std::string body = finish_body(upload_id);
  auto make = [&client, body] { return json_post(client, "/upload/abort", body); };
  (void)co_await exchange_again(client, make, "abort", *token);
}

// Ends a multipart upload whose task was stopped (a cancel) while its parts
// travelled: the parts are stopped, and the abort follows once they ended.
// Runs detached, listed among the clean-ups; a wait for those that gives up
// on this one stops the waiting only: a part that has not ended yet still
// gets its abort after it (a task of its own).
rt::Awaitable<void> abort_cancelled_upload(CloudClient client, std::string upload_id, std::string path,
                                           std::shared_ptr<std::vector<rt::Task>> workers) {
  for (auto& w : *workers) w.cancel();
  rt::Awaitable<void> rest = abort_after_parts(std::move(client), std::move(upload_id), std::move(path), workers);
  rt::Task abort = co_await rt::spawn_here(std::move(rest));
  // Dropped while it waits, the handle lets the abort run on.
  struct RunOn {
    rt::Task& task;
    ~RunOn() { task.detach(); }
  } run_on{abort};
  co_await abort.join();
}

// ------------------------------------------------------------ single request

rt::Awaitable<CloudStatusResult> upload_single(const CloudClient& c, std::shared_ptr<PositionalFile> source,
                                               const std::string& remote, std::uint64_t size, ProgressFn progress) {
  auto token = co_await bearer_token(c);
  if (!token) co_return unexpected(std::move(token).error());
  CloudRequest rq;
  rq.method = "PUT";
  rq.url = c.base_url + "/file?path=" + encode_path(remote);
  rq.headers.emplace_back("x-zorva-size", std::to_string(size));
  detail::HttpExchange ex;
  ex.body_size = size;
  // The body is streamed in 256 KiB chunks read one at a time as the
  // connection takes them, so memory does not grow with the file.
  struct Stream {
    std::string chunk;
    std::size_t pos = 0;
    std::uint64_t offset = 0;
  };
  auto st = std::make_shared<Stream>();
  ex.reader = [st, source, size, progress](char* buf, std::size_t cap) -> Result<std::size_t> {
    if (st->pos == st->chunk.size()) {
      if (st->offset >= size) return std::size_t{0};
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kStreamChunk, size - st->offset));
      st->chunk.assign(want, '\0');
      std::size_t k = 0;
      while (k < want) {
        auto got = source->read_at(st->chunk.data() + k, want - k, st->offset + k);
        if (!got) return fail("read " + source->name() + ": " + got.error().text);
        if (*got == 0) return fail("read " + source->name() + ": " + std::string(texts::kShortRead));
        k += *got;
      }
      st->pos = 0;
      st->offset += want;
      if (progress) progress(st->offset, size);
    }
    const std::size_t k = std::min(cap, st->chunk.size() - st->pos);
    std::memcpy(buf, st->chunk.data() + st->pos, k);
    st->pos += k;
    return k;
  };
  auto reply = co_await exchange(c, std::move(rq), *token, std::move(ex));
  if (!reply) co_return unexpected(failed(fmt_text(texts::kUpload, reply.error().text), reply.error()));
  if (!ok_status(reply->status)) co_return unexpected(check_cloud_response(reply->status, reply->body));
  if (progress) progress(size, size);
  co_return CloudStatusResult{};
}

}  // namespace

namespace {

// Whether `path` now holds a file of `size` bytes (its folder's listing).
rt::Awaitable<bool> stored_whole(const CloudClient& c, std::string path, std::uint64_t size) {
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  const auto slash = p.rfind('/');
  const std::string parent = slash == std::string_view::npos ? std::string() : std::string(p.substr(0, slash));
  const std::string leaf(slash == std::string_view::npos ? p : p.substr(slash + 1));
  auto entries = co_await list_cloud_dir(c, parent);
  if (!entries) co_return false;
  for (const auto& e : *entries)
    if (e.name == leaf && !e.is_dir && e.size == size) co_return true;
  co_return false;
}

// The stored plan of `path` when it is one of the same unchanged file (any
// modification time matches an unknown one), else null.
const ResumeEntry* kept_upload(const ResumeStore& store, const std::string& path, std::uint64_t size,
                               std::optional<std::int64_t> mtime) {
  auto it = store.uploads.find(path);
  if (it == store.uploads.end() || it->second.size != size || (mtime && it->second.mtime != *mtime)) return nullptr;
  return &it->second;
}

}  // namespace

// ---------------------------------------------------------------- pure rules

Result<void> validate_upload_plan(std::uint64_t size, std::uint64_t part_size, std::uint32_t part_count) {
  if (part_size < kMinPart || part_size > kMaxPart) return fail(fmt_text(texts::kBadPartSize, part_size, kMinPart, kMaxPart));
  const std::uint64_t expected = size / part_size + (size % part_size != 0 ? 1 : 0);
  if (expected == 0 || expected != part_count)
    return fail(fmt_text(texts::kBadTiling, part_count, part_size, size, expected));
  return {};
}

std::optional<std::uint64_t> max_part_size(std::uint64_t lanes, std::uint64_t budget) {
  if (budget == 0) return std::nullopt;
  const std::uint64_t q = budget / (lanes == 0 ? 1 : lanes);
  if (q >= kMaxPartHint) return std::nullopt;
  return std::max(q, kMinPart);
}

std::string upload_init_body(std::string_view path, std::uint64_t size, std::optional<std::uint64_t> max_part) {
  json::Writer w;
  w.begin_object();
  w.key("path").string(path);
  w.key("size").u64(size);
  if (max_part) w.key("maxPartSize").u64(*max_part);
  w.end_object();
  return w.take();
}

std::uint64_t upload_ways(const CloudClient& c, std::uint64_t part_size, const std::optional<SpeedtestRecord>& record) {
  std::uint64_t ways = c.lanes;
  if (!c.lanes_pinned && record) {
    const double single = record->single_up_bps < 0 || std::isnan(record->single_up_bps) ? 0 : record->single_up_bps;
    const double best = std::max(single, record->parallel_up_bps);
    if (best > 0 && std::isfinite(best)) {
      const double threshold = 0.9 * best;
      if (single >= threshold)
        ways = 1;
      else if (record->parallel_up_bps >= threshold)
        ways = std::min<std::uint64_t>(record->parallel == 0 ? 1 : record->parallel, kMaxMeasuredLanes);
    }
  }
  if (ways == 0) ways = 1;
  if (c.inflight_budget != 0 && part_size != 0)
    ways = std::min(ways, std::max<std::uint64_t>(c.inflight_budget / part_size, 1));
  return ways;
}

// ---------------------------------------------------------------- multipart

rt::Awaitable<CloudStatusResult> upload_https(CloudClient client, std::shared_ptr<PositionalFile> source,
                                              std::string path, std::uint64_t size,
                                              std::optional<std::int64_t> mtime, ProgressFn progress, HeldFn on_held) {
  auto token = co_await bearer_token(client);
  if (!token) co_return unexpected(std::move(token).error());

  // Resume: the stored plan of the same unchanged file, as the server still
  // holds it.
  std::optional<UploadPlan> plan;
  bool abandon = false;
  {
    const ResumeStore store = load_cloud_journal();
    if (const ResumeEntry* kept = kept_upload(store, path, size, mtime)) {
      const std::string url = client.base_url + "/upload/status?id=" + encode_path(kept->upload_id);
      auto make = [url] {
        CloudRequest rq;
        rq.url = url;
        return rq;
      };
      auto reply = co_await exchange_again(client, make, "status", *token);
      if (reply && !ok_status(reply->status)) {
        journal_remove_upload(path);
      } else if (reply && json::parse(reply->body)) {
        auto p = read_upload_plan(reply->body);
        if (!p) {
          debug(fmt_text(texts::kDebugUnreadablePlan, p.error().text));
          abandon = true;
        } else if (auto v = validate_upload_plan(size, p->part_size, p->part_count); !v) {
          debug(fmt_text(texts::kDebugRefusedPlan, v.error().text));
          abandon = true;
        } else {
          plan = std::move(*p);
        }
      }
    }
  }
  if (abandon) {
    const ResumeStore store = load_cloud_journal();
    if (auto it = store.uploads.find(path); it != store.uploads.end()) {
      if (auto fresh = co_await bearer_token(client)) {
        CloudRequest rq = json_post(client, "/upload/abort", finish_body(it->second.upload_id));
        detail::HttpExchange plain;
        (void)co_await exchange(client, std::move(rq), *fresh, std::move(plain));
        journal_remove_upload(path);
      }
    }
  }
  if (!plan) {
    const std::string body = upload_init_body(path, size, max_part_size(client.lanes, client.inflight_budget));
    auto make = [&client, body] { return json_post(client, "/upload/init", body); };
    auto reply = co_await exchange_again(client, make, "init", *token);
    if (!reply) co_return unexpected(failed(fmt_text(texts::kUploadInit, reply.error().text), reply.error()));
    if (!ok_status(reply->status)) co_return unexpected(check_cloud_response(reply->status, reply->body));
    auto p = read_upload_plan(reply->body);
    if (!p) co_return unexpected(other(fmt_text(texts::kBadInitResponse, p.error().text)));
    if (auto v = validate_upload_plan(size, p->part_size, p->part_count); !v)
      co_return unexpected(other(v.error().text));
    journal_put_upload(path, ResumeEntry{p->upload_id, size, mtime.value_or(0), p->part_size, p->part_count});
    plan = std::move(*p);
  }

  auto parts = std::make_shared<Parts>();
  parts->client = client;
  parts->source = source;
  parts->plan = *plan;
  parts->size = size;
  parts->progress = progress;
  std::vector<bool> held(plan->part_count, false);
  std::uint64_t held_bytes = 0;
  for (std::uint32_t n : plan->have) {
    if (n >= plan->part_count || held[n]) continue;
    held[n] = true;
    held_bytes += std::min(size - static_cast<std::uint64_t>(n) * plan->part_size, plan->part_size);
  }
  parts->done = held_bytes;
  if (on_held && held_bytes > 0) on_held(held_bytes);
  if (progress) progress(held_bytes, size);
  for (std::uint32_t n = 0; n < plan->part_count; ++n)
    if (!held[n]) parts->todo.push_back(n);
  const std::uint64_t ways = upload_ways(client, plan->part_size, tuned_speedtest(client.base_url));
  debug(fmt_text(texts::kDebugMultipart, plan->part_count, plan->part_size, ways, client.inflight_budget));

  // A cancel from here on leaves nothing at the server; a failure keeps the
  // upload (and its journal entry) for a resume.
  auto workers = std::make_shared<std::vector<rt::Task>>();
  const rt::Executor here = co_await boost::asio::this_coro::executor;
  rt::CleanupOnCancel on_cancel(here, [client, id = plan->upload_id, path, workers] {
    return abort_cancelled_upload(client, id, path, workers);
  });
  const std::uint64_t n_workers = std::min<std::uint64_t>(ways, parts->todo.size());
  for (std::uint64_t i = 0; i < n_workers; ++i) {
    rt::Awaitable<void> work = part_worker(parts);
    workers->push_back(co_await rt::spawn_here(std::move(work)));
  }
  for (auto& w : *workers) co_await w.join();
  on_cancel.disarm();
  if (parts->first_error) co_return unexpected(*parts->first_error);

  auto fresh = co_await bearer_token(client);
  if (!fresh) co_return unexpected(std::move(fresh).error());
  const std::string done_body = finish_body(plan->upload_id);
  std::uint32_t sends = 0;
  auto make = [&client, done_body, &sends] {
    ++sends;
    return json_post(client, "/upload/complete", done_body);
  };
  auto reply = co_await exchange_again(client, make, "complete", *fresh);
  if (!reply) co_return unexpected(failed(fmt_text(texts::kUploadComplete, reply.error().text), reply.error()));
  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  bool lost_reply = false;
  if (reply->status == 404 && sends > 1) lost_reply = co_await stored_whole(client, path, size);
  if (lost_reply) {
    // An earlier send completed the upload and its reply was lost.
  } else if (!ok_status(reply->status)) {
    co_return unexpected(check_cloud_response(reply->status, reply->body));
  }
  journal_remove_upload(path);
  if (progress) progress(size, size);
  co_return CloudStatusResult{};
}

// ---------------------------------------------------------------- dispatcher

rt::Awaitable<CloudStatusResult> upload_cloud_file(CloudClient client, std::filesystem::path local,
                                                   std::string remote_path, ProgressFn progress, HeldFn held) {
  auto opened = co_await rt::run_blocking([&] { return open_for_upload(local); });
  if (!opened) {
    CloudClientError failed =
        CloudClientError::other(fmt_text(texts::kOpen, local.string(), opened.error().text), core::ErrorCode::Io);
    failed.local = LocalFault{LocalFault::Step::Read, local.string(), opened.error().code};
    co_return unexpected(std::move(failed));
  }
  const std::uint64_t size = opened->size;
  const std::int64_t mtime = opened->mtime;
  std::shared_ptr<PositionalFile> source = opened->file;
  // The size is known before the first request: a row says it at once. An
  // upload that goes on from a stored plan says first what the server holds
  // of it, once the server has said it (its row never counts back).
  if (progress) {
    const ResumeStore store = load_cloud_journal();
    if (!kept_upload(store, remote_path, size, mtime)) progress(0, size);
  }
  const bool dbg = env_flag_on(texts::kCloudQuicDebugVariable);
  const std::optional<SpeedtestRecord> record = tuned_speedtest(client.base_url);

  const bool favours_quic = client.quic_forced || !record ||
                            (record->quic_up_bps && *record->quic_up_bps >= record->parallel_up_bps);
  if (size >= kLargeFileBytes && client.quic_enabled && favours_quic) {
    if (dbg) debug(std::string(texts::kDebugTrying));
    const QuicUploadSettings quic_settings;
    auto quic = co_await cloud_quic_upload(client, source, remote_path, size, progress, quic_settings);
    if (!quic) co_return unexpected(std::move(quic).error());
    if (*quic) {
      if (dbg) debug(std::string(texts::kDebugQuicDone));
      co_return CloudStatusResult{};
    }
    if (dbg) debug(std::string(texts::kDebugQuicUnavailable));
  } else if (dbg) {
    debug(fmt_text(texts::kDebugNotTried, client.quic_enabled, client.quic_forced, record.has_value(), size));
  }

  if (size >= kLargeFileBytes && (!client.lanes_pinned || client.lanes >= 2)) {
    auto r = co_await upload_https(client, source, remote_path, size, mtime, progress, held);
    if (r) co_return r;
    const CloudClientError& e = r.error();
    if (!(e.kind == CloudClientError::Kind::Other && e.status == 404))
      co_return r;
  }
  co_return co_await upload_single(client, source, remote_path, size, progress);
}

}  // namespace zorva::cloud
