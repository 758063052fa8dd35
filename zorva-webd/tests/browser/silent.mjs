// A signed-in daemon whose hub, cloud storage and store accept requests and
// never answer a byte (three fronts of the test's own): the Contacts,
// Requests, Cloud and Storages pages say whom they wait for while a request
// runs, then its error with Retry. After each "step: <front> failed" line
// the test turns that front into one of a working server and writes
// "<front> forwarded" into the control file; Retry on the page then brings
// what the working server holds.
// The same for the account's own requests: "signin" (signed out, the
// identity provider silent: the Account section of Settings), "locked"
// (a sealed profile whose hub is silent: the locked banner), "twofa"
// (signed in, the provider silent again: the two-factor set-up in the
// Account section) and "drive" (Google's token endpoint silent: the Drive
// sign-in of the Storages form).
// Usage: node silent.mjs <entry URL> <hub address> <cloud address> <store address> <control file> <screenshot folder>
//        node silent.mjs signin|locked|twofa|drive <entry URL> <provider, hub or token address> <control file> <screenshot folder>
// Prints "ok" or the first failure, and exits 0 or 1.
import fs from "node:fs";
import path from "node:path";
import { check, expectReply, openEntry, profileOpens, ready, run, watchedPage } from "./common.mjs";

const mode = ["signin", "locked", "twofa", "drive"].includes(process.argv[2]) ? process.argv[2] : "pages";
const args = process.argv.slice(mode === "pages" ? 2 : 3);
const [entry, hub, cloud, store, control, shots] =
  mode === "pages" ? args : [args[0], args[1], "", "", args[2], args[3]];
// "signin": the hub the profile key is fetched from after the sign-in.
const keyHub = mode === "signin" ? args[4] : "";
const LONG = { timeout: 90000 };
const STALLED = "network: Operation too slow. Less than 1 bytes/sec transferred the last 3 seconds";
// A stalled request to `server` as the pages name it, the network's words after it.
const stalled = (server) => "\u2715 " + server + " did not answer in time (" + STALLED + ")";

// The page's wait box `id` shows the waiting line for `server`, then the
// failure; the failure's text.
async function waitsThenFails(page, id, server) {
  await page.waitForFunction(([box, want]) => {
    const line = document.querySelector("#" + box + " .server-wait-line");
    return line && !line.hidden && line.textContent === want;
  }, [id, "waiting for " + server + "\u2026"], LONG);
  await page.waitForFunction((box) => {
    const fail = document.querySelector("#" + box + " .server-wait-fail");
    return fail && !fail.hidden && !document.querySelector("#" + box + " .server-wait-retry").disabled;
  }, id, LONG);
  return page.$eval("#" + id + " .server-wait-error", (e) => e.textContent);
}

async function forwarded(name) {
  console.log("step: " + name + " failed");
  for (let i = 0; i < 1200; i += 1) {
    if (fs.existsSync(control) && fs.readFileSync(control, "utf8").includes(name + " forwarded")) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("the test did not turn the " + name + " front");
}

await run(async (browser, problems) => {
  let page;
  if (mode === "locked") {
    // 423 is the locked profile's answer.
    const context = await browser.newContext({ locale: "en-US", viewport: { width: 1000, height: 900 } });
    page = await watchedPage(context, problems, [423]);
    await page.goto(entry);
    await ready(page);
  } else {
    page = await openEntry(browser, problems, entry);
  }
  let step = "";
  const at = (what) => { step = what; console.log("at: " + what); };
  try {
    const flows = { signin: signInFlow, locked: lockedFlow, twofa: twofaFlow, drive: driveFlow, pages: flow };
    await flows[mode](page, at);
  } catch (e) {
    await page.screenshot({ path: path.join(shots, "silent-failed.png"), fullPage: true });
    throw new Error(step + ": " + e.message);
  }
});

async function flow(page, at) {
  // The daemon answers the page's requests to the silent servers with their
  // errors (502).
  for (const route of ["/api/cloud/list", "/api/cloud/portals", "/api/cloud/status", "/api/s3/list"]) expectReply(page, 502, route);

  // Contacts: the daemon asks the hub for the profile.
  at("contacts");
  await page.evaluate(() => { location.hash = "contacts"; });
  let error = await waitsThenFails(page, "contacts-wait", hub);
  check(error === stalled(hub), "contacts: " + error);
  check(await page.isHidden("#tag-claim-box"), "the claim box shows while the profile is not known");
  await page.screenshot({ path: path.join(shots, "silent-contacts.png"), fullPage: true });
  await forwarded("hub");
  at("contacts retry");
  await page.click("#contacts-wait .server-wait-retry");
  await page.waitForSelector("#tag-claim-box:not([hidden])", LONG);
  check(await page.isHidden("#contacts-wait .server-wait-fail"), "the contacts error stays");

  // Requests, then Cloud: both ask the cloud storage.
  at("requests");
  await page.evaluate(() => { location.hash = "requests"; });
  error = await waitsThenFails(page, "rq-wait", cloud);
  check(error === stalled(cloud), "requests: " + error);
  at("cloud");
  await page.evaluate(() => { location.hash = "cloud"; });
  error = await waitsThenFails(page, "cl-wait", cloud);
  check(error === stalled(cloud), "cloud: " + error);
  check(await page.isHidden("#cl-empty"), "a folder whose listing failed shows as empty");
  await page.screenshot({ path: path.join(shots, "silent-cloud.png"), fullPage: true });
  await forwarded("cloud");
  at("cloud retry");
  await page.click("#cl-wait .server-wait-retry");
  await page.waitForSelector("#cl-empty:not([hidden])", LONG);
  check(await page.isHidden("#cl-wait .server-wait-fail"), "the cloud error stays");
  at("requests again");
  await page.evaluate(() => { location.hash = "requests"; });
  await page.waitForFunction(() => document.querySelector("#rq-wait .server-wait-fail").hidden, null, LONG);

  // Storages: the store's listing.
  at("storages");
  await page.evaluate(() => { location.hash = "storages"; });
  await page.click(".st3-row .st3-connect", LONG);
  error = await waitsThenFails(page, "st3-wait", store);
  check(error.startsWith("\u2715 Could not connect: " + store + " did not answer in time (s3 LIST : Operation timed out after "),
        "storages: " + error);
  check(await page.isHidden("#st3-conn-error"), "the connect's error shows twice");
  await page.screenshot({ path: path.join(shots, "silent-storages.png"), fullPage: true });
  await forwarded("store");
  at("storages retry");
  await page.click("#st3-wait .server-wait-retry");
  await page.waitForSelector("#st3-objects-empty:not([hidden])", LONG);
  check(await page.isHidden("#st3-wait .server-wait-fail"), "the storage error stays");
}

// Signed out: Sign in in Settings waits for the provider (`hub` here), then
// fails with Retry; the provider forwarded, Retry signs in (the test
// approves in the browser the daemon opened). The profile key that follows
// waits for the silent `keyHub`: named, then its error with Retry; that hub
// forwarded, Retry fetches the key.
async function signInFlow(page, at) {
  at("sign-in");
  // The daemon answers a sign-in that failed with its error (400).
  expectReply(page, 400, "/api/auth/login");
  await page.evaluate(() => { location.hash = "settings"; });
  await page.click("#set-sign-in");
  let error = await waitsThenFails(page, "set-sign-in-wait", hub);
  check(error.startsWith("\u2715 " + hub + " did not answer in time (") && error.includes(STALLED.slice(9)),
        "sign-in: " + error);
  await page.screenshot({ path: path.join(shots, "silent-sign-in.png"), fullPage: true });
  await forwarded("provider");
  at("sign-in retry");
  const reloaded = page.waitForNavigation(LONG);
  await page.click("#set-sign-in-wait .server-wait-retry");
  at("sign-in key");
  await page.waitForFunction((want) => {
    const line = document.querySelector("#set-sign-in-wait .server-wait-line");
    return line && !line.hidden && line.textContent === want;
  }, "waiting for " + keyHub + "\u2026", LONG);
  await reloaded;
  await page.waitForSelector("#account-chip.signed-in", LONG);
  await page.evaluate(() => { location.hash = "settings"; });
  // (After the reload the fetch has ended: its error is shown at once.)
  await page.waitForFunction(() => {
    const fail = document.querySelector("#set-sign-in-wait .server-wait-fail");
    return fail && !fail.hidden && !document.querySelector("#set-sign-in-wait .server-wait-retry").disabled;
  }, null, LONG);
  error = await page.$eval("#set-sign-in-wait .server-wait-error", (e) => e.textContent);
  check(error === stalled(keyHub), "sign-in key: " + error);
  await page.screenshot({ path: path.join(shots, "silent-sign-in-key.png"), fullPage: true });
  await forwarded("key");
  at("sign-in key retry");
  await page.click("#set-sign-in-wait .server-wait-retry");
  await page.waitForFunction(() => document.querySelector("#set-sign-in-wait .server-wait-fail").hidden, null, LONG);
  check(await page.isHidden("#set-sign-in-wait .server-wait-line"), "the waiting line stays");
}

// Signed in: Set up two-factor waits for the provider (`hub` here), then
// fails beside it with Retry, which stays after the page's own refreshes;
// the provider forwarded, Retry sets it up (the test approves in the browser
// the daemon opened).
async function twofaFlow(page, at) {
  at("two-factor");
  expectReply(page, 400, "/api/auth/setup-2fa");
  await page.evaluate(() => { location.hash = "settings"; });
  await page.waitForSelector("#set-twofa:not([hidden])", LONG);
  await page.click("#set-twofa");
  const error = await waitsThenFails(page, "set-sign-in-wait", hub);
  check(error.startsWith("\u2715 " + hub + " did not answer in time (") && error.includes(STALLED.slice(9)),
        "two-factor: " + error);
  check(await page.isHidden("#page-error"), "the failure is shown as the page's error too");
  await page.evaluate(() => ACCOUNT.refresh());
  check(await page.isVisible("#set-sign-in-wait .server-wait-fail"), "a refresh hides the failure");
  await page.screenshot({ path: path.join(shots, "silent-twofa.png"), fullPage: true });
  await forwarded("2fa provider");
  at("two-factor retry");
  await page.click("#set-sign-in-wait .server-wait-retry");
  await page.waitForFunction(() => document.getElementById("set-account-result").textContent ===
    "Two-factor setup finished \u2014 check your account.", null, LONG);
  check(await page.isHidden("#set-sign-in-wait .server-wait-fail"), "the two-factor error stays");
  check(await page.isHidden("#set-sign-in-wait .server-wait-line"), "the waiting line stays");
}

// Locked: Retry beside the banner names the hub while the key request runs,
// then its error; the hub forwarded, Retry opens the profile.
async function lockedFlow(page, at) {
  at("locked");
  await page.waitForSelector("#profile-locked:not([hidden])", LONG);
  await page.click("#profile-retry");
  await page.waitForFunction((want) => {
    const line = document.getElementById("profile-locked-wait");
    return !line.hidden && line.textContent === want;
  }, "waiting for " + hub + "\u2026", LONG);
  await page.waitForFunction(() => !document.getElementById("profile-locked-error").hidden &&
    !document.getElementById("profile-retry").disabled, null, LONG);
  const error = await page.$eval("#profile-locked-error", (e) => e.textContent);
  check(error === stalled(hub), "locked: " + error);
  await page.screenshot({ path: path.join(shots, "silent-locked.png"), fullPage: true });
  await forwarded("hub");
  at("locked retry");
  // (The daemon's own retry, every pass of its tag task, may come first.)
  const unlocks = [];
  page.on("response", (r) => { if (new URL(r.url()).pathname === "/api/profile/unlock") unlocks.push(r); });
  await page.click("#profile-retry", { timeout: 5000 }).catch(() => {});
  check(await profileOpens(page, 450), "the profile stays locked");
  for (const r of unlocks) check((await r.json().catch(() => ({ locked: false }))).locked === false, "the Retry's answer");
}

// The Drive sign-in: back from the consent tab, the daemon exchanges the
// code at a silent token endpoint (`hub` here): the form names it, then the
// error with Retry; the endpoint forwarded, Retry signs in again.
async function driveFlow(page, at) {
  at("drive");
  const status = () => page.textContent("#st3-gdrive-status");
  await page.evaluate(() => { location.hash = "storages"; });
  await page.waitForSelector("#page-storages:not([hidden])");
  await page.click("#st3-new");
  await page.selectOption("#st3-provider", "google-drive");
  let tab = page.context().waitForEvent("page");
  await page.click("#st3-gdrive");
  let consent = await tab;
  await page.waitForFunction((want) => document.getElementById("st3-gdrive-status").textContent === want,
    "waiting for " + hub + "\u2026", LONG);
  await page.waitForSelector("#st3-gdrive-retry:not([hidden])", LONG);
  const error = await status();
  check(error.startsWith("\u2715 " + hub + " did not answer in time (Google token exchange: ") && error.endsWith(STALLED.slice(9) + ")"),
        "drive: " + error);
  await consent.close();
  await page.screenshot({ path: path.join(shots, "silent-drive.png"), fullPage: true });
  await forwarded("token");
  at("drive retry");
  tab = page.context().waitForEvent("page");
  await page.click("#st3-gdrive-retry");
  consent = await tab;
  await page.waitForFunction(() => document.getElementById("st3-gdrive-status").textContent.startsWith("Connected as "),
    null, LONG);
  check(await page.isHidden("#st3-gdrive-retry"), "Retry stays beside the account");
  await consent.close();
}
