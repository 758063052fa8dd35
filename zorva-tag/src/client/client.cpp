/*
 * Carries out the tag API's requests over libcurl and turns what goes wrong into a TagError with a
 * display text and a code. new_tag_client fixes the base address, the options and a connection
 * pool, and copies of the client share the last two. tag_send checks the address, obtains a token,
 * checks that the token may go to that address, and only then runs perform on a blocking thread. A
 * reply outside 2xx goes through error_from_reply, whose result tag_error_message and
 * tag_error_code later read.
 */
#include <zorva/tag/client.hpp>

#include <zorva/auth/sign_in.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/http_client.hpp>
#include <zorva/core/net_failure.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/core/sigv4.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/signal/bearer.hpp>
#include <zorva/tag/texts.hpp>

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace zorva::tag {

namespace {

// The variable as valid UTF-8 text, or nothing.
std::optional<std::string> env_text(std::string_view name) {
  // The name is copied into a string because getenv needs a terminating zero, which a string_view
  // does not promise.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  // A value that is not valid UTF-8 counts as unset.
  if (!core::valid_utf8(v)) return std::nullopt;
  // Copied, since a later change to the environment may invalidate the pointer. A variable that is
  // set but empty gives an empty string, not nothing.
  return std::string(v);
}

}  // namespace

// ---------------------------------------------------------------- pure parts

std::string tag_error_message(const TagError& e) {
  using K = TagError::Kind;
  switch (e.kind) {
    case K::NotSignedIn: return std::string(texts::kNotSignedIn);
    case K::NotFound: return std::string(texts::kNotFound);
    case K::TagTaken: {
      if (e.suggestions.empty()) return std::string(texts::kTagTaken);
      std::string out(texts::kTagTakenTry);
      // Suggestions "ann1" and "ann2" give "that tag is taken (try: ann1, ann2)"; the opening
      // bracket is part of the fixed text.
      for (std::size_t i = 0; i < e.suggestions.size(); ++i) out += (i ? ", " : "") + e.suggestions[i];
      return out + ")";
    }
    case K::RateLimited: return std::string(texts::kRateLimited);
    // The fixed text stands in when the error has no words, for example after a 503 whose JSON
    // `error` is an empty string.
    case K::Unsupported: return e.text.empty() ? std::string(texts::kUnsupported) : e.text;
    case K::Conflict:
    case K::BadRequest:
    case K::Other: break;
  }
  return e.text;
}

int tag_error_code(const TagError& e) {
  using K = TagError::Kind;
  switch (e.kind) {
    case K::NotSignedIn: return core::kind_code(core::ErrorCode::AuthRequired);
    case K::RateLimited: return core::kind_code(core::ErrorCode::RateLimited);
    case K::Other:
      // A network failure has a code of its own, which wins over the general one; `code` counts
      // only when `net` is None.
      return e.net != core::NetFailure::None ? core::net_failure_code(e.net) : core::kind_code(e.code);
    // A server that cannot serve now (or a proxy before it) is classed by
    // its status, as every other server's reply is.
    case K::Unsupported: return core::kind_code(e.code);
    default: return core::kind_code(core::ErrorCode::Unknown);
  }
}

std::string encode_path_segment(std::string_view value) { return core::sigv4_uri_encode(value, false); }

std::string tag_base_url(std::string_view signal_url, std::optional<std::string_view> tag_url) {
  return core::service_base_url(signal_url, tag_url, "/tag");
}

// Classes a reply by its status first and uses the body for words. A 500 with {"error":"busy"}
// becomes "500: busy"; without a JSON `error` text it becomes "500: request failed". For 401, 404
// and 429 the body is not used, since those kinds have fixed texts.
TagError error_from_reply(long status, std::string_view body) {
  std::optional<json::Value> doc;
  if (auto parsed = json::parse(body)) doc = std::move(*parsed);
  std::string message(texts::kRequestFailed);
  // Kept apart from `message` so that the 503 case can tell the server's own words from the
  // default text.
  std::optional<std::string> words;
  if (doc && doc->is_object()) {
    auto it = doc->find("error");
    if (it != doc->end() && it->is_string()) words = message = it->get<std::string>();
  }
  using K = TagError::Kind;
  switch (status) {
    case 400: return TagError{K::BadRequest, {}, message};
    case 401: return TagError::of(K::NotSignedIn);
    case 404: return TagError::of(K::NotFound);
    case 409: {
      // An array of suggestions, even an empty one, is what marks a 409 as a taken tag; any other
      // 409 is a plain conflict. Entries that are not strings are skipped.
      if (doc && doc->is_object()) {
        auto it = doc->find("suggestions");
        if (it != doc->end() && it->is_array()) {
          TagError e = TagError::of(K::TagTaken);
          for (const auto& s : *it)
            if (s.is_string()) e.suggestions.push_back(s.get<std::string>());
          return e;
        }
      }
      return TagError{K::Conflict, {}, message};
    }
    case 429: return TagError::of(K::RateLimited);
    case 503: {
      // The server says why it cannot serve the tag API now (no tag
      // database, overloaded, in maintenance): its own words are shown, a
      // plain-text body's (a proxy's, as often as the hub's) with the status
      // before them.
      if (!words && !doc)
        if (auto plain = core::plain_reply_words(body)) words = "503: " + *plain;
      // The server's words are shown without the status. A JSON body that has no `error` text
      // gives "503: request failed".
      TagError e{K::Unsupported, {}, words ? *words : "503: " + message};
      e.code = core::http_status_kind(status);
      return e;
    }
    default: break;
  }
  return TagError::other(std::to_string(status) + ": " + message, core::http_status_kind(status));
}

// ---------------------------------------------------------------- the shell

// libcurl's connection cache, shared by every request of one client and its
// copies (connections are reused across the blocking pool's threads).
struct TagClient::Pool {
  Pool() {
    share = curl_share_init();
    // Without a share the client still works: perform leaves CURLOPT_SHARE unset and its requests
    // run without the common cache.
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    // libcurl keeps this address and hands it to the lock callbacks, so the pool must not move. It
    // is therefore not copyable and is held through a shared_ptr.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Pool() {
    // libcurl refuses to free a share that a handle still uses. perform frees its handle before it
    // returns, while the client it was given still holds the pool.
    if (share != nullptr) curl_share_cleanup(share);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The kind of access is ignored, so shared reads exclude one another too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->mutexes[slot(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Pool*>(self)->mutexes[slot(data)].unlock(); }
  // The remainder keeps the index within the array. lock and unlock must compute the same slot for
  // the same data, or a mutex would stay locked.
  static std::size_t slot(curl_lock_data d) { return static_cast<std::size_t>(d) % 8; }

  CURLSH* share = nullptr;
  std::array<std::mutex, 8> mutexes;
};

namespace {

// With the next type, lets unique_ptr free libcurl's objects on every return path of perform.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  // libcurl delivers the body in pieces without a terminating zero, so each is appended by length.
  // Returning any other count would end the transfer with a write error.
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const std::atomic<bool>*>(user);
  // A non-zero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
  return abort != nullptr && abort->load() ? 1 : 0;
}

// A finished exchange, whatever its status: a 404 lands here, and tag_send decides that it is an
// error.
struct Exchange {
  long status = 0;
  std::string body;
};

// No usable reply came back. `net` stays None when the setup failed before the transfer began.
struct ExchangeFailure {
  std::string text;
  core::NetFailure net = core::NetFailure::None;
  ExchangeFailure(std::string t, core::NetFailure n = core::NetFailure::None) : text(std::move(t)), net(n) {}  // NOLINT
};

// One blocking exchange. The token is written into the header list only.
Expected<Exchange, ExchangeFailure> perform(const TagClient& client, const TagRequest& req, const std::string& token) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return unexpected(ExchangeFailure("cannot create a transfer handle"));
  CURL* c = easy.get();
  const bool has_body = req.body.has_value();
  core::HttpClientSettings settings;
  settings.connect_timeout = client.options().connect_timeout;
  settings.stall_timeout = client.options().stall_timeout.value_or(texts::kStallDefault);
  if (!core::HttpClient(settings).configure(c, has_body)) {
    // Settings libcurl refuses: go on with its defaults.
    if (auto plain = core::HttpClient(core::HttpClientSettings{}).configure(c, has_body); !plain)
      return unexpected(ExchangeFailure(plain.error().text));
  }
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // libcurl returns the head of the list, normally the same pointer as before, or null with the
    // old list left intact. The old pointer is released before the reset, which would otherwise
    // free the list just extended.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  if (!add_header("Authorization: Bearer " + token) ||
      (has_body && !add_header("Content-Type: " + std::string(texts::kJsonContentType))))
    return unexpected(ExchangeFailure("out of memory"));

  Exchange ex;
  char error[CURL_ERROR_SIZE] = {0};
  CURLcode rc = CURLE_OK;
  // After the first refused option the rest are skipped, so rc keeps the first error until it is
  // checked below. curl_easy_setopt is variadic and cannot convert its value, hence 1L and the
  // curl_off_t casts at the calls.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, error);
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_HTTPHEADER, headers.get());
  if (client.pool() && client.pool()->share != nullptr) set(CURLOPT_SHARE, client.pool()->share);
  // CURLOPT_POSTFIELDS does not copy the data, so the request must outlive the transfer. It also
  // implies POST, which is why another method such as PUT is set by name. A POST without a body
  // gets an explicit empty one, or libcurl would ask its read callback for data.
  if (has_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    set(CURLOPT_POSTFIELDS, req.body->data());
    if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
  } else if (req.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &ex.body);
  // libcurl calls the progress function only when CURLOPT_NOPROGRESS is off. The flag stays alive
  // through the client's options.
  if (const auto& abort = client.options().abort) {
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(abort.get()));
  }
  if (rc != CURLE_OK) return unexpected(ExchangeFailure(curl_easy_strerror(rc)));
  rc = curl_easy_perform(c);
  // The error buffer holds the more detailed text, but libcurl does not fill it for every failure;
  // it starts zeroed so that this test can tell.
  if (rc != CURLE_OK)
    return unexpected(ExchangeFailure(error[0] != 0 ? error : curl_easy_strerror(rc), core::net_failure_of_curl(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.status);
  return ex;
}

}  // namespace

TagClient new_tag_client(std::string_view signal_url, TagClientOptions options) {
  static std::once_flag curl_once;
  // Global setup runs once per process here, before the first pool creates its share.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  TagClient c;
  const auto variable = env_text(texts::kTagUrlVariable);
  c.base_ = tag_base_url(signal_url, variable ? std::optional<std::string_view>(*variable) : std::nullopt);
  if (!options.token) options.token = [] { return auth::refresh_access_token(); };
  // The caller's value comes first, then the environment setting, then the default of 30 seconds.
  if (!options.stall_timeout) options.stall_timeout = core::seconds_setting(texts::kStallVariable, texts::kStallDefault);
  // Const from here on: copies of the client read the same options from several threads, so a
  // change needs a new client.
  c.options_ = std::make_shared<const TagClientOptions>(std::move(options));
  c.pool_ = std::make_shared<TagClient::Pool>();
  return c;
}

TagClient new_tag_client(std::string_view signal_url) { return new_tag_client(signal_url, TagClientOptions{}); }

rt::Awaitable<TagResult<TagReply>> tag_send(TagClient client, TagRequest request) {
  // A server no request can reach as written (an empty port, port 0, two
  // ports) is refused before anything is looked up or sent.
  if (auto why = core::url_port_refusal(request.url))
    co_return unexpected(TagError::other(fmt::format(fmt::runtime(texts::kBadServerAddress), client.base(), *why)));
  // Requested for each call, so a token renewed between two calls is picked up without a new
  // client.
  auto token = co_await client.options().token();
  if (!token) {
    // A sign-in server that cannot answer now leaves the sign-in as it was:
    // that failure keeps its class and words, to be tried again.
    const auto kind = core::kind_of_code(token.error().code);
    // An error code without a known kind, or one that trying again would not cure, is reported as
    // not signed in.
    if (!kind || !core::is_transient(*kind)) co_return unexpected(TagError::of(TagError::Kind::NotSignedIn));
    TagError e = TagError::other(token.error().text, *kind);
    e.net = core::net_failure_of_code(token.error().code);
    co_return unexpected(std::move(e));
  }
  // The token lets its holder act as the account: it goes where the
  // signalling dial would send it, nowhere else.
  if (!signal::is_trusted_bearer_url(request.url))
    co_return unexpected(TagError::other(std::string(texts::kUntrustedBearerHead) + client.base() +
                                         std::string(texts::kUntrustedBearerTail)));
  // Obtaining the token may have taken a while; a request aborted meanwhile ends here without
  // opening a connection.
  if (const auto& abort = client.options().abort; abort && abort->load())
    co_return unexpected(
        TagError::other(std::string(texts::kNetwork) + curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK)));
  std::string bearer = std::move(*token);
  // The lambda borrows the client, the request and the token from this coroutine's frame, which
  // must stay alive until the blocking call is done.
  auto done = co_await rt::run_blocking([&] { return perform(client, request, bearer); });
  if (!done) {
    TagError e = TagError::other(std::string(texts::kNetwork) + done.error().text);
    e.net = done.error().net;
    // The server is named only when the network failed, not when the transfer could not be set up.
    if (e.net != core::NetFailure::None) e.server = core::server_label(request.url);
    co_return unexpected(std::move(e));
  }
  // Anything outside 200 to 299 is an error, redirects included: a 302 without a JSON error text
  // becomes "302: request failed".
  if (done->status >= 200 && done->status <= 299) co_return TagReply{done->status, std::move(done->body)};
  co_return unexpected(error_from_reply(done->status, done->body));
}

rt::Awaitable<TagStatus> tag_call(TagClient client, TagRequest request) {
  auto reply = co_await tag_send(std::move(client), std::move(request));
  if (!reply) co_return unexpected(std::move(reply).error());
  co_return TagStatus{};
}

}  // namespace zorva::tag
