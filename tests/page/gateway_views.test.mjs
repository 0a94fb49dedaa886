// The Overview, Settings, Storage, Live Log and feedback against the real gateway of page_gateway_test.cpp (run
// after gateway_scenarios.test.mjs): a coding client's request on the tiny model watched live with its context
// meter, Stop and the throughput gauge; the gateway's own settings with their refusals; its disk report with
// reclaims; its Live Log; feedback through the gateway to a loopback stand-in of the service. The page's clock
// starts at the gateway's (a manual clock in the test) and moves only when a scenario moves it, so that each
// poll comes when a scenario wants it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { advanceClock, eventually, launchBrowser, pidListeningOn, screenshot, screenshotsOnBothScreens, scrollIntoMain, shownToasts } from './browser.mjs';

const BASE = process.env.ZV_BASE_URL;
const KEY = process.env.ZV_GATEWAY_KEY;
const MODEL = process.env.ZV_SETUP_MODEL;
const GATEWAY_NOW = Number(process.env.ZV_GATEWAY_NOW_MS);
const RATE_LIMITED = process.env.ZV_RATE_LIMITED_MESSAGE;

let browser;
let page;
let alias;
const answered = new Map(); // path -> replies the page has received

async function gatewayCall(method, path, body) {
  const res = await fetch(`${BASE}${path}`, {
    method, headers: { 'x-api-key': KEY, ...(body ? { 'content-type': 'application/json' } : {}) }, body: body && JSON.stringify(body),
  });
  return { status: res.status, body: await res.json().catch(() => null) };
}

before(async () => {
  browser = await launchBrowser();
  alias = (await gatewayCall('GET', '/api/llama/catalog')).body.models.find((m) => m.id === MODEL).claude_alias;
  assert.equal((await gatewayCall('POST', `/api/llama/server/start?model_id=${MODEL}`)).status, 202);
  await eventually(async () => (await gatewayCall('GET', `/api/llama/server/status?model_id=${MODEL}`)).body?.state === 'running',
    { timeout: 60000, interval: 200, what: 'the model running' });
  page = await browser.newPage({ clock: GATEWAY_NOW });
  page.on('requestfinished', (r) => {
    const path = new URL(r.url()).pathname;
    answered.set(path, (answered.get(path) || 0) + 1);
  });
  await page.goto(`${BASE}/`);
  await eventually(() => page.locator('#local-catalog-rows .model-row').count(), { what: 'the catalog rows' });
});
after(async () => { await browser?.close(); });

const textOf = (selector) => page.locator(selector).textContent();
const toast = (text) => eventually(async () => (await shownToasts(page)).includes(text), { what: `the toast "${text}"` });
// Moves the page's clock to its next 5-second polls and waits for the route's reply.
async function poll(path) {
  const seen = answered.get(path) || 0;
  await advanceClock(page, 5000, () => (answered.get(path) || 0) > seen, `a poll of ${path}`);
}

// A streamed request of a coding client whose reply is read only when the scenario says so; `readUntil`, when
// given, is read up to before the request is handed back.
async function startClientRequest(maxTokens, readUntil) {
  const res = await fetch(`${BASE}/v1/messages`, {
    method: 'POST',
    headers: { 'x-api-key': KEY, 'content-type': 'application/json', 'anthropic-version': '2023-06-01', 'user-agent': 'claude-cli/2.0.0 (external, cli)' },
    body: JSON.stringify({ model: alias, max_tokens: maxTokens, stream: true, messages: [{ role: 'user', content: 'Tell me a long story about a lighthouse.' }] }),
  });
  assert.equal(res.status, 200);
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  const readSome = async () => {
    const { done, value } = await reader.read();
    if (!done) text += decoder.decode(value);
    return done;
  };
  await readSome();
  while (readUntil && !text.includes(readUntil)) assert.ok(!(await readSome()), `the reply ended before ${readUntil}`);
  return {
    async finish() {
      while (!(await readSome()));
      return text;
    },
  };
}

// The engine process serving MODEL: the one started with the port the gateway gave it.
async function enginePid() {
  const { port } = (await gatewayCall('GET', `/api/llama/server/status?model_id=${MODEL}`)).body;
  return pidListeningOn(port);
}

// Starts client requests, each held still at its first token by stopping the engine `pid`, until the page shows
// one in flight: on a busy machine the engine can write a whole reply before the test reads its first token.
// Returns that request, its engine still stopped.
async function stallLiveRequest(pid) {
  for (let attempt = 1; ; attempt++) {
    const client = await startClientRequest(1800, 'content_block_delta');
    process.kill(pid, 'SIGSTOP');
    let live;
    try {
      await poll('/api/context-usage');
      live = await eventually(() => page.locator('#ctx-meter-rows [data-role="ctx-stop"]').count(), { timeout: 3000, what: 'a live row' })
        .catch(() => false);
    } catch (e) {
      process.kill(pid, 'SIGCONT');
      throw e;
    }
    if (live) return client;
    process.kill(pid, 'SIGCONT');
    await client.finish();
    assert.ok(attempt < 3, 'three replies were written whole before their first token was read');
  }
}

test('the Overview at rest, light and dark', async () => {
  await eventually(async () => (await textOf('#ov-kpi-ram')) !== '—', { what: 'the memory figure' });
  await eventually(async () => (await textOf('#ov-kpi-model')) === `Local: ${MODEL}`, { what: 'the model readiness' });
  assert.equal(await textOf('#ov-model-ready-text'), `Ready to use — local model ${MODEL} loaded (RIZE Viraro)`);
  await eventually(() => answered.get('/api/throughput'), { what: 'the throughput' });
  assert.equal(await page.getAttribute('#odometer', 'data-state'), 'idle');
  assert.equal(await textOf('#ov-kpi-sessions'), '—');
  // The toasts of the load (the refused download's failed setup) leave before the pictures are taken.
  await advanceClock(page, 5000, async () => (await page.locator('#toast-dock .toast-item').count()) === 0, 'the toasts gone');
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
    await screenshot(page, `overview-idle-${scheme}`, { locator: page.locator('#block-overview') });
  }
  await page.emulateMedia({ colorScheme: 'light', reducedMotion: 'reduce' });
});

test('a coding client\'s request shows live with its context meter and Stop; the throughput gauge moves', async () => {
  // The tiny model writes a whole reply faster than a busy machine's page polls, and the client's socket takes it
  // all in unread: the engine is held still from the request's first token while the page shows it live.
  const engine = await enginePid();
  const client = await stallLiveRequest(engine);
  try {
    const row = page.locator('#ctx-meter-rows .ctx-row').first();
    assert.equal(await row.locator('.ctx-client').textContent(), 'Claude Code');
    assert.match(await row.locator('.ctx-tokens').textContent(), /^~?[\d,]+\/~?8,192$/);
    assert.equal(await textOf('#ov-kpi-sessions'), '1 active session');
    assert.match(await page.textContent('#ctx-meter-rows .ctx-group-head'), new RegExp(`^RIZE Viraro · ${MODEL}$`));
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
      await screenshot(page, `overview-busy-${scheme}`, { locator: page.locator('#block-overview') });
    }
    await page.emulateMedia({ colorScheme: 'light', reducedMotion: 'reduce' });
  } finally {
    process.kill(engine, 'SIGCONT');
  }
  assert.match(await client.finish(), /event: message_stop/);
  await poll('/api/throughput');
  await eventually(async () => (await page.getAttribute('#odometer', 'data-state')) !== 'idle', { what: 'the odometer awake' });

  await poll('/api/throughput');
  await eventually(async () => (await page.$eval('#odometer-needle', (n) => n.style.transform)) !== 'rotate(-135deg)', { what: 'the needle moved' });
  assert.match(await textOf('#ov-kpi-throughput'), /^[1-9]\d* tok\/min$/);
  // Two rates side by side, each with its unit and what it measures.
  assert.match(await textOf('#odometer-value'), /^[\d,]+tok\/min · 60 s average$/);
  assert.equal(await textOf('[data-gauge="tps-mini"] .mini-label'), 'TPS while generating');
  assert.equal(await textOf('#tps-mini-readout .mini-unit'), 'tok/s');
  await screenshotsOnBothScreens(page, 'throughput-after-request', () => scrollIntoMain(page.locator('#throughput-card')));
  await poll('/api/context-usage');
  await eventually(async () => (await page.locator('#ctx-meter-rows [data-role="ctx-stop"]').count()) === 0, { what: 'the request done' });
  assert.equal(await textOf('#ov-kpi-sessions'), '1 recent session');
  await poll('/api/logs');
  // The reply ran into its output-token limit, which the gateway logs as a warning rather than a success.
  await eventually(async () => /^Request health — 0% success · 0 of [1-9]\d* in last \d+(s| min)$/.test(await textOf('#reqhealth-text')),
    { what: 'request health' });
  assert.match(await textOf('#modelmix-text'), /^RIZE Viraro \d+ — model mix, last /);

  // Stop ends a request that is still streaming: the engine is held still again (a stall, as a busy machine makes
  // one) from its first token until the Stop has been answered.
  const stopped = await stallLiveRequest(engine);
  try {
    await page.locator('#ctx-meter-rows [data-role="ctx-stop"]').click();
    await toast(`Stopped the in-flight response for ${MODEL} (RIZE Viraro).`);
  } finally {
    process.kill(engine, 'SIGCONT');
  }
  assert.match(await stopped.finish(), /event: message_stop/);
  const entries = (await gatewayCall('GET', '/api/logs')).body.entries;
  assert.ok(entries.some((e) => /stream aborted via kill switch/.test(e.summary)), 'the gateway ended the stream at the Stop');
});

test('settings: loaded from the gateway, refused values listed, saved, switched and reset', async () => {
  await page.click('#block-settings > details > summary');
  const overall = page.locator('#set-inference_chat_overall_secs');
  await eventually(() => overall.isEnabled(), { what: 'the settings' });
  const stored = (await gatewayCall('GET', '/api/settings')).body;
  assert.equal(await overall.inputValue(), String(stored.inference_chat_overall_secs));
  assert.equal(await textOf('#settings-unexposed-list'), `local_prime_on_model_load${stored.local_prime_on_model_load}`);

  await overall.fill('0');
  assert.equal(await textOf('#hint-set-inference_chat_overall_secs'), ' Must be between 1 and 86,400.');
  assert.equal(await overall.getAttribute('aria-invalid'), 'true');
  await page.click('#settings-tab-local');
  await page.locator('#set-idle_unload_secs').fill('100');
  const cap = page.locator('#set-llama_dispatch_rate_limit');
  const defaults = (await gatewayCall('GET', '/api/settings/defaults')).body;
  await cap.fill(String(defaults.llama_dispatch_rate_limit + 1));
  const group = page.locator('.field-group', { has: cap });
  assert.equal(await group.locator('.guardrail-over').textContent(), `Above the default ${defaults.llama_dispatch_rate_limit} — this guardrail is looser.`);
  assert.equal(await group.locator('.guardrail-tag').textContent(), 'Guardrail');
  await page.click('#settings-save-btn');
  await toast("Couldn't save — see the error(s) below the fields.");
  const errors = (await textOf('#settings-errors')).trim();
  assert.match(errors, /inference_chat_overall_secs/);
  assert.match(errors, /idle_unload_secs/);
  assert.equal((await gatewayCall('GET', '/api/settings')).body.llama_dispatch_rate_limit, stored.llama_dispatch_rate_limit, 'a refused save changes nothing');
  await screenshot(page, 'settings-errors', { locator: page.locator('#block-settings') });

  await page.click('#settings-tab-general');
  await overall.fill('1200');
  await page.click('#settings-tab-local');
  await page.locator('#set-idle_unload_secs').fill('600');
  await page.locator('#set-mlx_max_concurrent_per_model').fill('5');
  const sent = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/settings')) sent.push(r.postDataJSON()); });
  await page.click('#settings-save-btn');
  await toast('Settings saved.');
  assert.equal(await textOf('#settings-errors'), '');
  const saved = (await gatewayCall('GET', '/api/settings')).body;
  assert.deepEqual([saved.inference_chat_overall_secs, saved.idle_unload_secs, saved.llama_dispatch_rate_limit, saved.mlx_max_concurrent_per_model],
    [1200, 600, defaults.llama_dispatch_rate_limit + 1, 5]);
  assert.equal(Object.keys(sent[0]).length, 21);

  await page.click('#local-prime-yield-toggle');
  await toast(saved.local_prime_yields_to_real_requests ? 'The warm-up will now run to completion.' : 'A queued request will now interrupt the warm-up.');
  assert.deepEqual(sent.at(-1), { local_prime_yields_to_real_requests: !saved.local_prime_yields_to_real_requests });
  assert.equal((await gatewayCall('GET', '/api/settings')).body.local_prime_yields_to_real_requests, !saved.local_prime_yields_to_real_requests);
  await page.click('#settings-tab-general');
  assert.equal(await page.locator('#vadud1-auto-unload-row').isVisible(), saved.vadud1_auto_load_enabled);
  await page.click('#vadud1-auto-load-toggle');
  await toast(saved.vadud1_auto_load_enabled ? "Vadud1 won't auto-load a model." : 'Vadud1 will load this model automatically.');
  assert.equal(await page.locator('#vadud1-auto-unload-row').isVisible(), !saved.vadud1_auto_load_enabled);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
    await screenshot(page, `settings-general-${scheme}`, { locator: page.locator('#block-settings') });
  }
  await page.emulateMedia({ colorScheme: 'light', reducedMotion: 'reduce' });

  // A reset puts the machine's numbers back, and a later save leaves the concurrency to the machine again.
  page.once('dialog', (d) => d.accept());
  await page.click('#settings-reset-btn');
  await toast('Settings reset to defaults.');
  assert.equal(await overall.inputValue(), String(defaults.inference_chat_overall_secs));
  await page.click('#settings-save-btn');
  await eventually(() => sent.length >= 4, { what: 'the save after the reset' });
  assert.equal('mlx_max_concurrent_per_model' in sent.at(-1), false);
  await toast('Settings saved.');
});

test('storage: the disk report, a reclaim and a leftover directory deleted, from the Overview\'s disk line', async () => {
  await page.click('#ov-disk-jump');
  await eventually(() => page.locator('#settings-panel-storage').isVisible(), { what: 'the Storage tab' });
  const generated = page.locator('#disk-usage-categories .disk-row', { hasText: 'Generated images and audio (removed feature)' });
  await eventually(() => generated.count(), { what: 'the report' });
  assert.equal((await generated.locator('.disk-row-size').textContent()).trim(), '150 KB · 1 fileReclaim');
  const leftover = page.locator('#disk-usage-orphaned .disk-row', { hasText: 'models/zv-page-leftover' });
  assert.equal((await leftover.locator('.disk-row-size').textContent()).trim(), '40 KBDelete');
  // The set-up model's files are in the total, and the lead says so.
  const weights = page.locator('#disk-usage-categories .disk-row', { hasText: 'Model weights' });
  assert.notEqual((await weights.locator('.disk-row-size').textContent()).trim(), '0 KB');
  assert.equal(await textOf('#settings-panel-storage > .hint'),
    "What Zorvane has written to disk — the model files it downloaded, caches, saved state and leftover files, all counted in the total. Loaded-model RAM isn't covered here; see Local Models.");
  // The settings toasts leave before the pictures are taken.
  await advanceClock(page, 5000, async () => (await page.locator('#toast-dock .toast-item').count()) === 0, 'the toasts gone');
  await screenshotsOnBothScreens(page, 'storage', () => scrollIntoMain(page.locator('#settings-panel-storage')));
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
    await screenshot(page, `storage-${scheme}`, { locator: page.locator('#block-settings') });
  }
  await page.emulateMedia({ colorScheme: 'light', reducedMotion: 'reduce' });

  page.once('dialog', (d) => d.accept());
  await generated.locator('button').click();
  await toast('Reclaimed — 150 KB freed.');
  await eventually(async () => (await generated.locator('.disk-row-size').textContent()).trim() === '0 KBReclaim', { what: 'the row emptied' });
  assert.ok(await generated.locator('button').isDisabled());
  page.once('dialog', (d) => d.accept());
  await leftover.locator('button').click();
  await toast('Deleted — 40 KB freed.');
  await eventually(async () => (await leftover.count()) === 0, { what: 'the leftover gone' });
});

test('the Live Log lists the gateway\'s entries with their filters, light and dark', async () => {
  await poll('/api/logs');
  const rows = page.locator('#logs-list .log-row');
  await eventually(async () => (await rows.count()) > 3, { what: 'the entries' });
  assert.ok((await page.locator('#logs-list .log-summary').allTextContents()).some((t) => t.startsWith(`[RIZE Viraro · ${MODEL}] `)), 'the client\'s request is listed with its engine and model');
  await page.selectOption('#logs-category-filter', 'state');
  assert.deepEqual([...new Set(await page.locator('#logs-list .log-cat').allTextContents())], ['STATE']);
  assert.ok((await page.locator('#logs-list .log-summary').allTextContents()).includes('Guard settings updated'));
  await page.selectOption('#logs-category-filter', '');
  assert.ok(await page.locator('#footer-status .footer-log-row').isVisible());
  await page.locator('#block-logs').scrollIntoViewIfNeeded();
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
    await screenshot(page, `live-log-${scheme}`, { locator: page.locator('#block-logs') });
  }
  await page.emulateMedia({ colorScheme: 'light', reducedMotion: 'reduce' });
});

test('feedback reaches the feedback service through the gateway; a refusal is shown with the gateway\'s text', async () => {
  await page.click('#block-help > details > summary');
  await page.click('#help-feedback-link');
  await page.fill('#feedback-message', 'The dial looked right.');
  await page.check('#feedback-attach-diagnostics');
  assert.ok(await page.locator('#feedback-diagnostics-preview').isVisible());
  assert.ok(JSON.parse(await page.inputValue('#feedback-diagnostics-preview-text')).length > 0);
  await page.click('#feedback-send-btn');
  await toast('Thanks — sent.');
  await page.fill('#feedback-message', RATE_LIMITED);
  await page.click('#feedback-send-btn');
  await toast("Couldn't send your report: Zorvane's feedback service is rate-limiting reports right now — try again in a few minutes.");
  assert.equal(await page.inputValue('#feedback-message'), RATE_LIMITED);
  assert.deepEqual(page.zvErrors.filter((e) => /Content Security Policy|Refused/.test(e)), []);
});
