// Receives into a folder on a FUSE file system (a bindfs folder, and exFAT
// through FUSE), on both transports: such a file system answers the
// receiver's ioctls through its daemon (which copies out as many bytes as
// the request names), makes no files of no name and renames without
// RENAME_NOREPLACE. Every file arrives whole and nothing is left beside it;
// a receiver killed mid-file and started again goes on with the file under
// the name it chose, and leaves nothing beside it either.
#include "e2e_support.hpp"

#include <zorva/test/case_folding_disk.hpp>
#include <zorva/test/fuse_folder.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace zorva::cli::testing {
namespace {

constexpr std::size_t kNpos = std::string::npos;

enum class Disk { Bindfs, Exfat };

struct FuseCase {
  const char* name;
  bool quic;
  Disk disk;
};

void PrintTo(const FuseCase& c, std::ostream* os) { *os << c.name; }

// A FUSE folder of the case's kind, or why the machine has none.
class FuseDisk {
 public:
  explicit FuseDisk(Disk d) {
    if (d == Disk::Bindfs)
      bind_ = std::make_unique<zorva::test::FuseFolder>();
    else
      exfat_ = std::make_unique<zorva::test::CaseFoldingDisk>(96u << 20);
  }
  bool ready() const { return bind_ ? bind_->ready() : exfat_->ready(); }
  std::string why_not() const { return bind_ ? bind_->why_not() : exfat_->why_not(); }
  fs::path path() const { return bind_ ? bind_->path() : exfat_->path(); }

 private:
  std::unique_ptr<zorva::test::FuseFolder> bind_;
  std::unique_ptr<zorva::test::CaseFoldingDisk> exfat_;
};

class FuseDestinationE2e : public LoopbackE2e<FuseCase> {
 protected:
  void SetUp() override {
    LoopbackE2e<FuseCase>::SetUp();
    if (IsSkipped()) return;
    disk_ = std::make_unique<FuseDisk>(GetParam().disk);
    if (!disk_->ready()) GTEST_SKIP() << disk_->why_not();
    ASSERT_TRUE(hub_.ok()) << hub_.error();
    out_ = disk_->path() / "d";
    tree_ = src_.path() / "set";
    zorva::test::write_file(tree_ / "big.bin", zorva::test::random_bytes(kBigFile, 61));
    zorva::test::write_file(tree_ / "small.txt", "the small one\n");
  }
  void TearDown() override {
    // Every program ends before the folder is let go.
    run_.reset();
    disk_.reset();
  }
  std::string code(const std::string& what) const {
    return std::string("e2e-fuse-destination-0123456789-") + what + "-" + GetParam().name;
  }
  E2eRun& run(const std::string& what) {
    run_ = std::make_unique<E2eRun>(hub_, code(what), env_);
    return *run_;
  }
  // What the destination must hold once the files arrived: each whole,
  // nothing beside them.
  std::map<std::string, std::string> want() const {
    auto sent = files_below(tree_);
    return {{"set/big.bin", sent["big.bin"]}, {"set/small.txt", sent["small.txt"]}};
  }

  // Three chunks: a file that needs a partial file and a journal.
  static constexpr std::size_t kBigFile = 12u << 20;
  SignalHub hub_;
  TempDir src_;
  std::unique_ptr<FuseDisk> disk_;
  std::unique_ptr<E2eRun> run_;
  fs::path out_, tree_;
};

TEST_P(FuseDestinationE2e, EveryFileArrivesWholeWithNothingBesideIt) {
  auto& r = run("whole");
  auto& sender = r.start_sender({tree_}, flags());
  auto& receiver = r.start_receiver(out_, flags());
  const auto e = finish_pair(sender, receiver, 120s);
  assert_both_ended_ok(e);
  EXPECT_EQ(files_below(out_), want()) << e.receiver.output;
}

TEST_P(FuseDestinationE2e, KilledMidFileAndStartedAgainItGoesOnUnderItsOwnName) {
  const auto& c = GetParam();
  // A receiver killed on UDP says nothing: the chunk time-out notices it.
  if (c.quic) env_["ZORVA_CHUNK_TIMEOUT_SECS"] = "5";
  auto& r = run("killed");
  {
    auto paced = flags();
    paced.insert(paced.end(), {"--bandwidth", "8"});
    auto& sender = r.start_sender({tree_}, paced);
    auto& receiver = r.start_receiver(out_, flags());
    ASSERT_TRUE(wait_for_held_chunk(receiver, out_ / "set" / "big.bin.zorva-resume", 90s))
        << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
    receiver.kill();
    expect_clean(finish(receiver, 20s).output);
    sender.kill();
  }
  ASSERT_TRUE(fs::exists(out_ / "set" / "big.bin.zorva"));
  auto& sender = r.start_sender({tree_}, flags());
  auto& receiver = r.start_receiver(out_, flags());
  const auto e = finish_pair(sender, receiver, 120s);
  assert_both_ended_ok(e);
  EXPECT_NE(e.receiver.output.find("[receiver] resuming big.bin: "), kNpos) << e.receiver.output;
  EXPECT_EQ(files_below(out_), want()) << e.receiver.output;
}

INSTANTIATE_TEST_SUITE_P(Disks, FuseDestinationE2e,
                         ::testing::Values(FuseCase{"bindfs_https", false, Disk::Bindfs},
                                           FuseCase{"bindfs_quic", true, Disk::Bindfs},
                                           FuseCase{"exfat_https", false, Disk::Exfat},
                                           FuseCase{"exfat_quic", true, Disk::Exfat}),
                         [](const ::testing::TestParamInfo<FuseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::cli::testing
