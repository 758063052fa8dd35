// The receiving page while a hosted file goes (removed, moved away, a folder
// put in its place) or changes at the host, at one moment of the caller's
// table: once the list is shown (before "Download all"), early in the first
// file, or late in it. The host is a daemon's page (its upload held to
// 40 Mbit/s; its Stop ends the receive once the rest came) or `zorva send`
// (which ends by itself). The receiving page, in the language of the case,
// names the file as the caller spells it, keeps its row in its place as not
// received and why, receives the rest, and its end says how many of how many files came;
// it never says that the transfer is complete when a file is missing, nor
// "saved" in its headline while a file did not come, nor that the link was
// lost or came back (the host closed it on purpose, saying why). A changed
// file comes again as it is now, and the host's notice of it does not stand
// under the heading of the items that were not transferred.
// The caller compares the trees and looks for partial files afterwards.
// Usage: node gone_at_host.mjs <case as JSON>: host (the host page's entry
//   URL, or "" for `zorva send`), code (joined when there is no host page),
//   receiver (entry URL), sizes (shown name -> bytes), lang, target (the
//   gone file's shown name), path (its path at the host), action (rm, mv,
//   folder or change), movedTo (for mv), moment (listed, early or late),
//   late (bytes received that make a moment late), named (the line that
//   names the file), complete (the complete line's text before its count),
//   notice (the host's notice of the changed file, or ""), timed (whether
//   the change meets the file while it is sent), endKey (the catalogue key
//   of the ended receive's line), shots.
// A file changed while it is being sent (timed) is named within 5 s of the
// change, and from 1.5 s after it (the host's look at the file and the
// link's end) until it is named its row never shows it downloading.
// Prints "named: <line>" and "summary: <line>", then "ok" or the first
// failure, and exits 0 or 1.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { check, expectReply, hostAndJoin, joinCode, openEntry, rawKeys, receiveSummaryShown, run } from "./common.mjs";

const c = JSON.parse(process.argv[2]);
const names = Object.keys(c.sizes);
const gone = c.action !== "change";
const LONG = { timeout: 120000 };

// When the file changed at the host (0 before).
let actedAt = 0;

// What happens to the file at the host.
function act() {
  actedAt = Date.now();
  if (c.action === "rm") fs.rmSync(c.path);
  else if (c.action === "mv") fs.renameSync(c.path, c.movedTo);
  else if (c.action === "folder") {
    fs.rmSync(c.path);
    fs.mkdirSync(c.path);
  } else if (c.action === "change") {
    // New bytes, the same size: only its root hash tells the two apart.
    fs.writeFileSync(c.path, crypto.randomBytes(fs.statSync(c.path).size));
  } else {
    throw new Error("unknown action " + c.action);
  }
  console.log("step: " + c.action + " done");
}

// Whether the bytes the receive moved reach `at`.
function received(b, at) {
  return b.waitForFunction((at) => {
    const ev = RECEIVE.lastEvent;
    return ev && ev.state === "downloading" && ev.transferBytes >= at;
  }, at, LONG);
}

await run(async (browser, problems) => {
  const b = await openEntry(browser, problems, c.receiver);
  await b.selectOption("#lang-top", c.lang);
  await b.waitForFunction((l) => document.documentElement.lang === l, c.lang);
  // Every status the page draws, for the complete line it must never show.
  await b.evaluate((complete) => {
    window.completeSeen = [];
    window.headlines = [];
    const box = document.getElementById("recv-status");
    new MutationObserver(() => {
      if (box.textContent.includes(complete)) window.completeSeen.push(box.textContent);
      const line = box.querySelector("p.status");
      const text = line ? line.textContent : "";
      if (text && window.headlines[window.headlines.length - 1] !== text) window.headlines.push(text);
    }).observe(box, { childList: true, subtree: true, characterData: true });
  }, c.complete);

  let a = null;
  if (c.host) {
    a = await openEntry(browser, problems, c.host);
    await a.evaluate(() => { location.hash = "settings"; });
    await a.fill("#set-bandwidth", "40");
    await a.press("#set-bandwidth", "Tab");
    await a.waitForFunction(() => fetch("/api/settings").then((r) => r.json()).then((s) => s.bandwidth_mbps === 40));
    await hostAndJoin(a, b);
  } else {
    await joinCode(b, c.code);
  }
  await b.waitForFunction((n) => document.querySelectorAll("#recv-files .file-row").length === n, names.length, LONG);
  if (c.moment === "listed") act();
  await b.click("#recv-download-all");
  if (c.moment === "early") {
    await received(b, 1);
    act();
  } else if (c.moment === "late") {
    await received(b, c.late);
    act();
  }

  // Named at once: the row is watched from the change on.
  if (c.timed) {
    const frozen = [];
    let namedAt = 0;
    while (!namedAt && Date.now() - actedAt < 30000) {
      const seen = await b.evaluate(({ target, named }) => ({
        state: [...document.querySelectorAll("#recv-files .file-row")]
          .filter((e) => e.querySelector(".file-name").textContent === target).map((e) => e.dataset.state)[0] || "",
        named: [...document.querySelectorAll("#recv-status .source-change")].some((e) => e.textContent === named),
      }), { target: c.target, named: c.named });
      const at = Date.now() - actedAt;
      if (seen.named) namedAt = at;
      else if (seen.state === "downloading" && at > 1500) frozen.push(at);
      else await new Promise((r) => setTimeout(r, 100));
    }
    console.log("named after: " + namedAt + " ms");
    check(namedAt > 0 && namedAt <= 5000, "the file is named " + (namedAt || ">30000") + " ms after the change");
    check(frozen.length === 0, "the row shows the file downloading " + JSON.stringify(frozen) + " ms after the change");
  }

  // The file is named in the page's language, and the rest arrives.
  try {
    await b.waitForFunction((named) => [...document.querySelectorAll("#recv-status .source-change")]
      .some((e) => e.textContent === named), c.named, LONG);
  } catch (e) {
    throw new Error("the file is not named: " + JSON.stringify(await b.textContent("#recv-status")));
  }
  const coming = gone ? names.length - 1 : names.length;
  await b.waitForFunction((n) => document.querySelectorAll('#recv-files .file-row[data-state="saved"]').length === n,
    coming, LONG);
  await b.screenshot({ path: path.join(c.shots, "named.png") });
  const row = async () => b.$$eval("#recv-files .file-row", (els, target) => els
    .filter((e) => e.querySelector(".file-name").textContent === target)
    .map((e) => [e.dataset.state, (e.querySelector(".error-text") || {}).title || "",
      (e.querySelector(".error-text") || {}).textContent || ""]), c.target);
  const notReceived = await b.evaluate(() => I18N.t("client.not_received"));
  const checkRow = async (when) => {
    const rows = await row();
    if (gone)
      check(JSON.stringify(rows) === JSON.stringify([["notReceived", c.named, notReceived]]),
        when + ": the gone file's row " + JSON.stringify(rows));
    else check(rows.length === 1 && rows[0][0] === "saved", when + ": the changed file's row " + JSON.stringify(rows));
    // Every row keeps its place, the gone file's too.
    const order = await b.$$eval("#recv-files .file-row .file-name", (els) => els.map((e) => e.textContent));
    check(JSON.stringify(order) === JSON.stringify(names), when + ": the rows' order " + JSON.stringify(order));
  };
  await checkRow("joined");

  if (a && c.notice) {
    // The host says what the receiver gets, apart from the items left out.
    await a.waitForFunction((notice) => [...document.querySelectorAll("#send-status .notices li")]
      .some((e) => e.textContent === notice), c.notice, LONG);
    const lists = await a.$$eval("#send-status ul.notices", (els) => els.map((ul) => ({
      underHeading: !!(ul.previousElementSibling && ul.previousElementSibling.classList.contains("notices-head")),
      items: [...ul.querySelectorAll("li")].map((li) => li.textContent),
    })));
    const holding = lists.filter((l) => l.items.includes(c.notice));
    check(holding.length === 1 && !holding[0].underHeading,
      "the changed file's notice stands under the heading of the items left out: " + JSON.stringify(lists));
    await a.screenshot({ path: path.join(c.shots, "host-notice.png") });
  }

  // While the host still hosts: the headline never said "saved" with the
  // gone file missing, nor that the link was lost or came back.
  const headlines = await b.evaluate(() => window.headlines);
  const wrong = await b.evaluate((gone) => window.headlines.filter((t) =>
    (gone && t === I18N.t("web.saved")) || ["reconnect.lost", "reconnect.back", "reconnect.silent"].some((k) => t === I18N.t(k))), gone);
  check(wrong.length === 0, "the headlines said " + JSON.stringify(wrong) + " of " + JSON.stringify(headlines));
  console.log("headlines: " + JSON.stringify(headlines));

  // The end: the host's page stops sharing, or `zorva send` ends by itself.
  if (a) {
    expectReply(a, 404, "/api/host/files");
    await a.click("#send-stop");
  }
  await b.waitForSelector("#recv-connect:not([hidden])", LONG);
  const summary = await receiveSummaryShown(b, c.endKey, c.sizes);
  const named = await b.$$eval("#recv-status .source-change", (els) => els.map((e) => e.textContent));
  check(JSON.stringify(named) === JSON.stringify([c.named]), "the ended receive names " + JSON.stringify(named));
  await checkRow("ended");
  check((await rawKeys(b)).length === 0, "raw keys");
  const seen = await b.evaluate(() => window.completeSeen);
  if (gone) check(seen.length === 0, "the page said the transfer is complete: " + JSON.stringify(seen[0]));
  await b.screenshot({ path: path.join(c.shots, "ended.png") });
  console.log("named: " + named[0]);
  console.log("summary: " + summary);
});
