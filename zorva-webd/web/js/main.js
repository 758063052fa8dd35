// Start order: languages, the CSRF token, the settings, the pages, the
// events socket, the account, the defaults, the firewall state. A step that
// fails is logged and the others still run.
"use strict";

async function start() {
  await I18N.load();
  await API.readCsrf();
  await SETTINGS.load();
  const steps = [
    () => SHELL.wireNotices(),
    () => SHELL.wireLanguages(),
    () => THEME.start(),
    () => SETTINGS.wireReset(),
    () => SETTINGS_PAGE.wire(),
    () => SEND.wire(),
    () => RECEIVE.wire(),
    () => SAS.wire(),
    () => ACTIVITY.wire(),
    () => SPEEDTEST.wire(),
    () => BENCH.wire(),
    () => ACCOUNT.wire(),
    () => FIREWALL.wire(),
    () => STORAGES.wire(),
    () => CONTACTS.wire(),
    () => CLOUD.wire(),
    () => SHARES.wire(),
    () => REQUESTS.wire(),
    () => SHELL.wireRail(),
    () => EVENTS.open(),
    () => ACCOUNT.refresh(),
    () => SETTINGS_PAGE.loadDefaults(),
    () => FIREWALL.load(),
  ];
  for (const step of steps) {
    try {
      await step();
    } catch (e) {
      console.warn("start:", e && e.message ? e.message : e);
    }
  }
  document.documentElement.dataset.ready = "true";
}

if (typeof document !== "undefined") {
  document.addEventListener("DOMContentLoaded", () => { start().catch((e) => console.warn("start:", e)); });
}
