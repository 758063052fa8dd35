// Security-code prompts whose session ends before they are answered: both
// pages show the prompt; when the host stops, and then when the host refuses
// the code of a new session, the receiving page's prompt goes as well as the
// host's. Each refusal is told on both pages, in each page's language (the
// host's English, the receiver's German; a page's own "No" also in the
// other one and in Russian once its picker switches): who refused, and what
// to do. The host's notice of the folder's pipe it left out follows its
// language.
// Usage: node sas_gone.mjs <entry URL A> <entry URL B> <screenshot folder>
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { openEntry, expectReply, run } from "./common.mjs";

const [entryA, entryB, shots] = process.argv.slice(2);
const LONG = { timeout: 120000 };

async function open(browser, problems, entry) {
  const page = await openEntry(browser, problems, entry);
  await page.evaluate(() => { location.hash = "settings"; });
  await page.selectOption("#set-security", "paranoid");
  await page.waitForFunction(() => fetch("/api/settings").then((r) => r.json()).then((s) => s.security_profile === "paranoid"));
  return page;
}

// A hosts under a new code, B joins it; both prompts show.
async function bothPrompted(a, b, first) {
  await a.evaluate(() => { location.hash = "send"; });
  if (first) {
    await a.click("#send-add-folder");
    await a.waitForSelector("#send-basket .basket-item");
  } else {
    const old = await a.inputValue("#send-code");
    await a.click("#send-regen");
    await a.waitForFunction((o) => document.getElementById("send-code").value !== o, old);
  }
  const code = await a.inputValue("#send-code");
  await a.click("#send-start");
  await a.waitForSelector("#send-stop:not([hidden])");
  // The folder's pipe is left out, and the page says so: its notice is told
  // while the daemon walks the folder, before the page knows the session.
  try {
    await a.waitForFunction(() => [...document.querySelectorAll("#send-status ul.notices li")]
      .some((e) => e.textContent === "src/pipe (named pipe)"), null, { timeout: 20000 });
  } catch (e) {
    throw new Error("the left-out pipe is not shown: " + JSON.stringify(await a.textContent("#send-status")));
  }
  if (first) {
    // Its reason in the page's language once it speaks another.
    await a.selectOption("#lang-top", "de");
    try {
      await a.waitForFunction(() => [...document.querySelectorAll("#send-status ul.notices li")]
        .some((e) => e.textContent === "src/pipe (benannte Pipe)"), null, { timeout: 20000 });
    } catch (e) {
      throw new Error("the left-out pipe in German: " + JSON.stringify(await a.textContent("#send-status")));
    }
    await a.selectOption("#lang-top", "en");
    await a.waitForFunction(() => document.documentElement.lang === "en");
  }
  await b.evaluate(() => { location.hash = "receive"; });
  await b.fill("#recv-code", code);
  if (first) {
    await b.click("#recv-choose");
    await b.waitForFunction(() => document.getElementById("recv-folder").value.endsWith("/dest"));
  }
  await b.click("#recv-connect");
  await a.waitForSelector("#sas-modal:not([hidden])", LONG);
  await b.waitForSelector("#sas-modal:not([hidden])", LONG);
}

// The page's prompt goes within 20 s.
async function promptGone(page, what) {
  try {
    await page.waitForSelector("#sas-modal", { state: "hidden", timeout: 20000 });
  } catch (e) {
    throw new Error(what + ": the security-code prompt stays up");
  }
}

// The status line of a page's Send or Receive card says `text`.
async function says(page, box, text, what) {
  try {
    await page.waitForFunction(([id, t]) => {
      const line = document.querySelector("#" + id + " p.status");
      return line && line.textContent === t;
    }, [box, text], LONG);
  } catch (e) {
    const now = await page.evaluate((id) => (document.querySelector("#" + id + " p.status") || {}).textContent, box);
    throw new Error(what + ": the status line reads " + JSON.stringify(now));
  }
}

// The same line in each language of `langs`, its own text there, once
// the page speaks it; the page speaks `back` again afterwards.
async function saysIn(page, box, key, langs, back, what) {
  for (const lang of langs) {
    const text = await page.evaluate((l) => fetch("/locales/" + l + ".json").then((r) => r.json()), lang);
    await page.selectOption("#lang-top", lang);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    await says(page, box, text[key], what + " in " + lang);
  }
  await page.selectOption("#lang-top", back);
  await page.waitForFunction((l) => document.documentElement.lang === l, back);
}

await run(async (browser, problems) => {
  const a = await open(browser, problems, entryA);
  const b = await open(browser, problems, entryB);
  const en = await a.evaluate(() => fetch("/locales/en.json").then((r) => r.json()));
  const de = await b.evaluate(() => fetch("/locales/de.json").then((r) => r.json()));
  await b.selectOption("#lang-top", "de");
  await b.waitForFunction(() => document.documentElement.lang === "de");

  // The host stops while both prompts wait.
  await bothPrompted(a, b, true);
  const polled = expectReply(a, 404, "/api/host/files");
  await a.evaluate(() => SEND.stop());
  await a.waitForSelector("#send-start:not([hidden])");
  await promptGone(a, "host stopped, host's page");
  await promptGone(b, "host stopped, receiver's page");
  await b.screenshot({ path: path.join(shots, "sas-gone-host-stopped.png") });
  // B's session ends, or waits for the host again; B leaves it.
  await b.waitForFunction(() => !RECEIVE.transferId || (RECEIVE.lastEvent && RECEIVE.lastEvent.reconnecting), null, LONG);
  await b.evaluate(() => RECEIVE.disconnect());
  await b.waitForSelector("#recv-connect:not([hidden])");
  polled();

  // The host refuses the code of the next session.
  await bothPrompted(a, b, false);
  await a.click("#sas-reject");
  await a.waitForSelector("#sas-modal", { state: "hidden" });
  await promptGone(b, "host refused, receiver's page");
  await says(b, "recv-status", de["sas.refused_by_sender"], "host refused, receiver's page");
  await says(a, "send-status", en["sas.refused_by_you_hosting"], "host refused, host's page");
  await saysIn(a, "send-status", "sas.refused_by_you_hosting", ["de", "ru"], "en", "host refused, host's page");
  await b.screenshot({ path: path.join(shots, "sas-gone-host-refused.png") });
  await a.screenshot({ path: path.join(shots, "sas-gone-host-refused-host.png") });

  // The receiver comes back under the same code and refuses it itself.
  await b.waitForSelector("#recv-connect:not([hidden])", LONG);
  await b.click("#recv-connect");
  await a.waitForSelector("#sas-modal:not([hidden])", LONG);
  await b.waitForSelector("#sas-modal:not([hidden])", LONG);
  await b.click("#sas-reject");
  await b.waitForSelector("#sas-modal", { state: "hidden" });
  await says(b, "recv-status", de["sas.refused_by_you"], "receiver refused, receiver's page");
  await saysIn(b, "recv-status", "sas.refused_by_you", ["en", "ru"], "de", "receiver refused, receiver's page");
  await promptGone(a, "receiver refused, host's page");
  await says(a, "send-status", en["sas.refused_by_receiver"], "receiver refused, host's page");
  await b.screenshot({ path: path.join(shots, "sas-gone-receiver-refused.png") });
  await a.screenshot({ path: path.join(shots, "sas-gone-receiver-refused-host.png") });
  expectReply(a, 404, "/api/host/files");
  await a.evaluate(() => SEND.stop());
  await a.waitForSelector("#send-start:not([hidden])");
});
