// What the browser flows share: Debian chromium through playwright-core
// (no browser download), a page that records console errors, page errors
// and content-security-policy violations, and small checks.
import { createRequire } from "node:module";
import path from "node:path";
import fs from "node:fs";

const require = createRequire(path.join(process.env.ZORVA_SERVICES_DIR, "package.json"));
const { chromium } = require("playwright-core");

export function check(ok, what) {
  if (!ok) throw new Error(what);
}

export async function launch() {
  const executablePath = fs.existsSync("/usr/lib/chromium/chromium") ? "/usr/lib/chromium/chromium" : "chromium";
  return chromium.launch({
    executablePath,
    args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
}

// A new page of `context` whose problems land in `problems`. The browser's
// own line for a reply with an error status counts only when its status is
// not in `allowedStatus` (statuses the flow provokes on purpose), and not
// one that `expectReply` announced for its route.
export async function watchedPage(context, problems, allowedStatus = []) {
  const page = await context.newPage();
  const expected = [];
  page.expectedReplies = expected;
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const status = /the server responded with a status of (\d+)/.exec(m.text());
    if (status && allowedStatus.includes(Number(status[1]))) return;
    // A reply's line names no address; its location is the request's.
    const where = status && m.location()?.url;
    if (where && expected.some((e) => e.status === Number(status[1]) && new URL(where).pathname === e.route)) return;
    problems.push("console: " + m.text() + (where ? " [" + where + "]" : ""));
  });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error("CSP violation: " + e.violatedDirective + " " + e.blockedURI);
    });
  });
  return page;
}

// From now on, a reply of `status` to `route` on `page` is one the page
// expects and handles (a poll that crosses the end of its session, say);
// until the returned function is called.
export function expectReply(page, status, route) {
  const e = { status, route };
  page.expectedReplies.push(e);
  return () => {
    const i = page.expectedReplies.indexOf(e);
    if (i >= 0) page.expectedReplies.splice(i, 1);
  };
}

export const ready = (page) => page.waitForFunction(() => document.documentElement.dataset.ready === "true");

// Waits, up to `tries` looks 200 ms apart, for a locked page to load again
// with its profile open (Retry or the daemon's own retry reloads it);
// whether it did.
export async function profileOpens(page, tries) {
  const open = async () => {
    try {
      return await page.evaluate(() => document.documentElement.dataset.ready === "true" &&
        document.getElementById("profile-locked").hidden);
    } catch (e) {
      return false;  // the page is loading again
    }
  };
  for (let i = 0; i < tries; i += 1) {
    if (await open()) return true;
    await new Promise((r) => setTimeout(r, 200));
  }
  return open();
}

// Page `a` hosts the folder its picker gives under a new code; the code.
export async function hostFolder(a) {
  await a.evaluate(() => { location.hash = "send"; });
  await a.click("#send-add-folder");
  await a.waitForSelector("#send-basket .basket-item");
  const code = await a.inputValue("#send-code");
  await a.click("#send-start");
  await a.waitForSelector("#send-stop:not([hidden])");
  return code;
}

// Page `a` hosts the folder its picker gives under a new code, and page `b`
// joins that code into its picked folder ".../dest"; the code.
export async function hostAndJoin(a, b) {
  const code = await hostFolder(a);
  await joinCode(b, code);
  return code;
}

// Page `b` joins `code` into its picked folder ".../dest".
export async function joinCode(b, code) {
  await b.evaluate(() => { location.hash = "receive"; });
  await b.fill("#recv-code", code);
  await b.click("#recv-choose");
  await b.waitForFunction(() => document.getElementById("recv-folder").value.endsWith("/dest"));
  await b.click("#recv-connect");
}

// Page `a` hosts its folder with its upload held to `mbps` (Mbit/s), over
// `transport` on both pages when one is named ("quic", "https"), and page
// `b` joins it, asks for its `rows` files with "Download all", and has been
// receiving the first for a second.
export async function receiveMidFile(a, b, { mbps, transport, rows }) {
  const long = { timeout: 120000 };
  await a.evaluate(() => { location.hash = "settings"; });
  await a.fill("#set-bandwidth", String(mbps));
  await a.press("#set-bandwidth", "Tab");
  await a.waitForFunction((m) => fetch("/api/settings").then((r) => r.json()).then((s) => s.bandwidth_mbps === m), mbps);
  if (transport) {
    for (const page of [a, b]) {
      await page.evaluate(() => { location.hash = "settings"; });
      await page.selectOption("#set-transport", transport);
      await page.waitForFunction((t) => fetch("/api/settings").then((r) => r.json()).then((s) => s.transport === t), transport);
    }
  }
  await hostAndJoin(a, b);
  await b.waitForFunction((n) => document.querySelectorAll("#recv-files .file-row").length === n, rows, long);
  await b.click("#recv-download-all");
  await b.waitForSelector('#recv-files .file-row[data-state="downloading"]', long);
  await b.waitForSelector("#recv-status .bar", long);
  await b.waitForTimeout(1000);
}

// A page of its own (a new context) at a daemon's entry URL, once it is ready.
export async function openEntry(browser, problems, entry) {
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1000, height: 900 } });
  const page = await watchedPage(context, problems);
  await page.goto(entry);
  await ready(page);
  return page;
}

// Every element that carries a catalogue key shows a text, never the key.
export async function rawKeys(page) {
  return page.$$eval("[data-i18n]", (els) => els
    .filter((e) => e.textContent === e.getAttribute("data-i18n"))
    .map((e) => e.getAttribute("data-i18n")));
}

// The line of an ended receive, once page `page` draws it as its catalogue
// makes it from the rows it shows: `key` with the saved rows, all rows and
// the saved rows' bytes (`sizes`: the name a row shows -> its bytes). The
// line drawn.
export async function receiveSummaryShown(page, key, sizes) {
  await page.waitForFunction(([key, sizes]) => {
    const line = document.querySelector("#recv-status .receive-summary");
    const rows = [...document.querySelectorAll("#recv-files .file-row")];
    const saved = rows.filter((r) => r.dataset.state === "saved");
    const bytes = saved.reduce((sum, r) => sum + sizes[r.querySelector(".file-name").textContent], 0);
    const size = formatSize(bytes, TRANSFER_VIEW.units().storage);
    return line && line.textContent === I18N.t(key, { n: saved.length, total: rows.length, size });
  }, [key, sizes], { timeout: 60000 });
  return page.textContent("#recv-status .receive-summary");
}

// The same line in each language of `langs` once the page speaks it, each
// its own (not the English one), without raw keys; `shot(lang)` names a
// screenshot. The page speaks English again afterwards.
export async function receiveSummaryInLanguages(page, key, sizes, langs, shot) {
  const english = await receiveSummaryShown(page, key, sizes);
  for (const lang of langs) {
    await page.selectOption("#lang-top", lang);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    const shown = await receiveSummaryShown(page, key, sizes);
    check(shown !== english, lang + ": the line stayed " + shown);
    check((await rawKeys(page)).length === 0, lang + ": raw keys");
    await page.screenshot({ path: shot(lang) });
  }
  await page.selectOption("#lang-top", "en");
  await page.waitForFunction(() => document.documentElement.lang === "en");
}

// Runs `body`, prints "ok" or the failure with the problems seen, sets the exit code.
export async function run(body) {
  const problems = [];
  const browser = await launch();
  try {
    await body(browser, problems);
    check(problems.length === 0, problems.join("; "));
    console.log("ok");
  } catch (e) {
    console.log("FAILED: " + e.message + (problems.length ? " (" + problems.join("; ") + ")" : ""));
    process.exitCode = 1;
  } finally {
    await browser.close();
  }
}
