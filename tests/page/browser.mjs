// Debian's chromium, headless, driven by playwright-core: one browser per test file, a fresh context per
// scenario, screenshots written where CI keeps its artefacts.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { readdir, readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.ZV_CHROMIUM || '/usr/bin/chromium';
// Without the background-networking flags chromium dials out on start, which this machine refuses.
const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export async function launchBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), 'zv-page-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    args: FLAGS,
    headless: true,
    viewport: { width: 1100, height: 900 },
  });
  const browser = {
    // `clock`: the page's clock starts paused at that time (ms since the epoch) and moves only as the test
    // moves it (page.clock.runFor), so that timed states come on cue.
    async newPage({ colorScheme = 'light', viewport, permissions = true, clock } = {}) {
      const page = await context.newPage();
      if (clock !== undefined) {
        // Installed a minute early: the clock runs until it is paused, and no page has set a timer on it yet.
        await page.clock.install({ time: clock - 60000 });
        await page.clock.pauseAt(clock);
      }
      if (viewport) await page.setViewportSize(viewport);
      await page.emulateMedia({ colorScheme, reducedMotion: 'reduce' });
      if (permissions) await context.grantPermissions(['clipboard-read', 'clipboard-write']);
      // Every toast the page shows is kept in window.__zvToasts (toasts leave the dock after 3.8 s).
      await page.addInitScript(() => {
        window.__zvToasts = [];
        document.addEventListener('DOMContentLoaded', () => {
          new MutationObserver((records) => {
            for (const r of records) for (const n of r.addedNodes) if (n.classList?.contains('toast-item')) window.__zvToasts.push(n.textContent);
          }).observe(document.getElementById('toast-dock'), { childList: true });
        });
      });
      // window.__zvSetHidden(true|false) stands in for the tab going to the background and coming back.
      await page.addInitScript(() => {
        let hidden = false;
        Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => hidden });
        Object.defineProperty(Document.prototype, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
        window.__zvSetHidden = (value) => {
          hidden = value;
          document.dispatchEvent(new Event('visibilitychange'));
        };
      });
      // window.__zvOpenFetches lists the page's requests whose reply, or the reply's body once asked for, it has
      // not taken in yet: when it is empty the page has dealt with every reply and set its next timers.
      await page.addInitScript(() => {
        const open = [];
        window.__zvOpenFetches = open;
        const track = (what, promise) => {
          open.push(what);
          return promise.finally(() => open.splice(open.indexOf(what), 1));
        };
        const send = window.fetch;
        window.fetch = (...args) => track(`${args[1]?.method || 'GET'} ${args[0]}`, send.apply(window, args));
        for (const name of ['json', 'text']) {
          const read = Response.prototype[name];
          Response.prototype[name] = function readTracked() { return track(`${name}() of ${this.url}`, read.call(this)); };
        }
      });
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
      page.zvErrors = errors;
      return page;
    },
    async clearStorage(origin) {
      const page = await context.newPage();
      await page.goto(`${origin}/__none__`).catch(() => {});
      await page.evaluate(() => { try { localStorage.clear(); } catch { /* none */ } }).catch(() => {});
      await page.close();
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
  return browser;
}

// A new page of `browser` on the dashboard at `base`, once its catalog rows are in.
export async function openDashboard(browser, base) {
  const page = await browser.newPage();
  await page.goto(`${base}/`);
  await eventually(() => page.locator('#local-catalog-rows .model-row').count(), { what: 'the catalog rows' });
  return page;
}

export function artefactDir() {
  const dir = process.env.ZV_PAGE_ARTEFACTS || path.join(tmpdir(), 'zv-page-artefacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// A screenshot of one part of the page (its main column unrolled so the whole view shows), of the whole page,
// or of the viewport as a person sees it (a dialog over the page).
export async function screenshot(page, name, { locator, fullPage = false } = {}) {
  const unroll = !!locator || fullPage;
  await page.evaluate((u) => { document.querySelector('main').style.maxHeight = u ? 'none' : ''; }, unroll);
  const file = path.join(artefactDir(), `${name}.png`);
  // Transitions are finished first: the first frame after a colour-scheme switch still shows the old colours.
  if (locator) await locator.screenshot({ path: file, animations: 'disabled' });
  else await page.screenshot({ path: file, fullPage, animations: 'disabled' });
  return file;
}

// The two screens the page is checked on: a laptop and a phone.
export const SCREENS = [{ name: 'desktop', width: 1280, height: 800 }, { name: 'phone', width: 390, height: 844 }];

// The viewport as a person sees it at both screen sizes in both colour schemes, after `show` (an async function
// given the page, may be omitted) has brought the part in question into view: `${name}-${screen}-${scheme}.png`.
// The page is left at the desktop size in the light scheme.
export async function screenshotsOnBothScreens(page, name, show = async () => {}) {
  for (const screen of SCREENS) {
    await page.setViewportSize({ width: screen.width, height: screen.height });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
      await show(page, screen);
      await screenshot(page, `${name}-${screen.name}-${scheme}`);
    }
  }
  await page.setViewportSize({ width: SCREENS[0].width, height: SCREENS[0].height });
  await page.emulateMedia({ colorScheme: 'light', reducedMotion: 'reduce' });
}

// Scrolls the page's main column so that `locator` starts near its top, at once.
export async function scrollIntoMain(locator) {
  await locator.evaluate((el) => {
    const main = document.querySelector('main');
    main.scrollTop += el.getBoundingClientRect().top - main.getBoundingClientRect().top - 8;
  });
}

// Polls `check` (an async function) until it returns a truthy value; the value.
export async function eventually(check, { timeout = 20000, interval = 50, what = 'condition' } = {}) {
  const until = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// Waits until the page has taken in the replies to all its requests but `outstanding()` (replies held back on
// purpose, counted as they arrive), so that moving its clock next finds every poll's timer set.
export async function repliesTakenIn(page, outstanding = () => 0) {
  let open = [];
  await eventually(async () => (open = await page.evaluate(() => [...window.__zvOpenFetches])).length === outstanding(),
    { what: 'the page to take in its replies' })
    .catch((e) => { throw new Error(`${e.message}; still open: ${open.join(', ')}; held back: ${outstanding()}`); });
}

// Moves the page's clock by `ms` once the page has taken in every reply (so that each poll's timer is set), then
// waits until `happened()` holds and the page has taken in the replies of what the move started.
export async function advanceClock(page, ms, happened, what) {
  await repliesTakenIn(page);
  await page.clock.runFor(ms);
  await eventually(happened, { what });
  await repliesTakenIn(page);
}

// Whether a click at the centre of `control` reaches it, as a person's (and playwright's) click finds its target:
// true, or what lies there instead.
export async function reachedAtCentre(control) {
  await control.scrollIntoViewIfNeeded();
  return control.evaluate((el) => {
    const box = el.getBoundingClientRect();
    const there = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return el.contains(there) || `${there?.tagName}.${there?.className} "${there?.textContent.slice(0, 50)}"`;
  });
}

// Whether the toasts lie over a Manage dialog, letting its clicks through.
export function toastsOverDialog(page) {
  return page.locator('#toast-dock').evaluate((el) => el.classList.contains('over-dialog'));
}

export async function shownToasts(page) {
  return page.evaluate(() => window.__zvToasts || []);
}

// The process started with `--port <port>` (an engine the gateway launched on that port).
export async function pidListeningOn(port) {
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const args = await readFile(`/proc/${entry}/cmdline`, 'utf8').then((t) => t.split('\0'), () => []);
    const at = args.indexOf('--port');
    if (at >= 0 && args[at + 1] === String(port)) return Number(entry);
  }
  throw new Error(`no engine process was started with --port ${port}`);
}
