// A sender that is still legitimately busy when the link is up, between the
// real `zorva send` and `zorva recv` programs in network namespaces the test
// makes (root only; skipped with the reason elsewhere), on the default
// transport (QUIC) and over HTTPS: its user compares the security code out
// of band and answers 75 s late, or its offer takes longer than a minute to
// hash. The receiver waits past the usual 60 s reply time (these cases run
// with the real default bounds, so each takes one and a half to three
// minutes; they are the slow cases of this suite), says
// once what it waits for, and the files arrive byte for byte.
#include "e2e_support.hpp"
#include "netns_lab.hpp"

#include <zorva/agent/send_session.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

namespace zorva::cli::testing {
namespace {

constexpr std::size_t kNpos = std::string::npos;

enum class Busy { LateAnswer, LongHash };

struct BusyCase {
  const char* name;
  Busy busy;
  std::vector<std::string> flags;  // the transport
  const char* connected;           // the "connected via ..." line
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

const std::string kWaiting =
    "[recv] waiting for the sender's list of files (60 s so far): the sender sends it once its user has confirmed "
    "the security code and its offer is hashed; waiting up to 900 s in all\n";

// Two processors this test may run on (one when it has one), chosen by its
// process id so that cases running side by side take different ones: the
// sender is held to them, and the hashing speed that sizes the long offer is
// measured there, so that the hashing takes its time without taking the
// machine.
std::vector<int> two_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {0};
  std::vector<int> all;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) all.push_back(i);
  if (all.size() < 2) return all.empty() ? std::vector<int>{0} : all;
  const std::size_t first = (static_cast<std::size_t>(::getpid()) * 2) % all.size();
  return {all[first], all[(first + 1) % all.size()]};
}

std::string cpu_list(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

// The size of a sparse file that those processors hash in about `seconds`
// (this build, this machine now), in whole 4 MiB chunks. The speed is the
// best of a few probes of growing size: a probe slowed by a moment of load
// elsewhere would make the offer too small to outlast the reply time.
std::uint64_t sparse_size_for(const fs::path& dir, const std::vector<int>& cpus, double seconds) {
  const fs::path probe = dir / "probe.sparse";
  double best = 0;
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);  // its threads inherit it
    std::uint64_t size = 1ull << 30;
    double spent = 0;
    for (int round = 0; round < 4 && spent < 8; ++round, size *= 2) {
      std::ofstream(probe).close();
      fs::resize_file(probe, size);
      const auto start = std::chrono::steady_clock::now();
      (void)agent::hash_offer({agent::OfferEntry{probe.string(), ""}}, agent::ChunkPlan{});
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      spent += took;
      best = std::max(best, static_cast<double>(size) / std::max(took, 0.01));
    }
  });
  t.join();
  fs::remove(probe);
  const auto chunk = std::uint64_t{4} << 20;
  const auto size = static_cast<std::uint64_t>(best * seconds) / chunk * chunk;
  return std::clamp<std::uint64_t>(size, std::uint64_t{1} << 30, std::uint64_t{8} << 40);
}

// A folder for the long offer's sparse file, on tmpfs where there is one. A
// hole there reads as the shared zero page, so the hashing speed is the
// processors' alone and the probe, a few GiB, foretells that of the whole
// file; on a disk file system every page read is cached and later reclaimed,
// and the hashing slows down as the file outgrows the cache (two to three
// times over hundreds of GB), so an offer sized by the probe took four
// minutes instead of one and a half.
class SparseHome {
 public:
  explicit SparseHome(const fs::path& fallback) : path_(fallback) {
    struct statfs s {};
    if (::statfs("/dev/shm", &s) != 0 || s.f_type != TMPFS_MAGIC) return;
    std::string dir = "/dev/shm/zorva-busy-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return;
    path_ = dir;
    owned_ = true;
  }
  ~SparseHome() {
    std::error_code ec;
    if (owned_) fs::remove_all(path_, ec);
  }
  SparseHome(const SparseHome&) = delete;
  SparseHome& operator=(const SparseHome&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool owned_ = false;
};

class BusySenderE2e : public ::testing::TestWithParam<BusyCase> {
 protected:
  void SetUp() override {
    if (auto why = NetnsLab::unavailable()) GTEST_SKIP() << *why;
  }
  TempDir src_, out_, scratch_;
};

TEST_P(BusySenderE2e, ReceiverWaitsAndTheFilesArrive) {
  const BusyCase& c = GetParam();
  NetnsLab lab("w");
  const std::string a = lab.add("a");
  const std::string b = lab.add("b");
  lab.link(a, "zy_a0", "10.209.0.1", b, "zy_b0", "10.209.0.2");
  ASSERT_EQ(lab.error(), "");
  SignalHub hub({}, NetnsLab::wrap(a), "10.209.0.1");
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("e2e-busy-sender-0123456789-") + c.name);

  std::vector<fs::path> offer;
  std::vector<std::string> rx_flags = c.flags;
  Launch tx{.wait = "120", .wrap = NetnsLab::wrap(a)};
  Launch rx{.wait = "120", .wrap = NetnsLab::wrap(b)};
  const fs::path fifo = scratch_.path() / "answer";
  fs::path tree;
  std::optional<SparseHome> sparse;
  if (c.busy == Busy::LateAnswer) {
    tree = make_sample_tree(src_.path(), 6'000'000);
    offer = {tree};
    // The receiver asks for the check and answers at once; the sender's
    // user answers through a pipe the test writes to later.
    rx_flags.push_back("--require-verify");
    rx.input = std::string("y\n");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    tx.wrap.insert(tx.wrap.end(), {"sh", "-c", "exec \"$0\" \"$@\" < '" + fifo.string() + "'"});
  } else {
    // A small file to receive and, beside it, a sparse file that takes the
    // sender about 80 s to hash on its two processors; only the small file
    // is asked for.
    sparse.emplace(src_.path());
    tree = sparse->path() / "offer";
    zorva::test::write_file(tree / "a.bin", zorva::test::random_bytes(6'000'000, 41));
    const auto cpus = two_cpus();
    const auto size = sparse_size_for(sparse->path(), cpus, 80);
    std::ofstream(tree / "zz.sparse").close();
    fs::resize_file(tree / "zz.sparse", size);
    std::printf("[busy] sparse offer of %.1f GB, hashed on processors %s\n", static_cast<double>(size) / 1e9,
                cpu_list(cpus).c_str());
    offer = {tree};
    rx_flags.insert(rx_flags.end(), {"--files", "0"});
    tx.wrap.insert(tx.wrap.end(), {"taskset", "-c", cpu_list(cpus)});
  }
  // The receiver first: the sender's link is up soon after it starts, the
  // rest of its work (the answer, the hashing) after the link.
  auto& receiver = run.start_receiver(out_.path(), rx_flags, rx);
  ASSERT_TRUE(receiver.wait_for_line("connecting", 30s)) << receiver.output();
  auto& sender = run.start_sender(offer, c.flags, tx);
  int answer = -1;
  if (c.busy == Busy::LateAnswer) {
    // The reader end is opened once the shell runs.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (answer < 0 && std::chrono::steady_clock::now() < deadline) {
      answer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (answer < 0) std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(answer, 0) << "the sender never opened its answer pipe\n" << sender.output();
    ASSERT_TRUE(receiver.wait_for_line("Security code confirmed", 40s)) << receiver.output();
    ASSERT_TRUE(sender.wait_for_line("(man-in-the-middle)", 20s)) << sender.output();
    // The sender's user answers 75 s after the receiver's; both keep
    // running meanwhile (the receiver says what it waits for after 60 s).
    const auto answered_at = std::chrono::steady_clock::now() + 75s;
    EXPECT_TRUE(receiver.wait_for_line("[recv] waiting for the sender's list of files", 70s)) << receiver.output();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(answered_at - std::chrono::steady_clock::now());
    if (left.count() > 0) (void)sender.wait_for_line("no line is expected while its user compares", left);
    ASSERT_EQ(::write(answer, "y\n", 2), 2);
    ::close(answer);
  }
  const auto e = finish_pair(sender, receiver, 240s);
  expect_clean(e.sender.output);
  expect_clean(e.receiver.output);
  ASSERT_EQ(e.receiver.status, std::optional<int>(0)) << "receiver:\n" << e.receiver.output << "\nsender:\n"
                                                      << e.sender.output;
  ASSERT_EQ(e.sender.status, std::optional<int>(0)) << "sender:\n" << e.sender.output;
  EXPECT_NE(e.sender.output.find(c.connected), kNpos) << e.sender.output;
  // Said once, once the usual reply time had passed.
  const auto said = e.receiver.output.find(kWaiting);
  EXPECT_NE(said, kNpos) << "receiver:\n" << e.receiver.output << "\nsender:\n" << e.sender.output;
  EXPECT_EQ(e.receiver.output.find("[recv] waiting for the sender's list", said + 1), kNpos) << e.receiver.output;
  for (const auto* out : {&e.sender.output, &e.receiver.output}) {
    EXPECT_EQ(out->find("gave up"), kNpos) << *out;
    EXPECT_EQ(out->find("connection lost"), kNpos) << *out;
  }
  if (c.busy == Busy::LateAnswer) {
    EXPECT_NE(e.receiver.output.find("receive complete (4 file(s)):\n"), kNpos) << e.receiver.output;
    EXPECT_EQ(tree_difference(tree, out_ / "tree"), "");
  } else {
    // The sender told its own user that it was still hashing, with the
    // files and bytes so far.
    EXPECT_NE(e.sender.output.find("[send] the receiver is connected; still hashing the offer: 1 of 2 file(s), "),
              kNpos)
        << e.sender.output;
    EXPECT_NE(e.receiver.output.find("receive complete (1 file(s)):\n"), kNpos) << e.receiver.output;
    EXPECT_EQ(zorva::test::read_file(out_ / "offer" / "a.bin"), zorva::test::read_file(tree / "a.bin"));
    EXPECT_FALSE(fs::exists(out_ / "offer" / "zz.sparse"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusySenderE2e,
    ::testing::Values(BusyCase{"late_answer_quic", Busy::LateAnswer, {}, "connected via direct/ICE (QUIC)"},
                      BusyCase{"late_answer_https", Busy::LateAnswer, {"--transport", "https"},
                               "connected via HTTPS (TCP)"},
                      BusyCase{"long_hash_quic", Busy::LongHash, {}, "connected via direct/ICE (QUIC)"},
                      BusyCase{"long_hash_https", Busy::LongHash, {"--transport", "https"},
                               "connected via HTTPS (TCP)"}),
    [](const ::testing::TestParamInfo<BusyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::cli::testing
