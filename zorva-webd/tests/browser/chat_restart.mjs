// Bob's page keeps his chat with Ann open while his daemon restarts (with a
// fixed access token, so the page stays signed in): what Ann wrote meanwhile
// reaches his daemon before the page's event socket is open again, and still
// appears in the open chat, once, after what was there before.
// Usage: node chat_restart.mjs <Bob's entry URL> <control file> <screenshot folder>
// The test restarts the daemon after the line "step: chat open" and then
// writes "restarted" into the control file.
// Prints "ok" or the first failure, and exits 0 or 1.
import fs from "node:fs";
import path from "node:path";
import { check, openEntry, run } from "./common.mjs";

const [entryB, control, shots] = process.argv.slice(2, 5);
const LONG = { timeout: 60000 };
const bodies = (page) => page.$$eval("#chat-log .msg-body", (els) => els.map((e) => e.textContent));

await run(async (browser, problems) => {
  const bob = await openEntry(browser, problems, entryB);
  await bob.evaluate(() => { location.hash = "contacts"; });
  await bob.waitForSelector('.contact.clickable[data-tag="ann_1"]', LONG);
  await bob.click('.contact[data-tag="ann_1"]');
  await bob.waitForFunction(() => [...document.querySelectorAll("#chat-log .msg-body")].some((e) => e.textContent === "before"), null, LONG);
  // The socket is opened again only once the daemon is back.
  await bob.evaluate(() => { EVENTS.reopenMs = 6000; });
  console.log("step: chat open");
  for (let i = 0; i < 600 && !(fs.existsSync(control) && fs.readFileSync(control, "utf8") === "restarted"); i += 1)
    await new Promise((r) => setTimeout(r, 100));
  try {
    await bob.waitForFunction(() => [...document.querySelectorAll("#chat-log .msg-body")].some((e) => e.textContent === "while you were away"), null, LONG);
  } finally {
    await bob.screenshot({ path: path.join(shots, "chat-restart-en.png"), fullPage: true });
  }
  const log = await bodies(bob);
  check(JSON.stringify(log) === JSON.stringify(["before", "while you were away"]), "the chat reads " + JSON.stringify(log));
});
