// The Settings, Storage, Live Log, Help and update views against a mock of the gateway's routes, for what a
// Linux gateway cannot produce on cue: refusals and failures of every kind, alerts of foreign processes and
// kernel patches, scripted Live Log entries, and every state of an update install.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { eventually, launchBrowser, screenshot, shownToasts } from './browser.mjs';
import { baseRoutes, capability, catalogRow, clockedScenario, closeOpenMocks, guardSettings, open } from './mock_api.mjs';

const T0 = Date.UTC(2026, 5, 1, 12, 0, 0);

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); await closeOpenMocks(); });

function scenario(routes = {}, pageOptions = {}) {
  const base = { llama: [catalogRow('a', { display_name: 'Alpha 9B' })], capabilities: { 'llama:a': capability() } };
  return clockedScenario(browser, { ...baseRoutes(base), ...routes }, { clock: T0, ...pageOptions });
}

const toast = (page, text) => eventually(async () => (await shownToasts(page)).includes(text), { what: `the toast "${text}"` });
const textOf = (page, selector) => page.locator(selector).textContent();
async function openSettings(page, tab) {
  await page.click('#block-settings > details > summary');
  await page.click(`#settings-tab-${tab}`);
}
// Accepts (or declines) the browser's own confirmation and returns its text.
function answerConfirm(page, accept) {
  return new Promise((resolve) => page.once('dialog', async (d) => { resolve(d.message()); await (accept ? d.accept() : d.dismiss()); }));
}

// --------------------------------------------------------------------------------------------------- settings

test('settings that cannot load leave every field disabled; a refused switch springs back; a warning is listed', async () => {
  let settingsReply = () => [500, {}];
  const s = await scenario({
    'GET /api/settings': () => settingsReply(),
    'POST /api/settings': (call) => (call.body.mlx_speculative === false
      ? [400, { errors: ['mlx_speculative is locked', 'ask again later'] }]
      : [200, guardSettings({ ...call.body, warning: "applied, but couldn't persist to disk: disk full" })]),
  });
  const { page, mock } = s;
  await toast(page, "Couldn't load settings — try reloading the page.");
  await openSettings(page, 'general');
  assert.ok(await page.locator('#set-inference_chat_overall_secs').isDisabled());
  await page.click('#settings-save-btn');
  await toast(page, "Settings haven't loaded yet.");
  // The Vadud1 switch posts even before the settings are there; the drafter switch does nothing.
  await page.click('#vadud1-auto-load-toggle');
  await toast(page, 'Vadud1 will load this model automatically.');
  assert.deepEqual(mock.callsTo('/api/settings', 'POST').map((c) => c.body), [{ vadud1_auto_load_enabled: true }]);
  assert.ok(await page.locator('#vadud1-auto-unload-row').isVisible());
  await page.click('#settings-tab-local');
  await page.click('#mlx-speculative-toggle');
  assert.equal(mock.callsTo('/api/settings', 'POST').length, 1);

  settingsReply = () => [200, guardSettings()];
  await page.reload();
  await eventually(async () => (await page.locator('#set-mlx_speculative').isEnabled()), { what: 'the settings' });
  await openSettings(page, 'local');
  const speculative = page.locator('#mlx-speculative-toggle');
  assert.equal(await speculative.getAttribute('aria-checked'), 'true');
  await speculative.click();
  await toast(page, "Couldn't save that: mlx_speculative is locked; ask again later");
  assert.equal(await speculative.getAttribute('aria-checked'), 'true');
  await page.locator('#set-local_failure_escalation_threshold').fill('7');
  await page.click('#settings-save-btn');
  await toast(page, 'Settings saved.');
  assert.equal(await textOf(page, '#settings-unexposed-list'), "local_prime_on_model_loadtruewarningapplied, but couldn't persist to disk: disk full");
  assert.equal(mock.callsTo('/api/settings', 'POST').at(-1).body.local_failure_escalation_threshold, 7);
  await s.close();
});

test('the catalog check: its last outcome and the toasts of a check', async () => {
  let check = () => [200, { checked_at_ms: T0, reached_endpoint: true, applied_ids: ['x', 'y'], rejected: [], error: null }];
  const s = await scenario({
    'GET /api/adapter-manifest/status': open(() => [200, { result: { checked_at_ms: T0, reached_endpoint: false, applied_ids: [], rejected: [], error: null } }]),
    'POST /api/adapter-manifest/check': () => check(),
  });
  const { page } = s;
  const when = await page.evaluate((t) => new Date(t).toLocaleString(), T0);
  await eventually(async () => (await textOf(page, '#adapter-manifest-check-status')) === `Last check failed (${when}): unreachable`, { what: 'the status' });
  await page.click('#adapter-manifest-check-btn');
  await toast(page, 'Catalog check: 2 updated, 0 skipped.');
  assert.equal(await textOf(page, '#adapter-manifest-check-status'), `Checked ${when} — 2 updated.`);
  // An update service that is configured but can't be reached: the check says so.
  const unreachable = "couldn't reach the adapter-manifest endpoint: Failed to connect to 127.0.0.1 port 1: Couldn't connect to server";
  check = () => [200, { checked_at_ms: T0, reached_endpoint: false, applied_ids: [], rejected: [], error: unreachable }];
  await page.click('#adapter-manifest-check-btn');
  await toast(page, `Catalog check failed: ${unreachable}`);
  assert.equal(await textOf(page, '#adapter-manifest-check-status'), `Last check failed (${when}): ${unreachable}`);
  // A build without an update service: the page says what the gateway says, as it stands.
  const unavailable = "Catalog updates aren't available in this build.";
  check = () => [501, { error: unavailable }];
  await page.click('#adapter-manifest-check-btn');
  await toast(page, unavailable);
  assert.equal(await textOf(page, '#adapter-manifest-check-status'), unavailable);
  check = () => [409, { error: 'A catalog check is already running' }];
  await page.click('#adapter-manifest-check-btn');
  await toast(page, "Couldn't check for catalog updates: A catalog check is already running");
  assert.ok(await page.locator('#adapter-manifest-check-btn').isEnabled());
  await s.close();
});

// ---------------------------------------------------------------------------------------------------- storage

const category = (over) => ({ key: 'compaction_sources', label: 'Compaction sources', bytes: 2.5e6, item_count: 1, cap_bytes: null,
  reclaimable: true, rebuildable: false, detail: 'Copies of compacted turns', ...over });

test('storage: rows with caps and counts, reclaims behind confirm, refusals, leftover deletion; the Overview jumps there', async () => {
  let report = {
    categories: [
      category({}),
      category({ key: 'generated', label: 'Generated scripts', bytes: 0, item_count: 0, rebuildable: true, cap_bytes: 0 }),
      category({ key: 'logs', label: 'Engine logs', bytes: 1.5e9, item_count: 12, rebuildable: true, cap_bytes: 2e9 }),
      category({ key: 'state', label: '<b>State</b>', bytes: 999, reclaimable: false }),
    ],
    orphaned: [{ relative_path: 'models/old-model', bytes: 4e9 }],
    total_bytes: 6e9,
  };
  let reclaim = () => [200, { bytes_freed: 2.5e6 }];
  const s = await scenario({
    'GET /api/disk-usage': () => [200, report],
    'POST /api/disk-usage/reclaim/compaction_sources': () => reclaim(),
    'POST /api/disk-usage/reclaim/logs': () => [400, { error: 'the engine is writing to it' }],
    'POST /api/disk-usage/reclaim-orphan': () => [200, { bytes_freed: 4e9 }],
    'GET /api/compaction-cache/stats': open(() => [200, { entry_count: 1, max_entries: 20, hits: 3, misses: 1 }]),
  });
  const { page, mock } = s;
  await eventually(async () => (await textOf(page, '#ov-disk-text')) === 'Disk usage — 6.00 GB · 5.50 GB can be freed', { what: 'the disk line' });
  assert.equal(await textOf(page, '#cc-subrow-text'), 'Compaction cache — 75% hit rate (1 entry) · since start');
  await page.click('#ov-disk-jump');
  await eventually(() => page.locator('#settings-panel-storage').isVisible(), { what: 'the Storage tab' });
  assert.equal(await page.getAttribute('#settings-tab-storage', 'aria-selected'), 'true');
  await eventually(async () => (await textOf(page, '#disk-usage-total')) === '6.00 GB', { what: 'the total' });
  const rows = page.locator('#disk-usage-categories .disk-row');
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.querySelector('.disk-row-size').textContent.trim())),
    ['2.5 MB · 1 fileReclaim', '0 KBClear', '1.50 GB / 2.00 GB cap · 12 filesClear', '1 KB · 1 file']);
  assert.ok(await rows.nth(1).locator('button').isDisabled());
  assert.equal(await rows.nth(3).locator('[data-role="disk-label"]').textContent(), '<b>State</b>');

  // Declined: nothing sent, the button stays usable.
  let asked = answerConfirm(page, false);
  await rows.nth(0).locator('button').click();
  assert.equal(await asked, 'Reclaim 2.5 MB from Compaction sources?\n\nThis frees the space now and cannot be undone — Zorvane does not re-create this.');
  assert.equal(mock.callsTo('/api/disk-usage/reclaim/compaction_sources', 'POST').length, 0);
  assert.ok(await rows.nth(0).locator('button').isEnabled());
  asked = answerConfirm(page, true);
  const reports = mock.callsTo('/api/disk-usage').length;
  await rows.nth(0).locator('button').click();
  await asked;
  await toast(page, 'Reclaimed — 2.5 MB freed.');
  await eventually(() => mock.callsTo('/api/disk-usage').length > reports, { what: 'the report again' });
  asked = answerConfirm(page, true);
  await rows.nth(2).locator('button').click();
  assert.equal(await asked, "Clear Engine logs?\n\nThis deletes it from disk now. Zorvane will rebuild it automatically the next time it's needed.");
  await toast(page, "Couldn't clear that: the engine is writing to it");
  assert.ok(await rows.nth(2).locator('button').isEnabled());

  asked = answerConfirm(page, true);
  report = { ...report, orphaned: [] };
  await page.click('#disk-usage-orphaned [data-role="disk-reclaim-orphan"]');
  assert.equal(await asked, 'Delete "models/old-model"?\n\nThis model is no longer in Zorvane\'s catalog, so this can\'t be undone from here — it would need a fresh download under its current catalog entry, if any.');
  await toast(page, 'Deleted — 4.00 GB freed.');
  assert.deepEqual(mock.callsTo('/api/disk-usage/reclaim-orphan', 'POST')[0].body, { relative_path: 'models/old-model' });
  await eventually(async () => (await page.locator('#disk-usage-orphaned').innerHTML()) === '', { what: 'the leftover list gone' });
  await screenshot(page, 'storage-mock', { locator: page.locator('#block-settings') });
  await s.close();
});

test('a disk report that fails says so; a refused reclaim of a category shows the route\'s text', async () => {
  const s = await scenario({ 'GET /api/disk-usage': () => [500, {}] });
  const { page } = s;
  await openSettings(page, 'storage');
  await toast(page, 'Could not load disk usage — try Refresh again.');
  assert.equal(await textOf(page, '#disk-usage-total'), '—');
  await s.close();
});

// ------------------------------------------------------------------------------------------- alert banners

test('alert banners: foreign port holders once, kernel patches followed every 5 s; "Got it" dismisses each in turn', async () => {
  const orphan = (engine, port) => ({ detected_at_ms: T0, engine, message: `Port ${port} is held by another program.`, port });
  const patch = (model, module) => ({ detail: `${module} failed`, detected_at_ms: T0, message: `${model}: ${module} did not apply`, mlx_vlm_version: '0.6.17', model_id: model, module });
  let patches = [patch('m1', 'gdn'), patch('m2', 'gdn'), patch('m1', 'rope')];
  const s = await scenario({
    'GET /api/orphan-alerts': () => [200, { alerts: [orphan('llama.cpp', 8714), orphan('MLX (mlx_vlm.server)', 8746)] }],
    'POST /api/orphan-alerts/dismiss': (call) => (call.body.port === 8714 ? [500, {}] : [200, { removed: true, success: true }]),
    'GET /api/patch-alerts': () => [200, { alerts: patches }],
    'POST /api/patch-alerts/dismiss': () => [200, { removed: true, success: true }],
  });
  const { page, mock } = s;
  const orphanBanner = page.locator('#orphan-alert-banner');
  await eventually(() => orphanBanner.isVisible(), { what: 'the port banner' });
  assert.equal(await orphanBanner.locator('.banner-text').textContent(),
    '2 Zorvane model ports are held by processes Zorvane did not start or could not stop: llama.cpp (port 8714), MLX (mlx_vlm.server) (port 8746)');
  assert.equal((await orphanBanner.locator('.status-pill').textContent()).trim(), 'ports in use');
  assert.equal(await orphanBanner.locator('.banner-text').getAttribute('title'), 'Port 8714 is held by another program.\n\nPort 8746 is held by another program.');
  const patchBanner = page.locator('#patch-alert-banner');
  await eventually(() => patchBanner.isVisible(), { what: 'the patch banner' });
  assert.equal(await patchBanner.locator('.banner-text').textContent(), '3 kernel patch problems on m1, m2');
  assert.equal((await patchBanner.locator('.status-pill').textContent()).trim(), 'kernel patches');

  await page.click('#orphan-alert-dismiss-btn');
  assert.ok(await orphanBanner.isHidden());
  await eventually(() => mock.callsTo('/api/orphan-alerts/dismiss', 'POST').length === 2, { what: 'both dismissals' });
  assert.deepEqual(mock.callsTo('/api/orphan-alerts/dismiss', 'POST').map((c) => c.body), [{ engine: 'llama.cpp', port: 8714 }, { engine: 'MLX (mlx_vlm.server)', port: 8746 }]);

  // The same list again leaves the banner's markup, and the focus on its button, alone.
  await page.focus('#patch-alert-dismiss-btn');
  await s.step(5000, '/api/patch-alerts');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'patch-alert-dismiss-btn');
  patches = [patch('m1', 'gdn')];
  await s.step(5000, '/api/patch-alerts');
  await eventually(async () => (await patchBanner.locator('.banner-text').textContent()) === 'm1: gdn did not apply', { what: 'one patch alert' });
  await page.click('#patch-alert-dismiss-btn');
  assert.ok(await patchBanner.isHidden());
  await eventually(() => mock.callsTo('/api/patch-alerts/dismiss', 'POST').length === 1, { what: 'the dismissal' });
  assert.deepEqual(mock.callsTo('/api/patch-alerts/dismiss', 'POST')[0].body, { model_id: 'm1', module: 'gdn', detail: 'gdn failed' });
  patches = [];
  await s.step(5000, '/api/patch-alerts');
  assert.ok(await patchBanner.isHidden());
  await s.close();
});

// ------------------------------------------------------------------------------------------------ Live Log

function entry(id, over) {
  return { backend: '', category: 'inference', critical: false, detail: null, duration_ms: null, id, input_tokens: null,
    output_tokens: null, real_model: '', status: 'ok', summary: `entry ${id}`, ts_ms: T0 - 60000 + id * 1000, ...over };
}

test('Live Log: filters, announcements of new problems, expanded rows kept across polls, the footer line', async () => {
  let entries = [
    entry(3, { status: 'error', category: 'auth', summary: 'bad key', detail: 'line one\n<script>x</script>' }),
    entry(2, { status: 'info', backend: 'mlx', real_model: 'models/m', summary: 'loaded', duration_ms: 1200 }),
    entry(1, { category: 'brand_new', backend: 'llama_cpp', summary: 'hello' }),
  ];
  const s = await scenario({ 'GET /api/logs': () => [200, { entries }] });
  const { page } = s;
  const rows = page.locator('#logs-list .log-row');
  await eventually(async () => (await rows.count()) === 3, { what: 'the rows' });
  assert.equal(await textOf(page, '#logs-announce'), '', 'the first poll announces nothing');
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.querySelector('.log-cat').textContent)), ['AUTH', 'INFERENCE', 'BRAND_NEW']);
  assert.equal(await rows.nth(1).locator('.log-summary').textContent(), '[mlx · models/m] loaded');
  assert.equal(await rows.nth(1).locator('.log-duration').textContent(), '1200ms');
  assert.equal(await rows.nth(2).locator('.log-summary').textContent(), '[RIZE Viraro] hello');
  assert.equal(await page.locator('#footer-status .log-summary').textContent(), 'bad key');
  assert.equal(await page.locator('#footer-status .log-cat').textContent(), 'Auth');

  await page.click('#logs-list details.log-row-expand > summary');
  assert.equal(await page.locator('#logs-list details.log-row-expand .log-detail').textContent(), 'line one\n<script>x</script>');
  entries = [entry(5, { status: 'warn', summary: 'slow' }), entry(4, { status: 'error', summary: 'boom' }), entry(6, { status: 'info' }), ...entries];
  await s.step(5000, '/api/logs');
  await eventually(async () => (await textOf(page, '#logs-announce')) === '2 new log entries need attention. Most recent — warn: slow', { what: 'the announcement' });
  assert.ok(await page.locator('details[data-log-id="3"]').evaluate((d) => d.open), 'the opened row stays open');

  await page.selectOption('#logs-severity-filter', 'problems');
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.querySelector('.log-summary').textContent)), ['slow', 'boom', 'bad key']);
  await page.selectOption('#logs-category-filter', 'auth');
  await page.selectOption('#logs-severity-filter', 'warn');
  assert.equal(await textOf(page, '#logs-list'), 'No warning Auth entries yet.');
  await page.selectOption('#logs-category-filter', '');
  await page.selectOption('#logs-severity-filter', '');
  await screenshot(page, 'live-log-mock', { locator: page.locator('#block-logs') });

  // Once the opened entry leaves the log, its id is forgotten: it comes back closed.
  const opened = entries.find((e) => e.id === 3);
  entries = entries.filter((e) => e.id !== 3);
  await s.step(5000, '/api/logs');
  entries = [opened, ...entries];
  await s.step(5000, '/api/logs');
  await eventually(() => page.locator('details[data-log-id="3"]').count(), { what: 'the entry back' });
  assert.equal(await page.locator('details[data-log-id="3"]').evaluate((d) => d.open), false);
  entries = [];
  await s.step(5000, '/api/logs');
  await eventually(async () => (await textOf(page, '#footer-status')).startsWith('Zorvane runs on this one screen.'), { what: 'the static footer' });
  assert.equal(await page.getAttribute('#footer-status a', 'href'), '/third-party-licenses.txt');
  await s.close();
});

// A model that failed to load leaves a long entry; the footer shows it on one line, in a browser tab and in the
// application's window, at the window's usual size and at its narrowest.
test('the footer keeps the newest Live Log entry to one line, cut with its whole text as the tooltip', async () => {
  const summary = 'Failed to load Alpha 9B: the engine exited with status 1 before it was ready.\n'
    + 'llama_model_load: error loading model: tensor \'blk.12.ffn_down.weight\' data is not within the file bounds, '
    + 'model is corrupted or incomplete\nllama_load_model_from_file: failed to load model\n'
    + 'main: error: unable to load model — set it up again from Local Models, or pick another quantization.';
  const s = await scenario({
    'GET /api/logs': () => [200, { entries: [entry(9, { status: 'error', category: 'llama_server', backend: 'llama_cpp', real_model: 'alpha-9b', summary })] }],
  });
  const { page } = s;
  const row = page.locator('#footer-status .footer-log-row');
  await eventually(() => row.count(), { what: 'the footer row' });
  assert.equal(await row.getAttribute('title'), `[RIZE Viraro · alpha-9b] ${summary}`);
  const screens = [['tab', 960, 860], ['tab', 340, 480], ['app', 960, 860], ['app', 340, 480]];
  for (const [host, width, height] of screens) {
    await page.setViewportSize({ width, height });
    await page.evaluate((app) => document.documentElement.classList.toggle('native-app', app), host === 'app');
    const at = `${host} at ${width}×${height}`;
    const m = await page.evaluate(() => {
      const footerRow = document.querySelector('#footer-status .footer-log-row');
      const cut = footerRow.querySelector('.log-summary');
      const card = document.querySelector('.window').getBoundingClientRect();
      return {
        height: footerRow.getBoundingClientRect().height, line: parseFloat(getComputedStyle(footerRow).lineHeight),
        cut: cut.scrollWidth > cut.clientWidth, ellipsis: getComputedStyle(cut).textOverflow,
        cardBottom: card.bottom, cardRight: card.right, pageWidth: document.documentElement.scrollWidth,
        viewWidth: innerWidth, viewHeight: innerHeight,
      };
    });
    assert.ok(m.height < 2 * m.line, `${at}: the footer row is ${m.height}px high, a line is ${m.line}px`);
    assert.ok(m.cut && m.ellipsis === 'ellipsis', `${at}: the summary is cut with an ellipsis`);
    assert.ok(m.cardBottom <= m.viewHeight, `${at}: the card ends at ${m.cardBottom}px, below the ${m.viewHeight}px window`);
    assert.ok(m.cardRight <= m.viewWidth && m.pageWidth <= m.viewWidth, `${at}: the card is wider than the window`);
    await screenshot(page, `footer-long-entry-${host}-${width}`);
  }
  await s.close();
});

// -------------------------------------------------------------------------------------------------- feedback

test('feedback: an empty message stays, attached metadata is shown before it is sent, a refusal keeps the form', async () => {
  let reply = () => [400, { type: 'error', error: { type: 'invalid_request_error', message: 'Zorvane: the message is longer than 5,000 characters.' } }];
  const s = await scenario({
    'GET /api/logs': () => [200, { entries: [entry(2, { status: 'error', duration_ms: 9, summary: 'secret prompt text' }), entry(1, {})] }],
    'POST /api/feedback': () => reply(),
  });
  const { page, mock } = s;
  await page.click('#block-help > details > summary');
  await page.click('#help-feedback-link');
  assert.ok(await page.locator('#feedback-report-bug').evaluate((d) => d.open));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'feedback-message');
  await page.fill('#feedback-message', '   ');
  await page.click('#feedback-send-btn');
  await toast(page, 'Enter a message first.');
  await page.click('[data-category="feature"]');
  assert.equal(await page.getAttribute('[data-category="feature"]', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('[data-category="bug"]', 'aria-pressed'), 'false');
  await page.fill('#feedback-message', '  The dial froze.  ');
  await eventually(() => mock.callsTo('/api/logs').length, { what: 'a Live Log reply' });
  await page.evaluate(() => { document.getElementById('feedback-attach-diagnostics').checked = true; });
  await page.click('#feedback-send-btn');
  await toast(page, 'Review the attached request metadata below, then click Send again.');
  assert.equal(mock.callsTo('/api/feedback', 'POST').length, 0);
  assert.deepEqual(JSON.parse(await page.inputValue('#feedback-diagnostics-preview-text')),
    [{ category: 'inference', status: 'error', duration_ms: 9 }, { category: 'inference', status: 'ok', duration_ms: null }]);
  await page.click('#feedback-send-btn');
  await toast(page, "Couldn't send your report: the message is longer than 5,000 characters.");
  assert.deepEqual(mock.callsTo('/api/feedback', 'POST')[0].body, { category: 'feature', message: 'The dial froze.', attach_diagnostics: true });
  assert.equal(await page.inputValue('#feedback-message'), '  The dial froze.  ');
  assert.ok(await page.locator('#feedback-attach-diagnostics').isChecked());
  reply = () => [200, { ok: true }];
  await page.click('#feedback-send-btn');
  await toast(page, 'Thanks — sent.');
  assert.equal(await page.inputValue('#feedback-message'), '');
  assert.equal(await page.locator('#feedback-attach-diagnostics').isChecked(), false);
  assert.ok(await page.locator('#feedback-diagnostics-preview').isHidden());
  await s.close();
});

// ------------------------------------------------------------------------------------------------- updates

test('the update banner through an install: offered, downloading, installing, ready, restart; a failure toasts once', async () => {
  const result = (over) => ({ available: true, current_version: '0.7.2', latest_version: '0.8.0', notes: 'Faster loads and a calmer dial.', download_url: 'x', checked_at_ms: T0, error: null, ...over });
  let install = null;
  let check = null;
  const s = await scenario({
    'GET /api/update/status': open(() => [200, { result: result() }]),
    'POST /api/update/check': () => check(),
    'POST /api/update/install': () => [200, { started: true }],
    'GET /api/update/install/status': open(() => [200, { result: install }]),
    'POST /api/update/restart': () => [503, {}],
  });
  const { page, mock } = s;
  const banner = page.locator('#footer-update-banner');
  await eventually(() => banner.isVisible(), { what: 'the banner' });
  assert.deepEqual(await banner.locator('.status-pill, .banner-text, .banner-notes, button').allTextContents(),
    ['update available', 'Zorvane v0.8.0 is available.', 'Faster loads and a calmer dial.', 'Update now']);
  assert.equal(await textOf(page, '#ov-version-text'), 'v0.7.2');
  await screenshot(page, 'update-banner', { locator: banner });

  install = { status: 'downloading', downloaded_bytes: 30, total_bytes: 120, message: null };
  await page.click('#update-install-btn');
  await eventually(async () => (await banner.locator('.banner-text').textContent()) === 'Downloading Zorvane v0.8.0… 25%', { what: 'downloading' });
  install = { status: 'installing', downloaded_bytes: 120, total_bytes: 120, message: null };
  await s.step(1000, '/api/update/install/status');
  await eventually(async () => (await banner.locator('.banner-text').textContent()) === 'Installing Zorvane v0.8.0…', { what: 'installing' });
  install = { status: 'ready_to_restart', downloaded_bytes: 120, total_bytes: 120, message: null };
  await s.step(1000, '/api/update/install/status');
  await eventually(() => page.locator('#update-restart-btn').isVisible(), { what: 'the restart button' });
  const polls = mock.callsTo('/api/update/install/status').length;
  await page.clock.runFor(5000);
  assert.equal(mock.callsTo('/api/update/install/status').length, polls, 'ready to restart: no more polling');
  await page.click('#update-restart-btn');
  await toast(page, "Couldn't restart: HTTP 503");

  // A reload after a failed install shows the offer again without repeating the old failure.
  install = { status: 'error', downloaded_bytes: 0, total_bytes: null, message: 'signature mismatch' };
  await page.reload();
  await eventually(() => page.locator('#update-install-btn').isVisible(), { what: 'the offer again' });
  await eventually(() => mock.callsTo('/api/update/install/status').length > polls, { what: 'the install status' });
  assert.equal((await shownToasts(page)).filter((t) => t.startsWith('Update install failed')).length, 0);
  // A failure this page watched happen is told.
  install = { status: 'downloading', downloaded_bytes: 0, total_bytes: null, message: null };
  await page.click('#update-install-btn');
  await eventually(async () => (await banner.locator('.banner-text').textContent()) === 'Downloading Zorvane v0.8.0…', { what: 'downloading' });
  install = { status: 'error', downloaded_bytes: 0, total_bytes: null, message: 'signature mismatch' };
  await s.step(1000, '/api/update/install/status');
  await toast(page, 'Update install failed: signature mismatch');

  // The version badge: a click while a check runs starts no second one; "up to date", then the version again.
  let answer;
  check = () => new Promise((resolve) => { answer = () => resolve([200, { result: result({ available: false, latest_version: null }) }]); });
  await page.click('#ov-version-text');
  assert.equal(await textOf(page, '#ov-version-text'), 'checking…');
  await page.click('#ov-version-text');
  await eventually(() => answer, { what: 'the check' });
  answer();
  await eventually(async () => (await textOf(page, '#ov-version-text')) === 'up to date', { what: 'up to date' });
  assert.equal(mock.callsTo('/api/update/check', 'POST').length, 1);
  await page.clock.runFor(2200);
  assert.equal(await textOf(page, '#ov-version-text'), 'v0.7.2');
  assert.ok(await banner.isHidden(), 'nothing is offered any more');
  check = () => [500, {}];
  await page.focus('#ov-version-text');
  await page.keyboard.press('Enter');
  await eventually(async () => (await textOf(page, '#ov-version-text')) === 'check failed', { what: 'check failed' });
  await page.clock.runFor(3000);
  assert.equal(await textOf(page, '#ov-version-text'), 'v0.7.2');
  await s.close();
});
