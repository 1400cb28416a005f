// The program's pages in real Chromium: the pages, the start script, the call
// texts and the views of the windows' states come from velkor-pages, so what is
// tested is what the program assembles and sends. The program's bound functions are stand-ins that record
// each call. Screenshots of every page, light and dark, go to $VELKOR_PAGE_OUT.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { skip, launch, close, out, open, send, openState, argsOf } from "./harness.mjs";

if (skip) console.log(`# page tests skipped: ${skip}`);
const hostile = "<img src=x onerror=confirmSignOut()>";

before(async () => {
  if (!skip) await launch();
});
after(close);

test("sign-in: empty fields, one signIn for a double click, trimmed login, password emptied on refusal", { skip }, async () => {
  const { page, calls, requests } = await open("signin");
  assert.deepEqual((await calls("__velkorReady")).length, 1);
  assert.equal(await page.evaluate(() => document.activeElement.id), "login");
  await page.click("#submit");
  assert.equal(await page.textContent("#error"), "Введите логин и пароль");
  assert.equal(await page.isVisible("#error"), true);
  await page.fill("#login", "  ivan  ");
  await page.click("#submit");
  assert.equal(await page.textContent("#error"), "Введите логин и пароль");
  assert.deepEqual(await calls("signIn"), []);

  await page.fill("#password", "секрет");
  await page.dblclick("#submit");
  await page.keyboard.press("Enter");
  assert.deepEqual(await calls("signIn"), [["signIn", ["ivan", "секрет"]]]);
  assert.equal(await page.isVisible("#error"), false);
  assert.equal(await page.isDisabled("#submit"), true);

  await send(page, "signInDone", "Неверный логин или пароль");
  assert.equal(await page.textContent("#error"), "Неверный логин или пароль");
  assert.equal(await page.inputValue("#password"), "");
  assert.equal(await page.evaluate(() => document.activeElement.id), "password");
  assert.equal(await page.isDisabled("#submit"), false);

  await page.fill("#password", "верный");
  await page.click("#submit");
  await send(page, "signInDone", "");
  assert.equal(await page.inputValue("#password"), "верный");
  assert.equal((await calls("signIn")).length, 2);

  await page.click("#site");
  assert.equal((await calls("openSite")).length, 1);
  await page.click("#reveal");
  assert.equal(await page.getAttribute("#password", "type"), "text");
  assert.equal(await page.getAttribute("#reveal", "aria-label"), "Скрыть пароль");
  assert.equal(await page.getAttribute("#reveal", "aria-pressed"), "true");
  assert.ok(requests.every((u) => u.startsWith("data:")), requests.join("\n"));
  await page.close();
});

test("sign-in: setUp fills the page; compact layout fits 600 px without scrolling", { skip }, async () => {
  const { page } = await open("signin", { width: 460, height: 600 });
  const [plain] = argsOf("signin", "setUp");
  await send(page, "setUp", plain);
  assert.equal(await page.evaluate(() => document.activeElement.id), "login");
  assert.equal(await page.textContent("#lead"), "Войдите, и хранилище появится в\u00a0Проводнике");
  assert.equal(await page.isVisible("#note"), false);
  const [lost] = argsOf("signin-lost", "setUp");
  await send(page, "setUp", lost);
  assert.equal(await page.inputValue("#login"), lost.login);
  assert.equal(await page.evaluate(() => document.activeElement.id), "password");
  assert.equal(await page.textContent("#lead"), lost.lead);
  const [noted] = argsOf("signin-note-error", "setUp");
  await send(page, "setUp", noted);
  assert.equal(await page.textContent("#note"), noted.note);
  assert.equal(await page.textContent("#version"), "Версия " + noted.version);
  const fit = await page.evaluate(() => ({
    scroll: document.documentElement.scrollHeight, height: innerHeight,
    logo: document.querySelector(".logo").getBoundingClientRect().height,
  }));
  assert.ok(fit.scroll <= fit.height, `page ${fit.scroll} px in ${fit.height} px`);
  assert.equal(fit.logo, 44);
  await page.screenshot({ path: path.join(out, "signin-compact.png") });
  await page.close();
});

test("status: what shows for each view", { skip }, async () => {
  const { page, calls } = await open("status");
  const [base] = argsOf("status", "update");
  const [lost] = argsOf("status-lost", "update");
  const [offer] = argsOf("status-update", "update");
  const [five] = argsOf("status-five", "update");
  const cases = [
    { view: base, visible: { "#unsent": false, "#signOut": true, "#signInAgain": false, "#updateNow": false, "#problem": false, "#reports": false }, version: "Версия 0.5.0" },
    { view: { ...base, UnsentFolder: true }, visible: { "#unsent": true, "#unsentFolder": true } },
    { view: { ...offer, Version: "", SignedIn: false, SignInAgain: true },
      visible: { "#signOut": false, "#signInAgain": true, "#updateNow": true, "#updateLine": true, "#reports": true }, version: "" },
    { view: { ...five, UnsentList: five.UnsentList.filter((r) => r.Show), UnsentFolder: false },
      visible: { "#unsent": true, "#unsentFolder": false }, rows: 2 },
    { view: { ...lost, OpenFolderOK: false }, visible: { "#signInAgain": true, "#signOut": true }, disabled: true },
  ];
  for (const [i, c] of cases.entries()) {
    await send(page, "update", c.view, i + 1);
    for (const [sel, want] of Object.entries(c.visible)) {
      assert.equal(await page.isVisible(sel), want, `case ${i}: ${sel}`);
    }
    if ("version" in c) assert.equal(await page.textContent("#version"), c.version, `case ${i}`);
    if ("rows" in c) {
      assert.equal(await page.locator("#list li").count(), c.rows);
      assert.equal(await page.textContent("#list .rel"), c.view.UnsentList[0].Rel);
      await page.click("#list button");
      assert.deepEqual(await calls("showUnsent"), [["showUnsent", [0, i + 1]]]);
    }
    assert.equal(await page.isDisabled("#openFolder"), !!c.disabled, `case ${i}`);
  }
  for (const [sel, fn] of [["#openFolder", "openFolder"], ["#signInAgain", "signInAgain"], ["#updateNow", "updateNow"]]) {
    await send(page, "update", { ...offer, SignInAgain: true }, 9);
    await page.click(sel);
    assert.equal((await calls(fn)).length, 1, fn);
  }
  await send(page, "showHint");
  assert.equal(await page.isVisible("#hint"), true);
  assert.equal((await calls("hintShown")).length, 1);
  await page.click("#hintOk");
  assert.equal(await page.isVisible("#hint"), false);
  await page.close();
});

test("status: a long list scrolls inside itself and the buttons stay in view", { skip }, async () => {
  const { page } = await openState("status-long", { width: 504, height: 620 });
  const box = await page.evaluate(() => {
    const l = document.getElementById("list");
    const b = document.getElementById("openFolder").getBoundingClientRect();
    return { list: l.getBoundingClientRect().height, scrolls: l.scrollHeight > l.clientHeight, button: b.bottom, height: innerHeight };
  });
  assert.ok(box.list >= 56 && box.list <= 224, `list ${box.list}`);
  assert.ok(box.scrolls, "the list scrolls");
  assert.ok(box.button <= box.height, `button at ${box.button} of ${box.height}`);
  await page.screenshot({ path: path.join(out, "status-long-list.png") });
  await page.close();
});

test("sign-out: confirm, Escape, unfinished and refused", { skip }, async () => {
  const { page, calls } = await open("signout");
  const [view] = argsOf("signout-list", "setUp");
  const [going] = argsOf("signout-going", "going");
  const moving = argsOf("signout-going", "moving");
  const [waiting] = argsOf("signout-going", "waiting");
  const [refused] = argsOf("signout-refused", "refused");
  const unfinished = argsOf("signout-unfinished", "unfinished");
  await send(page, "setUp", view);
  assert.equal(await page.locator("#list li").count(), view.List.length);
  assert.equal(await page.textContent("#message"), view.Message);
  await page.keyboard.press("Escape");
  assert.equal((await calls("cancelSignOut")).length, 1);

  await page.click("#confirm");
  assert.equal((await calls("confirmSignOut")).length, 1);
  assert.equal(await page.textContent("#state"), going, "the page says what the program says");
  assert.equal(await page.isVisible("#cancel"), false);
  assert.equal(await page.isDisabled("#confirm"), true);
  await page.keyboard.press("Escape");
  assert.equal((await calls("cancelSignOut")).length, 1, "Escape while the sign-out runs");

  await send(page, "moving", ...moving);
  assert.equal(await page.textContent("#message"), moving[0]);
  assert.deepEqual(await page.locator("#list .rel").allTextContents(), moving[1]);
  await send(page, "waiting", waiting);
  assert.equal(await page.textContent("#state"), waiting);

  await send(page, "refused", refused);
  assert.equal(await page.isVisible("#state"), false);
  assert.equal(await page.textContent("#error"), refused);
  assert.equal(await page.isDisabled("#confirm"), false);
  assert.equal(await page.isVisible("#cancel"), true);

  await page.click("#confirm");
  await send(page, "unfinished", ...unfinished);
  assert.equal(await page.textContent("#cancel"), "Закрыть");
  assert.equal(await page.isDisabled("#confirm"), true);
  assert.equal(await page.textContent("#error"), unfinished[0]);
  assert.equal(await page.textContent("#state"), unfinished[1]);
  await page.keyboard.press("Escape");
  assert.equal((await calls("cancelSignOut")).length, 2);
  await page.screenshot({ path: path.join(out, "signout-unfinished.png") });
  await page.close();
});

test("hostile texts show as text and call nothing", { skip }, async () => {
  const s = await open("status");
  await send(s.page, "update", { State: hostile, Problem: hostile, Account: hostile, Reports: hostile, UnsentList: [{ Rel: hostile, Reason: hostile, Place: hostile, Show: false }], SignedIn: true }, 1);
  assert.equal(await s.page.textContent("#state"), hostile);
  assert.equal(await s.page.textContent("#list .rel"), hostile);
  const o = await open("signout");
  await send(o.page, "setUp", { Title: hostile, Message: hostile, List: [{ Rel: hostile, Reason: hostile }], Confirm: hostile, Cancel: hostile });
  await send(o.page, "refused", hostile);
  await send(o.page, "moving", hostile, [hostile]);
  const i = await open("signin");
  await send(i.page, "setUp", { login: hostile, lead: hostile, note: hostile, version: hostile });
  await send(i.page, "signInDone", hostile);
  assert.equal(await i.page.textContent("#error"), hostile);
  await new Promise((r) => setTimeout(r, 200));
  for (const p of [s, o, i]) {
    assert.equal(await p.page.locator("img[src=x]").count(), 0);
    const made = (await p.calls()).filter((c) => c[0] !== "__velkorReady");
    assert.deepEqual(made, []);
    assert.ok(p.requests.every((u) => u.startsWith("data:")), p.requests.join("\n"));
    await p.page.close();
  }
});

test("reload, print, save, search and zoom keys are taken from the page", { skip }, async () => {
  const { page } = await open("status");
  await page.evaluate(() => {
    window.__marker = true;
    window.__prevented = [];
    document.addEventListener("keydown", (e) => window.__prevented.push([e.key, e.defaultPrevented]));
  });
  const keys = ["F5", "Control+r", "Control+p", "Control+s", "Control+f", "Control+Equal", "Control+Minus", "Control+0", "Meta+p", "Control+Shift+R"];
  for (const k of keys) await page.keyboard.press(k);
  await page.keyboard.press("a");
  const seen = await page.evaluate(() => window.__prevented.filter(([k]) => !["Control", "Meta", "Shift"].includes(k)));
  assert.equal(seen.length, keys.length + 1);
  assert.ok(seen.slice(0, -1).every(([, p]) => p), JSON.stringify(seen));
  assert.equal(seen.at(-1)[1], false, "an ordinary key stays the page's");
  assert.equal(await page.evaluate(() => window.__marker), true, "the page was not reloaded");
  await page.close();
});

test("light and dark backgrounds; screenshots of every page", { skip }, async () => {
  const states = { signin: ["signin", 444, 581], status: ["status-five", 504, 681], signout: ["signout-list", 504, 441] };
  for (const [kind, [name, width, height]] of Object.entries(states)) {
    for (const dark of [false, true]) {
      const { page, requests } = await openState(name, { dark, width, height });
      const bg = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
      assert.equal(bg, dark ? "rgb(14, 21, 19)" : "rgb(247, 244, 238)", `${kind} ${dark ? "dark" : "light"}`);
      assert.equal(await page.evaluate(() => document.fonts.check("16px Manrope", "Вход")), true);
      await page.screenshot({ path: path.join(out, `${kind}-${dark ? "dark" : "light"}.png`) });
      assert.ok(requests.every((u) => u.startsWith("data:")), requests.join("\n"));
      await page.close();
    }
  }
});

test("the logo: a green rounded square, an inner outline, two bars and a gold dial, titled Velkor", { skip }, async () => {
  const { page } = await open("signin");
  const svg = await page.evaluate(() => atob(document.querySelector(".logo").src.split(",")[1]));
  const { title, rects, circles } = await page.evaluate((text) => {
    const doc = new DOMParser().parseFromString(text, "image/svg+xml");
    const attrs = (el) => Object.fromEntries([...el.attributes].map((a) => [a.name, a.value]));
    return {
      title: doc.querySelector("title")?.textContent,
      rects: [...doc.querySelectorAll("rect")].map(attrs),
      circles: [...doc.querySelectorAll("circle")].map((c) => ({ ...attrs(c), stroke: c.closest("[stroke]")?.getAttribute("stroke"), fill: c.getAttribute("fill") ?? c.closest("[fill]")?.getAttribute("fill") })),
    };
  }, svg);
  assert.equal(title, "Velkor");
  assert.deepEqual(rects[0], { width: "32", height: "32", rx: "8", fill: "#1E5A47" });
  assert.equal(rects[1].width, "18");
  assert.equal(rects[1].rx, "4");
  assert.equal(rects[1].stroke, "#A9CFC0");
  assert.deepEqual(rects.slice(2).map((r) => [r.width, r.height, r.y, r.fill]), [["6", "4", "10", "#A9CFC0"], ["6", "4", "18", "#A9CFC0"]]);
  assert.deepEqual(circles.map((c) => [c.r, c.stroke ?? c.fill]).sort(), [["2", "#EAC683"], ["5", "#EAC683"]]);
  await page.close();
});
