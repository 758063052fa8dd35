// ACCOUNT: the chip in the top bar and the Account section of Settings,
// from /api/auth/whoami; sign-in, two-factor set-up and sign-out. When the
// account behind the page changes, the page reloads: its settings and
// per-account state belong to the other account.
"use strict";

// What a two-factor set-up's reported status tells the user.
function twofaKey(actionStatus) {
  if (actionStatus === "success") return "settings.twofa_done";
  if (actionStatus === "cancelled") return "settings.twofa_cancelled";
  return "settings.twofa_unknown";
}

const ACCOUNT = {
  who: null,
  seen: false,
  busy: false,
  // The two-factor set-up's failure, shown with Retry (which sets it up
  // again) until the next attempt or a sign-out.
  twofaFailed: null,
  signInPollMs: 500,

  el(id) { return document.getElementById(id); },

  wire() {
    this.el("account-chip").addEventListener("click", () => {
      if (this.who && this.who.signedIn) SHELL.go("settings");
      else this.signIn();
    });
    this.el("set-sign-in").addEventListener("click", () => this.signIn());
    this.el("set-sign-out").addEventListener("click", () => this.signOut());
    this.el("set-twofa").addEventListener("click", () => this.twofa());
    // A sign-in names the provider while the daemon asks it (then the hub
    // while it fetches the profile key), then its failure with Retry: a
    // sign-in that failed is signed in again, a key fetch that failed after
    // it is asked again. A two-factor set-up is named and fails the same
    // way, and its Retry sets it up again.
    this.wait = new ServerWait(this.el("set-sign-in-wait"), () => this.retry());
    I18N.onChange(() => this.render());
  },

  async refresh() {
    let who;
    try {
      who = await API.get("/api/auth/whoami");
    } catch (e) {
      console.warn("whoami:", e.message);
      return;
    }
    const subject = who ? who.subject : null;
    if (this.seen && subject !== (this.who ? this.who.subject : null)) {
      location.reload();
      return;
    }
    this.seen = true;
    this.who = who;
    this.render();
  },

  render() {
    const who = this.who || { signedIn: false };
    const chipText = this.el("account-chip-text");
    if (this.busy) I18N.set(chipText, "web.signing_in");
    else if (who.signedIn) {
      chipText.removeAttribute("data-i18n");
      chipText.removeAttribute("data-i18n-args");
      chipText.textContent = who.user || "";
    } else I18N.set(chipText, "web.sign_in");
    this.el("account-chip").classList.toggle("signed-in", !!who.signedIn);
    const line = this.el("set-account-line");
    if (who.signedIn) I18N.set(line, "settings.signed_in_as", { user: who.user || "" });
    else I18N.set(line, "settings.not_signed_in");
    const plan = this.el("set-plan-line");
    plan.hidden = typeof who.plan !== "string" || who.plan === "";
    if (!plan.hidden) {
      const limit = who.maxFileSize > 0 ? formatSize(who.maxFileSize, SETTINGS.get("storage_units", "mb")) : I18N.t("plan.unlimited");
      I18N.set(plan, "plan.line", { plan: planName(who.plan), limit });
    }
    this.el("set-sign-in").hidden = !!who.signedIn;
    this.el("set-signin-hint").hidden = !!who.signedIn;
    this.el("set-sign-out").hidden = !who.signedIn;
    this.el("set-twofa").hidden = !who.signedIn;
    for (const id of ["set-sign-in", "set-sign-out", "set-twofa", "account-chip"]) this.el(id).disabled = this.busy;
    if (who.signedIn && !this.busy) {
      if (this.twofaFailed) this.wait.fail(this.twofaFailed.message, this.twofaFailed.parts);
      else if (who.keyError) {
        const parts = errorParts({ error: who.keyError, errorKey: who.keyErrorKey, errorValues: who.keyErrorValues },
          (k) => I18N.has(k));
        this.wait.fail(who.keyError, parts);
      }
      else this.wait.done();
    } else if (!who.signedIn) this.twofaFailed = null;
  },

  retry() {
    if (this.twofaFailed) return this.twofa();
    if (this.who && this.who.signedIn) return this.retryKey();
    return this.signIn();
  },

  // The profile key asked again, the hub named while it runs.
  async retryKey() {
    if (this.busy) return;
    this.busy = true;
    this.render();
    this.followSignIn();
    try {
      await API.post("/api/profile/unlock", {});
    } catch (e) {
      SHELL.error(e.message, e.i18n);
    } finally {
      this.busy = false;
    }
    await this.refresh();
  },

  // Runs one account request with the busy state shown, then refreshes.
  async run(path, after) {
    if (this.busy) return;
    this.busy = true;
    this.el("set-account-result").textContent = "";
    this.render();
    // A sign-in and a two-factor set-up name the provider while they ask it,
    // and fail beside it with Retry.
    const signIn = path === "/api/auth/login";
    const twofa = path === "/api/auth/setup-2fa";
    if (twofa) this.twofaFailed = null;
    if (signIn || twofa) this.followSignIn();
    try {
      const reply = await API.post(path, signIn ? { google: false } : {});
      if (signIn || twofa) this.wait.done();
      if (after) after(reply);
    } catch (e) {
      if (twofa) this.twofaFailed = { message: e.message, parts: e.i18n };
      if (signIn || twofa) this.wait.fail(e.message, e.i18n);
      else SHELL.error(e.message, e.i18n);
    } finally {
      this.busy = false;
      this.render();
    }
    await this.refresh();
  },

  // While the sign-in (or a retry of its key) runs: the waiting line names
  // the server whenever the daemon has a request to it under way.
  async followSignIn() {
    this.wait.start("");
    while (this.busy) {
      try {
        const who = await API.get("/api/auth/whoami");
        if (!this.busy) return;
        if (who && who.signInAsking) this.wait.start(who.signInAsking);
        else this.wait.line.hidden = true;
      } catch (e) {
        console.warn("whoami:", e.message);
      }
      await new Promise((r) => setTimeout(r, this.signInPollMs));
    }
  },

  signIn() { return this.run("/api/auth/login"); },
  signOut() { return this.run("/api/auth/logout"); },
  twofa() {
    return this.run("/api/auth/setup-2fa", (reply) => {
      I18N.set(this.el("set-account-result"), twofaKey(reply && reply.action_status));
    });
  },
};

if (typeof module === "object" && module.exports) {
  module.exports = { twofaKey };
}
