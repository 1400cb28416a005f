// The windows' pages hold their layout at the sizes a Windows user meets: the
// windows' own sizes at 100, 125, 150 and 175 % scale on the screens common at
// each scale, light and dark, in every state the program assembles (from
// velkor-pages). Nothing overlaps, nothing leaves the window, the page itself
// never scrolls, only the unsent list gives up height, and "Открыть папку"
// never drops alone to a line of its own. Screenshots of every state at the
// shortest size go to $VELKOR_PAGE_OUT.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { skip, launch, close, out, openState, stateNames, state } from "./harness.mjs";

// The window sizes the program asks for (in device-independent pixels), the
// frame a standard window adds around its page, and the taskbar.
const windows = { status: [520, 720], signin: [460, 620], signout: [520, 480] };
const frame = { w: 16, h: 39 };
const taskbar = 48;
const screens = [
  { w: 1366, h: 768, scales: [1, 1.25] },
  { w: 1280, h: 800, scales: [1, 1.25] },
  { w: 1920, h: 1080, scales: [1, 1.25, 1.5, 1.75] },
  { w: 2560, h: 1440, scales: [1.25, 1.5, 1.75] },
];

// The page areas of a kind: the window cut to the work area as the program
// places it, less the frame; plus the heights review met trouble at.
function sizes(kind) {
  const [W, H] = windows[kind];
  const seen = new Map();
  const add = (w, h, scale) => seen.set(`${w}x${h}@${scale}`, { width: w, height: h, scale });
  for (const s of screens) {
    for (const scale of s.scales) {
      const w = Math.min(W, Math.floor(s.w / scale)) - frame.w;
      const h = Math.min(H, Math.floor(s.h / scale - taskbar)) - frame.h;
      add(w, h, scale);
    }
  }
  if (kind === "status") add(504, 560, 1.25);
  if (kind === "signin") for (const h of [601, 605, 610, 615, 620]) add(444, h, 1);
  return [...seen.values()].sort((a, b) => a.height - b.height);
}

const blocks = {
  status: ["main > .brand", "#hint", "main > .state", "#unsent h2", "#list", "#unsentFolder", ".actions", "#reports"],
  signin: [".logo", "h1", "#lead", "#note", "#form", ".signup", "#version"],
  signout: ["#title", "#message", "#list", "#state", "#error", ".actions"],
};
const shrinking = { status: ["#list"], signin: ["#note"], signout: ["#list"] };

// Measures the page: every visible block and button, the document's scroll
// size, and whether a block is cut inside (its content taller or wider than it).
function measure({ selectors, shrink }) {
  const rect = (el) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height };
  };
  const shown = (el) => el && el.getClientRects().length > 0;
  const found = [];
  for (const sel of selectors) {
    const el = document.querySelector(sel);
    if (!shown(el)) continue;
    const cut = !shrink.includes(sel) && (el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1);
    found.push({ sel, ...rect(el), cut });
  }
  const buttons = [...document.querySelectorAll("button")].filter((b) => shown(b) && !b.closest("#list")).map((b) => ({ id: b.id, ...rect(b) }));
  return {
    found, buttons, width: innerWidth, height: innerHeight,
    scrollH: document.documentElement.scrollHeight, scrollW: document.documentElement.scrollWidth,
  };
}

function check(m, kind, where) {
  const problems = [];
  if (m.scrollH > m.height + 0.5) problems.push(`the page scrolls: ${m.scrollH} in ${m.height}`);
  if (m.scrollW > m.width + 0.5) problems.push(`the page is ${m.scrollW} wide in ${m.width}`);
  for (const b of [...m.found, ...m.buttons]) {
    const name = b.sel || `#${b.id}`;
    if (b.top < -0.5 || b.bottom > m.height + 0.5 || b.left < -0.5 || b.right > m.width + 0.5) {
      problems.push(`${name} leaves the window: ${JSON.stringify(b)}`);
    }
    if (b.cut) problems.push(`${name} is cut inside`);
  }
  for (let i = 0; i < m.found.length; i++) {
    for (let j = i + 1; j < m.found.length; j++) {
      const a = m.found[i], b = m.found[j];
      const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      if (h > 0.5 && w > 0.5) problems.push(`${a.sel} and ${b.sel} overlap by ${h.toFixed(1)} px`);
    }
  }
  if (kind === "status") {
    const list = m.found.find((b) => b.sel === "#list");
    if (list && list.height < 55.5) problems.push(`the list is ${list.height} px high`);
    const acts = m.buttons.filter((b) => ["updateNow", "signInAgain", "signOut", "openFolder"].includes(b.id));
    const open = acts.find((b) => b.id === "openFolder");
    if (acts.length > 1 && !acts.some((b) => b !== open && Math.abs(b.top - open.top) < 1)) {
      problems.push(`"Открыть папку" is alone on its line: ${JSON.stringify(acts)}`);
    }
  }
  return problems.map((p) => `${where}: ${p}`);
}

let names = [];
before(async () => {
  if (skip) return;
  await launch();
  // VELKOR_PAGE_STATES (a regular expression) narrows the run to some states by hand.
  const only = new RegExp(process.env.VELKOR_PAGE_STATES || "");
  names = stateNames().filter((n) => only.test(n));
});
after(close);

test("every state of every window holds its layout at every size, light and dark", { skip }, async () => {
  const problems = [];
  const kinds = Object.fromEntries(names.map((n) => [n, state(n).kind]));
  if (!process.env.VELKOR_PAGE_STATES) for (const kind of Object.keys(windows)) assert.ok(Object.values(kinds).includes(kind), `no state of ${kind}`);
  for (const name of names) {
    const kind = kinds[name];
    const list = sizes(kind);
    // One page per theme and scale, resized through that scale's sizes, as a
    // window is when the system moves or cuts it.
    for (const dark of [false, true]) {
      for (const scale of new Set(list.map((z) => z.scale))) {
        const { page } = await openState(name, { ...list.find((z) => z.scale === scale), dark });
        for (const size of list.filter((z) => z.scale === scale)) {
          await page.setViewportSize({ width: size.width, height: size.height });
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
          const m = await page.evaluate(measure, { selectors: blocks[kind], shrink: shrinking[kind] });
          problems.push(...check(m, kind, `${name} ${dark ? "dark" : "light"} ${size.width}x${size.height} at ${scale * 100} %`));
          if (size === list[0] || size === list.at(-1)) {
            const tag = size === list[0] ? "short" : "tall";
            await page.screenshot({ path: path.join(out, `${name}-${tag}-${dark ? "dark" : "light"}.png`) });
          }
        }
        await page.close();
      }
    }
  }
  assert.deepEqual(problems, []);
});
