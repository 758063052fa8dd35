// What the Contacts page says when the hub refuses in its own words:
// "words" — the hub has no tag directory and answers 503 with its reason,
// which the page shows instead of a text of its own; "path" — the hub's
// address lacks its /ws path, so the inbox cannot connect, and the page says
// what the hub answered and that the path may be missing; "nosuch" — a
// contact request to a tag the hub's directory has none of (its answer 404)
// says so in the page's language (German, then Russian once the page's
// picker switches), never in the tag client's English.
// Usage: node refusals.mjs words|path <entry URL> <expected text> <screenshot folder>
//        node refusals.mjs nosuch <entry URL> <German text> <screenshot folder> <Russian text>
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { check, expectReply, openEntry, run } from "./common.mjs";

const [mode, entry, want, shots, wantRu] = process.argv.slice(2, 7);
const LONG = { timeout: 90000 };

// The page's error line once it reads `text`.
async function errorLine(page, text) {
  await page.waitForFunction((t) => {
    const el = document.getElementById("page-error-text");
    return el && el.offsetParent !== null && el.textContent === t;
  }, text, LONG);
}

await run(async (browser, problems) => {
  const page = await openEntry(browser, problems, entry);
  await page.evaluate(() => { location.hash = "contacts"; });
  if (mode === "nosuch") {
    await page.selectOption("#lang-top", "de");
    await page.waitForFunction(() => document.documentElement.lang === "de");
    await page.waitForSelector("#contact-add-input", { state: "visible", ...LONG });
    expectReply(page, 404, "/api/tag/contacts/request");
    await page.fill("#contact-add-input", "nobody_9");
    await page.click("#contact-add");
    try {
      await errorLine(page, want);
    } finally {
      await page.screenshot({ path: path.join(shots, "refusal-nosuch-de.png"), fullPage: true });
    }
    await page.selectOption("#lang-top", "ru");
    await page.waitForFunction(() => document.documentElement.lang === "ru");
    await errorLine(page, wantRu);
    await page.screenshot({ path: path.join(shots, "refusal-nosuch-ru.png"), fullPage: true });
    return;
  }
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
