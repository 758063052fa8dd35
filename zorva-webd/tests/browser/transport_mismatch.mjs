// Two pages whose daemons' transport settings share no path (the test sets
// them before this flow opens the pages): page A, in <host language>, hosts
// its folder, and page B, in <receiver language>, joins it. B, which reads
// the paths A announces, gives up and says so; A hears it through the hub
// and says that the other side's setting allows none of its paths. Each
// says it in its own language, never in the engine's English, and A no
// longer hosts once it has said it.
// Usage: node transport_mismatch.mjs <entry URL A> <entry URL B> <host language> <receiver language> <screenshot folder> <name>
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { check, hostAndJoin, openEntry, rawKeys, run } from "./common.mjs";

const [entryA, entryB, langA, langB, shots, name] = process.argv.slice(2, 8);
const LONG = { timeout: 60000 };

async function speak(page, lang) {
  await page.selectOption("#lang-top", lang);
  await page.waitForFunction((l) => document.documentElement.lang === l, lang);
}

// Whether the status line of `box` on `page` says `key` in the page's
// language, drawn as an error.
async function says(page, box, key, what) {
  try {
    await page.waitForFunction(([id, k]) => {
      const line = document.querySelector("#" + id + " p.status");
      return !!line && I18N.t(k) !== k && line.textContent === I18N.t(k) && line.classList.contains("error-text");
    }, [box, key], LONG);
  } catch (e) {
    const now = await page.evaluate((id) => (document.querySelector("#" + id + " p.status") || {}).textContent, box);
    throw new Error(what + ": the status line reads " + JSON.stringify(now));
  }
}

await run(async (browser, problems) => {
  const a = await openEntry(browser, problems, entryA);
  const b = await openEntry(browser, problems, entryB);
  await speak(a, langA);
  await speak(b, langB);
  await hostAndJoin(a, b);
  try {
    await Promise.all([says(a, "send-status", "status.peer_transport_mismatch", "the host's page"),
                       says(b, "recv-status", "status.transport_mismatch", "the receiver's page")]);
  } finally {
    await a.screenshot({ path: path.join(shots, "transport-mismatch-" + name + "-host.png"), fullPage: true });
    await b.screenshot({ path: path.join(shots, "transport-mismatch-" + name + "-join.png"), fullPage: true });
  }
  // The host no longer hosts, and goes on saying why.
  await a.waitForFunction(() => {
    const el = (id) => document.getElementById(id);
    return el("send-stop").hidden && !el("send-start").hidden && !el("send-code").readOnly && el("activity-badge").hidden;
  }, null, LONG);
  await a.waitForTimeout(2000);
  await says(a, "send-status", "status.peer_transport_mismatch", "the host's page, later");
  for (const page of [a, b]) {
    check((await rawKeys(page)).length === 0, "raw keys");
    const shown = (await page.textContent("#send-status")) + (await page.textContent("#recv-status"));
    check(!shown.includes("this side") && !shown.includes("signalling server"),
      "the engine's English shows: " + shown);
  }
});
