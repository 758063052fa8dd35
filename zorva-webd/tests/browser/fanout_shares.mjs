// A one-to-many send to three real `zorva recv`s under a 40 Mbit/s limit
// (the test starts them with the code this flow prints as "code: <code>"):
// the receivers share the limit side by side. From the moment all three
// rows move until the first is done, no row's share stands still for longer
// than a few chunks' time while another row's share rises; then all three
// say "done".
// Usage: node fanout_shares.mjs <entry URL> <screenshot folder>
// Prints "code: <code>", "step: moving", "longest stand-still: <s> s" and
// "ok", or the first failure, and exits 0 or 1.
import path from "node:path";
import { check, hostFolder, openEntry, run } from "./common.mjs";

const [entry, shots] = process.argv.slice(2);
const LONG = { timeout: 120000 };
// A 4 MiB chunk takes 2.5 s at a third of 40 Mbit/s: a receiver served in
// turns stood still for 10 s and more.
const STILL_MS = 8000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

await run(async (browser, problems) => {
  const page = await openEntry(browser, problems, entry);
  await page.evaluate(() => { location.hash = "settings"; });
  await page.fill("#set-bandwidth", "40");
  await page.press("#set-bandwidth", "Tab");
  await page.waitForFunction(() => fetch("/api/settings").then((r) => r.json()).then((s) => s.bandwidth_mbps === 40));
  await page.click("#set-fanout");
  await page.waitForFunction(() => fetch("/api/settings").then((r) => r.json()).then((s) => s.allow_fanout === true));
  console.log("code: " + (await hostFolder(page)));

  // The rows' cells: tag, code, share, rate or state.
  const rows = () => page.$$eval("#send-status ul.files li.file-row",
    (list) => list.map((r) => [...r.children].map((c) => c.textContent)));
  await page.waitForFunction(() => {
    const list = [...document.querySelectorAll("#send-status ul.files li.file-row")];
    return list.length === 3 && list.every((r) => r.children[2].textContent !== "0%");
  }, null, LONG);
  console.log("step: moving");
  const done = await page.evaluate(() => I18N.t("status.receiver_done"));

  // Each row's share and when it last changed, by its place in the list.
  const seen = [];
  const log = [];
  let longest = 0;
  let anyDone = false;
  for (let i = 0; i < 2400 && !anyDone; i += 1) {
    const now = Date.now();
    const list = await rows();
    log.push(JSON.stringify(list.map((cells) => cells.slice(2))));
    check(list.length === 3, "the rows were " + log.slice(-3).join(" | "));
    anyDone = list.some((cells) => cells[3] === done || cells[2] === "100%");
    if (anyDone) break;
    const moved = [];
    list.forEach((cells, k) => {
      if (!seen[k]) seen[k] = { share: cells[2], at: now };
      else if (seen[k].share !== cells[2]) moved.push(k);
    });
    // A row that moved now ends the stand-still of each row that did not.
    if (moved.length > 0)
      seen.forEach((s, k) => {
        if (!moved.includes(k)) longest = Math.max(longest, now - s.at);
      });
    for (const k of moved) seen[k] = { share: list[k][2], at: now };
    await sleep(250);
  }
  check(anyDone, "no row was done: " + log.slice(-3).join(" | "));
  console.log("longest stand-still: " + (longest / 1000).toFixed(1) + " s");
  check(longest <= STILL_MS, "a row stood still for " + (longest / 1000).toFixed(1) +
    " s while another moved: " + log.slice(-40).join(" | "));
  await page.waitForFunction((want) => {
    const list = [...document.querySelectorAll("#send-status ul.files li.file-row")];
    return list.length === 3 && list.every((r) => r.children[3].textContent === want);
  }, done, LONG);
  await page.screenshot({ path: path.join(shots, "fanout-shares-done.png") });
  await page.click("#send-stop");
  await page.waitForSelector("#send-start:not([hidden])");
});
