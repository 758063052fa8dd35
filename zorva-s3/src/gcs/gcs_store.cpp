// The Google Cloud Storage object store: one bucket through the JSON API,
// with bearer tokens of the service-account JWT-bearer grant, run on the
// store's libcurl multi thread.
#include <sodium.h>

#include <ctime>

#include <zorva/core/rt.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/s3/object_store.hpp>

#include "gcs/gcs_wire.hpp"
#include "http/curl_multi.hpp"
#include "http/store_common.hpp"
#include "s3/s3_wire.hpp"

namespace zorva::s3 {

namespace {

// Compose joins at most 32 sources per call.
constexpr std::size_t kComposeMax = 32;
// A token is renewed this long before its end.
constexpr std::int64_t kTokenMarginSecs = 60;
// The head of every failure of the token endpoint (`token_error` writes it
// too), which names that server instead of the API's.
constexpr std::string_view kTokenLabel = "gcs token: ";

using Query = std::vector<std::pair<std::string, std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Op {
  std::string method;
  std::string url;  // without the query
  Query query;
  Headers headers;
  std::string body;
  bool metadata = true;
};

Op make_op(std::string method, std::string url, Query query = {}, Headers headers = {}, std::string body = {},
           bool metadata = true) {
  return Op{std::move(method), std::move(url), std::move(query), std::move(headers), std::move(body), metadata};
}

std::string part_name(const std::string& upload_id, const std::string& tail) {
  return std::string(kGcsPartsPrefix) + upload_id.substr(0, 16) + "/" + tail;
}

std::string part_number(std::uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%05u", n);
  return buf;
}

class GcsStore final : public PagedStore, public std::enable_shared_from_this<GcsStore> {
 public:
  GcsStore(GcsSettings s, std::optional<ServiceAccount> sa, std::shared_ptr<CurlMulti> multi)
      : s_(std::move(s)), sa_(std::move(sa)), multi_(std::move(multi)) {}

  std::string bucket_url() const { return s_.api_endpoint + "/storage/v1/b/" + gcs_object_path(s_.bucket); }
  std::string object_url(const std::string& name) const { return bucket_url() + "/o/" + gcs_object_path(name); }

  HttpCall plain_call(Op op) const {
    HttpCall call;
    call.method = std::move(op.method);
    call.url = op.url + query_string(op.query);
    call.headers = std::move(op.headers);
    call.body = std::move(op.body);
    call.settings.connect_timeout = s_.connect_timeout;
    call.settings.stall_timeout = s_.stall_timeout;
    if (op.metadata) call.settings.total_timeout = s_.metadata_timeout;
    count_in_flight(call, op.metadata);
    return call;
  }

  // A valid access token, fetched once for all callers that wait for it.
  boost::asio::awaitable<Result<std::string>> token() {
    Tokens& k = *tokens_;
    auto permit = co_await k.gate.acquire();
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (!k.token.empty() && now + kTokenMarginSecs < k.expiry) co_return k.token;
    auto assertion = jwt_assertion(*sa_, s_.token_uri, kGcsScope, now);
    if (!assertion) co_return unexpected(assertion.error());
    Op op = make_op("POST", s_.token_uri, {}, Headers{{"content-type", "application/x-www-form-urlencoded"}},
                    token_request_body(*assertion), true);
    auto r = co_await perform_retrying(*multi_, plain_call(std::move(op)), s_.retry);
    if (!r) co_return fail(std::string(kTokenLabel) + r.error().text, r.error().code);
    if (r->status != 200) co_return fail(token_error(*r));
    auto t = parse_token_reply(r->body);
    if (!t) co_return fail(std::string(kTokenLabel) + t.error().text);
    k.token = t->token;
    k.expiry = now + t->expires_in;
    co_return k.token;
  }

  boost::asio::awaitable<Result<HttpCall>> prepare(Op op) {
    if (sa_) {
      auto t = co_await token();
      if (!t) co_return unexpected(t.error());
      op.headers.emplace_back("authorization", "Bearer " + *t);
    }
    co_return plain_call(std::move(op));
  }

  // The GET of bytes [from, from + count) of an object (built outside a
  // coroutine: see make_op).
  Op range_op(const std::string& key, std::uint64_t from, std::uint64_t count) const {
    Headers h = {{"range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + count - 1)}};
    return make_op("GET", object_url(key), Query{{"alt", "media"}}, std::move(h), {}, false);
  }

  boost::asio::awaitable<Result<HttpReply>> send(Op op) {
    auto call = co_await prepare(std::move(op));
    if (!call) co_return unexpected(call.error());
    co_return co_await perform_retrying(*multi_, std::move(*call), s_.retry);
  }

  static StoreError transport(std::string_view what, const std::string& key, const Error& e, bool write) {
    return StoreError{"gcs " + std::string(what) + " " + key + ": " + e.text, false, write,
                      core::net_failure_of_code(e.code)};
  }

  std::string server() const override { return core::server_label(s_.api_endpoint); }

  std::shared_ptr<ObjectStore> counting(std::shared_ptr<core::InFlightBytes> in_flight) const override {
    auto view = std::make_shared<GcsStore>(s_, sa_, multi_);
    view->tokens_ = tokens_;
    view->in_flight_ = std::move(in_flight);
    return view;
  }
  std::string failure_server(const Error& error) const override {
    return core::server_label(error.text.find(kTokenLabel) != std::string::npos ? s_.token_uri : s_.api_endpoint);
  }

  // ------------------------------------------------------------ interface

  boost::asio::awaitable<StoreResult<ObjectMeta>> head(std::string key) override {
    Op op = make_op("GET", object_url(key));
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("HEAD", key, r.error(), false));
    if (r->status != 200) co_return unexpected(gcs_error("HEAD", key, *r, false));
    auto m = parse_object(r->body);
    if (!m) co_return unexpected(StoreError{"gcs HEAD " + key + ": " + m.error().text, false, false});
    co_return *m;
  }

  boost::asio::awaitable<StoreResult<std::string>> get(std::string key) override {
    Op op = make_op("GET", object_url(key), Query{{"alt", "media"}}, {}, {}, false);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("GET", key, r.error(), false));
    if (r->status != 200) co_return unexpected(gcs_error("GET", key, *r, false));
    co_return std::move(r->body);
  }

  boost::asio::awaitable<StoreResult<std::string>> get_range(std::string key, std::uint64_t offset,
                                                             std::uint64_t length) override {
    if (length == 0) co_return std::string();
    co_return co_await read_whole(co_await get_range_stream(std::move(key), offset, length), in_flight_);
  }

  boost::asio::awaitable<StoreResult<std::unique_ptr<ByteStream>>> get_range_stream(std::string key,
                                                                                   std::uint64_t offset,
                                                                                   std::uint64_t length) override {
    auto self = shared_from_this();
    RangeCallFor call_for = [self, key](std::uint64_t from, std::uint64_t count) -> boost::asio::awaitable<Result<HttpCall>> {
      co_return co_await self->prepare(self->range_op(key, from, count));
    };
    RangeFailures failures{"gcs GET " + key, [key](const Error& e) { return transport("GET", key, e, false); },
                           [key](const HttpReply& r) { return gcs_error("GET", key, r, false); }};
    co_return co_await open_range_stream(multi_, s_.retry, offset, length, std::move(call_for), std::move(failures));
  }

  boost::asio::awaitable<StoreResult<std::unique_ptr<ByteStream>>> get_stream(std::string key) override {
    Op op = make_op("GET", object_url(key), Query{{"alt", "media"}}, {}, {}, false);
    auto call = co_await prepare(std::move(op));
    if (!call) co_return unexpected(transport("GET", key, call.error(), false));
    auto r = co_await open_retrying(*multi_, std::move(*call), s_.retry);
    if (!r) co_return unexpected(transport("GET", key, r.error(), false));
    auto& [head, stream] = *r;
    if (head.status != 200) {
      co_await read_error_body(head, *stream);
      co_return unexpected(gcs_error("GET", key, head, false));
    }
    co_return std::unique_ptr<ByteStream>(std::make_unique<ReplyByteStream>(std::move(stream), "gcs GET " + key));
  }

  // One multipart/related upload: metadata and bytes in one request.
  boost::asio::awaitable<StoreStatus> upload(const std::string& name, const std::string& bytes,
                                             const std::optional<std::string>& writer, std::string_view op_name,
                                             const std::string& key) {
    std::string boundary;
    do boundary = "zorva-" + random_hex(32);
    while (bytes.find(boundary) != std::string::npos);
    Op op = make_op("POST", s_.api_endpoint + "/upload/storage/v1/b/" + gcs_object_path(s_.bucket) + "/o",
                    Query{{"uploadType", "multipart"}},
                    Headers{{"content-type", "multipart/related; boundary=" + boundary}},
                    upload_body(boundary, name, writer, bytes), false);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport(op_name, key, r.error(), true));
    if (r->status != 200) co_return unexpected(gcs_error(op_name, key, *r, r->status >= 500));
    co_return StoreStatus{};
  }

  boost::asio::awaitable<StoreStatus> put(std::string key, std::string bytes, WriteOptions options) override {
    if (auto st = check_key(key); !st) co_return unexpected(StoreError{st.error().text, false, false});
    co_return co_await upload(key, bytes, options.writer, "PUT", key);
  }

  boost::asio::awaitable<StoreResult<std::string>> multipart_start(std::string key, WriteOptions options) override {
    if (auto st = check_key(key); !st) co_return unexpected(StoreError{st.error().text, false, false});
    co_return upload_id_with_writer(options);
  }

  boost::asio::awaitable<StoreResult<CompletedPart>> multipart_part(std::string key, std::string upload_id,
                                                                    std::uint32_t number,
                                                                    std::string bytes) override {
    std::string name = part_name(upload_id, part_number(number));
    if (auto st = co_await upload(name, bytes, std::nullopt, "PUT part", key); !st) co_return unexpected(st.error());
    co_return CompletedPart{number, name};
  }

  boost::asio::awaitable<StoreStatus> compose(const std::string& dest, const std::vector<std::string>& sources,
                                              const std::optional<std::string>& writer, const std::string& key) {
    Op op = make_op("POST", object_url(dest) + "/compose", {}, Headers{{"content-type", "application/json"}},
                    compose_body(sources, writer), true);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("complete", key, r.error(), true));
    if (r->status != 200) co_return unexpected(gcs_error("complete", key, *r, r->status >= 500));
    co_return StoreStatus{};
  }

  boost::asio::awaitable<StoreStatus> multipart_complete(std::string key, std::string upload_id,
                                                         std::vector<CompletedPart> parts) override {
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    std::vector<std::string> names;
    for (const auto& p : parts) {
      // Only part objects of this upload may be joined.
      if (p.etag.rfind(part_name(upload_id, ""), 0) != 0)
        co_return unexpected(StoreError{"gcs complete " + key + ": not a part of this upload", false, false});
      names.push_back(p.etag);
    }
    // More than 32 parts: join groups into intermediate objects, level by
    // level, until one call takes the rest.
    int level = 0;
    while (names.size() > kComposeMax) {
      std::vector<std::string> next;
      for (std::size_t i = 0; i < names.size(); i += kComposeMax) {
        std::vector<std::string> group(names.begin() + static_cast<std::ptrdiff_t>(i),
                                       names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), i + kComposeMax)));
        std::string mid = part_name(upload_id, "c" + std::to_string(level) + "-" + part_number(static_cast<std::uint32_t>(next.size())));
        if (auto st = co_await compose(mid, group, std::nullopt, key); !st) co_return st;
        next.push_back(std::move(mid));
      }
      names = std::move(next);
      ++level;
    }
    if (auto st = co_await compose(key, names, writer_of_upload_id(upload_id), key); !st) co_return st;
    // The object is complete; left-over part objects only cost space.
    (void)co_await multipart_abort(key, upload_id);
    co_return StoreStatus{};
  }

  boost::asio::awaitable<StoreStatus> multipart_abort(std::string key, std::string upload_id) override {
    auto parts = co_await list_pages(part_name(upload_id, ""), false, false);
    if (!parts) co_return unexpected(parts.error());
    for (const auto& p : parts->objects)
      if (auto st = co_await remove_name(p.key, key); !st) co_return st;
    co_return StoreStatus{};
  }

  boost::asio::awaitable<StoreStatus> remove_name(const std::string& name, const std::string& key) {
    Op op = make_op("DELETE", object_url(name));
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("DELETE", key, r.error(), false));
    if (r->status == 204 || r->status == 200 || r->status == 404) co_return StoreStatus{};
    co_return unexpected(gcs_error("DELETE", key, *r, false));
  }

  boost::asio::awaitable<StoreStatus> remove(std::string key) override {
    if (auto st = check_key(key); !st) co_return unexpected(StoreError{st.error().text, false, false});
    co_return co_await remove_name(key, key);
  }

  // One objects.list request under `prefix`; `visible` leaves the part
  // objects out.
  boost::asio::awaitable<StoreResult<GcsPage>> list_page(Query q, const std::string& prefix, bool visible) {
    Op op = make_op("GET", bucket_url() + "/o", std::move(q));
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("LIST", prefix, r.error(), false));
    if (r->status != 200) co_return unexpected(gcs_error("LIST", prefix, *r, false));
    auto page = parse_object_list(r->body, visible);
    if (!page) co_return unexpected(StoreError{"gcs LIST " + prefix + ": " + page.error().text, false, false});
    co_return std::move(*page);
  }

  // objects.list page by page; `visible` leaves the part objects out.
  boost::asio::awaitable<StoreResult<Listing>> list_pages(const std::string& prefix, bool delimited, bool visible) {
    co_return co_await collect_pages([&](const std::optional<std::string>& token) {
      Query q = {{"prefix", prefix}};
      if (delimited) q.emplace_back("delimiter", "/");
      if (token) q.emplace_back("pageToken", *token);
      return list_page(std::move(q), prefix, visible);
    });
  }

  boost::asio::awaitable<StoreResult<Listing>> list_pages(const std::string& prefix, bool delimited) override {
    co_return co_await list_pages(prefix, delimited, true);
  }

  // Part objects sort first under "."; with the bucket's root as the
  // prefix a page of one could be one of them, so the root asks for more.
  boost::asio::awaitable<StoreResult<std::optional<ObjectEntry>>> first(std::string prefix) override {
    Query q = {{"prefix", prefix}, {"maxResults", prefix.empty() ? "1000" : "1"}};
    auto page = co_await list_page(std::move(q), prefix, true);
    if (!page) co_return unexpected(page.error());
    co_return first_entry(*page);
  }

  boost::asio::awaitable<StoreStatus> copy(std::string from, std::string to) override {
    if (auto st = check_key(to); !st) co_return unexpected(StoreError{st.error().text, false, false});
    // A rewrite of a large object may take several calls.
    std::string url = object_url(from) + "/rewriteTo/b/" + gcs_object_path(s_.bucket) + "/o/" + gcs_object_path(to);
    std::string rewrite_token;
    for (;;) {
      Query q;
      if (!rewrite_token.empty()) q.emplace_back("rewriteToken", rewrite_token);
      Op op = make_op("POST", url, std::move(q), Headers{{"content-type", "application/json"}}, "{}", true);
      auto r = co_await send(std::move(op));
      if (!r) co_return unexpected(transport("COPY", from, r.error(), true));
      if (r->status != 200) co_return unexpected(gcs_error("COPY", from, *r, r->status >= 500));
      auto st = parse_rewrite(r->body);
      if (!st) co_return unexpected(StoreError{"gcs COPY " + from + ": " + st.error().text, false, true});
      if (st->done) co_return StoreStatus{};
      rewrite_token = st->token;
    }
  }

  boost::asio::awaitable<StoreStatus> create_bucket() override {
    Query q;
    if (sa_ && !sa_->project_id.empty()) q.emplace_back("project", sa_->project_id);
    Op op = make_op("POST", s_.api_endpoint + "/storage/v1/b", std::move(q),
                                   Headers{{"content-type", "application/json"}}, bucket_body(s_.bucket), true);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("create bucket", s_.bucket, r.error(), true));
    // 409: the bucket exists already.
    if (r->status == 200 || r->status == 409) co_return StoreStatus{};
    co_return unexpected(gcs_error("create bucket", s_.bucket, *r, false));
  }

 private:
  GcsSettings s_;
  std::optional<ServiceAccount> sa_;
  std::shared_ptr<CurlMulti> multi_;
  // The access token, shared with the store's counting views.
  struct Tokens {
    rt::Semaphore gate{1};
    std::string token;
    std::int64_t expiry = 0;  // Unix seconds
  };
  std::shared_ptr<Tokens> tokens_ = std::make_shared<Tokens>();
};

Status check_address(const std::string& url, bool allow_http) {
  auto ep = parse_endpoint(url);
  if (!ep) return fail(ep.error().text);
  if (ep->scheme == "http" && !allow_http) return fail("plain http endpoints are not allowed");
  return {};
}

}  // namespace

Result<std::shared_ptr<ObjectStore>> open_gcs_store(GcsSettings settings) {
  while (!settings.api_endpoint.empty() && settings.api_endpoint.back() == '/') settings.api_endpoint.pop_back();
  if (auto st = check_address(settings.api_endpoint, settings.allow_http); !st) return fail(st.error().text);
  std::optional<ServiceAccount> sa;
  if (!settings.service_account_json.empty()) {
    if (auto st = check_address(settings.token_uri, settings.allow_http); !st) return fail(st.error().text);
    auto parsed = parse_service_account(settings.service_account_json);
    if (!parsed) return fail(parsed.error().text);
    sa = std::move(*parsed);
  }
  if (sodium_init() < 0) return fail("libsodium failed to start");
  auto multi = new_store_driver();
  if (!multi) return fail(multi.error().text);
  return std::shared_ptr<ObjectStore>(std::make_shared<GcsStore>(std::move(settings), std::move(sa), std::move(*multi)));
}

}  // namespace zorva::s3
