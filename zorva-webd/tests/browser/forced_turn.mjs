// The Send page of a host whose every route is refused for good, "TURN relay
// only" being set where no TURN relay can carry the transfer: the page says
// why in its language, and goes on saying it once hosting has ended:
// - "https": the HTTPS transport, which no TURN relay carries;
// - "fanout": one-to-many hosting without a TURN server, once the first
//   receiver (page B, which does not force the relay) comes.
// Usage: node forced_turn.mjs https|fanout <entry URL A> <entry URL B> <screenshot folder>
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { check, hostAndJoin, openEntry, rawKeys, run } from "./common.mjs";

const [mode, entryA, entryB, shots] = process.argv.slice(2, 6);
const LONG = { timeout: 60000 };
const key = mode === "https" ? "status.turn_https" : "status.turn_none";

// Whether page `a`'s Send card says the refusal in its language.
const says = (a) => a.waitForFunction((k) => {
  const line = document.querySelector("#send-status .status");
  return !!line && !document.getElementById("send-status").hidden && line.textContent === I18N.t(k) &&
    I18N.t(k) !== k;
}, key, LONG);

await run(async (browser, problems) => {
  const a = await openEntry(browser, problems, entryA);
  await a.selectOption("#lang-top", "de");
  await a.waitForFunction(() => document.documentElement.lang === "de");
  if (mode === "https") {
    await a.evaluate(() => { location.hash = "send"; });
    await a.click("#send-add-folder");
    await a.waitForSelector("#send-basket .basket-item");
    await a.click("#send-start");
  } else {
    const b = await openEntry(browser, problems, entryB);
    await hostAndJoin(a, b);
  }
  try {
    await says(a);
  } finally {
    await a.screenshot({ path: path.join(shots, "forced-turn-" + mode + ".png"), fullPage: true });
  }
  check(await a.evaluate(() => document.querySelector("#send-status .status").classList.contains("error-text")),
    "the refusal is not drawn as an error");
  // Hosting has ended: nothing that comes after replaces the line.
  await a.waitForTimeout(3000);
  await says(a);
  check((await rawKeys(a)).length === 0, "raw keys");
  check(!(await a.textContent("#send-status")).includes("TURN relay only"), "the English text shows");
});
