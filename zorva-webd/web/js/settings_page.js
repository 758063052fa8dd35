// SETTINGS_PAGE: the controls of the Settings card beyond the plain ones
// that SETTINGS.bind seeds: theme, connection policy, the receive folder,
// the interface checklist for multiconnect, the security level's hint, the
// local diagnostics, the defaults and the version.
"use strict";

// The connection policy a settings record stands for, and back.
function routePolicy(s) {
  if (s.force_turn) return "turn";
  if (s.relay) return "relay";
  if (s.no_fallback) return "direct";
  return "auto";
}
function routeFlags(policy) {
  return { relay: policy === "relay", no_fallback: policy === "direct", force_turn: policy === "turn" };
}

// The interfaces a multiconnect checklist offers: reachable, not virtual, IPv4.
function bondable(list) {
  return (list || []).filter((i) => i && i.reachable === true && i.virtual === false && /^\d{1,3}(\.\d{1,3}){3}$/.test(i.ip || ""));
}

const SETTINGS_PAGE = {
  ifaceTimer: null,
  diag: null,

  el(id) { return document.getElementById(id); },

  wire() {
    SETTINGS.bind(document);
    const theme = this.el("set-theme");
    theme.value = THEME.pref;
    theme.addEventListener("change", () => THEME.choose(theme.value));
    const route = this.el("set-route");
    route.value = routePolicy(SETTINGS.values);
    route.addEventListener("change", () => SETTINGS.save(routeFlags(route.value)));
    this.el("set-out-dir").value = SETTINGS.get("out_dir", "");
    this.el("set-out-dir-choose").addEventListener("click", () => chooseReceiveFolder());
    this.el("set-multiconnect").addEventListener("change", () => this.refreshIfaces());
    for (const id of ["set-security", "set-enforce"]) this.el(id).addEventListener("change", () => this.securityHint());
    this.securityHint();
    this.el("set-diag-clear").addEventListener("click", () => this.clearDiagnostics());
    SHELL.onShow("settings", () => {
      this.refreshIfaces();
      this.loadDiagnostics();
    });
    I18N.onChange(() => { if (this.diag) this.renderDiagnostics(); });
    // The checklist follows the machine's interfaces while the page is shown.
    this.ifaceTimer = setInterval(() => { if (SHELL.current === "settings") this.refreshIfaces(); }, 2000);
  },

  securityHint() {
    const level = this.el("set-security").value;
    const enforce = this.el("set-enforce");
    const hint = this.el("set-security-hint");
    if (level === "paranoid") I18N.set(hint, "settings.enforce_verification_locked");
    else I18N.set(hint, "security." + (level === "simple" ? "simple" : "standard") + "_hint");
    enforce.disabled = level === "paranoid";
  },

  async refreshIfaces() {
    const box = this.el("set-ifaces-box");
    box.hidden = !this.el("set-multiconnect").checked;
    if (box.hidden) return;
    let reply;
    try {
      reply = await API.get("/api/interfaces");
    } catch (e) {
      I18N.set(this.el("set-ifaces-none"), "web.mc_load_failed");
      this.el("set-ifaces-none").hidden = false;
      return;
    }
    const list = bondable(reply && reply.interfaces);
    const chosen = SETTINGS.get("selected_ifaces", []);
    I18N.set(this.el("set-ifaces-none"), "settings.no_bondable_ifaces");
    this.el("set-ifaces-none").hidden = list.length > 0;
    this.el("set-ifaces").replaceChildren(...list.map((i) => {
      const box = h("input", { type: "checkbox", value: i.ip });
      box.checked = chosen.includes(i.ip);
      box.addEventListener("change", () => {
        const now = SETTINGS.get("selected_ifaces", []).filter((ip) => ip !== i.ip);
        if (box.checked) now.push(i.ip);
        SETTINGS.save({ selected_ifaces: now });
      });
      return h("li", {}, h("label", { class: "check" }, box, h("span", { text: i.name + " · " + i.ip })));
    }));
  },

  async loadDiagnostics() {
    try {
      this.diag = await API.get("/api/diagnostics");
    } catch (e) {
      this.diag = null;
      console.warn("diagnostics:", e.message);
      return;
    }
    this.renderDiagnostics();
  },

  renderDiagnostics() {
    const d = this.diag;
    const line = this.el("set-diag-summary");
    const n = (Number(d.rows) || 0) + (Number(d.buffered) || 0);
    const size = formatSize(d.bytes, SETTINGS.get("storage_units", "mb"));
    if (n === 0) I18N.set(line, "settings.diagnostics_empty");
    else {
      const oldest = typeof d.oldest === "number" ? (d.oldest > 1e12 ? d.oldest : d.oldest * 1000) : Date.now();
      I18N.set(line, "settings.diagnostics_summary", { n, size, date: formatWhen(oldest).slice(0, 10) });
    }
    this.el("set-diag-clear").hidden = n === 0;
  },

  async clearDiagnostics() {
    const d = this.diag || {};
    const n = (Number(d.rows) || 0) + (Number(d.buffered) || 0);
    const ok = await SHELL.confirm("settings.diagnostics_clear_title", "settings.diagnostics_clear_body", "settings.diagnostics_clear",
      { n, size: formatSize(d.bytes, SETTINGS.get("storage_units", "mb")) });
    if (!ok) return;
    try {
      await API.post("/api/diagnostics/clear", {});
    } catch (e) {
      SHELL.error(e.message, e.i18n);
      return;
    }
    await this.loadDiagnostics();
    I18N.set(this.el("set-diag-summary"), "settings.diagnostics_cleared");
  },

  // Fills empty folder and server fields from the daemon's defaults, and the version.
  async loadDefaults() {
    const d = await API.get("/api/defaults");
    const fill = (id, value) => {
      const input = this.el(id);
      if (input && !input.value && value) input.value = value;
    };
    fill("set-signal", d.signalUrl);
    fill("recv-folder", d.downloadDir);
    fill("set-out-dir", d.downloadDir);
    fill("st3-save-to", d.downloadDir);
    I18N.set(this.el("set-version"), "settings.about_version", { version: d.version || "" });
    I18N.set(this.el("set-about-stack"), "settings.about_stack_cc", { cc: d.congestion || "CUBIC" });
  },
};

if (typeof module === "object" && module.exports) {
  module.exports = { routePolicy, routeFlags, bondable };
}
