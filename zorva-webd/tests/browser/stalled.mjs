// A transfer whose bytes stand still mid-way, in the page's language: the
// test stops the party it waits on (SIGSTOP) after the line "step: moving"
// and writes "stopped" into the control file, then lets it go on (SIGCONT)
// after "step: waits seen" and writes "continued":
// - "receive": the Receive page of daemon B gets the host's folder from
//   daemon A (its upload held to 40 Mbit/s, over `transport`); the host is
//   the one stopped. The rate is shown within two seconds of the first
//   bytes, and it is the rate that arrives;
// - "cloud": the Cloud page of a signed-in daemon uploads a picked file to
//   the hub (whose port the test holds to a slow link); the hub is stopped;
// - "storage": the Storages page downloads an object of an S3 integration
//   named "Emu" (a slow link again); the store is stopped.
// Before the stop, a cloud or storage row moves with the bytes its parts
// or ranges carry: bytes within two and a half seconds of the row, a rate
// within four, near the link's, and a count that never goes back.
// Within seconds of the stop the transfer says, in its row and (for a
// receive) in its status line, that it waits and for whom, with no rate;
// until then, while its bytes came slowly, it never said so. Within seconds
// of the go-on it says its rate again, and it ends as it should.
// - "retry": the same storage download, two ranges at a time, its store
//   stopped once a range is whole (more than two ranges' bytes shown, at
//   most two of them under way) and kept stopped until the
//   download failed: the row says so in the page's words and offers Retry,
//   and the partial stays beside the destination; after the go-on, Retry
//   runs the download again in the row, which starts from the bytes the
//   partial holds, never from nothing, and ends saved. With "folder", the
//   object is a folder of the store: at the failure at least one of its
//   files is saved, and the retry starts from no fewer bytes than those
//   files hold, writes none of them again, and saves the folder whole; the
//   user's own files in it stay as they were.
// Usage: node stalled.mjs receive <entry A> <entry B> <lang> <control> <shots> <transport> <file sizes as JSON>
//        node stalled.mjs cloud <entry> <lang> <control> <shots> <picks file> <upload file> <hub "host:port">
//        node stalled.mjs storage <entry> <lang> <control> <shots> <picks file> <save folder> <object name> [<gone ms>]
//        node stalled.mjs retry <entry> <lang> <control> <shots> <picks file> <save folder> <object name> [folder]
// Prints "ok" or the first failure, and exits 0 or 1.
import fs from "node:fs";
import path from "node:path";
import { check, openEntry, rawKeys, receiveMidFile, run } from "./common.mjs";

const [mode, ...rest] = process.argv.slice(2);
const LONG = { timeout: 150000 };
// The wait is said once the bytes stood still for 5 s: within this much of
// the stop (a tick, a poll and a loaded machine), and gone within this much
// of the go-on.
const SAID_WITHIN_MS = 9000;
const GONE_WITHIN_MS = 8000;
const step = (what) => console.log("step: " + what);

// What the control file says, once it says `word`; the time it was read.
async function told(control, word) {
  for (let i = 0; i < 6000; i += 1) {
    if (fs.existsSync(control) && fs.readFileSync(control, "utf8") === word) return Date.now();
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("the test never wrote " + word);
}

// Every change of what `selector` holds from now on, kept in the page:
// [time, its text].
async function record(page, selector) {
  await page.evaluate((sel) => {
    window.__seen = [];
    const look = () => {
      const text = [...document.querySelectorAll(sel)].map((e) => e.textContent).join(" | ");
      const last = window.__seen[window.__seen.length - 1];
      if (!last || last[1] !== text) window.__seen.push([Date.now(), text]);
    };
    look();
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  }, selector);
}
const seen = (page) => page.evaluate(() => window.__seen);

// The page's text of `key` around its {time} (m:ss): a test of a shown line.
async function waitLine(page, key, values) {
  const [before, after] = await page.evaluate(([k, v]) => I18N.t(k, Object.assign({}, v, { time: "\u0001" })).split("\u0001"),
    [key, values]);
  return (text) => text.startsWith(before) && text.endsWith(after) &&
    /^\d+:\d\d$/.test(text.slice(before.length, text.length - after.length));
}

// From the recorded changes: when the wait was first said after `since`,
// and that it was never said before.
async function saidOnlyAfter(page, since, isWait, what) {
  const changes = await seen(page);
  const early = changes.filter((e) => e[0] < since && e[1].split(" | ").some(isWait));
  check(early.length === 0, what + " said it waits while its bytes came: " + JSON.stringify(early));
  const first = changes.find((e) => e[0] >= since && e[1].split(" | ").some(isWait));
  check(first && first[0] - since <= SAID_WITHIN_MS, what + " said it waits " + (first ? first[0] - since : "never") +
    " ms after the stop: " + JSON.stringify(changes.slice(-6)));
}

// Waits until no line that `selector` holds is the wait (within `within`
// ms of `since`); the time.
async function waitGone(page, selector, isWait, since, what, within = GONE_WITHIN_MS) {
  for (;;) {
    const texts = await page.$$eval(selector, (els) => els.map((e) => e.textContent));
    if (!texts.some(isWait)) return Date.now();
    check(Date.now() - since < within, what + " still waits " + (Date.now() - since) + " ms after the go-on: " +
      texts.join(" | "));
    await page.waitForTimeout(100);
  }
}

async function receive([entryA, entryB, lang, control, shots, transport, sizesText]) {
  const sizes = JSON.parse(sizesText);
  const names = Object.keys(sizes);
  const limit = (40 * 1e6) / 8;
  await run(async (browser, problems) => {
    const a = await openEntry(browser, problems, entryA);
    const b = await openEntry(browser, problems, entryB);
    await b.selectOption("#lang-top", lang);
    await b.waitForFunction((l) => document.documentElement.lang === l, lang);
    // Every receiving event, with the time it came.
    await b.evaluate(() => {
      window.__events = [];
      EVENTS.on((ev) => {
        if (ev.kind === "Progress" && ev.role === "receiver") window.__events.push([Date.now(), ev]);
      });
    });
    await receiveMidFile(a, b, { mbps: 40, transport, rows: names.length });
    const route = await b.evaluate(() => RECEIVE.lastEvent.path);
    check(route === (transport === "https" ? "https" : "ice"), "the receive runs on " + route);
    await record(b, "#recv-status .status, #recv-files .file-row span.warn-text, #recv-files .file-row span.muted");
    // Longer than the wait takes to be said: a receive whose bytes come
    // slowly never says it.
    await b.waitForTimeout(5500);
    step("moving");
    const stoppedAt = await told(control, "stopped");

    const hostWait = await waitLine(b, "status.stalled_host", {});
    const [rowWait, downloading] = await b.evaluate(() => [I18N.t("reconnect.file_waiting"), I18N.t("web.downloading")]);
    await b.waitForFunction((t) => document.querySelector('#recv-files .file-row[data-waits="true"] span.warn-text')?.textContent === t,
      rowWait, { timeout: SAID_WITHIN_MS + 5000 });
    await saidOnlyAfter(b, stoppedAt, hostWait, "the receive");
    // The status line, its tone and the rows: nothing says it downloads,
    // and no rate or time left is shown.
    const view = await b.evaluate(() => ({
      line: document.querySelector("#recv-status .status").textContent,
      warned: document.querySelector("#recv-status .status").classList.contains("warn-text"),
      rate: document.querySelector("#recv-status .rate-line")?.textContent || "",
      rows: [...document.querySelectorAll("#recv-files .file-row")].map((r) => r.textContent),
      paused: !!document.querySelector('#recv-files .file-row[data-waits="true"] button'),
    }));
    check(hostWait(view.line) && view.warned, "the status line reads " + JSON.stringify(view.line));
    check(view.rows.every((r) => !r.includes(downloading)), "a row still says it downloads: " + JSON.stringify(view.rows));
    check(view.paused, "the waiting row offers no pause");
    check(view.rate.startsWith("— ") && view.rate.split("—").length === 3, "the rate line reads " + JSON.stringify(view.rate));
    await b.screenshot({ path: path.join(shots, `stalled-receive-${transport}-${lang}.png`) });
    step("waits seen");

    const continuedAt = await told(control, "continued");
    await waitGone(b, "#recv-status .status", hostWait, continuedAt, "the receive");
    // The rate again, once the bytes come: what arrives, never a figure
    // that counts the wait.
    await b.waitForFunction(() => Number.isFinite(RECEIVE.lastEvent.bytesPerSec) || RECEIVE.lastEvent.state !== "downloading",
      null, { timeout: GONE_WITHIN_MS + 5000 });
    await b.waitForFunction((n) => document.querySelectorAll('#recv-files .file-row[data-state="saved"]').length === n,
      names.length, LONG);
    const events = await b.evaluate(() => window.__events);
    const moving = events.filter(([, ev]) => ev.state === "downloading" && ev.transferBytes > 0);
    check(moving.length > 0, "no event told the bytes moving");
    const firstMove = moving[0][0];
    const firstRate = moving.find(([, ev]) => Number.isFinite(ev.bytesPerSec) && ev.bytesPerSec > 0);
    check(firstRate && firstRate[0] - firstMove <= 2500, "the first rate came " +
      (firstRate ? firstRate[0] - firstMove : "never") + " ms after the first bytes");
    const rates = moving.filter(([at, ev]) => Number.isFinite(ev.bytesPerSec) && ev.bytesPerSec > 0 &&
      (at < stoppedAt || at > continuedAt));
    console.log("rates (ms after the first bytes: Mbit/s): " + JSON.stringify(moving.map(([at, ev]) =>
      [at - firstMove, Number.isFinite(ev.bytesPerSec) ? Math.round((ev.bytesPerSec * 8) / 1e5) / 10 : null, ev.stalledMs || 0])));
    const wrong = rates.filter(([, ev]) => ev.bytesPerSec > limit * 1.3 || ev.bytesPerSec < limit * 0.3);
    check(wrong.length === 0, "rates of " + JSON.stringify(wrong.map(([, ev]) => Math.round((ev.bytesPerSec * 8) / 1e5) / 10)) +
      " Mbit/s at a limit of 40");
    check(rates.some(([at]) => at > continuedAt), "no rate after the go-on");
    check(events.filter(([at, ev]) => at < stoppedAt && ev.stalledMs > 0).length === 0, "a wait before the stop");
    check((await rawKeys(b)).length === 0, "raw keys");
    await b.screenshot({ path: path.join(shots, `stalled-receive-${transport}-${lang}-end.png`) });
  });
}

// The transfer list of a page (`prefix` "cl" or "st3"): its row's wait
// line (said in `key` for `who`), said after the stop only, gone within
// `gone` ms of the go-on, and the row ended well (`done(page)`).
async function transferRow(page, { prefix, key, who, control, shots, name, done, gone = GONE_WITHIN_MS }) {
  const list = "#" + prefix + "-transfer-list";
  await record(page, list + " .st3-transfer[data-active=\"true\"] p");
  await page.waitForSelector(list + ' .st3-transfer[data-active="true"]', LONG);
  // Longer than the wait takes to be said: a transfer whose parts or ranges
  // come slowly never says it. Meanwhile its row moves with its bytes.
  const shownAt = Date.now();
  const samples = [];
  while (Date.now() - shownAt < 6500) {
    const r = await page.evaluate((p) => {
      const t = (p === "cl" ? CLOUD : STORAGES).table.rows.find((x) => x.active);
      return t ? [t.done, t.bytesPerSec, document.querySelector('.st3-transfer[data-active="true"] p.muted')?.textContent || ""] : null;
    }, prefix);
    if (r) samples.push([Date.now() - shownAt, ...r]);
    await page.waitForTimeout(200);
  }
  const limit = (40 * 1e6) / 8;
  const back = samples.filter((e, i) => i > 0 && e[1] < samples[i - 1][1]);
  check(back.length === 0, "the row counted back: " + JSON.stringify(back));
  const firstBytes = samples.find((e) => e[1] > 0);
  check(firstBytes && firstBytes[0] <= 2500, "the row's first bytes came " + (firstBytes ? firstBytes[0] : "never") +
    " ms after it showed: " + JSON.stringify(samples.slice(0, 12)));
  const firstRate = samples.find((e) => e[2] > 0);
  check(firstRate && firstRate[0] <= 4000, "the row's first rate came " + (firstRate ? firstRate[0] : "never") +
    " ms after it showed: " + JSON.stringify(samples.slice(0, 20)));
  const wrong = samples.filter((e) => e[2] > 0 && (e[2] > limit * 1.3 || e[2] < limit * 0.3));
  check(wrong.length === 0, "rates of " + JSON.stringify(wrong) + " at a limit of 40 Mbit/s");
  check(samples.some((e) => e[1] > 10e6), "six seconds at 40 Mbit/s moved " + JSON.stringify(samples[samples.length - 1]));
  check(await page.$(list + ' .st3-transfer[data-active="true"]'), "the transfer ended before the stop");
  step("moving");
  const stoppedAt = await told(control, "stopped");
  const isWait = await waitLine(page, key, { who });
  await page.waitForFunction((sel) => !!document.querySelector(sel), list + " .transfer-wait", { timeout: SAID_WITHIN_MS + 5000 });
  await saidOnlyAfter(page, stoppedAt, isWait, "the row");
  const shown = await page.textContent(list + " .transfer-wait");
  check(isWait(shown), "the row reads " + JSON.stringify(shown));
  check(!(await page.$(list + ' .st3-transfer[data-active="true"] p.muted')), "the row still shows a rate");
  await page.screenshot({ path: path.join(shots, `stalled-${name}.png`) });
  step("waits seen");
  const continuedAt = await told(control, "continued");
  await waitGone(page, list + " .st3-transfer p", isWait, continuedAt, "the row", gone);
  await done(page);
  check((await rawKeys(page)).length === 0, "raw keys");
  await page.screenshot({ path: path.join(shots, `stalled-${name}-end.png`) });
}

async function cloud([entry, lang, control, shots, picksFile, upFile, hub]) {
  await run(async (browser, problems) => {
    const page = await openEntry(browser, problems, entry);
    await page.selectOption("#lang-top", lang);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    await page.evaluate(() => { location.hash = "cloud"; });
    await page.waitForSelector("#cl-main:not([hidden])", LONG);
    fs.writeFileSync(picksFile, upFile + "\n");
    await page.click("#cl-upload-files");
    const base = path.basename(upFile);
    await transferRow(page, {
      prefix: "cl", key: "status.stalled_for", who: hub, control, shots, name: "cloud-" + lang,
      done: (p) => p.waitForSelector('#cl-objects tr[data-name="' + base + '"]', LONG),
    });
  });
}

async function storage([entry, lang, control, shots, picksFile, saveDir, object, goneMs]) {
  await run(async (browser, problems) => {
    const page = await openEntry(browser, problems, entry);
    await page.selectOption("#lang-top", lang);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    await page.evaluate(() => { location.hash = "storages"; });
    await page.click(".st3-row .st3-connect", LONG);
    await page.waitForSelector('#st3-objects tr[data-name="' + object + '"]', LONG);
    fs.writeFileSync(picksFile, saveDir + "\n");
    await page.click("#st3-save-to-choose");
    await page.waitForFunction(() => document.getElementById("st3-save-to").value !== "", null, LONG);
    await page.click('#st3-objects tr[data-name="' + object + '"] .st3-download');
    await transferRow(page, {
      prefix: "st3", key: "status.stalled_for", who: "Emu", control, shots, name: "storage-" + lang,
      done: (p) => p.waitForSelector('#st3-transfer-list .st3-transfer[data-active="false"]', LONG),
      gone: goneMs ? Number(goneMs) : GONE_WITHIN_MS,
    });
  });
}

// The storage page in `lang`, connected, saving into `saveDir`, the
// download of `object` asked for.
async function storageDownload(browser, problems, { entry, lang, picksFile, saveDir, object, parallel }) {
  const page = await openEntry(browser, problems, entry);
  await page.selectOption("#lang-top", lang);
  await page.waitForFunction((l) => document.documentElement.lang === l, lang);
  await page.evaluate(() => { location.hash = "storages"; });
  await page.click(".st3-row .st3-connect", LONG);
  await page.waitForSelector('#st3-objects tr[data-name="' + object + '"]', LONG);
  fs.writeFileSync(picksFile, saveDir + "\n");
  await page.click("#st3-save-to-choose");
  await page.waitForFunction(() => document.getElementById("st3-save-to").value !== "", null, LONG);
  if (parallel) await page.evaluate((n) => { document.getElementById("st3-parallel").value = String(n); }, parallel);
  await page.click('#st3-objects tr[data-name="' + object + '"] .st3-download');
  return page;
}

// The files of `dir` (not below it), but for those a download writes under
// a temporary name unless `all`: name → [inode, mtime, size].
function wholeFiles(dir, all = false) {
  const out = {};
  for (const n of fs.readdirSync(dir)) {
    const st = fs.lstatSync(path.join(dir, n));
    if (st.isFile() && (all || !n.includes(".zorva-part-"))) out[n] = [st.ino, st.mtimeMs, st.size];
  }
  return out;
}

async function retry([entry, lang, control, shots, picksFile, saveDir, object, kind]) {
  const RANGE = 16 * 1048576;
  const folder = kind === "folder";
  const inFolder = path.join(saveDir, object);
  const mine = folder ? wholeFiles(inFolder, true) : {};
  await run(async (browser, problems) => {
    const page = await storageDownload(browser, problems, { entry, lang, picksFile, saveDir, object, parallel: 2 });
    const row = '#st3-transfer-list .st3-transfer';
    await page.waitForSelector(row + '[data-active="true"]', LONG);
    // More than two ranges' bytes shown, two at most under way: a range at
    // least is whole. Of the folder's files of 24 MiB, two at a time: more
    // than two files' bytes, so that one at least is saved.
    const moved = folder ? 2 * 24 * 1048576 + 4e6 : 2 * RANGE + 2e6;
    await page.waitForFunction((n) => (STORAGES.table.rows.find((t) => t.active)?.done || 0) > n, moved, LONG);
    step("moving");
    await told(control, "stopped");
    await page.waitForSelector(row + '[data-active="false"] .transfer-retry', { timeout: 90000 });
    const failed = await page.evaluate(() => {
      const t = STORAGES.table.rows[0];
      const li = document.querySelector('#st3-transfer-list .st3-transfer[data-active="false"]');
      return { row: t, line: li.querySelector(".file-name").textContent, button: li.querySelector(".transfer-retry").textContent,
        prefix: I18N.t("web.s3_download_failed", { error: "\u0001" }).split("\u0001")[0], retry: I18N.t("common.retry") };
    });
    check(failed.row.error && failed.row.retry === true, "the failed row: " + JSON.stringify(failed.row));
    check(failed.line.startsWith(failed.prefix) && failed.line.length > failed.prefix.length, "the failed row reads " +
      JSON.stringify(failed.line));
    check(failed.button === failed.retry, "its button reads " + JSON.stringify(failed.button));
    let saved = {};
    if (folder) {
      saved = wholeFiles(inFolder);
      for (const n of Object.keys(mine)) delete saved[n];
      check(Object.keys(saved).length > 0, "no file of the folder saved at the failure: " +
        JSON.stringify(fs.readdirSync(inFolder)));
    } else {
      check(fs.readdirSync(saveDir).some((n) => n.startsWith("." + object + ".zorva-part-")),
        "no partial beside the destination: " + JSON.stringify(fs.readdirSync(saveDir)));
    }
    const savedBytes = Object.values(saved).reduce((n, f) => n + f[2], 0);
    check((await rawKeys(page)).length === 0, "raw keys");
    await page.screenshot({ path: path.join(shots, `retry-failed-${lang}${folder ? "-folder" : ""}.png`) });
    step("failed seen");
    await told(control, "continued");
    await page.click(row + ' .transfer-retry');
    await page.waitForSelector(row + '[data-active="true"]', LONG);
    // Every count the retried row shows, until it ends.
    const counts = [];
    for (;;) {
      const t = await page.evaluate(() => STORAGES.table.rows[0]);
      if (!t.active) break;
      counts.push(t.done);
      await page.waitForTimeout(100);
    }
    const from = folder ? savedBytes : RANGE;
    check(counts.length > 0 && counts[0] >= from, "the retried row started from " + counts[0] + ", not from the " +
      from + " bytes or more that the earlier try kept");
    check(counts.every((n, i) => i === 0 || n >= counts[i - 1]), "the retried row counted back: " + JSON.stringify(counts));
    const ended = await page.evaluate((key) => {
      const li = document.querySelector('#st3-transfer-list .st3-transfer[data-active="false"]');
      return { row: STORAGES.table.rows[0], line: li.querySelector(".file-name").textContent,
        want: I18N.t(key, { n: "\u0003", name: "\u0001", dir: "\u0002" }) };
    }, folder ? "s3.saved_folder" : "s3.saved");
    check(!ended.row.error && ended.row.doneMsg, "the retry ended " + JSON.stringify(ended.row));
    const [before, rest] = ended.want.replace(/\u0003[^\u0001]*/, "").split("\u0001");
    check(ended.line.includes(object) && ended.line.includes(rest.split("\u0002")[0]) &&
      (folder || ended.line.startsWith(before + object)), "the row reads " + JSON.stringify(ended.line));
    if (folder) {
      const now = wholeFiles(inFolder, true);
      for (const [n, f] of Object.entries(saved))
        check(now[n] && now[n][0] === f[0] && now[n][1] === f[1], n + ", saved before the failure, was written again");
      for (const [n, f] of Object.entries(mine))
        check(now[n] && now[n][0] === f[0] && now[n][1] === f[1], "the user's " + n + " changed");
    }
    check(!(await page.$(row + " .transfer-retry")), "a saved row offers Retry");
    const left = fs.readdirSync(folder ? inFolder : saveDir).filter((n) => n.includes(".zorva-part-") && !mine[n]);
    check(left.length === 0, "a partial stayed: " + JSON.stringify(left));
    check((await rawKeys(page)).length === 0, "raw keys");
    await page.screenshot({ path: path.join(shots, `retry-saved-${lang}${folder ? "-folder" : ""}.png`) });
  });
}

if (mode === "receive") await receive(rest);
else if (mode === "cloud") await cloud(rest);
else if (mode === "storage") await storage(rest);
else if (mode === "retry") await retry(rest);
else throw new Error("unknown mode " + mode);
