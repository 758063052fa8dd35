// The Send page while its receiver, a real `zorva recv` the test starts with
// the code this flow prints as "code: <code>", is stopped in the middle of
// the file (Ctrl-C or SIGTERM, once this flow printed "step: moving"): the
// page, in the language of the case, says that the receiver stopped and
// that it waits for it to come back, as a wait (never as an error), and
// keeps saying so, never "Connecting…", through the room's waits until the
// test writes the control file (on Activity too, with no "Connecting…"
// anywhere and no security code of the receiver that went); then the receiver comes back with the same code and the page
// serves it again, its rate and time left shown within a second or two of
// the new link's first bytes.
// Usage: node receiver_stops.mjs <entry URL> <lang> <transport> <control file> <screenshot folder>
// Prints "code: <code>", "step: moving", "step: stopped seen", then
// "step: served again" and "ok", or the first failure, and exits 0 or 1.
import fs from "node:fs";
import path from "node:path";
import { check, hostFolder, openEntry, rawKeys, run } from "./common.mjs";

const [entry, lang, transport, control, shots] = process.argv.slice(2);
const LONG = { timeout: 120000 };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

await run(async (browser, problems) => {
  const page = await openEntry(browser, problems, entry);
  await page.selectOption("#lang-top", lang);
  await page.waitForFunction((l) => document.documentElement.lang === l, lang);
  await page.evaluate(() => { location.hash = "settings"; });
  await page.fill("#set-bandwidth", "40");
  await page.press("#set-bandwidth", "Tab");
  await page.waitForFunction(() => fetch("/api/settings").then((r) => r.json()).then((s) => s.bandwidth_mbps === 40));
  await page.selectOption("#set-transport", transport);
  await page.waitForFunction((t) => fetch("/api/settings").then((r) => r.json()).then((s) => s.transport === t), transport);

  const code = await hostFolder(page);
  console.log("code: " + code);

  const [stopped, connecting, serving] = await page.evaluate(() =>
    ["status.receiver_stopped", "status.connecting", "web.serving_download"].map((k) => I18N.t(k)));
  check(stopped !== "status.receiver_stopped", "the catalogue has no text for the stopped receiver");
  const line = () => page.evaluate(() => {
    const p = document.querySelector("#send-status p.status");
    return p ? { text: p.textContent, cls: p.className } : { text: "", cls: "" };
  });
  await page.waitForFunction((s) => {
    const p = document.querySelector("#send-status p.status");
    const rate = document.querySelector("#send-status .rate-line");
    return p && p.textContent === s && rate && /\d+:\d\d/.test(rate.textContent);
  }, serving, LONG);
  console.log("step: moving");

  await page.waitForFunction((s) => {
    const p = document.querySelector("#send-status p.status");
    return p && p.textContent === s;
  }, stopped, LONG);
  console.log("step: stopped seen");
  const first = await line();
  check(first.cls.includes("warn-text") && !first.cls.includes("error-text"), "the line's look: " + first.cls);
  check((await rawKeys(page)).length === 0, "raw keys");
  await page.screenshot({ path: path.join(shots, "receiver-stopped-" + lang + "-" + transport + ".png") });

  // Activity says the same of the hosting, and nothing on the page says
  // that it connects.
  await page.evaluate(() => { location.hash = "activity"; });
  try {
    await page.waitForFunction(([s, c]) => {
      const item = document.querySelector("#activity-list .activity-item p.status");
      // (No security code of the receiver that went either.)
      return item && item.textContent === s && !document.body.innerText.includes(c) &&
        !document.querySelector("#activity-list .sas-line");
    }, [stopped, connecting], { timeout: 10000 });
  } catch (e) {
    throw new Error("Activity says " + JSON.stringify(await page.textContent("#activity-list")));
  }
  await page.screenshot({ path: path.join(shots, "receiver-stopped-activity-" + lang + "-" + transport + ".png") });
  await page.evaluate(() => { location.hash = "send"; });

  // While the host waits (the room's own waits run out meanwhile), the
  // page keeps saying so.
  const seen = new Set();
  while (!fs.existsSync(control)) {
    const now = await line();
    seen.add(JSON.stringify(now));
    await sleep(200);
  }
  check(seen.size === 1 && seen.has(JSON.stringify(first)), "while it waited the page said " + [...seen].join(", "));
  check(![...seen].some((s) => s.includes(connecting)), "the page said " + connecting);

  // The receiver comes back with the same code: it is served again, and
  // once its bytes move the page shows their rate and the time left within
  // a second or two, as a receiving page does, never "—" for seconds.
  await page.waitForFunction((s) => {
    const p = document.querySelector("#send-status p.status");
    return p && p.textContent !== s;
  }, stopped, LONG);
  const again = await line();
  check([serving, await page.evaluate(() => I18N.t("web.status_hosting"))].includes(again.text),
    "when the receiver came back the page said " + again.text);
  const look = () => page.evaluate(() => ({
    bytes: SEND.lastEvent ? SEND.lastEvent.transferBytes || 0 : 0,
    rate: document.querySelector("#send-status .rate-line")?.textContent || "",
  }));
  const samples = [];
  // (The new link's count starts at 0: its first bytes are a chunk.)
  let movedAt = 0, ratedAt = 0;
  for (const until = Date.now() + 60000; !ratedAt && Date.now() < until; await sleep(100)) {
    const now = await look();
    samples.push(Date.now() + " " + now.bytes + " " + now.rate);
    if (!movedAt && now.bytes > 0) movedAt = Date.now();
    if (movedAt && now.rate && !now.rate.startsWith("—") && !/\s—\s/.test(now.rate)) ratedAt = Date.now();
  }
  check(ratedAt > 0, "the rate never showed: " + samples.slice(-5).join(" | "));
  console.log("rate shown " + (ratedAt - movedAt) + " ms after the bytes moved again");
  check(ratedAt - movedAt < 2500, "the rate showed " + (ratedAt - movedAt) + " ms after the bytes moved again: " +
    samples.filter((x) => !x.includes(" 0 ")).slice(0, 40).join(" | "));
  console.log("step: served again");
});
