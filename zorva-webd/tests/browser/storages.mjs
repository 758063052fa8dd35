// The Storages page in headless chromium against a local-folder integration.
// Usage: node storages.mjs local <entry URL> <pick file> <store folder> <upload file> <save folder> <screenshot folder>
//   The daemon's dialogs answer with the path written to <pick file>. A new
//   integration is refused without a name, tested, saved, connected and
//   browsed; a file goes up and comes down again, a folder is made, a file
//   renamed and deleted; the integration is disconnected and removed.
// Usage: node storages.mjs drive <entry URL> <account e-mail> <screenshot folder>
//   The Google sign-in opens in a tab of its own, without an opener; the page
//   follows it to its end and saves the Drive integration.
// Usage: node storages.mjs refused <entry URL> <endpoint> <server> <screenshot folder>
//   An S3 integration of <endpoint> (s3rver behind its SigV4-verifying
//   front, "host:port" <server>) with an access key the store does not know
//   is tested in German: the form says that the store refused the keys in
//   the page's language, the store's words after it; in Russian once the
//   page's picker switches.
// Usage: node storages.mjs retry <entry URL> <pick file> <save folder> <front endpoint> <store pid> <object size> <screenshot folder>
//   An S3 integration of s3rver behind its SigV4-verifying front (which
//   counts what it serves) downloads "big.bin" of <object size> bytes, its
//   16 MiB ranges under way together; the store stops (SIGSTOP of <store
//   pid>) while none of them is whole, and the row fails in the page's
//   words and offers Retry, its partial beside the destination. Once the
//   store goes on, Retry pressed on the page starts the row's count from
//   what the partial holds, the count never falls, the file is saved, and
//   the store serves only the bytes the partial missed: no range is asked
//   from its first byte again.
// Usage: node storages.mjs kept <entry URL> <pick file> <save folder> <endpoint> <screenshot folder>
//   The page in German, an S3 integration of <endpoint> (its store's port
//   held to a low rate) holding x/dup.bin (large), y/dup.bin (small) and
//   big.bin: x's dup.bin is downloaded, then y's, into one folder, while
//   nothing stands at that name; the user's own big.bin is made in the
//   folder while big.bin downloads. Neither download writes over a file
//   that appeared at its name: each row that took a numbered name says so,
//   in German, and names the file as saved. Retry is not offered for an
//   object that is not there.
// Prints "ok" or the first failure, and exits 0 or 1.
import fs from "node:fs";
import path from "node:path";
import { check, watchedPage, ready, rawKeys, run } from "./common.mjs";

const mode = process.argv[2];
const [entry, pickFile, store, upFile, saveDir, shots] = process.argv.slice(3, 9);
const picks = (p) => fs.writeFileSync(pickFile, p + "\n");

// Each part of the flow names itself, so that a failure says where it was.
const step = (what) => console.log("step: " + what);

async function flow(browser, problems) {
  const context = await browser.newContext({ locale: "en-US", colorScheme: "dark", viewport: { width: 1180, height: 900 } });
  const page = await watchedPage(context, problems);
  try {
    await local(page);
  } catch (e) {
    await page.screenshot({ path: path.join(shots, "storages-failed.png"), fullPage: true });
    throw e;
  }
  await context.close();
}

async function local(page) {
  await page.goto(entry);
  await ready(page);
  const en = await page.evaluate(() => fetch("/locales/en.json").then((r) => r.json()));
  const uk = await page.evaluate(() => fetch("/locales/uk.json").then((r) => r.json()));
  await page.evaluate(() => { location.hash = "storages"; });
  await page.waitForSelector("#page-storages:not([hidden])");
  await page.waitForSelector("#st3-empty:not([hidden])");

  step("A typed secret goes with its form");
  // What was typed into a secret field is gone once the form closes, and a
  // new form never shows (nor saves) the last one's service-account key.
  await page.click("#st3-new");
  await page.selectOption("#st3-provider", "google-cloud");
  check(await page.isVisible("#st3-secret-multi"), "the service account's field");
  await page.fill("#st3-secret-multi", '{"private_key":"-----BEGIN PRIVATE KEY-----\\nMIIE"}');
  await page.click("#st3-form-cancel");
  await page.waitForSelector("#st3-form", { state: "hidden" });
  check(await page.$eval("#st3-secret-multi", (e) => e.value) === "", "a closed form keeps the typed key");
  await page.click("#st3-new");
  await page.selectOption("#st3-provider", "minio");
  await page.fill("#st3-secret", "typed-secret-key");
  await page.click("#st3-form-cancel");
  check(await page.$eval("#st3-secret", (e) => e.value) === "", "a closed form keeps the typed secret");
  await page.click("#st3-new");
  await page.selectOption("#st3-provider", "google-cloud");
  check(await page.inputValue("#st3-secret-multi") === "", "a new form shows the last form's key");
  await page.click("#st3-form-cancel");

  step("A regional template takes the region");
  // The template stands in the endpoint field, takes the region as it is
  // typed, and a form without it (or with a host left incomplete) is not
  // sent; an endpoint the user typed stays as typed.
  await page.click("#st3-new");
  await page.selectOption("#st3-provider", "wasabi");
  const template = "https://s3.{region}.wasabisys.com";
  check(await page.inputValue("#st3-endpoint") === template, "the template in the endpoint field");
  await page.fill("#st3-region", "eu-central-1");
  check(await page.inputValue("#st3-endpoint") === "https://s3.eu-central-1.wasabisys.com", "the region filled in");
  await page.fill("#st3-region", "");
  check(await page.inputValue("#st3-endpoint") === template, "the template back without a region");
  await page.fill("#st3-name", "W");
  await page.fill("#st3-bucket", "b");
  await page.fill("#st3-access", "k");
  await page.fill("#st3-secret", "s");
  await page.click("#st3-form-save");
  check(await page.textContent("#st3-form-result") === en["s3.err_endpoint_region"], "saved without the region");
  await page.fill("#st3-endpoint", "https://s3..wasabisys.com");
  await page.fill("#st3-region", "us-west-1");
  check(await page.inputValue("#st3-endpoint") === "https://s3..wasabisys.com", "a typed endpoint followed the region");
  await page.click("#st3-form-save");
  check(await page.textContent("#st3-form-result") === en["s3.err_endpoint_incomplete"], "saved an incomplete endpoint");
  await page.selectOption("#st3-provider", "local-mount");
  await page.fill("#st3-bucket", "nas/share");
  await page.click("#st3-form-save");
  check(await page.textContent("#st3-form-result") === en["s3.err_folder_relative"], "saved a relative folder");
  await page.click("#st3-form-cancel");
  await page.waitForSelector("#st3-form", { state: "hidden" });

  step("The form adapts");
  // The form adapts to the provider: a local folder has no keys.
  await page.click("#st3-new");
  await page.selectOption("#st3-provider", "local-mount");
  check(await page.textContent("#st3-bucket-label") === en["s3.folder_path"], "the folder field's caption");
  check(await page.isHidden("#st3-access-box") && await page.isHidden("#st3-secret-box"), "keys asked for a local folder");
  await page.click("#st3-form-save");
  check(await page.textContent("#st3-form-result") === en["s3.err_name"], "saved without a name");
  await page.fill("#st3-name", "Team <b>share</b>");
  await page.fill("#st3-bucket", store);
  await page.click("#st3-form-test");
  await page.waitForFunction((t) => document.getElementById("st3-form-result").textContent === t, en["web.s3_reachable"]);
  await page.click("#st3-form-save");
  await page.waitForSelector("#st3-form", { state: "hidden" });
  await page.waitForSelector(".st3-row");
  // Names are shown as text, never read as markup.
  check(await page.textContent(".st3-row strong") === "Team <b>share</b>", "the integration's name");
  check(await page.$(".st3-row strong b") === null, "a name was read as markup");

  step("Connect and browse");
  // Connect and browse.
  await page.click(".st3-row .st3-connect");
  await page.waitForSelector("#st3-browser:not([hidden])");
  await page.waitForSelector('#st3-objects tr[data-name="seed"][data-dir="true"]');
  await page.click('#st3-objects tr[data-name="seed"] .st3-open');
  await page.waitForSelector('#st3-objects tr[data-name="hello.txt"]');
  check((await page.textContent("#st3-path")) === "/seed", "the path line: " + await page.textContent("#st3-path"));
  await page.click("#st3-up");
  await page.waitForSelector('#st3-objects tr[data-name="seed"]');

  step("Upload one picked");
  // Upload one picked file into a new folder.
  await page.click("#st3-mkdir");
  await page.waitForSelector("#ask-modal:not([hidden])");
  check(await page.textContent("#ask-title") === en["s3.new_folder_label"], "the new-folder question");
  await page.fill("#ask-input", "inbox");
  await page.press("#ask-input", "Enter");
  await page.waitForSelector('#st3-objects tr[data-name="inbox"]');
  check(fs.statSync(path.join(store, "inbox")).isDirectory(), "no folder in the store");
  await page.click('#st3-objects tr[data-name="inbox"] .st3-open');
  await page.waitForSelector("#st3-objects-empty:not([hidden])");
  picks(upFile);
  await page.click("#st3-upload-file");
  const base = path.basename(upFile);
  await page.waitForSelector('#st3-objects tr[data-name="' + base + '"]', { timeout: 60000 });
  await page.waitForSelector('.st3-transfer[data-active="false"]');
  const upLine = await page.textContent(".st3-transfer span");
  check(upLine === en["s3.uploaded"].replace("{name}", base), "the upload's line: " + upLine);
  check(fs.readFileSync(path.join(store, "inbox", base)).equals(fs.readFileSync(upFile)), "the uploaded bytes");
  await page.screenshot({ path: path.join(shots, "storages-en-dark.png"), fullPage: true });

  step("The speed probe");
  // The speed probe answers with both rates.
  await page.click("#st3-speedtest");
  await page.waitForSelector("#st3-measure:not(.muted)", { timeout: 60000 });
  check(await page.$eval("#st3-measure", (e) => e.className) === "ok-text", "the probe failed: " + await page.textContent("#st3-measure"));
  check(/↑ [0-9.]+ [MG]bps \([0-9.]+ [KMG]B\/s\) +↓ [0-9.]+ [MG]bps \([0-9.]+ [KMG]B\/s\)/.test(await page.textContent("#st3-measure")), "the probe's line: " + await page.textContent("#st3-measure"));

  step("Rename onto a taken name");
  // A file of the new name stands in the folder: the page asks, and Cancel
  // keeps both as they are.
  fs.writeFileSync(path.join(store, "inbox", "renamed.bin"), "older");
  await page.click("#st3-refresh");
  await page.waitForSelector('#st3-objects tr[data-name="renamed.bin"]');
  await page.click('#st3-objects tr[data-name="' + base + '"] .st3-rename');
  await page.waitForSelector("#ask-modal:not([hidden])");
  await page.fill("#ask-input", "renamed.bin");
  await page.click("#ask-ok");
  await page.waitForSelector("#confirm-modal:not([hidden])");
  check(await page.textContent("#confirm-title") === en["s3.remote_conflict_title"], "the rename question's title");
  check(await page.textContent("#confirm-body") === en["web.cloud_replace_body"].replace("{name}", "renamed.bin"), "the rename question");
  await page.click("#confirm-cancel");
  await page.waitForSelector("#confirm-modal", { state: "hidden" });
  check(fs.readFileSync(path.join(store, "inbox", "renamed.bin"), "utf8") === "older", "a cancelled rename replaced the file");
  check(fs.existsSync(path.join(store, "inbox", base)), "a cancelled rename moved the file");

  step("Rename to a folder's form");
  // A name ending in "/" (or naming a folder path) is no object's name: the
  // page says so and sends nothing.
  const renames = [];
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/s3/rename") renames.push(r); });
  for (const bad of ["renamed.bin/", "sub/name", ".."]) {
    await page.click('#st3-objects tr[data-name="' + base + '"] .st3-rename');
    await page.waitForSelector("#ask-modal:not([hidden])");
    await page.fill("#ask-input", bad);
    await page.click("#ask-ok");
    await page.waitForFunction((t) => document.getElementById("st3-note").textContent === t, en["s3.err_object_name_characters"]);
    check(await page.$eval("#st3-note", (e) => e.className) === "error-text", "the refusal is not shown as an error");
    check(await page.$eval("#confirm-modal", (e) => e.hidden), "a question for " + bad);
  }
  check(renames.length === 0, "a refused name was sent");
  check(fs.existsSync(path.join(store, "inbox", base)), "a refused rename moved the file");

  step("Rename it");
  // Rename it (replacing the older file once asked), and download it into a
  // chosen folder.
  await page.click('#st3-objects tr[data-name="' + base + '"] .st3-rename');
  await page.waitForSelector("#ask-modal:not([hidden])");
  check(await page.inputValue("#ask-input") === base, "the rename starts from the old name");
  await page.fill("#ask-input", "renamed.bin");
  await page.click("#ask-ok");
  await page.waitForSelector("#confirm-modal:not([hidden])");
  await page.click("#confirm-ok");
  await page.waitForSelector('#st3-objects tr[data-name="' + base + '"]', { state: "detached" });
  await page.waitForSelector('#st3-objects tr[data-name="renamed.bin"]');
  check(fs.readFileSync(path.join(store, "inbox", "renamed.bin")).equals(fs.readFileSync(upFile)), "the replaced bytes");
  picks(saveDir);
  await page.click("#st3-save-to-choose");
  await page.waitForFunction((d) => document.getElementById("st3-save-to").value === d, fs.realpathSync(saveDir));
  await page.click('#st3-objects tr[data-name="renamed.bin"] .st3-download');
  const saved = path.join(saveDir, "renamed.bin");
  for (let i = 0; i < 300 && !fs.existsSync(saved); i += 1) await new Promise((r) => setTimeout(r, 100));
  await page.waitForFunction(() => [...document.querySelectorAll(".st3-transfer")].filter((e) => e.dataset.active === "false").length >= 2);
  check(fs.readFileSync(saved).equals(fs.readFileSync(upFile)), "the downloaded bytes");

  step("A folder whose names meet");
  // Objects whose names meet on one local name (a backslash, ":" and "_"):
  // each is saved, the first in key order under the name, the next under
  // the first free numbered name beside it; the row counts all of them.
  const meet = { "one\\same.txt": "one", "two\\same.txt": "two", "t:1.txt": "colon", "t_1.txt": "underscore" };
  fs.mkdirSync(path.join(store, "inbox", "meet"));
  for (const [name, bytes] of Object.entries(meet)) fs.writeFileSync(path.join(store, "inbox", "meet", name), bytes);
  await page.click("#st3-refresh");
  await page.waitForSelector('#st3-objects tr[data-name="meet"][data-dir="true"]');
  await page.click('#st3-objects tr[data-name="meet"] .st3-download');
  await page.waitForFunction(() => [...document.querySelectorAll(".st3-transfer")].filter((e) => e.dataset.active === "false").length >= 3);
  const rows = await page.$$eval(".st3-transfer", (all) => all.map((e) => e.textContent));
  check(rows.some((t) => t.includes("Saved 4 object(s) from meet/")), "the folder's row: " + rows.join(" | "));
  const got = {};
  for (const name of fs.readdirSync(path.join(saveDir, "meet")).sort()) got[name] = fs.readFileSync(path.join(saveDir, "meet", name), "utf8");
  check(JSON.stringify(got) === JSON.stringify({ "same (1).txt": "two", "same.txt": "one", "t_1 (1).txt": "underscore", "t_1.txt": "colon" }),
        "the saved files: " + JSON.stringify(got));
  fs.rmSync(path.join(store, "inbox", "meet"), { recursive: true });
  await page.click("#st3-refresh");
  await page.waitForSelector('#st3-objects tr[data-name="meet"]', { state: "detached" });

  step("Ukrainian, light");
  // Ukrainian, light: the same page in the other words.
  await page.selectOption("#lang-top", "uk");
  await page.waitForFunction(() => document.documentElement.lang === "uk");
  await page.click("#theme-toggle");
  check(await page.evaluate(() => document.documentElement.dataset.theme) === "light", "the theme did not turn light");
  check(await page.textContent("#st3-upload-file") === uk["s3.upload_file"], "the upload button in Ukrainian");
  check(await page.textContent("#st3-transfers-title") === uk["s3.transfers_n"].replace("{n}", "0"), "the transfers title in Ukrainian");
  check((await rawKeys(page)).length === 0, "raw keys: " + (await rawKeys(page)).join(","));
  await page.screenshot({ path: path.join(shots, "storages-uk-light.png"), fullPage: true });

  step("Delete: Cancel");
  // Delete: Cancel keeps it, Delete removes it.
  await page.click('#st3-objects tr[data-name="renamed.bin"] .st3-delete');
  await page.waitForSelector("#confirm-modal:not([hidden])");
  check((await page.textContent("#confirm-body")).includes("renamed.bin"), "the question names the file");
  await page.click("#confirm-cancel");
  check(fs.existsSync(path.join(store, "inbox", "renamed.bin")), "deleted without consent");
  await page.click('#st3-objects tr[data-name="renamed.bin"] .st3-delete');
  await page.click("#confirm-ok");
  await page.waitForSelector("#st3-objects-empty:not([hidden])");
  check(!fs.existsSync(path.join(store, "inbox", "renamed.bin")), "the file is still in the store");

  step("Disconnect, then");
  // Disconnect, then remove the integration.
  await page.click("#st3-browser-disconnect");
  await page.waitForSelector("#st3-browser", { state: "hidden" });
  await page.click(".st3-row .st3-remove");
  await page.waitForSelector("#confirm-modal:not([hidden])");
  await page.click("#confirm-ok");
  await page.waitForSelector("#st3-empty:not([hidden])");
  check(await page.$(".st3-row") === null, "the integration is still listed");
  const profiles = await page.evaluate(() => fetch("/api/s3/profiles").then((r) => r.json()));
  check(profiles.profiles.length === 0, "the daemon still has it");
  check(fs.existsSync(path.join(store, "seed", "hello.txt")), "removing the integration touched the folder");
}

async function driveFlow(browser, problems) {
  const [email, driveShots] = process.argv.slice(4, 6);
  const context = await browser.newContext({ locale: "en-US", colorScheme: "light", viewport: { width: 1180, height: 900 } });
  const page = await watchedPage(context, problems);
  await page.goto(entry);
  await ready(page);
  const en = await page.evaluate(() => fetch("/locales/en.json").then((r) => r.json()));
  await page.evaluate(() => { location.hash = "storages"; });
  await page.waitForSelector("#page-storages:not([hidden])");
  await page.click("#st3-new");
  await page.selectOption("#st3-provider", "google-drive");
  check(await page.isVisible("#st3-gdrive") && await page.isHidden("#st3-bucket-box"), "the Drive form");
  const tab = context.waitForEvent("page");
  await page.click("#st3-gdrive");
  const consent = await tab;
  check(await consent.evaluate(() => window.opener === null), "the sign-in tab can reach the page");
  await page.waitForFunction((t) => document.getElementById("st3-gdrive-status").textContent === t,
    en["s3.gdrive_connected_as"].replace("{email}", email), { timeout: 60000 });
  await consent.close();
  await page.fill("#st3-name", "My Drive");
  await page.click("#st3-form-save");
  await page.waitForSelector('.st3-row strong:text-is("My Drive")');
  check((await rawKeys(page)).length === 0, "raw keys");
  await page.screenshot({ path: path.join(driveShots, "storages-drive-en-light.png"), fullPage: true });
  await context.close();
}

async function refusedFlow(browser, problems) {
  const [endpoint, server, refusedShots] = process.argv.slice(4, 7);
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1180, height: 900 } });
  const page = await watchedPage(context, problems);
  await page.goto(entry);
  await ready(page);
  await page.selectOption("#lang-top", "de");
  await page.waitForFunction(() => document.documentElement.lang === "de");
  await page.evaluate(() => { location.hash = "storages"; });
  await page.waitForSelector("#page-storages:not([hidden])");
  await page.click("#st3-new");
  await page.selectOption("#st3-provider", "minio");
  await page.fill("#st3-name", "Emu");
  await page.fill("#st3-endpoint", endpoint);
  await page.fill("#st3-bucket", "bkt");
  await page.fill("#st3-access", "FALSCH");
  await page.fill("#st3-secret", "S3RVER");
  await page.check("#st3-allowhttp");
  await page.click("#st3-form-test");
  for (const lang of ["de", "ru"]) {
    if (lang !== "de") {
      await page.selectOption("#lang-top", lang);
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    }
    // "The test failed:", the refusal in the page's words, then the store's.
    const want = await page.evaluate((server) => I18N.t("web.s3_test_failed") + " " +
      I18N.t("neterr.wrong_keys", { server }) + " (s3 LIST : 403 InvalidAccessKeyId", server);
    try {
      await page.waitForFunction((w) => document.getElementById("st3-form-result").textContent.startsWith(w), want,
        { timeout: 60000 });
    } finally {
      await page.screenshot({ path: path.join(refusedShots, "storages-refused-" + lang + ".png"), fullPage: true });
    }
    check((await rawKeys(page)).length === 0, lang + ": raw keys");
  }
  await context.close();
}

async function retryFlow(browser, problems) {
  const [pick, save, endpoint, storePid, sizeText, retryShots] = process.argv.slice(4, 10);
  const size = Number(sizeText);
  const range = 16 * 1048576;
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1180, height: 900 } });
  const page = await watchedPage(context, problems);
  const progress = async () => (await page.evaluate(() => fetch("/api/s3/progress").then((r) => r.json()))).transfers;
  const served = async (forget) =>
    (await fetch(endpoint + "/_test/served", { method: forget ? "DELETE" : "GET" }).then((r) => r.json()));
  let stopped = false;
  try {
    await page.goto(entry);
    await ready(page);
    await page.evaluate(() => { location.hash = "storages"; });
    await page.waitForSelector("#page-storages:not([hidden])");
    step("An S3 integration");
    await page.click("#st3-new");
    await page.selectOption("#st3-provider", "minio");
    await page.fill("#st3-name", "Emu");
    await page.fill("#st3-endpoint", endpoint);
    await page.fill("#st3-bucket", "bkt");
    await page.fill("#st3-access", "S3RVER");
    await page.fill("#st3-secret", "S3RVER");
    await page.check("#st3-allowhttp");
    await page.click("#st3-form-save");
    await page.waitForSelector("#st3-form", { state: "hidden" });
    await page.click(".st3-row .st3-connect");
    await page.waitForSelector('#st3-objects tr[data-name="big.bin"]', { timeout: 60000 });
    fs.writeFileSync(pick, save + "\n");
    await page.click("#st3-save-to-choose");
    await page.waitForFunction((d) => document.getElementById("st3-save-to").value === d, fs.realpathSync(save));

    step("The download, stopped in the middle of its ranges");
    await page.click('#st3-objects tr[data-name="big.bin"] .st3-download');
    await page.waitForSelector('.st3-transfer[data-active="true"]');
    // A third of a range's bytes a range, none of them whole.
    const stopAt = Math.floor(range / 3) * Math.ceil(size / range);
    let row = null;
    for (let i = 0; i < 1200; i += 1) {
      row = (await progress())[0];
      if (row && (row.done >= stopAt || !row.active)) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    check(row && row.active, "the download ended before the stop: " + JSON.stringify(row));
    process.kill(Number(storePid), "SIGSTOP");
    stopped = true;
    await page.waitForSelector(".st3-transfer .transfer-retry", { timeout: 120000 });
    const failed = (await progress())[0];
    check(!failed.active && failed.retry === true, "the failed row: " + JSON.stringify(failed));
    check(failed.done >= stopAt && failed.done < size, "the failed row keeps what came: " + JSON.stringify(failed));
    // The store that stood still, in the page's words first.
    const server = endpoint.replace(/^http:\/\//, "");
    const want = await page.evaluate((server) =>
      I18N.t("web.s3_download_failed", { error: I18N.t("neterr.no_reply", { server }) }), server);
    const line = await page.textContent(".st3-transfer span");
    check(line.startsWith(want), "the failure in the page's words: " + line + " (not " + want + ")");
    const names = fs.readdirSync(save);
    check(names.some((n) => n.startsWith(".big.bin.zorva-part-") && n !== ".big.bin.zorva-part-mine"), "no partial: " + names);
    await page.screenshot({ path: path.join(retryShots, "storages-retry-failed.png"), fullPage: true });

    step("Retry once the store goes on");
    process.kill(Number(storePid), "SIGCONT");
    stopped = false;
    await served(true);
    await page.click(".st3-transfer .transfer-retry");
    const seen = [];
    for (let i = 0; i < 2400; i += 1) {
      row = (await progress())[0];
      if (row) seen.push(row.done);
      if (row && !row.active) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    check(row && !row.active && !row.error, "the retry did not end well: " + JSON.stringify(row));
    await page.waitForFunction(() => document.querySelector(".st3-transfer span").textContent.startsWith("Saved big.bin"));
    check(seen.length > 0 && seen[0] >= failed.done, "the retried row started from " + seen[0] + ", the partial held " + failed.done);
    for (let i = 1; i < seen.length; i += 1) check(seen[i] >= seen[i - 1], "the count fell: " + seen.slice(0, i + 1).join(","));
    const asked = (await served(false)).filter((e) => e.path === "/bkt/big.bin");
    const bytes = asked.reduce((n, e) => n + e.bytes, 0);
    check(bytes >= size - failed.done && bytes <= size - failed.done + 65536,
      "the store served " + bytes + " bytes, the partial missed " + (size - failed.done) + ": " + JSON.stringify(asked));
    for (const e of asked) {
      const m = /^bytes=(\d+)-(\d+)$/.exec(e.range || "");
      check(m !== null, "a request of the whole object: " + JSON.stringify(e));
      check(Number(m[1]) % range !== 0, "a range asked from its first byte again: " + JSON.stringify(e));
    }
    await page.screenshot({ path: path.join(retryShots, "storages-retry-saved.png"), fullPage: true });
    check((await rawKeys(page)).length === 0, "raw keys");
  } finally {
    if (stopped) process.kill(Number(storePid), "SIGCONT");
  }
  await context.close();
}

async function keptFlow(browser, problems) {
  const [pick, save, endpoint, keptShots] = process.argv.slice(4, 8);
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1180, height: 900 } });
  const page = await watchedPage(context, problems);
  const progress = async () => (await page.evaluate(() => fetch("/api/s3/progress").then((r) => r.json()))).transfers;
  const rowOf = async (id) => (await progress()).find((t) => t.id === id);
  const ended = async (id) => {
    for (let i = 0; i < 2400; i += 1) {
      const row = await rowOf(id);
      if (row && !row.active) return row;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error("the row " + id + " never ended: " + JSON.stringify(await progress()));
  };
  const newest = async () => (await progress()).map((t) => t.id).sort((a, b) => Number(b.slice(1)) - Number(a.slice(1)))[0];
  const lineOf = async (id) => page.textContent('.st3-transfer[data-id="' + id + '"]');
  try {
    await page.goto(entry);
    await ready(page);
    await page.selectOption("#lang-top", "de");
    await page.waitForFunction(() => document.documentElement.lang === "de");
    await page.evaluate(() => { location.hash = "storages"; });
    await page.waitForSelector("#page-storages:not([hidden])");
    step("An S3 integration");
    await page.click("#st3-new");
    await page.selectOption("#st3-provider", "minio");
    await page.fill("#st3-name", "Emu");
    await page.fill("#st3-endpoint", endpoint);
    await page.fill("#st3-bucket", "bkt");
    await page.fill("#st3-access", "S3RVER");
    await page.fill("#st3-secret", "S3RVER");
    await page.check("#st3-allowhttp");
    await page.click("#st3-form-save");
    await page.waitForSelector("#st3-form", { state: "hidden" });
    await page.click(".st3-row .st3-connect");
    await page.waitForSelector('#st3-objects tr[data-name="x"]', { timeout: 60000 });
    fs.writeFileSync(pick, save + "\n");
    await page.click("#st3-save-to-choose");
    await page.waitForFunction((d) => document.getElementById("st3-save-to").value === d, fs.realpathSync(save));

    step("Two downloads whose names meet");
    await page.click('#st3-objects tr[data-name="x"] .st3-open');
    await page.waitForSelector('#st3-objects tr[data-name="dup.bin"]');
    await page.click('#st3-objects tr[data-name="dup.bin"] .st3-download');
    await page.waitForSelector('.st3-transfer[data-active="true"]');
    const first = await newest();
    await page.click("#st3-up");
    await page.click('#st3-objects tr[data-name="y"] .st3-open');
    await page.waitForSelector('#st3-objects tr[data-name="dup.bin"]');
    await page.click('#st3-objects tr[data-name="dup.bin"] .st3-download');
    for (let i = 0; i < 200 && (await newest()) === first; i += 1) await new Promise((r) => setTimeout(r, 50));
    const second = await newest();
    check(second !== first, "the second download did not start");
    const a = await ended(first), b = await ended(second);
    check(!a.error && !b.error, "a download failed: " + JSON.stringify([a, b]));
    // The small one ends first and takes the name; the large one finds it
    // there and keeps it.
    check(!b.keptBeside, "the first to end took a numbered name: " + JSON.stringify(b));
    check(a.keptBeside && a.keptBeside.taken === "dup.bin" && a.keptBeside.saved === "dup (1).bin" && a.keptBeside.count === 1,
      "the row that kept the file beside: " + JSON.stringify(a));
    const savedAs = path.join(fs.realpathSync(save), "dup (1).bin");
    const want = await page.evaluate(([p]) => [I18N.t("s3.saved", { name: "dup.bin", dir: p }),
      I18N.t("common.kept_beside", { taken: "dup.bin", saved: "dup (1).bin" })], [savedAs]);
    await page.waitForFunction((id) => document.querySelector('.st3-transfer[data-id="' + id + '"] .transfer-kept'), first);
    const line = await lineOf(first);
    check(line.includes(want[0]) && line.includes(want[1]), "the row in German: " + line + " (not " + want.join(" / ") + ")");
    check(want[1].includes("behalten"), "the kept line is not German: " + want[1]);
    check(!(await lineOf(second)).includes(want[1]), "the row that took the name says it kept one: " + (await lineOf(second)));
    await page.screenshot({ path: path.join(keptShots, "storages-kept-dup.png"), fullPage: true });

    step("A file the user makes at the name while it downloads");
    await page.click("#st3-up");
    await page.waitForSelector('#st3-objects tr[data-name="big.bin"]');
    await page.click('#st3-objects tr[data-name="big.bin"] .st3-download');
    for (let i = 0; i < 200 && [first, second].includes(await newest()); i += 1) await new Promise((r) => setTimeout(r, 50));
    const third = await newest();
    const running = await rowOf(third);
    check(running && running.active, "the download ended before the user's file was made: " + JSON.stringify(running));
    fs.writeFileSync(path.join(save, "big.bin"), "the user's");
    const c = await ended(third);
    check(!c.error && c.keptBeside && c.keptBeside.saved === "big (1).bin", "the row: " + JSON.stringify(c));
    await page.waitForFunction((id) => document.querySelector('.st3-transfer[data-id="' + id + '"] .transfer-kept'), third);

    step("No Retry for an object that is not there");
    const missing = await page.evaluate((dest) => API.post("/api/s3/download", { key: "gone.bin", name: "gone.bin", destDir: dest }),
      fs.realpathSync(save));
    const gone = await ended(missing.id);
    check(gone.error && gone.retry !== true, "the missing object's row: " + JSON.stringify(gone));
    check(!(await page.$('.st3-transfer[data-id="' + missing.id + '"] .transfer-retry')), "Retry is offered for a missing object");
    await page.screenshot({ path: path.join(keptShots, "storages-kept-user.png"), fullPage: true });
    check((await rawKeys(page)).length === 0, "raw keys");
  } catch (e) {
    await page.screenshot({ path: path.join(keptShots, "storages-kept-failed.png"), fullPage: true });
    throw e;
  }
  await context.close();
}

await run(mode === "drive" ? driveFlow : mode === "refused" ? refusedFlow : mode === "retry" ? retryFlow
  : mode === "kept" ? keptFlow : flow);
