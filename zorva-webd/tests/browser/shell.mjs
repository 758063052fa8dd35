// The page shell in headless Debian chromium (playwright-core, no browser
// download): the entry URL lands on "/" with the cookie, the rail speaks
// English and then German, and nothing breaks the content security policy.
// Usage: node shell.mjs <entry URL> <screenshot folder>; prints one line
// "ok" or the first failure, and exits 0 or 1.
import { createRequire } from "node:module";
import path from "node:path";
import fs from "node:fs";

const require = createRequire(path.join(process.env.ZORVA_SERVICES_DIR, "package.json"));
const { chromium } = require("playwright-core");

const [entry, shots] = process.argv.slice(2);
const base = new URL(entry).origin;
const problems = [];

function check(ok, what) {
  if (!ok) throw new Error(what);
}

const executablePath = fs.existsSync("/usr/lib/chromium/chromium") ? "/usr/lib/chromium/chromium" : "chromium";
const browser = await chromium.launch({
  executablePath,
  args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
try {
  const context = await browser.newContext({ locale: "en-US" });
  const page = await context.newPage();
  page.on("console", (m) => { if (m.type() === "error") problems.push("console: " + m.text()); });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error("CSP violation: " + e.violatedDirective + " " + e.blockedURI);
    });
  });

  const ready = () => page.waitForFunction(() => document.documentElement.dataset.ready === "true");
  await page.goto(entry);
  await ready();
  check(page.url() === base + "/", "landed on " + page.url());
  const cookie = (await context.cookies()).find((c) => c.name === "zorva_local");
  check(cookie && cookie.httpOnly && cookie.sameSite === "Strict" && cookie.path === "/",
        "cookie " + JSON.stringify(cookie));
  check(cookie.value === new URL(entry).searchParams.get("token"), "the cookie is not the token");

  const catalogue = (code) => page.evaluate((c) => fetch("/locales/" + c + ".json").then((r) => r.json()), code);
  const rail = () => page.$$eval(".rail-item .rail-label", (els) => els.map((e) => [e.dataset.i18n, e.textContent]));
  const railIn = async (code) => {
    const texts = await catalogue(code);
    const labels = await rail();
    check(labels.length === 10, "rail has " + labels.length + " items");
    for (const [key, text] of labels) {
      if (key in texts) check(text === texts[key], code + ": " + key + " shows " + JSON.stringify(text));
    }
    check(await page.evaluate(() => document.documentElement.lang) === code, "lang is not " + code);
    check(await page.isVisible("#rail .rail-label"), "the rail is collapsed");
    return labels;
  };

  const english = await railIn("en");
  const title = await page.textContent("#page-title");
  check(title === english[0][1], "title " + title);

  await page.selectOption("#lang-top", "de");
  await page.waitForFunction(() => document.documentElement.lang === "de");
  const german = await railIn("de");
  check(JSON.stringify(german) !== JSON.stringify(english), "German looks like English");
  check(await page.$eval("#lang-settings", (s) => s.value) === "de", "the other picker did not follow");
  // The choice reached the settings through a POST that carried the CSRF token.
  await page.waitForFunction(() => fetch("/api/settings").then((r) => r.json()).then((s) => s.language === "de"));

  // A new load keeps the language (local storage) and opens on another page by its hash.
  await page.goto(base + "/#settings");
  await ready();
  await railIn("de");
  check(await page.isVisible("#page-settings") && !(await page.isVisible("#page-start")), "#settings not shown");
  await page.screenshot({ path: path.join(shots, "shell-de.png") });
  await page.click("#theme-toggle");
  await page.screenshot({ path: path.join(shots, "shell-de-toggled.png") });

  check(problems.length === 0, problems.join("; "));
  console.log("ok");
} catch (e) {
  console.log("FAILED: " + e.message + (problems.length ? " (" + problems.join("; ") + ")" : ""));
  process.exitCode = 1;
} finally {
  await browser.close();
}
