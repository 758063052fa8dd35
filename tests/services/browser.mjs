// Headless Debian chromium for the page tests (playwright-core, no browser
// download). `run(name, flow)` launches the browser, hands `flow` a helper
// object, prints one line "ok" or "FAILED: <reason>" and sets the exit code.
// A content-security-policy violation or an uncaught page error anywhere in
// the flow fails it. Replies that the pages expect (401, 404, 410, 429) make
// chromium log "Failed to load resource"; those console lines are not faults.
import { createRequire } from "node:module";
import path from "node:path";
import fs from "node:fs";
import os from "node:os";

const require = createRequire(path.join(path.dirname(new URL(import.meta.url).pathname), "package.json"));
const { chromium } = require("playwright-core");

export function check(ok, what) {
  if (!ok) throw new Error(what);
}

export async function run(flow) {
  const executablePath = fs.existsSync("/usr/lib/chromium/chromium") ? "/usr/lib/chromium/chromium" : "chromium";
  const profile = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), "zorva-chromium-"));
  const problems = [];
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    acceptDownloads: true,
    args: ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update",
           "--disable-sync"],
  });
  const watch = (page) => {
    page.on("console", (m) => {
      if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push("console: " + m.text());
    });
    page.on("pageerror", (e) => problems.push("page error: " + e.message));
    return page.addInitScript(() => {
      document.addEventListener("securitypolicyviolation", (e) => {
        console.error("CSP violation: " + e.violatedDirective + " " + e.blockedURI);
      });
    });
  };
  // A page whose browser prefers `locale` (navigator.languages).
  const open = async (locale = "en-US") => {
    const page = await context.newPage();
    await page.addInitScript((l) => {
      Object.defineProperty(navigator, "languages", { get: () => [l] });
      Object.defineProperty(navigator, "language", { get: () => l });
    }, locale);
    await watch(page);
    return page;
  };
  try {
    await flow({ open, context, problems });
    check(problems.length === 0, problems.join("; "));
    console.log("ok");
  } catch (e) {
    console.log("FAILED: " + e.message + (problems.length ? " (" + problems.join("; ") + ")" : ""));
    process.exitCode = 1;
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}
