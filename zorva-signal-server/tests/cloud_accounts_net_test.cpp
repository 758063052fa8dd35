// One account's cloud files stay its own on a started zorva_signal, on the
// local folder and on s3rver: subjects whose folders the former naming made
// one ("x617c62" and "a|b", "x2e" and ".") each read, share, receive and
// erase only their own files; and a store written under the former naming
// keeps every file when the server starts on it, each in the folder of the
// account that stored it (or held apart from two accounts that both did, or
// that neither counts), which an erasure of either reaches. Subjects whose
// folder name would pass 255 bytes get a bounded folder; subjects with
// control characters are refused at sign-in.
#include <gtest/gtest.h>

#include <regex>

#include <openssl/sha.h>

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
  HttpReply erase(const std::string& sub) {
    return http(server_.port(), "POST", "/admin/forget", {{"authorization", std::string("Bearer ") + kForget}},
                json{{"user_sub", sub}}.dump());
  }
  // A premium token for any subject, signed here with the provider's key
  // (the provider's clients cannot have such ids).
  std::string signed_token(const std::string& sub) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", server_.provider().kid()}};
    const json claims = {{"sub", sub},
                         {"iss", server_.provider().issuer()},
                         {"aud", server_.provider().audience()},
                         {"exp", now + 600},
                         {"plan", "premium"}};
    return server_.provider().signer().sign(header.dump(), claims.dump());
  }
  HttpReply with_token(const std::string& token, const std::string& method, const std::string& target,
                       const std::string& body = {}, std::map<std::string, std::string> headers = {}) {
    headers["authorization"] = "Bearer " + token;
    return http(server_.port(), method, target, headers, body);
  }
  void set_usage(const std::string& sub, int objects, std::size_t bytes) {
    server_.sql("UPDATE cloud_usage SET objects = " + std::to_string(objects) + ", bytes = " + std::to_string(bytes) +
                " WHERE user_sub = '" + sub + "'");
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
  EXPECT_EQ(fresh.dump(), R"({"done":true,"next":0,"steps":[],"version":3})");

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
  EXPECT_EQ(*held, "zorva-signal: cloud: 1 folder(s) that two accounts may both have stored files in held apart "
                   "from both until the operator hands the files back (1 objects under layout/held/; the record is "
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
            R"({"from":"users/x2e","held":true,"objects":1,"to":"layout/held/x2e"}],"version":3})");

  // Once settled, a start moves nothing.
  server_.restart();
  EXPECT_FALSE(server_.process().wait_for_line("present naming", 3s)) << server_.process().output();
  EXPECT_EQ(server_.process().output().find("held apart"), std::string::npos);
  EXPECT_EQ(keys(""), want);
  EXPECT_EQ(as("x617c62", "GET", "/storage/file?path=docs/plan.txt").body, "plan of x617c62");
}

// Folders of the former naming that no account can be given are held
// apart (two accounts both stored files there, or neither usage counts any),
// and an erasure of either account deletes what is held with its present
// files, and no one else's.
TEST_P(CloudAccounts, FoldersNoAccountCanClaimAreHeldApartAndAnErasureReachesThem) {
  for (const char* s : {"x617c62", "a|b", "x2e", "."}) ASSERT_EQ(usage(s), "0,0") << s;
  store_remove("layout/user-roots.json");
  store_put("users/x2e/both.txt", "file of x2e or .");
  store_put("users/x617c62/nobody.txt", "counted by neither");
  set_usage("x2e", 1, 16);
  set_usage(".", 1, 16);
  server_.restart();
  auto held = server_.process().wait_for_line("held apart from both", 30s);
  ASSERT_TRUE(held) << server_.process().output();
  EXPECT_EQ(*held, "zorva-signal: cloud: 2 folder(s) that two accounts may both have stored files in held apart "
                   "from both until the operator hands the files back (2 objects under layout/held/; the record is "
                   "layout/user-roots.json in the store)");
  EXPECT_EQ(keys("layout/held/"),
            (std::vector<std::string>{"layout/held/x2e/both.txt", "layout/held/x617c62/nobody.txt"}));
  for (const char* s : {"x617c62", "a|b", "x2e", "."}) EXPECT_EQ(listing(s), "") << s;

  // Each account stores a file of its own after the start.
  for (const char* s : {"x617c62", "a|b", "x2e", "."}) ASSERT_EQ(put(s, "mine.txt", std::string("mine of ") + s).status, 200);
  struct Erasure {
    std::string sub;
    std::uint64_t objects;          // its own file and the held one
    std::vector<std::string> gone;  // keys the erasure takes
  };
  const std::vector<Erasure> erasures = {
      {"x2e", 2, {"users/x783265/mine.txt", "layout/held/x2e/both.txt"}},
      {"a|b", 2, {"users/x617c62/mine.txt", "layout/held/x617c62/nobody.txt"}},
      // What was held is gone already; the other account's own file goes.
      {".", 1, {"users/x2e/mine.txt"}},
  };
  for (const auto& e : erasures) {
    SCOPED_TRACE(e.sub);
    HttpReply r = erase(e.sub);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["cloud_objects"], e.objects) << r.body;
    for (const auto& k : e.gone) EXPECT_EQ(object(k).rfind("(", 0), 0u) << k << " stays";
  }
  EXPECT_EQ(keys("layout/held/"), std::vector<std::string>{});
  EXPECT_EQ(listing("x617c62"), "mine.txt");
  EXPECT_EQ(as("x617c62", "GET", "/storage/file?path=mine.txt").body, "mine of x617c62");
  EXPECT_EQ(listing("a|b"), "");
}

// Subjects whose folder name would pass 255 bytes (a file system's limit)
// store, read, share and erase their files in a bounded folder of their own;
// folder names up to 255 bytes keep their form.
TEST_P(CloudAccounts, SubjectsOfLongFolderNamesKeepTheirOwnFiles) {
  auto hex = [](const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  };
  auto sha256 = [&](const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return hex(std::string(reinterpret_cast<char*>(d), sizeof d));
  };
  auto bounded = [&](const std::string& sub) { return "users/x" + hex(sub.substr(0, 64)) + "~" + sha256(sub); };
  std::string e_acute;
  for (int i = 0; i < 150; ++i) e_acute += "\xc3\xa9";
  struct Account {
    std::string sub;
    std::string root;
  };
  const std::vector<Account> accounts = {
      {std::string(255, 'p'), "users/" + std::string(255, 'p')},
      {std::string(256, 'p'), bounded(std::string(256, 'p'))},
      {std::string(127, '|'), "users/x" + hex(std::string(127, '|'))},
      {std::string(128, '|'), bounded(std::string(128, '|'))},
      // The same first 64 bytes as the one above.
      {std::string(129, '|'), bounded(std::string(129, '|'))},
      {e_acute, bounded(e_acute)},
  };
  std::vector<std::string> shares;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const auto& a = accounts[i];
    SCOPED_TRACE(std::to_string(a.sub.size()) + " bytes");
    const std::string token = signed_token(a.sub), bytes = "file of account " + std::to_string(i);
    HttpReply up = with_token(token, "PUT", "/storage/file?path=docs/f.txt", bytes,
                              {{"content-type", "application/octet-stream"}});
    ASSERT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(object(a.root + "/docs/f.txt"), bytes);
    HttpReply listed = with_token(token, "GET", "/storage/list?path=docs");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.json()["entries"].size(), 1u);
    EXPECT_EQ(with_token(token, "GET", "/storage/file?path=docs/f.txt").body, bytes);
    EXPECT_EQ(with_token(token, "GET", "/storage/status").json()["usage"]["objects"], 1);
    HttpReply made = with_token(token, "POST", "/storage/share", R"({"path":"docs/f.txt"})");
    ASSERT_EQ(made.status, 200) << made.body;
    shares.push_back(made.json()["token"].get<std::string>());
    EXPECT_EQ(http(server_.port(), "GET", "/storage/s/" + shares.back() + "/dl").body, bytes);
  }
  // An erasure takes each one's own file only.
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    SCOPED_TRACE(std::to_string(accounts[i].sub.size()) + " bytes");
    HttpReply r = erase(accounts[i].sub);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["cloud_objects"], 1) << r.body;
    EXPECT_EQ(keys(accounts[i].root + "/"), std::vector<std::string>{});
    for (std::size_t j = i + 1; j < accounts.size(); ++j)
      EXPECT_EQ(object(accounts[j].root + "/docs/f.txt"), "file of account " + std::to_string(j));
  }
}

// A subject with a control character (NUL among them, which the database
// cannot hold as text) is refused where the token is checked, with the
// reason, on every signed-in route.
TEST_P(CloudAccounts, SubjectsWithControlCharactersAreRefusedAtSignIn) {
  struct Sub {
    const char* name;
    std::string sub;
  };
  const std::vector<Sub> refused = {
      {"NUL", std::string("a\0b", 3)}, {"start of heading", "a\x01"}, {"tab", "a\tb"},  {"line feed", "a\nb"},
      {"escape", "a\x1b[1m"},          {"delete", "a\x7f"},         {"C1 next line", "a\xc2\x85"},
      {"C1 CSI", "a\xc2\x9b"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    const std::string token = signed_token(r.sub);
    for (const char* target : {"/tag/me", "/storage/status", "/storage/list"}) {
      HttpReply got = with_token(token, "GET", target);
      EXPECT_EQ(got.status, 401) << target << ": " << got.body;
      EXPECT_EQ(got.error(), "invalid token: token rejected: the subject holds a control character") << target;
    }
  }
  // Other subjects pass, outside ASCII too.
  for (const std::string& sub : {std::string("auth0|ok"), std::string("\xc3\xbcn\xc3\xaf" "code")}) {
    SCOPED_TRACE(sub);
    const std::string token = signed_token(sub);
    EXPECT_EQ(with_token(token, "GET", "/storage/status").status, 200);
    EXPECT_NE(with_token(token, "GET", "/tag/me").status, 401);
  }
  EXPECT_EQ(server_.sql_value("SELECT count(*) FROM cloud_usage WHERE user_sub ~ '[[:cntrl:]]'"), "0");
}

INSTANTIATE_TEST_SUITE_P(Backends, CloudAccounts,
                         ::testing::Values(Backend{"LocalFolder", false}, Backend{"S3rver", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::test
