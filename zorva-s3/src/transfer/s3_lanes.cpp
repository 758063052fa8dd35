/*
 * Moves one S3 object up or down, its pieces spread over the given local addresses and run side by
 * side by `run_bounded`. An upload is a single PUT when small; otherwise it goes out in parts
 * under an upload id that a journal on disk keeps for a later try. A download asks for the
 * object's size and version first, then has range tasks write into one partial file, which is
 * committed when all have succeeded or handed to the resume record when one fails. What the tasks
 * need sits in a shared `Upload` or `Download`, filled before they start and read-only to them
 * apart from the counters and the writer behind its pointers.
 */
#include "transfer/s3_lanes.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>

#include <zorva/core/error_kind.hpp>
#include <zorva/core/in_flight_bytes.hpp>
#include <zorva/core/rt/cleanup_on_cancel.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/s3/texts.hpp>

#include "client/s3_request.hpp"
#include "http/store_common.hpp"
#include "sigv4/sigv4.hpp"
#include "transfer/bounded.hpp"
#include "transfer/file_io.hpp"

namespace zorva::s3 {

namespace {

// The payload hash given for the requests here that send no body.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
using Reply = std::pair<HttpReply, std::unique_ptr<ReplyStream>>;

// One libcurl multi handle for the transfer; lane i sends from address i
// (none: the system's choice).
struct Lanes {
  // Shared by all lanes: they differ only in the local address set on each request.
  std::shared_ptr<CurlMulti> multi;
  std::vector<std::string> addresses;
  std::size_t count() const { return addresses.empty() ? 1 : addresses.size(); }
  // Wraps around: with 3 addresses, pieces 0, 3 and 6 leave from the first. The empty case must be
  // caught before the modulo, which would divide by zero.
  std::string address(std::size_t i) const { return addresses.empty() ? std::string() : addresses[i % addresses.size()]; }
};

// Takes only literal IPv4 or IPv6 addresses, and refuses the whole list for one bad entry before
// any request goes out. An empty list is fine and means one lane.
Result<std::shared_ptr<const Lanes>> bound_http_clients(const std::vector<std::string>& addresses) {
  for (const auto& a : addresses) {
    in6_addr v6{};
    in_addr v4{};
    if (::inet_pton(AF_INET, a.c_str(), &v4) != 1 && ::inet_pton(AF_INET6, a.c_str(), &v6) != 1)
      return fail(std::string(texts::kBuildClient) + a + ": " + std::string(texts::kNotAnAddress));
  }
  auto multi = new_store_driver();
  if (!multi)
    return fail(std::string(texts::kBuildClient) + (addresses.empty() ? "" : addresses.front()) + ": " +
                multi.error().text);
  return std::make_shared<const Lanes>(Lanes{*multi, addresses});
}

// The loop has no step of its own: `next_code_point` moves `i` forward.
std::string lossy_text(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) core::append_utf8(out, core::next_code_point(bytes, i));
  return out;
}

std::string status_text(long status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

// A chunk has three outcomes: an error, an empty value for the end of the body, or bytes. The
// whole body is gathered in memory, so this suits short answers; a download's ranges are written
// chunk by chunk instead.
boost::asio::awaitable<Result<std::string>> read_body(ReplyStream& stream) {
  std::string out;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return unexpected(chunk.error());
    if (!*chunk) co_return out;
    out += **chunk;
  }
}

// Reads the body before judging the status, so that a refusal carries the server's own words. A
// body that breaks off is an error even under a 2xx status.
boost::asio::awaitable<Result<std::string>> check_response(std::string what, Reply& reply) {
  auto body = co_await read_body(*reply.second);
  if (!body) co_return unexpected(body.error().with_context(what + " body"));
  std::string text = lossy_text(*body);
  long st = reply.first.status;
  if (st >= 200 && st <= 299) co_return text;
  co_return fail(what + " failed: " + status_text(st) + " " + text);
}

using Query = std::vector<std::pair<std::string, std::string>>;
// (GCC 12 cannot take string literals in braced lists inside coroutines.)
Query query(std::string name, std::string value) { return {{std::move(name), std::move(value)}}; }
Query query(std::string n1, std::string v1, std::string n2, std::string v2) {
  return {{std::move(n1), std::move(v1)}, {std::move(n2), std::move(v2)}};
}

// Leaves the key and the local address unset; `Request::send` fills them in for the lane it is
// given.
S3RequestSpec spec(std::string method, std::vector<std::pair<std::string, std::string>> query,
                   std::string payload_hash, std::optional<std::string> body = std::nullopt,
                   std::optional<std::pair<std::uint64_t, std::uint64_t>> range = std::nullopt) {
  S3RequestSpec s;
  s.method = std::move(method);
  s.query = std::move(query);
  s.payload_hash = std::move(payload_hash);
  s.body = std::move(body);
  s.range = range;
  return s;
}

// Holds its own copies of profile, secret and key, so tasks do not lean on the caller's
// references. `send` is a coroutine that reads these members, so the Request must live until it
// has finished.
struct Request {
  std::shared_ptr<const Lanes> lanes;
  Profile profile;
  std::string secret;
  std::string key;
  boost::asio::awaitable<Result<Reply>> send(std::size_t lane, S3RequestSpec spec) const {
    spec.key = key;
    spec.local_address = lanes->address(lane);
    co_return co_await send_s3_request(*lanes->multi, profile, secret, std::move(spec));
  }
};

// Wraps around as `Lanes::address` does, so counter i belongs to address i when both lists have
// the same length.
void count(const Counters& counters, std::size_t lane, std::uint64_t n) {
  if (!counters.empty() && lane % counters.size() < counters.size()) counters[lane % counters.size()]->fetch_add(n);
}

// An error means that the request itself failed; the reply's status is not looked at. The callers
// here drop the result, since they have already given the upload up.
boost::asio::awaitable<Status> abort_upload(const Request& rq, const std::string& upload_id) {
  auto r = co_await rq.send(0, spec("DELETE", query("uploadId", upload_id), kEmptySha256));
  if (!r) co_return unexpected(r.error());
  co_return Status{};
}

// Every part the service holds for the upload; nothing when it cannot say.
boost::asio::awaitable<std::optional<std::map<std::uint64_t, std::string>>> list_parts(const Request& rq,
                                                                                        const std::string& upload_id) {
  // Gathers page after page until a listing names no next marker. One failed page discards what
  // was found, and the caller then begins a new upload.
  std::map<std::uint64_t, std::string> found;
  std::string marker;
  for (;;) {
    S3RequestSpec list = spec("GET", query("uploadId", upload_id), kEmptySha256);
    if (!marker.empty()) list.query.emplace_back("part-number-marker", marker);
    auto r = co_await rq.send(0, std::move(list));
    if (!r) co_return std::nullopt;
    auto body = co_await check_response("list parts", *r);
    if (!body) co_return std::nullopt;
    auto listed = parse_list_parts(*body);
    for (auto& [n, e] : listed.parts) found[n] = std::move(e);
    if (!listed.next_marker) co_return found;
    marker = *listed.next_marker;
  }
}

// What the part tasks share. `multipart_upload` fills it completely before the first task starts
// and then passes it on as const. The span at index i is part i + 1.
struct Upload {
  Request rq;
  Counters counters;
  std::string path;
  std::string upload_id;
  std::vector<ByteSpan> spans;
  std::shared_ptr<core::InFlightBytes> in_flight;
};

// Sends the part of span `i` and returns its number and ETag, the pair the completion document
// needs. The lane follows the span's index, so a resumed part uses the same lane number as in a
// full upload.
boost::asio::awaitable<Result<std::pair<std::uint64_t, std::string>>> part_task(std::shared_ptr<const Upload> up,
                                                                               std::size_t i) {
  // S3 numbers parts from 1.
  const std::uint64_t k = i + 1;
  const ByteSpan span = up->spans[i];
  auto bytes = co_await read_at(up->path, span.start, span.length);
  if (!bytes) co_return core::fail_local(std::string(texts::kReadPart) + std::to_string(k) + ": " + bytes.error().text);
  // This marker in place of a hash leaves the body out of the signature, so the part need not be
  // hashed before it is sent.
  S3RequestSpec put = spec("PUT", query("partNumber", std::to_string(k), "uploadId", up->upload_id), "UNSIGNED-PAYLOAD",
                           std::move(*bytes));
  put.in_flight = up->in_flight;
  auto r = co_await up->rq.send(i, std::move(put));
  if (!r) co_return unexpected(r.error());
  long st = r->first.status;
  if (st >= 200 && st <= 299) {
    // Counted only once the service has accepted the part, so a refused one adds nothing.
    count(up->counters, i, span.length);
    co_return std::pair{k, visible_header(r->first.header("etag"))};
  }
  // If the error body cannot be read either, the message still gives the part and the status.
  auto body = co_await read_body(*r->second);
  co_return fail(std::string(texts::kUploadPart) + std::to_string(k) + ": " + status_text(st) + " " +
                 lossy_text(body.value_or("")));
}

// The clean-up of a cancelled upload: its journal and its parts go.
boost::asio::awaitable<void> abort_cancelled(std::shared_ptr<const Upload> up, std::optional<std::string> jpath) {
  // The journal goes first: even if the abort request fails, no later upload picks this id up. The
  // shared pointer held by value keeps the data alive after the cancelled upload's frame is gone.
  if (jpath) remove_journal(*jpath);
  (void)co_await abort_upload(up->rq, up->upload_id);
}

}  // namespace

// ---------------------------------------------------------------- journal

std::optional<std::string> journal_path(const Profile& profile, const std::string& key) {
  // Creates the folder when it is missing. With no path the upload still runs, just without a
  // journal.
  auto dir = core::user_dir();
  if (!dir) return std::nullopt;
  std::filesystem::path folder = *dir / "s3_multipart";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::nullopt;
  return (folder / journal_file_name(profile.id, key)).string();
}

// A read error, an absent file and a text that does not decode all look alike to the caller:
// nothing to resume.
std::optional<MpJournal> load_journal(const std::string& path) {
  auto text = core::read_protected(path);
  if (!text || !*text) return std::nullopt;
  return decode_journal(**text);
}

Status save_journal(const std::string& path, const MpJournal& j) {
  auto st = core::write_protected(path, encode_journal(j));
  if (!st) return fail("write journal: " + core::profile_locked_text(st.error()));
  return {};
}

// The error_code form does not throw, and a file already gone is no error.
void remove_journal(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// ---------------------------------------------------------------- upload

boost::asio::awaitable<Status> multipart_upload(const Profile& profile, const std::string& secret,
                                                const std::vector<std::string>& addresses, const Counters& counters,
                                                std::string path, std::string key, TransferProgress progress,
                                                std::size_t parallelism, LaneSettings settings) {
  auto lanes = bound_http_clients(addresses);
  if (!lanes) co_return unexpected(lanes.error());
  auto facts = file_facts(path);
  if (!facts) co_return core::fail_local(std::string(texts::kOpen) + path + ": " + facts.error().text);
  const std::uint64_t size = facts->size;
  if (progress) progress(0, size);
  auto up = std::make_shared<Upload>();
  // Copied because the clean-up after a cancel outlives this frame and still signs a request with
  // them.
  up->rq = Request{*lanes, profile, secret, key};
  up->counters = counters;
  up->path = path;
  up->in_flight = settings.in_flight;
  const Request& rq = up->rq;

  // An empty file must take this way, as `cut_spans` would give it no part at all. No journal is
  // written here: a failed single PUT is simply sent whole again.
  if (size <= kPartSize) {
    auto bytes = co_await read_at(path, 0, size);
    if (!bytes) co_return core::fail_local(std::string(texts::kRead) + path + ": " + bytes.error().text);
    S3RequestSpec put = spec("PUT", Query(), "UNSIGNED-PAYLOAD", std::move(*bytes));
    put.in_flight = up->in_flight;
    auto r = co_await rq.send(0, std::move(put));
    if (!r) co_return unexpected(r.error());
    if (auto body = co_await check_response("upload", *r); !body) co_return unexpected(body.error());
    core::settle_in_flight(up->in_flight, size);
    if (progress) progress(size, size);
    co_return Status{};
  }

  // Depends on the file's size alone, so a resumed upload cuts the same spans and part k means the
  // same bytes as before.
  const std::uint64_t part_size = part_size_for(size, kPartSize);
  up->spans = cut_spans(size, part_size);
  auto jpath = journal_path(profile, key);
  std::map<std::uint64_t, std::string> done_parts;
  if (jpath) {
    if (auto j = load_journal(*jpath)) {
      // The journal supplies only the upload id; which parts exist is the service's word. If it
      // cannot list them, the journal is dropped and a new upload begins. A journal that does not
      // match the file gets its old upload aborted first, so its parts do not stay behind.
      if (journal_matches(*j, size, facts->mtime_ns)) {
        if (auto listed = co_await list_parts(rq, j->upload_id)) {
          up->upload_id = j->upload_id;
          done_parts = std::move(*listed);
        } else {
          remove_journal(*jpath);
        }
      } else {
        (void)co_await abort_upload(rq, j->upload_id);
        remove_journal(*jpath);
      }
    }
  }
  // An id still empty here means that nothing was resumed.
  if (up->upload_id.empty()) {
    auto r = co_await rq.send(0, spec("POST", query("uploads", ""), kEmptySha256));
    if (!r) co_return unexpected(r.error());
    auto body = co_await check_response("initiate multipart", *r);
    if (!body) co_return unexpected(body.error());
    auto id = xml_element_text(*body, "UploadId");
    if (!id) co_return fail(std::string(texts::kNoUploadId));
    up->upload_id = *id;
    // Written before any part travels, so an interruption from the first part on can be resumed. A
    // failed write is ignored: it costs the resume, not the upload.
    if (jpath)
      (void)save_journal(*jpath, {1, profile.endpoint, profile.bucket, key, *id, size, part_size, facts->mtime_ns});
  }

  std::size_t width = std::max<std::size_t>(parallelism, 1);
  // Each running part holds its bytes in memory, so the budget caps how many run at once: 64 MiB
  // with parts of 16 MiB allows 4. A budget smaller than one part still allows 1, and an unset or
  // zero budget sets no cap.
  if (settings.inflight_budget && *settings.inflight_budget != 0)
    width = std::min<std::size_t>(width, std::max<std::uint64_t>(*settings.inflight_budget / part_size, 1));

  std::vector<std::pair<std::uint64_t, std::string>> completed(done_parts.begin(), done_parts.end());
  std::uint64_t done = 0;
  std::vector<std::size_t> pending;
  // Parts the service already holds count as done and are not read again; `pending` keeps the span
  // indexes of the rest.
  for (std::size_t i = 0; i < up->spans.size(); ++i) {
    if (done_parts.count(i + 1)) done += up->spans[i].length;
    else pending.push_back(i);
  }
  if (done > 0 && progress) progress(done, size);

  std::shared_ptr<const Upload> shared = up;
  // A cancel while the parts travel aborts the upload and forgets its
  // journal in the background. A failure keeps both for a resume; a cancel
  // leaves nothing.
  const rt::Executor here = co_await boost::asio::this_coro::executor;
  rt::CleanupOnCancel on_cancel(here, [shared, jpath] { return abort_cancelled(shared, jpath); });
  // `j` counts within `pending`, not within the spans, hence the lookup through `pending[j]`. The
  // result handler changes `done` and `completed` without a lock, so it relies on being called for
  // one result at a time.
  Status sent = co_await run_bounded<std::pair<std::uint64_t, std::string>>(
      pending.size(), width, [&](std::size_t j) { return part_task(shared, pending[j]); },
      [&](std::size_t j, std::pair<std::uint64_t, std::string>& part) -> Status {
        done += up->spans[pending[j]].length;
        core::settle_in_flight(up->in_flight, up->spans[pending[j]].length);
        completed.push_back(std::move(part));
        if (progress) progress(done, size);
        return {};
      });
  // Disarmed before the result is looked at, so that returning a failure leaves the journal and
  // the parts for a resume.
  on_cancel.disarm();
  if (!sent) co_return sent;

  // S3 wants ascending part numbers, but parts finish in any order behind the resumed ones:
  // resumed 1 and 3, then 4 and 2, become 1, 2, 3, 4.
  std::sort(completed.begin(), completed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string doc = completion_document(completed);
  // Taken before `doc` is moved into the request.
  std::string hash = sha256_hex(doc);
  auto r = co_await rq.send(0, spec("POST", query("uploadId", up->upload_id), hash, std::move(doc)));
  if (!r) co_return unexpected(r.error());
  // A failure up to here keeps the journal: the next try finds every part listed, sends none and
  // only asks for the completion again.
  auto body = co_await check_response("complete multipart", *r);
  if (!body) co_return unexpected(body.error());
  // S3 may answer the completion with status 200 and still report an error in the body, so the
  // status alone proves nothing. This upload is given up, not kept for a resume.
  if (body->find("<Error>") != std::string::npos) {
    (void)co_await abort_upload(rq, up->upload_id);
    if (jpath) remove_journal(*jpath);
    co_return fail(std::string(texts::kCompleteError) + *body);
  }
  if (jpath) remove_journal(*jpath);
  if (progress) progress(size, size);
  co_return Status{};
}

// ---------------------------------------------------------------- download

namespace {

struct Download {
  Request rq;
  Counters counters;
  std::shared_ptr<RangeWriter> writer;
  std::uint64_t size = 0;
};

// One range on its lane, each chunk written into the partial as it comes.
boost::asio::awaitable<Result<std::uint64_t>> range_task(std::shared_ptr<const Download> d, std::size_t i) {
  // Checks the reply three times: on its headers before a byte is written, on each chunk against
  // the room left, and on the total at the end. Bytes written before a failure stay on the
  // writer's record, so a retry asks only for the rest.
  RangeWriter& w = *d->writer;
  const ByteSpan span = w.range(i);
  auto r = co_await d->rq.send(i, spec("GET", Query(), kEmptySha256, std::nullopt, std::pair{span.start, span.last()}));
  if (!r) co_return unexpected(r.error());
  auto& [head, stream] = *r;
  // The body's length is not known yet. Refusing a wrong status, range or size now keeps foreign
  // bytes out of the partial.
  if (Status st = check_range_reply(head.status, head.header("content-range"), std::nullopt, span, d->size); !st)
    co_return unexpected(st.error());
  for (;;) {
    auto chunk = co_await stream->next();
    if (!chunk)
      co_return fail(std::string(texts::kReadRangeBody) + chunk.error().text, body_broke_off(chunk.error()).code);
    if (!*chunk) break;
    // Taken before the chunk is moved into `write`, as the counter needs it afterwards.
    const std::uint64_t n = (*chunk)->size();
    // More than the range: nothing of it is written.
    if (n > w.rest(i)) {
      // Passing the length as it would become lets the check word the refusal: 6 bytes held and 5
      // more for a range of 8 are reported as 11.
      Status st = check_range_reply(head.status, head.header("content-range"), w.held(i) + n, span, d->size);
      co_return unexpected(st ? Error("range longer than asked") : st.error());
    }
    if (Status st = co_await w.write(i, std::move(**chunk)); !st)
      co_return core::fail_local(std::string(texts::kWriteRange) + std::to_string(span.start) + ": " + st.error().text);
    count(d->counters, i, n);
  }
  // A body that ends early without an error is caught here, as fewer bytes are held than the range
  // has.
  if (Status st = check_range_reply(head.status, head.header("content-range"), w.held(i), span, d->size); !st)
    co_return unexpected(st.error());
  co_return span.length;
}

}  // namespace

boost::asio::awaitable<Result<core::SavedName>> s3_ranged_download(const Profile& profile, const std::string& secret,
                                                  const std::vector<std::string>& addresses, const Counters& counters,
                                                  std::string key, core::DownloadTarget destination, TransferProgress progress,
                                                  std::size_t parallelism, LaneSettings settings,
                                                  std::shared_ptr<DownloadResume> resume) {
  auto lanes = bound_http_clients(addresses);
  if (!lanes) co_return unexpected(lanes.error());
  auto d = std::make_shared<Download>();
  d->rq = Request{*lanes, profile, secret, key};
  d->counters = counters;
  // The object as it is now: a partial an earlier try kept goes on only
  // while the store still names the same version of it.
  ObjectVersion of{profile.endpoint + "/" + profile.bucket, key, 0, {}};
  {
    // Asked before any file is touched: the size sets the ranges, and the version decides whether
    // a kept partial may go on.
    auto r = co_await d->rq.send(0, spec("HEAD", Query(), kEmptySha256));
    if (!r) co_return unexpected(r.error());
    long st = r->first.status;
    // The class by the status alone: a missing object is no passing fault.
    if (st < 200 || st > 299)
      co_return core::fail_as(core::http_status_kind(st), std::string(texts::kHead) + key + ": " + status_text(st));
    const std::string* cl = r->first.header("content-length");
    d->size = cl ? parse_decimal(visible_header(cl)).value_or(0) : 0;
    of.size = d->size;
    // `visible_header` lets no line break through, so the separator cannot occur inside either
    // value and two different pairs cannot read alike.
    of.version = visible_header(r->first.header("etag")) + "\n" + visible_header(r->first.header("last-modified"));
  }
  auto start = co_await rt::run_blocking([&] { return start_point(resume.get(), of, destination); });
  if (!start) co_return unexpected(start.error());
  // A resumed download starts its progress at the bytes already held; the writer gets the same
  // number and counts on from there.
  if (progress) progress(start->held, d->size);
  // Each range asks only for what the partial misses of it, and keeps
  // every byte it brings as it comes.
  d->writer = std::make_shared<RangeWriter>(start->file, ranges_of(start->missing, kDownloadRangeSize), d->size,
                                            start->held, progress, settings.in_flight);
  // Declared after `d`, so it is destroyed first, while the writer it refers to still exists.
  const CloseAtEnd closing(*d->writer);
  std::shared_ptr<const Download> shared = d;
  // The result handler has nothing to do: each task has already recorded its bytes in the writer.
  Status fetched = co_await run_bounded<std::uint64_t>(
      d->writer->ranges().size(), std::max<std::size_t>(parallelism, 1),
      [&](std::size_t i) { return range_task(shared, i); },
      [](std::size_t, std::uint64_t&) -> Status { return {}; });
  if (!fetched) {
    // The missing spans come from the writer's record, so ranges that were finished or half done
    // when another failed keep their bytes.
    keep_partial(resume.get(), of, destination, d->writer->file(), d->writer->missing());
    co_return unexpected(std::move(fetched).error());
  }
  // A failed commit has removed the partial: nothing is kept.
  auto saved = co_await rt::run_blocking([&] { return d->writer->file()->commit(); });
  if (!saved) co_return unexpected(std::move(saved).error());
  // Told only after the commit, so a full count also means that the file has its final name.
  if (progress) progress(d->size, d->size);
  co_return std::move(*saved);
}

}  // namespace zorva::s3
