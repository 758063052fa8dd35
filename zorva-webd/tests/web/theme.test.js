// The theme at start and its resolution.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { resolveTheme, startTheme } = require(path.join(__dirname, "../../web/js/theme.js"));

test("auto follows the browser; an explicit choice wins", () => {
  assert.equal(resolveTheme("auto", true), "light");
  assert.equal(resolveTheme("auto", false), "dark");
  assert.equal(resolveTheme("dark", true), "dark");
  assert.equal(resolveTheme("light", false), "light");
  assert.equal(resolveTheme(undefined, false), "dark");
});

test("at start the saved theme wins, then dark_mode, then local storage", () => {
  const cases = [
    [{ theme: "light", dark_mode: true }, "dark", "light"],
    [{ theme: "auto" }, "dark", "auto"],
    [{ dark_mode: false }, "dark", "light"],
    [{ theme: "purple", dark_mode: true }, "light", "dark"],
    [{}, "light", "light"],
    [{}, null, "auto"],
  ];
  for (const [settings, stored, want] of cases) assert.equal(startTheme(settings, stored), want, JSON.stringify(settings));
});
