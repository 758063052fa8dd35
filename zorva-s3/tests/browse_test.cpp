// The file-browser rules of a connected backend and the folder download, on
// a local folder store: listing order and placeholders, folder removal,
// where each object of a folder lands on disk, and the probe's clean-up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <zorva/core/rt.hpp>
#include <zorva/s3/browse.hpp>
#include <zorva/s3/transfer.hpp>
#include <zorva/test/support.hpp>

namespace zorva::s3 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BrowseRules, NamesTimesAndOrder) {
  EXPECT_EQ(key_base_name("a/b/c.txt"), "c.txt");
  EXPECT_EQ(key_base_name("a/b/"), "b");
  EXPECT_EQ(key_base_name("///"), "");
  struct Time {
    const char* text;
    std::optional<std::int64_t> secs;
  } times[] = {
      {"2024-03-01T12:00:00Z", 1709294400},         {"2024-03-01t12:00:00.123Z", 1709294400},
      {"2024-03-01 14:00:00+02:00", 1709294400},    {"1969-12-31T23:59:59Z", -1},
      {"2024-03-01T12:00:00", std::nullopt},        {"yesterday", std::nullopt},
  };
  for (const auto& t : times) EXPECT_EQ(parse_rfc3339(t.text), t.secs) << t.text;
  std::vector<BrowseEntry> e{{"b.txt", "b.txt", 1, false, 0},
                             {"c", "c", 0, true, std::nullopt},
                             {"A", "A", 0, true, std::nullopt},
                             {"B.txt", "B.txt", 2, false, 0}};
  // Names outside ASCII compare by their Unicode lower case too (the
  // capitals of Latin-1 and Cyrillic lie far from their small letters).
  struct Order {
    std::vector<BrowseEntry> listed;
    std::vector<std::string> sorted;
  } orders[] = {
      {e, {"A", "c", "b.txt", "B.txt"}},
      {{{"Émile.txt", "Émile.txt", 1, false, 0},
        {"Київ", "Київ", 0, true, std::nullopt},
        {"éclair.txt", "éclair.txt", 1, false, 0},
        {"Zorro.txt", "Zorro.txt", 1, false, 0},
        {"звіт", "звіт", 0, true, std::nullopt}},
       {"звіт", "Київ", "Zorro.txt", "éclair.txt", "Émile.txt"}},
  };
  for (auto& o : orders) {
    sort_browse_entries(o.listed);
    std::vector<std::string> names;
    for (const auto& x : o.listed) names.push_back(x.name);
    EXPECT_EQ(names, o.sorted);
  }
  EXPECT_EQ(base_name("x/y\\z?.txt"), "z_.txt");
  EXPECT_EQ(base_name(".."), "download.bin");
  EXPECT_EQ(base_name(" .hidden "), "hidden");
}

// Keys that map to one local name: the first in listing order keeps it,
// the next takes the first free numbered name beside it; names that differ
// only in case meet only where the disk folds case.
TEST(BrowseRules, KeysThatMeetOnOneLocalNameNeverShareIt) {
  struct Case {
    std::vector<std::string> keys;
    bool folds;
    std::vector<std::string> paths;  // "" for a key that is no file to write
  } cases[] = {
      {{"p/one\\same.txt", "p/two\\same.txt"}, false, {"same.txt", "same (1).txt"}},
      {{"p/t:1.txt", "p/t_1.txt"}, false, {"t_1.txt", "t_1 (1).txt"}},
      {{"p/t*1.txt", "p/t_1.txt", "p/t?1.txt"}, false, {"t_1.txt", "t_1 (1).txt", "t_1 (2).txt"}},
      {{"p/a.txt ", "p/a.txt", "p/ a.txt."}, false, {"a.txt", "a (1).txt", "a (2).txt"}},
      {{"p/A.txt", "p/a.txt"}, false, {"A.txt", "a.txt"}},
      {{"p/A.txt", "p/a.txt"}, true, {"A.txt", "a (1).txt"}},
      {{"p/Docs/x", "p/docs/x", "p/docs/y"}, true, {"Docs/x", "docs/x (1)", "docs/y"}},
      {{"p/\xc3\x89t\xc3\xa9.txt", "p/\xc3\xa9t\xc3\xa9.txt"}, true, {"\xc3\x89t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9 (1).txt"}},
      // A name the numbering would give is taken by an object of its own,
      // wherever it is listed; and the numbers go on past it.
      {{"p/a/x.txt", "p/b\\x.txt", "p/x (1).txt", "p/c\\x.txt", "p/x.txt"}, false,
       {"a/x.txt", "x.txt", "x (1).txt", "x (2).txt", "x (3).txt"}},
      // A folder of the download keeps its name: a file that would take it
      // is numbered.
      {{"p/k", "p/k/inner.txt", "p/k:/z"}, false, {"k (1)", "k/inner.txt", "k_/z"}},
      {{"p/k_", "p/k:/z"}, false, {"k_ (1)", "k_/z"}},
      // "." and ".." segments become "download.bin": one each.
      {{"p/..", "p/.", "p/a/../b"}, false, {"download.bin", "download (1).bin", "a/download.bin/b"}},
      // Skipped: markers, placeholders, the folder itself, keys elsewhere.
      {{"p/", "p/sub/", "p/sub/.keep", "q/x", "p/x"}, false, {"", "", "", "", "x"}},
      // Latin-1 bytes are compared as they are, even where case folds.
      {{"p/caf\xe9", "p/caf\xc9"}, true, {"caf\xe9", "caf\xc9"}},
  };
  for (const auto& c : cases) {
    const auto got = folder_download_paths(c.keys, "p/", c.folds);
    ASSERT_EQ(got.size(), c.keys.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i] ? got[i]->generic_string() : std::string(), c.paths[i]) << c.keys[i] << " folds " << c.folds;
  }
  // The whole store: every key but the empty one.
  const auto whole = folder_download_paths({"", "a\\b", "b"}, "", false);
  EXPECT_FALSE(whole[0]);
  EXPECT_EQ(whole[1]->generic_string(), "b");
  EXPECT_EQ(whole[2]->generic_string(), "b (1)");
}

class BrowseLocal : public ::testing::Test {
 protected:
  BrowseLocal() {
    auto store = open_local_store(root_.path());
    EXPECT_TRUE(store) << store.error().text;
    backend_.store = *store;
    backend_.kind = ProviderKind::LocalMount;
    backend_.prefix = "p";
    backend_.multipath_stats = std::make_shared<MultipathSlot>();
  }
  void put(const std::string& key, const std::string& bytes) {
    auto st = runtime_.block_on(backend_.store->put(key, bytes));
    ASSERT_TRUE(st) << st.error().text;
  }
  rt::Runtime runtime_{2};
  zorva::test::TempDir root_, out_;
  StorageBackend backend_;
};

TEST_F(BrowseLocal, AFolderDownloadStaysInsideItsTargetAndSkipsPlaceholders) {
  put("p/docs/a.txt", "aa");
  put("p/docs/sub/b.txt", "bbb");
  put("p/docs/sub/.keep", "");
  put("p/docs/x:y", "c");
  put("p/docs2/not-mine", "e");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  auto n = runtime_.block_on(download_folder(backend_, "docs", out_.path().string(),
                                             [&](std::uint64_t d, std::uint64_t t) { reports.emplace_back(d, t); }));
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(n->files, 3u);
  std::map<std::string, std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(out_.path()))
    if (e.is_regular_file()) got[fs::relative(e.path(), out_.path()).generic_string()] = zorva::test::read_file(e.path());
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"a.txt", "aa"}, {"sub/b.txt", "bbb"}, {"x_y", "c"}}));
  // The folder's size before any object, then its bytes as they come
  // (never back), at least once per saved object; the whole at the end.
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 6}));
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first) << i;
  EXPECT_EQ(reports.back(), (std::pair<std::uint64_t, std::uint64_t>{6, 6}));
  // Objects whose names meet on one local name are each saved, under a
  // numbered name beside the first.
  zorva::test::TempDir met;
  put("p/pfx/one\\same.txt", "one");
  put("p/pfx/two\\same.txt", "two");
  put("p/pfx/t:1.txt", "colon");
  put("p/pfx/t_1.txt", "underscore");
  n = runtime_.block_on(download_folder(backend_, "pfx", met.path().string(), nullptr));
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(n->files, 4u);
  got.clear();
  for (const auto& e : fs::recursive_directory_iterator(met.path()))
    got[fs::relative(e.path(), met.path()).generic_string()] = zorva::test::read_file(e.path());
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"same.txt", "one"},
                                                     {"same (1).txt", "two"},
                                                     {"t_1.txt", "colon"},
                                                     {"t_1 (1).txt", "underscore"}}));
  auto none = runtime_.block_on(download_folder(backend_, "nothing", out_.path().string(), nullptr));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "no objects under 'nothing'");
}

// A folder download that could not save one object keeps, for its retry,
// the files it saved: the retry passes over those that are as they were
// saved (no byte of them fetched or written again), fetches an object whose
// size changed at the store and the one that failed (a link of the user's
// at its name, which is never followed), and leaves the user's own files as
// they are.
TEST_F(BrowseLocal, AFailedFolderDownloadsRetryPassesOverTheFilesItSaved) {
  put("p/set/a.txt", "aa");
  put("p/set/b.txt", "bbbb");
  put("p/set/c.txt", "cc");
  const fs::path out = out_.path() / "set";
  fs::create_directories(out);
  zorva::test::write_file(out_.path() / "mine", "the user's");
  fs::create_symlink(out_.path() / "mine", out / "b.txt");  // the user's link where b.txt would go
  zorva::test::write_file(out / ".b.txt.zorva-part-1234", "the user's too");
  auto resume = std::make_shared<DownloadResume>();
  auto n = runtime_.block_on(download_folder(backend_, "set", out.string(), nullptr, resume));
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().text.find("could not download 1 of 3 object(s) (the others were saved): 'p/set/b.txt'"),
            std::string::npos)
      << n.error().text;
  EXPECT_EQ(resume->held(), 4u) << "the saved files";
  const auto a_time = fs::last_write_time(out / "a.txt");
  const auto inode_of = [](const fs::path& f) {
    struct stat st {};
    ::lstat(f.c_str(), &st);
    return st.st_ino;
  };
  const auto a_inode = inode_of(out / "a.txt");
  // The user moves their link away; c.txt changes at the store meanwhile.
  fs::rename(out / "b.txt", out_.path() / "moved");
  put("p/set/c.txt", "ccc");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
  n = runtime_.block_on(download_folder(backend_, "set", out.string(),
                                        [&](std::uint64_t d, std::uint64_t t) { told.emplace_back(d, t); }, resume));
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(n->files, 3u);
  EXPECT_EQ(inode_of(out / "a.txt"), a_inode) << "a saved file was written again";
  EXPECT_EQ(fs::last_write_time(out / "a.txt"), a_time);
  std::map<std::string, std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(out))
    if (e.is_regular_file()) got[fs::relative(e.path(), out).generic_string()] = zorva::test::read_file(e.path());
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"a.txt", "aa"}, {"b.txt", "bbbb"}, {"c.txt", "ccc"}, {".b.txt.zorva-part-1234", "the user's too"}}));
  EXPECT_EQ(zorva::test::read_file(out_.path() / "mine"), "the user's");
  EXPECT_TRUE(fs::is_symlink(out_.path() / "moved"));
  // The passed-over file counts from the start; every byte once.
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(told[0], (std::pair<std::uint64_t, std::uint64_t>{2, 9}));
  EXPECT_EQ(told.back(), (std::pair<std::uint64_t, std::uint64_t>{9, 9}));
  EXPECT_EQ(resume->held(), 0u);
}

TEST_F(BrowseLocal, ListingRemovalRenameAndFolders) {
  ASSERT_TRUE(runtime_.block_on(make_folder(backend_, "a//b/")));
  EXPECT_TRUE(fs::exists(root_.path() / "p" / "a" / "b" / ".keep"));
  put("p/a/b/Z.txt", "z");
  put("p/a/b/c/d.txt", "d");
  auto listed = runtime_.block_on(list_entries(backend_, join_object_key(backend_.prefix, " a/b/ ")));
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 2u) << "the placeholder is not listed";
  EXPECT_EQ((*listed)[0].key, "p/a/b/c");
  EXPECT_TRUE((*listed)[0].is_dir);
  EXPECT_EQ((*listed)[1].name, "Z.txt");
  ASSERT_TRUE(runtime_.block_on(rename_object(backend_, "p/a/b/Z.txt", "p/a/z.txt")));
  EXPECT_TRUE(fs::exists(root_.path() / "p" / "a" / "z.txt"));
  // A file at the new name stays unless the caller asks to replace it.
  put("p/a/y.txt", "y");
  auto taken = runtime_.block_on(rename_object(backend_, "p/a/z.txt", "p/a/y.txt"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text, "'p/a/y.txt' already exists \u2014 choose another name or delete it first");
  EXPECT_EQ(taken.error().code, kNameTaken);
  EXPECT_EQ(zorva::test::read_file(root_.path() / "p" / "a" / "y.txt"), "y");
  EXPECT_TRUE(fs::exists(root_.path() / "p" / "a" / "z.txt"));
  ASSERT_TRUE(runtime_.block_on(rename_object(backend_, "p/a/z.txt", "p/a/y.txt", true)));
  EXPECT_EQ(zorva::test::read_file(root_.path() / "p" / "a" / "y.txt"), "z");
  EXPECT_FALSE(fs::exists(root_.path() / "p" / "a" / "z.txt"));
  ASSERT_TRUE(runtime_.block_on(rename_object(backend_, "p/a/y.txt", "p/a/z.txt")));
  // The empty folder is the whole store: refused, and nothing goes.
  for (const char* root : {"", "/", "//"}) {
    auto refused = runtime_.block_on(delete_prefix(backend_, root));
    ASSERT_FALSE(refused) << root;
    EXPECT_EQ(refused.error().text, "refusing to delete the storage root");
  }
  EXPECT_TRUE(fs::exists(root_.path() / "p" / "a" / "b" / "c" / "d.txt"));
  auto removed = runtime_.block_on(delete_prefix(backend_, "p/a/b"));
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_EQ(*removed, 2u);
  EXPECT_TRUE(fs::exists(root_.path() / "p" / "a" / "z.txt"));
  ASSERT_TRUE(runtime_.block_on(delete_object(backend_, "p/a/z.txt")));
  auto left = runtime_.block_on(backend_.store->list(""));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// A store that counts the writes asked of it (when asked, before any wait)
// and leaves everything to `inner`.
class CountingStore final : public ObjectStore {
 public:
  explicit CountingStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}
  std::atomic<int> writes{0};
  template <class T>
  using Aw = boost::asio::awaitable<T>;
  Aw<StoreResult<ObjectMeta>> head(std::string k) override { return inner_->head(std::move(k)); }
  Aw<StoreResult<std::string>> get(std::string k) override { return inner_->get(std::move(k)); }
  Aw<StoreResult<std::string>> get_range(std::string k, std::uint64_t o, std::uint64_t n) override {
    return inner_->get_range(std::move(k), o, n);
  }
  Aw<StoreResult<std::unique_ptr<ByteStream>>> get_stream(std::string k) override {
    return inner_->get_stream(std::move(k));
  }
  Aw<StoreStatus> put(std::string k, std::string b, WriteOptions o) override {
    ++writes;
    return inner_->put(std::move(k), std::move(b), std::move(o));
  }
  Aw<StoreResult<std::string>> multipart_start(std::string k, WriteOptions o) override {
    ++writes;
    return inner_->multipart_start(std::move(k), std::move(o));
  }
  Aw<StoreResult<CompletedPart>> multipart_part(std::string k, std::string id, std::uint32_t n,
                                                std::string b) override {
    ++writes;
    return inner_->multipart_part(std::move(k), std::move(id), n, std::move(b));
  }
  Aw<StoreStatus> multipart_complete(std::string k, std::string id, std::vector<CompletedPart> parts) override {
    ++writes;
    return inner_->multipart_complete(std::move(k), std::move(id), std::move(parts));
  }
  Aw<StoreStatus> multipart_abort(std::string k, std::string id) override {
    return inner_->multipart_abort(std::move(k), std::move(id));
  }
  Aw<StoreStatus> remove(std::string k) override { return inner_->remove(std::move(k)); }
  Aw<StoreResult<std::vector<ObjectEntry>>> list(std::string p) override { return inner_->list(std::move(p)); }
  Aw<StoreResult<Listing>> list_level(std::string p) override { return inner_->list_level(std::move(p)); }
  Aw<StoreStatus> copy(std::string a, std::string b) override { return inner_->copy(std::move(a), std::move(b)); }
  Aw<StoreStatus> rename(std::string a, std::string b) override { return inner_->rename(std::move(a), std::move(b)); }

 private:
  std::shared_ptr<ObjectStore> inner_;
};

// A folder upload that is cancelled (the page's cancel) while files are in
// flight: what they go on doing until they stop uses what they were given,
// never the caller's backend, which may be gone or another by then.
TEST_F(BrowseLocal, FilesInFlightOfACancelledFolderUploadKeepToTheirOwnBackend) {
  zorva::test::TempDir src, trap_root;
  for (int i = 0; i < 32; ++i)
    zorva::test::write_file(src.path() / ("f" + std::to_string(i) + ".bin"), zorva::test::random_bytes(6 << 20, i));
  auto trap_store = open_local_store(trap_root.path());
  ASSERT_TRUE(trap_store) << trap_store.error().text;
  auto trap = std::make_shared<CountingStore>(*trap_store);
  auto caller = std::make_unique<StorageBackend>(backend_);
  caller->parallelism = 8;
  std::atomic<int> saved{0};
  rt::Task task = rt::spawn(runtime_.executor(), [](const StorageBackend& b, std::string folder,
                                                    std::atomic<int>& saved) -> rt::Awaitable<void> {
    (void)co_await upload_folder(b, folder, "up", [&](std::uint64_t, std::uint64_t) { ++saved; });
  }(*caller, src.path().string(), saved));
  for (int i = 0; i < 3000 && saved < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(saved.load(), 2) << "the upload never got going";
  task.cancel();
  runtime_.block_on(task.join());
  // The caller's backend now names another store.
  caller->store = trap;
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(trap->writes.load(), 0) << "a file in flight wrote through the caller's backend after the cancel";
  auto up = runtime_.block_on(backend_.store->list("p/up/"));
  ASSERT_TRUE(up);
  EXPECT_LT(up->size(), 32u) << "the cancel stopped nothing";
}

// Folder and single downloads cancelled while their ranges are written
// (each range one piece, written as it comes): a range whose write was
// under way when the cancel came tells nothing once the download has
// returned, for what it would tell goes to the download's own counts,
// which are gone with it (before, the folder's count was told from a freed
// file task).
TEST_F(BrowseLocal, RangesOfACancelledDownloadTellNothingOnceItReturned) {
  for (int i = 0; i < 4; ++i) put("p/set/f" + std::to_string(i) + ".bin", zorva::test::random_bytes(48 << 20, i));
  backend_.parallelism = 4;
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "folder" : "object");
    for (int round = 0; round < 6; ++round) {
      zorva::test::TempDir out;
      auto told = std::make_shared<std::atomic<int>>(0);
      auto returned = std::make_shared<std::atomic<bool>>(false);
      auto late = std::make_shared<std::atomic<int>>(0);
      const TransferProgress progress = [told, returned, late](std::uint64_t, std::uint64_t) {
        ++*told;
        if (*returned) ++*late;
      };
      rt::Task task = rt::spawn(runtime_.executor(), [](StorageBackend b, std::string to, bool folder,
                                                        TransferProgress p) -> rt::Awaitable<void> {
        if (folder)
          (void)co_await download_folder(b, "set", to, p);
        else
          (void)co_await download_object(b, "set/f0.bin", to + "/f0.bin", p);
      }(backend_, out.path().string(), folder, progress));
      // Cancelled once ranges are being written, a little later each round.
      for (int i = 0; i < 3000 && *told < 2 + round; ++i) std::this_thread::sleep_for(1ms);
      task.cancel();
      runtime_.block_on(task.join());
      *returned = true;
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(late->load(), 0) << "round " << round;
    }
  }
}

TEST_F(BrowseLocal, TheSpeedProbeLeavesNothingBehind) {
  backend_.parallelism = 2;
  auto r = runtime_.block_on(speed_round_trip(backend_, 9u << 20));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->bytes, 9u << 20);
  EXPECT_GT(r->up_bps, 0);
  EXPECT_GT(r->down_bps, 0);
  auto tuned = runtime_.block_on(speed_probe(8u << 20, backend_));
  ASSERT_TRUE(tuned) << tuned.error().text;
  EXPECT_EQ(tuned->samples.size(), 4u);
  auto left = runtime_.block_on(backend_.store->list(""));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << left->front().key;
}

}  // namespace
}  // namespace zorva::s3
