/*
 * Turns speed test runs and hardware benchmark reports into what the window shows and what the
 * exports hold. For the history table, the filter text is normalised once, the indices of the
 * matching runs are collected, and only these indices are sorted, so the history itself keeps its
 * order. The CSV and HTML exports take every run in the order given, unfiltered. Rates come in as
 * bytes per second, with NaN handled as a rate that was not measured, and are converted only when
 * text is made. Nothing is kept here between calls.
 */
#include "speedtest/speedtest_state.hpp"

#include "ui/speed_gauge.hpp"

#include "format/format.hpp"
#include "i18n/i18n.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>

namespace zorva::gui {
namespace {

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Bytes to decimal megabits: 12,500,000 bytes per second is 100 Mbps.
double mbps(double bytes_per_second) { return bytes_per_second * 8.0 / 1'000'000.0; }

// With `escape` only the labels are escaped; `sep` goes in as it is, so a caller that builds HTML
// passes a separator that is already valid there.
std::string joined_labels(const SpeedTestRun& r, std::string_view sep, bool escape) {
  std::string out;
  for (std::size_t i = 0; i < r.links.size(); ++i) {
    if (i) out += sep;
    out += escape ? html_escape(r.links[i].label) : r.links[i].label;
  }
  return out;
}

std::string csv_quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    // A quote inside a quoted field is written twice: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A field written as it is unless it would end the field or the line
// early; the address comes from the server or the echo service.
std::string csv_plain(std::string_view v) {
  return v.find_first_of(",\"\r\n") == std::string_view::npos ? std::string(v) : csv_quoted(v);
}

// Changes ASCII letters only. The bytes of multi-byte UTF-8 characters pass unchanged, so no
// character is broken, but accented letters still match only in the same case.
std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Three-way order of two doubles where NaN equals everything.
int order_of(double a, double b) {
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;
}

// An unmeasured value (NaN) gives way to the other one, so the result is NaN only when both are.
// Plain std::max would give a result that depends on the argument order. nan_min works the same
// way.
double nan_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}
double nan_min(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

}  // namespace

// A plain run shows its streams, "QUIC ×8"; a multiconnect run shows links times streams per link,
// so 8 streams over 2 links read "QUIC · 2×4". The history's filter and its transport column's
// sorting use this text too, so a change here changes both.
std::string transport_cell(const SpeedTestRun& r) {
  const std::string t = r.transport == agent::SpeedtestTransport::Https ? "HTTPS" : "QUIC";
  if (!r.multiconnect) return t + " \u00D7" + std::to_string(r.streams);
  // At least 1, because a multiconnect run may have no links listed and the next line divides by
  // this.
  const std::uint64_t links = std::max<std::uint64_t>(r.links.size(), 1);
  // Whole division drops a remainder: 7 streams over 2 links show as 2×3. Fewer streams than links
  // still show 1 each.
  const std::uint64_t per = std::max<std::uint64_t>(r.streams / links, 1);
  return t + " \u00B7 " + std::to_string(links) + "\u00D7" + std::to_string(per);
}

std::string history_transport_text(const SpeedTestRun& r) {
  std::string s = transport_cell(r);
  if (r.multiconnect && !r.links.empty()) s += " (" + joined_labels(r, "+", false) + ")";
  return s + " \u00B7 " + format_seconds(static_cast<std::int64_t>(r.secs));
}

// Trims the ends and lowers the case; blanks inside stay and must match. Text made only of blanks
// becomes empty, which history_filter_match takes as no text filter.
std::string filter_query(std::string_view text) {
  const auto b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  const auto e = text.find_last_not_of(" \t\r\n\f\v");
  return lower(std::string(text.substr(b, e - b + 1)));
}

// `query` must come from filter_query: the searched text is lowered here, the query is not, so a
// capital letter in it would never match. Transport filter 1 keeps QUIC runs, 2 keeps HTTPS runs,
// and any other value keeps both.
bool history_filter_match(const SpeedTestRun& r, std::uint8_t transport_filter, std::string_view query) {
  const bool https = r.transport == agent::SpeedtestTransport::Https;
  if (transport_filter == 1 && https) return false;
  if (transport_filter == 2 && !https) return false;
  if (query.empty()) return true;
  // The fields are joined by single blanks into one text, so a query may run across two
  // neighbouring fields, such as the end of the time and the start of the transport.
  const std::string hay = lower(format_local_time_ms(static_cast<std::int64_t>(r.when_ms)) + " " + transport_cell(r) +
                                " " + joined_labels(r, "+", false) + " " + r.my_ip.value_or(""));
  return hay.find(query) != std::string::npos;
}

// `a` and `b` are indices into `history` and must be in range.
bool compare_history_rows(std::size_t a, std::size_t b, const std::vector<SpeedTestRun>& history,
                          std::uint8_t column, bool descending) {
  const auto& x = history[a];
  const auto& y = history[b];
  int c = 0;
  switch (column) {
    case 0: c = x.when_ms < y.when_ms ? -1 : (x.when_ms > y.when_ms ? 1 : 0); break;
    // Compared as text, not by number: "QUIC ×10" comes before "QUIC ×2".
    case 1: c = transport_cell(x).compare(transport_cell(y)); c = c < 0 ? -1 : (c > 0 ? 1 : 0); break;
    case 2: c = order_of(x.down_bps, y.down_bps); break;
    case 3: c = order_of(x.up_bps, y.up_bps); break;
    default: {
      // A run without a ping counts as the slowest: last when ascending, first when descending.
      constexpr double kNone = std::numeric_limits<double>::max();
      c = order_of(x.ping_ms.value_or(kNone), y.ping_ms.value_or(kNone));
    }
  }
  // Equal rows give false in both directions, as the sort requires. Together with the stable sort
  // this keeps them in history order even when descending, which reversing an ascending list would
  // not.
  return descending ? c > 0 : c < 0;
}

std::vector<std::size_t> history_row_list(const std::vector<SpeedTestRun>& history, std::string_view filter,
                                          std::uint8_t transport_filter, std::uint8_t column, bool descending) {
  const std::string query = filter_query(filter);
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (history_filter_match(history[i], transport_filter, query)) rows.push_back(i);
  }
  if (rows.size() >= 2) {
    std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
      return compare_history_rows(a, b, history, column, descending);
    });
  }
  return rows;
}

// A second click on the same column flips the direction; a new column starts descending, so the
// newest or fastest runs come first.
void history_header_click(std::uint8_t clicked, std::uint8_t& column, bool& descending) {
  if (clicked == column) {
    descending = !descending;
  } else {
    column = clicked;
    descending = true;
  }
}

double dial_full_scale(double down_bps, double up_bps, bool megabytes) {
  const double down = std::isnan(down_bps) ? up_bps : down_bps;
  // `down` has to stay the first argument: std::max returns its first one when a comparison with
  // NaN is false, so an unmeasured upload leaves the download in place.
  return dial_scale_for(dial_units(std::max(down, up_bps), megabytes));
}

// Half the width less 24, held between 100 and 150: width 300 gives 126, widths up to 248 give 100
// and from 348 on 150.
float dial_side(float width) { return std::clamp(width / 2 - 24, 100.0f, 150.0f); }

std::vector<agent::IpAddress> multiconnect_addresses(const std::vector<std::string>& links) {
  std::vector<agent::IpAddress> out;
  for (const auto& l : links) {
    // Text that is not an address is dropped without notice, so the result may be shorter than
    // `links` and its indices need not line up.
    if (auto a = agent::IpAddress::parse(l)) out.push_back(*a);
  }
  return out;
}

std::string format_export_time(std::int64_t unix_ms) {
  std::int64_t secs = unix_ms / 1000;
  // Division rounds toward zero, so times before 1970 are moved down to the second they lie in:
  // -1500 ms becomes -2, not -1.
  if (unix_ms % 1000 < 0) --secs;
  if (secs > std::numeric_limits<std::int64_t>::max() / 2 || secs < -(std::int64_t{1} << 55)) return "";
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm local{};
  if (!localtime_r(&tt, &local)) return "";
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local) == 0) return "";
  return buf;
}

// Meant for text between tags: quotes pass unchanged, so the result does not suit an attribute
// value. Apply it once per text, since a second pass would escape the "&" of the first.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string history_csv(const std::vector<SpeedTestRun>& history) {
  std::string out =
      "date_time,server,transport,streams,seconds,multiconnect,links,my_ip,ping_ms,download_mbps,upload_mbps,"
      "per_link_mbps\n";
  for (const auto& r : history) {
    std::string per_link;
    for (std::size_t i = 0; i < r.links.size(); ++i) {
      if (i) per_link += " | ";
      per_link += r.links[i].label + " down " + fixed(mbps(r.links[i].down_bps), 2) + " up " +
                  fixed(mbps(r.links[i].up_bps), 2);
    }
    // The fields must stay in the order of the header line above. A missing ping or address leaves
    // its field empty, so each row keeps the same number of columns.
    out += format_export_time(static_cast<std::int64_t>(r.when_ms)) + "," + csv_quoted(r.server_name) + "," +
           (r.transport == agent::SpeedtestTransport::Https ? "HTTPS" : "QUIC") + "," + std::to_string(r.streams) +
           "," + std::to_string(r.secs) + "," + (r.multiconnect ? "true" : "false") + "," +
           csv_quoted(joined_labels(r, "+", false)) + "," + csv_plain(r.my_ip.value_or("")) + "," +
           (r.ping_ms ? fixed(*r.ping_ms, 1) : "") + "," + fixed(mbps(r.down_bps), 2) + "," +
           fixed(mbps(r.up_bps), 2) + "," + csv_quoted(per_link) + "\n";
  }
  return out;
}

std::string history_html(const std::vector<SpeedTestRun>& history, std::int64_t now_ms) {
  const std::string h = html_escape(translate("speedtest.history"));
  std::string out = "<!doctype html><html><head><meta charset=\"utf-8\"><title>zorva \u2014 " + h + "</title>";
  out +=
      "<style>body{font-family:'Segoe UI',system-ui,sans-serif;margin:24px;color:#222;background:#fafafa}"
      "h1{font-size:20px} .sub{color:#777;font-size:12px;margin-bottom:14px}table{border-collapse:collapse;"
      "width:100%;background:#fff;font-size:13px}th,td{border:1px solid #ddd;padding:6px 10px;text-align:left;"
      "vertical-align:top}th{background:#f0f0f0;font-weight:600} td.n{text-align:right;white-space:nowrap}"
      "tr:nth-child(even) td{background:#f7f9fc}</style>";
  out += "</head><body><h1>\u26A1 zorva \u2014 " + h + "</h1><div class=\"sub\">" + format_export_time(now_ms) +
         "</div><table>";
  out += "<tr>";
  for (const std::string& th :
       {translate("speedtest.title"), translate("speedtest.server"), translate("speedtest.transport"),
        translate("speedtest.seconds"), std::string("Multiconnect"), std::string("IP"), translate("speedtest.rtt"),
        translate("speedtest.download") + " (Mbps)", translate("speedtest.upload") + " (Mbps)",
        translate("speedtest.links")})
    out += "<th>" + html_escape(th) + "</th>";
  out += "</tr>\n";
  for (const auto& r : history) {
    std::string mc = "\u2014";
    // The labels are escaped here, because `mc` goes into the row below as it is.
    if (r.multiconnect) mc = r.links.empty() ? "MC" : "MC: " + joined_labels(r, " + ", true);
    std::string per_link;
    for (std::size_t i = 0; i < r.links.size(); ++i) {
      if (i) per_link += "<br>";
      per_link += html_escape(r.links[i].label) + " \u2193" + fixed(mbps(r.links[i].down_bps), 1) + " \u2191" +
                  fixed(mbps(r.links[i].up_bps), 1);
    }
    if (per_link.empty()) per_link = "\u2014";
    // The transport cell needs no escaping, being built from fixed words and numbers; the server
    // name and address are escaped.
    out += "<tr><td>" + format_export_time(static_cast<std::int64_t>(r.when_ms)) + "</td><td>" +
           html_escape(r.server_name) + "</td><td>" + transport_cell(r) + "</td><td class=\"n\">" +
           std::to_string(r.secs) + " s</td><td>" + mc + "</td><td>" +
           (r.my_ip ? html_escape(*r.my_ip) : std::string("\u2014")) + "</td><td class=\"n\">" +
           (r.ping_ms ? fixed(*r.ping_ms, 0) : "") + "</td><td class=\"n\">" + fixed(mbps(r.down_bps), 1) +
           "</td><td class=\"n\">" + fixed(mbps(r.up_bps), 1) + "</td><td>" + per_link + "</td></tr>\n";
  }
  return out + "</table></body></html>";
}

// Returns an empty string on success, else the system's error text. Opening with "wb" empties an
// existing file before anything is written.
std::string write_whole_file(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::strerror(errno);
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Kept before fclose, which may set errno itself.
  const int write_err = errno;
  // Closing writes out what is still buffered, so a full disk may show up only here. The file is
  // closed even after a failed write.
  const bool closed = std::fclose(f) == 0;
  if (!wrote) return std::strerror(write_err);
  if (!closed) return std::strerror(errno);
  return "";
}

// ---- hardware test

double hardware_scale(const agent::BenchReport& r) {
  double m = r.disk.write_bps;
  for (double v : {r.disk.read_bps, r.disk.rand_read_bps, r.disk.rand_write_bps, r.hash_bps, r.crypto_bps})
    m = nan_max(m, v);
  // The largest measured rate, at least 1, so the result is neither zero nor NaN even when nothing
  // was measured.
  return std::isnan(m) ? 1.0 : std::max(m, 1.0);
}

std::vector<HardwareRow> hardware_rows(const agent::BenchReport& r, std::uint8_t sort) {
  const auto two = [](std::string_view a, std::string_view b) { return translate(a) + " \u00B7 " + translate(b); };
  const auto rand_text = [](double bps, double iops) {
    return format_speed(bps) + " (" + std::to_string(static_cast<long long>(std::llround(iops))) + " IOPS)";
  };
  // A transfer runs no faster than its slowest step: disk read 500 MB/s, hash 3000 and crypto 1500
  // give a send ceiling of 500. A rate that was not measured is left out, so the ceiling then
  // rests on the others.
  const double send = nan_min(nan_min(r.disk.read_bps, r.hash_bps), r.crypto_bps);
  const double recv = nan_min(nan_min(r.disk.write_bps, r.hash_bps), r.crypto_bps);
  // This order is the default one, kept for any `sort` other than 1 or 2. The last field is true
  // for the two computed ceilings, which are sorted in among the measured rows.
  std::vector<HardwareRow> rows = {
      {two("bench.disk_seq", "bench.write"), format_speed(r.disk.write_bps), translate("bench.tip.seq_write"),
       r.disk.write_bps, false},
      {two("bench.disk_seq", "bench.read"), format_speed(r.disk.read_bps), translate("bench.tip.seq_read"),
       r.disk.read_bps, false},
      {two("bench.disk_rand", "bench.read"), rand_text(r.disk.rand_read_bps, r.disk.rand_read_iops),
       translate("bench.tip.rand_read"), r.disk.rand_read_bps, false},
      {two("bench.disk_rand", "bench.write"), rand_text(r.disk.rand_write_bps, r.disk.rand_write_iops),
       translate("bench.tip.rand_write"), r.disk.rand_write_bps, false},
      {"BLAKE3", format_speed(r.hash_bps), translate("bench.tip.hash"), r.hash_bps, false},
      {translate("bench.crypto_row"), format_speed(r.crypto_bps), translate("bench.tip.crypto"), r.crypto_bps, false},
      {translate("bench.send_ceiling"), "\u2248 " + format_speed(send), translate("bench.tip.send_ceiling"), send,
       true},
      {translate("bench.recv_ceiling"), "\u2248 " + format_speed(recv), translate("bench.tip.recv_ceiling"), recv,
       true},
  };
  if (sort == 1) {
    std::stable_sort(rows.begin(), rows.end(), [](const HardwareRow& a, const HardwareRow& b) { return a.value > b.value; });
  } else if (sort == 2) {
    // The labels compared are mostly translated ones, so the order depends on the window's
    // language.
    std::stable_sort(rows.begin(), rows.end(), [](const HardwareRow& a, const HardwareRow& b) { return a.label < b.label; });
  }
  return rows;
}

std::optional<long> write_droop_percent(double head_bps, double tail_bps) {
  // Written as a negation so that a NaN head rate returns here too, along with zero and negative
  // ones.
  if (!(head_bps > 0)) return std::nullopt;
  double droop = 1.0 - tail_bps / head_bps;
  // A tail that is faster than the head, or was not measured, counts as no droop.
  if (std::isnan(droop) || droop < 0) droop = 0;
  // Only a droop above 30 percent is reported: head 1000 and tail 600 give 40, while tail 800
  // gives nothing.
  if (!(droop > 0.3)) return std::nullopt;
  return std::lround(droop * 100);
}

// The values match those of hardware_rows: 1 by speed, 2 by name, anything else the default order.
std::string_view bench_sort_key(std::uint8_t sort) {
  if (sort == 1) return "bench.sort.speed";
  if (sort == 2) return "bench.sort.name";
  return "bench.sort.default";
}

}  // namespace zorva::gui
