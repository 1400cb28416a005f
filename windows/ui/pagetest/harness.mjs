// What the page tests share: the program's page tool, Chromium, and a page
// opened as the window host opens it (bindings, start script, page text).
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

export const tool = process.env.VELKOR_PAGES;
export const out = process.env.VELKOR_PAGE_OUT || path.resolve("page-screens");
const chromiumPath = ["/usr/lib/chromium/chromium", "/usr/bin/chromium"].find((p) => existsSync(p));
export const skip = !tool ? "VELKOR_PAGES is not set (scripts/test sets it)" : !chromiumPath ? "Chromium is not installed" : false;

// The tool's answers do not change during a run; each is asked for once.
const answers = new Map();
export const run = (...args) => {
  const key = JSON.stringify(args);
  if (!answers.has(key)) answers.set(key, execFileSync(tool, args, { encoding: "utf8" }));
  return answers.get(key);
};
export const bindings = {
  signin: ["signIn", "openSite"],
  status: ["openFolder", "signOut", "signInAgain", "showUnsent", "openUnsentFolder", "hintShown", "updateNow"],
  signout: ["confirmSignOut", "cancelSignOut"],
};

let browser;
export async function launch() {
  mkdirSync(out, { recursive: true });
  browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox", "--disable-gpu"] });
}
export async function close() {
  if (browser) await browser.close();
}

// Opens a page as the window host does: the bindings, then the start script,
// then the page text as a data: address. Every request is recorded.
export async function open(kind, { dark = false, width = 520, height = 720, scale = 1 } = {}) {
  const page = await browser.newPage({ viewport: { width, height }, deviceScaleFactor: scale });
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
export const send = (page, name, ...args) => page.evaluate(run("call", name, ...args.map((a) => JSON.stringify(a))));

// A state of a window as the program assembles it: its page kind and the calls
// the shell makes in it.
export const stateNames = () => run("states").split("\n").filter(Boolean);
export const state = (name) => JSON.parse(run("state", name));
// The arguments of a state's first call of a page function.
export const argsOf = (name, fn) => state(name).calls.find((c) => c.name === fn).args;
export async function openState(name, options = {}) {
  const st = state(name);
  const opened = await open(st.kind, options);
  for (const c of st.calls) await opened.page.evaluate(c.text);
  await opened.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  return { ...opened, kind: st.kind };
}
