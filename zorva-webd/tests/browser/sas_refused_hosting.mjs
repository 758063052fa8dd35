// The Send page (in German) hosts a folder; its receiver, a real
// `zorva recv --require-verify` the test starts with the code this flow
// prints as "code: <code>", asks the security code too, and its user
// refuses while the page's prompt is up: the prompt goes within seconds,
// and the page says in German that the receiver refused the code. The test
// refuses at the receiver once this flow prints "step: asked".
// Usage: node sas_refused_hosting.mjs <entry URL> <screenshot folder>
// Prints "code: <code>", "step: asked", then "ok" or the first failure, and
// exits 0 or 1.
import path from "node:path";
import { openEntry, rawKeys, check, run } from "./common.mjs";

const [entry, shots] = process.argv.slice(2);

await run(async (browser, problems) => {
  const a = await openEntry(browser, problems, entry);
  const de = await a.evaluate(() => fetch("/locales/de.json").then((r) => r.json()));
  await a.selectOption("#lang-top", "de");
  await a.waitForFunction(() => document.documentElement.lang === "de");
  await a.evaluate(() => { location.hash = "send"; });
  await a.click("#send-add-folder");
  await a.waitForSelector("#send-basket .basket-item");
  const code = await a.inputValue("#send-code");
  await a.click("#send-start");
  await a.waitForSelector("#send-stop:not([hidden])");
  console.log("code: " + code);
  await a.waitForSelector("#sas-modal:not([hidden])", { timeout: 120000 });
  await a.screenshot({ path: path.join(shots, "sas-refused-hosting-asked.png") });
  console.log("step: asked");
  try {
    await a.waitForSelector("#sas-modal", { state: "hidden", timeout: 20000 });
  } catch (e) {
    throw new Error("the security-code prompt stays up after the receiver refused");
  }
  try {
    await a.waitForFunction((t) => {
      const line = document.querySelector("#send-status p.status");
      return line && line.textContent === t;
    }, de["sas.refused_by_receiver"], { timeout: 20000 });
  } catch (e) {
    const now = await a.evaluate(() => (document.querySelector("#send-status p.status") || {}).textContent);
    throw new Error("the status line reads " + JSON.stringify(now));
  }
  check((await rawKeys(a)).length === 0, "raw keys");
  await a.screenshot({ path: path.join(shots, "sas-refused-hosting.png") });
});
