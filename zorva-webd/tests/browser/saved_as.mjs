// The receiving page, in the language of the case, while files arrive
// beside the user's own at their names or side names (`zorva send` hosts
// them, its upload held so that the large one takes seconds): the row of a
// file that arrives under a numbered name says that name while it comes,
// and so does the status's current-file line; once saved, its row says the
// name it was saved under (why, on hover), and the status names it with
// why; a file saved under its own name says nothing of the kind.
// The caller compares the trees afterwards.
// Usage: node saved_as.mjs <case as JSON>: receiver (entry URL), code,
//   lang, rows (the number of rows), slow (the row path of the file that
//   takes seconds), arrives (the line its row and the current-file line
//   show while it comes), saved (row path -> the line its row shows once
//   saved, "" for none), notices (the lines under the status, in any order),
//   shot (a screenshot path).
// Prints "row: <path>: <text>" for each saved row and "notice: <line>" for
// each line under the status, then "ok" or the first failure; exits 0 or 1.
import { check, joinCode, openEntry, rawKeys, run } from "./common.mjs";

const c = JSON.parse(process.argv[2]);
const LONG = { timeout: 120000 };

await run(async (browser, problems) => {
  const b = await openEntry(browser, problems, c.receiver);
  await b.selectOption("#lang-top", c.lang);
  await b.waitForFunction((l) => document.documentElement.lang === l, c.lang);
  await joinCode(b, c.code);
  await b.waitForFunction((n) => document.querySelectorAll("#recv-files .file-row").length === n, c.rows, LONG);
  await b.click("#recv-download-all");

  // While the slow file comes: its row and the current-file line say the
  // name it arrives as.
  await b.waitForFunction(({ slow, arrives }) => {
    const row = [...document.querySelectorAll("#recv-files .file-row")]
      .find((r) => r.querySelector(".file-name").textContent === slow);
    const current = document.querySelector("#recv-status .current-file");
    return row && row.dataset.state === "downloading" && row.querySelector(".saved-as")?.textContent === arrives &&
      current && current.querySelector(".file-name").textContent === slow &&
      current.querySelector(".saved-as")?.textContent === arrives;
  }, { slow: c.slow, arrives: c.arrives }, LONG);

  await b.waitForFunction((n) => document.querySelectorAll('#recv-files .file-row[data-state="saved"]').length === n,
    c.rows, LONG);
  const rows = await b.$$eval("#recv-files .file-row", (els) => els.map((e) => ({
    path: e.querySelector(".file-name").textContent,
    savedAs: e.querySelector(".saved-as")?.textContent || "",
    title: e.querySelector(".saved-as")?.getAttribute("title") || "",
  })));
  for (const r of rows) {
    console.log("row: " + r.path + ": " + r.savedAs + (r.title ? " [" + r.title + "]" : ""));
    check(r.path in c.saved, "a row not asked about: " + r.path);
    check(r.savedAs === c.saved[r.path], r.path + " says \"" + r.savedAs + "\", not \"" + c.saved[r.path] + "\"");
  }
  const notices = await b.$$eval("#recv-status .saved-as-notice", (els) => els.map((e) => e.textContent));
  for (const n of notices) console.log("notice: " + n);
  check(JSON.stringify([...notices].sort()) === JSON.stringify([...c.notices].sort()),
    "the lines under the status: " + JSON.stringify(notices));
  check((await rawKeys(b)).length === 0, "raw keys: " + (await rawKeys(b)).join(", "));
  await b.screenshot({ path: c.shot });
});
