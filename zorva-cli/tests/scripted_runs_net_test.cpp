// `zorva` in a script: every run of a sealed profile reads the profile key
// first, so a script of many commands makes many key fetches a minute. Sixty
// signed-in commands (pins, a saved integration, a cloud folder) against the
// real server all succeed within a minute, and a fetch that the server's
// rate limit holds back is waited for and never reported as a locked
// profile or an empty pin list.
#include "cloud_signal.hpp"

#include <atomic>
#include <future>
#include <thread>

namespace zorva::cli::testing {
namespace {

constexpr std::size_t kNpos = std::string::npos;

// Ann, signed in against the server, her profile sealed: one pinned key, a
// saved integration on a local folder holding one file, one cloud file.
class ScriptedRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    Ended in = ann_.device_login("u-ann");
    ASSERT_EQ(in.status, std::optional<int>(0)) << in.output;
    std::optional<fs::path> user_dir;
    for (const auto& e : fs::recursive_directory_iterator(ann_.path()))
      if (e.path().filename() == ".sealed") user_dir = e.path().parent_path();
    ASSERT_TRUE(user_dir) << "the sign-in sealed no profile";
    // Written plain; the next run seals it with the rest of the profile.
    zorva::test::write_file(*user_dir / "tag_pins.json", R"({"version":1,"pins":{"bob_1":{"pubkey":")" +
                                                             std::string(44, 'B') +
                                                             R"(","verified":false,"first_seen":5,"last_verified":0}}})");
    zorva::test::write_file(work_.path() / "note.txt", "note\n");
    EXPECT_OK(ann_.run({"s3", "add", "--name", "box", "--provider", "local-mount", "--bucket",
                        (work_.path() / "box").string()}));
    EXPECT_OK(ann_.run({"s3", "up", "box", (work_.path() / "note.txt").string()}));
    EXPECT_OK(ann_.run(cloud(server_, {"up", (work_.path() / "note.txt").string(), ""})));
    ASSERT_NE(zorva::test::read_file(*user_dir / "tag_pins.json").rfind("ZVQ1", 0), kNpos) << "pins not sealed";
  }

  std::vector<std::string> pins() const { return {"tag", "pins"}; }
  std::vector<std::string> objects() const { return {"s3", "list", "box"}; }
  std::vector<std::string> files() const { return cloud(server_, {"ls", ""}); }

  OidcProvider idp_{cloud_provider_options()};
  CloudSignal server_{idp_};
  TempDir work_;
  SignedInRoot ann_{idp_, {{"ZORVA_TAG_URL", server_.tag_url()}}};
};

TEST_F(ScriptedRuns, SixtySignedInCommandsInAMinuteAllSucceed) {
  const std::string listed_pins = "TAG                      STATE      VERIFIED       KEY\n"
                                  "@bob_1                   seen       —              BBBBBBBBBBBBBBBB…\n";
  const std::string listed_note = "           5 B  note.txt\n";
  // Three scripts side by side, twenty commands each, one after another.
  const auto t0 = std::chrono::steady_clock::now();
  auto script = [&](std::vector<std::string> args) {
    return std::async(std::launch::async, [this, args] {
      std::vector<ProgramRun> runs;
      for (int i = 0; i < 20; ++i) runs.push_back(ann_.run(args));
      return runs;
    });
  };
  auto a = script(pins()), b = script(objects()), c = script(files());
  const std::vector<ProgramRun> by_kind[] = {a.get(), b.get(), c.get()};
  const auto took = std::chrono::steady_clock::now() - t0;
  for (std::size_t k = 0; k < 3; ++k)
    for (const ProgramRun& r : by_kind[k]) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("profile stays locked"), kNpos) << r.err;
      EXPECT_EQ(r.err.find("profile is locked"), kNpos) << r.err;
      if (k == 0) EXPECT_TRUE(r.out.starts_with(listed_pins)) << r.out << r.err;
      if (k == 1) EXPECT_EQ(r.out, listed_note) << r.err;
      if (k == 2) EXPECT_NE(r.out.find("note.txt"), kNpos) << r.out << r.err;
    }
  EXPECT_LT(took, 60s) << "60 commands took " << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                       << " s";
}

// While the server refuses Ann's key fetches with its rate limit, a run
// says so and waits; once the limit lets a fetch through, the command runs
// unlocked and lists what is there.
TEST_F(ScriptedRuns, ARateLimitedKeyFetchIsWaitedFor) {
  auto signer = idp_.signer();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const nlohmann::json claims = {
      {"iss", idp_.issuer()}, {"aud", idp_.audience()}, {"sub", "u-ann"}, {"exp", now + 600}};
  const std::string bearer =
      "authorization: Bearer " +
      signer.sign(nlohmann::json({{"alg", "RS256"}, {"kid", signer.kid()}}).dump(), claims.dump());
  // Ann's budget of key fetches drained, and kept empty until told. A run
  // whose one fetch still catches a token between two of the drain's (the
  // budget refills ten a second) met no refusal; it is run again.
  std::optional<std::string> note;
  Ended end;
  for (int attempt = 0; attempt < 6 && !note; ++attempt) {
    std::atomic<bool> hammer{true}, limited{false};
    std::vector<std::thread> drains;
    for (int i = 0; i < 4; ++i)
      drains.emplace_back([&] {
        while (hammer.load())
          if (fetch(server_.tag_url() + "/profile-key", {bearer}).status == 429) limited.store(true);
      });
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!limited.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    if (!limited.load()) {
      hammer.store(false);
      for (auto& t : drains) t.join();
      FAIL() << "the server never refused a key fetch";
    }
    Process p = ann_.start(pins());
    note = p.wait_for_line("zorva: note: the server's rate limit held back the profile key", 60s);
    hammer.store(false);
    for (auto& t : drains) t.join();
    end = finish(p, 90s);
    EXPECT_EQ(end.status, std::optional<int>(0)) << end.output;
    EXPECT_NE(end.output.find("@bob_1                   seen"), kNpos) << end.output;
    EXPECT_EQ(end.output.find("profile stays locked"), kNpos) << end.output;
    EXPECT_EQ(end.output.find("no pinned identity keys"), kNpos) << end.output;
  }
  ASSERT_TRUE(note) << end.output;
  EXPECT_NE(note->find(" — trying again in 1 s"), kNpos) << *note;
}

}  // namespace
}  // namespace zorva::cli::testing
