// The Send page's rates and times left against real `zorva recv`s (the
// test starts them with each code this flow prints as "code: <code>"):
// a receiver that stalls (the test stops its process after "step: moving")
// leaves the host's rate dying away, and its time left reads "—" instead of
// a clock of garbage; a one-to-many send's rows read "—" until a rate is
// known (never "0 Mbps" while their share rises), and "done", in the page's
// language, once their receiver took every file.
// Usage: node rates.mjs <entry URL> <screenshot folder>
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { check, openEntry, run } from "./common.mjs";

const [entry, shots] = process.argv.slice(2);
const LONG = { timeout: 120000 };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Hosts the picked folder under a new code, which the test hands to its
// receivers; the code.
async function host(page) {
  await page.evaluate(() => { location.hash = "send"; });
  if (!(await page.$("#send-basket .basket-item"))) {
    await page.click("#send-add-folder");
    await page.waitForSelector("#send-basket .basket-item");
  }
  const before = await page.inputValue("#send-code");
  await page.click("#send-regen");
  await page.waitForFunction((old) => document.getElementById("send-code").value !== old, before);
  const code = await page.inputValue("#send-code");
  await page.click("#send-start");
  await page.waitForSelector("#send-stop:not([hidden])");
  console.log("code: " + code);
  return code;
}

await run(async (browser, problems) => {
  const page = await openEntry(browser, problems, entry);
  // The host's speed limit keeps the sends going for a while.
  await page.evaluate(() => { location.hash = "settings"; });
  await page.fill("#set-bandwidth", "40");
  await page.press("#set-bandwidth", "Tab");
  await page.waitForFunction(() => fetch("/api/settings").then((r) => r.json()).then((s) => s.bandwidth_mbps === 40));

  // One receiver, stopped in the middle of the send.
  await host(page);
  await page.waitForFunction(() => {
    const line = document.querySelector("#send-status .rate-line");
    return line && /ETA \d+:\d\d/.test(line.textContent);
  }, null, LONG);
  console.log("step: moving");
  const seen = [];
  let stalled = false;
  for (let i = 0; i < 300 && !stalled; i += 1) {
    const line = await page.evaluate(() => document.querySelector("#send-status .rate-line")?.textContent || "");
    if (line) seen.push(line);
    const eta = /ETA (\S+)/.exec(line);
    check(!line || (eta && /^(—|\d+:\d\d(:\d\d)?)$/.test(eta[1])), "a time left of garbage: " + line);
    stalled = !!eta && eta[1] === "—";
    if (!stalled) await sleep(200);
  }
  check(stalled, "the stalled send never said \"—\": " + seen.slice(-5).join(" | "));
  await page.screenshot({ path: path.join(shots, "rates-stalled.png") });
  console.log("step: stalled seen");
  await page.click("#send-stop");
  await page.waitForSelector("#send-start:not([hidden])");

  // Two receivers of a one-to-many send.
  await page.evaluate(() => { location.hash = "settings"; });
  await page.click("#set-fanout");
  await page.waitForFunction(() => fetch("/api/settings").then((r) => r.json()).then((s) => s.allow_fanout === true));
  await host(page);
  const done = await page.evaluate(() => I18N.t("status.receiver_done"));
  const rowsNow = () => page.$$eval("#send-status ul.files li.file-row",
    (rows) => rows.map((r) => [...r.children].map((c) => c.textContent)));
  let dashed = false;
  let rated = false;
  let finished = false;
  const log = [];
  for (let i = 0; i < 900 && !finished; i += 1) {
    const rows = await rowsNow();
    log.push(JSON.stringify(rows));
    for (const cells of rows) {
      const [share, rate] = cells.slice(2);
      check(rate === done || rate === "—" || (/^\d+(\.\d)? [MG]bps$/.test(rate) && !/^0(\.0)? Mbps$/.test(rate)),
        "a receiver's row reads " + JSON.stringify(cells));
      if (rate === "—" && share !== "100%") dashed = true;
      if (rate.endsWith("bps")) rated = true;
    }
    finished = rows.length === 2 && rows.every((cells) => cells[3] === done);
    if (!finished) await sleep(300);
  }
  check(finished, "the rows never both said done: " + log.slice(-3).join(" | "));
  check(dashed, "no row read \"—\" before its first rate");
  check(rated, "no row showed a rate");
  await page.screenshot({ path: path.join(shots, "rates-fanout-done.png") });
  // "done" in the page's language.
  await page.selectOption("#lang-top", "ru");
  const ru = await page.evaluate(() => fetch("/locales/ru.json").then((r) => r.json()));
  await page.waitForFunction((want) => {
    const rows = [...document.querySelectorAll("#send-status ul.files li.file-row")];
    return rows.length === 2 && rows.every((r) => r.children[3].textContent === want);
  }, ru["status.receiver_done"], LONG);
  await page.screenshot({ path: path.join(shots, "rates-fanout-done-ru.png") });
  await page.selectOption("#lang-top", "en");
  await page.click("#send-stop");
  await page.waitForSelector("#send-start:not([hidden])");
});
