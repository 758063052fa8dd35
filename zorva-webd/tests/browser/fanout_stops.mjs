// A one-to-many send to three real `zorva recv`s (the test starts them with
// the code this flow prints as "code: <code>") under a limit of `mbps`
// Mbit/s, one of which the test stops with Ctrl-C ("stop") or kills
// ("kill") once this flow printed "step: moving": its row says that it
// stopped, or that it is disconnected once its link is found gone, with the
// share it had reached and no rate, and the status line no longer counts it
// as connected; in each language of the table, for as long as the host
// runs, while the other two go on to "done" (and, once they have left, the
// line counts nobody connected).
// Usage: node fanout_stops.mjs <entry URL> <screenshot folder> <stop|kill> <mbps> <language>...
// Prints "code: <code>", "step: moving", "step: stopped seen" and "ok", or
// the first failure, and exits 0 or 1.
import path from "node:path";
import { check, hostFolder, openEntry, rawKeys, run } from "./common.mjs";

const [entry, shots, how, mbps, ...langs] = process.argv.slice(2);
const LONG = { timeout: 120000 };
const STOPPED_KEY = how === "kill" ? "status.disconnected_msg" : "status.receiver_row_stopped";

await run(async (browser, problems) => {
  const page = await openEntry(browser, problems, entry);
  await page.evaluate(() => { location.hash = "settings"; });
  await page.fill("#set-bandwidth", mbps);
  await page.press("#set-bandwidth", "Tab");
  await page.waitForFunction((m) => fetch("/api/settings").then((r) => r.json()).then((s) => s.bandwidth_mbps === m),
    Number(mbps));
  await page.click("#set-fanout");
  await page.waitForFunction(() => fetch("/api/settings").then((r) => r.json()).then((s) => s.allow_fanout === true));
  console.log("code: " + (await hostFolder(page)));

  // The rows' cells: tag, code, share, rate or state.
  const rows = () => page.$$eval("#send-status ul.files li.file-row",
    (list) => list.map((r) => [...r.children].map((c) => ({ text: c.textContent, cls: c.className }))));
  await page.waitForFunction(() => {
    const list = [...document.querySelectorAll("#send-status ul.files li.file-row")];
    return list.length === 3 && list.every((r) => r.children[2].textContent !== "0%");
  }, null, LONG);
  console.log("step: moving");

  // In the page's language now: one row says it stopped (or that it is
  // disconnected), the others move or are done, and `n` receivers are
  // connected.
  const stoppedShown = (lang, n) => page.waitForFunction(([l, key, n]) => {
    const list = [...document.querySelectorAll("#send-status ul.files li.file-row")];
    const stopped = I18N.t(key);
    const said = list.filter((r) => r.children[3].textContent === stopped);
    const line = document.querySelector("#send-status p.status");
    const want = n > 0 ? I18N.t("web.receivers_connected", { n }) : I18N.t("web.waiting_receivers");
    return document.documentElement.lang === l && stopped !== key && list.length === 3 &&
      said.length === 1 && said[0].children[3].classList.contains("warn-text") &&
      said[0].children[2].textContent !== "0%" && line && line.textContent === want;
  }, [lang, STOPPED_KEY, n], LONG);
  try {
    await stoppedShown("en", 2);
  } catch (e) {
    throw new Error("the rows read " + JSON.stringify(await rows()) + ", the line " +
      JSON.stringify(await page.textContent("#send-status p.status")));
  }
  console.log("step: stopped seen");
  await page.screenshot({ path: path.join(shots, "fanout-stopped-en.png") });
  const shownAt = Date.now();
  for (const lang of langs) {
    await page.selectOption("#lang-top", lang);
    await stoppedShown(lang, 2);
    check((await rawKeys(page)).length === 0, lang + ": raw keys");
    await page.screenshot({ path: path.join(shots, "fanout-stopped-" + lang + ".png") });
  }

  // The other two take every file and leave; the stopped row still says
  // it stopped, and nobody is connected.
  await page.waitForFunction((key) => {
    const list = [...document.querySelectorAll("#send-status ul.files li.file-row")];
    const cells = list.map((r) => r.children[3].textContent);
    return cells.filter((t) => t === I18N.t("status.receiver_done")).length === 2 &&
      cells.filter((t) => t === I18N.t(key)).length === 1;
  }, STOPPED_KEY, LONG);
  await page.waitForTimeout(Math.max(0, 3000 - (Date.now() - shownAt)));
  await stoppedShown(langs.length ? langs[langs.length - 1] : "en", 0);
  await page.screenshot({ path: path.join(shots, "fanout-stopped-done.png") });
  await page.selectOption("#lang-top", "en");
  await page.click("#send-stop");
  await page.waitForSelector("#send-start:not([hidden])");
});
