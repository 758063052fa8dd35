// Tokens, the request sender, the account check, listings, the path layer
// with its id cache, deletion and renaming on Google Drive.
#include <cstdlib>

#include <zorva/auth/oidc.hpp>
#include <zorva/core/http_client.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/net_failure.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/s3/texts.hpp>

#include "drive/drive_internal.hpp"

namespace zorva::s3 {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The two overloads let the retry loop read a whole reply and an opened stream alike; a stream's
// status is in its head.
long status_of(const HttpReply& r) { return r.status; }
long status_of(const std::pair<HttpReply, std::unique_ptr<ReplyStream>>& r) { return r.first.status; }

// Unset, blank or slash-only values give the fallback. Trailing slashes go because the API paths
// appended later start with one: "host/v3//" becomes "host/v3".
std::string env_url(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  if (!v) return fallback;
  std::string s(core::trim_unicode_whitespace(v));
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s.empty() ? fallback : s;
}

// The attempts of one call (see `send_drive_request`).
template <class R, class Attempt>
rt::Awaitable<Result<R>> with_drive_attempts(const DriveClient& drive, std::string_view operation,
                                             DriveTimeout timeout, const BuildDriveRequest& build, Attempt attempt) {
  // Counts the attempts already made. Normally index 2 is the last, but a first 401 there still
  // earns one more try: 503, 503, 401 and a final attempt make four.
  unsigned index = 0;
  auto backoff = drive.settings.backoff;
  bool saw_401 = false;
  for (;;) {
    // Once a 401 was seen, every later attempt forces a new token, also those that follow a
    // back-off.
    auto token = co_await drive_access_token(drive, index > 0 && saw_401);
    if (!token) co_return unexpected(token.error());
    // Built anew for each attempt, because the request is moved into the call and used up by it.
    DriveRequest req = build();
    req.headers.emplace_back("Authorization", "Bearer " + *token);
    Result<R> r = co_await attempt(drive_call(drive, std::move(req), timeout));
    if (!r) {
      // A transport failure is retried like a 5xx; only the last one is reported, with the
      // operation's name.
      if (index >= 2) co_return unexpected(r.error().with_context(operation));
    } else {
      const long status = status_of(*r);
      // Only the first 401 is special. A second one falls through to the check below and is
      // returned as the final reply, so a refused account cannot loop.
      if (status == 401 && !saw_401) {
        // A token the service no longer takes: refresh and try at once.
        saw_401 = true;
        ++index;
        continue;
      }
      // Any other status below 500 except 429 is an answer that a repeat would not change. It goes
      // back as a success of the transport; judging the status is left to the caller.
      if ((status != 429 && status < 500) || index >= 2) co_return r;
    }
    // Doubles after each wait: with a first back-off of 1 s the waits are 1 s and 2 s. The retry
    // after a 401 skips this and leaves the back-off as it was.
    co_await rt::sleep_for(backoff);
    backoff *= 2;
    ++index;
  }
}

// Goes straight to the HTTP client, not through the retry loop: that loop needs a token first, and
// fetching one through it would recurse. It is sent once, under a stall limit instead of a total
// one. The three failures stay distinct: no reply, a status outside 2xx, and a body that does not
// parse.
rt::Awaitable<Result<DriveTokenReply>> request_drive_token(CurlMulti& http, const DriveSettings& s,
                                                           const auth::FormPairs& form, std::string_view operation) {
  HttpCall call;
  call.method = "POST";
  call.url = s.token_endpoint;
  call.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  call.body = auth::form_encode(form);
  call.settings.connect_timeout = s.connect_timeout;
  call.settings.stall_timeout = s.stall_timeout;
  auto r = co_await http.perform(std::move(call));
  if (!r) co_return unexpected(r.error().with_context(operation));
  if (r->status < 200 || r->status > 299)
    co_return drive_refusal(operation, r->status, r->body);
  auto t = parse_drive_token(r->body);
  if (!t) co_return fail(drive_parse_error(operation, t.error().text, r->body));
  co_return *t;
}

// The path must start with a slash, since the base from the environment has lost its trailing
// ones.
std::string api(const DriveClient& d, std::string_view path) { return d.settings.api_base + std::string(path); }

// The lambda holds url by reference. That works because url lives in this coroutine's frame, which
// waits until the last attempt is over.
rt::Awaitable<Result<FileList>> list_page(const DriveClient& drive, std::vector<std::pair<std::string, std::string>> q) {
  const std::string url = api(drive, "/files") + form_query(q);
  auto r = co_await send_drive_request(drive, "files.list", drive.settings.request_timeout,
                                       [&] { return DriveRequest{"GET", url, {}, {}}; });
  if (!r) co_return unexpected(r.error());
  co_return read_drive_json<FileList>(*r, "files.list", parse_file_list);
}

// Asks for the id field alone, the only part of the reply that is read. No check for an existing
// folder is made here; resolve_drive_folder does that first, under the folder lock.
rt::Awaitable<Result<std::string>> create_folder(const DriveClient& drive, const std::string& parent,
                                                 const std::string& name) {
  const std::string url = api(drive, "/files?fields=id");
  const std::string body = folder_body(name, parent);
  auto r = co_await send_drive_request(drive, "files.create (folder)", drive.settings.request_timeout, [&] {
    return DriveRequest{"POST", url, {{"Content-Type", "application/json"}}, body};
  });
  if (!r) co_return unexpected(r.error());
  co_return read_drive_json<std::string>(*r, "files.create (folder)", parse_id_only);
}

// "a/b/c" gives "a/b" and "c"; "c" gives an empty parent, which resolve_drive_folder reads as the
// root.
std::pair<std::string, std::string> split_last(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

}  // namespace

// Each default of DriveSettings is passed as its own fallback, so a variable that is not set
// changes nothing.
DriveSettings drive_settings_from_env() {
  DriveSettings s;
  s.auth_endpoint = env_url("ZORVA_GDRIVE_AUTH_URL", s.auth_endpoint);
  s.token_endpoint = env_url("ZORVA_GDRIVE_TOKEN_URL", s.token_endpoint);
  s.api_base = env_url("ZORVA_GDRIVE_API_URL", s.api_base);
  s.upload_base = env_url("ZORVA_GDRIVE_UPLOAD_URL", s.upload_base);
  s.stall_timeout = core::seconds_setting("ZORVA_STORAGE_STALL_SECS", s.stall_timeout);
  return s;
}

Result<std::shared_ptr<DriveClient>> make_drive_client(std::string client_id, std::string client_secret,
                                                       std::string refresh_token, DriveSettings settings) {
  // Made first, so a failure returns before any client state exists.
  auto http = new_store_driver();
  if (!http) return unexpected(http.error());
  auto d = std::make_shared<DriveClient>();
  d->client_id = std::move(client_id);
  d->client_secret = std::move(client_secret);
  d->refresh_token = std::move(refresh_token);
  d->settings = std::move(settings);
  d->http = *http;
  // The caches and the lock are held by shared pointers, so an operation can keep its own
  // reference while it is suspended.
  d->token_cache = std::make_shared<DriveTokenCache>();
  d->id_cache = std::make_shared<DriveIdCache>();
  // One permit: the holder is the only coroutine that may create folders through this client.
  d->folder_lock = std::make_shared<rt::Semaphore>(1);
  return d;
}

// The form used for id cache keys: "/a/b/" becomes "a/b" and "///" becomes empty, the root.
// Slashes in the middle stay.
std::string strip_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Takes the request by value and moves its parts out. Without a timeout the total limit keeps the
// default of the call's settings.
HttpCall drive_call(const DriveClient& drive, DriveRequest r, DriveTimeout timeout) {
  HttpCall call;
  call.method = std::move(r.method);
  call.url = std::move(r.url);
  call.headers = std::move(r.headers);
  call.body = std::move(r.body);
  call.settings.connect_timeout = drive.settings.connect_timeout;
  // Streams are guarded by the Drive operations' own stall limits.
  if (timeout) call.settings.total_timeout = *timeout;
  return call;
}

rt::Awaitable<Result<HttpReply>> send_drive_request(const DriveClient& drive, std::string_view operation,
                                                    DriveTimeout timeout, const BuildDriveRequest& build) {
  auto http = drive.http;
  co_return co_await with_drive_attempts<HttpReply>(drive, operation, timeout, build,
                                                    [&](HttpCall c) { return http->perform(std::move(c)); });
}

// An attempt ends when the head has arrived, so a body that breaks off later is not retried here.
// The stream of a refused attempt is destroyed before the next one starts.
rt::Awaitable<Result<std::pair<HttpReply, std::unique_ptr<ReplyStream>>>> open_drive_request(
    const DriveClient& drive, std::string_view operation, DriveTimeout timeout, const BuildDriveRequest& build) {
  auto http = drive.http;
  co_return co_await with_drive_attempts<std::pair<HttpReply, std::unique_ptr<ReplyStream>>>(
      drive, operation, timeout, build, [&](HttpCall c) { return http->open(std::move(c)); });
}

// Returns the cached token while it is fresh, else trades the refresh token for a new one. With
// force the cached token is passed over even when its time is not up, as after a 401.
rt::Awaitable<Result<std::string>> drive_access_token(const DriveClient& drive, bool force) {
  // This copy keeps the cache alive across the waits. It is declared before the permit, so the
  // permit is released first.
  auto cache = drive.token_cache;
  auto permit = co_await cache->lock.acquire();
  // Read only once the permit is held: a coroutine that waited for another's refresh finds the new
  // token here and sends no request of its own.
  if (!force && cache->access_token && rt::SteadyClock::now() < cache->expires_at) co_return *cache->access_token;
  auth::FormPairs form;
  form.emplace_back("grant_type", "refresh_token");
  form.emplace_back("refresh_token", drive.refresh_token);
  form.emplace_back("client_id", drive.client_id);
  form.emplace_back("client_secret", drive.client_secret);
  auto t = co_await request_drive_token(*drive.http, drive.settings, form, texts::kTokenRefreshLabel);
  // The revoked grant is a cause only when the token endpoint answered.
  if (!t && core::net_failure_of_code(t.error().code) != core::NetFailure::None) co_return unexpected(t.error());
  // The hint is added to the text while the error code is kept, so callers can still tell the
  // class of the failure. The cache is left as it was.
  if (!t) co_return fail(t.error().text + std::string(texts::kRevokedHint), t.error().code);
  cache->access_token = t->access_token;
  // Counted from the arrival of the reply on the steady clock, so a change of the system time does
  // not shift the expiry.
  cache->expires_at = rt::SteadyClock::now() + std::chrono::seconds(token_lifetime_secs(t->expires_in));
  co_return t->access_token;
}

rt::Awaitable<Result<DriveTokenReply>> exchange_drive_code(CurlMulti& http, const DriveSettings& s,
                                                           const auth::FormPairs& form) {
  return request_drive_token(http, s, form, texts::kTokenExchangeLabel);
}

rt::Awaitable<Result<std::string>> drive_account_email(const DriveClient& drive) {
  const std::string url = api(drive, "/about?fields=user(emailAddress)");
  auto r = co_await send_drive_request(drive, "about.get", drive.settings.request_timeout,
                                       [&] { return DriveRequest{"GET", url, {}, {}}; });
  if (!r) co_return unexpected(r.error());
  co_return read_drive_json<std::string>(*r, "about.get", parse_about_email);
}

// Tells the server by the start of the error text, so the token labels must stay at its front.
// Putting other context before them would blame the API server for a token failure.
std::string drive_failure_server(const DriveSettings& settings, const Error& error) {
  const std::string_view text = error.text;
  const bool token = text.starts_with(texts::kTokenRefreshLabel) || text.starts_with(texts::kTokenExchangeLabel);
  return core::server_label(token ? settings.token_endpoint : settings.api_base);
}

// ---------------------------------------------------------------- listing

rt::Awaitable<Result<std::optional<FileMeta>>> find_drive_child(const DriveClient& drive, std::string parent_id,
                                                                std::string name, DriveKind kind) {
  // Drive lets one folder hold several items of the same name; the first one listed is taken. No
  // match is an empty optional, not an error.
  std::vector<std::pair<std::string, std::string>> q;
  q.emplace_back("q", child_query(parent_id, name, kind));
  q.emplace_back("pageSize", "2");
  q.emplace_back("fields", "files(id,name,mimeType,size,modifiedTime)");
  auto page = co_await list_page(drive, std::move(q));
  if (!page) co_return unexpected(page.error());
  if (page->files.empty()) co_return std::optional<FileMeta>();
  co_return std::optional<FileMeta>(std::move(page->files.front()));
}

// Gathers all pages of one folder, without its subfolders. If a page fails, the items already read
// are dropped and only the error is returned, so a partial list is not mistaken for a full one.
rt::Awaitable<Result<std::vector<FileMeta>>> list_drive_folder(const DriveClient& drive, std::string folder_id) {
  std::vector<FileMeta> out;
  std::string token;
  for (;;) {
    std::vector<std::pair<std::string, std::string>> q;
    q.emplace_back("q", folder_query(folder_id));
    q.emplace_back("pageSize", "1000");
    q.emplace_back("fields", "nextPageToken,files(id,name,mimeType,size,modifiedTime)");
    // The first request goes without a token; each later one carries the token of the page before.
    if (!token.empty()) q.emplace_back("pageToken", token);
    auto page = co_await list_page(drive, std::move(q));
    if (!page) co_return unexpected(page.error());
    for (auto& f : page->files) out.push_back(std::move(f));
    // The end is a missing or empty token, not a short page. With up to 1000 items a page, 2500
    // items take at least three rounds.
    if (!page->next_page_token || page->next_page_token->empty()) co_return out;
    token = *page->next_page_token;
  }
}

// ---------------------------------------------------------------- id cache

std::optional<std::string> cached_drive_id(const DriveClient& drive, std::string_view path, DriveKind kind) {
  // The entry's id is copied out under the mutex. No function that takes this mutex suspends while
  // holding it.
  auto& c = *drive.id_cache;
  std::lock_guard lk(c.m);
  auto it = c.map.find(std::string(path));
  if (it == c.map.end()) return std::nullopt;
  // An entry of the wrong kind counts as a miss, so the caller asks Drive, where a file and a
  // folder may share a name. Any accepts both.
  if (kind == DriveKind::Folder && !it->second.is_folder) return std::nullopt;
  if (kind == DriveKind::File && it->second.is_folder) return std::nullopt;
  return it->second.id;
}

// The path must be in stripped form to be found again. A path already present is overwritten,
// whatever its kind was.
void remember_drive_id(const DriveClient& drive, std::string path, std::string id, bool is_folder) {
  auto& c = *drive.id_cache;
  std::lock_guard lk(c.m);
  c.map[std::move(path)] = DriveIdCache::Entry{std::move(id), is_folder};
}

void forget_drive_path(const DriveClient& drive, std::string_view path) {
  auto& c = *drive.id_cache;
  // The slash keeps siblings: forgetting "a/b" drops "a/b" and "a/b/c" but not "a/bc".
  const std::string below = std::string(path) + "/";
  std::lock_guard lk(c.m);
  for (auto it = c.map.begin(); it != c.map.end();) {
    // erase returns the next entry, so the iterator moves on only in the other branch.
    if (it->first == path || it->first.starts_with(below)) it = c.map.erase(it);
    else ++it;
  }
}

// ---------------------------------------------------------------- paths

rt::Awaitable<Result<std::optional<std::string>>> resolve_drive_folder(const DriveClient& drive, std::string path,
                                                                       bool create) {
  using Found = std::optional<std::string>;
  const std::string stripped = strip_slashes(path);
  // "root" is Drive's own alias for the top folder, so it needs no lookup.
  if (stripped.empty()) co_return Found("root");
  if (auto hit = cached_drive_id(drive, stripped, DriveKind::Folder)) co_return Found(*hit);
  // Creating resolutions run one at a time per connection, so two of them
  // never make the same folder twice; the permit goes on every way out.
  std::optional<rt::Semaphore::Permit> permit;
  // Plain lookups take no permit and do not wait for a creation in progress.
  if (create) {
    auto lock = drive.folder_lock;
    permit.emplace(co_await lock->acquire());
    // Asked again because another coroutine may have made this folder during the wait.
    if (auto hit = cached_drive_id(drive, stripped, DriveKind::Folder)) co_return Found(*hit);
  }
  // Walks from the root one segment at a time, with parent as the id of the folder reached so far
  // and prefix as its path. For "a/b/c" with "a" cached, Drive is asked only for "b" in "a" and
  // then "c" in "b".
  std::string parent = "root", prefix;
  std::size_t start = 0;
  while (start <= stripped.size()) {
    auto slash = stripped.find('/', start);
    if (slash == std::string::npos) slash = stripped.size();
    std::string segment = stripped.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty()) continue;
    // Joined from the non-empty segments only, so "a//b" is cached as "a/b".
    prefix = prefix.empty() ? segment : prefix + "/" + segment;
    if (auto hit = cached_drive_id(drive, prefix, DriveKind::Folder)) {
      parent = *hit;
      continue;
    }
    auto child = co_await find_drive_child(drive, parent, segment, DriveKind::Folder);
    if (!child) co_return unexpected(child.error());
    if (*child) {
      remember_drive_id(drive, prefix, (*child)->id, true);
      parent = (*child)->id;
      continue;
    }
    // A lookup treats a missing segment as an answer: the folder does not exist.
    if (!create) co_return Found();
    auto made = co_await create_folder(drive, parent, segment);
    if (!made) co_return unexpected(made.error());
    // Remembered while the permit is still held, so the next creating coroutine finds it in the
    // cache.
    remember_drive_id(drive, prefix, *made, true);
    parent = *made;
  }
  co_return Found(parent);
}

rt::Awaitable<Result<std::optional<std::string>>> resolve_drive_path(const DriveClient& drive, std::string path,
                                                                     DriveKind kind) {
  using Found = std::optional<std::string>;
  const std::string stripped = strip_slashes(path);
  // The root is not offered as an item, unlike in resolve_drive_folder. Moving "/" thus ends as a
  // missing file.
  if (stripped.empty()) co_return Found();
  if (auto hit = cached_drive_id(drive, stripped, kind)) co_return Found(*hit);
  auto [parent_path, name] = split_last(stripped);
  // Looking up an item must not create its parents; if one is missing, so is the item.
  auto parent = co_await resolve_drive_folder(drive, parent_path, false);
  if (!parent) co_return unexpected(parent.error());
  if (!*parent) co_return Found();
  auto child = co_await find_drive_child(drive, **parent, name, kind);
  if (!child) co_return unexpected(child.error());
  if (!*child) co_return Found();
  // Stores the kind Drive reported, not the one asked for, which may be Any. move_drive_item reads
  // it back from the cache.
  remember_drive_id(drive, stripped, (*child)->id, (*child)->is_folder());
  co_return Found((*child)->id);
}

// Lists every file below a folder with its size, using an explicit stack, so deep trees do not
// nest coroutines. Paths start at the Drive root and not at the given folder: walking "a" gives
// "a/b/x". The order is not sorted.
rt::Awaitable<Result<std::vector<std::pair<std::string, std::uint64_t>>>> walk_drive_folder(const DriveClient& drive,
                                                                                            std::string path) {
  std::vector<std::pair<std::string, std::uint64_t>> files;
  const std::string stripped = strip_slashes(path);
  auto root = co_await resolve_drive_folder(drive, stripped, false);
  if (!root) co_return unexpected(root.error());
  // A folder that does not exist gives an empty list, the same result as an empty folder.
  if (!*root) co_return files;
  std::vector<std::pair<std::string, std::string>> stack = {{stripped, **root}};
  while (!stack.empty()) {
    // Moved out before pop_back destroys the entry; the pushes below may also reallocate the
    // stack.
    auto [folder, id] = std::move(stack.back());
    stack.pop_back();
    auto items = co_await list_drive_folder(drive, id);
    if (!items) co_return unexpected(items.error());
    for (auto& item : *items) {
      std::string item_path = folder.empty() ? item.name : folder + "/" + item.name;
      // Takes a copy of the path, so it has to come before the moves below.
      remember_drive_id(drive, item_path, item.id, item.is_folder());
      // Folders are queued and do not appear in the result themselves. A file without a readable
      // size counts as 0 bytes, as Google's own document types have none.
      if (item.is_folder())
        stack.emplace_back(std::move(item_path), item.id);
      else
        files.emplace_back(std::move(item_path), file_size_bytes(item).value_or(0));
    }
  }
  co_return files;
}

// ---------------------------------------------------------------- changes

rt::Awaitable<Status> delete_drive_file(const DriveClient& drive, std::string id) {
  // Works on an id alone. The id cache is keyed by path and is not changed here.
  const std::string url = api(drive, "/files/" + id);
  auto r = co_await send_drive_request(drive, "files.delete", drive.settings.request_timeout,
                                       [&] { return DriveRequest{"DELETE", url, {}, {}}; });
  if (!r) co_return unexpected(r.error());
  if (r->status < 200 || r->status > 299)
    co_return drive_refusal("files.delete", r->status, r->body);
  co_return Status{};
}

// Renames and moves in one PATCH, so the item keeps its id and a folder takes its contents along.
rt::Awaitable<Status> move_drive_item(const DriveClient& drive, std::string from_path, std::string to_path) {
  const std::string from = strip_slashes(from_path), to = strip_slashes(to_path);
  auto id = co_await resolve_drive_path(drive, from, DriveKind::Any);
  if (!id) co_return unexpected(id.error());
  if (!*id) co_return fail(std::string(texts::kNoDriveFile) + from);
  // Must be read before forget_drive_path removes the entry. The lookup above has just found or
  // stored it.
  const bool was_folder = cached_drive_id(drive, from, DriveKind::Folder).has_value();
  auto [from_parent, from_name] = split_last(from);
  auto [to_parent, to_name] = split_last(to);
  std::string query = "?fields=id";
  // Parents are touched only when they differ: "a/x" to "a/y" is a plain rename, while "a/x" to
  // "b/y" adds the id of "b" and removes that of "a".
  if (from_parent != to_parent) {
    auto old_parent = co_await resolve_drive_folder(drive, from_parent, false);
    if (!old_parent) co_return unexpected(old_parent.error());
    // Missing destination folders are created. They stay even if the PATCH then fails.
    auto new_parent = co_await resolve_drive_folder(drive, to_parent, true);
    if (!new_parent) co_return unexpected(new_parent.error());
    if (!*new_parent) co_return fail(std::string(texts::kNoDestinationFolder));
    query += "&addParents=" + **new_parent + "&removeParents=" + old_parent->value_or("root");
  }
  const std::string url = api(drive, "/files/" + **id + query);
  // Quoted as JSON, so quotes and backslashes in a name do not break the body.
  const std::string body = "{\"name\":" + json::quote(to_name) + "}";
  auto r = co_await send_drive_request(drive, "files.update (rename)", drive.settings.request_timeout, [&] {
    return DriveRequest{"PATCH", url, {{"Content-Type", "application/json"}}, body};
  });
  if (!r) co_return unexpected(r.error());
  if (r->status < 200 || r->status > 299)
    co_return drive_refusal("rename", r->status, r->body);
  // Forgetting comes first: if both paths are equal or the new one lies below the old, the reverse
  // order would erase the fresh entry. Cached children go as well and are looked up again under
  // their new paths.
  forget_drive_path(drive, from);
  remember_drive_id(drive, to, **id, was_folder);
  co_return Status{};
}

}  // namespace zorva::s3
