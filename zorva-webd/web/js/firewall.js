// FIREWALL: the banner that offers the firewall exception. The state is
// polled every second while the daemon's check has not finished or a task
// runs; the banner shows when the firewall is on and no rule exists.
"use strict";

const FIREWALL = {
  timer: null,
  pollMs: 1000,

  wire() {
    document.getElementById("firewall-add").addEventListener("click", async () => {
      try {
        await API.post("/api/firewall/add", {});
      } catch (e) {
        SHELL.error(e.message, e.i18n);
        return;
      }
      I18N.set(document.getElementById("firewall-message"), "web.fw_adding");
      this.load();
    });
  },

  async load() {
    clearTimeout(this.timer);
    let st;
    try {
      st = await API.get("/api/firewall");
    } catch (e) {
      console.warn("firewall:", e.message);
      return;
    }
    document.getElementById("firewall-banner").hidden = !(st.checked && st.enabled && !st.rulePresent);
    document.getElementById("firewall-add").disabled = !!st.busy;
    const msg = document.getElementById("firewall-message");
    if (typeof st.message === "string" && st.message) {
      msg.removeAttribute("data-i18n");
      msg.textContent = st.message;
    }
    if (!st.checked || st.busy) this.timer = setTimeout(() => this.load(), this.pollMs);
  },
};
