// The Settings page in headless chromium.
// Usage: node settings.mjs write <entry URL> <gui_settings.json> <picked folder> <screenshot folder>
//   Each control changed once: its key, and only the changed keys, reach the file.
// Usage: node settings.mjs unreachable <entry URL> <gui_settings.json> <go file> <screenshot folder>
//   A locked profile whose server is down: the notice with Retry and no
//   start-over, no write at all; once <go file> exists (the server is back),
//   Retry opens the profile.
// Usage: node settings.mjs gone <entry URL> <gui_settings.json> <screenshot folder>
//   A locked profile whose server answered that its key is gone: the notice
//   and the start-over, which asks first and then deletes the profile.
// Usage: node settings.mjs does-not-open <entry URL> <gui_settings.json> <server> <screenshot folder>
//   A locked profile whose server (<server>, "host:port") holds a key that
//   does not open it: the notice names the server, Retry leaves it locked,
//   nothing is written; the start-over says why and what goes, and after it
//   a changed setting is kept (sealed with the server's key).
// Prints "ok" or the first failure, and exits 0 or 1.
import fs from "node:fs";
import path from "node:path";
import { check, expectReply, profileOpens, watchedPage, ready, rawKeys, run } from "./common.mjs";

const [mode, entry, file] = process.argv.slice(2, 5);

const readFile = () => {
  try { return JSON.parse(fs.readFileSync(file, "utf8")); } catch (e) { return null; }
};

async function waitForFile(want, what) {
  for (let i = 0; i < 200; i += 1) {
    const got = readFile();
    if (got && Object.entries(want).every(([k, v]) => JSON.stringify(got[k]) === JSON.stringify(v))) return got;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(what + ": the file holds " + JSON.stringify(readFile()) + ", want " + JSON.stringify(want));
}

async function writeFlow(browser, problems) {
  const [picked, shots] = process.argv.slice(5);
  const context = await browser.newContext({ locale: "en-US", colorScheme: "dark", viewport: { width: 1100, height: 820 } });
  const page = await watchedPage(context, problems);
  await page.goto(entry);
  await ready(page);
  check(readFile() === null, "a settings file before any change");
  await page.goto(new URL(entry).origin + "/#settings");
  await ready(page);
  // Defaults fill the empty fields; the version shows in About.
  const defaults = await page.evaluate(() => fetch("/api/defaults").then((r) => r.json()));
  check(await page.inputValue("#set-out-dir") === defaults.downloadDir, "receive folder not from the defaults");
  check(await page.inputValue("#set-signal") === defaults.signalUrl, "signalling URL not from the defaults");
  check((await page.textContent("#set-version")).includes(defaults.version), "no version in About");
  // The controller the daemon's connections run (none is chosen here).
  check(defaults.congestion === "CUBIC", "the daemon reports " + defaults.congestion + " as its controller");
  check((await page.textContent("#set-about-stack")).includes("QUIC with CUBIC congestion control"),
        "About does not name the controller in use: " + await page.textContent("#set-about-stack"));

  const expected = {};
  const step = async (what, act, want) => {
    await act();
    Object.assign(expected, want);
    await waitForFile(want, what);
  };
  const select = (sel, value) => () => page.selectOption(sel, value);
  const click = (sel) => () => page.click(sel);
  const fill = (sel, value) => async () => { await page.fill(sel, value); await page.press(sel, "Tab"); };

  await step("language", select("#lang-settings", "de"), { language: "de" });
  check((await page.textContent("#set-about-stack")).includes("QUIC mit CUBIC-Staukontrolle"),
        "About does not follow the language: " + await page.textContent("#set-about-stack"));
  await step("theme", select("#set-theme", "light"), { theme: "light", dark_mode: false });
  await step("speed units", select("#set-speed-units", "mbs"), { speed_units: "mbs" });
  await step("storage units", select("#set-storage-units", "mib"), { storage_units: "mib" });
  await step("word codes", click("#set-gen-words"), { gen_words: true });
  await step("start page", click("#set-show-start"), { show_start_page: false });
  await step("resume", click("#set-resume"), { resume_on_start: true });
  await step("receive folder", click("#set-out-dir-choose"), { out_dir: picked });
  check(await page.inputValue("#recv-folder") === picked, "the Receive page's folder did not follow");
  // An address no dial could use is refused under the field in the page's
  // language (it names the port), and the file keeps what it had; the next
  // address taken clears the line.
  const refusedOnce = expectReply(page, 400, "/api/settings");
  await fill("#set-signal", "ws://127.0.0.1:86537/ws")();
  await page.waitForSelector("#set-signal-refused:not([hidden])");
  const refused = await page.textContent("#set-signal-refused");
  check(refused.startsWith("Nicht übernommen: 86537 ist keine Portnummer (1 bis 65535). Weiter in Gebrauch: "),
        "the refusal reads: " + refused);
  check(readFile().signal === undefined, "a refused address reached the file");
  await step("signalling URL", fill("#set-signal", "ws://127.0.0.1:9/ws"), { signal: "ws://127.0.0.1:9/ws" });
  await page.waitForSelector("#set-signal-refused", { state: "hidden" });
  refusedOnce();
  await step("transport", select("#set-transport", "https"), { transport: "https" });
  await step("cipher", select("#set-cipher", "chacha20"), { cipher: "chacha20" });
  await step("direct only", select("#set-route", "direct"), { relay: false, no_fallback: true, force_turn: false });
  await step("TURN only", select("#set-route", "turn"), { relay: false, no_fallback: false, force_turn: true });
  await step("speed limit", fill("#set-bandwidth", "12.5"), { bandwidth_mbps: 12.5 });
  await step("compression", select("#set-compress", "zstd"), { compress_codec: "zstd" });
  await step("compression level", select("#set-compress-level", "max"), { compress_level: "max" });
  await step("fan-out", click("#set-fanout"), { allow_fanout: true });
  await step("multiconnect", click("#set-multiconnect"), { multiconnect: true });
  await page.waitForSelector("#set-ifaces-box:not([hidden])");
  await step("security level", select("#set-security", "paranoid"), { security_profile: "paranoid" });
  check(await page.isDisabled("#set-enforce"), "paranoid leaves the enforce switch open");
  await step("security level back", select("#set-security", "simple"), { security_profile: "simple" });
  await step("enforce", click("#set-enforce"), { enforce_verification: true });
  await step("usage", click("#set-share-usage"), { share_usage: false });
  await step("diagnostics sharing", click("#set-share-diag"), { share_diagnostics: false });
  await step("diagnostics", click("#set-diagnostics"), { diagnostics_enabled: false });
  await page.screenshot({ path: path.join(shots, "settings-changed.png"), fullPage: true });

  // The speed test's own choices are settings too.
  await page.evaluate(() => { location.hash = "speedtest"; });
  await page.waitForSelector("#page-speedtest:not([hidden])");
  await step("speed-test transport", select("#st-transport", "https"), { speedtest_transport: "https" });
  await step("speed-test streams", fill("#st-streams", "40"), { speedtest_streams: 16 });
  await step("speed-test seconds", fill("#st-secs", "3"), { speedtest_secs: 3 });
  await step("speed-test links", click("#st-multiconnect"), { speedtest_multiconnect: true });
  await page.selectOption("#st-server", "custom");
  await step("speed-test server", fill("#st-custom", "https://127.0.0.1:9"), { speedtest_server: "https://127.0.0.1:9" });

  // Only what was changed is in the file (and the revision the daemon keeps
  // itself); a new load shows it all again.
  const saved = readFile();
  delete saved.settings_rev;
  check(JSON.stringify(Object.keys(saved).sort()) === JSON.stringify(Object.keys(expected).sort()),
    "keys in the file: " + Object.keys(saved).sort().join(","));
  await page.goto(new URL(entry).origin + "/#settings");
  await ready(page);
  check(await page.evaluate(() => document.documentElement.lang) === "de", "language lost");
  check(await page.evaluate(() => document.documentElement.dataset.theme) === "light", "theme lost");
  check(await page.inputValue("#set-bandwidth") === "12.5", "speed limit lost");
  check(await page.$eval("#set-route", (s) => s.value) === "turn", "policy lost");
  check(await page.isChecked("#set-enforce") && !(await page.isChecked("#set-share-usage")), "switches lost");
  check(await page.inputValue("#set-out-dir") === picked, "folder lost");
  check((await rawKeys(page)).length === 0, "raw keys");
  await context.close();
}

// The page of a locked profile, on Settings; 423 is the locked profile's answer.
async function lockedPage(browser, problems) {
  const context = await browser.newContext({ locale: "en-US", colorScheme: "dark", viewport: { width: 1100, height: 820 } });
  const page = await watchedPage(context, problems, [423]);
  await page.goto(entry);
  await ready(page);
  await page.goto(new URL(entry).origin + "/#settings");
  await ready(page);
  const texts = await page.evaluate(() => fetch("/locales/en.json").then((r) => r.json()));
  return { context, page, texts };
}

async function unreachableFlow(browser, problems) {
  const [go, shots] = process.argv.slice(5);
  const before = fs.readFileSync(file, "utf8");
  const { context, page, texts } = await lockedPage(browser, problems);
  const writes = [];
  page.on("request", (r) => { if (r.method() === "POST" && new URL(r.url()).pathname === "/api/settings") writes.push(r.url()); });
  // The daemon's tag fetches of a locked profile (its Retry wakes them) do
  // not load the page again while it stays locked.
  let loads = 0;
  page.on("load", () => { loads += 1; });
  check(await page.isVisible("#profile-locked"), "no locked notice");
  check((await page.textContent("#profile-locked-text")) === texts["account.profile_locked"], "the notice's text");
  check(await page.isVisible("#profile-retry"), "no Retry");
  check(await page.isHidden("#profile-reset"), "the start-over offered for a server out of reach");
  // Defaults shown, whatever the sealed file holds.
  check(await page.$eval("#set-theme", (s) => s.value) === "auto", "theme is not the default");
  await page.selectOption("#set-security", "paranoid");
  await page.click("#set-gen-words");
  await page.selectOption("#lang-top", "de");
  await page.waitForFunction(() => document.documentElement.lang === "de");
  await page.click("#theme-toggle");
  await page.screenshot({ path: path.join(shots, "settings-locked.png"), fullPage: true });
  // Retry with the server still down: locked still, and still no start-over.
  const unlocks = [];
  page.on("response", (r) => { if (new URL(r.url()).pathname === "/api/profile/unlock") unlocks.push(r); });
  await page.click("#profile-retry");
  await page.waitForFunction(() => !document.getElementById("profile-retry").disabled);
  check(unlocks.length === 1 && (await unlocks[0].json()).locked === true, "the Retry's answer");
  check(await page.isVisible("#profile-locked") && await page.isHidden("#profile-reset"), "after Retry");
  await new Promise((r) => setTimeout(r, 1500));
  check(loads === 0, "the locked page loaded again " + loads + " times");
  check(writes.length === 0, "settings written while locked: " + writes.length);
  check(fs.readFileSync(file, "utf8") === before, "the file changed");
  console.log("locked page checked");

  // The server is back: Retry (or the daemon's own retry, whichever comes
  // first) loads the page again with the profile open.
  while (!fs.existsSync(go)) await new Promise((r) => setTimeout(r, 100));
  await page.click("#profile-retry", { timeout: 5000 }).catch(() => {});
  await profileOpens(page, 300);
  await page.goto(new URL(entry).origin + "/#settings");
  await ready(page);
  check(await page.isHidden("#profile-locked"), "still locked once the server is back");
  check(await page.$eval("#set-theme", (s) => s.value) === "light", "the profile's own theme is not shown");
  await context.close();
}

// The start-over asks first, saying `body` (why, and what goes); Cancel
// does nothing, Start over posts the reset, and the page loads again and
// finds the profile unlocked (a refusal would show its reason instead).
async function startOver(page, body) {
  const resets = [];
  page.on("request", (r) => { if (r.method() === "POST" && new URL(r.url()).pathname === "/api/profile/reset") resets.push(r); });
  await page.click("#profile-reset");
  await page.waitForSelector("#confirm-modal:not([hidden])");
  const asked = await page.textContent("#confirm-modal");
  check(asked.includes(body), "the confirmation says " + asked);
  await page.click("#confirm-cancel");
  check(resets.length === 0, "reset without consent");
  await page.click("#profile-reset");
  const reloaded = page.waitForEvent("load");
  await page.click("#confirm-ok");
  await reloaded;
  await ready(page);
  check(resets.length === 1, "reset posts: " + resets.length);
  check(await page.isHidden("#profile-locked") && await page.isHidden("#page-error"), "still locked after the reset");
}

async function goneFlow(browser, problems) {
  const [shots] = process.argv.slice(5);
  const { context, page, texts } = await lockedPage(browser, problems);
  check(await page.isVisible("#profile-locked"), "no locked notice");
  check((await page.textContent("#profile-locked-text")) === texts["account.profile_key_gone"], "the notice's text");
  check(await page.isVisible("#profile-reset") && await page.isVisible("#profile-retry"), "no start-over or Retry");
  await page.screenshot({ path: path.join(shots, "settings-key-gone.png"), fullPage: true });

  await startOver(page, texts["account.reset_profile_body"]);
  check(!fs.existsSync(file), "the sealed settings file is still there");
  await context.close();
}

async function doesNotOpenFlow(browser, problems) {
  const [server, shots] = process.argv.slice(5);
  const before = fs.readFileSync(file);
  const { context, page, texts } = await lockedPage(browser, problems);
  const named = (key) => texts[key].replace("{server}", server);
  const writes = [];
  page.on("request", (r) => { if (r.method() === "POST" && new URL(r.url()).pathname === "/api/settings") writes.push(r.url()); });
  const lockedAsIt = async (what) => {
    check(await page.isVisible("#profile-locked"), what + ": no locked notice");
    const said = await page.textContent("#profile-locked-text");
    check(said === named("account.profile_key_does_not_open"), what + ": the notice says " + said);
    check(await page.isVisible("#profile-reset") && await page.isVisible("#profile-retry"), what + ": no start-over or Retry");
    check(await page.isHidden("#profile-locked-error"), what + ": a failure line beside the notice");
  };
  await lockedAsIt("at first");
  await page.selectOption("#set-security", "paranoid");
  await page.click("#profile-retry");
  await page.waitForFunction(() => !document.getElementById("profile-retry").disabled);
  await lockedAsIt("after Retry");
  await page.screenshot({ path: path.join(shots, "settings-key-does-not-open.png"), fullPage: true });
  check(writes.length === 0, "settings written while locked: " + writes.length);
  check(fs.readFileSync(file).equals(before), "the sealed settings file changed");

  await startOver(page, named("account.reset_profile_body_does_not_open"));

  // The fresh profile takes settings, and they are sealed.
  await page.goto(new URL(entry).origin + "/#settings");
  await ready(page);
  await page.selectOption("#set-theme", "light");
  let kept = null;
  for (let i = 0; i < 300 && !kept; i += 1) {
    const now = await page.evaluate(() => fetch("/api/settings").then((r) => r.json()));
    const sealed = fs.existsSync(file) && fs.readFileSync(file).subarray(0, 4).toString() === "ZVQ1";
    if (now.theme === "light" && sealed) kept = now;
    else await new Promise((r) => setTimeout(r, 100));
  }
  check(kept !== null, "the theme was not kept in a sealed file");
  await context.close();
}

const flows = { write: writeFlow, unreachable: unreachableFlow, gone: goneFlow, "does-not-open": doesNotOpenFlow };
await run((browser, problems) => flows[mode](browser, problems));
