// The receiving page leaves a transfer in the middle: once Disconnect is
// answered the card says the receive stopped, with the files and bytes
// saved, in each language the page is switched to, and no row still shows a
// download in progress or queued (the session's last progress events, which
// may still arrive, are not shown as a running download): a file asked for
// says it was not received, and why.
// Usage: node leave.mjs <entry URL A> <entry URL B> <screenshot folder>
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { check, hostAndJoin, openEntry, receiveSummaryInLanguages, run } from "./common.mjs";

const [entryA, entryB, shots] = process.argv.slice(2);
const LONG = { timeout: 120000 };

await run(async (browser, problems) => {
  const a = await openEntry(browser, problems, entryA);
  const b = await openEntry(browser, problems, entryB);
  // The host's speed limit keeps the transfer going while B leaves it.
  await a.evaluate(() => { location.hash = "settings"; });
  await a.fill("#set-bandwidth", "16");
  await a.press("#set-bandwidth", "Tab");
  await a.waitForFunction(() => fetch("/api/settings").then((r) => r.json()).then((s) => s.bandwidth_mbps === 16));

  await hostAndJoin(a, b);
  await b.waitForFunction(() => document.querySelectorAll("#recv-files .file-row").length === 2, null, LONG);
  await b.click("#recv-download-all");
  await b.waitForSelector('#recv-files .file-row[data-state="downloading"]', LONG);
  await b.waitForSelector("#recv-status .bar", LONG);

  // The answer to Disconnect is held back until the session's end has been
  // heard: the rows still say the user stopped it, not that the host did.
  let heardEnd = false;
  await b.exposeFunction("heardEnd", () => { heardEnd = true; });
  await b.evaluate(() => {
    const onEvent = RECEIVE.onEvent.bind(RECEIVE);
    RECEIVE.onEvent = (ev) => {
      onEvent(ev);
      if (ev.state === "disconnected" || ev.state === "error") window.heardEnd();
    };
  });
  await b.route("**/api/disconnect", async (route) => {
    const answer = await route.fetch();
    for (let i = 0; i < 100 && !heardEnd; i += 1) await new Promise((r) => setTimeout(r, 100));
    await route.fulfill({ response: answer });
  });
  await b.click("#recv-disconnect");
  await b.waitForSelector("#recv-connect:not([hidden])");
  const sizes = { "src/big.bin": 40 * 1048576, "src/note.txt": 4 };
  await receiveSummaryInLanguages(b, "client.receive_stopped", sizes, ["de", "ru"],
    (lang) => path.join(shots, `leave-stopped-${lang}.png`));
  check(!(await b.$("#recv-status .bar")), "the card still shows a progress bar");
  const states = await b.$$eval("#recv-files .file-row", (rows) => rows.map((r) => r.dataset.state));
  check(states.every((s) => s === "notReceived" || s === "saved") && states.includes("notReceived"),
    "rows after leaving: " + states.join(", "));
  check(heardEnd, "the session's end was not heard before the answer");
  const missing = await b.$$eval('#recv-files .file-row[data-state="notReceived"] .error-text',
    (els) => els.map((e) => [e.textContent, e.title]));
  const want = await b.evaluate(() => [I18N.t("client.not_received"), I18N.t("client.stopped_file")]);
  check(missing.every(([text, title]) => text === want[0] && title === want[1]), "not received rows: " + JSON.stringify(missing));
  check(await b.$$eval("#recv-files .file-row button:not([disabled])", (els) => els.length) === 0,
    "a row of the ended session still takes a click");
  check(await b.$eval("#recv-download-all", (e) => e.disabled), "the ended session's Download all still takes a click");
  await b.screenshot({ path: path.join(shots, "leave-disconnected.png") });
});
