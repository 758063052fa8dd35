// File content on Google Drive: upload sessions, the resumable upload with
// its watchdog, the single-request probe upload, and the download (one
// stream, or 16 MiB ranges in parallel) into a temporary file that takes the
// destination's name once every byte has arrived.
#include <algorithm>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <zorva/core/error_kind.hpp>
#include <zorva/s3/texts.hpp>
#include <zorva/s3/transfer.hpp>

#include "drive/drive_internal.hpp"
#include "http/store_common.hpp"
#include "transfer/bounded.hpp"
#include "transfer/file_io.hpp"
#include "transfer/plan.hpp"

namespace zorva::s3 {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = rt::SteadyClock;

constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kBodyQueue = 32;
constexpr unsigned kMaxUploadRetries = 4;

// The code of a wait that Drive left without an answer: the page names it
// as a server that did not answer in time.
int no_reply() { return core::net_failure_code(core::NetFailure::NoReply); }

std::string content_range(std::uint64_t first, std::uint64_t total) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(total - 1) + "/" + std::to_string(total);
}

// A request to an upload session: no token (the URI is the authority) and
// no retry.
HttpCall session_call(const DriveClient& drive, std::string uri, std::string range, DriveTimeout timeout) {
  return drive_call(drive, DriveRequest{"PUT", std::move(uri), {{"Content-Range", std::move(range)}}, {}}, timeout);
}

// The background reader of one attempt: the file from `offset`, `count`
// bytes, in pieces of 256 KiB; ends quietly once the request is gone.
rt::Awaitable<void> file_reader(std::string path, std::uint64_t offset, std::uint64_t count,
                                std::shared_ptr<BodyFeed> feed) {
  while (count > 0) {
    const std::uint64_t n = std::min<std::uint64_t>(count, kReadChunk);
    auto bytes = co_await read_at(path, offset, n);
    if (!bytes) {
      // Bytes beyond the size read at the start are never sent: a shorter
      // file cannot fill its declared length.
      const bool shrank = bytes.error().text == "unexpected end of file";
      feed->fail(shrank ? std::string(texts::kFileShrank)
                        : std::string(texts::kRead) + path + ": " + bytes.error().text);
      co_return;
    }
    if (!co_await feed->push(std::move(*bytes))) co_return;
    offset += n;
    count -= n;
  }
  feed->finish();
}

rt::Awaitable<Result<std::string>> stream_upload_from(const DriveClient& drive, std::string uri, std::string path,
                                                      std::uint64_t offset, std::uint64_t total,
                                                      std::shared_ptr<BodyFeed> feed) {
  rt::Task reader = co_await rt::spawn_here(file_reader(path, offset, total - offset, feed));
  HttpCall call = session_call(drive, uri, content_range(offset, total), std::nullopt);
  call.feed = feed;
  auto r = co_await drive.http->perform(std::move(call));
  if (!r) co_return unexpected(r.error().with_context("upload stream"));
  if (r->status == 200 || r->status == 201) {
    auto meta = read_drive_json<FileMeta>(*r, "upload finish", parse_file_meta);
    if (!meta) co_return unexpected(meta.error());
    co_return meta->id;
  }
  co_return drive_bare_refusal("upload stream", r->status, r->body);
}

// Reports progress every tick and fails with `stalled` once the count
// stayed the same for the stall limit; never ends otherwise.
rt::Awaitable<Status> watch_progress(std::chrono::milliseconds tick, std::chrono::milliseconds stall,
                                     std::uint64_t start, std::uint64_t total, std::function<std::uint64_t()> count,
                                     const DriveProgress& progress, std::string_view stalled) {
  std::uint64_t last = start;
  auto changed = Clock::now();
  for (;;) {
    co_await rt::sleep_for(tick);
    const std::uint64_t done = std::min(count(), total);
    if (progress) progress(done, total);
    if (done != last) {
      last = done;
      changed = Clock::now();
    } else if (Clock::now() - changed >= stall) {
      co_return fail(std::string(stalled), no_reply());
    }
  }
}

struct ProbeOutcome {
  std::optional<std::string> finished_id;
  std::optional<std::uint64_t> held;
  bool expired = false;
};

rt::Awaitable<Result<ProbeOutcome>> probe_upload_status(const DriveClient& drive, std::string uri,
                                                        std::uint64_t total) {
  auto r = co_await drive.http->perform(
      session_call(drive, uri, "bytes */" + std::to_string(total), drive.settings.request_timeout));
  if (!r) co_return unexpected(r.error().with_context("upload status probe"));
  ProbeOutcome out;
  if (r->status == 200 || r->status == 201) {
    auto meta = read_drive_json<FileMeta>(*r, "upload status probe", parse_file_meta);
    if (!meta) co_return unexpected(meta.error());
    out.finished_id = meta->id;
  } else if (r->status == 404 || r->status == 410) {
    out.expired = true;
  } else if (r->status == 308) {
    std::optional<std::string> range;
    if (const std::string* v = r->header("range"); v && visible_ascii(*v)) range = *v;
    auto held = parse_range_header(range);
    if (!held) co_return unexpected(held.error());
    out.held = *held;
  } else {
    co_return drive_bare_refusal("upload status probe", r->status, r->body);
  }
  co_return out;
}

std::string api(const DriveClient& d, std::string_view path) { return d.settings.api_base + std::string(path); }

// Hands each chunk of a reply to its reader, which may refuse it.
using ChunkSink = std::function<rt::Awaitable<Status>(std::string)>;

// The bytes of `span` as they arrive, each chunk handed to `sink` before the
// next is asked for; fails when the reply is no part of the range (nothing
// of it reaches the sink), is longer, or ends before the range does.
rt::Awaitable<Status> read_range(const DriveClient& drive, const std::string& id, ByteSpan span,
                                 const ChunkSink& sink) {
  const std::string url = api(drive, "/files/" + id + "?alt=media");
  const std::string range = "bytes=" + std::to_string(span.start) + "-" + std::to_string(span.last());
  auto opened = co_await open_drive_request(drive, "ranged download", std::nullopt,
                                            [&] { return DriveRequest{"GET", url, {{"Range", range}}, {}}; });
  if (!opened) co_return unexpected(opened.error());
  auto& [head, stream] = *opened;
  if (head.status != 206 && head.status != 200) {
    co_await read_error_body(head, *stream);
    co_return drive_bare_refusal("ranged download", head.status, head.body);
  }
  // The whole file where a range from its start was asked would put its
  // first bytes at the range's offset.
  if (head.status == 200 && span.start != 0) co_return fail(std::string(texts::kRangeIgnoredByDrive));
  std::uint64_t got = 0;
  for (;;) {
    auto chunk = co_await stream->next();
    if (!chunk) co_return unexpected(body_broke_off(chunk.error()).with_context("ranged download"));
    if (!*chunk) break;
    const std::uint64_t n = (*chunk)->size();
    if (n > span.length - got) co_return fail(std::string(texts::kRangeIgnoredByDrive));
    if (Status st = co_await sink(std::move(**chunk)); !st) co_return st;
    got += n;
  }
  if (got != span.length)
    co_return fail("ranged download: got " + std::to_string(got) + " bytes of the " + std::to_string(span.length) +
                   " requested");
  co_return Status{};
}

// One range into the partial as its bytes arrive.
rt::Awaitable<Result<std::uint64_t>> range_to_file(DriveClient drive, std::string id,
                                                   std::shared_ptr<RangeWriter> writer, std::size_t i,
                                                   std::string dest) {
  const ChunkSink into_file = [&](std::string chunk) -> rt::Awaitable<Status> {
    if (Status st = co_await writer->write(i, std::move(chunk)); !st)
      co_return core::fail_local(std::string(texts::kWrite) + dest + ": " + st.error().text);
    co_return Status{};
  };
  if (Status st = co_await read_range(drive, id, writer->range(i), into_file); !st) co_return unexpected(st.error());
  co_return writer->range(i).length;
}

// The whole content as one stream, each chunk handed to `sink`; the number
// of bytes. The stall limit covers the wait for the head (token, attempts
// and back-off included) and then every wait for more bytes.
rt::Awaitable<Result<std::uint64_t>> stream_content(const DriveClient& drive, const std::string& id,
                                                    const ChunkSink& sink) {
  const std::string url = api(drive, "/files/" + id + "?alt=media");
  const auto stall = drive.settings.download_stall;
  auto first = co_await (open_drive_request(drive, "download", std::nullopt,
                                            [&] { return DriveRequest{"GET", url, {}, {}}; }) ||
                         rt::sleep_for(stall));
  if (first.index() == 1) co_return fail(std::string(texts::kWaitingForHead), no_reply());
  auto opened = std::move(std::get<0>(first));
  if (!opened) co_return unexpected(opened.error());
  auto& [head, stream] = *opened;
  if (head.status < 200 || head.status > 299) {
    co_await read_error_body(head, *stream);
    co_return drive_refusal("download", head.status, head.body);
  }
  std::uint64_t done = 0;
  for (;;) {
    auto next = co_await (stream->next() || rt::sleep_for(stall));
    if (next.index() == 1) co_return fail(std::string(texts::kDownloadStalled), no_reply());
    auto chunk = std::move(std::get<0>(next));
    if (!chunk) co_return unexpected(body_broke_off(chunk.error()).with_context("download"));
    if (!*chunk) co_return done;
    const std::uint64_t n = (*chunk)->size();
    if (Status st = co_await sink(std::move(**chunk)); !st) co_return unexpected(st.error());
    done += n;
  }
}

// `written` counts the bytes that are in the file, in order from its start,
// also when the stream fails.
rt::Awaitable<Status> single_stream(const DriveClient& drive, const std::string& id, PartFile& file,
                                    const std::string& dest, std::uint64_t total, const DriveProgress& progress,
                                    std::uint64_t& written) {
  bool too_long = false;
  const ChunkSink sink = [&](std::string chunk) -> rt::Awaitable<Status> {
    // More than the file's size: nothing beyond it is written, and the
    // count below refuses the download.
    if (too_long || written + chunk.size() > total) {
      too_long = true;
      co_return Status{};
    }
    const std::uint64_t n = chunk.size();
    if (Status st = co_await file.write_at(written, std::move(chunk)); !st)
      co_return core::fail_local(std::string(texts::kWrite) + dest + ": " + st.error().text);
    written += n;
    if (progress) progress(written, total);
    co_return Status{};
  };
  auto got = co_await stream_content(drive, id, sink);
  if (!got) co_return unexpected(got.error());
  // A file that changed while it was read, or a cut stream, is not saved.
  if (*got != total)
    co_return fail(dest + std::string(texts::kReceived) + std::to_string(*got) + " of " + std::to_string(total) +
                   " bytes");
  co_return Status{};
}

// Where an upload goes: the key without its outer "/", the folder (made
// when missing) and the non-folder item of the same name there, if any.
struct UploadTarget {
  std::string key, name, folder_id;
  std::optional<FileMeta> existing;
};
rt::Awaitable<Result<UploadTarget>> upload_target(const DriveClient& drive, const std::string& key) {
  UploadTarget t;
  t.key = strip_slashes(key);
  std::string folder_path;
  std::tie(folder_path, t.name) = split_parent(t.key);
  auto folder = co_await resolve_drive_folder(drive, folder_path, true);
  if (!folder) co_return unexpected(folder.error());
  if (!*folder) co_return fail(std::string(texts::kNoDestinationFolder));
  t.folder_id = **folder;
  auto match = co_await find_drive_child(drive, t.folder_id, t.name, DriveKind::File);
  if (!match) co_return unexpected(match.error());
  t.existing = std::move(*match);
  co_return t;
}

}  // namespace

// ---------------------------------------------------------------- sessions

rt::Awaitable<Result<std::string>> initiate_resumable_upload(const DriveClient& drive,
                                                             std::optional<std::string> existing_id,
                                                             std::string parent_id, std::string name,
                                                             std::uint64_t size) {
  DriveRequest req;
  if (existing_id) {
    req.method = "PATCH";
    req.url = drive.settings.upload_base + "/" + *existing_id + "?uploadType=resumable";
    req.body = "{}";
  } else {
    req.method = "POST";
    req.url = drive.settings.upload_base + "?uploadType=resumable";
    req.body = new_file_body(name, parent_id);
  }
  req.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
  req.headers.emplace_back("X-Upload-Content-Type", "application/octet-stream");
  req.headers.emplace_back("X-Upload-Content-Length", std::to_string(size));
  auto r = co_await send_drive_request(drive, "initiate resumable upload", drive.settings.request_timeout,
                                       [&] { return req; });
  if (!r) co_return unexpected(r.error());
  if (r->status < 200 || r->status > 299)
    co_return drive_refusal("initiate resumable upload", r->status, r->body);
  const std::string* location = r->header("location");
  if (!location || location->empty() || !visible_ascii(*location)) co_return fail(std::string(texts::kNoSessionUri));
  co_return *location;
}

rt::Awaitable<Result<std::string>> upload_empty_drive_file(const DriveClient& drive, std::string parent_id,
                                                           std::string name, std::optional<FileMeta> existing) {
  DriveRequest req;
  std::string label;
  if (existing) {
    req = DriveRequest{"PATCH", drive.settings.upload_base + "/" + existing->id + "?uploadType=media&fields=id", {}, {}};
    label = "files.update (empty)";
  } else {
    req = DriveRequest{"POST", api(drive, "/files?fields=id"), {{"Content-Type", "application/json"}},
                       new_file_body(name, parent_id)};
    label = "files.create (empty)";
  }
  auto r = co_await send_drive_request(drive, label, drive.settings.request_timeout, [&] { return req; });
  if (!r) co_return unexpected(r.error());
  co_return read_drive_json<std::string>(*r, "empty upload", parse_id_only);
}

rt::Awaitable<Result<std::string>> drive_probe_upload(const DriveClient& drive, std::string key,
                                                      const std::string& payload) {
  auto target = co_await upload_target(drive, key);
  if (!target) co_return unexpected(target.error());
  const std::string& stripped = target->key;
  const std::string& name = target->name;
  const std::string& folder_id = target->folder_id;
  const std::optional<FileMeta>& existing_meta = target->existing;
  if (payload.empty()) co_return co_await upload_empty_drive_file(drive, folder_id, name, existing_meta);
  std::optional<std::string> existing;
  if (existing_meta) existing = existing_meta->id;
  auto uri = co_await initiate_resumable_upload(drive, existing, folder_id, name, payload.size());
  if (!uri) co_return unexpected(uri.error());
  HttpCall call = session_call(drive, *uri, content_range(0, payload.size()), std::nullopt);
  call.body = payload;
  auto raced = co_await (drive.http->perform(std::move(call)) || rt::sleep_for(drive.settings.probe_upload_limit));
  if (raced.index() == 1) co_return fail(std::string(texts::kProbeTimedOut), no_reply());
  auto r = std::move(std::get<0>(raced));
  if (!r) co_return unexpected(r.error().with_context("probe upload"));
  if (r->status != 200 && r->status != 201)
    co_return drive_bare_refusal("probe upload", r->status, r->body);
  auto meta = read_drive_json<FileMeta>(*r, "probe upload", parse_file_meta);
  if (!meta) co_return unexpected(meta.error());
  remember_drive_id(drive, stripped, meta->id, false);
  co_return meta->id;
}

// ---------------------------------------------------------------- upload

rt::Awaitable<Status> drive_resumable_upload(const DriveClient& drive, std::string local_path, std::string key,
                                             DriveProgress progress) {
  auto facts = file_facts(local_path);
  if (!facts) co_return core::fail_local(std::string(texts::kOpen) + local_path + ": " + facts.error().text);
  const std::uint64_t total = facts->size;
  if (progress) progress(0, total);
  auto target = co_await upload_target(drive, key);
  if (!target) co_return unexpected(target.error());
  const std::string& stripped = target->key;
  const std::string& name = target->name;
  const std::string& folder_id = target->folder_id;
  const std::optional<FileMeta>& existing_meta = target->existing;
  if (total == 0) {
    auto id = co_await upload_empty_drive_file(drive, folder_id, name, existing_meta);
    if (!id) co_return unexpected(id.error());
    remember_drive_id(drive, stripped, *id, false);
    if (progress) progress(0, 0);
    co_return Status{};
  }
  std::optional<std::string> existing;
  if (existing_meta) existing = existing_meta->id;
  auto uri = co_await initiate_resumable_upload(drive, existing, folder_id, name, total);
  if (!uri) co_return unexpected(uri.error());
  auto finished = [&](const std::string& id) {
    if (progress) progress(total, total);
    remember_drive_id(drive, stripped, id, false);
    return Status{};
  };
  std::uint64_t offset = 0;
  for (unsigned retries = 0;;) {
    auto feed = std::make_shared<BodyFeed>(total - offset, kBodyQueue);
    // Named first: GCC 12 destroys a lambda temporary of a co_await operand
    // twice.
    std::function<std::uint64_t()> sent = [feed, offset] { return offset + feed->sent(); };
    auto round = co_await (stream_upload_from(drive, *uri, local_path, offset, total, feed) ||
                           watch_progress(drive.settings.upload_tick, drive.settings.upload_stall, offset, total,
                                          sent, progress, texts::kUploadStalled));
    Result<std::string> attempt =
        round.index() == 0 ? std::move(std::get<0>(round)) : Result<std::string>(unexpected(std::get<1>(round).error()));
    if (attempt) co_return finished(*attempt);
    if (retries == kMaxUploadRetries) co_return unexpected(attempt.error());
    ++retries;
    co_await rt::sleep_for(drive.settings.upload_retry_unit * (1u << retries));
    auto probe = co_await probe_upload_status(drive, *uri, total);
    if (!probe) continue;  // the next attempt streams from the same offset
    if (probe->finished_id) co_return finished(*probe->finished_id);
    if (probe->expired) co_return fail(std::string(texts::kSessionExpired));
    offset = *probe->held;
  }
}

// ---------------------------------------------------------------- download

rt::Awaitable<Result<std::string>> drive_get_range(const DriveClient& drive, std::string id, std::uint64_t start,
                                                   std::uint64_t end) {
  std::string bytes;
  bytes.reserve(end - start);
  const ChunkSink keep = [&](std::string chunk) -> rt::Awaitable<Status> {
    bytes += chunk;
    co_return Status{};
  };
  if (Status st = co_await read_range(drive, id, {start, end - start}, keep); !st) co_return unexpected(st.error());
  co_return bytes;
}

rt::Awaitable<Result<std::uint64_t>> drive_read_content(const DriveClient& drive, std::string id) {
  const ChunkSink discard = [](std::string) -> rt::Awaitable<Status> { co_return Status{}; };
  co_return co_await stream_content(drive, id, discard);
}

rt::Awaitable<Result<core::SavedName>> drive_download(const DriveClient& drive, std::string key, core::DownloadTarget target,
                                     std::size_t parallel, DriveProgress progress,
                                     std::shared_ptr<DownloadResume> resume) {
  const std::string dest = target.path().string();
  auto id = co_await resolve_drive_path(drive, key, DriveKind::File);
  if (!id) co_return unexpected(id.error());
  if (!*id) co_return core::fail_as(core::ErrorCode::Unknown, std::string(texts::kNoDriveFile) + key);
  const std::string meta_url = api(drive, "/files/" + **id + "?fields=id,name,mimeType,size,modifiedTime");
  auto r = co_await send_drive_request(drive, "files.get", drive.settings.request_timeout,
                                       [&] { return DriveRequest{"GET", meta_url, {}, {}}; });
  if (!r) co_return unexpected(r.error());
  auto meta = read_drive_json<FileMeta>(*r, "files.get", parse_file_meta);
  if (!meta) co_return unexpected(meta.error());
  auto size = file_size_bytes(*meta);
  if (!size) co_return fail(std::string(texts::kGoogleNative));
  const std::uint64_t total = *size;
  // A partial an earlier try kept goes on while the file is the same one,
  // unchanged since.
  const ObjectVersion of{drive.settings.api_base, **id, total, meta->modified_time.value_or("")};
  auto start = co_await rt::run_blocking([&] { return start_point(resume.get(), of, target); });
  if (!start) co_return unexpected(start.error());
  std::shared_ptr<PartFile> file = std::move(start->file);
  if (progress) progress(start->held, total);
  if (start->held > 0 || (total > kDownloadRangeSize && parallel >= 2)) {
    // Each range asks only for what the partial misses of it, and keeps
    // every byte it brings as it comes; the watch tells the progress.
    auto writer =
        std::make_shared<RangeWriter>(file, ranges_of(start->missing, kDownloadRangeSize), total, start->held, nullptr);
    const DriveClient copy = drive;
    const std::string file_id = **id;
    std::function<std::uint64_t()> count = [writer] { return writer->done(); };
    const auto fetch = [&](std::size_t i) { return range_to_file(copy, file_id, writer, i, dest); };
    const auto written = [](std::size_t, std::uint64_t&) -> Status { return {}; };
    auto round = co_await (
        run_bounded<std::uint64_t>(writer->ranges().size(), std::max<std::size_t>(parallel, 1), fetch, written) ||
        watch_progress(drive.settings.download_tick, drive.settings.download_stall, start->held, total, count,
                       progress, texts::kDownloadStalled));
    Status st = round.index() == 0 ? std::move(std::get<0>(round)) : std::move(std::get<1>(round));
    if (!st) {
      // What the ranges wrote until now (the watch's last tick may be
      // older); a range that a stall left running may still write, and is
      // asked again.
      const std::vector<ByteSpan> missing = writer->missing();
      if (progress) progress(total - std::min(total, bytes_in(missing)), total);
      keep_partial(resume.get(), of, target, file, missing);
      co_return unexpected(std::move(st).error());
    }
    if (progress) progress(total, total);
  } else {
    std::uint64_t written = 0;
    if (Status st = co_await single_stream(drive, **id, *file, dest, total, progress, written); !st) {
      std::vector<ByteSpan> still;
      if (written < total) still.push_back({written, total - written});
      keep_partial(resume.get(), of, target, file, std::move(still));
      co_return unexpected(std::move(st).error());
    }
  }
  // A failed commit has removed the partial: nothing is kept.
  co_return co_await rt::run_blocking([&] { return file->commit(); });
}

}  // namespace zorva::s3
