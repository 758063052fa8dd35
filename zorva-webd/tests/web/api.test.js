// The message a failed request shows, and which replies count as failed.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { errorParts, failureMessage, replyFailed, CSRF_HEADER } = require(path.join(__dirname, "../../web/js/api.js"));

const catalogue = { "speedtest.peer_old": "PEER OLD", "neterr.no_reply": "NO REPLY", "neterr.with_detail": "WITH" };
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
    [200, '{"ok":false,"errorKey":"neterr.no_reply","errorValues":{"server":"hub:443"},"error":"network: slow"}', true, "WITH"],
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

test("a network failure's catalogue form keeps the reply's words after it", () => {
  const cases = [
    [{ ok: false, errorKey: "neterr.no_reply", errorValues: { server: "hub:443" }, error: "network: slow" },
      ["neterr.with_detail", { failure: { i18n: ["neterr.no_reply", { server: "hub:443" }] }, detail: "network: slow" }]],
    [{ ok: false, errorKey: "neterr.no_reply", errorValues: { server: "hub:443" } }, ["neterr.no_reply", { server: "hub:443" }]],
    [{ ok: false, errorKey: "speedtest.peer_old", error: "the peer is too old" }, ["speedtest.peer_old"]],
    [{ ok: false, errorKey: "no.such_key", errorValues: { server: "x" }, error: "words" }, null],
    [{ ok: false, error: "words" }, null],
    [null, null],
    [undefined, null],
  ];
  for (const [body, want] of cases) assert.deepEqual(errorParts(body, has), want, JSON.stringify(body));
});
