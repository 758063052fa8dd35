// The upload registry, its clean-up and expiry, the janitor, and part
// staging under the in-flight limits.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/log.hpp>

#include "cloud/cloud_store.hpp"
#include "cloud/engine.hpp"
#include "cloud/store_writer.hpp"
#include "session/hub_util.hpp"

namespace zorva::server::cloud {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t MiB4 = 4194304, MiB16 = 16777216;
constexpr std::uint32_t kMaxUserUploads = 32, kMaxPackageUploads = 8;
constexpr std::uint32_t kMalformedLimit = 8;

// Adds without wrapping round: a sum past the 64-bit range stays at UINT64_MAX, so byte totals
// never fall back to small numbers.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Must give the same text as actor_key() for the actor who started the upload, since init_upload()
// compares the two. The prefix marks package uploads, which are counted per package and not
// against the owner's account.
std::string pending_key(const Upload& u) { return u.package_id ? "pkg:" + *u.package_id : u.owner_sub; }
std::string actor_key(const UploadActor& a) {
  if (auto* p = std::get_if<PortalActor>(&a)) return "pkg:" + p->package_id;
  return std::get<UserActor>(a).sub;
}

enum class Access { Ok, Forbidden, Missing };
// A portal visitor gets Missing for whatever is not its package's, so the reply does not tell that
// such an upload exists. A user gets Forbidden for another account's upload, but Missing for a
// package upload in the user's own account.
Access access(const UploadActor& a, const Upload& u) {
  if (u.owner_sub != owner_of(a)) return std::holds_alternative<UserActor>(a) ? Access::Forbidden : Access::Missing;
  if (auto* p = std::get_if<PortalActor>(&a)) return u.package_id == p->package_id ? Access::Ok : Access::Missing;
  return u.package_id ? Access::Missing : Access::Ok;
}

// The last part is the remainder: 10 MiB in parts of 4 MiB gives 4, 4 and 2 MiB. A number past the
// end gives 0. The product is made in 64 bits, because n alone is 32 bits wide.
std::uint64_t expected_len(const Upload& u, std::uint32_t n) {
  std::uint64_t start = static_cast<std::uint64_t>(n) * u.part_size;
  return start >= u.size ? 0 : std::min(u.part_size, u.size - start);
}

std::string staging_prefix(const std::string& owner, const std::string& id) {
  return user_root(owner) + "/.uploads/" + id;
}

// The upload's record beside its staged parts: what the table holds of it,
// so that a server started again takes the upload up where it was (its
// reservation is in the database already). Its name is no part number, and
// it goes with the staging.
std::string record_key(const std::string& owner, const std::string& id) {
  return staging_prefix(owner, id) + "/upload.json";
}

// The id comes from the request and becomes part of a store key, so characters such as "/" and "."
// are refused before a path is built from it.
bool plain_upload_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char ch : id)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z'))) return false;
  return true;
}

// Which parts have arrived is not written here; a restore learns that from the staged objects. The
// field names must match those in read_record().
std::string record_text(const Upload& u) {
  nlohmann::json j{{"owner", u.owner_sub},   {"path", u.path},           {"month", u.month_key},
                   {"size", u.size},         {"partSize", u.part_size},  {"partCount", u.part_count},
                   {"createdAt", u.created_at}};
  if (u.package_id) j["package"] = *u.package_id;
  return j.dump();
}

std::optional<Upload> read_record(std::string_view text) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends here
  // too.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Upload u;
  try {
    u.owner_sub = j.at("owner").get<std::string>();
    u.path = j.at("path").get<std::string>();
    u.month_key = j.at("month").get<std::string>();
    u.size = j.at("size").get<std::uint64_t>();
    u.part_size = j.at("partSize").get<std::uint64_t>();
    u.part_count = j.at("partCount").get<std::uint32_t>();
    u.created_at = j.at("createdAt").get<std::int64_t>();
    if (j.contains("package")) u.package_id = j.at("package").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // The part count must follow from the two sizes, since part ranges are checked against it: 10
  // MiB in parts of 4 MiB must say 3. The test for zero comes first, as it protects the division.
  if (u.part_size == 0 || u.size == 0 || u.part_count != u.size / u.part_size + (u.size % u.part_size ? 1 : 0))
    return std::nullopt;
  return u;
}

// The staged part numbers under the upload's prefix (other names skipped).
asio::awaitable<s3::StoreResult<std::vector<std::uint32_t>>> staged_parts(CloudConfig& c, const std::string& owner,
                                                                      const std::string& id, std::uint32_t count) {
  auto listed = co_await c.store->list(staging_prefix(owner, id) + "/");
  if (!listed) co_return unexpected(listed.error());
  std::vector<std::uint32_t> have;
  for (const auto& e : *listed) {
    std::string_view name = std::string_view(e.key).substr(e.key.rfind('/') + 1);
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    // Skips the record "upload.json", which lies under the same prefix. At most ten digits always
    // fit stoull's 64 bits, and the comparison with `count` comes before the value is narrowed.
    if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::uint64_t v = std::stoull(std::string(name));
    if (v < count) have.push_back(static_cast<std::uint32_t>(v));
  }
  std::sort(have.begin(), have.end());
  co_return have;
}

// An upload this process does not know (it started before a restart) is
// taken from its record, for the actor's own account only. False when there
// is none.
asio::awaitable<bool> restore_from_record(std::shared_ptr<CloudConfig> c, const UploadActor& actor,
                                          const std::string& id) {
  {
    // An upload already in the table needs no store access. One being discarded must not return
    // from a record that its clean-up has not deleted yet.
    std::lock_guard lk(c->uploads_m);
    if (c->uploads.count(id)) co_return true;
    if (c->discarding.count(id)) co_return false;
  }
  if (!plain_upload_id(id)) co_return false;
  const std::string owner = owner_of(actor);
  auto text = co_await c->store->get(record_key(owner, id));
  if (!text) co_return false;
  auto u = read_record(*text);
  // The record must name the same owner as the actor whose folder it was read from. Package rights
  // are not judged here; callers still apply access() to the restored entry.
  if (!u || u->owner_sub != owner) co_return false;
  auto have = co_await staged_parts(*c, owner, id, u->part_count);
  if (!have) co_return false;
  for (std::uint32_t n : *have) {
    u->parts.insert(n);
    // Each staged part counts with its full expected length, because put_upload_part() stores a
    // part only when its length is exact.
    u->received = sat_add(u->received, expected_len(*u, n));
  }
  // A restored upload starts a new idle period, so the time the server was down does not expire
  // it.
  u->touched_at = c->unix_now();
  std::lock_guard lk(c->uploads_m);
  if (c->discarding.count(id)) co_return false;  // expired while its record was read
  c->uploads.emplace(id, std::move(*u));  // a concurrent restore of the same id may have won
  co_return true;
}

// Holds a place in an actor's in-progress count from the count until the
// upload is in the table (or the start failed).
class StartingPlace {
 public:
  // Takes over a count that the caller has already raised under the table lock; the constructor
  // itself adds nothing.
  StartingPlace(CloudConfig& c, std::string key) : c_(c), key_(std::move(key)) {}
  ~StartingPlace() {
    std::lock_guard lk(c_.uploads_m);
    release_locked();
  }
  // Under the table lock: the place turns into the inserted upload.
  void release_locked() {
    // The flag makes the release happen once: after init_upload() has released the place, the
    // destructor finds nothing left to do. The destructor takes the table lock itself, so a place
    // must not be destroyed while that lock is held.
    if (!held_) return;
    held_ = false;
    if (auto it = c_.starting.find(key_); it != c_.starting.end() && --it->second == 0) c_.starting.erase(it);
  }
  bool held_ = true;

 private:
  CloudConfig& c_;
  std::string key_;
};

asio::awaitable<void> discard_all(std::shared_ptr<CloudConfig> c, std::vector<std::pair<std::string, Upload>> gone,
                                  std::int64_t now) {
  for (auto& [id, u] : gone) {
    std::int64_t age = now - u.created_at, idle = now - u.touched_at;
    // Taken before the upload is moved into discard_upload(), since the log line below still needs
    // them.
    std::string user = log_user_hash(u.owner_sub), package = u.package_id.value_or("-");
    co_await discard_upload(c, id, std::move(u));
    {
      std::lock_guard lk(c->uploads_m);
      // The id stays marked until the staging folder and its record have been dealt with; until
      // then restore_from_record() refuses it.
      c->discarding.erase(id);
    }
    log_event(Level::Info, texts::kLogTarget,
              {{"event", texts::kEvUploadSwept}, {"user", user}, {"package", package}, {"age_secs", age},
               {"idle_secs", idle}});
  }
}

}  // namespace

asio::awaitable<bool> restore_upload(std::shared_ptr<CloudConfig> c, const UploadActor& actor, const std::string& id) {
  co_return co_await restore_from_record(std::move(c), actor, id);
}

Geometry part_geometry(std::uint64_t size, std::optional<std::uint64_t> max_part_size, bool fixed) {
  std::uint64_t part;
  if (fixed) {
    part = MiB16;
  } else {
    std::uint64_t cap = MiB16;
    if (max_part_size) {
      // The smallest part size that keeps the upload within 65536 parts. It outweighs a smaller
      // wish of the client, but 16 MiB remains the upper bound, so very large files do get more
      // parts.
      std::uint64_t per = size / 65536 + (size % 65536 ? 1 : 0);
      cap = std::min(MiB16, std::max({MiB4, *max_part_size, per}));
    }
    if (size < 16) {
      part = MiB4;
    } else {
      // Doubling cannot overflow: an eighth of a 64-bit size is below 2^61, so p stops there at
      // the latest.
      std::uint64_t p = 1, eighth = size / 8;
      while (p < eighth) p <<= 1;
      part = p < MiB4 ? MiB4 : std::min(p, cap);
    }
  }
  return {part, size / part + (size % part ? 1 : 0)};
}

// ------------------------------------------------------------------ registry

asio::awaitable<Response> init_upload(std::optional<std::uint64_t> max_part_size, std::shared_ptr<CloudConfig> c,
                                      UploadActor actor, std::string path, std::uint64_t size, Plan plan) {
  // These refusals come before the reservation, so they have nothing to give back.
  if (auto refusal = free_plan_gate(actor, plan, path)) co_return std::move(*refusal);
  if (size == 0) co_return Response::json_error(400, texts::kSizeZero);
  if (auto taken = co_await name_conflict(*c, owner_of(actor), path, true)) co_return std::move(*taken);
  // Stale uploads leave the table at once, although their clean-up runs later, so they no longer
  // count towards the limit below.
  expire_stale_uploads(c);
  // The count holds a place through the reservation until the insertion, so
  // concurrent starts of one key cannot together pass the limit.
  const std::string key = actor_key(actor);
  const std::uint32_t limit = is_portal(actor) ? kMaxPackageUploads : kMaxUserUploads;
  {
    std::lock_guard lk(c->uploads_m);
    // Counts starts under way as well as registered uploads: a package with 7 registered and 1
    // starting has reached its limit of 8. Testing and raising the count under one lock keeps two
    // starts from taking the same last place.
    std::uint32_t n = c->starting.count(key) ? c->starting[key] : 0;
    for (const auto& [id, u] : c->uploads)
      if (pending_key(u) == key) ++n;
    if (n >= limit) co_return Response::json_error(429, texts::kTooManyUploads);
    ++c->starting[key];
  }
  StartingPlace place(*c, key);
  Geometry g = part_geometry(size, max_part_size, c->part_geometry_fixed);
  // The table keeps the count in 32 bits, so a larger one is refused before the narrowing cast
  // further down.
  if (g.part_count >= (1ull << 32)) co_return Response::json_error(400, texts::kSizeTooLarge);
  const std::string& owner = owner_of(actor);
  std::int64_t now = c->unix_now();
  // The month is stored with the upload, so a refund made after the month has turned still names
  // the month that was charged.
  std::string month = month_key(now);
  CloudLimits limits = effective_limits(*c, plan, path);
  auto reserved = co_await reserve_ingress(*c, owner, plan, size, limits, month);
  if (!reserved) co_return recipient_error_response(actor, std::move(reserved).error());
  // From here until keep(), leaving early refunds the reservation, also when the request is
  // dropped while the record is being written.
  Reservation guard(c, owner, month, size);
  Upload u;
  u.owner_sub = owner;
  u.path = path;
  u.month_key = month;
  if (auto* p = std::get_if<PortalActor>(&actor)) u.package_id = p->package_id;
  u.size = size;
  u.part_size = g.part_size;
  u.created_at = u.touched_at = c->unix_now();
  u.part_count = static_cast<std::uint32_t>(g.part_count);
  std::string id = random_token();
  // Without its record the upload still works, only not across a restart.
  if (auto st = co_await c->store->put(record_key(owner, id), record_text(u)); !st)
    log_event(Level::Warn, texts::kLogTarget,
              {{"event", "upload_record_failed"}, {"error", log_safe_text(st.error().text)}});
  {
    std::lock_guard lk(c->uploads_m);
    // Insertion and release share one lock, so a concurrent start sees this upload once: neither
    // twice nor not at all.
    c->uploads.emplace(id, std::move(u));
    place.release_locked();
  }
  // The reservation belongs to the registered upload from here on.
  guard.keep();
  co_return Response::json(200, nlohmann::json{{"uploadId", id}, {"partSize", g.part_size}, {"partCount", g.part_count}});
}

asio::awaitable<Response> upload_status(std::shared_ptr<CloudConfig> c, UploadActor actor, std::string upload_id) {
  std::uint64_t size, part_size;
  std::uint32_t part_count;
  (void)co_await restore_upload(c, actor, upload_id);
  {
    std::lock_guard lk(c->uploads_m);
    auto it = c->uploads.find(upload_id);
    if (it == c->uploads.end()) co_return Response::json_error(404, texts::kNoSuchUpload);
    Access a = access(actor, it->second);
    if (a == Access::Forbidden) co_return Response::json_error(403, texts::kNotYourUpload);
    if (a == Access::Missing) co_return Response::json_error(404, texts::kNoSuchUpload);
    // Copied out because the lock ends before the store is asked; another request may erase the
    // entry during that wait.
    size = it->second.size;
    part_size = it->second.part_size;
    part_count = it->second.part_count;
  }
  // The store is asked instead of the upload's `parts` set, because that set also holds numbers
  // claimed by requests whose bytes are still arriving.
  auto listed = co_await staged_parts(*c, owner_of(actor), upload_id, part_count);
  if (!listed) co_return cloud_error_response(CloudError::backend("list parts: " + listed.error().text));
  const std::vector<std::uint32_t>& have = *listed;
  co_return Response::json(200, nlohmann::json{{"uploadId", upload_id},
                                               {"size", size},
                                               {"partSize", part_size},
                                               {"partCount", part_count},
                                               {"have", have}});
}

asio::awaitable<Response> abort_upload(std::shared_ptr<CloudConfig> c, UploadActor actor, std::string upload_id) {
  Upload u;
  (void)co_await restore_upload(c, actor, upload_id);
  {
    std::lock_guard lk(c->uploads_m);
    auto it = c->uploads.find(upload_id);
    if (it == c->uploads.end()) {
      // For a user, aborting an unknown upload succeeds, so an abort can be repeated. A portal
      // visitor gets the same 404 as for an upload outside its package.
      if (is_portal(actor)) co_return Response::json_error(404, texts::kNoSuchUpload);
      co_return Response::json(200, nlohmann::json{{"ok", true}});
    }
    Access a = access(actor, it->second);
    if (a == Access::Forbidden) co_return Response::json_error(403, texts::kNotYourUpload);
    if (a == Access::Missing) co_return Response::json_error(404, texts::kNoSuchUpload);
    // Taking the entry out under the lock gives it to one request, so two aborts at once do not
    // both refund this entry.
    u = std::move(it->second);
    c->uploads.erase(it);
  }
  co_await discard_upload(c, upload_id, std::move(u));
  co_return Response::json(200, nlohmann::json{{"ok", true}});
}

std::optional<PendingUploads> pending_uploads_under(CloudConfig& c, const std::string& owner_sub,
                                                    const std::string& path, bool folder) {
  const std::string prefix = path + "/";
  PendingUploads p;
  std::lock_guard lk(c.uploads_m);
  for (const auto& [id, u] : c.uploads) {
    if (u.owner_sub != owner_sub) continue;
    // The slash in the prefix keeps neighbours apart: the folder "docs" matches "docs/a" but not
    // "docs2/a". Without `folder` the path must be equal.
    bool match = folder ? u.path.compare(0, prefix.size(), prefix) == 0 : u.path == path;
    if (!match) continue;
    if (p.count != UINT32_MAX) ++p.count;
    p.declared_bytes = sat_add(p.declared_bytes, u.size);
    p.received_bytes = sat_add(p.received_bytes, u.received);
  }
  if (p.count == 0) return std::nullopt;
  return p;
}

// ------------------------------------------------------------------ clean-up

asio::awaitable<void> delete_staging(CloudConfig& c, std::string owner_sub, std::string upload_id,
                                     std::set<std::uint32_t> parts) {
  // The known numbers go first, so their removal is tried even when the listing fails. The listing
  // then also finds the upload's record.
  for (std::uint32_t n : parts) (void)co_await c.store->remove(part_object_path(owner_sub, upload_id, n));
  // Also parts that finished after their upload left the table.
  auto listed = co_await c.store->list(staging_prefix(owner_sub, upload_id) + "/");
  if (!listed) co_return;
  for (const auto& e : *listed) (void)co_await c.store->remove(e.key);
}

asio::awaitable<void> discard_upload(std::shared_ptr<CloudConfig> c, std::string upload_id, Upload u) {
  co_await delete_staging(*c, u.owner_sub, upload_id, u.parts);
  // Rejected bytes count as received too: with 4 MiB stored and 1 MiB wasted, the refund is told
  // that 5 MiB came in.
  co_await refund_ingress(*c, u.owner_sub, u.month_key, u.size, sat_add(u.received, u.wasted));
}

void expire_stale_uploads(const std::shared_ptr<CloudConfig>& c) {
  std::int64_t now = c->unix_now();
  std::vector<std::pair<std::string, Upload>> gone;
  {
    std::lock_guard lk(c->uploads_m);
    for (auto it = c->uploads.begin(); it != c->uploads.end();) {
      std::int64_t ttl = it->second.package_id ? c->package_upload_ttl_secs : c->settings.user_upload_ttl_secs;
      // The idle time must exceed the limit: with 3600 seconds, an upload idle for exactly 3600
      // stays and one idle for 3601 goes. The age since its creation plays no part.
      if (now - it->second.touched_at > ttl) {
        // Marked under the same lock that erases the entry, so a restore never finds the id both
        // absent from the table and unmarked.
        c->discarding.insert(it->first);
        gone.emplace_back(it->first, std::move(it->second));
        it = c->uploads.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (gone.empty()) return;
  // This function does not wait, so a request that calls it is not held up by the store deletions.
  rt::spawn(c->io, discard_all(c, std::move(gone), now)).detach();
}

asio::awaitable<void> janitor_pass(std::shared_ptr<CloudConfig> c) {
  expire_stale_uploads(c);
  // The steps run one after another, each starting when the one before has ended.
  for (const auto& step : c->janitor_steps) co_await step();
}

asio::awaitable<void> janitor_loop(std::shared_ptr<CloudConfig> c, std::shared_ptr<AppState> app) {
  (void)app;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Missed ticks are delayed, not caught up: each wait counts from the end
  // of the previous pass.
  for (;;) {
    // The wait comes first, so the first pass runs one period after the start.
    timer.expires_after(c->settings.janitor_period);
    co_await timer.async_wait(asio::use_awaitable);
    co_await janitor_pass(c);
  }
}

// ------------------------------------------------------------------ part staging

PartSlot& PartSlot::operator=(PartSlot&& o) noexcept {
  if (this != &o) {
    // The slot held so far is given back before the other one is taken over. Emptying the source
    // keeps its destructor from releasing the same slot again.
    release();
    slots_ = std::exchange(o.slots_, nullptr);
    key_ = std::move(o.key_);
  }
  return *this;
}

void PartSlot::release() {
  if (!slots_) return;
  std::lock_guard lk(slots_->m);
  if (slots_->global > 0) --slots_->global;
  if (auto it = slots_->per_key.find(key_); it != slots_->per_key.end()) {
    // The last slot of a key removes its entry, so the table holds only keys with parts under way.
    if (it->second <= 1) slots_->per_key.erase(it);
    else --it->second;
  }
  // A null pointer marks the slot as released and makes a second call harmless. The lock refers to
  // the mutex itself, so it still unlocks correctly after this.
  slots_ = nullptr;
}

std::variant<PartSlot, BusyScope> acquire_part_slot(InflightSlots& slots, std::string key) {
  std::lock_guard lk(slots.m);
  // A limit of 0 means no limit. The server's limit is tested first, so it is the one reported
  // when both are reached.
  if (slots.global_limit != 0 && slots.global >= slots.global_limit) return BusyScope::ServerLimit;
  bool portal = key.size() > 6 && key.rfind("portal:", 0) == 0;
  std::uint64_t limit = portal ? slots.portal_limit : slots.user_limit;
  auto it = slots.per_key.find(key);
  std::uint64_t have = it == slots.per_key.end() ? 0 : it->second;
  if (limit != 0 && have >= limit) return portal ? BusyScope::PortalLimit : BusyScope::AccountLimit;
  // Both counters move only after both tests have passed, so a refusal leaves nothing to undo.
  ++slots.global;
  ++slots.per_key[key];
  return PartSlot(&slots, std::move(key));
}

void release_part_claim(CloudConfig& c, const std::string& upload_id, std::uint32_t n) {
  std::lock_guard lk(c.uploads_m);
  // An upload that has left the table took its claims with it, so there is nothing to do then.
  if (auto it = c.uploads.find(upload_id); it != c.uploads.end()) it->second.parts.erase(n);
}

// Frees the part number for another try and books the bytes as wasted. Malformed parts are also
// counted, and the eighth one drops the whole upload with its staging and replaces the caller's
// reply.
asio::awaitable<Response> record_part_failure(std::shared_ptr<CloudConfig> c, std::string upload_id, std::uint32_t n,
                                              std::uint64_t bytes, bool malformed, Response reply) {
  Upload dropped;
  {
    std::lock_guard lk(c->uploads_m);
    auto it = c->uploads.find(upload_id);
    // Whoever removed the upload also settles its refund, so the caller's reply goes out
    // unchanged.
    if (it == c->uploads.end()) co_return reply;
    Upload& u = it->second;
    u.parts.erase(n);
    u.wasted = sat_add(u.wasted, bytes);
    if (malformed && u.rejected != UINT32_MAX) ++u.rejected;
    if (u.rejected < kMalformedLimit) co_return reply;
    // Moved out and erased under the lock, so parts failing at the same time do not each drop and
    // refund it.
    dropped = std::move(u);
    c->uploads.erase(it);
  }
  std::string user = log_user_hash(dropped.owner_sub);
  std::uint32_t rejected = dropped.rejected;
  std::uint64_t wasted = dropped.wasted;
  co_await discard_upload(c, upload_id, std::move(dropped));
  log_event(Level::Warn, texts::kLogTarget,
            {{"event", texts::kEvUploadDropped}, {"user", user}, {"rejected", rejected}, {"wasted", wasted}});
  co_return Response::json_error(400, texts::kDroppedPrefix + std::to_string(kMalformedLimit) + texts::kDroppedSuffix);
}

asio::awaitable<Response> put_upload_part(std::optional<std::uint64_t> declared_len, std::shared_ptr<CloudConfig> c,
                                          UploadActor actor, std::string upload_id, BodyStream& body,
                                          std::uint32_t n) {
  std::uint64_t expected;
  std::string owner;
  (void)co_await restore_upload(c, actor, upload_id);
  {
    std::lock_guard lk(c->uploads_m);
    auto it = c->uploads.find(upload_id);
    if (it == c->uploads.end()) co_return Response::json_error(404, texts::kNoSuchUploadInit);
    Access a = access(actor, it->second);
    if (a == Access::Forbidden) co_return Response::json_error(403, texts::kNotYourUpload);
    if (a == Access::Missing) co_return Response::json_error(404, texts::kNoSuchUploadInit);
    Upload& u = it->second;
    if (n >= u.part_count) co_return Response::json_error(400, texts::kPartOutOfRange);
    // The insertion is the claim: of two requests for the same part, one goes on and the other
    // gets 409, whether the first is still sending or has finished.
    if (!u.parts.insert(n).second) co_return Response::json_error(409, texts::kPartStaged);
    expected = expected_len(u, n);
    owner = u.owner_sub;
  }
  // The claim goes back on every way out but a stored part; a request the
  // server abandons gives it back too.
  struct Claim {
    // Refers to the coroutine's own parameters, which outlive this local, also when the coroutine
    // is destroyed while it waits.
    CloudConfig& c;
    const std::string& id;
    std::uint32_t n;
    bool held = true;
    ~Claim() {
      if (held) release_part_claim(c, id, n);
    }
  } claim{*c, upload_id, n};
  // A wrong declared length is refused before a slot is taken or the body read, so it costs no
  // wasted bytes and does not count as malformed.
  if (declared_len && *declared_len != expected)
    co_return Response::json_error(400, "part " + std::to_string(n) + " declares " + std::to_string(*declared_len) +
                                            " bytes, expected " + std::to_string(expected));
  auto got = acquire_part_slot(c->inflight, inflight_key(actor));
  // Leaving here gives the part number back through the claim, so the client can send the same
  // part again later.
  if (auto* scope = std::get_if<BusyScope>(&got)) co_return busy_reply(*scope);
  PartSlot slot = std::move(std::get<PartSlot>(got));

  // A body that stops sending gives its part back within the bound.
  body.limit_stall(c->part_stall);
  std::string buf;
  buf.reserve(static_cast<std::size_t>(expected));
  std::optional<Response> failure;
  std::uint64_t failed_bytes = 0;
  bool malformed = false;
  for (;;) {
    auto chunk = co_await body.next();
    if (!chunk) {
      failure = Response::json_error(400, texts::kBodyReadPrefix + chunk.error().text);
      // A broken body may be the network's fault, so its bytes count as wasted but it does not
      // move the upload towards the malformed limit.
      failed_bytes = buf.size();
      break;
    }
    // An empty result marks the end of the body; whether enough bytes came is tested after the
    // loop.
    if (!*chunk) break;
    // Tested before appending, so the buffer never grows beyond the part. The chunk that went too
    // far still counts among the failed bytes, since it was received.
    if (buf.size() + (*chunk)->size() > expected) {
      failure = Response::json_error(413, texts::kPartExceeds);
      failed_bytes = buf.size() + (*chunk)->size();
      malformed = true;
      break;
    }
    buf += **chunk;
  }
  // Only a body that is too short gets here, because the loop stops at one that is too long. With
  // 4 MiB expected and 3 MiB sent, 3 MiB are booked as wasted.
  if (!failure && buf.size() != expected) {
    failure = Response::json_error(400, "part " + std::to_string(n) + " is " + std::to_string(buf.size()) +
                                            " bytes, expected " + std::to_string(expected));
    failed_bytes = buf.size();
    malformed = true;
  }
  if (failure) {
    claim.held = false;  // record_part_failure takes the number out
    Response reply = std::move(*failure);
    co_return co_await record_part_failure(c, upload_id, n, failed_bytes, malformed, std::move(reply));
  }
  std::uint64_t len = buf.size();
  auto st = co_await c->store->put(part_object_path(owner, upload_id, n), std::move(buf));
  if (!st) co_return cloud_error_response(CloudError::backend("stage part: " + st.error().text));
  // From here the number stays in the upload's set, so sending this part again is answered with
  // 409.
  claim.held = false;
  bool upload_gone = false;
  {
    std::lock_guard lk(c->uploads_m);
    // Looked up anew, because the entry may have been erased while the body and the store were
    // awaited.
    if (auto it = c->uploads.find(upload_id); it != c->uploads.end()) {
      it->second.received = sat_add(it->second.received, len);
      // A stored part renews the idle time; failed parts do not, so a client that sends nothing
      // usable still expires.
      it->second.touched_at = c->unix_now();
    } else {
      upload_gone = true;
    }
  }
  // Aborted or expired while this part travelled: its clean-up may already
  // have listed the staging folder, so the part stored now goes here.
  if (upload_gone) {
    (void)co_await c->store->remove(part_object_path(owner, upload_id, n));
    co_return Response::json_error(404, texts::kNoSuchUploadInit);
  }
  co_return Response::json(200, nlohmann::json{{"ok", true}});
}

}  // namespace zorva::server::cloud
