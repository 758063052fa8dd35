// The request helper of every page: the CSRF token and the daemon's replies.
"use strict";

const CSRF_HEADER = "X-Zorva-CSRF";

// The message of a failed reply: its JSON `error`, else `message`, else a
// generic text with the status; a body that is not JSON is the message
// itself. A refused POST (401) is told in the page's own words.
function failureMessage(status, bodyText, isPost, t) {
  if (isPost && status === 401) return t("web.err_unauthorized");
  try {
    const body = JSON.parse(bodyText);
    if (body && typeof body === "object") {
      if (typeof body.error === "string" && body.error) return body.error;
      if (typeof body.message === "string" && body.message) return body.message;
    }
  } catch (e) {
    if (bodyText) return bodyText;
  }
  return "request failed (HTTP " + status + ")";
}

const API = {
  csrf: "",

  // The token of the page's meta tag, else /api/csrf.
  async readCsrf() {
    const meta = document.querySelector('meta[name="zorva-csrf"]');
    this.csrf = (meta && meta.getAttribute("content")) || "";
    if (!this.csrf) {
      const res = await fetch("/api/csrf", { credentials: "same-origin" });
      const body = await res.json();
      this.csrf = body.csrf || body.token || "";
    }
  },

  // JSON in and out; the CSRF header on every state-changing request.
  async request(method, path, body) {
    const headers = {};
    if (method !== "GET") headers[CSRF_HEADER] = this.csrf;
    const init = { method, headers, credentials: "same-origin" };
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    const text = await res.text();
    if (!res.ok) {
      const err = new Error(failureMessage(res.status, text, method !== "GET", (k) => I18N.t(k)));
      err.status = res.status;
      throw err;
    }
    return text ? JSON.parse(text) : null;
  },

  get(path) { return this.request("GET", path); },
  post(path, body) { return this.request("POST", path, body === undefined ? {} : body); },
};

if (typeof module === "object" && module.exports) {
  module.exports = { failureMessage, CSRF_HEADER };
}
