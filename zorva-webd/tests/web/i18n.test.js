// The page's text lookup: catalogue, English, built-in fallback, key.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { formatText, lookupText, chooseLanguage } = require(path.join(__dirname, "../../web/js/i18n.js"));

test("placeholders are replaced by name, unknown ones stay", () => {
  const cases = [
    ["{n} files in {dir}", { n: 3, dir: "out" }, "3 files in out"],
    ["{n} of {n}", { n: 0 }, "0 of 0"],
    ["{missing} stays", { n: 1 }, "{missing} stays"],
    ["no params", undefined, "no params"],
    ["{a-b} is no placeholder", { "a-b": 1 }, "{a-b} is no placeholder"],
    ["$& {x}", { x: "$1" }, "$& $1"],
  ];
  for (const [text, params, want] of cases) assert.equal(formatText(text, params), want, text);
});

test("lookup falls back from the language to English to the built-ins to the key", () => {
  const de = { "a.x": "DE" }, en = { "a.x": "EN", "a.y": "EN-Y" }, builtin = { "a.z": "BUILT", "a.x": "B" };
  const cases = [
    ["a.x", "DE"],
    ["a.y", "EN-Y"],
    ["a.z", "BUILT"],
    ["a.none", "a.none"],
    ["toString", "toString"],  // no inherited member counts as a text
  ];
  for (const [key, want] of cases) assert.equal(lookupText(key, de, en, builtin), want, key);
});

test("the language follows the preference, else the browser, else English", () => {
  const codes = ["en", "de", "uk"];
  const cases = [
    ["auto", "de-AT", "de"],
    ["auto", "pt-BR", "en"],
    [null, "UK", "uk"],
    ["uk", "de-DE", "uk"],
    ["xx", "de", "de"],
    ["auto", undefined, "en"],
  ];
  for (const [pref, browser, want] of cases) assert.equal(chooseLanguage(pref, browser, codes), want, `${pref} ${browser}`);
});
