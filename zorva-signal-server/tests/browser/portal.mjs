// The portal page in chromium against a started server: a sender adds two
// files, one of them above the multipart threshold, the first attempt of one
// of its parts is lost to the network, and the page retries it and reaches
// the done screen. Usage: node portal.mjs <config.json>, where the
// configuration holds `base`, `token` (the owner's bearer token), `portal`
// (the portal's token), `files` (the two files to send) and `shots`.
import fs from "node:fs";
import path from "node:path";
import { check, run } from "../../../tests/services/browser.mjs";

const cfg = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));

await run(async ({ open }) => {
  const page = await open("en-GB");
  const parts = [];
  let dropped = false;
  await page.route("**/upload/part?*", (route) => {
    const n = new URL(route.request().url()).searchParams.get("n");
    parts.push(n);
    if (n === "1" && !dropped) {
      dropped = true;
      return route.abort("failed");
    }
    return route.continue();
  });
  await page.goto(cfg.base + "/storage/p/" + cfg.portal);
  await page.waitForSelector("#s-form:not([hidden])");
  check((await page.textContent("#heading")) === "Inbox", "heading");
  check((await page.title()) === "Inbox — zorva", "title " + (await page.title()));
  check(await page.isVisible("#owner"), "the owner's brand is not shown");

  // Sending without files is refused on the page.
  await page.click("#send");
  check((await page.textContent("#form-err")) === "Add at least one file.", "no-file text");

  await page.setInputFiles("#pick-files", cfg.files);
  await page.waitForFunction(() => document.querySelectorAll("#list li").length === 2);
  await page.fill("#sender-name", "Sam Sender");
  await page.fill("#sender-email", "sam@example.test");
  await page.screenshot({ path: path.join(cfg.shots, "portal-form.png") });
  await page.click("#send");
  await page.waitForSelector("#s-progress:not([hidden])");
  await page.waitForSelector("#s-done:not([hidden])", { timeout: 120000 });
  check((await page.textContent("#done-h")) === "Delivered to Acme", "done heading " + (await page.textContent("#done-h")));
  check(dropped, "no part was dropped");
  check(parts.filter((n) => n === "1").length === 2, "part 1 was sent " + JSON.stringify(parts));
  check(parts.filter((n) => n === "0").length === 1, "part 0 was sent again " + JSON.stringify(parts));
  await page.screenshot({ path: path.join(cfg.shots, "portal-done.png") });
});
