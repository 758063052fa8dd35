// Download tickets through the server's route table in one process
// (PostgreSQL, the local store, a manual clock): issued to a signed-in owner
// of any plan, redeemed without sign-in for files and folders until 300 s,
// 410 after and for tickets never issued, and the per-owner cap.
#include <gtest/gtest.h>

#include <regex>

#include "send/tickets.hpp"
#include "share_bench.hpp"

namespace zorva::server::cloud {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class Tickets : public ShareBench {
 protected:
  // The ticket's path below the public base, or the refusal.
  std::string issue(const std::string& token, const std::string& body) {
    Got g = call("POST", "/storage/dl-ticket", {{"authorization", "Bearer " + token}}, body);
    if (g.status != 200) return std::to_string(g.status) + " " + g.body;
    Json j = Json::parse(g.body);
    EXPECT_EQ(j["expiresIn"], 300);
    std::string url = j["url"];
    EXPECT_EQ(url.rfind("http://share.test/storage/dl/", 0), 0u) << url;
    return url.substr(std::string("http://share.test").size());
  }
};

TEST_F(Tickets, FileAndFolderTicketsRedeemWithoutSignInForFiveMinutes) {
  const std::string file = issue("olga:free", R"({"path":"/report.pdf"})");
  const std::string folder = issue("olga:free", R"({"path":"album","dir":true})");
  ASSERT_TRUE(std::regex_match(file, std::regex("/storage/dl/[0-9a-f]{48}"))) << file;
  ASSERT_TRUE(std::regex_match(folder, std::regex("/storage/dl/[0-9a-f]{48}"))) << folder;

  Got f = get(file);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "the report");
  EXPECT_EQ(f.header("cache-control"), "no-store");
  EXPECT_EQ(f.header("referrer-policy"), "no-referrer");
  Got z = get(folder);
  EXPECT_EQ(z.status, 200);
  EXPECT_EQ(z.header("content-type"), "application/zip");
  EXPECT_EQ(z.header("content-disposition"), "attachment; filename=\"album.zip\"; filename*=UTF-8''album.zip");
  EXPECT_EQ(z.body.size(), std::stoull(z.header("x-zorva-total")));
  test::write_file(dir_ / "zs_t.zip", z.body);
  auto listed = test::run_command("unzip -Z1 '" + (dir_ / "zs_t.zip").string() + "'");
  EXPECT_EQ(listed.out, "b.jpg\nsub/c.jpg\n");

  b_.clock.advance(299s);
  EXPECT_EQ(get(file).body, "the report");
  b_.clock.advance(1s);
  for (const std::string& t : {file, folder, std::string("/storage/dl/") + std::string(48, 'a')}) {
    Got late = get(t);
    EXPECT_EQ(late.status, 410);
    EXPECT_EQ(late.body, "{\"error\":\"this download link has expired \xe2\x80\x94 start the download again\"}");
  }
}

TEST_F(Tickets, IssuingChecksThePathAndCapsEachOwner) {
  struct Case {
    const char* body;
    std::string reply;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"path":""})", R"(400 {"error":"empty path"})"},
           {R"({"path":"","dir":true})", R"(400 {"error":"empty path"})"},
           {R"({"path":"nothing.bin"})", R"(404 {"error":"no such file"})"},
           {R"({"path":".send/x"})", R"(400 {"error":"'.send' is a reserved name"})"},
       }) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(issue("olga:basic", c.body), c.reply);
  }
  // A folder ticket for a file issues, then finds no folder.
  EXPECT_EQ(get(issue("olga:basic", R"({"path":"report.pdf","dir":true})")).body,
            R"x({"error":"no such folder (or it is empty)"})x");
  EXPECT_EQ(call("POST", "/storage/dl-ticket", {}, R"({"path":"report.pdf"})").status, 401);

  // 32 live tickets per owner (folder tickets: the store is not asked).
  for (int i = 0; i < 32; ++i) ASSERT_EQ(issue("ivan:max", R"({"path":"any","dir":true})").substr(0, 12), "/storage/dl/");
  EXPECT_EQ(issue("ivan:max", R"({"path":"any","dir":true})"),
            "429 {\"error\":\"too many downloads started at once \xe2\x80\x94 wait a few minutes\"}");
  EXPECT_EQ(issue("olga:basic", R"({"path":"album","dir":true})").substr(0, 12), "/storage/dl/");
  b_.clock.advance(300s);
  EXPECT_EQ(issue("ivan:max", R"({"path":"any","dir":true})").substr(0, 12), "/storage/dl/");
  EXPECT_EQ(send::ticket_store().size(), 1u);
}

}  // namespace
}  // namespace zorva::server::cloud
