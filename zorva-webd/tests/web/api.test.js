// The message a failed request shows, and which replies count as failed.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { failureMessage, replyFailed, CSRF_HEADER } = require(path.join(__dirname, "../../web/js/api.js"));

const catalogue = { "speedtest.peer_old": "PEER OLD" };
const t = (key, params) => "T:" + key + (params ? JSON.stringify(params) : "");
const tc = (key, params) => (key in catalogue ? catalogue[key] : t(key, params));
const has = (key) => key in catalogue;

test("failed replies become messages", () => {
  const cases = [
    [400, '{"error":"code required"}', true, "code required"],
    [200, '{"ok":false,"message":"later"}', false, "later"],
    [200, '{"ok":false,"error":"cloud storage is not available in this build","missing":false}', true,
      "cloud storage is not available in this build"],
    [409, "a file dialog is already open — finish or cancel it first", true,
      "a file dialog is already open — finish or cancel it first"],
    [409, '{"ok":false,"errorKey":"speedtest.peer_old","error":"the peer is too old"}', true, "PEER OLD"],
    [409, '{"ok":false,"errorKey":"no.such_key","error":"the peer is too old"}', true, "the peer is too old"],
    [401, "<!doctype html>...", true, 'T:web.err_unauthorized'],
    [401, "<!doctype html>...", false, "<!doctype html>..."],
    [500, "", false, 'T:web.err_request_failed{"error":"HTTP 500"}'],
    [502, "{}", false, 'T:web.err_request_failed{"error":"HTTP 502"}'],
    [500, "[]", false, 'T:web.err_request_failed{"error":"HTTP 500"}'],
    [400, '"just a JSON text"', true, 'T:web.err_request_failed{"error":"HTTP 400"}'],
  ];
  for (const [status, body, isPost, want] of cases) assert.equal(failureMessage(status, body, isPost, tc, has), want, body);
  assert.equal(CSRF_HEADER, "X-Zorva-CSRF");
});

test("a reply fails outside 2xx, or with ok false in any status", () => {
  const cases = [
    [200, { ok: true }, false],
    [200, { ok: false, error: "x" }, true],
    [200, null, false],
    [200, undefined, false],
    [204, undefined, false],
    [200, { transferId: "ab" }, false],
    [423, { locked: true }, true],
    [503, "text", true],
    [199, undefined, true],
  ];
  for (const [status, body, want] of cases) assert.equal(replyFailed(status, body), want, status + " " + JSON.stringify(body));
});
