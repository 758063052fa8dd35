// The Send page of a host whose every route is refused for good, "TURN relay
// only" being set where no TURN relay can carry the transfer: the page says
// why in its language, and goes on saying it once hosting has ended:
// - "https": the HTTPS transport, which no TURN relay carries;
// - "fanout": one-to-many hosting without a TURN server, once the first
//   receiver (page B, which does not force the relay) comes;
// - "silent": the TURN server (the daemon's ZORVA_TURN_URL, the last
//   argument) does not answer: once page B (in Ukrainian, which does not
//   force the relay) joins, A says which TURN server did not answer, and B,
//   within seconds of it, that the other side gave the transfer up for its
//   forced relay.
// In each, page A no longer hosts once it has said why: "Stop hosting" is
// gone, the code can be changed again, and Activity shows nothing running.
// Usage: node forced_turn.mjs https|fanout|silent <entry URL A> <entry URL B> <screenshot folder> [TURN URL]
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { check, hostAndJoin, openEntry, rawKeys, run } from "./common.mjs";

const [mode, entryA, entryB, shots, turnUrl] = process.argv.slice(2, 7);
const LONG = { timeout: 60000 };
const key = mode === "https" ? "status.turn_https" : mode === "silent" ? "status.turn_no_answer" : "status.turn_none";
const values = mode === "silent" ? { urls: turnUrl } : undefined;

// Whether page `a`'s Send card says the refusal in its language.
const says = (a) => a.waitForFunction(([k, v]) => {
  const line = document.querySelector("#send-status .status");
  return !!line && !document.getElementById("send-status").hidden && line.textContent === I18N.t(k, v) &&
    I18N.t(k, v) !== k;
}, [key, values], LONG);

// Whether page `a` no longer hosts: Start in place of "Stop hosting", the
// code open to change again, and no session running in Activity.
const ended = (a) => a.waitForFunction(() => {
  const el = (id) => document.getElementById(id);
  return el("send-stop").hidden && !el("send-start").hidden && !el("send-code").readOnly && el("send-hosted").hidden &&
    el("activity-badge").hidden;
}, null, LONG);

// Whether page `b`'s Receive card says that the other side gave up.
const hears = (b) => b.waitForFunction(() => {
  const line = document.querySelector("#recv-status .status");
  const k = "status.peer_turn_none";
  return !!line && line.textContent === I18N.t(k) && I18N.t(k) !== k && line.classList.contains("error-text");
}, null, LONG);

await run(async (browser, problems) => {
  const a = await openEntry(browser, problems, entryA);
  await a.selectOption("#lang-top", "de");
  await a.waitForFunction(() => document.documentElement.lang === "de");
  if (mode === "silent") {
    const b = await openEntry(browser, problems, entryB);
    await b.selectOption("#lang-top", "uk");
    await b.waitForFunction(() => document.documentElement.lang === "uk");
    await hostAndJoin(a, b);
    let saidAt = 0, heardAt = 0;
    try {
      await Promise.all([says(a).then(() => { saidAt = Date.now(); }), hears(b).then(() => { heardAt = Date.now(); })]);
    } finally {
      await a.screenshot({ path: path.join(shots, "forced-turn-silent-host.png"), fullPage: true });
      await b.screenshot({ path: path.join(shots, "forced-turn-silent-join.png"), fullPage: true });
    }
    check(Math.abs(heardAt - saidAt) < 8000, "the receiving page heard it " + (heardAt - saidAt) + " ms after the host");
    // Neither page goes on: the lines stay, and A no longer hosts.
    await ended(a);
    await a.waitForTimeout(3000);
    await says(a);
    await ended(a);
    await hears(b);
    check((await rawKeys(a)).length === 0 && (await rawKeys(b)).length === 0, "raw keys");
    for (const page of [a, b]) {
      const shown = (await page.textContent("#send-status")) + (await page.textContent("#recv-status"));
      check(!shown.includes("TURN relay only") && !shown.includes("forced TURN relay"), "the English text shows");
      check(!shown.includes("fallback"), "a fallback is spoken of");
    }
    return;
  }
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
  // Hosting has ended: the page no longer hosts, and nothing that comes
  // after replaces the line.
  await ended(a);
  await a.waitForTimeout(3000);
  await says(a);
  await ended(a);
  check((await rawKeys(a)).length === 0, "raw keys");
  check(!(await a.textContent("#send-status")).includes("TURN relay only"), "the English text shows");
});
