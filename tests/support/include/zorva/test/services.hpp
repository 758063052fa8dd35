// Test services shared by every test program: a throw-away PostgreSQL
// cluster, and the npm servers of tests/services (an OpenID Connect provider
// and an S3-compatible store), each started on loopback ports that were free
// and ended by its process id. A watchdog ends each of them when the test
// program is gone, also after a crash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <zorva/test/support.hpp>

namespace zorva::test {

// A PostgreSQL 15 cluster in a temporary folder, run as the `postgres` user
// when the test runs as root, listening on 127.0.0.1 with trust
// authentication.
class Postgres {
 public:
  Postgres();
  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  // The cluster of this test program, started on first use and stopped when
  // the program ends.
  static Postgres& shared();

  std::uint16_t port() const { return port_; }
  // "postgres://postgres@127.0.0.1:<port>/<db>"
  std::string url(const std::string& db = "postgres") const;
  // Creates a new empty database and returns its name.
  std::string create_database();
  // Runs SQL text with psql on `db`; returns the unaligned, tuples-only
  // output. Throws when psql fails.
  std::string sql(const std::string& db, const std::string& statements) const;
  // The same output without its trailing line feeds and spaces (one value).
  std::string sql_value(const std::string& db, const std::string& statements) const;
  // Stops the server (fast shutdown) and starts it again on the same port.
  void stop();
  void start();

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  bool running_ = false;
  unsigned next_db_ = 0;
};

// tests/services of the source tree, with its node_modules.
std::filesystem::path services_dir();
// `node` on PATH, else `nodejs`.
std::string node_program();

// base64url without padding (RFC 4648 section 5).
std::string base64url(std::string_view bytes);

// An RSA key that signs RS256 tokens made by the test itself: the provider's
// own key (for edge cases it would never issue) or a new one (a rotation).
class RsaSigner {
 public:
  static RsaSigner from_pem(const std::string& pem, std::string kid);
  static RsaSigner generate(std::string kid);
  RsaSigner(RsaSigner&& o) noexcept;
  RsaSigner& operator=(RsaSigner&&) = delete;
  ~RsaSigner();
  const std::string& kid() const { return kid_; }
  // The public JWK: {"alg","e","kid","kty","n","use"} as JSON text.
  std::string jwk_json() const;
  // The compact token of two JSON texts: header.claims.signature.
  std::string sign(const std::string& header_json, const std::string& claims_json) const;

 private:
  RsaSigner(void* pkey, std::string kid) : pkey_(pkey), kid_(std::move(kid)) {}
  void* pkey_ = nullptr;  // EVP_PKEY
  std::string kid_;
};

// oidc-provider: client-credentials grant, RS256 JWT access tokens for one
// audience, `plan` and `preferred_username` claims per client. With `native`,
// also a public native client for the interactive sign-ins (device grant,
// authorization code with PKCE S256 and loopback redirects to any port,
// refresh tokens) used by `users`, whose access tokens are JWTs of the same
// audience with their `plan` and `preferred_username`, and whose id tokens
// carry `email`.
class OidcProvider {
 public:
  struct Client {
    std::string id;  // also the token's `sub`
    std::string secret;
    std::string plan = "free";
    std::string username;
  };
  // A person signing in through the native client; `sub` is the login name
  // on the provider's sign-in page.
  struct User {
    std::string sub;
    std::string username;
    std::string email;
    std::string plan = "free";
  };
  struct Native {
    std::string client_id = "zorva-native";
    // The `interval` of device authorization replies; nothing: left out.
    std::optional<int> device_interval_secs = 1;
    bool rotate_refresh_tokens = true;
    int refresh_token_ttl_secs = 86400;
  };
  struct Options {
    std::vector<Client> clients;
    std::string audience = "zorva-signal";
    int token_ttl_secs = 600;
    std::optional<Native> native;
    std::vector<User> users;
  };
  explicit OidcProvider(Options options);
  ~OidcProvider();

  const std::string& issuer() const { return issuer_; }  // "http://127.0.0.1:<port>"
  std::string jwks_url() const { return issuer_ + "/jwks"; }
  const std::string& audience() const { return opts_.audience; }
  // An access token of the client-credentials grant for `client_id`.
  std::string token(const std::string& client_id) const;
  // The provider's signing key (PKCS#8 PEM) and its key id, for tokens the
  // test signs itself.
  const std::string& key_pem() const { return key_pem_; }
  const std::string& kid() const { return kid_; }
  RsaSigner signer() const { return RsaSigner::from_pem(key_pem_, kid_); }
  // Token endpoint requests answered so far, by `grant_type`.
  std::map<std::string, int> token_requests() const;

 private:
  Options opts_;
  std::filesystem::path dir_;
  std::string issuer_;
  std::string key_pem_;
  std::string kid_;
  std::optional<Process> proc_;
};

// zorva_signal with sign-in required against `idp`, its accounts and tag
// directory in a new PostgreSQL database, listening on an ephemeral loopback
// port, logging at "info"; `extra_env` adds or replaces settings (the cloud
// store's folder, say). Throws when the server does not come up; stopped
// with the object.
class SignInSignal {
 public:
  explicit SignInSignal(const OidcProvider& idp, const std::map<std::string, std::string>& extra_env = {});

  const std::string& host_port() const { return host_port_; }  // "127.0.0.1:<port>"
  int port() const { return port_; }
  std::string ws_url() const { return "ws://" + host_port_ + "/ws"; }
  std::string http_base() const { return "http://" + host_port_; }
  const std::string& database() const { return database_; }  // its PostgreSQL database's name
  Process& process() { return *proc_; }
  std::string output() const { return proc_ ? proc_->output() : std::string(); }
  void stop() { proc_.reset(); }
  // Ends the server by its process id (SIGKILL, as a crash would) and starts
  // it again on the same port with the same settings and database.
  void restart();
  // The same, on a new empty database (a hub reset, or restored from an
  // older backup): its accounts, tags and profile keys are gone, and it makes
  // a new key on an account's first request.
  void restart_on_new_database();

 private:
  void start(const std::string& addr);
  std::map<std::string, std::string> env_;
  std::string database_;
  std::optional<Process> proc_;
  std::string host_port_;
  int port_ = 0;
};

// The user's browser on the provider's development pages: keeps cookies,
// follows redirects one by one (to the client's loopback redirect too, whose
// answer ends the walk), signs in with a user's `sub` and gives consent, or
// refuses. Blocking; every request has a 20 s limit.
class OidcBrowser {
 public:
  struct Page {
    long status = 0;
    std::string url;
    std::string body;
  };
  OidcBrowser();
  ~OidcBrowser();
  OidcBrowser(const OidcBrowser&) = delete;
  OidcBrowser& operator=(const OidcBrowser&) = delete;

  // Opens an authorization URL, signs in as `sub` and consents; the last page
  // is the answer of the redirect target.
  Page approve(const std::string& authorization_url, const std::string& sub);
  // Opens an authorization URL and aborts at the sign-in page: the redirect
  // carries error=access_denied.
  Page refuse(const std::string& authorization_url);
  // Opens the device verification page, enters the code, confirms, signs in
  // as `sub` and consents; the last page is the provider's.
  Page approve_device(const std::string& verification_uri, const std::string& user_code, const std::string& sub);
  // Enters the code and refuses it.
  Page refuse_device(const std::string& verification_uri, const std::string& user_code);
  // One plain GET (a stray request to a loopback listener, say).
  Page get(const std::string& url);

 private:
  Page walk(Page page, const std::string& sub, bool refuse, const std::string& user_code);
  Page request(const std::string& url, const std::string* form);
  void* curl_ = nullptr;  // CURL
};

// s3rver on 127.0.0.1 with a fresh folder and the given buckets. It takes
// the key pair kAccessKey / kSecretKey.
class S3rver {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";
  // With `service_domain` (say "wasabisys.com"), the hosts
  // [<bucket>.]s3.<region>.<domain> address its buckets the way Amazon's
  // hosts do, for a client pointed at that service through PublicTlsHost.
  explicit S3rver(const std::vector<std::string>& buckets = {}, const std::string& service_domain = "");
  ~S3rver();
  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The server's process (SIGSTOP makes a store that holds every request).
  Process& process() { return *proc_; }
  // Stores `bytes` as `key` of `bucket` (path style, unsigned: s3rver takes
  // an anonymous request); empty on success, else why not.
  std::string put(const std::string& bucket, const std::string& key, const std::string& bytes) const;

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::optional<Process> proc_;
};

// Moves the calling thread, and every thread and child process it starts
// from then on, into a new network namespace whose loopback is up, so that
// servers on fixed ports (the Azure emulator's 127.0.0.1:10000) cannot meet
// those of tests running at the same time. Call it before starting the
// servers and the runtime that talk to them. Needs root; false otherwise.
// Idempotent.
bool enter_private_network();

// A public HTTPS service stood in for on this machine. The caller has moved
// into a private network namespace already (enter_private_network, or the
// daemon tests' own); the calling thread, and every program it starts from
// then on, move into a new mount namespace in which /etc/hosts maps each of
// `names` to 127.0.0.1, the system's CA bundle holds only a CA made for the
// test, and no name server answers; a TLS front (tests/services/tls-front.mjs) on 127.0.0.1:443 with a
// certificate for `names` passes every connection to `upstream_port`. So a
// program that builds "https://<name>/..." itself reaches the local server,
// and a name not in `names` is not found (no look-up leaves the machine).
// Needs root; throws when it cannot be set up.
class PublicTlsHost {
 public:
  PublicTlsHost(const std::vector<std::string>& names, std::uint16_t upstream_port);
  ~PublicTlsHost();
  // The server names the clients asked for so far, one per connection.
  std::vector<std::string> names_asked();

 private:
  std::filesystem::path dir_;
  std::optional<Process> proc_;
};

// A SigV4-verifying front (tests/services/sigv4-front.mjs) before an S3
// server on `upstream_port`: wrong signatures get 403 SignatureDoesNotMatch.
// It answers ListParts and AbortMultipartUpload itself, and counts the
// bytes of what it serves. With `log_file`, every request that reaches it
// is appended there as one line "<method> <path and query> <access key id>".
class SigV4Front {
 public:
  SigV4Front(std::uint16_t upstream_port, const std::string& access_key, const std::string& secret_key,
             const std::optional<std::filesystem::path>& log_file = std::nullopt);
  ~SigV4Front();
  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The multipart uploads initiated through it and neither completed nor
  // aborted: [{"path": "/bucket/key", "uploadId", "parts": <parts held>}].
  nlohmann::json open_uploads() const;
  // What it passed on of each GET since `forget_served`: [{"path", "range"
  // (the Range header or null), "status", "bytes" (of the body that reached
  // a client still there)}].
  nlohmann::json served() const;
  void forget_served() const;

 private:
  std::uint16_t port_ = 0;
  std::optional<Process> proc_;
};

// The Azure Storage emulator (azurite 3.35.0, blob service) on its
// published default address 127.0.0.1:10000 with a fresh folder, telemetry
// off. Enters a private network namespace first when running as root;
// throws when the port is taken.
class Azurite {
 public:
  Azurite();
  ~Azurite();
  static std::string endpoint() { return "http://127.0.0.1:10000/devstoreaccount1"; }

 private:
  std::filesystem::path dir_;
  std::optional<Process> proc_;
};

// The project's Google Cloud Storage test server (tests/services/gcs.mjs)
// with the given buckets and a new service account whose RSA key it
// trusts.
class GcsTestServer {
 public:
  explicit GcsTestServer(const std::vector<std::string>& buckets = {});
  ~GcsTestServer();
  std::string api_endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string token_uri() const { return api_endpoint() + "/token"; }
  // A service-account key file (JSON) for that account.
  const std::string& service_account_json() const { return key_json_; }
  const std::string& public_key_pem() const { return public_pem_; }
  const std::string& client_email() const { return email_; }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::string key_json_, public_pem_, email_;
  std::optional<Process> proc_;
};

// The project's Google Drive test server (tests/services/gdrive.mjs): an
// OAuth client of its own, one account, and test controls
// ("/_test/faults", "/_test/requests", ...) reached with `control`.
class DriveTestServer {
 public:
  DriveTestServer();
  ~DriveTestServer();
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string auth_url() const { return origin() + "/o/oauth2/auth"; }
  std::string token_url() const { return origin() + "/token"; }
  std::string api_base() const { return origin() + "/drive/v3"; }
  std::string upload_base() const { return origin() + "/upload/drive/v3/files"; }
  static constexpr const char* kClientId = "zorva-test.apps.googleusercontent.com";
  static constexpr const char* kClientSecret = "zg-test-client-secret";
  static constexpr const char* kEmail = "drive.user@zorva.test";
  // One request to the server (a test control); the reply body. Throws on a
  // transport failure.
  std::string control(const std::string& path, const std::string& body = "", const std::string& method = "POST") const;
  // A refresh token the server honours, as a sign-in would have given.
  std::string grant() const;
  // ZORVA_GDRIVE_* variables that point the programs at this server.
  std::map<std::string, std::string> env() const;

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::optional<Process> proc_;
};

}  // namespace zorva::test
