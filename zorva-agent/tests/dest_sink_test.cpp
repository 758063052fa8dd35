#include <zorva/agent/dest_paths.hpp>
#include <zorva/agent/local_sink.hpp>

#include <zorva/core/integrity.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace zorva::agent {
namespace {
namespace fs = std::filesystem;
using zorva::test::TempDir;

// An offer of a file of two chunks at least (65,536 bytes each, smaller for
// a small file): such a file has a partial file and a journal at its side
// names, whose rules the tests below look at. A file of one chunk has
// neither (AFileOfOneChunkHasNoNameUntilItIsWhole).
signal::FileManifest manifest(std::string name, std::int64_t size, std::uint8_t root = 1) {
  signal::FileManifest m;
  m.name = std::move(name);
  m.size = size;
  m.chunk_size = size > 1 && size <= 65536 ? (size + 1) / 2 : 65536;
  m.chunk_count = (size + m.chunk_size - 1) / m.chunk_size;
  m.root_hash.fill(root);
  return m;
}

TEST(SplitRelPath, AcceptsAndRefuses) {
  EXPECT_EQ(split_rel_path("docs/2024/report.pdf"), (std::vector<std::string>{"docs", "2024", "report.pdf"}));
  EXPECT_EQ(split_rel_path("a.txt"), (std::vector<std::string>{"a.txt"}));
  std::string long_ok;
  while (long_ok.size() + 101 <= 4096) long_ok += std::string(100, 'a') + "/";
  long_ok += std::string(4096 - long_ok.size(), 'b');
  ASSERT_EQ(long_ok.size(), 4096u);
  EXPECT_TRUE(split_rel_path(long_ok));
  EXPECT_FALSE(split_rel_path(long_ok + "b"));
  for (const char* bad : {"", "/a", "a/", "a//b", ".", "..", "a/../b", "a/./b", "CON", "a\\b", "x/NUL.txt"})
    EXPECT_FALSE(split_rel_path(bad)) << bad;
}

TEST(EnsureDirChain, CreatesFoldersAndRefusesLinksAndFiles) {
  TempDir t;
  fs::path base = t.path() / "dest";
  fs::create_directories(t.path() / "elsewhere");
  // The file name is appended unexamined, even when it is a link.
  fs::create_directories(base / "x" / "y");
  fs::create_symlink(t.path() / "elsewhere", base / "x" / "y" / "f.bin");
  auto r = ensure_dir_chain(base, {"x", "y", "f.bin"}, false);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, base / "x" / "y" / "f.bin");

  auto dirs = ensure_dir_chain(base, {"p", "q"}, true);
  ASSERT_TRUE(dirs);
  EXPECT_TRUE(fs::is_directory(base / "p" / "q"));

  zorva::test::write_file(base / "file", "x");
  auto nd = ensure_dir_chain(base, {"file", "z", "f"}, false);
  ASSERT_FALSE(nd);
  EXPECT_EQ(nd.error().text, "bad_manifest: destination component exists and is not a directory: file");

  fs::create_symlink(t.path() / "elsewhere", base / "link");
  auto ln = ensure_dir_chain(base, {"link", "inner", "f"}, false);
  ASSERT_FALSE(ln);
  EXPECT_EQ(ln.error().text, "bad_manifest: refusing to follow a symlink in the destination: link");
  EXPECT_FALSE(fs::exists(t.path() / "elsewhere" / "inner"));
}

TEST(EnsureDirChain, ConcurrentCreationBothSucceed) {
  TempDir t;
  for (int round = 0; round < 20; ++round) {
    std::string leaf = "r" + std::to_string(round);
    bool ok1 = false, ok2 = false;
    std::thread a([&] { ok1 = bool(ensure_dir_chain(t.path(), {leaf, "s"}, true)); });
    std::thread b([&] { ok2 = bool(ensure_dir_chain(t.path(), {leaf, "s"}, true)); });
    a.join();
    b.join();
    EXPECT_TRUE(ok1 && ok2);
  }
}

// Whether the call made the folder its chain ends in: the file's folder, or
// the last component when every component is a folder.
TEST(EnsureDirChain, NotesWhetherItMadeTheLastFolder) {
  TempDir t;
  fs::create_directories(t.path() / "dest" / "old" / "kept");
  struct Case {
    const char* base;
    std::vector<std::string> comps;
    bool include_last;
    bool made;
  } cases[] = {
      {"dest", {"f.bin"}, false, false},                    // the destination was there
      {"fresh", {"f.bin"}, false, true},                    // the destination made now
      {"dest", {"old", "f.bin"}, false, false},             // its folder was there
      {"dest", {"new", "f.bin"}, false, true},              // its folder made now
      {"dest", {"new", "f.bin"}, false, false},             // made by the call before
      {"dest", {"old", "kept", "deep", "f.bin"}, false, true},
      {"dest", {"made", "x"}, true, true},                  // folders only
      {"dest", {"old", "kept"}, true, false},
      {"other", {"a", "b", "f.bin"}, false, true},          // base, a and b made now
  };
  for (const auto& c : cases) {
    auto r = ensure_dir_chain_noting(t.path() / c.base, c.comps, c.include_last);
    ASSERT_TRUE(r) << r.error().text;
    fs::path want = t.path() / c.base;
    for (const auto& comp : c.comps) want /= comp;
    EXPECT_EQ(r->path, want);
    EXPECT_EQ(r->made_last, c.made) << want;
  }
}

TEST(SideName, IsTheSidePathAsAString) {
  // Names up to the room left for the longest suffix take the suffix as
  // they are; longer ones are shortened as side_path does (a cut kept off
  // the middle of a UTF-8 character, a hash of the whole name after it).
  const std::string fits(core::kMaxFileNameBytes - core::kLongestSideSuffix, 'a');
  const std::string over = fits + "b";
  std::string cut_in_char(fits.size() - 18, 'c');
  cut_in_char += "\xC3\xA9\xC3\xA9\xC3\xA9";
  cut_in_char += std::string(10, 'd');
  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"plain name in a folder", "/dest/tree/d0/f1.bin"},
      {"bare name", "f1.bin"},
      {"no extension", "/dest/README"},
      {"name at the limit", "/dest/" + fits},
      {"bare name at the limit", fits},
      {"name one over the limit", "/dest/" + over},
      {"longest name", "/dest/" + std::string(core::kMaxFileNameBytes, 'x')},
      {"long name cut inside a character", "/dest/sub/" + cut_in_char},
      {"long folder, short name", "/" + std::string(300, 'f') + "/n"},
      {"trailing slash", "/dest/folder/"},
      {"empty", ""},
  };
  for (const auto& c : cases)
    for (std::string_view suffix : {".zorva", ".zorva-resume", ".zorva-resume.tmp", ""})
      EXPECT_EQ(side_name(c.path, suffix), core::side_path(c.path, suffix).string()) << c.what << " + " << suffix;
}

TEST(RefuseSymlink, OnlyLinksFail) {
  TempDir t;
  EXPECT_TRUE(refuse_symlink(t.path() / "absent"));
  zorva::test::write_file(t.path() / "f", "x");
  EXPECT_TRUE(refuse_symlink(t.path() / "f"));
  fs::create_symlink(t.path() / "f", t.path() / "l");
  auto r = refuse_symlink(t.path() / "l");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "refusing to follow a symlink in the destination: " + (t.path() / "l").string());
  EXPECT_TRUE(remove_if_exists(t.path() / "absent"));
}

// What the sink chose for `rel`: the path, and the name in the way.
std::pair<fs::path, std::optional<NameInTheWay>> chosen(const Sink& sink, const RelPath& rel) {
  auto c = sink.chosen_name(rel);
  if (!c) return {};
  return {fs::path(c->path), c->why};
}

const auto taken = [](std::string name) { return NameInTheWay{NameInTheWay::Kind::NameTaken, std::move(name)}; };
const auto side = [](std::string name) { return NameInTheWay{NameInTheWay::Kind::SideName, std::move(name)}; };

// What every program says of a file saved under another name: the name,
// the relative path as saved and why, in the engine's words and as the
// catalogue key the pages and the window say it with.
TEST(SavedFile, NamesTheFileAsSavedAndWhy) {
  const struct {
    SavedFile file;
    std::string name, rel, text, key;
  } cases[] = {
      {{"set/g1.bin", "/out/set/g1 (1).bin", side("g1.bin.zorva")}, "g1 (1).bin", "set/g1 (1).bin",
       "g1.bin.zorva is not this receiver's", "client.side_name_not_ours"},
      {{"share/doc", "/out/share/doc (1)", taken("doc")}, "doc (1)", "share/doc (1)", "doc already exists",
       "client.name_exists"},
      {{"a.txt", "C:\\out\\a (3).txt", taken("a (2).txt")}, "a (3).txt", "a (3).txt", "a (2).txt already exists",
       "client.name_exists"},
      // Under its own name: nothing to say.
      {{"set/b.bin", "/out/set/b.bin", std::nullopt}, "", "set/b.bin", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saved_as_name(c.file), c.name) << c.file.path;
    EXPECT_EQ(saved_rel_path(c.file), c.rel) << c.file.path;
    if (!c.file.why) continue;
    EXPECT_EQ(name_in_the_way_text(*c.file.why), c.text);
    EXPECT_EQ(name_in_the_way_key(*c.file.why), c.key);
  }
}

TEST(LocalSink, NumberedNamesNeverOverwrite) {
  TempDir t;
  LocalSink sink(t.path());
  struct Case {
    std::string existing, offered, expected;
  } cases[] = {
      {"report.pdf", "report.pdf", "report (1).pdf"},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar (1).gz"},
      {".profile", ".profile", ".profile (1)"},
      {"README", "README", "README (1)"},
  };
  for (const auto& c : cases) {
    zorva::test::write_file(t.path() / c.existing, "old");
    ASSERT_TRUE(sink.reserve({c.offered}, manifest(c.offered, 10)));
    EXPECT_EQ(*sink.reserved_path({c.offered}), t.path() / c.expected);
    // The name it was offered under stood in the way.
    EXPECT_EQ(chosen(sink, {c.offered}), std::pair(t.path() / c.expected, std::optional(taken(c.existing))));
  }
  // report (1).pdf is now claimed: a different file with the same name gets (2).
  ASSERT_TRUE(sink.reserve({"report.pdf"}, manifest("report.pdf", 10, 9)));
  EXPECT_EQ(*sink.reserved_path({"report.pdf"}), t.path() / "report (2).pdf");
  EXPECT_EQ(chosen(sink, {"report.pdf"}).second, taken("report.pdf"));
  // A link at the final name counts as taken and is never followed.
  fs::create_symlink(t.path() / "nowhere", t.path() / "l.bin");
  ASSERT_TRUE(sink.reserve({"l.bin"}, manifest("l.bin", 1)));
  EXPECT_EQ(*sink.reserved_path({"l.bin"}), t.path() / "l (1).bin");
  EXPECT_EQ(chosen(sink, {"l.bin"}).second, taken("l.bin"));
  // A free name has nothing in its way; nothing is chosen for a file never
  // reserved.
  ASSERT_TRUE(sink.reserve({"free.txt"}, manifest("free.txt", 1)));
  EXPECT_EQ(chosen(sink, {"free.txt"}), std::pair(t.path() / "free.txt", std::optional<NameInTheWay>()));
  EXPECT_FALSE(sink.chosen_name({"never.txt"}));
}

// The manifest of `bytes` as a sender offers it: its size and BLAKE3 root.
signal::FileManifest offered(std::string name, const std::string& bytes) {
  signal::FileManifest m = manifest(std::move(name), static_cast<std::int64_t>(bytes.size()));
  m.root_hash = core::blake3_hash(bytes);
  return m;
}

TEST(LocalSink, AFileAlreadyAtItsPlaceCountsAsReceivedThere) {
  TempDir t;
  const fs::path dest = t.path() / "dest";
  fs::create_directories(dest / "d");
  const std::string bytes = zorva::test::random_bytes(70'000, 3);
  // At its name: found, and claimed for this session.
  zorva::test::write_file(dest / "d" / "same.bin", bytes);
  // Its name taken by other bytes of the same size, its first numbered name
  // holding the bytes (an earlier run saved it there).
  zorva::test::write_file(dest / "d" / "twin.bin", zorva::test::random_bytes(70'000, 4));
  zorva::test::write_file(dest / "d" / "twin (1).bin", bytes);
  // Its name and first numbered name free (the user's files there gone
  // since), a later one holding the bytes.
  zorva::test::write_file(dest / "d" / "gap (2).bin", zorva::test::random_bytes(70'000, 4));
  zorva::test::write_file(dest / "d" / "gap (3).bin", bytes);
  zorva::test::write_file(dest / "d" / "gap (03).bin", bytes);
  // Other bytes, or the bytes plus one: not the file offered.
  zorva::test::write_file(dest / "d" / "other.bin", zorva::test::random_bytes(70'000, 5));
  zorva::test::write_file(dest / "d" / "longer.bin", bytes + "x");
  // Reached through a link, in the folder or at the name: never counts.
  fs::create_directories(t.path() / "elsewhere");
  zorva::test::write_file(t.path() / "elsewhere" / "same.bin", bytes);
  fs::create_directory_symlink(t.path() / "elsewhere", dest / "linked");
  fs::create_symlink(t.path() / "elsewhere" / "same.bin", dest / "d" / "link.bin");
  {
    LocalSink sink(dest);
    EXPECT_EQ(sink.held_copy({"d", "same.bin"}, offered("same.bin", bytes)), (dest / "d" / "same.bin").string());
    EXPECT_EQ(sink.held_copy({"d", "twin.bin"}, offered("twin.bin", bytes)), (dest / "d" / "twin (1).bin").string());
    EXPECT_EQ(sink.held_copy({"d", "gap.bin"}, offered("gap.bin", bytes)), (dest / "d" / "gap (3).bin").string());
    for (const char* name : {"other.bin", "longer.bin", "link.bin", "absent.bin"})
      EXPECT_EQ(sink.held_copy({"d", name}, offered(name, bytes)), std::nullopt) << name;
    EXPECT_EQ(sink.held_copy({"linked", "same.bin"}, offered("same.bin", bytes)), std::nullopt);
    // A file the sender has not hashed yet has no root to hold.
    auto pending = offered("same.bin", bytes);
    pending.pending = true;
    EXPECT_EQ(sink.held_copy({"d", "same.bin"}, pending), std::nullopt);
    // Claimed: a second entry of the same path and bytes is not the same file.
    EXPECT_EQ(sink.held_copy({"d", "same.bin"}, offered("same.bin", bytes)), std::nullopt);
    // A file at a name that differs keeps today's numbered name.
    ASSERT_TRUE(sink.reserve({"d", "other.bin"}, offered("other.bin", bytes)));
    EXPECT_EQ(*sink.reserved_path({"d", "other.bin"}), dest / "d" / "other (1).bin");
  }
  // A new session finds the copy again; nothing was moved or renamed.
  LocalSink again(dest);
  EXPECT_EQ(again.held_copy({"d", "same.bin"}, offered("same.bin", bytes)), (dest / "d" / "same.bin").string());
  EXPECT_EQ(zorva::test::read_file(dest / "d" / "same.bin"), bytes);
  EXPECT_FALSE(fs::exists(dest / "d" / "same (1).bin"));
}

TEST(LocalSink, ReserveRefusals) {
  TempDir t;
  LocalSink sink(t.path());
  EXPECT_EQ(sink.reserve({"a", ".."}, manifest("..", 1)).error().text, "bad_manifest: invalid relative path");
  EXPECT_EQ(sink.reserve({"CON"}, manifest("CON", 1)).error().text, "bad_manifest: invalid file name");
  EXPECT_EQ(sink.open_partial({"x"}).error().text, "destination was not reserved");
  EXPECT_EQ(sink.load_resume({"x"}, manifest("x", 1)).error().text, "destination was not reserved");
  ASSERT_TRUE(sink.reserve({"x"}, manifest("x", 1)));
  sink.reset_reservations();
  EXPECT_EQ(sink.commit_partial({"x"}).error().text, "destination was not reserved");
}

TEST(LocalSink, PartialLifecycleAndLinkRefusal) {
  TempDir t;
  LocalSink sink(t.path());
  ASSERT_TRUE(sink.reserve({"a", "x.txt"}, manifest("x.txt", 3)));
  auto f = sink.create_partial({"a", "x.txt"}, 3);
  ASSERT_TRUE(f) << f.error().text;
  ASSERT_TRUE((*f)->write_at(core::as_bytes(std::string_view("abc")), 0));
  auto saved = sink.commit_partial({"a", "x.txt"});
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (t.path() / "a" / "x.txt").string());
  EXPECT_EQ(zorva::test::read_file(t.path() / "a" / "x.txt"), "abc");
  EXPECT_FALSE(fs::exists(t.path() / "a" / "x.txt.zorva"));

  // A link at the partial path is neither followed nor replaced: the file
  // takes the next numbered name.
  fs::create_symlink(t.path() / "target", t.path() / "p.bin.zorva");
  ASSERT_TRUE(sink.reserve({"p.bin"}, manifest("p.bin", 3)));
  auto lf = sink.create_partial({"p.bin"}, 3);
  ASSERT_TRUE(lf) << lf.error().text;
  ASSERT_TRUE((*lf)->write_at(core::as_bytes(std::string_view("xyz")), 0));
  auto numbered = sink.commit_partial({"p.bin"});
  ASSERT_TRUE(numbered) << numbered.error().text;
  EXPECT_EQ(*numbered, (t.path() / "p (1).bin").string());
  EXPECT_EQ(fs::read_symlink(t.path() / "p.bin.zorva"), t.path() / "target");
  EXPECT_FALSE(fs::exists(t.path() / "target"));
}

// A copy of several chunks is hashed a chunk at a time, the hashed bytes
// told as they go: the copy that holds the offered bytes is found (also
// past a named pipe at the name, which is never opened), one with a byte
// changed in a middle chunk is not.
TEST(LocalSink, ACopyOfSeveralChunksIsHashedInChunksWithItsProgressTold) {
  TempDir t;
  const std::string bytes = zorva::test::random_bytes((9u << 20) + 5, 6);
  std::string changed = bytes;
  changed[(5u << 20) + 17] ^= 0x20;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes ("" for a named pipe)
    std::optional<std::string> held;
  };
  const std::vector<Case> cases = {
      {"the copy at its name", {{"big.bin", bytes}}, "big.bin"},
      {"a byte changed", {{"big.bin", changed}}, std::nullopt},
      {"past a named pipe at its name", {{"big.bin", ""}, {"big (1).bin", bytes}}, "big (1).bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dest = t.path() / c.what;
    fs::create_directories(dest);
    for (const auto& [name, content] : c.files) {
      if (content.empty())
        ASSERT_EQ(::mkfifo((dest / name).c_str(), 0600), 0);
      else
        zorva::test::write_file(dest / name, content);
    }
    LocalSink sink(dest);
    std::uint64_t told = 0;
    const auto held = sink.held_copy({"big.bin"}, offered("big.bin", bytes), [&](std::uint64_t n) { told += n; });
    EXPECT_EQ(held, c.held ? std::optional<std::string>((dest / *c.held).string()) : std::nullopt);
    EXPECT_EQ(told, bytes.size());
  }
}

// A link, named pipe, socket, device or folder where a file's partial file,
// journal or journal draft would go (or at its own name) is never opened nor
// followed: the file takes the next numbered name, and the entry stays as it
// was. One that appears at those names after the name was chosen is refused
// by name: by the partial file's open, by the journal's next write, and by
// a load of the journal that reads it.
TEST(LocalSink, SpecialEntriesAtAFilesNamesAreNeverOpened) {
  struct Kind {
    const char* what;
    std::function<bool(const fs::path&)> make;
    const char* refusal;  // how open_partial words it, once chosen
  };
  const std::vector<Kind> kinds = {
      {"named pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       "refusing to open a named pipe"},
      {"device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
       "refusing to open a device file"},
      {"folder", [](const fs::path& p) { return fs::create_directory(p); }, "refusing to open a folder"},
      // To a file of the folder, which keeps its bytes.
      {"link",
       [](const fs::path& p) {
         zorva::test::write_file(p.parent_path() / "kept", "kept\n");
         fs::create_symlink(p.parent_path() / "kept", p);
         return true;
       },
       "refusing to follow a symlink"},
  };
  for (const auto& k : kinds) {
    for (const char* suffix : {"", ".zorva", ".zorva-resume", ".zorva-resume.tmp"}) {
      SCOPED_TRACE(std::string(k.what) + " at f.bin" + suffix);
      TempDir t;
      const fs::path at = t.path() / (std::string("f.bin") + suffix);
      if (!k.make(at)) continue;  // a device needs root
      struct stat before {};
      ASSERT_EQ(::lstat(at.c_str(), &before), 0);
      LocalSink sink(t.path());
      ASSERT_TRUE(sink.reserve({"f.bin"}, manifest("f.bin", 3)));
      auto f = sink.create_partial({"f.bin"}, 3);
      ASSERT_TRUE(f) << f.error().text;
      ASSERT_TRUE(sink.load_resume({"f.bin"}, manifest("f.bin", 3)));
      ASSERT_TRUE((*f)->write_at(core::as_bytes(std::string_view("abc")), 0));
      auto saved = sink.commit_partial({"f.bin"});
      ASSERT_TRUE(saved) << saved.error().text;
      EXPECT_EQ(*saved, (t.path() / "f (1).bin").string());
      struct stat after {};
      ASSERT_EQ(::lstat(at.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      if (S_ISLNK(before.st_mode)) EXPECT_EQ(zorva::test::read_file(t.path() / "kept"), "kept\n");
    }
    // Put at the partial's and the journal's names once f.bin was chosen.
    for (const char* suffix : {".zorva", ".zorva-resume", ".zorva-resume.tmp"}) {
      SCOPED_TRACE(std::string(k.what) + " put at g.bin" + suffix + " since");
      TempDir t;
      LocalSink sink(t.path());
      ASSERT_TRUE(sink.reserve({"g.bin"}, manifest("g.bin", 3)));
      const fs::path at = t.path() / (std::string("g.bin") + suffix);
      fs::remove(at);
      if (!k.make(at)) continue;
      const std::string refusal = std::string(k.refusal) + " in the destination: " + at.string();
      if (std::string_view(suffix) == ".zorva") {
        auto f = sink.open_partial({"g.bin"});
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().text, refusal);
      } else if (std::string_view(k.what) != "folder") {
        // The journal made with the partial file is handed out as it is.
        auto j = sink.load_resume({"g.bin"}, manifest("g.bin", 3));
        ASSERT_TRUE(j) << j.error().text;
        auto written = (*j)->flush();
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text, refusal);
        auto again = sink.load_resume({"g.bin"}, manifest("g.bin", 3));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text, refusal);
      }
      EXPECT_TRUE(fs::exists(fs::symlink_status(at)));
    }
  }
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A committed file keeps no descriptor open for the rest of the session: a
// folder of thousands of files stays under a low open-file limit.
TEST(LocalSink, CommittedFilesHoldNoDescriptor) {
  TempDir t;
  LocalSink sink(t.path());
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 50; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    ASSERT_TRUE(sink.reserve({name}, manifest(name, 3)));
    {
      auto f = sink.create_partial({name}, 3);
      ASSERT_TRUE(f) << f.error().text;
      ASSERT_TRUE((*f)->write_at(core::as_bytes(std::string_view("abc")), 0));
    }
    ASSERT_TRUE(sink.commit_partial({name}));
  }
  EXPECT_LT(open_descriptors(), before + 5);
  EXPECT_EQ(zorva::test::read_file(t.path() / "f49.bin"), "abc");
}

// Names that appear at the destination while a file arrives are never
// replaced: the file takes the first free numbered name at its commit.
TEST(LocalSink, CommitNeverReplacesWhatAppearedMeanwhile) {
  TempDir t;
  LocalSink sink(t.path());
  auto arrive = [&](const RelPath& rel, std::string_view bytes) -> Result<std::string> {
    if (auto r = sink.reserve(rel, manifest(rel.back(), bytes.size())); !r) return unexpected(r.error());
    auto f = sink.create_partial(rel, bytes.size());
    if (!f) return unexpected(f.error());
    if (auto w = (*f)->write_at(core::as_bytes(bytes), 0); !w) return unexpected(w.error());
    return {};
  };
  ASSERT_TRUE(arrive({"d", "v.txt"}, "new"));
  zorva::test::write_file(t.path() / "d" / "v.txt", "theirs");
  zorva::test::write_file(t.path() / "d" / "v (1).txt", "also theirs");
  auto saved = sink.commit_partial({"d", "v.txt"});
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(*saved, (t.path() / "d" / "v (2).txt").string());
  // The name it moved to, and the one that was taken meanwhile.
  EXPECT_EQ(chosen(sink, {"d", "v.txt"}), std::pair(t.path() / "d" / "v (2).txt", std::optional(taken("v.txt"))));
  EXPECT_EQ(zorva::test::read_file(t.path() / "d" / "v.txt"), "theirs");
  EXPECT_EQ(zorva::test::read_file(t.path() / "d" / "v (1).txt"), "also theirs");
  EXPECT_EQ(zorva::test::read_file(t.path() / "d" / "v (2).txt"), "new");
  EXPECT_FALSE(fs::exists(t.path() / "d" / "v.txt.zorva"));

  // A folder that appeared at the name counts as taken too.
  ASSERT_TRUE(arrive({"w.bin"}, "w"));
  fs::create_directories(t.path() / "w.bin");
  auto beside = sink.commit_partial({"w.bin"});
  ASSERT_TRUE(beside) << beside.error().text;
  EXPECT_EQ(*beside, (t.path() / "w (1).bin").string());
  EXPECT_TRUE(fs::is_directory(t.path() / "w.bin"));
  EXPECT_EQ(chosen(sink, {"w.bin"}).second, taken("w.bin"));

  // A file saved under a numbered name chosen at its start that finds that
  // name taken at its end says what took the offered one.
  zorva::test::write_file(t.path() / "x.txt.zorva", "the user's own\n");
  ASSERT_TRUE(arrive({"x.txt"}, "x"));
  zorva::test::write_file(t.path() / "x (1).txt", "theirs");
  auto twice = sink.commit_partial({"x.txt"});
  ASSERT_TRUE(twice) << twice.error().text;
  EXPECT_EQ(chosen(sink, {"x.txt"}), std::pair(t.path() / "x (2).txt", std::optional(side("x.txt.zorva"))));
}

// The partial file an earlier session of the same transfer left (its
// journal proves it) is taken again under its name; the same file offered
// again while its partial file exists keeps that name.
TEST(LocalSink, ResumesLeftoverPartialAndKeepsSameFileReservation) {
  TempDir t;
  const auto m = manifest("r.bin", 70'000);
  {
    LocalSink earlier(t.path(), "code-r");
    ASSERT_TRUE(earlier.reserve({"r.bin"}, m));
    auto f = earlier.create_partial({"r.bin"}, 70'000);
    ASSERT_TRUE(f) << f.error().text;
    ASSERT_TRUE((*f)->write_at(core::as_bytes(std::string(65536, 'r')), 0));
    auto j = earlier.load_resume({"r.bin"}, m);
    ASSERT_TRUE(j) << j.error().text;
    ASSERT_TRUE((*j)->mark_chunk_done(0));
    ASSERT_TRUE((*j)->flush());
  }
  LocalSink sink(t.path(), "code-r");
  ASSERT_TRUE(sink.reserve({"r.bin"}, m));
  EXPECT_EQ(*sink.reserved_path({"r.bin"}), t.path() / "r.bin");
  EXPECT_FALSE(sink.made_partial({"r.bin"}));
  auto j = sink.load_resume({"r.bin"}, m);
  ASSERT_TRUE(j) << j.error().text;
  EXPECT_EQ((*j)->done_count(), 1u);
  // Same file offered again while its partial exists: same name.
  ASSERT_TRUE(sink.reserve({"r.bin"}, m));
  EXPECT_EQ(*sink.reserved_path({"r.bin"}), t.path() / "r.bin");
}

// The partial file a reservation made is handed out on its locked
// descriptor and counts as made now; one left by an earlier attempt, or
// opened a second time, does not.
TEST(LocalSink, APartialMadeNowIsHandedOutOnItsLockedDescriptor) {
  TempDir t;
  {
    LocalSink earlier(t.path(), "code-d");
    ASSERT_TRUE(earlier.reserve({"d", "old.bin"}, manifest("old.bin", 4)));
  }
  LocalSink sink(t.path(), "code-d");
  struct Case {
    const char* name;
    bool made;
  } cases[] = {{"new.bin", true}, {"old.bin", false}};
  for (const auto& c : cases) {
    const std::size_t before = open_descriptors();
    ASSERT_TRUE(sink.reserve({"d", c.name}, manifest(c.name, 4))) << c.name;
    auto f = sink.create_partial({"d", c.name}, 4);
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(open_descriptors(), before + 1) << c.name;
    EXPECT_EQ(sink.made_partial({"d", c.name}), c.made) << c.name;
    auto again = sink.create_partial({"d", c.name}, 4);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_NE(again->get(), f->get()) << c.name;
    EXPECT_FALSE(sink.made_partial({"d", c.name})) << c.name;
  }
  // The handed-out file keeps the lock: a second receiver takes another name.
  LocalSink other(t.path(), "code-d");
  ASSERT_TRUE(other.reserve({"d", "new.bin"}, manifest("new.bin", 4)));
  EXPECT_EQ(*other.reserved_path({"d", "new.bin"}), t.path() / "d" / "new (1).bin");
}

// In a folder this session made, a name it did not claim is taken without a
// look-up. What another program put there since is met as before: its
// partial file or journal by the partial file's and the journal's exclusive
// opens, its lock by the partial's lock, its file by the commit's no-replace
// rename; each then stays as it is, and the file takes the next name. A
// folder made by an earlier session, or there before, is looked at name by
// name.
TEST(LocalSink, NamesInAFolderThisSessionMadeNeedNoLookUp) {
  struct Case {
    const char* what;
    bool made_here;             // the session's first file made the folder
    std::vector<std::string> planted;  // after the folder was made
    bool locked;                // another receiver holds name.bin's partial
    const char* reserved;
    const char* saved;
  } cases[] = {
      {"nothing there", true, {}, false, "name.bin", "name.bin"},
      {"their file appeared", true, {"name.bin"}, false, "name.bin", "name (1).bin"},
      {"their partial and journal", true, {"name.bin.zorva", "name.bin.zorva-resume"}, false, "name (1).bin",
       "name (1).bin"},
      {"their journal alone", true, {"name.bin.zorva-resume"}, false, "name (1).bin", "name (1).bin"},
      {"their locked partial", true, {}, true, "name (1).bin", "name (1).bin"},
      {"folder there before: their file", false, {"name.bin"}, false, "name (1).bin", "name (1).bin"},
      {"folder there before: their journal", false, {"name.bin.zorva-resume"}, false, "name (1).bin",
       "name (1).bin"},
      {"folder there before: nothing", false, {}, false, "name.bin", "name.bin"},
  };
  for (const auto& c : cases) {
    TempDir t;
    if (!c.made_here) fs::create_directories(t.path() / "d");
    LocalSink sink(t.path(), "code-n");
    ASSERT_TRUE(sink.reserve({"d", "first.bin"}, manifest("first.bin", 4))) << c.what;
    for (const auto& name : c.planted) zorva::test::write_file(t.path() / "d" / name, "theirs");
    std::shared_ptr<core::OsFile> theirs;
    if (c.locked) {
      auto f = core::OsFile::open_write(t.path() / "d" / "name.bin.zorva");
      ASSERT_TRUE(f);
      ASSERT_EQ((*f)->try_lock_exclusive(), 0);
      theirs = std::move(*f);
    }
    const RelPath rel{"d", "name.bin"};
    ASSERT_TRUE(sink.reserve(rel, manifest("name.bin", 3))) << c.what;
    EXPECT_EQ(*sink.reserved_path(rel), t.path() / "d" / c.reserved) << c.what;
    auto journal = sink.load_resume(rel, manifest("name.bin", 3));
    ASSERT_TRUE(journal) << c.what;
    auto f = sink.create_partial(rel, 3);
    ASSERT_TRUE(f) << c.what << ": " << f.error().text;
    ASSERT_TRUE((*f)->set_len(3));
    ASSERT_TRUE((*f)->write_at(core::as_bytes(std::string_view("new")), 0));
    ASSERT_TRUE((*journal)->remove_sidecar()) << c.what;
    auto saved = sink.commit_partial(rel);
    ASSERT_TRUE(saved) << c.what << ": " << saved.error().text;
    EXPECT_EQ(*saved, (t.path() / "d" / c.saved).string()) << c.what;
    EXPECT_EQ(zorva::test::read_file(t.path() / "d" / c.saved), "new") << c.what;
    for (const auto& name : c.planted) EXPECT_EQ(zorva::test::read_file(t.path() / "d" / name), "theirs") << c.what;
  }

  // The journal a partial file made in such a folder starts with is read
  // by the file's next load: in the next session (the receiver stopped:
  // its partial file and journal stay), and within this one (a file paused
  // and resumed), since only a reservation's first load hands out the
  // journal made with it.
  for (const bool next_session : {true, false}) {
    TempDir t;
    LocalSink sink(t.path(), "code-n");
    const RelPath rel{"d", "left.bin"};
    const auto m = manifest("left.bin", 3);
    ASSERT_TRUE(sink.reserve(rel, m));
    auto first = sink.load_resume(rel, m);
    ASSERT_TRUE(first);
    EXPECT_TRUE(fs::exists(t.path() / "d" / "left.bin.zorva-resume"));
    ASSERT_TRUE((*first)->mark_chunk_done(0));
    ASSERT_TRUE((*first)->flush());
    if (next_session) {
      first->reset();
      sink.reset_reservations();
    }
    ASSERT_TRUE(sink.reserve(rel, m));
    EXPECT_EQ(*sink.reserved_path(rel), t.path() / "d" / "left.bin");
    auto again = sink.load_resume(rel, m);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->done_count(), 1u) << (next_session ? "next session" : "same session");
  }
}

TEST(LocalSink, TwoReceiversInOneFolderUseDifferentPartials) {
  TempDir t;
  LocalSink a(t.path()), b(t.path());
  ASSERT_TRUE(a.reserve({"same.bin"}, manifest("same.bin", 4)));
  ASSERT_TRUE(b.reserve({"same.bin"}, manifest("same.bin", 4)));
  EXPECT_EQ(*a.reserved_path({"same.bin"}), t.path() / "same.bin");
  EXPECT_EQ(*b.reserved_path({"same.bin"}), t.path() / "same (1).bin");
}

// A partial file deleted while it arrived (its folder emptied, say) is not
// committed: another receiver that took the free name since keeps its own
// partial there, and no final name gets a file that nobody checked.
TEST(LocalSink, APartialDeletedWhileItArrivedIsNeverCommitted) {
  TempDir t;
  LocalSink a(t.path()), b(t.path());
  auto write = [](LocalSink& s, std::string_view bytes) {
    auto f = s.create_partial({"same.bin"}, bytes.size());
    ASSERT_TRUE(f) << f.error().text;
    ASSERT_TRUE((*f)->write_at(core::as_bytes(bytes), 0));
  };
  ASSERT_TRUE(a.reserve({"same.bin"}, manifest("same.bin", 4)));
  write(a, "mine");
  fs::remove(t.path() / "same.bin.zorva");
  ASSERT_TRUE(b.reserve({"same.bin"}, manifest("same.bin", 5)));
  ASSERT_EQ(*b.reserved_path({"same.bin"}), t.path() / "same.bin");
  write(b, "their");

  auto lost = a.commit_partial({"same.bin"});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text,
            "the partial file was deleted while it arrived: " + (t.path() / "same.bin.zorva").string());
  EXPECT_FALSE(fs::exists(t.path() / "same.bin"));
  EXPECT_EQ(zorva::test::read_file(t.path() / "same.bin.zorva"), "their");
  ASSERT_TRUE(b.commit_partial({"same.bin"}));
  EXPECT_EQ(zorva::test::read_file(t.path() / "same.bin"), "their");

  // A partial this session dropped itself and made again commits as usual.
  LocalSink c(t.path());
  ASSERT_TRUE(c.reserve({"again.bin"}, manifest("again.bin", 3)));
  ASSERT_TRUE(c.create_partial({"again.bin"}, 3));
  ASSERT_TRUE(c.discard_partial({"again.bin"}));
  auto f = c.create_partial({"again.bin"}, 3);
  ASSERT_TRUE(f) << f.error().text;
  ASSERT_TRUE((*f)->write_at(core::as_bytes(std::string_view("new")), 0));
  auto saved = c.commit_partial({"again.bin"});
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(zorva::test::read_file(t.path() / "again.bin"), "new");
}

// A run of transfer `code` (none: a sink that knows no transfer) stopped in
// the middle of `rel`: its partial file, with its first chunk written and
// marked in its journal, and that journal stay.
void leave_partial(const fs::path& dest, const std::string& code, const RelPath& rel) {
  LocalSink run(dest, code);
  const auto m = manifest(rel.back(), 1000);
  ASSERT_TRUE(run.reserve(rel, m));
  auto f = run.create_partial(rel, 1000);
  ASSERT_TRUE(f) << f.error().text;
  ASSERT_TRUE((*f)->write_at(core::as_bytes(std::string(1000, 'x')), 0));
  auto j = run.load_resume(rel, m);
  ASSERT_TRUE(j) << j.error().text;
  ASSERT_TRUE((*j)->mark_chunk_done(0));
  ASSERT_TRUE((*j)->flush());
}

// Every file below `root` (a link as "link"), by relative path, with its bytes.
std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory())
      files[e.path().lexically_relative(root).generic_string()] =
          e.is_symlink() ? "link" : zorva::test::read_file(e.path());
  return files;
}

// Receives `rel` (3 bytes) through `sink` as the receive loop does; its path.
Result<std::string> receive(LocalSink& sink, const RelPath& rel, std::string_view bytes = "new") {
  const auto m = manifest(rel.back(), static_cast<std::int64_t>(bytes.size()));
  if (auto r = sink.reserve(rel, m); !r) return unexpected(r.error());
  auto j = sink.load_resume(rel, m);
  if (!j) return unexpected(j.error());
  if ((*j)->unproven()) {
    // An older build's partial file: the loop hashes the chunks its journal
    // holds against the offer's, and none of those planted here is one of
    // them (the offer's root is made up), so it is given up.
    sink.give_up(rel);
    if (auto r = sink.reserve(rel, m); !r) return unexpected(r.error());
    j = sink.load_resume(rel, m);
    if (!j) return unexpected(j.error());
  }
  auto f = sink.create_partial(rel, bytes.size());
  if (!f) return unexpected(f.error());
  if (auto w = (*f)->write_at(core::as_bytes(bytes), 0); !w) return unexpected(w.error());
  if (auto r = (*j)->remove_sidecar(); !r) return unexpected(r.error());
  return sink.commit_partial(rel);
}

// Whatever stands at a side name of an incoming file that this sink cannot
// prove it made for that file (as the partial file and journal of this
// transfer, for the same file under the same name) makes the name taken:
// the file arrives whole under the next numbered name, and everything that
// was there stays byte for byte, with nothing left beside the new file.
TEST(LocalSink, WhatItCannotProveAtASideNameStaysAndTheFileArrivesBeside) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;  // into the destination
    std::string in_the_way;                       // the side name said as the reason
    std::string code = "code-a";                  // of the receiving sink
  };
  auto put = [](std::string name, std::string text) {
    return [name, text](const fs::path& dest) { zorva::test::write_file(dest / "set" / name, text); };
  };
  const std::vector<Case> cases = {
      {"the user's file at the partial file's name", put("f.bin.zorva", "the user's own\n"), "f.bin.zorva"},
      {"the user's file at the journal's name", put("f.bin.zorva-resume", "the user's own\n"), "f.bin.zorva-resume"},
      {"the user's file at the draft's name", put("f.bin.zorva-resume.tmp", "the user's own\n"),
       "f.bin.zorva-resume.tmp"},
      {"a partial file with no journal", put("f.bin.zorva", std::string(1000, 'x')), "f.bin.zorva"},
      {"another transfer's paused partial file",
       [](const fs::path& dest) { leave_partial(dest, "code-b", {"set", "f.bin"}); }, "f.bin.zorva"},
      {"this transfer's journal of another file, copied beside",
       [](const fs::path& dest) {
         leave_partial(dest, "code-a", {"set", "g.bin"});
         zorva::test::write_file(dest / "set" / "f.bin.zorva", std::string(1000, 'x'));
         fs::copy_file(dest / "set" / "g.bin.zorva-resume", dest / "set" / "f.bin.zorva-resume");
       },
       "f.bin.zorva"},
      {"another transfer's journal alone", [](const fs::path& dest) {
         leave_partial(dest, "code-b", {"set", "f.bin"});
         fs::remove(dest / "set" / "f.bin.zorva");
       }, "f.bin.zorva-resume"},
      {"an older build's journal (naming no partial file) beside its partial file",
       [](const fs::path& dest) {
         leave_partial(dest, "code-a", {"set", "f.bin"});
         const fs::path journal = dest / "set" / "f.bin.zorva-resume";
         auto text = zorva::test::read_file(journal);
         const auto at = text.find(",\"partial\":");
         ASSERT_NE(at, std::string::npos);
         text.erase(at, text.size() - 1 - at);
         zorva::test::write_file(journal, text);
         ASSERT_TRUE(journal_owner(journal, "code-a"));
       },
       "f.bin.zorva"},
      {"a run of its own, with no transfer to prove it by",
       [](const fs::path& dest) { leave_partial(dest, "", {"set", "f.bin"}); }, "f.bin.zorva", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    fs::create_directories(t.path() / "set");
    c.plant(t.path());
    if (HasFatalFailure()) return;
    auto want = listing(t.path());
    LocalSink sink(t.path(), c.code);
    auto saved = receive(sink, {"set", "f.bin"});
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(*saved, (t.path() / "set" / "f (1).bin").string());
    // Why, as every program says it: the side name that stood in the way.
    EXPECT_EQ(chosen(sink, {"set", "f.bin"}), std::pair(t.path() / "set" / "f (1).bin", std::optional(side(c.in_the_way))));
    want["set/f (1).bin"] = "new";
    EXPECT_EQ(listing(t.path()), want);
  }
}

// A partial file made now has its journal from the start, naming that very
// file: a receiver stopped at once (its sink gone, nothing committed) and
// started again takes it up under the same name, and once the file is
// saved nothing is left beside it.
TEST(LocalSink, APartialMadeNowIsKnownAsItsOwnFromItsFirstByte) {
  TempDir t;
  const RelPath rel{"d", "big.bin"};
  const fs::path partial = t.path() / "d" / "big.bin.zorva";
  const fs::path journal = t.path() / "d" / "big.bin.zorva-resume";
  {
    LocalSink stopped(t.path(), "code-a");
    ASSERT_TRUE(stopped.reserve(rel, manifest("big.bin", 3)));
    ASSERT_TRUE(fs::exists(partial));
    const auto owner = journal_owner(journal, "code-a");
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->rel_path, "d/big.bin");
    EXPECT_EQ(owner->dest_name, "big.bin");
    ASSERT_TRUE(owner->partial);
    auto opened = core::OsFile::open_read(partial);
    ASSERT_TRUE(opened);
    const auto id = identity_of((*opened)->native_handle(), true);
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_recorded_partial(*owner->partial, *id));
  }
  LocalSink again(t.path(), "code-a");
  ASSERT_TRUE(again.reserve(rel, manifest("big.bin", 3)));
  EXPECT_EQ(*again.reserved_path(rel), t.path() / "d" / "big.bin");
  EXPECT_FALSE(again.made_partial(rel));
  auto saved = receive(again, rel);
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(*saved, (t.path() / "d" / "big.bin").string());
  EXPECT_EQ(listing(t.path()), (std::map<std::string, std::string>{{"d/big.bin", "new"}}));
}

// A new offer of the same bytes (another transfer: a tag listener's offers
// each have their own) goes on from the partial file an earlier one left
// under the same name; other bytes under that name take the next one, and
// leave it as it is.
TEST(LocalSink, ANewOfferOfTheSameBytesGoesOnFromAnEarlierOnesPartial) {
  TempDir t;
  const RelPath rel{"in", "f.bin"};
  leave_partial(t.path(), "offer-1", rel);
  auto want = listing(t.path());
  {
    LocalSink other_bytes(t.path(), "offer-2");
    ASSERT_TRUE(other_bytes.reserve(rel, manifest("f.bin", 1000, 2)));
    EXPECT_EQ(*other_bytes.reserved_path(rel), t.path() / "in" / "f (1).bin");
  }
  want["in/f (1).bin.zorva"] = "";
  want["in/f (1).bin.zorva-resume"] = zorva::test::read_file(t.path() / "in" / "f (1).bin.zorva-resume");
  EXPECT_EQ(listing(t.path()), want);
  LocalSink same_bytes(t.path(), "offer-3");
  const auto m = manifest("f.bin", 1000);
  ASSERT_TRUE(same_bytes.reserve(rel, m));
  EXPECT_EQ(*same_bytes.reserved_path(rel), t.path() / "in" / "f.bin");
  EXPECT_FALSE(same_bytes.made_partial(rel));
  auto j = same_bytes.load_resume(rel, m);
  ASSERT_TRUE(j) << j.error().text;
  EXPECT_EQ((*j)->done_count(), 1u);
  // Its journal is now this transfer's.
  ASSERT_TRUE((*j)->flush());
  EXPECT_TRUE(journal_owner(t.path() / "in" / "f.bin.zorva-resume", "offer-3"));
}

// A run stops mid-file; the user then puts a file of their own at the name
// of its partial file or journal. Whatever acts on that name next (the
// file offered again, the end of a transfer that no longer offers it, the
// sender's change of the file) keeps the user's file byte for byte: the
// journal no longer proves the partial file, which is not taken, renamed or
// removed; a journal that names a partial file no longer there goes. A
// partial file whose journal the user replaced has no journal left: it is
// no one's to reuse or remove.
TEST(LocalSink, AFileTheUserPutsAtAPartialFilesOrJournalsNameStays) {
  enum class Next { Offered, NotOffered, Changed };
  struct Case {
    const char* what;
    const char* at;
    Next next;
  } cases[] = {
      {"partial file, offered again", ".zorva", Next::Offered},
      {"partial file, no longer offered", ".zorva", Next::NotOffered},
      {"partial file, changed at the sender", ".zorva", Next::Changed},
      {"journal, offered again", ".zorva-resume", Next::Offered},
      {"journal, no longer offered", ".zorva-resume", Next::NotOffered},
      {"journal, changed at the sender", ".zorva-resume", Next::Changed},
  };
  const RelPath rel{"set", "f.bin"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    LocalSink sink(t.path(), "code-a");
    if (c.next == Next::Changed) {
      // Reserved by an earlier session of this sink (the link lost).
      ASSERT_TRUE(sink.reserve(rel, manifest("f.bin", 1000)));
      sink.reset_reservations();
    } else {
      leave_partial(t.path(), "code-a", rel);
    }
    const fs::path at = t.path() / "set" / (std::string("f.bin") + c.at);
    fs::remove(at);
    zorva::test::write_file(at, "the user's own\n");
    auto want = listing(t.path());
    if (std::string_view(c.at) == ".zorva") {
      ASSERT_EQ(want.erase("set/f.bin.zorva-resume"), 1u);
    }
    switch (c.next) {
      case Next::Offered: {
        auto saved = receive(sink, rel);
        ASSERT_TRUE(saved) << saved.error().text;
        EXPECT_EQ(*saved, (t.path() / "set" / "f (1).bin").string());
        want["set/f (1).bin"] = "new";
        break;
      }
      case Next::NotOffered: {
        signal::FileManifest other = manifest("g.bin", 3);
        other.rel_path = "set/g.bin";
        const auto cleared = sink.clear_unoffered({other}, {});
        EXPECT_EQ(cleared, std::string_view(c.at) == ".zorva" ? std::vector<std::string>{"set/f.bin"}
                                                                : std::vector<std::string>{});
        break;
      }
      case Next::Changed: ASSERT_TRUE(sink.forget_partial(rel)); break;
    }
    EXPECT_EQ(listing(t.path()), want);
  }
}

// What earlier runs of the same transfer (code) left in the folders of an
// offer (a receiver killed, a file gone at the sender meanwhile) goes at the
// end of a transfer when the sender no longer offers the file: the partial
// file and the records that prove it (its journal, a draft that reads),
// under a numbered or shortened name too. Everything else stays as it is:
// what the offer still has, what another receiver holds, whatever has a side
// file's ending without a journal of this transfer that names it (the user's
// files, one put at a partial file's name too, a partial with no journal, a
// torn draft, a journal of another transfer, of a build that wrote no owner,
// damaged, or copied to another name; one of an older build that names no
// partial file, with the partial file beside it), and everything outside the
// offer's folders.
TEST(LocalSink, OnlyLeftoversThatThisTransfersJournalsProveGo) {
  TempDir t;
  const fs::path set = t.path() / "set";
  // A run of `code` killed mid-file: its partial file and journal stay.
  auto earlier = [&](const std::string& code, const RelPath& rel) { leave_partial(t.path(), code, rel); };
  auto put = [](const fs::path& p, std::string_view text) { zorva::test::write_file(p, std::string(text)); };
  const std::string long_name = std::string(250, 'L') + ".bin";
  earlier("code-a", {"set", "g1.bin"});
  put(set / "g1.bin.zorva-resume.tmp", "{");
  put(set / "twin.bin", "the user's own twin.bin");
  earlier("code-a", {"set", "twin.bin"});  // as "twin (1).bin"
  fs::copy_file(set / "twin (1).bin.zorva-resume", set / "twin (1).bin.zorva-resume.tmp");
  earlier("code-a", {"set", long_name});
  earlier("code-a", {"set", "old", "x.bin"});
  earlier("code-a", {"set", "g2.bin"});
  earlier("code-a", {"set", "held.bin"});
  earlier("code-a", {"loose.bin"});
  earlier("code-a", {"other", "y.bin"});
  earlier("code-b", {"set", "b.bin"});
  earlier("", {"set", "aged.bin"});  // a build whose journals say no owner
  earlier("code-a", {"set", "damaged.bin"});
  {
    auto text = zorva::test::read_file(set / "damaged.bin.zorva-resume");
    const auto at = text.find("\"transfer\":\"") + 12;
    text[at] = text[at] == '0' ? '1' : '0';
    put(set / "damaged.bin.zorva-resume", text);
  }
  // The user's file put at the partial file's name since: the journal
  // that names the partial file gone goes, the user's file stays.
  earlier("code-a", {"set", "swapped.bin"});
  fs::remove(set / "swapped.bin.zorva");
  put(set / "swapped.bin.zorva", "the user's own swapped.bin.zorva");
  // Journals of an older build of this transfer, which name no partial
  // file: one stays with the partial file beside it, one alone goes.
  for (const char* name : {"aged2.bin", "aged3.bin"}) {
    earlier("code-a", {"set", name});
    const fs::path journal = set / (std::string(name) + ".zorva-resume");
    auto text = zorva::test::read_file(journal);
    const auto at = text.find(",\"partial\":");
    ASSERT_NE(at, std::string::npos);
    text.erase(at, text.size() - 1 - at);
    put(journal, text);
  }
  fs::remove(set / "aged3.bin.zorva");
  put(set / "copy.bin.zorva", "partial bytes of the user's own");
  fs::copy_file(set / "g1.bin.zorva-resume", set / "copy.bin.zorva-resume");
  put(set / "lone.bin.zorva", std::string(1000, 'x'));
  put(set / "notes.zorva", "the user's notes");
  put(set / "report.zorva-resume", "the user's report");
  put(set / "draft.zorva-resume.tmp", "the user's draft");
  put(set / "notes.zorva.txt", "mine");
  put(set / "mine" / "deep" / "old.zorva", "the user's old file");
  put(set / "doc.zorva", "a file saved whole");
  fs::create_symlink(t.path() / "loose.bin.zorva", set / "link.bin.zorva");
  // Another receiver holds held.bin's partial file.
  LocalSink other(t.path(), "code-a");
  ASSERT_TRUE(other.reserve({"set", "held.bin"}, manifest("held.bin", 1000)));
  ASSERT_EQ(*other.reserved_path({"set", "held.bin"}), set / "held.bin");

  auto before = listing(t.path());
  const std::string long_side = core::side_path(set / long_name, ".zorva").filename().string();
  ASSERT_NE(long_side, long_name + ".zorva");
  for (const std::string gone : {"set/g1.bin.zorva", "set/g1.bin.zorva-resume", "set/twin (1).bin.zorva",
                                 "set/twin (1).bin.zorva-resume", "set/twin (1).bin.zorva-resume.tmp",
                                 "set/old/x.bin.zorva", "set/old/x.bin.zorva-resume",
                                 "set/swapped.bin.zorva-resume", "set/aged3.bin.zorva-resume"}) {
    ASSERT_EQ(before.erase(gone), 1u) << gone;
  }
  for (std::string_view sfx : {".zorva", ".zorva-resume"})
    ASSERT_EQ(before.erase("set/" + core::side_path(set / long_name, sfx).filename().string()), 1u) << sfx;

  signal::FileManifest g2 = manifest("g2.bin", 1000), g3 = manifest("g3.txt", 10), z = manifest("z.bin", 10);
  g2.rel_path = "set/g2.bin";
  g3.rel_path = "set/g3.txt";
  z.rel_path = "set/sub/z.bin";
  signal::FileManifest alone = manifest("loose2.bin", 10);
  // A sink that knows no transfer clears nothing.
  EXPECT_EQ(LocalSink(t.path()).clear_unoffered({g2, g3, z, alone}, {"set/e"}), std::vector<std::string>{});
  LocalSink sink(t.path(), "code-a");
  EXPECT_EQ(sink.clear_unoffered({g2, g3, z, alone}, {"set/e"}),
            (std::vector<std::string>{"set/" + long_name, "set/aged3.bin", "set/g1.bin", "set/old/x.bin",
                                      "set/swapped.bin", "set/twin.bin"}));
  EXPECT_EQ(listing(t.path()), before);
  // Nothing is left to clear the second time.
  EXPECT_EQ(sink.clear_unoffered({g2, g3, z}, {}), std::vector<std::string>{});
}

TEST(LocalSink, EmptyDirs) {
  TempDir t;
  LocalSink sink(t.path());
  auto failures = sink.create_empty_dirs({"a/b", "../x", "c"});
  EXPECT_EQ(failures, (std::vector<std::string>{"../x: invalid path"}));
  EXPECT_TRUE(fs::is_directory(t.path() / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(t.path() / "c"));
  EXPECT_EQ(sink.final_path({"a", "f"}), t.path() / "a/f");
}

// The names of a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Whether files of no name can be made in `dir` (tmpfs and ext4 can, FUSE
// cannot).
bool makes_unnamed(const fs::path& dir) { return static_cast<bool>(core::OsFile::open_unnamed(dir, 0600, {})); }

// A file of one chunk is written with no name: nothing stands for it at any
// name until it is committed, whole, at its name; a file the user puts
// there meanwhile stays, and the file takes the next numbered name. Dropped
// unfinished, it leaves nothing.
TEST(LocalSink, AFileOfOneChunkHasNoNameUntilItIsWhole) {
  TempDir t;
  const fs::path dest = t.path() / "dest";
  fs::create_directories(dest / "d");
  if (!makes_unnamed(dest / "d")) GTEST_SKIP() << "no files of no name on this file system";
  LocalSink sink(dest, "code-one");
  const std::string bytes = "one chunk\n";
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    auto m = offered(name, bytes);
    m.chunk_size = 65536;
    m.chunk_count = 1;
    ASSERT_TRUE(sink.reserve({"d", name}, m));
    auto journal = sink.load_resume({"d", name}, m);
    ASSERT_TRUE(journal);
    EXPECT_FALSE((*journal)->recording());
    auto f = sink.create_partial({"d", name}, bytes.size());
    ASSERT_TRUE(f);
    ASSERT_TRUE(write_all_at(**f, core::as_bytes(bytes), 0));
    ASSERT_TRUE((*journal)->mark_chunk_done(0));
    ASSERT_TRUE((*journal)->flush());
    EXPECT_EQ(names_in(dest / "d"), std::vector<std::string>{}) << name;
    // Reserved again (a link that reconnects): the same name, the same file
    // with what it holds.
    ASSERT_TRUE(sink.reserve({"d", name}, m));
    EXPECT_EQ(*sink.reserved_path({"d", name}), dest / "d" / name);
    auto again = sink.load_resume({"d", name}, m);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->done_count(), 1u) << name;
    auto same = sink.open_partial({"d", name});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->get(), f->get()) << name;
  }
  zorva::test::write_file(dest / "d" / "b.txt", "the user's own b.txt\n");
  EXPECT_EQ(sink.commit_partial({"d", "a.txt"}).value(), (dest / "d" / "a.txt").string());
  EXPECT_EQ(sink.commit_partial({"d", "b.txt"}).value(), (dest / "d" / "b (1).txt").string());
  ASSERT_TRUE(sink.discard_partial({"d", "c.txt"}));
  EXPECT_EQ(names_in(dest / "d"), (std::vector<std::string>{"a.txt", "b (1).txt", "b.txt"}));
  EXPECT_EQ(zorva::test::read_file(dest / "d" / "a.txt"), bytes);
  EXPECT_EQ(zorva::test::read_file(dest / "d" / "b (1).txt"), bytes);
  EXPECT_EQ(zorva::test::read_file(dest / "d" / "b.txt"), "the user's own b.txt\n");
}

// A file of several chunks has its partial file named only once its
// journal stands and names it: both are there after the reservation, the
// journal naming the very file at the partial file's name.
TEST(LocalSink, APartialFileHasItsNameOnlyOnceItsJournalNamesIt) {
  TempDir t;
  const fs::path dest = t.path() / "dest";
  LocalSink sink(dest, "code-two");
  const auto m = manifest("big.bin", 200'000);
  ASSERT_TRUE(sink.reserve({"big.bin"}, m));
  const fs::path partial = dest / "big.bin.zorva";
  const fs::path journal = dest / "big.bin.zorva-resume";
  ASSERT_TRUE(fs::exists(partial));
  const auto owner = journal_owner(journal, "code-two");
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->partial);
  auto opened = core::OsFile::open_read(partial);
  ASSERT_TRUE(opened);
  const auto id = identity_of((*opened)->native_handle(), true);
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_recorded_partial(*owner->partial, *id));
  EXPECT_EQ(names_in(dest), (std::vector<std::string>{"big.bin.zorva", "big.bin.zorva-resume"}));
}

// A file the user puts at a journal's draft name, or at the journal's own
// name, while the file arrives: the journal's writes do not fail, it says
// so once (naming the file and the path), writes no more, and the user's
// file stays byte for byte.
TEST(LocalSink, AUsersFileAtTheJournalsNamesLetsTheFileGoOnWithoutOne) {
  for (const char* at : {".zorva-resume.tmp", ".zorva-resume"}) {
    TempDir t;
    const fs::path dest = t.path() / "dest";
    LocalSink sink(dest, "code-three");
    const auto m = manifest("g.bin", 200'000);
    ASSERT_TRUE(sink.reserve({"g.bin"}, m));
    auto journal = sink.load_resume({"g.bin"}, m);
    ASSERT_TRUE(journal);
    std::vector<std::string> said;
    (*journal)->go_on_when_refused([&](const std::string& words) { said.push_back(words); });
    const fs::path users = dest / (std::string("g.bin") + at);
    // Moved there whole (a new file, not the receiver's record's inode
    // given again within the same tick of the clock).
    zorva::test::write_file(t.path() / "users", "the user's own file\n");
    fs::rename(t.path() / "users", users);
    ASSERT_TRUE((*journal)->mark_chunk_done(0));
    EXPECT_TRUE((*journal)->flush()) << at;
    EXPECT_TRUE((*journal)->flush()) << at;
    ASSERT_EQ(said.size(), 1u) << at;
    EXPECT_EQ(said[0], "g.bin goes on without a resume journal (stopped, it starts again from zero): refusing to "
                       "replace a file this receiver did not make in the destination: " +
                           users.string())
        << at;
    EXPECT_FALSE((*journal)->recording());
    EXPECT_EQ(zorva::test::read_file(users), "the user's own file\n") << at;
    // The link lost and made again: the partial file, which no record
    // proves now, is still this sink's, under its own name.
    journal->reset();
    sink.reset_reservations();
    ASSERT_TRUE(sink.reserve({"g.bin"}, m)) << at;
    EXPECT_EQ(*sink.reserved_path({"g.bin"}), dest / "g.bin") << at;
    EXPECT_FALSE(sink.made_partial({"g.bin"})) << at;
    auto again = sink.load_resume({"g.bin"}, m);
    ASSERT_TRUE(again) << at;
    ASSERT_TRUE((*again)->remove_sidecar());
    EXPECT_EQ(zorva::test::read_file(users), "the user's own file\n") << at;
    auto f = sink.create_partial({"g.bin"}, 200'000);
    ASSERT_TRUE(f) << at;
    ASSERT_TRUE(sink.commit_partial({"g.bin"})) << at;
    std::vector<std::string> left = {"g.bin", std::string("g.bin") + at};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(dest), left) << at;
  }
}

// The partial file and journal an older build left (its record, of this
// transfer, names no partial file): reserved as unproven, its chunks taken
// once hashed against the offer's; given up, they stay as they are, the
// next numbered name is taken and the sink says where they stay.
TEST(LocalSink, AnOlderBuildsPartialFileIsTakenUnprovenAndLeftWhenGivenUp) {
  TempDir t;
  const fs::path dest = t.path() / "dest";
  fs::create_directories(dest);
  const auto m = manifest("old.bin", 200'000);
  const std::string partial_bytes(200'000, 'p');
  zorva::test::write_file(dest / "old.bin.zorva", partial_bytes);
  std::vector<std::uint8_t> bitmap((m.chunk_count + 7) / 8);
  signal::bitmap_set(bitmap, 0);
  core::Blake3Key key{};
  key.fill(7);
  const std::string record = sidecar_json(m, bitmap, key, core::blake3_keyed_hash(key, bitmap),
                                          JournalOwner{"code-old", "old.bin", "old.bin", std::nullopt});
  ASSERT_EQ(record.find("\"partial\""), std::string::npos);
  zorva::test::write_file(dest / "old.bin.zorva-resume", record);
  {
    // Another transfer's: the name is taken, and the sink says where they stay.
    LocalSink other(dest, "code-new");
    ASSERT_TRUE(other.reserve({"old.bin"}, m));
    EXPECT_EQ(*other.reserved_path({"old.bin"}), dest / "old (1).bin");
    EXPECT_EQ(other.take_notes(), (std::vector<std::string>{
                                      "old.bin: the partial file and resume journal an older build left stay as they "
                                      "are, at " + (dest / "old.bin.zorva").string() + " and " +
                                      (dest / "old.bin.zorva-resume").string()}));
    EXPECT_EQ(other.take_notes(), std::vector<std::string>{});
  }
  for (const char* left : {"old (1).bin.zorva", "old (1).bin.zorva-resume"}) fs::remove(dest / left);
  LocalSink sink(dest, "code-old");
  ASSERT_TRUE(sink.reserve({"old.bin"}, m));
  EXPECT_EQ(*sink.reserved_path({"old.bin"}), dest / "old.bin");
  auto journal = sink.load_resume({"old.bin"}, m);
  ASSERT_TRUE(journal);
  EXPECT_TRUE((*journal)->unproven());
  EXPECT_EQ((*journal)->done_count(), 1u);
  EXPECT_TRUE(sink.take_notes().empty());
  sink.give_up({"old.bin"});
  EXPECT_EQ(sink.take_notes(),
            (std::vector<std::string>{"old.bin: the partial file and resume journal an older build left stay as they "
                                      "are, at " + (dest / "old.bin.zorva").string() + " and " +
                                      (dest / "old.bin.zorva-resume").string() +
                                      ": the chunks they hold are not the ones offered"}));
  ASSERT_TRUE(sink.reserve({"old.bin"}, m));
  EXPECT_EQ(*sink.reserved_path({"old.bin"}), dest / "old (1).bin");
  EXPECT_EQ(zorva::test::read_file(dest / "old.bin.zorva"), partial_bytes);
  EXPECT_EQ(zorva::test::read_file(dest / "old.bin.zorva-resume"), record);
}

}  // namespace
}  // namespace zorva::agent
