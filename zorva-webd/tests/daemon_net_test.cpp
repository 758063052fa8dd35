// The real zorvad, each test in a network namespace of its own: its start-up
// lines, the local security of its interface through curl, the picker seam,
// the settings, a locked profile, and transfers through the embedded server.
#include "daemon_fixture.hpp"

#include <zorva/core/keychain.hpp>
#include <zorva/core/stored_sign_in.hpp>
#include <zorva/core/user_dirs.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>

namespace zorva::webd::testing {
namespace {

using nlohmann::json;
using zorva::test::read_file;
using zorva::test::write_file;

const std::vector<std::string> kSecurityHeaders = {"x-frame-options", "content-security-policy",
                                                   "x-content-type-options", "referrer-policy"};

// Callers pass `what` as the label of the case, so a failure inside a loop tells which request it
// was. The policy is compared on its first 20 characters only, the exact length of "default-src
// 'self'; ", so the directives after it may change without breaking these tests.
void expect_security_headers(const Reply& r, const std::string& what) {
  EXPECT_EQ(r.header("x-frame-options"), "DENY") << what;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << what;
  EXPECT_EQ(r.header("content-security-policy").substr(0, 20), "default-src 'self'; ") << what;
}


TEST(DaemonNet, EmbeddedSignalAsANewUserStartsIt) {
  ZORVAD_PRIVATE_NETWORK();
  Daemon d;
  std::string error;
  ASSERT_TRUE(d.start({"--embed-signal", "--no-open"}, error)) << error;
  const std::string out = d.output();
  // Each text is searched for on its own, so other output may stand between them. The ones that
  // end in a newline also pin the end of their line; the web UI line stops at the opening bracket,
  // and what follows there is left unchecked.
  for (const std::string& line :
       {std::string("embedded signaling on ws://127.0.0.1:8080/ws (relay enabled)\n"),
        std::string("zorva-signal: TCP rendezvous relay listening on 127.0.0.1:8443\n"),
        std::string("zorva-signal: limits — max_conns=10000 max_conns_per_ip=64 control=16/s(burst 32)\n"),
        std::string("zorva web UI on http://127.0.0.1:7777/  ("),
        "zorvad: local access token in " + (d.config_root() / "webd-token").string() + "\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // regex_match has to fit the whole string, so a token with a trailing newline or a capital hex
  // digit would fail here.
  EXPECT_TRUE(std::regex_match(d.token(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(d.entry_url(), "http://127.0.0.1:7777/?token=" + d.token());
  // The file holds the token and nothing else, not even a line end, so a reader can use its bytes
  // as they are.
  EXPECT_EQ(read_file(d.config_root() / "webd-token"), d.token());
  struct stat st {};
  ASSERT_EQ(::stat((d.config_root() / "webd-token").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. What remains must be read and
  // write for the owner alone, since whoever reads this token can open the interface.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(json::parse(d.get("/api/defaults").body)["signalUrl"], "ws://127.0.0.1:8080/ws");

  // zorva send and zorva recv meet through it, on their default signalling address.
  TempDir files, out_dir, sender_root, receiver_root;
  write_file(files / "hello.bin", zorva::test::random_bytes(300000, 7));
  const std::string code = "EMBEDDEDSIGNALTESTCODEABCDEF2345";
  // Starts one command line run without waiting for it, so that both sides can run at once. Each
  // side gets its own config root and HOME, which keeps it away from the daemon's files and from
  // the other side's. The relay variable names the address from the start-up line above, and no
  // signalling address is passed, since the default one is under test.
  auto zorva_run = [&](const fs::path& root, std::vector<std::string> args) {
    std::vector<std::string> argv{zorva::test::program("zorva").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--no-usage-stats", "--code", code, "--wait", "45", "--yes"});
    Process::Options o;
    o.env = d.env();
    o.env["ZORVA_CONFIG_ROOT"] = root.string();
    o.env["HOME"] = root.string();
    o.env["ZORVA_RELAY_TCP"] = "127.0.0.1:8443";
    return Process::spawn(argv, o);
  };
  auto sender = zorva_run(sender_root.path(), {"send", (files / "hello.bin").string()});
  auto receiver = zorva_run(receiver_root.path(), {"recv", "--out", out_dir.path().string()});
  // The receiver is awaited first and with the longer limit, as its end covers the whole transfer.
  // After that the sender has little left to do, so 30 seconds are enough.
  auto rs = receiver.wait(120s);
  auto ss = sender.wait(30s);
  receiver.drain(2s);
  sender.drain(2s);
  EXPECT_EQ(rs, std::optional<int>(0)) << receiver.output();
  EXPECT_EQ(ss, std::optional<int>(0)) << sender.output();
  // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would print both 300000-byte
  // contents on a failure.
  EXPECT_TRUE(read_file(out_dir / "hello.bin") == read_file(files / "hello.bin"));

  // A second daemon on the same address tells the user and ends with 0.
  auto second = d.run({"--no-open"});
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out.find("zorvad: already running at http://127.0.0.1:7777/\n"), std::string::npos) << second.out;
  // The second start must leave the token file alone. The first daemon still answers to its own
  // token, so a new one in the file would not open it.
  EXPECT_EQ(read_file(d.config_root() / "webd-token"), d.token());

  // The embedded server trusts no forwarding headers, so its per-address
  // connection cap holds: the 65th connection from one address is closed.
  std::vector<int> conns;
  // The limit printed at start is 64 per address: rounds 0 to 63 fill it and round 64 is one too
  // many. The descriptors stay open in `conns`, because a closed connection would free its place.
  for (int i = 0; i < 65; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This succeeds for the 65th connection as well, since the kernel completes the TCP handshake
    // before the server sees the connection. The refusal shows only later, when reading.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    conns.push_back(fd);
  }
  // recv gives 0 when the peer has closed the connection in order, and -1 when the three seconds
  // pass without data. A connection the server still holds therefore counts as not closed, and
  // finding that out takes the full three seconds.
  auto closed_soon = [](int fd) {
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
  };
  EXPECT_TRUE(closed_soon(conns.back()));
  // The oldest connection must survive: the cap turns away the newcomer and does not push out one
  // already accepted.
  EXPECT_FALSE(closed_soon(conns.front()));
  for (int fd : conns) ::close(fd);
}

// When the embedded server's serving loop fails (its listening socket
// destroyed from outside with `ss -K`), that server is over, and the daemon
// goes on serving its page without a word about it.
TEST(DaemonNet, TheEmbeddedServerFailingLeavesThePageServed) {
  ZORVAD_PRIVATE_NETWORK();
  Daemon d;
  std::string error;
  ASSERT_TRUE(d.start({"--embed-signal", "--no-open"}, error)) << error;
  // Tells whether something listens on the port, by a connection that is closed again at once. The
  // result is stored before the close, so it stays that of the connect.
  auto connects = [](std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  // Shows that the port was open before the kill. Without it, the refused connection further down
  // could also mean that the server never started.
  ASSERT_TRUE(connects(8080));
  // The error stream is merged into the output, so that the assertion below can show why ss
  // failed, for example for lack of rights to destroy sockets.
  const auto killed = zorva::test::run_command("ss -K -t state listening 'sport = :8080' 2>&1");
  ASSERT_EQ(killed.status, 0) << killed.out;
  // A fixed pause, because the daemon is expected to print nothing about the failure and so there
  // is no line to wait for.
  std::this_thread::sleep_for(1500ms);
  const Reply r = d.get("/api/defaults");
  EXPECT_EQ(r.status, 200) << d.output();
  // The default address still names the embedded server, although nothing accepts connections
  // there any more.
  EXPECT_EQ(json::parse(r.body, nullptr, false)["signalUrl"], "ws://127.0.0.1:8080/ws");
  EXPECT_FALSE(connects(8080));
  EXPECT_TRUE(connects(8443)) << "the TCP relay is a task of its own";
  EXPECT_EQ(d.output().find("server error"), std::string::npos) << d.output();
}

TEST(DaemonNet, TheInterfaceAnswersOnlyItsOwnPageWithTheToken) {
  ZORVAD_PRIVATE_NETWORK();
  Daemon d;
  std::string error;
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;

  // `body_start` is compared as a prefix, so an empty one accepts any body. `with_token` decides
  // whether the request carries the local token; most rows send it, to show that a valid token
  // does not get past the other checks.
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string path;
    bool with_token;
    int status;
    std::string body_start;
  } cases[] = {
      {"foreign Host", {"-H", "Host: evil.example:7777"}, "/", true, 403,
       "cross-origin or non-loopback request rejected"},
      {"foreign Origin", {"-H", "Origin: https://evil.example"}, "/api/settings", true, 403,
       "cross-origin or non-loopback request rejected"},
      {"Origin null", {"-H", "Origin: null"}, "/api/settings", true, 403, "cross-origin or non-loopback request rejected"},
      {"no token", {}, "/api/settings", false, 401, "<!doctype html><meta charset=\"utf-8\"><title>zorva</title>"},
      {"no token, no route", {}, "/nowhere", false, 401, "<!doctype html>"},
      {"no route", {}, "/nowhere", true, 404, ""},
      {"wrong method", {"-X", "PUT"}, "/api/settings", true, 405, ""},
      {"no CSRF", {"-X", "POST", "-H", "content-type: application/json", "--data-binary", "{}"}, "/api/settings", true,
       403, "missing or invalid CSRF token"},
      {"the page", {}, "/", true, 200, "<!doctype html>"},
  };
  for (const auto& c : cases) {
    // The row with neither token nor route expects 401 and not 404: the token is judged before the
    // route, so a caller without it cannot find out which paths exist.
    Reply r = c.with_token ? d.get(c.path, c.args) : curl(c.args, d.url(c.path));
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body.substr(0, c.body_start.size()), c.body_start) << c.what;
    // Checked for every row, so the refusals have to carry the headers just as the page does.
    expect_security_headers(r, c.what);
  }
  EXPECT_EQ(d.get("/api/settings", {"-X", "PUT"}).header("allow"), "GET,HEAD,POST");
  // Without a token the answer names the token file, which tells the local user where to find what
  // is missing.
  EXPECT_NE(curl({}, d.url("/")).body.find((d.config_root() / "webd-token").string()), std::string::npos);

  // The entry URL turns the token into the cookie, which then opens the page.
  Reply entry = curl({}, d.entry_url());
  // The redirect leads to "/" without the query, so the token does not stay in the address of the
  // page. HttpOnly then keeps the cookie from page scripts, and SameSite=Strict keeps it off
  // requests that other sites cause.
  EXPECT_EQ(entry.status, 303);
  EXPECT_EQ(entry.header("location"), "/");
  EXPECT_EQ(entry.header("set-cookie"), "zorva_local=" + d.token() + "; Path=/; SameSite=Strict; HttpOnly");
  expect_security_headers(entry, "redirect");
  // The right token with one character more is refused, so a matching beginning is not enough.
  EXPECT_EQ(curl({}, d.url("/?token=" + d.token() + "x")).status, 401);
  Reply page = curl({"-H", "Cookie: zorva_local=" + d.token()}, d.url("/"));
  EXPECT_EQ(page.status, 200);
  const std::string csrf = csrf_of(d);
  // The page has to carry the same CSRF token that csrf_of returns, as the page's own requests
  // depend on it.
  EXPECT_NE(page.body.find("<meta name=\"zorva-csrf\" content=\"" + csrf + "\">"), std::string::npos);
  Reply head = curl({"-I", "-H", "Cookie: zorva_local=" + d.token()}, d.url("/zorva-icon.png"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "image/png");
  EXPECT_EQ(head.body, "");

  // A settings patch round-trips; refused patches carry their texts.
  Reply saved = post(d, "/api/settings", R"({"theme":"light","gen_words":true})", csrf);
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The reply to the patch is the complete settings document, equal to what a later GET returns.
  // It also serves as the baseline at the end of this test, where it proves that no refused patch
  // changed anything.
  EXPECT_EQ(json::parse(d.get("/api/settings").body), json::parse(saved.body));
  EXPECT_EQ(json::parse(saved.body)["theme"], "light");
  struct Refusal {
    std::string body;
    int status;
    std::string text;
  } refusals[] = {
      {"[true]", 400, "the settings patch must be a JSON object"},
      {R"({"relay":"yes"})", 400, "settings: invalid type: string \"yes\", expected a boolean"},
      {R"({"out_dir":"/tmp"})", 400, "refusing to save into a folder not chosen via the file picker: /tmp"},
      {"{", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& r : refusals) {
    Reply got = post(d, "/api/settings", r.body, csrf);
    EXPECT_EQ(got.status, r.status) << r.body;
    // Only the beginning is compared, because the last row's text ends in a colon and the parser's
    // own detail follows it.
    EXPECT_EQ(got.body.substr(0, r.text.size()), r.text) << r.body;
  }
  // A server address no dial could use: its text, and its catalogue form
  // naming the port (when that is what is wrong) and the server in use.
  const std::string in_use = json::parse(d.get("/api/defaults").body)["signalUrl"];
  struct Address {
    std::string body;
    json want;
  } addresses[] = {
      {R"({"signal":"ws://127.0.0.1:86537/ws"})",
       {{"message", "settings: signal address refused: signal dial: bad url: port 86537 is not a number from 1 to 65535"},
        {"errorKey", "settings.signal_port_invalid"},
        {"errorValues", {{"port", "86537"}, {"url", in_use}}}}},
      {R"({"signal":"ws://127.0.0.1:22999:22001/ws"})",
       {{"message",
         "settings: signal address refused: signal dial: bad url: port 22999:22001 is not a number from 1 to 65535"},
        {"errorKey", "settings.signal_port_invalid"},
        {"errorValues", {{"port", "22999:22001"}, {"url", in_use}}}}},
      {R"({"signal":"http://127.0.0.1:8080/ws"})",
       {{"errorKey", "settings.signal_url_invalid"}, {"errorValues", {{"url", in_use}}}}},
      // A colon without a port (a dial would take 80) and port 0.
      {R"({"signal":"ws://127.0.0.1:/ws"})",
       {{"message", "settings: signal address refused: signal dial: bad url: the port is not a number from 1 to 65535"},
        {"errorKey", "settings.signal_url_invalid"},
        {"errorValues", {{"url", in_use}}}}},
      {R"({"signal":"ws://127.0.0.1:0/ws"})",
       {{"message", "settings: signal address refused: signal dial: bad url: port 0 is not a number from 1 to 65535"},
        {"errorKey", "settings.signal_port_invalid"},
        {"errorValues", {{"port", "0"}, {"url", in_use}}}}},
      // A second "@": the port check and the dial would read two servers.
      {R"({"signal":"ws://a@127.0.0.1:26501@b:26502/ws"})",
       {{"message",
         "settings: signal address refused: signal dial: bad url: the address holds more than one \"@\" before its "
         "host (write an \"@\" of a user name or password as %40)"},
        {"errorKey", "settings.signal_url_invalid"},
        {"errorValues", {{"url", in_use}}}}},
  };
  for (const auto& a : addresses) {
    Reply got = post(d, "/api/settings", a.body, csrf);
    EXPECT_EQ(got.status, 400) << a.body;
    json body = json::parse(got.body, nullptr, false);
    // A row without a message leaves that text open: the field is taken out of the reply, and the
    // rest must still match exactly.
    if (!a.want.contains("message")) body.erase("message");
    EXPECT_EQ(body, a.want) << got.body;
  }
  EXPECT_EQ(json::parse(d.get("/api/settings").body), json::parse(saved.body));
}

TEST(DaemonNet, PicksThroughTheSeamFillTheAllowLists) {
  ZORVAD_PRIVATE_NETWORK();
  Daemon d;
  TempDir area;
  const fs::path folder = area / "chosen";
  fs::create_directories(folder);
  write_file(area / "a.txt", "abc");
  // Two marker files link the script and the test. The script creates `started` once its dialog
  // counts as open and then polls for `release`, which the test writes when it has seen the second
  // pick refused.
  const fs::path started = area / "started", release = area / "release";
  // "folders" waits for the test, so that a second pick meets an open dialog.
  const auto seam = script(area.path(), "pick",
                           "if [ \"$1\" = folders ]; then : > '" + started.string() + "'; while [ ! -e '" +
                               release.string() + "' ]; do sleep 0.05; done; echo '" + folder.string() +
                               "'; else echo '" + (area / "a.txt").string() + "'; echo '" +
                               (area / "gone").string() + "'; fi\n");
  d.env()["ZORVA_PICKER_CMD"] = seam.string();
  std::string error;
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
  const std::string csrf = csrf_of(d);

  Reply files = post(d, "/api/pick", R"({"kind":"files"})", csrf);
  ASSERT_EQ(files.status, 200) << files.body;
  // The script prints two paths, but "gone" was never created. The reply lists only a.txt, with
  // size 3 for its content "abc".
  EXPECT_EQ(json::parse(files.body),
            json::parse(R"({"items":[{"path":")" + (area / "a.txt").string() +
                        R"(","name":"a.txt","size":3,"isDir":false}]})"));
  // A file is no destination.
  EXPECT_EQ(post(d, "/api/settings", R"({"out_dir":")" + (area / "a.txt").string() + "\"}", csrf).status, 400);

  // The request is put together by hand and run as a process of its own, because this pick does
  // not answer until the dialog ends and the test has to go on meanwhile.
  std::vector<std::string> args{"-X", "POST", "-H", "content-type: application/json", "-H", "x-zorva-csrf: " + csrf,
                                "-H", "x-zorva-token: " + d.token(), "--data-binary", R"({"kind":"folders"})"};
  args.insert(args.begin(), {"curl", "-s", "--max-time", "30"});
  args.push_back(d.url("/api/pick"));
  auto first = Process::spawn(args);
  // Waits at most 400 times 25 ms, which is 10 seconds, for the dialog to open. A second pick sent
  // earlier could come first and would then not be refused.
  for (int i = 0; i < 400 && !fs::exists(started); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(started));
  Reply busy = post(d, "/api/pick", R"({"kind":"files"})", csrf);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "a file dialog is already open — finish or cancel it first");
  write_file(release, "");
  ASSERT_TRUE(first.wait(30s));
  first.drain(2s);
  auto picked = json::parse(first.output());
  ASSERT_EQ(picked["items"].size(), 1u) << first.output();
  EXPECT_EQ(picked["items"][0]["isDir"], true);

  // The picked folder, and folders not yet made below it, may become the receive folder.
  for (const fs::path& dest : {folder, folder / "later" / "deeper"}) {
    Reply r = post(d, "/api/settings", R"({"out_dir":")" + dest.string() + "\"}", csrf);
    EXPECT_EQ(r.status, 200) << dest << r.body;
  }
  // "other" lies beside the chosen folder and not below it. Picking a folder allows that folder
  // and what is under it, but not its parent's other entries, and the cloud destination follows
  // the same rule.
  Reply sibling = post(d, "/api/settings", R"({"cloud_dest_dir":")" + (area / "other").string() + "\"}", csrf);
  EXPECT_EQ(sibling.body, "refusing to save into a folder not chosen via the file picker: " + (area / "other").string());
  // After the dialog closed, picking works again.
  EXPECT_EQ(post(d, "/api/pick", "{}", csrf).status, 200);
}

TEST(DaemonNet, TheBrowserOpensOnTheEntryUrlAndASecondStartOpensTheFirst) {
  ZORVAD_PRIVATE_NETWORK();
  Daemon d;
  TempDir area;
  const fs::path opened = area / "opened";
  // Stands in for the browser and appends the address it is given to a file, one line per launch,
  // so the file shows how often and with what it was opened.
  d.env()["BROWSER"] = script(area.path(), "browser", "echo \"$1\" >> '" + opened.string() + "'\n").string();
  const fs::path staged = d.config_root() / "webd-drop" / "u1" / "left-over.bin";
  fs::create_directories(staged.parent_path());
  write_file(staged, "x");
  // The old shared name in the temporary folder is no longer the daemon's.
  const fs::path old_name = d.tmp() / "zorva-webd-drop" / "kept.bin";
  fs::create_directories(old_name.parent_path());
  write_file(old_name, "y");
  // Polls until at least n addresses are recorded, for about 10 seconds. The last round returns
  // whatever is there, so a launch that never came shows up as a short list in the caller's
  // comparison and not as a hang.
  auto lines = [&](std::size_t n) {
    for (int i = 0; i < 400; ++i) {
      std::vector<std::string> got;
      if (fs::exists(opened)) {
        std::istringstream in(read_file(opened));
        for (std::string l; std::getline(in, l);) got.push_back(l);
      }
      if (got.size() >= n || i == 399) return got;
      std::this_thread::sleep_for(25ms);
    }
    return std::vector<std::string>{};
  };
  std::string error;
  ASSERT_TRUE(d.start({"--open"}, error)) << error;
  EXPECT_EQ(lines(1), std::vector<std::string>{d.entry_url()});
  EXPECT_FALSE(fs::exists(d.config_root() / "webd-drop"));  // cleared at start
  EXPECT_EQ(read_file(old_name), "y");

  // An empty `opens` means that no browser may start. The row that drops the token file has to
  // stay last, because the rows before it expect the entry URL with the token.
  struct Case {
    std::vector<std::string> args;
    bool drop_token_file;
    std::string line;
    std::optional<std::string> opens;
  } cases[] = {
      {{"--open"}, false, "zorvad: already running at http://127.0.0.1:7777/ — opening the browser\n", d.entry_url()},
      {{"--no-open"}, false, "zorvad: already running at http://127.0.0.1:7777/\n", std::nullopt},
      // Without the token file the probe meets the gate's 401: still a daemon, opened on the bare address.
      {{}, true, "zorvad: already running at http://127.0.0.1:7777/ — opening the browser\n", "http://127.0.0.1:7777/"},
  };
  // Starts at 1 for the launch by the first daemon. The rows then take it to 2 with --open, leave
  // it at 2 with --no-open and take it to 3 when no option is given.
  std::size_t expected = 1;
  for (const auto& c : cases) {
    if (c.drop_token_file) fs::remove(d.config_root() / "webd-token");
    auto r = d.run(c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    if (c.opens) ++expected;
    auto got = lines(expected);
    ASSERT_EQ(got.size(), expected) << r.out;
    if (c.opens) EXPECT_EQ(got.back(), *c.opens);
  }
}

TEST(DaemonNet, StartRefusals) {
  ZORVAD_PRIVATE_NETWORK();
  Daemon d;
  auto refused = d.run({"--addr", "0.0.0.0:7777", "--no-open"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("zorvad: refusing to bind non-loopback address 0.0.0.0:7777 without "
                             "ZORVA_WEBD_ALLOWED_HOSTS set"),
            std::string::npos)
      << refused.out;
  // The refusal comes before the token is written, so a start that fails this way leaves no token
  // file behind.
  EXPECT_FALSE(fs::exists(d.config_root() / "webd-token"));

  auto usage = d.run({"--console", "--help"});
  EXPECT_EQ(usage.status, 0);
  EXPECT_NE(usage.out.find("zorvad [--addr 127.0.0.1:7777] [--signal <wss-url>] [--embed-signal [--signal-addr "
                           "127.0.0.1:8080]] [--open|--no-open] [--console]\n"),
            std::string::npos)
      << usage.out;
  // The usage needs no stored secret: the credential store stays closed (no
  // note about a missing Secret Service).
  EXPECT_EQ(usage.out.find("Secret Service"), std::string::npos) << usage.out;

  // A port held by something else that does not answer like zorvad.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 in the zeroed address, so the kernel picks a free one at bind, and
  // getsockname reads it back for the --addr option.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // Accepts up to two connections and closes them without a byte, so that the daemon's probe gets
  // an end of stream and not an answer like zorvad's.
  std::thread closer([fd] {
    for (int i = 0; i < 2; ++i) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });
  auto taken = d.run({"--addr", addr, "--no-open"});
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // The shutdown before this wakes an accept that is still blocked. Without it the join would wait
  // forever if fewer than two connections had come.
  closer.join();
  EXPECT_EQ(taken.status, 1);
  EXPECT_NE(taken.out.find("zorvad: cannot bind " + addr + ": Address already in use (the port is in use by "
                           "something that does not look like zorvad)\n"),
            std::string::npos)
      << taken.out;

  // With an allowed host the same address is taken (and then also the host's name).
  d.env()["ZORVA_WEBD_ALLOWED_HOSTS"] = " , Zorva-Test.Lan ,";
  // A "[" host left open is refused as written, never looked up as "[::1".
  auto open_bracket = d.run({"--addr", "[::1:26031", "--no-open"});
  EXPECT_EQ(open_bracket.status, 1);
  EXPECT_NE(open_bracket.out.find("zorvad: cannot bind [::1:26031: bad bind address \"[::1:26031\": the IPv6 address "
                                  "opens \"[\" and no \"]\" closes it\n"),
            std::string::npos)
      << open_bracket.out;
  std::string error;
  ASSERT_TRUE(d.start({"--addr", "0.0.0.0:7777", "--no-open"}, error)) << error;
  // The variable was set with blanks, empty entries and capital letters, yet the lower-case name
  // is accepted: entries are trimmed and compared without regard to case. A name that is not
  // listed still gets 403.
  EXPECT_EQ(d.get("/api/csrf", {"-H", "Host: zorva-test.lan:7777"}).status, 200);
  EXPECT_EQ(d.get("/api/csrf", {"-H", "Host: other.lan:7777"}).status, 403);
}

TEST(DaemonNet, ALockedProfileAnswers423) {
  ZORVAD_PRIVATE_NETWORK();
  Daemon d;
  // A signed-in account whose profile is sealed, while this daemon holds no key.
  ASSERT_FALSE(seal_profile(d, R"({"theme":"light"})").empty());
  std::string error;
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
  Reply r = d.get("/api/settings");
  // Status 423 stands apart from the 401 and 403 of the access checks: the request was let in, but
  // the profile cannot be read. The fields of the body tell the page that it is locked and that
  // the key is not reported as gone.
  EXPECT_EQ(r.status, 423);
  const json locked = json::parse(r.body);
  EXPECT_EQ(locked["locked"], true) << r.body;
  EXPECT_EQ(locked["keyGone"], false) << r.body;
  EXPECT_TRUE(locked["keyServer"].is_string()) << r.body;
  // Writing is refused as well, even with a valid CSRF token, so the patch cannot replace settings
  // that the daemon is unable to read.
  Reply p = post(d, "/api/settings", R"({"theme":"dark"})", csrf_of(d));
  EXPECT_EQ(p.status, 423);
  EXPECT_EQ(p.body, "profile is locked — reconnect to unlock");
  // The account name is still available while the profile is locked, so the page can show whose
  // profile is waiting for its key.
  EXPECT_EQ(json::parse(d.get("/api/auth/whoami").body)["user"], "ann");
}

}  // namespace
}  // namespace zorva::webd::testing
