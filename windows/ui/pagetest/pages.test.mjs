// The program's pages in real Chromium: the pages, the start script and the
// call texts come from velkor-pages, so what is tested is what the program
// assembles and sends. The program's bound functions are stand-ins that record
// each call. Screenshots of every page, light and dark, go to $VELKOR_PAGE_OUT.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

const tool = process.env.VELKOR_PAGES;
const out = process.env.VELKOR_PAGE_OUT || path.resolve("page-screens");
const chromiumPath = ["/usr/lib/chromium/chromium", "/usr/bin/chromium"].find((p) => existsSync(p));
const skip = !tool ? "VELKOR_PAGES is not set (scripts/test sets it)" : !chromiumPath ? "Chromium is not installed" : false;
if (skip) console.log(`# page tests skipped: ${skip}`);

const run = (...args) => execFileSync(tool, args, { encoding: "utf8" });
const bindings = {
  signin: ["signIn", "openSite"],
  status: ["openFolder", "signOut", "signInAgain", "showUnsent", "openUnsentFolder", "hintShown", "updateNow"],
  signout: ["confirmSignOut", "cancelSignOut"],
};
const hostile = "<img src=x onerror=confirmSignOut()>";

let browser;
before(async () => {
  if (skip) return;
  mkdirSync(out, { recursive: true });
  browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox", "--disable-gpu"] });
});
after(async () => {
  if (browser) await browser.close();
});

// Opens a page as the window host does: the bindings, then the start script,
// then the page text as a data: address. Every request is recorded.
async function open(kind, { dark = false, width = 520, height = 720 } = {}) {
  const page = await browser.newPage({ viewport: { width, height } });
  const requests = [];
  page.on("request", (r) => requests.push(r.url()));
  const names = [...bindings[kind], "__velkorReady"];
  await page.addInitScript((names) => {
    window.__calls = [];
    for (const n of names) {
      window[n] = (...args) => {
        window.__calls.push([n, args]);
        return Promise.resolve(null);
      };
    }
  }, names);
  await page.addInitScript({ content: run("start") });
  const html = run("page", kind, ...(dark ? ["dark"] : []));
  await page.goto("data:text/html;charset=utf-8;base64," + Buffer.from(html).toString("base64"));
  await page.evaluate(() => document.fonts.ready);
  return { page, requests, calls: (name) => page.evaluate((n) => window.__calls.filter((c) => !n || c[0] === n), name) };
}

// Runs a call text exactly as the program builds it.
const send = (page, name, ...args) => page.evaluate(run("call", name, ...args.map((a) => JSON.stringify(a))));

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
  await send(page, "setUp", { login: "ivan", lead: "", note: "Пароль изменён, войдите снова", version: "0.5.0" });
  assert.equal(await page.inputValue("#login"), "ivan");
  assert.equal(await page.evaluate(() => document.activeElement.id), "password");
  assert.equal(await page.textContent("#note"), "Пароль изменён, войдите снова");
  assert.equal(await page.textContent("#version"), "Версия 0.5.0");
  assert.equal(await page.textContent("#lead"), "Войдите, и хранилище появится в\u00a0Проводнике");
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
  const base = { State: "Синхронизировано", OpenFolderOK: true, SignedIn: true, Version: "0.5.0", UnsentList: null };
  const cases = [
    { view: base, visible: { "#unsent": false, "#signOut": true, "#signInAgain": false, "#updateNow": false, "#problem": false, "#reports": false }, version: "Версия 0.5.0" },
    { view: { ...base, UnsentFolder: true }, visible: { "#unsent": true, "#unsentFolder": true } },
    { view: { ...base, Version: "", SignedIn: false, SignInAgain: true, UpdateNow: true, Update: "Есть версия 0.6.0", Problem: "Нет связи" },
      visible: { "#signOut": false, "#signInAgain": true, "#updateNow": true, "#updateLine": true, "#problem": true }, version: "" },
    { view: { ...base, UnsentList: [{ Rel: "a.txt", Reason: "слишком большой", Place: "", Show: true }] },
      visible: { "#unsent": true, "#unsentFolder": false }, rows: 1 },
    { view: { ...base, OpenFolderOK: false, Reports: "Отчёты об ошибках отправляются" }, visible: { "#reports": true }, disabled: true },
  ];
  for (const [i, c] of cases.entries()) {
    await send(page, "update", c.view, i + 1);
    for (const [sel, want] of Object.entries(c.visible)) {
      assert.equal(await page.isVisible(sel), want, `case ${i}: ${sel}`);
    }
    if ("version" in c) assert.equal(await page.textContent("#version"), c.version, `case ${i}`);
    if ("rows" in c) {
      assert.equal(await page.locator("#list li").count(), c.rows);
      await page.click("#list button");
      assert.deepEqual(await calls("showUnsent"), [["showUnsent", [0, i + 1]]]);
    }
    assert.equal(await page.isDisabled("#openFolder"), !!c.disabled, `case ${i}`);
  }
  for (const [sel, fn] of [["#openFolder", "openFolder"], ["#signInAgain", "signInAgain"], ["#updateNow", "updateNow"]]) {
    await send(page, "update", { ...base, SignInAgain: true, UpdateNow: true }, 9);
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
  const { page } = await open("status", { height: 620 });
  const rows = Array.from({ length: 30 }, (_, i) => ({ Rel: `папка/файл ${i}.docx`, Reason: "Доступ запрещён", Place: "", Show: true }));
  await send(page, "update", { State: "Есть неотправленные файлы", Unsent: "30 файлов не отправлено", UnsentList: rows, UnsentFolder: true, SignedIn: true, OpenFolderOK: true, Version: "0.5.0" }, 1);
  const box = await page.evaluate(() => {
    const l = document.getElementById("list").getBoundingClientRect();
    const b = document.getElementById("openFolder").getBoundingClientRect();
    return { list: l.height, button: b.bottom, height: innerHeight };
  });
  assert.ok(box.list >= 56 && box.list <= 224, `list ${box.list}`);
  assert.ok(box.button <= box.height, `button at ${box.button} of ${box.height}`);
  await page.screenshot({ path: path.join(out, "status-long-list.png") });
  await page.close();
});

test("sign-out: confirm, Escape, unfinished and refused", { skip }, async () => {
  const { page, calls } = await open("signout");
  await send(page, "setUp", { Title: "Выйти из Velkor?", Message: "2 файла перенесутся", List: [{ Rel: "a.txt", Reason: "не отправлен" }, { Rel: "b.txt", Reason: "" }], Confirm: "Выйти", Cancel: "Отмена" });
  assert.equal(await page.locator("#list li").count(), 2);
  await page.keyboard.press("Escape");
  assert.equal((await calls("cancelSignOut")).length, 1);

  await page.click("#confirm");
  assert.equal((await calls("confirmSignOut")).length, 1);
  assert.equal(await page.textContent("#state"), "Выходим…");
  assert.equal(await page.isVisible("#cancel"), false);
  assert.equal(await page.isDisabled("#confirm"), true);
  await page.keyboard.press("Escape");
  assert.equal((await calls("cancelSignOut")).length, 1, "Escape while the sign-out runs");

  await send(page, "moving", "Переносим в «не отправлено»", ["a.txt", "папка/b.txt"]);
  assert.deepEqual(await page.locator("#list .rel").allTextContents(), ["a.txt", "папка/b.txt"]);
  await send(page, "waiting", "Ждём, пока закроется «a.txt»");
  assert.equal(await page.textContent("#state"), "Ждём, пока закроется «a.txt»");

  await send(page, "refused", "Нет связи с сервером");
  assert.equal(await page.isVisible("#state"), false);
  assert.equal(await page.textContent("#error"), "Нет связи с сервером");
  assert.equal(await page.isDisabled("#confirm"), false);
  assert.equal(await page.isVisible("#cancel"), true);

  await page.click("#confirm");
  await send(page, "unfinished", "Не все файлы удалось перенести", "Выход закончится при следующем запуске");
  assert.equal(await page.textContent("#cancel"), "Закрыть");
  assert.equal(await page.isDisabled("#confirm"), true);
  assert.equal(await page.textContent("#state"), "Выход закончится при следующем запуске");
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
  const fill = {
    signin: (p) => send(p, "setUp", { login: "", lead: "", note: "", version: "0.5.0" }),
    status: (p) => send(p, "update", { State: "Синхронизировано", Account: "ivan@example.org", Node: "Узел: node1.velkor.example", Usage: "Занято 1,2 ГБ из 10 ГБ", Unsent: "1 файл не отправлен", UnsentList: [{ Rel: "Документы/отчёт.docx", Reason: "Файл открыт в другой программе", Place: "", Show: true }], UnsentFolder: true, SignedIn: true, OpenFolderOK: true, Version: "0.5.0", Reports: "" }, 1),
    signout: (p) => send(p, "setUp", { Title: "Выйти из Velkor?", Message: "1 файл перенесётся в папку «не отправлено»", List: [{ Rel: "Документы/отчёт.docx", Reason: "не отправлен" }], Confirm: "Выйти", Cancel: "Отмена" }),
  };
  const sizes = { signin: [460, 620], status: [520, 720], signout: [520, 480] };
  for (const kind of Object.keys(fill)) {
    for (const dark of [false, true]) {
      const { page, requests } = await open(kind, { dark, width: sizes[kind][0], height: sizes[kind][1] });
      await fill[kind](page);
      const bg = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
      assert.equal(bg, dark ? "rgb(14, 21, 19)" : "rgb(247, 244, 238)", `${kind} ${dark ? "dark" : "light"}`);
      assert.equal(await page.evaluate(() => document.fonts.check("16px Manrope", "Вход")), true);
      await page.screenshot({ path: path.join(out, `${kind}-${dark ? "dark" : "light"}.png`) });
      assert.ok(requests.every((u) => u.startsWith("data:")), requests.join("\n"));
      await page.close();
    }
  }
});
