// The Azure Blob Storage object store: block blobs in one container, REST
// requests authorised with Shared Key, run on the store's libcurl multi
// thread.
#include <sodium.h>

#include <ctime>

#include <zorva/core/base64.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/core/sigv4.hpp>
#include <zorva/s3/object_store.hpp>

#include "azure/azure_wire.hpp"
#include "http/curl_multi.hpp"
#include "http/store_common.hpp"
#include "s3/s3_wire.hpp"

namespace zorva::s3 {

namespace {

// The writer tag kept as blob metadata: `put` and `multipart_complete` set it, and `head` reads it
// back under this same name, so a change here hides the tags of blobs already stored.
constexpr const char* kWriterMeta = "x-ms-meta-zorvawriter";
// Waits between the status checks of `copy` double from this value up to `kCopyPollMax`: 100, 200,
// 400, 800, 1600, then 2000 ms each time.
constexpr std::chrono::milliseconds kCopyPollFirst{100};
constexpr std::chrono::milliseconds kCopyPollMax{2000};

using Query = std::vector<std::pair<std::string, std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One request before it is dated and signed. `build` turns it into the HTTP call, so an operation
// only has to name what is particular to it.
struct Op {
  std::string method;
  std::string key;  // empty: the container
  Query query;
  Headers headers;  // x-ms-* headers; signed
  std::string body;
  // False for the requests that carry object bytes (`get`, the ranges, `put`, the blocks); `build`
  // passes it on to both the limits and the in-flight count.
  bool metadata = true;
};

Op make_op(std::string method, std::string key, Query query = {}, Headers headers = {}, std::string body = {},
           bool metadata = true) {
  return Op{std::move(method), std::move(key), std::move(query), std::move(headers), std::move(body), metadata};
}

// Each operation makes an `Op`, sends it, and tells two failures apart: no reply at all
// (`transport`) and a reply with an unexpected status (`azure_error`). Instances must be owned by
// a `shared_ptr`, because `get_range_stream` calls `shared_from_this`.
class AzureStore final : public PagedStore, public std::enable_shared_from_this<AzureStore> {
 public:
  AzureStore(AzureSettings s, Endpoint ep, std::string key, std::shared_ptr<CurlMulti> multi)
      : s_(std::move(s)), ep_(std::move(ep)), key_(std::move(key)), multi_(std::move(multi)) {}

  // The encoded path serves the URL, the signature and the copy source alike, so the three cannot
  // disagree on how a key is written. An empty key gives the container itself: with an empty base
  // and container "data" the path is "/data", and key "a" makes it "/data/a".
  std::string path_of(const std::string& key) const {
    return ep_.base + "/" + s_.container + (key.empty() ? "" : "/" + core::sigv4_uri_encode(key, true));
  }
  std::string origin() const { return ep_.scheme + "://" + ep_.host + (ep_.port.empty() ? "" : ":" + ep_.port); }

  // The order matters: the date and version headers must be in `op.headers` before these are
  // copied into the signing input, and the signature must be computed before the body is moved
  // out. The date is stamped once per build, so a call built earlier keeps its old date.
  HttpCall build(Op op) const {
    std::string path = path_of(op.key);
    op.headers.emplace_back("x-ms-date", http_date(static_cast<std::int64_t>(std::time(nullptr))));
    op.headers.emplace_back("x-ms-version", kAzureVersion);
    bool has_body = op.method == "PUT" || op.method == "POST";
    SharedKeyInput in;
    in.method = op.method;
    // Shared Key signs an absent or zero length as an empty string, not as "0"; a body of 5 bytes
    // gives "5", while an empty PUT such as a copy gives "".
    in.content_length = has_body && !op.body.empty() ? std::to_string(op.body.size()) : "";
    in.ms_headers = op.headers;
    in.account = s_.account;
    in.path = path;
    in.query = op.query;
    HttpCall call;
    call.method = op.method;
    // The URL and the signing input take the same path and query; a parameter added to just one of
    // them would make the service reject the signature.
    call.url = origin() + path + query_string(op.query);
    call.headers = std::move(op.headers);
    // Added after signing, since the authorization header is no part of the text it signs.
    call.headers.emplace_back("authorization",
                              shared_key_authorization(s_.account, key_, shared_key_string_to_sign(in)));
    call.body = std::move(op.body);
    limit_call(call, s_, op.metadata);
    count_in_flight(call, op.metadata);
    return call;
  }

  // A reply with an error status still comes back as a value here, so callers must check the
  // status as well as the result.
  boost::asio::awaitable<Result<HttpReply>> send(Op op) { co_return co_await perform_retrying(*multi_, build(std::move(op)), s_.retry); }

  // `write` lands in the error unchanged. Put, commit, copy and container creation pass true, as a
  // lost reply leaves open whether the service acted; reads, block uploads and deletes pass false.
  static StoreError transport(std::string_view what, const std::string& key, const Error& e, bool write) {
    return StoreError{"azure " + std::string(what) + " " + key + ": " + e.text, false, write,
                      core::net_failure_of_code(e.code)};
  }

  std::string server() const override { return core::server_label(origin()); }

  // Makes a second store over the same connection driver with copies of the settings and key. Only
  // the new view counts into `in_flight`; this store goes on as before.
  std::shared_ptr<ObjectStore> counting(std::shared_ptr<core::InFlightBytes> in_flight) const override {
    auto view = std::make_shared<AzureStore>(s_, ep_, key_, multi_);
    view->in_flight_ = std::move(in_flight);
    return view;
  }

  // ------------------------------------------------------------ interface

  boost::asio::awaitable<StoreResult<ObjectMeta>> head(std::string key) override {
    Op op = make_op("HEAD", key);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("HEAD", key, r.error(), false));
    if (r->status != 200) co_return unexpected(azure_error("HEAD", key, *r, false));
    co_return meta_of_head(*r, kWriterMeta);
  }

  boost::asio::awaitable<StoreResult<std::string>> get(std::string key) override {
    Op op = make_op("GET", key, {}, {}, {}, false);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("GET", key, r.error(), false));
    if (r->status != 200) co_return unexpected(azure_error("GET", key, *r, false));
    co_return std::move(r->body);
  }

  boost::asio::awaitable<StoreResult<std::string>> get_range(std::string key, std::uint64_t offset,
                                                             std::uint64_t length) override {
    // Returned before any request, because an inclusive byte range cannot express zero bytes; the
    // key's existence is therefore not checked in this case.
    if (length == 0) co_return std::string();
    auto r = co_await read_whole(co_await get_range_stream(key, offset, length), in_flight_);
    // The emulator answers a range past the end with an empty 206, where the
    // service says 416.
    if (r && r->empty()) co_return unexpected(StoreError{"azure GET " + key + ": offset past the end", false, false});
    co_return r;
  }

  boost::asio::awaitable<StoreResult<std::unique_ptr<ByteStream>>> get_range_stream(std::string key,
                                                                                   std::uint64_t offset,
                                                                                   std::uint64_t length) override {
    // The closure holds the store as well as the key, so requests built later for this stream
    // still have a live store even if the caller has dropped its own.
    auto self = shared_from_this();
    RangeCallFor call_for = [self, key](std::uint64_t from, std::uint64_t count) -> boost::asio::awaitable<Result<HttpCall>> {
      // The last byte is inclusive: from 16777216 with a count of 16777216 gives
      // "bytes=16777216-33554431". `count` must be at least 1, or the subtraction goes wrong. The
      // x-ms- form of the header is signed along with the others.
      Headers h = {{"x-ms-range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + count - 1)}};
      co_return self->build(make_op("GET", key, {}, std::move(h), {}, false));
    };
    RangeFailures failures{"azure GET " + key, [key](const Error& e) { return transport("GET", key, e, false); },
                           [key](const HttpReply& r) { return azure_error("GET", key, r, false); }};
    co_return co_await open_range_stream(multi_, s_.retry, offset, length, std::move(call_for), std::move(failures));
  }

  boost::asio::awaitable<StoreResult<std::unique_ptr<ByteStream>>> get_stream(std::string key) override {
    Op op = make_op("GET", key, {}, {}, {}, false);
    // Unlike `send`, this yields the reply's head with the body still unread in the stream, so a
    // large object is not held in memory.
    auto r = co_await open_retrying(*multi_, build(std::move(op)), s_.retry);
    if (!r) co_return unexpected(transport("GET", key, r.error(), false));
    auto& [head, stream] = *r;
    if (head.status != 200) {
      // The error text is in the unread body, which has to be fetched into `head` before
      // `azure_error` can use it.
      co_await read_error_body(head, *stream);
      co_return unexpected(azure_error("GET", key, head, false));
    }
    co_return std::unique_ptr<ByteStream>(std::make_unique<ReplyByteStream>(std::move(stream), "azure GET " + key));
  }

  boost::asio::awaitable<StoreStatus> put(std::string key, std::string bytes, WriteOptions options) override {
    if (auto st = check_key(key); !st) co_return unexpected(StoreError{st.error().text, false, false});
    // Put Blob requires the blob type; the later commit of a block list does not need it.
    Headers h = {{"x-ms-blob-type", "BlockBlob"}};
    if (options.writer) h.emplace_back(kWriterMeta, *options.writer);
    Op op = make_op("PUT", key, {}, std::move(h), std::move(bytes), false);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("PUT", key, r.error(), true));
    // A status of 500 or above sets the same flag as a lost reply: 503 gives true, 403 gives
    // false.
    if (r->status != 201) co_return unexpected(azure_error("PUT", key, *r, r->status >= 500));
    co_return StoreStatus{};
  }

  // Blocks need no start on the service: the id only names them.
  boost::asio::awaitable<StoreResult<std::string>> multipart_start(std::string key, WriteOptions options) override {
    if (auto st = check_key(key); !st) co_return unexpected(StoreError{st.error().text, false, false});
    // No state is kept per upload, so the writer travels inside the id and `multipart_complete`
    // takes it out again.
    co_return upload_id_with_writer(options);
  }

  boost::asio::awaitable<StoreResult<CompletedPart>> multipart_part(std::string key, std::string upload_id,
                                                                    std::uint32_t number,
                                                                    std::string bytes) override {
    // The id depends only on the upload and the part number, so sending a part again names the
    // same block and replaces it instead of adding another.
    std::string id = block_id(upload_id, number);
    Query q = {{"comp", "block"}, {"blockid", id}};
    Op op = make_op("PUT", key, std::move(q), {}, std::move(bytes), false);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("PUT block", key, r.error(), false));
    if (r->status != 201) co_return unexpected(azure_error("PUT block", key, *r, false));
    // The block id is returned with the number because the commit must list the blocks by these
    // ids.
    co_return CompletedPart{number, id};
  }

  boost::asio::awaitable<StoreStatus> multipart_complete(std::string key, std::string upload_id,
                                                         std::vector<CompletedPart> parts) override {
    Headers h;
    // Metadata belongs to the commit, not to the blocks. The blob takes on its new content only
    // with this request; until then the uploaded blocks are invisible to readers.
    if (auto w = writer_of_upload_id(upload_id)) h.emplace_back(kWriterMeta, *w);
    Query q = {{"comp", "blocklist"}};
    Op op = make_op("PUT", key, std::move(q), std::move(h), block_list_body(std::move(parts)), true);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("complete", key, r.error(), true));
    if (r->status != 201) co_return unexpected(azure_error("complete", key, *r, r->status >= 500));
    co_return StoreStatus{};
  }

  // Uncommitted blocks cannot be deleted one by one; the service drops them
  // after a week, and a later upload to the key names blocks of its own.
  boost::asio::awaitable<StoreStatus> multipart_abort(std::string, std::string) override { co_return StoreStatus{}; }

  boost::asio::awaitable<StoreStatus> remove(std::string key) override {
    if (auto st = check_key(key); !st) co_return unexpected(StoreError{st.error().text, false, false});
    Op op = make_op("DELETE", key);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("DELETE", key, r.error(), false));
    // A missing blob counts as removed, so a delete repeated after a lost reply still succeeds.
    if (r->status == 202 || r->status == 404) co_return StoreStatus{};
    co_return unexpected(azure_error("DELETE", key, *r, false));
  }

  // One List Blobs request under `prefix`.
  boost::asio::awaitable<StoreResult<AzurePage>> list_page(Query q, const std::string& prefix) {
    // The empty key addresses the container. `prefix` serves only the error texts here; the filter
    // itself must already be in `q`.
    Op op = make_op("GET", "", std::move(q));
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("LIST", prefix, r.error(), false));
    if (r->status != 200) co_return unexpected(azure_error("LIST", prefix, *r, false));
    auto page = parse_blob_list(r->body);
    if (!page) co_return unexpected(StoreError{"azure LIST " + prefix + ": " + page.error().text, false, false});
    co_return std::move(*page);
  }

  boost::asio::awaitable<StoreResult<Listing>> list_pages(const std::string& prefix, bool delimited) override {
    // The lambda and `list_page` hold `prefix` by reference, which is sound because the caller's
    // string has to outlive this awaited call. With the delimiter, keys deeper than the next "/"
    // come back grouped as common prefixes.
    co_return co_await collect_pages([&](const std::optional<std::string>& marker) {
      Query q = {{"restype", "container"}, {"comp", "list"}, {"prefix", prefix}};
      if (delimited) q.emplace_back("delimiter", "/");
      if (marker) q.emplace_back("marker", *marker);
      return list_page(std::move(q), prefix);
    });
  }

  boost::asio::awaitable<StoreResult<std::optional<ObjectEntry>>> first(std::string prefix) override {
    Query q = {{"restype", "container"}, {"comp", "list"}, {"prefix", prefix}, {"maxresults", "1"}};
    auto page = co_await list_page(std::move(q), prefix);
    if (!page) co_return unexpected(page.error());
    co_return first_entry(*page);
  }

  boost::asio::awaitable<StoreStatus> copy(std::string from, std::string to) override {
    if (auto st = check_key(to); !st) co_return unexpected(StoreError{st.error().text, false, false});
    // The service reads the source itself, so it needs a full URL, encoded as for a direct
    // request; no object bytes pass through this process.
    Headers h = {{"x-ms-copy-source", origin() + path_of(from)}};
    Op op = make_op("PUT", to, {}, std::move(h), {}, true);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("COPY", from, r.error(), true));
    if (r->status != 202 && r->status != 201) co_return unexpected(azure_error("COPY", from, *r, r->status >= 500));
    // A copy inside one account is usually done at once; otherwise the
    // destination's copy status says when it is.
    const std::string* status = r->header("x-ms-copy-status");
    // A reply without the status header counts as a finished copy, both here and in the polling
    // below.
    std::string state = status ? *status : "success";
    auto wait = kCopyPollFirst;
    // Polls the destination, not the source, since the copy status is kept there. Failures in this
    // loop are flagged as writes, because the copy has already been accepted.
    while (state == "pending") {
      co_await rt::sleep_for(wait);
      wait = std::min(wait * 2, kCopyPollMax);
      Op op = make_op("HEAD", to);
      auto h2 = co_await send(std::move(op));
      if (!h2) co_return unexpected(transport("COPY", from, h2.error(), true));
      if (h2->status != 200) co_return unexpected(azure_error("COPY", from, *h2, true));
      const std::string* s2 = h2->header("x-ms-copy-status");
      state = s2 ? *s2 : "success";
    }
    // Any other end state, such as "failed" or "aborted", is an error and goes into the text as
    // the service gave it.
    if (state != "success")
      co_return unexpected(StoreError{"azure COPY " + from + ": copy " + state, false, true});
    co_return StoreStatus{};
  }

  boost::asio::awaitable<StoreStatus> create_bucket() override {
    // An empty key with `restype=container` makes the PUT create the container instead of a blob.
    Op op = make_op("PUT", "", Query{{"restype", "container"}}, {}, {}, true);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("create container", s_.container, r.error(), true));
    // 409: the container exists already.
    if (r->status == 201 || r->status == 409) co_return StoreStatus{};
    co_return unexpected(azure_error("create container", s_.container, *r, false));
  }

 private:
  AzureSettings s_;
  Endpoint ep_;
  std::string key_;  // the decoded account key
  std::shared_ptr<CurlMulti> multi_;
};

}  // namespace

Result<std::shared_ptr<ObjectStore>> open_azure_store(AzureSettings settings) {
  if (settings.endpoint.empty()) settings.endpoint = "https://" + settings.account + ".blob.core.windows.net";
  auto ep = parse_endpoint(settings.endpoint);
  if (!ep) return fail(ep.error().text);
  if (ep->scheme == "http" && !settings.allow_http) return fail("plain http endpoints are not allowed");
  // The signature is keyed with the decoded bytes, not with the base64 text of the settings.
  auto key = core::base64_decode(settings.account_key);
  if (!key) return fail("the account key is not valid base64");
  // Returns 1 when the library was already started, so only a negative value is a failure and
  // opening several stores is fine.
  if (sodium_init() < 0) return fail("libsodium failed to start");
  auto multi = new_store_driver();
  if (!multi) return fail(multi.error().text);
  // Built from iterators because the decoded key is binary and may hold NUL bytes, at which a C
  // string would end.
  std::string k(key->begin(), key->end());
  return std::shared_ptr<ObjectStore>(
      std::make_shared<AzureStore>(std::move(settings), std::move(*ep), std::move(k), std::move(*multi)));
}

}  // namespace zorva::s3
