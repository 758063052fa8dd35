// The receiving page while its host goes away or changes a file, mid-file
// (a 40 MB file and two small ones, the host's upload held to 80 Mbit/s):
// - "stop": the host's page stops sharing; it says it stopped at once, and
//   the receiving page ends within seconds and says in its headline that the
//   host stopped sharing, with the files that came, the others not received
//   because the host ended it, in each language it is switched to (over the
//   transport both pages are set to when one is named, whose link ends with
//   its reason);
// - "quit": the host's daemon quits (the test ends its process after the line
//   "step: downloading" and then writes "quit" into the control file); the
//   receiving page ends within seconds as above;
// - "changed": the big file is overwritten at the host; the receiving page
//   says that the host closed the link because a file changed there (never
//   that the link was lost, nor that it came back), goes on by itself and
//   receives every file, the changed one as it is now, and names it in its
//   language; the host's notice says what the receiver gets.
// Every headline the receiving page draws is kept from the start.
// Usage: node host_ends.mjs stop|quit|changed <entry URL A> <entry URL B> <file sizes as JSON: shown name -> bytes>
//        <screenshot folder> [<transport> (stop) | <control file> (quit) | <path of the big file at the host> (changed)]
// Prints "ok" or the first failure, and exits 0 or 1.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { check, expectReply, openEntry, rawKeys, receiveMidFile, receiveSummaryInLanguages, run } from "./common.mjs";

const [mode, entryA, entryB, sizesText, shots, extra] = process.argv.slice(2);
const sizes = JSON.parse(sizesText);
const names = Object.keys(sizes);
const LONG = { timeout: 120000 };
// How long the receiving page may take to say that its host went: its link
// ends saying why.
const ENDS_WITHIN_MS = 5000;

// The receive has ended (Connect shows again) within the bound; the time taken.
async function endsWithinBound(b, since) {
  await b.waitForSelector("#recv-connect:not([hidden])", { timeout: ENDS_WITHIN_MS });
  const took = Date.now() - since;
  check(took < ENDS_WITHIN_MS, "the receive ended after " + took + " ms");
  return took;
}

// Keeps every headline the receiving page draws, from now on.
async function keepHeadlines(b) {
  await b.evaluate(() => {
    window.headlines = [];
    const box = document.getElementById("recv-status");
    new MutationObserver(() => {
      const line = box.querySelector("p.status");
      const text = line ? line.textContent : "";
      if (text && window.headlines[window.headlines.length - 1] !== text) window.headlines.push(text);
    }).observe(box, { childList: true, subtree: true, characterData: true });
  });
}

// No headline said that the link was lost or came back.
async function noLostLink(b) {
  const said = await b.evaluate(() => window.headlines.filter((t) =>
    ["reconnect.lost", "reconnect.back", "reconnect.silent", "reconnect.host_gone", "reconnect.host_error"]
      .some((k) => t === I18N.t(k))));
  check(said.length === 0, "the page said the link was lost: " + JSON.stringify(said));
}

// What the receiving page says of a receive its host ended part way.
async function stoppedByHost(b, langs, shot) {
  await noLostLink(b);
  await receiveSummaryInLanguages(b, "client.receive_host_stopped", sizes, langs, (lang) => path.join(shots, `${shot}-${lang}.png`));
  const rows = await b.$$eval("#recv-files .file-row", (els) => els.map((e) => [e.dataset.state,
    (e.querySelector(".error-text") || {}).title || ""]));
  const why = await b.evaluate(() => I18N.t("client.host_ended"));
  check(rows.some(([state]) => state === "notReceived"), "no row says it was not received: " + JSON.stringify(rows));
  check(rows.every(([state, title]) => state === "saved" || (state === "notReceived" && title === why)),
    "rows after the host went: " + JSON.stringify(rows));
  check(!(await b.$("#recv-status .bar")), "the card still shows a progress bar");
  check(await b.$eval("#recv-download-all", (e) => e.disabled), "the ended session's Download all still takes a click");
  await b.screenshot({ path: path.join(shots, `${shot}.png`) });
}

await run(async (browser, problems) => {
  const a = await openEntry(browser, problems, entryA);
  const b = await openEntry(browser, problems, entryB);
  await keepHeadlines(b);
  await receiveMidFile(a, b, { mbps: 80, transport: mode === "stop" ? extra : undefined, rows: names.length });

  if (mode === "stop") {
    if (extra === "https") {
      const route = await b.evaluate(() => RECEIVE.lastEvent.path);
      check(route === "https" || route === "https-relay", "the receive runs on " + route);
    }
    // A poll of the host's files that crosses the stop is answered 404.
    expectReply(a, 404, "/api/host/files");
    const since = Date.now();
    await a.click("#send-stop");
    // The host's page says so at once.
    await a.waitForFunction(() => !document.getElementById("send-start").hidden &&
      document.querySelector("#send-status p.status").textContent === I18N.t("web.status_stopped"), null, { timeout: 1000 });
    check(!(await a.$("#send-status .bar")), "the host's card still shows a progress bar");
    await a.screenshot({ path: path.join(shots, "host-stopped.png") });
    await endsWithinBound(b, since);
    await stoppedByHost(b, ["uk"], "host-stopped-receiver" + (extra ? "-" + extra : ""));
  } else if (mode === "quit") {
    // The host's page goes first: its daemon is about to.
    await a.close();
    console.log("step: downloading");
    for (let i = 0; i < 600 && !(fs.existsSync(extra) && fs.readFileSync(extra, "utf8") === "quit"); i += 1)
      await new Promise((r) => setTimeout(r, 50));
    await endsWithinBound(b, Date.now());
    await stoppedByHost(b, ["de"], "host-quit-receiver");
  } else if (mode === "changed") {
    // New bytes, the same size: only its root hash tells the two apart.
    fs.writeFileSync(extra, crypto.randomBytes(fs.statSync(extra).size));
    // Nobody clicks: every file comes.
    await b.waitForFunction((n) => document.querySelectorAll('#recv-files .file-row[data-state="saved"]').length === n,
      names.length, LONG);
    await b.waitForFunction(() => document.querySelector("#recv-status .status").textContent === I18N.t("web.saved"));
    // The host's reason, and no lost link between.
    await noLostLink(b);
    const said = await b.evaluate(() => window.headlines.includes(I18N.t("reconnect.host_changed")));
    check(said, "the page never said that the host closed the link: " + JSON.stringify(await b.evaluate(() => window.headlines)));
    const changed = names.find((n) => n.endsWith("big.bin"));
    for (const lang of ["en", "uk"]) {
      await b.selectOption("#lang-top", lang);
      await b.waitForFunction((l) => document.documentElement.lang === l, lang);
      const lines = await b.$$eval("#recv-status .source-change", (els) => els.map((e) => e.textContent));
      const want = await b.evaluate((name) => I18N.t("client.source_changed", { name }), changed);
      check(lines.length === 1 && lines[0] === want, lang + ": the changed file is named as " + JSON.stringify(lines));
      const marks = await b.$$eval("#recv-files .file-row", (els) => els.filter((e) => e.textContent.includes(
        I18N.t("client.changed_at_host"))).map((e) => e.querySelector(".file-name").textContent));
      check(JSON.stringify(marks) === JSON.stringify([changed]), lang + ": rows marked changed " + JSON.stringify(marks));
      check((await rawKeys(b)).length === 0, lang + ": raw keys");
      await b.screenshot({ path: path.join(shots, `host-changed-receiver-${lang}.png`) });
    }
    await b.selectOption("#lang-top", "en");
    // The host says what the receiver gets.
    const notices = await a.$$eval("#send-status .notices li", (els) => els.map((e) => e.textContent));
    check(notices.includes(changed + " changed while it was sent (its content changed): sending it stopped; the receiver gets it as it is now if it asks for it again"),
      "the host's notices: " + JSON.stringify(notices));
    await a.screenshot({ path: path.join(shots, "host-changed-sender.png") });
  } else {
    throw new Error("unknown mode " + mode);
  }
});
