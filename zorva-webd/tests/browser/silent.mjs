// A signed-in daemon whose hub, cloud storage and store accept requests and
// never answer a byte (three fronts of the test's own): the Contacts,
// Requests, Cloud and Storages pages say whom they wait for while a request
// runs, then its error with Retry. After each "step: <front> failed" line
// the test turns that front into one of a working server and writes
// "<front> forwarded" into the control file; Retry on the page then brings
// what the working server holds.
// Usage: node silent.mjs <entry URL> <hub address> <cloud address> <store address> <control file> <screenshot folder>
// Prints "ok" or the first failure, and exits 0 or 1.
import fs from "node:fs";
import path from "node:path";
import { check, expectReply, openEntry, run } from "./common.mjs";

const [entry, hub, cloud, store, control, shots] = process.argv.slice(2, 8);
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
  const page = await openEntry(browser, problems, entry);
  let step = "";
  const at = (what) => { step = what; console.log("at: " + what); };
  try {
    await flow(page, at);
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
  check(error.startsWith("\u2715 Could not connect: s3 LIST : Operation timed out after "), "storages: " + error);
  check(await page.isHidden("#st3-conn-error"), "the connect's error shows twice");
  await page.screenshot({ path: path.join(shots, "silent-storages.png"), fullPage: true });
  await forwarded("store");
  at("storages retry");
  await page.click("#st3-wait .server-wait-retry");
  await page.waitForSelector("#st3-objects-empty:not([hidden])", LONG);
  check(await page.isHidden("#st3-wait .server-wait-fail"), "the storage error stays");
}
