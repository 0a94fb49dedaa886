// The page against a real gateway (started by page_gateway_test.cpp with the tiny model on the real
// llama-server and a loopback model hub): key reveal, the catalog rows, set-up, load, calibration, the Gateway
// view's copies and key rotation, the Manage dialog's tuning, a model whose load failed, and hostile catalog
// names.
import assert from 'node:assert/strict';
import { statSync, truncateSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { eventually, launchBrowser, screenshot, screenshotsOnBothScreens, SCREENS, scrollIntoMain, shownToasts } from './browser.mjs';

const BASE = process.env.ZV_BASE_URL;
let KEY = process.env.ZV_GATEWAY_KEY;
const SETUP = process.env.ZV_SETUP_MODEL;
const LOADED = SETUP;
const ONBOARDED = process.env.ZV_ONBOARDED_MODEL;
const BROKEN = process.env.ZV_BROKEN_MODEL;
const CORRUPT = process.env.ZV_CORRUPT_MODEL;
const DATA_DIR = process.env.ZV_DATA_DIR;
const HOSTILE = process.env.ZV_HOSTILE_MODEL;
const HOSTILE_NAME = process.env.ZV_HOSTILE_NAME;
const MASK = '\u2022'.repeat(10);

let browser;
let page; // one page load carries the scenarios that build on each other

let LOADED_ALIAS;
before(async () => {
  browser = await launchBrowser();
  const catalog = await gatewayCall('GET', '/api/llama/catalog');
  LOADED_ALIAS = catalog.body.models.find((m) => m.id === LOADED).claude_alias;
});
after(async () => { await browser?.close(); });

const row = (id) => page.locator(`[id="llama-row-${id}"]`);
const part = (id, role) => row(id).locator(`[data-role="${role}"]`);

async function openPage(p, { onRequest } = {}) {
  if (onRequest) p.on('request', onRequest);
  await p.goto(`${BASE}/`);
  await eventually(() => p.locator('#local-catalog-rows .model-row').count(), { what: 'the catalog rows' });
}

async function gatewayCall(method, path, key = KEY) {
  const res = await fetch(`${BASE}${path}`, { method, headers: { 'x-api-key': key } });
  return { status: res.status, body: await res.json().catch(() => null) };
}

test('the key is revealed once per load, kept out of storage and sent on every keyed request', async () => {
  page = await browser.newPage();
  const reveals = [];
  const keyed = [];
  await openPage(page, {
    onRequest: (r) => {
      if (r.url().endsWith('/api/gateway/key/reveal')) reveals.push(r.postDataJSON());
      if (r.url().includes('/api/llama/catalog')) keyed.push(r.headers().authorization);
    },
  });
  const field = page.locator('#gw-panel input[aria-label="Gateway API key"]');
  await eventually(async () => (await field.inputValue()) === MASK + KEY.slice(-4), { what: 'the masked key' });
  assert.equal(reveals.length, 1);
  assert.match(reveals[0].nonce, /^[0-9a-f]{32}$/);
  assert.deepEqual(keyed, [`Bearer ${KEY}`]);
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }) + document.cookie);
  assert.ok(!stored.includes(KEY.slice(8)), 'the key is in browser storage');
  assert.deepEqual(page.zvErrors.filter((e) => /Content Security Policy|Refused/.test(e)), []);
});

test('a failed reveal retries after 500 ms and 1,000 ms, then tells the user once', async () => {
  const p = await browser.newPage();
  const times = [];
  await p.route('**/api/gateway/key/reveal', (route) => {
    times.push(Date.now());
    return route.fulfill({ status: 500, body: '{}' });
  });
  await p.goto(`${BASE}/`);
  const expected = "Couldn't unlock this session's Gateway key — reload the page. Until then, actions like Load and Settings will fail.";
  await eventually(async () => (await shownToasts(p)).includes(expected), { what: 'the reveal toast' });
  assert.equal(times.length, 3);
  assert.ok(times[1] - times[0] >= 450 && times[2] - times[1] >= 950, `retry gaps ${times[1] - times[0]}, ${times[2] - times[1]}`);
  assert.equal((await shownToasts(p)).filter((t) => t === expected).length, 1);
  assert.equal(await p.locator('#gw-panel input[aria-label="Gateway API key"]').inputValue(), 'Loading…');
  await p.close();

  // Two failures and a success: a working key and no toast.
  const q = await browser.newPage();
  let attempts = 0;
  await q.route('**/api/gateway/key/reveal', (route) => (++attempts <= 2 ? route.fulfill({ status: 503, body: '' }) : route.continue()));
  await q.goto(`${BASE}/`);
  await eventually(async () => (await q.locator('#gw-panel input[aria-label="Gateway API key"]').inputValue()).startsWith(MASK), { what: 'the key after retries' });
  assert.equal(attempts, 3);
  assert.deepEqual((await shownToasts(q)).filter((t) => t.includes('unlock')), []);
  await q.close();
});

test('the catalog renders sorted rows with fit, RAM and speed, best fit at most once', async () => {
  await page.click('#local-tab-catalog');
  const rows = await page.$$eval('#local-catalog-rows .model-row:not([hidden])', (els) => els.map((e) => ({
    id: e.dataset.modelId, tier: e.dataset.capabilityTier, support: e.dataset.supportOnly,
    cls: e.className, ram: e.querySelector('[data-role="ram-chip"]')?.textContent || '',
    speed: e.querySelector('.speed-badge')?.textContent || '',
  })));
  assert.ok(rows.length >= 4, `rows: ${rows.length}`);
  const rank = { fits: 0, crowded: 1, unknown: 1, blocked: 2 };
  const primary = rows.filter((r) => r.support !== 'true');
  for (let i = 1; i < primary.length; i++) assert.ok(rank[primary[i - 1].tier] <= rank[primary[i].tier], `order at ${primary[i].id}`);
  for (const r of rows) {
    assert.match(r.ram, /^\d+\.\d GB RAM/, r.id);
    if (r.tier === 'blocked') assert.match(r.cls, /is-(disabled|rescuable)/, r.id);
  }
  assert.ok(rows.filter((r) => r.ram.includes('Best fit')).length <= 1);
  assert.ok(rows.some((r) => /Fast|Slow|Medium/.test(r.speed)), 'some row shows a speed badge');
  const hostile = row(HOSTILE).locator(".model-name");
  assert.equal(await hostile.textContent(), HOSTILE_NAME);
  assert.equal(await page.evaluate(() => window.__zvInjected), undefined);
  assert.equal(await page.locator('img[onerror]').count(), 0);
  await page.click('#local-tab-onboarded');
  await eventually(async () => (await row(ONBOARDED).isVisible()) && !(await row(SETUP).isVisible()), { what: 'the Onboarded tab' });
  assert.equal(await row(ONBOARDED).getAttribute('data-capability-tier'), 'blocked', 'the built-in row is too large for a test machine');
});

test('Set up shows the steps and the download bar, cancels, retries and ends set up', async () => {
  await page.click('#local-tab-catalog');
  await part(SETUP, 'setup-btn').click();
  await eventually(async () => (await part(SETUP, 'download-bar').isVisible()), { what: 'the download bar' }).catch(async (e) => {
    throw new Error(`${e.message}; status ${JSON.stringify((await gatewayCall('GET', `/api/llama/provision/status?model_id=${SETUP}`)).body)}`);
  });
  assert.match(await part(SETUP, 'download-bar-label').textContent(), /^\d+\.\d \/ \d+\.\d GB \(\d+%\)$/);
  assert.match(await part(SETUP, 'status-pill').textContent(), /downloading…/);
  assert.equal(await row(SETUP).locator('li[data-step="checking_llama_server_binary"]').getAttribute('class'), 'done');
  assert.equal(await row(SETUP).locator('li[data-step="downloading_model"]').getAttribute('class'), 'active');
  await part(SETUP, 'cancel-btn').click();
  await eventually(async () => (await shownToasts(page)).includes('Setup cancelled.'), { what: 'the cancel toast' });
  // The engine ends a cancelled set-up as failed, so the row offers a retry that resumes the download.
  await eventually(async () => (await part(SETUP, 'setup-btn').textContent()) === 'Retry setup', { what: 'the retry' });
  assert.equal(await part(SETUP, 'status-pill').textContent(), 'failed');
  assert.equal(await row(SETUP).locator('li[data-step="downloading_model"]').getAttribute('class'), 'failed');
  await part(SETUP, 'setup-btn').click();
  await eventually(async () => (await row(SETUP).getAttribute('data-provisioned')) === 'true', { what: 'set-up done' });
  await eventually(() => part(SETUP, 'load-btn').isVisible(), { what: 'the Load button' });
  assert.ok(await part(SETUP, 'provision-progress').isHidden());
});

test('a failed set-up toasts once per distinct error', async () => {
  let polls = 0;
  page.on('request', (r) => { if (r.url().includes(`provision/status?model_id=${BROKEN}`)) polls += 1; });
  await part(BROKEN, 'setup-btn').click();
  const failed = (t) => t.startsWith('RIZE Viraro setup failed for Page Broken Model 3B: ') && t.endsWith(' — check the Live Log below for full detail.');
  await eventually(async () => (await shownToasts(page)).some(failed), { what: 'the set-up failure toast' });
  assert.equal(await part(BROKEN, 'setup-btn').textContent(), 'Retry setup');
  const seen = polls;
  await eventually(() => polls > seen, { timeout: 15000, what: 'another status poll' });
  assert.equal((await shownToasts(page)).filter(failed).length, 1);
});

// Resolves once the page's main column has kept the same scroll position for ten frames in a row.
function scrollSettled(p) {
  return p.evaluate(() => new Promise((resolve) => {
    const main = document.querySelector('main');
    let last = -1;
    let still = 0;
    const frame = () => {
      still = main.scrollTop === last ? still + 1 : 0;
      last = main.scrollTop;
      if (still >= 10) resolve();
      else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }));
}

test('a fresh load as a new user sees it: set-up model, version, icon, this computer, Help\'s feedback link', async () => {
  // The page as served on this system names nothing of another one, and the browser's icon request is answered.
  const served = await (await fetch(`${BASE}/`)).text();
  assert.ok(!served.includes('This Mac'), 'the page names a Mac');
  assert.deepEqual(served.match(/\bthis mac\b/gi), null, 'the page names a Mac');
  const icon = await fetch(`${BASE}/favicon.ico`);
  assert.equal(icon.status, 200);
  assert.equal(icon.headers.get('content-type'), 'image/png');
  assert.deepEqual([...new Uint8Array(await icon.arrayBuffer()).slice(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

  // The set-up states come after the panel has been drawn with the key, as on a slow first load.
  const p = await browser.newPage();
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await p.route('**/api/llama/provision/status*', async (route) => { await held; await route.continue(); });
  await openPage(p);
  const box = p.locator('#gw-panel .warn-box');
  await eventually(async () => (await p.locator('#gw-panel input[aria-label="Gateway API key"]').inputValue()).startsWith(MASK), { what: 'the key' });
  assert.match(await box.textContent(), /^No model is onboarded yet\./);
  release();
  await eventually(async () => /^No model is loaded\./.test(await box.textContent()), { what: 'the box of a set-up model' });
  await eventually(async () => (await p.textContent('#ov-version-text')) === 'v0.7.2', { what: 'the version badge' });
  assert.match(await p.textContent('#this-mac > summary'), /^This computer /);
  // The refused download's set-up failure toasts on this load too; it leaves before the pictures are taken.
  await eventually(async () => (await p.locator('#toast-dock .toast-item').count()) === 0, { timeout: 15000, what: 'the toasts gone' });
  await screenshotsOnBothScreens(p, 'fresh-load-top');
  await screenshotsOnBothScreens(p, 'fresh-load-gateway', () => scrollIntoMain(p.locator('#block-gateway')));

  // Help's feedback link brings the form into the page's column; the frame and its title bar stay put.
  for (const screen of SCREENS) {
    await p.setViewportSize({ width: screen.width, height: screen.height });
    await p.evaluate(() => { document.querySelector('main').scrollTop = 0; });
    if (!(await p.locator('#block-help > details').evaluate((d) => d.open))) await p.click('#block-help > details > summary');
    await scrollIntoMain(p.locator('#help-feedback-link'));
    await p.click('#help-feedback-link');
    await eventually(() => p.evaluate(() => document.activeElement?.id === 'feedback-message'), { what: 'the message box focused' });
    await scrollSettled(p);
    const frame = await p.evaluate(() => ({
      window: document.querySelector('.window').scrollTop, page: document.scrollingElement.scrollTop,
      title: document.querySelector('.titlebar').getBoundingClientRect().top,
      box: document.getElementById('feedback-message').getBoundingClientRect(),
      main: document.querySelector('main').getBoundingClientRect(),
    }));
    assert.equal(frame.window, 0, `${screen.name}: the framed card itself was scrolled`);
    assert.ok(frame.title >= 0, `${screen.name}: the title bar left the screen (${frame.title})`);
    assert.ok(frame.box.top >= frame.main.top && frame.box.top < frame.main.bottom, `${screen.name}: the message box is not in view`);
    for (const scheme of ['light', 'dark']) {
      await p.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
      await screenshot(p, `help-feedback-link-${screen.name}-${scheme}`);
    }
  }
  await p.close();
});

test('Load brings the model up with Offload, its alias line and calibration summary; Calibrate measures it', async () => {
  await page.click('#local-tab-onboarded');
  await part(LOADED, 'load-btn').click();
  await eventually(async () => (await part(LOADED, 'status-pill').textContent()) === 'running', { timeout: 60000, what: 'running' });
  assert.ok(await part(LOADED, 'stop-btn').isVisible());
  assert.ok(await part(LOADED, 'manage-btn').isVisible());
  await eventually(async () => (await part(LOADED, 'alias-line').textContent()).includes(`claude: ${LOADED_ALIAS}`), { what: 'the alias line' });
  await eventually(async () => /^Not calibrated/.test(await part(LOADED, 'calibration-summary-text').textContent()), { what: 'the calibration summary' });
  await part(LOADED, 'calibrate-btn').click();
  let summary;
  await eventually(async () => /^(Calibration complete — )?Calibrated .* tok\/s decode/.test(summary = await part(LOADED, 'calibration-summary-text').textContent()),
    { timeout: 120000, interval: 250, what: 'the calibration headline' })
    .catch((e) => { throw new Error(`${e.message}; the summary read "${summary}"`); });
});

// The toasts leave once the pointer is off them, so that they cover nothing the next click needs.
async function toastsGone() {
  await page.mouse.move(0, 0);
  await eventually(async () => (await page.locator('#toast-dock .toast-item').count()) === 0, { timeout: 15000, what: 'the toasts gone' });
}

const clipboard = () => page.evaluate(() => navigator.clipboard.readText());

async function copyFromTab(client, copyId) {
  await page.click(`#gw-tab-${client}`);
  await page.locator(`#gw-panel [data-copy="${copyId}"]`).first().click();
  return clipboard();
}

test('each client tab copies its settings with the real key and the served model names', async () => {
  await page.locator('#block-gateway').scrollIntoViewIfNeeded();
  const E = BASE;
  const expected = {
    code: ['cc-launch', `ANTHROPIC_BASE_URL="${E}" ANTHROPIC_API_KEY="${KEY}" ANTHROPIC_MODEL="claude-vadud1" API_TIMEOUT_MS="1800000" ANTHROPIC_CUSTOM_HEADERS="X-Zorvane-Client: claude-code" claude`],
    codex: ['codex-snippet', `model_provider = "zorvane"\nmodel = "vadud1"\n\n[model_providers.zorvane]\nname = "Zorvane"\nbase_url = "${E}/v1"\nwire_api = "responses"\n\n[model_providers.zorvane.http_headers]\n"x-api-key" = "${KEY}"`],
    opencode: ['opencode-snippet', `// Add this "zorvane" entry to the "provider" object in ~/.config/opencode/opencode.jsonc,\n// and set "model" to "zorvane/vadud1"\n"zorvane": {\n  "npm": "@ai-sdk/openai-compatible",\n  "name": "Zorvane",\n  "options": {\n    "baseURL": "${E}/v1",\n    "apiKey": "${KEY}"\n  },\n  "models": { "vadud1": { "name": "vadud1", "attachment": true, "modalities": { "input": ["text", "image"], "output": ["text"] } } }\n}`],
    pi: ['pi-snippet', JSON.stringify({ providers: { zorvane: { baseUrl: `${E}/v1`, api: 'openai-completions', apiKey: KEY, models: [{ id: 'vadud1', input: ['text', 'image'] }] } } }, null, 2)],
    hermes: ['hermes-model', 'vadud1'],
    others: ['others-claude-snippet', `# Any Anthropic-SDK-based tool (/v1/messages) — set these and point it at Zorvane\nexport ANTHROPIC_BASE_URL="${E}"\nexport ANTHROPIC_API_KEY="${KEY}"\nexport ANTHROPIC_MODEL="claude-vadud1"`],
  };
  for (const [client, [copyId, text]] of Object.entries(expected)) {
    assert.equal(await copyFromTab(client, copyId), text, client);
    assert.ok(await page.locator('#gw-panel').textContent().then((t) => !t.includes(KEY)), `${client} shows the key in clear`);
  }
  assert.equal(await copyFromTab('others', 'others-openai-snippet'),
    `# Any OpenAI-SDK-based tool (/v1/chat/completions) — set these and point it at Zorvane\nexport OPENAI_BASE_URL="${E}/v1"\nexport OPENAI_API_KEY="${KEY}"\n# model: vadud1`);
  assert.equal(await copyFromTab('desktop', 'key'), KEY);
  await page.click('#gw-panel > details.nested summary');
  await page.click('#gw-panel [data-copy="modellist"]');
  const list = JSON.parse(await clipboard());
  assert.deepEqual(list.map((e) => e.name), ['claude-vadud1', LOADED_ALIAS]);
  assert.match(list[1].labelOverride, / · RIZE Viraro$/);
  assert.equal(await page.locator('#gw-panel input[aria-label="Gateway API key"]').inputValue(), MASK + KEY.slice(-4));
  await page.click('#gw-panel [data-gw-reveal]');
  assert.equal(await page.locator('#gw-panel input[aria-label="Gateway API key"]').inputValue(), KEY);
  await page.click('#gw-panel [data-gw-reveal]');
  assert.equal(await page.locator('#gw-panel .warn-box').count(), 0, 'a running model needs no warning');
});

test('the pause switch follows the gateway, and the config download reports the export route\'s refusal', async () => {
  await page.click('#gateway-pause-toggle');
  await eventually(async () => (await shownToasts(page)).includes('Gateway paused — inference requests will be refused until resumed.'), { what: 'paused' });
  assert.equal(await page.textContent('#gateway-status'), 'paused');
  assert.equal((await gatewayCall('GET', '/api/gateway/status')).body.paused, true);
  assert.equal(await page.textContent('#gateway-pause-toggle'), 'Resume');
  await page.click('#gateway-pause-toggle');
  await eventually(async () => (await shownToasts(page)).includes('Gateway resumed.'), { what: 'resumed' });
  assert.equal(await page.textContent('#gateway-status'), 'running');
  await page.click('#gw-tab-desktop');
  await page.click('#gw-panel > details.nested summary');
  await page.click('#gw-panel [data-download="desktop-full-json"]');
  await eventually(async () => (await shownToasts(page)).some((t) => t.startsWith("Couldn't save the file: ")), { what: 'the save refusal' });
});

test('screenshots: Local Models, Gateway and Manage, light and dark', async () => {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
    await page.click('#local-tab-catalog');
    await screenshot(page, `local-models-${scheme}`, { locator: page.locator('#block-local-models') });
    await page.click('#gw-tab-desktop');
    await screenshot(page, `gateway-${scheme}`, { locator: page.locator('#block-gateway') });
    await part(LOADED, 'manage-btn').click();
    await page.locator('.model-modal').waitFor();
    await screenshot(page, `manage-general-${scheme}`);
    await page.click('.model-modal [data-tab="tuning"]');
    await screenshot(page, `manage-tuning-${scheme}`);
    await page.keyboard.press('Escape');
    await screenshot(page, `page-${scheme}`, { fullPage: true });
  }
  await page.emulateMedia({ colorScheme: 'light', reducedMotion: 'reduce' });
  await page.click('#local-tab-onboarded');
});

test('the Manage dialog saves and clears a tuning override, and shows the route\'s refusals', async () => {
  await part(LOADED, 'manage-btn').click();
  const modal = page.locator('.model-modal');
  await modal.waitFor();
  assert.ok(await modal.locator('[data-role="modal-delete-btn"]').isDisabled());
  assert.match(await modal.textContent(), /Stop the model first — deleting its files while running isn't safe\./);
  await modal.locator('[data-tab="tuning"]').click();
  const save = modal.locator('[data-role="tuning-save"]');
  const ubatch = modal.locator('#tuning-f-llama_ubatch_size');
  const original = await ubatch.inputValue();
  assert.ok(await save.isDisabled());
  assert.ok(await modal.locator('[data-role="tuning-clear"]').isDisabled());
  await ubatch.fill('512');
  assert.ok(await save.isEnabled());
  await ubatch.fill(original);
  assert.ok(await save.isDisabled(), 'back to the effective value');
  await modal.locator('#tuning-f-llama_batch_size').fill('700');
  await ubatch.fill('512');
  await save.click();
  await eventually(async () => (await modal.locator('[data-role="tuning-error"]').isVisible()), { what: 'the refusal' });
  assert.match(await modal.locator('[data-role="tuning-error"]').textContent(), /llama_batch_size/);
  await modal.locator('#tuning-f-llama_batch_size').fill('1024');
  await save.click();
  await eventually(async () => (await shownToasts(page)).includes('Tuning saved. Takes effect the next time this model is loaded.'), { what: 'the saved toast' });
  assert.equal(await page.locator('.model-modal').count(), 0);

  await part(LOADED, 'manage-btn').click();
  await modal.waitFor();
  await modal.locator('[data-tab="tuning"]').click();
  assert.equal(await modal.locator('#tuning-f-llama_ubatch_size').inputValue(), '512');
  assert.match(await modal.locator('.tuning-row', { has: page.locator('#tuning-f-llama_ubatch_size') }).textContent(), /set for this model/);
  await modal.locator('[data-role="tuning-clear"]').click();
  await eventually(async () => (await shownToasts(page)).includes('Per-model tuning cleared — this model falls back to the catalog and global settings.'), { what: 'the cleared toast' });
});

test('a rotation with a model loaded sends nothing with the old key once asked for; the polls go on with the new key', async () => {
  const oldKey = KEY;
  const oldAuth = `Bearer ${oldKey}`;
  const events = [];
  const onRequest = (r) => events.push({ kind: 'request', r, auth: r.headers().authorization });
  const onResponse = (res) => events.push({ kind: 'response', r: res.request(), status: res.status() });
  page.on('request', onRequest);
  page.on('response', onResponse);
  // A Live Log poll is out when the user asks: the network holds it until the rotation has been answered (as a
  // slow connection would), or for at most a second and a half while nothing of the rotation is seen.
  let held = null;
  await page.route('**/api/logs', (route) => {
    if (held) return route.continue();
    held = route;
    return undefined;
  });
  await eventually(() => held, { timeout: 15000, what: 'a Live Log poll out' });
  const errors = page.zvErrors.length;
  page.once('dialog', (d) => d.accept());
  await page.click('#gw-tab-desktop');
  await page.click('#gw-panel [data-gw-rotate]');
  await page.waitForResponse((r) => r.url().endsWith('/api/gateway/key/rotate'), { timeout: 1500 }).catch(() => null);
  await held.continue();
  await page.unroute('**/api/logs');

  const rotated = 'Gateway key rotated — the old key no longer works. Update every client with the new one shown above.';
  await eventually(async () => (await shownToasts(page)).includes(rotated), { what: 'the rotation toast' });
  const shown = await page.locator('#gw-panel input[aria-label="Gateway API key"]').inputValue();
  assert.match(shown, /^zorvane-[0-9a-f]{32}$/);
  assert.notEqual(shown, oldKey);
  KEY = shown;
  const withNewKey = (route) => (r) => r.url().includes(route) && r.request().headers().authorization === `Bearer ${shown}`;
  assert.equal((await page.waitForResponse(withNewKey('/api/llama/server/status/all'), { timeout: 15000 })).status(), 200);
  assert.equal((await page.waitForResponse(withNewKey('/api/logs'), { timeout: 15000 })).status(), 200);
  await eventually(async () => !(await page.evaluate(() => window.__zvOpenFetches.some((f) => f.includes('/api/logs')))), { what: 'the Live Log taken in' });
  const footer = await page.textContent('#footer-status');
  assert.ok(!footer.includes('Rejected unauthenticated request'), `the footer reads "${footer}"`);
  page.off('request', onRequest);
  page.off('response', onResponse);

  // Every request with the old key but the rotation itself had its reply before the rotation was sent.
  const isRotation = (r) => r.url().endsWith('/api/gateway/key/rotate');
  const rotationAt = events.findIndex((e) => e.kind === 'request' && isRotation(e.r));
  assert.ok(rotationAt >= 0, 'the rotation was sent');
  assert.equal(events[rotationAt].auth, oldAuth);
  const late = events.filter((e) => e.kind === 'request' && e.auth === oldAuth && !isRotation(e.r)).filter((e) => {
    const answered = events.findIndex((x) => x.kind === 'response' && x.r === e.r);
    return answered < 0 || answered > rotationAt;
  });
  assert.deepEqual(late.map((e) => `${e.r.method()} ${e.r.url()}`), [], 'requests with the old key still out once the rotation was sent');
  assert.deepEqual(events.filter((e) => e.kind === 'response' && e.status === 401).map((e) => e.r.url()), []);
  // This gateway leaves out routes of parts it does not run (the MLX engine, updates): the browser reports the
  // page's polls of them as 404s.
  assert.deepEqual(page.zvErrors.slice(errors).filter((e) => !e.endsWith('status of 404 (Not Found)')), []);
  await screenshot(page, 'rotated-with-model-loaded', { fullPage: true });

  assert.equal((await gatewayCall('GET', '/api/llama/models', oldKey)).status, 401);
  const sent = await page.waitForRequest((r) => r.url().includes('/api/models/live-status'));
  assert.equal(sent.headers().authorization, `Bearer ${shown}`);
});

test('Offload stops the model', async () => {
  await part(LOADED, 'stop-btn').click();
  await eventually(async () => (await shownToasts(page)).includes('Model stopped.'), { what: 'the stop toast' });
  await eventually(() => part(LOADED, 'load-btn').isVisible(), { what: 'Load again' });
  await eventually(async () => (await page.locator('#gw-panel .warn-box').textContent().catch(() => '')).startsWith('No model is loaded.'), { what: 'the not-loaded box' });
});

test('a model whose load failed on a broken file is not running anywhere: Manage deletes it, Calibrate loads it first', async () => {
  const name = 'Page Corrupt Model 3B';
  const starts = [];
  const calibrations = [];
  page.on('request', (r) => {
    if (r.method() !== 'POST') return;
    if (r.url().includes(`/api/llama/server/start?model_id=${CORRUPT}`)) starts.push(r.url());
    if (r.url().includes(`/api/llama/calibrate?model_id=${CORRUPT}`)) calibrations.push(r.url());
  });
  await page.click('#local-tab-catalog');
  await part(CORRUPT, 'setup-btn').click();
  await eventually(() => part(CORRUPT, 'load-btn').isVisible(), { timeout: 30000, what: 'the model set up' });
  // Half of its file is gone once it is set up.
  const file = path.join(DATA_DIR, 'models', CORRUPT, 'weights.gguf');
  truncateSync(file, Math.floor(statSync(file).size / 2));
  await part(CORRUPT, 'load-btn').click();
  const loadFailed = (t) => t.startsWith(`Couldn't load ${name}: `);
  await eventually(async () => (await shownToasts(page)).some(loadFailed), { timeout: 60000, what: 'the failed load' });
  const failed = (await gatewayCall('GET', '/api/llama/server/status/all')).body.find((s) => s.model_id === CORRUPT);
  assert.equal(failed.state, 'failed');
  assert.ok((await gatewayCall('GET', '/api/llama/models')).body.models.some((m) => m.model_id === CORRUPT), 'the engine lists the failed model');

  // Its row, the Gateway view and the Overview take it as not running.
  assert.ok(await part(CORRUPT, 'load-btn').isVisible());
  assert.ok(await part(CORRUPT, 'stop-btn').isHidden());
  assert.ok(await part(CORRUPT, 'alias-line').isHidden());
  assert.ok(await part(CORRUPT, 'effort-control').isHidden());
  assert.match(await part(CORRUPT, 'server-status-text').textContent(), /^Last load failed: /);
  assert.match(await page.locator('#gw-panel .warn-box').textContent(), /^No model is loaded\./);
  assert.equal(await page.textContent('#ov-kpi-model'), 'No model loaded');

  const modal = page.locator('.model-modal');
  await toastsGone();
  await part(CORRUPT, 'manage-btn').click();
  await modal.waitFor();
  const general = await modal.textContent();
  assert.ok(await modal.locator('[data-role="modal-delete-btn"]').isEnabled(), 'Delete is disabled');
  assert.doesNotMatch(general, /Stop the model first/);
  assert.match(general, /Frees the disk space this model uses\./);
  assert.ok(await modal.locator('[data-role="modal-pin-toggle"]').isDisabled(), 'Pin is offered');
  assert.match(general, /Only available while this model is running\./);
  assert.match(general, /Not running — this will load it first/);
  await screenshotsOnBothScreens(page, 'manage-failed-model');

  await modal.locator('[data-role="modal-calibrate-btn"]').click();
  await page.locator('[role="alertdialog"]').getByRole('button', { name: 'Start calibration' }).click();
  await eventually(async () => (await shownToasts(page)).includes(`Loading ${name} — will calibrate automatically once it's ready. Watch its row for progress.`), { what: 'the load before calibrating' });
  assert.equal(starts.length, 2, 'Calibrate did not load the model first');
  await eventually(async () => (await shownToasts(page)).some((t) => t.startsWith(`Couldn't auto-calibrate ${name}: `)), { timeout: 60000, what: 'the calibration given up' });
  await toastsGone();
  assert.deepEqual(calibrations, []);
  // That second start has ended before the files go.
  await eventually(async () => {
    const s = (await gatewayCall('GET', '/api/llama/server/status/all')).body.find((x) => x.model_id === CORRUPT);
    return s.state === 'failed' && s.load_generation > failed.load_generation;
  }, { timeout: 60000, what: 'the second load failed' });

  await part(CORRUPT, 'manage-btn').click();
  await modal.waitFor();
  await modal.locator('[data-role="modal-delete-btn"]').click();
  await page.locator('[role="alertdialog"]').getByRole('button', { name: 'Delete' }).click();
  await eventually(async () => (await shownToasts(page)).some((t) => t.startsWith(`Deleted — ${name} and its environment are gone;`)), { what: 'the deleted toast' });
  await eventually(async () => (await part(CORRUPT, 'status-pill').textContent()) === 'not set up', { what: 'the row not set up' });
  assert.equal((await gatewayCall('GET', `/api/llama/provision/status?model_id=${CORRUPT}`)).body.step, 'idle');
  // The failure went with the deleted copy, on its row at once and in the engine's status list.
  assert.ok(await part(CORRUPT, 'server-progress').isHidden(), 'the deleted model shows its last failed load');
  const statuses = (await gatewayCall('GET', '/api/llama/server/status/all')).body;
  assert.deepEqual(statuses.filter((s) => s.model_id === CORRUPT || s.state === 'failed'), []);
  await screenshot(page, 'failed-model-deleted', { locator: row(CORRUPT) });

  // Set up again, it is a copy that was never loaded: no failure on its row, and no toast of one.
  await toastsGone();
  const toastsBefore = (await shownToasts(page)).length;
  await part(CORRUPT, 'setup-btn').click();
  await eventually(() => part(CORRUPT, 'load-btn').isVisible(), { timeout: 30000, what: 'the model set up again' });
  await page.waitForResponse((r) => r.url().includes('/api/llama/server/status/all'), { timeout: 15000 });
  await eventually(async () => !(await page.evaluate(() => window.__zvOpenFetches.some((f) => f.includes('/server/status/all')))), { what: 'the status taken in' });
  assert.ok(await part(CORRUPT, 'server-progress').isHidden(), 'the new copy shows the old copy\'s failed load');
  assert.deepEqual((await shownToasts(page)).slice(toastsBefore).filter(loadFailed), []);
  await screenshot(page, 'failed-model-set-up-again', { locator: row(CORRUPT) });
  await page.click('#local-tab-onboarded');
});

test('a key rotated elsewhere toasts each failing poll once', async () => {
  const elsewhere = await gatewayCall('POST', '/api/gateway/key/rotate', KEY);
  assert.equal(elsewhere.status, 200);
  const warned = 'Model status can\'t authenticate — reload the page to restore it.';
  await eventually(async () => (await shownToasts(page)).includes(warned), { what: 'the 401 toast' });
  await page.waitForResponse((r) => r.url().includes('/api/models/live-status') && r.status() === 401);
  assert.equal((await shownToasts(page)).filter((t) => t === warned).length, 1);
  await page.close();
});
