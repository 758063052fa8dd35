// Sizes, rates, durations and percentages as the page shows them.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const f = require(path.join(__dirname, "../../web/js/format.js"));

test("sizes follow the storage units", () => {
  const cases = [
    [0, "mb", "0 B"], [-5, "mb", "0 B"], [999, "mb", "999 B"], [1000, "mb", "1.0 KB"],
    [20971525, "mb", "21.0 MB"], [1.5e12, "mb", "1.5 TB"], [5e15, "mb", "5000.0 TB"],
    [9999999, "gb", "10.0 MB"], [10000000, "gb", "0.01 GB"], [1023, "mib", "1023 B"],
    [1024, "mib", "1.0 KiB"], [20 * 1048576 + 5, "mib", "20.0 MiB"], [undefined, "mb", "0 B"],
  ];
  for (const [n, units, want] of cases) assert.equal(f.formatSize(n, units), want, n + " " + units);
});

test("rates follow the speed units; no number is a dash", () => {
  const cases = [
    [125000000, "mbps", "1.00 Gbps"], [12500000, "mbps", "100 Mbps"], [625000, "mbps", "5.0 Mbps"],
    [0, "mbps", "0 Mbps"], [2e6, "mbs", "2.0 MB/s"], [2.5e9, "mbs", "2.50 GB/s"], [999, "mbs", "1 KB/s"],
    [null, "mbps", "—"], [NaN, "mbs", "—"], [Infinity, "mbps", "—"], [undefined, "mbps", "—"],
  ];
  for (const [bps, units, want] of cases) assert.equal(f.formatRate(bps, units), want, bps + " " + units);
});

test("durations, times left and shares", () => {
  const durations = [[0, "0:00"], [9400, "0:09"], [309000, "5:09"], [3909000, "1:05:09"], [-5, "0:00"], [NaN, "0:00"]];
  for (const [ms, want] of durations) assert.equal(f.formatDuration(ms), want, String(ms));
  // A stalled transfer's rate dies away: a tiny rate, one the page writes
  // as naught beside it, none at all or one that leaves a year or more says
  // nothing of the time left.
  const etas = [
    [0, 1e7, 1e6, "mbps", "0:10"], [5e6, 1e7, 0, "mbps", "—"], [1e7, 1e7, 1e6, "mbs", "0:00"],
    [2e7, 1e7, 1e6, "mbps", "—"], [0, 40e6, 1, "mbs", "—"], [0, 40e6, 1.5, "mbs", "—"],
    [0, 40e6, 7.76e-37, "mbps", "—"], [0, 5.64e99, 1e6, "mbps", "—"], [0, 4e13, 1.3e6, "mbps", "8547:00:31"],
    [0, 40e6, 6000, "mbps", "—"], [0, 40e6, 6250, "mbps", "1:46:40"], [0, 40e6, 6000, "mbs", "1:51:07"],
    [0, 40e6, 400, "mbs", "—"], [0, 40e6, null, "mbps", "—"], [0, 40e6, undefined, "mbps", "—"],
    [0, 40e6, NaN, "mbps", "—"], [0, 40e6, Infinity, "mbps", "—"], [0, 40e6, -5, "mbps", "—"],
  ];
  for (const [done, total, bps, units, want] of etas)
    assert.equal(f.formatEta(done, total, bps, units), want, [done, total, bps, units].join(" "));
  const shares = [[0, 0, 0], [1, 3, 33], [5, 5, 100], [7, 5, 100], [-1, 5, 0]];
  for (const [part, whole, want] of shares) assert.equal(f.percent(part, whole), want);
  assert.equal(f.formatWhen("nope"), "—");
});

// The catalogues of the tree as the page's lookup: the text of a key, or
// the key itself where the catalogue lacks it.
function lookupOf(lang) {
  const cat = require(path.join(__dirname, "../../locales", lang + ".json"));
  return (k) => (Object.prototype.hasOwnProperty.call(cat, k) ? cat[k] : k);
}

test("units and decimal marks are the page language's", () => {
  const cases = [
    ["en", (g) => g.formatSize(3e6, "mb"), "3.0 MB"],
    ["ru", (g) => g.formatSize(3e6, "mb"), "3,0 МБ"],
    ["ru", (g) => g.formatSize(1.1e12, "mb"), "1,1 ТБ"],
    ["ru", (g) => g.formatSize(512, "mb"), "512 Б"],
    ["uk", (g) => g.formatSize(2 * 1048576, "mib"), "2,0 МіБ"],
    ["fr", (g) => g.formatSize(1.5e9, "mb"), "1,5 Go"],
    ["de", (g) => g.formatSize(1.5e9, "mb"), "1,5 GB"],
    ["de", (g) => g.formatSize(2.5e10, "gb"), "25,00 GB"],
    ["ru", (g) => g.formatRate(0, "mbs"), "0 КБ/с"],
    ["ru", (g) => g.formatRate(2e6, "mbs"), "2,0 МБ/с"],
    ["de", (g) => g.formatRate(625000, "mbps"), "5,0 Mbit/s"],
    ["de", (g) => g.formatRate(125000000, "mbps"), "1,00 Gbit/s"],
    ["uk", (g) => g.formatRate(12500000, "mbps"), "100 Мбіт/с"],
    ["ru", (g) => g.formatRate(null, "mbps"), "—"],
    ["ru", (g) => g.formatSeconds(10), "10 с"],
    ["de", (g) => g.formatSeconds(10), "10 s"],
    ["ru", (g) => g.formatMs(12.34, 1), "12,3 мс"],
    ["en", (g) => g.formatMs(12.34, 1), "12.3 ms"],
    ["ru", (g) => g.planName(" Premium "), "Премиум"],
    ["de", (g) => g.planName("free"), "Kostenlos"],
    ["de", (g) => g.planName("team"), "team"],
    ["en", (g) => g.planName("basic"), "Basic"],
  ];
  for (const [lang, call, want] of cases) {
    f.useNumberWords(lookupOf(lang));
    assert.equal(call(f), want, lang + " " + call);
  }
  // A catalogue without the unit texts: English ones; a naught in any
  // language's mark is still a naught.
  f.useNumberWords((k) => k);
  assert.equal(f.formatSize(3e6, "mb"), "3.0 MB");
  f.useNumberWords(lookupOf("de"));
  assert.equal(f.rateShowsZero(1, "mbps"), true);
  assert.equal(f.formatEta(0, 40e6, 6000, "mbps"), "—");
  f.useNumberWords(null);
  assert.equal(f.formatRate(625000, "mbps"), "5.0 Mbps");
});

test("a waiting line names the server by host and port", () => {
  const cases = [
    ["ws://127.0.0.1:8080/ws", "127.0.0.1:8080"], ["https://user:pw@h.example:443/x?y#z", "h.example:443"],
    ["  http://[::1]:80/ ", "[::1]:80"], ["127.0.0.1:9", "127.0.0.1:9"], ["https://s3.example.net", "s3.example.net"],
    ["", ""], [undefined, ""],
  ];
  for (const [url, want] of cases) assert.equal(f.serverLabel(url), want, String(url));
});
