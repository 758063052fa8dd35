// The receiving page while its host, `zorva send` under the code the test
// gives, ends the receive in a way the page says in its own words, in each
// language of the table:
// - "unreadable": the host's disk refuses a chunk of its file, and the host
//   refuses the transfer: the page's line says so by the refusal's kind in
//   the page's language, the host's own words after them;
// - "restarted": the host's program is killed mid-file and started again
//   with the same code (the test does both once this flow printed "step:
//   downloading"): the page dials again, finds another program, takes
//   nothing from it and ends, saying so in its language with what to do,
//   never in the engine's English (no hash of a certificate, no
//   "fingerprint").
// Usage: node host_words.mjs unreadable|restarted <entry URL> <code> <screenshot folder> <language>=<expected line>...
// Prints "step: downloading" (restarted) and "ok", or the first failure,
// and exits 0 or 1.
import path from "node:path";
import { check, joinCode, openEntry, rawKeys, run } from "./common.mjs";

const [mode, entry, code, shots, ...rest] = process.argv.slice(2);
const expected = rest.map((a) => [a.slice(0, a.indexOf("=")), a.slice(a.indexOf("=") + 1)]);
const LONG = { timeout: 150000 };

await run(async (browser, problems) => {
  const page = await openEntry(browser, problems, entry);
  await joinCode(page, code);
  await page.waitForFunction(() => document.querySelectorAll("#recv-files .file-row").length > 0, null, LONG);
  await page.click("#recv-download-all");
  if (mode === "restarted") {
    await page.waitForSelector('#recv-files .file-row[data-state="downloading"]', LONG);
    await page.waitForSelector("#recv-status .bar", LONG);
    console.log("step: downloading");
  }
  for (const [lang, text] of expected) {
    await page.selectOption("#lang-top", lang);
    try {
      await page.waitForFunction(([l, t]) => {
        const line = document.querySelector("#recv-status p.status");
        return document.documentElement.lang === l && line && line.textContent === t;
      }, [lang, text], LONG);
    } catch (e) {
      throw new Error(lang + ": the line reads " + JSON.stringify(await page.textContent("#recv-status p.status")) +
        ", not " + JSON.stringify(text));
    }
    check((await page.getAttribute("#recv-status p.status", "class")).includes("error-text"), lang + ": not said as a failure");
    check((await rawKeys(page)).length === 0, lang + ": raw keys");
    if (mode === "restarted") {
      const shown = await page.evaluate(() => document.body.innerText);
      check(!/fingerprint|[0-9a-f]{64}/.test(shown), lang + ": the engine's English is shown: " + shown);
    }
    await page.screenshot({ path: path.join(shots, "host-words-" + mode + "-" + lang + ".png") });
  }
});
