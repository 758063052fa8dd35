// The Cloud and Requests pages in headless chromium against zorva_signal's
// cloud storage: the user signs in from the page's chip (the test approves the
// authorization URL at the provider meanwhile), makes a folder, uploads a
// picked file, is asked before it is replaced, downloads it and downloads it
// again beside the first copy; with "links" also creates and revokes a share
// link, creates a portal, switches it off and on, and sees a package that a
// sender delivers through the portal's public page.
// Usage: node cloud.mjs <files|links> <entry URL> <picks file> <upload file> <save folder> <screenshot folder>
// Prints "ok" or the first failure, and exits 0 or 1.
import fs from "node:fs";
import path from "node:path";
import { check, watchedPage, ready, rawKeys, run } from "./common.mjs";

const [mode, entry, picksFile, upFile, saveDir, shots] = process.argv.slice(2, 8);
const LONG = { timeout: 150000 };
const picks = (p) => fs.writeFileSync(picksFile, p + "\n");
// The number of ended rows in the cloud's transfer list.
const endedRows = (page) => page.$$eval('#cl-transfer-list .st3-transfer[data-active="false"]', (els) => els.length);
// Waits until `n` rows have ended and none runs.
const settled = (page, n) => page.waitForFunction((k) =>
  document.querySelectorAll('#cl-transfer-list .st3-transfer[data-active="false"]').length >= k &&
  !document.querySelector('#cl-transfer-list .st3-transfer[data-active="true"]'), n, LONG);
const said = (text, params) => Object.entries(params || {}).reduce((t, [k, v]) => t.split("{" + k + "}").join(String(v)), text);

// Each part of the flow names itself, so that a failure says where it was.
const step = (what) => console.log("step: " + what);

async function flow(browser, problems) {
  const context = await browser.newContext({ locale: "en-US", colorScheme: "dark", viewport: { width: 1180, height: 900 } });
  const page = await watchedPage(context, problems);
  try {
    await files(browser, page);
  } catch (e) {
    await page.screenshot({ path: path.join(shots, "cloud-failed.png"), fullPage: true });
    throw e;
  }
  await context.close();
}

async function files(browser, page) {
  step("sign-in");
  await page.goto(entry);
  await ready(page);
  const en = await page.evaluate(() => fetch("/locales/en.json").then((r) => r.json()));
  const uk = await page.evaluate(() => fetch("/locales/uk.json").then((r) => r.json()));
  await page.evaluate(() => { location.hash = "cloud"; });
  await page.waitForSelector("#cl-gate:not([hidden])");
  const loaded = page.waitForEvent("load", LONG);
  await page.click("#cl-signin");
  await loaded;
  await ready(page);
  await page.waitForSelector("#cl-main:not([hidden])", LONG);
  await page.waitForSelector("#cl-empty:not([hidden])");
  await page.waitForSelector("#cl-status:not([hidden])");

  step("A folder, and a picked");
  // A folder, and a picked file uploaded into it.
  await page.click("#cl-mkdir");
  await page.fill("#ask-input", "docs");
  await page.press("#ask-input", "Enter");
  await page.waitForSelector('#cl-objects tr[data-name="docs"][data-dir="true"]');
  await page.click('#cl-objects tr[data-name="docs"] .cl-open');
  await page.waitForSelector("#cl-empty:not([hidden])");
  const base = path.basename(upFile);
  picks(upFile);
  await page.click("#cl-upload-files");
  await page.waitForSelector('#cl-objects tr[data-name="' + base + '"]', LONG);
  // The ended row says so with its mean rate in the page's units (Mbps by
  // default), which an upload of 0.05 s or less (a quick loopback) does not
  // show.
  await page.waitForFunction((t) => [...document.querySelectorAll("#cl-transfer-list .st3-transfer span")].some((e) =>
    e.textContent === t || (e.textContent.startsWith(t + " · ") && /(\/s|bps)$/.test(e.textContent))),
  said(en["s3.uploaded"], { name: base }), LONG);

  step("The same name again");
  // The same name again: the page asks first, and Cancel sends nothing.
  const uploads = [];
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/cloud/upload-confirm") uploads.push(r); });
  await page.click("#cl-upload-files");
  await page.waitForSelector("#confirm-modal:not([hidden])", LONG);
  check(await page.textContent("#confirm-title") === en["cloud.overwrite_title"], "the overwrite question");
  check((await page.textContent("#confirm-items")).includes(base), "the question does not name the file");
  await page.click("#confirm-cancel");
  check(uploads.length === 0, "confirmed without consent");
  // Overwrite repeats it with the held request's token.
  let ended = await endedRows(page);
  await page.click("#cl-upload-files");
  await page.waitForSelector("#confirm-modal:not([hidden])", LONG);
  await page.click("#confirm-ok");
  await settled(page, ended + 1);
  check(uploads.length === 1 && JSON.parse(uploads[0].postData()).token, "the overwrite was not confirmed with its token");

  step("An empty file");
  // An empty file's ended row says it was uploaded, as any other's does.
  const empty = path.join(path.dirname(upFile), "empty.txt");
  fs.writeFileSync(empty, "");
  picks(empty);
  await page.click("#cl-upload-files");
  await page.waitForSelector('#cl-objects tr[data-name="empty.txt"]', LONG);
  await page.waitForFunction((t) => [...document.querySelectorAll("#cl-transfer-list .st3-transfer span")].some((e) =>
    e.textContent === t), said(en["s3.uploaded"], { name: "empty.txt" }), LONG);

  step("Downloads: into");
  // Downloads: into the chosen folder, then beside the first copy.
  picks(saveDir);
  await page.click("#cl-dest-choose");
  await page.waitForFunction((d) => document.getElementById("cl-dest").value === d, fs.realpathSync(saveDir));
  // The settings write is not waited for by the page; the flow waits for it.
  await page.waitForFunction((d) => fetch("/api/settings").then((r) => r.json()).then((s) => s.cloud_dest_dir === d),
    fs.realpathSync(saveDir), LONG);
  ended = await endedRows(page);
  await page.click('#cl-objects tr[data-name="' + base + '"] .cl-download');
  const first = path.join(saveDir, base);
  await settled(page, ended + 1);
  check(fs.readFileSync(first).equals(fs.readFileSync(upFile)), "the downloaded bytes");
  await page.click('#cl-objects tr[data-name="' + base + '"] .cl-download');
  await page.waitForSelector("#choice-modal:not([hidden])", LONG);
  check(await page.textContent("#choice-body") === said(en["cloud.download_conflict_body"], { name: base }), "the conflict question");
  ended = await endedRows(page);
  await page.click('#choice-buttons [data-choice="keepboth"]');
  const ext = path.extname(base);
  const beside = path.join(saveDir, path.basename(base, ext) + " (1)" + ext);
  await settled(page, ended + 1);
  check(fs.readFileSync(beside).equals(fs.readFileSync(upFile)), "the second copy's bytes");
  check(fs.readFileSync(first).equals(fs.readFileSync(upFile)), "keep-both touched the first copy");
  await page.screenshot({ path: path.join(shots, "cloud-en-dark.png"), fullPage: true });

  if (mode === "files") {
  step("A rename onto a taken name");
    // The page asks before the file of that name is replaced: Cancel keeps
    // both files, Replace replaces it.
    const sizeOf = (name) => page.$eval('#cl-objects tr[data-name="' + name + '"] td:nth-child(2)', (e) => e.textContent);
    const before = await sizeOf(base);
    const renames = [];
    page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/cloud/rename") renames.push(JSON.parse(r.postData())); });
    for (const answer of ["#confirm-cancel", "#confirm-ok"]) {
      await page.click('#cl-objects tr[data-name="empty.txt"] .cl-rename');
      await page.waitForSelector("#ask-modal:not([hidden])");
      await page.fill("#ask-input", base);
      await page.press("#ask-input", "Enter");
      await page.waitForSelector("#confirm-modal:not([hidden])", LONG);
      check(await page.textContent("#confirm-title") === en["s3.remote_conflict_title"], "the rename question's title");
      check(await page.textContent("#confirm-body") === said(en["web.cloud_replace_body"], { name: base }), "the rename question");
      await page.click(answer);
      await page.waitForSelector("#confirm-modal", { state: "hidden" });
      if (answer === "#confirm-cancel") {
        await page.click("#cl-refresh");
        await page.waitForSelector('#cl-objects tr[data-name="empty.txt"]');
        check(await sizeOf(base) === before, "a cancelled rename replaced the file");
        check(renames.length === 1 && !renames[0].overwrite, "the first rename asked to overwrite");
      }
    }
    await page.waitForSelector('#cl-objects tr[data-name="empty.txt"]', { state: "detached", timeout: 150000 });
    check(await sizeOf(base) === "0 B", "the replaced file's size: " + await sizeOf(base));
    check(renames.length === 3 && renames[2].overwrite === true, "the replace was not sent with overwrite");

  step("A folder renamed");
    // A folder renames to a free name in one move of everything below it.
    await page.click("#cl-up");
    await page.waitForSelector('#cl-objects tr[data-name="docs"][data-dir="true"]');
    const askRename = async (row, name) => {
      await page.click('#cl-objects tr[data-name="' + row + '"] .cl-rename');
      await page.waitForSelector("#ask-modal:not([hidden])");
      await page.fill("#ask-input", name);
      await page.press("#ask-input", "Enter");
    };
    await askRename("docs", "papers");
    await page.waitForSelector('#cl-objects tr[data-name="papers"][data-dir="true"]', LONG);
    check(!await page.$('#cl-objects tr[data-name="docs"]'), "the old folder stays listed");
    check(await page.textContent("#cl-note") === said(en["s3.renamed"], { name: "papers" }), "the rename's note: " + await page.textContent("#cl-note"));

  step("A folder renamed onto a taken name");
    // Onto a folder that exists: the page asks; Cancel keeps both, Merge
    // moves the files into it.
    await page.click("#cl-mkdir");
    await page.fill("#ask-input", "kept");
    await page.press("#ask-input", "Enter");
    await page.waitForSelector('#cl-objects tr[data-name="kept"][data-dir="true"]');
    for (const answer of ["#confirm-cancel", "#confirm-ok"]) {
      await askRename("papers", "kept");
      await page.waitForSelector("#confirm-modal:not([hidden])", LONG);
      check(await page.textContent("#confirm-title") === en["s3.remote_conflict_title"], "the merge question's title");
      check(await page.textContent("#confirm-body") === said(en["web.cloud_merge_body"], { name: "kept" }), "the merge question");
      check(await page.textContent("#confirm-ok") === en["web.cloud_merge"], "the merge button");
      await page.click(answer);
      await page.waitForSelector("#confirm-modal", { state: "hidden" });
      if (answer === "#confirm-cancel") {
        await page.click("#cl-refresh");
        await page.waitForSelector('#cl-objects tr[data-name="kept"]');
        check(!!await page.$('#cl-objects tr[data-name="papers"]'), "a cancelled merge moved the folder");
      }
    }
    await page.waitForSelector('#cl-objects tr[data-name="papers"]', { state: "detached", timeout: 150000 });
    await page.click('#cl-objects tr[data-name="kept"] .cl-open');
    await page.waitForSelector('#cl-objects tr[data-name="' + base + '"]', LONG);
    check(await sizeOf(base) === "0 B", "the merged file's size: " + await sizeOf(base));
  }

  if (mode === "links") {
  step("A share link");
    // A share link, created and revoked.
    await page.click('#cl-objects tr[data-name="' + base + '"] .cl-share');
    await page.waitForSelector("#share-modal:not([hidden])");
    await page.fill("#sh-message", "<b>for you</b>");
    await page.click("#sh-create");
    await page.waitForSelector("#sh-result:not([hidden])", LONG);
    const url = await page.inputValue("#sh-url");
    check(/^https?:\/\//.test(url), "no link: " + url);
    await page.click("#sh-cancel");
    await page.waitForSelector('#sh-list tr[data-revoked="false"]', LONG);
    check(await page.textContent("#sh-list .sh-message") === "<b>for you</b>", "the note is not shown as text");
    await page.click("#sh-list .sh-revoke");
    await page.click("#confirm-ok");
    await page.waitForSelector("#sh-none:not([hidden])", LONG);
    await page.click("#sh-show-revoked");
    await page.waitForSelector('#sh-list tr[data-revoked="true"]');

  step("A portal, off");
    // A portal, off and on again.
    await page.evaluate(() => { location.hash = "requests"; });
    await page.waitForSelector("#rq-main:not([hidden])", LONG);
    await page.click("#rq-new");
    await page.click("#rq-form-save");
    check(await page.textContent("#rq-form-error") === en["request.name_required"], "a portal without a name");
    await page.fill("#rq-name", "Team inbox");
    await page.fill("#rq-message", "Send me the drafts");
    await page.click("#rq-form-save");
    await page.waitForSelector('#rq-portal-list tr[data-open="true"]', LONG);
    await page.click("#rq-portal-list .rq-enable");
    await page.waitForSelector('#rq-portal-list tr[data-open="false"]', LONG);
    await page.click("#rq-portal-list .rq-enable");
    await page.waitForSelector('#rq-portal-list tr[data-open="true"]', LONG);
    const cursorKey = await page.evaluate(() => REQUESTS.sinceKey());
    check(cursorKey.startsWith("zorva-rq-since:") && !cursorKey.endsWith(":anon"), "the cursor key " + cursorKey);
    await page.waitForFunction((k) => localStorage.getItem(k) !== null, cursorKey, LONG);

  step("A sender delivers");
    // A sender delivers a package through the portal's public page; the
    // page's poll tells of it, and the list shows the sender's words as text.
    const portal = (await page.evaluate(() => fetch("/api/cloud/portals").then((r) => r.json()))).portals[0];
    const sender = await browser.newContext({ locale: "en-US" });
    const pub = await sender.newPage();
    await pub.goto(portal.url);
    await pub.waitForSelector("#s-form:not([hidden])", LONG);
    await pub.setInputFiles("#pick-files", upFile);
    await pub.fill("#sender-name", "Sam <i>the</i> sender");
    await pub.click("#settings summary");
    await pub.fill("#pkg-name", "March drafts");
    await pub.click("#send");
    await pub.waitForSelector("#s-done:not([hidden])", LONG);
    await sender.close();
    await page.evaluate(() => { REQUESTS.pollMs = 1000; REQUESTS.schedulePoll(0); });
    await page.waitForFunction((t) => [...document.querySelectorAll("#toasts .toast strong")].some((e) => e.textContent === t),
      said(en["request.notif_title"], { sender: "Sam <i>the</i> sender" }), LONG);
    check(await page.textContent("#rq-tab-packages") === said(en["request.tab_packages_new"], { n: 1 }), "the new-package count");
    await page.click("#rq-tab-packages");
    await page.waitForSelector("#rq-pkg-list tr", LONG);
    const row = await page.textContent("#rq-pkg-list tr");
    check(row.includes("Sam <i>the</i> sender") && row.includes("March drafts"), "the package row: " + row);
    check(await page.$("#rq-pkg-list i") === null, "a sender's name was read as markup");
    await page.screenshot({ path: path.join(shots, "requests-en-dark.png"), fullPage: true });
  }

  step("Ukrainian and light");
  // Ukrainian and light: the same pages in the other words.
  await page.selectOption("#lang-top", "uk");
  await page.waitForFunction(() => document.documentElement.lang === "uk");
  await page.click("#theme-toggle");
  for (const p of mode === "links" ? ["cloud", "requests"] : ["cloud"]) {
    await page.evaluate((h) => { location.hash = h; }, p);
    await page.waitForSelector("#page-" + p + ":not([hidden])");
    check((await rawKeys(page)).length === 0, p + ": raw keys " + (await rawKeys(page)).join());
    await page.screenshot({ path: path.join(shots, p + "-uk-light.png"), fullPage: true });
  }
  check(await page.textContent("#cl-upload-files") === uk["s3.upload_file"], "the upload button in Ukrainian");
}

await run(flow);
