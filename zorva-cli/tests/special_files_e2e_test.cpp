// Named pipes, sockets, device files and links at either end of a transfer.
//
// At the receiver, one stands where a file of the folder would go: at the
// file's own name (a large file is first looked for there as a local copy to
// seed from), at its partial file's, its journal's or its journal draft's
// name, in a destination whose folders are named with words of transport
// failures. Over either transport nothing of the kind is ever opened or
// followed: each file arrives whole under the next numbered name, both
// programs end, and every special entry is left as it was. At the sender,
// one named on the command line is refused by name, as the folder walk names
// one it leaves out.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace zorva::cli::testing {
namespace {

constexpr std::size_t kNpos = std::string::npos;

enum class Entry { Pipe, Socket, Device, Link };

// One file of the folder and what stands at the receiver where a name of it
// would go.
struct Planted {
  const char* file;    // below box/
  std::size_t size;    // of the file sent
  const char* suffix;  // appended to the file's destination name ("" for the name itself)
  Entry entry;
};

const std::vector<Planted>& planted() {
  static const std::vector<Planted> rows = {
      {"at_name.bin", 9u << 20, "", Entry::Pipe},
      {"at_partial.bin", 9u << 20, ".zorva", Entry::Pipe},
      {"at_journal.bin", 9u << 20, ".zorva-resume", Entry::Pipe},
      {"at_draft.bin", 9u << 20, ".zorva-resume.tmp", Entry::Pipe},
      {"small_partial.txt", 3000, ".zorva", Entry::Pipe},
      {"socket.bin", 9u << 20, "", Entry::Socket},
      {"device.bin", 9u << 20, ".zorva", Entry::Device},
      {"link_partial.bin", 9u << 20, ".zorva", Entry::Link},
      {"link_journal.bin", 9u << 20, ".zorva-resume", Entry::Link},
  };
  return rows;
}

// The numbered name a file gets when its own cannot be used.
std::string numbered(const std::string& file) {
  const auto dot = file.rfind('.');
  return file.substr(0, dot) + " (1)" + file.substr(dot);
}

// A socket bound at `path`, closed with the object (its name stays).
struct BoundSocket {
  explicit BoundSocket(const fs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (fd < 0 || p.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~BoundSocket() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  bool ok = false;
};

// Makes `entry` at `path` (a link leads to `kept`); false when this machine
// does not let the test make it (a device needs root).
bool make_entry(const fs::path& path, Entry entry, std::vector<std::unique_ptr<BoundSocket>>& sockets,
                const fs::path& kept = {}) {
  switch (entry) {
    case Entry::Pipe: return ::mkfifo(path.c_str(), 0600) == 0;
    case Entry::Socket:
      sockets.push_back(std::make_unique<BoundSocket>(path));
      return sockets.back()->ok;
    case Entry::Device:
      return ::geteuid() == 0 && ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    case Entry::Link: return ::symlink(kept.c_str(), path.c_str()) == 0;
  }
  return false;
}

struct Transport {
  const char* name;
  bool quic;
};

void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

class SpecialFilesE2e : public LoopbackE2e<Transport> {
 protected:
  TempDir src_, out_;
};

TEST_P(SpecialFilesE2e, NoneIsOpenedAtTheDestinationAndEveryFileArrivesBesideIt) {
  const fs::path tree = src_.path() / "box";
  fs::create_directories(tree);
  std::uint64_t seed = 1;
  for (const auto& p : planted()) zorva::test::write_file(tree / p.file, zorva::test::random_bytes(p.size, seed++));
  zorva::test::write_file(tree / "plain.txt", "nothing stands in its way\n");
  // Folders named with words a failure of a transport holds.
  const fs::path out = out_.path() / "Quick notes" / "geoffrey";
  const fs::path dest = out / "box";
  fs::create_directories(dest);
  const fs::path kept = out_.path() / "kept.txt";
  zorva::test::write_file(kept, "a file of this machine's, reached through a link\n");
  std::vector<std::unique_ptr<BoundSocket>> sockets;
  struct Made {
    const Planted* row;
    fs::path at;
    ino_t ino;
  };
  std::vector<Made> made;
  for (const auto& p : planted()) {
    const fs::path at = dest / (std::string(p.file) + p.suffix);
    if (!make_entry(at, p.entry, sockets, kept)) {
      // Not made here (a device without root): the file then simply arrives.
      fs::remove(tree / p.file);
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0) << at;
    made.push_back({&p, at, st.st_ino});
  }
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("e2e-special-dest-0123456789-") + GetParam().name, env_);
  auto& sender = run.start_sender({tree}, flags());
  auto& receiver = run.start_receiver(out, flags());
  const auto e = finish_pair(sender, receiver, 40s);
  expect_clean(e.sender.output);
  expect_clean(e.receiver.output);
  EXPECT_EQ(e.sender.status, std::optional<int>(0)) << "sender:\n" << e.sender.output << "\nreceiver:\n" << e.receiver.output;
  EXPECT_EQ(e.receiver.status, std::optional<int>(0)) << "receiver:\n" << e.receiver.output;
  EXPECT_EQ(zorva::test::read_file(dest / "plain.txt"), "nothing stands in its way\n");
  for (const auto& m : made) {
    SCOPED_TRACE(m.at.string());
    // Received whole beside it, under the next numbered name.
    EXPECT_EQ(zorva::test::read_file(dest / numbered(m.row->file)), zorva::test::read_file(tree / m.row->file));
    // Left as it was: the same entry, of the same kind, and nothing taken
    // for the file's partial or journal beside its own name.
    struct stat st {};
    ASSERT_EQ(::lstat(m.at.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, m.ino);
    switch (m.row->entry) {
      case Entry::Pipe: EXPECT_TRUE(S_ISFIFO(st.st_mode)); break;
      case Entry::Socket: EXPECT_TRUE(S_ISSOCK(st.st_mode)); break;
      case Entry::Device: EXPECT_TRUE(S_ISCHR(st.st_mode)); break;
      case Entry::Link: EXPECT_EQ(fs::read_symlink(m.at), kept); break;
    }
    for (const char* side : {".zorva", ".zorva-resume", ".zorva-resume.tmp"}) {
      const fs::path beside = dest / (std::string(m.row->file) + side);
      if (beside != m.at) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(beside))) << beside;
      }
    }
  }
  EXPECT_EQ(zorva::test::read_file(kept), "a file of this machine's, reached through a link\n");
  EXPECT_EQ(e.receiver.output.find("Invalid argument"), kNpos) << e.receiver.output;
  EXPECT_EQ(e.receiver.output.find("reconnecting (attempt"), kNpos) << e.receiver.output;
}

INSTANTIATE_TEST_SUITE_P(Transports, SpecialFilesE2e,
                         ::testing::Values(Transport{"https", false}, Transport{"quic", true}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

// A named pipe, a socket or a device named on the command line is refused
// at once, with the words the folder walk uses for one it leaves out, and
// never opened (a pipe's open would wait for a writer for good).
TEST(SpecialFilesSendE2e, OneNamedOnTheCommandLineIsRefusedByName) {
  TempDir dir;
  std::vector<std::unique_ptr<BoundSocket>> sockets;
  struct Row {
    const char* name;
    Entry entry;
    const char* kind;
  };
  const std::vector<Row> rows = {{"some.fifo", Entry::Pipe, "named pipe"},
                                 {"some.sock", Entry::Socket, "socket"},
                                 {"some.dev", Entry::Device, "device file"}};
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path at = dir.path() / r.name;
    if (!make_entry(at, r.entry, sockets)) continue;  // a device without root
    for (const bool through_link : {false, true}) {
      fs::path named = at;
      if (through_link) {
        named = dir.path() / (std::string("link-to-") + r.name);
        fs::create_symlink(at, named);
      }
      E2eRun run(hub, std::string("e2e-special-send-0123456789-") + r.name + (through_link ? "-link" : ""));
      auto& sender = run.start_sender({named}, {"--transport", "https"});
      const auto ended = finish(sender, 60s);
      expect_clean(ended.output);
      EXPECT_EQ(ended.status, std::optional<int>(1)) << ended.output;
      EXPECT_NE(ended.output.find("zorva: error: " + named.string() + " (" + r.kind +
                                  "): only files and folders can be sent\n"),
                kNpos)
          << ended.output;
      EXPECT_EQ(ended.output.find("Operation not supported"), kNpos) << ended.output;
    }
  }
}

}  // namespace
}  // namespace zorva::cli::testing
