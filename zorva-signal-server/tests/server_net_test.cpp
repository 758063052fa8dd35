// The real zorva_signal process: usage, gates, banners and the route table
// over HTTP/1.1 and HTTP/2 (curl as the client).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <zorva/test/support.hpp>

namespace zorva::test {
namespace {

std::string bin() { return program("zorva_signal").string(); }

// Runs the program to its end with the given environment; returns status and
// the chosen stream(s).
CommandResult run_signal(const std::string& env, const std::string& args, const std::string& redirect) {
  return run_command("env -u ZORVA_VERSION_POLICY -u ZORVA_LOG " + env + " " + bin() + " " + args + " " +
                     redirect + " </dev/null");
}

TEST(SignalProcess, UsageAndGates) {
  auto usage = run_signal("", "-enable-relay -h -addr :1", "2>&1");
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.out,
            "zorva-signal [-addr :8080] [-enable-relay] [-relay-bytes-per-sec N]\n"
            "  [-max-conns N] [-max-conns-per-ip N]   (0 = unlimited)\n"
            "  [-chaos-loss P] [-chaos-dup P] [-chaos-delay-ms N]   (relay fault injection)\n");

  // The gate comes before the policy check.
  auto refused = run_signal("ZORVA_VERSION_POLICY='{\"minApp\":\"x\",\"foo\":1}'", "-validate-policy", "2>&1");
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out,
            "zorva-signal: REFUSING TO START \u2014 ZORVA_VERSION_POLICY: bad JSON: unknown field `foo`, "
            "expected one of `minApp`, `graceUntil`, `blockedApps`, `rejectUnversioned`, `latestApp`, "
            "`updateUrl`, `notice`, `disabledCaps` at line 1 column 20\n"
            "  fix ZORVA_VERSION_POLICY (or unset it), then redeploy; check an edit first with "
            "`zorva-signal -validate-policy`.\n");
  for (const char* doc : {"'[]'", "'\"a\"'", "'{'", "'{\"minApp\":\"x\"}'"})
    EXPECT_EQ(run_signal(std::string("ZORVA_VERSION_POLICY=") + doc, "-addr 127.0.0.1:0", "2>&1").status, 2) << doc;

  // The policy check prints the reduced policy on standard output only.
  const std::string reduced = "ZORVA_VERSION_POLICY='{\"latestApp\":\"0.29.0\",\"foo\":1,\"MinApp\":2}'";
  auto out = run_signal(reduced, "-max-conns -validate-policy", "2>/dev/null");
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "{\n  \"rejectUnversioned\": false,\n  \"latestApp\": \"0.29.0\"\n}\n");
  auto err = run_signal(reduced, "--validate-policy", "2>&1 >/dev/null");
  EXPECT_EQ(err.status, 0);
  EXPECT_NE(err.out.find("zorva-signal: WARNING \u2014 ZORVA_VERSION_POLICY contains field(s) this build does not "
                         "know; enforcing the recognized subset."),
            std::string::npos)
      << err.out;
  EXPECT_NE(err.out.find("zorva-signal: ZORVA_VERSION_POLICY is valid.\n"), std::string::npos);
  auto dormant = run_signal("ZORVA_VERSION_POLICY='  '", "-validate-policy", "2>&1");
  EXPECT_EQ(dormant.status, 0);
  EXPECT_EQ(dormant.out, "zorva-signal: ZORVA_VERSION_POLICY is unset \u2014 policy dormant.\n");

  auto migrate = run_signal("-u ZORVA_PG ZORVA_DB_PATH=/tmp/x", "-migrate-sqlite /tmp/old.db", "2>&1");
  EXPECT_EQ(migrate.status, 1);
  EXPECT_NE(migrate.out.find("zorva-signal: NOTE \u2014 history moved from SQLite to PostgreSQL."), std::string::npos);
  EXPECT_NE(migrate.out.find("zorva-signal: -migrate-sqlite needs ZORVA_PG set\n"), std::string::npos);

  auto bad_port = run_signal("", "-addr :65536", "2>&1");
  EXPECT_EQ(bad_port.status, 1);
  EXPECT_EQ(bad_port.out, "zorva-signal: cannot bind :65536: bad port in bind address \":65536\"\n");
  // Two ports: no host "127.0.0.1:1" is looked up.
  auto two_ports = run_signal("", "-addr 127.0.0.1:1:2", "2>&1");
  EXPECT_EQ(two_ports.status, 1);
  EXPECT_EQ(two_ports.out, "zorva-signal: cannot bind 127.0.0.1:1:2: bad port in bind address \"127.0.0.1:1:2\"\n");
  // A "[" host left open is no name to look up either.
  auto open_bracket = run_signal("", "-addr [::1:26031", "2>&1");
  EXPECT_EQ(open_bracket.status, 1);
  EXPECT_EQ(open_bracket.out, "zorva-signal: cannot bind [::1:26031: bad bind address \"[::1:26031\": the IPv6 address "
                              "opens \"[\" and no \"]\" closes it\n");
  // Nor a bracket inside a host, nor "[:" of an IPv6 host without its port.
  auto inside = run_signal("", "-addr '127.0.0[x]1:30'", "2>&1");
  EXPECT_EQ(inside.status, 1);
  EXPECT_EQ(inside.out, "zorva-signal: cannot bind 127.0.0[x]1:30: bad bind address \"127.0.0[x]1:30\": the host holds "
                        "a \"[\" or \"]\" of its own (only a whole IPv6 address is written in brackets, as in "
                        "[::1]:443)\n");
  auto no_port = run_signal("", "-addr '[::1]'", "2>&1");
  EXPECT_EQ(no_port.status, 1);
  EXPECT_EQ(no_port.out, "zorva-signal: cannot bind [::1]: bad port in bind address \"[::1]\"\n");

  auto workers = run_signal("ZORVA_WORKER_THREADS=0", "-h", "2>&1");
  EXPECT_EQ(workers.status, 101);
  EXPECT_EQ(run_signal("ZORVA_WORKER_THREADS=+2", "-h", "2>/dev/null").status, 0);

  auto auth = run_signal("ZORVA_REQUIRE_AUTH=yes ZORVA_OIDC_ISSUER=https://id.test ZORVA_OIDC_AUDIENCE=' '",
                         "-addr 127.0.0.1:0", "2>&1");
  EXPECT_EQ(auth.status, 1);
  EXPECT_NE(auth.out.find("zorva-signal: FATAL \u2014 ZORVA_REQUIRE_AUTH is set but ZORVA_OIDC_AUDIENCE is empty. "
                          "Token `aud` would NOT be validated, so any token from issuer https://id.test \u2014"),
            std::string::npos)
      << auth.out;
}

class RunningServer {
 public:
  explicit RunningServer(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace("ZORVA_LOG", "info");
    proc_.emplace(Process::spawn(argv, Process::Options{env, std::nullopt, std::nullopt}));
    auto line = proc_->wait_for_line("zorva-signal listening on ", 15s);
    if (!line) throw std::runtime_error("no listening line: " + proc_->output());
    std::smatch m;
    std::regex re("listening on ([^ ]+) ");
    if (!std::regex_search(*line, m, re)) throw std::runtime_error(*line);
    addr_ = m[1];
    auto limits = proc_->wait_for_line("zorva-signal: auth ", 15s);
    if (!limits) throw std::runtime_error("no auth line: " + proc_->output());
  }
  const std::string& addr() const { return addr_; }
  std::string url(const std::string& path) const { return "http://" + addr_ + path; }
  Process& proc() { return *proc_; }

 private:
  std::optional<Process> proc_;
  std::string addr_;
};

std::string curl(const std::string& args) {
  return run_command("curl -s -m 10 " + args).out;
}

TEST(SignalProcess, BannersOfAStart) {
  TempDir dir;
  write_file(dir / "geo.txt", "not a database");
  RunningServer s({"-addr", "127.0.0.1:0", "-chaos-delay-ms", "5", "--max-conns", "0", "-enable-relay",
                   "-relay-bytes-per-sec", "-1", "-relay-tcp-addr", "127.0.0.1:0"},
                  {{"ZORVA_TRUSTED_PROXIES", "10.0.0.0/8, 192.168.1.10 bogus"},
                   {"ZORVA_GEOIP_DB", (dir / "geo.txt").string()},
                   {"ZORVA_TRUST_PROXY", " On "},
                   {"ZORVA_ADMIN_TOKEN", "   "},
                   {"ZORVA_LOG_ARCHIVE_DIR", "/var/zorva/archive"},
                   {"ZORVA_VERSION_POLICY", "{\"minApp\":\"0.28\"}"},
                   {"ZORVA_CLOUD_QUIC_ADDR", " localhost:4433 "},
                   {"ZORVA_SPEEDTEST_TCP_ADDR", " localhost:80 "}});
  ASSERT_TRUE(s.proc().wait_for_line("speedtest tcp", 10s));
  const std::string& out = s.proc().output();
  const std::string bound = s.addr();
  std::vector<std::string> expected = {
      "zorva-signal: WARNING \u2014 ignoring malformed ZORVA_TRUSTED_PROXIES entry bogus\n",
      "zorva-signal: trusting forwarding headers only from 2 proxy network(s)\n",
      "zorva-signal listening on " + bound + " (WebSocket endpoint ws://" + bound +
          "/ws); relay ENABLED (-1 B/s)\n",
      "  CHAOS: loss=0.00 dup=0.00 latency=5ms (relay fault injection)\n",
      "  version policy ACTIVE: {\"minApp\":\"0.28\",\"rejectUnversioned\":false}\n",
      "  activity log: geoip=on history=off admin_api=off trust_proxy=true log_archive=/var/zorva/archive\n",
      "zorva-signal: TCP rendezvous relay listening on 127.0.0.1:",
      "zorva-signal: limits \u2014 max_conns=unlimited max_conns_per_ip=64 control=16/s(burst 32)\n",
      "zorva-signal: geoip db " + (dir / "geo.txt").string(),
      "zorva-signal: auth disabled (open signaling)\n",
      "zorva-signal: cloud QUIC: cloud storage is off \u2014 uploads will 503, speedtest stays up\n",
      "zorva-signal: cloud QUIC: bad ZORVA_CLOUD_QUIC_ADDR 'localhost:4433'\n",
      "zorva-signal: speedtest tcp: bind localhost:80: bad bind address \"localhost:80\"\n",
  };
  std::size_t pos = 0;
  for (const auto& e : expected) {
    auto at = out.find(e, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << e << "\n--- output:\n" << out;
    pos = at + e.size();
  }
  EXPECT_EQ(out.find("trust_proxy is on without"), std::string::npos);  // a list is set
  EXPECT_EQ(std::regex_search(bound, std::regex(R"(^127\.0\.0\.1:\d+$)")), true);
  EXPECT_EQ(bound.find(":0"), std::string::npos);
}

// The relay's address is checked as the listener's: a "[" host left open is
// refused as written, never looked up as the name "[::1".
TEST(SignalProcess, ARelayAddressWhoseBracketIsLeftOpenIsRefusedAsWritten) {
  RunningServer s({"-addr", "127.0.0.1:0", "-enable-relay", "-relay-tcp-addr", "[::1:26031"});
  // The relay's line comes before the server's last banner line, which the
  // start waited for.
  EXPECT_NE(s.proc().output().find("zorva-signal: cannot bind TCP relay [::1:26031: bad bind address \"[::1:26031\": "
                                   "the IPv6 address opens \"[\" and no \"]\" closes it\n"),
            std::string::npos)
      << s.proc().output();
}

TEST(SignalProcess, RoutesOverHttp1AndHttp2) {
  RunningServer s({"-addr", "127.0.0.1:0"}, {{"ZORVA_TRUST_PROXY", "1"}});
  EXPECT_NE(s.proc().output().find("ZORVA_TRUST_PROXY is on without ZORVA_TRUSTED_PROXIES"), std::string::npos);
  for (const char* proto : {"", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(proto);
    std::string p = std::string(proto) + " ";
    EXPECT_EQ(curl(p + "-w ' %{http_code} %{http_version}' " + s.url("/admin/healthz")),
              std::string("ok 200 ") + (*proto ? "2" : "1.1"));
    EXPECT_EQ(curl(p + "-I -w '%{http_code} %header{content-length}' -o /dev/null " + s.url("/admin/healthz")),
              "200 2");
    struct Case {
      const char* method;
      const char* path;
      const char* want;
    };
    const Case cases[] = {
        {"POST", "/admin/healthz", "405 GET,HEAD 0"},
        {"PATCH", "/admin/version-policy", "405 GET,HEAD,PUT,DELETE 0"},
        {"OPTIONS", "/tag/offers", "405 POST,GET,HEAD 0"},
        {"DELETE", "/storage/portals/packages", "405 GET,HEAD 0"},
        {"GET", "/tag/me/", "404  0"},
    };
    for (const auto& c : cases)
      EXPECT_EQ(curl(p + "-X " + c.method + " -o /dev/null -w '%{http_code} %header{allow} %{size_download}' " +
                     s.url(c.path)),
                c.want)
          << c.method << " " << c.path;
    EXPECT_EQ(curl(p + "-X POST -d '{}' -w ' %{http_code}' " + s.url("/tag/claim")),
              "Expected request with `Content-Type: application/json` 415");
    EXPECT_EQ(curl(p + "-w ' %{http_code}' " + s.url("/storage/speedtest/ping")), "{\"ok\":true} 200");
  }
  TempDir dir;
  write_file(dir / "big.json", std::string(2097153, ' '));
  write_file(dir / "limit.json", std::string(2097152 - 12, ' ') + "{\"tag\":\"ab\"}");
  write_file(dir / "upload.bin", std::string(3u << 20, 'x'));
  for (const char* proto : {"", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(proto);
    std::string p = std::string(proto) + " -H 'content-type: application/json' -X POST -o /dev/null -w '%{http_code}' ";
    EXPECT_EQ(curl(p + "--data-binary @" + (dir / "big.json").string() + " " + s.url("/tag/claim")), "413");
    // Exactly at the limit the body is read (and then refused by the sign-in gate).
    EXPECT_EQ(curl(p + "--data-binary @" + (dir / "limit.json").string() + " " + s.url("/tag/claim")), "503");
    // Streamed bodies have no router limit and no content-type rule.
    EXPECT_EQ(curl(std::string(proto) + " -X PUT -o /dev/null -w '%{http_code}' --data-binary @" +
                   (dir / "upload.bin").string() + " '" + s.url("/storage/upload/part?id=1&n=1") + "'"),
              "503");
  }
  // An HTTP/2 extended CONNECT for /ws is answered 405.
  // The WebSocket upgrade reaches the hub, which switches protocols.
  EXPECT_EQ(curl("-m 1 -o /dev/null -w '%{http_code}' -H 'Connection: Upgrade' -H 'Upgrade: websocket' "
                 "-H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' " +
                 s.url("/ws")),
            "101");
  // The server is still serving after all of this.
  EXPECT_EQ(curl(s.url("/admin/healthz")), "ok");
}

TEST(SignalProcess, StartsAgainOnTheSamePortAfterServing) {
  std::string addr;
  {
    RunningServer s({"-addr", "127.0.0.1:0"});
    addr = s.addr();
    // The server closes first, so its end of the connection lingers in TIME_WAIT.
    EXPECT_EQ(curl("-H 'Connection: close' " + s.url("/admin/healthz")), "ok");
    s.proc().kill();
    ASSERT_TRUE(s.proc().wait());
  }
  RunningServer again({"-addr", addr});
  EXPECT_EQ(again.addr(), addr);
  EXPECT_EQ(curl(again.url("/admin/healthz")), "ok");
}

TEST(SignalProcess, HttpConnectionsPerAddressFollowTheFlag) {
  RunningServer s({"-addr", "127.0.0.1:0", "-max-conns-per-ip", "1"});
  const auto port = static_cast<std::uint16_t>(std::stoi(s.addr().substr(s.addr().rfind(':') + 1)));
  // One kept-alive connection takes the address's only slot.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string get = "GET /admin/healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\nok") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + s.url("/admin/healthz")), "000");
  ::close(fd);
  std::string after;
  for (int i = 0; i < 100 && after != "ok"; ++i) {
    after = curl(s.url("/admin/healthz"));
    if (after != "ok") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(after, "ok");
}

}  // namespace
}  // namespace zorva::test
