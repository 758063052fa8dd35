#include <zorva/cloud/busy.hpp>
#include <zorva/cloud/transfer.hpp>
#include <zorva/cloud/texts.hpp>

#include "client/frame.hpp"
#include "transfer/local_files.hpp"

#include <zorva/core/download_target.hpp>
#include <zorva/core/service_url.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace zorva::cloud {

namespace {

std::string fmt_text(std::string_view pattern, const auto&... args) {
  return fmt::format(fmt::runtime(pattern), args...);
}

CloudClientError other(std::string text) { return CloudClientError::other(std::move(text)); }

// A request that got no reply or whose body was cut: libcurl's words after
// `pattern`, keeping the kind of a failure in the network and its server.
CloudClientError transport_failure(std::string_view pattern, const detail::HttpOutcome& o, const std::string& url) {
  CloudClientError e = other(fmt_text(pattern, o.transport_error));
  if (o.net != core::NetFailure::None) {
    e.net = o.net;
    e.server = core::server_label(url);
  }
  return e;
}

// One body received into the temporary sibling of `target`. The sink runs on
// the HTTP driver's thread; the steps after the exchange on the blocking
// pool. The file goes through core's download file, which never writes
// through a link below the target's chosen folder.
struct Receive {
  bool archive = false;
  core::DownloadTarget target;
  std::string temp_name;
  ProgressFn progress;
  std::unique_ptr<core::DownloadFile> file;
  std::uint64_t received = 0;
  std::uint64_t total = 0;                  // declared size (archive) or length (file; 0 unknown)
  std::optional<std::uint64_t> exact_length;  // a file's declared content length
  std::optional<CloudClientError> error;    // the finished failure
  core::SavedName saved;                    // where the file went

  Receive() = default;
  Receive(const Receive&) = delete;
  Receive& operator=(const Receive&) = delete;
  // A download stopped before its end (its task cancelled, whose sink and
  // frame then let go of it) removes its temporary file with the file
  // object: the name is its own, so nothing else would ever find it.

  // A failure of the reply (class Unknown) or of this machine's file
  // (`local`: class Io, whatever the path it names holds).
  Status fail_with(std::string text, std::optional<LocalFault> local = std::nullopt) {
    error = CloudClientError::other(text, local ? core::ErrorCode::Io : core::ErrorCode::Unknown);
    error->local = std::move(local);
    return fail(std::move(text));
  }

  // A refused link keeps core's own text; other steps the texts of this
  // library.
  static std::string create_text(const core::DownloadFailure& f) {
    if (f.link()) return f.text();
    return fmt_text(texts::kCreate, f.path.string(), f.reason());
  }

  // Settles the size and creates the temporary file (the first piece, or
  // the end of an empty body).
  Status open(const detail::ReplyHead& head) {
    if (archive) {
      auto t = read_total_header(head.headers);
      if (!t) return fail_with(t.error().text);
      total = *t;
    } else {
      exact_length = head.content_length;
      total = head.content_length.value_or(0);
    }
    auto f = core::DownloadFile::create(target, temp_name);
    if (!f) return fail_with(create_text(f.error()), f.error().fault());
    file = std::move(*f);
    return {};
  }

  Status piece(const detail::ReplyHead& head, std::string_view bytes) {
    if (!file)
      if (auto st = open(head); !st) return st;
    const std::uint64_t at = received;
    received += bytes.size();
    if (archive && received > total) return fail_with(fmt_text(texts::kZipTooLong, total));
    if (auto st = file->write_at(bytes.data(), bytes.size(), at); !st) {
      LocalFault fault = st.error().fault();
      fault.path = target.path().string();
      return fail_with(archive ? fmt_text(texts::kWriteArchive, st.error().reason())
                               : fmt_text(texts::kWrite, target.path().string(), st.error().reason()),
                       fault);
    }
    if (progress) progress(received, total);
    return {};
  }

  // After a complete 2xx body: length check, flush, rename. Blocking.
  Status finish(const detail::ReplyHead& head) {
    if (!file)
      if (auto st = open(head); !st) return st;
    if (archive && received != total) return drop(fmt_text(texts::kZipTooShort, received, total));
    if (!archive && exact_length && received != *exact_length)
      return drop(fmt_text(texts::kDownloadShort, received, *exact_length));
    const std::filesystem::path temp = file->temp_path();
    if (auto st = file->commit(); !st) {
      const core::DownloadFailure& f = st.error();
      CloudClientError local = CloudClientError::other("", core::ErrorCode::Io);
      local.local = f.fault();
      if (!f.link()) local.local->path = target.path().string();
      if (f.link())
        local.text = f.text();
      else if (f.step == core::DownloadFailure::Step::Flush)
        local.text = archive ? fmt_text(texts::kWriteArchive, f.reason())
                             : fmt_text(texts::kWrite, target.path().string(), f.reason());
      else
        local.text = fmt_text(texts::kRename, temp.string(), f.path.string(), f.reason());
      return drop(std::move(local));
    } else {
      saved = std::move(*st);
    }
    file.reset();
    return {};
  }

  // Ends a failed transfer: the temporary file goes, the target stays.
  Status drop(std::string text) { return drop(other(std::move(text))); }
  Status drop(CloudClientError failure) {
    file.reset();
    std::string text = failure.text;
    error = std::move(failure);
    return fail(std::move(text));
  }
};

// Runs the GET with the receiver as the sink of a 2xx body.
rt::Awaitable<detail::HttpOutcome> receive(const CloudClient& c, std::string url, std::string_view token,
                                           std::shared_ptr<Receive> rx) {
  CloudRequest rq;
  rq.url = std::move(url);
  detail::add_bearer(rq, token);
  detail::HttpExchange ex;
  ex.request = std::move(rq);
  ex.sink = [rx](const detail::ReplyHead& head, std::string_view bytes) { return rx->piece(head, bytes); };
  detail::HttpOutcome o = co_await detail::perform(c, std::move(ex));
  detail::record_protocol(c, o);
  co_return o;
}

// The outcome of a 2xx reply whose body went to `rx` from `url`.
rt::Awaitable<CloudStatusResult> settle(std::shared_ptr<Receive> rx, detail::HttpOutcome o, std::string url) {
  Status st = co_await rt::run_blocking([&]() -> Status {
    if (rx->error) return rx->drop(*rx->error);
    if (!o.transport_error.empty()) {
      CloudClientError cut = transport_failure(texts::kDownload, o, url);
      if (rx->archive) cut.text = fmt_text(texts::kZipBodyFailed, o.transport_error, rx->received, rx->total);
      return rx->drop(std::move(cut));
    }
    return rx->finish(o.head);
  });
  if (!st) co_return unexpected(rx->error.value_or(other(st.error().text)));
  co_return CloudStatusResult{};
}

// The temporary sibling of one download (a file or an archive): the name
// of `partial_path` with a random suffix, so that two downloads onto the
// same file never write into one temporary file (the later one would cut
// and overwrite what the earlier one then renames as its own).
std::string private_partial_name(const core::DownloadTarget& local) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return partial_path(local.path()).filename().string() + fmt::format("-{:016x}", gen());
}

}  // namespace

std::filesystem::path partial_path(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  const bool plain = !name.empty() && name != "." && name != "..";
  if (!plain) return path / "archive.zip.partial";
  std::filesystem::path out = path;
  out.replace_filename(name.string() + ".partial");
  return out;
}

Result<std::uint64_t> read_total_header(const Headers& headers) {
  for (const auto& [k, v] : headers) {
    if (k != "x-zorva-total") continue;
    const bool visible = std::all_of(v.begin(), v.end(), [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
    if (!visible) break;
    if (auto n = parse_unsigned_text(v)) return *n;
    break;
  }
  return fail(std::string(texts::kNoTotal));
}

// What stands at the target's name as the download begins: all it may
// write over (the file is created only once the reply comes).
static rt::Awaitable<core::DownloadTarget> begun(core::DownloadTarget local) {
  if (local.overwrite == core::Overwrite::WhatStoodThere && !local.stood)
    local.stood = co_await rt::run_blocking([&] { return core::standing_file(local); });
  co_return local;
}

rt::Awaitable<CloudResult<core::SavedName>> download_cloud_file(CloudClient client, std::string remote_path,
                                                                core::DownloadTarget local, ProgressFn progress) {
  auto token = co_await bearer_token(client);
  if (!token) co_return unexpected(std::move(token).error());
  local = co_await begun(std::move(local));
  auto rx = std::make_shared<Receive>();
  rx->temp_name = private_partial_name(local);
  rx->target = std::move(local);
  rx->progress = std::move(progress);
  const std::string url = client.base_url + "/file?path=" + encode_path(remote_path);
  std::string asked = url;
  detail::HttpOutcome o = co_await receive(client, std::move(asked), *token, rx);
  if (!o.got_head) co_return unexpected(transport_failure(texts::kDownload, o, url));
  if (o.head.status < 200 || o.head.status > 299) co_return unexpected(check_cloud_response(o.head.status, o.body));
  auto st = co_await settle(rx, std::move(o), url);
  if (!st) co_return unexpected(std::move(st).error());
  co_return std::move(rx->saved);
}

rt::Awaitable<CloudResult<SavedArchive>> download_cloud_zip(CloudClient client, std::string remote_path,
                                                            core::DownloadTarget local, ProgressFn progress) {
  auto token = co_await bearer_token(client);
  if (!token) co_return unexpected(std::move(token).error());
  local = co_await begun(std::move(local));
  const std::string url = client.base_url + "/zip?path=" + encode_path(remote_path);
  const auto started = rt::SteadyClock::now();
  const std::uint64_t window = busy_retry_budget();
  std::uint32_t attempts = 0;
  for (;;) {
    auto rx = std::make_shared<Receive>();
    rx->archive = true;
    rx->target = local;
    rx->temp_name = private_partial_name(local);
    rx->progress = progress;
    std::string attempt_url = url;
    detail::HttpOutcome o = co_await receive(client, std::move(attempt_url), *token, rx);
    if (!o.got_head) co_return unexpected(transport_failure(texts::kDownloadZip, o, url));
    const long status = o.head.status;
    if (status >= 200 && status <= 299) {
      auto st = co_await settle(rx, std::move(o), url);
      if (!st) co_return unexpected(std::move(st).error());
      if (progress) progress(rx->total, rx->total);
      co_return SavedArchive{rx->total, std::move(rx->saved)};
    }
    if (!is_busy_reply(status, o.head.headers)) co_return unexpected(check_cloud_response(status, o.body));
    ++attempts;
    const auto wait = busy_backoff(attempts, parse_retry_after(o.head.headers, o.body), 0);
    if (rt::SteadyClock::now() - started + wait > std::chrono::seconds(window))
      co_return unexpected(other(fmt_text(texts::kArchiveBusy, status, attempts, window)));
    co_await rt::sleep_for(wait);
  }
}

}  // namespace zorva::cloud
