// The Contacts page between two users in headless chromium: Ann and Bob sign
// in from their pages' chips (the test approves each authorization URL at the
// provider), claim tags, become contacts, chat live, keep a chat muted, pin
// and unpin a message, and Ann offers two files to Bob's tag, which he accepts
// into a picked folder.
// Usage: node contacts.mjs <Ann's entry URL> <Bob's entry URL> <Ann's picks file> <Bob's picks file>
//        <offered file> <offered file> <Bob's folder> <screenshot folder>
// Prints "ok" or the first failure, and exits 0 or 1.
import fs from "node:fs";
import path from "node:path";
import { check, watchedPage, ready, rawKeys, run } from "./common.mjs";

const [entryA, entryB, picksA, picksB, fileA, fileB, destB, shots] = process.argv.slice(2, 10);
const LONG = { timeout: 150000 };
const said = (text, params) => Object.entries(params || {}).reduce((t, [k, v]) => t.split("{" + k + "}").join(String(v)), text);

async function signIn(browser, problems, entry) {
  const context = await browser.newContext({ locale: "en-US", colorScheme: "dark", viewport: { width: 1180, height: 900 } });
  // 409 is the answer to a taken tag, which the flow provokes.
  const page = await watchedPage(context, problems, [409]);
  await page.goto(entry);
  await ready(page);
  await page.waitForFunction(() => ACCOUNT.seen);
  const loaded = page.waitForEvent("load", LONG);
  await page.click("#account-chip");
  await loaded;
  await ready(page);
  await page.waitForFunction(() => document.getElementById("account-chip").classList.contains("signed-in"), null, LONG);
  await page.evaluate(() => { location.hash = "contacts"; });
  await page.waitForSelector("#page-contacts:not([hidden])");
  return page;
}

// Waits for a toast that reads `text`.
const toast = (page, text) => page.waitForFunction((t) => [...document.querySelectorAll("#toasts .toast")].some((e) => e.textContent === t), text, LONG);
const toastTexts = (page) => page.$$eval("#toasts .toast", (els) => els.map((e) => e.textContent));

async function claim(page, en, tag) {
  await page.waitForSelector("#tag-claim-box:not([hidden])", LONG);
  await page.fill("#tag-claim-input", tag);
  await page.waitForFunction((t) => document.getElementById("tag-claim-check").textContent === t, en["tag.available"], LONG);
  await page.click("#tag-claim");
  await page.waitForFunction((t) => document.getElementById("tag-me").textContent === t, "@" + tag, LONG);
  await page.waitForSelector("#contacts-main:not([hidden])");
}

// Each part of the flow names itself, so that a failure says where it was.
const step = (what) => console.log("step: " + what);

async function flow(browser, problems) {
  step("sign-in");
  const ann = await signIn(browser, problems, entryA);
  const bob = await signIn(browser, problems, entryB);
  try {
    await meet(ann, bob);
  } catch (e) {
    for (const p of [ann, bob]) console.log("chats: " + await p.evaluate(() => JSON.stringify([...CONTACTS.chats.entries()])));
    await ann.screenshot({ path: path.join(shots, "contacts-failed-ann.png"), fullPage: true });
    await bob.screenshot({ path: path.join(shots, "contacts-failed-bob.png"), fullPage: true });
    throw e;
  }
}

async function meet(ann, bob) {
  const en = await ann.evaluate(() => fetch("/locales/en.json").then((r) => r.json()));
  const uk = await ann.evaluate(() => fetch("/locales/uk.json").then((r) => r.json()));

  step("tags");
  // ---- tags: Ann claims hers; Bob finds it taken, with suggestions, and claims his.
  check(await ann.textContent("#contacts-gate-text") === en["chat.claim_first"], "no claim first notice");
  await claim(ann, en, "ann_1");
  await bob.waitForSelector("#tag-claim-box:not([hidden])", LONG);
  await bob.fill("#tag-claim-input", "ann_1");
  await bob.waitForFunction((t) => document.getElementById("tag-claim-check").textContent === t, en["tag.taken"], LONG);
  await bob.click("#tag-claim");
  await bob.waitForSelector("#tag-suggestions:not([hidden]) button");
  await claim(bob, en, "bob_1");
  await ann.waitForFunction(() => CONTACTS.me && CONTACTS.me.inboxUp, null, LONG);
  await bob.waitForFunction(() => CONTACTS.me && CONTACTS.me.inboxUp, null, LONG);

  step("a contact request");
  // ---- a contact request, live on the other page, accepted there.
  await ann.fill("#contact-add-input", "@bob_1");
  await ann.click("#contact-add");
  await toast(ann, said(en["chat.add_sent"], { tag: "@bob_1" }));
  await toast(bob, said(en["chat.contact_request_notif"], { tag: "@ann_1" }));
  await bob.waitForSelector('.contact[data-tag="ann_1"] .contact-accept');
  await bob.screenshot({ path: path.join(shots, "contacts-request-en-dark.png"), fullPage: true });
  await bob.click('.contact[data-tag="ann_1"] .contact-accept');
  await toast(ann, said(en["chat.contact_accepted_notif"], { tag: "@bob_1" }));
  await ann.waitForSelector('.contact.clickable[data-tag="bob_1"]');

  step("chat");
  // ---- chat: the words of one page appear live on the other, as text.
  await ann.click('.contact[data-tag="bob_1"]');
  await ann.waitForSelector("#chat-pane:not([hidden])");
  const hostile = "<img src=x onerror=\"document.title='owned'\"> hi Bob";
  await ann.fill("#chat-input", hostile);
  await ann.click("#chat-send");
  await ann.waitForFunction(() => CONTACTS.chat("bob_1").messages.some((m) => m.id && !m.pending));
  // Accepting opened Bob's chat with Ann: her words appear there live, as text.
  await bob.waitForFunction((t) => [...document.querySelectorAll("#chat-log .msg.in .msg-body")].some((e) => e.textContent === t), hostile, LONG);
  check(await bob.$("#chat-log img") === null && (await bob.title()) !== "owned", "a chat body was read as markup");
  await bob.fill("#chat-input", "hello Ann\nsecond line");
  await bob.press("#chat-input", "Enter");
  await ann.waitForFunction(() => [...document.querySelectorAll("#chat-log .msg.in .msg-body")].some((e) => e.textContent === "hello Ann\nsecond line"), null, LONG);
  // The open chat raises no toast for its own message.
  check(!(await toastTexts(ann)).includes(said(en["chat.message_notif"], { tag: "@bob_1" })), "a toast for the open chat");
  // Away from the chat, a message raises a toast and counts on the rail.
  await ann.evaluate(() => { location.hash = "activity"; });
  await bob.fill("#chat-input", "are you there?");
  await bob.click("#chat-send");
  await toast(ann, said(en["chat.message_notif"], { tag: "@bob_1" }));
  await ann.waitForFunction(() => document.getElementById("contacts-badge").textContent === "1");
  await ann.click('#toasts .toast.clickable');
  await ann.waitForSelector("#page-contacts:not([hidden])");
  await ann.waitForFunction(() => [...document.querySelectorAll("#chat-log .msg.in .msg-body")].some((e) => e.textContent === "are you there?"));
  check(await ann.isHidden("#contacts-badge"), "the badge stays after the chat was opened");

  step("preferences");
  // ---- preferences: one chat, its whole record, per change.
  const posted = [];
  let answered = 0;
  const isPrefsPost = (r) => r.method() === "POST" && new URL(r.url()).pathname === "/api/tag/chat-prefs";
  bob.on("request", (r) => {
    if (isPrefsPost(r)) posted.push(JSON.parse(r.postData()));
  });
  // The stored record is read only once the daemon has answered both posts.
  bob.on("requestfinished", (r) => {
    if (isPrefsPost(r)) answered += 1;
  });
  await bob.click(".chat-mute");
  await bob.click(".chat-pin");
  await bob.waitForFunction(() => document.querySelector(".chat-pin").getAttribute("data-i18n") === "chat.unpin_chat");
  for (let i = 0; i < 50 && (posted.length < 2 || answered < 2); i += 1) await new Promise((r) => setTimeout(r, 100));
  check(posted.length === 2, "chat-prefs posts: " + posted.length);
  check(answered === 2, "chat-prefs answers: " + answered);
  for (const body of posted) {
    check(Object.keys(body.chats).join() === "ann_1", "chats posted: " + Object.keys(body.chats).join());
    check(Object.keys(body.chats.ann_1).length === 8, "members posted: " + Object.keys(body.chats.ann_1).join());
  }
  check(posted[1].chats.ann_1.muted === true && posted[1].chats.ann_1.pinned === true, "the second post lost the first change");
  const stored = await bob.evaluate(() => fetch("/api/tag/chat-prefs").then((r) => r.json()));
  check(stored.chats.ann_1.muted === true, "mute not stored: " + JSON.stringify(stored));
  step("A muted chat");
  // A muted chat raises no toast; its message still arrives.
  await bob.evaluate(() => { location.hash = "activity"; });
  const before = (await toastTexts(bob)).length;
  await ann.fill("#chat-input", "quiet one");
  await ann.click("#chat-send");
  await bob.waitForFunction(() => CONTACTS.chat("ann_1").messages.some((m) => m.body === "quiet one"), null, LONG);
  check((await toastTexts(bob)).length <= before, "a muted chat raised a toast");
  await bob.evaluate(() => { location.hash = "contacts"; });
  await ann.screenshot({ path: path.join(shots, "contacts-chat-en-dark.png"), fullPage: true });

  step("a pinned message");
  // A message pinned above the chat, and unpinned again from there.
  const storedPin = () => bob.evaluate(() => fetch("/api/tag/chat-prefs").then((r) => r.json()).then((p) => p.chats.ann_1.pinned_msg_id));
  await bob.locator("#chat-log .msg", { hasText: "hello Ann" }).locator(".msg-pin").click();
  await bob.waitForFunction(() => document.getElementById("chat-pinned").textContent.startsWith("\u2605 hello Ann…"));
  check(await bob.isVisible("#chat-pinned"), "the pinned message is not shown");
  for (let i = 0; i < 50 && await storedPin() === ""; i += 1) await new Promise((r) => setTimeout(r, 100));
  check(await storedPin() !== "", "the pin is not stored");
  await bob.screenshot({ path: path.join(shots, "contacts-pinned-en-dark.png"), fullPage: true });
  await bob.click("#chat-pinned .chat-unpin");
  await bob.waitForSelector("#chat-pinned", { state: "hidden" });
  for (let i = 0; i < 50 && await storedPin() !== ""; i += 1) await new Promise((r) => setTimeout(r, 100));
  check(await storedPin() === "", "the unpinned message is still stored as pinned");

  step("an offer");
  // ---- an offer: Ann sends her basket to Bob's tag from the chat.
  fs.writeFileSync(picksA, fileA + "\n" + fileB + "\n");
  await ann.click(".chat-attach");
  await ann.waitForSelector("#page-send:not([hidden])");
  check(await ann.inputValue("#send-tag") === "@bob_1", "the chat did not address the Send page");
  await ann.click("#send-add-files");
  await ann.waitForFunction(() => SEND.basket.length === 2);
  await ann.click("#send-start");
  await ann.waitForFunction((t) => document.getElementById("send-offer-text").textContent === t, said(en["offer.waiting_for"], { tag: "@bob_1" }), LONG);
  // One waiting offer at a time.
  check(await ann.isDisabled("#send-start"), "a second offer can be started");
  check(await ann.evaluate(() => CONTACTS.offer("bob_1", ["/x"])) === null, "a second offer was posted");
  check(await ann.textContent("#page-error-text") === en["chat.offer_pending_first"], "the second offer's refusal");
  await toast(bob, said(en["notif.offer"], { tag: "@ann_1" }));
  await bob.waitForSelector(".offer .offer-accept", LONG);
  check((await bob.textContent(".offer")).includes(path.basename(fileA)), "the offer does not name its files");
  check(await bob.$(".offer .offer-unknown") === null, "a contact's offer is marked unknown");
  step("Ukrainian and light on Bob");
  // Ukrainian and light on Bob's page before he accepts.
  await bob.selectOption("#lang-top", "uk");
  await bob.waitForFunction(() => document.documentElement.lang === "uk");
  await bob.click("#theme-toggle");
  check(await bob.textContent(".offer .offer-accept") === uk["offer.accept"], "the accept button in Ukrainian");
  check((await rawKeys(bob)).length === 0, "raw keys on Bob's page: " + (await rawKeys(bob)).join());
  await bob.screenshot({ path: path.join(shots, "contacts-offer-uk-light.png"), fullPage: true });

  step("Bob's receive folder");
  // Bob's receive folder is the one he picks on the Receive page.
  fs.writeFileSync(picksB, destB + "\n");
  await bob.evaluate(() => { location.hash = "receive"; });
  await bob.click("#recv-choose");
  await bob.waitForFunction((d) => document.getElementById("recv-folder").value === d, fs.realpathSync(destB));
  await bob.evaluate(() => { location.hash = "contacts"; });
  await bob.click(".offer .offer-accept");
  await bob.waitForSelector("#page-receive:not([hidden])", LONG);
  await ann.waitForFunction(() => SEND.transferId !== null, null, LONG);
  check(await ann.isHidden("#send-offer"), "the waiting offer stays after the accept");
  step("A first meeting");
  // A first meeting asks both sides to compare the code, naming the other tag.
  await ann.waitForSelector("#sas-modal:not([hidden])", LONG);
  await bob.waitForSelector("#sas-modal:not([hidden])", LONG);
  check(await ann.textContent("#sas-digits") === await bob.textContent("#sas-digits"), "the codes differ");
  await bob.click("#sas-accept");
  await ann.click("#sas-accept");
  await bob.waitForSelector("#recv-files .file-row", LONG);
  await bob.click("#recv-download-all");
  await bob.waitForFunction(() => RECEIVE.files.length === 2 && RECEIVE.files.every((f) => f.state === "saved"), null, LONG);
  await bob.screenshot({ path: path.join(shots, "contacts-received-uk-light.png"), fullPage: true });
  await ann.screenshot({ path: path.join(shots, "contacts-sent-en-dark.png"), fullPage: true });
  check((await rawKeys(ann)).length === 0, "raw keys on Ann's page: " + (await rawKeys(ann)).join());

  step("The verified transfer");
  // The verified transfer left Ann's key pinned on Bob's side; he forgets it.
  await bob.evaluate(() => { location.hash = "contacts"; });
  await bob.waitForSelector('#pin-list li[data-tag="ann_1"] .pin-forget', LONG);
  await bob.click('#pin-list li[data-tag="ann_1"] .pin-forget');
  await bob.click("#confirm-ok");
  await bob.waitForSelector('#pin-list li[data-tag="ann_1"]', { state: "detached", timeout: 60000 });
  const pins = await bob.evaluate(() => fetch("/api/tag/pins").then((r) => r.json()));
  check(!pins.pins.some((p) => p.tag === "ann_1"), "the pin is still stored");

  step("history");
  // A new load of Ann's page reads the chat's history, oldest first.
  await ann.goto(new URL(entryA).origin + "/#contacts");
  await ready(ann);
  await ann.waitForSelector('.contact.clickable[data-tag="bob_1"]', LONG);
  await ann.click('.contact[data-tag="bob_1"]');
  await ann.waitForFunction(() => document.querySelectorAll("#chat-log .msg").length >= 4, null, LONG);
  const log = await ann.$$eval("#chat-log .msg-body", (els) => els.map((e) => e.textContent));
  check(JSON.stringify(log.slice(1, 4)) === JSON.stringify(["hello Ann\nsecond line", "are you there?", "quiet one"]), "history: " + JSON.stringify(log));
}

await run(flow);
