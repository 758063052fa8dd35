/*
 * Keeps received offers as one JSON file in the user's directory, in an order the callers can
 * change. Each change runs through change_listen_offers, which takes a lock, loads the list, lets
 * a callback edit it and writes the whole list back if the callback returns true. Reading goes
 * through read_offer_lists, so the keys written here have to match the ones that reader knows.
 * load_listen_offers takes no lock itself, so the change path can call it while holding one.
 */
#include <zorva/tag/listen_offers.hpp>

#include <zorva/core/atomic_file.hpp>
#include <zorva/core/file_lock.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/tag/texts.hpp>

#include <algorithm>
#include <chrono>
#include <functional>

namespace zorva::tag {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kLockWait{5000};

void write_offer(json::Writer& w, const IncomingOffer& o) {
  w.begin_object();
  w.key("id").string(o.id);
  w.key("from").string(o.from);
  // An offer without a key is written as null, which the reader turns back into an empty optional.
  w.key("fromKey");
  if (o.from_key)
    w.string(*o.from_key);
  else
    w.null();
  w.key("files").begin_array();
  for (const auto& f : o.files) {
    w.begin_object();
    w.key("n").string(f.n);
    w.key("s").u64(f.s);
    w.end_object();
  }
  w.end_array();
  w.key("totalBytes").u64(o.total_bytes);
  w.key("isContact").boolean(o.is_contact);
  w.key("createdAt").i64(o.created_at);
  w.key("expiresAt").i64(o.expires_at);
  w.end_object();
}

// The kept offers changed by `change` under the file's lock; written only
// when `change` says that it changed them.
Status change_listen_offers(const std::function<bool(std::vector<IncomingOffer>&)>& change) {
  auto path = listen_offers_path();
  if (!path) return fail(std::string(texts::kNoConfigDirectory));
  (void)core::make_private_dirs(path->parent_path());
  fs::path lock_path = *path;
  lock_path += texts::kListenOffersLockSuffix;
  // The lock object lives until return, so load, change and write act as one step and two writers
  // cannot each save a list that lacks the other's change.
  auto lock = core::lock_file(lock_path, kLockWait);
  if (!lock) return fail(std::string(texts::kListenOffersLock) + lock.error().text);
  // A file that cannot be read or parsed ends the call here, before the write, so its content
  // stays as it was.
  auto offers = ZORVA_TRY(load_listen_offers());
  if (!change(offers)) return {};
  auto written = core::write_protected(*path, write_listen_offers_file(offers));
  if (!written) return fail(written.error().text());
  return {};
}

}  // namespace

std::string write_listen_offers_file(const std::vector<IncomingOffer>& offers) {
  json::Writer w(/*pretty=*/true);
  w.begin_object();
  w.key("version").u64(1);
  w.key("incoming").begin_array();
  for (const auto& o : offers) write_offer(w, o);
  w.end_array();
  w.end_object();
  return w.take();
}

Result<std::vector<IncomingOffer>> read_listen_offers_file(std::string_view text) {
  // The offers read as the listing's incoming ones (its reader skips the
  // version).
  auto lists = read_offer_lists(text);
  if (!lists) return fail(std::string(texts::kListenOffersUnreadable) + lists.error().text);
  return std::move(lists->incoming);
}

std::optional<fs::path> listen_offers_path() {
  auto dir = core::user_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(texts::kListenOffersFile);
}

Result<std::vector<IncomingOffer>> load_listen_offers() {
  auto path = listen_offers_path();
  if (!path) return fail(std::string(texts::kNoConfigDirectory));
  auto bytes = core::read_protected(*path);
  if (!bytes) return fail(bytes.error().text());
  // The outer result reports a failed read, the inner optional absent content; only the latter
  // counts as an empty list.
  if (!*bytes) return std::vector<IncomingOffer>{};
  return read_listen_offers_file(**bytes);
}

Status keep_listen_offer(const IncomingOffer& offer) {
  return change_listen_offers([&](std::vector<IncomingOffer>& offers) {
    // A known id is replaced in place: keeping a new B in [A, B, C] leaves the order alone, while
    // an unknown D goes to the end.
    auto same = std::find_if(offers.begin(), offers.end(), [&](const IncomingOffer& o) { return o.id == offer.id; });
    if (same != offers.end())
      *same = offer;
    else
      offers.push_back(offer);
    return true;
  });
}

Status drop_listen_offer(std::string_view id) {
  return change_listen_offers([&](std::vector<IncomingOffer>& offers) {
    // An unknown id erases nothing, so the callback returns false and the call succeeds without a
    // write.
    return std::erase_if(offers, [&](const IncomingOffer& o) { return o.id == id; }) > 0;
  });
}

Status put_listen_offer_first(std::string_view id) {
  return change_listen_offers([&](std::vector<IncomingOffer>& offers) {
    auto it = std::find_if(offers.begin(), offers.end(), [&](const IncomingOffer& o) { return o.id == id; });
    if (it == offers.end() || it == offers.begin()) return false;
    // Moves one offer and keeps the rest in order: with C chosen, [A, B, C] becomes [C, A, B].
    std::rotate(offers.begin(), it, std::next(it));
    return true;
  });
}

}  // namespace zorva::tag
