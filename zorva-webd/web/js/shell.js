// SHELL: the navigation rail, the page cards, the language pickers, the
// page-wide error line and the confirmation dialog; `h` builds elements.
"use strict";

// An element with attributes and children. Strings become text nodes, so
// nothing given here is ever read as markup.
function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") el.className = v;
    else if (k === "text") el.textContent = v;
    else if (k === "i18n") I18N.set(el, v[0], v[1]);
    else if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else el.setAttribute(k, v === true ? "" : String(v));
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    el.append(typeof c === "string" ? document.createTextNode(c) : c);
  }
  return el;
}

// Reads a job's status route, hands each answer to `job.show`, and reads it
// again after `ms` while `job.running(status)` says so; a failed read goes
// to `job.showError(text)` and stops the polling.
function pollStatus(job, path, ms) {
  clearTimeout(job.timer);
  return API.get(path).then((st) => {
    job.status = st;
    job.show(st);
    if (job.running(st) && !document.hidden) job.timer = setTimeout(() => pollStatus(job, path, ms), ms);
  }, (e) => job.showError(e.message));
}

// Shows a reply's text in an error line of the page; with `parts`, the
// text's catalogue form ([key, params]), put into words again at a change of
// language.
function showErrorText(el, text, parts) {
  if (parts) {
    I18N.set(el, parts[0], parts[1]);
  } else {
    el.removeAttribute("data-i18n");
    el.removeAttribute("data-i18n-args");
    el.textContent = text;
  }
  el.hidden = false;
}

// A page's wait on one of the account's servers, drawn into `box`: the
// line "waiting for <server>…" while a request runs, then the failure in
// the server's or the network's words with Retry, which calls `retry`.
class ServerWait {
  constructor(box, retry) {
    this.line = h("p", { class: "muted small server-wait-line", hidden: true });
    this.text = h("span", { class: "error-text server-wait-error" });
    this.retry = h("button", { type: "button", class: "btn small server-wait-retry", i18n: ["common.retry"], onclick: () => retry() });
    this.failure = h("div", { class: "row server-wait-fail", hidden: true }, this.text, this.retry);
    box.replaceChildren(this.line, this.failure);
  }

  // The request to `server` (a label or URL) runs; an earlier failure stays
  // shown, with Retry off, until it answers.
  start(server) {
    this.retry.disabled = true;
    if (!server) return;
    I18N.set(this.line, "common.waiting_for", { server: serverLabel(server) });
    this.line.hidden = false;
  }

  // `parts`, the message's catalogue form ([key, params]) when it has one:
  // the line is put into words again at a change of language.
  fail(message, parts) {
    this.line.hidden = true;
    this.text.replaceChildren("\u2715 ", parts ? I18N.set(h("span"), parts[0], parts[1]) : message);
    this.failure.hidden = false;
    this.retry.disabled = false;
  }

  done() {
    this.line.hidden = true;
    this.failure.hidden = true;
    this.retry.disabled = false;
  }
}

// The daemon's defaults, read once: its signalling URL and the servers of
// the account's pages ("cloudServer", "tagServer").
let defaultsRead = null;
function daemonDefaults() {
  if (!defaultsRead) defaultsRead = API.get("/api/defaults").catch(() => { defaultsRead = null; return {}; });
  return defaultsRead;
}

const SHELL = {
  pages: ["start", "contacts", "send", "receive", "requests", "cloud", "storages", "activity", "speedtest", "settings"],
  current: "start",
  showHandlers: {},

  // Calls `fn` whenever `page` is shown.
  onShow(page, fn) { (this.showHandlers[page] = this.showHandlers[page] || []).push(fn); },

  show(page) {
    if (!this.pages.includes(page)) page = SETTINGS.get("show_start_page", true) ? "start" : "send";
    this.current = page;
    for (const card of document.querySelectorAll("section.page")) card.hidden = card.dataset.page !== page;
    for (const item of document.querySelectorAll(".rail-item")) {
      if (item.dataset.page === page) item.setAttribute("aria-current", "page");
      else item.removeAttribute("aria-current");
    }
    const label = document.querySelector('.rail-item[data-page="' + page + '"] .rail-label');
    document.getElementById("page-title").textContent = label ? label.textContent : "";
    for (const fn of this.showHandlers[page] || []) {
      try { fn(); } catch (e) { console.warn("show:", e.message); }
    }
  },

  go(page) {
    if (location.hash === "#" + page) this.show(page);
    else location.hash = page;
  },

  wireRail() {
    const rail = document.getElementById("rail");
    const toggle = document.getElementById("rail-toggle");
    // The page always opens with the rail expanded.
    rail.classList.remove("collapsed");
    toggle.addEventListener("click", () => {
      const collapsed = rail.classList.toggle("collapsed");
      toggle.setAttribute("aria-expanded", String(!collapsed));
    });
    window.addEventListener("hashchange", () => this.show(location.hash.slice(1)));
    I18N.onChange(() => this.show(this.current));
    this.show(location.hash.slice(1));
  },

  // Both pickers offer "auto" and the manifest's languages by their own names.
  wireLanguages() {
    for (const select of document.querySelectorAll("select.lang-picker")) {
      select.replaceChildren(h("option", { value: "auto", i18n: ["settings.language_auto"] }));
      for (const entry of I18N.manifest) select.append(h("option", { value: entry.code, text: entry.endonym }));
      select.value = I18N.preference();
      select.addEventListener("change", () => this.chooseLanguage(select.value));
    }
  },

  async chooseLanguage(pref) {
    try { localStorage.setItem(LANG_KEY, pref); } catch (e) {}
    for (const select of document.querySelectorAll("select.lang-picker")) select.value = pref;
    await I18N.use(pref);
    SETTINGS.save({ language: pref });
  },

  // The page-wide error line; `text` comes from a reply, so it is plain text.
  // `parts`, the text's catalogue form ([key, params]) when it has one: the
  // line is put into words again at a change of language.
  error(text, parts) {
    showErrorText(document.getElementById("page-error-text"), text, parts);
    document.getElementById("page-error").hidden = false;
  },

  // The page's error line with the catalogue text of `key`.
  errorKey(key, params) { this.error(I18N.t(key, params), [key, params]); },

  wireNotices() {
    document.getElementById("page-error-dismiss").addEventListener("click", () => {
      document.getElementById("page-error").hidden = true;
    });
    const modal = document.getElementById("confirm-modal");
    const done = (answer) => {
      modal.hidden = true;
      const resolve = this.confirmResolve;
      this.confirmResolve = null;
      if (resolve) resolve(answer);
    };
    document.getElementById("confirm-ok").addEventListener("click", () => done(true));
    document.getElementById("confirm-cancel").addEventListener("click", () => done(false));
    modal.addEventListener("keydown", (e) => { if (e.key === "Escape") done(false); });
    const ask = document.getElementById("ask-modal");
    const answer = (value) => {
      ask.hidden = true;
      const resolve = this.askResolve;
      this.askResolve = null;
      if (resolve) resolve(value);
    };
    document.getElementById("ask-form").addEventListener("submit", (e) => {
      e.preventDefault();
      answer(document.getElementById("ask-input").value);
    });
    document.getElementById("ask-cancel").addEventListener("click", () => answer(null));
    ask.addEventListener("keydown", (e) => { if (e.key === "Escape") answer(null); });
  },

  askResolve: null,

  // Offers the answers `options` ([value, catalogue key, button class]) and
  // Cancel under a catalogue question; resolves the chosen value or null.
  choose(titleKey, bodyKey, params, options) {
    const modal = document.getElementById("choice-modal");
    if (this.chooseResolve) this.chooseResolve(null);
    I18N.set(document.getElementById("choice-title"), titleKey, params);
    I18N.set(document.getElementById("choice-body"), bodyKey, params);
    return new Promise((resolve) => {
      this.chooseResolve = resolve;
      const done = (value) => {
        modal.hidden = true;
        this.chooseResolve = null;
        resolve(value);
      };
      const cancel = h("button", { type: "button", class: "btn", id: "choice-cancel", i18n: ["common.cancel"], onclick: () => done(null) });
      document.getElementById("choice-buttons").replaceChildren(cancel, ...options.map(([value, key, cls]) =>
        h("button", { type: "button", class: "btn " + (cls || ""), "data-choice": value, i18n: [key], onclick: () => done(value) })));
      modal.onkeydown = (e) => { if (e.key === "Escape") done(null); };
      modal.hidden = false;
      cancel.focus();
    });
  },

  chooseResolve: null,

  // Asks for one line of text under a catalogue question; resolves the text,
  // or null when the user cancels.
  ask(titleKey, params, value) {
    if (this.askResolve) this.askResolve(null);
    I18N.set(document.getElementById("ask-title"), titleKey, params);
    const input = document.getElementById("ask-input");
    input.value = value || "";
    document.getElementById("ask-modal").hidden = false;
    input.focus();
    input.select();
    return new Promise((resolve) => { this.askResolve = resolve; });
  },

  confirmResolve: null,

  // The same dialog with a tick box under the question; resolves
  // [answer, ticked].
  async confirmWithCheck(titleKey, bodyKey, okKey, params, checkKey, checkParams) {
    const box = document.getElementById("confirm-check-box");
    const check = document.getElementById("confirm-check");
    check.checked = false;
    I18N.set(document.getElementById("confirm-check-text"), checkKey, checkParams);
    box.hidden = false;
    const answer = await this.confirm(titleKey, bodyKey, okKey, params, true);
    box.hidden = true;
    return [answer, check.checked];
  },

  // Asks with a dialog of catalogue texts; resolves true or false.
  // `items` are lines listed under the question (plain text).
  confirm(titleKey, bodyKey, okKey, params, keepCheck, items) {
    if (this.confirmResolve) this.confirmResolve(false);
    if (!keepCheck) document.getElementById("confirm-check-box").hidden = true;
    const list = document.getElementById("confirm-items");
    list.replaceChildren(...(items || []).map((t) => h("li", { text: t })));
    list.hidden = !items || items.length === 0;
    I18N.set(document.getElementById("confirm-title"), titleKey, params);
    I18N.set(document.getElementById("confirm-body"), bodyKey, params);
    I18N.set(document.getElementById("confirm-ok"), okKey);
    document.getElementById("confirm-modal").hidden = false;
    document.getElementById("confirm-cancel").focus();
    return new Promise((resolve) => { this.confirmResolve = resolve; });
  },
};
