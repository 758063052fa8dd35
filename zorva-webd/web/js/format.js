// Numbers as the page shows them: sizes in the chosen storage units
// ("mb", "gb", "mib"), rates in the chosen speed units ("mbps", "mbs"),
// durations, percentages and times. Unit symbols are the same in every
// language.
"use strict";

function fixed(v, decimals) {
  return Number(v).toFixed(decimals);
}

// Bytes: decimal units by default, GB from 10 MB on with "gb", binary with "mib".
function formatSize(n, units) {
  const x = Number(n) > 0 ? Number(n) : 0;
  if (units === "gb" && x > 9999999) return fixed(x / 1e9, 2) + " GB";
  const binary = units === "mib";
  const step = binary ? 1024 : 1000;
  const names = binary ? ["B", "KiB", "MiB", "GiB", "TiB"] : ["B", "KB", "MB", "GB", "TB"];
  if (x < step) return Math.round(x) + " B";
  let v = x / step;
  let i = 1;
  while (v >= step && i < names.length - 1) {
    v /= step;
    i += 1;
  }
  return fixed(v, 1) + " " + names[i];
}

// Bytes per second: megabits by default, bytes with "mbs". Not a finite
// number: a dash.
function formatRate(bps, units) {
  const x = Number(bps);
  if (bps === null || bps === undefined || !Number.isFinite(x)) return "—";
  if (units === "mbs") {
    if (x >= 1e9) return fixed(x / 1e9, 2) + " GB/s";
    if (x >= 1e6) return fixed(x / 1e6, 1) + " MB/s";
    return fixed(x / 1000, 0) + " KB/s";
  }
  const m = (x * 8) / 1e6;
  if (m >= 1000) return fixed(m / 1000, 2) + " Gbps";
  if (m > 0 && m < 10) return fixed(m, 1) + " Mbps";
  return fixed(m, 0) + " Mbps";
}

// Milliseconds as "1:05:09", "5:09" or "0:09".
function formatDuration(ms) {
  let s = Math.max(0, Math.round(Number(ms) / 1000) || 0);
  const h = Math.floor(s / 3600);
  s -= h * 3600;
  const m = Math.floor(s / 60);
  s -= m * 60;
  const two = (v) => String(v).padStart(2, "0");
  return h > 0 ? h + ":" + two(m) + ":" + two(s) : m + ":" + two(s);
}

// Whether `formatRate` writes the rate as naught ("0 Mbps", "0.0 Mbps",
// "0 KB/s"): too few bytes for its figures.
function rateShowsZero(bps, units) {
  return /^0(\.0+)? /.test(formatRate(bps, units));
}

// A time left of a year or more tells nothing: the rate has all but stopped.
const ETA_MAX_MS = 365 * 24 * 3600 * 1000;

// The time left at `bps` for `total` - `done` bytes, or "—" when unknown:
// no rate, one of 1 byte per second or less, one the page writes as naught
// in the speed units `units` (a stalled transfer whose rate dies away), or
// one that leaves a year or more.
function formatEta(done, total, bps, units) {
  const left = Number(total) - Number(done);
  const rate = Number(bps);
  if (!(rate > 1) || !Number.isFinite(rate) || !(left >= 0) || rateShowsZero(rate, units)) return "—";
  const ms = (left / rate) * 1000;
  if (!(ms < ETA_MAX_MS)) return "—";
  return formatDuration(ms);
}

// The share of `part` in `whole` as a whole percentage from 0 to 100.
function percent(part, whole) {
  const w = Number(whole);
  if (!(w > 0)) return 0;
  return Math.max(0, Math.min(100, Math.floor((Number(part) / w) * 100)));
}

// A time in milliseconds since the epoch, as local "YYYY-MM-DD HH:MM".
function formatWhen(ms) {
  const d = new Date(Number(ms));
  if (Number.isNaN(d.getTime())) return "—";
  const two = (v) => String(v).padStart(2, "0");
  return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
    two(d.getHours()) + ":" + two(d.getMinutes());
}

// The server a URL names, as a waiting line shows it: "host:port", without
// the scheme, a user name, the path, the query and the fragment; the text
// itself when that leaves nothing.
function serverLabel(url) {
  const text = String(url || "").trim();
  let rest = text;
  const scheme = rest.indexOf("://");
  if (scheme >= 0) rest = rest.slice(scheme + 3);
  rest = rest.split(/[/?#]/)[0];
  const at = rest.lastIndexOf("@");
  if (at >= 0) rest = rest.slice(at + 1);
  return rest || text;
}

if (typeof module === "object" && module.exports) {
  module.exports = { formatSize, formatRate, rateShowsZero, formatDuration, formatEta, percent, formatWhen, serverLabel };
}
