// A transfer between two daemons, tried as a new user would in chromium.
// Page A hosts a folder picked through the dialog and a file dropped on the
// page under a generated code, and names the folder's file whose name is no
// UTF-8, which it leaves out;
// page B takes the code, picks a folder and connects; both pages show the
// same security code, both accept, B downloads all, both show progress and
// the end; once B leaves, its page says the transfer completed with the
// files and bytes received, in each language it is switched to. Then B
// refuses the code of A's next session, whose prompt goes with the refusal
// shown, and a reloaded page A shows no stopped host as running. The caller
// compares the trees afterwards.
// Usage: node transfer.mjs <entry URL A> <entry URL B> <file sizes as JSON: shown name -> bytes> <screenshot folder>
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { check, watchedPage, expectReply, ready, rawKeys, receiveSummaryInLanguages, run } from "./common.mjs";

const [entryA, entryB, sizesText, shots] = process.argv.slice(2);
const sizes = JSON.parse(sizesText);
const fileCount = Object.keys(sizes).length;
const LONG = { timeout: 120000 };

async function open(browser, problems, entry) {
  const context = await browser.newContext({ locale: "en-US", colorScheme: "dark", viewport: { width: 1000, height: 900 } });
  const page = await watchedPage(context, problems);
  await page.goto(entry);
  await ready(page);
  return page;
}

// Every transfer waits for the security code: the level is set on the page.
async function paranoid(page) {
  await page.evaluate(() => { location.hash = "settings"; });
  await page.selectOption("#set-security", "paranoid");
  await page.waitForFunction(() => fetch("/api/settings").then((r) => r.json()).then((s) => s.security_profile === "paranoid"));
}

await run(async (browser, problems) => {
  const a = await open(browser, problems, entryA);
  const b = await open(browser, problems, entryB);
  await paranoid(a);
  await paranoid(b);
  // The host's speed limit keeps the transfer long enough to watch it move.
  await a.fill("#set-bandwidth", "40");
  await a.press("#set-bandwidth", "Tab");
  await a.waitForFunction(() => fetch("/api/settings").then((r) => r.json()).then((s) => s.bandwidth_mbps === 40));

  // A: a folder through the dialog, the generated code, Start.
  await a.evaluate(() => { location.hash = "send"; });
  await a.click("#send-add-folder");
  await a.waitForSelector("#send-basket .basket-item");
  // A file dropped on the card: its bytes are staged in the daemon.
  await a.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(["dropped on the page\n"], "dropped.txt", { type: "text/plain" }));
    document.getElementById("page-send").dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await a.waitForFunction(() => document.querySelectorAll("#send-basket .basket-item").length === 2);
  // The dropped file's row shows its size, which the page knows from the file.
  const droppedRow = await a.$$eval("#send-basket .basket-item", (els) =>
    els.filter((e) => e.textContent.includes("dropped.txt")).map((e) => e.querySelector(".muted").textContent));
  const twentyBytes = await a.evaluate(() => formatSize(20, TRANSFER_VIEW.units().storage));
  check(droppedRow.length === 1 && droppedRow[0] === twentyBytes, "dropped file's size " + droppedRow + ", not " + twentyBytes);
  const code = await a.inputValue("#send-code");
  check(/^[A-Z2-7]{30}$/.test(code), "generated code " + code);
  await a.click("#send-start");
  await a.waitForSelector("#send-stop:not([hidden])");
  // The folder's file whose name is no UTF-8 is left out, and the page
  // names it with its bytes escaped.
  try {
    await a.waitForFunction(() => [...document.querySelectorAll("#send-status ul.notices li")]
      .some((e) => e.textContent === "src/caf\\xe9.txt (name is not UTF-8)"), null, { timeout: 20000 });
  } catch (e) {
    throw new Error("the left-out Latin-1 name is not shown: " + JSON.stringify(await a.textContent("#send-status")));
  }

  // B: the code, a folder through the dialog, Connect.
  await b.evaluate(() => { location.hash = "receive"; });
  await b.fill("#recv-code", code);
  await b.click("#recv-choose");
  // The picked folder, not the daemon's default download folder that the
  // page may have filled in before the dialog answered.
  await b.waitForFunction(() => document.getElementById("recv-folder").value.endsWith("/dest"));
  await b.click("#recv-connect");

  // Both prompts show the same digits; each side accepts.
  await a.waitForSelector("#sas-modal:not([hidden])", LONG);
  await b.waitForSelector("#sas-modal:not([hidden])", LONG);
  const sasA = await a.textContent("#sas-digits");
  const sasB = await b.textContent("#sas-digits");
  check(sasA && sasA === sasB, "security codes " + sasA + " / " + sasB);
  check(await a.textContent("#sas-accept") === await a.evaluate(() => I18N.t("sas.accept")), "accept text");
  check(await b.textContent("#sas-reject") === await b.evaluate(() => I18N.t("sas.reject")), "reject text");
  check(await a.textContent("#sas-role") === await a.evaluate(() => I18N.t("sas.you_are_sending")), "sender role");
  check(await b.textContent("#sas-role") === await b.evaluate(() => I18N.t("sas.you_are_receiving")), "receiver role");
  await b.screenshot({ path: path.join(shots, "transfer-sas.png") });
  await b.click("#sas-accept");
  await a.click("#sas-accept");
  await a.waitForSelector("#sas-modal", { state: "hidden" });
  await b.waitForSelector("#sas-modal", { state: "hidden" });

  // B: the host's list, then Download all.
  await b.waitForFunction((n) => document.querySelectorAll("#recv-files .file-row").length === n, fileCount, LONG);
  check((await b.textContent("#recv-status")).includes(sasA), "B's status has no security code");
  await b.click("#recv-download-all");

  // Both show progress: a bar on each side while the bytes move.
  await b.waitForSelector("#recv-status .bar", LONG);
  await a.waitForSelector("#send-status .bar", LONG);
  await a.screenshot({ path: path.join(shots, "transfer-sending.png") });
  await b.screenshot({ path: path.join(shots, "transfer-receiving.png") });
  await a.evaluate(() => { location.hash = "activity"; });
  await a.waitForSelector("#activity-list .activity-item", LONG);
  await a.screenshot({ path: path.join(shots, "transfer-activity.png") });

  // The end: every row saved on B.
  await b.waitForFunction((n) => document.querySelectorAll('#recv-files .file-row[data-state="saved"]').length === n, fileCount, LONG);
  await b.waitForFunction(() => document.querySelector("#recv-status .status").textContent === I18N.t("web.saved"));
  await b.screenshot({ path: path.join(shots, "transfer-done.png") });
  check((await rawKeys(a)).length === 0 && (await rawKeys(b)).length === 0, "raw keys");

  // B leaves with every file: its page says the transfer completed, and
  // keeps the list; A's host waits for the next receiver, then stops.
  await b.click("#recv-disconnect");
  await b.waitForSelector("#recv-connect:not([hidden])");
  await receiveSummaryInLanguages(b, "client.receive_complete", sizes, ["ru", "de"],
    (lang) => path.join(shots, `transfer-complete-${lang}.png`));
  check(await b.$$eval('#recv-files .file-row[data-state="saved"]', (els) => els.length) === fileCount, "saved rows after leaving");
  await a.evaluate(() => { location.hash = "send"; });
  await a.waitForFunction(() => !document.querySelector("#send-status .bar"), null, LONG);
  // The page polls its host's files every 2 s; a poll that crosses Stop is
  // answered 404, which the page takes as the session's end.
  let polled = expectReply(a, 404, "/api/host/files");
  await a.click("#send-stop");
  await a.waitForSelector("#send-start:not([hidden])");

  // A second session, whose code B refuses: A's prompt is taken down with
  // B's refusal shown in A's words, and A's host waits for the next receiver,
  // saying who refused.
  await a.click("#send-regen");
  await a.waitForFunction((old) => document.getElementById("send-code").value !== old, code);
  const code2 = await a.inputValue("#send-code");
  polled();
  await a.click("#send-start");
  await a.waitForSelector("#send-stop:not([hidden])");
  await b.fill("#recv-code", code2);
  await b.click("#recv-connect");
  await a.waitForSelector("#sas-modal:not([hidden])", LONG);
  await b.waitForSelector("#sas-modal:not([hidden])", LONG);
  await b.click("#sas-reject");
  await b.waitForSelector("#sas-modal", { state: "hidden" });
  await a.waitForSelector("#sas-modal", { state: "hidden", timeout: 20000 });
  await a.waitForFunction(() => !document.getElementById("page-error").hidden &&
    document.getElementById("page-error-text").textContent === I18N.t("sas.refused_by_receiver"));
  await a.waitForFunction(() => document.querySelector("#send-status p.status").textContent ===
    I18N.t("sas.refused_by_receiver"));
  await a.screenshot({ path: path.join(shots, "transfer-sas-withdrawn.png") });
  await a.click("#page-error-dismiss");
  polled = expectReply(a, 404, "/api/host/files");
  await a.click("#send-stop");
  await a.waitForSelector("#send-start:not([hidden])");

  // A page opened afterwards: both stopped hosts come back as ended, and
  // Activity asks the daemon about neither (a probe of a gone session would
  // log its 404).
  await a.reload();
  await ready(a);
  await a.evaluate(() => { location.hash = "activity"; });
  await a.waitForSelector("#activity-empty:not([hidden])");
  check(await a.$$eval("#activity-list .activity-item", (els) => els.length) === 0, "stopped hosts shown as running");
  await a.waitForTimeout(1000);
});
