/*
 * Runs the servers the tests talk to: a PostgreSQL cluster, the Node services in tests/services
 * and zorva_signal, with the keys, certificates and tokens they need. The Node servers are started
 * by start_node, which returns once the server has printed its ready line. Where a port is picked
 * here beforehand, the start is tried up to five times, as another program can take the port in
 * between. SignInSignal takes its databases from the one shared cluster, and enter_private_network
 * has to succeed before a PublicTlsHost can be made.
 */
#include <zorva/test/services.hpp>

#include <zorva/core/http_client.hpp>

#include <ifaddrs.h>
#include <sched.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zorva::test {

namespace {

// initdb and pg_ctl are run from this folder, whereas psql is found on PATH.
constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

// Makes one shell word of any text. A single quote ends the quoting, is added escaped and opens it
// again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

bool as_root() { return ::geteuid() == 0; }
// PostgreSQL refuses to run as root, so under root its programs are run as the postgres user.
std::string as_postgres() { return as_root() ? "runuser -u postgres -- " : ""; }

// mkdtemp writes the final name over the X's in the string itself, so the template must be a
// writable copy. The folder is open to the current user only.
fs::path make_temp(const std::string& stem) {
  std::string tmpl = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Ends `what` (a shell command) once the test program is gone, however it ended.
void watch_parent(const std::string& what) {
  std::string pid = std::to_string(::getpid());
  // The watcher gets a session of its own, so a Ctrl-C at the test does not end it too. Its output
  // goes to /dev/null, or run_command would wait for the pipe it inherits. kill -0 sends no signal
  // and only asks whether the process exists, once a second.
  run_command("setsid sh -c " +
              quote("while kill -0 " + pid + " 2>/dev/null; do sleep 1; done; " + what) +
              " </dev/null >/dev/null 2>&1 &");
}

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// ---------------------------------------------------------------- PostgreSQL

Postgres::Postgres() {
  dir_ = make_temp("zorva-pg");
  const std::string d = dir_.string();
  // Under root the new folder belongs to root, and initdb, run as postgres, could not write into
  // it.
  std::string setup = as_root() ? "chown postgres " + quote(d) + " && chmod 700 " + quote(d) + " && " : "";
  auto r = run_command(setup + as_postgres() + kPgBin + "/initdb -D " + quote(d + "/data") +
                       " -A trust -U postgres -N >" + quote(d + "/initdb.log") + " 2>&1");
  if (r.status != 0) {
    std::string log;
    // The log may not exist, for instance when chown failed; the error is then thrown without it.
    try { log = read_file(dir_ / "initdb.log"); } catch (...) {}
    throw std::runtime_error("initdb failed: " + log);
  }
  // Set up before the first start, so a test program that dies at any point from here on leaves
  // neither server nor folder. The semicolon lets the removal run even when there is no server to
  // stop.
  watch_parent(as_postgres() + kPgBin + "/pg_ctl -D " + quote(d + "/data") + " -m immediate -w stop; rm -rf " +
               quote(d));
  // A port found free can be taken before the server binds it: try again.
  for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
    port_ = free_tcp_port();
    try {
      start();
    } catch (const std::exception&) {
      // The fifth failure reaches the caller; earlier ones lead to another port.
      if (attempt == 4) throw;
    }
  }
}

Postgres::~Postgres() {
  if (running_)
    run_command(as_postgres() + kPgBin + "/pg_ctl -D " + quote(dir_.string() + "/data") +
                " -m immediate -w stop >/dev/null 2>&1");
  std::error_code ec;
  // The error code form is used because a destructor must not throw.
  fs::remove_all(dir_, ec);
}

// One cluster for the whole test program, made at the first call and stopped at exit. Tests keep
// apart by each taking a database of their own from create_database.
Postgres& Postgres::shared() {
  static Postgres cluster;
  return cluster;
}

void Postgres::start() {
  const std::string d = dir_.string();
  // pg_ctl returns only once the server accepts connections, or fails after 60 s. The socket goes
  // into the cluster's own folder, since the default one may not be writable. Running without
  // fsync is fine for data that is thrown away after the test.
  auto r = run_command(as_postgres() + kPgBin + "/pg_ctl -D " + quote(d + "/data") + " -l " + quote(d + "/pg.log") +
                       " -o " + quote("-p " + std::to_string(port_) + " -k " + d +
                                      " -c listen_addresses=127.0.0.1 -c fsync=off") +
                       " -w -t 60 start >/dev/null 2>&1");
  if (r.status != 0) {
    std::string log;
    try { log = read_file(dir_ / "pg.log"); } catch (...) {}
    throw std::runtime_error("PostgreSQL did not start: " + log);
  }
  running_ = true;
}

// A fast stop drops the clients and shuts down in order. The port and the data stay, so a later
// start() brings the same databases back at the same url.
void Postgres::stop() {
  run_command(as_postgres() + kPgBin + "/pg_ctl -D " + quote(dir_.string() + "/data") +
              " -m fast -w stop >/dev/null 2>&1");
  running_ = false;
}

std::string Postgres::url(const std::string& db) const {
  return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/" + db;
}

std::string Postgres::create_database() {
  std::string name = "zorva_test_" + std::to_string(next_db_++);
  // template0 takes no connections, so no other session can block the copy, as one on template1
  // would. The statement must stand alone, because CREATE DATABASE cannot run inside a
  // transaction.
  sql("postgres", "CREATE DATABASE " + name + " TEMPLATE template0;");
  return name;
}

std::string Postgres::sql_value(const std::string& db, const std::string& statements) const {
  std::string out = sql(db, statements);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string Postgres::sql(const std::string& db, const std::string& statements) const {
  // Shared by all clusters of the program and counted up twice a call, so calls on several threads
  // never meet in a file: the first call uses q0.sql and q1.err.
  static std::atomic<unsigned> n{0};
  fs::path file = dir_ / ("q" + std::to_string(n++) + ".sql");
  fs::path err = dir_ / ("q" + std::to_string(n++) + ".err");
  write_file(file, statements);
  // Without ON_ERROR_STOP psql would go on after a failed statement and still exit with 0. The
  // output is bare rows with columns parted by a bar, so SELECT 1, 2 gives "1|2", and -X keeps a
  // user's psqlrc from changing that.
  auto r = run_command("psql -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " + std::to_string(port_) +
                       " -U postgres -d " + quote(db) + " -f " + quote(file.string()) + " 2>" + quote(err.string()));
  // After a failure both files stay in the cluster's folder, until that is removed.
  if (r.status != 0) {
    std::string e;
    try { e = read_file(err); } catch (...) {}
    throw std::runtime_error("psql failed: " + e);
  }
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(err, ec);
  return trim_end(r.out);
}

// ---------------------------------------------------------------- signing

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Bits not yet written sit at the low end, at most 12 of them, so older ones may run off the top
  // of the 32 bits unharmed.
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // The rest is filled up with zero bits, and no padding is added. The byte "f" is 01100110: six
  // bits give Z, the last two become 100000, which is g, so the result is "Zg".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// The BIO reads `pem` in place and is freed here; the key passes to the signer, whose destructor
// frees it.
RsaSigner RsaSigner::from_pem(const std::string& pem, std::string kid) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!k) throw std::runtime_error("unreadable private key");
  return RsaSigner(k, std::move(kid));
}

RsaSigner RsaSigner::generate(std::string kid) { return RsaSigner(EVP_RSA_gen(2048), std::move(kid)); }

// The source is left with a null key, which its destructor may free without effect, so the key is
// freed once.
RsaSigner::RsaSigner(RsaSigner&& o) noexcept : pkey_(std::exchange(o.pkey_, nullptr)), kid_(std::move(o.kid_)) {}

RsaSigner::~RsaSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

// Only the public half goes into the JWK: the modulus and the exponent.
std::string RsaSigner::jwk_json() const {
  auto* k = static_cast<EVP_PKEY*>(pkey_);
  // OpenSSL allocates the number because `b` starts as null, so it has to be freed here. The bytes
  // are big-endian without leading zeros, as a JWK wants them: the exponent 65537 is 01 00 01 and
  // becomes "AQAB".
  auto param = [k](const char* name) {
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(k, name, &b);
    std::string s(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
    BN_free(b);
    return base64url(s);
  };
  nlohmann::json j = {{"kty", "RSA"}, {"kid", kid_}, {"use", "sig"}, {"alg", "RS256"},
                      {"n", param(OSSL_PKEY_PARAM_RSA_N)}, {"e", param(OSSL_PKEY_PARAM_RSA_E)}};
  return j.dump();
}

// Builds a compact JWT: encoded header, encoded claims and the signature over both with the dot
// between them. The header is signed as given, so the caller has to put in an alg and kid that fit
// this key.
std::string RsaSigner::sign(const std::string& header_json, const std::string& claims_json) const {
  std::string input = base64url(header_json) + "." + base64url(claims_json);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(pkey_));
  // The first call only asks for the size of the signature, 256 bytes for a 2048-bit key; the
  // second one signs.
  EVP_DigestSign(md, nullptr, &len, in, input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size());
  EVP_MD_CTX_free(md);
  sig.resize(len);
  return input + "." + base64url(sig);
}

// ---------------------------------------------------------------- npm services

fs::path services_dir() { return fs::path(ZORVA_SOURCE_DIR) / "tests" / "services"; }

// Some Linux distributions install the program as nodejs. That name is not checked, so without
// either the spawn is what fails.
std::string node_program() { return have_program("node") ? "node" : "nodejs"; }

namespace {

// Starts a service and returns it once a line containing `ready` came, which is also copied to
// `ready_line` unless that is null. Script names in `args` are relative to tests/services, the
// child's working folder. When it throws, the Process going out of scope ends the child.
Process start_node(const std::vector<std::string>& args, const std::string& ready, std::string* ready_line) {
  if (!fs::exists(services_dir() / "node_modules"))
    throw std::runtime_error("tests/services has no node_modules: run scripts/setup.sh (npm ci)");
  std::vector<std::string> argv = {node_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process::Options o;
  o.cwd = services_dir();
  Process p = Process::spawn(argv, o);
  auto line = p.wait_for_line(ready, 60s);
  if (!line) {
    // Collects what the service still had to say, so that the exception carries its error message.
    p.drain(100ms);
    throw std::runtime_error(args[0] + " did not start: " + p.output());
  }
  if (ready_line) *ready_line = *line;
  return p;
}

}  // namespace

// Writes a config file, starts the provider with it and then reads back the signing key that the
// provider stored at keyOut. The file is written anew for each attempt, because the port is part
// of it.
OidcProvider::OidcProvider(Options options) : opts_(std::move(options)) {
  dir_ = make_temp("zorva-oidc");
  for (int attempt = 0; attempt < 5 && !proc_; ++attempt) {
    std::uint16_t port = free_tcp_port();
    nlohmann::json clients = nlohmann::json::array();
    for (const auto& c : opts_.clients)
      clients.push_back({{"id", c.id}, {"secret", c.secret}, {"plan", c.plan}, {"username", c.username}});
    nlohmann::json cfg = {{"port", port},           {"audience", opts_.audience},
                          {"ttl", opts_.token_ttl_secs}, {"keyOut", (dir_ / "key.pem").string()},
                          {"parentPid", ::getpid()}, {"clients", clients}};
    // The sign-in client and its users are passed on only when `native` is set; otherwise the
    // users in the options have no effect.
    if (opts_.native) {
      const Native& n = *opts_.native;
      cfg["native"] = {{"id", n.client_id}, {"rotate", n.rotate_refresh_tokens}, {"refreshTtl", n.refresh_token_ttl_secs}};
      if (n.device_interval_secs) cfg["native"]["deviceInterval"] = *n.device_interval_secs;
      nlohmann::json users = nlohmann::json::array();
      for (const auto& u : opts_.users)
        users.push_back({{"sub", u.sub}, {"username", u.username}, {"email", u.email}, {"plan", u.plan}});
      cfg["users"] = users;
    }
    write_file(dir_ / "config.json", cfg.dump());
    try {
      proc_.emplace(start_node({"oidc.mjs", (dir_ / "config.json").string()}, "oidc-provider listening on ", nullptr));
    } catch (const std::exception&) {
      if (attempt == 4) throw;
      // Skips the line below, so issuer_ is set only from a port the provider really listens on.
      continue;
    }
    issuer_ = "http://127.0.0.1:" + std::to_string(port);
  }
  std::string key = read_file(dir_ / "key.pem");
  // The file holds the PEM text and after it "kid " with the key's id. The text before goes to
  // key_pem_, and the id starts four characters further on.
  auto k = key.find("kid ");
  key_pem_ = key.substr(0, k);
  kid_ = trim_end(key.substr(k + 4));
}

OidcProvider::~OidcProvider() {
  // Ended first, so that it cannot write into the folder while that is being removed.
  if (proc_) proc_->kill();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Gets an access token by the client credentials grant. An id that is not among the options is
// sent with an empty secret, which leaves the answer to the provider.
std::string OidcProvider::token(const std::string& client_id) const {
  std::string secret;
  for (const auto& c : opts_.clients)
    if (c.id == client_id) secret = c.secret;
  auto r = run_command("curl -sS --max-time 20 -u " + quote(client_id + ":" + secret) +
                       " -d grant_type=client_credentials " + quote(issuer_ + "/token"));
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  // curl exits with 0 on an HTTP error too, so a refusal is noticed by the missing token. The
  // parser is told not to throw, and a broken body ends in the same error, which quotes it.
  if (r.status != 0 || !j.is_object() || !j.contains("access_token"))
    throw std::runtime_error("token request failed: " + r.out);
  return j["access_token"].get<std::string>();
}

std::map<std::string, int> OidcProvider::token_requests() const {
  auto r = run_command("curl -sS --max-time 20 " + quote(issuer_ + "/test/stats"));
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (r.status != 0 || !j.is_object() || !j.contains("token")) throw std::runtime_error("stats failed: " + r.out);
  std::map<std::string, int> out;
  for (auto& [k, v] : j["token"].items()) out[k] = v.get<int>();
  return out;
}

SignInSignal::SignInSignal(const OidcProvider& idp, const std::map<std::string, std::string>& extra_env)
    : database_(Postgres::shared().create_database()) {
  using namespace std::chrono_literals;
  std::map<std::string, std::string> env{{"ZORVA_LOG", "info"},
                                         {"ZORVA_REQUIRE_AUTH", "1"},
                                         {"ZORVA_OIDC_ISSUER", idp.issuer()},
                                         {"ZORVA_OIDC_JWKS", idp.jwks_url()},
                                         {"ZORVA_OIDC_AUDIENCE", idp.audience()},
                                         {"ZORVA_PG", Postgres::shared().url(database_)}};
  // Applied after the defaults, so a test can replace any of them, ZORVA_REQUIRE_AUTH for example.
  for (const auto& [k, v] : extra_env) env[k] = v;
  env_ = std::move(env);
  // The kernel picks the port here; start() reads it from the banner, and later restarts use it
  // again.
  start("127.0.0.1:0");
}

// Keeps address and database, so clients find the same server with the same data after a break.
// The old process has to go first, as it holds the port.
void SignInSignal::restart() {
  if (proc_) {
    proc_->kill();
    proc_.reset();
  }
  start(host_port_);
}

// Keeps the address while the data is gone: the same environment with only ZORVA_PG changed.
void SignInSignal::restart_on_new_database() {
  if (proc_) {
    proc_->kill();
    proc_.reset();
  }
  database_ = Postgres::shared().create_database();
  env_["ZORVA_PG"] = Postgres::shared().url(database_);
  start(host_port_);
}

// Spawn only adds to the inherited environment, so env -u takes the two variables out. It runs
// after env_ is applied, which means a value given for them there is dropped as well.
void SignInSignal::start(const std::string& addr) {
  using namespace std::chrono_literals;
  // The test's own proxy trust and version policy are not the server's.
  proc_.emplace(Process::spawn({"/usr/bin/env", "-u", "ZORVA_TRUST_PROXY", "-u", "ZORVA_VERSION_POLICY",
                                program("zorva_signal").string(), "-addr", addr},
                               Process::Options{env_, std::nullopt, std::nullopt}));
  auto line = proc_->wait_for_line("zorva-signal listening on ", 30s);
  std::smatch m;
  if (!line || !std::regex_search(*line, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+) ")))
    throw std::runtime_error("no listening line: " + proc_->output());
  port_ = std::stoi(m[1]);
  host_port_ = "127.0.0.1:" + std::to_string(port_);
  // The first wait reads past every line before its own, so this one is found only if the server
  // prints it after the listening line.
  if (!proc_->wait_for_line("zorva-signal: auth ", 30s)) throw std::runtime_error("no auth line: " + proc_->output());
}

// The buckets go to the script as one argument, so {"a", "b"} becomes "a,b". It also gets this
// program's process id.
S3rver::S3rver(const std::vector<std::string>& buckets, const std::string& service_domain) {
  dir_ = make_temp("zorva-s3");
  std::string names;
  for (const auto& b : buckets) names += (names.empty() ? "" : ",") + b;
  for (int attempt = 0; attempt < 5 && !proc_; ++attempt) {
    port_ = free_tcp_port();
    try {
      // s3rver encrypts the continuation token of a truncated listing with
      // DES, which OpenSSL 3 keeps in its legacy provider: without it every
      // listing that does not fit one page answers 500.
      std::vector<std::string> args{"--openssl-legacy-provider", "s3.mjs", std::to_string(port_), dir_.string(),
                                    std::to_string(::getpid()), names};
      // The script's arguments go by position, so the domain comes last and is left out when
      // empty.
      if (!service_domain.empty()) args.push_back(service_domain);
      proc_.emplace(start_node(args, "s3rver listening on ", nullptr));
    } catch (const std::exception&) {
      if (attempt == 4) throw;
    }
  }
}

// Returns an empty string on status 200 and the reason otherwise. The key goes into the URL as it
// is, so it must not need escaping.
std::string S3rver::put(const std::string& bucket, const std::string& key, const std::string& bytes) const {
  core::HttpRequest rq;
  rq.method = "PUT";
  rq.url = endpoint() + "/" + bucket + "/" + key;
  rq.body = bytes;
  const auto r = core::HttpClient(core::HttpClientSettings{}).send(rq);
  if (!r) return r.error().text;
  return r->status == 200 ? std::string() : "PUT " + key + ": " + core::http_status_text(r->status);
}

S3rver::~S3rver() {
  if (proc_) proc_->kill();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// ---------------------------------------------------------------- private network, SigV4 front, Azurite, GCS

bool enter_private_network() {
  // Remembers success only. unshare moves the calling thread, and threads or programs started
  // later inherit the new namespace, so this belongs before any other thread starts.
  static bool entered = false;
  if (entered) return true;
  if (!as_root()) return false;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  if (run_command("ip link set lo up 2>&1").status != 0) return false;
  entered = true;
  return true;
}

PublicTlsHost::PublicTlsHost(const std::vector<std::string>& names, std::uint16_t upstream_port) {
  // Port 443 and the names must not meet another test's: the caller has
  // already left the machine's network namespace.
  ifaddrs* list = nullptr;
  // Every interface must be lo, and a failed listing counts as a no. An address added by
  // add_private_address beforehand therefore makes this throw as well.
  bool only_loopback = ::getifaddrs(&list) == 0;
  for (ifaddrs* i = list; only_loopback && i; i = i->ifa_next) only_loopback = std::strcmp(i->ifa_name, "lo") == 0;
  if (list) ::freeifaddrs(list);
  if (!only_loopback) throw std::runtime_error("PublicTlsHost needs a private network namespace entered first");
  dir_ = make_temp("zorva-tlshost");
  const std::string d = dir_.string();
  std::string san, hosts = "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto& n : names) {
    san += (san.empty() ? "subjectAltName=DNS:" : ",DNS:") + n;
    hosts += "127.0.0.1 " + n + "\n";
  }
  write_file(dir_ / "hosts", hosts);
  // A name that is not in the hosts file is asked of loopback, one try of one second, so the
  // lookup fails soon and does not leave the namespace.
  write_file(dir_ / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  write_file(dir_ / "ext", san + "\n");
  // Makes a CA and a host certificate signed by it. The names are in the extension because TLS
  // clients match those and not the common name.
  auto made = run_command(
      "cd " + quote(d) +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=zorva-test-ca"
      " -keyout ca.key -out ca.pem"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=zorva-test-host"
      " -keyout host.key -out host.csr"
      " && openssl x509 -req -in host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext"
      " -out host.pem 2>&1");
  if (made.status != 0) throw std::runtime_error("certificates: " + made.out);
  // Mounts made here stay inside the new mount namespace.
  if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
  // The mounts are made private first, since shared ones would carry the binds back to the
  // machine. The CA takes the place of the whole system bundle, so programs that read that file
  // accept only certificates from this CA.
  auto mounted = run_command("mount --make-rprivate / && mount --bind " + quote(d + "/hosts") + " /etc/hosts && " +
                             "mount --bind " + quote(d + "/resolv.conf") + " /etc/resolv.conf && " +
                             "mount --bind " + quote(d + "/ca.pem") + " /etc/ssl/certs/ca-certificates.crt 2>&1");
  if (mounted.status != 0) throw std::runtime_error("mounts: " + mounted.out);
  // The port is fixed, so there is no second attempt as with the servers on free ports.
  proc_.emplace(start_node({"tls-front.mjs", "443", std::to_string(upstream_port), std::to_string(::getpid()),
                            d + "/host.pem", d + "/host.key"},
                           "tls front listening on ", nullptr));
}

PublicTlsHost::~PublicTlsHost() {
  // The bind mounts are not undone here; they stay until the mount namespace ends with its last
  // process.
  if (proc_) proc_->kill();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Waits up to 200 ms for late lines, then goes through all output since the start. Each call thus
// returns the full list again, with repeated names.
std::vector<std::string> PublicTlsHost::names_asked() {
  std::vector<std::string> out;
  if (!proc_) return out;
  proc_->drain(200ms);
  static const std::string kMark = "tls front: server name ";
  std::istringstream lines(proc_->output());
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(kMark, 0) == 0) out.push_back(line.substr(kMark.size()));
  return out;
}

SigV4Front::SigV4Front(std::uint16_t upstream_port, const std::string& access_key, const std::string& secret_key,
                       const std::optional<std::filesystem::path>& log_file) {
  // The second argument is the port, filled in anew for each attempt below.
  std::vector<std::string> args{"sigv4-front.mjs", "", std::to_string(upstream_port), std::to_string(::getpid()),
                                access_key + ":" + secret_key};
  if (log_file) args.push_back(log_file->string());
  for (int attempt = 0; attempt < 5 && !proc_; ++attempt) {
    port_ = free_tcp_port();
    args[1] = std::to_string(port_);
    try {
      proc_.emplace(start_node(args, "sigv4 front listening on ", nullptr));
    } catch (const std::exception&) {
      if (attempt == 4) throw;
    }
  }
}

SigV4Front::~SigV4Front() {
  if (proc_) proc_->kill();
}

// Only a failed transfer gives the front's own error; an answer that is not JSON makes the parser
// throw.
nlohmann::json SigV4Front::open_uploads() const {
  auto r = run_command("curl -sS --max-time 20 " + quote(endpoint() + "/_test/uploads"));
  if (r.status != 0) throw std::runtime_error("sigv4 front: " + r.out);
  return nlohmann::json::parse(r.out);
}

nlohmann::json SigV4Front::served() const {
  auto r = run_command("curl -sS --max-time 20 " + quote(endpoint() + "/_test/served"));
  if (r.status != 0) throw std::runtime_error("sigv4 front: " + r.out);
  return nlohmann::json::parse(r.out);
}

void SigV4Front::forget_served() const {
  auto r = run_command("curl -sS --max-time 20 -X DELETE " + quote(endpoint() + "/_test/served"));
  if (r.status != 0) throw std::runtime_error("sigv4 front: " + r.out);
}

Azurite::Azurite() {
  // The result does not matter by itself: outside a private namespace the server still runs,
  // provided the check below finds port 10000 free.
  enter_private_network();
  if (run_command("ss -Htln 'sport = :10000' | grep -q .").status == 0)
    throw std::runtime_error("127.0.0.1:10000 is taken and no private network namespace could be entered");
  dir_ = make_temp("zg_azurite");
  proc_.emplace(start_node({"node_modules/azurite/dist/src/blob/main.js", "--blobHost", "127.0.0.1", "--blobPort",
                            "10000", "--location", dir_.string(), "--silent", "--disableTelemetry",
                            "--skipApiVersionCheck", "--loose"},
                           "successfully listens on", nullptr));
  // Azurite is not given this program's process id as the scripts here are, so a watcher ends it
  // when the program is gone.
  watch_parent("kill " + std::to_string(proc_->pid()) + " 2>/dev/null");
}

Azurite::~Azurite() {
  if (proc_) proc_->kill();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Makes an RSA key pair and splits it: the server gets the public half to check signatures with,
// and the client's key file gets the private half.
GcsTestServer::GcsTestServer(const std::vector<std::string>& buckets) {
  dir_ = make_temp("zg_gcs");
  const std::string d = dir_.string();
  auto r = run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + quote(d + "/key.pem") +
                       " 2>&1 && openssl pkey -in " + quote(d + "/key.pem") + " -pubout -out " +
                       quote(d + "/pub.pem") + " 2>&1");
  if (r.status != 0) throw std::runtime_error("openssl: " + r.out);
  public_pem_ = read_file(dir_ / "pub.pem");
  email_ = "zorva-test@zorva-test.iam.gserviceaccount.com";
  for (int attempt = 0; attempt < 5 && !proc_; ++attempt) {
    port_ = free_tcp_port();
    nlohmann::json cfg = {{"port", port_},
                          {"parentPid", ::getpid()},
                          {"clientEmail", email_},
                          {"publicKeyPem", public_pem_},
                          {"buckets", buckets}};
    write_file(dir_ / "config.json", cfg.dump());
    try {
      proc_.emplace(start_node({"gcs.mjs", (dir_ / "config.json").string()}, "gcs test server listening on ", nullptr));
    } catch (const std::exception&) {
      if (attempt == 4) throw;
    }
  }
  // The service account file a client would load. It names the same email as the server's config
  // and is built after the loop, once the port in its token address is settled.
  nlohmann::json key = {{"type", "service_account"},
                        {"project_id", "zorva-test"},
                        {"private_key_id", "zg-key-1"},
                        {"private_key", read_file(dir_ / "key.pem")},
                        {"client_email", email_},
                        {"token_uri", token_uri()}};
  key_json_ = key.dump(2);
}

GcsTestServer::~GcsTestServer() {
  if (proc_) proc_->kill();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// The client id, secret and email given to the server are constants, and env() hands the same id
// and secret to the program under test.
DriveTestServer::DriveTestServer() {
  dir_ = make_temp("zg_gdrive");
  for (int attempt = 0; attempt < 5 && !proc_; ++attempt) {
    port_ = free_tcp_port();
    nlohmann::json cfg = {{"port", port_},
                          {"parentPid", ::getpid()},
                          {"clientId", kClientId},
                          {"clientSecret", kClientSecret},
                          {"email", kEmail}};
    write_file(dir_ / "config.json", cfg.dump());
    try {
      proc_.emplace(start_node({"gdrive.mjs", (dir_ / "config.json").string()}, "gdrive test server listening on ",
                               nullptr));
    } catch (const std::exception&) {
      if (attempt == 4) throw;
    }
  }
}

DriveTestServer::~DriveTestServer() {
  if (proc_) proc_->kill();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Sends one request to the server's test interface and returns the body, whatever the HTTP status.
// `body` is sent only with POST, and each call has a handle of its own.
std::string DriveTestServer::control(const std::string& path, const std::string& body, const std::string& method) const {
  CURL* c = curl_easy_init();
  if (!c) throw std::runtime_error("curl_easy_init");
  std::string out;
  const std::string url = origin() + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  // The plus turns the lambda into a plain function pointer, which a variadic call such as this
  // one needs.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  CURLcode rc = curl_easy_perform(c);
  // Freed before the result is checked, so that the throw does not leak the handle.
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("drive test server: ") + curl_easy_strerror(rc));
  return out;
}

// Asks the server for a new grant and returns its refresh token; an answer without one throws.
std::string DriveTestServer::grant() const {
  return nlohmann::json::parse(control("/_test/grant")).at("refresh_token").get<std::string>();
}

// The variables that point a program at this server for sign-in, tokens, API calls and uploads, to
// be added to its environment.
std::map<std::string, std::string> DriveTestServer::env() const {
  return {{"ZORVA_GDRIVE_CLIENT_ID", kClientId},     {"ZORVA_GDRIVE_CLIENT_SECRET", kClientSecret},
          {"ZORVA_GDRIVE_AUTH_URL", auth_url()},     {"ZORVA_GDRIVE_TOKEN_URL", token_url()},
          {"ZORVA_GDRIVE_API_URL", api_base()},      {"ZORVA_GDRIVE_UPLOAD_URL", upload_base()}};
}

}  // namespace zorva::test
