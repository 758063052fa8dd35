// What the Contacts page says when the hub refuses in its own words:
// "words" — the hub has no tag directory and answers 503 with its reason,
// which the page shows instead of a text of its own; "path" — the hub's
// address lacks its /ws path, so the inbox cannot connect, and the page says
// what the hub answered and that the path may be missing; "nosuch" — a
// contact request to a tag the hub's directory has none of (its answer 404)
// says so in the page's language, never in the tag client's English (the
// request made in each language of the table, the refusal shown following
// the page's picker), and nothing says that the request was sent.
// Usage: node refusals.mjs words|path <entry URL> <expected text> <screenshot folder>
//        node refusals.mjs nosuch <entry URL> <screenshot folder> <language>=<expected text>...
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { check, expectReply, openEntry, run } from "./common.mjs";

const [mode, entry, ...rest] = process.argv.slice(2);
const [want, shots] = mode === "nosuch" ? [null, rest[0]] : rest;
// "nosuch": the languages in order, each with the refusal's text.
const expected = mode === "nosuch" ? rest.slice(1).map((a) => [a.slice(0, a.indexOf("=")), a.slice(a.indexOf("=") + 1)]) : [];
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
    await page.waitForSelector("#contact-add-input", { state: "visible", ...LONG });
    expectReply(page, 404, "/api/tag/contacts/request");
    // Every toast the page shows from now on, as it shows it.
    await page.evaluate(() => {
      window.toastsSeen = [];
      new MutationObserver((changes) => {
        for (const c of changes) for (const n of c.addedNodes) window.toastsSeen.push(n.textContent);
      }).observe(document.getElementById("toasts"), { childList: true });
    });
    let asked = false;
    for (const [lang, text] of expected) {
      await page.selectOption("#lang-top", lang);
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);
      // The refusal shown follows the page's language.
      if (asked) {
        await errorLine(page, text);
        await page.click("#page-error-dismiss");
      }
      await page.fill("#contact-add-input", "nobody_9");
      await page.click("#contact-add");
      asked = true;
      try {
        await errorLine(page, text);
        await page.waitForTimeout(1000);
      } finally {
        await page.screenshot({ path: path.join(shots, "refusal-nosuch-" + lang + ".png"), fullPage: true });
      }
      // The request went nowhere: nothing says it was sent, and the tag
      // stays in the field to correct.
      const toasts = await page.evaluate(() => window.toastsSeen);
      check(toasts.length === 0, lang + ": beside the refusal the page said " + JSON.stringify(toasts));
      check(await page.inputValue("#contact-add-input") === "nobody_9", lang + ": the field was emptied");
    }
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
