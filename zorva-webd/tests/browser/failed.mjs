// A receive that fails part way: the destination holds a file where one of
// the folders of the offered list must go. Once the daemon gives up, the
// receiving page says the receive failed and why, with the files and bytes
// that did arrive, in each language it is switched to; the list stays, the
// file that could not be saved says so with the error.
// Usage: node failed.mjs <entry URL A> <entry URL B> <file sizes as JSON: shown name -> bytes> <screenshot folder>
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { check, hostAndJoin, openEntry, receiveSummaryInLanguages, run } from "./common.mjs";

const [entryA, entryB, sizesText, shots] = process.argv.slice(2);
const sizes = JSON.parse(sizesText);
const LONG = { timeout: 120000 };

await run(async (browser, problems) => {
  const a = await openEntry(browser, problems, entryA);
  const b = await openEntry(browser, problems, entryB);
  await hostAndJoin(a, b);
  await b.waitForFunction((n) => document.querySelectorAll("#recv-files .file-row").length === n,
    Object.keys(sizes).length, LONG);
  await b.click("#recv-download-all");
  await b.waitForSelector("#recv-connect:not([hidden])", LONG);
  await receiveSummaryInLanguages(b, "client.receive_failed", sizes, ["fr", "uk"],
    (lang) => path.join(shots, `receive-failed-${lang}.png`));
  // The failure's own line, in the page's words around the engine's.
  const [line, error] = await b.evaluate(() => [document.querySelector("#recv-status .status.error-text").textContent,
    RECEIVE.ended.ev.error]);
  check(error && line === await b.evaluate((e) => I18N.t("web.err_transfer_failed", { error: e }), error), "failure line " + line);
  const rows = await b.$$eval("#recv-files .file-row", (els) => els.map((e) => [e.querySelector(".file-name").textContent,
    e.dataset.state, (e.querySelector(".error-text") || {}).title || ""]));
  const blocked = rows.find(([name]) => name === "src/inner/small.bin");
  check(blocked && blocked[1] === "notReceived" && blocked[2] === error, "the blocked file's row: " + JSON.stringify(rows));
  check(rows.every(([, state]) => state === "saved" || state === "notReceived" || state === "idle"), "rows: " + JSON.stringify(rows));
  await b.screenshot({ path: path.join(shots, "receive-failed.png") });
});
