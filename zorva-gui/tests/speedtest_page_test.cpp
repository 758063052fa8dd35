// The speed-test page's pure parts: the transport texts, the history's
// filter and order, the dials' scale, the exports, and the hardware rows.
#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "speedtest/save_dialog.hpp"
#include "speedtest/speedtest_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

namespace zorva::gui {
namespace {

using agent::LinkSpeed;
using agent::SpeedtestTransport;

// Builds the sample run most tests here share. 125'000'000 bytes per second is 1000 Mbit/s and
// 5'000'000 is 40 Mbit/s, which is where the exports' 1000.00 and 40.00 come from. Ping and
// address stay unset, so a test that needs them fills them in, and the others cover the empty
// case.
SpeedTestRun run(SpeedtestTransport t, std::uint64_t streams, bool mc = false, std::vector<LinkSpeed> links = {}) {
  SpeedTestRun r;
  r.server_name = "zorva server";
  r.transport = t;
  r.streams = streams;
  r.secs = 10;
  r.multiconnect = mc;
  r.links = std::move(links);
  r.down_bps = 125'000'000;
  r.up_bps = 5'000'000;
  r.when_ms = 1'766'000'000'000;
  return r;
}

class SpeedtestPage : public ::testing::Test {
 protected:
  // Language and speed unit are settings outside the fixture, so each test sets them again; a
  // value left over from elsewhere would break the comparisons with literal English texts.
  void SetUp() override {
    set_language("en");
    speed_units_choice().store(0);
  }
};

// The cell is the short form; the column adds the link labels and the seconds. With Multiconnect
// the numbers are links times streams per link: 8 streams over A and B read 2×4.
TEST_F(SpeedtestPage, TransportTexts) {
  struct Case {
    SpeedTestRun r;
    const char* cell;
    const char* column;
  } cases[] = {
      {run(SpeedtestTransport::Quic, 8), "QUIC \u00D78", "QUIC \u00D78 \u00B7 10 s"},
      {run(SpeedtestTransport::Https, 8, true, {{"A", 1, 1}, {"B", 1, 1}}), "HTTPS \u00B7 2\u00D74",
       "HTTPS \u00B7 2\u00D74 (A+B) \u00B7 10 s"},
      // No links: one link; fewer streams than links: one per link.
      {run(SpeedtestTransport::Quic, 3, true), "QUIC \u00B7 1\u00D73", "QUIC \u00B7 1\u00D73 \u00B7 10 s"},
      {run(SpeedtestTransport::Quic, 1, true, {{"A", 1, 1}, {"B", 1, 1}}), "QUIC \u00B7 2\u00D71",
       "QUIC \u00B7 2\u00D71 (A+B) \u00B7 10 s"},
      // Labels without Multiconnect stay out of the column.
      {run(SpeedtestTransport::Https, 4, false, {{"eth0", 1, 1}}), "HTTPS \u00D74", "HTTPS \u00D74 \u00B7 10 s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transport_cell(c.r), c.cell);
    EXPECT_EQ(history_transport_text(c.r), c.column);
  }
}

TEST_F(SpeedtestPage, FilterMatchesDateTransportLabelsAndAddressButNotServer) {
  auto quic = run(SpeedtestTransport::Quic, 8);
  quic.my_ip = "203.0.113.9";
  auto https = run(SpeedtestTransport::Https, 8, false, {{"wlan-home", 1, 1}});
  struct Case {
    const char* filter;
    std::uint8_t transport;
    bool quic, https;
  } cases[] = {
      {"", 0, true, true},          {"", 1, true, false},        {"", 2, false, true},
      {"  QUIC ", 0, true, false},  {"  QUIC ", 2, false, false}, {"wlan-HOME", 0, false, true},
      {"203.0.113", 0, true, false}, {"zorva server", 0, false, false}, {"\u00D78", 0, true, true},
  };
  for (const auto& c : cases) {
    // The filter goes through filter_query before matching, which is why "  QUIC " and "wlan-HOME"
    // still hit despite spaces and case. The transport choice (0 both, 1 QUIC, 2 HTTPS) and the
    // text must both match: "  QUIC " with choice 2 finds neither run.
    const std::string q = filter_query(c.filter);
    EXPECT_EQ(history_filter_match(quic, c.transport, q), c.quic) << c.filter << " " << int(c.transport);
    EXPECT_EQ(history_filter_match(https, c.transport, q), c.https) << c.filter << " " << int(c.transport);
  }
  // The date part is searched too.
  const std::string date = format_local_time_ms(static_cast<std::int64_t>(quic.when_ms)).substr(0, 5);
  // The query is cut from the formatter's own output instead of a literal, so the check holds in
  // whatever time zone the test runs.
  EXPECT_TRUE(history_filter_match(quic, 0, filter_query(date)));
}

TEST_F(SpeedtestPage, RowOrderIsStableAndPinglessRunsGoLastAscending) {
  std::vector<SpeedTestRun> h(4, run(SpeedtestTransport::Quic, 8));
  for (std::size_t i = 0; i < h.size(); ++i) h[i].when_ms = 1000 - i;  // newest first
  h[0].ping_ms = 20;
  h[2].ping_ms = 5;
  h[1].down_bps = h[3].down_bps = 1e9;  // equal keys
  h[2].down_bps = 5e8;
  using V = std::vector<std::size_t>;
  // The lists hold indexes into h, which itself is not reordered. The fourth argument is the
  // column (0 date, 2 download, 3 upload, 4 ping) and the last one is true for descending.
  EXPECT_EQ(history_row_list(h, "", 0, 0, true), (V{0, 1, 2, 3}));
  EXPECT_EQ(history_row_list(h, "", 0, 0, false), (V{3, 2, 1, 0}));
  // A missing ping counts as larger than a measured one: ascending gives 5 ms, 20 ms, then runs 1
  // and 3; descending puts those two first.
  EXPECT_EQ(history_row_list(h, "", 0, 4, false), (V{2, 0, 1, 3}));
  EXPECT_EQ(history_row_list(h, "", 0, 4, true), (V{1, 3, 0, 2}));
  // Runs 1 and 3 tie at 1e9 and stay in the order 1, 3 in both directions, so an ascending list
  // must not be made by reversing the descending one.
  EXPECT_EQ(history_row_list(h, "", 0, 2, true), (V{1, 3, 2, 0}));
  EXPECT_EQ(history_row_list(h, "", 0, 2, false), (V{0, 2, 1, 3}));
  // A NaN rate sorts as equal to anything, in either direction.
  h[2].up_bps = std::nan("");
  for (bool desc : {true, false}) {
    EXPECT_FALSE(compare_history_rows(2, 0, h, 3, desc));
    EXPECT_FALSE(compare_history_rows(0, 2, h, 3, desc));
  }
  EXPECT_TRUE(history_row_list(h, "nothing", 0, 0, true).empty());

  std::uint8_t col = 0;
  bool desc = true;
  // A click on the sorted column flips its direction. A click on another column selects it and
  // starts descending again, even though desc was false just before.
  history_header_click(0, col, desc);
  EXPECT_EQ(col, 0);
  EXPECT_FALSE(desc);
  history_header_click(3, col, desc);
  EXPECT_EQ(col, 3);
  EXPECT_TRUE(desc);
}

TEST_F(SpeedtestPage, DialScaleAndSide) {
  struct Case {
    double down_mbit, up_mbit;
    bool megabytes;
    double full;
  } cases[] = {
      {500, 40, false, 1'000},   {990, 40, false, 10'000},    {980, 0, false, 1'000},
      {0, 9'801, false, 100'000}, {8 * 980, 0, true, 1'000}, {8 * 990, 0, true, 10'000},  {200'000, 1, false, 1'000'000},
      {std::nan(""), 990, false, 10'000},
  };
  // The larger of the two rates picks the scale, and the step up comes shortly before the mark is
  // reached: 980 still fits 1,000, while 990 moves to 10,000. With megabytes the same steps apply
  // to MB/s, so 8 * 980 Mbit counts as 980. A NaN rate leaves the choice to the other one.
  for (const auto& c : cases) {
    // dial_full_scale takes bytes per second, so the table's megabits are converted: 500 becomes
    // 62,500,000.
    const double down = std::isnan(c.down_mbit) ? c.down_mbit : c.down_mbit * 1e6 / 8;
    EXPECT_EQ(dial_full_scale(down, c.up_mbit * 1e6 / 8, c.megabytes), c.full) << c.down_mbit << " " << c.up_mbit;
  }
  EXPECT_EQ(dial_side(100), 100);
  // Between the narrow result of 100 and the wide one of 150 the side follows the available size.
  EXPECT_EQ(dial_side(300), 126);
  EXPECT_EQ(dial_side(2000), 150);
}

TEST_F(SpeedtestPage, MulticonnectAddressesSkipWhatIsNoAddress) {
  const auto a = multiconnect_addresses({"192.0.2.1", "eth0", "2001:db8::1", ""});
  // The IPv4 and the IPv6 address remain; an interface name or an empty entry is dropped without
  // losing the rest of the list.
  ASSERT_EQ(a.size(), 2u);
}

TEST_F(SpeedtestPage, CsvExport) {
  auto plain = run(SpeedtestTransport::Quic, 8);
  plain.server_name = "say \"hi\"";
  auto mc = run(SpeedtestTransport::Https, 8, true, {{"a<b&c", 125'000'000, 12'500'000}, {"B", 0, 0}});
  mc.ping_ms = 12.34;
  mc.my_ip = "203.0.113.9";
  // Server, links and the per-link part are quoted even when plain or empty, with inner quotes
  // doubled. An unset address or ping leaves an empty field, so the column count stays the same.
  // Ping has one decimal (12.34 gives 12.3), rates have two.
  const std::string csv = history_csv({plain, mc});
  const std::string t = format_export_time(static_cast<std::int64_t>(plain.when_ms));
  ASSERT_EQ(t.size(), 19u);
  EXPECT_EQ(csv,
            "date_time,server,transport,streams,seconds,multiconnect,links,my_ip,ping_ms,download_mbps,upload_mbps,"
            "per_link_mbps\n" +
                t + ",\"say \"\"hi\"\"\",QUIC,8,10,false,\"\",,,1000.00,40.00,\"\"\n" + t +
                ",\"zorva server\",HTTPS,8,10,true,\"a<b&c+B\",203.0.113.9,12.3,1000.00,40.00,"
                "\"a<b&c down 1000.00 up 100.00 | B down 0.00 up 0.00\"\n");
  // An empty history still yields the header line, with its line end at the same position.
  EXPECT_EQ(history_csv({}).find('\n'), csv.find('\n'));

  // The address comes from the server or the echo service: one that would
  // break the line into more fields or rows is quoted; plain ones are not.
  struct Case {
    const char* ip;
    const char* field;
  } cases[] = {
      {"2001:db8::1", "2001:db8::1"},
      {"a,b", "\"a,b\""},
      {"say \"x\"", "\"say \"\"x\"\"\""},
      {"1.2.3.4\n=cmd", "\"1.2.3.4\n=cmd\""},
      {"1.2.3.4\r", "\"1.2.3.4\r\""},
  };
  for (const auto& c : cases) {
    auto r = run(SpeedtestTransport::Quic, 8);
    r.my_ip = c.ip;
    // The header is cut off by its length, which is the same in each export. Splitting at line
    // ends would not work, since one of the addresses contains a line feed itself.
    const std::string line = history_csv({r}).substr(csv.find('\n') + 1);
    EXPECT_EQ(line, t + ",\"zorva server\",QUIC,8,10,false,\"\"," + c.field + ",,1000.00,40.00,\"\"\n") << c.ip;
  }
}

TEST_F(SpeedtestPage, HtmlExport) {
  auto plain = run(SpeedtestTransport::Quic, 8);
  plain.server_name = "say \"hi\" <b>";
  auto mc = run(SpeedtestTransport::Https, 8, true, {{"a<b&c", 125'000'000, 12'500'000}});
  auto mc_empty = run(SpeedtestTransport::Quic, 2, true);
  mc_empty.ping_ms = 7.6;
  // The three runs cover no Multiconnect, Multiconnect with a labelled link, and Multiconnect
  // without links. The second argument is the export time shown under the heading.
  const std::string html = history_html({plain, mc, mc_empty}, 0);
  EXPECT_EQ(html.rfind("<!doctype html><html><head><meta charset=\"utf-8\"><title>zorva \u2014 Previous runs</title><style>", 0),
            0u);
  EXPECT_NE(html.find("h1{font-size:20px} .sub{color:#777;"), std::string::npos);
  EXPECT_NE(html.find("</head><body><h1>\u26A1 zorva \u2014 Previous runs</h1><div class=\"sub\">" + format_export_time(0) +
                      "</div><table><tr><th>Speed test</th><th>Server</th>"),
            std::string::npos);
  EXPECT_NE(html.find("<th>Download (Mbps)</th><th>Upload (Mbps)</th><th>Per-link breakdown</th></tr>\n"),
            std::string::npos);
  const std::string t = format_export_time(static_cast<std::int64_t>(plain.when_ms));
  // Unlike the CSV, rates have one decimal here, and a missing address shows a dash while a
  // missing ping leaves its cell empty.
  EXPECT_NE(html.find("<tr><td>" + t + "</td><td>say \"hi\" &lt;b&gt;</td><td>QUIC \u00D78</td><td class=\"n\">10 s</td>"
                      "<td>\u2014</td><td>\u2014</td><td class=\"n\"></td><td class=\"n\">1000.0</td><td class=\"n\">"
                      "40.0</td><td>\u2014</td></tr>\n"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<td>MC: a&lt;b&amp;c</td>"), std::string::npos);
  EXPECT_NE(html.find("<td>a&lt;b&amp;c \u21931000.0 \u2191100.0</td></tr>\n"), std::string::npos);
  // The 7.6 ms ping is rounded to a whole 8; without link labels the cell says just MC.
  EXPECT_NE(html.find("<td>MC</td><td>\u2014</td><td class=\"n\">8</td>"), std::string::npos);
  EXPECT_EQ(html.substr(html.size() - 22), "</table></body></html>");
  // Double quotes pass through unchanged, so the result suits text between tags but not a
  // double-quoted attribute value.
  EXPECT_EQ(html_escape("a&<>\"b"), "a&amp;&lt;&gt;\"b");
}

TEST_F(SpeedtestPage, WholeFileWriteReportsTheSystemError) {
  // The process id in the name keeps test processes running at the same time off each other's
  // file.
  const auto p = std::filesystem::temp_directory_path() / ("gspd_export_" + std::to_string(::getpid()));
  EXPECT_EQ(write_whole_file(p.string(), "abc"), "");
  // The second, shorter write must replace the file: without truncation the read below would give
  // "xbc". An empty return value means success.
  EXPECT_EQ(write_whole_file(p.string(), "x"), "");
  std::ifstream in(p);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "x");
  std::filesystem::remove(p);
  EXPECT_EQ(write_whole_file("/nonexistent-gspd/dir/f.csv", "x"), "No such file or directory");
}

TEST_F(SpeedtestPage, SaveDialogCommand) {
  // The command is a list of arguments, so the spaces, bars and stars in the filter need no shell
  // quoting.
  EXPECT_EQ(save_dialog_command("CSV", "csv", "zorva-speedtest.csv", nullptr),
            (std::vector<std::string>{"zenity", "--file-selection", "--save", "--confirm-overwrite",
                                      "--filename=zorva-speedtest.csv", "--file-filter=CSV | *.csv"}));
  // A picker program replaces zenity and gets its own short form: the action, then the file name
  // for saving or the label for opening. Null here and an empty string for opening both select
  // zenity.
  EXPECT_EQ(save_dialog_command("HTML", "html", "zorva-speedtest.html", "/bin/pick"),
            (std::vector<std::string>{"/bin/pick", "save", "zorva-speedtest.html"}));
  EXPECT_EQ(open_dialog_command("PNG / JPEG / WebP", {"png", "jpg"}, ""),
            (std::vector<std::string>{"zenity", "--file-selection", "--file-filter=PNG / JPEG / WebP | *.png *.jpg"}));
  EXPECT_EQ(open_dialog_command("PNG / JPEG / WebP", {"png"}, "/bin/pick"),
            (std::vector<std::string>{"/bin/pick", "open", "PNG / JPEG / WebP"}));
}

TEST_F(SpeedtestPage, DroopWarning) {
  struct Case {
    double head, tail;
    std::optional<long> pct;
  } cases[] = {
      {2e9, 1.3e9, 35}, {1e9, 7.1e8, std::nullopt}, {1e9, 7e8, 30}, {1e9, 2e9, std::nullopt},
      {0, 1, std::nullopt}, {-1, 0, std::nullopt}, {1e9, std::nan(""), std::nullopt},
  };
  // The drop is measured against the head rate: from 2e9 to 1.3e9 is 35%. 29% gives no warning and
  // 30% does. A faster tail, a head of zero or less, or a NaN gives none either.
  for (const auto& c : cases) EXPECT_EQ(write_droop_percent(c.head, c.tail), c.pct) << c.head << " " << c.tail;
}

TEST_F(SpeedtestPage, HardwareRowsCeilingsAndOrder) {
  agent::BenchReport r;
  r.disk.write_bps = 1e9;
  r.disk.read_bps = 2e9;
  r.disk.rand_read_bps = 3e8;
  r.disk.rand_read_iops = 4577.6;
  r.disk.rand_write_bps = 2e8;
  r.disk.rand_write_iops = 3051.7;
  r.hash_bps = 3e9;
  r.crypto_bps = 1.5e9;
  const auto rows = hardware_rows(r, 0);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].label, "Disk (sequential) \u00B7 write");
  EXPECT_EQ(rows[3].label, "Disk (random 64K) \u00B7 write");
  // The IOPS are rounded, not cut: 4577.6 reads 4578.
  EXPECT_EQ(rows[2].value_text, format_speed(3e8) + " (4578 IOPS)");
  EXPECT_EQ(rows[4].label, "BLAKE3");
  EXPECT_EQ(rows[6].value, 1.5e9);  // send: min(read, hash, crypto)
  EXPECT_EQ(rows[7].value, 1e9);    // receive: min(write, hash, crypto)
  EXPECT_EQ(rows[6].value_text, "\u2248 " + format_speed(1.5e9));
  EXPECT_TRUE(rows[6].is_ceiling && rows[7].is_ceiling && !rows[5].is_ceiling);
  // The scale is the fastest rate in the report, here the hash at 3e9.
  EXPECT_EQ(hardware_scale(r), 3e9);

  const auto by_speed = hardware_rows(r, 1);
  EXPECT_EQ(by_speed[0].label, "BLAKE3");
  // Equal values keep the built-in order: crypto, then the send ceiling.
  EXPECT_EQ(by_speed[2].label, "Wire crypto (AEAD)");
  EXPECT_EQ(by_speed[3].label, "Send ceiling");
  const auto by_name = hardware_rows(r, 2);
  EXPECT_EQ(by_name[0].label, "BLAKE3");
  EXPECT_EQ(by_name[1].label, "Disk (random 64K) \u00B7 read");
  // An unknown sort choice falls back to the built-in order.
  EXPECT_EQ(hardware_rows(r, 9)[0].label, rows[0].label);

  r.hash_bps = std::nan("");
  // A NaN rate is left out of the minimum, so the send ceiling stays at the crypto rate.
  EXPECT_EQ(hardware_rows(r, 0)[6].value, 1.5e9);
  agent::BenchReport zero;
  // A report of zeros gives 1 rather than 0, so a value can be divided by the scale.
  EXPECT_EQ(hardware_scale(zero), 1.0);
  EXPECT_EQ(bench_sort_key(1), "bench.sort.speed");
  EXPECT_EQ(bench_sort_key(7), "bench.sort.default");
}

}  // namespace
}  // namespace zorva::gui
