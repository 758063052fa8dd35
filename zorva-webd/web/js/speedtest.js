// SPEEDTEST: the server speed test. One run at a time: the page starts it,
// polls its status twice a second while it runs and the page is shown, and
// lists the runs of this daemon process.
"use strict";

const ST_RUNNING = ["connecting", "ping", "down", "up"];
const ST_CUSTOM = "custom";

// The catalogue key and parameters of a stage, or null for none.
function stageText(status) {
  switch (status.stage) {
    case "connecting": return ["speedtest.connecting"];
    case "ping": return ["speedtest.pinging"];
    case "down": return ["speedtest.downloading"];
    case "up": return ["speedtest.uploading"];
    case "failed": return ["speedtest.failed", { err: status.error || "" }];
    default: return null;
  }
}

// Keeps a number within [lo, hi], `fallback` when it is none.
function clampInt(v, lo, hi, fallback) {
  const n = Math.round(Number(v));
  if (!Number.isFinite(n) || v === "" || v === null || v === undefined) return fallback;
  return Math.min(hi, Math.max(lo, n));
}

const SPEEDTEST = {
  status: null,
  timer: null,
  pollMs: 500,

  el(id) { return document.getElementById(id); },

  wire() {
    const custom = this.el("st-custom");
    const server = this.el("st-server");
    this.fillServers([]);
    server.addEventListener("change", () => {
      this.el("st-custom-field").hidden = server.value !== ST_CUSTOM;
      if (server.value !== ST_CUSTOM) SETTINGS.save({ speedtest_server: server.value });
    });
    custom.value = "";
    custom.addEventListener("change", () => SETTINGS.save({ speedtest_server: custom.value.trim() }));
    const transport = this.el("st-transport");
    transport.value = SETTINGS.get("speedtest_transport", "quic") === "https" ? "https" : "quic";
    transport.addEventListener("change", () => SETTINGS.save({ speedtest_transport: transport.value }));
    const streams = this.el("st-streams");
    streams.value = clampInt(SETTINGS.get("speedtest_streams", 8), 1, 16, 8);
    streams.addEventListener("change", () => {
      streams.value = clampInt(streams.value, 1, 16, 8);
      SETTINGS.save({ speedtest_streams: Number(streams.value) });
    });
    const secs = this.el("st-secs");
    secs.value = clampInt(SETTINGS.get("speedtest_secs", 10), 1, 20, 10);
    secs.addEventListener("change", () => {
      secs.value = clampInt(secs.value, 1, 20, 10);
      SETTINGS.save({ speedtest_secs: Number(secs.value) });
    });
    const mc = this.el("st-multiconnect");
    mc.checked = !!SETTINGS.get("speedtest_multiconnect", false);
    mc.addEventListener("change", () => SETTINGS.save({ speedtest_multiconnect: mc.checked }));
    this.el("st-start").addEventListener("click", () => this.start());
    this.el("st-stop").addEventListener("click", () => this.cancel());
    SHELL.onShow("speedtest", () => this.poll());
    I18N.onChange(() => { if (this.status) this.render(this.status); });
  },

  // The server choices: the daemon's known servers, then a custom URL.
  fillServers(known) {
    const server = this.el("st-server");
    const saved = SETTINGS.get("speedtest_server", "");
    server.replaceChildren(...known.map((k) => h("option", { value: k.url, text: k.name })),
      h("option", { value: ST_CUSTOM, i18n: ["speedtest.custom_url"] }));
    const isKnown = known.some((k) => k.url === saved);
    server.value = isKnown || (!saved && known.length) ? (saved || known[0].url) : ST_CUSTOM;
    if (server.value === ST_CUSTOM) this.el("st-custom").value = saved;
    this.el("st-custom-field").hidden = server.value !== ST_CUSTOM;
    this.knownFilled = known.length > 0;
  },

  async start() {
    const server = this.el("st-server").value === ST_CUSTOM ? this.el("st-custom").value.trim() : this.el("st-server").value;
    const body = {
      server,
      transport: this.el("st-transport").value,
      streams: clampInt(this.el("st-streams").value, 1, 16, 8),
      secs: clampInt(this.el("st-secs").value, 1, 20, 10),
      multiconnect: this.el("st-multiconnect").checked,
    };
    if (body.multiconnect) body.interfaces = SETTINGS.get("selected_ifaces", []);
    try {
      await API.post("/api/st/start", body);
    } catch (e) {
      this.showError(e.message);
      return;
    }
    this.el("st-error").hidden = true;
    this.poll();
  },

  async cancel() {
    try {
      await API.post("/api/st/cancel", {});
    } catch (e) {
      this.showError(e.message);
    }
    this.poll();
  },

  showError(text) { showErrorText(this.el("st-error"), text); },

  running(st) { return ST_RUNNING.includes(st.stage) && SHELL.current === "speedtest"; },

  show(st) {
    if (!this.knownFilled && Array.isArray(st.knownServers)) this.fillServers(st.knownServers);
    this.render(st);
  },

  poll() { return pollStatus(this, "/api/st/status", this.pollMs); },

  render(st) {
    const speed = SETTINGS.get("speed_units", "mbps");
    const running = ST_RUNNING.includes(st.stage);
    this.el("st-start").disabled = running;
    this.el("st-stop").hidden = !running;
    const stage = this.el("st-stage");
    const text = stageText(st);
    if (text) I18N.set(stage, text[0], text[1]);
    else {
      stage.removeAttribute("data-i18n");
      stage.textContent = "";
    }
    stage.classList.toggle("error-text", st.stage === "failed");
    const ms = (v) => (typeof v === "number" && Number.isFinite(v) ? formatMs(v, 1) : "—");
    this.el("st-ping").textContent = ms(st.pingMs);
    this.el("st-down").textContent = formatRate(st.stage === "down" ? st.liveBps : st.downBps, speed);
    this.el("st-up").textContent = formatRate(st.stage === "up" ? st.liveBps : st.upBps, speed);
    const links = st.links || [];
    this.el("st-links-box").hidden = links.length === 0;
    this.el("st-links").replaceChildren(
      h("tr", {}, h("th", { i18n: ["speedtest.pick_link"] }), h("th", { i18n: ["speedtest.download"] }), h("th", { i18n: ["speedtest.upload"] })),
      ...links.map((l) => h("tr", {}, h("td", { text: l.label }), h("td", { text: formatRate(l.downBps, speed) }), h("td", { text: formatRate(l.upBps, speed) }))));
    const history = st.history || [];
    this.el("st-history-empty").hidden = history.length > 0;
    this.el("st-history").hidden = history.length === 0;
    this.el("st-history").replaceChildren(
      h("tr", {}, ...["speedtest.when", "speedtest.server", "speedtest.transport", "speedtest.rtt", "speedtest.download", "speedtest.upload"].map((k) => h("th", { i18n: [k] }))),
      ...history.map((r) => h("tr", {},
        h("td", { text: formatWhen(r.whenMs) }),
        h("td", { text: r.serverName }),
        h("td", { text: r.transport + " · " + r.streams + " × " + formatSeconds(r.secs) + (r.multiconnect ? " · MC" : "") }),
        h("td", { text: ms(r.pingMs) }),
        h("td", { text: formatRate(r.downBps, speed) }),
        h("td", { text: formatRate(r.upBps, speed) }))));
  },
};

if (typeof module === "object" && module.exports) {
  module.exports = { stageText, clampInt };
}
