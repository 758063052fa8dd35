// Receiving from page to page into a folder that already holds files of the
// same names: the receiver keeps them and saves the new ones under numbered
// names, and the receiving page still marks every row saved and shows the
// end, so nothing invites a second download. The caller compares the trees.
// Usage: node namesakes.mjs <entry URL A> <entry URL B> <file count> <screenshot folder>
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { check, hostAndJoin, openEntry, run } from "./common.mjs";

const [entryA, entryB, countText, shots] = process.argv.slice(2);
const fileCount = Number(countText);
const LONG = { timeout: 120000 };

await run(async (browser, problems) => {
  const a = await openEntry(browser, problems, entryA);
  const b = await openEntry(browser, problems, entryB);

  await hostAndJoin(a, b);
  await b.waitForFunction((n) => document.querySelectorAll("#recv-files .file-row").length === n, fileCount, LONG);
  await b.click("#recv-download-all");

  await b.waitForFunction((n) => document.querySelectorAll('#recv-files .file-row[data-state="saved"]').length === n,
    fileCount, LONG);
  await b.waitForFunction(() => document.querySelector("#recv-status .status").textContent === I18N.t("web.saved"));
  await b.screenshot({ path: path.join(shots, "namesakes-saved.png") });
  check(await b.$$eval("#recv-files .file-row", (rows) => rows.every((r) => !r.querySelector("button"))),
    "a saved row still offers a download");
});
