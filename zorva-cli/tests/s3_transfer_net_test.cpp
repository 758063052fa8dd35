// `zorva s3 up`, `down`, `autotune` and `speedtest` as a user runs them, on a
// local folder, on s3rver behind the SigV4-verifying front and on the Azure
// emulator; bonded over two loopback addresses on S3; and the mirror of
// `zorva send --mirror-s3`, whose presigned URL the receiver pulls.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <zorva/core/rt.hpp>
#include <zorva/s3/backend.hpp>
#include <zorva/s3/profiles.hpp>
#include <zorva/test/fuse_folder.hpp>
#include <zorva/test/case_folding_disk.hpp>
#include <zorva/test/private_network.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>

#include "e2e_support.hpp"
#include "program_run.hpp"

namespace zorva::cli {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::run_program;

constexpr std::size_t kBig = 40u << 20;

// A configuration root of the test's own, secrets in its 0600 file store.
class Env {
 public:
  Env() {
    env_ = {{"ZORVA_CONFIG_ROOT", root_.path().string()}, {"HOME", root_.path().string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zx_bus"},
            {"XDG_RUNTIME_DIR", (root_.path() / "run").string()}};
  }
  ProgramRun run(std::vector<std::string> args) const {
    args.insert(args.begin(), "s3");
    return run_program(args, env_);
  }
  // Standard output of a run that must succeed.
  std::string out(const std::vector<std::string>& args) const {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    testing::expect_clean(r.err);
    return r.out;
  }
  ProgramRun ok(const std::vector<std::string>& args) const {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    testing::expect_clean(r.err);
    return r;
  }
  const fs::path& root() const { return root_.path(); }

 private:
  test::TempDir root_;
  std::map<std::string, std::string> env_;
};

// Small file, 40 MiB file and a folder up and down again, byte for byte;
// then the two measuring verbs, which leave no object behind.
void round_trips(const Env& env, const std::string& name) {
  test::TempDir work;
  const fs::path small = work.path() / "small.txt", big = work.path() / "big.bin", dir = work.path() / "album";
  test::write_file(small, "hello storage\n");
  test::write_file(big, test::random_bytes(kBig, 43));
  fs::create_directories(dir / "sub");
  test::write_file(dir / "one.txt", "one\n");
  test::write_file(dir / "sub" / "two.bin", test::random_bytes(3000, 7));

  EXPECT_EQ(env.out({"up", name, small.string()}), "Uploaded " + small.string() + " -> team/small.txt\n");
  EXPECT_EQ(env.out({"up", name, big.string(), " /in/ "}), "Uploaded " + big.string() + " -> team/in/big.bin\n");
  EXPECT_EQ(env.out({"up", name, dir.string(), "in"}), "Uploaded 2 file(s) from " + dir.string() + "/\n");

  const fs::path out = work.path() / "out";
  fs::create_directories(out);
  EXPECT_EQ(env.out({"down", name, "team/small.txt", (out / "renamed.txt").string()}),
            "Saved team/small.txt -> " + (out / "renamed.txt").string() + "\n");
  EXPECT_EQ(test::read_file(out / "renamed.txt"), "hello storage\n");
  auto r = env.ok({"down", name, "team/in/big.bin", out.string() + "/"});
  EXPECT_EQ(r.out, "Saved team/in/big.bin -> " + (out / "big.bin").string() + "\n");
  EXPECT_NE(r.err.find("Downloading big.bin: 100% (40.0 MB / 40.0 MB)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Per-interface:"), std::string::npos) << r.err;
  EXPECT_TRUE(test::read_file(out / "big.bin") == test::read_file(big));
  // An existing file is replaced only by a complete download.
  EXPECT_EQ(env.out({"down", name, "in/album/", (out / "album").string()}),
            "Saved 2 object(s) from in/album/ -> " + (out / "album").string() + "\n");
  EXPECT_EQ(test::read_file(out / "album" / "one.txt"), "one\n");
  EXPECT_TRUE(test::read_file(out / "album" / "sub" / "two.bin") == test::read_file(dir / "sub" / "two.bin"));
  // No temporary names stay behind.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(out)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"album", "big.bin", "one.txt", "renamed.txt", "sub", "two.bin"}));

  auto tune = env.ok({"autotune", name, "--mb", "4"});
  EXPECT_NE(tune.err.find("Autotuning '" + name + "' (4 MiB probe, ~20 MiB traffic: 1 up + 4 down)…\n"),
            std::string::npos) << tune.err;
  EXPECT_EQ(tune.out.rfind("Parallelism  Throughput\n  1          ", 0), 0u) << tune.out;
  EXPECT_NE(tune.out.find("\n  8          "), std::string::npos) << tune.out;
  EXPECT_NE(tune.out.find("\nRecommended: --parallel "), std::string::npos) << tune.out;
  auto speed = env.ok({"speedtest", name, "--mb", "9", "--parallel", "0"});
  EXPECT_NE(speed.err.find("Speedtest '" + name + "': 9 MiB up + down…\n"), std::string::npos) << speed.err;
  EXPECT_EQ(speed.out.rfind("Upload:   ", 0), 0u) << speed.out;
  EXPECT_NE(speed.out.find(" Mbps)\nDownload: "), std::string::npos) << speed.out;
  // Only what was uploaded is there: the probes removed their objects.
  EXPECT_EQ(env.out({"list", name}), "             -  in/\n          14 B  small.txt\n");

  // Below the --out folder no link is followed: the object under a folder
  // somebody made a link is refused, the others arrive, and nothing lands
  // where the link points. The --out folder itself may be a link: it is the
  // user's own.
  const fs::path outside = work.path() / "outside", planted = work.path() / "planted";
  fs::create_directories(outside);
  fs::create_directories(planted);
  fs::create_directory_symlink(outside, planted / "sub");
  r = env.run({"down", name, "in/album/", planted.string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("zorva: error: could not download 1 of 2 object(s) (the others were saved): "
                       "'team/in/album/sub/two.bin': refusing to follow a symlink in the destination: " +
                       (planted / "sub").string() + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(test::read_file(planted / "one.txt"), "one\n");
  // Where no object can be written, the text claims none as saved.
  const fs::path barred = work.path() / "barred";
  fs::create_directories(barred);
  fs::create_directory_symlink(outside, barred / "sub");
  fs::create_symlink(outside / "one.txt", barred / "one.txt");
  r = env.run({"down", name, "in/album/", barred.string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("zorva: error: could not download 2 of 2 object(s) (none was saved): '"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("the others were saved"), std::string::npos) << r.err;
  fs::create_symlink(outside / "small.txt", planted / "small.txt");
  r = env.run({"down", name, "team/small.txt", planted.string() + "/"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("zorva: error: refusing to follow a symlink in the destination: " +
                       (planted / "small.txt").string() + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_empty(outside)) << "a download wrote through a link";
  fs::create_directory_symlink(out, work.path() / "mine");
  EXPECT_EQ(env.out({"down", name, "in/album/", (work.path() / "mine").string()}),
            "Saved 2 object(s) from in/album/ -> " + (work.path() / "mine").string() + "\n");

  // A move onto another object's name is refused and changes nothing.
  r = env.run({"mv", name, "team/small.txt", "team/in/big.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("zorva: error: 'team/in/big.bin' already exists \u2014 choose another name or delete it first\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(env.out({"list", name}), "             -  in/\n          14 B  small.txt\n");
  EXPECT_EQ(env.out({"mv", name, "team/small.txt", "team/moved.txt"}), "Moved team/small.txt -> team/moved.txt\n");
  EXPECT_EQ(env.out({"list", name}), "             -  in/\n          14 B  moved.txt\n");
}

// The key an upload prints is the key the store keeps, and a destination
// with a "." or ".." segment is refused before anything moves. In a prefix
// download, an object whose name the store cannot serve back costs only
// itself: the others arrive, and it is named.
void keys_and_odd_names(const Env& env, const std::string& name, const std::string& odd,
                        const std::function<void(const std::string& key, const std::string& bytes)>& put_raw) {
  test::TempDir work;
  const fs::path small = work.path() / "small.txt";
  test::write_file(small, "hello storage\n");
  for (const std::string dest : {"../../x/", "a/./b", " .. "}) {
    auto r = env.run({"up", name, small.string(), dest});
    EXPECT_EQ(r.status, 1) << dest;
    EXPECT_NE(r.err.find("zorva: error: bad destination '" + dest +
                         "': \".\" and \"..\" are not folder names in an object key\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(env.out({"up", name, small.string(), "a//b/"}), "Uploaded " + small.string() + " -> team/a/b/small.txt\n");
  EXPECT_EQ(env.out({"list", name, "a/b"}), "          14 B  small.txt\n");

  put_raw("team/odd/one.txt", "one\n");
  put_raw(odd, "odd\n");
  put_raw("team/odd/two.txt", "two\n");
  const fs::path out = work.path() / "out";
  auto r = env.run({"down", name, "odd/", out.string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(fs::exists(out / "one.txt") && fs::exists(out / "two.txt")) << r.err;
  EXPECT_EQ(test::read_file(out / "one.txt"), "one\n");
  EXPECT_EQ(test::read_file(out / "two.txt"), "two\n");
  std::string shown;
  for (char c : odd) shown += c == '\x01' ? std::string("\\x01") : std::string(1, c);
  const auto at =
      r.err.find("zorva: error: could not download 1 of 3 object(s) (the others were saved): '" + shown + "': ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_TRUE(at == 0 || r.err[at - 1] == '\n') << r.err;  // not on the meter's line
}

// Every regular file below `root` with its content, by relative path.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).generic_string()] = test::read_file(e.path());
  return out;
}

// Objects of one prefix whose names meet on one local name (a backslash,
// ":" and "_", "*" and "_", a trailing blank): each is saved, the first
// listed under the name and the next under the first free numbered name
// beside it; the count says what was saved. A store that lists in key
// order (`key_order`) gives the name to the smaller key.
void names_that_meet(const Env& env, const std::string& name, bool key_order,
                     const std::function<void(const std::string& key, const std::string& bytes)>& put_raw) {
  const std::map<std::string, std::string> objects{
      {"team/pfx/one\\same.txt", "one"}, {"team/pfx/two\\same.txt", "two"},  {"team/pfx/t:1.txt", "colon"},
      {"team/pfx/t_1.txt", "underscore"}, {"team/pfx/s*.txt", "star"},        {"team/pfx/s_.txt", "low line"},
      {"team/pfx/end.txt ", "blank"},     {"team/pfx/end.txt", "plain"},
  };
  for (const auto& [key, bytes] : objects) put_raw(key, bytes);
  // Each local name and its numbered one, with the two objects' bytes in key order.
  const std::vector<std::array<std::string, 4>> pairs{{"same.txt", "same (1).txt", "one", "two"},
                                                      {"t_1.txt", "t_1 (1).txt", "colon", "underscore"},
                                                      {"s_.txt", "s_ (1).txt", "star", "low line"},
                                                      {"end.txt", "end (1).txt", "plain", "blank"}};
  test::TempDir work;
  const fs::path out = work.path() / "out";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A second download into the same folder replaces what the first saved,
    // name for name: nothing new appears.
    EXPECT_EQ(env.out({"down", name, "pfx/", out.string(), "--parallel", "8"}),
              "Saved 8 object(s) from pfx/ -> " + out.string() + "\n");
    const auto got = files_below(out);
    EXPECT_EQ(got.size(), 8u);
    for (const auto& [first, second, smaller, larger] : pairs) {
      ASSERT_TRUE(got.count(first) && got.count(second)) << first;
      if (key_order) {
        EXPECT_EQ(got.at(first), smaller);
        EXPECT_EQ(got.at(second), larger);
      } else {
        EXPECT_EQ(std::set<std::string>({got.at(first), got.at(second)}), std::set<std::string>({smaller, larger}));
      }
    }
  }
}

TEST(S3TransferCommands, LocalFolderObjectsWhoseNamesMeetAreEachSaved) {
  Env env;
  test::TempDir data;
  const fs::path root = data.path() / "nas";
  env.out({"add", "--name", "nas", "--provider", "local-mount", "--bucket", root.string(), "--prefix", "team"});
  names_that_meet(env, "nas", true, [&](const std::string& key, const std::string& bytes) {
    fs::create_directories((root / key).parent_path());
    test::write_file(root / key, bytes);
  });
}

// Where the disk folds case (exFAT), names that differ only in case meet
// too; on this machine's own disk they do not.
TEST(S3TransferCommands, NamesThatDifferInCaseMeetOnlyOnADiskThatFoldsCase) {
  Env env;
  test::TempDir data;
  const fs::path root = data.path() / "nas";
  env.out({"add", "--name", "nas", "--provider", "local-mount", "--bucket", root.string(), "--prefix", "team"});
  for (const auto& [key, bytes] : std::map<std::string, std::string>{{"team/pfx/READ.me", "upper"},
                                                                     {"team/pfx/Read.me", "title"},
                                                                     {"team/pfx/read.me", "lower"},
                                                                     {"team/pfx/Docs/a.txt", "Docs a"},
                                                                     {"team/pfx/docs/a.txt", "docs a"},
                                                                     {"team/pfx/docs/b.txt", "docs b"}}) {
    fs::create_directories((root / key).parent_path());
    test::write_file(root / key, bytes);
  }
  test::TempDir plain;
  EXPECT_EQ(env.out({"down", "nas", "pfx/", plain.path().string()}),
            "Saved 6 object(s) from pfx/ -> " + plain.path().string() + "\n");
  EXPECT_EQ(files_below(plain.path()), (std::map<std::string, std::string>{{"READ.me", "upper"},
                                                                           {"Read.me", "title"},
                                                                           {"read.me", "lower"},
                                                                           {"Docs/a.txt", "Docs a"},
                                                                           {"docs/a.txt", "docs a"},
                                                                           {"docs/b.txt", "docs b"}}));
  test::CaseFoldingDisk disk;
  if (!disk.ready()) GTEST_SKIP() << disk.why_not();
  const fs::path out = disk.path() / "out";
  EXPECT_EQ(env.out({"down", "nas", "pfx/", out.string(), "--parallel", "8"}),
            "Saved 6 object(s) from pfx/ -> " + out.string() + "\n");
  // The disk keeps the case each name was made with; the first folder
  // made names the folder both keys lead to.
  const auto got = files_below(out);
  EXPECT_EQ(got.size(), 6u);
  std::map<std::string, std::string> folded;
  for (const auto& [path, bytes] : got) {
    std::string lower = path;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    folded[lower] = bytes;
  }
  EXPECT_EQ(folded, (std::map<std::string, std::string>{{"read.me", "upper"},
                                                        {"read (1).me", "title"},
                                                        {"read (2).me", "lower"},
                                                        {"docs/a.txt", "Docs a"},
                                                        {"docs/a (1).txt", "docs a"},
                                                        {"docs/b.txt", "docs b"}}));
}

// What a terminal would act on: ESC, BEL and the C1 controls (U+0080-U+009F
// in UTF-8). None of them may reach it, whatever the names hold.
void expect_no_controls(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    EXPECT_FALSE(c == 0x1b || c == 0x07) << "byte " << i << " of: " << text;
    if (c == 0xc2 && i + 1 < text.size())
      EXPECT_FALSE(static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
          << "byte " << i << " of: " << text;
  }
}

// A local file, a folder, an integration and a bucket named with OSC
// sequences (ESC and its C1 form) go through every s3 verb that names
// them: each line shows the name escaped.
TEST(S3TransferCommands, NamesWithTerminalControlsAreShownEscaped) {
  Env env;
  test::TempDir data, work;
  const std::string osc = "\x1b]0;pwned\x07", c1 = "\xc2\x9d" "0;owned\xc2\x9c";
  const std::string osc_shown = "\\u{1b}]0;pwned\\u{7}", c1_shown = "\\u{9d}0;owned\\u{9c}";
  const std::string nas = "nas" + osc;
  const fs::path root = data.path() / ("nas" + c1);
  const fs::path file = work.path() / ("t" + osc + ".txt"), dir = work.path() / ("d" + c1);
  test::write_file(file, "title\n");
  fs::create_directories(dir);
  test::write_file(dir / ("in" + osc), "inner\n");
  std::vector<ProgramRun> runs;
  runs.push_back(env.ok({"add", "--name", nas, "--provider", "local-mount", "--bucket", root.string()}));
  EXPECT_EQ(runs.back().out, "Saved integration 'nas" + osc_shown + "' (" +
                                 runs.back().out.substr(runs.back().out.find("' (") + 3));
  runs.push_back(env.ok({"ls"}));
  EXPECT_NE(runs.back().out.find("nas" + osc_shown), std::string::npos) << runs.back().out;
  EXPECT_NE(runs.back().out.find("nas" + c1_shown), std::string::npos) << runs.back().out;
  runs.push_back(env.ok({"test", nas}));
  EXPECT_EQ(runs.back().out, "OK \u2014 'nas" + osc_shown + "' is reachable.\n");
  runs.push_back(env.ok({"up", nas, file.string(), "in"}));
  // The store keeps a control character of a key as "%XX".
  EXPECT_EQ(runs.back().out, "Uploaded " + work.path().string() + "/t" + osc_shown + ".txt -> in/t%1B]0;pwned%07.txt\n");
  EXPECT_NE(runs.back().err.find("Uploading t" + osc_shown + ".txt: 100%"), std::string::npos) << runs.back().err;
  runs.push_back(env.ok({"up", nas, dir.string(), "in"}));
  EXPECT_EQ(runs.back().out, "Uploaded 1 file(s) from " + work.path().string() + "/d" + c1_shown + "/\n");
  EXPECT_NE(runs.back().err.find("Uploading " + work.path().string() + "/d" + c1_shown + "/: 100%"), std::string::npos)
      << runs.back().err;
  const fs::path out = work.path() / ("out" + c1);
  runs.push_back(env.ok({"down", nas, "in/t" + osc + ".txt", out.string() + "/"}));
  EXPECT_EQ(runs.back().out,
            "Saved in/t" + osc_shown + ".txt -> " + work.path().string() + "/out" + c1_shown + "/t" + osc_shown + ".txt\n");
  EXPECT_NE(runs.back().err.find("Downloading t" + osc_shown + ".txt: 100%"), std::string::npos) << runs.back().err;
  EXPECT_EQ(test::read_file(out / ("t" + osc + ".txt")), "title\n");
  runs.push_back(env.ok({"down", nas, "in/d" + c1 + "/", (out / "tree").string()}));
  EXPECT_EQ(runs.back().out, "Saved 1 object(s) from in/d" + c1_shown + "/ -> " + work.path().string() + "/out" +
                                 c1_shown + "/tree\n");
  EXPECT_NE(runs.back().err.find("Downloading in/d" + c1_shown + "/: 100%"), std::string::npos) << runs.back().err;
  EXPECT_EQ(test::read_file(out / "tree" / "in%1B]0;pwned%07"), "inner\n");
  runs.push_back(env.ok({"rm", nas}));
  EXPECT_EQ(runs.back().out, "Removed 'nas" + osc_shown + "'.\n");
  for (const auto& r : runs) {
    expect_no_controls(r.out);
    expect_no_controls(r.err);
  }
}

TEST(S3TransferCommands, LocalFolder) {
  Env env;
  test::TempDir data;
  env.out({"add", "--name", "nas", "--provider", "local-mount", "--bucket", (data.path() / "nas").string(), "--prefix",
           "team"});
  round_trips(env, "nas");
}

TEST(S3TransferCommands, LocalFolderKeysAndOddNames) {
  Env env;
  test::TempDir data;
  const fs::path root = data.path() / "nas";
  env.out({"add", "--name", "nas", "--provider", "local-mount", "--bucket", root.string(), "--prefix", "team"});
  keys_and_odd_names(env, "nas", "team/odd/b\x01" "d.txt", [&](const std::string& key, const std::string& bytes) {
    fs::create_directories((root / key).parent_path());
    test::write_file(root / key, bytes);
  });
}

TEST(S3TransferCommands, AzureEmulator) {
  test::Azurite azurite;  // in a private network namespace, on 127.0.0.1:10000
  Env env;
  env.out({"add", "--name", "az", "--provider", "azure-blob", "--bucket", "zx-az", "--allow-http", "--prefix", "team",
           "--secret", "unused"});
  {
    // The program cannot make Azure containers: the test does.
    setenv("ZORVA_CONFIG_ROOT", env.root().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zx_bus", 1);
    auto list = s3::load_s3_profiles();
    ASSERT_TRUE(list && !list->empty());
    auto b = s3::connect_backend(list->front(), "unused");
    ASSERT_TRUE(b) << b.error().text;
    rt::Runtime rt(2);
    auto made = rt.block_on(b->store->create_bucket());
    ASSERT_TRUE(made) << made.error().text;
  }
  round_trips(env, "az");
}

TEST(S3TransferCommands, AzureEmulatorKeysAndOddNames) {
  test::Azurite azurite;
  Env env;
  env.out({"add", "--name", "az", "--provider", "azure-blob", "--bucket", "zx-odd", "--allow-http", "--prefix",
           "team", "--secret", "unused"});
  setenv("ZORVA_CONFIG_ROOT", env.root().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zx_bus", 1);
  auto list = s3::load_s3_profiles();
  ASSERT_TRUE(list && !list->empty());
  auto b = s3::connect_backend(list->front(), "unused");
  ASSERT_TRUE(b) << b.error().text;
  rt::Runtime rt(2);
  auto made = rt.block_on(b->store->create_bucket());
  ASSERT_TRUE(made) << made.error().text;
  // A blob whose name no local file can take (a segment of 300 bytes; the
  // emulator cannot list a name with a control character: it answers 500).
  keys_and_odd_names(env, "az", "team/odd/" + std::string(300, 'n') + ".txt", [&](const std::string& key, const std::string& bytes) {
    auto put = rt.block_on(b->store->put(key, bytes));
    ASSERT_TRUE(put) << key << ": " << put.error().text;
  });
}

class S3Server {
 public:
  S3Server() : front_(server_.port(), test::S3rver::kAccessKey, kSecret) {}
  static constexpr const char* kSecret = "zx front secret";
  std::string endpoint() const { return front_.endpoint(); }
  std::uint16_t store_port() const { return server_.port(); }
  void add(const Env& env, const std::string& name) const {
    env.out({"add", "--name", name, "--provider", "minio", "--bucket", "zx-s3", "--endpoint", endpoint(),
             "--access-key", test::S3rver::kAccessKey, "--allow-http", "--path-style", "--prefix", "team", "--secret",
             kSecret});
  }

 private:
  test::S3rver server_;
  test::SigV4Front front_;
};

TEST(S3TransferCommands, S3CompatibleWithBucketMadeOnTheFirstUpload) {
  S3Server server;
  Env env;
  server.add(env, "s3");
  test::TempDir work;
  test::write_file(work.path() / "first.txt", "first\n");
  auto r = run_program({"s3", "up", "s3", (work.path() / "first.txt").string()},
                       {{"ZORVA_CONFIG_ROOT", env.root().string()}, {"HOME", env.root().string()},
                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zx_bus"}},
                       std::string(" yes\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Created bucket 'zx-s3'. Retrying upload…\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "Uploaded " + (work.path() / "first.txt").string() + " -> team/first.txt\n");
  EXPECT_EQ(env.out({"delete", "s3", "team/first.txt"}), "Deleted team/first.txt\n");
  round_trips(env, "s3");
}

TEST(S3TransferCommands, S3CompatibleObjectsWhoseNamesMeetAreEachSaved) {
  S3Server server;
  Env env;
  server.add(env, "s3");
  env.out({"create-bucket", "s3"});
  setenv("ZORVA_CONFIG_ROOT", env.root().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zx_bus", 1);
  auto list = s3::load_s3_profiles();
  ASSERT_TRUE(list && !list->empty());
  auto b = s3::connect_backend(list->front(), S3Server::kSecret);
  ASSERT_TRUE(b) << b.error().text;
  rt::Runtime rt(2);
  // s3rver lists "end.txt " before "end.txt": which one keeps the name
  // follows the listing.
  names_that_meet(env, "s3", false, [&](const std::string& key, const std::string& bytes) {
    auto put = rt.block_on(b->store->put(key, bytes));
    ASSERT_TRUE(put) << key << ": " << put.error().text;
  });
}

// Parts and ranges leave from both addresses, the table shows it, and the
// file arrives whole.
TEST(S3TransferCommands, BondedOverTwoLoopbackAddresses) {
  S3Server server;
  Env env;
  server.add(env, "s3");
  env.out({"create-bucket", "s3"});
  test::TempDir work;
  const fs::path big = work.path() / "big.bin";
  test::write_file(big, test::random_bytes(kBig + 5, 44));
  const std::vector<std::string> lanes{"--interface", "127.0.0.2", "--interface", "127.0.0.3"};
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), lanes.begin(), lanes.end());
    return a;
  };
  // Parts of 16, 16 and 8 MiB: 1 and 3 from the first address, 2 from the second.
  auto up = env.ok(with({"up", "s3", big.string()}));
  EXPECT_EQ(up.out, "Uploaded " + big.string() + " -> team/big.bin\n");
  EXPECT_NE(up.err.find("Per-interface:\n  127.0.0.2           24.0 MB  ("), std::string::npos) << up.err;
  EXPECT_NE(up.err.find("\n  127.0.0.3           16.0 MB  ("), std::string::npos) << up.err;
  // No journal stays after a completed upload.
  EXPECT_TRUE(fs::is_empty(env.root() / "s3_multipart"));
  const fs::path target = work.path() / "back.bin";
  test::write_file(target, "older file");
  auto down = env.ok(with({"down", "s3", "team/big.bin", target.string()}));
  EXPECT_EQ(down.out, "Saved team/big.bin -> " + target.string() + "\n");
  EXPECT_NE(down.err.find("Per-interface:\n  127.0.0.2           24.0 MB  ("), std::string::npos) << down.err;
  EXPECT_NE(down.err.find("\n  127.0.0.3           16.0 MB  ("), std::string::npos) << down.err;
  EXPECT_TRUE(test::read_file(target) == test::read_file(big));
  // A key that is not there fails before anything local changes.
  auto missing = env.run(with({"down", "s3", "team/none.bin", target.string()}));
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("zorva: error: head team/none.bin: 404 Not Found\n"), std::string::npos) << missing.err;
  EXPECT_TRUE(test::read_file(target) == test::read_file(big));
}

// `zorva s3 down` of x/dup.bin (16 MiB, the store's port held to 40 Mbit/s)
// and, while it runs, of y/dup.bin (1 MiB, other bytes) into one folder,
// nothing at that name when either began: the second ends first and takes
// the name; the first finds it there, keeps it, saves its own as
// "dup (1).bin" and says so; a file the user made meanwhile at the
// numbered name is kept too. On an ext4 folder and on a FUSE (bindfs) one.
TEST(S3TransferCommands, TwoDownloadsWhoseNamesMeetKeepEachOthersFiles) {
  if (!test::enter_private_network()) GTEST_SKIP() << "needs root (a network namespace)";
  S3Server server;
  Env env;
  server.add(env, "s3");
  env.out({"create-bucket", "s3"});
  test::TempDir work;
  const std::string x = test::random_bytes(16u << 20, 51), y = test::random_bytes(1u << 20, 52);
  for (const auto& [folder, bytes] : {std::pair{"x", &x}, std::pair{"y", &y}}) {
    fs::create_directories(work.path() / folder);
    test::write_file(work.path() / folder / "dup.bin", *bytes);
    env.out({"up", "s3", (work.path() / folder / "dup.bin").string(), folder});
  }
  test::SlowPort slow(server.store_port(), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  test::FuseFolder fuse;
  for (const bool on_fuse : {false, true}) {
    SCOPED_TRACE(on_fuse ? "bindfs" : "ext4");
    if (on_fuse && !fuse.ready()) {
      std::cerr << "no FUSE run: " << fuse.why_not() << "\n";
      continue;
    }
    const fs::path out = (on_fuse ? fuse.path() : work.path()) / "out";
    fs::create_directories(out);
    // Waits until a download's partial stands in `out`.
    const auto partial_stands = [&] {
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
           std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        for (const auto& e : fs::directory_iterator(out))
          if (e.path().filename().string().rfind(".dup.bin.zorva-part-", 0) == 0) return true;
      return false;
    };
    auto first = std::async(std::launch::async, [&] { return env.run({"down", "s3", "team/x/dup.bin", out.string() + "/"}); });
    ASSERT_TRUE(partial_stands());
    auto second = env.run({"down", "s3", "team/y/dup.bin", out.string() + "/"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "Saved team/y/dup.bin -> " + (out / "dup.bin").string() + "\n");
    EXPECT_EQ(second.err.find("note:"), std::string::npos) << second.err;
    const ProgramRun a = first.get();
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, "Saved team/x/dup.bin -> " + (out / "dup (1).bin").string() + "\n");
    EXPECT_NE(a.err.find("note: dup.bin appeared in " + out.string() +
                         " while it downloaded and was kept; saved as dup (1).bin\n"),
              std::string::npos)
        << a.err;
    EXPECT_TRUE(test::read_file(out / "dup.bin") == y);
    EXPECT_TRUE(test::read_file(out / "dup (1).bin") == x);
    // The user's file made at the name while a download runs is kept.
    const fs::path again = out / "again";
    fs::create_directories(again);
    first = std::async(std::launch::async, [&] { return env.run({"down", "s3", "team/x/dup.bin", again.string() + "/"}); });
    const auto partial_in_again = [&] {
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
           std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        for (const auto& e : fs::directory_iterator(again))
          if (e.path().filename().string().rfind(".dup.bin.zorva-part-", 0) == 0) return true;
      return false;
    };
    ASSERT_TRUE(partial_in_again());
    test::write_file(again / "dup.bin", "the user's");
    const ProgramRun b = first.get();
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, "Saved team/x/dup.bin -> " + (again / "dup (1).bin").string() + "\n");
    EXPECT_EQ(test::read_file(again / "dup.bin"), "the user's");
    EXPECT_TRUE(test::read_file(again / "dup (1).bin") == x);
    // What stood at the name when a download began is written over, as
    // before: the file a user asks to download onto.
    const ProgramRun c = env.run({"down", "s3", "team/y/dup.bin", (again / "dup.bin").string()});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "Saved team/y/dup.bin -> " + (again / "dup.bin").string() + "\n");
    EXPECT_TRUE(test::read_file(again / "dup.bin") == y);
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(out)) names.push_back(fs::relative(e.path(), out).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"again", "again/dup (1).bin", "again/dup.bin", "dup (1).bin", "dup.bin"}));
  }
}

// The sender mirrors its file to the integration and advertises the
// presigned URL; the receiver pulls every chunk from it (the SigV4 front
// checks the URL's signature) and saves the file whole.
TEST(S3TransferCommands, SendMirrorsToS3AndTheReceiverPullsTheWebSeed) {
  S3Server server;
  Env sender_root;
  server.add(sender_root, "mirror");
  sender_root.out({"create-bucket", "mirror"});
  testing::SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  test::TempDir src, out;
  const fs::path file = src.path() / "clip.bin";
  const std::string bytes = test::random_bytes(9'000'000, 45);
  test::write_file(file, bytes);
  testing::E2eRun run(hub, "zx-mirror-code-twenty-six-or-more", {{"ZORVA_ADVERTISE_IP", "127.0.0.1"}});
  testing::Launch send_launch;
  send_launch.config_root = sender_root.root();
  send_launch.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zx_bus"}};
  auto& sender = run.start_sender({file}, {"--mirror-s3", "mirror", "--transport", "https"}, send_launch);
  testing::Launch recv_launch;
  recv_launch.env = {{"ZORVA_WEBSEED_ALLOW_LOCAL", "1"}};
  auto& receiver = run.start_receiver(out.path(), {"--transport", "https"}, recv_launch);
  auto ended = testing::finish_pair(sender, receiver, std::chrono::seconds(120));
  testing::expect_clean(ended.sender.output);
  testing::expect_clean(ended.receiver.output);
  ASSERT_EQ(ended.sender.status, std::optional<int>(0)) << ended.sender.output;
  ASSERT_EQ(ended.receiver.status, std::optional<int>(0)) << ended.receiver.output;
  EXPECT_NE(ended.sender.output.find("mirroring 1 file(s) to S3 'mirror'…\n"), std::string::npos)
      << ended.sender.output;
  EXPECT_NE(ended.sender.output.find("advertising 1 web-seed mirror(s)\n"), std::string::npos) << ended.sender.output;
  EXPECT_NE(ended.receiver.output.find("[receiver] web-seed: pulled 3/3 chunk(s) of clip.bin\n"), std::string::npos)
      << ended.receiver.output;
  EXPECT_TRUE(test::read_file(out.path() / "clip.bin") == bytes);
  // The mirrored object is in the bucket under the integration's prefix.
  EXPECT_NE(sender_root.out({"list", "mirror"}).find("clip.bin"), std::string::npos);
}

}  // namespace
}  // namespace zorva::cli
