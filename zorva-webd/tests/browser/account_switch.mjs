// What the next account's pages show of the last one: nothing.
// Usage: node account_switch.mjs <entry URL> <screenshot folder> <texts as JSON array>
//   Opens the Cloud and the Storages pages of the signed-in account, once
//   each page has read its transfer table, and fails when a transfer row, a
//   "Cancel all" button or one of the texts (the last account's file names
//   and folders) shows anywhere on the page.
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { check, openEntry, run } from "./common.mjs";

const [entry, shots, textsJson] = process.argv.slice(2, 5);
const texts = JSON.parse(textsJson);

async function visit(page, hash, main, progress, rows, cancelAll) {
  const polled = page.waitForResponse((r) => new URL(r.url()).pathname === progress && r.status() === 200);
  await page.evaluate((h) => { location.hash = h; }, hash);
  await page.waitForSelector(main + ":not([hidden])");
  await polled;
  // The table's answer is drawn in the same task that read it; one frame more.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  await page.screenshot({ path: path.join(shots, "account-switch-" + hash + ".png"), fullPage: true });
  check(await page.isHidden(rows), hash + ": the transfer rows show");
  check(await page.isHidden(cancelAll), hash + ": Cancel all shows");
  const shown = await page.evaluate(() => document.body.innerText);
  for (const t of texts) check(!shown.includes(t), hash + " shows " + JSON.stringify(t));
}

run(async (browser, problems) => {
  const page = await openEntry(browser, problems, entry);
  await visit(page, "cloud", "#cl-main", "/api/cloud/progress", "#cl-transfers", "#cl-cancel-all");
  await visit(page, "storages", "#page-storages", "/api/s3/progress", "#st3-transfers", "#st3-cancel-all");
});
