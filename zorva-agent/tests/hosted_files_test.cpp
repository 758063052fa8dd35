#include <zorva/agent/hosted_files.hpp>
#include <zorva/core/proto.hpp>
#include <zorva/test/support.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using namespace zorva;
using namespace zorva::agent;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> rel_paths(const HostedFiles& h) {
  std::vector<std::string> out;
  for (const auto& m : h.catalog_entries()) out.push_back(m.rel_path);
  return out;
}

// A file that a walk lists but cannot look at: its full path is 4096 bytes
// (the system's limit, so its stat fails with "File name too long") while
// its relative path below `walked`'s parent stays within the catalog's
// 4096. Made below `walked`/`where` through folder descriptors, and taken
// away the same way (a path that long cannot be removed by name).
class UnreachableFile {
 public:
  UnreachableFile(const fs::path& walked, const std::string& where) {
    fs::create_directories(walked / where);
    fds_.push_back(::open((walked / where).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::size_t left = 4096 - (walked / where).string().size();  // the rest: "/dir/dir/.../file"
    while (left > 201) {
      const std::string name(199, 'd');
      ::mkdirat(fds_.back(), name.c_str(), 0700);
      fds_.push_back(::openat(fds_.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      names_.push_back(name);
      full_ += "/" + name;
      left -= 200;
    }
    file_ = std::string(left - 1, 'f');
    const int fd = ::openat(fds_.back(), file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    full_ = (walked / where).string() + full_ + "/" + file_;
  }
  ~UnreachableFile() {
    ::unlinkat(fds_.back(), file_.c_str(), 0);
    for (std::size_t i = names_.size(); i-- > 0;) ::unlinkat(fds_[i], names_[i].c_str(), AT_REMOVEDIR);
    for (const int fd : fds_) ::close(fd);
  }
  UnreachableFile(const UnreachableFile&) = delete;
  UnreachableFile& operator=(const UnreachableFile&) = delete;
  const std::string& full() const { return full_; }

 private:
  std::vector<int> fds_;
  std::vector<std::string> names_;
  std::string file_;
  std::string full_;
};

}  // namespace

TEST(ChunkLayout, SizesAndCounts) {
  EXPECT_EQ(chunk_size_for(0), 4194304u);
  EXPECT_EQ(chunk_size_for(17592186044416ull), 4194304u);
  EXPECT_EQ(chunk_size_for(17592186044417ull), 8388608u);
  EXPECT_EQ(chunk_size_for(35184372088832ull), 8388608u);
  EXPECT_EQ(chunk_size_for(35184372088833ull), 16777216u);
  EXPECT_EQ(chunk_count_for(0, 4194304), 0u);
  EXPECT_EQ(chunk_count_for(4194304, 4194304), 1u);
  EXPECT_EQ(chunk_count_for(4194305, 4194304), 2u);
  EXPECT_EQ(chunk_count_for(10 * 1048576, 4194304), 3u);
}

TEST(BuildCatalog, ChildPathsAreNamedAsTheFolderIsGiven) {
  struct Row {
    const char* dir;
    const char* name;
    const char* path;
  };
  const Row rows[] = {
      {"/data/Root", "a.txt", "/data/Root/a.txt"},
      {"/data/Root/", "a.txt", "/data/Root/a.txt"},  // a folder given with its slash
      {"Root", "Sub", "Root/Sub"},                    // a relative folder stays relative
      {"/", "etc", "/etc"},
      {"", "a.txt", "a.txt"},
      {"/data//Root", "b", "/data//Root/b"},  // the folder's own text is kept
  };
  for (const auto& r : rows) {
    EXPECT_EQ(child_path(r.dir, r.name), r.path) << r.dir << " + " << r.name;
    EXPECT_EQ(child_path(r.dir, r.name), (fs::path(r.dir) / r.name).string()) << r.dir << " + " << r.name;
  }
}

TEST(BuildCatalog, WalkOrderSkipsAndEmptyFolders) {
  test::TempDir dir;
  const auto root = dir / "Root";
  fs::create_directories(root / "Sub");
  fs::create_directories(root / "Empty");
  fs::create_directories(root / "OnlyBad");
  fs::create_directories(root / "Links");
  test::write_file(root / "b.txt", "b");
  test::write_file(root / "A.txt", "A");
  test::write_file(root / "a.txt", "a");
  test::write_file(root / "Sub" / "x", "x");
  test::write_file(root / "OnlyBad" / "bad.", "bad");
  test::write_file(root / "OnlyBad" / "caf\xe9.txt", "latin-1");
  fs::create_directories(root / "d\xe9j\xe0");
  test::write_file(root / "d\xe9j\xe0" / "inside.txt", "in a folder of a Latin-1 name");
  fs::create_symlink(root / "a.txt", root / "Links" / "l1");
  fs::create_directory_symlink(root / "Sub", root / "Links" / "l2");

  auto h = HostedFiles::create();
  auto built = h->build_catalog(root.string());
  ASSERT_TRUE(built) << built.error().text;
  EXPECT_EQ(rel_paths(*h),
            (std::vector<std::string>{"Root/A.txt", "Root/Sub/x", "Root/a.txt", "Root/b.txt"}));
  EXPECT_EQ(h->catalog_list_snapshot(),
            (std::vector<std::string>{"Root/Empty", "Root/Links", "Root/OnlyBad"}));
  EXPECT_EQ(notice_texts(built->skipped),
            (std::vector<std::string>{"Root/Links/l1 (symlink)", "Root/Links/l2 (symlink)",
                                      "Root/OnlyBad/bad. (name not usable on the receiver)",
                                      "Root/OnlyBad/caf\\xe9.txt (name is not UTF-8)",
                                      "Root/d\\xe9j\\xe0 (name is not UTF-8)"}));
  ASSERT_EQ(built->to_hash.size(), 4u);
  EXPECT_EQ(built->to_hash[0].path, (root / "A.txt").string());

  // Pending entries before hashing.
  const auto entries = h->catalog_entries();
  EXPECT_TRUE(entries[0].pending);
  EXPECT_EQ(entries[0].name, "A.txt");
  EXPECT_EQ(entries[0].chunk_size, 4194304);
  EXPECT_EQ(entries[0].chunk_count, 1);
  EXPECT_EQ(entries[0].root_hash, core::Hash{});
  EXPECT_EQ(entries[0].hash_eta_ms, 0);
  // The sizes a batch totals are those of the entries, in the same order.
  const auto sizes = h->catalog_sizes();
  ASSERT_EQ(sizes.size(), entries.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(sizes[i].size, entries[i].size) << i;
    EXPECT_EQ(sizes[i].chunk_count, entries[i].chunk_count) << i;
  }

  // Adding the same folder again lists files twice and empty folders once.
  auto again = h->build_catalog(root.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(h->catalog_entries().size(), 8u);
  EXPECT_EQ(h->catalog_list_snapshot().size(), 3u);
  EXPECT_NE(again->to_hash[0].id, built->to_hash[0].id);
}

TEST(BuildCatalog, SingleFilesEmptyFolderAndErrors) {
  test::TempDir dir;
  test::write_file(dir / "report.pdf", "pdf");
  fs::create_directories(dir / "Empty");
  auto h = HostedFiles::create();
  ASSERT_TRUE(h->build_catalog((dir / "report.pdf").string()));
  auto e = h->catalog_entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].name, "report.pdf");
  EXPECT_EQ(e[0].rel_path, "");
  ASSERT_TRUE(h->build_catalog((dir / "Empty").string()));
  EXPECT_EQ(h->catalog_list_snapshot(), std::vector<std::string>{"Empty"});

  auto missing = h->build_catalog((dir / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, (dir / "nope").string() + ": No such file or directory");

  fs::create_directories(dir / "bad.");
  auto bad = h->build_catalog((dir / "bad.").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, (dir / "bad.").string() + ": unusable folder name");
}

// The walk's stamp of a file is what later tells an offer hashed early from
// one changed since: the same for a file left alone, different for one
// rewritten (another length, another modification time) or replaced.
TEST(BuildCatalog, StampTellsAChangedFileAndAPickedPipeIsRefused) {
  test::TempDir dir;
  const auto file = dir / "Root" / "f.bin";
  fs::create_directories(file.parent_path());
  test::write_file(file, "0123");
  auto stamp = [&]() -> FileStamp {
    auto built = HostedFiles::create()->build_catalog((dir / "Root").string());
    EXPECT_TRUE(built) << built.error().text;
    return built && built->to_hash.size() == 1 ? built->to_hash[0].stamp : FileStamp{};
  };
  const FileStamp first = stamp();
  EXPECT_EQ(first.size, 4);
  EXPECT_NE(first.ino, 0u);
  EXPECT_EQ(stamp(), first);

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"longer", [&] { test::write_file(file, "012345"); }},
      {"older", [&] { fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1)); }},
      {"replaced", [&] {
         fs::remove(file);
         test::write_file(file, "012345");
       }},
  };
  FileStamp before = first;
  for (const auto& c : changes) {
    c.apply();
    const FileStamp now = stamp();
    EXPECT_NE(now, before) << c.what;
    before = now;
  }

  // Only regular files are offered: a named pipe in the folder is left out
  // with a notice and the rest is offered; a pipe picked on its own is
  // refused, named as the notice names it, and never opened.
  ASSERT_EQ(::mkfifo((dir / "Root" / "pipe").c_str(), 0600), 0);
  auto piped = HostedFiles::create()->build_catalog((dir / "Root").string());
  ASSERT_TRUE(piped) << piped.error().text;
  EXPECT_EQ(notice_texts(piped->skipped), std::vector<std::string>{"Root/pipe (named pipe)"});
  // With the facts a page says it with in its own language.
  ASSERT_EQ(piped->skipped.size(), 1u);
  EXPECT_EQ(piped->skipped[0].kind, Notice::Kind::LeftOut);
  EXPECT_EQ(piped->skipped[0].name, "Root/pipe");
  EXPECT_EQ(piped->skipped[0].reason, LeftOutReason::NamedPipe);
  ASSERT_EQ(piped->to_hash.size(), 1u);
  EXPECT_EQ(piped->to_hash[0].path, file.string());
  auto alone = HostedFiles::create()->build_catalog((dir / "Root" / "pipe").string());
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text, (dir / "Root" / "pipe").string() + " (named pipe): only files and folders can be sent");
  // A device picked on its own, also through a link to it.
  if (::mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    fs::create_symlink(dir / "null", dir / "to-null");
    for (const auto* name : {"null", "to-null"}) {
      auto device = HostedFiles::create()->build_catalog((dir / name).string());
      ASSERT_FALSE(device) << name;
      EXPECT_EQ(device.error().text, (dir / name).string() + " (device file): only files and folders can be sent");
    }
  }
}

// Entries with no bytes to send (named pipes, sockets, device files) are
// left out of a folder, each with a notice that names it, wherever it sits;
// the folder's files and empty folders are offered, and a folder that held
// only such entries is not offered as an empty folder by itself.
TEST(BuildCatalog, PipesSocketsAndDevicesAreLeftOutOfAFolderWithANotice) {
  test::TempDir dir;
  const auto root = dir / "Box";
  fs::create_directories(root / "sub" / "empty");
  fs::create_directories(root / "only");
  test::write_file(root / "a.txt", "a");
  test::write_file(root / "sub" / "z.bin", "z");
  ASSERT_EQ(::mkfifo((root / "m.pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / "only" / "p").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (root / "sub" / "s.sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A device file needs the right to make one (not every container has it).
  const bool device = ::mknod((root / "sub" / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

  for (const auto kind : {FileLookKind::Stat, FileLookKind::OpenEach}) {
    SCOPED_TRACE(kind == FileLookKind::Stat ? "stat" : "open each");
    auto h = HostedFiles::create();
    auto built = h->build_catalog(root.string(), kind);
    ASSERT_TRUE(built) << built.error().text;
    EXPECT_EQ(rel_paths(*h), (std::vector<std::string>{"Box/a.txt", "Box/sub/z.bin"}));
    std::vector<std::string> want{"Box/m.pipe (named pipe)", "Box/only/p (named pipe)"};
    if (device) want.push_back("Box/sub/null (device file)");
    want.push_back("Box/sub/s.sock (socket)");
    EXPECT_EQ(notice_texts(built->skipped), want);
    EXPECT_EQ(h->catalog_list_snapshot(), (std::vector<std::string>{"Box/only", "Box/sub/empty"}));
  }
  ::close(sock);
}

// A folder the walk refuses adds nothing: not the files it walked before the
// one it cannot offer (no hashing would ever start for them, and a receiver
// that picked one would wait for it for good), not its empty folders, and no
// change of the list is signalled. What the catalog held stays.
TEST(BuildCatalog, ARefusedFolderListsNoneOfItsFiles) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // below Root
    std::vector<std::string> empty_folders;
    std::string unreachable;  // the folder below Root that holds the file that cannot be looked at
  };
  const std::vector<Case> cases = {
      {"a file before the unreachable one", {"a.txt"}, {}, "p"},
      {"files of folders walked before the unreachable one's", {"a/x.bin", "b/y.bin"}, {"c"}, "d/p"},
      {"an empty file and an empty folder", {"a/empty.bin"}, {"b"}, "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::write_file(dir / "Kept" / "k.txt", "kept");
    for (const auto& f : c.files) {
      fs::create_directories((dir / "Root" / f).parent_path());
      test::write_file(dir / "Root" / f, f.find("empty") == std::string::npos ? f : "");
    }
    for (const auto& e : c.empty_folders) fs::create_directories(dir / "Root" / e);
    auto unreachable = std::make_unique<UnreachableFile>(dir / "Root", c.unreachable);

    auto h = HostedFiles::create();
    ASSERT_TRUE(h->build_catalog((dir / "Kept").string()));
    const auto generation = h->generation();
    auto refused = h->build_catalog((dir / "Root").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "stat " + unreachable->full() + ": File name too long");
    EXPECT_EQ(rel_paths(*h), std::vector<std::string>{"Kept/k.txt"});
    EXPECT_TRUE(h->catalog_list_snapshot().empty());
    EXPECT_EQ(h->generation(), generation);

    // Without it the same folder is offered whole.
    unreachable.reset();
    fs::remove_all(dir / "Root" / c.unreachable);
    auto built = h->build_catalog((dir / "Root").string());
    ASSERT_TRUE(built) << built.error().text;
    EXPECT_EQ(built->to_hash.size(), c.files.size());
    EXPECT_EQ(h->catalog_entries().size(), c.files.size() + 1);
  }
}

// A folder of thousands of files is looked at by a few threads: the list
// keeps the walk's order, every stamp is the file's own, and of two files
// the walk cannot look at the first in that order is the one named. The
// offer's check opens each file as it looks at it: the same list and stamps,
// and a named pipe is left out, never opened.
TEST(BuildCatalog, ManyFilesKeepTheWalkOrderAndItsFirstError) {
  test::TempDir dir;
  const auto root = dir / "Many";
  fs::create_directories(root);
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = fmt::format("f{:04}", i);
    test::write_file(root / name, std::string(static_cast<std::size_t>(i % 7), 'x'));
    want.push_back("Many/" + name);
  }
  std::vector<FileStamp> stamps;
  for (const auto kind : {FileLookKind::Stat, FileLookKind::OpenEach}) {
    SCOPED_TRACE(kind == FileLookKind::Stat ? "stat" : "open each");
    auto h = HostedFiles::create();
    auto built = h->build_catalog(root.string(), kind);
    ASSERT_TRUE(built) << built.error().text;
    EXPECT_EQ(rel_paths(*h), want);
    ASSERT_EQ(built->to_hash.size(), want.size());
    for (std::size_t i = 0; i < built->to_hash.size(); i += 97) {
      struct stat st {};
      ASSERT_EQ(::stat(built->to_hash[i].path.c_str(), &st), 0);
      EXPECT_EQ(built->to_hash[i].stamp.ino, static_cast<std::uint64_t>(st.st_ino)) << i;
      EXPECT_EQ(built->to_hash[i].stamp.size, static_cast<std::int64_t>(i % 7)) << i;
    }
    for (const auto& item : built->to_hash) EXPECT_EQ(item.open_error, 0) << item.path;
    if (stamps.empty()) {
      for (const auto& item : built->to_hash) stamps.push_back(item.stamp);
    } else {
      for (std::size_t i = 0; i < stamps.size(); ++i) EXPECT_EQ(built->to_hash[i].stamp, stamps[i]) << i;
    }
  }

  ASSERT_EQ(::mkfifo((root / "f2500p").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / "f0100p").c_str(), 0600), 0);
  // A writer waits in its open until a reader opens the pipe.
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    const int fd = ::open((root / "f0100p").c_str(), O_WRONLY | O_CLOEXEC);
    writer_in = true;
    if (fd >= 0) ::close(fd);
  });
  for (const auto kind : {FileLookKind::Stat, FileLookKind::OpenEach}) {
    auto piped = HostedFiles::create()->build_catalog(root.string(), kind);
    EXPECT_TRUE(piped);  // no early return: the writer is let go below
    if (piped) {
      EXPECT_EQ(piped->to_hash.size(), want.size());
      EXPECT_EQ(notice_texts(piped->skipped), (std::vector<std::string>{"Many/f0100p (named pipe)", "Many/f2500p (named pipe)"}));
    }
  }
  {
    const UnreachableFile late(root, "f2500u");
    const UnreachableFile early(root, "f0100u");
    for (const auto kind : {FileLookKind::Stat, FileLookKind::OpenEach}) {
      auto refused = HostedFiles::create()->build_catalog(root.string(), kind);
      EXPECT_FALSE(refused);
      if (!refused) EXPECT_EQ(refused.error().text, "stat " + early.full() + ": File name too long");
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(writer_in.load());
  // Lets the writer go (and does not wait for one that is gone already).
  const int reader = ::open((root / "f0100p").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  writer.join();
  if (reader >= 0) ::close(reader);
}

TEST(BuildCatalog, EntryLimit) {
  test::TempDir dir;
  for (const int count : {4096, 4097}) {
    const auto root = dir / ("F" + std::to_string(count));
    fs::create_directories(root);
    for (int i = 0; i < count; ++i) test::write_file(root / std::to_string(i), "");
    auto h = HostedFiles::create();
    auto r = h->build_catalog(root.string());
    if (count == 4096) {
      ASSERT_TRUE(r);
      EXPECT_EQ(h->catalog_entries().size(), 4096u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "too many entries (4097) \xe2\x80\x94 the catalog max is 4096");
      EXPECT_TRUE(h->catalog_entries().empty());
    }
  }
}

TEST(HostedFiles, RemoveOverLimitRaisesGenerationOnce) {
  test::TempDir dir;
  test::write_file(dir / "ten", std::string(10, 'x'));
  test::write_file(dir / "nine", std::string(9, 'x'));
  auto h = HostedFiles::create();
  ASSERT_TRUE(h->build_catalog((dir / "ten").string()));
  ASSERT_TRUE(h->build_catalog((dir / "nine").string()));
  const auto g = h->generation();
  EXPECT_TRUE(h->remove_larger_than(10).empty());
  EXPECT_EQ(h->generation(), g);
  auto removed = h->remove_larger_than(9);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], (std::pair<std::string, std::uint64_t>{"ten", 10}));
  EXPECT_EQ(h->generation(), g + 1);
  EXPECT_EQ(h->catalog_entries().size(), 1u);
}

TEST(HashPendingFiles, RootMatchesB3sumAndChangedFileStaysPending) {
  if (!test::have_program("b3sum")) GTEST_SKIP() << "b3sum not installed";
  test::TempDir dir;
  const auto big = dir / "big.bin";
  test::write_file(big, test::random_bytes(100 * 1048576, 7));
  test::write_file(dir / "empty", "");
  test::write_file(dir / "grows", "short");
  auto h = HostedFiles::create();
  std::vector<HashItem> items;
  for (const char* n : {"big.bin", "empty", "grows"}) {
    auto r = h->build_catalog((dir / n).string());
    ASSERT_TRUE(r);
    items.insert(items.end(), r->to_hash.begin(), r->to_hash.end());
  }
  test::write_file(dir / "grows", "longer now");
  const auto errors = hash_pending_files(items, h);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "manifest " + (dir / "grows").string() + ": file changed while it was hashed");

  auto b3 = test::run_command("b3sum --no-names " + big.string());
  ASSERT_EQ(b3.status, 0);
  const auto e = h->catalog_entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_FALSE(e[0].pending);
  EXPECT_EQ(core::hash_hex(e[0].root_hash), b3.out.substr(0, 64));
  EXPECT_EQ(e[0].chunk_count, 25);
  EXPECT_FALSE(e[1].pending);
  EXPECT_EQ(e[1].chunk_count, 0);
  EXPECT_EQ(e[1].root_hash, core::blake3_hash(std::string_view{}));
  EXPECT_TRUE(e[2].pending);
  auto ready = h->manifest_at(0);
  ASSERT_TRUE(std::holds_alternative<ManifestReady>(ready));
  // Hashed chunk by chunk: the root above is folded from the chunks'
  // chaining values, which the file's source keeps for its receivers.
  const auto& layer = std::get<ManifestReady>(ready).source->cv_layer;
  ASSERT_TRUE(layer);
  ASSERT_EQ(layer->size(), 25u);
  EXPECT_EQ(*core::root_from_cvs(*layer), e[0].root_hash);
  auto empty = h->manifest_at(1);
  ASSERT_TRUE(std::holds_alternative<ManifestReady>(empty));
  EXPECT_FALSE(std::get<ManifestReady>(empty).source->cv_layer);
  EXPECT_TRUE(std::holds_alternative<ManifestPending>(h->manifest_at(2)));
  EXPECT_TRUE(std::holds_alternative<ManifestAbsent>(h->manifest_at(3)));
}

TEST(HashPendingFiles, RemovedEntryIsSkipped) {
  test::TempDir dir;
  test::write_file(dir / "f", "data");
  auto h = HostedFiles::create();
  auto r = h->build_catalog((dir / "f").string());
  ASSERT_TRUE(r);
  ASSERT_TRUE(h->remove(r->to_hash[0].id));
  fs::remove(dir / "f");  // would fail if it were still read
  EXPECT_TRUE(hash_pending_files(r->to_hash, h).empty());
  EXPECT_TRUE(h->catalog_entries().empty());
}

// Hosted files are watched from their hashing on: a source whose file is
// written in place, removed or replaced refuses to read, and the look at the
// list hashes each moved file again (it keeps its id and place, offered as
// it is now) or takes it off the list when no regular file is left.
TEST(RehashMovedSources, MovedFilesAreHashedAgainOrTakenOff) {
  test::TempDir dir;
  struct Start {
    const char* name;
    std::string bytes;
  };
  const std::vector<Start> files = {{"written", test::random_bytes(6000, 1)},
                                    {"removed", test::random_bytes(5000, 2)},
                                    {"kept", test::random_bytes(4000, 3)},
                                    {"replaced", test::random_bytes(3000, 4)},
                                    {"piped", test::random_bytes(2000, 5)}};
  auto h = HostedFiles::create();
  std::vector<HashItem> items;
  for (const auto& f : files) {
    test::write_file(dir / f.name, f.bytes);
    auto r = h->build_catalog((dir / f.name).string());
    ASSERT_TRUE(r) << r.error().text;
    items.insert(items.end(), r->to_hash.begin(), r->to_hash.end());
  }
  ASSERT_TRUE(hash_pending_files(items, h).empty());
  const auto before = h->snapshot();
  ASSERT_EQ(before.size(), files.size());
  // Nothing moved: nothing is hashed again, the list stays as it is.
  const auto g = h->generation();
  EXPECT_TRUE(rehash_moved_sources(h).empty());
  EXPECT_EQ(h->generation(), g);

  auto written_look = h->manifest_at(0);
  ASSERT_TRUE(std::holds_alternative<ManifestReady>(written_look));
  const auto held = std::get<ManifestReady>(written_look).source;  // as a batch holds it
  const auto sources = h->ready_sources();  // as the files' watches hold them
  ASSERT_EQ(sources.size(), files.size());
  for (const auto& r : sources) EXPECT_TRUE(source_unmoved(*r.source)) << r.source->path;
  const std::string other = test::random_bytes(6000, 9);
  {
    const int fd = ::open((dir / "written").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
    ::close(fd);
  }
  fs::remove(dir / "removed");
  fs::remove(dir / "replaced");
  test::write_file(dir / "replaced", "shorter now");
  fs::remove(dir / "piped");
  ASSERT_EQ(::mkfifo((dir / "piped").c_str(), 0600), 0);

  // One look at each tells which moved.
  std::vector<bool> unmoved;
  for (const auto& r : sources) unmoved.push_back(source_unmoved(*r.source));
  EXPECT_EQ(unmoved, (std::vector<bool>{false, false, true, false, false}));

  std::vector<std::uint8_t> buf(6000);
  auto read = held->chunks.file->read_at(buf, 0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, (dir / "written").string() + ": changed since it was offered");

  const auto moved = rehash_moved_sources(h);
  ASSERT_EQ(moved.size(), 4u);
  const std::vector<std::string> names = {moved[0].was.name, moved[1].was.name, moved[2].was.name, moved[3].was.name};
  EXPECT_EQ(names, (std::vector<std::string>{"written", "removed", "replaced", "piped"}));
  EXPECT_EQ(moved[0].id, before[0].id);
  EXPECT_EQ(moved[0].was.root_hash, core::blake3_hash(files[0].bytes));
  ASSERT_TRUE(moved[0].now);
  EXPECT_EQ(moved[0].now->size, 6000);
  EXPECT_EQ(moved[0].now->root_hash, core::blake3_hash(other));
  EXPECT_FALSE(moved[1].now);
  ASSERT_TRUE(moved[2].now);
  EXPECT_EQ(moved[2].now->size, 11);
  EXPECT_EQ(moved[2].now->root_hash, core::blake3_hash(std::string_view("shorter now")));
  EXPECT_FALSE(moved[3].now);

  // The files as they are now, in their places; the gone ones are off.
  std::vector<std::string> listed;
  for (const auto& m : h->catalog_entries()) listed.push_back(m.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"written", "kept", "replaced"}));
  const auto after = h->snapshot();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].id, before[0].id);
  EXPECT_EQ(after[1].id, before[2].id);
  EXPECT_EQ(after[2].id, before[3].id);
  EXPECT_EQ(after[2].size, 11u);
  auto now_look = h->manifest_at(0);
  ASSERT_TRUE(std::holds_alternative<ManifestReady>(now_look));
  const auto& now = std::get<ManifestReady>(now_look);
  EXPECT_EQ(now.manifest.root_hash, core::blake3_hash(other));
  auto got = now.source->chunks.file->read_at(buf, 0);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got)), other);
  EXPECT_GT(h->generation(), g);
  EXPECT_TRUE(rehash_moved_sources(h).empty());
}

TEST(BuildCatalog, FilesOver16TiBAreSkippedWithANotice) {
  test::TempDir dir;
  auto big = dir / "huge.img";
  test::write_file(big, "");
  std::error_code ec;
  fs::resize_file(big, 17592186044417ull, ec);  // sparse, one byte over 16 TiB
  fs::path shm_file;
  if (ec && fs::is_directory("/dev/shm")) {
    // ext4 stops at 16 TiB; tmpfs holds larger sparse files.
    shm_file = fs::path("/dev/shm") / ("zorva-huge-" + std::to_string(::getpid()) + ".img");
    test::write_file(shm_file, "");
    ec.clear();
    fs::resize_file(shm_file, 17592186044417ull, ec);
    big = shm_file;
  }
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      if (!p.empty()) fs::remove(p, e);
    }
  } cleanup{shm_file};
  if (ec) GTEST_SKIP() << "no file system here holds a file over 16 TiB: " << ec.message();
  auto h = HostedFiles::create();
  auto r = h->build_catalog(big.string());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->to_hash.empty());
  EXPECT_EQ(notice_texts(r->skipped), std::vector<std::string>{big.string() + " (larger than 16 TiB)"});
  EXPECT_TRUE(h->catalog_entries().empty());
}

// Web seeds set on one hosted set stay with it: the process-wide table
// serves only hosted sets that have none of their own.
TEST(HostedFiles, WebSeedsBelongToTheirHostedSet) {
  test::TempDir dir;
  fs::create_directories(dir / "album");
  test::write_file(dir / "solo.bin", "s");
  test::write_file(dir / "album" / "solo.bin", "t");
  auto mine = HostedFiles::create();
  auto other = HostedFiles::create();
  ASSERT_TRUE(mine->build_catalog((dir / "solo.bin").string()));
  ASSERT_TRUE(mine->build_catalog((dir / "album").string()));
  ASSERT_TRUE(other->build_catalog((dir / "solo.bin").string()));
  signal::set_web_seed_table({{"solo.bin", "http://global.test/solo"}});
  mine->set_web_seeds({{"album/solo.bin", "http://mine.test/album"}});
  auto seeds_of = [](const std::string& json) {
    auto cat = signal::parse_catalog(json);
    EXPECT_TRUE(cat);
    return cat ? cat->web_seeds : std::vector<std::string>{};
  };
  EXPECT_EQ(seeds_of(mine->serialize_catalog("t1")), (std::vector<std::string>{"", "http://mine.test/album"}));
  EXPECT_EQ(seeds_of(other->serialize_catalog("t2")), (std::vector<std::string>{"http://global.test/solo"}));
  mine->set_web_seeds({});
  EXPECT_TRUE(seeds_of(mine->serialize_catalog("t1")).empty());
  signal::clear_web_seed_table();
}
