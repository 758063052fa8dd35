// The receiving page leaves a transfer in the middle: once Disconnect is
// answered the card says the session ended and no row still shows a
// download in progress or queued (the session's last progress events, which
// may still arrive, are not shown as a running download).
// Usage: node leave.mjs <entry URL A> <entry URL B> <screenshot folder>
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { check, hostAndJoin, openEntry, run } from "./common.mjs";

const [entryA, entryB, shots] = process.argv.slice(2);
const LONG = { timeout: 120000 };

await run(async (browser, problems) => {
  const a = await openEntry(browser, problems, entryA);
  const b = await openEntry(browser, problems, entryB);
  // The host's speed limit keeps the transfer going while B leaves it.
  await a.evaluate(() => { location.hash = "settings"; });
  await a.fill("#set-bandwidth", "16");
  await a.press("#set-bandwidth", "Tab");
  await a.waitForFunction(() => fetch("/api/settings").then((r) => r.json()).then((s) => s.bandwidth_mbps === 16));

  await hostAndJoin(a, b);
  await b.waitForFunction(() => document.querySelectorAll("#recv-files .file-row").length === 2, null, LONG);
  await b.click("#recv-download-all");
  await b.waitForSelector('#recv-files .file-row[data-state="downloading"]', LONG);
  await b.waitForSelector("#recv-status .bar", LONG);

  await b.click("#recv-disconnect");
  await b.waitForSelector("#recv-connect:not([hidden])");
  await b.waitForFunction(() =>
    document.querySelector("#recv-status .status").textContent === I18N.t("web.status_disconnected"));
  check(!(await b.$("#recv-status .bar")), "the card still shows a progress bar");
  const states = await b.$$eval("#recv-files .file-row", (rows) => rows.map((r) => r.dataset.state));
  check(states.every((s) => s === "idle" || s === "saved"), "rows after leaving: " + states.join(", "));
  check(await b.$$eval("#recv-files .file-row button:not([disabled])", (els) => els.length) === 0,
    "a row of the ended session still takes a click");
  await b.screenshot({ path: path.join(shots, "leave-disconnected.png") });
});
