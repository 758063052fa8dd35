// The S3 object store: REST requests signed with SigV4, run on the store's
// libcurl multi thread. Path-style addressing for IP-address and http://
// endpoints (virtual hosts need DNS names), else as configured.
#include <zorva/s3/object_store.hpp>

#include <cctype>
#include <ctime>

#include <zorva/core/base64.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/core/sigv4.hpp>

#include "http/curl_multi.hpp"
#include "http/store_common.hpp"
#include "s3/s3_wire.hpp"
#include "sigv4/sigv4.hpp"

namespace zorva::s3 {

namespace {

// A body of exactly 65536 bytes is still hashed inline in prepare; from 65537 bytes on the hash
// goes through rt::run_blocking.
constexpr std::size_t kHashOffThreadAbove = 64 * 1024;
// put and multipart_start write this header and head reads it back, so a changed name would lose
// the writer of objects already stored. Its x-amz- prefix also makes build sign it.
constexpr const char* kWriterHeader = "x-amz-meta-zorva-writer";

using Query = std::vector<std::pair<std::string, std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One request before signing. Key and query are held unencoded; build gets the encoded forms from
// request_target and query_string, so encoding them here as well would encode twice.
struct Op {
  std::string method;
  std::string key;  // empty: the bucket itself
  Query query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Calls that carry object bytes (get, the range and whole streams, put, multipart_part) pass
  // false; the rest pass true.
  bool metadata = true;  // the whole-request limit applies
};

// GCC 12 mis-compiles aggregate temporaries made of string literals inside
// co_await expressions ("array used as initializer"); requests are built by
// this plain function instead.
Op make_op(std::string method, std::string key, Query query = {}, Headers headers = {}, std::string body = {},
           bool metadata = true) {
  return Op{std::move(method), std::move(key), std::move(query), std::move(headers), std::move(body), metadata};
}

// Decides in build whether a header is signed. The test ignores case, so "X-Amz-Copy-Source"
// counts as well as "x-amz-copy-source".
bool is_amz_header(std::string_view name) {
  // Keeps name[i] in bounds for the six characters compared below.
  if (name.size() < 6) return false;
  for (std::size_t i = 0; i < 6; ++i)
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(name[i]))) != "x-amz-"[i]) return false;
  return true;
}

// Base64 of the raw SHA-256, the form of the x-amz-checksum-sha256 header.
std::string sha256_base64(std::string_view bytes) {
  std::string hex = sha256_hex(bytes), raw;
  // Two hex digits make one byte: "4f" becomes 0x4f. The 64 digits thus give 32 raw bytes and 44
  // base64 characters; encoding the hex text itself would give 88 and another value.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return core::base64_encode(raw);
}

// Each operation fills an Op, which prepare hashes and build signs, and the finished call runs on
// multi_. Operations report failures as StoreError values: transport makes them when no reply
// came, reply_error when the server answered with an unwanted status. The object must be owned by
// a shared_ptr, because get_range_stream calls shared_from_this, which throws without one.
class S3Store final : public PagedStore, public std::enable_shared_from_this<S3Store> {
 public:
  S3Store(S3Settings s, Endpoint ep, std::shared_ptr<CurlMulti> multi)
      : s_(std::move(s)), ep_(std::move(ep)), multi_(std::move(multi)) {}

  // Turns an Op into a ready call without suspending. payload_hash must be the hex SHA-256 of
  // op.body, or the server finds a mismatch between header and body. The signing time is read
  // here, so a call built anew gets a fresh date.
  HttpCall build(const Op& op, const std::string& payload_hash) const {
    RequestTarget target = request_target(ep_, s_.bucket, op.key, s_.path_style || ep_.force_path_style);
    SignInput in;
    in.method = op.method;
    in.path = target.path;
    in.query = op.query;
    // Signed: host, x-amz-content-sha256, x-amz-date and every other x-amz-
    // header (S3 refuses unsigned ones); range and content-type travel
    // unsigned.
    Headers plain;
    for (const auto& h : op.headers) {
      if (is_amz_header(h.first)) in.headers.push_back(h);
      else plain.push_back(h);
    }
    // The signed host must be the text that goes out in the Host header, port included. It
    // therefore comes from the same target as the URL below.
    in.headers.emplace_back("host", target.host);
    in.payload_hash = payload_hash;
    in.amz_date = amz_date(static_cast<std::int64_t>(std::time(nullptr)));
    HttpCall call;
    call.method = op.method;
    // Path and query here must agree with what was put into the signature: target.path serves
    // both, and query_string encodes and sorts the pairs that in.query holds.
    call.url = ep_.scheme + "://" + target.host + target.path + query_string(op.query);
    // The access key alone decides this; the secret key is not looked at.
    if (s_.access_key.empty()) {
      // No credentials: anonymous requests (public buckets).
      call.headers = in.headers;
      // The hash was handed over as in.payload_hash and is not among in.headers, so the anonymous
      // branch adds the header itself.
      call.headers.emplace_back("x-amz-content-sha256", payload_hash);
    } else {
      call.headers = sign(std::move(in), SigV4Key{s_.access_key, s_.secret_key, s_.region, "s3"});
    }
    // Added only after signing, so range and content-type are sent but are no part of the
    // signature.
    call.headers.insert(call.headers.end(), plain.begin(), plain.end());
    call.body = op.body;
    limit_call(call, s_, op.metadata);
    count_in_flight(call, op.metadata);
    return call;
  }

  // Takes the Op by value so that this coroutine's frame owns the body while the hash is computed.
  boost::asio::awaitable<HttpCall> prepare(Op op) const {
    std::string hash;
    if (op.body.size() > kHashOffThreadAbove) {
      // The reference points into this frame, which stays alive while the coroutine is suspended,
      // so a large body is not copied for hashing.
      const std::string& body = op.body;
      hash = co_await rt::run_blocking([&body] { return sha256_hex(body); });
    } else {
      hash = sha256_hex(op.body);
    }
    HttpCall call = build(op, hash);
    // build reads op.body through a const reference, so the body may be moved out only after it
    // has returned.
    call.body = std::move(op.body);
    co_return call;
  }

  // The buffered way to run a request: the reply arrives with its whole body. A reply with an
  // error status is still a value here, so callers must check r->status after checking r.
  boost::asio::awaitable<Result<HttpReply>> send(Op op) {
    HttpCall call = co_await prepare(std::move(op));
    co_return co_await perform_retrying(*multi_, std::move(call), s_.retry);
  }

  // Builds the error for a request that got no usable reply. Not-found stays false, as nothing was
  // heard from the server; `write` becomes maybe_applied and is true where a lost request may
  // still have changed an object or bucket. It is static, so the callbacks in get_range_stream can
  // use it without the store.
  static StoreError transport(std::string_view what, const std::string& key, const Error& e, bool write) {
    return StoreError{"s3 " + std::string(what) + " " + key + ": " + e.text, false, write,
                      core::net_failure_of_code(e.code)};
  }

  std::string server() const override { return core::server_label(ep_.scheme + "://" + ep_.host + (ep_.port.empty() ? "" : ":" + ep_.port)); }

  // Makes a second store with copies of the settings and endpoint and the same driver. Only the
  // new one gets the counter, so this store's own in_flight_ does not change.
  std::shared_ptr<ObjectStore> counting(std::shared_ptr<core::InFlightBytes> in_flight) const override {
    auto view = std::make_shared<S3Store>(s_, ep_, multi_);
    view->in_flight_ = std::move(in_flight);
    return view;
  }

  // ------------------------------------------------------------ interface

  boost::asio::awaitable<StoreResult<ObjectMeta>> head(std::string key) override {
    Op op = make_op("HEAD", key, {}, {}, {}, true);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("HEAD", key, r.error(), false));
    // A HEAD reply has no body, so there is no error code to tell a missing key from a missing
    // bucket; either one is reported as not found.
    if (r->status == 404) co_return unexpected(StoreError{"s3 HEAD " + key + ": 404 not found", true, false});
    if (r->status != 200) co_return unexpected(reply_error("HEAD", key, *r, false));
    co_return meta_of_head(*r, kWriterHeader);
  }

  boost::asio::awaitable<StoreResult<std::string>> get(std::string key) override {
    Op op = make_op("GET", key, {}, {}, {}, false);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("GET", key, r.error(), false));
    if (r->status != 200) co_return unexpected(reply_error("GET", key, *r, false));
    co_return std::move(r->body);
  }

  boost::asio::awaitable<StoreResult<std::string>> get_range(std::string key, std::uint64_t offset,
                                                             std::uint64_t length) override {
    // An HTTP range includes both its ends and so cannot express zero bytes; the empty answer is
    // given without a request.
    if (length == 0) co_return std::string();
    co_return co_await read_whole(co_await get_range_stream(std::move(key), offset, length), in_flight_);
  }

  boost::asio::awaitable<StoreResult<std::unique_ptr<ByteStream>>> get_range_stream(std::string key,
                                                                                   std::uint64_t offset,
                                                                                   std::uint64_t length) override {
    // The callback below keeps this reference, so the store lives for as long as the callback
    // does, even if the caller drops its own pointer.
    auto self = shared_from_this();
    // Makes the request for `count` bytes starting at `from`, signed anew on each call. As a
    // coroutine lambda it reads self and key from the closure, not from its own frame, so the
    // closure must outlive every awaitable it returned.
    RangeCallFor call_for = [self, key](std::uint64_t from, std::uint64_t count) -> boost::asio::awaitable<Result<HttpCall>> {
      Op op = make_op("GET", key, {}, {}, {}, false);
      // The last position is included, hence the minus one: from 100 with count 50 gives
      // "bytes=100-149". count must be at least 1.
      op.headers.emplace_back("range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + count - 1));
      co_return co_await self->prepare(std::move(op));
    };
    // Both callbacks copy key, so they do not depend on this coroutine's frame. They give range
    // errors the same form as those of get.
    RangeFailures failures{"s3 GET " + key, [key](const Error& e) { return transport("GET", key, e, false); },
                           [key](const HttpReply& r) { return reply_error("GET", key, r, false); }};
    co_return co_await open_range_stream(multi_, s_.retry, offset, length, std::move(call_for), std::move(failures));
  }

  // Bypasses send, which would collect the whole body in memory. The status is checked once the
  // head is in, and the body is then read through the returned stream.
  boost::asio::awaitable<StoreResult<std::unique_ptr<ByteStream>>> get_stream(std::string key) override {
    Op op = make_op("GET", key, {}, {}, {}, false);
    HttpCall call = co_await prepare(std::move(op));
    auto r = co_await open_retrying(*multi_, std::move(call), s_.retry);
    if (!r) co_return unexpected(transport("GET", key, r.error(), false));
    auto& [head, stream] = *r;
    if (head.status != 200) {
      // reply_error looks for the code and message in the reply's body, so that body has to be
      // read from the stream into head first.
      co_await read_error_body(head, *stream);
      co_return unexpected(reply_error("GET", key, head, false));
    }
    co_return std::unique_ptr<ByteStream>(std::make_unique<ReplyByteStream>(std::move(stream), "s3 GET " + key));
  }

  // A bad key is refused before anything is sent, so maybe_applied is false there. After a lost
  // connection it is true, since the object may have been stored without the answer reaching us.
  boost::asio::awaitable<StoreStatus> put(std::string key, std::string bytes, WriteOptions options) override {
    if (auto st = check_key(key); !st) co_return unexpected(StoreError{st.error().text, false, false});
    Op op = make_op("PUT", key, {}, {}, std::move(bytes), false);
    if (options.writer) op.headers.emplace_back(kWriterHeader, *options.writer);
    // Computed from op.body because `bytes` has been moved from by now. The x-amz- prefix puts the
    // checksum among the signed headers.
    if (s_.checksum) op.headers.emplace_back("x-amz-checksum-sha256", sha256_base64(op.body));
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("PUT", key, r.error(), true));
    // A 503 leaves open whether the object was written, so maybe_applied is true; a 403 is a clear
    // refusal and gives false.
    if (r->status != 200) co_return unexpected(reply_error("PUT", key, *r, r->status >= 500));
    co_return StoreStatus{};
  }

  // The writer has to be given here: S3 fixes an upload's metadata when it is started, and
  // multipart_complete sends none. Failures report maybe_applied as false, because a started
  // upload is not yet an object anyone can read.
  boost::asio::awaitable<StoreResult<std::string>> multipart_start(std::string key, WriteOptions options) override {
    if (auto st = check_key(key); !st) co_return unexpected(StoreError{st.error().text, false, false});
    // "uploads" has no value; query_string writes it as "uploads=", the form SigV4 uses for a bare
    // name.
    Op op = make_op("POST", key, Query{{"uploads", ""}}, {}, {}, true);
    if (options.writer) op.headers.emplace_back(kWriterHeader, *options.writer);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("POST", key, r.error(), false));
    if (r->status != 200) co_return unexpected(reply_error("POST", key, *r, false));
    auto id = xml_value(r->body, "UploadId");
    // Parts, completion and abort all address the upload by this id, so a reply without one is a
    // failure despite its 200.
    if (!id || id->empty())
      co_return unexpected(StoreError{"s3 POST " + key + ": no UploadId in the reply", false, false});
    co_return *id;
  }

  // Sends one part. Its bytes become visible only with multipart_complete, so errors never claim
  // maybe_applied. The caller must keep the returned number and ETag, as completion has to list
  // them.
  boost::asio::awaitable<StoreResult<CompletedPart>> multipart_part(std::string key, std::string upload_id,
                                                                    std::uint32_t number,
                                                                    std::string bytes) override {
    Op op = make_op("PUT", key, Query{{"partNumber", std::to_string(number)}, {"uploadId", upload_id}}, {}, std::move(bytes), false);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("PUT part", key, r.error(), false));
    if (r->status != 200) co_return unexpected(reply_error("PUT part", key, *r, false));
    auto etag = r->header("etag");
    if (!etag) co_return unexpected(StoreError{"s3 PUT part " + key + ": no ETag in the reply", false, false});
    co_return CompletedPart{number, *etag};
  }

  // Makes the object out of the uploaded parts. They are listed in the order given and not sorted
  // here, while S3 wants ascending part numbers. If the reply is lost the object may exist
  // already, hence maybe_applied is true.
  boost::asio::awaitable<StoreStatus> multipart_complete(std::string key, std::string upload_id,
                                                         std::vector<CompletedPart> parts) override {
    Op op = make_op("POST", key, Query{{"uploadId", upload_id}}, Headers{{"content-type", "application/xml"}}, complete_body(parts), true);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("complete", key, r.error(), true));
    // S3 may answer 200 and still report an error in the body.
    if (r->status != 200 || r->body.find("<Error>") != std::string::npos)
      co_return unexpected(reply_error("complete", key, *r, r->status >= 500));
    co_return StoreStatus{};
  }

  // An upload that is already gone answers 404, which comes back as an error with not_found set,
  // unlike in remove.
  boost::asio::awaitable<StoreStatus> multipart_abort(std::string key, std::string upload_id) override {
    Op op = make_op("DELETE", key, Query{{"uploadId", upload_id}}, {}, {}, true);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("abort", key, r.error(), false));
    if (r->status != 204 && r->status != 200) co_return unexpected(reply_error("abort", key, *r, false));
    co_return StoreStatus{};
  }

  boost::asio::awaitable<StoreStatus> remove(std::string key) override {
    if (auto st = check_key(key); !st) co_return unexpected(StoreError{st.error().text, false, false});
    Op op = make_op("DELETE", key, {}, {}, {}, true);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("DELETE", key, r.error(), false));
    // Deleting an absent key counts as success, so a remove can be repeated after a lost reply.
    if (r->status == 404 || r->status == 204 || r->status == 200) co_return StoreStatus{};
    co_return unexpected(reply_error("DELETE", key, *r, false));
  }

  // One ListObjectsV2 request under `prefix`.
  boost::asio::awaitable<StoreResult<ListPage>> list_page(Query q, const std::string& prefix) {
    // The empty key addresses the bucket itself. `prefix` serves only the error texts; the one
    // that filters must already be in q.
    Op op = make_op("GET", "", std::move(q), {}, {}, true);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("LIST", prefix, r.error(), false));
    if (r->status != 200) co_return unexpected(reply_error("LIST", prefix, *r, false));
    auto page = parse_list_page(r->body);
    if (!page) co_return unexpected(StoreError{"s3 LIST " + prefix + ": " + page.error().text, false, false});
    co_return std::move(*page);
  }

  // ListObjectsV2, page by page.
  boost::asio::awaitable<StoreResult<Listing>> list_pages(const std::string& prefix, bool delimited) override {
    // Capturing by reference works because this coroutine stays suspended, with its frame alive,
    // until collect_pages is done. The first page is asked for without a token.
    co_return co_await collect_pages([&](const std::optional<std::string>& token) {
      Query q = {{"list-type", "2"}, {"prefix", prefix}};
      // With the delimiter S3 folds deeper keys together: under prefix "a/", the keys "a/x" and
      // "a/b/c" come back as object "a/x" and folder "a/b/".
      if (delimited) q.emplace_back("delimiter", "/");
      if (token) q.emplace_back("continuation-token", *token);
      return list_page(std::move(q), prefix);
    });
  }

  boost::asio::awaitable<StoreResult<std::optional<ObjectEntry>>> first(std::string prefix) override {
    // One key is all that is needed, so any continuation token in the page is ignored.
    Query q = {{"list-type", "2"}, {"prefix", prefix}, {"max-keys", "1"}};
    auto page = co_await list_page(std::move(q), prefix);
    if (!page) co_return unexpected(page.error());
    co_return first_entry(*page);
  }

  // The server copies within the one bucket and no object bytes pass through here. The target is
  // the request's key and is checked; the source travels in a header, and errors name the source.
  boost::asio::awaitable<StoreStatus> copy(std::string from, std::string to) override {
    if (auto st = check_key(to); !st) co_return unexpected(StoreError{st.error().text, false, false});
    Op op = make_op("PUT", to, {}, {}, {}, true);
    // build does not encode header values, so the source key is encoded here, with the same flag
    // request_target uses for keys. "a b" in bucket "b" gives "/b/a%20b".
    op.headers.emplace_back("x-amz-copy-source", "/" + s_.bucket + "/" + core::sigv4_uri_encode(from, true));
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("COPY", from, r.error(), true));
    // As with multipart_complete, S3 can send the 200 before the copy has finished and report the
    // failure in the body.
    if (r->status != 200 || r->body.find("<Error>") != std::string::npos)
      co_return unexpected(reply_error("COPY", from, *r, r->status >= 500));
    co_return StoreStatus{};
  }

  // With no object key involved, the bucket's name takes the key's place in error texts. An
  // existing bucket counts as success, so the call can be repeated.
  boost::asio::awaitable<StoreStatus> create_bucket() override {
    Op op = make_op("PUT", "", {}, {}, create_bucket_body(s_.region), true);
    auto r = co_await send(std::move(op));
    if (!r) co_return unexpected(transport("create bucket", s_.bucket, r.error(), true));
    // 409: the bucket exists already.
    if (r->status == 200 || r->status == 409) co_return StoreStatus{};
    co_return unexpected(reply_error("create bucket", s_.bucket, *r, false));
  }

 private:
  S3Settings s_;
  Endpoint ep_;
  // Shared with the views made by counting and with open range streams, so the driver lasts until
  // the last of them is gone.
  std::shared_ptr<CurlMulti> multi_;
};

}  // namespace

// Checks settings and sets up the driver but sends nothing to the endpoint; a wrong bucket or key
// shows up with the first operation.
Result<std::shared_ptr<ObjectStore>> open_s3_store(S3Settings settings) {
  auto ep = parse_endpoint(settings.endpoint);
  if (!ep) return fail(ep.error().text);
  // Comparing with lower-case "http" is enough, since parse_endpoint rejects other spellings such
  // as "HTTP".
  if (ep->scheme == "http" && !settings.allow_http) return fail("plain http endpoints are not allowed");
  auto multi = new_store_driver();
  if (!multi) return fail(multi.error().text);
  return std::shared_ptr<ObjectStore>(std::make_shared<S3Store>(std::move(settings), std::move(*ep), std::move(*multi)));
}

}  // namespace zorva::s3
