// `zorva s3 …` on a Google Drive integration as a new user runs it, against
// the project's Drive test server: the provider list, the browser sign-in of
// `add` (the browser is a plain HTTP client that follows the redirect to
// the loopback listener), then the object verbs and the transfers, byte for
// byte both ways.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>

#include "program_run.hpp"

namespace zorva::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the HTTP status of the last response after redirects, or 0 when the transfer itself
// fails, so a caller that compares with 200 catches a refused connection and a timeout as well as
// an error page.
long browse(const std::string& url) {
  CURL* c = curl_easy_init();
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Without this the fetch would end at the redirect and never call the loopback listener that
  // `add` waits on.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning s * n tells curl that the whole block was taken; any other
  // count aborts the transfer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return status;
}

class DriveCli {
 public:
  // Starts from the server's own variables and then overrides the ones that would lead to the real
  // user's files. root_ is declared before env_, and so exists before its path is used here.
  explicit DriveCli(const test::DriveTestServer& server) : env_(server.env()) {
    env_["ZORVA_CONFIG_ROOT"] = root_.path().string();
    env_["HOME"] = root_.path().string();
    // No socket exists at this path, so the program cannot reach the session bus of whoever runs
    // the test.
    env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/zg_bus";
    env_["XDG_RUNTIME_DIR"] = (root_.path() / "run").string();
    env_["BROWSER"] = "true";  // the test is the browser
  }
  testing::ProgramRun run(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"s3"};
    all.insert(all.end(), args.begin(), args.end());
    return testing::run_program(all, env_);
  }
  // EXPECT lets the test go on after a bad status, with whatever was printed. args must hold at
  // least the verb, because args[0] labels the failure.
  std::string out(const std::vector<std::string>& args) const {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return r.out;
  }
  // Wants exit status 1 exactly and returns what follows the 14 characters of the prefix, final
  // newline included. Without the prefix all of stderr comes back, so the caller's comparison
  // shows it.
  std::string error(const std::vector<std::string>& args) const {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args[0] << ": " << r.out;
    auto at = r.err.find("zorva: error: ");
    return at == std::string::npos ? r.err : r.err.substr(at + 14);
  }
  // `add` with the browser walking the printed URL; the joined output.
  std::string add(const std::string& name) const {
    test::Process::Options o;
    o.env = env_;
    // Spawned rather than run to its end: `add` has to stay alive while this thread visits the URL
    // it printed.
    auto p = test::Process::spawn({test::program("zorva").string(), "s3", "add", "--name", name, "--provider", "google-drive",
                                   "--bucket", "ignored"},
                                  o);
    auto line = p.wait_for_line("  http", 30s);
    EXPECT_TRUE(line) << p.output();
    // substr(2) drops the two-space indent before the URL. The visit must come before the wait
    // below, since the program exits only once the sign-in is through.
    if (line) EXPECT_EQ(browse(line->substr(2)), 200);
    EXPECT_EQ(p.wait(30s), 0) << p.output();
    p.drain(1s);
    return p.output();
  }
  fs::path root() const { return root_.path(); }

 private:
  test::TempDir root_;
  std::map<std::string, std::string> env_;
};

// One long scenario in which each step builds on what the earlier ones left in the Drive, so steps
// cannot be reordered freely, and after a failure the later ones may fail only as a consequence.
TEST(S3Drive, ANewUserSignsInAndMovesFilesBothWays) {
  test::DriveTestServer server;
  DriveCli cli(server);
  auto providers = cli.out({"providers"});
  EXPECT_NE(providers.find("google-drive           Google Drive                 GoogleDrive\n"), std::string::npos)
      << providers;

  std::string added = cli.add("drive");
  // The match stops before the port, which is not fixed here.
  EXPECT_NE(added.find("Opening your browser for the Google sign-in…\nIf it doesn't open, visit:\n  http://127.0.0.1:"),
            std::string::npos)
      << added;
  EXPECT_NE(added.find("Signed in as drive.user@zorva.test.\n"), std::string::npos) << added;
  EXPECT_NE(added.find("Saved integration 'drive' (s3-"), std::string::npos) << added;
  auto ls = cli.out({"ls"});
  EXPECT_NE(ls.find("Google Drive             (region us-east-1)           Google Drive\n"), std::string::npos) << ls;
  auto profiles = test::read_file(cli.root() / "s3_profiles.json");
  EXPECT_NE(profiles.find("\"access_key\": \"drive.user@zorva.test\""), std::string::npos) << profiles;
  EXPECT_EQ(profiles.find("1//"), std::string::npos) << "the refresh token is no profile field";

  EXPECT_EQ(cli.out({"test", "drive"}), "OK \xE2\x80\x94 'drive' is reachable.\n");
  EXPECT_EQ(cli.out({"list", "drive"}), "(empty)\n");
  EXPECT_EQ(cli.out({"mkdir", "drive", "docs/deep"}), "Created folder docs/deep/\n");
  EXPECT_EQ(cli.out({"list", "drive"}), "             -  docs/\n");

  test::TempDir local;
  // 16 MiB + 12345 is 16,789,561 bytes: still listed as 16.0 MB, but no whole number of MiB, so a
  // transfer in MiB-sized pieces ends on a short one.
  const std::string big = test::random_bytes((16u << 20) + 12345, 5), small = test::random_bytes(3000, 6);
  test::write_file(local / "big.bin", big);
  test::write_file(local / "tree" / "a.txt", small);
  test::write_file(local / "tree" / "sub" / "b.txt", "bee");
  auto up = cli.run({"up", "drive", (local / "big.bin").string(), "docs"});
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, "Uploaded " + (local / "big.bin").string() + " -> docs/big.bin\n");
  auto tree = cli.run({"up", "drive", (local / "tree").string(), "docs"});
  EXPECT_EQ(tree.status, 0) << tree.err;
  EXPECT_EQ(cli.out({"list", "drive", "docs"}),
            "             -  deep/\n"
            "             -  tree/\n"
            "       16.0 MB  big.bin\n");

  auto back = local / "back.bin";
  auto down = cli.run({"down", "drive", "docs/big.bin", back.string(), "--parallel", "4"});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(test::bytes_differ(test::read_file(back), big), "");
  auto folder = local / "got";
  // The trailing slash asks for everything under the prefix, and the prefix is cut from the local
  // names: docs/tree/sub/b.txt arrives as sub/b.txt.
  auto prefix = cli.run({"down", "drive", "docs/tree/", folder.string()});
  EXPECT_EQ(prefix.status, 0) << prefix.err;
  EXPECT_EQ(prefix.out, "Saved 2 object(s) from docs/tree/ -> " + folder.string() + "\n");
  EXPECT_EQ(test::read_file(folder / "a.txt"), small);
  EXPECT_EQ(test::read_file(folder / "sub" / "b.txt"), "bee");

  EXPECT_EQ(cli.out({"mv", "drive", "docs/big.bin", "archive/big2.bin"}), "Moved docs/big.bin -> archive/big2.bin\n");
  EXPECT_EQ(cli.out({"list", "drive", "archive"}), "       16.0 MB  big2.bin\n");
  auto again = cli.run({"down", "drive", "archive/big2.bin", (local / "again.bin").string()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(test::bytes_differ(test::read_file(local / "again.bin"), big), "");
  // The old name must be gone, which tells a move from a copy.
  EXPECT_EQ(cli.error({"delete", "drive", "docs/big.bin"}), "no such file in Drive: docs/big.bin\n");
  EXPECT_EQ(cli.out({"delete", "drive", "archive/big2.bin"}), "Deleted archive/big2.bin\n");
  // The two are tree/a.txt and tree/sub/b.txt. Folders are not counted, and big.bin had already
  // moved away.
  EXPECT_EQ(cli.out({"delete", "drive", "docs/"}), "Deleted 2 object(s) under docs/\n");
  // A prefix that matches nothing succeeds with a count of 0, while a single missing file, as
  // above, is an error.
  EXPECT_EQ(cli.out({"delete", "drive", "nothing/"}), "Deleted 0 object(s) under nothing/\n");
  EXPECT_EQ(cli.error({"delete", "drive", "/"}), "refusing to delete the Drive root\n");
  // The archive folder outlives its only file, whereas docs went with its contents.
  EXPECT_EQ(cli.out({"list", "drive"}), "             -  archive/\n");

  // The measurements leave no temporary file behind.
  auto speed = cli.run({"speedtest", "drive", "--mb", "1"});
  EXPECT_EQ(speed.status, 0) << speed.err;
  EXPECT_TRUE(speed.out.starts_with("Upload:   ")) << speed.out;
  auto tune = cli.run({"autotune", "drive", "--mb", "1"});
  EXPECT_EQ(tune.status, 0) << tune.err;
  EXPECT_NE(tune.out.find("Recommended: --parallel "), std::string::npos) << tune.out;
  EXPECT_EQ(cli.out({"list", "drive"}), "             -  archive/\n");

  // Kept for last, because after it the program can no longer refresh its sign-in and every later
  // Drive verb would fail.
  server.control("/_test/revoke");
  auto revoked = cli.error({"test", "drive"});
  EXPECT_TRUE(revoked.starts_with("Google token refresh: HTTP 400 Bad Request ")) << revoked;
  EXPECT_TRUE(revoked.ends_with("\nIf the grant was revoked, edit the integration and sign in again.\n")) << revoked;
}

}  // namespace
}  // namespace zorva::cli
