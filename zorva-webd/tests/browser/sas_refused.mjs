// The receiving page (in German) asks the security code of a `zorva send`
// that asks it too; the sender's user refuses while the page's prompt is
// up: the prompt goes within seconds, and the page says in German that the
// sender refused the code. The test refuses at the sender once this flow
// prints "step: asked".
// Usage: node sas_refused.mjs <entry URL> <code> <screenshot folder>
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { openEntry, run } from "./common.mjs";

const [entry, code, shots] = process.argv.slice(2);

await run(async (browser, problems) => {
  const b = await openEntry(browser, problems, entry);
  const de = await b.evaluate(() => fetch("/locales/de.json").then((r) => r.json()));
  await b.selectOption("#lang-top", "de");
  await b.waitForFunction(() => document.documentElement.lang === "de");
  await b.evaluate(() => { location.hash = "receive"; });
  await b.fill("#recv-code", code);
  await b.click("#recv-choose");
  await b.waitForFunction(() => document.getElementById("recv-folder").value.endsWith("/dest"));
  await b.click("#recv-connect");
  await b.waitForSelector("#sas-modal:not([hidden])", { timeout: 120000 });
  await b.screenshot({ path: path.join(shots, "sas-refused-asked.png") });
  console.log("step: asked");
  try {
    await b.waitForSelector("#sas-modal", { state: "hidden", timeout: 20000 });
  } catch (e) {
    throw new Error("the security-code prompt stays up after the sender refused");
  }
  try {
    await b.waitForFunction((t) => {
      const line = document.querySelector("#recv-status p.status");
      return line && line.textContent === t;
    }, de["sas.refused_by_sender"], { timeout: 20000 });
  } catch (e) {
    const now = await b.evaluate(() => (document.querySelector("#recv-status p.status") || {}).textContent);
    throw new Error("the status line reads " + JSON.stringify(now));
  }
  await b.screenshot({ path: path.join(shots, "sas-refused.png") });
});
