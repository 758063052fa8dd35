// The pure steps of the transfer session, case by case.
#include "i18n/i18n.hpp"
#include "session/session_logic.hpp"

#include <zorva/agent/error_code.hpp>

#include <gtest/gtest.h>

namespace zorva::gui {
namespace {

using namespace std::chrono_literals;

std::string tr(std::string_view key) {
  set_language("en");
  return translate(key);
}

TEST(SessionLogicTest, ConnectionEventsMoveThePhaseAndStatus) {
  const SteadyTime t0 = SteadyTime{} + 10s, t1 = t0 + 5s;
  struct Case {
    const char* what;
    ConnEvent ev;
    Phase phase;
    const char* status;
  };
  const Case cases[] = {
      {"first attempt keeps the status", EvAttempt{1}, Phase::Connecting, "web-seed mirror failed: x"},
      {"later attempt", EvAttempt{2}, Phase::Connecting, "reconnecting\u2026"},
      {"retry", EvRetrying{"connection lost"}, Phase::Connecting, "reconnecting\u2026 (connection lost)"},
      {"template filled once", EvRetrying{"a {reason} b"}, Phase::Connecting, "reconnecting\u2026 (a {reason} b)"},
      {"retry with a reason the catalogue says", EvRetrying{"signal dial: refused", {}, "reason.no_hub"},
       Phase::Connecting, "reconnecting\u2026 (the signaling server could not be reached)"},
      {"connected clears the status", EvConnected{"12345678", true, 2, 1}, Phase::Transferring, ""},
  };
  for (const auto& c : cases) {
    TransferState s = started_state();
    s.status = "web-seed mirror failed: x";
    s.connected_at = t0;
    apply_connection_event(s, c.ev, true, t1);
    EXPECT_EQ(s.phase, c.phase) << c.what;
    EXPECT_EQ(s.status, c.status) << c.what;
    if (std::holds_alternative<EvConnected>(c.ev)) {
      EXPECT_EQ(s.sas, "12345678");
      EXPECT_TRUE(s.relayed);
      EXPECT_TRUE(s.lan);
      EXPECT_EQ(s.transport, 2);
      EXPECT_EQ(s.ipv6, 1);
      EXPECT_EQ(s.connected_at, t1);
    } else {
      EXPECT_EQ(s.connected_at, t0) << c.what;
    }
  }
  TransferState fresh = started_state();
  EXPECT_EQ(fresh.phase, Phase::Connecting);
  EXPECT_EQ(fresh.ipv6, 2);
  EXPECT_EQ(fresh.transport, 0);
  EXPECT_TRUE(fresh.files.empty());
  fresh.sas = "12345678";
  fresh.connected_at = t1;
  fresh.links.push_back({"eth0", 1});
  apply_disconnect(fresh, tr("status.disconnected_msg"));
  EXPECT_EQ(fresh.phase, Phase::Done);
  EXPECT_EQ(fresh.status, "disconnected");
  EXPECT_TRUE(fresh.sas.empty());
  EXPECT_FALSE(fresh.connected_at);
  EXPECT_TRUE(fresh.links.empty());
  EXPECT_FALSE(fresh.receive_end) << "a send's disconnect";
  fresh.status = "reconnecting\u2026";
  apply_ended(fresh, Phase::Done, std::nullopt);  // a finished receive keeps the last status
  EXPECT_EQ(fresh.status, "reconnecting\u2026");
  // A status from the catalogue is put into words as it is shown: in the
  // language of that moment; words from elsewhere stay as they came.
  apply_ended(fresh, Phase::Done, LocalText::of("mobile.transfer_complete"));
  TransferState failed;
  apply_ended(failed, Phase::Failed, LocalText::of("status.identity_error", {{"error", "no {error} key"}}));
  set_language("de");
  EXPECT_EQ(fresh.status, "\u00DCbertragung abgeschlossen");
  EXPECT_EQ(failed.status.shown().find("no {error} key") != std::string::npos, true) << failed.status;
  apply_ended(failed, Phase::Failed, LocalText("peer error: refused"));
  set_language("ru");
  EXPECT_EQ(fresh.status, "\u041F\u0435\u0440\u0435\u0434\u0430\u0447\u0430 \u0437\u0430\u0432\u0435\u0440\u0448\u0435\u043D\u0430");
  EXPECT_EQ(failed.status, "peer error: refused");
  set_language("en");
  EXPECT_EQ(fresh.status, "Transfer complete");
}

// A receive's lost link through its attempts and back, step by step: its
// line in the window's language with the engine's words after it, kept
// through the attempts, its rows waiting for the host, and the link that
// came back saying the receive goes on.
TEST(SessionLogicTest, ALostLinkOfAReceiveSaysWhyUntilTheNextLinkInTheWindowsLanguage) {
  const SteadyTime t0 = SteadyTime{} + 10s;
  struct Step {
    ConnEvent ev;
    Phase phase;
    bool lost;
    const char* en;
    const char* de;
  };
  const Step steps[] = {
      {EvAttempt{1}, Phase::Connecting, false, "", ""},
      {EvConnected{"12345678", false, 1, 0}, Phase::Transferring, false, "", ""},
      {EvRetrying{"connection lost: link closed", "reconnect.lost", "reason.link_closed"}, Phase::Connecting, true,
       "Lost the connection to the host — reconnecting… (the link closed)",
       "Verbindung zum Sender verloren — neue Verbindung wird aufgebaut… (die Verbindung wurde geschlossen)"},
      {EvAttempt{2}, Phase::Connecting, true,
       "Lost the connection to the host — reconnecting… (the link closed)",
       "Verbindung zum Sender verloren — neue Verbindung wird aufgebaut… (die Verbindung wurde geschlossen)"},
      {EvRetrying{"timed out waiting for peer", "reconnect.host_absent", "reason.host_absent"}, Phase::Connecting, true,
       "Waiting for the host to come back… (the host did not come back to the room in time)",
       "Warte darauf, dass der Sender zurückkommt… (der Sender kam nicht rechtzeitig in den Raum zurück)"},
      // The host's own words, which no text of the catalogue says.
      {EvRetrying{"peer error: disk full", "reconnect.host_error"}, Phase::Connecting, true,
       "The host reported an error — reconnecting… (peer error: disk full)",
       "Der Sender hat einen Fehler gemeldet — neue Verbindung wird aufgebaut… (peer error: disk full)"},
      {EvConnected{"12345678", false, 1, 0}, Phase::Transferring, false,
       "Reconnected to the host — the receive goes on", "Wieder mit dem Sender verbunden — der Empfang geht weiter"},
      // The host closed the link because a file changed there: it says so,
      // and nothing of a loss or of a link that came back.
      {EvRetrying{"the sender closed the link: a file changed at the sender", "reconnect.host_changed"},
       Phase::Connecting, true,
       "The host closed the link because a file changed or was removed there — getting the rest…",
       "Der Sender hat die Verbindung geschlossen, weil sich dort eine Datei geändert hat oder entfernt wurde — der "
       "Rest wird geholt…"},
      {EvAttempt{3}, Phase::Connecting, true,
       "The host closed the link because a file changed or was removed there — getting the rest…",
       "Der Sender hat die Verbindung geschlossen, weil sich dort eine Datei geändert hat oder entfernt wurde — der "
       "Rest wird geholt…"},
      {EvConnected{"12345678", false, 1, 0}, Phase::Transferring, false,
       "The host closed the link because a file changed or was removed there — getting the rest…",
       "Der Sender hat die Verbindung geschlossen, weil sich dort eine Datei geändert hat oder entfernt wurde — der "
       "Rest wird geholt…"},
      // A later attempt without a lost link, and a send's retry, read as before.
      {EvAttempt{4}, Phase::Connecting, false, "reconnecting…", "neue Verbindung…"},
      {EvRetrying{"peer left"}, Phase::Connecting, false, "reconnecting… (peer left)", "neue Verbindung… (peer left)"},
  };
  TransferState s = started_state();
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    apply_connection_event(s, step.ev, false, t0);
    EXPECT_EQ(s.phase, step.phase);
    EXPECT_EQ(s.link_lost, step.lost);
    set_language("de");
    EXPECT_EQ(s.status, step.de);
    set_language("en");
    EXPECT_EQ(s.status, step.en);
  }
}

// "Reconnected to the host — the receive goes on" is the news of a link
// that came back while files were wanted: once every wanted file is saved
// the receive no longer goes on, and the status says nothing more; a file
// saved while others are still wanted keeps it, and a link that comes back
// after every file was saved does not say it.
TEST(SessionLogicTest, TheReconnectedLineEndsWithTheLastWantedFile) {
  const SteadyTime t0 = SteadyTime{} + 10s;
  TransferState s = started_state();
  apply_connection_event(s, EvConnected{"12345678", false, 1, 0}, false, t0);
  s.files = {FileRow{"a.bin", "", 10}, FileRow{"b.bin", "", 10}};
  ASSERT_EQ(request_rows(s, std::nullopt, t0).size(), 2u);
  apply_connection_event(s, EvRetrying{"connection lost: link closed", "reconnect.lost"}, false, t0 + 1s);
  apply_connection_event(s, EvConnected{"12345678", false, 1, 0}, false, t0 + 5s);
  EXPECT_EQ(s.status, "Reconnected to the host \u2014 the receive goes on");
  ASSERT_TRUE(mark_saved_at(s, "/d/a.bin", 10, t0 + 6s));
  EXPECT_EQ(s.status, "Reconnected to the host \u2014 the receive goes on");
  ASSERT_TRUE(mark_saved_at(s, "/d/b.bin", 10, t0 + 7s));
  EXPECT_TRUE(s.status.empty()) << s.status;
  EXPECT_EQ(s.phase, Phase::Transferring);
  // A link lost and back once every file is saved: nothing goes on.
  apply_connection_event(s, EvRetrying{"connection lost: link closed", "reconnect.lost"}, false, t0 + 8s);
  apply_connection_event(s, EvConnected{"12345678", false, 1, 0}, false, t0 + 9s);
  EXPECT_TRUE(s.status.empty()) << s.status;
  EXPECT_EQ(s.phase, Phase::Transferring);
}

// A single-receiver host whose receiver ended waits for the next one and
// says so, also when a wait runs out with nobody in the room; only an outage
// (the hub gone or silent, a link that failed) reads "reconnecting…".
TEST(SessionLogicTest, AHostBetweenReceiversSaysItWaits) {
  TransferState s = started_state();
  s.phase = Phase::Transferring;
  s.sas = "12345678";
  s.connected_at = SteadyTime{} + 3s;
  s.links.push_back({"eth0", 1});
  apply_host_waits(s);
  EXPECT_EQ(s.phase, Phase::Connecting);
  EXPECT_EQ(s.status, "waiting for the next receiver\u2026");
  EXPECT_TRUE(s.sas.empty());
  EXPECT_FALSE(s.connected_at);
  EXPECT_TRUE(s.links.empty());
  EXPECT_TRUE(host_waits_for_receiver(s));
  // After a receiver that stopped: that it waits for it to come back.
  apply_host_waits(s, true);
  EXPECT_EQ(s.phase, Phase::Connecting);
  EXPECT_EQ(s.status, "The receiver stopped — waiting for it to come back…");
  EXPECT_TRUE(host_waits_for_receiver(s));
  // The next receiver's link, or an outage: no longer a wait for one.
  TransferState next = s;
  apply_connection_event(next, EvConnected{"12345678", false, 1, 0}, false, SteadyTime{} + 9s);
  EXPECT_FALSE(host_waits_for_receiver(next));
  TransferState outage = s;
  apply_connection_event(outage, EvRetrying{"signal dial: Connection refused"}, false, SteadyTime{} + 9s);
  EXPECT_FALSE(host_waits_for_receiver(outage));
  EXPECT_FALSE(host_waits_for_receiver(started_state()));
  // A host that waits for its first receiver waits as it does between two,
  // and an outage there is no wait either.
  const TransferState first = hosting_started_state();
  EXPECT_EQ(first.phase, Phase::Connecting);
  EXPECT_EQ(first.status, "waiting for receivers\u2026");
  EXPECT_TRUE(host_waits_for_receiver(first));
  TransferState first_outage = first;
  apply_connection_event(first_outage, EvRetrying{"signal dial: Connection refused"}, false, SteadyTime{} + 9s);
  EXPECT_FALSE(host_waits_for_receiver(first_outage));
  struct Case {
    bool joined;
    Error error;
    bool waits;
  };
  const Case cases[] = {
      {false, Error("timed out waiting for peer", agent::kPeerNeverCame), true},
      {false, Error("timed out waiting for peer after its farewell", agent::kPeerNeverCameAfterFarewell), true},
      {true, Error("timed out waiting for peer", agent::kPeerNeverCame), false},
      // The wait is told by its mark, never by words a failure starts with.
      {false, Error("timed out waiting for peer"), false},
      {false, Error("timed out waiting for peer after its farewell"), false},
      {false, Error("signal dial: Connection timed out"), false},
      {false, Error("signal closed before peer joined"), false},
      {false, Error("quic: timed out waiting for the peer to dial (it may have failed its own connect)"), false},
      {false, Error(""), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_wait_ran_out(c.joined, c.error), c.waits) << c.error.text << " " << c.joined;
}

FileRow row(std::string name, std::string rel, RowState st) {
  FileRow r;
  r.name = std::move(name);
  r.rel_path = std::move(rel);
  r.state = st;
  return r;
}

// How a receive ended, from its end and its rows, and the line the pages
// draw for it: complete once every file asked for came, whoever ended the
// session; stopped by the user or the host before that; failed.
TEST(SessionLogicTest, AnEndedReceiveSaysHowItWent) {
  auto sized = [](std::string name, RowState st, std::uint64_t size) {
    FileRow r = row(std::move(name), "", st);
    r.size = size;
    return r;
  };
  const struct {
    const char* what;
    std::vector<FileRow> files;
    Phase phase;
    std::optional<ReceiveEnd> end;
    bool user_stop;  // the user's disconnect while it ran
    std::optional<std::string> line;
  } cases[] = {
      {"the host finished after every file", {sized("a", RowState::Saved, 1500000), sized("b", RowState::Saved, 500000)},
       Phase::Done, ReceiveEnd::Ended, false, "✓ Transfer complete — 2 file(s) received, 2.0 MB"},
      {"one file of three asked for, and saved", {sized("a", RowState::Saved, 1000000), sized("b", RowState::Listed, 5), sized("c", RowState::Listed, 5)},
       Phase::Done, ReceiveEnd::Ended, false, "✓ Transfer complete — 1 file(s) received, 1.0 MB"},
      {"the host ended before the second", {sized("a", RowState::Saved, 1000000), sized("b", RowState::Requested, 5)},
       Phase::Done, ReceiveEnd::Ended, false, "Receive stopped — 1 of 2 file(s) received, 1.0 MB"},
      {"the host stopped sharing before the second", {sized("a", RowState::Saved, 1000000), sized("b", RowState::Requested, 5)},
       Phase::Done, ReceiveEnd::HostStopped, false, "The host stopped sharing — 1 of 2 file(s) received, 1.0 MB"},
      {"the host stopped sharing after every file", {sized("a", RowState::Saved, 1000000)},
       Phase::Done, ReceiveEnd::HostStopped, false, "✓ Transfer complete — 1 file(s) received, 1.0 MB"},
      {"the user stopped it", {sized("a", RowState::Saved, 1000000), sized("b", RowState::Requested, 5)},
       Phase::Transferring, std::nullopt, true, "Receive stopped — 1 of 2 file(s) received, 1.0 MB"},
      {"the user left after every file", {sized("a", RowState::Saved, 1000000)},
       Phase::Transferring, std::nullopt, true, "✓ Transfer complete — 1 file(s) received, 1.0 MB"},
      {"failed after one", {sized("a", RowState::Saved, 1000000), sized("b", RowState::Listed, 5)},
       Phase::Failed, ReceiveEnd::Failed, false, "Receive failed — 1 of 2 file(s) received, 1.0 MB"},
      {"still running", {sized("a", RowState::Requested, 5)}, Phase::Transferring, std::nullopt, false, std::nullopt},
      {"stopped before the host's list", {}, Phase::Connecting, std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    TransferState s;
    s.files = c.files;
    s.phase = c.phase;
    s.receive_end = c.end;
    // As the receive's end leaves the rows asked for that did not come.
    if (c.end) mark_not_received(s, "the host ended");
    if (c.user_stop) apply_disconnect(s, "disconnected", true, "stopped before it came");
    const auto r = receive_summary(s);
    ASSERT_EQ(r.has_value(), c.line.has_value()) << c.what;
    if (r) { EXPECT_EQ(receive_summary_text(*r, tr), *c.line) << c.what; }
    if (c.user_stop && !s.files.empty() && s.files.back().state != RowState::Saved) {
      EXPECT_EQ(s.files.back().not_received, std::optional<std::string>("stopped before it came")) << c.what;
    }
  }
}

// A file the host no longer offers keeps its row in its place among the
// offered ones, whether the host's next list or the word that it went comes
// first, says why it did not come, is never asked for again (the others are
// asked for by the host's indices, which the gone row is none of), and
// counts among the files the host offered: the end never says complete.
TEST(SessionLogicTest, AFileGoneAtTheHostKeepsItsRowAndTheEndSaysHowManyOfHowManyCame) {
  auto sized = [](std::string name, std::uint64_t size) {
    FileRow r = row(name, "set/" + name, RowState::Listed);
    r.size = size;
    return r;
  };
  const std::vector<FileRow> offered{sized("g1.bin", 60000000), sized("g2.bin", 30000000), sized("g3.txt", 1000)};
  auto names = [](const TransferState& s) {
    std::vector<std::string> out;
    for (const auto& f : s.files) out.push_back(f.name);
    return out;
  };
  const std::vector<std::string> in_place{"g1.bin", "g2.bin", "g3.txt"};
  for (const std::size_t went : {std::size_t{0}, std::size_t{1}}) {
    for (const bool list_first : {true, false}) {
      SCOPED_TRACE(offered[went].name + (list_first ? ": the host's next list first" : ": the word first"));
      TransferState s;
      s.phase = Phase::Transferring;
      apply_catalog_rows(s, offered);
      EXPECT_EQ(request_rows(s, std::nullopt), (std::vector<std::uint64_t>{0, 1, 2}));
      std::vector<FileRow> now = offered;
      now.erase(now.begin() + static_cast<std::ptrdiff_t>(went));
      if (list_first) apply_catalog_rows(s, now);
      mark_gone(s, offered[went]);
      if (!list_first) apply_catalog_rows(s, now);
      EXPECT_EQ(names(s), in_place);
      const std::string gone_line = "set/" + offered[went].name + " is no longer offered by the host: it is not received.";
      EXPECT_TRUE(s.files[went].gone);
      EXPECT_EQ(s.files[went].state, RowState::Listed);
      ASSERT_TRUE(s.files[went].not_received);
      EXPECT_EQ(s.files[went].not_received->shown(), gone_line);
      // Told again, or a later list: still one row, in its place.
      mark_gone(s, offered[went]);
      apply_catalog_rows(s, now);
      EXPECT_EQ(names(s), in_place);
      // Neither a click on it nor Download all asks for it; the others are
      // asked for by the host's indices.
      EXPECT_TRUE(request_rows(s, went).empty());
      for (auto& f : s.files)
        if (!f.gone) f.state = RowState::Listed;
      EXPECT_EQ(request_rows(s, 2), (std::vector<std::uint64_t>{1}));
      EXPECT_EQ(request_rows(s, std::nullopt), (std::vector<std::uint64_t>{0}));
      EXPECT_TRUE(mark_saved(s, "/got/set/" + now[0].name, 1.0));
      EXPECT_TRUE(mark_saved(s, "/got/set/" + now[1].name, 1.0));
      // Offered again later, it is an offered row again.
      TransferState back = s;
      apply_catalog_rows(back, offered);
      EXPECT_FALSE(back.files[went].gone);
      EXPECT_EQ(names(back), in_place);
      for (const bool user_stop : {false, true}) {
        TransferState end = s;
        if (user_stop) {
          apply_disconnect(end, "disconnected", true, "stopped before it came");
        } else {
          mark_not_received(end, "the host ended");
          end.receive_end = ReceiveEnd::Ended;
          end.phase = Phase::Done;
        }
        const auto r = receive_summary(end);
        ASSERT_TRUE(r);
        EXPECT_EQ(receive_summary_text(*r, tr), went == 0 ? "Receive stopped — 2 of 3 file(s) received, 30.0 MB"
                                                           : "Receive stopped — 2 of 3 file(s) received, 60.0 MB");
        EXPECT_EQ(end.files[went].not_received->shown(), gone_line);
      }
    }
  }
}

TEST(SessionLogicTest, SavedFilesMarkTheRightRow) {
  using R = RowState;
  struct Case {
    const char* what;
    std::vector<FileRow> rows;
    const char* saved;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"relative path tail wins over an earlier name match",
       {row("a.txt", "x/a.txt", R::Requested), row("a.txt", "y/a.txt", R::Requested)}, "/dl/y/a.txt", 1},
      {"tail must start at a separator", {row("a.txt", "y/a.txt", R::Requested), row("a.txt", "", R::Requested)},
       "/dl/xy/a.txt", 0},
      {"name match", {row("b.bin", "", R::Requested), row("a.txt", "", R::Requested)}, "C:\\dl\\a.txt", 1},
      {"no match: the first requested row", {row("s.txt", "", R::Saved), row("b.bin", "", R::Requested)}, "/q/z.z", 1},
      {"no requested row: no change", {row("a.txt", "", R::Listed), row("a.txt", "", R::Paused)}, "/dl/a.txt", {}},
      {"whole path equals the relative path", {row("a.txt", "d/a.txt", R::Requested)}, "d/a.txt", 0},
  };
  for (const auto& c : cases) {
    TransferState s;
    s.files = c.rows;
    const auto before = s.files;
    EXPECT_EQ(mark_saved(s, c.saved, 42), c.want) << c.what;
    for (std::size_t i = 0; i < s.files.size(); ++i) {
      if (c.want && i == *c.want) {
        EXPECT_EQ(s.files[i].state, R::Saved) << c.what;
        EXPECT_EQ(s.files[i].rate, 42) << c.what;
      } else {
        EXPECT_EQ(s.files[i].state, before[i].state) << c.what;
      }
    }
  }
}

// The engine names the file as it was offered: its row is marked saved
// whatever name it was saved under (a row whose own name looks like that
// name stays as it was), says that name and why, in the language of the
// moment, and keeps them when the host's list comes again.
TEST(SessionLogicTest, AFileSavedUnderANumberedNameMarksItsOwnRowAndSaysWhereAndWhy) {
  using R = RowState;
  using Why = agent::NameInTheWay;
  TransferState s;
  const std::vector<FileRow> offered{row("doc (1)", "", R::Listed), row("doc", "x/doc", R::Listed),
                                     row("g1.bin", "x/g1.bin", R::Listed), row("plain.txt", "x/plain.txt", R::Listed)};
  apply_catalog_rows(s, offered);
  ASSERT_EQ(request_rows(s, std::nullopt).size(), 4u);
  const struct {
    agent::SavedFile file;
    std::size_t row;
    const char* saved_as;
    const char* line_en;
    const char* line_de;
  } cases[] = {
      {{"x/doc", "/got/x/doc (1)", Why{Why::Kind::NameTaken, "doc"}}, 1, "doc (1)",
       "x/doc was saved as doc (1): doc already exists", "x/doc wurde als doc (1) gespeichert: doc gibt es schon"},
      {{"x/g1.bin", "/got/x/g1 (1).bin", Why{Why::Kind::SideName, "g1.bin.zorva"}}, 2, "g1 (1).bin",
       "x/g1.bin was saved as g1 (1).bin: g1.bin.zorva is not this receiver's",
       "x/g1.bin wurde als g1 (1).bin gespeichert: g1.bin.zorva gehört nicht zu diesem Empfang"},
      {{"x/plain.txt", "/got/x/plain.txt", std::nullopt}, 3, "", nullptr, nullptr},
      {{"doc (1)", "/got/doc (1)", std::nullopt}, 0, "", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(mark_saved(s, c.file, 1.0), std::optional<std::size_t>(c.row)) << c.file.path;
    const FileRow& r = s.files[c.row];
    EXPECT_EQ(r.state, R::Saved);
    EXPECT_EQ(r.saved_as, c.saved_as);
    const auto line = saved_as_notice(r);
    if (!c.line_en) {
      EXPECT_FALSE(line) << c.file.path;
      continue;
    }
    ASSERT_TRUE(line);
    set_language("en");
    EXPECT_EQ(line->shown(), c.line_en);
    set_language("de");
    EXPECT_EQ(line->shown(), c.line_de);
    set_language("en");
  }
  apply_catalog_rows(s, offered);
  EXPECT_EQ(s.files[1].saved_as, "doc (1)");
  ASSERT_TRUE(saved_as_notice(s.files[1]));
  EXPECT_EQ(saved_as_notice(s.files[1])->shown(), "x/doc was saved as doc (1): doc already exists");
}

// A saved row's average is the transfer's: the bytes saved since the files
// were asked for over the time since then. Small files behind a 40 Mbit/s
// limit read 5 MB/s, never the rate of the millisecond each took; time with
// nothing wanted (all saved, or paused) is no part of the next average.
TEST(SessionLogicTest, ASavedRowsAverageIsOverTheTransfersTime) {
  using R = RowState;
  using namespace std::chrono_literals;
  const SteadyTime t0{};
  TransferState s;
  std::vector<FileRow> rows;
  for (int i = 0; i < 12; ++i) rows.push_back(row("f" + std::to_string(i), "", R::Listed));
  apply_catalog_rows(s, rows);
  ASSERT_EQ(request_rows(s, std::nullopt, t0).size(), 12u);
  // Ten files of 125 kB, one every 25 ms (each itself came within 1 ms).
  for (int k = 0; k < 10; ++k) {
    const auto at = mark_saved_at(s, "/d/f" + std::to_string(k), 125'000, t0 + 25ms * (k + 1));
    ASSERT_EQ(at, std::optional<std::size_t>(k));
    EXPECT_NEAR(s.files[k].rate, 5e6, 1) << k;
  }
  // The rest come in one burst a second later: the average so far.
  ASSERT_TRUE(mark_saved_at(s, "/d/f10", 125'000, t0 + 1500ms));
  EXPECT_NEAR(s.files[10].rate, 11 * 125'000 / 1.5, 1);
  ASSERT_TRUE(mark_saved_at(s, "/d/f11", 125'000, t0 + 1500ms));
  EXPECT_NEAR(s.files[11].rate, 12 * 125'000 / 1.5, 1);
  EXPECT_FALSE(s.wanted_since);

  // A later file, after a minute with nothing wanted, counts from its own request.
  rows.push_back(row("late", "", R::Listed));
  apply_catalog_rows(s, rows);
  const std::size_t late = s.files.size() - 1;
  ASSERT_EQ(request_rows(s, late, t0 + 60s), (std::vector<std::uint64_t>{late}));
  ASSERT_TRUE(mark_saved_at(s, "/d/late", 500'000, t0 + 60s + 250ms));
  EXPECT_NEAR(s.files[late].rate, 2e6, 1);

  // A pause ends the clock; the resumed file counts from the resume. A
  // file saved within a millisecond of its request has no average.
  rows.push_back(row("p", "", R::Listed));
  rows.push_back(row("q", "", R::Listed));
  apply_catalog_rows(s, rows);
  ASSERT_EQ(s.files.size(), late + 3);
  ASSERT_EQ(request_rows(s, std::nullopt, t0 + 100s).size(), 2u);
  EXPECT_TRUE(pause_rows(s));
  EXPECT_FALSE(s.wanted_since);
  ASSERT_EQ(request_rows(s, std::nullopt, t0 + 200s).size(), 2u);
  ASSERT_TRUE(mark_saved_at(s, "/d/p", 1'000, t0 + 200s));
  EXPECT_EQ(s.files[late + 1].rate, 0);
  ASSERT_TRUE(mark_saved_at(s, "/d/q", 1'000'000, t0 + 201s));
  EXPECT_NEAR(s.files[late + 2].rate, 1'001'000, 1);
}

TEST(SessionLogicTest, DownloadPauseAndResumeOfRows) {
  using R = RowState;
  TransferState s;
  apply_catalog_rows(s, {row("a", "", R::Listed), row("b", "", R::Listed), row("c", "", R::Listed)});
  EXPECT_EQ(request_rows(s, 1), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(request_rows(s, std::nullopt), (std::vector<std::uint64_t>{0, 2}));  // b already asked for
  EXPECT_EQ(mark_saved(s, "/d/a", 1), std::optional<std::size_t>(0));
  EXPECT_TRUE(pause_rows(s));
  EXPECT_EQ(s.files[0].state, R::Saved);
  EXPECT_EQ(s.files[1].state, R::Paused);
  EXPECT_EQ(s.files[2].state, R::Paused);
  EXPECT_FALSE(pause_rows(s));
  // Resume asks again for the paused rows, never for a saved one.
  EXPECT_EQ(request_rows(s, std::nullopt), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(request_rows(s, 0).empty());
  // A catalog update keeps the rows' states; a new file is listed.
  apply_catalog_rows(s, {row("a", "", R::Listed), row("b", "", R::Listed), row("c", "", R::Listed),
                         row("d", "", R::Listed)});
  ASSERT_EQ(s.files.size(), 4u);
  EXPECT_EQ(s.files[0].state, R::Saved);
  EXPECT_EQ(s.files[1].state, R::Requested);
  EXPECT_EQ(s.files[3].state, R::Listed);
}

TEST(SessionLogicTest, SasPolicyAndDialogValues) {
  struct Wait {
    bool enforce;
    std::uint8_t profile;
    bool peer_asks, want;
  };
  for (const auto& c : {Wait{false, 0, true, false}, Wait{false, 1, false, false}, Wait{false, 1, true, true},
                        Wait{false, 2, false, true}, Wait{true, 0, false, true}})
    EXPECT_EQ(sas_wait_demanded(c.enforce, c.profile, c.peer_asks), c.want) << int(c.profile);

  using F = SasFlag;
  struct Case {
    const char* what;
    std::optional<std::string> tag;
    std::optional<SasPin> pin;
    std::optional<std::string> key;
    bool demanded;
    bool at_once;
    F flag;
  };
  const Case cases[] = {
      {"no expected tag", {}, SasPin{"k", true}, "k", false, false, F::None},
      {"no pin, key", "bo", {}, "k", false, false, F::FirstContact},
      {"no pin, no key", "bo", {}, {}, false, false, F::None},
      {"verified same key", "bo", SasPin{"k", true}, "k", false, true, F::None},
      {"verified same key, demanded", "bo", SasPin{"k", true}, "k", true, false, F::None},
      {"unverified same key", "bo", SasPin{"k", false}, "k", false, false, F::FirstContact},
      {"other key", "bo", SasPin{"k", true}, "j", false, false, F::KeyChanged},
      {"verified, no key", "bo", SasPin{"k", true}, {}, false, false, F::KeyMissing},
      {"unverified, no key", "bo", SasPin{"k", false}, {}, false, false, F::None},
  };
  for (const auto& c : cases) {
    const auto d = classify_sas(c.tag, c.pin, c.key, c.demanded);
    EXPECT_EQ(d.confirm_at_once, c.at_once) << c.what;
    EXPECT_EQ(d.flag, c.flag) << c.what;
  }

  PendingSas r;
  r.code = "12345678";
  r.role = "Sending";  // only the exact text counts as sending
  r.peer_tag = "bo";
  r.key_changed = true;
  auto v = sas_view(r);
  EXPECT_FALSE(v.sending);
  EXPECT_EQ(v.peer_label, "@bo");
  EXPECT_EQ(v.flag, F::KeyChanged);
  r.role = "sending";
  EXPECT_TRUE(sas_view(r).sending);
  EXPECT_EQ(sas_button_keys(F::KeyChanged), (std::pair<std::string_view, std::string_view>{"sas.abort", "sas.trust_new_key"}));
  EXPECT_EQ(sas_button_keys(F::KeyMissing), (std::pair<std::string_view, std::string_view>{"sas.abort", "sas.accept"}));
  EXPECT_EQ(sas_button_keys(F::FirstContact), (std::pair<std::string_view, std::string_view>{"sas.reject", "sas.accept"}));
}

TEST(SessionLogicTest, TextsOfThePages) {
  EXPECT_EQ(stop_dialog_body(0, tr), "The current transfer will stop. Partially received data may remain.");
  EXPECT_EQ(stop_dialog_body(1, tr), "The current transfer and 1 queued job(s) will stop. The queue will be cleared.");
  struct Route {
    std::uint8_t transport;
    bool relayed, lan;
    std::string_view key;
  };
  for (const auto& c : {Route{0, true, false, ""}, Route{1, false, false, "status.tag_quic_p2p"},
                        Route{1, true, false, "status.tag_quic_relay"}, Route{1, false, true, "status.tag_quic_lan"},
                        Route{2, false, false, "status.tag_https"}, Route{2, true, true, "status.tag_https_relay"}})
    EXPECT_EQ(route_tag_key(c.transport, c.relayed, c.lan), c.key) << int(c.transport) << c.relayed << c.lan;
  EXPECT_EQ(progress_line(1'500'000, 3'000'000, 1, 2, tr), "1.5 MB / 3.0 MB  (1 / 2 chunks)");
  struct Eta {
    std::uint64_t done, total;
    double rate;
    std::int64_t want;
  };
  for (const auto& c : {Eta{0, 1000, 0, 0}, Eta{0, 1000, 500, 2000}, Eta{1000, 1000, 5, 0}, Eta{2000, 1000, 5, 0}})
    EXPECT_EQ(remaining_ms(c.done, c.total, c.rate), c.want) << c.done << " " << c.rate;
  const SteadyTime t0 = SteadyTime{} + 1s;
  EXPECT_EQ(elapsed_text(t0, t0 + 65s), "1:05");
  EXPECT_EQ(elapsed_text(t0, t0 + 3600s), "1:00:00");
  EXPECT_EQ(elapsed_text(t0 + 1s, t0), "0:00");
}

TEST(SessionLogicTest, PathRatesFromCumulativeCounts) {
  PathSampler sampler;
  const SteadyTime t0 = SteadyTime{} + 1s;
  // eth0 moves 1 MB a second in steps of half a second, wlan0 appears late;
  // sampled every 300 ms.
  for (auto at = 0ms; at <= 12000ms; at += 300ms) {
    std::vector<std::pair<std::string, std::uint64_t>> counts{{"eth0", static_cast<std::uint64_t>(at.count() / 500) * 500000}};
    if (at >= 6000ms) counts.push_back({"wlan0", static_cast<std::uint64_t>((at - 6000ms).count()) * 100});
    const auto links = sample_paths(sampler, counts, t0 + at);
    ASSERT_EQ(links.size(), counts.size());
    EXPECT_EQ(links[0].name, "eth0");
    // A path is 0 until its window holds a rate, then near its own.
    if (at < 3000ms) { EXPECT_DOUBLE_EQ(links[0].rate, 0) << at.count(); }
    if (at >= 4000ms) { EXPECT_NEAR(links[0].rate, 1e6, 0.12e6) << at.count(); }
    if (at >= 6000ms && at < 9000ms) { EXPECT_DOUBLE_EQ(links[1].rate, 0) << at.count(); }
    if (at >= 9600ms) { EXPECT_NEAR(links[1].rate, 1e5, 0.01e5) << at.count(); }
  }
  // A count that went back (a new connection): 0 again.
  const auto links = sample_paths(sampler, {{"eth0", 100}}, t0 + 12300ms);
  EXPECT_DOUBLE_EQ(links[0].rate, 0);
  const auto shown = shown_paths({{"a", 0.5}, {"b", 1}, {"c", 2e6}});
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].name, "b");
  EXPECT_EQ(shown[1].name, "c");
}

TEST(SessionLogicTest, CodeRow) {
  struct Rows {
    std::string code;
    float width;
    int want;
  };
  for (const auto& c : {Rows{"", 300, 1}, Rows{std::string(100, 'a'), 300, 3}, Rows{std::string(400, 'a'), 300, 4},
                        Rows{"\u0436\u0436\u0436", 18, 2}, Rows{std::string(34, 'a'), 300, 2}})
    EXPECT_EQ(code_field_rows(c.code, c.width), c.want) << c.code.size() << " " << c.width;
  EXPECT_EQ(strip_code_blanks("abcd efgh\tijkl"), "abcdefghijkl");
  // Every Unicode white-space character goes, other characters stay.
  EXPECT_EQ(strip_code_blanks("ab\u00a0cd\u0085ef\u2003gh\u2028ij\u202fkl\u205fmn\u3000op\u1680qr\u000b"),
            "abcdefghijklmnopqr");
  EXPECT_EQ(strip_code_blanks("a\u200bb\u00e9\u2010c"), "a\u200bb\u00e9\u2010c");
  EXPECT_EQ(trim_pasted_code("  abcd efgh \n"), "abcd efgh");
  EXPECT_EQ(trim_pasted_code("\u00a0\u3000abcd efgh\u2029 "), "abcd efgh");
  EXPECT_EQ(trim_pasted_code(" \t "), "");
}

// The editable code field holds the code in lines of the field's width;
// an edit drops the breaks with the other blanks and keeps the cursor
// after the same characters.
TEST(SessionLogicTest, CodeFieldBreaksTheCodeIntoLinesOfItsWidth) {
  const auto chars = [](std::string_view t) {
    float n = 0;
    for (const unsigned char c : t) n += (c & 0xC0) != 0x80;
    return n;
  };
  EXPECT_EQ(code_field_text("", 4, chars), "");
  EXPECT_EQ(code_field_text("abcdefghij", 4, chars), "abcd\nefgh\nij");
  EXPECT_EQ(code_field_text("one-two-six", 8, chars), "one-two-\nsix");
  struct Edit {
    std::string edited;
    std::size_t cursor;
    std::string code, text;
    std::size_t want_cursor;
  };
  const Edit edits[] = {
      {"abcdX\nefgh", 5, "abcdXefgh", "abcd\nXefg\nh", 6},  // typed at a line's end: it moves on with the cursor
      {"abcd\nefgh\nij", 2, "abcdefghij", "abcd\nefgh\nij", 2},
      {"abc\nefgh\nij", 3, "abcefghij", "abce\nfghi\nj", 3},    // a character removed before the cursor
      {"ab cd\tef", 9, "abcdef", "abcd\nef", 7},               // typed blanks go
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", 10, "\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\n\u00e9", 11},
      {"abcd\n", 5, "abcd", "abcd", 4},
  };
  for (const auto& e : edits) {
    const auto r = rebreak_code_field(e.edited, e.cursor, 4, chars);
    EXPECT_EQ(r.code, e.code) << e.edited;
    EXPECT_EQ(r.text, e.text) << e.edited;
    EXPECT_EQ(r.cursor, e.want_cursor) << e.edited;
  }
}

TEST(SessionLogicTest, RateMeterReadsStepsAtFrameTimesAndRestartsWhenTheCountFalls) {
  RateMeter m;
  const SteadyTime t0 = SteadyTime{} + 1s;
  // 4 MiB chunks at 1 Mbit/s, sampled at frames 150 ms apart: nothing is
  // known before the first chunk (the pages say "—", not 0), then about
  // 1 Mbit/s (before, the meter decayed to 0 between chunks 33 s apart).
  for (auto at = 0ms; at <= 120000ms; at += 150ms) {
    const auto rate = rate_step(m, t0 + at, static_cast<std::uint64_t>(at.count() / 33554) * (4u << 20));
    if (at < 33554ms) {
      EXPECT_FALSE(rate) << at.count();
    } else {
      ASSERT_TRUE(rate) << at.count();
      EXPECT_NEAR(*rate * 8 / 1e6, 1.0, 0.02) << at.count();
    }
  }
  EXPECT_FALSE(rate_step(m, t0 + 121s, 10)) << "a new connection: restart";
}

// Between two batches of a session (its receiver away, then back) the
// meter starts again: one that never knew a rate waits for its span, one
// that knew a rate shows the next batch's from its first step.
TEST(SessionLogicTest, ARestartedMeterThatKnewARateShowsTheNextOneFromItsFirstStep) {
  const SteadyTime t0 = SteadyTime{} + 1s;
  // 4 MiB chunks at 40 Mbit/s (one each 839 ms) from the batch's first
  // frame (`from`) on, frames 150 ms apart: the first step is seen at 900 ms.
  const auto batch = [&](RateMeter& m, SteadyTime from) {
    std::optional<std::chrono::milliseconds> first_rate;
    for (auto at = 0ms; at <= 6000ms; at += 150ms) {
      const auto steps = static_cast<std::uint64_t>(at.count() / 839);
      if (rate_step(m, from + at, steps * (4u << 20)) && !first_rate) first_rate = at;
    }
    return first_rate;
  };
  struct Case {
    const char* what;
    bool knew;
    std::chrono::milliseconds first_rate;
  };
  for (const Case& c : {Case{"a meter that never knew a rate", false, 4200ms},
                        Case{"a meter that knew the batch before's", true, 900ms}}) {
    SCOPED_TRACE(c.what);
    RateMeter m;
    if (c.knew) ASSERT_TRUE(batch(m, t0));
    // No batch for a while: the frames restart the meter.
    for (int i = 0; i < 20; ++i) restart_meter(m);
    EXPECT_FALSE(m.rate);
    EXPECT_EQ(m.known_before, c.knew);
    const auto first = batch(m, t0 + 20s);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, c.first_rate);
    // Either way the rate is the batch's own, about 40 Mbit/s.
    EXPECT_NEAR(*rate_step(m, t0 + 26s, 7u * (4u << 20)) * 8 / 1e6, 40, 8);
  }
  // A new session's meter knows nothing of the last one's.
  RateMeter fresh;
  EXPECT_FALSE(fresh.known_before);
}

// A fan-out receiver's row after each look at its link: a stop, once
// seen, stays what the row says (its link goes after it); a link that goes
// without one says that the receiver left; one that stands says nothing.
// A look finds the end the receiver told, or a link its session let go at
// two looks in a row (a stop told a moment after the session's end is
// still a stop).
TEST(SessionLogicTest, AFanOutReceiverRowSaysHowItsSessionEnded) {
  using L = ReceiverLinkLook;
  struct Case {
    const char* what;
    std::vector<L> looks;
    ReceiverEnd end;
  };
  const Case cases[] = {
      {"its link stands", {L::Up, L::Up}, ReceiverEnd::None},
      {"the receiver stopped, then its session let its link go", {L::Up, L::Stopped, L::Gone}, ReceiverEnd::Stopped},
      {"its link went without a stop", {L::Up, L::Gone}, ReceiverEnd::Left},
      {"a look after the end changes nothing", {L::Gone, L::Up}, ReceiverEnd::Left},
  };
  std::vector<ReceiverRow> rows;
  for (const Case& c : cases) {
    ReceiverRow r;
    for (const L l : c.looks) note_receiver_look(r, l);
    EXPECT_EQ(r.end, c.end) << c.what;
    rows.push_back(r);
  }
  // Only the one whose link stands is connected.
  EXPECT_EQ(connected_receivers(rows), 1u);
  EXPECT_EQ(connected_receivers({}), 0u);
  // The looks at a link the list holds, one a tick, as the host's list
  // takes them: the end its receiver told, whether the engine ended it as
  // silent, and whether the list held it alone (its session had let it
  // go). Once a look finds an end, the link goes (`let_go_at`: that look;
  // none while it stands).
  using agent::LinkEnd;
  struct Look {
    std::optional<LinkEnd> told;
    bool alone;
    bool silent = false;
  };
  struct Run {
    const char* what;
    std::vector<Look> looks;
    ReceiverEnd end;
    std::optional<std::size_t> let_go_at;
  };
  const Run runs[] = {
      {"its session runs", {{{}, false}, {{}, false}, {{}, false}}, ReceiverEnd::None, {}},
      {"the receiver stopped", {{{}, false}, {LinkEnd::ReceiverStopped, false}}, ReceiverEnd::Stopped, 1},
      {"the receiver's stop came after its session let the link go",
       {{{}, false}, {{}, true}, {LinkEnd::ReceiverStopped, true}}, ReceiverEnd::Stopped, 2},
      {"its session let the link go and no end came", {{{}, false}, {{}, true}, {{}, true}}, ReceiverEnd::Left, 2},
      {"alone at looks that are not in a row", {{{}, true}, {{}, false}, {{}, true}}, ReceiverEnd::None, {}},
      {"the receiver closed it another way", {{LinkEnd::Done, false}}, ReceiverEnd::Left, 0},
      {"the receiver refused the code", {{LinkEnd::SasRejected, true}}, ReceiverEnd::Left, 0},
      // Its receiver killed: the link's keep-alives went unanswered and the
      // engine ended it, while its session still holds it.
      {"its link went silent", {{{}, false}, {{}, false, true}}, ReceiverEnd::Left, 1},
      {"a stop told before the link went silent", {{LinkEnd::ReceiverStopped, false, true}}, ReceiverEnd::Stopped, 0},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    ReceiverRow r;
    bool alone_before = false;
    std::optional<std::size_t> let_go_at;
    for (std::size_t i = 0; i < run.looks.size() && !let_go_at; ++i) {
      const L look = receiver_link_look(run.looks[i].told, run.looks[i].silent, run.looks[i].alone, alone_before);
      alone_before = run.looks[i].alone;
      if (look == L::Up) continue;
      note_receiver_look(r, look);
      let_go_at = i;
    }
    EXPECT_EQ(r.end, run.end);
    EXPECT_EQ(let_go_at, run.let_go_at);
  }
}

}  // namespace
}  // namespace zorva::gui
