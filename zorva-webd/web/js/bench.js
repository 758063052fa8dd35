// BENCH: the hardware card of the Speed test page. The daemon measures the
// disk, BLAKE3 hashing and AEAD sealing locally; the page polls the status
// twice a second while a run goes on and the page is shown, and draws every
// rate on one linear scale.
"use strict";

// The bars of a report view: [label keys, rate, IOPS or null, derived].
function benchRows(r) {
  const d = r.disk || {};
  return [
    [["bench.disk_seq", "bench.write"], d.writeBps, null, false],
    [["bench.disk_seq", "bench.read"], d.readBps, null, false],
    [["bench.disk_rand", "bench.read"], d.randReadBps, d.randReadIops, false],
    [["bench.disk_rand", "bench.write"], d.randWriteBps, d.randWriteIops, false],
    [[null, "BLAKE3"], r.hashBps, null, false],
    [["bench.crypto_row"], r.cryptoBps, null, false],
    [["bench.send_ceiling"], r.sendCeilingBps, null, true],
    [["bench.recv_ceiling"], r.recvCeilingBps, null, true],
  ];
}

// The scale's maximum: the largest measured rate, and at least 1.
function benchScale(r) {
  const d = r.disk || {};
  const rates = [d.writeBps, d.readBps, d.randReadBps, d.randWriteBps, r.hashBps, r.cryptoBps]
    .map(Number).filter((v) => Number.isFinite(v));
  return Math.max(1, ...rates);
}

const BENCH = {
  timer: null,
  pollMs: 500,
  status: null,

  el(id) { return document.getElementById(id); },

  wire() {
    const tabs = { network: this.el("st-tab-network"), hardware: this.el("st-tab-hardware") };
    const choose = (which) => {
      for (const [name, tab] of Object.entries(tabs)) tab.setAttribute("aria-selected", String(name === which));
      this.el("st-panel").hidden = which !== "network";
      this.el("bench-panel").hidden = which !== "hardware";
      if (which === "hardware") this.poll();
    };
    tabs.network.addEventListener("click", () => choose("network"));
    tabs.hardware.addEventListener("click", () => choose("hardware"));
    this.el("bench-start").addEventListener("click", () => this.act("/api/bench/start"));
    this.el("bench-cancel").addEventListener("click", () => this.act("/api/bench/cancel"));
    I18N.onChange(() => { if (this.status) this.render(this.status); });
  },

  async act(path) {
    try {
      await API.post(path, {});
    } catch (e) {
      this.showError(e.message);
      return;
    }
    this.poll();
  },

  showError(text) { showErrorText(this.el("bench-error"), text); },

  running(st) { return st.running && SHELL.current === "speedtest" && !this.el("bench-panel").hidden; },

  show(st) { this.render(st); },

  poll() { return pollStatus(this, "/api/bench/status", this.pollMs); },

  render(st) {
    const speed = SETTINGS.get("speed_units", "mbps");
    this.el("bench-start").disabled = !!st.running;
    this.el("bench-cancel").hidden = !st.running;
    const stage = this.el("bench-stage");
    if (st.running && st.stage) I18N.set(stage, "bench.stage." + st.stage);
    else {
      stage.removeAttribute("data-i18n");
      stage.textContent = "";
    }
    const error = this.el("bench-error");
    error.hidden = !!st.running || !st.error;
    if (!error.hidden) error.textContent = st.error;
    const r = st.report;
    const droop = this.el("bench-droop");
    droop.hidden = !(r && r.disk && r.disk.writeDroop > 0.3);
    if (!droop.hidden) I18N.set(droop, "bench.droop", { pct: Math.round(r.disk.writeDroop * 100) });
    if (!r) {
      this.el("bench-bars").replaceChildren();
      return;
    }
    const scale = benchScale(r);
    this.el("bench-bars").replaceChildren(...benchRows(r).map(([keys, bps, iops, derived]) => {
      const label = h("span", { class: "bench-label" }, ...keys.map((k, i) => {
        if (k === null) return null;
        const part = k.includes(".") ? h("span", { i18n: [k] }) : h("span", { text: k });
        return i > 0 && keys[0] !== null ? h("span", {}, " · ", part) : part;
      }));
      const pct = Math.max(0, Math.min(100, (Number(bps) / scale) * 100)) || 0;
      const value = formatRate(bps, speed) + (typeof iops === "number" && Number.isFinite(iops) ? " · " + Math.round(iops) + " IOPS" : "");
      return h("li", { class: derived ? "derived" : "" }, label,
        h("div", { class: "bar" }, h("div", { class: "bar-fill", style: "width:" + pct.toFixed(1) + "%" })),
        h("span", { class: "muted small", text: value }));
    }));
  },
};

if (typeof module === "object" && module.exports) {
  module.exports = { benchRows, benchScale };
}
