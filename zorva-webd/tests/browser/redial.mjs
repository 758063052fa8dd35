// A receive whose link is lost mid-file and dialled again, between two
// daemons (a 3 MiB file, a small one and a 40 MiB one, the host's upload held
// to 80 Mbit/s, both pages on one transport): the test cuts the link after
// the line "step: downloading" and writes "restored" into the control file
// once it is back; the flow says "step: listed again" when the new link has
// sent the file list. The rows of the files saved before the cut still say
// what they said (their average, never "avg 0 B/s") after the new link sent
// the list again and at the end; every saved average and every rate the
// host's page showed stay within the limit (none reads a burst or the bytes
// the receiver held already as moved), and the rates the receiving page
// shows on the new link are what arrives (none counts the time the link was
// gone).
// Usage: node redial.mjs <entry URL A> <entry URL B> <transport> <control file> <screenshot folder>
// Prints "ok" or the first failure, and exits 0 or 1.
import fs from "node:fs";
import path from "node:path";
import { check, hostAndJoin, openEntry, run } from "./common.mjs";

const [entryA, entryB, transport, control, shots] = process.argv.slice(2);
const LONG = { timeout: 120000 };
const LIMIT_MBIT = 80;
const LIMIT = (LIMIT_MBIT * 1e6) / 8;  // bytes per second
// What a rate may read over the limit: headers, the tick's timing.
const SLACK = 1.25;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const savedRows = (page) => page.$$eval('#recv-files .file-row[data-state="saved"]', (els) =>
  Object.fromEntries(els.map((e) => [e.querySelector(".file-name").textContent, e.textContent])));

await run(async (browser, problems) => {
  const a = await openEntry(browser, problems, entryA);
  const b = await openEntry(browser, problems, entryB);
  await a.evaluate(() => { location.hash = "settings"; });
  await a.fill("#set-bandwidth", String(LIMIT_MBIT));
  await a.press("#set-bandwidth", "Tab");
  await a.waitForFunction((m) => fetch("/api/settings").then((r) => r.json()).then((s) => s.bandwidth_mbps === m), LIMIT_MBIT);
  for (const page of [a, b]) {
    await page.evaluate(() => { location.hash = "settings"; });
    await page.selectOption("#set-transport", transport);
    await page.waitForFunction((t) => fetch("/api/settings").then((r) => r.json()).then((s) => s.transport === t), transport);
  }
  // Each file list the receiving page hears: one per link; and the rates
  // it shows while it downloads, with the time and the list they followed.
  await b.evaluate(() => {
    window.lists = 0;
    window.rates = [];
    EVENTS.on((ev) => {
      if (ev.kind !== "Progress") return;
      if (ev.state === "catalog") window.lists += 1;
      if (ev.state === "downloading" && Number.isFinite(ev.bytesPerSec) && ev.bytesPerSec > 0)
        window.rates.push([window.lists, ev.bytesPerSec]);
    });
  });

  await hostAndJoin(a, b);
  await b.waitForFunction(() => document.querySelectorAll("#recv-files .file-row").length === 3, null, LONG);
  const route = await b.evaluate(() => RECEIVE.lastEvent.path);
  check(route === transport || (transport === "quic" && route === "ice"), "the receive runs on " + route);
  console.log("step: asking");
  await b.click("#recv-download-all");

  // The host's rates as its page shows them, all along.
  const rates = [];
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      const r = await a.evaluate(() => SEND.lastEvent && SEND.lastEvent.state === "hosting" ? SEND.lastEvent.bytesPerSec : null)
        .catch(() => null);
      if (typeof r === "number") rates.push(r);
      await sleep(200);
    }
  })();

  let before;
  try {
    await b.waitForFunction(() => {
      const big = RECEIVE.files.find((f) => f.name === "big.bin");
      return big && big.state === "downloading" && RECEIVE.lastEvent.transferBytes >= 8 * 1048576;
    }, null, LONG);
    before = await savedRows(b);
    check(Object.keys(before).length === 2, "rows saved before the cut: " + JSON.stringify(before));
    await b.screenshot({ path: path.join(shots, `redial-before-${transport}.png`) });
    console.log("step: downloading");
    for (let i = 0; i < 1200 && !(fs.existsSync(control) && fs.readFileSync(control, "utf8") === "restored"); i += 1)
      await sleep(50);

    // The new link sends the list again; the rows keep what they said.
    await b.waitForFunction(() => window.lists >= 2, null, LONG);
    console.log("step: listed again");
    const again = await savedRows(b);
    for (const [name, text] of Object.entries(before))
      check(again[name] === text, name + " after the new list: " + JSON.stringify(again[name]) + ", was " + JSON.stringify(text));

    await b.waitForFunction(() => document.querySelectorAll('#recv-files .file-row[data-state="saved"]').length === 3, null, LONG);
  } finally {
    sampling = false;
    await sampler;
  }
  const after = await savedRows(b);
  for (const [name, text] of Object.entries(before))
    check(after[name] === text, name + " at the end: " + JSON.stringify(after[name]) + ", was " + JSON.stringify(text));
  await b.screenshot({ path: path.join(shots, `redial-after-${transport}.png`) });

  // The averages: of the bytes that came, within the limit; the first
  // file's is measurable (3 MiB take a good part of a second).
  const averages = await b.evaluate(() => Object.fromEntries(RECEIVE.files.map((f) => [f.name, f.savedRate])));
  check(averages["a.bin"] > LIMIT / 4, "the first file's average: " + averages["a.bin"]);
  for (const [name, rate] of Object.entries(averages))
    check(rate <= LIMIT * SLACK, name + "'s average " + rate + " B/s at a limit of " + LIMIT);
  // The receiving page's rates on the new link: what arrives, never a
  // figure over the time the link was gone.
  const received = await b.evaluate(() => window.rates.filter(([list]) => list >= 2).map(([, r]) => r));
  check(received.length > 0, "the receiving page showed no rate on the new link");
  const off = received.filter((r) => r < LIMIT * 0.3 || r > LIMIT * SLACK);
  check(off.length === 0, "the receiving page read " + JSON.stringify(off.map((r) => Math.round((r * 8) / 1e5) / 10)) +
    " Mbps on the new link at a limit of " + LIMIT_MBIT);
  const highest = Math.max(0, ...rates);
  check(rates.length > 0, "the host's page showed no rate");
  check(highest <= LIMIT * SLACK, "the host's page read " + Math.round((highest * 8) / 1e6) + " Mbps at a limit of " +
    LIMIT_MBIT + ": " + JSON.stringify(rates.map((r) => Math.round((r * 8) / 1e6))));
  console.log("host rates (Mbps): " + JSON.stringify(rates.map((r) => Math.round((r * 8) / 1e6))));
});
