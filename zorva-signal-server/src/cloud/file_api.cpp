// Listings, deletions, folder creation, and server-side copy, move and rename.
#include "cloud/file_api.hpp"

#include <algorithm>
#include <limits>

#include <zorva/core/rt.hpp>
#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/log.hpp>

#include "cloud/cloud_store.hpp"
#include "cloud/engine.hpp"
#include "session/hub_util.hpp"

namespace zorva::server::cloud {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Bound for copy_paths, which passes its unsigned totals on as signed 64-bit amounts; a larger
// value would turn negative in the cast.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The test subtracts instead of adding, so it cannot overflow itself: with b = 5, any a above
// UINT64_MAX - 5 gives UINT64_MAX instead of wrapping to a small sum.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// Stops at zero: 3 minus 5 gives 0, where plain unsigned subtraction would wrap to a huge amount
// to release.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

Response backend(std::string text) { return cloud_error_response(CloudError::backend(std::move(text))); }

// "a/b.txt" gives "b.txt", a path without a slash comes back whole, and "a/" gives an empty name.
// The result points into the argument's text, which must outlive it.
std::string_view last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
// Accepts store keys, user paths and relative paths alike, since only the last segment counts:
// "a/.keep" is a marker, "a/x.keep" is not.
bool is_marker(std::string_view path) { return last_segment(path) == ".keep"; }

bool is_service_folder(std::string_view name) {
  return name == ".send" || name == ".uploads" || name == ".branding" || name == ".zorva-speedtest";
}

// Usage to give back for objects that are gone: by release(), or, when the
// request is dropped first, by a detached task, so that the account never
// keeps paying for them.
class PendingRelease {
 public:
  PendingRelease(std::shared_ptr<CloudConfig> c, std::string sub) : c_(std::move(c)), sub_(std::move(sub)) {}
  // A destructor cannot co_await, so the release runs as a task of its own. That task gets copies
  // of the members, because this object is gone by the time it runs.
  ~PendingRelease() {
    // Both figures are zero after release() or when nothing was added; without an io context there
    // is nothing to run the task on.
    if ((bytes_ == 0 && objects_ == 0) || !c_->io) return;
    // The lambda captures nothing and takes everything as parameters: a coroutine keeps its
    // parameters in its frame, while captures would die with the temporary lambda at the end of
    // this statement.
    rt::spawn(c_->io, [](std::shared_ptr<CloudConfig> c, std::string sub, std::uint64_t bytes,
                         std::uint64_t objects) -> asio::awaitable<void> {
      co_await release_usage(*c, std::move(sub), bytes, objects);
    }(c_, sub_, bytes_, objects_))
        .detach();
  }
  PendingRelease(const PendingRelease&) = delete;
  PendingRelease& operator=(const PendingRelease&) = delete;

  // Call this only once the store has confirmed the deletion, since whatever is added here is
  // given back even if the request is dropped.
  void add(std::uint64_t bytes, std::uint64_t objects) {
    bytes_ = sat_add(bytes_, bytes);
    objects_ = sat_add(objects_, objects);
  }
  asio::awaitable<void> release() {
    // The figures are zeroed before the first suspension, so the destructor cannot release the
    // same amounts a second time.
    std::uint64_t bytes = std::exchange(bytes_, 0), objects = std::exchange(objects_, 0);
    co_await release_usage(*c_, sub_, bytes, objects);
  }

 private:
  std::shared_ptr<CloudConfig> c_;
  std::string sub_;
  std::uint64_t bytes_ = 0;
  std::uint64_t objects_ = 0;
};

// A committed copy charge that is settled unless the request finished: the
// copies made are deleted and what did not stay stored is released, in a
// detached task.
struct CopyRollback {
  std::shared_ptr<CloudConfig> c;
  std::string sub;
  std::uint64_t plan_bytes = 0;
  std::uint64_t plan_count = 0;
  CopyOutcome out;
  // Stays true while copy_objects runs; copy_paths clears it once it takes over the settlement
  // itself.
  bool armed = true;

  CopyRollback(std::shared_ptr<CloudConfig> cfg, std::string s, std::uint64_t bytes, std::uint64_t count)
      : c(std::move(cfg)), sub(std::move(s)), plan_bytes(bytes), plan_count(count) {}
  CopyRollback(const CopyRollback&) = delete;
  CopyRollback& operator=(const CopyRollback&) = delete;
  ~CopyRollback() {
    if (!armed || !c->io) return;
    // Copied out because `out` is destroyed with this object while the detached task still needs
    // the keys.
    std::vector<std::string> keys = out.created;
    // Set only if the request was dropped while a copy was being awaited. That copy may have
    // landed, so its key is deleted along with the finished ones.
    if (out.in_flight) keys.push_back(*out.in_flight);
    rt::spawn(c->io, [](std::shared_ptr<CloudConfig> c, std::string sub, std::vector<std::string> keys,
                        std::uint64_t bytes, std::uint64_t objects) -> asio::awaitable<void> {
      // The result is ignored so that one failed deletion keeps neither the remaining keys nor the
      // release below from being handled.
      for (auto& k : keys) (void)co_await c->store->remove(std::move(k));
      co_await release_usage(*c, std::move(sub), bytes, objects);
    }(c, sub, std::move(keys), released_bytes(), released_objects()))
        .detach();
  }
  // The charge of every entry that is not stored now (never copied, failed
  // or deleted again) and the size of every object a copy replaced.
  std::uint64_t released_bytes() const {
    // With a plan of 100 bytes in which a 30-byte entry replaced a 20-byte object, 100 - 30 + 20 =
    // 90 is released: of the charge only the 30 stored bytes remain, and the old 20 are given
    // back.
    return sat_add(sat_sub(plan_bytes, out.overwritten_new_bytes), out.overwritten_bytes);
  }
  // Markers are left out of plan_count and of both overwrite counters, so the three figures can be
  // combined.
  std::uint64_t released_objects() const {
    return sat_add(sat_sub(plan_count, out.overwritten_new_objects), out.overwritten_objects);
  }
};

// Requires `out.failed` to be set, as it is dereferenced unchecked.
Response move_failed(const MoveOutcome& out) {
  return Response::json(500, json{{"error", texts::kMoveFailed}, {"failed", *out.failed}, {"moved", out.moved}});
}

Response counted(const CopyPlan& plan) {
  return Response::json(200, json{{"bytes", plan.bytes}, {"count", plan.count}, {"ok", true}});
}

// The move machinery shared by move and rename, after the preparation.
asio::awaitable<std::optional<Response>> run_move(std::shared_ptr<CloudConfig> c, std::string sub,
                                                  const CopyPlan& plan, const CopyMoveReq& req) {
  // `plan` and `req` are references, so the caller has to keep them alive until this coroutine
  // finishes; move_paths and rename_path hold them in their own frames while awaiting it.
  MoveOutcome out = co_await move_objects(*c->store, plan.entries);
  // Settled before the failure check, because a move that stopped half-way may also have replaced
  // or doubled objects.
  co_await settle_move_usage(*c, sub, out);
  if (out.failed) co_return move_failed(out);
  // Runs only when every entry was moved, and needs the cleaned paths that prepare_copy_move
  // stored in `req`. If it fails, the objects stay at their new keys and the client gets the
  // error.
  auto rewritten = co_await rewrite_path_references(*c, sub, req.from, req.to);
  if (!rewritten) co_return cloud_error_response(std::move(rewritten).error());
  // An empty result means success; the caller then builds the reply.
  co_return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------------ folders and files

asio::awaitable<CloudResult<json>> list_entries(CloudConfig& c, std::string sub, std::string path) {
  // The closing slash limits the listing to the folder itself: without it, "a" would also match a
  // sibling such as "ab".
  auto level = co_await c.store->list_level(user_object_path(sub, path) + "/");
  if (!level) co_return unexpected(CloudError::backend("list: " + level.error().text));
  json entries = json::array();
  for (const auto& folder : level->folders) {
    // Folder names may arrive with a trailing slash, for which last_segment would return an empty
    // name.
    std::string_view name = folder;
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    name = last_segment(name);
    // Hidden at the top level only; a folder of the same name deeper down is listed like any
    // other.
    if (path.empty() && is_service_folder(name)) continue;
    entries.push_back(json{{"isDir", true}, {"name", name}, {"size", 0}});
  }
  for (const auto& o : level->objects) {
    std::string_view name = last_segment(o.key);
    if (name == ".keep") continue;
    entries.push_back(json{{"isDir", false}, {"modified", o.last_modified}, {"name", name}, {"size", o.size}});
  }
  co_return entries;
}

asio::awaitable<Response> delete_file(std::shared_ptr<CloudConfig> c, std::string sub, std::string path) {
  const std::string key = user_object_path(sub, path);
  // The size has to be read before the deletion, as it is needed afterwards for the release and
  // the reply.
  auto meta = co_await c->store->head(key);
  if (!meta) {
    if (meta.error().not_found) co_return Response::json_error(404, texts::kNoSuchFile);
    co_return backend("head: " + meta.error().text);
  }
  if (auto st = co_await c->store->remove(key); !st) co_return backend("delete: " + st.error().text);
  PendingRelease gone(c, sub);
  gone.add(meta->size, 1);
  co_await gone.release();
  co_return Response::json(200, json{{"deleted", 1}, {"freed", meta->size}, {"ok", true}});
}

asio::awaitable<Response> delete_folder(std::shared_ptr<CloudConfig> c, std::string sub, std::string path) {
  auto listed = co_await c->store->list(user_root(sub) + "/" + path + "/");
  if (!listed) co_return backend("list: " + listed.error().text);
  // Summed up front, yet reported only when every deletion succeeded; the failure path releases
  // what `gone` has collected instead.
  std::uint64_t freed = 0;
  for (const auto& e : *listed) freed = sat_add(freed, e.size);
  PendingRelease gone(c, sub);
  for (const auto& e : *listed) {
    auto st = co_await c->store->remove(e.key);
    if (!st) {
      // What was deleted before the failure no longer takes space.
      co_await gone.release();
      co_return backend("delete " + e.key + ": " + st.error().text);
    }
    // A marker counts as a deleted key but not as an object: a folder with its marker and files of
    // 10 and 20 bytes answers deleted 3, freed 30, and releases two objects.
    gone.add(e.size, is_marker(e.key) ? 0 : 1);
  }
  co_await gone.release();
  co_return Response::json(200, json{{"deleted", listed->size()}, {"freed", freed}, {"ok", true}});
}

asio::awaitable<Response> make_folder(std::shared_ptr<CloudConfig> c, std::string sub, std::string path) {
  // The last argument is false for a folder and true for a file, as in prepare_copy_move.
  if (auto taken = co_await name_conflict(*c, sub, path, false)) co_return std::move(*taken);
  // No storage is reserved for the marker, in line with the deletions and copies, which count it
  // as no object.
  auto st = co_await c->store->put(user_object_path(sub, path) + "/.keep", std::string());
  if (!st) co_return backend("mkdir: " + st.error().text);
  co_return Response::json(200, json{{"ok", true}});
}

// ------------------------------------------------------------------ copy, move and rename

asio::awaitable<PlanResult> collect_sources(s3::ObjectStore& store, std::string sub, std::string from,
                                            std::string to, std::uint64_t copy_max, bool folder) {
  const std::string root = user_root(sub);
  CopyPlan plan;
  if (!folder) {
    std::string key = user_object_path(sub, from);
    auto meta = co_await store.head(key);
    if (!meta) {
      if (meta.error().not_found) co_return unexpected(Response::json_error(404, texts::kNoSuchFile));
      co_return unexpected(backend("head: " + meta.error().text));
    }
    plan.entries.push_back(CopyEntry{std::move(key), user_object_path(sub, to), from, meta->size, is_marker(from)});
  } else {
    const std::string prefix = root + "/" + from + "/";
    auto listed = co_await store.list(prefix);
    if (!listed) co_return unexpected(backend("list: " + listed.error().text));
    // Moving a folder up into an ancestor (a/b to a) can make the
    // destination of one entry the source of another (a/b/b/x goes to
    // a/b/x, where a/b/x waits to go to a/x): each source must be taken
    // before its key is written, so the entries go by how often the step
    // from `to` down to `from` repeats at the front of their relative path.
    const bool into_ancestor = from.size() > to.size() && from.compare(0, to.size(), to) == 0 && from[to.size()] == '/';
    // For a/b moved to a, the step is "b/". Its closing slash means it is never empty, which the
    // counting loop below relies on to advance.
    const std::string step = into_ancestor ? from.substr(to.size() + 1) + "/" : std::string();
    std::vector<std::pair<std::size_t, CopyEntry>> ordered;
    for (auto& e : *listed) {
      // A key equal to the prefix has no relative name to carry over to the destination.
      if (e.key.size() <= prefix.size() || e.key.compare(0, prefix.size(), prefix) != 0) continue;
      std::string rel = e.key.substr(prefix.size());
      std::size_t depth = 0;
      // With step "b/", "x" has depth 0 and "b/x" depth 1, so a/b/x leaves for a/x before a/b/b/x
      // is written to a/b/x. `at` grows only after a full match, so it never passes the end of
      // `rel`.
      if (into_ancestor)
        for (std::size_t at = 0; rel.compare(at, step.size(), step) == 0; at += step.size()) ++depth;
      bool marker = is_marker(rel);
      ordered.emplace_back(depth, CopyEntry{std::move(e.key), root + "/" + to + "/" + rel, from + "/" + rel, e.size,
                                            marker});
    }
    if (ordered.empty()) co_return unexpected(Response::json_error(404, texts::kNoSuchFolder));
    // Stable, so entries of equal depth keep the store's order; outside the ancestor case every
    // depth is 0 and nothing is reordered.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [depth, e] : ordered) plan.entries.push_back(std::move(e));
  }
  // Checked for the whole plan before anything is written, so one oversized entry refuses the
  // request with no entry copied or moved. A size equal to `copy_max` passes.
  for (const auto& e : plan.entries)
    if (e.size > copy_max) co_return unexpected(Response::json_error(413, texts::kCopyTooLarge));
  for (const auto& e : plan.entries) {
    if (e.marker) continue;
    ++plan.count;
    // Saturation keeps an overflowing total huge, so copy_paths refuses it instead of reserving a
    // small wrapped figure.
    plan.bytes = sat_add(plan.bytes, e.size);
  }
  co_return plan;
}

asio::awaitable<PlanResult> prepare_copy_move(CloudConfig& c, std::string sub, CopyMoveReq& req,
                                              bool check_destination) {
  auto from = clean_path(req.from, false);
  if (!from) co_return unexpected(Response::json_error(400, from.error().text));
  auto to = clean_path(req.to, false);
  if (!to) co_return unexpected(Response::json_error(400, to.error().text));
  if (auto why = check_move_target(*from, *to)) co_return unexpected(Response::json_error(400, *why));
  // Stored only after all path checks passed; the steps below and the callers rely on the cleaned
  // form.
  req.from = std::move(*from);
  req.to = std::move(*to);
  // Sources come first, so a missing source is answered with its 404 before the destination is
  // looked at.
  auto plan = co_await collect_sources(*c.store, sub, req.from, req.to, c.copy_max_bytes, req.dir);
  if (!plan) co_return plan;
  // Replacing is for a file over a file; a file never replaces a folder,
  // nor a folder a file.
  if (auto taken = co_await name_conflict(c, sub, req.to, !req.dir)) co_return unexpected(std::move(*taken));
  // `overwrite` skips only the existence check below; the name conflict above is refused
  // regardless.
  if (req.overwrite || !check_destination) co_return plan;
  if (!req.dir) {
    auto meta = co_await c.store->head(user_object_path(sub, req.to));
    if (meta) co_return unexpected(Response::json_error(409, texts::kDestinationExists));
    // Only a definite "not found" means the destination is free; any other store error ends the
    // request.
    if (!meta.error().not_found) co_return unexpected(backend("head: " + meta.error().text));
  } else {
    auto listed = co_await c.store->list(user_root(sub) + "/" + req.to + "/");
    if (!listed) co_return unexpected(backend("list: " + listed.error().text));
    // A marker alone is enough to make the destination folder exist.
    if (!listed->empty()) co_return unexpected(Response::json_error(409, texts::kDestinationExists));
  }
  co_return plan;
}

// Callers must test two levels: the outer one for a failed lookup, the inner one for a missing
// object. An empty object gives an inner value of 0, which differs from nothing.
asio::awaitable<SizeLookup> object_size(s3::ObjectStore& store, std::string key) {
  auto meta = co_await store.head(key);
  if (meta) co_return std::optional<std::uint64_t>(meta->size);
  if (meta.error().not_found) co_return std::optional<std::uint64_t>();
  co_return unexpected("head " + key + ": " + meta.error().text);
}

asio::awaitable<MoveOutcome> move_objects(s3::ObjectStore& store, const std::vector<CopyEntry>& entries) {
  MoveOutcome out;
  for (const auto& e : entries) {
    auto before = co_await object_size(store, e.dest_key);
    // Without the old size a replacement could not be settled, so the entry is not renamed at all.
    if (!before) {
      log_event(Level::Warn, texts::kLogTarget,
                {{"event", texts::kEvMoveError}, {"reason", log_safe_text(before.error())}});
      out.failed = e.display;
      break;
    }
    auto st = co_await store.rename(e.source_key, e.dest_key);
    if (st) {
      ++out.moved;
      if (*before && !e.marker) {
        out.overwritten_bytes = sat_add(out.overwritten_bytes, **before);
        ++out.overwritten_objects;
      }
      continue;
    }
    log_event(Level::Warn, texts::kLogTarget,
              {{"event", texts::kEvMoveError},
               {"reason", log_safe_text("rename " + e.display + ": " + st.error().text)}});
    out.failed = e.display;
    // Markers carry no usage, so a doubled one needs no accounting.
    if (e.marker) break;
    // A rename that is a copy and a delete (S3) may have stopped between
    // the two: then the object stands at both keys.
    auto after = co_await object_size(store, e.dest_key);
    if (!after) {
      log_event(Level::Warn, texts::kLogTarget,
                {{"event", texts::kEvMoveOrphanUnknown}, {"reason", log_safe_text(after.error())}});
    } else if (*after && **after == e.size && (!*before || **before != e.size)) {
      // Doubling is assumed only if the destination now has the entry's size and did not before:
      // nothing before and 50 bytes after charges 50. With 50 both before and after, the two cases
      // look alike and nothing is charged.
      out.duplicated_bytes = sat_add(out.duplicated_bytes, e.size);
      ++out.duplicated_objects;
      if (*before) {
        out.overwritten_bytes = sat_add(out.overwritten_bytes, **before);
        ++out.overwritten_objects;
      }
    }
    break;
  }
  co_return out;
}

asio::awaitable<void> settle_move_usage(CloudConfig& c, std::string sub, MoveOutcome outcome) {
  co_await release_usage(c, sub, outcome.overwritten_bytes, outcome.overwritten_objects);
  if (outcome.duplicated_bytes != 0 || outcome.duplicated_objects != 0)
    co_await add_usage(c, sub, outcome.duplicated_bytes, outcome.duplicated_objects);
}

// `out` belongs to the caller so that it outlives this coroutine: if the request is dropped during
// an await, CopyRollback still reads how far the copying got.
asio::awaitable<void> copy_objects(s3::ObjectStore& store, const std::vector<CopyEntry>& entries, CopyOutcome& out) {
  for (const auto& e : entries) {
    std::string why;
    auto before = co_await object_size(store, e.dest_key);
    if (!before) {
      why = before.error();
    } else {
      // Set before the await, and only for a free destination, as the rollback deletes this key
      // and must not remove an object that stood there earlier.
      if (!*before) out.in_flight = e.dest_key;
      auto st = co_await store.copy(e.source_key, e.dest_key);
      // No suspension lies between this reset and the entry in `created`, so a dropped request
      // finds the key in one place or the other.
      out.in_flight.reset();
      if (st) {
        ++out.copied;
        if (!*before) {
          out.created.push_back(e.dest_key);
        } else if (!e.marker) {
          out.overwritten_bytes = sat_add(out.overwritten_bytes, **before);
          ++out.overwritten_objects;
          out.overwritten_new_bytes = sat_add(out.overwritten_new_bytes, e.size);
          ++out.overwritten_new_objects;
        }
        continue;
      }
      // A copy whose reply was lost may have landed where nothing stood.
      if (!*before && st.error().maybe_applied) out.created.push_back(e.dest_key);
      why = "copy " + e.display + ": " + st.error().text;
    }
    log_event(Level::Warn, texts::kLogTarget, {{"event", texts::kEvCopyError}, {"reason", log_safe_text(why)}});
    out.failed = e.display;
    // The list is not cleared, so a request dropped during these deletions still hands every key
    // to the rollback.
    for (const auto& key : out.created) (void)co_await store.remove(key);
    break;
  }
}

asio::awaitable<Response> move_paths(std::shared_ptr<CloudConfig> c, std::string sub, CopyMoveReq req) {
  auto plan = co_await prepare_copy_move(*c, sub, req, true);
  if (!plan) co_return std::move(plan).error();
  if (auto refusal = co_await run_move(c, sub, *plan, req)) co_return std::move(*refusal);
  log_event(Level::Info, texts::kLogTarget,
            {{"event", texts::kEvMove}, {"user", log_user_hash(sub)}, {"count", plan->count},
             {"bytes", plan->bytes}, {"dir", req.dir}});
  co_return counted(*plan);
}

asio::awaitable<Response> rename_path(std::shared_ptr<CloudConfig> c, std::string sub, CopyMoveReq req) {
  // One object, replacing what stands at the destination.
  req.overwrite = true;
  req.dir = false;
  auto plan = co_await prepare_copy_move(*c, sub, req, false);
  if (!plan) co_return std::move(plan).error();
  if (auto refusal = co_await run_move(c, sub, *plan, req)) co_return std::move(*refusal);
  co_return counted(*plan);
}

asio::awaitable<Response> copy_paths(std::shared_ptr<CloudConfig> c, Account account, CopyMoveReq req) {
  auto plan = co_await prepare_copy_move(*c, account.sub, req, true);
  if (!plan) co_return std::move(plan).error();
  // The reservation takes signed amounts, so a total beyond their range, including a saturated
  // one, is refused before the cast.
  if (plan->bytes > kI64Max) co_return cloud_error_response(CloudError::bad_request(texts::kCopySizeOutOfRange));
  const auto bytes = static_cast<std::int64_t>(plan->bytes);
  const auto objects = static_cast<std::int64_t>(std::min(plan->count, kI64Max));
  // The full plan is charged, even for entries that will replace something: putting 50 bytes over
  // 20 reserves 50 now and releases 20 after the copy.
  auto reserved = co_await reserve_storage(*c, account.sub, account.plan, bytes, objects, plan_limits(*c, account.plan));
  if (!reserved) co_return cloud_error_response(std::move(reserved).error());
  // Created directly after the reservation with no suspension in between, so a dropped request
  // cannot leave the charge unguarded.
  CopyRollback rollback(c, account.sub, plan->bytes, plan->count);
  co_await copy_objects(*c->store, plan->entries, rollback.out);
  // From here on the releases below settle the charge; a rollback still armed would release it
  // twice.
  rollback.armed = false;
  if (rollback.out.failed) {
    // If the second of three 10-byte files fails and the first was new, all 30 bytes are released.
    // If the first replaced a 20-byte object it stays, and 30 - 10 + 20 = 40 are.
    co_await release_usage(*c, account.sub, rollback.released_bytes(), rollback.released_objects());
    co_return Response::json(500, json{{"error", texts::kCopyFailed}, {"failed", *rollback.out.failed}});
  }
  co_await release_usage(*c, account.sub, rollback.out.overwritten_bytes, rollback.out.overwritten_objects);
  log_event(Level::Info, texts::kLogTarget,
            {{"event", texts::kEvCopy}, {"user", log_user_hash(account.sub)}, {"count", plan->count},
             {"bytes", plan->bytes}, {"dir", req.dir}});
  co_return counted(*plan);
}

}  // namespace zorva::server::cloud
