// Both public pages in each of their nine languages: the browser's preferred
// language picks the catalogue (its region ignored, an unknown one falling
// back to English), and every fixed text of the page shows that catalogue's
// text. Usage: node languages.mjs <config.json> with `base`, `portal` (a live
// portal's token) and `shots`.
import fs from "node:fs";
import path from "node:path";
import { check, run } from "../../../tests/services/browser.mjs";

const cfg = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const CODES = ["en", "de", "es", "fr", "it", "pl", "ru", "sv", "uk"];

// Every [data-t] text (and placeholder) against the catalogue of `code`.
async function shows(page, code) {
  const bad = await page.evaluate((c) => {
    const all = JSON.parse(document.getElementById("zorva-texts").textContent);
    const cat = all[c], out = [];
    if (document.documentElement.lang !== c) out.push("lang " + document.documentElement.lang);
    if (Object.keys(cat).length !== Object.keys(all.en).length) out.push("key count");
    document.querySelectorAll("[data-t]").forEach((e) => {
      const k = e.dataset.t;
      const want = cat[k];
      if (typeof want !== "string") out.push("missing " + k);
      else if (e.textContent !== want && !(k === "foot" && e.textContent === cat.uses_zorva.replace("{name}", "Acme")))
        out.push(k + ": " + e.textContent);
    });
    document.querySelectorAll("[data-ph]").forEach((e) => {
      if (e.placeholder !== cat[e.dataset.ph]) out.push("placeholder " + e.dataset.ph);
    });
    return out;
  }, code);
  check(bad.length === 0, code + ": " + bad.join(", "));
}

await run(async ({ open }) => {
  const locales = CODES.map((c) => [c === "de" ? "de-AT" : c, c]).concat([["pt-BR", "en"]]);
  for (const [locale, code] of locales) {
    const page = await open(locale);
    await page.goto(cfg.base + "/storage/s/" + "0".repeat(32));
    await page.waitForSelector("#status-pane.err");
    await shows(page, code);
    await page.goto(cfg.base + "/storage/p/" + cfg.portal);
    await page.waitForSelector("#s-form:not([hidden])");
    await shows(page, code);
    if (code === "uk") await page.screenshot({ path: path.join(cfg.shots, "portal-uk.png") });
    await page.close();
  }
});
