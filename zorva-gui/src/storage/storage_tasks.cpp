/*
 * Runs the storage operations as coroutines: connecting, listing, testing, transfers, deletion,
 * renaming, speed measurements and the drive sign-in. A task first builds its result record with
 * the generation, profile id or transfer id it was handed, so that the receiver can match the
 * answer, then fills it from the storage client's reply and passes it to send_result. That call
 * queues the record and asks for the repaint. Blocking client calls go through rt::run_blocking
 * with lambdas that capture the coroutine's locals by reference, so they must be awaited while
 * those locals live. The uploads and downloads ask cancelled() before they send.
 */
#include "storage/storage_tasks.hpp"

#include "i18n/i18n.hpp"
#include "i18n/kept_beside_text.hpp"
#include "i18n/net_failure_text.hpp"
#include "main/platform_api.hpp"

#include <zorva/core/error_kind.hpp>
#include <zorva/s3/drive_sign_in.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <filesystem>

namespace zorva::gui {

namespace {

using Unexp = Unexpected<std::string>;

// Returns the bare error wrapper, so one helper serves each field of type Expected<T, std::string>
// whatever its T is.
Unexp err(std::string text) { return Unexp{std::move(text)}; }

std::string secret_unreadable(const std::string& why) {
  return t_fmt("s3.secret_read_failed", "could not read the saved secret: {error}", {{"error", why}});
}

// The callback owns a share of the cell, so the cell lives as long as the client keeps the
// callback, whatever the page does with its own pointer.
s3::TransferProgress into(std::shared_ptr<TransferProgress> cell) {
  return [cell = std::move(cell)](std::uint64_t done, std::uint64_t total) { cell->set(done, total); };
}

// A failure of the connection's requests, a network failure named in the
// window's language.
LocalText failure_text(const s3::StorageBackend& b, const Error& e) { return net_failure_text(e, s3::backend_server(b, e)); }

// Strips the slashes at both ends and leaves inner ones: "/a/b//" gives "a/b", and "/" gives an
// empty string. The result is an own copy, so a temporary may be passed in.
std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Whether the transfer's handle cancelled it: a cancelled transfer reports
// nothing, also when the client answered the cancellation with an error.
rt::Awaitable<bool> cancelled() {
  // The state belongs to the chain of awaits this coroutine runs in, so awaiting cancelled() from
  // a task reads that task's own cancellation.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// The connection test of a new connection: one cheap request, retried as
// the storage client retries every request, except that a connection that
// cannot be made (nothing listens at the address) is said at once rather
// than after the retries' budget. The error names the server asked.
rt::Awaitable<Expected<void, std::string>> reach(const Env& env, const s3::Profile& profile, const std::string& secret,
                                                 const s3::StorageBackend& backend) {
  using Out = Expected<void, std::string>;
  // A second backend used for the probe alone. It stays empty for a local mount, for a backend
  // without a store, and when opening it fails; the probe then goes through the backend passed in.
  std::optional<s3::StorageBackend> quick;
  if (backend.store && backend.kind != s3::ProviderKind::LocalMount) {
    s3::ConnectSettings once = env->connect_settings;
    // Changes a copy of the settings, so the backend the page keeps still has its full retry
    // behaviour.
    once.retry.retry_refused = false;
    auto open = rt::run_blocking([&] { return s3::connect_backend(profile, secret, once); });
    Result<s3::StorageBackend> opened = co_await std::move(open);
    if (opened) quick = std::move(*opened);
  }
  // Both candidates outlive the probe's await: quick is a local of this coroutine, and backend
  // belongs to the caller, which is waiting for this answer. The same object names the server in
  // the error text.
  const s3::StorageBackend& asked = quick ? *quick : backend;
  auto probe = s3::test_connection(asked);
  Status reached = co_await std::move(probe);
  if (reached) co_return Out{};
  co_return Out{Unexp{failure_text(asked, reached.error()).shown()}};
}

}  // namespace

// try_send does not wait, so a task cannot hang here on the page. The repaint is asked for after
// the send, so that the frame it causes finds the result in the channel.
void send_result(const Env& env, StorageResult result) {
  (void)env->tx->try_send(std::move(result));
  if (env->repainter) env->repainter->request_repaint();
}

rt::Awaitable<void> storage_connect_task(Env env, s3::Profile profile, std::uint64_t generation) {
  Connected out{generation, profile.id, {}};
  // The lambda reads profile by reference from another thread. That holds because profile lives in
  // this coroutine's frame, which stays suspended until the read has ended.
  auto read = rt::run_blocking([&] { return s3::load_s3_secret(profile.id); });
  Result<std::string> secret = co_await std::move(read);
  if (!secret) {
    out.conn = err(secret_unreadable(secret.error().text));
  } else {
    // Reached with a readable secret only. The settings come from the shared, constant TaskEnv,
    // which env keeps alive during the call.
    auto open = rt::run_blocking([&] { return s3::connect_backend(profile, *secret, env->connect_settings); });
    Result<s3::StorageBackend> backend = co_await std::move(open);
    if (backend) {
      // Connected once the store answered.
      auto test = reach(env, profile, *secret, *backend);
      Expected<void, std::string> reached = co_await std::move(test);
      if (reached)
        out.conn = std::move(*backend);
      else
        out.conn = err(reached.error());
    } else {
      // A local folder that cannot be made is said in the window's words.
      const Error& e = backend.error();
      out.conn = err(e.local ? local_failure_text(*e.local).shown() : e.text);
    }
  }
  send_result(env, std::move(out));
}

rt::Awaitable<void> storage_listing_task(Env env, ConnectionSnapshot snap, std::string prefix) {
  // The result carries the prefix as the page gave it, while the request below uses the full one
  // with the connection's own prefix joined in. The page can therefore compare the answer with
  // what it asked for.
  Listed out{snap.generation, snap.id, prefix, {}};
  const std::string full = s3::join_object_key(snap.conn.prefix, prefix);
  auto list = s3::list_entries(snap.conn, full);
  auto entries = co_await std::move(list);
  if (entries) {
    out.entries = std::move(*entries);
  } else {
    out.entries = Unexpected<LocalText>{failure_text(snap.conn, entries.error())};
  }
  send_result(env, std::move(out));
}

rt::Awaitable<void> test_integration_task(Env env, s3::Profile profile, std::optional<std::string> secret,
                                          std::uint64_t form_generation) {
  Tested out{form_generation, std::nullopt};
  // A secret typed into the form is tested as given; only without one is the saved secret read.
  if (!secret) {
    auto read = rt::run_blocking([&] { return s3::load_s3_secret(profile.id); });
    Result<std::string> saved = co_await std::move(read);
    // A failed read does not end the test here, unlike in storage_connect_task: the attempt goes
    // on with an empty secret, and the error shown is the one that connecting or probing gives.
    // After this line secret holds a value in either case, which the dereference below relies on.
    secret = saved ? *saved : std::string();
  }
  auto open = rt::run_blocking([&] { return s3::connect_backend(profile, *secret, env->connect_settings); });
  Result<s3::StorageBackend> backend = co_await std::move(open);
  if (!backend) {
    // A local folder's failure has a structured cause that can be worded in the window's language;
    // other connect errors are passed on as plain text.
    out.error = backend.error().local ? local_failure_text(*backend.error().local) : LocalText(backend.error().text);
  } else {
    auto probe = s3::test_connection(*backend);
    Status reached = co_await std::move(probe);
    if (!reached) out.error = failure_text(*backend, reached.error());
  }
  send_result(env, std::move(out));
}

rt::Awaitable<void> upload_check_task(Env env, ConnectionSnapshot snap, std::string prefix, UploadRequest request) {
  // The request is copied, not moved, because its name and is_folder are still read below.
  DestinationChecked out{snap.generation, snap.id, request, {}};
  const s3::StorageBackend& b = snap.conn;
  // A drive is searched folder by folder through ids, so it takes its own path: first the
  // destination folder, then a child of that name in it.
  if (b.drive) {
    const std::string folder = trim_slashes(s3::join_object_key(b.prefix, prefix));
    auto look = s3::resolve_drive_folder(*b.drive, folder, false);
    auto folder_id = co_await std::move(look);
    // Three outcomes: an error is passed on, an empty id means that the folder does not exist and
    // so nothing can stand in it, and a found id leads to the search for the child.
    if (!folder_id) {
      out.exists = err(folder_id.error().text);
    } else if (!*folder_id) {
      out.exists = false;
    } else {
      // With DriveKind::Any the search is not limited to the kind being uploaded, so a folder is
      // also found where a file is to go, and the other way round.
      auto find = s3::find_drive_child(*b.drive, **folder_id, request.name, s3::DriveKind::Any);
      auto item = co_await std::move(find);
      if (item) {
        out.exists = item->has_value();
      } else {
        out.exists = err(item.error().text);
      }
    }
  } else {
    const std::string key = s3::normalize_key(s3::join_prefix(b.prefix, prefix, request.name));
    auto head = b.store->head(key);
    auto meta = co_await std::move(head);
    if (meta) {
      // An object at the exact key settles it for files and folders alike. Of the failures only
      // not_found goes on towards "free"; any other error is reported, so that a network fault is
      // not taken for a free name.
      out.exists = true;
    } else if (!meta.error().not_found) {
      out.exists = err(meta.error().text);
    } else if (!request.is_folder) {
      out.exists = false;
    } else {
      // A folder may exist only through the objects below it, with no object at its own key. The
      // key is brought to exactly one closing slash, so "a/b" and "a/b//" both become "a/b/", and
      // an object such as "a/bc" does not count as being inside.
      std::string below = key;
      while (!below.empty() && below.back() == '/') below.pop_back();
      below += "/";
      // One object below the prefix is enough to answer, so the folder is not listed in full.
      auto first = b.store->first(below);
      auto found = co_await std::move(first);
      if (found) {
        out.exists = found->has_value();
      } else {
        out.exists = err(found.error().text);
      }
    }
  }
  send_result(env, std::move(out));
}

rt::Awaitable<void> upload_task(Env env, ConnectionSnapshot snap, std::string prefix, UploadRequest request,
                                std::shared_ptr<TransferProgress> progress, std::uint64_t transfer_id) {
  TransferDone out{transfer_id, snap.id, false, {}};
  if (!request.is_folder) {
    // The file's key is joined with the connection's prefix here. The folder call below gets the
    // page's prefix without it, and the name as a separate argument.
    std::string key = s3::join_prefix(snap.conn.prefix, prefix, request.name);
    auto up = s3::upload_object(snap.conn, request.local_path, std::move(key), into(progress));
    Status st = co_await std::move(up);
    out.failed = !st;
    out.text = st ? LocalText::of("s3.uploaded", {{"name", request.name}}) : failure_text(snap.conn, st.error());
  } else {
    auto up = s3::upload_folder(snap.conn, request.local_path, prefix, into(progress), request.name);
    auto n = co_await std::move(up);
    out.failed = !n;
    out.text = n ? LocalText::of("s3.uploaded_folder", {{"n", std::to_string(*n)}, {"name", request.name}})
                 : failure_text(snap.conn, n.error());
  }
  // Asked after the transfer has ended and right before the send, so that a cancellation during
  // its last request also drops the result.
  auto check = cancelled();
  if (co_await std::move(check)) co_return;
  send_result(env, std::move(out));
}

rt::Awaitable<void> storage_download_task(Env env, ConnectionSnapshot snap, DownloadRequest request,
                                          std::shared_ptr<TransferProgress> progress, std::uint64_t transfer_id) {
  // The field again stays empty unless the download failed in a way a retry can help with. The
  // request is then moved into it, which must come after the last use of its name and target in
  // the texts.
  TransferDone out{transfer_id, snap.id, false, {}};
  // What it may write over: only what the user chose to replace.
  core::DownloadTarget target(request.target);
  target.overwrite = request.replace ? core::Overwrite::WhatStoodThere : core::Overwrite::Nothing;
  target.stood = request.stood;
  if (!request.entry.is_dir) {
    auto down = s3::download_object(snap.conn, request.entry.key, target, into(progress), request.resume);
    auto saved = co_await std::move(down);
    out.failed = !saved;
    if (saved) {
      // The file as saved: a name taken meanwhile gave a numbered one.
      out.text = LocalText::of("s3.saved", {{"name", request.entry.name}, {"dir", saved->path.string()}});
      if (saved->numbered) out.text = LocalText::joined({out.text, " ", kept_beside_text({*saved})});
    } else {
      out.text = failure_text(snap.conn, saved.error());
    }
    // Its Retry goes on from the partial the failure kept, where a new try
    // can mend the failure.
    if (!saved && core::retry_can_help(saved.error())) out.again = std::move(request);
  } else {
    // The folder key is used when the request has one, otherwise the entry's plain name.
    const std::string sub = request.folder_key.value_or(request.entry.name);
    auto down = s3::download_folder(snap.conn, sub, target, into(progress), request.resume);
    auto n = co_await std::move(down);
    out.failed = !n;
    if (n) {
      out.text = LocalText::of("s3.saved_folder",
                               {{"n", std::to_string(n->files)}, {"name", request.entry.name}, {"dir", request.target}});
      if (!n->numbered.empty()) out.text = LocalText::joined({out.text, " ", kept_beside_text(n->numbered)});
    } else {
      out.text = failure_text(snap.conn, n.error());
    }
    // Its Retry passes over the files saved and goes on from the partials.
    if (!n && core::retry_can_help(n.error())) out.again = std::move(request);
  }
  auto check = cancelled();
  if (co_await std::move(check)) co_return;
  send_result(env, std::move(out));
}

rt::Awaitable<void> delete_object_task(Env env, ConnectionSnapshot snap, StorageEntry entry, std::string folder_key) {
  // The two branches name their target differently: folder_key is relative and gets the
  // connection's prefix joined, while entry.key is passed on as it stands.
  ObjectOpDone out{snap.generation, snap.id, false, {}};
  if (entry.is_dir) {
    // The folder key is never empty (it holds the entry's name), so the
    // deletion stays below the folder the user confirmed.
    auto del = s3::delete_prefix(snap.conn, s3::join_object_key(snap.conn.prefix, folder_key));
    auto n = co_await std::move(del);
    out.failed = !n;
    out.text = n ? LocalText::of("s3.deleted_n", {{"n", std::to_string(*n)}}) : failure_text(snap.conn, n.error());
  } else {
    auto del = s3::delete_object(snap.conn, entry.key);
    Status st = co_await std::move(del);
    out.failed = !st;
    out.text = st ? LocalText::of("s3.deleted", {{"name", entry.name}}) : failure_text(snap.conn, st.error());
  }
  send_result(env, std::move(out));
}

rt::Awaitable<void> rename_object_task(Env env, ConnectionSnapshot snap, std::string old_key, std::string new_key,
                                       std::string new_name, bool replace) {
  // The keys are moved into the rename call, so the message is built from new_name, which serves
  // no other purpose here.
  ObjectOpDone out{snap.generation, snap.id, false, {}};
  auto mv = s3::rename_object(snap.conn, std::move(old_key), std::move(new_key), replace);
  Status st = co_await std::move(mv);
  out.failed = !st;
  out.text = st ? LocalText::of("s3.renamed", {{"name", new_name}}) : failure_text(snap.conn, st.error());
  send_result(env, std::move(out));
}

rt::Awaitable<void> create_folder_task(Env env, ConnectionSnapshot snap, std::string sub, std::string name) {
  ObjectOpDone out{snap.generation, snap.id, false, {}};
  // The folder is made from sub; name is only for the message.
  auto mk = s3::make_folder(snap.conn, std::move(sub));
  Status st = co_await std::move(mk);
  out.failed = !st;
  out.text = st ? LocalText::of("s3.folder_created", {{"name", name}}) : failure_text(snap.conn, st.error());
  send_result(env, std::move(out));
}

rt::Awaitable<void> storage_speedtest_task(Env env, ConnectionSnapshot snap) {
  SpeedTested out{snap.generation, snap.id, {}};
  auto trip = s3::speed_round_trip(snap.conn, env->speedtest_bytes);
  auto r = co_await std::move(trip);
  if (r) {
    out.result = *r;
  } else {
    out.result = Unexpected<LocalText>{failure_text(snap.conn, r.error())};
  }
  send_result(env, std::move(out));
}

rt::Awaitable<void> storage_autotune_task(Env env, ConnectionSnapshot snap) {
  AutoTuned out{snap.generation, snap.id, {}};
  auto probe = s3::speed_probe(env->autotune_bytes, snap.conn);
  auto r = co_await std::move(probe);
  if (r) {
    // Reduces the samples to pairs of parallel count and speed in the order measured: samples with
    // (4, 80.0) and (8, 120.0) give a curve of those two points, sent along with the recommended
    // count.
    std::vector<std::pair<std::uint64_t, double>> curve;
    for (const auto& s : r->samples) curve.emplace_back(s.parallel, s.bps);
    out.result = std::pair{r->recommended, std::move(curve)};
  } else {
    out.result = Unexpected<LocalText>{failure_text(snap.conn, r.error())};
  }
  send_result(env, std::move(out));
}

rt::Awaitable<void> create_bucket_task(Env env, s3::Profile profile) {
  // Works from the profile and its saved secret, with no connection snapshot, so it can run before
  // a connection has been made. An error left empty means that the bucket was created.
  BucketCreated out{profile.id, std::nullopt};
  auto read = rt::run_blocking([&] { return s3::load_s3_secret(profile.id); });
  Result<std::string> secret = co_await std::move(read);
  if (!secret) {
    out.error = secret_unreadable(secret.error().text);
  } else {
    auto make = s3::create_bucket(profile, *secret);
    Status st = co_await std::move(make);
    if (!st) out.error = st.error().text;
  }
  send_result(env, std::move(out));
}

rt::Awaitable<void> drive_sign_in_task(Env env, std::uint64_t form_generation) {
  DriveSignedIn out{form_generation, {}};
  // The sign-in has two steps: this one yields the address to open, and connect_drive below waits
  // for the account. A failure here ends the task before a browser is opened.
  auto begin = s3::begin_drive_sign_in(env->connect_settings.drive);
  auto pending = co_await std::move(begin);
  if (!pending) {
    out.account = Unexpected<LocalText>{LocalText(pending.error().text)};
  } else {
    // A browser that cannot be started leaves the wait running: the user
    // may open the address some other way.
    if (env->open_url) env->open_url(pending->authorization_url);
    // The form names the server while the sign-in asks it.
    pending->asking = [env, form_generation](const std::string& url) {
      // An interim message, sent in addition to the final DriveSignedIn. The callback holds its
      // own copy of env, so the channel and repainter stay alive for as long as the client keeps
      // it.
      send_result(env, DriveAsking{form_generation, url});
    };
    // Hands pending over for good, so the address and the asking callback must have been used and
    // set before this line.
    auto wait = s3::connect_drive(std::move(*pending));
    auto account = co_await std::move(wait);
    if (account) {
      out.account = std::pair{account->refresh_token, account->email};
    } else {
      out.account = Unexpected<LocalText>{
          net_failure_text(account.error(), s3::drive_failure_server(env->connect_settings.drive, account.error()))};
    }
  }
  send_result(env, std::move(out));
}

}  // namespace zorva::gui
