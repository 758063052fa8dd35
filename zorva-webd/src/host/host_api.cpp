// The host endpoints: POST /api/host and the hosting task it starts, and the
// endpoints that change or list a running host session's files
// (/api/host/add, /api/host/remove, /api/host/clear, /api/host/files) or
// stage a file dropped onto the page (/api/host/upload).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <sodium.h>

#include <zorva/agent/hosted_files.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/signal/peer_messages.hpp>
#include <zorva/transport/tls_identity.hpp>
#include <zorva/webd/texts.hpp>

#include "events/session_registry.hpp"
#include "host/host_rules.hpp"
#include "host/host_session_task.hpp"
#include "host/mirror.hpp"
#include "host/staging.hpp"
#include "http/notice_parts.hpp"
#include "main/handlers.hpp"
#include "main/local_access.hpp"

namespace zorva::webd {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 1 MiB (1,048,576 bytes). It is a threshold tested after a chunk is appended, so one write can
// exceed it by less than the last chunk: 1,000,000 bytes pending plus a chunk of 100,000 go out as
// 1,100,000.
constexpr std::size_t kUploadBatch = 1 << 20;

// An unset variable gives nullopt and one set to nothing gives an empty string, so the callee can
// tell the two apart.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

Response not_picked(const std::string& what) {
  return Response::text(403, std::string(texts::kNotPickedPath) + what);
}

Response no_host_session() { return Response::text(404, std::string(texts::kNoHostSession)); }

// The notice lines of a hosting task: each on standard error, then all in
// one "notices" event.
void publish_notices(SessionRegistry& hub, const std::string& id, std::vector<agent::Notice> notices) {
  if (notices.empty()) return;
  for (const auto& n : notices) std::fprintf(stderr, "host %s: %s\n", id.c_str(), n.text.c_str());
  ProgressEvent e = progress_event(id, "sender", "notices");
  e.notices = std::move(notices);
  hub.events().send(std::move(e));
}

// Walks `paths` into the catalog: the new files to hash, and a notice for
// each path that could not be walked and each item left out; then the files
// over the plan's limit go, a notice each. Blocks.
std::vector<agent::HashItem> walk_into(agent::HostedFiles& hosted, const std::vector<std::string>& paths,
                                       std::vector<agent::Notice>& notices) {
  // A path that fails adds a notice and the loop goes on, so one bad path does not keep the others
  // out of the catalog.
  std::vector<agent::HashItem> items;
  for (const auto& p : paths) {
    auto built = hosted.build_catalog(p);
    if (!built) {
      // The catalog's texts mostly begin with the path already.
      const std::string& t = built.error().text;
      // rfind with position 0 is a starts-with test. For path "/a/b", the text "/a/b: denied" is
      // kept as it is, while "denied" becomes "/a/b: denied", so the path is never doubled.
      notices.push_back(t.rfind(p + ": ", 0) == 0 ? t : p + ": " + t);
      continue;
    }
    items.insert(items.end(), built->to_hash.begin(), built->to_hash.end());
    notices.insert(notices.end(), built->skipped.begin(), built->skipped.end());
  }
  std::vector<std::string> over_plan;
  // Runs after every path is in, and on the catalog itself, so files from earlier calls on the
  // same session count too.
  enforce_plan_size_limit(hosted, over_plan, pricing_url());
  notices.insert(notices.end(), over_plan.begin(), over_plan.end());
  return items;
}

// Hashes on the blocking pool; nobody waits for it.
void hash_in_background(std::vector<agent::HashItem> items, std::shared_ptr<agent::HostedFiles> hosted) {
  if (items.empty()) return;
  // The lambda owns its items and a share of the catalog, so both outlive the caller and even the
  // session. Failures reach standard error only, not the page.
  boost::asio::post(rt::blocking_pool(), [items = std::move(items), hosted = std::move(hosted)] {
    for (const auto& why : agent::hash_pending_files(items, hosted)) std::fprintf(stderr, "zorvad: %s\n", why.c_str());
  });
}

// Everything is held by value because the task runs on after the request that filled it has been
// answered. A blank mirror_s3 means no mirroring.
struct HostingArgs {
  std::vector<std::string> paths;
  std::string mirror_s3;
  std::map<std::string, std::string> web_seeds;
  HostTaskArgs session;
};

// The hosting task: the catalog, its notices and hashing, the session's web
// seeds, then the host session for as long as it runs.
rt::Awaitable<void> hosting_task(HostingArgs a) {
  auto& hub = *a.session.registry;
  // The id and the catalog pointer are copied out first, since a.session is moved into the host
  // session at the end.
  const std::string id = a.session.transfer_id;
  auto hosted = a.session.hosted;
  std::vector<agent::Notice> notices;
  // The walk runs on the blocking pool. Its captures by reference stay valid because this
  // coroutine is suspended, with its frame alive, until the walk returns.
  auto items = co_await rt::run_blocking([&] { return walk_into(*hosted, a.paths, notices); });
  publish_notices(hub, id, std::move(notices));
  // Not awaited: hashing goes on while the mirror uploads and while the session runs.
  hash_in_background(std::move(items), hosted);

  auto seeds = std::move(a.web_seeds);
  const std::string wanted(core::trim_unicode_whitespace(a.mirror_s3));
  if (!wanted.empty()) {
    // The session joins its room only once every file is up and signed.
    auto mirror = mirror_to_storage(wanted, a.paths);
    auto mirrored = co_await std::move(mirror);
    if (mirrored) {
      const std::size_t n = mirrored->size();
      // A mirrored file replaces a seed the request gave under the same name; seeds under other
      // names stay.
      for (auto& [name, url] : *mirrored) seeds[name] = std::move(url);
      publish_notices(hub, id, {fmt::format("Web-seed: mirroring {} file(s) to {}", n, wanted)});
    } else {
      // A failed mirror does not end hosting. The request's own seeds are still set below and the
      // session starts.
      publish_notices(hub, id,
                      {fmt::format("Web-seed: S3 mirror failed ({}) \xe2\x80\x94 receivers will pull from this "
                                   "computer instead",
                                   mirrored.error().text)});
    }
  }
  // This session's seeds only: another session's hosting task never changes them.
  hosted->set_web_seeds(std::move(seeds));
  co_await host_session_task(std::move(a.session));
}

// 64 random bits, zero-padded to 16 hex digits so that each name has the same length: 255 gives
// "00000000000000ff".
std::string random_folder_name() {
  std::uint64_t n = 0;
  randombytes_buf(&n, sizeof n);
  return fmt::format("{:016x}", n);
}

// Writes all of `data`; false on any failure (a write of 0 bytes included).
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than asked. With 10 bytes left and 4 written, the view shrinks to
    // the last 6 and the loop goes on. Empty data returns true without a system call.
    const ssize_t n = ::write(fd, data.data(), data.size());
    // A signal that arrives before anything was written is no failure; the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

// 16 bytes from libsodium as 32 lowercase hex digits; the width of 2 keeps leading zeros, so 0x0a
// gives "0a".
std::string new_transfer_id() {
  std::array<std::uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Every refusal comes before the session is registered, so a refused request leaves none behind.
// The reply carries the id as soon as the task is spawned; walking, hashing and mirroring go on in
// hosting_task, and their problems arrive later as "notices" events.
Reply host_start(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const json& body = *req.json;
  const std::string code = text_of(body, "code");
  // Only the checks use the trimmed form; the session is given the code as it was sent.
  const std::string trimmed(core::trim_unicode_whitespace(code));
  if (trimmed.empty()) co_return Response::text(400, std::string(texts::kCodeRequired));
  if (auto strong = check_code_strength(trimmed); !strong) co_return Response::text(400, strong.error().text);
  const auto paths = texts_of(body, "paths");
  // One result covers the whole list, so a single refused path refuses the request. host_upload
  // adds its staged files to the same picked_paths.
  if (auto ok = co_await rt::run_blocking([&] { return require_picked_paths(*st.picked_paths, paths); }); !ok)
    co_return not_picked(ok.error().text);

  std::string signal_url(core::trim_unicode_whitespace(text_of(body, "signalUrl")));
  if (signal_url.empty()) signal_url = st.signal_url;
  transport::set_cipher_preference(transport::parse_cipher(text_of(body, "cipher")));

  HostTaskArgs s;
  const bool lan = flag_of(body, "lan");
  s.opts.interfaces = read_interfaces(texts_of(body, "interfaces"));
  if (auto turn = agent::turn_config_from_env())
    for (const auto& t : *turn) s.opts.ice_servers.push_back(agent::IceServer{t.url, t.username, t.credential});
  s.opts.wait_timeout = std::chrono::seconds(600);
  s.opts.force_relay = flag_of(body, "relay");
  s.opts.no_fallback = flag_of(body, "noFallback");
  s.opts.multiconnect = flag_of(body, "multiconnect");
  // LAN mode wins: with both flags set, fan-out stays off.
  s.opts.allow_fanout = flag_of(body, "allowFanout") && !lan;
  s.opts.force_turn = flag_of(body, "forceTurn");
  s.opts.lan = lan;
  s.opts.transport = parse_transport_preference(text_of(body, "transport"));
  double mbps = 0;
  if (auto it = body.find("bandwidthMbps"); it != body.end()) mbps = it->get<double>();
  s.bandwidth_limit = bandwidth_limit_of(mbps);
  std::tie(s.codec, s.level) =
      host_compression(text_of(body, "compress"), text_of(body, "compressLevel"), env_text("ZORVA_COMPRESS"));
  s.transfer_id = new_transfer_id();
  s.signal_url = signal_url;
  s.code = code;
  s.registry = st.hub;
  s.pending_sas = st.pending_sas;
  // Empty at first. The registry, the hosting task and the session share this one catalog, which
  // is how host_add, host_remove and host_clear reach a session that is already running.
  s.hosted = agent::HostedFiles::create();

  HostingArgs h;
  h.paths = paths;
  h.mirror_s3 = text_of(body, "mirrorS3");
  if (auto it = body.find("webSeeds"); it != body.end())
    for (const auto& [k, v] : it->items()) h.web_seeds[k] = v.get<std::string>();
  // Copied before s is moved into the task's arguments; s must not be read after that.
  const std::string id = s.transfer_id;
  // Registered before the task is spawned and the id is sent, so a request that uses the id at
  // once finds the catalog.
  st.hub->register_host_session(id, s.hosted);
  h.session = std::move(s);
  auto ex = co_await boost::asio::this_coro::executor;
  st.hub->register_session(id, rt::spawn(ex, hosting_task(std::move(h))));
  co_return Response::json(200, json{{"transferId", id}});
}

// Does the same walk as hosting_task, but the notices go back in this reply as "skipped" instead
// of in an event. Paths are checked before the session, so an unpicked path gives 403 even when
// the transfer id is unknown.
Reply host_add(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const json& body = *req.json;
  const auto paths = texts_of(body, "paths");
  if (auto ok = co_await rt::run_blocking([&] { return require_picked_paths(*st.picked_paths, paths); }); !ok)
    co_return not_picked(ok.error().text);
  // The shared pointer is held across the walk, so the catalog stays alive even if the session
  // ends meanwhile.
  auto hosted = st.hub->find_host_session(text_of(body, "transferId"));
  if (!hosted) co_return no_host_session();
  std::vector<agent::Notice> skipped;
  auto items = co_await rt::run_blocking([&] { return walk_into(*hosted, paths, skipped); });
  // The reply does not wait for the hashes; until they are done host_files lists the files with
  // "hashing" true.
  hash_in_background(std::move(items), hosted);
  json out = json::object();
  out["ok"] = true;
  add_notices(out, skipped, "skipped");
  co_return Response::json(200, out);
}

Reply host_remove(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const json& body = *req.json;
  auto hosted = st.hub->find_host_session(text_of(body, "transferId"));
  if (!hosted) co_return no_host_session();
  // The catalog raises its change signal only when an entry went.
  hosted->remove(body["id"].get<std::uint64_t>());
  co_return Response::empty(200);
}

Reply host_clear(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto hosted = st.hub->find_host_session(text_of(*req.json, "transferId"));
  if (!hosted) co_return no_host_session();
  // Empties the catalog only; the session is not ended here, and host_add can fill it again.
  hosted->clear();
  co_return Response::empty(200);
}

Reply host_files(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto hosted = st.hub->find_host_session(text_of(*req.json, "transferId"));
  if (!hosted) co_return no_host_session();
  json files = json::array();
  // The index is the position in this one snapshot and shifts when earlier files go. The id is
  // what host_remove takes.
  std::uint64_t index = 0;
  for (const auto& f : hosted->snapshot()) {
    files.push_back(json{{"index", index++},
                         {"id", f.id},
                         {"name", f.name},
                         {"relPath", f.rel_path},
                         {"size", static_cast<std::int64_t>(f.size)},
                         {"hashing", f.pending},
                         {"hashEtaMs", f.pending ? f.hash_eta_ms : 0}});
  }
  co_return Response::json(200, json{{"files", files}});
}

// Stages the request body as one file in a fresh folder of its own, so two uploads with the same
// name do not collide. From the moment the folder exists, each error reply is preceded by its
// removal; on success the file joins picked_paths, which host_start and host_add check.
Reply host_upload(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto name = clean_upload_name(req.query_fields.at("name"));
  if (!name) co_return Response::text(400, std::string(texts::kBadFileName));
  // The root and every upload folder are this user's alone.
  auto made = co_await rt::run_blocking([&]() -> Result<fs::path> {
    auto root = staging_root();
    if (!root) return unexpected(root.error());
    return make_upload_folder(*root, random_folder_name());
  });
  if (!made) co_return Response::text(500, std::string(texts::kStaging) + made.error().text);
  const fs::path folder = *made;
  const fs::path file = folder / *name;
  auto remove_folder = [folder] {
    // The error_code overload does not throw, so a failed cleanup does not replace the reply that
    // names the first problem.
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
  // O_EXCL makes the open fail if the name already exists, and O_NOFOLLOW if it is a symbolic
  // link, so the upload goes only into a file created here, with mode 0600.
  const int fd = co_await rt::run_blocking(
      [&] { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); });
  if (fd < 0) {
    const int err = errno;
    co_await rt::run_blocking(remove_folder);
    co_return Response::text(500, std::string(texts::kStaging) + sys_text(err));
  }
  // Closes the descriptor if the coroutine ends early, by an exception for example. The explicit
  // closes below swap in -1 first; a second close could hit a descriptor that another thread has
  // since been given.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  // Chunks are gathered up to kUploadBatch bytes per write on the blocking
  // pool, so memory stays bounded whatever the size of the file.
  bool broken = !req.stream;
  std::string pending;
  for (bool end = false; !broken && !end;) {
    auto chunk = co_await req.stream->next();
    if (!chunk) {
      broken = true;
      break;
    }
    // A chunk without a value marks the end of the body, while a failed result means it broke off.
    end = !*chunk;
    if (!end) pending += **chunk;
    // The end flushes whatever is left, however small. An empty body ends with nothing pending: no
    // write is made, the loop stops and a file of 0 bytes is kept.
    if (pending.empty() || (!end && pending.size() < kUploadBatch)) continue;
    // pending is lent to the pool thread by reference; it is cleared only after the await, when
    // the write is over.
    if (!co_await rt::run_blocking([&] { return write_all(fd, pending); })) broken = true;
    pending.clear();
  }
  if (broken) {
    ::close(std::exchange(closer.fd, -1));
    co_await rt::run_blocking(remove_folder);
    co_return Response::text(400, std::string(texts::kUploadInterrupted));
  }
  // Every write went straight to the system; closing reports a late failure.
  if (::close(std::exchange(closer.fd, -1)) != 0) {
    co_await rt::run_blocking(remove_folder);
    co_return Response::text(500, std::string(texts::kStagingFlushFailed));
  }
  std::error_code ec;
  // The set gets the path with symbolic links resolved, while the reply carries the path as it was
  // built.
  const fs::path canon = fs::canonical(file, ec);
  if (!ec) st.picked_paths->insert(canon);
  json item = json::object();
  item["isDir"] = false;
  item["name"] = *name;
  item["path"] = file.string();
  co_return Response::json(200, json{{"items", json::array({item})}});
}

}  // namespace zorva::webd
