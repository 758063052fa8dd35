/*
 * Exercises the diagnostics ledger end to end: rows describing connections and transfers are
 * built, held in a memory buffer, flushed into sealed files, then counted, pruned and cleared. The
 * tests share process-wide state (active account, profile key, row buffer, cached salt,
 * configuration root), so the fixture resets it around each test. A flush writes only when an
 * account is active and its profile key is installed; until then rows stay buffered. Recording a
 * transfer can finish in the background, so tests wait for pending flushes before they look at the
 * buffer. Encoding, file naming, prune planning and fingerprinting are also checked as plain
 * functions with fixed inputs.
 */
#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/core/keychain.hpp>
#include <zorva/core/process_state.hpp>
#include <zorva/core/profile_key.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include "fake_peer_conn.hpp"

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <set>
#include <cstdlib>

namespace zorva::agent {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1024 * 1024;

// A fresh configuration root and an empty, recording row buffer per test.
class LedgerTest : public ::testing::Test {
 protected:
  // The temporary root is in the environment before process state is reset, so folder lookups made
  // by the test resolve below it and not in the user's own configuration.
  void SetUp() override {
    if (const char* old = std::getenv("ZORVA_CONFIG_ROOT")) saved_root_ = old;
    ::setenv("ZORVA_CONFIG_ROOT", (tmp_.path() / "config").c_str(), 1);
    core::reset_process_state_for_testing();
    core::set_credential_backend(core::make_file_backend());
    // Switching recording off empties the buffer, so the off-then-on pair leaves it both empty and
    // recording, whatever the previous test did.
    set_diagnostics_enabled(false);
    set_diagnostics_enabled(true);
    set_hw_ceilings(std::nullopt);
  }
  void TearDown() override {
    // Background flushes must end before the switch, the process state and the environment change
    // underneath them; otherwise a late one could act on the next test's setup.
    ASSERT_TRUE(wait_ledger_flushes(std::chrono::seconds(20)));
    set_diagnostics_enabled(false);
    core::reset_process_state_for_testing();
    if (saved_root_)
      ::setenv("ZORVA_CONFIG_ROOT", saved_root_->c_str(), 1);
    else
      ::unsetenv("ZORVA_CONFIG_ROOT");
  }
  // Makes the ledger folder available: the account is set first, then a key naming that same
  // account. The key bytes are constant, so a later unlock in the same test can still open files
  // sealed before a lock. The return type is void because ASSERT_TRUE needs a function that
  // returns nothing.
  static void unlock(const std::string& account) {
    core::set_active_account(account);
    core::ServerProfileKey k;
    k.key.bytes.fill(7);
    k.generation = 3;
    k.account = account;
    core::install_profile_key(k);
    ASSERT_TRUE(core::profile_key());
  }
  // Removes the key but leaves the active account set, which is why files can still be listed and
  // cleared while locked.
  static void lock() { core::install_profile_key(std::nullopt); }

  test::TempDir tmp_;
  // Empty means the variable was not set at all; TearDown then unsets it instead of leaving an
  // empty value behind.
  std::optional<std::string> saved_root_;
};

// Only the timestamp varies, so tests can tell rows apart and check their order by ts alone.
ConnectRow connect_row(std::uint64_t ts) {
  ConnectRow c;
  c.ts = ts;
  c.role = "sender";
  c.transport = "quic-direct";
  c.subflows = 1;
  c.net = "0123456789abcdef";
  return c;
}

// A function returning a value cannot use ASSERT, so a document that fails to parse is reported
// through EXPECT and counted as 0 rows.
std::size_t rows_of(const std::string& doc) {
  auto n = count_ledger_rows(doc);
  EXPECT_TRUE(n) << n.error().text;
  return n ? *n : 0;
}

// The subflow count and the per-link byte counters are passed separately, so a test can choose
// each on its own.
PeerLink bonded_link(std::size_t subflows, transport::LinkCounts counts) {
  PeerLink l;
  l.multiconnect = true;
  l.transport = std::make_shared<test::CountingPeerConn>(subflows, std::move(counts));
  return l;
}

TEST_F(LedgerTest, ConnectRowEncoding) {
  ConnectRow c = connect_row(77);
  EXPECT_EQ(encode_row(Row(c)),
            R"({"kind":"connect","ts":77,"role":"sender","transport":"quic-direct","relayed":false,"turn":false,)"
            R"("multiconnect":false,"subflows":1,"net":"0123456789abcdef"})");
  // Empty strings and a zero ms are left out of a rung, yet the rung keeps its place in the array:
  // the first becomes {} and the third only names "https". In the string above, where the list is
  // empty, the "rungs" key itself is missing.
  c.rungs = {{"", 0, ""}, {"ice", 12, "Timeout"}, {"https", 0, ""}};
  EXPECT_EQ(encode_row(Row(c)),
            R"({"kind":"connect","ts":77,"role":"sender","transport":"quic-direct","relayed":false,"turn":false,)"
            R"("multiconnect":false,"subflows":1,"rungs":[{},{"rung":"ice","ms":12,"err":"Timeout"},{"rung":"https"}],)"
            R"("net":"0123456789abcdef"})");
  // The omitted rung fields must read back as their defaults, or the comparison with the original
  // list would fail on the {} entry.
  auto back = decode_row(encode_row(Row(c)));
  ASSERT_TRUE(back) << back.error().text;
  ASSERT_TRUE(back->connect());
  EXPECT_EQ(back->connect()->rungs, c.rungs);
  EXPECT_EQ(back->connect()->ts, 77u);
}

TEST_F(LedgerTest, TransferRowFromTheLinkCountersAndSummary) {
  StageCounters s;
  // A stage rate needs both enough bytes and enough time. Here 8388609 bytes over 0.050000001 s
  // gives the read_bps of about 167772176.64 expected below.
  s.read_bytes = 8 * kMiB + 1;  // just over the byte threshold
  s.read_ns = 50'000'001;       // just over the time threshold
  s.hash_ns = 50'000'000;       // exactly 50 ms: not enough
  s.compress_bytes = 8 * kMiB;  // exactly 8 MiB: not enough
  // A full second passes the time threshold easily, so it is the byte count alone that keeps
  // codec_bps out.
  s.compress_ns = 1'000'000'000;
  s.net_bytes = 100 * kMiB;
  s.net_ns = 1'000'000'000;
  TransferSummary sum;
  // Rates are matched to links by index. Link 0 gets bps 1.0, link 1 has a zero rate and link 2
  // has none, so the last two are written without a bps key.
  sum.link_rates = {1.0, 0.0};
  sum.seconds = 2.0;
  sum.bytes = 100;
  sum.chunk_size = 4 * kMiB;
  sum.streams = 8;
  // The label is coarser than the enum: the compress and hash bottlenecks on the sender both
  // become "sender-cpu".
  sum.bottleneck = Bottleneck::SenderCpuCompress;
  auto link = bonded_link(3, {{"a", 10}, {"b", 20}, {"c", 30}});
  link.relay_throttled->store(true);
  HwCeilings hw{1.0, 2.0, 3.5, 4.0, std::nullopt};
  TransferRow row = make_transfer_row(link, s, sum, 99, hw, "fedcba9876543210");
  ASSERT_TRUE(row.read_bps);
  EXPECT_FALSE(row.hash_bps);
  EXPECT_FALSE(row.codec_bps);
  EXPECT_EQ(row.net_bps, 100.0 * kMiB);
  EXPECT_EQ(encode_row(Row(row)),
            R"({"kind":"transfer","ts":99,"role":"sender","transport":"quic-direct","relayed":false,"turn":false,)"
            R"("relay_limited":true,"multiconnect":true,"subflows":3,"chunk_size":4194304,"streams":8,"wall_ms":2000,)"
            R"("bytes":100,"achieved_bps":50.0,"read_bps":167772176.64455646,"net_bps":104857600.0,)"
            R"("bottleneck":"sender-cpu","links":[{"index":0,"bytes":10,"bps":1.0},{"index":1,"bytes":20},)"
            R"({"index":2,"bytes":30}],"hw":{"disk_read_bps":1.0,"disk_write_bps":2.0,"hash_bps":3.5,"crypto_bps":4.0},)"
            R"("net":"fedcba9876543210"})");
  auto back = decode_row(encode_row(Row(row)));
  ASSERT_TRUE(back) << back.error().text;
  ASSERT_TRUE(back->transfer());
  EXPECT_EQ(back->transfer()->links, row.links);
  EXPECT_EQ(back->transfer()->hw, row.hw);
  EXPECT_EQ(back->transfer()->bottleneck, "sender-cpu");
}

TEST_F(LedgerTest, TransferRowEdgeValues) {
  // Zero, negative and NaN durations give 0 for both results, avoiding a division by zero. With
  // 100 bytes, 1.5 s gives 1500 ms and 100 / 1.5 = 66.67 bytes per second. 1e30 s is too long for
  // 64-bit milliseconds and is held at the maximum.
  struct Case {
    double seconds;
    std::uint64_t wall_ms;
    double achieved;
  } cases[] = {{0.0, 0, 0.0}, {NAN, 0, 0.0}, {-1.0, 0, 0.0}, {1.5, 1500, 200.0 / 3.0}, {1e30, UINT64_MAX, 1e-28}};
  for (const auto& c : cases) {
    TransferSummary sum;
    sum.seconds = c.seconds;
    sum.bytes = 100;
    auto row = make_transfer_row(PeerLink{}, StageCounters{}, sum, 1, std::nullopt, "n");
    EXPECT_EQ(row.wall_ms, c.wall_ms) << c.seconds;
    EXPECT_DOUBLE_EQ(row.achieved_bps, c.achieved) << c.seconds;
  }
  // No link counters, no hardware ceilings, unknown bottleneck: the keys are left out.
  auto plain = encode_row(Row(make_transfer_row(PeerLink{}, StageCounters{}, TransferSummary{}, 1, std::nullopt, "n")));
  // The right-hand side flips the expectation for one key: the first three and "null" must be
  // absent, while "_bps" must be present, because achieved_bps is written even when it is zero.
  for (const char* key : {"\"links\"", "\"hw\"", "\"bottleneck\"", "_bps\":", "null"})
    EXPECT_EQ(plain.find(key) == std::string::npos, std::string(key) != "_bps\":") << key << " in " << plain;
  // A rate that is not finite is written as null and reads back.
  TransferSummary inf;
  // This is a tiny but positive subnormal, so it counts as a valid duration; dividing UINT64_MAX
  // by it exceeds the range of a double and yields infinity.
  inf.seconds = 1e-320;
  inf.bytes = UINT64_MAX;
  auto text = encode_row(Row(make_transfer_row(PeerLink{}, StageCounters{}, inf, 1, std::nullopt, "n")));
  EXPECT_NE(text.find("\"achieved_bps\":null"), std::string::npos) << text;
  EXPECT_TRUE(decode_row(text));
  // With a ChaCha20 figure the ceilings have five keys.
  auto five = encode_row(
      Row(make_transfer_row(PeerLink{}, StageCounters{}, TransferSummary{}, 1, HwCeilings{1, 1, 1, 1, 2.0}, "n")));
  // The closing brace in the search text also pins the ChaCha20 figure as the last key of the hw
  // object.
  EXPECT_NE(five.find("\"crypto_chacha_bps\":2.0}"), std::string::npos) << five;
  EXPECT_EQ(bottleneck_ledger_label(Bottleneck::Unknown), std::nullopt);
  EXPECT_EQ(bottleneck_ledger_label(Bottleneck::SenderCpuHash), "sender-cpu");
  EXPECT_EQ(bottleneck_ledger_label(Bottleneck::ReceiverSide), "receiver-side");
}

TEST_F(LedgerTest, RowReaderRefusesBadRows) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"kind":"usage","ts":1})", "unknown variant `usage`, expected `connect` or `transfer`"},
      {R"({"ts":1})", "missing field `kind`"},
      {R"({"kind":"connect","ts":1,"role":"sender","transport":"x","relayed":false,"turn":false,"multiconnect":false,"net":"n"})",
       "missing field `subflows`"},
  };
  for (const auto& c : cases) {
    auto r = decode_row(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only a part of the message is compared, so the reader may add context such as a position
    // around it.
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
  }
}

TEST_F(LedgerTest, BufferKeepsTheNewest2048AndTheSwitchDropsRows) {
  // Timestamps run from 0 to 2048, one row more than the buffer holds, so exactly the row with ts
  // 0 is pushed out.
  for (std::uint64_t i = 0; i < 2049; ++i) push_ledger_row(Row(connect_row(i)));
  auto rows = buffered_rows();
  ASSERT_EQ(rows.size(), 2048u);
  EXPECT_EQ(rows.front().connect()->ts, 1u);
  EXPECT_EQ(rows.back().connect()->ts, 2048u);
  set_diagnostics_enabled(false);
  EXPECT_EQ(buffered_row_count(), 0u);
  // With the switch off, both recording functions must drop their row instead of keeping it for
  // later.
  record_connect_row(connect_row(1));
  TransferProgress p;
  record_transfer_row(PeerLink{}, p, TransferSummary{});
  EXPECT_EQ(buffered_row_count(), 0u);
}

TEST_F(LedgerTest, TransferRowNamesTheNetworkItsLinkWasMadeOn) {
  struct Case {
    const char* link_network;
    bool machine;  // the row lists this machine's interfaces itself
  } cases[] = {{"0123456789abcdef", false}, {"", true}};
  for (const auto& c : cases) {
    // Each case starts from an empty buffer, so the size check below sees just the row it
    // recorded.
    discard_buffered_rows();
    PeerLink link;
    link.network = c.link_network;
    TransferProgress p;
    record_transfer_row(link, p, TransferSummary{});
    // Finding the network may happen after record_transfer_row returns. No account is unlocked
    // here, so the row is still in the buffer once the wait is over.
    ASSERT_TRUE(wait_ledger_flushes(std::chrono::seconds(20)));
    auto rows = buffered_rows();
    ASSERT_EQ(rows.size(), 1u) << c.link_network;
    ASSERT_NE(rows[0].transfer(), nullptr);
    EXPECT_EQ(rows[0].transfer()->net, c.machine ? network_fingerprint() : std::string(c.link_network));
  }
}

// The timestamp is the run of digits after "ledger-", up to the next hyphen or the .zvq ending; a
// leading plus is accepted and text after that hyphen is ignored. A missing number, a stray
// letter, another ending or a value above the 64-bit maximum gives no timestamp, so the file is
// not treated as part of the ledger.
TEST_F(LedgerTest, LedgerFileNames) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> ts;
  } cases[] = {
      {"ledger-42.zvq", 42},        {"ledger-42-2.zvq", 42},   {"ledger-+7.zvq", 7},       {"ledger-+.zvq", {}},
      {"ledger-.zvq", {}},          {"ledger--1.zvq", {}},     {"ledger-4x.zvq", {}},      {"salt.zvq", {}},
      {"ledger-42.zvq.tmp", {}},    {"ledger-18446744073709551615.zvq", UINT64_MAX},
      {"ledger-18446744073709551616.zvq", {}}, {"ledger-9-anything-at-all.zvq", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ledger_file_name(c.name), c.ts) << c.name;
}

TEST_F(LedgerTest, PrunePlan) {
  const std::uint64_t now = 100'000'000;
  auto files = [](std::vector<std::pair<std::uint64_t, std::uint64_t>> ts_size) {
    std::vector<LedgerFile> out;
    // The path only has to be distinct; the plan answers with positions in this list, not with
    // names.
    for (auto [ts, size] : ts_size) out.push_back({"f" + std::to_string(out.size()), ts, size});
    return out;
  };
  // 91 days old goes whatever the size; exactly 90 days stays; the future counts as 0.
  EXPECT_EQ(plan_ledger_prune(files({{now - 91 * 86400, 1}, {now - 90 * 86400, 1}, {now + 500, 1}}), now),
            std::vector<std::size_t>{0});
  // Twelve files of 1 MiB: the four oldest go, 8 MiB remain.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> twelve;
  // Timestamps rise with the index, so the oldest files are 0 to 3. Dropping them takes 12 MiB
  // down to 8 MiB, which is exactly the limit and therefore allowed.
  for (std::uint64_t i = 0; i < 12; ++i) twelve.push_back({now - 100 + i, kMiB});
  EXPECT_EQ(plan_ledger_prune(files(twelve), now), (std::vector<std::size_t>{0, 1, 2, 3}));
  // A single file larger than the limit goes.
  EXPECT_EQ(plan_ledger_prune(files({{now, 8 * kMiB + 1}}), now), std::vector<std::size_t>{0});
  EXPECT_TRUE(plan_ledger_prune(files({{now, 8 * kMiB}}), now).empty());
}

TEST_F(LedgerTest, NoFolderWithoutAnUnlockedAccount) {
  EXPECT_EQ(diagnostics_dir(), std::nullopt);
  EXPECT_EQ(existing_diagnostics_dir(), std::nullopt);
  push_ledger_row(Row(connect_row(1)));
  // A flush with nowhere to write must leave the row in the buffer, not lose it.
  flush_ledger();
  EXPECT_EQ(buffered_row_count(), 1u);
  // An active account alone is not enough: without the profile key there is still no folder and
  // the second flush also keeps the row.
  core::set_active_account("alice");
  EXPECT_EQ(diagnostics_dir(), std::nullopt);  // no profile key
  flush_ledger();
  EXPECT_EQ(buffered_row_count(), 1u);
  auto st = ledger_status();
  EXPECT_EQ(st.buffered, 1u);
  EXPECT_FALSE(st.stored);
  EXPECT_EQ(st.files, 0u);
  EXPECT_FALSE(st.oldest);
}

TEST_F(LedgerTest, FlushSealsRowsAndTheSummaryReadsThemBack) {
  // Rows recorded while locked wait in memory and are written by the first
  // flush after unlocking, oldest first.
  TransferProgress progress;
  // 64 MiB in one second passes both stage thresholds and appears in the document as read_bps
  // 67108864.0.
  progress.read_bytes = 64 * kMiB;
  progress.read_ns = 1'000'000'000;
  push_ledger_row(Row(connect_row(5)));
  TransferSummary sum;
  sum.seconds = 1;
  sum.bytes = 12345;
  record_transfer_row(PeerLink{}, progress, sum);
  ASSERT_TRUE(wait_ledger_flushes(std::chrono::seconds(20)));
  EXPECT_EQ(buffered_row_count(), 2u);

  unlock("alice");
  auto dir = diagnostics_dir();
  ASSERT_TRUE(dir);
  flush_ledger();
  EXPECT_EQ(buffered_row_count(), 0u);
  auto files = list_ledger_files(*dir);
  ASSERT_EQ(files.size(), 1u);

  // On disk: sealed, no row text in the clear.
  const std::string raw = test::read_file(files[0].path);
  EXPECT_EQ(raw.substr(0, 4), "ZVQ1");
  for (const char* plain : {"\"kind\"", "connect", "transfer", "quic-direct", "12345"})
    EXPECT_EQ(raw.find(plain), std::string::npos) << plain;
  // The result has two layers, the outcome of the read and an optional text inside it, so both are
  // checked before the text is used.
  auto doc = core::read_protected(files[0].path);
  ASSERT_TRUE(doc && *doc);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix: the
  // connect row with ts 5 must come first.
  EXPECT_EQ(doc->value().rfind(R"({"v":1,"rows":[{"kind":"connect","ts":5,)", 0), 0u) << **doc;
  EXPECT_NE(doc->value().find(R"("bytes":12345,"achieved_bps":12345.0,"read_bps":67108864.0,)"), std::string::npos)
      << **doc;
  EXPECT_EQ(rows_of(**doc), 2u);

  // A stored salt is sealed too and never counts as a ledger file.
  if (fs::exists(*dir / "salt.zvq")) EXPECT_EQ(test::read_file(*dir / "salt.zvq").substr(0, 4), "ZVQ1");

  // A second flush in the same second gets the counter name.
  push_ledger_row(Row(connect_row(6)));
  flush_ledger();
  files = list_ledger_files(*dir);
  ASSERT_EQ(files.size(), 2u);
  const std::string stem = "ledger-" + std::to_string(files[1].ts);
  // The clock may tick between the two flushes. The counter name is needed only when both files
  // carry the same second, so the names are compared only then.
  if (files[0].ts == files[1].ts) {
    std::set<std::string> names = {files[0].path.filename().string(), files[1].path.filename().string()};
    EXPECT_EQ(names, (std::set<std::string>{stem + ".zvq", stem + "-1.zvq"}));
  }

  // This call while unlocked also fills the cache of row counts that the locked check below relies
  // on.
  auto st = ledger_status();
  EXPECT_TRUE(st.stored);
  EXPECT_EQ(st.files, 2u);
  EXPECT_EQ(st.rows, 3u);
  EXPECT_EQ(st.bytes, files[0].size + files[1].size);
  EXPECT_EQ(st.oldest, files[0].ts);
  EXPECT_EQ(st.newest, files[1].ts);
  EXPECT_EQ(st.buffered, 0u);

  // Locked: files and bytes still count, rows only from the cache.
  lock();
  // The age comes from the number in the name, so even an unreadable file counts as a file and
  // becomes the oldest at 1000, while adding no rows.
  test::write_file(*dir / "ledger-1000.zvq", "damaged");
  st = ledger_status();
  EXPECT_FALSE(st.stored);
  EXPECT_EQ(st.files, 3u);
  EXPECT_EQ(st.rows, 3u);
  EXPECT_EQ(st.oldest, 1000u);

  // A document with an unknown row kind counts no rows; unrelated files are ignored.
  unlock("alice");
  ASSERT_TRUE(core::write_protected(*dir / "ledger-2000.zvq", R"({"v":1,"rows":[{"kind":"usage"}]})"));
  test::write_file(*dir / "notes.txt", "x");
  st = ledger_status();
  EXPECT_EQ(st.files, 4u);
  EXPECT_EQ(st.rows, 3u);

  // After every ledger file is gone the summary is empty again.
  test::write_file(*dir / "salt.zvq", "x");
  for (const auto& f : list_ledger_files(*dir)) fs::remove(f.path);
  st = ledger_status();
  EXPECT_EQ(st.files, 0u);
  EXPECT_EQ(st.rows, 0u);
  EXPECT_EQ(st.bytes, 0u);
}

// A write that fails must return its rows to the front of the buffer, ahead of rows pushed later,
// and leave no file behind.
TEST_F(LedgerTest, FailedWritePutsRowsBackInOrder) {
  unlock("alice");
  auto dir = diagnostics_dir();
  ASSERT_TRUE(dir);
  push_ledger_row(Row(connect_row(1)));
  {
    // No file may grow: the sealed write fails (also for root).
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored first because its default action ends the process; ignored, the write
    // simply returns an error.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit none = saved;
    // Only the soft limit is lowered, so the old value can be put back without special rights.
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    flush_ledger();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
  }
  ASSERT_EQ(buffered_row_count(), 1u);
  EXPECT_TRUE(list_ledger_files(*dir).empty());  // no placeholder left behind
  push_ledger_row(Row(connect_row(2)));
  flush_ledger();
  auto files = list_ledger_files(*dir);
  ASSERT_EQ(files.size(), 1u);
  auto doc = core::read_protected(files.back().path);
  ASSERT_TRUE(doc && *doc);
  EXPECT_EQ(rows_of(**doc), 2u);
  // The row with ts 1 went through the failed flush and must still precede ts 2, which was added
  // afterwards.
  EXPECT_LT(doc->value().find("\"ts\":1,"), doc->value().find("\"ts\":2,"));
}

TEST_F(LedgerTest, PruningAfterAWrite) {
  unlock("alice");
  auto dir = diagnostics_dir();
  ASSERT_TRUE(dir);
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  // Both planted files hold plain text: pruning goes by name and size and does not need to open
  // them.
  test::write_file(*dir / ("ledger-" + std::to_string(now - 91 * 86400) + ".zvq"), "old");
  test::write_file(*dir / ("ledger-" + std::to_string(now + 86400) + ".zvq"), "future");
  push_ledger_row(Row(connect_row(1)));
  flush_ledger();
  auto files = list_ledger_files(*dir);
  ASSERT_EQ(files.size(), 2u);
  // The flushed file may be stamped a second or more after now was read, hence the lower bound
  // instead of equality.
  EXPECT_GE(files[0].ts, now);
  EXPECT_EQ(files[1].ts, now + 86400);
}

TEST_F(LedgerTest, NetworkFingerprint) {
  std::array<std::uint8_t, 32> salt{};
  salt.fill(1);
  auto ip = [](const char* s) { return *IpAddress::parse(s); };
  std::vector<InterfaceAddress> a = {{"lo", std::nullopt, ip("127.0.0.1")},
                                     {"docker0", std::nullopt, ip("172.17.0.1")},
                                     {"eth0", std::nullopt, ip("192.168.1.5")},
                                     {"eth0", std::nullopt, ip("fe80::1")}};
  // Compared with the first list, the loopback and link-local entries are gone and the order is
  // changed, and the fingerprint must not move.
  std::vector<InterfaceAddress> b = {{"eth0", std::nullopt, ip("192.168.1.5")},
                                     {"docker0", std::nullopt, ip("172.17.0.1")}};
  const std::string fp = network_fingerprint_of(a, salt);
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(network_fingerprint_of(b, salt), fp);  // same addresses, same physical name
  // The address is the same but the interface name differs, which is enough to give another
  // fingerprint.
  std::vector<InterfaceAddress> c = {{"wlan0", std::nullopt, ip("192.168.1.5")},
                                     {"docker0", std::nullopt, ip("172.17.0.1")}};
  EXPECT_NE(network_fingerprint_of(c, salt), fp);
  salt.fill(2);
  EXPECT_NE(network_fingerprint_of(a, salt), fp);

  // Without a folder the salt lives in memory: stable within the process.
  EXPECT_EQ(network_fingerprint(), network_fingerprint());
}

// Clearing: the buffered rows, the salt and every ledger file go, the
// profile lock notwithstanding; other files stay; a second clear finds none.
TEST_F(LedgerTest, ClearDeletesLedgerFilesSaltAndLeftoversEvenWhileLocked) {
  EXPECT_EQ(*clear_ledger(), 0u);  // no account, no folder
  unlock("alice");
  push_ledger_row(Row(connect_row(1)));
  flush_ledger();
  auto dir = diagnostics_dir();
  ASSERT_TRUE(dir);
  // Computed while the folder is available, so the salt is on disk; the value is kept to compare
  // with the one after clearing.
  const std::string first_fp = network_fingerprint();
  ASSERT_TRUE(fs::exists(*dir / "salt.zvq"));
  // Two of these names parse as ledger files, and the two .zvtmp names are temporary leftovers.
  // "Ledger-1.zvq" differs in case and the .bak name in its ending, so both must survive along
  // with the notes.
  for (const char* name : {"ledger-7-x.zvq", "ledger-+8.zvq", "half.zvtmp", "notes.txt", "Ledger-1.zvq",
                           "ledger-1.zvq.bak", ".zvtmp"})
    test::write_file(*dir / name, "x");
  fs::create_directories(*dir / "sub");
  lock();
  push_ledger_row(Row(connect_row(2)));
  EXPECT_EQ(ledger_status().files, 3u);

  auto cleared = clear_ledger();
  ASSERT_TRUE(cleared) << cleared.error().text;
  // The count covers ledger files only: the flushed one, "ledger-7-x.zvq" and "ledger-+8.zvq". The
  // salt and the leftovers are deleted too but not counted.
  EXPECT_EQ(*cleared, 3u);
  EXPECT_EQ(buffered_row_count(), 0u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(*dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"notes.txt", "Ledger-1.zvq", "ledger-1.zvq.bak", "sub"}));
  EXPECT_EQ(*clear_ledger(), 0u);
  // The cached salt is gone with its file: the next fingerprint uses a new one.
  unlock("alice");
  // The interfaces are expected to be unchanged, so a different result comes from the new salt.
  EXPECT_NE(network_fingerprint(), first_fp);
}

}  // namespace
}  // namespace zorva::agent
