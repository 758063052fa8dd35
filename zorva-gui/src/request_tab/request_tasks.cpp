/*
 * Starts the page's cloud work and carries it out in coroutines that report back through the
 * page's shared channel. Each starter runs on the page's thread, marks the state as busy, and
 * hands a coroutine its own client, channel pointer and inputs, so the coroutine needs no access
 * to the state. Loads and the poll refuse to start twice through their own flags, while changes to
 * portals and packages share `action_busy`. The flags set here are not cleared here after a send;
 * that falls to whoever applies the message. Errors travel inside the message as the unexpected
 * side of its result.
 */
#include "request_tab/request_tasks.hpp"

#include "i18n/i18n.hpp"
#include "request_tab/request_texts.hpp"

#include <zorva/cloud/files.hpp>
#include <zorva/core/rt.hpp>

namespace zorva::gui {

namespace {

using Chan = std::shared_ptr<RequestChannel>;

// Starts a task that runs on by itself until its end, or until the page's
// record goes (it keeps the handle for that).
void spawn_task(RequestPageState& s, rt::Awaitable<void> job) { s.work.spawn_held(std::move(job)); }

// ---------------------------------------------------------------- tasks
//
// Every awaited result is kept in a local before it goes into a message:
// GCC 12 destroys a `co_await` operand placed in a braced initialiser twice.

// A load's result with the load's number.
template <class Msg, class Call>
rt::Awaitable<void> load_task(Chan tx, Call call, std::uint64_t sent) {
  auto r = co_await std::move(call);
  tx->send(Msg{std::move(r), sent});
}

// A missing cursor and a cursor of 0 ask the cloud the same question, yet only the missing one is
// reported as `full`. The receiver therefore has to go by the flag, not by the number that was
// sent.
rt::Awaitable<void> packages_poll_task(cl::CloudClient c, Chan tx, std::optional<std::int64_t> since,
                                       std::uint64_t sent) {
  auto call = cl::list_packages_since(std::move(c), since.value_or(0));
  auto r = co_await std::move(call);
  tx->send(rmsg::PackagesPolled{std::move(r), !since.has_value(), sent});
}

// A portal change whose success is `notice` (put into words when drawn).
rt::Awaitable<void> portal_change_task(Chan tx, rt::Awaitable<cl::CloudStatusResult> call, rtext::Text notice) {
  auto r = co_await std::move(call);
  // Only success or failure is taken from the reply, so the change itself reaches the page's list
  // through a later load. Of the notice only the key travels.
  if (r)
    tx->send(rmsg::PortalChanged{LocalText::of(notice.key)});
  else
    tx->send(rmsg::PortalChanged{unexpected(std::move(r.error()))});
}

// The status counts only for errors of kind Other; a 404 under another kind is treated as a real
// failure.
bool is_not_found(const cl::CloudClientError& e) {
  return e.kind == cl::CloudClientError::Kind::Other && e.status == 404;
}

// The record goes only after its folder; a folder that looks empty while
// the package claims files is left alone together with the record, so a
// package moved with its portal's folder never loses its files' owner.
rt::Awaitable<void> package_delete_task(cl::CloudClient c, Chan tx, std::string id, std::optional<std::string> path,
                                        std::uint64_t files) {
  if (path && !path->empty()) {
    // A package that claims no files skips the listing, since an empty folder is then what one
    // expects, and goes straight to the removal.
    if (files > 0) {
      auto listing = cl::list_cloud_dir(c, *path);
      auto listed = co_await std::move(listing);
      if (!listed && !is_not_found(listed.error())) {
        tx->send(rmsg::PackageDeleted{unexpected(std::move(listed.error()))});
        co_return;
      }
      // A listing error that gets this far is a 404, so a missing folder and an empty one are
      // treated alike. With files = 3 and no entries found, the task reports the path as kept and
      // deletes nothing.
      if (!listed || listed->empty()) {
        tx->send(rmsg::PackageDeleted{PackageDeleteOutcome{*path}});
        co_return;
      }
    }
    auto removal = cl::remove_cloud_path(c, *path, true);
    auto removed = co_await std::move(removal);
    // Stopping here leaves the record in place, so the package still appears and its deletion can
    // be asked for again.
    if (!removed) {
      tx->send(rmsg::PackageDeleted{unexpected(std::move(removed.error()))});
      co_return;
    }
  }
  auto call = cl::delete_package_record(std::move(c), std::move(id));
  auto r = co_await std::move(call);
  if (r)
    tx->send(rmsg::PackageDeleted{PackageDeleteOutcome{}});
  else
    tx->send(rmsg::PackageDeleted{unexpected(std::move(r.error()))});
}

rt::Awaitable<void> folder_listing_task(cl::CloudClient c, Chan tx, std::string path) {
  // `path` is copied into the call, not moved, because the message below returns it to tell which
  // folder was listed.
  auto call = cl::list_cloud_dir(std::move(c), path);
  auto r = co_await std::move(call);
  tx->send(rmsg::FolderListed{std::move(path), std::move(r)});
}

}  // namespace

// Returns a copy, so replacing the cached client after a key change leaves running tasks with the
// one they started with.
cl::CloudClient request_client(RequestPageState& s, const std::string& key) {
  if (!s.client || s.client_key != key) {
    s.client = cl::cloud_client_from_env(key);
    s.client_key = key;
  }
  return *s.client;
}

void start_status_load(RequestPageState& s, const std::string& key) {
  if (s.status_loading) return;
  s.status_loading = true;
  // All loads draw from one counter, so their numbers compare across kinds. If the status goes out
  // as 1 and the portals as 2, a portals success followed by a status failure leaves 1 below 2,
  // and the failure counts as outdated.
  spawn_task(s, load_task<rmsg::StatusLoaded>(s.channel, cl::fetch_cloud_status(request_client(s, key)), ++s.loads_sent));
}

void start_portals_load(RequestPageState& s, const std::string& key) {
  if (s.portals_loading) return;
  s.portals_loading = true;
  spawn_task(s, load_task<rmsg::PortalsLoaded>(s.channel, cl::list_portals(request_client(s, key)), ++s.loads_sent));
}

void start_packages_load(RequestPageState& s, const std::string& key) {
  if (s.packages_loading) return;
  s.packages_loading = true;
  spawn_task(s, load_task<rmsg::PackagesLoaded>(s.channel, cl::list_packages_since(request_client(s, key), 0),
                                              ++s.loads_sent));
}

// Has its own flag, so a poll can run beside a packages load started by the page; `busy()` does
// not count it.
void start_packages_poll(RequestPageState& s, const std::string& key) {
  if (s.poll_busy) return;
  s.poll_busy = true;
  spawn_task(s, packages_poll_task(request_client(s, key), s.channel, s.poll_since, ++s.loads_sent));
}

void start_portal_update(RequestPageState& s, const std::string& key) {
  if (s.editor.mode != EditorMode::Edit || !s.editor.editing) return;
  cl::PortalSettings patch = portal_update_patch(s.editor);
  if (patch_empty(patch)) {
    // Closes the editor without a request, so no message follows and `action_busy` must stay
    // untouched.
    s.editor = PortalForm{};
    return;
  }
  s.editor.saving = true;
  s.editor.error.reset();
  s.action_busy = true;
  auto call = cl::save_portal(request_client(s, key), s.editor.editing->token, std::move(patch));
  spawn_task(s, portal_change_task(s.channel, std::move(call), rtext::kUpdated));
}

void start_portal_toggle(RequestPageState& s, const std::string& key, std::string token, bool enabled) {
  s.action_busy = true;
  cl::PortalSettings patch;
  patch.enabled = enabled;
  auto call = cl::save_portal(request_client(s, key), std::move(token), std::move(patch));
  spawn_task(s, portal_change_task(s.channel, std::move(call), enabled ? rtext::kEnabledMsg : rtext::kDisabledMsg));
}

// Sends the form as it stands; `validate_portal_form` has to have passed before this is called.
void start_portal_create(RequestPageState& s, const std::string& key) {
  if (!s.editor.open()) return;
  cl::PortalSettings req = portal_create_request(s.editor);
  s.editor.saving = true;
  s.editor.error.reset();
  s.action_busy = true;
  spawn_task(s, send_result<rmsg::Created>(s.channel, cl::create_portal(request_client(s, key), std::move(req))));
}

void start_portal_duplicate(RequestPageState& s, const std::string& key, std::string token) {
  s.action_busy = true;
  spawn_task(s, send_result<rmsg::Created>(s.channel, cl::duplicate_portal(request_client(s, key), std::move(token))));
}

void start_portal_delete(RequestPageState& s, const std::string& key, std::string token) {
  s.action_busy = true;
  auto call = cl::delete_portal(request_client(s, key), std::move(token));
  spawn_task(s, portal_change_task(s.channel, std::move(call), rtext::kDeletedMsg));
}

void start_package_delete(RequestPageState& s, const std::string& key, const cl::Package& p) {
  s.action_busy = true;
  spawn_task(s, package_delete_task(request_client(s, key), s.channel, p.id, p.path, p.files));
}

// Does not test `loading`, so opening another folder during a listing starts a second one. The
// path in each message lets the receiver match it with `picker->path`.
void start_folder_listing(RequestPageState& s, const std::string& key, std::string path) {
  if (!s.picker) return;
  s.picker->path = path;
  s.picker->folders.clear();
  s.picker->error.reset();
  s.picker->loading = true;
  spawn_task(s, folder_listing_task(request_client(s, key), s.channel, std::move(path)));
}

}  // namespace zorva::gui
