// One account's cloud files stay its own on a started zorva_signal, on the
// local folder and on s3rver: subjects whose folders the former naming made
// one ("x617c62" and "a|b", "x2e" and ".") each read, share, receive and
// erase only their own files; and a store written under the former naming
// keeps every file when the server starts on it, each in the folder of the
// account that stored it (or held apart from two accounts that both did).
#include <gtest/gtest.h>

#include <regex>

#include <zorva/core/rt.hpp>
#include <zorva/s3/object_store.hpp>

#include "cloud_bench.hpp"
#include "tag_fixture.hpp"

namespace zorva::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kForget = "zk-forget-token";

struct Backend {
  const char* name;
  bool s3;
};
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

std::string enc(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

OidcProvider::Client premium(const std::string& id) {
  return {id, "secret-" + std::to_string(id.size()), "premium", ""};
}

class CloudAccounts : public ::testing::TestWithParam<Backend> {
 protected:
  static constexpr const char* kBucket = "zk-accounts";

  CloudAccounts()
      : s3_(GetParam().s3 ? std::optional<S3rver>(std::in_place, std::vector<std::string>{kBucket}) : std::nullopt),
        server_(TagServer::Options{{premium("x617c62"), premium("a|b"), premium("x2e"), premium("."),
                                    premium("x78363137633632"), premium("a|c")},
                                   true,
                                   true,
                                   env()}) {
    if (s3_) {
      store_ = server::cloud::s3_store(*s3_, kBucket);
    } else {
      auto st = s3::open_local_store(dir_ / "zk_store");
      if (!st) throw std::runtime_error(st.error().text);
      store_ = *st;
    }
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "zorva_signal printed:\n" << server_.process().output() << "\n";
  }

  std::map<std::string, std::string> env() {
    std::map<std::string, std::string> e = {{"ZORVA_FORGET_TOKEN", kForget}};
    if (s3_) {
      e["ZORVA_CLOUD_S3_ENDPOINT"] = s3_->endpoint();
      e["ZORVA_CLOUD_S3_KEY"] = S3rver::kAccessKey;
      e["ZORVA_CLOUD_S3_SECRET"] = S3rver::kSecretKey;
      e["ZORVA_CLOUD_S3_BUCKET"] = kBucket;
    } else {
      fs::create_directories(dir_ / "zk_store");
      e["ZORVA_CLOUD_DIR"] = (dir_ / "zk_store").string();
    }
    return e;
  }

  HttpReply as(const std::string& user, const std::string& method, const std::string& target,
               const std::string& body = {}, std::map<std::string, std::string> headers = {}) {
    headers["authorization"] = "Bearer " + server_.token(user);
    return http(server_.port(), method, target, headers, body);
  }
  HttpReply put(const std::string& user, const std::string& path, const std::string& bytes) {
    return as(user, "PUT", "/storage/file?path=" + enc(path), bytes, {{"content-type", "application/octet-stream"}});
  }
  // "name name/ ..." of a folder listing (folders end in "/").
  std::string listing(const std::string& user, const std::string& path = "") {
    HttpReply r = as(user, "GET", "/storage/list?path=" + enc(path));
    if (r.status != 200) return std::to_string(r.status) + " " + r.body;
    std::string out;
    const json listed = r.json();
    for (const auto& e : listed["entries"])
      out += (out.empty() ? "" : " ") + e["name"].get<std::string>() + (e["isDir"] == true ? "/" : "");
    return out;
  }
  std::string usage(const std::string& user) {
    const json u = as(user, "GET", "/storage/status").json()["usage"];
    return std::to_string(u["bytes"].get<std::uint64_t>()) + "," + std::to_string(u["objects"].get<std::uint64_t>());
  }

  // The store the server works on, seen directly.
  std::vector<std::string> keys(const std::string& prefix) {
    auto r = rt_.block_on(store_->list(prefix));
    if (!r) throw std::runtime_error(r.error().text);
    std::vector<std::string> out;
    for (const auto& e : *r) out.push_back(e.key);
    return out;
  }
  std::string object(const std::string& key) {
    auto r = rt_.block_on(store_->get(key));
    return r ? *r : "(" + r.error().text + ")";
  }
  void store_put(const std::string& key, const std::string& bytes) {
    auto st = rt_.block_on(store_->put(key, bytes));
    ASSERT_TRUE(st) << st.error().text;
  }
  void store_remove(const std::string& key) {
    auto st = rt_.block_on(store_->remove(key));
    ASSERT_TRUE(st) << st.error().text;
  }

  TempDir dir_;
  std::optional<S3rver> s3_;
  TagServer server_;
  std::shared_ptr<s3::ObjectStore> store_;
  rt::Runtime rt_{1};
};

TEST_P(CloudAccounts, SubjectsThatOnceSharedAFolderEachKeepToTheirOwnFiles) {
  // Pairs the former naming gave one folder: each stores the same path with
  // its own bytes, and one file of its own.
  const std::vector<std::string> subjects = {"x617c62", "a|b", "x2e", "."};
  for (const auto& s : subjects) {
    SCOPED_TRACE(s);
    EXPECT_EQ(put(s, "same.txt", "same.txt of " + s).status, 200);
    EXPECT_EQ(put(s, "own-" + std::to_string(s.size()) + ".txt", "own file of " + s).status, 200);
  }
  for (const auto& s : subjects) {
    SCOPED_TRACE(s);
    EXPECT_EQ(listing(s), "own-" + std::to_string(s.size()) + ".txt same.txt");
    EXPECT_EQ(as(s, "GET", "/storage/file?path=same.txt").body, "same.txt of " + s);
    const std::string bytes = std::to_string(("same.txt of " + s).size() + ("own file of " + s).size());
    EXPECT_EQ(usage(s), bytes + ",2");
  }
  // Where the files are: the plain subjects of the hex form have a hex form
  // of their own.
  EXPECT_EQ(object("users/x78363137633632/same.txt"), "same.txt of x617c62");
  EXPECT_EQ(object("users/x617c62/same.txt"), "same.txt of a|b");
  EXPECT_EQ(object("users/x783265/same.txt"), "same.txt of x2e");
  EXPECT_EQ(object("users/x2e/same.txt"), "same.txt of .");

  // A share link hands out its owner's file.
  for (const auto& s : {std::string("x617c62"), std::string("a|b")}) {
    HttpReply made = as(s, "POST", "/storage/share", R"({"path":"same.txt"})");
    ASSERT_EQ(made.status, 200) << made.body;
    HttpReply dl = http(server_.port(), "GET", "/storage/s/" + made.json()["token"].get<std::string>() + "/dl");
    EXPECT_EQ(dl.status, 200);
    EXPECT_EQ(dl.body, "same.txt of " + s);
  }

  // A package sent to a portal of "a|b" lands in its space only.
  HttpReply portal =
      as("a|b", "POST", "/storage/portals", R"({"name":"Inbox","destPath":"inbox","requireEmail":false})");
  ASSERT_EQ(portal.status, 200) << portal.body;
  const std::string token = portal.json()["token"];
  HttpReply declared = http(server_.port(), "POST", "/storage/p/" + token + "/package", {},
                            R"({"files":[{"path":"scan.pdf","size":9}]})");
  ASSERT_EQ(declared.status, 200) << declared.body;
  const std::string pkg = declared.json()["packageId"], grant = declared.json()["grant"];
  const std::string q = "?pkg=" + pkg + "&grant=" + grant;
  EXPECT_EQ(http(server_.port(), "PUT", "/storage/p/" + token + "/file" + q + "&path=scan.pdf",
                 {{"content-type", "application/octet-stream"}}, "scan data")
                .status,
            200);
  EXPECT_EQ(http(server_.port(), "POST", "/storage/p/" + token + "/package/" + pkg + "/complete", {},
                 json{{"grant", grant}}.dump())
                .status,
            200);
  EXPECT_EQ(listing("a|b"), "inbox/ own-3.txt same.txt");
  EXPECT_EQ(listing("x617c62"), "own-7.txt same.txt");

  // An erasure takes the erased account's objects and nobody else's.
  HttpReply erased = http(server_.port(), "POST", "/admin/forget",
                          {{"authorization", std::string("Bearer ") + kForget}}, R"({"user_sub":"x2e"})");
  ASSERT_EQ(erased.status, 200) << erased.body;
  EXPECT_EQ(erased.json()["cloud_objects"], 2) << erased.body;
  EXPECT_EQ(listing("x2e"), "");
  EXPECT_EQ(listing("."), "own-1.txt same.txt");
  EXPECT_EQ(as(".", "GET", "/storage/file?path=same.txt").body, "same.txt of .");
  EXPECT_EQ(usage("."), "26,2");
}

TEST_P(CloudAccounts, AStoreOfTheFormerNamingKeepsEveryFileAfterTheStart) {
  // A fresh store is settled before the server serves: its record says so.
  for (const char* s : {"x617c62", "a|b", "x2e", ".", "x78363137633632", "a|c"}) ASSERT_EQ(usage(s), "0,0") << s;
  json fresh = json::parse(object("layout/user-roots.json"), nullptr, false);
  EXPECT_EQ(fresh.dump(), R"({"done":true,"next":0,"steps":[],"version":2})");

  // What a server of the former naming left: its folders (and no record),
  // the usage it counted, and a share link of "x617c62".
  store_remove("layout/user-roots.json");
  const std::map<std::string, std::string> former = {
      // Only "x617c62" stored files: the folder is its own. (s3rver lists
      // no folder at a level that holds only folders, as S3 does: this one
      // holds a file too.)
      {"users/x617c62/top.txt", "top of x617c62"},
      {"users/x617c62/docs/plan.txt", "plan of x617c62"},
      {"users/x617c62/docs/deep/notes.txt", "notes of x617c62"},
      // The folder of the plain subject "x78363137633632", whose new folder
      // is longer still (and x617c62's new folder is this one).
      {"users/x78363137633632/chain.txt", "chain of x78363137633632"},
      // "x6131" decodes to "a1", which had a plain folder: only the plain
      // subject "x6131" can have used it.
      {"users/x6131/a1.txt", "file of x6131"},
      // Only "a|c" stored files: the folder stays with it.
      {"users/x617c63/c.txt", "file of a|c"},
      // Both "x2e" and "." stored files: neither gets the other's.
      {"users/x2e/both.txt", "file of x2e or ."},
      // No folder that two accounts cannot meet in moves.
      {"users/alice/keep.txt", "file of alice"},
      {"users/x6A/upper.txt", "file of x6A"},
  };
  for (const auto& [k, v] : former) store_put(k, v);
  auto count = [&](const std::string& sub, int objects, std::size_t bytes) {
    server_.sql("UPDATE cloud_usage SET objects = " + std::to_string(objects) + ", bytes = " + std::to_string(bytes) +
                " WHERE user_sub = '" + sub + "'");
  };
  count("x617c62", 3, 45);
  count("x78363137633632", 1, 24);
  count("a|c", 1, 11);
  count("x2e", 1, 16);
  count(".", 1, 16);
  server_.sql("INSERT INTO cloud_shares (token, owner_sub, path, created_at) VALUES "
              "('0123456789abcdef0123456789abcdef', 'x617c62', 'docs/plan.txt', 1)");

  server_.restart();
  auto moved = server_.process().wait_for_line("moved to the present naming", 30s);
  ASSERT_TRUE(moved) << server_.process().output();
  EXPECT_EQ(*moved, "zorva-signal: cloud: 3 account folder(s) moved to the present naming (5 objects; the record is "
                    "layout/user-roots.json in the store)");
  auto held = server_.process().wait_for_line("held apart from both", 10s);
  ASSERT_TRUE(held) << server_.process().output();
  EXPECT_EQ(*held, "zorva-signal: cloud: 1 folder(s) that two accounts both stored files in held apart from both "
                   "until the operator hands the files back (1 objects under layout/held/; the record is "
                   "layout/user-roots.json in the store)");

  // Every account reads what it stored, and only that.
  EXPECT_EQ(listing("x617c62"), "docs/ top.txt");
  EXPECT_EQ(as("x617c62", "GET", "/storage/file?path=docs/deep/notes.txt").body, "notes of x617c62");
  EXPECT_EQ(as("x78363137633632", "GET", "/storage/file?path=chain.txt").body, "chain of x78363137633632");
  EXPECT_EQ(listing("x78363137633632"), "chain.txt");
  EXPECT_EQ(listing("a|b"), "");
  EXPECT_EQ(listing("a|c"), "c.txt");
  EXPECT_EQ(listing("x2e"), "");
  EXPECT_EQ(listing("."), "");
  // The share link follows its owner's file.
  HttpReply dl = http(server_.port(), "GET", "/storage/s/0123456789abcdef0123456789abcdef/dl");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "plan of x617c62");

  // Nothing is lost: every object stands at one key, the moved and held
  // ones where the record says.
  const std::map<std::string, std::string> now = {
      {"users/x78363137633632/top.txt", "top of x617c62"},
      {"users/x78363137633632/docs/plan.txt", "plan of x617c62"},
      {"users/x78363137633632/docs/deep/notes.txt", "notes of x617c62"},
      {"users/x783738333633313337363333363332/chain.txt", "chain of x78363137633632"},
      {"users/x7836313331/a1.txt", "file of x6131"},
      {"users/x617c63/c.txt", "file of a|c"},
      {"layout/held/x2e/both.txt", "file of x2e or ."},
      {"users/alice/keep.txt", "file of alice"},
      {"users/x6A/upper.txt", "file of x6A"},
  };
  std::vector<std::string> all = keys("");
  std::vector<std::string> want;
  for (const auto& [k, v] : now) {
    want.push_back(k);
    EXPECT_EQ(object(k), v) << k;
  }
  want.push_back("layout/user-roots.json");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);
  json rec = json::parse(object("layout/user-roots.json"), nullptr, false);
  EXPECT_EQ(rec.dump(),
            R"({"done":true,"next":4,"steps":[)"
            R"({"from":"users/x78363137633632","held":false,"objects":1,"to":"users/x783738333633313337363333363332"},)"
            R"({"from":"users/x617c62","held":false,"objects":3,"to":"users/x78363137633632"},)"
            R"({"from":"users/x6131","held":false,"objects":1,"to":"users/x7836313331"},)"
            R"({"from":"users/x2e","held":true,"objects":1,"to":"layout/held/x2e"}],"version":2})");

  // Once settled, a start moves nothing.
  server_.restart();
  EXPECT_FALSE(server_.process().wait_for_line("present naming", 3s)) << server_.process().output();
  EXPECT_EQ(server_.process().output().find("held apart"), std::string::npos);
  EXPECT_EQ(keys(""), want);
  EXPECT_EQ(as("x617c62", "GET", "/storage/file?path=docs/plan.txt").body, "plan of x617c62");
}

INSTANTIATE_TEST_SUITE_P(Backends, CloudAccounts,
                         ::testing::Values(Backend{"LocalFolder", false}, Backend{"S3rver", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::test
