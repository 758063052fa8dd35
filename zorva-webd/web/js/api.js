// The request helper of every page: the CSRF token and the daemon's replies.
//
// Two reply families meet here. The transfer, account, settings and system
// endpoints answer a failure with an HTTP status and a plain-text body; the
// cloud, storage and tag endpoints answer a JSON object with `ok` false (on
// 200 as well) and the reason in `error`. Both become one thrown Error whose
// `message` is the text to show and whose `status` is the HTTP status.
"use strict";

const CSRF_HEADER = "X-Zorva-CSRF";

// A body's JSON value, or undefined when it is no JSON.
function parseBody(bodyText) {
  if (!bodyText) return undefined;
  try {
    return JSON.parse(bodyText);
  } catch (e) {
    return undefined;
  }
}

// The catalogue form of a reply's error, [key, params], when the reply names
// a key (`errorKey`) the catalogue has; else null. A key that comes with
// values (`errorValues`, a network failure and its server) keeps the reply's
// own words (`error`) after the text: "{failure} ({detail})".
function errorParts(body, has) {
  if (!body || typeof body !== "object" || typeof body.errorKey !== "string" || !has || !has(body.errorKey)) return null;
  const values = body.errorValues && typeof body.errorValues === "object" ? body.errorValues : null;
  if (!values) return [body.errorKey];
  if (typeof body.error === "string" && body.error)
    return ["neterr.with_detail", { failure: { i18n: [body.errorKey, values] }, detail: body.error }];
  return [body.errorKey, values];
}

// The message of a failed reply: the catalogue text of `errorParts` when
// there is one, else its JSON `error`, else `message`, else a generic text
// with the status; a body that is not JSON is the message itself. A refused
// POST (401) is told in the page's own words. `t` is the catalogue lookup,
// `has` tells whether a key has a text.
function failureMessage(status, bodyText, isPost, t, has) {
  if (isPost && status === 401) return t("web.err_unauthorized");
  const body = parseBody(bodyText);
  if (body === undefined) {
    if (bodyText) return bodyText;
  } else if (body && typeof body === "object" && !Array.isArray(body)) {
    const parts = errorParts(body, has);
    if (parts) return t(parts[0], parts[1]);
    if (typeof body.error === "string" && body.error) return body.error;
    if (typeof body.message === "string" && body.message) return body.message;
  }
  return t("web.err_request_failed", { error: "HTTP " + status });
}

// A thrown failure as a value of a catalogue text: its catalogue form when
// it has one (the text then follows a change of language), else its message.
function errorValue(e) {
  return e && e.i18n ? { i18n: e.i18n } : e && e.message;
}

// Whether a reply failed: a status outside 2xx, or a JSON object with `ok` false.
function replyFailed(status, body) {
  if (status < 200 || status > 299) return true;
  return !!(body && typeof body === "object" && body.ok === false);
}

const API = {
  csrf: "",

  // The token of the page's meta tag, else /api/csrf.
  async readCsrf() {
    const meta = document.querySelector('meta[name="zorva-csrf"]');
    this.csrf = (meta && meta.getAttribute("content")) || "";
    if (!this.csrf) {
      try {
        const res = await fetch("/api/csrf", { credentials: "same-origin" });
        const body = await res.json();
        this.csrf = body.csrf || body.token || "";
      } catch (e) {
        console.warn("csrf:", e.message);
      }
    }
  },

  // JSON in and out; the CSRF header on every state-changing request. A
  // 2xx reply answers its JSON value, or null for an empty body, or the
  // text for a body that is not JSON.
  async request(method, path, body) {
    const headers = {};
    if (method !== "GET") headers[CSRF_HEADER] = this.csrf;
    const init = { method, headers, credentials: "same-origin" };
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    return this.finish(await fetch(path, init), method !== "GET");
  },

  // Streams one file's bytes as the body of a POST; the reply as `request`.
  async upload(path, file) {
    const headers = { [CSRF_HEADER]: this.csrf, "Content-Type": "application/octet-stream" };
    return this.finish(await fetch(path, { method: "POST", headers, credentials: "same-origin", body: file }), true);
  },

  // A reply's value, or the thrown failure.
  async finish(res, isPost) {
    const text = await res.text();
    const value = parseBody(text);
    if (replyFailed(res.status, value)) {
      const err = new Error(failureMessage(res.status, text, isPost, (k, p) => I18N.t(k, p), (k) => I18N.has(k)));
      err.status = res.status;
      err.body = value;
      // The message's catalogue form, for a line that follows a change of
      // language (I18N.set); none when it is in the reply's own words.
      err.i18n = errorParts(value, (k) => I18N.has(k)) || undefined;
      throw err;
    }
    if (value !== undefined) return value;
    return text ? text : null;
  },

  get(path) { return this.request("GET", path); },
  post(path, body) { return this.request("POST", path, body === undefined ? {} : body); },
};

if (typeof module === "object" && module.exports) {
  module.exports = { errorParts, errorValue, failureMessage, replyFailed, CSRF_HEADER };
}
