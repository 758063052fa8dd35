// Numbers as the page shows them: sizes in the chosen storage units
// ("mb", "gb", "mib"), rates in the chosen speed units ("mbps", "mbs"),
// durations, percentages and times. Units and the decimal mark are those of
// the page's language ("units.kb" "{n} KB", "common.rate_mbps" "{n} Mbps",
// "units.decimal_mark"), English until `useNumberWords` is given the
// catalogue lookup.
"use strict";

// The English texts of the units, for a catalogue that lacks one.
const UNIT_TEXTS = {
  "units.decimal_mark": ".",
  "units.bytes": "{n} B",
  "units.kb": "{n} KB", "units.mb": "{n} MB", "units.gb": "{n} GB", "units.tb": "{n} TB",
  "units.kib": "{n} KiB", "units.mib": "{n} MiB", "units.gib": "{n} GiB", "units.tib": "{n} TiB",
  "units.kb_s": "{n} KB/s", "units.mb_s": "{n} MB/s", "units.gb_s": "{n} GB/s",
  "common.rate_mbps": "{n} Mbps", "common.rate_gbps": "{n} Gbps",
  "units.ms": "{n} ms", "units.seconds": "{n} s", "units.minutes": "{n} min", "units.hours": "{n} h",
  "units.days": "{n} d",
};

let numberLookup = null;

// From now on units and decimal marks come from `lookup(key)` (the page's
// catalogue lookup, which answers the key itself for a text it lacks).
function useNumberWords(lookup) {
  numberLookup = typeof lookup === "function" ? lookup : null;
}

function unitText(key) {
  const text = numberLookup ? numberLookup(key) : undefined;
  return typeof text === "string" && text !== key ? text : UNIT_TEXTS[key];
}

// `number` (a text with a decimal point) with the language's mark.
function localNumber(number) {
  const mark = unitText("units.decimal_mark");
  return mark === "." ? String(number) : String(number).replace(".", mark);
}

// `number` in the unit text of `key`.
function inUnit(key, number) {
  return unitText(key).split("{n}").join(localNumber(number));
}

function fixed(v, decimals) {
  return Number(v).toFixed(decimals);
}

// Bytes: decimal units by default, GB from 10 MB on with "gb", binary with "mib".
function formatSize(n, units) {
  const x = Number(n) > 0 ? Number(n) : 0;
  if (units === "gb" && x > 9999999) return inUnit("units.gb", fixed(x / 1e9, 2));
  const binary = units === "mib";
  const step = binary ? 1024 : 1000;
  const names = binary ? ["units.bytes", "units.kib", "units.mib", "units.gib", "units.tib"]
    : ["units.bytes", "units.kb", "units.mb", "units.gb", "units.tb"];
  if (x < step) return inUnit("units.bytes", String(Math.round(x)));
  let v = x / step;
  let i = 1;
  while (v >= step && i < names.length - 1) {
    v /= step;
    i += 1;
  }
  return inUnit(names[i], fixed(v, 1));
}

// A rate's number (with a point) and unit key; null when it is not a
// finite number.
function rateParts(bps, units) {
  const x = Number(bps);
  if (bps === null || bps === undefined || !Number.isFinite(x)) return null;
  if (units === "mbs") {
    if (x >= 1e9) return [fixed(x / 1e9, 2), "units.gb_s"];
    if (x >= 1e6) return [fixed(x / 1e6, 1), "units.mb_s"];
    return [fixed(x / 1000, 0), "units.kb_s"];
  }
  const m = (x * 8) / 1e6;
  if (m >= 1000) return [fixed(m / 1000, 2), "common.rate_gbps"];
  if (m > 0 && m < 10) return [fixed(m, 1), "common.rate_mbps"];
  return [fixed(m, 0), "common.rate_mbps"];
}

// Bytes per second: megabits by default, bytes with "mbs". Not a finite
// number: a dash.
function formatRate(bps, units) {
  const parts = rateParts(bps, units);
  return parts ? inUnit(parts[1], parts[0]) : "—";
}

// A whole count of seconds or milliseconds with its unit ("10 s", "12.5 ms").
function formatSeconds(secs) {
  return inUnit("units.seconds", String(secs));
}
function formatMs(ms, decimals) {
  return inUnit("units.ms", fixed(ms, decimals || 0));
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
  const parts = rateParts(bps, units);
  return !!parts && /^0(\.0+)?$/.test(parts[0]);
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

// A plan's name in the page's language: "free", "basic", "premium" and "max"
// (trimmed, in any letter case) by the catalogue ("plan.name_premium"), any
// other name as the server gave it.
const PLAN_NAMES = {
  free: ["plan.name_free", "Free"], basic: ["plan.name_basic", "Basic"],
  premium: ["plan.name_premium", "Premium"], max: ["plan.name_max", "Max"],
};
function planName(plan) {
  const p = String(plan || "").trim().toLowerCase();
  if (!Object.prototype.hasOwnProperty.call(PLAN_NAMES, p)) return String(plan || "");
  const [key, english] = PLAN_NAMES[p];
  const text = numberLookup ? numberLookup(key) : undefined;
  return typeof text === "string" && text !== key ? text : english;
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
  module.exports = { useNumberWords, formatSize, formatRate, formatSeconds, formatMs, planName, rateShowsZero, formatDuration, formatEta, percent, formatWhen, serverLabel };
}
