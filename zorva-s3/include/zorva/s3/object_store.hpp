// The object-store interface: one flat key space of byte objects, served by a
// local folder or an S3 bucket (and, by the storage client, by further
// services). Keys are "/"-separated texts without a leading "/", without empty,
// "." or ".." components and without NUL bytes.
//
// Every operation is asynchronous and may be called from any executor and any
// number of tasks at once; none blocks an I/O thread (the local folder works on
// the blocking pool, S3 on one libcurl multi thread). An object becomes visible
// at its key only once it is complete: a single write or a completed multipart
// upload replaces what stood there in one step; nothing half-written is ever
// listed or read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/error_kind.hpp>
#include <zorva/core/in_flight_bytes.hpp>
#include <zorva/core/net_failure.hpp>
#include <zorva/core/result.hpp>

namespace zorva::s3 {

// A failure of the store. `text` is one line for logs ("s3 HEAD users/a: 403
// AccessDenied: ..." or the system's error). `not_found` is set exactly when
// the key (or the multipart upload) does not exist. `maybe_applied` is set when
// a write was sent but its outcome is unknown (the reply was lost): the object
// may stand at the key now. `net` is the kind of a request's network failure
// (None for every other failure); turned into a core Error it goes as the
// code (`core::net_failure_code`), as `store_error` does. `kind` is the class
// of every other failure, given where it is made: a server's reply by its
// status (`core::http_status_kind`), a file or folder of the local store Io,
// anything else Unknown; never the words of a key.
struct StoreError {
  std::string text;
  bool not_found = false;
  bool maybe_applied = false;
  core::NetFailure net = core::NetFailure::None;
  core::ErrorCode kind = core::ErrorCode::Unknown;
  // The store refused the request for a reason of a known kind (its reply's
  // status and error code).
  core::ServerRefusal refusal = core::ServerRefusal::None;
};

// The store's failure as a core Error: its text, and as the code its network
// failure's kind, else its refusal's kind, else its class (`core::kind_code`).
inline Error store_error(const StoreError& e) {
  if (e.net != core::NetFailure::None) return Error(e.text, core::net_failure_code(e.net));
  if (e.refusal != core::ServerRefusal::None) return Error(e.text, core::server_refusal_code(e.refusal));
  return Error(e.text, core::kind_code(e.kind));
}

template <class T>
using StoreResult = Expected<T, StoreError>;
using StoreStatus = Expected<void, StoreError>;

struct ObjectMeta {
  std::uint64_t size = 0;
  std::int64_t last_modified = 0;  // Unix seconds
  // The writer tag the object was written with (see WriteOptions), when the
  // store keeps one.
  std::optional<std::string> writer;
};

struct ObjectEntry {
  std::string key;
  std::uint64_t size = 0;
  std::int64_t last_modified = 0;  // Unix seconds
};

// One level below a prefix: the objects directly there and the folder names
// (common prefixes, each ending in "/") below it, both in ascending byte order.
struct Listing {
  std::vector<ObjectEntry> objects;
  std::vector<std::string> folders;
};

struct WriteOptions {
  // Recorded with the object (S3: metadata "x-amz-meta-zorva-writer") so that
  // a writer whose outcome was unknown can tell its own object from another
  // writer's.
  std::optional<std::string> writer;
};

// A part of a multipart upload that the store accepted.
struct CompletedPart {
  std::uint32_t number = 0;  // 1 to 10,000
  std::string etag;
};

// The bytes of one object as they arrive. Each call gives the next chunk,
// nothing at the end, or an error. Used by one task at a time; dropping it
// ends the transfer.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual boost::asio::awaitable<StoreResult<std::optional<std::string>>> next() = 0;
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // The server the requests go to ("host:port"), for a page that names a
  // network failure; empty for a store with none.
  virtual std::string server() const { return {}; }
  // The server a failure of the store's requests was sent to: `server()`,
  // unless the store also asks another (Google Cloud Storage's token
  // endpoint).
  virtual std::string failure_server(const Error& error) const {
    (void)error;
    return server();
  }

  // A view of this store (its connections and credentials shared) whose
  // transfers of object bytes, `get_range`, `put` and `multipart_part`, add
  // their bytes to `in_flight` as they move and refuse them again when they
  // fail (core::CurlCall::in_flight); the caller settles the bytes of a
  // call that succeeded. Nothing for a store that cannot count them (the
  // local folder): its transfers count whole steps only.
  virtual std::shared_ptr<ObjectStore> counting(std::shared_ptr<core::InFlightBytes> in_flight) const {
    (void)in_flight;
    return nullptr;
  }

  // Size, time and writer of one object; `not_found` when there is none.
  virtual boost::asio::awaitable<StoreResult<ObjectMeta>> head(std::string key) = 0;
  // The whole object in memory.
  virtual boost::asio::awaitable<StoreResult<std::string>> get(std::string key) = 0;
  // `length` bytes from `offset`; fewer only at the object's end. An offset at
  // or past the end gives an error.
  virtual boost::asio::awaitable<StoreResult<std::string>> get_range(std::string key, std::uint64_t offset,
                                                                     std::uint64_t length) = 0;
  // The object as a stream of chunks (at most 256 KiB each).
  virtual boost::asio::awaitable<StoreResult<std::unique_ptr<ByteStream>>> get_stream(std::string key) = 0;
  // The `length` bytes from `offset` as a stream of chunks as they arrive
  // (at most 256 KiB each), so that a reader keeps what came before a
  // failure; the stream ends after the last, or earlier only at the
  // object's end. The network stores retry as `get_range` does, each try
  // asking for the rest, and a body that broke off fails with
  // NetFailure::CutOff as its `net`. Its bytes are never counted in
  // flight: the reader counts what it takes. By default one `get_range`,
  // handed out as one chunk.
  virtual boost::asio::awaitable<StoreResult<std::unique_ptr<ByteStream>>> get_range_stream(std::string key,
                                                                                           std::uint64_t offset,
                                                                                           std::uint64_t length);
  // One write of a whole payload.
  virtual boost::asio::awaitable<StoreStatus> put(std::string key, std::string bytes,
                                                  WriteOptions options = {}) = 0;

  // Multipart upload at one key: start gives the upload id; parts (numbers 1
  // to 10,000; each but the last at least 5 MiB on S3) may be sent at once and
  // in any order; complete joins the listed parts in ascending number order
  // and makes the object visible; abort drops the upload and its parts.
  virtual boost::asio::awaitable<StoreResult<std::string>> multipart_start(std::string key,
                                                                           WriteOptions options = {}) = 0;
  virtual boost::asio::awaitable<StoreResult<CompletedPart>> multipart_part(std::string key, std::string upload_id,
                                                                            std::uint32_t number,
                                                                            std::string bytes) = 0;
  virtual boost::asio::awaitable<StoreStatus> multipart_complete(std::string key, std::string upload_id,
                                                                 std::vector<CompletedPart> parts) = 0;
  virtual boost::asio::awaitable<StoreStatus> multipart_abort(std::string key, std::string upload_id) = 0;

  // Deletes one key; a key that does not exist is no error.
  virtual boost::asio::awaitable<StoreStatus> remove(std::string key) = 0;
  // Every object whose key begins with `prefix` (a plain text prefix, not
  // only at "/"), in ascending key order.
  virtual boost::asio::awaitable<StoreResult<std::vector<ObjectEntry>>> list(std::string prefix) = 0;
  // One level below `prefix` with "/" as the delimiter.
  virtual boost::asio::awaitable<StoreResult<Listing>> list_level(std::string prefix) = 0;
  // A copy of `from` at `to` (replacing what stood there).
  virtual boost::asio::awaitable<StoreStatus> copy(std::string from, std::string to) = 0;
  // The first object whose key begins with `prefix`, or nothing when there
  // is none (a cheap listing: one object asked for).
  virtual boost::asio::awaitable<StoreResult<std::optional<ObjectEntry>>> first(std::string prefix);
  // Moves `from` to `to`; afterwards `from` is gone.
  virtual boost::asio::awaitable<StoreStatus> rename(std::string from, std::string to) = 0;
  // Creates the bucket (S3, Google Cloud Storage), container (Azure) or root
  // folder (local) the store works in; one that exists already is no error.
  // A store that cannot fails with "creating a bucket is not supported by
  // this store".
  virtual boost::asio::awaitable<StoreStatus> create_bucket();
};

// Checks the form of a key (see the top of this file); the reason otherwise:
// "empty key", "invalid key: <key>".
Status check_key(std::string_view key);

// A local folder: key "a/b" is the file <root>/a/b. Folders are made as keys
// need them and removed when they empty. Files are written under a temporary
// name (".zorva-tmp-<random>") in their folder, synced and renamed; no path
// component is followed through a symbolic link, so no key reaches outside the
// root. Key components beginning with ".zorva-tmp-" and the component
// ".zorva-multipart" are reserved for the store.
// Fails when the root cannot be opened as a folder: "open <root>: <error>".
Result<std::shared_ptr<ObjectStore>> open_local_store(const std::filesystem::path& root);

// Retries of a request that got no reply, or a 429 or 5xx reply: at most
// `max_retries` more attempts while less than `budget` has passed since the
// first, waiting `first_backoff`, doubled after each attempt, at most
// `max_backoff`. A streamed reply is retried only until its headers arrive.
// With `retry_refused` clear, a connection that could not be made (refused:
// nothing listens there) ends the request at once. The default retries
// nothing.
struct RetryPolicy {
  unsigned max_retries = 0;
  std::chrono::milliseconds first_backoff{100};
  std::chrono::milliseconds max_backoff{15000};
  std::chrono::milliseconds budget{180000};
  bool retry_refused = true;
};
// The storage client's policy: 10 retries within 180 s, 100 ms doubling to
// at most 15 s.
RetryPolicy storage_retry_policy();

struct S3Settings {
  std::string endpoint;  // "https://s3.example.net" or "http://127.0.0.1:9000"
  std::string access_key;
  std::string secret_key;  // never logged or put into an error
  std::string bucket;
  std::string region = "us-east-1";
  // Plain http:// endpoints are refused unless this is set.
  bool allow_http = false;
  // Path-style addressing (endpoint/bucket/key); virtual-host style
  // (bucket.endpoint/key) otherwise. Forced on for IP-address and http://
  // endpoints.
  bool path_style = false;
  // Whole-request limit of metadata requests (head, list, start, complete,
  // abort, delete, copy); transfers of object bytes have none.
  std::chrono::milliseconds metadata_timeout{30000};
  std::chrono::milliseconds connect_timeout{30000};
  // A transfer that moves no byte for this long is ended.
  std::chrono::seconds stall_timeout{60};
  RetryPolicy retry;
  // Single writes carry their SHA-256 (x-amz-checksum-sha256), which the
  // service checks.
  bool checksum = false;
};

// An S3 bucket over libcurl, signed with AWS Signature Version 4 (requests go
// unsigned when the access key is empty). Fails for a
// bad endpoint: "bad endpoint: <text>", "plain http endpoints are not allowed",
// "libcurl: <text>".
Result<std::shared_ptr<ObjectStore>> open_s3_store(S3Settings settings);

// The Azure Storage emulator's published development account: its default
// blob address and its account name and key (public values, the same in
// every emulator).
inline constexpr const char* kAzuriteBlobEndpoint = "http://127.0.0.1:10000/devstoreaccount1";
inline constexpr const char* kAzuriteAccount = "devstoreaccount1";
inline constexpr const char* kAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

struct AzureSettings {
  // The blob service of the account, without a trailing "/":
  // "https://<account>.blob.core.windows.net" when empty; an emulator puts
  // the account in the path ("http://127.0.0.1:10000/devstoreaccount1").
  std::string endpoint;
  std::string account;
  std::string account_key;  // base64, as the portal shows it; never logged
  std::string container;
  bool allow_http = false;
  std::chrono::milliseconds metadata_timeout{30000};
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds stall_timeout{60};
  RetryPolicy retry;
};

// An Azure Blob Storage container over libcurl, authorised with Shared Key.
// Multipart uploads are blocks of a block blob; an abort leaves the
// uncommitted blocks to the service, which drops them after a week. Fails
// with "bad endpoint: <text>", "plain http endpoints are not allowed", "the
// account key is not valid base64", "libcurl: <text>".
Result<std::shared_ptr<ObjectStore>> open_azure_store(AzureSettings settings);

// Google's published addresses of the Cloud Storage JSON API and of the
// OAuth 2.0 token endpoint.
inline constexpr const char* kGcsApiEndpoint = "https://storage.googleapis.com";
inline constexpr const char* kGoogleTokenUri = "https://oauth2.googleapis.com/token";

struct GcsSettings {
  std::string api_endpoint = kGcsApiEndpoint;  // no trailing "/"
  std::string token_uri = kGoogleTokenUri;
  std::string bucket;
  // The service-account key file's JSON text; empty: anonymous requests.
  // Never logged or put into an error.
  std::string service_account_json;
  // http:// API and token addresses are refused unless this is set (test
  // servers on loopback).
  bool allow_http = false;
  std::chrono::milliseconds metadata_timeout{30000};
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds stall_timeout{60};
  RetryPolicy retry;
};

// A Google Cloud Storage bucket over the JSON API, authorised with access
// tokens of the service-account JWT-bearer grant (RS256). Multipart uploads
// are part objects below ".zorva-parts/" joined by compose; listings never
// show that prefix. Fails with "bad endpoint: <text>", "plain http endpoints
// are not allowed", "service account: <why>", "libcurl: <text>".
Result<std::shared_ptr<ObjectStore>> open_gcs_store(GcsSettings settings);

}  // namespace zorva::s3
