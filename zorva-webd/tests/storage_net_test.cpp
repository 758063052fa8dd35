// The storage API of a real zorvad, tried as a user would: against a local
// folder integration, against s3rver behind the signature-checking front,
// and against the project's Google Drive test server; an upload whose store
// stands still; connects that overtake, cancel and outlive a sign-out
// against an S3 endpoint that never answers.
#include "daemon_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <zorva/test/private_network.hpp>
#include <zorva/test/services.hpp>

namespace zorva::webd::testing {
namespace {

using nlohmann::json;

std::string bytes_of(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return s;
}

// Every regular file below `root` with its content, by relative path.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).generic_string()] = zorva::test::read_file(e.path());
  return out;
}

// A TCP port that takes connections into its backlog and never answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class StorageNet : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = enter_private_network();
    if (!why.empty()) GTEST_SKIP() << why;
    // The upload dialog and the page's picker: the path written in pick.txt.
    d_.env()["ZORVA_PICKER_CMD"] = script(d_.home(), "pick", "cat '" + (d_.home() / "pick.txt").string() + "'\n").string();
    d_.env()["ZORVA_WEBD_S3_PROBE_MIB"] = "9";
    // Secrets go to the credential store's file in the configuration root.
    d_.env()["DBUS_SESSION_BUS_ADDRESS"] = "";
  }

  void start() {
    std::string error;
    ASSERT_TRUE(d_.start({"--no-open"}, error)) << error;
    csrf_ = csrf_of(d_);
  }

  json call(const std::string& path, const json& body) {
    const Reply r = post(d_, path, body.dump(), csrf_);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json read(const std::string& path) {
    const Reply r = d_.get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // Chooses `path` in the daemon's picker (files or folders) and returns it canonical.
  std::string pick(const fs::path& path, bool folder) {
    zorva::test::write_file(d_.home() / "pick.txt", path.string() + "\n");
    const Reply r = post(d_, "/api/pick", folder ? R"({"kind":"folders"})" : R"({"kind":"files"})", csrf_);
    EXPECT_EQ(r.status, 200) << r.body;
    return fs::canonical(path).string();
  }

  // The transfer row once it has ended.
  json finished(const std::string& id) {
    json last;
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
      last = read("/api/s3/progress");
      for (const auto& row : last["transfers"])
        if (row["id"] == id && row["active"] == false) return row;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "transfer " << id << " never ended: " << last.dump();
    return json();
  }

  std::string saved_profile(const json& body) {
    json r = call("/api/s3/save", body);
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r.value("id", "");
  }

  // The profiles file of the daemon's account, as text ("" when none).
  std::string profiles_file() {
    for (const auto& e : fs::recursive_directory_iterator(d_.config_root()))
      if (e.path().filename() == "s3_profiles.json") return zorva::test::read_file(e.path());
    return {};
  }

  // Saves the integration "Emu" of the store's bucket "bkt" (at its own
  // address, or at a front's) and connects it.
  void connect_emu(const zorva::test::S3rver& s3) { connect_emu(s3.endpoint()); }
  void connect_emu(const std::string& endpoint) {
    const std::string id = saved_profile({{"name", "Emu"}, {"provider", "minio"}, {"endpoint", endpoint},
                                          {"bucket", "bkt"}, {"accessKey", "S3RVER"}, {"secret", "S3RVER"},
                                          {"pathStyle", true}, {"allowHttp", true}});
    ASSERT_EQ(call("/api/s3/connect", {{"id", id}})["ok"], true);
  }

  // Uploads `local` (picked) below `sub` and waits for the row.
  json upload(const fs::path& local, const std::string& sub, bool folder) {
    const std::string path = pick(local, folder);
    json started = call("/api/s3/upload", {{"localPath", path}, {"sub", sub}, {"parallelism", 4}});
    EXPECT_EQ(started["ok"], true) << started.dump();
    return finished(started.value("id", ""));
  }

  Daemon d_;
  std::string csrf_;
};

TEST_F(StorageNet, ALocalFolderIntegrationFromSavingToDisconnecting) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(read("/api/s3/state"),
            json::parse(R"({"connectedId":null,"connecting":false,"connectingId":null,"error":null,"missing":false})"));
  const json providers = read("/api/s3/providers")["providers"];
  ASSERT_EQ(providers.size(), 12u) << "no Drive client configured";
  EXPECT_EQ(providers.back()["id"], "local-mount");
  EXPECT_EQ(read("/api/s3/profiles"), json::parse(R"({"profiles":[]})"));

  // Refusals of the save form: the body reader's before the CSRF check.
  // (The body refusals end with the reader's position, " at line 1 column N".)
  struct Refusal {
    std::string body, csrf;
    int status;
    std::string reply;
  } refusals[] = {
      {R"({"name":"n","provider":"minio"})", "", 422,
       "Failed to deserialize the JSON body into the target type: missing field `bucket`"},
      {R"({"name":"n","name":"m","provider":"minio","bucket":"b"})", csrf_, 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
      {R"({"name":"n","provider":"minio","bucket":"b","pathStyle":"yes"})", csrf_, 422,
       "Failed to deserialize the JSON body into the target type: pathStyle: invalid type: string \"yes\", expected a boolean"},
      {R"({"name":"n","provider":"minio","bucket":"b"})", "wrong", 403, "missing or invalid CSRF token"},
      {R"({"name":"  ","provider":"minio","bucket":"b"})", csrf_, 200,
       R"({"error":"Name and bucket are required.","missing":false,"ok":false})"},
      {R"({"id":"nobody","name":"n","provider":"minio","bucket":"b","endpoint":"http://127.0.0.1:9"})", csrf_, 200,
       R"({"error":"no profile with id nobody","missing":false,"ok":false})"},
      // A provider the catalogue does not hold: no connect could open it.
      {R"({"name":"n","provider":"nimbus","bucket":"b"})", csrf_, 200,
       R"({"error":"unknown provider 'nimbus'","missing":false,"ok":false})"},
      // A folder the daemon would read against its own working folder.
      {R"({"name":"n","provider":"local-mount","bucket":" nas/share "})", csrf_, 200,
       R"x({"error":"the folder path nas/share is relative: give the whole path (for example /mnt/nas/share)",)x"
       R"("missing":false,"ok":false})"},
  };
  for (const auto& c : refusals) {
    const Reply r = post(d_, "/api/s3/save", c.body, c.csrf);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 422)
      EXPECT_EQ(r.body.rfind(c.reply + " at line 1 column ", 0), 0u) << r.body;
    else
      EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_EQ(profiles_file(), "");

  const fs::path store = d_.home() / "nas";
  const std::string id = saved_profile({{"name", "NAS"}, {"provider", "local-mount"}, {"bucket", store.string()},
                                        {"secret", "not-in-the-file"}, {"prefix", " /team/ "}});
  EXPECT_TRUE(std::regex_match(id, std::regex("s3-[0-9]+-[0-9]+"))) << id;
  EXPECT_NE(profiles_file(), "");
  EXPECT_EQ(profiles_file().find("not-in-the-file"), std::string::npos) << profiles_file();
  const json listed = read("/api/s3/profiles")["profiles"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["prefix"], "team");
  EXPECT_EQ(listed[0]["family"], "folder");
  EXPECT_EQ(call("/api/s3/test", {{"id", id}, {"name", "NAS"}, {"provider", "local-mount"}, {"bucket", store.string()}}),
            json::parse(R"({"ok":true})"));

  // Nothing connected yet: the object routes say so.
  EXPECT_EQ(call("/api/s3/list", json::object())["error"], "not connected");
  EXPECT_EQ(call("/api/s3/connect", {{"id", "nobody"}}),
            json::parse(R"({"error":"no such integration","missing":false,"ok":false})"));
  EXPECT_EQ(read("/api/s3/state")["error"], "no such integration");
  EXPECT_EQ(call("/api/s3/connect", json::array({id})), json({{"id", id}, {"ok", true}}));
  EXPECT_EQ(read("/api/s3/state"), json({{"connectedId", id},
                                         {"connecting", false},
                                         {"connectingId", nullptr},
                                         {"error", nullptr},
                                         {"missing", false}}));

  // A folder, an uploaded file and an uploaded tree.
  EXPECT_EQ(call("/api/s3/mkdir", {{"sub", "docs//"}}), json::parse(R"({"ok":true})"));
  EXPECT_TRUE(fs::exists(store / "team" / "docs" / ".keep"));
  // A new folder without a name is refused as the page refuses it: no
  // marker at the top of the integration.
  for (const std::string sub : {"", " / ", "//"}) {
    const Reply r = post(d_, "/api/s3/mkdir", json{{"sub", sub}}.dump(), csrf_);
    EXPECT_EQ(r.status, 400) << sub;
    EXPECT_EQ(r.body, R"({"error":"Enter a name.","errorKey":"s3.err_object_name","ok":false})") << sub;
  }
  EXPECT_FALSE(fs::exists(store / "team" / ".keep"));
  EXPECT_FALSE(fs::exists(store / ".keep"));
  EXPECT_EQ(call("/api/s3/list", {{"prefix", "docs"}})["entries"], json::array());
  const fs::path src = d_.home() / "src";
  fs::create_directories(src / "tree" / "deep");
  zorva::test::write_file(src / "report.pdf", bytes_of(300000, 1));
  zorva::test::write_file(src / "tree" / "b.txt", bytes_of(10, 2));
  zorva::test::write_file(src / "tree" / "A.txt", bytes_of(20000, 3));
  zorva::test::write_file(src / "tree" / "deep" / "c:d.bin", bytes_of(5000000, 4));
  const json refused = call("/api/s3/upload", {{"localPath", (src / "report.pdf").string()}, {"sub", "docs"}});
  EXPECT_EQ(refused["error"], "refusing to upload a path not chosen via the file picker: " + (src / "report.pdf").string());
  EXPECT_EQ(read("/api/s3/progress")["transfers"], json::array()) << "no row for a refusal";
  const json one = upload(src / "report.pdf", " docs/ ", false);
  EXPECT_EQ(one["label"], "Uploading report.pdf");
  EXPECT_EQ(one["doneMsg"], "Uploaded report.pdf");
  EXPECT_EQ(one["done"], 300000);
  EXPECT_EQ(one["total"], 300000);
  EXPECT_EQ(one["id"], "t1");
  // The tree through the upload's own dialog (no path in the request).
  zorva::test::write_file(d_.home() / "pick.txt", (src / "tree").string() + "\n");
  const json dialog = call("/api/s3/upload", {{"sub", "docs"}, {"folder", true}});
  ASSERT_EQ(dialog["ok"], true) << dialog.dump();
  const json tree = finished(dialog["id"].get<std::string>());
  EXPECT_EQ(tree["label"], "Uploading tree/");
  EXPECT_EQ(tree["doneMsg"], "Uploaded 3 file(s) from tree/") << tree.dump();
  EXPECT_EQ(tree["total"], 5020010);
  EXPECT_EQ(tree["uploading"], true);

  // Folders first, then names without regard to case; sizes and times.
  const json entries = call("/api/s3/list", {{"prefix", "docs/tree"}})["entries"];
  ASSERT_EQ(entries.size(), 3u) << entries.dump();
  EXPECT_EQ(entries[0]["name"], "deep");
  EXPECT_EQ(entries[0]["isDir"], true);
  EXPECT_EQ(entries[0]["key"], "team/docs/tree/deep");
  EXPECT_EQ(entries[1]["name"], "A.txt");
  EXPECT_EQ(entries[1]["size"], 20000);
  EXPECT_TRUE(entries[1]["modified"].is_number_integer());
  EXPECT_EQ(entries[2]["name"], "b.txt");

  // Downloads: only into a picked folder; the folder byte for byte.
  const fs::path out = d_.home() / "out";
  fs::create_directories(out);
  const json not_picked = call("/api/s3/download", {{"recursive", true}, {"sub", "docs"}, {"name", "docs"},
                                                     {"destDir", out.string()}});
  EXPECT_EQ(not_picked["error"], "refusing to save into a folder not chosen via the file picker: " + out.string());
  const std::string dest = pick(out, true);
  const json down = call("/api/s3/download", {{"recursive", true}, {"sub", "docs"}, {"name", "docs"},
                                               {"destDir", dest}, {"parallelism", 3}});
  ASSERT_EQ(down["ok"], true) << down.dump();
  const json saved = finished(down["id"].get<std::string>());
  EXPECT_EQ(saved["label"], "Downloading docs/");
  EXPECT_EQ(saved["doneMsg"], "Saved 4 object(s) from docs/ → " + dest + "/docs") << saved.dump();
  EXPECT_EQ(saved["total"], 5320010);
  std::map<std::string, std::string> expected{{"report.pdf", bytes_of(300000, 1)},
                                              {"tree/b.txt", bytes_of(10, 2)},
                                              {"tree/A.txt", bytes_of(20000, 3)},
                                              {"tree/deep/c_d.bin", bytes_of(5000000, 4)}};
  EXPECT_EQ(tree_of(fs::path(dest) / "docs"), expected) << "byte-identical, no temporary names left";
  const json single = call("/api/s3/download", {{"key", "team/docs/report.pdf"}, {"name", "report.pdf"}, {"destDir", dest}});
  const json got = finished(single["id"].get<std::string>());
  EXPECT_EQ(got["doneMsg"], "Saved report.pdf → " + dest + "/report.pdf");
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(fs::path(dest) / "report.pdf"), bytes_of(300000, 1)), "");

  // Rename, remove one object, remove a folder.
  EXPECT_EQ(call("/api/s3/rename", {{"from", "team/docs/report.pdf"}, {"to", "team/docs/final.pdf"}}),
            json::parse(R"({"ok":true})"));
  EXPECT_TRUE(fs::exists(store / "team" / "docs" / "final.pdf"));
  EXPECT_FALSE(fs::exists(store / "team" / "docs" / "report.pdf"));
  EXPECT_EQ(call("/api/s3/rm", {{"key", "team/docs/final.pdf"}}), json::parse(R"({"ok":true})"));
  EXPECT_EQ(call("/api/s3/rm", {{"recursive", true}, {"sub", "docs/tree"}}), json::parse(R"({"deleted":3,"ok":true})"));
  EXPECT_EQ(call("/api/s3/rm", {{"recursive", true}, {"sub", "nowhere"}}), json::parse(R"({"deleted":0,"ok":true})"));
  EXPECT_EQ(call("/api/s3/list", {{"prefix", "docs"}})["entries"], json::array());
  // Below a key prefix too, the empty folder path is the whole integration.
  zorva::test::write_file(src / "kept.txt", "kept");
  EXPECT_EQ(upload(src / "kept.txt", "", false)["doneMsg"], "Uploaded kept.txt");
  for (const char* sub : {"", " / "})
    EXPECT_EQ(call("/api/s3/rm", {{"recursive", true}, {"sub", sub}})["error"], "refusing to delete the storage root")
        << sub;
  EXPECT_EQ(zorva::test::read_file(store / "team" / "kept.txt"), "kept");

  // Rows: unknown ids, cancel of an ended row, cancel-all with nothing running.
  EXPECT_EQ(call("/api/s3/cancel", json::object()),
            json::parse(R"({"error":"no such transfer","missing":false,"ok":false})"));
  EXPECT_EQ(call("/api/s3/cancel", {{"id", " t1 "}}), json::parse(R"({"ok":true})"));
  EXPECT_EQ(finished("t1")["cancelled"], false);
  EXPECT_EQ(call("/api/s3/cancel-all", json::object()), json::parse(R"({"cancelled":0,"ok":true})"));

  // Saving the connected profile drops the connection; so does disconnect.
  json resaved = call("/api/s3/save", {{"id", id}, {"name", "NAS 2"}, {"provider", "local-mount"}, {"bucket", store.string()}});
  EXPECT_EQ(resaved, json({{"disconnected", true}, {"id", id}, {"ok", true}}));
  EXPECT_TRUE(read("/api/s3/state")["connectedId"].is_null());
  ASSERT_EQ(call("/api/s3/connect", {{"id", id}})["ok"], true);
  EXPECT_EQ(post(d_, "/api/s3/disconnect", "{}", "").status, 403);
  EXPECT_EQ(read("/api/s3/state")["connectedId"], id);
  EXPECT_EQ(call("/api/s3/disconnect", json::array()), json::parse(R"({"ok":true})"));
  EXPECT_EQ(call("/api/s3/list", json::object())["error"], "not connected");
  EXPECT_EQ(call("/api/s3/delete", {{"id", id}}), json::parse(R"({"ok":true})"));
  EXPECT_EQ(read("/api/s3/profiles"), json::parse(R"({"profiles":[]})"));
}

// A folder whose objects' names meet on one local name (a backslash, ":"
// and "_", in a file's name or a folder's): every object is saved, the first in key order under the name
// and the next under the first free numbered name beside it, and the row
// counts what was saved.
TEST_F(StorageNet, AFolderDownloadSavesEveryObjectWhoseNameMeetsAnother) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path store = d_.home() / "nas";
  const std::map<std::string, std::string> objects{{"pfx/one\\same.txt", "one"}, {"pfx/two\\same.txt", "two"},
                                                   {"pfx/t:1.txt", "colon"},      {"pfx/t_1.txt", "underscore"},
                                                   {"pfx/sub_/x", "x"},           {"pfx/sub:/x", "colon x"}};
  for (const auto& [key, bytes] : objects) zorva::test::write_file(store / key, bytes);
  const std::string id = saved_profile({{"name", "NAS"}, {"provider", "local-mount"}, {"bucket", store.string()}});
  ASSERT_EQ(call("/api/s3/connect", {{"id", id}})["ok"], true);
  const fs::path out = d_.home() / "out";
  fs::create_directories(out);
  const std::string dest = pick(out, true);
  const json down = call("/api/s3/download", {{"recursive", true}, {"sub", "pfx"}, {"name", "pfx"},
                                               {"destDir", dest}, {"parallelism", 8}});
  ASSERT_EQ(down["ok"], true) << down.dump();
  const json saved = finished(down["id"].get<std::string>());
  EXPECT_EQ(saved["doneMsg"], "Saved 6 object(s) from pfx/ \u2192 " + dest + "/pfx") << saved.dump();
  EXPECT_EQ(tree_of(fs::path(dest) / "pfx"), (std::map<std::string, std::string>{{"same.txt", "one"},
                                                                                 {"same (1).txt", "two"},
                                                                                 {"t_1.txt", "colon"},
                                                                                 {"t_1 (1).txt", "underscore"},
                                                                                 {"sub_/x", "colon x"},
                                                                                 {"sub_/x (1)", "x"}}));
}

// A profile whose secret cannot be deleted (the credential file's lock is
// a folder): the profile goes, the reply names the secret left behind, a
// start that still cannot delete it says so on the console, and the first
// start that can deletes it.
TEST_F(StorageNet, ASecretLeftBehindIsNamedAndALaterStartDeletesIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string id = saved_profile({{"name", "Bucket"},
                                        {"provider", "other-s3"},
                                        {"bucket", "b"},
                                        {"endpoint", "http://127.0.0.1:9"},
                                        {"secret", "zg-left-secret"}});
  const fs::path creds = d_.config_root() / "credentials.json", lock = d_.config_root() / "credentials.lock";
  ASSERT_NE(zorva::test::read_file(creds).find("zg-left-secret"), std::string::npos);
  fs::remove(lock);
  fs::create_directory(lock);
  const std::string text = "the stored secret of the removed integration 'Bucket' could not be deleted (OS keychain: " +
                           lock.string() + ": Is a directory); deleting it is tried again at the next removal or start";
  EXPECT_EQ(call("/api/s3/delete", {{"id", id}}), json({{"error", text}, {"missing", false}, {"ok", false}}));
  EXPECT_EQ(read("/api/s3/profiles"), json::parse(R"({"profiles":[]})"));
  EXPECT_NE(zorva::test::read_file(creds).find("zg-left-secret"), std::string::npos);

  d_.stop();
  ASSERT_NO_FATAL_FAILURE(start());
  // The start's first pass, perhaps before the entry point is printed.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       d_.output().find("zorvad: " + text + "\n") == std::string::npos && std::chrono::steady_clock::now() < until;)
    d_.wait_for_line("zorvad: " + text, 1s);
  EXPECT_NE(d_.output().find("zorvad: " + text + "\n"), std::string::npos) << d_.output();
  d_.stop();
  fs::remove(lock);
  ASSERT_NO_FATAL_FAILURE(start());
  for (auto until = std::chrono::steady_clock::now() + 60s;
       zorva::test::read_file(creds).find("zg-left-secret") != std::string::npos && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(zorva::test::read_file(creds).find("zg-left-secret"), std::string::npos) << d_.output();
  EXPECT_FALSE(fs::exists(d_.config_root() / "s3_secret_removals.json"));
  EXPECT_EQ(d_.output().find("the stored secret of the removed integration"), std::string::npos) << d_.output();
}

TEST_F(StorageNet, ANewerConnectCancelAndSignOutEachStopAConnectInFlight) {
  ASSERT_NO_FATAL_FAILURE(start());
  SilentPort silent;
  const std::string slow = saved_profile({{"name", "slow"}, {"provider", "other-s3"}, {"endpoint", silent.endpoint()},
                                          {"allowHttp", true}, {"pathStyle", true}, {"bucket", "b"},
                                          {"accessKey", "k"}, {"secret", "s"}});
  const std::string fast = saved_profile({{"name", "fast"}, {"provider", "local-mount"},
                                          {"bucket", (d_.home() / "fast").string()}});
  auto connecting = [&] {
    for (int i = 0; i < 100; ++i) {
      if (read("/api/s3/state")["connecting"] == true) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  auto start_connect = [&](const std::string& id) {
    return start_curl({"-X", "POST", "-H", "content-type: application/json", "--data-binary",
                       json{{"id", id}}.dump(), "-H", "x-zorva-csrf: " + csrf_, "-H", "x-zorva-token: " + d_.token()},
                      d_.url("/api/s3/connect"), 60s);
  };
  const json cancelled = json::parse(R"({"cancelled":true,"ok":false})");

  // A newer connect supersedes the one still waiting for its endpoint.
  Process first = start_connect(slow);
  ASSERT_TRUE(connecting());
  EXPECT_EQ(read("/api/s3/state")["connectingId"], slow);
  EXPECT_EQ(call("/api/s3/connect", {{"id", fast}}), json({{"id", fast}, {"ok", true}}));
  EXPECT_EQ(json::parse(reply_of(first, 60s).body), cancelled);
  EXPECT_EQ(read("/api/s3/state")["connectedId"], fast);

  // Cancel: the waiting request answers cancelled, the state is idle.
  Process second = start_connect(slow);
  ASSERT_TRUE(connecting());
  EXPECT_TRUE(read("/api/s3/state")["connectedId"].is_null()) << "a connect starts by disconnecting";
  EXPECT_EQ(call("/api/s3/connect-cancel", json::object()), json::parse(R"({"cancelled":true,"ok":true})"));
  EXPECT_EQ(json::parse(reply_of(second, 60s).body), cancelled);
  EXPECT_EQ(read("/api/s3/state"),
            json::parse(R"({"connectedId":null,"connecting":false,"connectingId":null,"error":null,"missing":false})"));
  EXPECT_EQ(call("/api/s3/connect-cancel", json::object()), json::parse(R"({"cancelled":false,"ok":true})"));

  // Signing out leaves nothing of the account's connection.
  ASSERT_EQ(call("/api/s3/connect", {{"id", fast}})["ok"], true);
  Process third = start_connect(slow);
  ASSERT_TRUE(connecting());
  EXPECT_EQ(post(d_, "/api/auth/logout", "", csrf_).status, 200);
  EXPECT_EQ(json::parse(reply_of(third, 60s).body), cancelled);
  EXPECT_EQ(read("/api/s3/state"),
            json::parse(R"({"connectedId":null,"connecting":false,"connectingId":null,"error":null,"missing":false})"));
}

TEST_F(StorageNet, AnS3BucketIsCreatedWhenMissingAndCarriesTheRoundTripAndTheProbes) {
  zorva::test::S3rver s3rver;
  zorva::test::SigV4Front front(s3rver.port(), zorva::test::S3rver::kAccessKey, zorva::test::S3rver::kSecretKey);
  ASSERT_NO_FATAL_FAILURE(start());
  const json form = {{"name", "lab"},        {"provider", "other-s3"}, {"endpoint", front.endpoint()},
                     {"allowHttp", true},    {"pathStyle", true},      {"bucket", "fresh-bucket"},
                     {"accessKey", zorva::test::S3rver::kAccessKey}};
  json wrong = form;
  wrong["secret"] = "not-the-key";
  const json bad = call("/api/s3/test", wrong);
  EXPECT_EQ(bad["ok"], false);
  EXPECT_NE(bad.value("error", "").find("SignatureDoesNotMatch"), std::string::npos) << bad.dump();
  // The refusal's kind, which the page says in its language before the
  // store's words.
  const std::string server = "127.0.0.1:" + std::to_string(front.port());
  EXPECT_EQ(bad.value("errorKey", ""), "neterr.wrong_keys") << bad.dump();
  EXPECT_EQ(bad.value("errorValues", json::object()), json({{"server", server}})) << bad.dump();
  json right = form;
  right["secret"] = zorva::test::S3rver::kSecretKey;
  const std::string id = saved_profile(right);

  const json missing = call("/api/s3/connect", {{"id", id}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["missing"], true) << missing.dump();
  EXPECT_EQ(missing.value("errorKey", ""), "neterr.no_such_bucket") << missing.dump();
  EXPECT_EQ(read("/api/s3/state")["missing"], true);
  EXPECT_EQ(call("/api/s3/create-bucket", {{"id", id}}), json::parse(R"({"ok":true})"));
  EXPECT_EQ(call("/api/s3/create-bucket", {{"id", id}}), json::parse(R"({"ok":true})")) << "409 counts as done";
  ASSERT_EQ(call("/api/s3/connect", {{"id", id}})["ok"], true);

  const fs::path src = d_.home() / "up";
  fs::create_directories(src);
  zorva::test::write_file(src / "big.bin", bytes_of(12 << 20, 9));
  const json up = upload(src / "big.bin", "in", false);
  EXPECT_EQ(up["doneMsg"], "Uploaded big.bin") << up.dump();
  const fs::path out = d_.home() / "down";
  fs::create_directories(out);
  const std::string dest = pick(out, true);
  const json down = call("/api/s3/download", {{"key", "in/big.bin"}, {"name", "big.bin"}, {"destDir", dest}});
  EXPECT_EQ(finished(down["id"].get<std::string>())["doneMsg"], "Saved big.bin → " + dest + "/big.bin");
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(fs::path(dest) / "big.bin"), bytes_of(12 << 20, 9)), "");

  // A folder removal of the empty path would empty the bucket: refused, for
  // whatever a script sends, and nothing is gone.
  for (const char* sub : {"", "/", "//"})
    EXPECT_EQ(call("/api/s3/rm", {{"recursive", true}, {"sub", sub}}),
              json::parse(R"({"error":"refusing to delete the storage root","missing":false,"ok":false})"))
        << sub;
  EXPECT_EQ(call("/api/s3/rm", {{"recursive", true}})["error"], "refusing to delete the storage root");
  ASSERT_EQ(call("/api/s3/list", {{"prefix", "in"}})["entries"].size(), 1u);

  // The probes (9 MiB and 18 MiB here): one at a time, and nothing left behind.
  const json speed = call("/api/s3/speedtest", json::object());
  ASSERT_EQ(speed["ok"], true) << speed.dump();
  EXPECT_EQ(speed["bytes"], 9 << 20);
  EXPECT_GT(speed["upBps"].get<double>(), 0);
  EXPECT_GT(speed["downBps"].get<double>(), 0);
  const json tune = call("/api/s3/autotune", json::object());
  ASSERT_EQ(tune["ok"], true) << tune.dump();
  ASSERT_EQ(tune["samples"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(tune["samples"][i]["parallel"], 1u << i);
  const auto rec = tune["recommended"].get<std::uint64_t>();
  EXPECT_TRUE(rec == 1 || rec == 2 || rec == 4 || rec == 8) << tune.dump();
  const json top = call("/api/s3/list", json::object())["entries"];
  ASSERT_EQ(top.size(), 1u) << "no probe objects: " << top.dump();
  EXPECT_EQ(top[0]["key"], "in");
}

// On s3rver behind the front: downloads into a picked folder never write
// through a link planted there; a rename onto another object's name asks
// first; a cancelled multipart upload leaves no open upload on the store.
TEST_F(StorageNet, DownloadsRenamesAndCancelsLeaveTheStoreAndTheDiskAsTheyWere) {
  zorva::test::S3rver s3rver({"box"});
  zorva::test::SigV4Front front(s3rver.port(), zorva::test::S3rver::kAccessKey, zorva::test::S3rver::kSecretKey);
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string id = saved_profile({{"name", "lab"},
                                        {"provider", "other-s3"},
                                        {"endpoint", front.endpoint()},
                                        {"allowHttp", true},
                                        {"pathStyle", true},
                                        {"bucket", "box"},
                                        {"accessKey", zorva::test::S3rver::kAccessKey},
                                        {"secret", zorva::test::S3rver::kSecretKey}});
  ASSERT_EQ(call("/api/s3/connect", {{"id", id}})["ok"], true);
  const fs::path tree = d_.home() / "tree";
  fs::create_directories(tree / "sub");
  zorva::test::write_file(tree / "a.txt", "alpha");
  zorva::test::write_file(tree / "sub" / "b.txt", "beta");
  ASSERT_EQ(upload(tree, "", true)["error"], nullptr);

  const fs::path out = d_.home() / "down", outside = d_.home() / "outside";
  fs::create_directories(out);
  fs::create_directories(outside);
  const std::string dest = pick(out, true);
  const std::string refusal = "refusing to follow a symlink in the destination: ";
  fs::create_directory_symlink(outside, out / "tree");
  json row = finished(call("/api/s3/download", {{"name", "tree"}, {"recursive", true}, {"sub", "tree"}, {"destDir", dest}})
                          .value("id", ""));
  EXPECT_NE(row.value("error", "").find(refusal + dest + "/tree"), std::string::npos) << row.dump();
  fs::create_symlink(outside / "a.txt", out / "a.txt");
  row = finished(call("/api/s3/download", {{"key", "tree/a.txt"}, {"name", "a.txt"}, {"destDir", dest}}).value("id", ""));
  EXPECT_EQ(row["error"], refusal + dest + "/a.txt") << row.dump();
  EXPECT_TRUE(fs::is_empty(outside)) << "a download wrote through a link";

  // A rename onto another object's name asks; confirmed, it replaces.
  EXPECT_EQ(call("/api/s3/rename", {{"from", "tree/sub/b.txt"}, {"to", "tree/a.txt"}}),
            json::parse(R"({"name":"a.txt","needsConfirm":true,"ok":true})"));
  auto sizes = [&](const std::string& prefix) {
    std::map<std::string, std::uint64_t> out_sizes;
    const json listed = call("/api/s3/list", {{"prefix", prefix}});
    for (const auto& e : listed["entries"]) out_sizes[e["name"]] = e["size"].get<std::uint64_t>();
    return out_sizes;
  };
  EXPECT_EQ(sizes("tree"), (std::map<std::string, std::uint64_t>{{"a.txt", 5}, {"sub", 0}}));
  EXPECT_EQ(sizes("tree/sub"), (std::map<std::string, std::uint64_t>{{"b.txt", 4}}));
  EXPECT_EQ(call("/api/s3/rename", {{"from", "tree/sub/b.txt"}, {"to", "tree/a.txt"}, {"overwrite", true}}),
            json::parse(R"({"ok":true})"));
  EXPECT_EQ(sizes("tree"), (std::map<std::string, std::uint64_t>{{"a.txt", 4}}));
  // A new name the page refuses is refused before the store is asked, in
  // the page's words and key, and nothing moves; a "/" inside the new key is
  // a move into that folder.
  const json not_a_name = json::parse(
      R"({"error":"Use a single name without \u201c/\u201d or \u201c\\\u201d.","errorKey":"s3.err_object_name_characters","ok":false})");
  for (const std::string to : {"tree/x/", "", "tree/", "tree/.", "tree/..", "tree/ .. ", "tree/a\\b"}) {
    const Reply refused = post(d_, "/api/s3/rename", json{{"from", "tree/a.txt"}, {"to", to}}.dump(), csrf_);
    EXPECT_EQ(refused.status, 400) << to << " " << refused.body;
    EXPECT_EQ(json::parse(refused.body, nullptr, false), not_a_name) << to;
  }
  EXPECT_EQ(sizes("tree"), (std::map<std::string, std::uint64_t>{{"a.txt", 4}}));
  EXPECT_EQ(call("/api/s3/rename", {{"from", "tree/a.txt"}, {"to", "tree/a/b"}}), json::parse(R"({"ok":true})"));
  EXPECT_EQ(sizes("tree/a"), (std::map<std::string, std::uint64_t>{{"b", 4}}));

  // A multipart upload cancelled while its parts travel is aborted.
  const fs::path big = d_.home() / "big.bin";
  zorva::test::write_file(big, bytes_of(48u << 20, 5));
  const std::string path = pick(big, false);
  const std::string up = call("/api/s3/upload", {{"localPath", path}, {"sub", "in"}, {"parallelism", 2}}).value("id", "");
  std::uint64_t sent = 0;
  for (int i = 0; i < 1200 && sent == 0; ++i) {
    const json progress = read("/api/s3/progress");
    for (const auto& t : progress["transfers"])
      if (t["id"] == up) sent = t["done"].get<std::uint64_t>();
    if (sent == 0) std::this_thread::sleep_for(25ms);
  }
  ASSERT_GT(sent, 0u);
  ASSERT_LT(sent, 48u << 20) << "the upload ended before the cancel";
  ASSERT_EQ(front.open_uploads().size(), 1u);
  EXPECT_EQ(call("/api/s3/cancel", {{"id", up}}), json::parse(R"({"ok":true})"));
  json open = front.open_uploads();
  for (int i = 0; i < 200 && !open.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    open = front.open_uploads();
  }
  EXPECT_EQ(open, json::array()) << "the cancelled upload stayed open";
  EXPECT_EQ(call("/api/s3/list", {{"prefix", "in"}})["entries"], json::array());
}

// An upload of 48 MiB in parts, eight at a time, to an S3 integration "Emu"
// (its store's port held to 40 Mbit/s) whose store stands still (SIGSTOP)
// for 30 s once the parts are on their way, the storage client's stall
// guard at 5 s: the row says within seconds that it waits for Emu, and from
// then on the wait only grows, through every silent retry, each of which
// sends its part again into a connection the store does not read (its
// kernel still takes a socket buffer of it); the bytes shown never fall.
// Once the store goes on, the file is uploaded whole.
TEST_F(StorageNet, AHeldUploadWaitsFromItsLastByteThroughTheClientsSilentRetries) {
  zorva::test::S3rver s3({"bkt"});
  zorva::test::SlowPort slow(s3.port(), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  d_.env()["ZORVA_STORAGE_STALL_SECS"] = "5";
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(connect_emu(s3));
  const fs::path src = d_.home() / "up";
  fs::create_directories(src);
  zorva::test::write_file(src / "big.bin", bytes_of(48 << 20, 11));
  const json started =
      call("/api/s3/upload", {{"localPath", pick(src / "big.bin", false)}, {"sub", "in"}, {"parallelism", 8}});
  const std::string tid = started.value("id", "");
  ASSERT_FALSE(tid.empty()) << started.dump();
  const auto row_now = [&] {
    const json progress = read("/api/s3/progress");
    for (const auto& t : progress["transfers"])
      if (t["id"] == tid) return t;
    return json();
  };
  json row;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    row = row_now();
    if (row.value("done", std::uint64_t{0}) >= 4'000'000) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(row.value("done", std::uint64_t{0}), 4'000'000u) << row.dump();
  ASSERT_EQ(row["active"], true) << row.dump();

  struct GoesOn {
    zorva::test::S3rver& s3;
    ~GoesOn() { s3.process().signal(SIGCONT); }
  } goes_on{s3};
  s3.process().signal(SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  std::uint64_t shown = row.value("done", std::uint64_t{0});
  std::int64_t longest = 0;
  std::optional<std::chrono::milliseconds> said;
  for (auto now = stopped; now - stopped < 30s; now = std::chrono::steady_clock::now()) {
    row = row_now();
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - stopped).count();
    ASSERT_EQ(row["active"], true) << since << " ms: " << row.dump();
    const std::uint64_t done = row.value("done", std::uint64_t{0});
    EXPECT_GE(done, shown) << since << " ms: " << row.dump();
    shown = std::max(shown, done);
    if (!row.contains("stalledMs")) {
      EXPECT_FALSE(said) << "the wait went at " << since << " ms: " << row.dump();
    } else {
      if (!said) said = std::chrono::milliseconds(since);
      const std::int64_t w = row["stalledMs"].get<std::int64_t>();
      EXPECT_GE(w, longest) << "the wait started again at " << since << " ms: " << row.dump();
      longest = std::max(longest, w);
      EXPECT_EQ(row.value("waitingFor", ""), "Emu") << row.dump();
    }
    std::this_thread::sleep_for(250ms);
  }
  s3.process().signal(SIGCONT);
  ASSERT_TRUE(said) << row.dump();
  EXPECT_LE(*said, 15s);
  EXPECT_GE(longest, 15000) << row.dump();

  const json end = finished(tid);
  EXPECT_EQ(end["doneMsg"], "Uploaded big.bin") << end.dump();
  const json entries = call("/api/s3/list", {{"prefix", "in"}})["entries"];
  ASSERT_EQ(entries.size(), 1u) << entries.dump();
  EXPECT_EQ(entries[0]["size"], 48 << 20) << entries.dump();
}

// A regional provider's template takes the region: the providers list gives
// the template, a save fills the region in (and refuses an endpoint left
// incomplete), and the integration reaches that provider's own host, here
// s3rver behind TLS on the names of Wasabi's Frankfurt endpoint, which only
// the test's hosts file resolves. On it, names with "." or ".." segments are
// refused, and a download's row names the file as it was saved.
TEST_F(StorageNet, ARegionalTemplateWithARegionReachesTheHostThatHoldsIt) {
  zorva::test::S3rver server({"zr-webd"}, "wasabisys.com");
  const std::string host = "s3.eu-central-1.wasabisys.com";
  zorva::test::PublicTlsHost wasabi({host, "zr-webd." + host}, server.port());
  ASSERT_NO_FATAL_FAILURE(start());
  json wasabi_row;
  const json providers = read("/api/s3/providers");
  for (const auto& p : providers["providers"])
    if (p["id"] == "wasabi") wasabi_row = p;
  EXPECT_EQ(wasabi_row["endpoint"], "https://s3.{region}.wasabisys.com") << wasabi_row.dump();

  const json base = {{"name", "w"},          {"provider", "wasabi"},
                     {"bucket", "zr-webd"},  {"accessKey", zorva::test::S3rver::kAccessKey},
                     {"secret", zorva::test::S3rver::kSecretKey}};
  auto with = [&](const json& more) {
    json b = base;
    b.update(more);
    return b;
  };
  struct Refusal {
    json body;
    std::string error;
  } refusals[] = {
      {base, "enter the region: the endpoint https://s3.{region}.wasabisys.com needs it"},
      {with({{"endpoint", "https://s3.{region}.wasabisys.com"}, {"region", " "}}),
       "enter the region: the endpoint https://s3.{region}.wasabisys.com needs it"},
      {with({{"endpoint", "https://s3..wasabisys.com"}, {"region", "eu-central-1"}}),
       "the endpoint https://s3..wasabisys.com is incomplete (its host has an empty part): enter the region or the "
       "whole endpoint URL"},
      // A region that is no host label, also where the page filled the
      // template with it.
      {with({{"region", "-"}}),
       "the region '-' is not a region name: use letters, digits and \"-\", with a letter or digit first and last "
       "(for example eu-central-1)"},
      {with({{"endpoint", "https://s3.-.wasabisys.com"}, {"region", "-"}}),
       "the region '-' is not a region name: use letters, digits and \"-\", with a letter or digit first and last "
       "(for example eu-central-1)"},
      {with({{"endpoint", "https://s3.eu-.wasabisys.com"}, {"region", "eu-"}}),
       "the region 'eu-' is not a region name: use letters, digits and \"-\", with a letter or digit first and last "
       "(for example eu-central-1)"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(call("/api/s3/save", r.body)["error"], r.error) << r.body.dump();
    EXPECT_EQ(call("/api/s3/test", r.body)["error"], r.error) << r.body.dump();
  }
  EXPECT_EQ(profiles_file(), "");

  EXPECT_EQ(call("/api/s3/test", with({{"region", "eu-central-1"}})), json::parse(R"({"ok":true})"));
  const std::string id = saved_profile(with({{"region", " eu-central-1 "}}));
  const json listed = read("/api/s3/profiles")["profiles"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["endpoint"], "https://" + host);
  ASSERT_EQ(call("/api/s3/connect", {{"id", id}})["ok"], true);
  EXPECT_EQ(call("/api/s3/mkdir", {{"sub", "docs"}}), json::parse(R"({"ok":true})"));
  const fs::path src = d_.home() / "src";
  fs::create_directories(src);
  zorva::test::write_file(src / "e.txt", "escape");
  ASSERT_EQ(upload(src / "e.txt", "docs", false)["error"], nullptr);

  // Names that a store would keep as "%2E%2E", where no listing shows them.
  const std::string dots = ": \".\" and \"..\" are not names in an object key";
  for (const std::string sub : {"..", "docs/../up", " . /x", "a/ .. "})
    EXPECT_EQ(call("/api/s3/mkdir", {{"sub", sub}})["error"], "bad name '" + sub + "'" + dots) << sub;
  for (const std::string to : {"../e.txt", "docs/./e2.txt", "docs/../e2.txt"})
    EXPECT_EQ(call("/api/s3/rename", {{"from", "docs/e.txt"}, {"to", to}})["error"], "bad name '" + to + "'" + dots)
        << to;
  std::map<std::string, std::uint64_t> keys;
  const json docs = call("/api/s3/list", {{"prefix", "docs"}});
  for (const auto& e : docs["entries"]) keys[e["name"]] = e["size"];
  EXPECT_EQ(keys, (std::map<std::string, std::uint64_t>{{"e.txt", 6}}));
  EXPECT_EQ(call("/api/s3/list", json::object())["entries"].size(), 1u) << "only docs/";

  // The row says what was saved, and where.
  const fs::path out = d_.home() / "out";
  fs::create_directories(out);
  const std::string dest = pick(out, true);
  const json row = finished(
      call("/api/s3/download", {{"key", "docs/e.txt"}, {"name", "../../../escaped.txt"}, {"destDir", dest}}).value("id", ""));
  EXPECT_EQ(row["label"], "Downloading escaped.txt") << row.dump();
  EXPECT_EQ(row["doneMsg"], "Saved escaped.txt \u2192 " + dest + "/escaped.txt") << row.dump();
  EXPECT_EQ(zorva::test::read_file(fs::path(dest) / "escaped.txt"), "escape");

  const auto asked = wasabi.names_asked();
  EXPECT_FALSE(asked.empty());
  for (const auto& name : asked) EXPECT_EQ(name, "zr-webd." + host);
}

TEST_F(StorageNet, AGoogleDriveSignInBecomesTheProfilesSecretAndCarriesTheRoundTrip) {
  zorva::test::DriveTestServer drive;
  for (const auto& [k, v] : drive.env()) d_.env()[k] = v;
  d_.env()["ZORVA_GDRIVE_CLIENT_ID"] = zorva::test::DriveTestServer::kClientId;
  d_.env()["ZORVA_GDRIVE_CLIENT_SECRET"] = zorva::test::DriveTestServer::kClientSecret;
  d_.env()["ZORVA_WEBD_AUTOTUNE_LEVEL_MS"] = "2000";
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(read("/api/s3/providers")["providers"].back()["id"], "google-drive");
  EXPECT_EQ(read("/api/s3/gdrive-status"),
            json::parse(R"({"asking":null,"email":null,"error":null,"ready":false,"running":false})"));
  EXPECT_EQ(call("/api/s3/save", {{"name", "Drive"}, {"provider", "google-drive"}, {"bucket", ""}})["error"],
            "Sign in with Google first.");

  const json begun = call("/api/s3/gdrive-start", json::object());
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  const std::string url = begun["authUrl"].get<std::string>();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(url, m, std::regex("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)%2Fcallback")))
      << url;
  EXPECT_TRUE(std::regex_search(url, std::regex("[?&]code_challenge=[A-Za-z0-9_-]{43}(&|$)"))) << url;
  EXPECT_TRUE(std::regex_search(url, std::regex("[?&]state=[A-Za-z0-9_-]{22}(&|$)"))) << url;
  EXPECT_EQ(read("/api/s3/gdrive-status")["running"], true);
  // The browser: the consent page sends it back to the daemon's listener.
  const Reply page = curl({"-L"}, url);
  EXPECT_NE(page.body.find("Google Drive is connected"), std::string::npos) << page.body;
  json status;
  for (int i = 0; i < 200; ++i) {
    status = read("/api/s3/gdrive-status");
    if (status["running"] == false) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, json({{"asking", nullptr},
                          {"email", zorva::test::DriveTestServer::kEmail},
                          {"error", nullptr},
                          {"ready", true},
                          {"running", false}}));

  const std::string id = saved_profile({{"name", "Drive"}, {"provider", "google-drive"}, {"bucket", ""}});
  EXPECT_EQ(read("/api/s3/gdrive-status")["ready"], false) << "the save took the token";
  EXPECT_EQ(read("/api/s3/gdrive-status")["email"], zorva::test::DriveTestServer::kEmail);
  const json profile = read("/api/s3/profiles")["profiles"][0];
  EXPECT_EQ(profile["bucket"], "Google Drive");
  EXPECT_EQ(profile["accessKey"], zorva::test::DriveTestServer::kEmail);
  EXPECT_EQ(call("/api/s3/save", {{"name", "Drive 2"}, {"provider", "google-drive"}, {"bucket", ""}})["error"],
            "Sign in with Google first.");
  // An edit (the form sends no account) keeps the account it was saved with.
  EXPECT_EQ(call("/api/s3/save", {{"id", id}, {"name", "My Drive"}, {"provider", "google-drive"}, {"bucket", ""},
                                  {"accessKey", ""}, {"prefix", ""}})["ok"],
            true);
  const json edited = read("/api/s3/profiles")["profiles"][0];
  EXPECT_EQ(edited["name"], "My Drive");
  EXPECT_EQ(edited["accessKey"], zorva::test::DriveTestServer::kEmail);

  ASSERT_EQ(call("/api/s3/connect", {{"id", id}}), json({{"id", id}, {"ok", true}}));
  EXPECT_EQ(call("/api/s3/mkdir", {{"sub", "photos/2024"}}), json::parse(R"({"ok":true})"));
  const fs::path src = d_.home() / "src";
  fs::create_directories(src);
  zorva::test::write_file(src / "a.jpg", bytes_of(70000, 5));
  const json up = upload(src / "a.jpg", "photos/2024", false);
  EXPECT_EQ(up["doneMsg"], "Uploaded a.jpg") << up.dump();
  const json entries = call("/api/s3/list", {{"prefix", "photos/2024"}})["entries"];
  ASSERT_EQ(entries.size(), 1u) << entries.dump();
  EXPECT_EQ(entries[0]["key"], "photos/2024/a.jpg");
  EXPECT_EQ(entries[0]["size"], 70000);
  const fs::path out = d_.home() / "out";
  fs::create_directories(out);
  const std::string dest = pick(out, true);
  const json down = call("/api/s3/download", {{"recursive", true}, {"sub", "photos"}, {"name", "photos"}, {"destDir", dest}});
  EXPECT_EQ(finished(down["id"].get<std::string>())["doneMsg"], "Saved 1 object(s) from photos/ → " + dest + "/photos");
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(fs::path(dest) / "photos" / "2024" / "a.jpg"),
                                      bytes_of(70000, 5)),
            "");
  EXPECT_EQ(call("/api/s3/rm", {{"recursive", true}, {"sub", ""}})["error"], "refusing to delete the Drive root");
  EXPECT_EQ(call("/api/s3/rm", {{"recursive", true}, {"sub", "photos"}}), json::parse(R"({"deleted":1,"ok":true})"));
  EXPECT_EQ(call("/api/s3/list", json::object())["entries"], json::array());

  // An autotune whose reads hang ends at the level's limit (2 s here), and
  // the next probe may run.
  drive.control("/_test/faults", R"([{"stallDownload":true}])");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(call("/api/s3/autotune", json::object()),
            json::parse(R"({"error":"autotune probe timed out","missing":false,"ok":false})"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  drive.control("/_test/faults", "[]");
  EXPECT_EQ(call("/api/s3/speedtest", json::object())["ok"], true);
}

// A download over a selected interface (its ranges on the S3 lanes of that
// address, two at a time, the store's port held to 40 Mbit/s, s3rver
// behind its SigV4-verifying front, which counts what it serves) whose
// store stops while neither range is whole: the row fails after the lanes'
// stall limit and offers Retry, its partial stays beside the destination
// with every byte the ranges brought (before, only whole ranges were kept,
// so here none), and Retry starts the row from what the partial holds, asks
// each range only for its rest, and saves the object whole.
TEST_F(StorageNet, AFailedDownloadOverASelectedInterfaceOffersRetryAndGoesOnFromItsPartial) {
  zorva::test::S3rver s3({"bkt"});
  const std::string bytes = bytes_of(64 << 20, 23);
  ASSERT_EQ(s3.put("bkt", "big.bin", bytes), "");
  zorva::test::SigV4Front front(s3.port(), zorva::test::S3rver::kAccessKey, zorva::test::S3rver::kSecretKey);
  zorva::test::SlowPort slow(s3.port(), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(connect_emu(front.endpoint()));
  const fs::path out = d_.home() / "out";
  fs::create_directories(out);
  const std::string dest = pick(out, true);
  const std::string row = call("/api/s3/download", {{"key", "big.bin"}, {"name", "big.bin"}, {"destDir", dest},
                                                    {"parallelism", 2}, {"interfaces", {"127.0.0.1"}}})
                              .value("id", "");
  const auto done_now = [&] {
    const json progress = read("/api/s3/progress");
    for (const auto& t : progress["transfers"])
      if (t["id"] == row) return t.value("done", std::uint64_t{0});
    return std::uint64_t{0};
  };
  // Half of each of the first two ranges at most.
  const std::uint64_t moved = 8u << 20;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       done_now() < moved && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  ASSERT_GE(done_now(), moved);
  std::uint64_t held = 0;
  {
    struct GoesOn {
      zorva::test::S3rver& s3;
      ~GoesOn() { s3.process().signal(SIGCONT); }
    } goes_on{s3};
    s3.process().signal(SIGSTOP);
    const json failed = finished(row);
    EXPECT_FALSE(failed["error"].is_null()) << failed.dump();
    EXPECT_EQ(failed["retry"], true) << failed.dump();
    held = failed.value("done", std::uint64_t{0});
    EXPECT_GE(held, moved) << "the partial keeps what the ranges brought: " << failed.dump();
    EXPECT_LT(held, 32u << 20) << failed.dump();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dest)) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind(".big.bin.zorva-part-", 0), 0u) << names[0];
  }
  front.forget_served();
  EXPECT_EQ(call("/api/s3/retry", {{"id", row}})["ok"], true);
  EXPECT_GE(done_now(), held) << "the retried row starts from what the partial holds";
  const json saved = finished(row);
  EXPECT_EQ(saved["doneMsg"], "Saved big.bin \u2192 " + (fs::path(dest) / "big.bin").string()) << saved.dump();
  EXPECT_TRUE(zorva::test::read_file(fs::path(dest) / "big.bin") == bytes);
  // The store served the bytes the partial missed, each range from where
  // it stopped.
  std::uint64_t served = 0;
  for (const auto& e : front.served()) {
    if (e["path"] != "/bkt/big.bin") continue;
    served += e["bytes"].get<std::uint64_t>();
    unsigned long first = 0, last = 0;
    ASSERT_EQ(std::sscanf(e["range"].get<std::string>().c_str(), "bytes=%lu-%lu", &first, &last), 2) << e.dump();
    if (first < (32u << 20)) EXPECT_NE(first % (16u << 20), 0u) << "a range asked from its first byte again: " << e.dump();
  }
  EXPECT_GE(served, bytes.size() - held);
  EXPECT_LE(served, bytes.size() - held + 65536);
}

// A download cancelled while its bytes travel (its store's port held to
// 40 Mbit/s), of one object and of a folder: nothing it wrote stays beside
// the destination, though a failure would have kept its partial for Retry;
// the user's own files there stay as they were.
TEST_F(StorageNet, ACancelledDownloadLeavesNoPartial) {
  zorva::test::S3rver s3({"bkt"});
  ASSERT_EQ(s3.put("bkt", "big.bin", bytes_of(40 << 20, 21)), "");
  for (const char* name : {"set/a.bin", "set/b.bin"}) ASSERT_EQ(s3.put("bkt", name, bytes_of(24 << 20, 22)), "");
  zorva::test::SlowPort slow(s3.port(), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(connect_emu(s3));
  const fs::path out = d_.home() / "out";
  fs::create_directories(out / "set");
  zorva::test::write_file(out / "set" / ".a.bin.zorva-part-mine", "the user's");
  const std::string dest = pick(out, true);
  const auto ours = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(out))
      if (e.path().filename().string().find(".zorva-part-") != std::string::npos &&
          e.path().filename() != ".a.bin.zorva-part-mine")
        found.push_back(e.path().string());
    return found;
  };
  const json asks[] = {{{"key", "big.bin"}, {"name", "big.bin"}, {"destDir", dest}, {"parallelism", 2}},
                       {{"recursive", true}, {"sub", "set"}, {"name", "set"}, {"destDir", dest}, {"parallelism", 2}}};
  for (const json& ask : asks) {
    SCOPED_TRACE(ask.dump());
    const std::string row = call("/api/s3/download", ask).value("id", "");
    std::uint64_t done = 0;
    for (auto until = std::chrono::steady_clock::now() + 60s; done < 20'000'000 && std::chrono::steady_clock::now() < until;) {
      const json progress = read("/api/s3/progress");
      for (const auto& t : progress["transfers"])
        if (t["id"] == row) done = t.value("done", std::uint64_t{0});
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(done, 20'000'000u);
    ASSERT_FALSE(ours().empty()) << "no partial while it ran";
    EXPECT_EQ(call("/api/s3/cancel", {{"id", row}}), json::parse(R"({"ok":true})"));
    EXPECT_EQ(finished(row)["cancelled"], true);
    auto left = ours();
    for (int i = 0; i < 100 && !left.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      left = ours();
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }
  EXPECT_EQ(zorva::test::read_file(out / "set" / ".a.bin.zorva-part-mine"), "the user's");
}

// A Google Drive download on zorvad, four ranges at a time, whose server
// cuts every answer at 20 MiB (the second range part-way): the row fails
// and offers Retry, its partial stays beside the destination with every
// byte before the cut; Retry asks only for the bytes the partial misses
// and saves the file whole.
TEST_F(StorageNet, AFailedDriveDownloadOffersRetryAndGoesOnFromItsPartial) {
  zorva::test::DriveTestServer drive;
  for (const auto& [k, v] : drive.env()) d_.env()[k] = v;
  d_.env()["ZORVA_GDRIVE_CLIENT_ID"] = zorva::test::DriveTestServer::kClientId;
  d_.env()["ZORVA_GDRIVE_CLIENT_SECRET"] = zorva::test::DriveTestServer::kClientSecret;
  ASSERT_NO_FATAL_FAILURE(start());
  const json begun = call("/api/s3/gdrive-start", json::object());
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  EXPECT_NE(curl({"-L"}, begun["authUrl"].get<std::string>()).body.find("Google Drive is connected"), std::string::npos);
  for (int i = 0; i < 200 && read("/api/s3/gdrive-status")["running"] != false; ++i) std::this_thread::sleep_for(50ms);
  const std::string id = saved_profile({{"name", "Drive"}, {"provider", "google-drive"}, {"bucket", ""}});
  ASSERT_EQ(call("/api/s3/connect", {{"id", id}}), json({{"id", id}, {"ok", true}}));
  const fs::path src = d_.home() / "src";
  fs::create_directories(src);
  const std::string bytes = bytes_of((40u << 20) + 11, 9);
  zorva::test::write_file(src / "big.bin", bytes);
  ASSERT_EQ(upload(src / "big.bin", "", false)["doneMsg"], "Uploaded big.bin");
  const fs::path out = d_.home() / "out";
  fs::create_directories(out);
  const std::string dest = pick(out, true);
  drive.control("/_test/faults", R"([{"cutDownloadAfter":20971520}])");
  const json started =
      call("/api/s3/download", {{"key", "big.bin"}, {"name", "big.bin"}, {"destDir", dest}, {"parallelism", 4}});
  const std::string row = started.value("id", "");
  const json failed = finished(row);
  EXPECT_FALSE(failed["error"].is_null()) << failed.dump();
  EXPECT_EQ(failed["retry"], true) << failed.dump();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dest)) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind(".big.bin.zorva-part-", 0), 0u) << names[0];
  // The first range whole and the second's bytes before the cut are kept
  // (before, only the whole first range was).
  const std::uint64_t held = failed.value("done", std::uint64_t{0});
  EXPECT_GT(held, 16u << 20) << failed.dump();
  EXPECT_LE(held, 20971520u) << failed.dump();
  drive.control("/_test/faults", "[]");
  drive.control("/_test/requests", "", "DELETE");
  EXPECT_EQ(call("/api/s3/retry", {{"id", row}})["ok"], true);
  const json saved = finished(row);
  EXPECT_EQ(saved["doneMsg"], "Saved big.bin \u2192 " + (fs::path(dest) / "big.bin").string()) << saved.dump();
  EXPECT_TRUE(zorva::test::read_file(fs::path(dest) / "big.bin") == bytes);
  // Only what the partial missed is asked: the second range from where the
  // cut stopped it, and the rest.
  std::uint64_t asked = 0;
  for (const auto& r : json::parse(drive.control("/_test/requests", "", "GET"))) {
    if (!r.contains("range") || !r["range"].is_string()) continue;
    unsigned long first = 0, last = 0;
    ASSERT_EQ(std::sscanf(r["range"].get<std::string>().c_str(), "bytes=%lu-%lu", &first, &last), 2) << r.dump();
    EXPECT_GE(first, held) << r.dump();
    asked += last + 1 - first;
  }
  EXPECT_EQ(asked, bytes.size() - held);
  names.clear();
  for (const auto& e : fs::directory_iterator(dest)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"big.bin"});
}

}  // namespace
}  // namespace zorva::webd::testing
