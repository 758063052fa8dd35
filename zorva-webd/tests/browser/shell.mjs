// The page shell in headless chromium: the entry URL lands on "/" with the
// cookie; the rail speaks English, then German, then Ukrainian without a
// reload and without a raw key; the theme is set before the first paint;
// every page is photographed in both themes and in German.
// Usage: node shell.mjs <entry URL> <screenshot folder>; prints "ok" or the
// first failure, and exits 0 or 1.
import path from "node:path";
import { check, watchedPage, ready, rawKeys, run } from "./common.mjs";

const [entry, shots] = process.argv.slice(2);
const base = new URL(entry).origin;
const PAGES = ["start", "contacts", "send", "receive", "requests", "cloud", "storages", "activity", "speedtest", "settings"];

await run(async (browser, problems) => {
  const context = await browser.newContext({ locale: "en-US", colorScheme: "dark", viewport: { width: 1100, height: 820 } });
  const page = await watchedPage(context, problems);
  await page.goto(entry);
  await ready(page);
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
    for (const [key, text] of labels) check(text === texts[key], code + ": " + key + " shows " + JSON.stringify(text));
    check(await page.evaluate(() => document.documentElement.lang) === code, "lang is not " + code);
    check(await page.isVisible("#rail .rail-label"), "the rail is collapsed");
    const raw = await rawKeys(page);
    check(raw.length === 0, code + ": raw keys " + raw.join(", "));
    return labels;
  };

  const english = await railIn("en");
  check(await page.textContent("#page-title") === english[0][1], "title " + await page.textContent("#page-title"));
  const loads = [];
  page.on("load", () => loads.push(page.url()));

  // en -> de -> uk, without a reload; the other picker follows; the choice is saved.
  await page.selectOption("#lang-top", "de");
  await page.waitForFunction(() => document.documentElement.lang === "de");
  const german = await railIn("de");
  check(JSON.stringify(german) !== JSON.stringify(english), "German looks like English");
  check(await page.$eval("#lang-settings", (s) => s.value) === "de", "the other picker did not follow");
  await page.waitForFunction(() => fetch("/api/settings").then((r) => r.json()).then((s) => s.language === "de"));
  await page.evaluate(() => { location.hash = "settings"; });
  await page.selectOption("#lang-settings", "uk");
  await page.waitForFunction(() => document.documentElement.lang === "uk");
  await railIn("uk");
  check(await page.$eval("#lang-top", (s) => s.value) === "uk", "the top picker did not follow");
  check(loads.length === 0, "the page loaded again: " + loads.join(" "));

  // A new load keeps the language and opens the page its hash names.
  await page.goto(base + "/#settings");
  await ready(page);
  await railIn("uk");
  check(await page.isVisible("#page-settings") && !(await page.isVisible("#page-start")), "#settings not shown");

  // The toggle flips the theme and saves the choice and the resolved darkness.
  const before = await page.evaluate(() => document.documentElement.dataset.theme);
  await page.click("#theme-toggle");
  const after = await page.evaluate(() => document.documentElement.dataset.theme);
  check(before === "dark" && after === "light", "toggle: " + before + " -> " + after);
  await page.waitForFunction(() => fetch("/api/settings").then((r) => r.json())
    .then((s) => s.theme === "light" && s.dark_mode === false));

  // Each page, in both themes, in English and in German.
  for (const [lang, theme] of [["en", "dark"], ["en", "light"], ["de", "dark"], ["de", "light"]]) {
    await page.selectOption("#lang-top", lang);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    await page.selectOption("#set-theme", theme);
    const painted = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    check(painted === (theme === "dark" ? "rgb(32, 32, 32)" : "rgb(243, 246, 251)"), theme + " backdrop " + painted);
    for (const p of PAGES) {
      await page.evaluate((h) => { location.hash = h; }, p);
      await page.waitForFunction((h) => !document.getElementById("page-" + h).hidden, p);
      check((await rawKeys(page)).length === 0, lang + " " + p + ": raw keys");
      await page.screenshot({ path: path.join(shots, `${p}-${lang}-${theme}.png`), fullPage: true });
    }
  }
  await context.close();

  // Before the first paint: the style sheet is held back until the theme is
  // read, and scripts after it cannot run before it arrives.
  const cases = [
    [{ colorScheme: "light" }, null, "light"],
    [{ colorScheme: "dark" }, null, "dark"],
    [{ colorScheme: "dark" }, "light", "light"],
    [{ colorScheme: "light" }, "dark", "dark"],
  ];
  for (const [options, stored, want] of cases) {
    const c = await browser.newContext(options);
    await c.addCookies([{ name: "zorva_local", value: cookie.value, url: base }]);
    if (stored) await c.addInitScript((v) => localStorage.setItem("zorva-theme", v), stored);
    const p = await watchedPage(c, problems);
    let seen = null;
    await p.route("**/style.css", async (route) => {
      seen = await p.evaluate(() => document.documentElement.dataset.theme);
      await route.continue();
    });
    await p.goto(base + "/");
    check(seen === want, JSON.stringify(options) + " stored " + stored + ": first paint " + seen);
    await c.close();
  }
});
