// The daemon's cloud API as a new user meets it: a zorvad signed in through
// its page against a zorva_signal that keeps its files in a local folder;
// files picked through the picker seam and saved into the download folder.
#include "cloud_account_fixture.hpp"
#include "event_socket.hpp"

#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

namespace zorva::webd::testing {
namespace {

class CloudNet : public CloudAccountNet {
 protected:
  std::map<std::string, json> listing(const std::string& path) {
    const json r = call("/api/cloud/list", json{{"path", path}}.dump());
    EXPECT_EQ(r["ok"], true) << r;
    std::map<std::string, json> out;
    for (const auto& e : r["entries"]) out[e["name"]] = e;
    return out;
  }

  const fs::path downloads_ = d_.home() / "Downloads";
};

TEST_F(CloudNet, SignedOutEveryRouteSaysSo) {
  pick({work_.path()});
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/api/cloud/list", "{}"},
      {"/api/cloud/mkdir", R"({"path":"a"})"},
      {"/api/cloud/rm", R"({"path":"a"})"},
      {"/api/cloud/rename", R"({"from":"a","to":"b"})"},
      {"/api/cloud/move", R"({"from":"a","to":"b"})"},
      {"/api/cloud/copy", R"({"from":"a","to":"b"})"},
      {"/api/cloud/upload", "{}"},
      {"/api/cloud/download", R"({"path":"a","name":"a"})"},
      {"/api/cloud/speedtest", "{}"},
  };
  for (const auto& c : cases) {
    const json r = call(c.path, c.body);
    EXPECT_EQ(r["ok"], false) << c.path << r;
    EXPECT_EQ(r["signedOut"], true) << c.path << r;
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("not signed in")) << c.path << r;
  }
  const json status = get("/api/cloud/status");
  EXPECT_EQ(status["signedOut"], true) << status;
  for (const auto& e : fs::directory_iterator(d_.tmp()))  // the failed speed test's scratch folder went
    EXPECT_FALSE(e.path().filename().string().starts_with("zorva-cloud-st-")) << e.path();
  EXPECT_EQ(get("/api/cloud/progress"), json::parse(R"({"transfers":[]})"));  // nothing was started

  // The admission order: a bad body before the CSRF check, then the check.
  EXPECT_EQ(post(d_, "/api/cloud/rm", "{}", "").status, 422);
  EXPECT_EQ(post(d_, "/api/cloud/list", "{} x", "").status, 400);
  const Reply forged = post(d_, "/api/cloud/list", "{}", csrf_ + "x");
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.body, "missing or invalid CSRF token");
}

TEST_F(CloudNet, FilesRoundTripAsANewUser) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const json status = get("/api/cloud/status");
  EXPECT_EQ(status["ok"], true) << status;
  EXPECT_EQ(status["plan"], "premium");
  EXPECT_EQ(status["speedtest"], nullptr);
  EXPECT_EQ(status["httpMode"], "http1");
  EXPECT_EQ(status["protocol"], "HTTP · HTTP/1.1 [http1]");

  // Uploads of picked files and of a picked folder, with progress.
  const std::string big = zorva::test::random_bytes(24u << 20, 3);
  zorva::test::write_file(work_.path() / "big.bin", big);
  zorva::test::write_file(work_.path() / "note.txt", "note");
  fs::create_directories(work_.path() / "pics" / "sub");
  zorva::test::write_file(work_.path() / "pics" / "a.txt", "alpha");
  zorva::test::write_file(work_.path() / "pics" / "sub" / "b.txt", zorva::test::random_bytes(300000, 4));
  EXPECT_EQ(call("/api/cloud/mkdir", R"({"path":"docs"})"), json::parse(R"({"ok":true})"));
  pick({work_.path() / "big.bin", work_.path() / "note.txt"});
  json up = call("/api/cloud/upload", R"({"path":"/docs/"})");
  ASSERT_EQ(up["ids"].size(), 2u) << up;
  json first = ended(up["ids"][0]);
  EXPECT_EQ(first["label"], "Uploading big.bin");
  EXPECT_EQ(first["done"], 24u << 20);
  EXPECT_EQ(first["total"], 24u << 20);
  EXPECT_TRUE(first["doneMsg"].get<std::string>().starts_with("Uploaded big.bin")) << first;
  EXPECT_EQ(ended(up["ids"][1])["error"], nullptr);
  pick({work_.path() / "pics"});
  up = call("/api/cloud/upload", R"({"path":"docs","folder":true})");
  json folder = ended(up["ids"][0]);
  EXPECT_EQ(folder["label"], "Uploading pics/");
  EXPECT_EQ(folder["done"], 300005);
  EXPECT_TRUE(folder["doneMsg"].get<std::string>().starts_with("Uploaded 2 file(s) from pics/")) << folder;

  // An upload onto an existing name waits for its confirmation.
  zorva::test::write_file(work_.path() / "note.txt", "note, second edition");
  pick({work_.path() / "note.txt"});
  json clash = call("/api/cloud/upload", R"({"path":"docs"})");
  ASSERT_EQ(clash["needsConfirm"], true) << clash;
  EXPECT_EQ(clash["conflicts"][0]["name"], "note.txt");
  EXPECT_EQ(clash["conflicts"][0]["size"], 4);
  EXPECT_EQ(listing("docs")["note.txt"]["size"], 4);  // nothing sent yet
  const std::string token = clash["confirmToken"];
  json confirmed = call("/api/cloud/upload-confirm", json{{"token", token}}.dump());
  EXPECT_EQ(ended(confirmed["ids"][0])["error"], nullptr);
  EXPECT_EQ(call("/api/cloud/upload-confirm", json{{"token", token}}.dump()),
            json::parse(R"j({"error":"nothing to confirm (expired)","ok":false})j"));
  auto docs = listing("docs");
  EXPECT_EQ(docs["note.txt"]["size"], 20);
  EXPECT_EQ(docs["big.bin"]["size"], 24u << 20);
  EXPECT_EQ(docs["pics"]["isDir"], true);
  EXPECT_EQ(docs["pics"]["modified"], nullptr);

  // Rename, move, copy and rm show in the next listing.
  EXPECT_EQ(call("/api/cloud/rename", R"({"from":"docs/note.txt","to":"docs/n.txt","overwrite":true})"),
            json::parse(R"({"ok":true})"));
  EXPECT_EQ(call("/api/cloud/mkdir", R"({"path":"box"})")["ok"], true);
  EXPECT_EQ(call("/api/cloud/move", R"({"from":"docs/n.txt","to":"box/n.txt"})"),
            json::parse(R"({"bytes":20,"count":1,"ok":true})"));
  EXPECT_EQ(call("/api/cloud/copy", R"(["box","copy",true])"), json::parse(R"({"bytes":20,"count":1,"ok":true})"));
  const json conflict = call("/api/cloud/copy", R"({"from":"box/n.txt","to":"copy/n.txt"})");
  EXPECT_EQ(conflict["conflict"], true) << conflict;
  EXPECT_EQ(conflict["status"], 409) << conflict;
  EXPECT_EQ(call("/api/cloud/rm", R"({"path":"box","dir":true})"), json::parse(R"({"ok":true})"));
  auto root = listing("");
  EXPECT_EQ(root.count("box"), 0u);
  EXPECT_EQ(root.count("copy"), 1u);
  EXPECT_EQ(listing("copy").count("n.txt"), 1u);
  EXPECT_EQ(listing("docs").count("n.txt"), 0u);

  // Downloads of a file, a folder and a ZIP are byte for byte what went up.
  // A name with folders in it is saved under its last component, and the
  // row and the finish text name the file as saved. (Before, the row read
  // "Downloading ../../docs/big.bin".)
  json down = call("/api/cloud/download", R"({"path":"docs/big.bin","name":"../../docs/big.bin"})");
  json saved = ended(down["id"]);
  EXPECT_EQ(saved["label"], "Downloading big.bin");
  EXPECT_TRUE(saved["doneMsg"].get<std::string>().starts_with("Saved big.bin → " + (downloads_ / "big.bin").string()))
      << saved;
  EXPECT_TRUE(zorva::test::read_file(downloads_ / "big.bin") == big);
  down = call("/api/cloud/download", R"({"path":"docs/pics","name":"pics","dir":true})");
  saved = ended(down["id"]);
  EXPECT_TRUE(saved["doneMsg"].get<std::string>().starts_with("Saved 2 file(s) from pics/ → ")) << saved;
  EXPECT_EQ(zorva::test::read_file(downloads_ / "pics" / "a.txt"), "alpha");
  EXPECT_TRUE(zorva::test::read_file(downloads_ / "pics" / "sub" / "b.txt") == zorva::test::random_bytes(300000, 4));
  down = call("/api/cloud/download", R"({"path":"docs/pics","name":"pics","dir":true,"zip":true})");
  saved = ended(down["id"]);
  EXPECT_EQ(saved["label"], "Downloading pics.zip");
  EXPECT_TRUE(saved["doneMsg"].get<std::string>().starts_with("Saved pics.zip (")) << saved;
  const std::string zip = zorva::test::read_file(downloads_ / "pics.zip");
  EXPECT_EQ(zip.substr(0, 2), "PK");
  EXPECT_GT(zip.size(), 300005u);  // the random file does not shrink
  for (const auto& e : fs::directory_iterator(downloads_))  // no temporary file stays
    EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();

  // A second download asks first; keep-both takes a free name, replace replaces.
  zorva::test::write_file(downloads_ / "big.bin", "older");
  const json ask = call("/api/cloud/download", R"({"path":"docs/big.bin","name":"big.bin"})");
  EXPECT_EQ(ask, json::parse(R"({"name":"big.bin","needsConfirm":true,"ok":true,"size":5})"));
  saved = ended(call("/api/cloud/download", R"({"path":"docs/big.bin","name":"big.bin","mode":"keepboth"})")["id"]);
  EXPECT_EQ(saved["label"], "Downloading big (1).bin");
  EXPECT_TRUE(
      saved["doneMsg"].get<std::string>().starts_with("Saved big (1).bin → " + (downloads_ / "big (1).bin").string()))
      << saved;
  EXPECT_TRUE(zorva::test::read_file(downloads_ / "big (1).bin") == big);
  EXPECT_EQ(zorva::test::read_file(downloads_ / "big.bin"), "older");
  ended(call("/api/cloud/download", R"({"path":"docs/big.bin","name":"big.bin","mode":"replace"})")["id"]);
  EXPECT_TRUE(zorva::test::read_file(downloads_ / "big.bin") == big);

  // Only picked folders receive downloads.
  const json refused = call("/api/cloud/download", json{{"path", "docs/big.bin"}, {"name", "x"},
                                                        {"destDir", work_.path().string()}}.dump());
  EXPECT_EQ(refused["error"], "refusing to save into a folder not chosen via the file picker: " + work_.path().string());

  // A cancelled download leaves nothing under its final name (a file large
  // enough that the cancel lands while it travels).
  {
    std::ofstream zeros(work_.path() / "large.bin", std::ios::binary);
    zeros.seekp((160ll << 20) - 1);
    zeros.put('\0');
  }
  pick({work_.path() / "large.bin"});
  ASSERT_EQ(ended(call("/api/cloud/upload", "{}")["ids"][0])["error"], nullptr);
  down = call("/api/cloud/download", R"({"path":"large.bin","name":"gone.bin"})");
  EXPECT_EQ(call("/api/cloud/cancel", json{{"id", " " + down["id"].get<std::string>() + " "}}.dump()),
            json::parse(R"({"ok":true})"));
  json cancelled = ended(down["id"]);
  EXPECT_EQ(cancelled["cancelled"], true);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(downloads_ / "gone.bin"));
  // Nor under its temporary one, once the stop has landed.
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(downloads_))
      if (e.path().filename().string().starts_with("gone.bin")) names.push_back(e.path().filename().string());
    return names;
  };
  for (int i = 0; i < 100 && !leftovers().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(call("/api/cloud/cancel", R"({"id":"c999"})"), json::parse(R"({"error":"no such transfer","ok":false})"));
  EXPECT_EQ(call("/api/cloud/cancel-all", "{}"), json::parse(R"({"cancelled":0,"ok":true})"));
}

// A folder fetched file by file keeps the names its files have in the cloud:
// hidden files and folders keep their leading dot.
TEST_F(CloudNet, AFolderComesDownUnderTheNamesItHasInTheCloud) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const fs::path proj = work_.path() / "proj";
  fs::create_directories(proj / ".vscode");
  fs::create_directories(proj / "src");
  zorva::test::write_file(proj / ".gitignore", "build/\n");
  zorva::test::write_file(proj / ".vscode" / "settings.json", "{}");
  zorva::test::write_file(proj / "src" / "main.c", "int main() {}");
  pick({proj});
  ASSERT_EQ(ended(call("/api/cloud/upload", R"({"folder":true})")["ids"][0])["error"], nullptr);
  ASSERT_EQ(listing("proj").count(".gitignore"), 1u);

  const json saved = ended(call("/api/cloud/download", R"({"path":"proj","name":"proj","dir":true})")["id"]);
  EXPECT_TRUE(saved["doneMsg"].get<std::string>().starts_with("Saved 3 file(s) from proj/ → ")) << saved;
  std::set<std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(downloads_ / "proj"))
    if (e.is_regular_file()) got.insert(fs::relative(e.path(), downloads_ / "proj").string());
  EXPECT_EQ(got, (std::set<std::string>{".gitignore", ".vscode/settings.json", "src/main.c"}));
  EXPECT_EQ(zorva::test::read_file(downloads_ / "proj" / ".gitignore"), "build/\n");
}

// Downloads into the picked folder, where someone planted links: none is
// written through (the folder's own name, a folder below it, a file's name,
// an archive's name), each refusal names the link, and nothing lands where
// the links point. A rename onto the name of another file asks first and
// replaces it only once confirmed. Two downloads that keep both copies of
// one file, started together, save one copy each.
TEST_F(CloudNet, DownloadsAndRenamesLeaveWhatIsThereAsItIs) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const fs::path src = work_.path() / "src";
  fs::create_directories(src / "sub");
  zorva::test::write_file(src / "sub" / "a.txt", "alpha");
  zorva::test::write_file(src / "sub" / "b.txt", "beta");
  zorva::test::write_file(src / "top.txt", "top");
  pick({src});
  ASSERT_EQ(ended(call("/api/cloud/upload", R"({"folder":true})")["ids"][0])["error"], nullptr);

  const fs::path outside = work_.path() / "outside";
  fs::create_directories(outside);
  zorva::test::write_file(outside / "keep.txt", "mine");
  fs::create_directories(downloads_);
  const std::string refusal = "refusing to follow a symlink in the destination: ";
  fs::create_directory_symlink(outside, downloads_ / "src");
  json r = ended(call("/api/cloud/download", R"({"path":"src/sub","name":"src","dir":true})")["id"]);
  EXPECT_EQ(r["error"], refusal + (downloads_ / "src").string()) << r;
  fs::remove(downloads_ / "src");
  fs::create_directories(downloads_ / "src");
  fs::create_directory_symlink(outside, downloads_ / "src" / "sub");
  r = ended(call("/api/cloud/download", R"({"path":"src","name":"src","dir":true})")["id"]);
  EXPECT_EQ(r["error"], refusal + (downloads_ / "src" / "sub").string()) << r;
  // A link at a file's name counts as taken: asked about, and not replaced
  // through.
  fs::create_symlink(outside / "keep.txt", downloads_ / "top.txt");
  EXPECT_EQ(call("/api/cloud/download", R"({"path":"src/top.txt","name":"top.txt"})"),
            json::parse(R"({"name":"top.txt","needsConfirm":true,"ok":true,"size":0})"));
  r = ended(call("/api/cloud/download", R"({"path":"src/top.txt","name":"top.txt","mode":"replace"})")["id"]);
  EXPECT_EQ(r["error"], refusal + (downloads_ / "top.txt").string()) << r;
  fs::create_symlink(outside / "src.zip", downloads_ / "src.zip");
  r = ended(call("/api/cloud/download", R"({"path":"src","name":"src","dir":true,"zip":true,"mode":"replace"})")["id"]);
  EXPECT_EQ(r["error"], refusal + (downloads_ / "src.zip").string()) << r;
  std::map<std::string, std::string> there;
  for (const auto& e : fs::recursive_directory_iterator(outside))
    there[fs::relative(e.path(), outside).string()] = zorva::test::read_file(e.path());
  EXPECT_EQ(there, (std::map<std::string, std::string>{{"keep.txt", "mine"}}));
  // The folder's file that no link stood in the way of was saved; nothing
  // else of the refused downloads stayed.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(downloads_ / "src")) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"sub", "top.txt"})) << "a refused download left a file";
  EXPECT_EQ(zorva::test::read_file(downloads_ / "src" / "top.txt"), "top");

  // A rename onto a taken name: asked, nothing changes; confirmed, replaced.
  EXPECT_EQ(call("/api/cloud/rename", R"({"from":"src/sub/b.txt","to":"src/sub/a.txt"})")["needsConfirm"], true);
  const json ask = call("/api/cloud/rename", R"({"from":"src/sub/b.txt","to":"src/sub/a.txt"})");
  EXPECT_EQ(ask["name"], "a.txt") << ask;
  EXPECT_EQ(ask["size"], 5) << ask;
  EXPECT_EQ(ask["ok"], true) << ask;
  auto sub = listing("src/sub");
  EXPECT_EQ(sub.size(), 2u);
  EXPECT_EQ(sub["a.txt"]["size"], 5);
  EXPECT_EQ(call("/api/cloud/rename", R"({"from":"src/sub/b.txt","to":"src/sub/a.txt","overwrite":true})"),
            json::parse(R"({"ok":true})"));
  sub = listing("src/sub");
  EXPECT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub["a.txt"]["size"], 4);
  // A free name is renamed at once, as before.
  EXPECT_EQ(call("/api/cloud/rename", R"({"from":"src/sub/a.txt","to":"src/sub/c.txt"})"), json::parse(R"({"ok":true})"));
  // A new name the page refuses is refused here too, in the page's words
  // and key, and nothing moves; a "/" inside the new path is a move.
  const json not_a_name = json::parse(
      R"({"error":"Use a single name without \u201c/\u201d or \u201c\\\u201d.","errorKey":"s3.err_object_name_characters","ok":false})");
  for (const std::string to : {"src/sub/x/", "", "src/sub/", "src/sub/.", "src/sub/..", "src/sub/ .. ", "src/sub/a\\b"}) {
    const Reply refused = post(d_, "/api/cloud/rename", json{{"from", "src/sub/c.txt"}, {"to", to}}.dump(), csrf_);
    EXPECT_EQ(refused.status, 400) << to << " " << refused.body;
    EXPECT_EQ(json::parse(refused.body, nullptr, false), not_a_name) << to;
  }
  sub = listing("src/sub");
  EXPECT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub["c.txt"]["size"], 4);
  EXPECT_EQ(listing("src").count("x"), 0u);
  EXPECT_EQ(call("/api/cloud/rename", R"({"from":"src/sub/c.txt","to":"src/sub/a/b"})"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(listing("src/sub/a")["b"]["size"], 4);

  // Two keep-both downloads of one file at once: a name each.
  const std::string big = zorva::test::random_bytes(24u << 20, 8);
  zorva::test::write_file(work_.path() / "big.bin", big);
  pick({work_.path() / "big.bin"});
  ASSERT_EQ(ended(call("/api/cloud/upload", "{}")["ids"][0])["error"], nullptr);
  zorva::test::write_file(downloads_ / "big.bin", "older");
  const json one = call("/api/cloud/download", R"({"path":"big.bin","name":"big.bin","mode":"keepboth"})");
  const json two = call("/api/cloud/download", R"({"path":"big.bin","name":"big.bin","mode":"keepboth"})");
  std::set<std::string> said;
  for (const json& started : {one, two}) {
    const json row = ended(started["id"]);
    EXPECT_EQ(row["error"], nullptr) << row;
    said.insert(row["doneMsg"].get<std::string>().substr(0, row["doneMsg"].get<std::string>().find(" → ")));
  }
  EXPECT_EQ(said, (std::set<std::string>{"Saved big (1).bin", "Saved big (2).bin"}));
  EXPECT_TRUE(zorva::test::read_file(downloads_ / "big (1).bin") == big);
  EXPECT_TRUE(zorva::test::read_file(downloads_ / "big (2).bin") == big);
  EXPECT_EQ(zorva::test::read_file(downloads_ / "big.bin"), "older");
}

// An upload cancelled while its parts travel leaves nothing at the server:
// no file, no staged part, and the month's traffic counts only what arrived.
TEST_F(CloudNet, ACancelledUploadCountsOnlyWhatArrived) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  constexpr std::uint64_t kSize = 256ull << 20;
  {
    std::ofstream zeros(work_.path() / "huge.bin", std::ios::binary);
    zeros.seekp(static_cast<std::streamoff>(kSize) - 1);
    zeros.put('\0');
  }
  pick({work_.path() / "huge.bin"});
  const std::string id = call("/api/cloud/upload", "{}")["ids"][0];
  // The row moves with the bytes on their way, of which at most the
  // client's in-flight budget (64 MiB) is in parts not yet whole: past
  // that, the rest arrived.
  constexpr std::uint64_t kInFlightBudget = 64ull << 20;
  std::uint64_t sent = 0;
  for (int i = 0; i < 1200 && sent <= kInFlightBudget + (16ull << 20); ++i) {
    const json progress = get("/api/cloud/progress");
    for (const auto& t : progress["transfers"])
      if (t["id"] == id) sent = t["done"].get<std::uint64_t>();
    if (sent <= kInFlightBudget + (16ull << 20)) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(sent, kInFlightBudget) << "no part arrived";
  ASSERT_LT(sent, kSize) << "the upload ended before the cancel";
  const std::uint64_t arrived = sent - kInFlightBudget;
  EXPECT_EQ(call("/api/cloud/cancel", json{{"id", id}}.dump()), json::parse(R"({"ok":true})"));
  EXPECT_EQ(ended(id)["cancelled"], true);
  // The abort runs once the parts in flight have stopped.
  std::uint64_t ingress = kSize;
  for (int i = 0; i < 300; ++i) {
    const json status = get("/api/cloud/status");
    ingress = status["traffic"]["ingress"].get<std::uint64_t>();
    if (ingress < kSize && status["usage"]["bytes"] == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(ingress, kSize) << "the whole size stayed counted";
  EXPECT_GE(ingress, arrived) << "what arrived is counted";
  EXPECT_EQ(get("/api/cloud/status")["usage"]["bytes"], 0);
  EXPECT_EQ(listing("").count("huge.bin"), 0u);
  // A part the server was still storing when the upload went is removed
  // once it is stored.
  std::vector<std::string> staged;
  for (int i = 0; i < 100; ++i) {
    staged.clear();
    for (const auto& e : fs::recursive_directory_iterator(store_.path()))
      if (e.is_regular_file() && e.path().string().find("/.uploads/") != std::string::npos) staged.push_back(e.path());
    if (staged.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(staged, std::vector<std::string>{}) << "staged parts stayed";
}

// The rate a finish text ends with (" · 4.6 MB/s"), in bytes per second
// (the binary multiples of `human_bytes`); none without one.
std::optional<double> said_rate(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(" \u00B7 ([0-9.]+) (B|KB|MB|GB)/s$"))) return std::nullopt;
  const std::map<std::string, double> unit{{"B", 1}, {"KB", 1024}, {"MB", 1048576}, {"GB", 1073741824}};
  return std::stod(m[1]) * unit.at(m[2]);
}

// A large upload of the Cloud page in 4 MiB parts, one at a time; zorvad is
// killed once half of the file went (all but the part on its way staged). Started again, with this network
// held to 40 Mbit/s (200 before), the same file picked and uploaded again
// resumes from the staged parts, and the rate the page is given, while it
// runs and in its end text, counts what this run moved: within the limit,
// not far below it (the staged parts counted in would read about twice the
// limit).
TEST_F(CloudNet, AResumedUploadsRateCountsOnlyWhatThisRunMoved) {
  ASSERT_EQ(d_.end_by(SIGTERM, 30s), std::optional<int>(128 + SIGTERM)) << d_.output();
  d_.env()["ZORVA_INFLIGHT_BUDGET_MB"] = "4";
  const std::vector<std::string> args{"--no-open", "--signal", server_->signal_url()};
  std::string error;
  ASSERT_TRUE(d_.start(args, error)) << error;
  csrf_ = csrf_of(d_);
  ASSERT_NO_FATAL_FAILURE(sign_in());
  constexpr std::uint64_t kSize = 64ull << 20;
  zorva::test::write_file(work_.path() / "big.bin", zorva::test::random_bytes(kSize, 27));
  struct Unlimited {
    ~Unlimited() { (void)zorva::test::run_command("tc qdisc del dev lo root 2>&1"); }
  } unlimited;
  const auto fast = zorva::test::run_command("tc qdisc add dev lo root tbf rate 200mbit burst 1mb latency 500ms 2>&1");
  ASSERT_EQ(fast.status, 0) << fast.out;
  // The entry `id` of the progress table (null when it is not listed).
  const auto entry = [&](const std::string& id) {
    const json progress = get("/api/cloud/progress");
    for (const auto& t : progress["transfers"])
      if (t["id"] == id) return t;
    return json();
  };

  pick({work_.path() / "big.bin"});
  const std::string first = call("/api/cloud/upload", "{}")["ids"][0];
  std::uint64_t sent = 0;
  for (int i = 0; i < 1200 && sent < kSize / 2; ++i) {
    const json t = entry(first);
    ASSERT_TRUE(t.is_object() && t["active"] == true) << t;
    sent = t["done"].get<std::uint64_t>();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(sent, kSize / 2) << "the upload did not get half way";
  ASSERT_EQ(d_.end_by(SIGKILL, 30s), std::optional<int>(128 + SIGKILL));

  const auto slow = zorva::test::run_command("tc qdisc change dev lo root tbf rate 40mbit burst 1mb latency 500ms 2>&1");
  ASSERT_EQ(slow.status, 0) << slow.out;
  ASSERT_TRUE(d_.start(args, error)) << error;
  csrf_ = csrf_of(d_);
  if (get("/api/cloud/status").value("signedOut", false)) ASSERT_NO_FATAL_FAILURE(sign_in());
  pick({work_.path() / "big.bin"});
  const json again = call("/api/cloud/upload", "{}");
  ASSERT_EQ(again["ids"].size(), 1u) << again;
  const std::string id = again["ids"][0];
  const double limit = 40e6 / 8;
  // The rate of the running entry, from 1.5 s after the start on (before,
  // a part or two make no steady rate).
  std::vector<double> running;
  std::uint64_t resumed_at = 0;
  json last;
  const auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 1200; ++i) {
    last = entry(id);
    ASSERT_TRUE(last.is_object()) << "transfer " << id << " is not listed";
    if (last["active"] != true) break;
    if (resumed_at == 0) resumed_at = last["done"].get<std::uint64_t>();
    if (std::chrono::steady_clock::now() - begun >= 1500ms && last["bytesPerSec"].is_number())
      running.push_back(last["bytesPerSec"].get<double>());
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(last["active"], false) << "the upload did not end";
  ASSERT_EQ(last["error"], nullptr) << last;
  EXPECT_GE(resumed_at, kSize * 2 / 5) << "the upload did not resume";
  ASSERT_FALSE(running.empty()) << "the upload ended within 1.5 s\n" << last;
  for (const double r : running) EXPECT_LE(r, limit * 1.1) << "a rate shown while it ran";
  EXPECT_LE(last["bytesPerSec"].get<double>(), limit * 1.1) << last;
  const std::string said = last["doneMsg"];
  EXPECT_TRUE(said.starts_with("Uploaded big.bin \u00B7 ")) << said;
  const auto rate = said_rate(said);
  ASSERT_TRUE(rate) << said;
  EXPECT_LE(*rate, limit * 1.1) << said;
  EXPECT_GE(*rate, limit * 0.35) << said;
  EXPECT_EQ(listing("")["big.bin"]["size"], kSize);
}

TEST_F(CloudNet, SpeedTestAnnouncesItsPhasesAndCleansUp) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  EventSocket page(7777, d_.token());
  const json r = call("/api/cloud/speedtest", "{}");
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["parallel"], 4);
  EXPECT_GE(r["mb"].get<int>(), 2);
  EXPECT_LE(r["mb"].get<int>(), 32);
  EXPECT_EQ(r["quicUp"], nullptr);
  EXPECT_EQ(r["stored"], true);
  std::vector<std::string> phases;
  for (const char* p : {"up1", "upn", "dn1", "dnn"}) {
    auto f = page.wait_for([p](const json& e) { return e.value("state", "") == "cloudStPhase" && e["fileName"] == p; });
    ASSERT_TRUE(f) << p;
    EXPECT_EQ((*f)["transferId"], "cloud-speedtest");
    EXPECT_EQ((*f)["role"], "cloud");
  }
  const json status = get("/api/cloud/status");
  EXPECT_EQ(status["speedtest"]["singleUp"], r["singleUp"]);
  EXPECT_EQ(status["speedtest"]["parallel"], 4);
  EXPECT_EQ(listing("").count(".zorva-speedtest"), 0u);
  for (const auto& e : fs::directory_iterator(d_.tmp()))
    EXPECT_FALSE(e.path().filename().string().starts_with("zorva-cloud-st-")) << e.path();
  EXPECT_EQ(call("/api/cloud/speedtest-forget", "{}"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(get("/api/cloud/status")["speedtest"], nullptr);
}

}  // namespace
}  // namespace zorva::webd::testing
