// Test services shared by every test program: a throw-away PostgreSQL
// cluster, and the npm servers of tests/services (an OpenID Connect provider
// and an S3-compatible store), each started on loopback ports that were free
// and ended by its process id. A watchdog ends each of them when the test
// program is gone, also after a crash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
// audience, `plan` and `preferred_username` claims per client.
class OidcProvider {
 public:
  struct Client {
    std::string id;  // also the token's `sub`
    std::string secret;
    std::string plan = "free";
    std::string username;
  };
  struct Options {
    std::vector<Client> clients;
    std::string audience = "zorva-signal";
    int token_ttl_secs = 600;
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

 private:
  Options opts_;
  std::filesystem::path dir_;
  std::string issuer_;
  std::string key_pem_;
  std::string kid_;
  std::optional<Process> proc_;
};

// s3rver on 127.0.0.1 with a fresh folder and the given buckets. It takes
// the key pair kAccessKey / kSecretKey.
class S3rver {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";
  explicit S3rver(const std::vector<std::string>& buckets = {});
  ~S3rver();
  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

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

// A SigV4-verifying front (tests/services/sigv4-front.mjs) before an S3
// server on `upstream_port`: wrong signatures get 403 SignatureDoesNotMatch.
class SigV4Front {
 public:
  SigV4Front(std::uint16_t upstream_port, const std::string& access_key, const std::string& secret_key);
  ~SigV4Front();
  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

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

}  // namespace zorva::test
