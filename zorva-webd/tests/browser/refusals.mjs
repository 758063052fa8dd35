// What the Contacts page says when the hub refuses in its own words:
// "words" — the hub has no tag directory and answers 503 with its reason,
// which the page shows instead of a text of its own; "path" — the hub's
// address lacks its /ws path, so the inbox cannot connect, and the page says
// what the hub answered and that the path may be missing.
// Usage: node refusals.mjs words|path <entry URL> <expected text> <screenshot folder>
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { check, openEntry, run } from "./common.mjs";

const [mode, entry, want, shots] = process.argv.slice(2, 6);
const LONG = { timeout: 90000 };

await run(async (browser, problems) => {
  const page = await openEntry(browser, problems, entry);
  await page.evaluate(() => { location.hash = "contacts"; });
  const selector = mode === "words" ? "#contacts-gate-text" : "#tag-inbox-offline";
  try {
    await page.waitForFunction(([sel, text]) => {
      const el = document.querySelector(sel);
      return el && el.offsetParent !== null && el.textContent === text;
    }, [selector, want], LONG);
  } finally {
    await page.screenshot({ path: path.join(shots, "refusal-" + mode + ".png"), fullPage: true });
  }
  if (mode === "words") {
    check(await page.isHidden("#tag-claim-box"), "the claim box shows beside the refusal");
    // The words stay the server's in another language.
    await page.evaluate(() => I18N.use("de"));
    await page.waitForTimeout(500);
    check(await page.textContent(selector) === want, "the refusal changed with the language");
  }
});
