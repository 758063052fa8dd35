// SHELL: the navigation rail, the page cards and the language pickers.
"use strict";

const SHELL = {
  pages: ["start", "contacts", "send", "receive", "requests", "cloud", "storages", "activity", "speedtest", "settings"],

  show(page) {
    if (!this.pages.includes(page)) page = "start";
    for (const card of document.querySelectorAll("section.page")) card.hidden = card.dataset.page !== page;
    for (const item of document.querySelectorAll(".rail-item")) {
      if (item.dataset.page === page) item.setAttribute("aria-current", "page");
      else item.removeAttribute("aria-current");
    }
    const label = document.querySelector('.rail-item[data-page="' + page + '"] .rail-label');
    document.getElementById("page-title").textContent = label ? label.textContent : "";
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
    this.show(location.hash.slice(1));
  },

  // Both pickers offer "auto" and the manifest's languages by their own names.
  wireLanguages() {
    for (const select of document.querySelectorAll("select.lang-picker")) {
      select.replaceChildren();
      const auto = document.createElement("option");
      auto.value = "auto";
      auto.textContent = "auto";
      select.append(auto);
      for (const entry of I18N.manifest) {
        const option = document.createElement("option");
        option.value = entry.code;
        option.textContent = entry.endonym;
        select.append(option);
      }
      select.value = I18N.preference();
      select.addEventListener("change", () => this.chooseLanguage(select.value));
    }
  },

  async chooseLanguage(pref) {
    try { localStorage.setItem(LANG_KEY, pref); } catch (e) {}
    for (const select of document.querySelectorAll("select.lang-picker")) select.value = pref;
    await I18N.use(pref);
    this.show(location.hash.slice(1));
    SETTINGS.save({ language: pref });
  },
};
