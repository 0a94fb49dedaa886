// The page against the gateway composed as the shipped program composes it, with the tiny model of the first
// built-in GGUF row on the real llama-server (page_gateway_test.cpp): what the Overview says once a client's
// request has had its model auto-loaded and been served; what the Vadud1 card and the Live Log say when the user
// picks a model set up on this machine that it can never run; what a Load at a smaller context says when it joins a
// client's load under way; that a double-click on Manage opens one dialog; that the toasts of the Manage dialog's
// actions are drawn above the dialog; and that at every window size they can be read there while every control
// beneath them still takes its click. The engine's launch waits while the file ZV_ENGINE_HOLD exists, so that a load
// stays under way until a scenario lets it come up.
import assert from 'node:assert/strict';
import { rm, writeFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import {
  advanceClock, eventually, launchBrowser, openDashboard, pidListeningOn, reachedAtCentre, repliesTakenIn, screenshot, scrollIntoMain, shownToasts,
  toastsOverDialog,
} from './browser.mjs';

const BASE = process.env.ZV_BASE_URL;
const KEY = process.env.ZV_GATEWAY_KEY;
const MODEL = process.env.ZV_MODEL;
const ALIAS = process.env.ZV_MODEL_ALIAS;
const TOO_LARGE_ALIAS = process.env.ZV_TOO_LARGE_ALIAS;
const HOLD = process.env.ZV_ENGINE_HOLD;

let browser;
let page;

async function gatewayCall(method, path, body) {
  const res = await fetch(`${BASE}${path}`, {
    method, headers: { 'x-api-key': KEY, ...(body ? { 'content-type': 'application/json' } : {}) }, body: body && JSON.stringify(body),
  });
  return { status: res.status, body: await res.json().catch(() => null) };
}

const modelState = async () => (await gatewayCall('GET', '/api/llama/server/status/all')).body.find((s) => s.model_id === MODEL)?.state ?? 'stopped';
const untilState = (state, what) => eventually(async () => (await modelState()) === state, { timeout: 60000, interval: 200, what });

// A client's request through Vadud1, whose pick is the model; its reply once it comes.
function askThroughVadud1() {
  return fetch(`${BASE}/v1/messages`, {
    method: 'POST',
    headers: { 'x-api-key': KEY, 'content-type': 'application/json', 'anthropic-version': '2023-06-01' },
    body: JSON.stringify({ model: 'claude-vadud1', max_tokens: 8, messages: [{ role: 'user', content: 'hi' }] }),
  });
}

// Runs `during` while the model's load is held back before the engine comes up; the model runs afterwards.
async function withLoadHeld(during) {
  await writeFile(HOLD, 'held');
  try {
    await during();
  } finally {
    await rm(HOLD, { force: true });
  }
  await untilState('running', 'the model running');
}

// Waits until page `p` has shown the toast `text`; failing, names the toasts it showed instead.
function untilToast(p, text) {
  return eventually(async () => (await shownToasts(p)).includes(text), { timeout: 30000, what: `the toast "${text}"` })
    .catch(async (e) => { throw new Error(`${e.message}; shown: ${JSON.stringify(await shownToasts(p))}`); });
}

// The engine process serving the model: the one started with the port the gateway gave it.
async function enginePid() {
  const { port } = (await gatewayCall('GET', `/api/llama/server/status?model_id=${MODEL}`)).body;
  return pidListeningOn(port);
}

// A page whose clock moves only when a scenario moves it: its polls leave a row as the page last drew it, and its
// toasts stay.
async function openStillDashboard(viewport) {
  const still = await browser.newPage({ clock: Date.now(), viewport });
  await still.goto(`${BASE}/`);
  await eventually(() => still.locator('#local-catalog-rows .model-row').count(), { what: 'the catalog rows' });
  return still;
}

before(async () => {
  browser = await launchBrowser();
  page = await openDashboard(browser, BASE);
});
after(async () => { await browser?.close(); });

test('a request whose model was auto-loaded and served reads as one successful request', async () => {
  let logPolls = 0;
  page.on('requestfinished', (r) => { if (new URL(r.url()).pathname === '/api/logs') logPolls += 1; });
  // Vadud1's pick is the model that a request for Vadud1 loads when it is not running.
  assert.equal((await gatewayCall('POST', '/api/vadud1/switch', { target_claude_alias: ALIAS })).status, 202);
  await eventually(async () => (await modelState()) === 'running', { timeout: 60000, interval: 200, what: 'the pick loaded' });
  assert.equal((await gatewayCall('POST', `/api/llama/server/stop?model_id=${MODEL}`)).status, 200);
  await eventually(async () => (await modelState()) === 'stopped', { timeout: 30000, interval: 200, what: 'the pick stopped' });
  // The page has read the Live Log before the request, so that the request's lines come to it as new ones.
  await eventually(() => logPolls > 0, { what: 'a Live Log poll' });

  const res = await askThroughVadud1();
  assert.equal(res.status, 200, await res.clone().text());
  assert.equal((await res.json()).type, 'message');

  const health = page.locator('#reqhealth-text');
  await eventually(async () => /^Request health — 100% success · 1 of 1 in last \d+s$/.test(await health.textContent()),
    { what: 'one successful request' });
  assert.match(await health.innerHTML(), /class="good">100%/);
  assert.match(await page.locator('#modelmix-text').textContent(), /^RIZE Viraro 1 — model mix, last \d+s$/);
  assert.match(await page.locator('#ov-kpi-health').textContent(), /^100% request success \(last \d+s\)$/);
  // The auto-load is still an event of its own.
  await eventually(async () => (await shownToasts(page)).some((t) => t.endsWith(' was auto-loaded for an incoming request.')),
    { what: 'the auto-load toast' });
  assert.match(await page.locator('#events-list').textContent(), /auto-loaded for an incoming request/);

  const card = page.locator('.sysres-card');
  await scrollIntoMain(card);
  await screenshot(page, 'overview-request-health-after-auto-load', { locator: card });
});

test('a Vadud1 switch to a model this machine can never run says why, on the card and in the Live Log, and leaves the pick serving', async () => {
  // The card's statuses come when the test moves the page's clock.
  const still = await openStillDashboard();
  const card = still.locator('#vadud1-card');
  const trigger = still.locator('#vadud1-picker-trigger');
  // The first status may come before the catalogs, which the picker lists.
  const ready = async () => (await card.getAttribute('data-state')) === 'idle' && trigger.isEnabled();
  if (!(await ready())) await advanceClock(still, 5000, ready, 'the pick idle and offered');
  const pick = await still.textContent('#vadud1-picker-value');
  await scrollIntoMain(card);
  // Chosen with the keyboard: the card sits low in the window, and its list opens below the window's edge. The list
  // opens on the pick; `move` is the arrow key towards `alias`.
  const choose = async (alias, move) => {
    await trigger.focus();
    await still.keyboard.press('Enter');
    await eventually(async () => {
      if ((await trigger.getAttribute('aria-activedescendant')) === `vadud1-opt-${alias}`) return true;
      await still.keyboard.press(move);
      return false;
    }, { what: `${alias} highlighted` });
    await still.keyboard.press('Enter');
  };
  await choose(TOO_LARGE_ALIAS, 'ArrowDown');
  const why = "This model needs ~56GB of RAM; this machine has 50GB total. This hardware can't run it safely, regardless of what else is running.";
  await untilToast(still, `Couldn't switch claude-vadud1: ${why}`);
  await screenshot(still, 'vadud1-switch-to-a-model-this-machine-can-never-run');
  assert.equal(await still.textContent('#vadud1-picker-value'), pick);
  assert.equal(await card.getAttribute('data-state'), 'refused');
  const name = (await gatewayCall('GET', '/api/llama/catalog')).body.models.find((m) => m.claude_alias === TOO_LARGE_ALIAS).display_name;
  const line = `Couldn't switch to ${name}: ${why}`;
  assert.ok(await still.locator('#vadud1-error').isVisible());
  assert.equal(await still.textContent('#vadud1-error-text'), line);

  const summary = `Vadud1 switch to '${TOO_LARGE_ALIAS}' refused: ${why}`;
  const logged = (await gatewayCall('GET', '/api/logs')).body.entries.filter((e) => e.summary === summary);
  assert.equal(logged.length, 1, 'one Live Log line of the refusal');
  assert.deepEqual([logged[0].category, logged[0].status, logged[0].real_model, logged[0].backend], ['vadud1', 'error', TOO_LARGE_ALIAS, '']);

  // The next status redraws the card with the pick, which still serves, and keeps the refusal's line; the Live Log
  // view shows the line.
  await advanceClock(still, 5000, async () => (await card.getAttribute('data-state')) === 'idle'
    && (await still.textContent('#logs-list')).includes(summary), 'the next status and Live Log poll');
  assert.equal(await still.textContent('#vadud1-picker-value'), pick);
  assert.equal(await still.textContent('#vadud1-error-text'), line);
  assert.ok(await still.locator('#vadud1-error').isVisible(), 'the refusal gone at the next status');
  assert.equal(await modelState(), 'running');
  await screenshot(still, 'vadud1-card-after-a-refused-switch', { locator: card });
  // The next choice on the card, the pick that serves (which sends nothing), takes it away.
  await choose(ALIAS, 'ArrowUp');
  assert.ok(await still.locator('#vadud1-error').isHidden(), 'the refusal still shown after the next choice');
  await advanceClock(still, 5000, async () => (await card.getAttribute('data-state')) === 'idle', 'the next status');
  assert.ok(await still.locator('#vadud1-error').isHidden());
  await still.close();
});

test('a Load at a smaller context that joins a client\'s load under way says that the context is ignored', async () => {
  assert.equal((await gatewayCall('GET', '/api/vadud1/status')).body.active_claude_alias, ALIAS);
  assert.equal((await gatewayCall('POST', `/api/llama/server/stop?model_id=${MODEL}`)).status, 200);
  await untilState('stopped', 'the model stopped');
  const still = await openStillDashboard();
  const row = still.locator(`[id="llama-row-${MODEL}"]`);
  const load = row.locator('[data-role="load-btn"]');
  await eventually(() => load.isVisible(), { what: 'Load' });
  const select = row.locator('[data-role="context-select"]');
  const quarter = await select.locator('option').last().getAttribute('value');
  assert.equal(await select.locator('option').last().textContent(), `Quarter (${quarter})`);
  await select.selectOption(quarter);
  await eventually(async () => (await row.locator('[data-role="context-override-result"]').textContent()).startsWith(`At ${quarter} tokens: `),
    { what: 'the smaller context checked' });

  await withLoadHeld(async () => {
    const client = askThroughVadud1();
    await untilState('starting', 'the client\'s auto-load under way');
    // The page has not polled since: the row still offers Load.
    assert.ok(await load.isEnabled());
    await load.click();
    const name = (await gatewayCall('GET', '/api/llama/catalog')).body.models.find((m) => m.id === MODEL).display_name;
    const joined = `'${name}' was already loading, so this Load joined that start: the context of ${quarter} tokens is ignored and the model comes up as that start began. Stop it once it's up and load it again to use that context.`;
    await untilToast(still, joined);
    assert.deepEqual((await shownToasts(still)).filter((t) => t.includes('reduced context')), []);
    await screenshot(still, 'load-joined-a-load-under-way');
    await rm(HOLD, { force: true });
    assert.equal((await client).status, 200);
  });
  await still.close();
});

// Whether the element at the centre of the toast reading `text` is that toast (or inside it): what a person sees
// there. Over the Manage dialog a toast lets the pointer through, so it takes the pointer for this question only.
async function toastOnTop(p, text) {
  return p.evaluate((wanted) => {
    const toast = [...document.querySelectorAll('.toast-item')].find((t) => t.textContent === wanted);
    const box = toast.getBoundingClientRect();
    toast.style.pointerEvents = 'auto';
    const there = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    toast.style.pointerEvents = '';
    return toast.contains(there) || `${there?.tagName}.${there?.className}`;
  }, text);
}

test('the toast of each Manage dialog action is drawn above the dialog', async () => {
  const still = await openStillDashboard();
  const row = still.locator(`[id="llama-row-${MODEL}"]`);
  const pill = row.locator('[data-role="status-pill"]');
  if ((await pill.textContent()) !== 'running') await advanceClock(still, 5000, async () => (await pill.textContent()) === 'running', 'the row running');
  // The alias line comes with the running model's alias, which Pin uses.
  await eventually(() => row.locator('[data-role="alias-line"]').isVisible(), { what: 'the row\'s alias line' });
  const modal = still.locator('.model-modal');
  const control = (role) => modal.locator(`[data-role="${role}"]`);
  const confirm = () => still.locator('.confirm-box [data-role="confirm"]').click();
  const calibrationStep = async () => (await gatewayCall('GET', `/api/llama/calibration?model_id=${MODEL}`)).body.status.step;

  // Each action, taken in the open dialog, and the toast it shows; the disable, which unloads the model, last.
  let pausedEngine = null;
  const running = [
    { what: 'reasoning-effort', act: () => control('modal-effort-select').selectOption('low'), toast: `Reasoning for ${ALIAS} capped at "low" for every client.` },
    { what: 'pin', act: () => control('modal-pin-toggle').click(), toast: 'Pinned — exempt from automatic idle-unload and eviction.' },
    { what: 'unpin', act: () => control('modal-pin-toggle').click(), toast: 'Unpinned — eligible for automatic idle-unload/eviction again.' },
    {
      // The engine is held still, so that the calibration's first probe stays in flight until it is stopped.
      what: 'calibrate',
      act: async () => {
        pausedEngine = await enginePid();
        process.kill(pausedEngine, 'SIGSTOP');
        await control('modal-calibrate-btn').click();
        await confirm();
      },
      toast: 'Calibration started — this can take a few minutes.',
    },
    {
      what: 'stop-calibration',
      act: async () => {
        const offered = async () => (await control('modal-calibrate-btn').textContent()) === 'Stop calibration';
        await advanceClock(still, 2000, offered, 'Stop calibration offered');
        await control('modal-calibrate-btn').click();
      },
      toast: 'Stopping calibration — finishing the probe already in flight.',
      after: async () => {
        process.kill(pausedEngine, 'SIGCONT');
        pausedEngine = null;
        await eventually(async () => (await calibrationStep()) !== 'running', { timeout: 120000, interval: 500, what: 'the calibration stopped' });
      },
    },
    { what: 'disable', act: () => control('modal-enabled-toggle').click(), toast: `${ALIAS} disabled — blocked from real inference.` },
    { what: 'enable', act: () => control('modal-enabled-toggle').click(), toast: `${ALIAS} enabled — reachable again.` },
  ];
  const check = async (action) => {
    await action.act();
    await untilToast(still, action.toast);
    assert.equal(await modal.count(), 1, `the dialog closed after ${action.what}`);
    assert.equal(await toastOnTop(still, action.toast), true, `the toast of ${action.what} is under something`);
    await screenshot(still, `manage-toast-${action.what}`);
  };

  // Vadud1 pinned its pick: the dialog opens on an unpinned model, which the table pins and unpins.
  assert.equal((await gatewayCall('POST', `/api/models/${ALIAS}/unpin`)).status, 204);
  await row.locator('[data-role="manage-btn"]').click();
  await modal.waitFor();
  try {
    for (const action of running) {
      await check(action);
      await action.after?.();
    }
  } finally {
    if (pausedEngine) process.kill(pausedEngine, 'SIGCONT');
  }
  await control('modal-close').click();

  // Delete, offered by a dialog opened while the model was stopped (by the disable), is refused once the model is
  // loading.
  await untilState('stopped', 'the model stopped');
  await row.locator('[data-role="manage-btn"]').click();
  await modal.waitFor();
  assert.ok(await control('modal-delete-btn').isEnabled());
  await withLoadHeld(async () => {
    assert.equal((await gatewayCall('POST', `/api/llama/server/start?model_id=${MODEL}`)).status, 202);
    await untilState('starting', 'the model loading');
    await check({
      what: 'delete-refused',
      act: async () => { await control('modal-delete-btn').click(); await confirm(); },
      toast: "Couldn't delete: Stop the model first — deleting its files while it's running or loading isn't safe.",
    });
  });
  await still.close();
});

test('a double-click on Manage opens one dialog, which stays open, and the toasts take clicks again once it is closed', async () => {
  const tooLarge = (await gatewayCall('GET', '/api/llama/catalog')).body.models.find((m) => m.claude_alias === TOO_LARGE_ALIAS);
  const still = await openStillDashboard({ width: 800, height: 600 });
  const modal = still.locator('.model-modal');
  // The dialog opens once its four reads are in: before the second click or after it.
  await still.locator(`[id="llama-row-${tooLarge.id}"] [data-role="manage-btn"]`).dblclick();
  await modal.first().waitFor();
  await repliesTakenIn(still);
  assert.equal(await modal.count(), 1);
  assert.equal(await toastsOverDialog(still), true);
  await still.keyboard.press('Escape');
  await modal.waitFor({ state: 'detached' });
  assert.equal(await toastsOverDialog(still), false);
  await still.close();
});

// The window sizes of a phone held upright, a small laptop window, the desktop window as it opens, and a large one.
const WINDOWS = [{ width: 480, height: 860 }, { width: 800, height: 600 }, { width: 960, height: 860 }, { width: 1280, height: 900 }];

test('over the Manage dialog the toasts can be read, and every control beneath them takes its click, at every window size', async () => {
  const tooLarge = (await gatewayCall('GET', '/api/llama/catalog')).body.models.find((m) => m.claude_alias === TOO_LARGE_ALIAS);
  for (const size of WINDOWS) {
    const at = `${size.width}×${size.height}`;
    // The page's clock stands still: the toasts stay until the test moves it.
    const still = await openStillDashboard(size);
    const modal = still.locator('.model-modal');
    const control = (role) => modal.locator(`[data-role="${role}"]`);
    const dock = still.locator('#toast-dock .toast-item');
    const toastsShown = async () => (await shownToasts(still)).length;
    // A real click at the control's centre, once nothing else lies there.
    const click = async (target, what) => {
      assert.equal(await reachedAtCentre(target), true, `${what} at ${at} lies under something`);
      await target.click();
    };
    const withToast = async (act, what) => {
      const before = await toastsShown();
      await act();
      await eventually(async () => (await toastsShown()) > before, { what: `the toast of ${what}` });
    };
    const pointerAway = () => still.mouse.move(2, size.height - 2);

    // The model this machine can never run: its Manage actions change nothing that the other scenarios use.
    await still.locator(`[id="llama-row-${tooLarge.id}"] [data-role="manage-btn"]`).click();
    await modal.waitFor();
    const enabled = control('modal-enabled-toggle');
    await withToast(() => click(control('modal-vadud1-toggle'), 'the Vadud1 switch'), 'the refused Vadud1 switch');
    await withToast(() => click(enabled, 'the Enabled switch'), 'the disable');
    await withToast(() => click(enabled, 'the Enabled switch'), 'the enable');
    await withToast(() => control('modal-effort-select').selectOption('low'), 'the reasoning cap');
    assert.equal(await dock.count(), 3);

    // The toasts are drawn above the dialog, whole, inside the window.
    await pointerAway();
    for (const text of await dock.allTextContents()) {
      assert.equal(await toastOnTop(still, text), true, `the toast "${text}" at ${at} is under something`);
    }
    // Once the newest has slid in.
    const whole = () => dock.evaluateAll((els) => els.every((el) => {
      const r = el.getBoundingClientRect();
      return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight && getComputedStyle(el).opacity === '1';
    }));
    await eventually(whole, { what: `the toasts at ${at} whole, opaque and inside the window` });
    await screenshot(still, `manage-toasts-${size.width}x${size.height}`);

    // Every control of the General tab is reached, and the clicks do what they say.
    for (const el of await modal.locator('[data-tab-body="general"] :is(button, select, input):enabled, [role="tab"], [data-role="modal-close"]').all()) {
      assert.equal(await reachedAtCentre(el), true, `${await el.evaluate((e) => e.outerHTML.slice(0, 80))} at ${at} lies under something`);
    }
    await click(enabled, 'the Enabled switch');
    await eventually(async () => (await enabled.getAttribute('aria-checked')) === 'false', { what: `the model disabled at ${at}` });
    await click(enabled, 'the Enabled switch');
    await eventually(async () => (await enabled.getAttribute('aria-checked')) === 'true', { what: `the model enabled at ${at}` });
    const switched = still.waitForResponse((r) => r.url().endsWith('/api/vadud1/switch'));
    await click(control('modal-vadud1-toggle'), 'the Vadud1 switch');
    assert.equal((await switched).status(), 409);
    const effort = control('modal-effort-select');
    await click(effort, 'the reasoning-effort select');
    assert.ok(await effort.evaluate((el) => el === document.activeElement), `the reasoning-effort select at ${at} took no click`);
    for (const role of ['modal-calibrate-btn', 'modal-delete-btn']) {
      await click(control(role), role);
      await click(still.locator('.confirm-box [data-role="cancel"]'), 'the confirmation\'s Cancel');
      await still.locator('.confirm-box').waitFor({ state: 'detached' });
    }

    // The Tuning tab, and each of its controls.
    await click(modal.getByRole('tab', { name: 'Tuning' }), 'the Tuning tab');
    assert.ok(await modal.locator('[data-tab-body="tuning"]').isVisible(), `the Tuning tab at ${at} did not open`);
    for (const el of await modal.locator('[data-actions="tuning"] button:enabled').all()) {
      assert.equal(await reachedAtCentre(el), true, `${await el.textContent()} at ${at} lies under something`);
    }
    for (const field of await modal.locator('[data-tab-body="tuning"] [data-field]').all()) {
      const name = await field.getAttribute('data-field');
      await click(field, name);
      assert.ok(await field.evaluate((el) => el === document.activeElement), `${name} at ${at} took no click`);
    }
    await click(modal.getByRole('tab', { name: 'General' }), 'the General tab');
    assert.ok(await modal.locator('[data-tab-body="general"]').isVisible(), `the General tab at ${at} did not open`);

    // A toast under the pointer shows what it covers, and leaves on time: the pointer there is aimed at the dialog.
    const oldest = dock.last();
    const box = await oldest.boundingBox();
    await still.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    assert.ok(await oldest.evaluate((el) => el.classList.contains('see-through')), `the toast under the pointer at ${at}`);
    await screenshot(still, `manage-toast-under-the-pointer-${size.width}x${size.height}`);
    const held = await oldest.textContent();
    await advanceClock(still, 4200, async () => !(await dock.allTextContents()).includes(held), `the toast under the pointer at ${at} gone`);

    await withToast(() => effort.selectOption(''), 'the reasoning cap lifted');
    await click(control('modal-close'), 'Close');
    await modal.waitFor({ state: 'detached' });
    await still.close();
  }
});
