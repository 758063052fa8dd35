// The storage profiles and the one connection: providers, profiles, save,
// delete, test, connect and cancel, the state, the Google Drive sign-in,
// bucket creation and disconnect.
#include <boost/asio/this_coro.hpp>

#include <zorva/s3/drive_sign_in.hpp>
#include <zorva/s3/profiles.hpp>
#include <zorva/s3/texts.hpp>

#include "http/net_failure_parts.hpp"
#include "main/local_access.hpp"
#include "storage/storage_api.hpp"
#include "storage/storage_state.hpp"
#include "storage/storage_texts.hpp"

namespace zorva::webd {

using nlohmann::json;
namespace tx = storage_texts;

namespace {

// Runs `f` (which returns a Result or Status) on the blocking pool; a job
// that throws is answered "task: <what>".
template <class F>
rt::Awaitable<std::invoke_result_t<F>> on_pool(F f) {
  // Stays empty when the job threw, which is how the two kinds of failure are told apart: an error
  // the job returned is a value in here and passes through unchanged, without the task prefix.
  std::optional<std::invoke_result_t<F>> out;
  std::string crash;
  try {
    // Callers hand in lambdas that capture their own locals by reference. That holds because the
    // calling coroutine stays suspended, with its frame alive, until this await ends.
    auto work = rt::run_blocking(std::move(f));
    out.emplace(co_await std::move(work));
  } catch (const std::exception& e) {
    crash = e.what();
  }
  if (!out) co_return fail(std::string(tx::kTask) + crash);
  co_return std::move(*out);
}

// Moves the match out of the list, so that entry is spent afterwards and a second search for the
// same id would find a hollowed profile. Callers search a freshly loaded list once and then drop
// it.
std::optional<s3::Profile> find_profile(std::vector<s3::Profile>& list, const std::string& id) {
  for (auto& p : list)
    if (p.id == id) return std::move(p);
  return std::nullopt;
}

// The saved secret of a profile for a connect or a bucket creation: its
// read error follows "could not read the saved secret: ".
rt::Awaitable<Result<std::string>> saved_secret(std::string id) {
  // Not done through on_pool, which would fold a thrown exception into the returned errors. Here a
  // throw gets the task prefix alone, and only an error that was returned gets the words about the
  // unreadable secret.
  std::optional<Result<std::string>> secret;
  try {
    secret.emplace(co_await rt::run_blocking([&] { return s3::load_s3_secret(id); }));
  } catch (const std::exception& e) {
    co_return fail(std::string(tx::kTask) + e.what());
  }
  if (!*secret) co_return fail(std::string(tx::kSecretUnreadable) + secret->error().text);
  co_return std::move(**secret);
}

// A connect's failure, and the server its requests went to (for a network
// failure's words; empty before a backend was made).
struct OpenFailure {
  Error error;
  std::string server;
};

// The backend of a saved profile, checked to answer.
rt::Awaitable<Expected<s3::StorageBackend, OpenFailure>> open_storage_profile(std::string id) {
  // Each step ends the open with its own failure: list, lookup, secret, backend, test. The server
  // stays empty for all but the last, since the earlier ones have no backend to name one from.
  auto list = co_await on_pool([] { return s3::load_s3_profiles(); });
  if (!list) co_return unexpected(OpenFailure{list.error(), {}});
  auto profile = find_profile(*list, id);
  if (!profile) co_return unexpected(OpenFailure{Error(std::string(tx::kNoSuchIntegration)), {}});
  auto secret = co_await saved_secret(id);
  if (!secret) co_return unexpected(OpenFailure{secret.error(), {}});
  // Building a local folder's backend makes its folder.
  auto backend = co_await on_pool([&] { return s3::connect_backend(*profile, *secret); });
  if (!backend) co_return unexpected(OpenFailure{backend.error(), {}});
  // The backend is handed on only after it has answered, so a published connection has worked at
  // least once.
  if (Status reached = co_await s3::test_connection(*backend); !reached)
    co_return unexpected(OpenFailure{reached.error(), s3::backend_server(*backend, reached.error())});
  co_return std::move(*backend);
}

enum class ConnectEnd { Connected, Superseded, Failed };
struct ConnectOutcome {
  // The value a task leaves behind when it ends before writing its outcome, so an unfinished
  // connect reads as superseded and not as connected.
  ConnectEnd end = ConnectEnd::Superseded;
  Error error;
  std::string server;
};

// Publishes the end of connect number g into the shared state, or drops it when a newer number has
// been given out. With the counter at 5 a connect gets g = 6; if another raises it to 7 first, 7
// != 6 and this result is discarded with its backend, touching neither the connection nor the
// error.
ConnectOutcome finish_storage_connect(StorageState& s, const std::string& id, std::uint64_t g,
                                      Expected<s3::StorageBackend, OpenFailure> result) {
  if (s.connect_generation.load() != g) return {ConnectEnd::Superseded, {}, {}};
  {
    std::lock_guard lock(s.pending_mu);
    // The number is compared again under the lock, because a newer connect may have put its own
    // record here since the check above. That record must stay, or the newer connect could no
    // longer be found and aborted.
    if (s.pending_connect && s.pending_connect->generation == g) s.pending_connect.reset();
  }
  if (result) {
    std::lock_guard lock(s.connection_mu);
    s.connection = StorageConnection{id, std::move(*result)};
    return {ConnectEnd::Connected, {}, {}};
  }
  std::lock_guard lock(s.error_mu);
  // The text stays in the shared state even if the client that asked has gone; the returned
  // outcome carries the full error and server to the request that still waits.
  s.connect_error = result.error().error.text;
  return {ConnectEnd::Failed, result.error().error, result.error().server};
}

// Runs detached from the request, so it owns what it uses: the id by value, the state and the
// outcome by shared pointer. The outcome is written here and read by s3_connect after the join.
rt::Awaitable<void> storage_connect_task(std::string id, std::shared_ptr<StorageState> s, std::uint64_t g,
                                         std::shared_ptr<ConnectOutcome> out) {
  auto result = co_await open_storage_profile(id);
  *out = finish_storage_connect(*s, id, g, std::move(result));
}

rt::Awaitable<void> drive_sign_in_task(s3::PendingDriveSignIn pending, std::shared_ptr<StorageState> s,
                                       std::uint64_t generation) {
  // Copied before pending is moved away on the next line, because naming the server of a failure
  // needs the settings afterwards.
  const s3::DriveSettings settings = pending.settings;
  auto account = co_await s3::connect_drive(std::move(pending));
  std::lock_guard lock(s->drive_mu);
  // A newer start or a reset has taken the record over.
  if (s->drive_sign_in.generation != generation) co_return;
  // The lock is held from the generation check to the last write, so gdrive_start cannot swap in a
  // new record halfway and gdrive_status sees the sign-in either running or ended with its result.
  s->drive_sign_in.running = false;
  s->drive_sign_in.asking.clear();
  s->drive_sign_in.task.reset();
  if (account) {
    s->drive_sign_in.email = account->email;
    // Kept in memory until a save claims it or a new sign-in replaces the record; no profile holds
    // it yet.
    s->drive_sign_in.refresh_token = account->refresh_token;
  } else {
    s->drive_sign_in.error = account.error().text;
    // The kind and server of a network failure are stored next to the text, since the status
    // request that reports them comes later and has no error object of its own.
    s->drive_sign_in.error_net = core::net_failure_of_code(account.error().code);
    s->drive_sign_in.error_server = s3::drive_failure_server(settings, account.error());
  }
}

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// ---------------------------------------------------------------- state, connect, cancel, disconnect

Reply s3_state(DaemonState st, Request&) { co_return Response::json(200, storage_state_json(*st.storage)); }

// Replaces whatever connection there is. It takes a new generation, aborts the older connect,
// empties the slot, then spawns the task and waits for it. Nothing in the state changes before the
// body and the CSRF token have passed.
Reply s3_connect(DaemonState st, Request& req) {
  json body;
  if (auto refused = read_storage_body(req, Record::Id, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const std::string id = text_of(body, "id");
  StorageState& s = *st.storage;
  // fetch_add returns the old value, so the added 1 gives this connect's own number: a counter at
  // 7 yields g = 8. An older connect that reaches its check after this line no longer matches and
  // discards its result.
  const std::uint64_t g = s.connect_generation.fetch_add(1) + 1;
  std::optional<PendingConnect> older;
  {
    std::lock_guard lock(s.pending_mu);
    // The older record is taken out under the lock but aborted after it is released, so pending_mu
    // is not held during the abort.
    older.swap(s.pending_connect);
    // Recorded before the job exists, so it has no abort handle yet. Whoever finds it in that gap
    // has to test for the handle, as is done for the older record below.
    s.pending_connect = PendingConnect{id, g, std::nullopt};
  }
  if (older && older->abort) older->abort->abort();
  {
    // A connect always starts by disconnecting.
    std::lock_guard lock(s.connection_mu);
    s.connection.reset();
  }
  {
    std::lock_guard lock(s.error_mu);
    // Clears the last failure, so an old error is not shown beside a connect that is still
    // running.
    s.connect_error.reset();
  }
  auto outcome = std::make_shared<ConnectOutcome>();
  auto job = DetachedJob::spawn(co_await boost::asio::this_coro::executor,
                                storage_connect_task(id, st.storage, g, outcome));
  {
    std::lock_guard lock(s.pending_mu);
    // The task may already have finished and removed its record, or a newer connect may have
    // replaced it. Without the check this job's handle would land in the other connect's record.
    if (s.pending_connect && s.pending_connect->generation == g) s.pending_connect->abort = job;
  }
  // A client that goes away ends only this wait; the task publishes anyway.
  co_await job.join();
  const auto end = job.outcome();
  // Crash and abort are looked at before the outcome's end, because in both cases the task may not
  // have written it and it still holds its defaults.
  if (end.end == DetachedJob::End::Crashed) co_return storage_error_reply(std::string(tx::kTask) + end.crash);
  // Being cancelled or overtaken is not reported as an error: the reply has ok false and cancelled
  // true, with no error text.
  if (end.end == DetachedJob::End::Aborted || outcome->end == ConnectEnd::Superseded)
    co_return Response::json(200, {{"cancelled", true}, {"ok", false}});
  if (outcome->end == ConnectEnd::Failed) co_return storage_error_reply(outcome->error, outcome->server);
  co_return ok_reply({{"id", id}});
}

Reply s3_connect_cancel(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  co_return ok_reply({{"cancelled", abort_storage_connect(*st.storage)}});
}

Reply s3_disconnect(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  StorageState& s = *st.storage;
  // The generation first, so a connect still running cannot refill the slot.
  abort_storage_connect(s);
  {
    std::lock_guard lock(s.connection_mu);
    s.connection.reset();
  }
  // Also the answer when nothing was connected, since resetting an empty slot changes nothing.
  co_return ok_reply();
}

// ---------------------------------------------------------------- providers and profiles

Reply s3_providers(DaemonState, Request&) {
  json list = json::array();
  for (const auto& p : s3::providers()) {
    // Limits what can be chosen for a new integration. s3_profiles applies no such filter to the
    // integrations already saved.
    if (!p.listed || !s3::provider_available(p.id)) continue;
    // What follows from the kind is the same for all providers of that kind; name, brand,
    // endpoint, path style and the endpoint and region needs belong to the single provider.
    const auto a = s3::kind_attributes(p.kind);
    list.push_back({{"id", p.id},
                    {"name", p.name},
                    {"brand", p.brand},
                    {"family", a.family},
                    {"needsEndpoint", p.needs_endpoint},
                    {"needsRegion", p.needs_region},
                    {"needsCredentials", a.needs_credentials},
                    {"needsAccessKey", a.needs_access_key},
                    {"secretMultiline", a.secret_multiline},
                    {"oauth", a.oauth},
                    {"bucketLabel", a.bucket_label},
                    {"accessKeyLabel", a.access_key_label},
                    {"secretLabel", a.secret_label},
                    {"pathStyle", p.path_style},
                    {"supportsChecksum", a.supports_checksum},
                    // The template as it is: the form fills the region in
                    // as it is typed, and a save fills in the saved region.
                    {"endpoint", p.endpoint ? std::string(*p.endpoint) : std::string()}});
  }
  co_return Response::json(200, {{"providers", list}});
}

Reply s3_profiles(DaemonState, Request&) {
  auto list = co_await on_pool([] { return s3::load_s3_profiles(); });
  if (!list) co_return storage_error_reply(list.error().text);
  json rows = json::array();
  for (const auto& p : *list) {
    // Null for an id that is not known. The row is still listed, as "S3" with a grey brand colour
    // and the family "bucket", so the integration can be seen and deleted. The secret is not among
    // the members.
    const s3::Provider* provider = s3::provider_by_id(p.provider_id);
    rows.push_back({{"id", p.id},
                    {"name", p.name},
                    {"provider", p.provider_id},
                    {"providerName", provider ? std::string(provider->name) : std::string("S3")},
                    {"brand", provider ? std::string(provider->brand) : std::string("#6b7280")},
                    {"family", provider ? std::string(s3::kind_attributes(provider->kind).family) : std::string("bucket")},
                    {"endpoint", p.endpoint},
                    {"region", p.region},
                    {"bucket", p.bucket},
                    {"accessKey", p.access_key},
                    {"pathStyle", p.path_style},
                    {"allowHttp", p.allow_http},
                    {"checksum", p.checksum},
                    {"prefix", p.prefix}});
  }
  co_return Response::json(200, {{"profiles", rows}});
}

// ---------------------------------------------------------------- save, delete, test

Reply s3_save(DaemonState st, Request& req) {
  json body;
  if (auto refused = read_storage_body(req, Record::Save, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  StorageState& s = *st.storage;
  const std::string provider_id = trim_unicode(text_of(body, "provider"));
  const s3::Provider* provider = s3::provider_by_id(provider_id);
  const bool drive = provider && provider->kind == s3::ProviderKind::GoogleDrive;
  // A Drive integration needs no bucket from the form, because a fixed one is filled in below.
  // Both texts are trimmed first, so a name of spaces counts as missing.
  if (trim_unicode(text_of(body, "name")).empty() || (!drive && trim_unicode(text_of(body, "bucket")).empty()))
    co_return storage_error_reply(std::string(tx::kNameAndBucket));
  // An integration that no connect could open is not kept.
  if (!provider) co_return storage_error_reply(std::string(s3::texts::kUnknownProvider) + provider_id + "'");
  s3::Profile profile = profile_from_request(body);
  if (!drive)
    if (Status ready = s3::prepare_profile_for_save(profile); !ready) co_return storage_error_reply(ready.error().text);
  // Taken from the request and not from profile.id, which is filled either way:
  // profile_from_request makes a new id when this one is blank. An id of two spaces therefore
  // means a new integration.
  const bool is_update = !trim_unicode(text_of(body, "id")).empty();
  std::string secret = text_of(body, "secret");
  bool claimed = false;
  if (drive) {
    profile.bucket = std::string(tx::kGoogleDriveBucket);
    // A secret in the request goes before the one from the sign-in. An edit with neither is
    // allowed and keeps the stored secret; a new integration with neither is refused.
    if (secret.empty()) {
      std::lock_guard lock(s.drive_mu);
      if (s.drive_sign_in.refresh_token) {
        secret = *s.drive_sign_in.refresh_token;
        // Marks that the token came from the sign-in record. It is removed there only once the
        // save has succeeded, so after a failed save the user can try again without signing in
        // anew.
        claimed = true;
        if (profile.access_key.empty()) profile.access_key = s.drive_sign_in.email.value_or("");
      } else if (!is_update) {
        co_return storage_error_reply(std::string(tx::kSignInFirst));
      }
    }
  }
  const std::string id = profile.id;
  Status saved = co_await on_pool([&]() -> Status {
    return s3::edit_s3_profiles([&](std::vector<s3::Profile>& list) -> Status {
      if (!is_update) {
        // The secret is stored before the entry is added, so the list does not gain an integration
        // whose secret has yet to be written.
        ZORVA_TRY(s3::store_s3_secret(profile.id, secret));
        list.push_back(profile);
        return {};
      }
      // Looked up in the list as the edit hands it over, since another request may have deleted
      // the integration after the form was opened. Such an edit fails and does not create the
      // entry again.
      auto it = std::find_if(list.begin(), list.end(), [&](const s3::Profile& p) { return p.id == profile.id; });
      if (it == list.end()) return fail(std::string(tx::kNoProfileWithId) + profile.id);
      // An empty secret on an edit means unchanged, so a form that cannot show the saved secret
      // does not wipe it.
      if (!secret.empty()) ZORVA_TRY(s3::store_s3_secret(profile.id, secret));
      // The form has no field for a Drive account's e-mail: an edit without
      // a new sign-in keeps the one the integration was saved with.
      if (drive && profile.access_key.empty()) profile.access_key = it->access_key;
      *it = profile;
      return {};
    });
  });
  if (!saved) co_return storage_error_reply(saved.error().text);
  if (claimed) {
    std::lock_guard lock(s.drive_mu);
    s.drive_sign_in.refresh_token.reset();
  }
  // Reached only after a successful save, so a refused or failed one leaves the connection as it
  // was. The reply tells the page whether it has to connect again.
  const bool disconnected = clear_storage_slot(s, id);
  co_return ok_reply({{"disconnected", disconnected}, {"id", id}});
}

Reply s3_delete(DaemonState st, Request& req) {
  json body;
  if (auto refused = read_storage_body(req, Record::Id, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const std::string id = text_of(body, "id");
  // Done before the removal, unlike in s3_save, so nothing goes on using an integration that is
  // being deleted. The slot is cleared even if the removal then fails.
  clear_storage_slot(*st.storage, id);
  auto removed = co_await on_pool([&] { return s3::remove_s3_profile(id); });
  if (!removed) co_return storage_error_reply(removed.error().text);
  // The profile is gone; a secret that stays (this one's, or one an earlier
  // removal left) is named, and tried again at the next removal or start.
  if (!removed->empty()) co_return storage_error_reply(s3::left_secrets_text(*removed));
  co_return ok_reply();
}

rt::Awaitable<void> retry_left_secrets() {
  // A job that throws comes back as a failed result too, so this task ends quietly in that case
  // instead of passing the exception to its caller.
  auto left = co_await on_pool([] { return s3::retry_s3_secret_removals(); });
  // A profiles file that cannot be read is for the storage page to report.
  if (!left) co_return;
  for (const auto& l : *left) eprint("zorvad: " + s3::left_secret_text(l) + "\n");
}

// Tries the settings as they stand in the form, saved or not. The backend is local to this
// request, so neither the profiles nor the current connection change.
Reply s3_test(DaemonState st, Request& req) {
  json body;
  if (auto refused = read_storage_body(req, Record::Save, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  s3::Profile profile = profile_from_request(body);
  if (Status ready = s3::prepare_profile_for_save(profile); !ready) co_return storage_error_reply(ready.error().text);
  std::string secret = text_of(body, "secret");
  // The secret is looked for in order: the one typed, then the stored one if the request names an
  // integration, else the token of the Drive sign-in. If there is none, the empty text goes on to
  // connect_backend.
  if (secret.empty()) {
    if (!trim_unicode(text_of(body, "id")).empty()) {
      auto saved = co_await on_pool([&] { return s3::load_s3_secret(profile.id); });
      if (!saved) co_return storage_error_reply(saved.error().text);
      secret = std::move(*saved);
    } else {
      std::lock_guard lock(st.storage->drive_mu);
      // Copied and not claimed, so the save that follows a test still finds the token.
      secret = st.storage->drive_sign_in.refresh_token.value_or("");
    }
  }
  auto backend = co_await on_pool([&profile, &secret] { return s3::connect_backend(profile, secret); });
  if (!backend) co_return storage_error_reply(backend.error().text);
  if (Status reached = co_await s3::test_connection(*backend); !reached)
    co_return storage_error_reply(reached.error(), *backend);
  co_return ok_reply();
}

// ---------------------------------------------------------------- Google Drive sign-in

Reply gdrive_start(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  // Comes before any change to the state: if the sign-in cannot begin, an earlier one keeps its
  // record and its token.
  auto pending = co_await s3::begin_drive_sign_in();
  if (!pending) co_return storage_error_reply(pending.error().text);
  // Copied now, because pending is moved into the task before the reply is made.
  const std::string url = pending->authorization_url;
  StorageState& s = *st.storage;
  std::uint64_t generation;
  {
    std::lock_guard lock(s.drive_mu);
    if (s.drive_sign_in.task) s.drive_sign_in.task->abort();
    // The new generation goes into the fresh record under the same lock as the abort. An older
    // task that still gets to its end finds a different number and writes nothing.
    generation = s.drive_generation.fetch_add(1) + 1;
    s.drive_sign_in = DriveSignIn{};
    s.drive_sign_in.running = true;
    s.drive_sign_in.generation = generation;
  }
  // The page names the server while the sign-in asks it.
  pending->asking = [weak = std::weak_ptr<StorageState>(st.storage), generation](const std::string& asked) {
    const auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->drive_mu);
    if (state->drive_sign_in.generation == generation) state->drive_sign_in.asking = asked;
  };
  auto job = DetachedJob::spawn(co_await boost::asio::this_coro::executor,
                                drive_sign_in_task(std::move(*pending), st.storage, generation));
  {
    std::lock_guard lock(s.drive_mu);
    // Another start may have replaced the record since the lock was released; its record must not
    // receive this job's handle, or a later abort would hit the wrong task.
    if (s.drive_sign_in.generation == generation) s.drive_sign_in.task = job;
  }
  // Answers without waiting for the user to finish in the browser; the page learns the result from
  // gdrive_status.
  co_return ok_reply({{"authUrl", url}});
}

Reply gdrive_status(DaemonState st, Request&) {
  std::lock_guard lock(st.storage->drive_mu);
  const DriveSignIn& d = st.storage->drive_sign_in;
  // The token itself is not sent: ready says only that one is waiting to be claimed by a save.
  json out{{"email", text_or_null(d.email)},
           {"asking", d.asking.empty() ? json(nullptr) : json(d.asking)},
           {"error", text_or_null(d.error)},
           {"ready", d.refresh_token.has_value()},
           {"running", d.running}};
  if (d.error) add_net_failure(out, d.error_net, d.error_server);
  co_return Response::json(200, out);
}

// ---------------------------------------------------------------- bucket creation

Reply s3_create_bucket(DaemonState st, Request& req) {
  json body;
  if (auto refused = read_storage_body(req, Record::Id, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const std::string id = text_of(body, "id");
  auto list = co_await on_pool([] { return s3::load_s3_profiles(); });
  if (!list) co_return storage_error_reply(list.error().text);
  auto profile = find_profile(*list, id);
  if (!profile) co_return storage_error_reply(std::string(tx::kNoSuchIntegration));
  auto secret = co_await saved_secret(id);
  if (!secret) co_return storage_error_reply(secret.error().text);
  if (Status made = co_await s3::create_bucket(*profile, *secret); !made)
    co_return storage_error_reply(made.error().text);
  co_return ok_reply();
}

}  // namespace zorva::webd
