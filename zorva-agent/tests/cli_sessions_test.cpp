// The command-line send and receive sessions against each other over an
// in-memory link, their pure rules, the offer hashing, the chunk
// verification layer reader and the reconnect driver's give-up path.
#include <zorva/agent/control_replies.hpp>
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/receive_session.hpp>
#include <zorva/agent/reconnect.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/agent/send_session.hpp>
#include <zorva/core/integrity.hpp>
#include <zorva/core/json.hpp>
#include <zorva/signal/limits.hpp>
#include <zorva/test/support.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "support/memory_link.hpp"

#include <fmt/format.h>

namespace zorva::agent {
namespace {

namespace fs = std::filesystem;
using zorva::test::TempDir;

constexpr std::uint64_t kMiB = 1'048'576;

struct Sides {
  Status sent = fail("not run");
  Result<std::vector<std::string>> received = fail("not run");
  std::size_t sender_streams = 0;  // streams the sender opened (control included)
};

// One attempt: the sender's session on one end, the receiver's on the other.
// `sink` and `offer` stand for what a transfer keeps across its attempts
// (absent: this attempt stands alone).
Sides run_attempt(std::vector<std::string> paths, const fs::path& out, const Selector& select,
                  const std::shared_ptr<CompletedFiles>& completed,
                  std::shared_ptr<TransferProgress> rx_progress = std::make_shared<TransferProgress>(),
                  std::shared_ptr<Sink> sink = nullptr, std::shared_ptr<OfferMemory> offer = nullptr,
                  std::shared_ptr<const CheckedOffer> checked = nullptr, bool peer_came = false) {
  rt::Runtime rt(2);
  auto pair = test::make_memory_link_pair();
  PeerLink tx_link, rx_link;
  tx_link.transport = pair.a;
  rx_link.transport = pair.b;
  rx_link.role = true;
  Sides s;
  if (!sink) sink = std::make_shared<LocalSink>(out, "cli-sessions-test-code");
  // With the offer's check, the offer is hashed ahead from its walk, as a
  // command-line send does.
  std::shared_ptr<OfferAhead> ahead;
  if (checked) ahead = start_offer_ahead(rt.executor(), paths, chunk_plan_from_env(false), std::move(checked));
  // As the hub's pairing does before the link is set up.
  if (ahead && peer_came) offer_peer_came(*ahead);
  auto tx = rt::spawn(rt.executor(), [](std::vector<std::string> p, PeerLink* link, std::shared_ptr<OfferMemory> offer,
                                        std::shared_ptr<OfferAhead> ahead, Status* out) -> rt::Awaitable<void> {
    SendSessionArgs a;
    a.ahead = std::move(ahead);
    a.paths = std::move(p);
    a.memory = std::move(offer);
    a.link = link;
    a.progress = std::make_shared<TransferProgress>();
    *out = co_await send_session(std::move(a));
  }(std::move(paths), &tx_link, std::move(offer), std::move(ahead), &s.sent));
  rt.block_on([](PeerLink* link, std::shared_ptr<Sink> sink, Selector sel, std::shared_ptr<CompletedFiles> done,
                 std::shared_ptr<TransferProgress> progress, Result<std::vector<std::string>>* out) -> rt::Awaitable<void> {
    ReceiveSessionArgs a;
    a.link = link;
    a.sink = std::move(sink);
    a.progress = std::move(progress);
    a.select = std::move(sel);
    a.completed = std::move(done);
    *out = co_await receive_session(std::move(a));
  }(&rx_link, sink, select, completed, std::move(rx_progress), &s.received));
  rt.block_on(tx.join());
  s.sender_streams = pair.a->streams_opened();
  pair.a->close_all();
  return s;
}

TEST(CliSessions, SelectedFilesArriveAndAReconnectAsksOnlyForTheRest) {
  TempDir t;
  const fs::path src = t.path() / "src" / "d";
  const std::string big = zorva::test::random_bytes(9 * kMiB + 5, 7);
  zorva::test::write_file(src / "a.bin", big);
  zorva::test::write_file(src / "sub" / "t.txt", "second");
  zorva::test::write_file(src / "zero.bin", "");
  fs::create_directories(src / "empty");
  const fs::path out = t.path() / "out";
  fs::create_directories(out);

  auto memory = std::make_shared<SelectionMemory>();
  auto completed = std::make_shared<CompletedFiles>();
  // Catalog order: d/a.bin, d/sub/t.txt, d/zero.bin. 99 is out of range.
  auto select = select_files(memory, completed, SelectIndices{{2, 0, 99, 0}}, {});
  const fs::path receipts = t.path() / "receipts";
  ::setenv("ZORVA_RECEIPT_DIR", receipts.c_str(), 1);
  Sides first = run_attempt({src.string()}, out, select, completed);
  ::unsetenv("ZORVA_RECEIPT_DIR");
  ASSERT_TRUE(first.sent) << first.sent.error().text;
  ASSERT_TRUE(first.received) << first.received.error().text;
  EXPECT_EQ(first.received->size(), 2u);
  EXPECT_EQ(zorva::test::read_file(out / "d" / "a.bin"), big);
  EXPECT_TRUE(fs::exists(out / "d" / "zero.bin"));
  EXPECT_EQ(fs::file_size(out / "d" / "zero.bin"), 0u);
  EXPECT_TRUE(fs::is_directory(out / "d" / "empty"));
  EXPECT_FALSE(fs::exists(out / "d" / "sub" / "t.txt"));
  EXPECT_EQ(completed->done, (std::set<std::uint64_t>{0, 2}));
  // The delivery receipt names the two received files.
  ASSERT_TRUE(fs::is_directory(receipts));
  auto it = fs::directory_iterator(receipts);
  ASSERT_NE(it, fs::directory_iterator());
  const std::string receipt = zorva::test::read_file(it->path());
  EXPECT_EQ(it->path().filename().string().rfind("zorva-receipt-", 0), 0u);
  EXPECT_NE(receipt.find("a.bin"), std::string::npos);
  EXPECT_NE(receipt.find("zero.bin"), std::string::npos);
  EXPECT_EQ(receipt.find("t.txt"), std::string::npos);

  // A later attempt keeps the selection and leaves out what arrived: nothing
  // is requested, both sides end cleanly.
  Sides again = run_attempt({src.string()}, out, select, completed);
  ASSERT_TRUE(again.sent) << again.sent.error().text;
  ASSERT_TRUE(again.received) << again.received.error().text;
  EXPECT_TRUE(again.received->empty());
  EXPECT_FALSE(fs::exists(out / "d" / "a (1).bin"));
}

// Runs of the same offer into a folder that holds part of it, then all of
// it: the delivery receipt of each run lists every file of the offer with
// its path, those found at the destination already (by their bytes) as well
// as those received; a run in which every file was found still writes one.
TEST(CliSessions, ReceiptsListFilesFoundHeldAndAreWrittenWhenEveryFileWas) {
  TempDir t;
  const fs::path src = t.path() / "src" / "d";
  const std::string big = zorva::test::random_bytes(5 * kMiB + 3, 17);
  zorva::test::write_file(src / "a.bin", big);
  zorva::test::write_file(src / "sub" / "t.txt", "second");
  const fs::path out = t.path() / "out";
  fs::create_directories(out / "d");
  // An earlier run left d/a.bin.
  zorva::test::write_file(out / "d" / "a.bin", big);
  struct Listed {
    std::string rel, saved;
    bool verified;
  };
  auto run = [&](const fs::path& receipts) -> std::vector<Listed> {
    auto completed = std::make_shared<CompletedFiles>();
    auto select = select_all_files(std::make_shared<SelectionMemory>(), completed);
    ::setenv("ZORVA_RECEIPT_DIR", receipts.c_str(), 1);
    Sides s = run_attempt({src.string()}, out, select, completed);
    ::unsetenv("ZORVA_RECEIPT_DIR");
    EXPECT_TRUE(s.sent) << s.sent.error().text;
    EXPECT_TRUE(s.received) << s.received.error().text;
    std::vector<Listed> listed;
    if (!fs::is_directory(receipts)) return listed;
    auto it = fs::directory_iterator(receipts);
    if (it == fs::directory_iterator()) return listed;
    auto v = json::parse(zorva::test::read_file(it->path()));
    EXPECT_TRUE(v);
    if (!v) return listed;
    for (const auto& f : (*v)["files"])
      listed.push_back({f.value("relPath", ""), f.value("savedPath", ""), f.value("verified", false)});
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.rel < b.rel; });
    return listed;
  };
  const auto first = run(t.path() / "r1");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].rel, "d/a.bin");
  EXPECT_EQ(first[0].saved, (out / "d" / "a.bin").string());
  EXPECT_TRUE(first[0].verified);
  EXPECT_EQ(first[1].rel, "d/sub/t.txt");
  EXPECT_EQ(first[1].saved, (out / "d" / "sub" / "t.txt").string());
  EXPECT_FALSE(fs::exists(out / "d" / "a (1).bin"));

  const auto second = run(t.path() / "r2");
  ASSERT_EQ(second.size(), 2u) << "a run in which every file was held has its receipt";
  EXPECT_EQ(second[0].saved, (out / "d" / "a.bin").string());
  EXPECT_EQ(second[1].saved, (out / "d" / "sub" / "t.txt").string());
  EXPECT_TRUE(second[0].verified && second[1].verified);
}

// The offer changes between two attempts of one transfer: a file is cut
// short and another removed. Both sides name the two, the receiver asks only
// for the unchanged rest (found at their new places in the catalog) and drops
// what the first attempt left of the changed file.
TEST(CliSessions, FilesThatChangeBetweenAttemptsAreNamedAndLeftOut) {
  TempDir t;
  const fs::path src = t.path() / "src" / "d";
  const std::string big = zorva::test::random_bytes(9 * kMiB + 5, 21);
  zorva::test::write_file(src / "a.bin", big);
  zorva::test::write_file(src / "b.txt", "second");
  zorva::test::write_file(src / "c.txt", "third");
  zorva::test::write_file(src / "z.txt", "last");
  const fs::path out = t.path() / "out";
  fs::create_directories(out);
  auto memory = std::make_shared<SelectionMemory>();
  auto completed = std::make_shared<CompletedFiles>();
  auto select = select_all_files(memory, completed);
  auto sink = std::make_shared<LocalSink>(out, "cli-sessions-test-code");
  auto offer = std::make_shared<OfferMemory>();

  // The first attempt ends after one chunk of d/a.bin.
  ::setenv("ZORVA_TEST_STOP_AFTER_CHUNKS", "1", 1);
  Sides first = run_attempt({src.string()}, out, select, completed, std::make_shared<TransferProgress>(), sink, offer);
  ::unsetenv("ZORVA_TEST_STOP_AFTER_CHUNKS");
  ASSERT_FALSE(first.received);
  ASSERT_TRUE(fs::exists(out / "d" / "a.bin.zorva"));
  ASSERT_TRUE(fs::exists(out / "d" / "a.bin.zorva-resume"));
  EXPECT_EQ(offer->wanted, (std::set<std::uint64_t>{0, 1, 2, 3}));

  fs::resize_file(src / "a.bin", 5 * kMiB);
  fs::remove(src / "b.txt");
  Sides again = run_attempt({src.string()}, out, select, completed, std::make_shared<TransferProgress>(), sink, offer);
  ASSERT_TRUE(again.sent) << again.sent.error().text;
  ASSERT_TRUE(again.received) << again.received.error().text;
  EXPECT_EQ(again.received->size(), 2u);
  EXPECT_EQ(zorva::test::read_file(out / "d" / "c.txt"), "third");
  EXPECT_EQ(zorva::test::read_file(out / "d" / "z.txt"), "last");
  EXPECT_FALSE(fs::exists(out / "d" / "a.bin"));
  EXPECT_FALSE(fs::exists(out / "d" / "a.bin.zorva"));
  EXPECT_FALSE(fs::exists(out / "d" / "a.bin.zorva-resume"));
  EXPECT_FALSE(fs::exists(out / "d" / "b.txt"));
  // Indices of the first catalog: c.txt and z.txt were 2 and 3 (now 1 and 2).
  EXPECT_EQ(completed->done, (std::set<std::uint64_t>{2, 3}));
  auto names = [](const std::vector<SourceChange>& v) {
    std::vector<std::string> n;
    for (const auto& c : v) n.push_back(source_change_name(c) + (c.now ? " changed" : " gone"));
    return n;
  };
  const std::vector<std::string> want{"d/a.bin changed", "d/b.txt gone"};
  EXPECT_EQ(names(completed->changes), want);
  EXPECT_EQ(names(offer->changes), want);
  EXPECT_EQ(source_changed_error(completed->changes).text,
            "incomplete transfer: the source changed during the transfer \xe2\x80\x94 2 file(s) not delivered: "
            "d/a.bin, d/b.txt");
  EXPECT_EQ(source_change_line(completed->changes[0], true),
            "[receiver] d/a.bin changed at the sender since the transfer started (5.0 MB, was 9.0 MB): it is not "
            "received\n");
  EXPECT_EQ(source_change_line(offer->changes[1], false),
            "[send] d/b.txt is gone since the transfer started: the receiver does not get it\n");
  // The host's notices keep their facts for a page that says them in its
  // own language and units: the sizes in bytes.
  const Notice changed = source_change_record(completed->changes[0]);
  EXPECT_EQ(changed.kind, Notice::Kind::SourceChanged);
  EXPECT_EQ(changed.name, "d/a.bin");
  EXPECT_EQ(changed.size, 5 * kMiB);
  EXPECT_EQ(changed.was, static_cast<std::uint64_t>(completed->changes[0].was.size));
  EXPECT_GT(changed.was, 9 * kMiB);
  EXPECT_EQ(changed.text, hosted_change_notice(completed->changes[0]));
  const Notice gone = source_change_record(offer->changes[1]);
  EXPECT_EQ(gone.kind, Notice::Kind::SourceGone);
  EXPECT_EQ(gone.name, "d/b.txt");
  // Written again at the same size: the sizes would say nothing.
  SourceChange same = completed->changes[0];
  same.now->size = same.was.size;
  EXPECT_EQ(source_change_line(same, true),
            "[receiver] d/a.bin changed at the sender since the transfer started (its content changed): it is not "
            "received\n");
  EXPECT_EQ(source_change_line(same, false),
            "[send] d/a.bin changed since the transfer started (its content changed): the receiver gets it as it "
            "is now only if it asks for it again\n");
  EXPECT_EQ(source_change_record(same).kind, Notice::Kind::ContentChanged);
  // A host that offers its files on to the next receiver offers it anew.
  EXPECT_EQ(hosted_change_notice(same),
            "d/a.bin changed while it was sent (its content changed): sending it stopped; the receiver gets it as it "
            "is now if it asks for it again");
  EXPECT_EQ(hosted_change_notice(offer->changes[1]),
            "d/b.txt is gone since the transfer started: the receiver does not get it");
  // A name with terminal controls is printed escaped on both sides.
  same.was.rel_path = "d/\x1b]0;x\x07\xe2\x80\xae.bin";
  EXPECT_EQ(source_change_line(same, true),
            "[receiver] d/\\u{1b}]0;x\\u{7}\\u{202e}.bin changed at the sender since the transfer started (its content "
            "changed): it is not received\n");
  EXPECT_EQ(source_change_line(same, false).find('\x1b'), std::string::npos);
}

// The offer hashed ahead from the walk of its check: what arrives is each
// file as it is when the session starts, also one changed since the check
// (the session's own walk finds it changed and hashes the offer again).
// With the peer come before the session, the walk it started once the
// offer was hashed stands for the session's own and finds the same.
TEST(CliSessions, TheOfferIsHashedFromItsCheckAndAChangeSinceIsSeen) {
  TempDir t;
  const fs::path src = t.path() / "src" / "d";
  for (const bool peer_came : {false, true}) {
    for (const bool change : {false, true}) {
      SCOPED_TRACE(std::string(peer_came ? "peer came first" : "session walks") + (change ? ", changed" : ""));
      zorva::test::write_file(src / "a.txt", "as checked");
      zorva::test::write_file(src / "b.txt", "stays");
      fs::remove(src / "c.txt");
      auto checked = check_offer_walk({src.string()});
      ASSERT_TRUE(checked) << checked.error().text;
      if (change) {
        zorva::test::write_file(src / "a.txt", "written after the check");
        zorva::test::write_file(src / "c.txt", "new after the check");
      }
      const fs::path out = t.path() / (std::string(peer_came ? "came-" : "") + (change ? "out-changed" : "out"));
      fs::create_directories(out);
      auto memory = std::make_shared<SelectionMemory>();
      auto completed = std::make_shared<CompletedFiles>();
      Sides s = run_attempt({src.string()}, out, select_all_files(memory, completed), completed,
                            std::make_shared<TransferProgress>(), nullptr, nullptr, *checked, peer_came);
      ASSERT_TRUE(s.sent) << s.sent.error().text;
      ASSERT_TRUE(s.received) << s.received.error().text;
      EXPECT_EQ(zorva::test::read_file(out / "d" / "a.txt"), change ? "written after the check" : "as checked");
      EXPECT_EQ(zorva::test::read_file(out / "d" / "b.txt"), "stays");
      EXPECT_EQ(fs::exists(out / "d" / "c.txt"), change);
    }
  }
  // A check of other paths is not taken for this offer.
  auto other = check_offer_walk({(src / "b.txt").string()});
  ASSERT_TRUE(other);
  const fs::path out = t.path() / "out-other";
  fs::create_directories(out);
  auto memory = std::make_shared<SelectionMemory>();
  auto completed = std::make_shared<CompletedFiles>();
  Sides s = run_attempt({src.string()}, out, select_all_files(memory, completed), completed,
                        std::make_shared<TransferProgress>(), nullptr, nullptr, *other);
  ASSERT_TRUE(s.received) << s.received.error().text;
  EXPECT_EQ(s.received->size(), 3u);
}

TEST(CliSessions, CatalogsOfTwoAttemptsAreMatchedByPathSizeAndRoot) {
  auto file = [](std::string rel, std::int64_t size, std::uint8_t root, std::int64_t chunk = 4'194'304) {
    signal::FileManifest m;
    m.rel_path = rel;
    m.name = rel.substr(rel.rfind('/') + 1);
    m.size = size;
    m.chunk_size = chunk;
    m.chunk_count = (size + chunk - 1) / chunk;
    m.root_hash[0] = root;
    return m;
  };
  const std::vector<signal::FileManifest> first{file("t/a", 10, 1), file("t/b", 20, 2), file("t/c", 30, 3),
                                                file("t/c", 31, 4), file("t/d", 40, 5)};
  using Places = std::vector<std::optional<std::uint64_t>>;
  const auto none = [](std::size_t n) { return Places(n); };
  struct Case {
    const char* name;
    std::vector<signal::FileManifest> now;
    Places now_of;
    std::vector<std::string> changed;  // "<first index> <changed|gone>"
    // By index of the later catalog: the first catalog's file it offers anew.
    Places changed_from;
  } cases[] = {
      {"unchanged", first, {0, 1, 2, 3, 4}, {}, none(5)},
      {"another chunk size is the same file", {file("t/a", 10, 1, 1'048'576), file("t/b", 20, 2), file("t/c", 30, 3),
                                               file("t/c", 31, 4), file("t/d", 40, 5)},
       {0, 1, 2, 3, 4}, {}, none(5)},
      {"one removed, the rest moves up", {file("t/a", 10, 1), file("t/c", 30, 3), file("t/c", 31, 4), file("t/d", 40, 5)},
       {0, std::nullopt, 1, 2, 3}, {"1 gone"}, none(4)},
      {"size and root", {file("t/a", 9, 1), file("t/b", 20, 9), file("t/c", 30, 3), file("t/c", 31, 4),
                         file("t/d", 40, 5)},
       {std::nullopt, std::nullopt, 2, 3, 4}, {"0 changed", "1 changed"}, {0, 1, std::nullopt, std::nullopt, std::nullopt}},
      {"changed ones offered at other places", {file("t/d", 40, 5), file("t/c", 30, 3), file("t/c", 31, 8),
                                                file("t/b", 20, 2), file("t/a", 10, 1)},
       {4, 3, 1, std::nullopt, 0}, {"3 changed"}, {std::nullopt, std::nullopt, 3, std::nullopt, std::nullopt}},
      {"same paths keep their order", {file("t/c", 30, 3), file("t/d", 40, 5)},
       {std::nullopt, std::nullopt, 0, std::nullopt, 1}, {"0 gone", "1 gone", "3 gone"}, none(2)},
      {"added files are no change", {file("t/0", 1, 7), file("t/a", 10, 1), file("t/b", 20, 2), file("t/c", 30, 3),
                                     file("t/c", 31, 4), file("t/d", 40, 5)},
       {1, 2, 3, 4, 5}, {}, none(6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CatalogMatch m = match_catalogs(first, c.now);
    EXPECT_EQ(m.now_of, c.now_of);
    EXPECT_EQ(m.changed_from, c.changed_from);
    std::vector<std::string> changed;
    for (const auto& ch : m.changes) changed.push_back(std::to_string(ch.first_index) + (ch.now ? " changed" : " gone"));
    EXPECT_EQ(changed, c.changed);
    for (std::uint64_t f = 0; f < m.now_of.size(); ++f)
      if (m.now_of[f]) EXPECT_EQ(m.first_of[*m.now_of[f]], std::optional<std::uint64_t>(f));
  }
}

// A catalog entry of 4 MiB chunks whose root hash starts with `root`.
signal::FileManifest offered(std::string rel, std::int64_t size, std::uint8_t root, bool pending = false) {
  signal::FileManifest m;
  m.rel_path = rel;
  m.name = rel.empty() ? "loose" : rel.substr(rel.rfind('/') + 1);
  m.size = size;
  m.chunk_size = 4'194'304;
  m.chunk_count = (size + m.chunk_size - 1) / m.chunk_size;
  m.root_hash[0] = root;
  m.pending = pending;
  return m;
}

TEST(CliSessions, FilesStillWantedAreFoundInTheNextLinksCatalog) {
  const std::vector<signal::FileManifest> wanted{offered("t/a", 10, 1), offered("t/b", 20, 2), offered("t/c", 30, 3),
                                                 offered("t/c", 31, 4)};
  struct Case {
    const char* name;
    std::vector<signal::FileManifest> now;
    std::vector<std::uint64_t> indices;
    std::vector<std::string> changed;  // "<wanted index> <changed|gone>"
  } cases[] = {
      {"the same files elsewhere in the list",
       {offered("t/b", 20, 2), offered("t/0", 1, 7), offered("t/a", 10, 1), offered("t/c", 30, 3),
        offered("t/c", 31, 4)},
       {2, 0, 3, 4},
       {}},
      {"changed bytes are wanted as they are now",
       {offered("t/a", 10, 9), offered("t/b", 21, 2), offered("t/c", 30, 3), offered("t/c", 31, 4)},
       {0, 1, 2, 3},
       {"0 changed", "1 changed"}},
      {"gone ones are not asked for", {offered("t/c", 30, 3)}, {0}, {"0 gone", "1 gone", "3 gone"}},
      {"one still hashed at its size is the same",
       {offered("t/a", 10, 0, true), offered("t/b", 20, 2), offered("t/c", 30, 3), offered("t/c", 31, 4)},
       {0, 1, 2, 3},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WantedAgain again = wanted_again(wanted, c.now);
    EXPECT_EQ(again.indices, c.indices);
    std::vector<std::string> changed;
    for (const auto& ch : again.changes)
      changed.push_back(std::to_string(ch.first_index) + (ch.now ? " changed" : " gone"));
    EXPECT_EQ(changed, c.changed);
  }
}

TEST(CliSessions, ACatalogMatchedWithItselfIsTheSameCatalogMatch) {
  struct Case {
    const char* name;
    std::vector<signal::FileManifest> files;
  } cases[] = {
      {"empty", {}},
      {"one", {offered("t/a", 10, 1)}},
      {"same paths twice", {offered("t/c", 30, 3), offered("t/c", 31, 4), offered("t/c", 30, 3)}},
      {"still hashed and empty files", {offered("t/a", 0, 0), offered("t/b", 20, 0, true), offered("t/d", 40, 5)}},
      {"named by name only", {offered("", 5, 1), offered("", 5, 1), offered("t/x", 5, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CatalogMatch matched = match_catalogs(c.files, c.files);
    const CatalogMatch same = same_catalog_match(c.files.size());
    EXPECT_EQ(same.first_of, matched.first_of);
    EXPECT_EQ(same.now_of, matched.now_of);
    EXPECT_EQ(same.changed_from, matched.changed_from);
    EXPECT_TRUE(same.changes.empty());
    EXPECT_EQ(matched.changes.size(), 0u);
  }
}

TEST(CliSessions, SmallFilesTravelOnTheStreamsOfTheFilesBefore) {
  TempDir t;
  const fs::path src = t.path() / "src" / "many";
  constexpr int kFiles = 40;
  std::vector<std::string> bodies;
  for (int i = 0; i < kFiles; ++i) {
    bodies.push_back(zorva::test::random_bytes(3000 + static_cast<std::size_t>(i), static_cast<std::uint64_t>(i)));
    zorva::test::write_file(src / fmt::format("f{:02}.bin", i), bodies.back());
  }
  // One file of several chunks among them: its lanes come back as well.
  const std::string big = zorva::test::random_bytes(9 * kMiB + 3, 99);
  zorva::test::write_file(src / "m.bin", big);
  struct Case {
    const char* name;
    std::vector<std::string> disabled;
    bool reuse;
    std::size_t most_streams;  // when taken back
  };
  // Files started ahead open streams of their own while the pool of streams
  // given back is empty: at most one per file ahead besides the first ones.
  for (const Case& c : {Case{"taken back", {"pipeline"}, true, 20}, Case{"taken back, files ahead", {}, true, 20 + 32},
                        Case{"lane-reuse disabled", {"lane-reuse", "pipeline"}, false, 0}}) {
    SCOPED_TRACE(c.name);
    signal::Limits limits;
    limits.disabled_caps = c.disabled;
    signal::store_limits(limits);
    const fs::path out = t.path() / (std::string("out-") + c.name);
    fs::create_directories(out);
    auto completed = std::make_shared<CompletedFiles>();
    Sides s = run_attempt({src.string()}, out, select_files(std::make_shared<SelectionMemory>(), completed, SelectAll{}, {}),
                          completed);
    signal::reset_signal_caches();
    ASSERT_TRUE(s.sent) << s.sent.error().text;
    ASSERT_TRUE(s.received) << s.received.error().text;
    ASSERT_EQ(s.received->size(), static_cast<std::size_t>(kFiles + 1));
    for (int i = 0; i < kFiles; ++i)
      EXPECT_EQ(zorva::test::read_file(out / "many" / fmt::format("f{:02}.bin", i)), bodies[static_cast<std::size_t>(i)]);
    EXPECT_EQ(zorva::test::read_file(out / "many" / "m.bin"), big);
    if (c.reuse)
      EXPECT_LT(s.sender_streams, c.most_streams);  // the control stream and the lanes of the first files
    else
      EXPECT_GT(s.sender_streams, static_cast<std::size_t>(kFiles));  // one lane stream per file at least
  }
}

// How a scripted sender lets its receiver down once the first chunk of the
// file has been acknowledged.
enum class Fault {
  DropControl,  // its control stream ends; the link and the data stream stay
  CloseLink,    // the whole link goes away
  GoQuiet,      // everything stays open, nothing more is sent
};

transport::ByteSpan text_span(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Tagged: data streams start with the file nonce and reach the file through
// the session's router; untagged: the file accepts its stream itself.
rt::Awaitable<void> faulty_sender(test::MemoryLinkPair* pair, signal::FileManifest m, std::string first_chunk,
                                  Fault fault, bool tagged, std::shared_ptr<rt::OneShot<bool>> release) {
  using transport::FrameKind;
  auto ctl = co_await pair->a->open_bi();
  if (!ctl) co_return;
  signal::Catalog cat;
  cat.transfer_id = "t-fault";
  cat.files = {m};
  if (tagged) cat.features = {"redial"};
  const std::string catalog = signal::catalog_to_json(cat);
  if (!co_await transport::write_frame(*ctl->send, FrameKind::Catalog, text_span(catalog))) co_return;
  if (!co_await transport::read_frame(*ctl->recv)) co_return;  // Select
  signal::Hello h;
  h.transfer_id = cat.transfer_id;
  h.manifest = m;
  h.streams = 1;
  if (tagged) h.file_nonce = "0f";
  const std::string hello = signal::hello_to_json(h);
  if (!co_await transport::write_frame(*ctl->send, FrameKind::Hello, text_span(hello))) co_return;
  if (!co_await transport::read_frame(*ctl->recv)) co_return;  // ResumeState
  auto data = co_await pair->a->open_bi();
  if (!data) co_return;
  transport::StreamTag tag{};
  tag[15] = 0x0f;
  if (tagged && !co_await transport::write_stream_tag(*data->send, tag)) co_return;
  const auto hash = core::blake3_hash(first_chunk);
  if (!co_await transport::write_chunk(*data->send, 0, hash, text_span(first_chunk))) co_return;
  for (;;) {
    auto fr = co_await transport::read_frame(*ctl->recv);
    if (!fr) co_return;
    if (fr->kind == static_cast<std::uint8_t>(FrameKind::Ack)) break;
  }
  switch (fault) {
    case Fault::DropControl:
      ctl->send.reset();
      ctl->recv.reset();
      break;
    case Fault::CloseLink:
      pair->a->close_all();
      break;
    case Fault::GoQuiet:
      break;
  }
  (void)co_await release->wait();
}

// A receiver whose sender (or path) fails mid-file leaves the file by itself
// with an error that the driver retries, keeps what arrived, and the next
// attempt resumes from the journal and completes the file.
TEST(CliSessions, ReceiverLeavesAFileWhoseSenderFailsAndResumesIt) {
  struct Case {
    Fault fault;
    bool tagged;
    const char* chunk_timeout;       // ZORVA_CHUNK_TIMEOUT_SECS, or unset (90 s)
    std::vector<std::string> texts;  // the error starts with one of these
  } cases[] = {
      {Fault::DropControl, true, nullptr, {"control closed: "}},
      {Fault::DropControl, false, nullptr, {"control closed: "}},
      {Fault::CloseLink, true, nullptr, {"connection lost: link closed"}},
      {Fault::GoQuiet, true, "1", {"connection lost: no chunk record for 1s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fault " << static_cast<int>(c.fault) << (c.tagged ? " tagged" : ""));
    TempDir t;
    const fs::path src = t.path() / "src" / "big.bin";
    const std::string big = zorva::test::random_bytes(9 * kMiB + 5, 11);
    zorva::test::write_file(src, big);
    auto hashed = hash_offer({OfferEntry{src.string(), ""}}, ChunkPlan{});
    ASSERT_TRUE(hashed[0]) << hashed[0].error().text;
    const signal::FileManifest m = hashed[0]->manifest;
    ASSERT_EQ(m.chunk_count, 3);
    const fs::path out = t.path() / "out";
    fs::create_directories(out);
    auto memory = std::make_shared<SelectionMemory>();
    auto completed = std::make_shared<CompletedFiles>();
    auto select = select_all_files(memory, completed);

    if (c.chunk_timeout) ::setenv("ZORVA_CHUNK_TIMEOUT_SECS", c.chunk_timeout, 1);
    Result<std::vector<std::string>> got = fail("not run");
    bool hung = false;
    {
      rt::Runtime rt(2);
      auto pair = test::make_memory_link_pair();
      PeerLink rx_link;
      rx_link.transport = pair.b;
      rx_link.role = true;
      auto release = std::make_shared<rt::OneShot<bool>>();
      auto tx = rt::spawn(rt.executor(), faulty_sender(&pair, m, big.substr(0, m.chunk_size), c.fault, c.tagged, release));
      rt.block_on([](PeerLink* link, fs::path dir, Selector sel, std::shared_ptr<CompletedFiles> done,
                     Result<std::vector<std::string>>* res, bool* hung) -> rt::Awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        ReceiveSessionArgs a;
        a.link = link;
        a.sink = std::make_shared<LocalSink>(dir, "cli-sessions-test-code");
        a.progress = std::make_shared<TransferProgress>();
        a.select = std::move(sel);
        a.completed = std::move(done);
        // The guard is far above every bound the receiver should use here.
        auto r = co_await (receive_session(std::move(a)) || rt::sleep_for(std::chrono::seconds(60)));
        if (r.index() == 0)
          *res = std::move(std::get<0>(r));
        else
          *hung = true;
      }(&rx_link, out, select, completed, &got, &hung));
      release->set(true);
      rt.block_on(tx.join());
      pair.a->close_all();
    }
    ::unsetenv("ZORVA_CHUNK_TIMEOUT_SECS");
    ASSERT_FALSE(hung) << "the receiver did not leave the file";
    ASSERT_FALSE(got);
    const std::string& e = got.error().text;
    EXPECT_TRUE(std::any_of(c.texts.begin(), c.texts.end(), [&](const std::string& p) { return e.rfind(p, 0) == 0; }))
        << e;
    EXPECT_TRUE(is_transient(classify_error(e))) << e;
    EXPECT_FALSE(fs::exists(out / "big.bin"));
    EXPECT_TRUE(fs::exists(out / "big.bin.zorva"));
    EXPECT_TRUE(fs::exists(out / "big.bin.zorva-resume"));
    EXPECT_TRUE(completed->done.empty());

    // The next attempt against a real sender resumes the file.
    auto progress = std::make_shared<TransferProgress>();
    Sides again = run_attempt({src.string()}, out, select, completed, progress);
    ASSERT_TRUE(again.sent) << again.sent.error().text;
    ASSERT_TRUE(again.received) << again.received.error().text;
    EXPECT_EQ(zorva::test::read_file(out / "big.bin"), big);
    EXPECT_EQ(progress->resumed_bytes.load(), static_cast<std::uint64_t>(m.chunk_size));
    EXPECT_FALSE(fs::exists(out / "big.bin.zorva-resume"));
  }
}

// A sender that withholds its catalog does not hold the receiver for ever:
// the wait has the bound of an answer (not the shorter reply time, after
// which the user hears once what this side waits for), the sender hears why
// and the receiver ends for good (a new connection would meet the same
// sender). Whether the control stream stands before the catalog (as over
// HTTPS) or shows only with it (as over QUIC) makes no difference. A link
// that closes ends the wait at once, as a loss a new connection may mend.
TEST(CliSessions, CatalogWaitHasTheAnswerBoundAndEndsWithTheLink) {
  struct Case {
    const char* name;
    bool stream_first;  // the sender opens its control stream before any catalog
    bool close_link;    // then the sender's link closes (else it stays silent)
  } cases[] = {
      {"withheld, stream open", true, false},
      {"withheld, no stream", false, false},
      {"link closed, stream open", true, true},
      {"link closed, no stream", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("ZORVA_PEER_REPLY_TIMEOUT_SECS", "1", 1);
    // A bound the closing link must not wait for.
    ::setenv("ZORVA_PEER_ANSWER_TIMEOUT_SECS", c.close_link ? "60" : "3", 1);
    Result<std::vector<std::string>> got = fail("not run");
    std::optional<transport::Frame> heard;
    std::string said;
    {
      rt::Runtime rt(2);
      auto pair = test::make_memory_link_pair();
      PeerLink rx_link;
      rx_link.transport = pair.b;
      rx_link.role = true;
      auto tx = rt::spawn(rt.executor(), [](test::MemoryLinkPair* p, Case c,
                                            std::optional<transport::Frame>* out) -> rt::Awaitable<void> {
        if (c.close_link) {
          if (c.stream_first) (void)co_await p->a->open_bi();
          co_await rt::sleep_for(std::chrono::milliseconds(1500));
          p->a->close_all();
          co_return;
        }
        if (!c.stream_first) {
          // Silent without a stream: the receiver ends by closing the link.
          co_await p->a->closed();
          co_return;
        }
        // Silent, stream open; it reads what the receiver says, and then
        // leaves (its stream ends, which the receiver waits for).
        auto ctl = co_await p->a->open_bi();
        if (!ctl) co_return;
        auto f = co_await transport::read_frame(*ctl->recv);
        if (f) *out = std::move(*f);
      }(&pair, c, &heard));
      TempDir t;
      auto completed = std::make_shared<CompletedFiles>();
      ::testing::internal::CaptureStderr();
      const auto started = std::chrono::steady_clock::now();
      got = rt.block_on([](PeerLink* link, fs::path dir, std::shared_ptr<CompletedFiles> done)
                            -> rt::Awaitable<Result<std::vector<std::string>>> {
        ReceiveSessionArgs a;
        a.link = link;
        a.sink = std::make_shared<LocalSink>(dir, "cli-sessions-test-code");
        a.progress = std::make_shared<TransferProgress>();
        a.select = select_all_files(std::make_shared<SelectionMemory>(), done);
        a.completed = std::move(done);
        co_return co_await receive_session(std::move(a));
      }(&rx_link, t.path(), completed));
      const auto took = std::chrono::steady_clock::now() - started;
      said = ::testing::internal::GetCapturedStderr();
      if (c.close_link) EXPECT_LT(took, std::chrono::seconds(30)) << "the wait outlived the link";
      pair.a->close_all();
      rt.block_on(tx.join());
    }
    ::unsetenv("ZORVA_PEER_REPLY_TIMEOUT_SECS");
    ::unsetenv("ZORVA_PEER_ANSWER_TIMEOUT_SECS");
    ASSERT_FALSE(got);
    const std::string late = "[recv] waiting for the sender's list of files (1 s so far): the sender sends it once "
                             "its user has confirmed the security code and its offer is hashed; waiting up to ";
    if (c.close_link) {
      EXPECT_TRUE(is_retryable(got.error())) << got.error().text;
      EXPECT_EQ(said.find("no catalog"), std::string::npos) << said;
      continue;
    }
    EXPECT_EQ(got.error().text, "read catalog: the sender sent no catalog within 3s");
    EXPECT_FALSE(is_retryable(got.error()));
    EXPECT_EQ(classify_error(got.error().text), ErrorCode::InvalidFrame);
    // Said once, after the usual reply time.
    const auto at = said.find(late + "3 s in all\n");
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(late, at + 1), std::string::npos) << said;
    if (!c.stream_first) continue;  // told by closing the link
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->kind, static_cast<std::uint8_t>(transport::FrameKind::ProtoError));
    EXPECT_EQ(read_control_ack(std::string(heard->body.begin(), heard->body.end())),
              "peer error: bad_frame the receiver gave up: the sender sent no catalog within 3s");
  }
}

// The sender's wait for the selection ends the transfer on both sides as the
// receiver's wait for the catalog does: the receiver is told which side
// stopped answering, and neither dials the other again. A sender that
// withheld its catalog (the test seam) names itself, and never says that
// the receiver has the list of files.
TEST(CliSessions, SelectionWaitEndsBothSidesNamingTheSilentSide) {
  struct Case {
    bool withheld;
    const char* ends;   // the sender's error
    const char* heard;  // what the receiver reads after the catalog, if any
  } cases[] = {
      {false, "read select: the receiver sent no selection within 6s",
       "peer error: bad_frame the sender gave up: the receiver sent no selection within 6s"},
      {true, "the sender sent no catalog within 6s", "peer error: bad_frame the sender sent no catalog within 6s"},
  };
  TempDir t;
  zorva::test::write_file(t.path() / "f.txt", "offered");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ends);
    ::setenv("ZORVA_PEER_ANSWER_TIMEOUT_SECS", "6", 1);
    if (c.withheld) ::setenv("ZORVA_TEST_PEER_FAULT", "withhold-catalog", 1);
    Status sent = fail("not run");
    std::vector<transport::Frame> heard;
    std::string said;
    {
      rt::Runtime rt(2);
      auto pair = test::make_memory_link_pair();
      PeerLink tx_link;
      tx_link.transport = pair.a;
      // A receiver that reads whatever comes and never selects.
      auto rx = rt::spawn(rt.executor(), [](test::MemoryLinkPair* p,
                                            std::vector<transport::Frame>* out) -> rt::Awaitable<void> {
        auto ctl = co_await p->b->accept_bi();
        if (!ctl) co_return;
        for (;;) {
          auto f = co_await transport::read_frame(*ctl->recv);
          if (!f) co_return;
          out->push_back(std::move(*f));
        }
      }(&pair, &heard));
      ::testing::internal::CaptureStderr();
      sent = rt.block_on([](PeerLink* link, std::string path) -> rt::Awaitable<Status> {
        SendSessionArgs a;
        a.paths = {std::move(path)};
        a.link = link;
        a.progress = std::make_shared<TransferProgress>();
        co_return co_await send_session(std::move(a));
      }(&tx_link, (t.path() / "f.txt").string()));
      said = ::testing::internal::GetCapturedStderr();
      rt.block_on(rx.join());
      pair.a->close_all();
    }
    ::unsetenv("ZORVA_PEER_ANSWER_TIMEOUT_SECS");
    ::unsetenv("ZORVA_TEST_PEER_FAULT");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, c.ends);
    EXPECT_FALSE(is_retryable(sent.error()));
    EXPECT_EQ(said.find("the receiver has the list of files") == std::string::npos, c.withheld) << said;
    ASSERT_EQ(heard.size(), c.withheld ? 1u : 2u);
    if (!c.withheld) EXPECT_EQ(heard[0].kind, static_cast<std::uint8_t>(transport::FrameKind::Catalog));
    EXPECT_EQ(heard.back().kind, static_cast<std::uint8_t>(transport::FrameKind::ProtoError));
    const std::string told = read_control_ack(std::string(heard.back().body.begin(), heard.back().body.end()));
    EXPECT_EQ(told, c.heard);
    EXPECT_FALSE(is_retryable(Error(told)));
  }
}

// The hashing of an offer can be followed while it runs, in files and
// bytes; the line a sender's user reads while its receiver waits names both.
TEST(CliSessions, OfferHashingReportsFilesAndBytesSoFar) {
  TempDir t;
  zorva::test::write_file(t.path() / "a.bin", zorva::test::random_bytes(5 * kMiB + 1, 3));
  zorva::test::write_file(t.path() / "b.txt", "two");
  HashProgress p;
  auto hashed = hash_offer({OfferEntry{(t.path() / "a.bin").string(), "", FileStamp{.size = 5 * kMiB + 1}},
                            OfferEntry{(t.path() / "b.txt").string(), "", FileStamp{.size = 3}}},
                           ChunkPlan{}, &p);
  ASSERT_EQ(hashed.size(), 2u);
  EXPECT_TRUE(hashed[0] && hashed[1]);
  EXPECT_EQ(p.files.load(), 2u);
  EXPECT_EQ(p.files_done.load(), 2u);
  EXPECT_EQ(p.bytes.load(), 5 * kMiB + 4);
  EXPECT_EQ(p.bytes_done.load(), 5 * kMiB + 4);
  HashProgress mid;
  mid.files = 2;
  mid.files_done = 1;
  mid.bytes = 200ull << 30;
  mid.bytes_done = 3ull << 30;
  EXPECT_EQ(still_hashing_line(mid),
            "\r[send] the receiver is connected; still hashing the offer: 1 of 2 file(s), 3.0 GB of 200.0 GB so far "
            "\xe2\x80\x94 the list of files goes to the receiver once every file is hashed\n");
}

TEST(CliSessions, SenderRefusesWhatItCannotOffer) {
  TempDir t;
  fs::create_directories(t.path() / "hollow" / "inner");
  fs::create_symlink("/etc/hostname", t.path() / "only_link");
  fs::create_directories(t.path() / "links");
  fs::create_symlink("/etc/hostname", t.path() / "links" / "l");
  rt::Runtime rt(1);
  auto run = [&](std::vector<std::string> paths) {
    auto pair = test::make_memory_link_pair();
    PeerLink link;
    link.transport = pair.a;
    SendSessionArgs a;
    a.paths = std::move(paths);
    a.link = &link;
    a.progress = std::make_shared<TransferProgress>();
    Status r = rt.block_on(send_session(std::move(a)));
    pair.a->close_all();
    return r.error().text;
  };
  EXPECT_EQ(run({}), "no files to send");
  EXPECT_EQ(run({(t.path() / "missing").string()}),
            (t.path() / "missing").string() + ": No such file or directory");
  EXPECT_EQ(run({(t.path() / "links").string()}), "no files to send (folder empty or all entries skipped)");
}

TEST(CliSessions, PureRules) {
  // Chunk plan: (fixed, multiconnect, cv grain, size) -> chunk size.
  struct PlanCase {
    std::optional<std::int64_t> fixed;
    bool mc, grain;
    std::uint64_t size, chunk;
  } plans[] = {
      {std::nullopt, false, false, 0, 4 * kMiB},
      {std::nullopt, true, false, 0, kMiB},
      {0, false, false, 10, 4 * kMiB},
      {1'000'000, false, false, 10, 1'000'000},
      {-5, false, false, 10, 65'536},
      {100, false, false, 10, 65'536},
      {134'217'728, false, false, 10, 67'108'864},
      {std::nullopt, false, false, 17'592'186'044'416ull + 1, 8 * kMiB},
      {std::nullopt, false, false, 35'184'372'088'832ull + 1, 16 * kMiB},
      {std::nullopt, false, true, 2'199'019'061'248ull, 4 * kMiB},
      {std::nullopt, false, true, 2'199'023'255'552ull, 8 * kMiB},
  };
  for (const auto& c : plans) {
    ChunkPlan p{c.fixed, c.mc, c.grain};
    EXPECT_EQ(plan_chunk_size(p, c.size), c.chunk) << c.size;
  }

  EXPECT_EQ(parse_index_list("2, 0 ,2,x,99", 3), (std::vector<std::uint64_t>{2, 0, 2}));
  EXPECT_EQ(parse_index_list("+1", 3), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(parse_index_list("-1", 3).empty());
  EXPECT_TRUE(parse_index_list("al", 3).empty());
  EXPECT_TRUE(parse_index_list("1234567890123456789012345", 3).empty());

  EXPECT_EQ(catalog_size_text(512), "512 B");
  EXPECT_EQ(catalog_size_text(1024), "1.0 KB");
  EXPECT_EQ(catalog_size_text(1'048'575), "1024.0 KB");
  EXPECT_EQ(catalog_size_text(1'048'576), "1.0 MB");

  signal::Select all{{5}, true, {}};
  EXPECT_EQ(*resolve_selection(all, 3), (std::vector<std::uint64_t>{0, 1, 2}));
  signal::Select some{{2, 0, 2}, false, {}};
  EXPECT_EQ(*resolve_selection(some, 3), (std::vector<std::uint64_t>{0, 2}));
  signal::Select bad{{3}, false, {}};
  EXPECT_EQ(resolve_selection(bad, 3).error().text, "index 3 out of range 0..3");

  EXPECT_EQ(agree_codec(Codec::Lz4, {"zstd"}), Codec::None);
  EXPECT_EQ(agree_codec(Codec::Zstd, {"zstd"}), Codec::Zstd);
  EXPECT_EQ(agree_codec(Codec::Zstd, {}), Codec::None);

  // Back-off: half to all of min(max, base x 2^(attempt-1)).
  const ReconnectPolicy p = kDefaultReconnectPolicy;
  EXPECT_EQ(reconnect_delay(p, 1, 0).count(), 500);
  EXPECT_EQ(reconnect_delay(p, 1, 500).count(), 1000);
  EXPECT_EQ(reconnect_delay(p, 5, 0).count(), 8000);
  EXPECT_EQ(reconnect_delay(p, 6, ~0ull).count() <= 20000, true);
  EXPECT_EQ(reconnect_delay(p, 40, 0).count(), 10000);
  EXPECT_EQ(reconnect_delay(ReconnectPolicy{std::chrono::milliseconds(0)}, 3, 7).count(), 0);

  EXPECT_EQ(check_reconnect_fingerprint(std::nullopt, "b").has_value(), true);
  EXPECT_EQ(check_reconnect_fingerprint(std::string("a"), "b").error().text,
            "peer fingerprint changed on reconnect (expected a, got b) \xe2\x80\x94 aborting for safety");
  EXPECT_TRUE(is_reconnect_fingerprint_change(check_reconnect_fingerprint(std::string("a"), "b").error()));
}

TEST(CliSessions, OfferHashingMatchesTheWholeFileHash) {
  TempDir t;
  struct Case {
    std::string name;
    std::uint64_t size;
    std::size_t layer;  // 0: hashed plainly
  } cases[] = {{"empty", 0, 0}, {"three", 3 * kMiB, 0}, {"two", 4 * kMiB + 1, 2}, {"many", 17 * kMiB + 3, 5}};
  std::vector<OfferEntry> entries;
  for (const auto& c : cases) {
    zorva::test::write_file(t.path() / c.name, zorva::test::random_bytes(c.size, c.size));
    entries.push_back({(t.path() / c.name).string(), c.name == "many" ? "dir/many" : ""});
  }
  entries.push_back({(t.path() / "gone").string(), ""});
  auto results = hash_offer(entries, ChunkPlan{});
  ASSERT_EQ(results.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().text;
    const auto& h = *results[i];
    EXPECT_EQ(h.manifest.root_hash, *core::hash_file(entries[i].path)) << cases[i].name;
    EXPECT_EQ(h.manifest.chunk_size, 4 * kMiB);
    EXPECT_EQ(h.cv_layer ? h.cv_layer->size() : 0u, cases[i].layer) << cases[i].name;
    EXPECT_EQ(h.manifest.rel_path, entries[i].rel_path);
    EXPECT_EQ(h.manifest.name, cases[i].name);
  }
  EXPECT_EQ(results[0]->manifest.chunk_count, 0);
  EXPECT_EQ(results[4].error().text, "manifest " + entries[4].path + ": No such file or directory");

  // Each value of the layer is the CV of its chunk as the receiver checks it,
  // for chunks read in one piece (64 KiB), in several (4 MiB, 8 MiB), and with
  // a short last chunk of a few bytes or of several pieces.
  const std::string many = zorva::test::read_file(t.path() / "many");
  for (std::int64_t chunk : {std::int64_t{65'536}, std::int64_t{4 * kMiB}, std::int64_t{8 * kMiB}}) {
    ChunkPlan plan;
    plan.fixed = chunk;
    auto r = hash_offer({entries[3]}, plan);
    ASSERT_TRUE(r[0]) << r[0].error().text;
    const auto& h = *r[0];
    EXPECT_EQ(h.manifest.root_hash, *core::hash_file(entries[3].path)) << chunk;
    ASSERT_TRUE(h.cv_layer) << chunk;
    ASSERT_EQ(h.cv_layer->size(), static_cast<std::size_t>(h.manifest.chunk_count)) << chunk;
    const auto c = static_cast<std::uint64_t>(chunk);
    for (std::size_t i = 0; i < h.cv_layer->size(); ++i) {
      const std::uint64_t off = i * c;
      const auto len = std::min<std::uint64_t>(c, many.size() - off);
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(many.data()) + off, len);
      EXPECT_EQ((*h.cv_layer)[i], core::chunk_cv(bytes, off)) << chunk << " chunk " << i;
    }
  }
}

// A hashed file is read for its chunks only as it was hashed: one written
// again in place with other bytes of the same size, one replaced by another
// file, and one removed all refuse the read that would send them; a file
// left alone reads as before.
TEST(CliSessions, OfferedFileChangedSinceItWasHashedIsNotRead) {
  TempDir t;
  const std::vector<std::string> names{"kept", "rewritten", "replaced", "removed"};
  std::vector<OfferEntry> entries;
  for (std::size_t i = 0; i < names.size(); ++i) {
    zorva::test::write_file(t.path() / names[i], zorva::test::random_bytes(100'000, 40 + i));
    entries.push_back({(t.path() / names[i]).string(), ""});
  }
  auto hashed = hash_offer(entries, ChunkPlan{});
  ASSERT_EQ(hashed.size(), names.size());
  for (const auto& h : hashed) ASSERT_TRUE(h) << h.error().text;
  // Past the granularity of the file system's change times.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  {
    const std::string other = zorva::test::random_bytes(100'000, 99);
    const int fd = ::open((t.path() / "rewritten").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
    ::close(fd);
  }
  zorva::test::write_file(t.path() / "new", zorva::test::random_bytes(100'000, 41));
  fs::rename(t.path() / "new", t.path() / "replaced");
  fs::remove(t.path() / "removed");
  std::vector<std::uint8_t> buf(100'000);
  auto read = [&](std::size_t i) { return hashed[i]->source->chunks.file->read_at(buf, 0); };
  ASSERT_TRUE(read(0));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), buf.size()),
            zorva::test::read_file(t.path() / "kept"));
  for (std::size_t i : {1u, 2u}) {
    auto r = read(i);
    ASSERT_FALSE(r) << names[i];
    EXPECT_EQ(r.error().text, entries[i].path + ": changed since it was offered");
  }
  EXPECT_FALSE(read(3));
}

// Writes one frame on a fresh stream and runs the layer reader on the other end.
struct LayerRun {
  Result<std::shared_ptr<const std::vector<core::Hash>>> layer = fail("not run");
  std::optional<signal::ProtoError> reply;
};

LayerRun read_layer(std::uint8_t kind, std::vector<std::uint8_t> body, const signal::FileManifest& m) {
  rt::Runtime rt(1);
  auto pair = test::make_memory_link_pair();
  LayerRun run;
  rt.block_on([](test::MemoryLinkPair* p, std::uint8_t k, std::vector<std::uint8_t> b, signal::FileManifest man,
                 LayerRun* out) -> rt::Awaitable<void> {
    auto tx = co_await p->a->open_bi();
    (void)co_await transport::write_frame(*tx->send, k, transport::ByteSpan(b.data(), b.size()));
    auto rx = co_await p->b->accept_bi();
    ControlChannel control(std::move(rx->send));
    out->layer = co_await read_cv_layer(control, *rx->recv, man);
    co_await control.finish();
    auto fr = co_await transport::read_frame(*tx->recv);
    if (fr && fr->kind == 5)
      if (auto e = signal::parse_proto_error(std::string_view(reinterpret_cast<const char*>(fr->body.data()), fr->body.size())))
        out->reply = *e;
  }(&pair, kind, std::move(body), m, &run));
  pair.a->close_all();
  return run;
}

TEST(CliSessions, ChunkVerificationLayerReader) {
  const std::string data = zorva::test::random_bytes(3 * 65'536 + 10, 3);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  std::vector<core::Hash> cvs;
  for (std::uint64_t off = 0; off < data.size(); off += 65'536) {
    const std::size_t len = std::min<std::size_t>(65'536, data.size() - off);
    cvs.push_back(core::chunk_cv(std::span<const std::uint8_t>(bytes + off, len), off));
  }
  signal::FileManifest m;
  m.name = "f";
  m.size = static_cast<std::int64_t>(data.size());
  m.chunk_size = 65'536;
  m.chunk_count = 4;
  m.root_hash = core::blake3_hash(data);
  auto body_of = [](const std::vector<core::Hash>& list, std::uint32_t count) {
    std::vector<std::uint8_t> b{0, 0, 0, 7, std::uint8_t(count >> 24), std::uint8_t(count >> 16), std::uint8_t(count >> 8),
                                std::uint8_t(count)};
    for (const auto& h : list) b.insert(b.end(), h.begin(), h.end());
    return b;
  };

  auto ok = read_layer(10, body_of(cvs, 4), m);
  ASSERT_TRUE(ok.layer) << ok.layer.error().text;
  EXPECT_EQ(**ok.layer, cvs);
  EXPECT_FALSE(ok.reply);

  auto swapped = cvs;
  std::swap(swapped[0], swapped[1]);
  struct Case {
    std::uint8_t kind;
    std::vector<std::uint8_t> body;
    std::string error, code, message;
  } cases[] = {
      {10, body_of(swapped, 4), "cv layer failed root authentication", "bad_manifest",
       "cv layer does not match manifest root"},
      {10, body_of({}, 0), "cv layer failed root authentication", "bad_manifest", "cv layer does not match manifest root"},
      {10, std::vector<std::uint8_t>(7, 0), "cv layer: short header", "bad_manifest", "malformed cv layer"},
      {10, [&] { auto b = body_of(cvs, 4); b.push_back(0); return b; }(), "cv layer: body length mismatch",
       "bad_manifest", "malformed cv layer"},
      {1, {'{', '}'}, "expected CvLayer frame after a cv_layer Hello", "bad_frame", "expected cv layer"},
  };
  for (const auto& c : cases) {
    auto r = read_layer(c.kind, c.body, m);
    ASSERT_FALSE(r.layer);
    EXPECT_EQ(r.layer.error().text, c.error);
    ASSERT_TRUE(r.reply) << c.error;
    EXPECT_EQ(r.reply->code, c.code);
    EXPECT_EQ(r.reply->message, c.message);
  }
  const std::string peer = R"({"code":"bad_frame","message":"nope"})";
  auto from_peer = read_layer(5, std::vector<std::uint8_t>(peer.begin(), peer.end()), m);
  EXPECT_EQ(from_peer.layer.error().text, "peer error: bad_frame nope");
  EXPECT_FALSE(from_peer.reply);
}

// Frames the peer wrote before it closed the control stream still reach the
// session, in order; then every read gives the end, and the end is known
// without a read (a file being received watches for it).
TEST(CliSessions, ControlInboxHandsOutFramesBeforeTheEnd) {
  struct Seen {
    std::optional<std::string> end_before, end_after;
    std::vector<Result<transport::Frame>> reads;
  } seen;
  const std::string a = "one", b = R"({"code":"io_error","message":"x"})";
  rt::Runtime rt(2);
  auto pair = test::make_memory_link_pair();
  rt.block_on([](test::MemoryLinkPair* p, std::string a, std::string b, Seen* out) -> rt::Awaitable<void> {
    auto ex = co_await rt::asio::this_coro::executor;
    auto tx = co_await p->a->open_bi();
    auto rx = co_await p->b->accept_bi();
    auto inbox = ControlInbox::start(ex, std::move(rx->recv));
    out->end_before = inbox->end_text();
    (void)co_await transport::write_frame(*tx->send, 12, text_span(a));
    (void)co_await transport::write_frame(*tx->send, 5, text_span(b));
    (void)co_await tx->send->finish();
    co_await inbox->ended();
    out->end_after = inbox->end_text();
    for (int i = 0; i < 4; ++i) out->reads.push_back(co_await inbox->next());
  }(&pair, a, b, &seen));
  pair.a->close_all();
  EXPECT_FALSE(seen.end_before);
  EXPECT_EQ(seen.end_after.value_or(""), "early eof");
  ASSERT_EQ(seen.reads.size(), 4u);
  ASSERT_TRUE(seen.reads[0] && seen.reads[1]);
  EXPECT_EQ(seen.reads[0]->kind, 12);
  EXPECT_EQ(std::string(seen.reads[0]->body.begin(), seen.reads[0]->body.end()), a);
  EXPECT_EQ(seen.reads[1]->kind, 5);
  EXPECT_EQ(std::string(seen.reads[1]->body.begin(), seen.reads[1]->body.end()), b);
  for (int i = 2; i < 4; ++i) {
    ASSERT_FALSE(seen.reads[i]);
    EXPECT_EQ(seen.reads[i].error().text, "early eof");
  }
}

TEST(CliSessions, DriverGivesUpAfterItsAttempts) {
  set_sas_confirm_handler({});
  rt::Runtime rt(2);
  std::vector<std::string> events;
  auto record = [&events](const ConnectionEvent& e) {
    if (auto* c = std::get_if<Connecting>(&e)) events.push_back("connecting " + std::to_string(c->attempt));
    if (auto* r = std::get_if<Retrying>(&e)) events.push_back("retrying " + std::to_string(r->attempt));
    if (std::holds_alternative<Connected>(e)) events.push_back("connected");
  };
  SendJob job;
  job.announce = record;
  job.progress = std::make_shared<TransferProgress>();
  job.code = std::string(30, 'c');
  job.signal_url = "ws://127.0.0.1:" + std::to_string(zorva::test::free_tcp_port()) + "/ws";
  Status none = rt.block_on(run_transfer_with_reconnect(job));
  EXPECT_EQ(none.error().text, "no files to send");
  EXPECT_TRUE(events.empty());

  job.paths = {"x"};
  job.opts.transport = TransportMode::Https;  // one rung: one join per attempt
  job.opts.no_fallback = true;
  job.policy = ReconnectPolicy{std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::seconds(0), 3};
  Status r = rt.block_on(run_transfer_with_reconnect(job));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("Connection refused"), std::string::npos) << r.error().text;
  EXPECT_EQ(events, (std::vector<std::string>{"connecting 1", "retrying 1", "connecting 2", "retrying 2",
                                              "connecting 3"}));
}

// A run whose peer never came ends once its arrival bound has passed, however
// many attempts its policy would still allow (here: no limit, no delay).
TEST(CliSessions, ARunWhosePeerNeverCameEndsWithItsArrivalBound) {
  set_sas_confirm_handler({});
  rt::Runtime rt(2);
  std::size_t attempts = 0;
  ReceiveJob job;
  job.announce = [&attempts](const ConnectionEvent& e) { attempts += std::holds_alternative<Connecting>(e); };
  job.progress = std::make_shared<TransferProgress>();
  job.code = std::string(30, 'c');
  job.signal_url = "ws://127.0.0.1:" + std::to_string(zorva::test::free_tcp_port()) + "/ws";
  job.out_dir = "/nonexistent";
  job.opts.transport = TransportMode::Https;
  job.opts.no_fallback = true;
  job.policy = ReconnectPolicy{std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::seconds(0), 0};
  job.arrival_wait = std::chrono::milliseconds(300);
  const auto r = rt.block_on(receive_with_reconnect(job));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("Connection refused"), std::string::npos) << r.error().text;
  EXPECT_GT(attempts, 1u);
}

// A bound on the wait for a first link ends the run once it has passed,
// however many attempts its policy would still allow, and names what kept
// the peer away: here a hub that cannot be reached, with its class.
TEST(CliSessions, TheFirstLinkBoundEndsARunThatNeverLinkedNamingWhy) {
  set_sas_confirm_handler({});
  rt::Runtime rt(2);
  std::size_t attempts = 0;
  ReceiveJob job;
  job.announce = [&attempts](const ConnectionEvent& e) { attempts += std::holds_alternative<Connecting>(e); };
  job.progress = std::make_shared<TransferProgress>();
  job.code = std::string(30, 'c');
  job.signal_url = "ws://127.0.0.1:" + std::to_string(zorva::test::free_tcp_port()) + "/ws";
  job.out_dir = "/nonexistent";
  job.opts.transport = TransportMode::Https;
  job.opts.no_fallback = true;
  job.policy = ReconnectPolicy{std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::seconds(0), 0};
  job.first_link_wait = std::chrono::seconds(1);
  const auto started = std::chrono::steady_clock::now();
  const auto r = rt.block_on(receive_with_reconnect(job));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("Connection refused"), std::string::npos) << r.error().text;
  EXPECT_TRUE(r.error().text.ends_with(" \xe2\x80\x94 no sender came within 1 s")) << r.error().text;
  EXPECT_TRUE(marked_never_again(r.error())) << r.error().text;
  EXPECT_NE(error_class(r.error()), ErrorCode::Timeout) << r.error().text;
  EXPECT_GT(attempts, 1u);
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zorva::agent
