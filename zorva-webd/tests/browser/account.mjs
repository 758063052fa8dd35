// The account chip and the Account section of Settings in headless chromium:
// sign-in from the chip (the test approves the daemon's authorization URL at
// the provider meanwhile), then sign-out from Settings. Each change of
// account loads the page again.
// Usage: node account.mjs <entry URL> <expected user line> <screenshot folder>
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { check, watchedPage, ready, rawKeys, run } from "./common.mjs";

const [entry, user, shots] = process.argv.slice(2);
const base = new URL(entry).origin;
const LONG = { timeout: 150000 };

await run(async (browser, problems) => {
  const context = await browser.newContext({ locale: "en-US", colorScheme: "dark", viewport: { width: 1100, height: 900 } });
  const page = await watchedPage(context, problems);
  await page.goto(entry);
  await ready(page);
  const en = await page.evaluate(() => fetch("/locales/en.json").then((r) => r.json()));
  const chip = () => page.textContent("#account-chip-text");
  await page.waitForFunction(() => ACCOUNT.seen);
  check(await chip() === en["web.sign_in"], "the chip reads " + await chip());

  // The chip starts the sign-in and shows it going on; the new account
  // loads the page again, and the chip then names the user.
  const loaded = page.waitForEvent("load", LONG);
  await page.click("#account-chip");
  await page.waitForFunction((t) => document.getElementById("account-chip-text").textContent === t, en["web.signing_in"]);
  check(await page.isDisabled("#account-chip"), "the chip stays on during the sign-in");
  await loaded;
  await ready(page);
  await page.waitForFunction((u) => document.getElementById("account-chip-text").textContent === u, user, LONG);
  check(await page.$eval("#account-chip", (c) => c.classList.contains("signed-in")), "the chip is not marked signed in");
  const who = await page.evaluate(() => fetch("/api/auth/whoami").then((r) => r.json()));
  check(who.signedIn && who.user === user, "whoami " + JSON.stringify(who));

  // A signed-in chip opens Settings, whose Account section names the user.
  await page.click("#account-chip");
  await page.waitForSelector("#page-settings:not([hidden])");
  check(await page.textContent("#set-account-line") === en["settings.signed_in_as"].replace("{user}", user),
    "account line " + await page.textContent("#set-account-line"));
  check(await page.isVisible("#set-sign-out") && await page.isHidden("#set-sign-in"), "sign-out not offered");
  check(await page.isHidden("#profile-locked"), "the profile is locked after the sign-in");
  check((await rawKeys(page)).length === 0, "raw keys");
  await page.screenshot({ path: path.join(shots, "settings-signed-in.png"), fullPage: true });

  // Sign-out: the page loads again, signed out.
  const reloaded = page.waitForEvent("load", LONG);
  await page.click("#set-sign-out");
  await reloaded;
  await ready(page);
  await page.waitForFunction((t) => ACCOUNT.seen && document.getElementById("account-chip-text").textContent === t, en["web.sign_in"]);
  const after = await page.evaluate(() => fetch("/api/auth/whoami").then((r) => r.json()));
  check(!after.signedIn, "whoami after sign-out " + JSON.stringify(after));
  await page.goto(base + "/#settings");
  await ready(page);
  await page.waitForFunction(() => ACCOUNT.seen);
  check(await page.textContent("#set-account-line") === en["settings.not_signed_in"], "account line after sign-out");
  check(await page.isVisible("#set-sign-in") && await page.isHidden("#set-sign-out"), "sign-in not offered again");
  await context.close();
});
