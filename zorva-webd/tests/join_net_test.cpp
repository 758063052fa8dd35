// Joining from the page against real daemons: one zorvad with the embedded
// signalling server hosts, others join it, all driven by curl and the
// WebSocket event stream as the page drives them.
#include "daemon_fixture.hpp"
#include "event_socket.hpp"

#include <zorva/core/base64.hpp>
#include <zorva/test/fuse_folder.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <set>

namespace {

using namespace zorva::webd::testing;
using zorva::test::read_file;
using zorva::test::write_file;

// Every regular file below `root`, by relative path, with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  return out;
}

// A stand-in for the address-echo service on loopback: every request gets
// the same body.
class EchoService {
 public:
  explicit EchoService(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[2048];
        (void)::recv(c, buf, sizeof buf, 0);
        ++requests_;
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body_;
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~EchoService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int requests() const { return requests_; }

 private:
  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

// A daemon whose picker seam answers `folder` to every folder dialog.
struct Peer {
  Daemon d;
  std::string csrf;
  fs::path picked;
  std::unique_ptr<EventSocket> page;

  void start(const std::vector<std::string>& args, const fs::path& folder, const std::string& profile) {
    picked = folder;
    fs::create_directories(folder);
    const auto seam = script(d.home(), "pick", "echo '" + folder.string() + "'\n");
    d.env()["ZORVA_PICKER_CMD"] = seam.string();
    // The only interface of the test's network is loopback.
    d.env()["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
    std::string error;
    ASSERT_TRUE(d.start(args, error)) << error;
    csrf = csrf_of(d);
    ASSERT_EQ(post(d, "/api/pick", R"({"kind":"folders"})", csrf).status, 200);
    if (!profile.empty())
      ASSERT_EQ(post(d, "/api/settings", json{{"security_profile", profile}}.dump(), csrf).status, 200);
    const std::string port = d.url("").substr(d.url("").rfind(':') + 1);
    page = std::make_unique<EventSocket>(static_cast<std::uint16_t>(std::stoi(port)), d.token());
  }
  Reply call(const std::string& path, const json& body) const { return post(d, path, body.dump(), csrf); }
  std::string join(const std::string& code, const std::string& out_dir, const std::string& transport = "quic") {
    Reply r = call("/api/join", json{{"code", code}, {"outDir", out_dir}, {"transport", transport}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body)["transferId"].get<std::string>() : std::string();
  }
};

const std::vector<std::string> kHostArgs{"--embed-signal", "--no-open"};
std::vector<std::string> joiner_args(int port) {
  return {"--addr", "127.0.0.1:" + std::to_string(port), "--signal", "ws://127.0.0.1:8080/ws", "--no-open"};
}

std::string host(Peer& a, const std::string& code, const json& extra = json::object()) {
  json body{{"paths", {a.picked.string()}}, {"code", code}, {"transport", "quic"}};
  for (const auto& [k, v] : extra.items()) body[k] = v;
  Reply r = a.call("/api/host", body);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? json::parse(r.body)["transferId"].get<std::string>() : std::string();
}

// Both sides' prompts, answered; the receiving one's SAS.
std::string confirm_both(Peer& a, Peer& b, std::size_t from_a, std::size_t from_b, bool b_accepts) {
  auto pa = a.page->wait_for(prompt_for("sending"), from_a, nullptr, 90s);
  auto pb = b.page->wait_for(prompt_for("receiving"), from_b, nullptr, 90s);
  EXPECT_TRUE(pa && pb) << "host page: " << json(a.page->frames()).dump() << "\njoining page: " << json(b.page->frames()).dump();
  if (!pa || !pb) return "";
  EXPECT_EQ((*pa)["sas"], (*pb)["sas"]);
  EXPECT_EQ(b.call("/api/confirm-sas", json{{"confirmId", (*pb)["confirmId"]}, {"accept", b_accepts}}).status, 200);
  if (!b_accepts) {
    // The receiver's refusal reaches the host, whose prompt is taken down
    // with it: it can no longer be answered.
    auto withdrawn = a.page->wait_for(
        [&](const json& f) { return f.value("state", "") == "sasWithdrawn" && f.value("confirmId", "") == (*pa)["confirmId"]; },
        from_a, nullptr, 30s);
    EXPECT_TRUE(withdrawn) << json(a.page->frames()).dump();
    if (withdrawn) {
      EXPECT_EQ((*withdrawn)["role"], "sending");
      EXPECT_EQ((*withdrawn)["error"], "the receiver did not confirm the security code (SAS not confirmed)");
    }
    EXPECT_EQ(a.call("/api/confirm-sas", json{{"confirmId", (*pa)["confirmId"]}, {"accept", true}}).status, 404);
    return (*pb)["sas"].get<std::string>();
  }
  EXPECT_EQ(a.call("/api/confirm-sas", json{{"confirmId", (*pa)["confirmId"]}, {"accept", true}}).status, 200);
  // Every prompt is answered once.
  Reply again = b.call("/api/confirm-sas", json{{"confirmId", (*pb)["confirmId"]}, {"accept", true}});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "no pending SAS confirmation");
  return (*pb)["sas"].get<std::string>();
}

json all_indices(const json& catalog) {
  json out = json::array();
  for (const auto& f : catalog["files"]) out.push_back(f["index"]);
  return out;
}

}  // namespace

TEST(JoinNet, AJoinedFolderArrivesWholeAfterBothConfirmAndPausesAndEnds) {
  ZORVAD_PRIVATE_NETWORK();
  TempDir area;
  Peer a, b;
  const fs::path src = area / "src";
  fs::create_directories(src / "inner");
  // Host-side rate limit: the large file takes a few seconds, long enough
  // to be paused mid-file.
  write_file(src / "big.bin", zorva::test::random_bytes(20 * 1048576 + 5, 21));
  write_file(src / "inner" / "small.bin", zorva::test::random_bytes(70000, 22));
  write_file(src / "note.txt", "note");
  EchoService echo(" 203.0.113.7\n");
  b.d.env()["ZORVA_IP_ECHO_URL"] = echo.url();
  a.start(kHostArgs, src, "paranoid");
  b.start(joiner_args(7778), area / "picked", "paranoid");
  if (HasFatalFailure()) return;

  const std::string code = "JOINNETTESTCODEABCDEFGH234567";
  // Refusals of the join endpoint, each with its text; none starts a session.
  const std::string inside = (area / "picked" / "sub").string();
  const struct {
    json body;
    int status;
    std::string text;
  } refusals[] = {
      {json{{"code", code}}, 422, "Failed to deserialize the JSON body into the target type: missing field `outDir` at line 1 column 40"},
      {json{{"code", "  "}, {"outDir", inside}}, 400, "code and destination folder are required"},
      {json{{"code", code}, {"outDir", " "}}, 400, "code and destination folder are required"},
      {json{{"code", std::string(25, 'A')}, {"outDir", inside}}, 400,
       "code is too short for a public signaling server: have 25 chars, need at least 26"},
      {json{{"code", code}, {"outDir", " " + (area / "elsewhere").string() + " "}}, 403,
       "refusing to save into a folder not chosen via the file picker: " + (area / "elsewhere").string()},
      {json{{"code", code}, {"outDir", inside + "/../../elsewhere"}}, 403,
       "refusing to save into a folder not chosen via the file picker: " + inside + "/../../elsewhere"},
      {json{{"code", code}, {"outDir", inside}, {"relay", "yes"}}, 422, ""},
  };
  for (const auto& r : refusals) {
    Reply got = b.call("/api/join", r.body);
    EXPECT_EQ(got.status, r.status) << r.body.dump() << "\n" << got.body;
    if (!r.text.empty()) EXPECT_EQ(got.body, r.text) << r.body.dump();
  }
  EXPECT_EQ(post(b.d, "/api/join", json{{"code", code}, {"outDir", inside}}.dump(), "").status, 403);
  EXPECT_FALSE(fs::exists(area / "elsewhere"));

  const std::string hid = host(a, code, json{{"bandwidthMbps", 48}});
  // The folder text arrives with blanks around it and does not exist yet:
  // the session saves into it, made below the picked folder.
  const std::string bid = b.join(code, "  " + inside + "  ");
  ASSERT_FALSE(bid.empty());
  ASSERT_TRUE(std::regex_match(bid, std::regex("[0-9a-f]{32}")));
  const std::string sas = confirm_both(a, b, 0, 0, true);
  EXPECT_TRUE(std::regex_match(sas, std::regex("[0-9]{4} [0-9]{4}|[0-9]{8}|[0-9]{4}-[0-9]{4}"))) << sas;
  auto connected = b.page->wait_for(event_of(bid, "connected"));
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["sas"], sas);
  EXPECT_EQ((*connected)["path"], "ice");

  auto catalog = b.page->wait_for(event_of(bid, "catalog"));
  ASSERT_TRUE(catalog);
  ASSERT_EQ((*catalog)["files"].size(), 3u) << catalog->dump();
  EXPECT_EQ((*catalog)["totalBytes"], 20 * 1048576 + 5 + 70000 + 4);
  std::uint64_t big = 0;
  for (const auto& f : (*catalog)["files"])
    if (f["name"] == "big.bin") big = f["index"];

  // The large file first, paused once it moves: it stops, and a new
  // selection resumes it.
  ASSERT_EQ(b.call("/api/download", json{{"transferId", bid}, {"indices", {big}}}).status, 200);
  std::size_t moving_at = 0;
  ASSERT_TRUE(b.page->wait_for(
      [&](const json& f) { return f.value("transferId", "") == bid && f.value("state", "") == "downloading" &&
                                  f.value("doneChunks", 0) >= 1; },
      0, &moving_at));
  Reply paused = b.call("/api/pause", json{{"transferId", bid}});
  EXPECT_EQ(paused.status, 200);
  EXPECT_EQ(paused.body, "");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(count_of(*b.page, event_of(bid, "fileReady")), 0u);
  EXPECT_FALSE(fs::exists(fs::path(inside) / "src" / "big.bin"));
  // Nothing was saved below the daemon's working folder.
  EXPECT_FALSE(fs::exists(fs::current_path() / "src"));

  ASSERT_EQ(b.call("/api/download", json{{"transferId", bid}, {"indices", all_indices(*catalog)}}).status, 200);
  for (int i = 0; i < 1200 && count_of(*b.page, event_of(bid, "fileReady")) < 3; ++i) std::this_thread::sleep_for(100ms);
  std::set<std::string> ready;
  for (const auto& f : b.page->frames())
    if (event_of(bid, "fileReady")(f)) ready.insert(f["fileName"].get<std::string>());
  // Each file is named by the path it was offered under.
  EXPECT_EQ(ready, (std::set<std::string>{"src/big.bin", "src/inner/small.bin", "src/note.txt"}));
  EXPECT_EQ(tree_of(fs::path(inside) / "src"), tree_of(src));

  // The link information: the peer's address, this side's from the echo
  // stand-in, no place names without an account, the QUIC round trip.
  Reply info = b.call("/api/speedtest/info", json{{"transferId", bid}});
  ASSERT_EQ(info.status, 200) << info.body;
  json i = json::parse(info.body);
  // The host reports no address of its own (it has no echo service): the
  // peer's end of the selected path, never the packet socket's placeholder.
  // Both loopback families are candidates; either pair may be the one chosen.
  EXPECT_TRUE(i["hostIp"] == "127.0.0.1" || i["hostIp"] == "::1") << info.body;
  EXPECT_EQ(i["clientIp"], "203.0.113.7") << info.body;
  EXPECT_TRUE(i["hostGeo"].is_null() && i["clientGeo"].is_null()) << info.body;
  EXPECT_TRUE(i["rttMs"].is_number()) << info.body;
  EXPECT_EQ(echo.requests(), 1);
  EXPECT_EQ(b.call("/api/speedtest/info", json{{"transferId", "nope"}}).body, "no such session");

  // Disconnect ends the session; later requests no longer find it.
  EXPECT_EQ(b.call("/api/disconnect", json{{"transferId", bid}}).status, 200);
  ASSERT_TRUE(b.page->wait_for(event_of(bid, "disconnected")));
  for (const char* path : {"/api/pause", "/api/speedtest"}) {
    Reply gone = b.call(path, json{{"transferId", bid}});
    EXPECT_EQ(gone.status, 404) << path;
    EXPECT_EQ(gone.body, "no such client session") << path;
  }
  EXPECT_EQ(b.call("/api/download", json{{"transferId", bid}, {"indices", {0}}}).body, "no such client session");
  EXPECT_EQ(b.call("/api/disconnect", json{{"transferId", bid}}).status, 200);

  // A refused SAS ends the receiver with an error and writes nothing; the
  // host waits for the next receiver. (A new host session: the same host
  // certificate under the same code counts as confirmed for the life of the
  // joining daemon.)
  std::size_t a_from = a.page->frames().size(), b_from = b.page->frames().size();
  const std::string second = "JOINNETSECONDCODEABCDEFGH234567";
  const std::string hid2 = host(a, second);
  const std::string refused_dir = (area / "picked" / "refused").string();
  const std::string rid = b.join(second, refused_dir);
  confirm_both(a, b, a_from, b_from, false);
  auto failed = b.page->wait_for(event_of(rid, "error"), b_from);
  ASSERT_TRUE(failed);
  EXPECT_NE((*failed)["error"].get<std::string>().find("SAS"), std::string::npos) << failed->dump();
  EXPECT_FALSE(failed->contains("errorCode"));
  EXPECT_TRUE(tree_of(refused_dir).empty());
  std::size_t refused_at = 0;
  ASSERT_TRUE(a.page->wait_for(prompt_for("sending"), a_from, &refused_at));
  ASSERT_TRUE(a.page->wait_for(event_of(hid2, "connecting"), refused_at, nullptr, 60s));

  // A host that serves several receivers on one code takes its prompt down
  // the same way.
  a_from = a.page->frames().size();
  b_from = b.page->frames().size();
  const std::string third = "JOINNETFANOUTREFUSALCODEABCDEFGH234567";
  const std::string hid3 = host(a, third, json{{"allowFanout", true}});
  ASSERT_TRUE(a.page->wait_for(event_of(hid3, "hostingFanout"), a_from));
  const std::string fanout_refused = (area / "picked" / "refused-fanout").string();
  const std::string fid = b.join(third, fanout_refused);
  confirm_both(a, b, a_from, b_from, false);
  ASSERT_TRUE(b.page->wait_for(event_of(fid, "error"), b_from));
  EXPECT_TRUE(tree_of(fanout_refused).empty());
}

TEST(JoinNet, ALinkKilledMidFileReconnectsWithoutASecondPromptAndCompletes) {
  ZORVAD_PRIVATE_NETWORK();
  // A hub whose policy turns off lane re-dials and FEC, so that a lost lane
  // loses the link.
  Process::Options o;
  o.env["ZORVA_VERSION_POLICY"] = R"({"disabledCaps":["redial","fec"]})";
  auto hub = Process::spawn({zorva::test::program("zorva_signal").string(), "-addr", "127.0.0.1:0"}, o);
  auto banner = hub.wait_for_line("zorva-signal listening on ", 20s);
  std::smatch m;
  ASSERT_TRUE(banner && std::regex_search(*banner, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) << hub.output();
  const std::string hub_url = "ws://127.0.0.1:" + std::string(m[1]) + "/ws";

  TempDir area;
  Peer a, b;
  const fs::path src = area / "src";
  // Five chunks; the host's single lane drops once, at its third chunk.
  // (Were it to drop on every link, no link would live long enough to
  // deliver the chunks written before the drop.)
  write_file(src / "five.bin", zorva::test::random_bytes(5 * 4194304 - 100, 31));
  a.d.env()["ZORVA_STREAMS"] = "1";
  a.d.env()["ZORVA_TEST_KILL_SUBFLOW_AFTER"] = "3";
  a.d.env()["ZORVA_TEST_KILL_SUBFLOW_ONCE"] = "1";
  // One QUIC path: no direct-upgrade subflow takes over the lost lane.
  a.d.env()["ZORVA_QUIC_DIRECT_UPGRADE"] = "0";
  b.d.env()["ZORVA_QUIC_DIRECT_UPGRADE"] = "0";
  a.start({"--signal", hub_url, "--no-open"}, src, "paranoid");
  b.start({"--addr", "127.0.0.1:7778", "--signal", hub_url, "--no-open"}, area / "picked", "paranoid");
  if (HasFatalFailure()) return;
  const std::string code = "JOINNETKILLEDLINKCODEABCDEFGH2345";
  host(a, code);
  const std::string bid = b.join(code, (area / "picked").string());
  confirm_both(a, b, 0, 0, true);

  // Every new link sends its catalog again; the file is asked for once, on
  // the first, and the receive asks again by itself for what it still wants.
  std::size_t catalogs_seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (count_of(*b.page, event_of(bid, "fileReady")) == 0 && std::chrono::steady_clock::now() < deadline) {
    const std::size_t catalogs = count_of(*b.page, event_of(bid, "catalog"));
    if (catalogs > catalogs_seen) {
      if (catalogs_seen == 0) (void)b.call("/api/download", json{{"transferId", bid}, {"indices", {0}}});
      catalogs_seen = catalogs;
    }
    if (count_of(*b.page, event_of(bid, "error")) != 0) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(count_of(*b.page, event_of(bid, "fileReady")), 1u) << json(b.page->frames()).dump();
  // The last link's catalog may come in the same pause as the file's end.
  EXPECT_GE(count_of(*b.page, event_of(bid, "catalog")), 2u);
  EXPECT_GE(count_of(*b.page, [&](const json& f) { return event_of(bid, "connecting")(f) && f.value("reconnecting", false); }),
            1u);
  EXPECT_EQ(count_of(*b.page, prompt_for("receiving")), 1u);
  EXPECT_EQ(count_of(*a.page, prompt_for("sending")), 1u);
  EXPECT_EQ(zorva::test::bytes_differ(read_file(area / "picked" / "src" / "five.bin"), read_file(src / "five.bin")),
            "");
  // Both sides report each link's usage to the hub: the bytes each link
  // really moved. Together at least the file (the receiver's reports hold
  // every byte it got), and no more than the file once from each side (what
  // the receiver held already when the second link began is not reported
  // again; the host's chunks that were never acknowledged on the killed
  // link may be missing from its count).
  hub.drain(3s);
  const std::string log = hub.output();
  std::uint64_t reported = 0;
  const std::regex stats_re("\"event\":\"stats\"[^\\n]*\"bytes\":([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), stats_re); it != std::sregex_iterator(); ++it)
    reported += std::stoull((*it)[1]);
  EXPECT_GE(reported, 5u * 4194304 - 100) << log;
  EXPECT_LE(reported, 2u * (5 * 4194304 - 100)) << log;
}

// A receiving daemon told to end (SIGTERM, as a service stop or Ctrl-C
// sends it) in the middle of a file, before its journal was first written by
// the way (5 s into the file): it leaves the journal of every chunk it had
// verified beside the partial file, up to its last moment (the page's last
// count), and once started again it joins the host again and goes on from
// there, on either transport, into a folder on an ordinary disk or on FUSE
// (a bindfs folder, whose ioctls its daemon answers). Its host says at once
// that its receiver stopped and that it waits for it.
struct StopCase {
  const char* name;
  const char* transport;
  bool fuse;  // the receiving daemon's folder is on FUSE
};

class StoppedReceivingDaemon : public ::testing::TestWithParam<StopCase> {
 protected:
  // The receiving daemon's folder, on FUSE where the case asks (skipped
  // where the machine has none).
  fs::path receiving_folder(const TempDir& area) {
    if (!GetParam().fuse) return area / "picked";
    fuse_ = std::make_unique<zorva::test::FuseFolder>();
    if (!fuse_->ready()) return {};
    return fuse_->path() / "picked";
  }
  std::unique_ptr<zorva::test::FuseFolder> fuse_;  // let go after the test's daemons
};

TEST_P(StoppedReceivingDaemon, LeavesTheJournalOfWhatItHadAndGoesOnFromItWhenStartedAgain) {
  ZORVAD_PRIVATE_NETWORK();
  const std::string transport = GetParam().transport;
  TempDir area;
  const fs::path picked = receiving_folder(area);
  if (picked.empty()) GTEST_SKIP() << fuse_->why_not();
  Peer a, b;
  const fs::path src = area / "src";
  write_file(src / "big.bin", zorva::test::random_bytes(48u << 20, 41));
  a.start(kHostArgs, src, "");
  b.start(joiner_args(7778), picked, "");
  if (HasFatalFailure()) return;
  const std::string code = "JOINNETSTOPPEDRECEIVERCODEABCDEFG";
  // 4 MB/s: twelve 4 MiB chunks in about 13 s.
  const std::string aid = host(a, code, json{{"bandwidthMbps", 32}, {"transport", transport}});
  ASSERT_FALSE(aid.empty());
  const std::string bid = b.join(code, picked.string(), transport);
  ASSERT_FALSE(bid.empty());
  auto catalog = b.page->wait_for(event_of(bid, "catalog"), 0, nullptr, 90s);
  ASSERT_TRUE(catalog) << json(b.page->frames()).dump();
  ASSERT_EQ(b.call("/api/download", json{{"transferId", bid}, {"indices", all_indices(*catalog)}}).status, 200);
  const auto moving = [&](const json& f) { return f.value("transferId", "") == bid && f.value("doneChunks", 0) >= 2; };
  ASSERT_TRUE(b.page->wait_for(moving, 0, nullptr, 90s)) << json(b.page->frames()).dump();
  const std::size_t host_heard = a.page->frames().size();
  EXPECT_EQ(b.d.end_by(SIGTERM, 30s), std::optional<int>(128 + SIGTERM)) << b.d.output();
  // The host heard that its receiver stopped: its page says so while it
  // waits for it.
  const auto told = [&](const json& f) {
    return f.value("transferId", "") == aid && f.value("state", "") == "connecting" &&
           f.value("reasonKey", "") == "status.receiver_stopped" && f.value("reconnecting", false);
  };
  EXPECT_TRUE(a.page->wait_for(told, host_heard, nullptr, 10s)) << json(a.page->frames()).dump() << b.d.output();
  EXPECT_EQ(b.d.output().find("journal flush"), std::string::npos) << b.d.output();
  // The chunks its page last heard of.
  std::uint64_t verified = 0;
  for (const auto& f : b.page->frames())
    if (f.value("transferId", "") == bid) verified = std::max<std::uint64_t>(verified, f.value("doneChunks", 0));
  const fs::path partial = picked / "src" / "big.bin.zorva";
  const fs::path journal = picked / "src" / "big.bin.zorva-resume";
  ASSERT_LT(verified, 12u) << "the file was in before the daemon ended";
  ASSERT_TRUE(fs::exists(partial));
  ASSERT_TRUE(fs::exists(journal)) << "the daemon left no journal beside its partial file\n" << b.d.output();
  const auto sidecar = json::parse(read_file(journal), nullptr, false);
  ASSERT_TRUE(sidecar.is_object() && sidecar["haveBitmap"].is_string()) << read_file(journal);
  const auto bits = zorva::core::base64_decode(sidecar["haveBitmap"].get<std::string>());
  ASSERT_TRUE(bits);
  std::uint64_t held = 0;
  for (const auto byte : *bits) held += static_cast<std::uint64_t>(__builtin_popcount(byte));
  EXPECT_GE(held, verified);

  // Both daemons started again, the host hosting the same code once more:
  // the file goes on from the chunks the journal holds.
  EXPECT_EQ(a.d.end_by(SIGTERM, 30s), std::optional<int>(128 + SIGTERM)) << a.d.output();
  a.start(kHostArgs, src, "");
  b.start(joiner_args(7778), picked, "");
  if (HasFatalFailure()) return;
  ASSERT_FALSE(host(a, code, json{{"transport", transport}}).empty());
  const std::string rid = b.join(code, picked.string(), transport);
  ASSERT_FALSE(rid.empty());
  auto listed = b.page->wait_for(event_of(rid, "catalog"), 0, nullptr, 90s);
  ASSERT_TRUE(listed) << json(b.page->frames()).dump();
  ASSERT_EQ(b.call("/api/download", json{{"transferId", rid}, {"indices", all_indices(*listed)}}).status, 200);
  EXPECT_EQ(b.d.wait_for_line("[receiver] resuming big.bin: ", 60s),
            "[receiver] resuming big.bin: " + std::to_string(held) + "/12 chunks already present")
      << b.d.output();
  ASSERT_TRUE(b.page->wait_for(event_of(rid, "fileReady"), 0, nullptr, 90s)) << json(b.page->frames()).dump();
  EXPECT_EQ(zorva::test::bytes_differ(read_file(picked / "src" / "big.bin"), read_file(src / "big.bin")), "");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(journal));
}

// The same stop heard by a `zorva send` host: the daemon's link closes
// saying that the receiver stopped, and the sender ends within seconds
// saying so, without waiting for it to come back.
TEST_P(StoppedReceivingDaemon, ItsSenderHearsItAtOnce) {
  ZORVAD_PRIVATE_NETWORK();
  const std::string transport = GetParam().transport;
  TempDir area, sender_root;
  const fs::path picked = receiving_folder(area);
  if (picked.empty()) GTEST_SKIP() << fuse_->why_not();
  Peer hub, b;
  const fs::path src = area / "src";
  write_file(src / "big.bin", zorva::test::random_bytes(48u << 20, 43));
  hub.start(kHostArgs, area / "unused", "");
  b.start(joiner_args(7778), picked, "");
  if (HasFatalFailure()) return;
  const std::string code = "JOINNETSTOPPEDRECEIVERTOSENDERCODE";
  Process::Options o;
  o.env = b.d.env();
  o.env["ZORVA_CONFIG_ROOT"] = sender_root.path().string();
  o.env["HOME"] = sender_root.path().string();
  o.env["ZORVA_RELAY_TCP"] = "127.0.0.1:8443";
  // 4 MB/s: twelve 4 MiB chunks in about 13 s.
  Process sender = Process::spawn({zorva::test::program("zorva").string(), "send", (src / "big.bin").string(),
                                   "--no-usage-stats", "--signal", "ws://127.0.0.1:8080/ws", "--code", code, "--wait",
                                   "60", "--yes", "--transport", transport, "--bandwidth", "32"},
                                  o);
  ASSERT_TRUE(sender.wait_for_line("offering 1 file(s)", 60s)) << sender.output();
  const std::string bid = b.join(code, picked.string(), transport);
  ASSERT_FALSE(bid.empty());
  auto catalog = b.page->wait_for(event_of(bid, "catalog"), 0, nullptr, 90s);
  ASSERT_TRUE(catalog) << json(b.page->frames()).dump() << sender.output();
  ASSERT_EQ(b.call("/api/download", json{{"transferId", bid}, {"indices", all_indices(*catalog)}}).status, 200);
  const auto moving = [&](const json& f) { return f.value("transferId", "") == bid && f.value("doneChunks", 0) >= 1; };
  ASSERT_TRUE(b.page->wait_for(moving, 0, nullptr, 90s)) << json(b.page->frames()).dump() << sender.output();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(b.d.end_by(SIGTERM, 30s), std::optional<int>(128 + SIGTERM)) << b.d.output();
  const auto status = sender.wait(60s);
  const auto took = std::chrono::steady_clock::now() - stopped;
  sender.drain(2s);
  EXPECT_EQ(status, std::optional<int>(1)) << sender.output();
  EXPECT_NE(sender.output().find("zorva: error: incomplete transfer: the receiver stopped receiving before every file "
                                 "arrived (its program was stopped)"),
            std::string::npos)
      << sender.output();
  EXPECT_EQ(sender.output().find("reconnecting (attempt 2)"), std::string::npos) << sender.output();
  EXPECT_LT(took, 10s) << sender.output();
}

INSTANTIATE_TEST_SUITE_P(JoinNet, StoppedReceivingDaemon,
                         ::testing::Values(StopCase{"quic", "quic", false}, StopCase{"https", "https", false},
                                           StopCase{"quic_fuse", "quic", true},
                                           StopCase{"https_fuse", "https", true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// The user's own files beside a receive, whose names end like a partial
// file or a journal, in the offer's folder and in a folder of it the offer
// does not have, and at the names of the partial file and journal of an
// incoming file, stay byte for byte when the receive ends, on either
// transport; each incoming file arrives whole, beside those at its side
// names under the next numbered name.
class UsersFilesBesideAJoin : public ::testing::TestWithParam<std::string> {};

TEST_P(UsersFilesBesideAJoin, StayAsTheyAreWhenTheReceiveEnds) {
  ZORVAD_PRIVATE_NETWORK();
  const std::string transport = GetParam();
  TempDir area;
  Peer a, b;
  const fs::path src = area / "set";
  write_file(src / "g2.bin", zorva::test::random_bytes(300000, 51));
  write_file(src / "g3.txt", "g3");
  const std::vector<std::string> mine{"notes.zorva", "report.zorva-resume", "draft.zorva-resume.tmp",
                                      "mine/deep/old.zorva", "g2.bin.zorva", "g3.txt.zorva-resume"};
  for (const auto& m : mine) write_file(area / "picked" / "set" / m, "the user's own " + m);
  a.start(kHostArgs, src, "");
  b.start(joiner_args(7778), area / "picked", "");
  if (HasFatalFailure()) return;
  const std::string code = "JOINNETUSERSOWNFILESCODEABCDEFGH";
  ASSERT_FALSE(host(a, code, json{{"transport", transport}}).empty());
  const std::string bid = b.join(code, (area / "picked").string(), transport);
  ASSERT_FALSE(bid.empty());
  auto catalog = b.page->wait_for(event_of(bid, "catalog"), 0, nullptr, 90s);
  ASSERT_TRUE(catalog) << json(b.page->frames()).dump();
  ASSERT_EQ(b.call("/api/download", json{{"transferId", bid}, {"indices", all_indices(*catalog)}}).status, 200);
  for (int i = 0; i < 900 && count_of(*b.page, event_of(bid, "fileReady")) < 2; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(count_of(*b.page, event_of(bid, "fileReady")), 2u) << json(b.page->frames()).dump();
  // The page leaves: the receive ends well, and its end looks at what
  // earlier receives left.
  EXPECT_EQ(b.call("/api/disconnect", json{{"transferId", bid}}).status, 200);
  ASSERT_TRUE(b.page->wait_for(event_of(bid, "disconnected"), 0, nullptr, 60s)) << json(b.page->frames()).dump();
  auto got = tree_of(area / "picked");
  EXPECT_TRUE(got["set/g2 (1).bin"] == read_file(src / "g2.bin"));
  EXPECT_EQ(got["set/g3 (1).txt"], "g3");
  got.erase("set/g2 (1).bin");
  std::map<std::string, std::string> want{{"set/g3 (1).txt", "g3"}};
  for (const auto& m : mine) want["set/" + m] = "the user's own " + m;
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(JoinNet, UsersFilesBesideAJoin, ::testing::Values("quic", "https"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(JoinNet, OneFanoutCodeServesTwoJoinedDaemonsAtOnce) {
  ZORVAD_PRIVATE_NETWORK();
  TempDir area;
  Peer a, b, c;
  const fs::path src = area / "src";
  write_file(src / "shared.bin", zorva::test::random_bytes(9 * 1048576 + 1, 41));
  a.start(kHostArgs, src, "");
  b.start(joiner_args(7778), area / "b", "");
  c.start(joiner_args(7779), area / "c", "");
  if (HasFatalFailure()) return;
  const std::string code = "JOINNETFANOUTCODEABCDEFGH234567";
  const std::string hid = host(a, code, json{{"allowFanout", true}});
  ASSERT_TRUE(a.page->wait_for(event_of(hid, "hostingFanout")));
  const std::string bid = b.join(code, (area / "b").string());
  const std::string cid = c.join(code, (area / "c").string());
  for (auto [p, id] : {std::pair<Peer*, std::string>{&b, bid}, std::pair<Peer*, std::string>{&c, cid}}) {
    auto catalog = p->page->wait_for(event_of(id, "catalog"), 0, nullptr, 90s);
    ASSERT_TRUE(catalog) << json(p->page->frames()).dump();
    ASSERT_EQ(p->call("/api/download", json{{"transferId", id}, {"indices", {0}}}).status, 200);
  }
  auto both = a.page->wait_for(
      [&](const json& f) { return event_of(hid, "hostingFanout")(f) && f.contains("receivers") && f["receivers"].size() == 2; },
      0, nullptr, 90s);
  ASSERT_TRUE(both) << json(a.page->frames()).dump();
  std::set<std::string> sas;
  for (const auto& r : (*both)["receivers"]) {
    EXPECT_TRUE(std::regex_match(r["tag"].get<std::string>(), std::regex("[0-9a-f]{32}"))) << r.dump();
    sas.insert(r["sas"].get<std::string>());
  }
  EXPECT_EQ(sas.size(), 2u);
  for (auto [p, id, dir] : {std::tuple<Peer*, std::string, fs::path>{&b, bid, area / "b"},
                            std::tuple<Peer*, std::string, fs::path>{&c, cid, area / "c"}}) {
    ASSERT_TRUE(p->page->wait_for(event_of(id, "fileReady"), 0, nullptr, 90s));
    EXPECT_EQ(zorva::test::bytes_differ(read_file(dir / "src" / "shared.bin"), read_file(src / "shared.bin")), "");
  }

  // The peer speed test on a live link: a result.
  EXPECT_EQ(b.call("/api/speedtest", json{{"transferId", bid}}).status, 200);
  auto result = b.page->wait_for(event_of(bid, "speedtestResult"), 0, nullptr, 120s);
  ASSERT_TRUE(result) << json(b.page->frames()).dump();
  EXPECT_GT((*result)["bytesPerSec"].get<double>(), 0);
  EXPECT_EQ(b.call("/api/speedtest/cancel", json{{"transferId", bid}}).status, 200);
  // A joined side has no host-started test.
  Reply host_started = b.call("/api/host/speedtest", json{{"transferId", bid}});
  EXPECT_EQ(host_started.status, 409);
  EXPECT_EQ(json::parse(host_started.body)["errorKey"], "speedtest.peer_old");
  Reply info = b.call("/api/speedtest/info", json{{"transferId", bid}});
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_TRUE(json::parse(info.body)["rttMs"].is_number()) << info.body;
}

// A picked folder whose new destination cannot be made (a file stands in
// its way): the join ends with the failure of this machine's folder, and
// never with an update advice, whatever words the folder's names hold.
TEST(JoinNet, ADestinationThatCannotBeMadeEndsWithoutAnUpdateAdvice) {
  ZORVAD_PRIVATE_NETWORK();
  TempDir area;
  Peer b;
  b.start(kHostArgs, area / "picked", "");
  if (HasFatalFailure()) return;
  for (const std::string name : {"plain", "version_mismatch", "upgradeRequired", "quic-notes"}) {
    SCOPED_TRACE(name);
    write_file(area / "picked" / name, "in the way");
    const std::string out = (area / "picked" / name / "sub").string();
    const std::string id = b.join("JOINNETNOFOLDERCODEABCDEFGH234567", out);
    auto ended = b.page->wait_for(event_of(id, "error"), 0, nullptr, 30s);
    ASSERT_TRUE(ended) << json(b.page->frames()).dump();
    EXPECT_EQ((*ended)["error"], "create " + out + ": Not a directory") << ended->dump();
    EXPECT_FALSE(ended->contains("errorCode")) << ended->dump();
    EXPECT_FALSE(ended->contains("reasonKey")) << ended->dump();
  }
}

// A forced TURN relay ("TURN relay only") with no TURN server to relay
// through, on both daemons: a direct path is there, and neither takes it.
// Each side's page is told why in its own words (the catalogue key and the
// refused URL, with no update advice whatever the URL reads), hosting ends
// instead of trying again, and nothing is asked or sent; a host of many
// receivers ends the same way once the first comes. LAN mode with the relay
// forced is refused the same way, and so is the HTTPS transport, which no
// TURN relay carries.
namespace {

struct NoTurn {
  const char* name;
  std::optional<std::string> turn_url;  // ZORVA_TURN_URL of both daemons
  const char* key;
  json values;
  const char* said = "no TURN server is usable for the forced TURN relay: ";  // the start of the error
  const char* transport = "auto";                                            // of the host and the join
};

void PrintTo(const NoTurn& c, std::ostream* os) { *os << c.name; }

class ForcedTurnNet : public ::testing::TestWithParam<NoTurn> {};

}  // namespace

TEST_P(ForcedTurnNet, BothSidesEndSayingSoInThePagesWords) {
  const NoTurn& c = GetParam();
  ZORVAD_PRIVATE_NETWORK();
  TempDir area;
  Peer a, b;
  const fs::path src = area / "src";
  write_file(src / "note.txt", "note");
  if (c.turn_url) a.d.env()["ZORVA_TURN_URL"] = b.d.env()["ZORVA_TURN_URL"] = *c.turn_url;
  a.start(kHostArgs, src, "");
  b.start(joiner_args(7778), area / "picked", "");
  if (HasFatalFailure()) return;
  const std::string code = "JOINNETFORCEDTURNCODEABCDEFGH2345";
  const std::string hid = host(a, code, json{{"forceTurn", true}, {"transport", c.transport}});
  Reply joined = b.call("/api/join", json{{"code", code}, {"outDir", (area / "picked").string()},
                                          {"transport", c.transport}, {"forceTurn", true}});
  ASSERT_EQ(joined.status, 200) << joined.body;
  const std::string bid = json::parse(joined.body)["transferId"].get<std::string>();
  std::size_t host_at = 0;
  for (auto [p, id, at] : {std::tuple<Peer*, std::string, std::size_t*>{&a, hid, &host_at},
                           std::tuple<Peer*, std::string, std::size_t*>{&b, bid, nullptr}}) {
    auto ended = p->page->wait_for(event_of(id, "error"), 0, at, 60s);
    ASSERT_TRUE(ended) << json(p->page->frames()).dump();
    EXPECT_EQ((*ended)["errorKey"], c.key) << ended->dump();
    if (c.values.is_null())
      EXPECT_FALSE(ended->contains("errorValues")) << ended->dump();
    else
      EXPECT_EQ((*ended)["errorValues"], c.values) << ended->dump();
    EXPECT_TRUE((*ended)["error"].get<std::string>().starts_with(c.said)) << ended->dump();
    EXPECT_FALSE(ended->contains("errorCode")) << ended->dump();
  }
  // Hosting has ended: no later cycle connects again (the first retry would
  // come after a second).
  std::this_thread::sleep_for(2500ms);
  for (auto [p, id] : {std::pair<Peer*, std::string>{&a, hid}, std::pair<Peer*, std::string>{&b, bid}}) {
    for (const char* state : {"hosting", "connected", "catalog", "sasConfirm"})
      EXPECT_EQ(count_of(*p->page, event_of(id, state)), 0u) << state << ": " << json(p->page->frames()).dump();
  }
  // The refusal is the host's last event: a page that connects later is
  // told why too.
  EXPECT_FALSE(a.page->wait_for([&](const json& f) { return f.value("transferId", "") == hid; }, host_at + 1, nullptr, 0s))
      << json(a.page->frames()).dump();
  EXPECT_TRUE(fs::is_empty(area / "picked"));

  // LAN mode connects straight to the peer: refused before anything.
  Reply lan = b.call("/api/join", json{{"code", code}, {"outDir", (area / "picked").string()}, {"lan", true},
                                       {"forceTurn", true}});
  ASSERT_EQ(lan.status, 200) << lan.body;
  const std::string lid = json::parse(lan.body)["transferId"].get<std::string>();
  auto refused = b.page->wait_for(event_of(lid, "error"), 0, nullptr, 30s);
  ASSERT_TRUE(refused) << json(b.page->frames()).dump();
  EXPECT_EQ((*refused)["errorKey"], "status.turn_lan") << refused->dump();

  // A host of many receivers: the first receiver's route (one that does not
  // force the relay itself, so that it comes) is refused for good, and
  // hosting ends saying why instead of waiting for more.
  const std::string many = "JOINNETFORCEDTURNFANOUTCODEABCDEFGH2345";
  const std::size_t from = a.page->frames().size();
  const std::string fid = host(a, many, json{{"forceTurn", true}, {"allowFanout", true}, {"transport", c.transport}});
  ASSERT_TRUE(a.page->wait_for(event_of(fid, "hostingFanout"), from, nullptr, 30s)) << json(a.page->frames()).dump();
  Reply fan = b.call("/api/join", json{{"code", many}, {"outDir", (area / "picked").string()},
                                       {"transport", c.transport}});
  ASSERT_EQ(fan.status, 200) << fan.body;
  std::size_t fan_at = 0;
  auto fan_ended = a.page->wait_for(event_of(fid, "error"), from, &fan_at, 60s);
  ASSERT_TRUE(fan_ended) << json(a.page->frames()).dump();
  EXPECT_EQ((*fan_ended)["errorKey"], c.key) << fan_ended->dump();
  EXPECT_TRUE((*fan_ended)["error"].get<std::string>().starts_with(c.said)) << fan_ended->dump();
  EXPECT_FALSE(fan_ended->contains("errorCode")) << fan_ended->dump();
  // Its last event: a page that connects later is told why too.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(a.page->wait_for([&](const json& f) { return f.value("transferId", "") == fid; }, fan_at + 1, nullptr, 0s))
      << json(a.page->frames()).dump();
  EXPECT_TRUE(fs::is_empty(area / "picked"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForcedTurnNet,
    ::testing::Values(NoTurn{"no_turn_server", std::nullopt, "status.turn_none", json()},
                      NoTurn{"refused_turn_url", "turn:127.0.0.1:92038?transport=udp", "status.turn_refused",
                             json{{"urls", "turn:127.0.0.1:92038?transport=udp"}}},
                      // A refused URL whose host name reads like a version
                      // mismatch (refused for its port, before any look-up).
                      NoTurn{"worded_turn_url", "turn:version_mismatch.quic.test:92038?transport=udp",
                             "status.turn_refused", json{{"urls", "turn:version_mismatch.quic.test:92038?transport=udp"}}},
                      NoTurn{"https", std::nullopt, "status.turn_https", json(),
                             "route policy 'TURN relay only' has no path on the HTTPS (TCP) transport", "https"}),
    [](const ::testing::TestParamInfo<NoTurn>& info) { return std::string(info.param.name); });
