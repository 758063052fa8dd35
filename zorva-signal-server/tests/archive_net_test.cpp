// Folder archives of share links through the server's route table in one
// process (PostgreSQL, the local store, a manual clock): the archive that
// four independent readers accept, its announced length and egress, a
// client that stops reading, the limits and the refusals.
#include <gtest/gtest.h>

#include <fstream>

#include "archive/archive.hpp"
#include "share_bench.hpp"

namespace zorva::server::cloud {
namespace {

namespace fs = std::filesystem;

using Json = nlohmann::json;

class ShareArchives : public ShareBench {
 protected:
  // The archive in a file, and the readers' verdicts.
  std::string readers(const std::string& zip) {
    test::write_file(dir_ / "zs_a.zip", zip);
    const std::string f = (dir_ / "zs_a.zip").string();
    std::string out;
    out += std::to_string(test::run_command("unzip -t '" + f + "' >/dev/null 2>&1").status);
    out += std::to_string(test::run_command("zipinfo '" + f + "' >/dev/null 2>&1").status);
    out += std::to_string(test::run_command("7z t '" + f + "' >/dev/null 2>&1").status);
    test::write_file(dir_ / "zs_list.py",
                     "import sys, zipfile\n"
                     "z = zipfile.ZipFile(sys.argv[1])\n"
                     "assert z.testzip() is None\n"
                     "print(' '.join('%s=%s' % (i.filename, z.read(i).decode()) for i in z.infolist()))\n");
    auto py = test::run_command("python3 '" + (dir_ / "zs_list.py").string() + "' '" + f + "' 2>&1");
    return out + " " + py.out;
  }
};

TEST_F(ShareArchives, AFolderShareDownloadsAsOneArchive) {
  put("users/olga/album/.keep", "");
  put("users/olga/album/sub/.keep", "");
  const std::string token = share("album", true, "pw");
  Got z = get("/storage/s/" + token + "/zip?p=pw");
  ASSERT_EQ(z.status, 200) << z.body;
  EXPECT_FALSE(z.failed);
  EXPECT_EQ(z.header("content-type"), "application/zip");
  EXPECT_EQ(z.header("content-disposition"), "attachment; filename=\"album.zip\"; filename*=UTF-8''album.zip");
  EXPECT_EQ(z.header("cache-control"), "no-store");
  EXPECT_EQ(z.header("referrer-policy"), "no-referrer");
  // b.jpg (3 bytes) and sub/c.jpg (2 bytes), by name.
  const std::uint64_t total = 98 + (3 + 2 * 5 + 140) + (2 + 2 * 9 + 140);
  EXPECT_EQ(z.header("x-zorva-total"), std::to_string(total));
  EXPECT_EQ(z.body.size(), total);
  EXPECT_EQ(readers(z.body), "000 b.jpg=bbb sub/c.jpg=cc\n");
  EXPECT_EQ(downloads(token), "1");
  EXPECT_TRUE(b_.eventually([&] { return b_.egress("olga") == std::to_string(total); })) << b_.egress("olga");

  // A subfolder under its own name; the limit and the password still hold.
  Got sub = get("/storage/s/" + token + "/zip?path=sub&p=pw");
  EXPECT_EQ(sub.header("content-disposition"), "attachment; filename=\"sub.zip\"; filename*=UTF-8''sub.zip");
  EXPECT_EQ(readers(sub.body), "000 c.jpg=cc\n");
  EXPECT_EQ(get("/storage/s/" + token + "/zip").status, 401);
}

TEST_F(ShareArchives, AClientThatStopsReadingPaysForWhatItGot) {
  const std::string big = test::random_bytes(3 * 1048576 + 17, 5);
  put("users/olga/big/data.bin", big);
  const std::string token = share("big", true);
  Got part = get("/storage/s/" + token + "/zip", {}, "192.0.2.1", 2);
  ASSERT_EQ(part.status, 200);
  // The local header and one chunk of data: far less than the archive.
  EXPECT_GT(part.body.size(), 0u);
  EXPECT_LT(part.body.size(), std::stoull(part.header("x-zorva-total")));
  EXPECT_TRUE(b_.eventually([&] { return b_.egress("olga") == std::to_string(part.body.size()); }))
      << b_.egress("olga");
  // The slot came back: all eight archives of the process can run again.
  std::vector<archive::ZipSlot> held;
  for (int i = 0; i < 8; ++i) {
    auto slot = archive::take_zip_slot();
    ASSERT_TRUE(slot) << i;
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(archive::take_zip_slot());
}

// A file that changes after the folder was listed, before it is read or
// while it is read: the entry would hold its first bytes only and every
// reader would take that for the whole file, so the archive fails and the
// client is left with a download cut short of its announced length.
TEST_F(ShareArchives, AFileThatChangesWhileItsFolderIsArchivedBreaksTheDownload) {
  const fs::path store = dir_ / "zc_store";
  struct Case {
    const char* name;
    std::string folder;
    std::string grows;  // the key that gains bytes
  } cases[] = {
      {"before it is read", "grow1", "users/olga/grow1/b.txt"},
      {"while it is read", "grow2", "users/olga/grow2/a.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("users/olga/" + c.folder + "/a.bin", test::random_bytes(6 * 1048576, 7));
    put("users/olga/" + c.folder + "/b.txt", "0123456789");
    const std::string token = share(c.folder, true);
    Request req;
    req.method = "GET";
    req.path = "/storage/s/" + token + "/zip";
    req.peer = SocketAddr{*IpAddr::parse("192.0.2.7"), 40000};
    Response resp = b_.run([](const Router& r, Request req) -> asio::awaitable<Response> {
      co_return co_await r.handle(req);
    }(router_, std::move(req)));
    ASSERT_EQ(resp.status, 200) << resp.body;
    ASSERT_TRUE(resp.stream);
    const std::uint64_t total = std::stoull(*resp.find_header("x-zorva-total"));
    // The writer runs at most 2.25 MiB ahead of the reader: a.bin is open,
    // b.txt not yet.
    auto first = b_.run(resp.stream->next());
    ASSERT_TRUE(first && *first);
    std::string body = **first;
    {
      std::ofstream out(store / c.grows, std::ios::binary | std::ios::app);
      out << "more";
    }
    std::optional<std::string> failed;
    for (;;) {
      auto chunk = b_.run(resp.stream->next());
      if (!chunk) failed = chunk.error().text;
      if (!chunk || !*chunk) break;
      body += **chunk;
    }
    ASSERT_TRUE(failed);
    EXPECT_LT(body.size(), total);
    // No reader takes it for a whole archive.
    const std::string verdicts = readers(body);
    EXPECT_TRUE(verdicts[0] != '0' && verdicts[1] != '0' && verdicts[2] != '0') << verdicts;
    resp.stream.reset();
  }
}

TEST_F(ShareArchives, RefusalsCarryTheirTextsAndThePublicHeaders) {
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
  };
  put("users/olga/empty/.keep", "");
  put("users/olga/empty/deeper/.keep", "");
  const std::string file = share("report.pdf", false);
  const std::string folder = share("album", true);
  const std::string empty = share("empty", true);
  const std::vector<Case> cases = {
      {"a file share", "/storage/s/" + file + "/zip", 400, R"({"error":"not a folder share; download the file itself"})"},
      {"a parent folder", "/storage/s/" + folder + "/zip?path=sub/../..", 400,
       R"({"error":"invalid path component"})"},
      {"only markers", "/storage/s/" + empty + "/zip", 404, R"x({"error":"no such folder (or it is empty)"})x"},
      {"no such share", "/storage/s/00000000000000000000000000000000/zip", 404, R"({"error":"no such share"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Got g = get(c.target);
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(g.body, c.body);
    EXPECT_EQ(g.header("cache-control"), "no-store");
    EXPECT_EQ(g.header("x-robots-tag"), "noindex");
  }
  // An upload still arriving into the empty folder: 202 with its figures.
  {
    std::lock_guard lk(b_.cfg->uploads_m);
    Upload u;
    u.owner_sub = "olga";
    u.path = "empty/deeper/late.bin";
    u.size = 10;
    u.received = 4;
    b_.cfg->uploads["zs-upload"] = u;
  }
  Got pending = get("/storage/s/" + empty + "/zip");
  EXPECT_EQ(pending.status, 202);
  EXPECT_EQ(pending.body, R"({"declaredBytes":10,"error":"this package is still being uploaded","files":1,)"
                          R"("pending":true,"uploadedBytes":4})");
  EXPECT_EQ(downloads(folder) + downloads(empty), "00");
  EXPECT_EQ(b_.egress("olga"), "0");
}

TEST_F(ShareArchives, TheFileAndByteLimitsOfOneArchive) {
  // 20,001 files: one too many. The store's folder gets them directly.
  const fs::path root = dir_ / "zc_store" / "users" / "olga";
  fs::create_directories(root / "many");
  for (int i = 0; i <= 20000; ++i) test::write_file(root / "many" / ("f" + std::to_string(i)), "");
  const std::string many = share("many", true);
  EXPECT_EQ(get("/storage/s/" + many + "/zip").body,
            R"({"error":"folder has too many files for one archive (max 20000); download files one by one"})");
  fs::remove(root / "many" / "f20000");
  auto fine = b_.run(archive::prepare_archive(b_.cfg, "olga", "many", Plan::Max));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->entries.size(), 20000u);
  fine->slot.release();

  // 200 GiB in sparse objects pass; one byte more does not.
  fs::create_directories(root / "huge");
  for (int i = 0; i < 4; ++i) {
    test::write_file(root / "huge" / ("part" + std::to_string(i)), "");
    fs::resize_file(root / "huge" / ("part" + std::to_string(i)), 50ull << 30);
  }
  auto exact = b_.run(archive::prepare_archive(b_.cfg, "olga", "huge", Plan::Max));
  ASSERT_TRUE(exact) << exact.error().body;
  EXPECT_EQ(exact->total_size, 200ull << 30);
  exact->slot.release();
  test::write_file(root / "huge" / "one-more", "x");
  const std::string huge = share("huge", true);
  EXPECT_EQ(get("/storage/s/" + huge + "/zip").body,
            R"({"error":"folder too large for one archive (max 200 GiB); download files one by one"})");
}

}  // namespace
}  // namespace zorva::server::cloud
