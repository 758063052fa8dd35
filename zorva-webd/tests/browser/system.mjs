// The Speed test page and the system parts of Settings in headless chromium,
// against a daemon's real routes.
// Usage: node system.mjs speedtest <entry URL> <server base URL> <screenshot folder>
//   A server speed test against the daemon's signalling server runs to its
//   result, then the hardware tab's benchmark runs to its bars.
// Usage: node system.mjs diagnostics <entry URL> <screenshot folder>
//   The rows a transfer left show in Settings; Cancel keeps them, Clear drops them.
// Usage: node system.mjs firewall <entry URL> <on|off> <screenshot folder>
//   The banner shows exactly when the host firewall filters and no rule
//   exists; its add button ends in the daemon's answer.
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { check, watchedPage, ready, rawKeys, run } from "./common.mjs";

const [mode, entry] = process.argv.slice(2, 4);
const base = new URL(entry).origin;
const api = (page, p) => page.evaluate((u) => fetch(u).then((r) => r.json()), p);
const texts = (page) => api(page, "/locales/en.json");

async function open(browser, problems, hash) {
  const context = await browser.newContext({ locale: "en-US", colorScheme: "dark", viewport: { width: 1100, height: 900 } });
  const page = await watchedPage(context, problems);
  await page.goto(entry);
  await ready(page);
  await page.goto(base + "/#" + hash);
  await ready(page);
  return { context, page };
}

async function speedtestFlow(browser, problems) {
  const [server, shots] = process.argv.slice(4);
  const { context, page } = await open(browser, problems, "speedtest");
  const en = await texts(page);
  // The daemon's signalling server is the one known server, chosen at first.
  await page.waitForFunction((u) => [...document.querySelectorAll("#st-server option")].some((o) => o.value === u), server);
  check(await page.$eval("#st-server", (s) => s.value) === server, "the known server is not chosen");
  check(await page.isHidden("#st-custom-field"), "the custom field shows for a known server");
  check(await page.isVisible("#st-history-empty"), "no empty-history line before any run");
  await page.fill("#st-secs", "1");
  await page.press("#st-secs", "Tab");
  await page.fill("#st-streams", "2");
  await page.press("#st-streams", "Tab");

  // While it runs: Start is off, Stop is offered, the stage is named.
  await page.click("#st-start");
  await page.waitForSelector("#st-stop:not([hidden])");
  check(await page.isDisabled("#st-start"), "Start stays on during a run");
  await page.waitForFunction(() => (document.getElementById("st-stage").dataset.i18n || "").startsWith("speedtest."));
  await page.waitForFunction(() => !document.getElementById("st-start").disabled, null, { timeout: 120000 });

  const st = await api(page, "/api/st/status");
  check(st.stage === "done", "the run ended in " + JSON.stringify(st));
  check(st.downBps > 0 && st.upBps > 0 && st.pingMs > 0, "nothing measured: " + JSON.stringify(st));
  check(await page.isHidden("#st-stop") && await page.isHidden("#st-error"), "Stop or an error after the run");
  check(await page.textContent("#st-stage") === "", "a stage after the run");
  // The results are the status's figures as the page formats them.
  const shown = await page.evaluate((s) => [formatRate(s.downBps, "mbps"), formatRate(s.upBps, "mbps"), s.pingMs.toFixed(1) + " ms"], st);
  check(await page.textContent("#st-down") === shown[0], "download shows " + await page.textContent("#st-down") + ", want " + shown[0]);
  check(await page.textContent("#st-up") === shown[1], "upload shows " + await page.textContent("#st-up"));
  check(await page.textContent("#st-ping") === shown[2], "ping shows " + await page.textContent("#st-ping"));
  check(await page.isHidden("#st-history-empty"), "the empty-history line stays");
  const rows = await page.$$eval("#st-history tr", (trs) => trs.map((tr) => [...tr.children].map((c) => c.textContent)));
  check(rows.length === 2, "history rows: " + JSON.stringify(rows));
  check(rows[0][0] === en["speedtest.when"], "history heading " + rows[0][0]);
  const run1 = st.history[0];
  check(rows[1][1] === run1.serverName && run1.serverName !== "", "history server " + rows[1][1]);
  // (Over QUIC the run counts its links, not the streams asked for.)
  check(run1.secs === 1 && rows[1][2] === run1.transport + " · " + run1.streams + " × 1 s", "history transport " + rows[1][2]);
  check(rows[1][4] === shown[0] && rows[1][5] === shown[1], "history rates " + rows[1].join(" | "));
  check((await rawKeys(page)).length === 0, "raw keys");
  await page.screenshot({ path: path.join(shots, "speedtest-result.png"), fullPage: true });

  // The hardware tab: the benchmark runs with its stages shown, then every
  // bar of the report, and the report lands in the settings.
  await page.click("#st-tab-hardware");
  await page.waitForSelector("#bench-panel:not([hidden])");
  check(await page.isHidden("#st-panel"), "the network panel stays");
  await page.click("#bench-start");
  await page.waitForSelector("#bench-cancel:not([hidden])");
  await page.waitForFunction(() => (document.getElementById("bench-stage").dataset.i18n || "").startsWith("bench.stage."));
  await page.waitForFunction(() => !document.getElementById("bench-start").disabled, null, { timeout: 240000 });
  const bench = await api(page, "/api/bench/status");
  check(bench.report && bench.error === null, "the benchmark ended in " + JSON.stringify(bench));
  check(await page.isHidden("#bench-cancel") && await page.isHidden("#bench-error"), "Cancel or an error after the run");
  const bars = await page.$$eval("#bench-bars li", (lis) => lis.map((li) => ({
    label: li.querySelector(".bench-label").textContent,
    width: parseFloat(li.querySelector(".bar-fill").style.width),
    value: li.lastElementChild.textContent,
  })));
  check(bars.length === 8, "bars: " + bars.length);
  const want = await page.evaluate((r) => benchRows(r).map(([, bps]) => formatRate(bps, "mbps")), bench.report);
  bars.forEach((b, i) => {
    check(b.value.startsWith(want[i]) && b.value !== "—", "bar " + b.label + " shows " + b.value + ", want " + want[i]);
    check(b.width > 0 && b.width <= 100, "bar " + b.label + " is " + b.width + "% wide");
  });
  check(bars.some((b) => b.width === 100), "no bar spans the scale");
  check(bars[4].label === "BLAKE3" && bars[5].label === en["bench.crypto_row"], "labels " + bars.map((b) => b.label).join(", "));
  check(/IOPS$/.test(bars[2].value), "random read without IOPS: " + bars[2].value);
  const saved = await api(page, "/api/settings");
  check(saved.hw_bench && saved.hw_bench.hash_bps === bench.report.hashBps, "the report is not in the settings");
  check((await rawKeys(page)).length === 0, "raw keys");
  await page.screenshot({ path: path.join(shots, "bench-result.png"), fullPage: true });

  // In German the bars and the history speak German, without a new run.
  await page.selectOption("#lang-top", "de");
  await page.waitForFunction(() => document.documentElement.lang === "de");
  const de = await api(page, "/locales/de.json");
  check(await page.$eval("#bench-bars li:nth-child(6) .bench-label", (e) => e.textContent) === de["bench.crypto_row"], "bars not re-translated");
  await page.click("#st-tab-network");
  check(await page.$eval("#st-history tr th", (e) => e.textContent) === de["speedtest.when"], "history not re-translated");
  await context.close();
}

async function diagnosticsFlow(browser, problems) {
  const [shots] = process.argv.slice(4);
  const { context, page } = await open(browser, problems, "settings");
  const en = await texts(page);
  const before = await api(page, "/api/diagnostics");
  const n = before.rows + before.buffered;
  check(n > 0, "no rows after the transfer: " + JSON.stringify(before));
  const summary = "#set-diag-summary";
  await page.waitForFunction((s) => document.querySelector(s).dataset.i18n === "settings.diagnostics_summary", summary);
  const line = await page.textContent(summary);
  check(line.includes(String(n)) && !line.includes("{"), "summary " + JSON.stringify(line) + " for " + n + " rows");
  check(await page.isVisible("#set-diag-clear"), "no Clear with rows kept");

  // The question names the count; Cancel keeps everything.
  await page.click("#set-diag-clear");
  await page.waitForSelector("#confirm-modal:not([hidden])");
  const body = await page.textContent("#confirm-body");
  check(body.includes(String(n)) && !body.includes("{"), "question " + JSON.stringify(body));
  check(await page.textContent("#confirm-ok") === en["settings.diagnostics_clear"], "the confirm button");
  await page.click("#confirm-cancel");
  await page.waitForSelector("#confirm-modal", { state: "hidden" });
  const kept = await api(page, "/api/diagnostics");
  check(kept.rows + kept.buffered === n, "Cancel cleared: " + JSON.stringify(kept));

  await page.click("#set-diag-clear");
  await page.click("#confirm-ok");
  await page.waitForFunction((s) => document.querySelector(s).dataset.i18n === "settings.diagnostics_cleared", summary);
  check(await page.textContent(summary) === en["settings.diagnostics_cleared"], "cleared line");
  check(await page.isHidden("#set-diag-clear"), "Clear still offered");
  const after = await api(page, "/api/diagnostics");
  check(after.rows + after.buffered === 0, "rows left: " + JSON.stringify(after));
  await page.screenshot({ path: path.join(shots, "settings-diagnostics-cleared.png"), fullPage: true });

  // A new load shows the empty ledger.
  await page.reload();
  await ready(page);
  await page.waitForFunction((s) => document.querySelector(s).dataset.i18n === "settings.diagnostics_empty", summary);
  check(await page.textContent(summary) === en["settings.diagnostics_empty"], "empty line");
  await context.close();
}

async function firewallFlow(browser, problems) {
  const [on, shots] = process.argv.slice(4);
  const { context, page } = await open(browser, problems, "send");
  const en = await texts(page);
  await page.waitForFunction(() => fetch("/api/firewall").then((r) => r.json()).then((s) => s.checked), null, { timeout: 60000 });
  const st = await api(page, "/api/firewall");
  check(st.enabled === (on === "on") && st.rulePresent === false, "the record: " + JSON.stringify(st));
  if (on !== "on") {
    // The page polls until the check is done; then the banner stays hidden.
    await new Promise((r) => setTimeout(r, 1500));
    check(await page.isHidden("#firewall-banner"), "a banner with no firewall on");
    await context.close();
    return;
  }
  await page.waitForSelector("#firewall-banner:not([hidden])");
  check(await page.textContent("#firewall-banner span") === en["web.fw_prompt"], "the banner's prompt");
  await page.click("#firewall-add");
  await page.waitForFunction(() => fetch("/api/firewall").then((r) => r.json()).then((s) => !s.busy && s.message));
  const done = await api(page, "/api/firewall");
  // What the add job answered is what the banner says; the rule is still
  // missing, so the banner stays with its button ready again.
  await page.waitForFunction((m) => document.getElementById("firewall-message").textContent === m, done.message);
  check(/not supported/.test(done.message), "the add job's answer: " + done.message);
  check(await page.isVisible("#firewall-banner") && !(await page.isDisabled("#firewall-add")), "banner or button after the add");
  await page.screenshot({ path: path.join(shots, "firewall-add.png") });
  await context.close();
}

const flows = { speedtest: speedtestFlow, diagnostics: diagnosticsFlow, firewall: firewallFlow };
await run((browser, problems) => flows[mode](browser, problems));
