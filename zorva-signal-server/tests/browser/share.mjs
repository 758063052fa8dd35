// The share page in chromium against a started server: a premium owner's
// brand on a password-protected file, a browsed folder with a file and the
// ZIP downloaded, and an unfinished upload whose waiting card turns into the
// listing once the file lands. Usage: node share.mjs <config.json>, where
// the configuration holds `base` (the server's origin), `token` (the owner's
// bearer token), `logo` (a PNG file) and `shots` (a folder for screenshots).
import fs from "node:fs";
import path from "node:path";
import { check, run } from "../../../tests/services/browser.mjs";

const cfg = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const auth = { authorization: "Bearer " + cfg.token };

async function owner(method, route, body, headers = {}) {
  const init = { method, headers: { ...auth, ...headers } };
  if (body !== undefined) init.body = body;
  const r = await fetch(cfg.base + route, init);
  const text = await r.text();
  check(r.ok, method + " " + route + ": " + r.status + " " + text);
  return text ? JSON.parse(text) : null;
}
const json = (method, route, value) =>
  owner(method, route, JSON.stringify(value), { "content-type": "application/json" });
const put = (p, bytes) =>
  owner("PUT", "/storage/file?path=" + encodeURIComponent(p), bytes, { "content-type": "application/octet-stream" });
const shareOf = async (req) => (await json("POST", "/storage/share", req)).token;

async function downloaded(page, selector) {
  const [dl] = await Promise.all([page.waitForEvent("download"), page.click(selector)]);
  return fs.readFileSync(await dl.path());
}

await run(async ({ open }) => {
  await json("PUT", "/storage/branding", { name: "Acme" });
  await owner("PUT", "/storage/branding/logo", fs.readFileSync(cfg.logo), { "content-type": "image/png" });
  await put("secret.txt", "classified");
  await put("docs/a.txt", "alpha");
  await put("docs/sub/b.txt", "beta!");
  const secret = await shareOf({ path: "secret.txt", password: "pw" });
  const docs = await shareOf({ path: "docs", dir: true, name: "Docs" });
  const late = "x".repeat(100000);
  const up = await json("POST", "/storage/upload/init", { path: "incoming/late.bin", size: late.length });
  const incoming = await shareOf({ path: "incoming", dir: true });

  const page = await open("en-US");

  // The password gate wears the owner's brand; a wrong password, then the right one.
  await page.goto(cfg.base + "/storage/s/" + secret);
  await page.waitForSelector("#gate-pane:not([hidden])");
  await page.waitForFunction(() => document.getElementById("owner-logo").naturalWidth === 200);
  check(!(await page.isVisible("#mark")), "the product wordmark shows on a branded page");
  check((await page.textContent("#owner-name")) === "Acme", "owner name");
  check((await page.textContent("#foot")) === "Acme uses zorva", "footer " + (await page.textContent("#foot")));
  await page.fill("#pass", "nope");
  await page.click("#unlock");
  await page.waitForFunction(() => document.getElementById("gate-error").textContent === "Wrong password.");
  await page.fill("#pass", "pw");
  await page.press("#pass", "Enter");
  await page.waitForSelector("#content-pane:not([hidden])");
  check((await page.textContent("#title")) === "secret.txt", "title " + (await page.textContent("#title")));
  check((await page.title()) === "secret.txt — zorva", "tab title " + (await page.title()));
  check((await page.getAttribute("#content-pane a.btn", "href")).endsWith("/dl?p=pw"), "the password is not in p");
  check((await downloaded(page, "#content-pane a.btn")).toString() === "classified", "file bytes");
  await page.screenshot({ path: path.join(cfg.shots, "share-file.png") });

  // A folder: the archive, a sub-folder and its file, and back.
  await page.goto(cfg.base + "/storage/s/" + docs);
  await page.waitForSelector("#content-pane:not([hidden]) ul.list");
  check((await page.textContent("#title")) === "Docs", "folder title");
  check((await page.textContent(".crumbs")) === "docs", "root breadcrumb " + (await page.textContent(".crumbs")));
  check(!(await page.isVisible("button.back")), "a back button at the root");
  const zip = await downloaded(page, "#content-pane a.btn.full");
  check(zip.subarray(0, 4).toString("hex") === "504b0304", "the archive is no ZIP");
  check(zip.includes("sub/b.txt") && zip.includes("a.txt"), "the archive lacks an entry");
  await page.click("ul.list button:has-text('sub')");
  await page.waitForFunction(() => document.querySelector(".crumbs")?.textContent === "docs/sub");
  check((await downloaded(page, "ul.list a.btn")).toString() === "beta!", "sub-folder file bytes");
  await page.click("button.back");
  await page.waitForFunction(() => document.querySelector(".crumbs")?.textContent === "docs");
  await page.screenshot({ path: path.join(cfg.shots, "share-folder.png") });

  // An upload still running: the waiting card, then the listing by itself.
  await page.goto(cfg.base + "/storage/s/" + incoming);
  await page.waitForSelector("#status-pane .waitbox");
  const waiting = await page.evaluate(() => JSON.parse(document.getElementById("zorva-texts").textContent).en.waiting);
  check((await page.textContent("#status-pane")).includes(waiting), "waiting card text");
  await page.screenshot({ path: path.join(cfg.shots, "share-waiting.png") });
  await owner("PUT", "/storage/upload/part?id=" + up.uploadId + "&n=0", late,
              { "content-type": "application/octet-stream", "x-zorva-size": String(late.length) });
  await json("POST", "/storage/upload/complete", { uploadId: up.uploadId });
  await page.waitForSelector("ul.list >> text=late.bin", { timeout: 30000 });

  // An unknown link, in English: the server's text as a sentence.
  await page.goto(cfg.base + "/storage/s/" + "0".repeat(32));
  await page.waitForSelector("#status-pane.err");
  check((await page.textContent("#status-pane")) === "No such share.", "unknown: " + (await page.textContent("#status-pane")));
});
