// A daemon without an identity provider (ZORVA_OIDC_ISSUER unset): Sign in
// on the Settings page says so in the page's language, with Retry, never in
// the sign-in client's English; the line follows a change of language.
// Usage: node signin_unset.mjs <entry URL> <screenshot folder> <language> <language>
// Prints "ok" or the first failure, and exits 0 or 1.
import path from "node:path";
import { check, expectReply, openEntry, rawKeys, run } from "./common.mjs";

const [entry, shots, ...languages] = process.argv.slice(2);
const ENGLISH = "sign-in is not configured";

async function choose(page, code) {
  await page.selectOption("#lang-top", code);
  await page.waitForFunction((c) => document.documentElement.lang === c, code);
}

// The failure line once it shows the catalogue's text of the page's
// language, and that text.
async function failureShown(page) {
  const want = "\u2715 " + (await page.evaluate(() => I18N.t("settings.signin_not_configured")));
  await page.waitForFunction((w) => {
    const fail = document.querySelector("#set-sign-in-wait .server-wait-fail");
    const text = document.querySelector("#set-sign-in-wait .server-wait-error");
    return fail && !fail.hidden && text && text.textContent === w;
  }, want, { timeout: 30000 }).catch(async () => {
    throw new Error("wanted \"" + want + "\", shown \"" + (await page.textContent("#page-settings")) + "\"");
  });
  return want;
}

await run(async (browser, problems) => {
  const page = await openEntry(browser, problems, entry);
  expectReply(page, 400, "/api/auth/login");
  const [first, second] = languages;
  await choose(page, first);
  await page.evaluate(() => { location.hash = "settings"; });
  await page.click("#set-sign-in");
  const said = await failureShown(page);
  check(said.includes("ZORVA_OIDC_ISSUER"), "the line names no variable: " + said);
  check(!(await page.textContent("#page-settings")).includes(ENGLISH), "the page shows the English text");
  check(!(await page.isDisabled("#set-sign-in-wait .server-wait-retry")), "Retry is off");
  await page.screenshot({ path: path.join(shots, "signin-unset-" + first + ".png") });
  // The line already shown follows the picker.
  await choose(page, second);
  await failureShown(page);
  check(!(await page.textContent("#page-settings")).includes(ENGLISH), "the page shows the English text");
  check((await rawKeys(page)).length === 0, "raw keys");
  await page.screenshot({ path: path.join(shots, "signin-unset-" + second + ".png") });
});
