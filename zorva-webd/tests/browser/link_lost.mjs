// The receiving page while the link to its host vanishes mid-file (a 40 MB
// file and two small ones, the host's upload held to 80 Mbit/s), on the
// transport both pages are set to, in the receiving page's language:
// - "killed": the host's daemon is killed (the test ends its process after
//   the line "step: downloading", then writes "gone" into the control file):
//   within seconds the page says it lost the host and reconnects or waits
//   for it, and nothing says "downloading" from then on; when the wait ends
//   the page says the host did not come back, with the files that came;
// while the file comes, its sizes and rate are in the page's units and
// decimal mark, and every reason the page gives for the loss (the line
// under the status) is a text of its catalogue, never the engine's English;
// - "cut": the host's network goes down (the control file then says "cut")
//   and comes back 20 s later ("restored"): the page says it lost the host
//   as above while the network is down, then that the receive goes on, and
//   every file arrives;
// - "silent": as "cut", for a cut the link does not outlast (the test holds
//   it 30 s on HTTPS): the reason the page gives while the host is lost is
//   that no answer came in time, never that the link closed;
// - "cut-average": the same cut, whatever the page says while it lasts;
// after a cut, every saved row tells its file's average, never 0, and that
// of the big file leaves the cut out: the time its bytes moved, on QUIC
// (where a new link carries the rest) as on HTTPS (where the same link
// waits out the cut).
// Usage: node link_lost.mjs killed|cut|silent|cut-average <entry URL A> <entry URL B> <file sizes as JSON: shown name -> bytes>
//        <screenshot folder> <control file> <transport: auto|quic|https> <language of page B>
// Prints "ok" or the first failure, and exits 0 or 1.
import fs from "node:fs";
import path from "node:path";
import { check, openEntry, rawKeys, receiveMidFile, receiveSummaryShown, run } from "./common.mjs";

const [mode, entryA, entryB, sizesText, shots, control, transport, lang] = process.argv.slice(2);
const sizes = JSON.parse(sizesText);
const names = Object.keys(sizes);
const LONG = { timeout: 120000 };
// How long the page may take to say the link is gone: a QUIC path through
// ICE is taken as lost once its consent checks went unanswered for their
// failed timeout (13 s); an HTTPS link ends at once when its host is
// killed, and once its sockets give up on bytes left unacknowledged (their
// user timeout, 20 s) when the host's network goes silent.
const LOST_WITHIN_MS = mode === "silent" ? 30000 : 20000;
const LOST_KEYS = ["reconnect.lost", "reconnect.silent", "reconnect.host_gone", "reconnect.host_absent"];

// What the control file says, once it says `word`; the time it was read.
async function told(word) {
  for (let i = 0; i < 3600; i += 1) {
    if (fs.existsSync(control) && fs.readFileSync(control, "utf8") === word) return Date.now();
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("the test never wrote " + word);
}

// Every change of the receive card and its rows from now on, kept in the
// page: [time, status line, row states, progress bar shown].
async function record(page) {
  await page.evaluate(() => {
    window.__seen = [];
    const look = () => {
      const line = document.querySelector("#recv-status .status");
      const why = document.querySelector("#recv-status .reason-detail");
      const entry = [Date.now(), line ? line.textContent : "",
        [...document.querySelectorAll("#recv-files .file-row")].map((r) => r.dataset.state).join(","),
        !!document.querySelector("#recv-status .bar"), why ? why.textContent : ""];
      const last = window.__seen[window.__seen.length - 1];
      if (!last || last.slice(1).join("|") !== entry.slice(1).join("|")) window.__seen.push(entry);
    };
    look();
    new MutationObserver(look).observe(document.getElementById("page-receive"), { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

// The recorded changes from `since` on, and the page's texts of `keys`.
const seen = (page, since) => page.evaluate((t) => window.__seen.filter((e) => e[0] >= t), since);
const texts = (page, keys) => page.evaluate((ks) => ks.map((k) => I18N.t(k)), keys);

// Within the bound after `since` the card says the host is lost; from then
// until `until` (or the end) nothing says a download runs. The time it said so.
async function saysLostAndNeverDownloading(page, since, until) {
  const lost = await texts(page, LOST_KEYS);
  const [downloading] = await texts(page, ["web.downloading"]);
  await page.waitForFunction((l) => l.includes(document.querySelector("#recv-status .status")?.textContent), lost,
    { timeout: LOST_WITHIN_MS + 5000 });
  // (An HTTPS link ends as the host does, which may be before the control
  // file is read.)
  const changes = await seen(page, 0);
  const first = changes.find((e) => lost.includes(e[1]));
  check(first && first[0] - since <= LOST_WITHIN_MS, "the page said it lost the host after " +
    (first ? first[0] - since : "?") + " ms: " + JSON.stringify(changes));
  await page.screenshot({ path: path.join(shots, `link-${mode}-${transport}-${lang}-lost.png`) });
  return async () => {
    const after = (await seen(page, first[0])).filter((e) => !until || e[0] < until());
    const wrong = after.filter((e) => e[1] === downloading || e[2].split(",").includes("downloading") || e[3]);
    check(wrong.length === 0, "after the loss the page said: " + JSON.stringify(wrong));
  };
}

// Every saved row tells an average, none of them naught; the big file's
// is that of the host's limit (80 Mbit/s), not of the limit spread over
// the cut as well.
async function averagesLeaveTheCutOut(page) {
  const rows = await page.evaluate(() => RECEIVE.files.map((f) => [f.name, f.savedRate]));
  const zero = await page.evaluate(() => formatSize(0, TRANSFER_VIEW.units().storage) + "/");
  const shown = await page.$$eval("#recv-files .file-row", (els) => els.map((e) => e.textContent));
  // ("450 B/s" holds "0 B/" too: a naught stands after no digit or mark.)
  const naught = (t) => t.split(zero).slice(0, -1).some((before) => !/[0-9.,]$/.test(before));
  check(!shown.some(naught), "a row reads an average of naught: " + JSON.stringify(shown));
  for (const [name, rate] of rows) check(rate > 0, name + " has no average: " + JSON.stringify(rows));
  const big = rows.find(([name]) => name === "big.bin");
  const limit = 80e6 / 8;
  check(big && big[1] >= limit * 0.6 && big[1] <= limit * 1.25,
    "the big file's average " + (big ? big[1] : "?") + " B/s, the limit " + limit + " B/s: " + JSON.stringify(shown));
}

await run(async (browser, problems) => {
  const a = await openEntry(browser, problems, entryA);
  const b = await openEntry(browser, problems, entryB);
  await b.selectOption("#lang-top", lang);
  await b.waitForFunction((l) => document.documentElement.lang === l, lang);
  await receiveMidFile(a, b, { mbps: 80, transport, rows: names.length });
  // The sizes and the rate in the page's units and decimal mark.
  const unit = (t) => t.replace("{n}", "").trim();
  const [mbit, mb] = (await b.evaluate(() => [I18N.t("common.rate_mbps"), I18N.t("units.mb")])).map(unit);
  const progress = await b.textContent("#recv-status .progress-line");
  const rate = await b.textContent("#recv-status .rate-line");
  check(progress.includes(" " + mb), "the progress line in " + lang + ": " + progress);
  // (A rate not known yet is a dash.)
  const speed = rate.split("·")[0].trim();
  check(speed === "—" || speed.endsWith(" " + mbit), "the rate line in " + lang + ": " + rate);
  if (lang !== "en") check(!/[0-9]\.[0-9]/.test(progress + rate), "a decimal point in " + lang + ": " + progress + " " + rate);
  const route = await b.evaluate(() => RECEIVE.lastEvent.path);
  if (transport === "https") check(route === "https", "the receive runs on " + route);
  if (transport === "quic") check(route === "ice", "the receive runs on " + route);
  await record(b);

  if (mode === "killed") {
    // The host's page goes first: its daemon is about to.
    await a.close();
    console.log("step: downloading");
    const since = await told("gone");
    const neverDownloading = await saysLostAndNeverDownloading(b, since, null);
    // The wait ends (the test allows the receiver one attempt after the
    // loss): the host did not come back, with what came.
    await b.waitForSelector("#recv-connect:not([hidden])", LONG);
    await neverDownloading();
    await receiveSummaryShown(b, "client.receive_failed", sizes);
    const [gaveUp] = await texts(b, ["reconnect.gave_up"]);
    const line = await b.textContent("#recv-status p.status");
    check(line === gaveUp, "the end reads " + line);
    const rows = await b.$$eval("#recv-files .file-row", (els) => els.map((e) => e.dataset.state));
    check(rows.every((s) => s === "saved" || s === "notReceived"), "rows at the end: " + rows);
    check(rows.includes("notReceived"), "no row says it did not come: " + rows);
  } else if (mode === "cut" || mode === "silent") {
    console.log("step: downloading");
    const since = await told("cut");
    let restoredAt = 0;
    const neverDownloading = await saysLostAndNeverDownloading(b, since, () => restoredAt);
    if (mode === "silent") {
      const [silent, noAnswer, closed] = await texts(b, ["reconnect.silent", "reason.no_answer", "reason.link_closed"]);
      await b.waitForFunction((t) => document.querySelector("#recv-status .reason-detail")?.textContent === t,
        noAnswer, { timeout: LOST_WITHIN_MS });
      const lost = await seen(b, since);
      check(lost.some((e) => e[1] === silent), "the page never said the host stopped answering: " + JSON.stringify(lost));
      check(!lost.some((e) => e[4] === closed), "the page said the link closed: " + JSON.stringify(lost));
    }
    restoredAt = await told("restored");
    await neverDownloading();
    // The receive goes on by itself and says so; every file comes.
    const [back, saved] = await texts(b, ["reconnect.back", "web.saved"]);
    await b.waitForFunction((n) => document.querySelectorAll('#recv-files .file-row[data-state="saved"]').length === n,
      names.length, LONG);
    await b.waitForFunction((t) => document.querySelector("#recv-status .status").textContent === t, saved);
    const afterwards = await seen(b, restoredAt);
    check(afterwards.some((e) => e[1] === back), "the page never said the receive goes on: " + JSON.stringify(afterwards));
    await averagesLeaveTheCutOut(b);
  } else if (mode === "cut-average") {
    console.log("step: downloading");
    await told("cut");
    await told("restored");
    await b.waitForFunction((n) => document.querySelectorAll('#recv-files .file-row[data-state="saved"]').length === n,
      names.length, LONG);
    await averagesLeaveTheCutOut(b);
  } else {
    throw new Error("unknown mode " + mode);
  }
  // Why the link went, wherever the page said it: a text of its catalogue
  // in its language (English pages may show the words a host sent).
  const reasons = await b.evaluate(() => Object.keys(I18N.active).filter((k) => k.startsWith("reason.")).map((k) => I18N.t(k)));
  const said = [...new Set((await seen(b, 0)).map((e) => e[4]).filter((t) => t))];
  if (lang !== "en") check(said.every((t) => reasons.includes(t)), "reasons not in " + lang + ": " + JSON.stringify(said));
  check((await rawKeys(b)).length === 0, "raw keys");
  await b.screenshot({ path: path.join(shots, `link-${mode}-${transport}-${lang}-end.png`) });
});
