// Whole objects: a request body streamed into an object, and the assembly of
// staged parts. Both reserve first, write so that the object appears only
// when complete, and on failure refund; neither ever deletes an object it did
// not write (two uploads of one key cannot remove each other's file). On
// success each frees the object its publication replaced, looked at through
// the key's commit gate, so that overlapping uploads of one key leave the
// usage at the one object that stands.
#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/log.hpp>

#include "cloud/cloud_store.hpp"
#include "cloud/engine.hpp"
#include "cloud/store_writer.hpp"
#include "session/hub_util.hpp"

namespace zorva::server::cloud {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kSingleWriteLimit = 8388608;

struct WriteFailure {
  Response reply;
  // The failed final write (a put or a completion), when that is what failed.
  std::optional<s3::StoreError> final_write;
};

Response backend(std::string text) { return cloud_error_response(CloudError::backend(std::move(text))); }

// Waits for the key's turn to publish; sets `replaced` to the size of the
// object that stands there now (none when the key is free).
asio::awaitable<std::optional<WriteFailure>> open_commit(CommitGate& gate, std::optional<std::uint64_t>& replaced) {
  auto standing = co_await gate.open();
  if (!standing) co_return WriteFailure{backend("head: " + standing.error().text), {}};
  replaced = *standing;
  co_return std::nullopt;
}

// Reads exactly `size` body bytes into the object at `key`: a body of at
// most kSingleWriteLimit bytes in one write once it is all here, a larger
// one in parts while it arrives. The final write is made through `gate`.
asio::awaitable<std::optional<WriteFailure>> store_body(std::shared_ptr<CloudConfig> c, const std::string& key,
                                                        BodyStream& body, std::uint64_t size, const std::string& tag,
                                                        std::uint64_t& received, CommitGate& gate,
                                                        std::optional<std::uint64_t>& replaced) {
  const bool whole = size <= kSingleWriteLimit;
  std::string buf;
  std::optional<StoreWriter> writer;
  if (whole) {
    buf.reserve(static_cast<std::size_t>(size));
  } else {
    writer.emplace(c, key, size, tag);
    if (auto st = co_await writer->start(); !st) co_return WriteFailure{backend("multipart: " + st.error().text), {}};
  }
  for (;;) {
    auto chunk = co_await body.next();
    if (!chunk) co_return WriteFailure{Response::json_error(400, texts::kBodyReadPrefix + chunk.error().text), {}};
    if (!*chunk) break;
    received += (*chunk)->size();
    if (received > size) co_return WriteFailure{Response::json_error(400, texts::kBodyExceeds), {}};
    if (whole) {
      buf += **chunk;
    } else if (auto st = co_await writer->write(**chunk); !st) {
      co_return WriteFailure{backend("part: " + st.error().text), {}};
    }
  }
  if (received != size) co_return WriteFailure{Response::json_error(400, texts::kBodyShort), {}};
  if (auto f = co_await open_commit(gate, replaced)) co_return f;
  if (!whole) {
    if (auto st = co_await writer->finish(); !st) co_return WriteFailure{backend("finish: " + st.error().text), st.error()};
    co_return std::nullopt;
  }
  s3::WriteOptions w;
  w.writer = tag;
  auto st = co_await c->store->put(key, std::move(buf), w);
  if (!st) co_return WriteFailure{backend("put: " + st.error().text), st.error()};
  co_return std::nullopt;
}

// The end of a failed write: refund, unless the final write may have
// published this upload's object anyway (then it is complete and counts as
// the success it is) or nobody can tell (then the reservation stays: the
// counters may end higher than the data, never lower).
enum class Settle { Refund, Success, Keep };
asio::awaitable<Settle> settle(CloudConfig& c, const WriteFailure& f, const std::string& key, const std::string& tag,
                               std::uint64_t size) {
  if (!f.final_write || !f.final_write->maybe_applied) co_return Settle::Refund;
  Published p = co_await published_by(c, key, tag, size);
  if (p == Published::Ours) co_return Settle::Success;
  if (p == Published::No) co_return Settle::Refund;
  log_event(Level::Warn, texts::kLogTarget, {{"event", texts::kEvUploadUncertain}, {"key_hash", log_user_hash(key)}});
  co_return Settle::Keep;
}

std::string last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

asio::awaitable<std::optional<Response>> name_conflict(CloudConfig& c, std::string owner, std::string path,
                                                       bool as_file) {
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    auto meta = co_await c.store->head(user_object_path(owner, parent));
    if (meta)
      co_return Response::json_error(409, "'" + last_component(parent) + texts::kNameIsAFile);
    if (!meta.error().not_found) co_return backend("head: " + meta.error().text);
  }
  const std::string key = user_object_path(owner, path);
  if (as_file) {
    auto below = co_await c.store->first(key + "/");
    if (!below) co_return backend("list: " + below.error().text);
    if (*below) co_return Response::json_error(409, texts::kFolderNamed + last_component(path) + texts::kNameExists);
  } else {
    auto meta = co_await c.store->head(key);
    if (meta) co_return Response::json_error(409, texts::kFileNamed + last_component(path) + texts::kNameExists);
    if (!meta.error().not_found) co_return backend("head: " + meta.error().text);
  }
  co_return std::nullopt;
}

asio::awaitable<ObjectResult> stream_body_to_object(std::shared_ptr<CloudConfig> c, UploadActor actor,
                                                    std::string path, BodyStream& body, std::uint64_t size,
                                                    Plan plan, std::uint64_t* received) {
  if (auto refusal = free_plan_gate(actor, plan, path)) co_return unexpected(std::move(*refusal));
  const std::string owner = owner_of(actor);
  const std::string key = user_object_path(owner, path);
  // A file standing at the name is replaced (and freed once published).
  if (auto meta = co_await c->store->head(key); !meta) {
    if (!meta.error().not_found) co_return unexpected(backend("head: " + meta.error().text));
    if (auto taken = co_await name_conflict(*c, owner, path, true)) co_return unexpected(std::move(*taken));
  }
  const std::string month = month_key(c->unix_now());
  CloudLimits limits = effective_limits(*c, plan, path);
  auto reserved = co_await reserve_ingress(*c, owner, plan, size, limits, month);
  if (!reserved) co_return unexpected(recipient_error_response(actor, std::move(reserved).error()));
  Reservation guard(c, owner, month, size);
  const std::string tag = random_token();
  CommitGate gate(*c, key);
  std::optional<std::uint64_t> replaced;
  auto failure = co_await store_body(c, key, body, size, tag, guard.received, gate, replaced);
  Settle s = Settle::Success;
  if (failure) s = co_await settle(*c, *failure, key, tag, size);
  if (failure && received) *received = guard.received;
  if (s == Settle::Refund) {
    co_await guard.refund();
    co_return unexpected(std::move(failure->reply));
  }
  guard.keep();
  if (s == Settle::Keep) co_return unexpected(std::move(failure->reply));
  // The new object replaced the one that stood at the key when it was
  // published, which the reservation did not free.
  if (replaced) co_await release_usage(*c, owner, *replaced, 1);
  const auto* portal = std::get_if<PortalActor>(&actor);
  log_event(Level::Info, texts::kLogTarget,
            {{"event", texts::kEvUpload}, {"user", log_user_hash(owner)}, {"bytes", size},
             {"plan", std::string(plan_name(plan))}, {"package", portal ? portal->package_id : std::string("-")}});
  co_return nlohmann::json{{"ok", true}, {"size", size}};
}

asio::awaitable<ObjectResult> put_body(std::shared_ptr<CloudConfig> c, UploadActor actor, std::string path,
                                       BodyStream& body, std::uint64_t size, Plan plan) {
  co_return co_await stream_body_to_object(std::move(c), std::move(actor), std::move(path), body, size, plan);
}

asio::awaitable<ObjectResult> complete_upload(std::shared_ptr<CloudConfig> c, UploadActor actor,
                                              std::string upload_id) {
  Upload u;
  (void)co_await restore_upload(c, actor, upload_id);
  {
    std::lock_guard lk(c->uploads_m);
    auto it = c->uploads.find(upload_id);
    if (it == c->uploads.end()) co_return unexpected(Response::json_error(404, texts::kNoSuchUpload));
    const Upload& found = it->second;
    bool forbidden = found.owner_sub != owner_of(actor) && std::holds_alternative<UserActor>(actor);
    bool ok = found.owner_sub == owner_of(actor) &&
              (std::holds_alternative<UserActor>(actor) ? !found.package_id
                                                        : found.package_id == std::get<PortalActor>(actor).package_id);
    if (forbidden) co_return unexpected(Response::json_error(403, texts::kNotYourUpload));
    if (!ok) co_return unexpected(Response::json_error(404, texts::kNoSuchUpload));
    u = std::move(it->second);
    c->uploads.erase(it);
  }
  // Out of the table: whatever happens now (an abandoned request included),
  // the upload is either the final object or discarded.
  struct Discard {
    std::shared_ptr<CloudConfig> c;
    std::string id;
    Upload u;
    bool armed = true;
    ~Discard() {
      if (armed) rt::spawn(c->io, discard_upload(c, id, std::move(u))).detach();
    }
    asio::awaitable<void> now() {
      armed = false;
      co_await discard_upload(c, id, u);
    }
  } discard{c, upload_id, u};
  const std::string& owner = u.owner_sub;
  if (std::holds_alternative<UserActor>(actor) && is_send_file_path(u.path) && c->check_send_open) {
    auto refusal = co_await c->check_send_open(owner, u.path);
    if (refusal) {
      co_await discard.now();
      co_return unexpected(std::move(*refusal));
    }
  }
  const std::string key = user_object_path(owner, u.path);
  // A file standing at the name is replaced (and freed once published).
  if (auto meta = co_await c->store->head(key); !meta) {
    if (!meta.error().not_found) {
      co_await discard.now();
      co_return unexpected(backend("head: " + meta.error().text));
    }
    if (auto taken = co_await name_conflict(*c, owner, u.path, true)) {
      // The name was free when the upload began.
      co_await discard.now();
      co_return unexpected(std::move(*taken));
    }
  }

  const std::string tag = random_token();
  CommitGate gate(*c, key);
  std::optional<std::uint64_t> replaced;
  std::optional<WriteFailure> failure;
  {
    StoreWriter writer(c, key, u.size, tag);
    if (auto st = co_await writer.start(); !st) failure = WriteFailure{backend("multipart: " + st.error().text), {}};
    std::uint64_t assembled = 0;
    for (std::uint32_t n = 0; !failure && n < u.part_count; ++n) {
      auto part = co_await c->store->get(part_object_path(owner, upload_id, n));
      if (!part) {
        failure = part.error().not_found
                      ? WriteFailure{Response::json_error(400, "part " + std::to_string(n) + " was never uploaded"), {}}
                      : WriteFailure{backend("read part " + std::to_string(n) + ": " + part.error().text), {}};
        break;
      }
      assembled += part->size();
      if (assembled > u.size) {
        failure = WriteFailure{Response::json_error(400, texts::kAssembledExceed), {}};
        break;
      }
      if (auto st = co_await writer.write(*part); !st) failure = WriteFailure{backend("assemble: " + st.error().text), {}};
    }
    if (!failure && assembled != u.size) {
      co_await writer.abort();
      failure = WriteFailure{Response::json_error(400, texts::kAssembledMismatch), {}};
    }
    if (!failure) failure = co_await open_commit(gate, replaced);
    if (!failure)
      if (auto st = co_await writer.finish(); !st) failure = WriteFailure{backend("finish: " + st.error().text), st.error()};
  }
  Settle s = Settle::Success;
  if (failure) s = co_await settle(*c, *failure, key, tag, u.size);
  if (s == Settle::Refund) {
    co_await discard.now();
    co_return unexpected(std::move(failure->reply));
  }
  if (s == Settle::Keep) {
    // The reservation stays; only the staging goes.
    discard.armed = false;
    co_await delete_staging(*c, owner, upload_id, u.parts);
    co_return unexpected(std::move(failure->reply));
  }
  discard.armed = false;
  co_await delete_staging(*c, owner, upload_id, u.parts);
  if (replaced) co_await release_usage(*c, owner, *replaced, 1);
  const auto* portal = std::get_if<PortalActor>(&actor);
  log_event(Level::Info, texts::kLogTarget,
            {{"event", texts::kEvUploadMultipart}, {"user", log_user_hash(owner)}, {"bytes", u.size},
             {"parts", u.part_count}, {"package", portal ? portal->package_id : std::string("-")}});
  co_return nlohmann::json{{"ok", true}, {"size", u.size}};
}

}  // namespace zorva::server::cloud
