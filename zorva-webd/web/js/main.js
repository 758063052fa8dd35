// Start order: languages, the CSRF token, the settings, then the pages.
"use strict";

async function start() {
  await I18N.load();
  await API.readCsrf();
  await SETTINGS.load();
  const steps = [
    () => SHELL.wireRail(),
    () => SHELL.wireLanguages(),
    () => THEME.start(),
  ];
  for (const step of steps) {
    try {
      step();
    } catch (e) {
      console.error("start:", e);
    }
  }
  document.documentElement.dataset.ready = "true";
}

if (typeof document !== "undefined") {
  document.addEventListener("DOMContentLoaded", () => { start().catch((e) => console.error("start:", e)); });
}
