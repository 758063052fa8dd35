// The page's own transfer code, used when the daemon's generator fails.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { localCode, MIN_CODE_CHARS, CODE_ALPHABET } = require(path.join(__dirname, "../../web/js/codes.js"));

test("each byte's low five bits pick the letter", () => {
  assert.equal(MIN_CODE_CHARS, 26);
  assert.equal(CODE_ALPHABET, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
  const cases = [
    [new Array(26).fill(0), "A".repeat(26)],
    [new Array(26).fill(31), "7".repeat(26)],
    [new Array(26).fill(255), "7".repeat(26)],
    [new Array(26).fill(32), "A".repeat(26)],
    [Array.from({ length: 26 }, (_, i) => i), "ABCDEFGHIJKLMNOPQRSTUVWXYZ"],
    [Array.from({ length: 30 }, (_, i) => 26 + i), "234567ABCDEFGHIJKLMNOPQRST"],
  ];
  for (const [bytes, want] of cases) assert.equal(localCode(bytes), want);
});

test("codes from random bytes are long enough and use the alphabet only", () => {
  for (let n = 0; n < 50; n += 1) {
    const bytes = require("node:crypto").randomBytes(26);
    assert.match(localCode(bytes), /^[A-Z2-7]{26}$/);
  }
});
