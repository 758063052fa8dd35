// The message a failed request shows.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { failureMessage, CSRF_HEADER } = require(path.join(__dirname, "../../web/js/api.js"));

test("failed replies become messages", () => {
  const t = (key) => "T:" + key;
  const cases = [
    [400, '{"error":"code required"}', true, "code required"],
    [200, '{"ok":false,"message":"later"}', false, "later"],
    [409, "a file dialog is already open — finish or cancel it first", true,
      "a file dialog is already open — finish or cancel it first"],
    [401, "<!doctype html>...", true, "T:web.err_unauthorized"],
    [401, "<!doctype html>...", false, "<!doctype html>..."],
    [500, "", false, "request failed (HTTP 500)"],
    [502, "{}", false, "request failed (HTTP 502)"],
    [500, "[]", false, "request failed (HTTP 500)"],
  ];
  for (const [status, body, isPost, want] of cases) assert.equal(failureMessage(status, body, isPost, t), want, body);
  assert.equal(CSRF_HEADER, "X-Zorva-CSRF");
});
