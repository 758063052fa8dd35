// A file of the offer changes at the sender in the middle of a folder,
// before its turn: it is removed, or written again in place with other bytes
// of the same size. Over either transport both programs soon name the file
// as changed, deliver the rest of the folder byte for byte, and end saying
// that the source changed; nothing of the changed file is left at the
// receiver. The same holds for a file written while it is being sent, and
// for one removed while its last chunk stalls on a subflow of the bond.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace zorva::cli::testing {
namespace {

constexpr std::size_t kNpos = std::string::npos;
// The line of a sender that closed its link because a file changed there.
const std::string kClosedHere =
    "[send] this side closed the link (attempt 1): a file changed here while it was sent, and the receiver dials "
    "again for the rest\n";

// A larger file goes first, then many small ones: while the first one is
// sent, the small ones after it are announced ahead of their turn (their
// hellos wait at the receiver), the changed one among them too late to be
// read yet when it changes.
constexpr int kSmallFiles = 80;
const char* const kChanged = "s60.bin";

std::string small_name(int i) { return fmt::format("s{:02}.bin", i); }

// The first file is of two chunks, so that a partial file stands for it
// while it arrives.
fs::path make_folder(const fs::path& root) {
  const fs::path tree = root / "mix";
  zorva::test::write_file(tree / "a.bin", zorva::test::random_bytes(5'000'000, 1));
  for (int i = 0; i < kSmallFiles; ++i)
    zorva::test::write_file(tree / small_name(i),
                            zorva::test::random_bytes(2000 + (i == 60 ? 0 : 10 * i), static_cast<std::uint64_t>(10 + i)));
  return tree;
}

// Other bytes of the same length, written over the file's own (no new
// file, no truncation).
void rewrite_in_place(const fs::path& p) {
  const std::string bytes = zorva::test::random_bytes(fs::file_size(p), 99);
  const int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Both programs ended (with status 1, no sanitizer report) saying that the
// source changed and the one file `name` was not delivered.
void expect_ended_without(const PairEnded& e, const std::string& name) {
  expect_clean(e.sender.output);
  expect_clean(e.receiver.output);
  EXPECT_EQ(e.sender.status, std::optional<int>(1)) << "sender:\n" << e.sender.output;
  EXPECT_EQ(e.receiver.status, std::optional<int>(1)) << "receiver:\n" << e.receiver.output;
  const std::string ended =
      "zorva: error: incomplete transfer: the source changed during the transfer \xe2\x80\x94 1 file(s) not "
      "delivered: " + name + "\n";
  EXPECT_NE(e.sender.output.find(ended), kNpos) << e.sender.output;
  EXPECT_NE(e.receiver.output.find(ended), kNpos) << e.receiver.output;
}

enum class Change { Removed, Rewritten };

struct ChangeCase {
  const char* name;
  bool quic = false;
  Change change = Change::Removed;
  bool relay = false;  // through the hub's TCP relay
  bool ahead = true;   // files ahead (the default) or ZORVA_PIPELINE=0
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class SourceChangeE2e : public ::testing::TestWithParam<ChangeCase> {
 protected:
  void SetUp() override {
    env_["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
    if (!GetParam().ahead) env_["ZORVA_PIPELINE"] = "0";
    if (GetParam().quic) {
      if (!zorva::test::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
      coturn_.emplace();
      env_["ZORVA_STUN_URL"] = coturn_->stun_url();
    }
  }
  std::vector<std::string> flags() const {
    if (GetParam().quic) return {"--transport", "quic", "--no-relay-fallback"};
    if (GetParam().relay) return {"--transport", "https", "--relay"};
    return {"--transport", "https"};
  }
  std::optional<zorva::test::Coturn> coturn_;
  std::map<std::string, std::string> env_;
  TempDir src_, out_;
};

TEST_P(SourceChangeE2e, BothNameTheFileSoonAndDeliverTheRest) {
  const auto& c = GetParam();
  const fs::path tree = make_folder(src_.path());
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("e2e-source-change-0123456789-") + c.name, env_);
  auto paced = flags();
  paced.insert(paced.end(), {"--bandwidth", "8"});
  auto& sender = run.start_sender({tree}, paced);
  auto& receiver = run.start_receiver(out_.path(), flags());
  // The first file is arriving.
  ASSERT_TRUE(wait_for_file(receiver, out_.path() / "mix" / "a.bin.zorva", 40s))
      << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
  ASSERT_FALSE(fs::exists(out_.path() / "mix" / "a.bin"));
  const fs::path changed = tree / kChanged;
  if (c.change == Change::Removed)
    fs::remove(changed);
  else
    rewrite_in_place(changed);
  const auto at = std::chrono::steady_clock::now();
  const auto e = finish_pair(sender, receiver, 60s);
  const auto took = std::chrono::steady_clock::now() - at;
  expect_ended_without(e, "mix/s60.bin");
  // Well within the chunk time-out (90 s) a receiver left waiting would take.
  EXPECT_LT(took, 30s) << "receiver:\n" << e.receiver.output << "\nsender:\n" << e.sender.output;
  if (c.change == Change::Removed) {
    EXPECT_NE(e.sender.output.find("[send] mix/s60.bin is gone since the transfer started: the receiver does not get "
                                   "it\n"),
              kNpos)
        << e.sender.output;
    EXPECT_NE(e.receiver.output.find("[receiver] mix/s60.bin is no longer offered by the sender: it is not received\n"),
              kNpos)
        << e.receiver.output;
  } else {
    EXPECT_NE(e.sender.output.find("[send] mix/s60.bin changed since the transfer started (its content changed): "
                                   "the receiver gets it as it is now only if it asks for it again\n"),
              kNpos)
        << e.sender.output;
    EXPECT_NE(e.receiver.output.find("[receiver] mix/s60.bin changed at the sender since the transfer started (its "
                                     "content changed): it is not received\n"),
              kNpos)
        << e.receiver.output;
  }
  EXPECT_EQ(e.receiver.output.find("root hash mismatch"), kNpos) << e.receiver.output;
  // The rest arrived whole; nothing is left of the changed file.
  const fs::path got = out_.path() / "mix";
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(got / "a.bin"), zorva::test::read_file(tree / "a.bin")),
            "");
  for (int i = 0; i < kSmallFiles; ++i)
    if (small_name(i) != kChanged)
      EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(got / small_name(i)),
                                          zorva::test::read_file(tree / small_name(i))),
                "")
          << i;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(got))
    if (entry.path().filename().string().rfind(kChanged, 0) == 0) left.push_back(entry.path().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

// The file being sent is written in place (4 KiB inside it, its size kept)
// once part of it has arrived: the sender notices before a chunk with the
// new bytes leaves it, and the file is named on both sides as one changed
// at the sender instead of ending the transfer with a chunk's hash mismatch.
class OpenSourceChangeE2e : public SourceChangeE2e {};

TEST_P(OpenSourceChangeE2e, AFileWrittenWhileItIsSentIsNamedAndTheRestArrives) {
  const auto& c = GetParam();
  const fs::path tree = src_.path() / "mix";
  constexpr std::size_t kBig = 40u << 20;  // 10 chunks, some 4 s at 80 Mbit/s
  zorva::test::write_file(tree / "big.bin", zorva::test::random_bytes(kBig, 7));
  for (int i = 0; i < 6; ++i)
    zorva::test::write_file(tree / small_name(i), zorva::test::random_bytes(3000 + 10 * i, static_cast<std::uint64_t>(20 + i)));
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("e2e-open-source-change-0123456789-") + c.name, env_);
  auto paced = flags();
  paced.insert(paced.end(), {"--bandwidth", "80"});
  auto& sender = run.start_sender({tree}, paced);
  auto& receiver = run.start_receiver(out_.path(), flags());
  // A chunk or two of it is in (the partial file holds data), most is not.
  const fs::path partial = out_.path() / "mix" / "big.bin.zorva";
  ASSERT_TRUE(wait_for_partial_bytes(receiver, sender, partial, 4u << 20, 60s))
      << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
  ASSERT_FALSE(fs::exists(out_.path() / "mix" / "big.bin"));
  {
    const std::string bytes = zorva::test::random_bytes(4096, 99);
    const int fd = ::open((tree / "big.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(kBig - (6u << 20))),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  const auto e = finish_pair(sender, receiver, 90s);
  expect_ended_without(e, "mix/big.bin");
  // The first thing the sender says of it names the change, before the
  // link's end and the dial for the rest.
  const auto named = e.sender.output.find("[send] mix/big.bin changed since the transfer started (its content "
                                          "changed): the receiver gets it as it is now only if it asks for it "
                                          "again\n");
  EXPECT_NE(named, kNpos) << e.sender.output;
  // The sender closed the link itself, and says so: nothing was lost.
  EXPECT_NE(e.sender.output.find(kClosedHere, named), kNpos) << e.sender.output;
  EXPECT_EQ(e.sender.output.find("connection lost"), kNpos) << e.sender.output;
  EXPECT_EQ(e.sender.output.find("retrying in"), kNpos) << e.sender.output;
  EXPECT_EQ(e.sender.output.find("reconnecting"), e.sender.output.find("reconnecting", named)) << e.sender.output;
  EXPECT_EQ(e.sender.output.find("all bonded subflows dropped"), kNpos) << e.sender.output;
  EXPECT_NE(e.receiver.output.find("[receiver] mix/big.bin changed at the sender since the transfer started (its "
                                   "content changed): it is not received\n"),
            kNpos)
      << e.receiver.output;
  for (const auto* out : {&e.sender.output, &e.receiver.output}) EXPECT_EQ(out->find("hash mismatch"), kNpos) << *out;
  const fs::path got = out_.path() / "mix";
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(got / small_name(i)),
                                        zorva::test::read_file(tree / small_name(i))),
              "")
        << i;
  for (const char* left : {"big.bin", "big.bin.zorva", "big.bin.zorva-resume"}) EXPECT_FALSE(fs::exists(got / left)) << left;
}

// The last chunk of a file stalls on one subflow of the bond (the sender's
// test seam holds its record there until every other chunk is in and a
// copy of it is begun on another subflow), and the file is removed
// meanwhile: neither that copy nor the stalled record can be read. Both
// programs name the file, the rest of the folder arrives, and the run ends
// saying the source changed within seconds of the stall; never a transfer
// that waits on with every lane idle for a copy that is not on its way.
class StalledSourceGoneE2e : public SourceChangeE2e {};

TEST_P(StalledSourceGoneE2e, AFileGoneWhileItsLastChunkStallsIsNamedAndTheRestArrives) {
  const auto& c = GetParam();
  const fs::path tree = src_.path() / "mix";
  zorva::test::write_file(tree / "big.bin", zorva::test::random_bytes((20u << 20) - 100, 8));  // 5 chunks
  for (int i = 0; i < 4; ++i)
    zorva::test::write_file(tree / small_name(i), zorva::test::random_bytes(3000 + 10 * i, static_cast<std::uint64_t>(30 + i)));
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("e2e-stalled-source-gone-0123456789-") + c.name, env_);
  Launch stalled;
  stalled.env["ZORVA_TEST_STALL_LAST_CHUNK"] = "1";
  auto& sender = run.start_sender({tree}, flags(), stalled);
  auto& receiver = run.start_receiver(out_.path(), flags());
  ASSERT_TRUE(sender.wait_for_line("[test] the last chunk (4) stalls on subflow ", 60s))
      << "sender:\n" << sender.output() << "\nreceiver:\n" << receiver.output();
  fs::remove(tree / "big.bin");
  const auto at = std::chrono::steady_clock::now();
  const auto e = finish_pair(sender, receiver, 45s);
  const auto took = std::chrono::steady_clock::now() - at;
  expect_ended_without(e, "mix/big.bin");
  // The stall is seen after 3 s without an acknowledgement.
  EXPECT_LT(took, 30s) << "receiver:\n" << e.receiver.output << "\nsender:\n" << e.sender.output;
  EXPECT_NE(e.sender.output.find("[send] mix/big.bin is gone since the transfer started: the receiver does not get it\n"),
            kNpos)
      << e.sender.output;
  EXPECT_NE(e.receiver.output.find("[receiver] mix/big.bin is no longer offered by the sender: it is not received\n"),
            kNpos)
      << e.receiver.output;
  const fs::path got = out_.path() / "mix";
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(fs::exists(got / small_name(i)) &&
                zorva::test::read_file(got / small_name(i)) == zorva::test::read_file(tree / small_name(i)))
        << i;
  for (const char* left : {"big.bin", "big.bin.zorva", "big.bin.zorva-resume"}) EXPECT_FALSE(fs::exists(got / left)) << left;
}

// The file being sent goes at the sender (removed, moved away, a folder put
// in its place) or is written anew once its first chunk has arrived, while
// the rest of it waits behind the bandwidth limit: the sender sees it within
// about a second and closes the link saying why (its line says so, in no
// words of a lost link), and the receiver names the file within 5 s of the
// change, over either transport. The rest arrives
// whole, both end saying how many did not, nothing of the file is left.
enum class GoneAction { Rm, Mv, Folder, Change };
struct GoneCase {
  const char* name;
  bool quic;
  GoneAction action;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class GoneWhileSentE2e : public LoopbackE2e<GoneCase> {};

TEST_P(GoneWhileSentE2e, TheReceiverNamesItWithinSecondsAndTheRestArrives) {
  const auto& c = GetParam();
  const auto flags = this->flags();
  TempDir src, out;
  const fs::path set = src.path() / "set";
  // 40 Mbit/s: g1.bin (eight chunks) takes some seven seconds, so that a
  // sender that noticed the change only at the file's end would be late.
  zorva::test::write_file(set / "g1.bin", zorva::test::random_bytes(32u << 20, 51));
  zorva::test::write_file(set / "g2.bin", zorva::test::random_bytes(3'000'000, 52));
  zorva::test::write_file(set / "g3.txt", zorva::test::random_bytes(2000, 53));
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("e2e-gone-while-sent-0123456789-") + c.name, env_);
  auto paced = flags;
  paced.insert(paced.end(), {"--bandwidth", "40"});
  auto& sender = run.start_sender({set}, paced);
  auto& receiver = run.start_receiver(out.path(), flags);
  // Its first chunk is in, the rest is not.
  const fs::path partial = out.path() / "set" / "g1.bin.zorva";
  ASSERT_TRUE(wait_for_partial_bytes(receiver, sender, partial, 4u << 20, 60s))
      << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
  const fs::path g1 = set / "g1.bin";
  switch (c.action) {
    case GoneAction::Rm: fs::remove(g1); break;
    case GoneAction::Mv: fs::rename(g1, src.path() / "moved.bin"); break;
    case GoneAction::Folder:
      fs::remove(g1);
      fs::create_directory(g1);
      break;
    case GoneAction::Change: rewrite_in_place(g1); break;
  }
  const auto at = std::chrono::steady_clock::now();
  const bool gone = c.action != GoneAction::Change;
  const std::string named =
      gone ? "[receiver] set/g1.bin is no longer offered by the sender: it is not received"
           : "[receiver] set/g1.bin changed at the sender since the transfer started (its content changed): it is "
             "not received";
  EXPECT_TRUE(receiver.wait_for_line(named, 30s)) << "receiver:\n" << receiver.output() << "\nsender:\n"
                                                  << sender.output();
  const auto took = std::chrono::steady_clock::now() - at;
  EXPECT_LT(took, 5s) << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
  const auto e = finish_pair(sender, receiver, 60s);
  expect_ended_without(e, "set/g1.bin");
  EXPECT_NE(e.sender.output.find(gone ? "[send] set/g1.bin is gone since the transfer started: the receiver does not "
                                        "get it\n"
                                      : "[send] set/g1.bin changed since the transfer started (its content changed): "
                                        "the receiver gets it as it is now only if it asks for it again\n"),
            kNpos)
      << e.sender.output;
  // The sender closed the link on purpose and said why: its own line says
  // so, and the receiver's names that reason, not a lost link or the
  // closing frame as an error.
  EXPECT_NE(e.sender.output.find(kClosedHere), kNpos) << e.sender.output;
  EXPECT_EQ(e.sender.output.find("connection lost"), kNpos) << e.sender.output;
  EXPECT_EQ(e.sender.output.find("retrying in"), kNpos) << e.sender.output;
  EXPECT_NE(e.receiver.output.find("connection lost (attempt 1): the sender closed the link: a file changed at the "
                                   "sender while it was sent \xe2\x80\x94 dialling again for the rest\n"),
            kNpos)
      << e.receiver.output;
  EXPECT_EQ(e.receiver.output.find("link closed"), kNpos) << e.receiver.output;
  EXPECT_EQ(e.receiver.output.find("peer error: closed"), kNpos) << e.receiver.output;
  for (const char* name : {"g2.bin", "g3.txt"})
    EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(out.path() / "set" / name),
                                        zorva::test::read_file(set / name)),
              "")
        << name;
  // (A folder put in its place is offered as the empty folder it is.)
  EXPECT_FALSE(fs::is_regular_file(out.path() / "set" / "g1.bin"));
  for (const char* left : {"g1.bin.zorva", "g1.bin.zorva-resume"})
    EXPECT_FALSE(fs::exists(out.path() / "set" / left)) << left;
}

// The last file of an offer goes at an HTTPS host while its chunks wait
// behind the bandwidth limit, taken by lanes but not sent: the host closes
// the link itself and says why, never that every byte had been sent when
// the connection was lost (nor does it wait for the receiver as if it
// might hold the file).
TEST(LastFileGoneE2e, TheHostSaysItClosedTheLinkNotThatEveryByteWasSent) {
  TempDir src, out;
  const fs::path set = src.path() / "set";
  // Three chunks at 8 Mbit/s: four seconds each, while the lanes hold the
  // last two.
  zorva::test::write_file(set / "only.bin", zorva::test::random_bytes(12u << 20, 71));
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, "e2e-last-file-gone-0123456789", {{"ZORVA_ADVERTISE_IP", "127.0.0.1"}});
  const std::vector<std::string> https{"--transport", "https"};
  auto paced = https;
  paced.insert(paced.end(), {"--bandwidth", "8"});
  auto& sender = run.start_sender({set}, paced);
  auto& receiver = run.start_receiver(out.path(), https);
  const fs::path partial = out.path() / "set" / "only.bin.zorva";
  ASSERT_TRUE(wait_for_partial_bytes(receiver, sender, partial, 4u << 20, 60s))
      << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
  fs::remove(set / "only.bin");
  const auto e = finish_pair(sender, receiver, 90s);
  expect_ended_without(e, "set/only.bin");
  EXPECT_NE(e.sender.output.find("[send] set/only.bin is gone since the transfer started: the receiver does not get "
                                 "it\n"),
            kNpos)
      << e.sender.output;
  EXPECT_NE(e.sender.output.find(kClosedHere), kNpos) << e.sender.output;
  EXPECT_EQ(e.sender.output.find("every byte had been sent"), kNpos) << e.sender.output;
  EXPECT_EQ(e.sender.output.find("connection lost"), kNpos) << e.sender.output;
  EXPECT_FALSE(fs::exists(partial));
}

// The receiver's meter while a file goes at the sender, read through
// `zorva recv --json` (its lines in the order the program wrote them): once
// the host has closed the link, no progress event shows the file it was
// sending as still coming while the receiver dials again (its bytes would
// stand still and its ETA grow); a file removed long before its turn is
// never announced as started (no "file" event, no progress event names it),
// also the larger next file whose hello would go while the file before it
// is still sent. Both sides end saying the same of every file: the host's
// exit status and --json end event are the receiver's.
struct MeterCase {
  const char* name;
  bool quic;
  const char* target;  // in set/: g1.bin (being sent then) or g2.bin (next)
  GoneAction action;
};

void PrintTo(const MeterCase& c, std::ostream* os) { *os << c.name; }

class MeterWhenGoneE2e : public LoopbackE2e<MeterCase> {};

TEST_P(MeterWhenGoneE2e, NoGoneFileIsShownComingAndBothEndsAgree) {
  const auto& c = GetParam();
  auto flags = this->flags();
  flags.push_back("--json");
  TempDir src, out;
  const fs::path set = src.path() / "set";
  zorva::test::write_file(set / "g1.bin", zorva::test::random_bytes(32u << 20, 61));
  zorva::test::write_file(set / "g2.bin", zorva::test::random_bytes(6'000'000, 62));
  zorva::test::write_file(set / "g3.txt", zorva::test::random_bytes(2000, 63));
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("e2e-meter-when-gone-0123456789-") + c.name, env_);
  auto paced = flags;
  paced.insert(paced.end(), {"--bandwidth", "40"});
  auto& sender = run.start_sender({set}, paced);
  auto& receiver = run.start_receiver(out.path(), flags);
  // g1.bin's first chunk is in, the rest is not.
  const fs::path partial = out.path() / "set" / "g1.bin.zorva";
  ASSERT_TRUE(wait_for_partial_bytes(receiver, sender, partial, 4u << 20, 60s))
      << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
  const fs::path target = set / c.target;
  if (c.action == GoneAction::Rm)
    fs::remove(target);
  else
    rewrite_in_place(target);
  const auto e = finish_pair(sender, receiver, 90s);
  const std::string name = std::string("set/") + c.target;
  expect_ended_without(e, name);
  // The host's end event is the receiver's.
  const auto sent = error_event(e.sender.output), received = error_event(e.receiver.output);
  ASSERT_TRUE(sent && received) << "sender:\n" << e.sender.output << "\nreceiver:\n" << e.receiver.output;
  EXPECT_EQ(*sent, *received);
  EXPECT_EQ((*sent)["kind"], "IncompleteTransfer");
  EXPECT_EQ((*sent)["transient"], false);
  EXPECT_EQ((*sent)["message"], "incomplete transfer: the source changed during the transfer \xe2\x80\x94 1 file(s) not "
                                "delivered: " + name);
  // The receiver's lines in order: its events, and the line that says its
  // link was lost (the host closed it saying why).
  std::istringstream lines(e.receiver.output);
  bool lost = false, announced = false;
  std::vector<std::string> shown;  // events that show the file coming
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("connection lost (attempt ", 0) == 0 || line.rfind("reconnecting (attempt ", 0) == 0) lost = true;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    const std::string event = j.value("event", "");
    if (event == "file" && j.value("name", "") == name) announced = true;
    const bool names_it = (event == "file" && j.value("name", "") == name) ||
                          (event == "progress" && j.value("file", "") == name);
    if (names_it && (lost || c.target != std::string("g1.bin"))) shown.push_back(line);
  }
  EXPECT_TRUE(lost) << e.receiver.output;
  EXPECT_EQ(announced, c.target == std::string("g1.bin")) << e.receiver.output;
  EXPECT_EQ(shown, std::vector<std::string>{}) << e.receiver.output;
  // The rest arrived whole; nothing is left of the gone file.
  for (const char* other : {"g1.bin", "g2.bin", "g3.txt"})
    if (other != std::string(c.target))
      EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(out.path() / "set" / other),
                                          zorva::test::read_file(set / other)),
                "")
          << other;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out.path() / "set"))
    if (entry.path().filename().string().rfind(c.target, 0) == 0) left.push_back(entry.path().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Meter, MeterWhenGoneE2e,
                         ::testing::Values(MeterCase{"https_sent_file_rewritten", false, "g1.bin", GoneAction::Change},
                                           MeterCase{"quic_sent_file_removed", true, "g1.bin", GoneAction::Rm},
                                           MeterCase{"https_next_file_removed", false, "g2.bin", GoneAction::Rm},
                                           MeterCase{"quic_next_file_rewritten", true, "g2.bin", GoneAction::Change}),
                         [](const ::testing::TestParamInfo<MeterCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Timed, GoneWhileSentE2e,
                         ::testing::Values(GoneCase{"https_removed", false, GoneAction::Rm},
                                           GoneCase{"https_folder_in_its_place", false, GoneAction::Folder},
                                           GoneCase{"quic_moved_away", true, GoneAction::Mv},
                                           GoneCase{"quic_rewritten", true, GoneAction::Change}),
                         [](const ::testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Rescued, StalledSourceGoneE2e, ::testing::Values(ChangeCase{"quic", true, Change::Removed}),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(WhileSent, OpenSourceChangeE2e,
                         ::testing::Values(ChangeCase{"https", false, Change::Rewritten},
                                           ChangeCase{"quic", true, Change::Rewritten}),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Changes, SourceChangeE2e,
                         ::testing::Values(ChangeCase{"https_removed", false, Change::Removed},
                                           ChangeCase{"https_rewritten", false, Change::Rewritten},
                                           ChangeCase{"https_relay_removed", false, Change::Removed, true},
                                           ChangeCase{"https_relay_rewritten", false, Change::Rewritten, true},
                                           ChangeCase{"https_one_file_at_a_time_removed", false, Change::Removed,
                                                      false, false},
                                           ChangeCase{"quic_removed", true, Change::Removed},
                                           ChangeCase{"quic_rewritten", true, Change::Rewritten}),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::cli::testing
