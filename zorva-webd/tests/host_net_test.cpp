// Hosting from the page against the real zorvad with its embedded signalling
// server: picks through the picker seam, POST /api/host and the file
// endpoints through curl, the event stream through a WebSocket client, and
// `zorva recv` as the receiving peer.
#include "daemon_fixture.hpp"
#include "event_socket.hpp"

#include <zorva/test/services.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace zorva::webd::testing;
using nlohmann::json;
using zorva::test::read_file;
using zorva::test::write_file;


// One upload whose body ends before its announced length.
std::string broken_upload(std::uint16_t port, const std::string& token, const std::string& csrf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  const std::string head = "POST /api/host/upload?name=broken.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nx-zorva-token: " + token + "\r\nx-zorva-csrf: " + csrf +
                           "\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'p');
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(300ms);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

}  // namespace

TEST(HostNet, APickedFolderHostedFromThePageReachesZorvaRecv) {
  ZORVAD_PRIVATE_NETWORK();
  Daemon d;
  TempDir area, out_dir, receiver_root;
  const fs::path album = area / "album";
  fs::create_directories(album / "disc2");
  write_file(album / "a.bin", zorva::test::random_bytes(24 * 1048576 + 3, 11));
  write_file(album / "disc2" / "b.bin", zorva::test::random_bytes(100000, 12));
  write_file(area / "extra.bin", "extra");
  write_file(area / "doomed.bin", "doomed");
  const auto seam = script(area.path(), "pick",
                           "if [ \"$1\" = folders ]; then echo '" + album.string() + "'; else echo '" +
                               (area / "extra.bin").string() + "'; echo '" + (area / "doomed.bin").string() +
                               "'; fi\n");
  d.env()["ZORVA_PICKER_CMD"] = seam.string();
  // Another local user made the old shared staging name first: it neither
  // stops the staging nor receives anything, and the start leaves it be.
  const fs::path foreign = d.tmp() / "zorva-webd-drop";
  fs::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);
  std::string error;
  ASSERT_TRUE(d.start({"--embed-signal", "--no-open"}, error)) << error;
  const std::string csrf = csrf_of(d);
  ASSERT_EQ(post(d, "/api/pick", R"({"kind":"folders"})", csrf).status, 200);
  ASSERT_EQ(post(d, "/api/pick", R"({"kind":"files"})", csrf).status, 200);
  fs::remove(area / "doomed.bin");

  const std::string code = "HOSTNETTESTCODEABCDEFGH234567";
  auto host_body = [&](const std::vector<std::string>& paths, const std::string& c) {
    // 20 MB/s: the transfer lasts long enough for progress ticks; a bonded
    // HTTPS link reports its rate per lane.
    return json{{"paths", paths},       {"code", c},          {"transport", "https"},
                {"multiconnect", true}, {"interfaces", {"127.0.0.1"}}, {"bandwidthMbps", 160}}
        .dump();
  };
  // The refusals, each with its text.
  const struct {
    std::string body;
    int status;
    std::string text;
  } refusals[] = {
      {R"({"paths":[]})", 422, "Failed to deserialize the JSON body into the target type: missing field `code` at line 1 column 12"},
      {host_body({}, "   "), 400, "code required"},
      {host_body({}, std::string(25, 'A')), 400,
       "code is too short for a public signaling server: have 25 chars, need at least 26"},
      {host_body({}, std::string(121, 'A')), 400, "code is too long: max 120 chars"},
      {host_body({}, std::string(29, 'A') + "!"), 400, "code may only contain letters, digits, '-' and '_'"},
      {host_body({album.string(), (area / "never.bin").string()}, code), 403,
       "refusing to host a path not chosen via the file picker: " + (area / "never.bin").string()},
      {host_body({(area / "doomed.bin").string()}, code), 403,
       "refusing to host a path not chosen via the file picker: " + (area / "doomed.bin").string()},
      {R"({"paths":[1],"code":"x"})", 422, ""},
      {R"({"paths":[],"code":"x","bandwidthMbps":"8"})", 422, ""},
  };
  for (const auto& r : refusals) {
    Reply got = post(d, "/api/host", r.body, csrf);
    EXPECT_EQ(got.status, r.status) << r.body << "\n" << got.body;
    if (!r.text.empty()) EXPECT_EQ(got.body, r.text) << r.body;
  }
  EXPECT_EQ(post(d, "/api/host", host_body({}, code), "").status, 403);

  // A file dropped onto the page is staged and may be hosted; a broken one leaves nothing.
  Reply up = d.get("/api/host/upload?name=%20%20dropped%20note.txt%20",
                   {"-X", "POST", "-H", "x-zorva-csrf: " + csrf, "--data-binary", "dropped bytes"});
  ASSERT_EQ(up.status, 200) << up.body;
  const json item = json::parse(up.body)["items"][0];
  EXPECT_EQ(item["name"], "dropped note.txt");
  EXPECT_EQ(item["isDir"], false);
  const fs::path staged = item["path"].get<std::string>();
  const fs::path staging = d.config_root() / "webd-drop";
  EXPECT_EQ(staged.parent_path().parent_path(), staging);
  EXPECT_EQ(read_file(staged), "dropped bytes");
  for (const fs::path& p : {staging, staged.parent_path()}) {
    struct stat sst {};
    ASSERT_EQ(::lstat(p.c_str(), &sst), 0);
    EXPECT_TRUE(S_ISDIR(sst.st_mode)) << p;
    EXPECT_EQ(sst.st_mode & 0777, 0700u) << p;
    EXPECT_EQ(sst.st_uid, ::geteuid()) << p;
  }
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::is_empty(foreign));
  // A name the cleaning refuses is judged after the CSRF check, a NUL included.
  const struct {
    const char* query;
    bool with_csrf;
    int status;
    const char* text;
  } refused[] = {
      {"name=a%2Fb", true, 400, "bad file name"},
      {"name=%00a", true, 400, "bad file name"},
      {"name=a%00", true, 400, "bad file name"},
      {"name=%00a", false, 403, "missing or invalid CSRF token"},
      {"other=1", false, 400, "Failed to deserialize query string: missing field `name`"},
  };
  for (const auto& r : refused) {
    std::vector<std::string> args{"-X", "POST"};
    if (r.with_csrf) args.insert(args.end(), {"-H", "x-zorva-csrf: " + csrf});
    const Reply got = d.get(std::string("/api/host/upload?") + r.query, args);
    EXPECT_EQ(got.status, r.status) << r.query;
    EXPECT_EQ(got.body, r.text) << r.query;
  }
  const std::string broken = broken_upload(7777, d.token(), csrf);
  EXPECT_NE(broken.find("upload interrupted"), std::string::npos) << broken;
  std::size_t folders = 0;
  for (const auto& e : fs::directory_iterator(staging)) folders += e.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, 1u);

  EventSocket page(7777, d.token());
  Reply hosted = post(d, "/api/host", host_body({album.string(), staged.string()}, code), csrf);
  ASSERT_EQ(hosted.status, 200) << hosted.body;
  const std::string id = json::parse(hosted.body)["transferId"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  std::size_t connecting_at = 0;
  ASSERT_TRUE(page.wait_for(event_of(id, "connecting"), 0, &connecting_at));

  // The receiver waits at its pick prompt until the test lets it go.
  const fs::path release = area / "release";
  Process::Options o;
  o.env = d.env();
  o.env["ZORVA_CONFIG_ROOT"] = receiver_root.path().string();
  o.env["HOME"] = receiver_root.path().string();
  o.env["ZORVA_RELAY_TCP"] = "127.0.0.1:8443";
  const std::string recv_cmd = "(while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done; echo all) | '" +
                               zorva::test::program("zorva").string() + "' recv --pick --transport https --out '" +
                               out_dir.path().string() + "' --no-usage-stats --code " + code + " --wait 60 --yes";
  auto receiver = Process::spawn({"sh", "-c", recv_cmd}, o);
  auto sas_line = receiver.wait_for_line("verification code (SAS): ", 90s);
  ASSERT_TRUE(sas_line) << receiver.output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*sas_line, m, std::regex("SAS\\): ([0-9 -]+?)  ")));
  const std::string sas = m[1];
  auto hosting = page.wait_for(event_of(id, "hosting"), connecting_at);
  ASSERT_TRUE(hosting) << receiver.output();
  EXPECT_EQ((*hosting)["sas"], sas);
  EXPECT_EQ((*hosting)["path"], "https");
  EXPECT_EQ((*hosting)["role"], "sender");

  // While the receiver is connected the catalog grows and shrinks.
  auto files_of = [&](const std::string& tid) { return post(d, "/api/host/files", json{{"transferId", tid}}.dump(), csrf); };
  Reply listed = files_of(id);
  ASSERT_EQ(listed.status, 200) << listed.body;
  json files = json::parse(listed.body)["files"];
  ASSERT_EQ(files.size(), 3u) << listed.body;
  std::set<std::string> rel;
  for (const auto& f : files) {
    rel.insert(f["relPath"].get<std::string>());
    EXPECT_TRUE(f.contains("id") && f.contains("hashing") && f.contains("hashEtaMs") && f.contains("size"));
  }
  EXPECT_EQ(rel, (std::set<std::string>{"album/a.bin", "album/disc2/b.bin", ""}));
  Reply added = post(d, "/api/host/add", json{{"transferId", id}, {"paths", {(area / "extra.bin").string()}}}.dump(), csrf);
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body, R"({"ok":true,"skipped":[]})");
  files = json::parse(files_of(id).body)["files"];
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[3]["name"], "extra.bin");
  EXPECT_EQ(files[3]["index"], 3);
  const std::uint64_t extra_id = files[3]["id"];
  EXPECT_EQ(post(d, "/api/host/remove", json{{"transferId", id}, {"id", extra_id}}.dump(), csrf).status, 200);
  EXPECT_EQ(post(d, "/api/host/remove", json{{"transferId", id}, {"id", extra_id}}.dump(), csrf).status, 200);
  EXPECT_EQ(json::parse(files_of(id).body)["files"].size(), 3u);
  // Refusals of the file endpoints.
  EXPECT_EQ(files_of("feedfeedfeedfeedfeedfeedfeedfeed").body, "no such host session");
  EXPECT_EQ(post(d, "/api/host/remove", json{{"transferId", id}, {"id", -1}}.dump(), "").status, 422);
  EXPECT_EQ(post(d, "/api/host/remove", json{{"transferId", id}, {"id", "3"}}.dump(), "").status, 422);
  EXPECT_EQ(post(d, "/api/host/add", json{{"transferId", "nope"}, {"paths", json::array()}}.dump(), csrf).body,
            "no such host session");
  EXPECT_EQ(post(d, "/api/host/add", json{{"transferId", id}, {"paths", {(area / "never").string()}}}.dump(), csrf).status,
            403);

  write_file(release, "");
  auto rs = receiver.wait(180s);
  receiver.drain(2s);
  ASSERT_EQ(rs, std::optional<int>(0)) << receiver.output();
  EXPECT_TRUE(read_file(out_dir / "album" / "a.bin") == read_file(album / "a.bin"));
  EXPECT_TRUE(read_file(out_dir / "album" / "disc2" / "b.bin") == read_file(album / "disc2" / "b.bin"));
  EXPECT_EQ(read_file(out_dir / "dropped note.txt"), "dropped bytes");

  // Progress ticks carried the counters and the per-lane rates.
  std::size_t tick_at = 0;
  auto tick = page.wait_for(
      [&](const json& f) {
        return f.value("transferId", "") == id && f.value("state", "") == "hosting" && f.value("totalChunks", 0) > 0 &&
               f.contains("links");
      },
      0, &tick_at);
  ASSERT_TRUE(tick) << json(page.frames()).dump();
  EXPECT_GT((*tick)["totalBytes"].get<std::int64_t>(), 24 * 1048576);
  EXPECT_EQ((*tick)["links"][0].value("name", "").empty(), false) << tick->dump();
  EXPECT_TRUE(tick->contains("elapsedMs"));
  // The cycle ends and the host waits for the next receiver.
  ASSERT_TRUE(page.wait_for(event_of(id, "connecting"), tick_at + 1, nullptr, 90s));

  // A page that connects now gets the transfer's last event first.
  EventSocket later(7777, d.token());
  auto first = later.wait_for([](const json&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["transferId"], id);

  // Mirroring to a storage profile that is not there: the session says so
  // and goes on with the seeds the page gave.
  Reply mirrored = post(d, "/api/host",
                        json{{"paths", {(area / "extra.bin").string()}},
                             {"code", "MIRRORTESTCODEABCDEFGH234567"},
                             {"mirrorS3", " lab "},
                             {"allowFanout", true},
                             {"webSeeds", {{"extra.bin", "http://127.0.0.1:9/extra.bin"}}}}
                            .dump(),
                        csrf);
  ASSERT_EQ(mirrored.status, 200) << mirrored.body;
  const std::string mirror_id = json::parse(mirrored.body)["transferId"];
  auto notice = page.wait_for(event_of(mirror_id, "notices"));
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["notices"], json::array({"Web-seed: S3 mirror failed (no S3 integration named 'lab') \u2014 "
                                               "receivers will pull from this computer instead"}));
  // Several receivers may take this code: the session hosts through the lobby.
  ASSERT_TRUE(page.wait_for(event_of(mirror_id, "hostingFanout")));

  // Clearing empties the catalog of the running session.
  EXPECT_EQ(post(d, "/api/host/clear", json{{"transferId", id}}.dump(), csrf).status, 200);
  EXPECT_EQ(files_of(id).body, R"({"files":[]})");
}

// A picked folder that holds a named pipe and a file whose name is no UTF-8
// is offered without them: the session names each in its notice (the name's
// bytes escaped, with the notice's catalogue form), and the folder's file
// and the other picked file are offered and hashed (none stays "hashing" for
// a receiver to wait on for good).
TEST(HostNet, AFolderWithAPipeIsOfferedWithoutItAndTheOtherPathToo) {
  ZORVAD_PRIVATE_NETWORK();
  Daemon d;
  TempDir area;
  fs::create_directories(area / "box");
  write_file(area / "box" / "a.txt", "walked before the pipe");
  ASSERT_EQ(::mkfifo((area / "box" / "p").c_str(), 0600), 0);
  write_file(area / "box" / "caf\xe9.txt", "Latin-1");
  write_file(area / "solo.txt", "solo");
  d.env()["ZORVA_PICKER_CMD"] =
      script(area.path(), "pick",
             "if [ \"$1\" = folders ]; then echo '" + (area / "box").string() + "'; else echo '" +
                 (area / "solo.txt").string() + "'; fi\n")
          .string();
  std::string error;
  ASSERT_TRUE(d.start({"--embed-signal", "--no-open"}, error)) << error;
  const std::string csrf = csrf_of(d);
  ASSERT_EQ(post(d, "/api/pick", R"({"kind":"folders"})", csrf).status, 200);
  ASSERT_EQ(post(d, "/api/pick", R"({"kind":"files"})", csrf).status, 200);

  EventSocket page(7777, d.token());
  Reply hosted = post(d, "/api/host",
                      json{{"paths", {(area / "box").string(), (area / "solo.txt").string()}},
                           {"code", "PIPETESTCODEABCDEFGH234567"}}
                          .dump(),
                      csrf);
  ASSERT_EQ(hosted.status, 200) << hosted.body;
  const std::string id = json::parse(hosted.body)["transferId"];
  auto notice = page.wait_for(event_of(id, "notices"));
  ASSERT_TRUE(notice) << json(page.frames()).dump();
  EXPECT_EQ((*notice)["notices"], json::array({"box/caf\\xe9.txt (name is not UTF-8)", "box/p (named pipe)"}));
  // With their catalogue forms, for the page's language.
  EXPECT_EQ((*notice)["noticesKeys"],
            json::parse(R"([{"key":"notices.left_out_not_utf8","values":{"name":"box/caf\\xe9.txt"}},)"
                        R"({"key":"notices.left_out_named_pipe","values":{"name":"box/p"}}])"));

  // Hashing ends for everything listed: the folder's file and the one picked on its own.
  json files;
  for (int i = 0; i < 300; ++i) {
    files = json::parse(post(d, "/api/host/files", json{{"transferId", id}}.dump(), csrf).body)["files"];
    bool hashing = false;
    for (const auto& f : files) hashing = hashing || f.value("hashing", false);
    if (!hashing) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(files.size(), 2u) << files.dump();
  EXPECT_EQ(files[0]["name"], "a.txt");
  EXPECT_EQ(files[1]["name"], "solo.txt");
  for (const auto& f : files) EXPECT_EQ(f["hashing"], false) << files.dump();
}

TEST(HostNet, AMirroredFileReachesZorvaRecvFromTheBucketsPresignedUrl) {
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::S3rver s3rver({"mirror"});
  zorva::test::SigV4Front front(s3rver.port(), zorva::test::S3rver::kAccessKey, zorva::test::S3rver::kSecretKey);
  Daemon d;
  TempDir area, out_dir, receiver_root;
  const fs::path clip = area / "clip.bin";
  const std::string bytes = zorva::test::random_bytes(9'000'000, 45);
  write_file(clip, bytes);
  fs::create_directories(area / "folder");
  d.env()["ZORVA_PICKER_CMD"] = script(area.path(), "pick",
                                       "if [ \"$1\" = folders ]; then echo '" + (area / "folder").string() +
                                           "'; else echo '" + clip.string() + "'; fi\n")
                                    .string();
  // The profile's secret goes to the credential store's file.
  d.env()["DBUS_SESSION_BUS_ADDRESS"] = "";
  std::string error;
  ASSERT_TRUE(d.start({"--embed-signal", "--no-open"}, error)) << error;
  const std::string csrf = csrf_of(d);
  ASSERT_EQ(post(d, "/api/pick", R"({"kind":"files"})", csrf).status, 200);
  ASSERT_EQ(post(d, "/api/pick", R"({"kind":"folders"})", csrf).status, 200);
  const json saved = json::parse(post(d, "/api/s3/save",
                                      json{{"name", "Lab"},
                                           {"provider", "other-s3"},
                                           {"endpoint", front.endpoint()},
                                           {"allowHttp", true},
                                           {"pathStyle", true},
                                           {"bucket", "mirror"},
                                           {"prefix", "seeds"},
                                           {"accessKey", zorva::test::S3rver::kAccessKey},
                                           {"secret", zorva::test::S3rver::kSecretKey}}
                                          .dump(),
                                      csrf)
                                     .body);
  ASSERT_EQ(saved["ok"], true) << saved.dump();

  // The name in other letter case picks the profile; the folder is hosted,
  // not mirrored. The session joins its room once the file is up and signed.
  EventSocket page(7777, d.token());
  const std::string code = "HOSTNETMIRRORCODEABCDEFGH234567";
  Reply hosted = post(d, "/api/host",
                      json{{"paths", {clip.string(), (area / "folder").string()}},
                           {"code", code},
                           {"transport", "https"},
                           {"mirrorS3", " lab "}}
                          .dump(),
                      csrf);
  ASSERT_EQ(hosted.status, 200) << hosted.body;
  const std::string id = json::parse(hosted.body)["transferId"];
  auto notice = page.wait_for(event_of(id, "notices"), 0, nullptr, 60s);
  ASSERT_TRUE(notice) << d.output();
  EXPECT_EQ((*notice)["notices"], json::array({"Web-seed: mirroring 1 file(s) to lab"})) << d.output();
  EXPECT_TRUE(d.wait_for_line("host " + id + ": Web-seed: mirroring 1 file(s) to lab", 10s)) << d.output();

  // The receiver pulls every chunk from the presigned URL (the signature
  // front checks it) and saves the file whole.
  Process::Options o;
  o.env = d.env();
  o.env["ZORVA_CONFIG_ROOT"] = receiver_root.path().string();
  o.env["HOME"] = receiver_root.path().string();
  o.env["ZORVA_WEBSEED_ALLOW_LOCAL"] = "1";
  auto receiver = Process::spawn({zorva::test::program("zorva").string(), "recv", "--transport", "https", "--out",
                                  out_dir.path().string(), "--no-usage-stats", "--code", code, "--wait", "60", "--yes"},
                                 o);
  auto status = receiver.wait(120s);
  receiver.drain(5s);
  ASSERT_EQ(status, std::optional<int>(0)) << receiver.output();
  EXPECT_NE(receiver.output().find("[receiver] web-seed: pulled 3/3 chunk(s) of clip.bin\n"), std::string::npos)
      << receiver.output();
  EXPECT_TRUE(read_file(out_dir / "clip.bin") == bytes);

  // The object stays in the bucket below the profile's prefix.
  const std::string profile_id = saved["id"];
  ASSERT_EQ(json::parse(post(d, "/api/s3/connect", json{{"id", profile_id}}.dump(), csrf).body)["ok"], true);
  const json listed = json::parse(post(d, "/api/s3/list", json::object().dump(), csrf).body);
  ASSERT_EQ(listed["entries"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["entries"][0]["key"], "seeds/clip.bin") << listed.dump();
  EXPECT_EQ(listed["entries"][0]["size"], 9'000'000);
}

// The page's user refuses the SAS of a receiver: the receiver is told why and
// ends, over either path and from a host that serves one or many receivers,
// instead of taking the closed link for a lost one and dialling again.
TEST(HostNet, ASasRefusedOnThePageEndsTheReceiverWithTheReason) {
  ZORVAD_PRIVATE_NETWORK();
  Daemon d;
  TempDir area, receiver_root;
  const fs::path clip = area / "clip.bin";
  write_file(clip, zorva::test::random_bytes(300000, 46));
  d.env()["ZORVA_PICKER_CMD"] = script(area.path(), "pick", "echo '" + clip.string() + "'\n").string();
  std::string error;
  ASSERT_TRUE(d.start({"--embed-signal", "--no-open"}, error)) << error;
  const std::string csrf = csrf_of(d);
  ASSERT_EQ(post(d, "/api/pick", R"({"kind":"files"})", csrf).status, 200);
  ASSERT_EQ(post(d, "/api/settings", json{{"security_profile", "paranoid"}}.dump(), csrf).status, 200);
  EventSocket page(7777, d.token());
  const struct {
    const char* transport;
    bool fanout;
    const char* code;
  } cases[] = {
      {"https", false, "HOSTNETREFUSEDHTTPSCODEABCDEFGH234567"},
      {"quic", false, "HOSTNETREFUSEDQUICCODEABCDEFGH234567"},
      {"https", true, "HOSTNETREFUSEDFANOUTCODEABCDEFGH234567"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.transport) + (c.fanout ? " fan-out" : ""));
    const std::size_t from = page.frames().size();
    Reply hosted = post(d, "/api/host",
                        json{{"paths", {clip.string()}}, {"code", c.code}, {"transport", c.transport},
                             {"allowFanout", c.fanout}}
                            .dump(),
                        csrf);
    ASSERT_EQ(hosted.status, 200) << hosted.body;
    const fs::path out = area / (std::string("got-") + c.code);
    Process::Options o;
    o.env = d.env();
    o.env["ZORVA_CONFIG_ROOT"] = receiver_root.path().string();
    o.env["HOME"] = receiver_root.path().string();
    o.env["ZORVA_RELAY_TCP"] = "127.0.0.1:8443";
    // The host asks for the check, so the receiver asks too: its user says yes.
    const std::string recv_cmd = "echo y | '" + zorva::test::program("zorva").string() + "' recv --transport " +
                                 c.transport + " --out '" + out.string() + "' --no-usage-stats --code " + c.code +
                                 " --wait 60";
    auto receiver = Process::spawn({"sh", "-c", recv_cmd}, o);
    auto prompt = page.wait_for(prompt_for("sending"), from, nullptr, 90s);
    ASSERT_TRUE(prompt) << receiver.output() << json(page.frames()).dump();
    ASSERT_EQ(post(d, "/api/confirm-sas", json{{"confirmId", (*prompt)["confirmId"]}, {"accept", false}}.dump(), csrf)
                  .status,
              200);
    const auto rc = receiver.wait(30s);
    receiver.drain(5s);
    if (!rc) {
      ADD_FAILURE() << "the receiver still runs\n" << receiver.output();
      continue;
    }
    EXPECT_NE(*rc, 0) << receiver.output();
    EXPECT_NE(receiver.output().find("the sender did not confirm the security code"), std::string::npos)
        << receiver.output();
    EXPECT_EQ(receiver.output().find("reconnecting"), std::string::npos) << receiver.output();
    EXPECT_FALSE(fs::exists(out / "clip.bin"));
  }
}

// A hosted file is written in place (4 KiB inside it, its size kept) or
// removed while the page's host sends it to `zorva recv`: the host notices
// before a chunk with the new bytes leaves it, names a written file in its
// notices (a receiver that asks for it again gets it as it is now), and the
// receiver names it within 5 s of the change (the host ends the link saying
// why), then, dialling again, gets every other file of the folder whole. A
// chunk spoiled on the way with the file unchanged still ends as a hash
// mismatch, and nothing is named as changed.
enum class Spoil { Written, Removed, OnTheWire };

struct SpoilCase {
  const char* name;
  const char* transport;
  Spoil spoil;
};

void PrintTo(const SpoilCase& c, std::ostream* os) { *os << c.name; }

class HostSourceChange : public ::testing::TestWithParam<SpoilCase> {};

TEST_P(HostSourceChange, AFileWrittenWhileTheHostSendsItIsNamedOnBothSides) {
  const auto& c = GetParam();
  ZORVAD_PRIVATE_NETWORK();
  Daemon d;
  TempDir area, out_dir, receiver_root;
  const fs::path tree = area / "mix";
  constexpr std::size_t kBig = 40u << 20;  // 10 chunks, some 4 s at 80 Mbit/s
  write_file(tree / "big.bin", zorva::test::random_bytes(kBig, 7));
  const auto small = [](int i) { return "s" + std::to_string(i) + ".bin"; };
  for (int i = 0; i < 6; ++i) write_file(tree / small(i), zorva::test::random_bytes(3000 + 10 * i, 20 + i));
  const std::string original = read_file(tree / "big.bin");
  d.env()["ZORVA_PICKER_CMD"] = script(area.path(), "pick", "echo '" + tree.string() + "'\n").string();
  if (c.spoil == Spoil::OnTheWire) d.env()["ZORVA_TEST_PEER_FAULT"] = "corrupt-chunk:5";
  std::string error;
  ASSERT_TRUE(d.start({"--embed-signal", "--no-open"}, error)) << error;
  const std::string csrf = csrf_of(d);
  ASSERT_EQ(post(d, "/api/pick", R"({"kind":"folders"})", csrf).status, 200);
  EventSocket page(7777, d.token());
  const std::string code = std::string("HOSTSOURCECHANGE") + c.name + "ABCDEFGH234567";
  Reply hosted = post(d, "/api/host",
                      json{{"paths", {tree.string()}}, {"code", code}, {"transport", c.transport},
                           {"bandwidthMbps", 80}}
                          .dump(),
                      csrf);
  ASSERT_EQ(hosted.status, 200) << hosted.body;
  const std::string id = json::parse(hosted.body)["transferId"];
  // Every file hashed before the receiver comes.
  bool hashing = true;
  for (int i = 0; i < 600 && hashing; ++i) {
    const json files = json::parse(post(d, "/api/host/files", json{{"transferId", id}}.dump(), csrf).body)["files"];
    hashing = files.size() != 7;
    for (const auto& f : files) hashing = hashing || f.value("hashing", true);
    if (hashing) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(hashing) << d.output();

  Process::Options o;
  o.env = d.env();
  o.env.erase("ZORVA_TEST_PEER_FAULT");
  o.env["ZORVA_CONFIG_ROOT"] = receiver_root.path().string();
  o.env["HOME"] = receiver_root.path().string();
  o.env["ZORVA_RELAY_TCP"] = "127.0.0.1:8443";
  auto receiver = Process::spawn({zorva::test::program("zorva").string(), "recv", "--transport", c.transport, "--out",
                                  out_dir.path().string(), "--no-usage-stats", "--code", code, "--wait", "60", "--yes"},
                                 o);
  const bool at_host = c.spoil != Spoil::OnTheWire;
  std::chrono::steady_clock::time_point changed;
  if (at_host) {
    // A chunk or two of it is in (the partial file holds data), most is not.
    const fs::path partial = out_dir / "mix" / "big.bin.zorva";
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    auto written = [&] {
      struct stat st {};
      return ::stat(partial.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_blocks) * 512 >= (4u << 20);
    };
    while (!written() && std::chrono::steady_clock::now() < deadline && !receiver.wait(20ms)) {
    }
    ASSERT_TRUE(written()) << receiver.output() << d.output();
    ASSERT_FALSE(fs::exists(out_dir / "mix" / "big.bin"));
    if (c.spoil == Spoil::Removed) {
      fs::remove(tree / "big.bin");
    } else {
      const std::string bytes = zorva::test::random_bytes(4096, 99);
      const int fd = ::open((tree / "big.bin").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(kBig - (6u << 20))),
                static_cast<ssize_t>(bytes.size()));
      ::close(fd);
    }
    changed = std::chrono::steady_clock::now();
    const std::string named = c.spoil == Spoil::Removed
                                  ? "[receiver] mix/big.bin is no longer offered by the sender: it is not received"
                                  : "[receiver] mix/big.bin changed at the sender since the transfer started (its "
                                    "content changed): it is not received";
    EXPECT_TRUE(receiver.wait_for_line(named, 60s)) << receiver.output() << d.output();
    EXPECT_LT(std::chrono::steady_clock::now() - changed, 5s) << receiver.output();
  }
  const auto rc = receiver.wait(120s);
  receiver.drain(5s);
  ASSERT_EQ(rc, std::optional<int>(1)) << receiver.output() << d.output();
  const std::string& got = receiver.output();
  const fs::path mix = out_dir / "mix";
  if (at_host) {
    EXPECT_NE(got.find("zorva: error: incomplete transfer: the source changed during the transfer \xe2\x80\x94 1 "
                       "file(s) not delivered: mix/big.bin\n"),
              std::string::npos)
        << got;
    EXPECT_EQ(got.find("hash mismatch"), std::string::npos) << got;
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(zorva::test::bytes_differ(read_file(mix / small(i)), read_file(tree / small(i))), "") << i;
    for (const char* left : {"big.bin", "big.bin.zorva", "big.bin.zorva-resume"}) EXPECT_FALSE(fs::exists(mix / left)) << left;
  }
  if (c.spoil == Spoil::Written) {
    auto notice = page.wait_for(
        [&](const json& f) {
          return event_of(id, "notices")(f) &&
                 f["notices"] == json::array({"mix/big.bin changed while it was sent (its content changed): sending "
                                              "it stopped; the receiver gets it as it is now if it asks for it again"});
        },
        0, nullptr, 30s);
    ASSERT_TRUE(notice) << json(page.frames()).dump();
    // With its catalogue form, for the page's language.
    EXPECT_EQ((*notice)["noticesKeys"],
              json::parse(R"([{"key":"notices.source_content_changed","values":{"name":"mix/big.bin"}}])"));
    // The host offers the file as it is now: its list keeps it, hashed again.
    const Reply listed = post(d, "/api/host/files", json{{"transferId", id}}.dump(), csrf);
    ASSERT_EQ(listed.status, 200) << listed.body << d.output();
    EXPECT_EQ(json::parse(listed.body)["files"].size(), 7u) << listed.body;
  } else if (c.spoil == Spoil::OnTheWire) {
    EXPECT_NE(got.find("hash_mismatch: chunk 5 hash mismatch\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("changed at the sender"), std::string::npos) << got;
    EXPECT_FALSE(fs::exists(mix / "big.bin"));
    EXPECT_EQ(zorva::test::bytes_differ(read_file(tree / "big.bin"), original), "");
    EXPECT_EQ(count_of(page, [&](const json& f) {
                return event_of(id, "notices")(f) && f.dump().find("changed while") != std::string::npos;
              }),
              0u)
        << json(page.frames()).dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Spoils, HostSourceChange,
                         ::testing::Values(SpoilCase{"https", "https", Spoil::Written},
                                           SpoilCase{"quic", "quic", Spoil::Written},
                                           SpoilCase{"quic_removed", "quic", Spoil::Removed},
                                           SpoilCase{"https_on_the_wire", "https", Spoil::OnTheWire}),
                         [](const ::testing::TestParamInfo<SpoilCase>& info) { return std::string(info.param.name); });
