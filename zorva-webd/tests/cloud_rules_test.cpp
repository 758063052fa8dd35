// The cloud API's pure rules: error replies, local names, the transfer
// table, and its request records.
#include <gtest/gtest.h>
#include <zorva/test/support.hpp>

#include <thread>

#include "cloud/cloud_api.hpp"
#include "cloud/cloud_replies.hpp"
#include "cloud/cloud_state.hpp"

namespace zorva::webd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using cloud::CloudClientError;
using Kind = CloudClientError::Kind;

// The status comes from the text before the first colon: blanks around the number and a leading
// plus are accepted, a minus is not. The cases fix the edges, with 99 and 600 giving no status,
// and 409 adds the conflict mark as well. For the two limit kinds the error's first number is what
// was used and the second is the limit, so 2048 and 1024 read as "2.0 KB of 1.0 KB".
TEST(CloudReplies, EveryErrorKindGetsItsMarks) {
  struct Case {
    CloudClientError error;
    const char* reply;
  } cases[] = {
      {CloudClientError::other("409: target exists"),
       R"({"conflict":true,"error":"409: target exists","ok":false,"status":409})"},
      {CloudClientError::other("404: not found"), R"({"error":"404: not found","ok":false,"status":404})"},
      {CloudClientError::other(" 507 : full"), R"({"error":" 507 : full","ok":false,"status":507})"},
      {CloudClientError::other("+500: boom"), R"({"error":"+500: boom","ok":false,"status":500})"},
      {CloudClientError::other("network: connection refused"), R"({"error":"network: connection refused","ok":false})"},
      // A network failure of a known kind also gives its key and server.
      {CloudClientError{Kind::Other, "network: Operation timed out", 0, 0, core::NetFailure::NoReply, "hub:443"},
       R"({"error":"network: Operation timed out","errorKey":"neterr.no_reply","errorValues":{"server":"hub:443"},)"
       R"("ok":false})"},
      {CloudClientError::other("99: low"), R"({"error":"99: low","ok":false})"},
      {CloudClientError::other("600: high"), R"({"error":"600: high","ok":false})"},
      {CloudClientError::other("-409: sign"), R"({"error":"-409: sign","ok":false})"},
      {CloudClientError::other("no colon 409"), R"({"error":"no colon 409","ok":false})"},
      {CloudClientError{Kind::Quota, "", 1u << 30, 1u << 30},
       R"j({"error":"storage quota exceeded (1.0 GB of 1.0 GB used)","ok":false,)j"
       R"("quota":{"limit":1073741824,"used":1073741824}})"},
      {CloudClientError{Kind::MonthlyLimit, "egress", 2048, 1024},
       R"j({"error":"monthly egress limit exceeded (2.0 KB of 1.0 KB)","ok":false,)j"
       R"("traffic":{"kind":"egress","limit":1024,"used":2048}})"},
      {CloudClientError::not_signed_in("no stored sign-in"),
       R"({"error":"not signed in: no stored sign-in","ok":false,"signedOut":true})"},
      // A sign-in text with a number before its colon is still no status.
      {CloudClientError::not_signed_in("401: refused"),
       R"({"error":"not signed in: 401: refused","ok":false,"signedOut":true})"},
  };
  // The whole serialized text is compared, so an extra or missing key fails too. The json type
  // writes its keys in sorted order, which is why the expected strings list them alphabetically.
  for (const auto& c : cases) EXPECT_EQ(cloud_error_json(c.error).dump(), c.reply) << c.error.text;
  // The HTTP status stays 200 even for a 500 error; the failure is told in the body alone.
  auto r = cloud_error_reply(CloudClientError::other("500: x"));
  EXPECT_EQ(r.status, 200);
}

// Slashes and backslashes both end a folder part, and what follows the last one is kept.
// Characters such as `:` `?` `*` and NUL turn into underscores, while blanks (the no-break space
// too) and dots are trimmed from both ends. If nothing is left, the name is download.bin. The NUL
// case gives its length explicitly, since a plain literal would stop at "a".
TEST(CloudReplies, BaseNameMakesOneSafeLocalName) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a/b/report.pdf", "report.pdf"}, {"dir\\x.txt", "x.txt"},     {"folder/", "download.bin"},
      {" . . ", "download.bin"},        {"notes.", "notes"},         {"a:b?.txt", "a_b_.txt"},
      {"|", "_"},                       {"..", "download.bin"},      {".", "download.bin"},
      {"", "download.bin"},             {" .x. ", "x"},              {"a*b<c>d\"e", "a_b_c_d_e"},
      {std::string("a\0b", 3), "a_b"},  {"\xC2\xA0name\xC2\xA0", "name"},
  };
  for (const auto& c : cases) EXPECT_EQ(base_name(c.in), c.out) << c.in;
}

// The number goes before the last extension only, so a.tar.gz becomes "a.tar (1).gz", and the
// leading dot of .bashrc does not start an extension.
TEST(CloudReplies, KeepBothStartsAtTheFirstFreeName) {
  zorva::test::TempDir dir;
  struct Case {
    std::string name, free;
  } cases[] = {{"archive", "archive (1)"}, {".bashrc", ".bashrc (1)"}, {"a.tar.gz", "a.tar (1).gz"},
               {"end.", "end (1)."}};
  // The folder is still empty here, yet each answer carries (1): the plain name is taken as
  // occupied without a look at the disk.
  for (const auto& c : cases) {
    EXPECT_EQ(keep_both_target(dir.path() / c.name), dir.path() / c.free) << c.name;
    // Nothing is made on disk for it: the download takes the next free
    // name if this one is taken by its end.
    EXPECT_FALSE(fs::exists(dir.path() / c.free)) << c.name;
  }
  zorva::test::write_file(dir.path() / "report.pdf", "x");
  zorva::test::write_file(dir.path() / "report (1).pdf", "x");
  // The link points at nothing, so a check that follows links would call this name free. The
  // expected (3) shows that the link itself counts as taken.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "report (2).pdf");
  EXPECT_EQ(keep_both_target(dir.path() / "report.pdf"), dir.path() / "report (3).pdf");
  for (int n = 3; n <= 999; ++n) zorva::test::write_file(dir.path() / ("report (" + std::to_string(n) + ").pdf"), "");
  // The size of 23 is 8 characters for "report (", 10 digits of seconds and 5 for ").pdf".
  const std::string last = keep_both_target(dir.path() / "report.pdf").filename().string();
  // Past 999 the name carries the Unix time in seconds.
  EXPECT_TRUE(last.starts_with("report (17") && last.ends_with(").pdf") && last.size() == 23) << last;
}

// An object is read by key and an array by position. Unknown keys are dropped and fields that may
// be absent get an empty or false default. A null is field-dependent: the upload path takes it as
// empty, the download destDir refuses it. The column in a refusal is where the offending value
// ends, as in `{"path":5}`, where the 5 is the ninth character.
TEST(CloudReplies, RequestRecordsTakeObjectsAndArrays) {
  const RecordShape path_req{"PathReq", {{"path", FieldType::Text}}};
  struct Case {
    const RecordShape* shape;
    std::string body;
    // Empty means the body is admitted; otherwise this is the exact refusal text.
    std::optional<std::string> why;
    std::string record;  // when admitted
  } cases[] = {
      {&path_req, "{}", std::nullopt, R"({"path":""})"},
      {&path_req, R"({"path":5})", "path: invalid type: integer `5`, expected a string at line 1 column 9", ""},
      {&path_req, R"(["a"])", std::nullopt, R"({"path":"a"})"},
      {&path_req, R"({"path":"x","other":1})", std::nullopt, R"({"path":"x"})"},
      {&kDownloadReq, R"(["p","n"])", std::nullopt,
       R"({"destDir":"","dir":false,"mode":"","name":"n","path":"p","zip":false})"},
      {&kDownloadReq, R"(["p"])", "invalid length 1, expected struct DownloadReq with 6 elements at line 1 column 5", ""},
      {&kDownloadReq, R"({"path":"p","name":"n","destDir":null})",
       "destDir: invalid type: null, expected a string at line 1 column 37", ""},
      {&kDownloadReq, R"({"name":"n"})", "missing field `path` at line 1 column 12", ""},
      {&kUploadReq, R"({"path":null})", std::nullopt, R"({"folder":false,"path":""})"},
      {&kUploadReq, R"({"folder":"yes"})", "folder: invalid type: string \"yes\", expected a boolean at line 1 column 15", ""},
  };
  for (const auto& c : cases) {
    const json body = json::parse(c.body);
    // The check takes the raw text because its messages give columns, which the parsed value no
    // longer has. The record is built only for bodies that passed.
    EXPECT_EQ(record_refusal(c.body, *c.shape), c.why) << c.body;
    if (!c.why) EXPECT_EQ(record_of(body, *c.shape).dump(), c.record) << c.body;
  }
}

TEST(CloudTransfers, TheTableKeepsTwentyUnlessMoreRun) {
  CloudState st;
  for (int i = 0; i < 20; ++i) {
    auto b = begin_cloud_transfer(st, "t", false);
    finish_cloud_transfer(st, b.id, false, "e");
  }
  // Ids count up from c1 and are not reused: after twenty ended entries the next is c21, and c1
  // makes room for it.
  EXPECT_EQ(begin_cloud_transfer(st, "t", false).id, "c21");
  ASSERT_EQ(st.transfers.size(), 20u);
  EXPECT_EQ(st.transfers.front().id, "c2");  // the oldest ended entry went

  // Running entries are never dropped to meet the limit, so 21 of them all stay. Once c5 ends, the
  // next begin removes it, and the table is again at 21 rather than 20 because the rest still run.
  CloudState busy;
  for (int i = 0; i < 21; ++i) begin_cloud_transfer(busy, "t", true);
  EXPECT_EQ(busy.transfers.size(), 21u);
  finish_cloud_transfer(busy, "c5", true, "ok");
  begin_cloud_transfer(busy, "t", true);
  EXPECT_EQ(busy.transfers.size(), 21u);
  for (const auto& t : busy.transfers) EXPECT_NE(t.id, "c5");
}

TEST(CloudTransfers, OutcomesProgressAndCancel) {
  CloudState st;
  EXPECT_EQ(cloud_progress_json(st, std::chrono::steady_clock::now()).dump(), R"({"transfers":[]})");

  auto fast = begin_cloud_transfer(st, "fast", false);
  cloud_progress_callback(fast.progress)(7, 0);
  finish_cloud_transfer(st, fast.id, true, "Saved");  // under 0.05 s: no rate
  auto slow = begin_cloud_transfer(st, "slow", true);
  // Moving the start back fakes a two-second transfer without sleeping: 10485760 bytes in 2 s is
  // 5242880 a second, shown as 5.0 MB/s with 1048576 bytes to the MB.
  st.transfers.back().started -= std::chrono::seconds(2);
  cloud_progress_callback(slow.progress)(10485760, 10485760);
  finish_cloud_transfer(st, slow.id, true, "Uploaded x");
  auto idle = begin_cloud_transfer(st, "idle", false);
  auto running = begin_cloud_transfer(st, "running", false);
  // Its steps over a second and a half: a rate once they span a second.
  const auto t0 = std::chrono::steady_clock::now();
  // The callback carries no time; the rate is built from the byte counts seen at the times passed
  // to the readings. Each turn must therefore both report and read.
  for (int i = 0; i < 3; ++i) {
    cloud_progress_callback(running.progress)(50 * i, 300);
    EXPECT_TRUE(cloud_progress_json(st, t0 + std::chrono::milliseconds(500 * i))["transfers"][3]["bytesPerSec"].is_null());
  }
  cloud_progress_callback(running.progress)(150, 300);

  const json p = cloud_progress_json(st, t0 + std::chrono::milliseconds(1500))["transfers"];
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0]["doneMsg"], "Saved");
  EXPECT_EQ(p[0]["total"], 7);  // a success sets an unknown total to what moved
  EXPECT_EQ(p[1]["doneMsg"], "Uploaded x · 5.0 MB/s");
  EXPECT_EQ(p[1]["etaMs"], -1);
  EXPECT_EQ(p[1]["error"], nullptr);
  EXPECT_EQ(p[2]["done"], 0);
  EXPECT_EQ(p[2]["etaMs"], -1);
  EXPECT_EQ(p[2]["active"], true);
  // The bytes climb by 50 each half second, hence 100 a second, and the 150 still to go take 1500
  // ms.
  EXPECT_NEAR(p[3]["bytesPerSec"].get<double>(), 100.0, 0.1);
  EXPECT_NEAR(static_cast<double>(p[3]["etaMs"].get<std::int64_t>()), 1500.0, 5.0);
  // An exact key count: a key added to every row has to raise it.
  EXPECT_EQ(p[3].size(), 11u);

  EXPECT_TRUE(cancel_cloud_transfer(st, idle.id));
  EXPECT_TRUE(cancel_cloud_transfer(st, idle.id));  // twice: no change
  // The late failure must not overwrite the cancel, so the row below shows neither error nor
  // message.
  finish_cloud_transfer(st, idle.id, false, "late");  // a job ending after the cancel
  EXPECT_FALSE(cancel_cloud_transfer(st, "c99"));
  // Only "running" is still active here, as two entries have ended and idle is already cancelled.
  EXPECT_EQ(cancel_all_cloud_transfers(st), 1u);
  EXPECT_EQ(cancel_all_cloud_transfers(st), 0u);
  const json after = cloud_progress_json(st, std::chrono::steady_clock::now())["transfers"];
  EXPECT_EQ(after[2]["cancelled"], true);
  EXPECT_EQ(after[2]["error"], nullptr);
  EXPECT_EQ(after[2]["doneMsg"], nullptr);
  EXPECT_EQ(after[3]["cancelled"], true);
  EXPECT_EQ(after[0]["cancelled"], false);  // an ended entry stays as it was

  // A resumed upload: the 10 MiB that earlier runs had stored, told after
  // its first read, make no rate, neither while it runs nor in its end text;
  // what its parts carry shows before they are whole.
  auto resumed = begin_cloud_transfer(st, "resumed", true);
  st.transfers.back().started -= std::chrono::seconds(2);
  const auto r0 = std::chrono::steady_clock::now();
  cloud_progress_callback(resumed.progress)(0, 20971520);
  (void)cloud_progress_json(st, r0);
  // The held bytes must be told before the progress that includes them, or the jump from 0 to 10
  // MiB would count as speed.
  cloud_held_callback(resumed.progress)(10485760);
  cloud_progress_callback(resumed.progress)(10485760, 20971520);
  for (int i = 1; i <= 3; ++i) {
    resumed.progress->in_flight->add(1310720);
    (void)cloud_progress_json(st, r0 + std::chrono::milliseconds(500 * i));
  }
  // Done is the reported 10485760 plus three in-flight steps, 14417920. At 1310720 per half second
  // the rate is 2621440 a second, so the 6553600 bytes left take about 2500 ms.
  const json mid = cloud_progress_json(st, r0 + std::chrono::milliseconds(2000))["transfers"].back();
  EXPECT_EQ(mid["done"], 10485760 + 3 * 1310720) << mid;
  EXPECT_NEAR(mid["bytesPerSec"].get<double>(), 2621440.0, 2621440.0 * 0.05) << mid;
  EXPECT_GT(mid["etaMs"].get<std::int64_t>(), 2300) << mid;
  EXPECT_LT(mid["etaMs"].get<std::int64_t>(), 2700) << mid;
  // The start now lies four seconds back. Only the 10485760 bytes beyond the held ones count,
  // giving 2.5 MB/s; counting all would give 5.0.
  st.transfers.back().started -= std::chrono::seconds(2);
  cloud_progress_callback(resumed.progress)(20971520, 20971520);
  finish_cloud_transfer(st, resumed.id, true, "Uploaded r");
  EXPECT_EQ(cloud_progress_json(st, std::chrono::steady_clock::now())["transfers"].back()["doneMsg"],
            "Uploaded r · 2.5 MB/s");
}

// An active entry whose bytes stand still says, after a while, how long
// and that it waits for its server; bytes that move again (its own, or
// those a part carries on its way) end that; a part the server still holds
// is said as such.
TEST(CloudTransfers, AnEntryWhoseBytesStandStillSaysItWaitsForItsServer) {
  using namespace std::chrono_literals;
  CloudState st;
  auto up = begin_cloud_transfer(st, "up", true, "127.0.0.1:1");
  cloud_progress_callback(up.progress)(100, 1000);
  const auto t0 = std::chrono::steady_clock::now();
  const auto row = [&](std::chrono::milliseconds at) { return cloud_progress_json(st, t0 + at)["transfers"][0]; };
  // This first reading matters: the wait is counted from the reading that first saw the current
  // byte count, not from the callback.
  EXPECT_FALSE(row(0ms).contains("stalledMs"));
  EXPECT_FALSE(row(4900ms).contains("stalledMs"));
  json r = row(5200ms);
  EXPECT_EQ(r["stalledMs"], 5200);
  EXPECT_EQ(r["waitingFor"], "127.0.0.1:1");
  EXPECT_FALSE(r.contains("waitKind"));
  cloud_progress_callback(up.progress)(200, 1000);
  // Reading at 5400 ms notes the move to 200 bytes and restarts the count, which is why 10500 ms
  // reports 5100. The mark is absent at 4900 ms of standstill and present at 5100.
  EXPECT_FALSE(row(5400ms).contains("stalledMs"));
  EXPECT_EQ(row(10500ms)["stalledMs"], 5100);
  // The server holds a part: the same wait, said as that.
  cloud_wait_callback(up.progress)(cloud::UploadWait::PartsHeld);
  // A change of wait kind does not restart the count: 10600 less 5400 is 5200.
  r = row(10600ms);
  EXPECT_EQ(r["stalledMs"], 5200);
  EXPECT_EQ(r["waitKind"], "partsHeld");
  cloud_wait_callback(up.progress)(cloud::UploadWait::None);
  cloud_progress_callback(up.progress)(1000, 1000);
  // Every byte sent (the upload is finishing): nothing awaited.
  EXPECT_FALSE(row(20000ms).contains("stalledMs"));
  finish_cloud_transfer(st, up.id, true, "Uploaded up");
  EXPECT_FALSE(row(30000ms).contains("stalledMs"));
}

// Slashes around a named target folder are stripped before joining, and an empty folder leaves the
// bare file name. The walk lists regular files by their path relative to the root, including empty
// ones; an empty folder adds nothing.
TEST(CloudUploads, TargetsAndFolderWalk) {
  EXPECT_EQ(upload_target("", "a.jpg"), "a.jpg");
  EXPECT_EQ(upload_target("/photos/2024/", "a.jpg"), "photos/2024/a.jpg");
  EXPECT_EQ(upload_target("/", "a.jpg"), "/a.jpg");

  zorva::test::TempDir dir, elsewhere;
  fs::create_directories(dir.path() / "docs" / "sub");
  fs::create_directories(dir.path() / "docs" / "empty");
  zorva::test::write_file(dir.path() / "docs" / "a.txt", "alpha");
  zorva::test::write_file(dir.path() / "docs" / "sub" / "b.txt", "");
  zorva::test::write_file(elsewhere.path() / "big.bin", "0123456789");
  // Both links, one to a folder and one to a file, lead outside the tree and must be skipped, so
  // big.bin may not show up under either name.
  fs::create_directory_symlink(elsewhere.path(), dir.path() / "docs" / "link");
  fs::create_symlink(elsewhere.path() / "big.bin", dir.path() / "docs" / "file-link");
  std::vector<FolderFile> files;
  ASSERT_TRUE(collect_upload_files(dir.path() / "docs", "", files));
  // A map makes the comparison independent of the order in which the walk meets the files.
  std::map<std::string, std::uint64_t> found;
  for (const auto& f : files) found[f.rel] = f.size;
  EXPECT_EQ(found, (std::map<std::string, std::uint64_t>{{"a.txt", 5}, {"sub/b.txt", 0}}));

  std::vector<FolderFile> none;
  // A root that does not exist is reported as a failure, not as a folder with no files.
  EXPECT_FALSE(collect_upload_files(dir.path() / "missing", "", none));
}

}  // namespace
}  // namespace zorva::webd
