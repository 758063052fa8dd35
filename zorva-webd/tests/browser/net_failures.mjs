// A signed-in daemon whose hub cannot be reached in one way: the Contacts
// and Cloud pages name the failure in the page's language, with the
// network's own words after it in parentheses; after a change of language
// with the page's picker, both lines are in the new language. Given the
// Storages texts, the connect of the S3 integration "Emu" fails the same
// way, read in each language, and so does its connection test; given the
// Drive texts too, so do the connect of the Google Drive integration
// "Drive" and a new Drive sign-in. Given a control file and two job texts,
// the page's integration lists its bucket ("a.bin"), prints "step: store
// listed" and waits for the test to take the store away ("store gone" in the
// control file); the download of a.bin then fails, and its line in the
// transfers says so in each language.
// Usage: node net_failures.mjs <entry URL> <name> <screenshot folder>
//        <language> <contacts text> <cloud text> <language> <contacts text> <cloud text>
//        [<storages text> <storages text>
//         [<Drive connect text> <Drive connect text> <Drive sign-in text> <Drive sign-in text>
//          [<control file> <job text> <job text>]]]
// (a text is the failure's words without the detail; empty texts: that
// part is not read). Prints "ok" or the first failure, and exits 0 or 1.
import fs from "node:fs";
import path from "node:path";
import { check, expectReply, openEntry, run } from "./common.mjs";

const [entry, name, shots, ...rest] = process.argv.slice(2);
const languages = [rest.slice(0, 3), rest.slice(3, 6)];
const storages = rest.slice(6, 8).filter((t) => t);
const drive = rest.slice(8, 12).filter((t) => t);
const [control, ...jobTexts] = rest.slice(12, 15);
const LONG = { timeout: 90000 };

// The failure line of the wait box `id` once it starts with `want` and a
// detail in parentheses; the detail.
async function failureOf(page, id, want) {
  const prefix = "\u2715 " + want + " (";
  try {
    await page.waitForFunction(([box, head]) => {
      const fail = document.querySelector("#" + box + " .server-wait-fail");
      const text = document.querySelector("#" + box + " .server-wait-error");
      return fail && !fail.hidden && text && text.textContent.startsWith(head) && text.textContent.endsWith(")");
    }, [id, prefix], LONG);
  } catch (e) {
    const shown = await page.$eval("#" + id, (el) => el.textContent);
    throw new Error(id + ": wanted \"" + prefix + "…)\", shown \"" + shown + "\"");
  }
  const text = await page.$eval("#" + id + " .server-wait-error", (el) => el.textContent);
  return text.slice(prefix.length, -1);
}

// The line of the one ended storage transfer once it starts with `want` and
// a detail in parentheses; the detail.
async function jobFailureOf(page, want) {
  const prefix = want + " (";
  const line = '.st3-transfer[data-active="false"] .file-name.error-text';
  try {
    await page.waitForFunction(([sel, head]) => {
      const el = document.querySelector(sel);
      return el && el.textContent.startsWith(head) && el.textContent.endsWith(")");
    }, [line, prefix], LONG);
  } catch (e) {
    const shown = await page.$eval("#st3-transfer-list", (el) => el.textContent).catch(() => "(no transfers)");
    throw new Error("the job: wanted \"" + prefix + "…)\", shown \"" + shown + "\"");
  }
  const text = await page.$eval(line, (el) => el.textContent);
  return text.slice(prefix.length, -1);
}

async function choose(page, code) {
  await page.selectOption("#lang-top", code);
  await page.waitForFunction((c) => document.documentElement.lang === c, code);
}

await run(async (browser, problems) => {
  const page = await openEntry(browser, problems, entry);
  for (const route of ["/api/cloud/list", "/api/cloud/portals", "/api/cloud/status"]) expectReply(page, 502, route);
  const [[first, contacts1, cloud1], [second, contacts2, cloud2]] = languages;
  await choose(page, first);
  await page.evaluate(() => { location.hash = "contacts"; });
  const detail = await failureOf(page, "contacts-wait", contacts1);
  check(detail.startsWith("network: "), "contacts detail: " + detail);
  await page.evaluate(() => { location.hash = "cloud"; });
  const cloudDetail = await failureOf(page, "cl-wait", cloud1);
  check(cloudDetail.startsWith("network: "), "cloud detail: " + cloudDetail);
  await page.screenshot({ path: path.join(shots, "net-" + name + "-" + first + ".png"), fullPage: true });

  // The lines already shown follow the picker.
  await choose(page, second);
  check((await failureOf(page, "cl-wait", cloud2)).startsWith("network: "), "cloud after the switch");
  await page.evaluate(() => { location.hash = "contacts"; });
  check((await failureOf(page, "contacts-wait", contacts2)).startsWith("network: "), "contacts after the switch");
  await page.screenshot({ path: path.join(shots, "net-" + name + "-" + second + ".png"), fullPage: true });

  if (storages.length === 2) {
    // The store's listing, which the connect makes, in the first language,
    // then in the second once the picker changes it.
    await choose(page, first);
    await page.evaluate(() => { location.hash = "storages"; });
    await page.click('.st3-row:has(strong:text-is("Emu")) .st3-connect', LONG);
    const storeDetail = await failureOf(page, "st3-wait", storages[0]);
    check(storeDetail.startsWith("s3 LIST : "), "storages detail: " + storeDetail);
    check(await page.isHidden("#st3-conn-error"), "the connect's error shows twice");
    await choose(page, second);
    check((await failureOf(page, "st3-wait", storages[1])) === storeDetail, "storages after the switch");
    // The integration's connection test names it the same way in its form.
    await page.click('.st3-row:has(strong:text-is("Emu")) .st3-edit');
    await page.click("#st3-form-test");
    try {
      // "<test failed:> <the failure in words> (<the store's words>)".
      await page.waitForFunction((detail) => {
        const line = document.getElementById("st3-form-result");
        const head = I18N.t("web.s3_test_failed") + " ";
        const text = line.textContent;
        return !line.hidden && line.classList.contains("error-text") && text.startsWith(head) &&
          text.endsWith(" (" + detail + ")") && text.length > head.length + detail.length + 3;
      }, storeDetail, LONG);
    } catch (e) {
      throw new Error("connection test: shown \"" + await page.textContent("#st3-form-result") + "\"");
    }
    await page.click("#st3-form-cancel");
    await page.screenshot({ path: path.join(shots, "net-" + name + "-storages.png"), fullPage: true });
  }

  if (drive.length === 4) {
    // The Drive integration's connect asks the account's address of the API.
    await choose(page, first);
    await page.click('.st3-row:has(strong:text-is("Drive")) .st3-connect', LONG);
    const driveDetail = await failureOf(page, "st3-wait", drive[0]);
    check(driveDetail.startsWith("about.get: "), "drive detail: " + driveDetail);
    await choose(page, second);
    check((await failureOf(page, "st3-wait", drive[1])) === driveDetail, "drive after the switch");

    // A new sign-in: back from the consent tab, its account look-up fails.
    await choose(page, first);
    await page.click("#st3-new");
    await page.selectOption("#st3-provider", "google-drive");
    const tab = page.context().waitForEvent("page");
    await page.click("#st3-gdrive");
    const consent = await tab;
    const signIn = async (want) => {
      const prefix = "\u2715 " + want + " (";
      try {
        await page.waitForFunction((head) => {
          const text = document.getElementById("st3-gdrive-status").textContent;
          return text.startsWith(head) && text.endsWith(")");
        }, prefix, LONG);
      } catch (e) {
        throw new Error("drive sign-in: wanted \"" + prefix + "…)\", shown \"" + await page.textContent("#st3-gdrive-status") + "\"");
      }
      check(await page.isVisible("#st3-gdrive-retry"), "the sign-in's Retry");
      return (await page.textContent("#st3-gdrive-status")).slice(prefix.length, -1);
    };
    const signInDetail = await signIn(drive[2]);
    check(signInDetail.startsWith("about.get: "), "drive sign-in detail: " + signInDetail);
    await consent.close();
    await choose(page, second);
    check((await signIn(drive[3])) === signInDetail, "drive sign-in after the switch");
    await page.screenshot({ path: path.join(shots, "net-" + name + "-drive.png"), fullPage: true });
  }

  if (jobTexts.length === 2) {
    // A download from a store that went away after its listing: its line in
    // the first language, then in the second once the picker changes it.
    await choose(page, first);
    await page.evaluate(() => { location.hash = "storages"; });
    await page.click(".st3-row .st3-connect", LONG);
    await page.waitForSelector('#st3-objects tr[data-name="a.bin"]', LONG);
    await page.click("#st3-save-to-choose");
    await page.waitForFunction(() => document.getElementById("st3-save-to").value !== "", null, LONG);
    console.log("step: store listed");
    for (let i = 0; !(fs.existsSync(control) && fs.readFileSync(control, "utf8").includes("store gone")); i += 1) {
      if (i > 1200) throw new Error("the test did not take the store away");
      await new Promise((r) => setTimeout(r, 100));
    }
    await page.click('#st3-objects tr[data-name="a.bin"] .st3-download');
    const jobDetail = await jobFailureOf(page, jobTexts[0]);
    check(jobDetail.startsWith("s3 HEAD a.bin: Failed to connect to 127.0.0.1 port "), "job detail: " + jobDetail);
    await choose(page, second);
    check((await jobFailureOf(page, jobTexts[1])) === jobDetail, "the job after the switch");
    await page.screenshot({ path: path.join(shots, "net-" + name + "-job.png"), fullPage: true });
  }
});
