// A join into a picked folder that a file has taken the place of, after it
// was chosen: the receiving page says that the folder is no folder any
// more, names it and asks for another one, in English, German and Russian,
// and not the bare "Transfer failed: <folder>".
// Usage: node not_a_folder.mjs <entry URL A> <entry URL B> <screenshot folder>
// Prints "ok" or the first failure, and exits 0 or 1.
import fs from "node:fs";
import path from "node:path";
import { check, hostFolder, openEntry, rawKeys, run } from "./common.mjs";

const [entryA, entryB, shots] = process.argv.slice(2);
const LONG = { timeout: 120000 };

await run(async (browser, problems) => {
  const a = await openEntry(browser, problems, entryA);
  const b = await openEntry(browser, problems, entryB);
  const code = await hostFolder(a);
  await b.evaluate(() => { location.hash = "receive"; });
  await b.fill("#recv-code", code);
  await b.click("#recv-choose");
  await b.waitForFunction(() => document.getElementById("recv-folder").value.endsWith("/dest"));
  const folder = await b.inputValue("#recv-folder");
  // The chosen folder becomes a file before the join.
  fs.rmSync(folder, { recursive: true });
  fs.writeFileSync(folder, "a file now");
  await b.click("#recv-connect");
  await b.waitForSelector("#recv-status .status.error-text", LONG);
  for (const lang of ["en", "de", "ru"]) {
    await b.selectOption("#lang-top", lang);
    await b.waitForFunction((l) => document.documentElement.lang === l, lang);
    const want = await b.evaluate((f) => I18N.t("web.err_dest_not_folder", { folder: f }), folder);
    check(want.includes(folder) && want !== "web.err_dest_not_folder", lang + ": the catalogue's text " + want);
    await b.waitForFunction((w) => {
      const line = document.querySelector("#recv-status .status.error-text");
      return line && line.textContent === w;
    }, want, LONG).catch(async () => {
      check(false, lang + ": the line reads " + await b.textContent("#recv-status .status.error-text") + ", not " + want);
    });
    check((await rawKeys(b)).length === 0, lang + ": raw keys");
    await b.screenshot({ path: path.join(shots, `join-not-a-folder-${lang}.png`) });
  }
  check(fs.readFileSync(folder, "utf8") === "a file now", "the file in the folder's place was left as it was");
});
