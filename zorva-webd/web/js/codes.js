// Transfer codes: the daemon's generator, and the page's own when the daemon
// cannot answer.
"use strict";

const MIN_CODE_CHARS = 26;
const CODE_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// A code of MIN_CODE_CHARS characters from `bytes` (at least that many
// random bytes): the low 5 bits of each byte pick a letter of the alphabet.
// 32 divides 256, so every letter is equally likely.
function localCode(bytes) {
  let out = "";
  for (let i = 0; i < MIN_CODE_CHARS; i += 1) out += CODE_ALPHABET[bytes[i] & 31];
  return out;
}

const CODES = {
  // A new code in the style the settings ask for ("words" or "random").
  async generate(words) {
    try {
      const reply = await API.get("/api/gencode?style=" + (words ? "words" : "random"));
      if (reply && typeof reply.code === "string" && reply.code) return reply.code;
    } catch (e) {
      console.warn("gencode:", e.message);
    }
    const bytes = new Uint8Array(MIN_CODE_CHARS);
    crypto.getRandomValues(bytes);
    return localCode(bytes);
  },
};

if (typeof module === "object" && module.exports) {
  module.exports = { localCode, MIN_CODE_CHARS, CODE_ALPHABET };
}
