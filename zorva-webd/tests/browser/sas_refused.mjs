// A page (in German) asks the security code while its peer, a real
// `zorva ... --require-verify` the test starts, asks it too, and the peer's
// user refuses while the page's prompt is up: the prompt goes within
// seconds, and the page says in German that the peer refused the code. The
// test refuses at the peer once this flow prints "step: asked".
// - "receive": the Receive page joins <code> into its picked folder
//   ".../dest"; the peer is `zorva send`.
// - "host": the Send page hosts a folder under a new code, which this flow
//   prints as "code: <code>"; the peer is `zorva recv`.
// Usage: node sas_refused.mjs receive <entry URL> <code> <screenshot folder>
//        node sas_refused.mjs host <entry URL> <screenshot folder>
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { check, hostFolder, joinCode, openEntry, rawKeys, run } from "./common.mjs";

const [mode, entry, ...rest] = process.argv.slice(2);
const hosting = mode === "host";
if (!hosting && mode !== "receive") throw new Error("unknown mode " + mode);
const [code, shots] = hosting ? [null, rest[0]] : rest;
const name = hosting ? "sas-refused-hosting" : "sas-refused";
const status = hosting ? "#send-status p.status" : "#recv-status p.status";

await run(async (browser, problems) => {
  const page = await openEntry(browser, problems, entry);
  const de = await page.evaluate(() => fetch("/locales/de.json").then((r) => r.json()));
  await page.selectOption("#lang-top", "de");
  await page.waitForFunction(() => document.documentElement.lang === "de");
  if (hosting) console.log("code: " + (await hostFolder(page)));
  else await joinCode(page, code);
  await page.waitForSelector("#sas-modal:not([hidden])", { timeout: 120000 });
  await page.screenshot({ path: path.join(shots, name + "-asked.png") });
  console.log("step: asked");
  const who = hosting ? "receiver" : "sender";
  try {
    await page.waitForSelector("#sas-modal", { state: "hidden", timeout: 20000 });
  } catch (e) {
    throw new Error("the security-code prompt stays up after the " + who + " refused");
  }
  try {
    await page.waitForFunction(([sel, t]) => {
      const line = document.querySelector(sel);
      return line && line.textContent === t;
    }, [status, de["sas.refused_by_" + who]], { timeout: 20000 });
  } catch (e) {
    const now = await page.evaluate((sel) => (document.querySelector(sel) || {}).textContent, status);
    throw new Error("the status line reads " + JSON.stringify(now));
  }
  if (hosting) check((await rawKeys(page)).length === 0, "raw keys");
  await page.screenshot({ path: path.join(shots, name + ".png") });
});
