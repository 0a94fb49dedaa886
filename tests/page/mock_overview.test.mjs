// The Overview against a mock of the gateway's routes, on a page clock the test moves: scripted throughput
// replies through every odometer state, context meters with their notes, toasts and announcements, lifecycle
// events from the Live Log with the critical nudge, a refused Vadud1 switch over the card's status polls, and what
// the page's polling asks of the gateway.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { eventually, launchBrowser, repliesTakenIn, screenshot, scrollIntoMain, shownToasts } from './browser.mjs';
import { baseRoutes, capability, catalogRow, clockedScenario, closeOpenMocks, open, throughput } from './mock_api.mjs';

const T0 = Date.UTC(2026, 5, 1, 12, 0, 0);
const MIN = 60000;
const DONE = { step: 'done', error: null, bytes_downloaded: 0, bytes_total: 0 };

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); await closeOpenMocks(); });

const scenario = (base, routes = {}, pageOptions = {}) =>
  clockedScenario(browser, { ...baseRoutes(base), ...routes }, { clock: T0, ...pageOptions });

const textOf = (page, selector) => page.locator(selector).textContent();
const attr = (page, selector, name) => page.getAttribute(selector, name);
async function until(page, selector, expected) {
  await eventually(async () => (await textOf(page, selector)) === expected, { what: `${selector} to read ${expected}` });
}

const models = () => ({
  llama: [catalogRow('a', { display_name: 'Alpha 9B' }), catalogRow('b', { display_name: 'Beta 9B' })],
  capabilities: { 'llama:a': capability(), 'llama:b': capability() },
  provision: { 'llama:a': DONE, 'llama:b': DONE },
});

// -------------------------------------------------------------------------------------------------- odometer

test('the odometer through scripted replies: idle, warming, normal, near the peak, a burst, stalls and idle again', async () => {
  let tp = throughput();
  const s = await scenario(models(), { 'GET /api/throughput': () => [200, tp] });
  const { page } = s;
  const value = '#odometer-value';
  await until(page, '#odometer-state-text', 'No requests yet');
  assert.equal(await textOf(page, value), '—');
  assert.match(await attr(page, '#odometer', 'class'), /\bempty\b/);
  assert.equal(await attr(page, '#odometer', 'data-state'), 'idle');
  assert.equal(await attr(page, value, 'aria-valuetext'), 'No requests yet');
  assert.equal(await textOf(page, '#cache-hit-mini-num'), '—');
  assert.equal(await attr(page, '#cache-hit-mini-readout', 'aria-valuetext'), 'No cache-aware request yet');

  const busy = { active_streams: 1, has_ever_recorded: true, rpm: 3, tps: 16.7, tps_live: 40, decode_tps_live: 35, prefill_tps_live: 800,
    prefill_tps_peak: 1200, decode_tps_peak: null, cache_hit_pct: 42.4, active_model_count: 2 };
  tp = throughput({ ...busy, tpm: 1000 });
  await s.step(5000, '/api/throughput');
  await until(page, '#odometer-state-text', 'Warming up — 60s trailing window');
  assert.equal(await attr(page, '#odometer', 'data-state'), 'warming');
  assert.doesNotMatch(await attr(page, '#odometer', 'class'), /\bempty\b/);
  assert.equal(await textOf(page, value), '1,000tok/min · 60 s average');
  assert.equal(await attr(page, value, 'aria-valuetext'), '1,000 tokens per minute — warming up');
  assert.equal(await attr(page, value, 'aria-valuenow'), '1000');
  assert.equal(await textOf(page, '#ov-kpi-throughput'), '1000 tok/min');
  assert.equal(await textOf(page, '#odometer-models-active'), '· 2 models active');
  assert.equal(await page.$eval('#odometer-needle', (n) => n.style.transform), 'rotate(-67.5deg)');
  assert.equal(await textOf(page, '#tps-mini-num'), '40');
  assert.equal(await attr(page, '#tps-mini-readout', 'aria-valuetext'), '40 tokens per second — warming');
  assert.equal(await attr(page, '#prefill-tps-mini-readout', 'aria-valuetext'), '800 prefill tokens per second, peak 1,200 — warming');
  assert.equal(await textOf(page, '#prefill-tps-mini-peak-readout'), 'peak 1,200');
  assert.ok(await page.locator('#decode-tps-mini-peak-readout').isHidden());
  assert.equal(await attr(page, '#decode-tps-mini-readout', 'aria-valuetext'), '35 decode tokens per second — warming');
  assert.equal(await attr(page, '#rpm-mini-readout', 'aria-valuetext'), '3 requests per minute — warming');
  assert.equal(await attr(page, '#cache-hit-mini-readout', 'aria-valuetext'), '42% cache hit rate — warming');

  tp = throughput({ ...busy, tpm: 1400, active_model_count: 1 });
  await s.step(5000, '/api/throughput');
  await until(page, '#odometer-state-text', 'Normal — 60s trailing window');
  assert.ok(await page.locator('#odometer-models-active').isHidden());
  assert.equal(await attr(page, value, 'aria-valuemax'), '4000');
  // 90 % of the maximum before the reply is near the peak; the reply itself then raises the scale to 5,000.
  tp = throughput({ ...busy, tpm: 3600 });
  await s.step(5000, '/api/throughput');
  await until(page, '#odometer-state-text', 'Near session peak');
  assert.equal(await attr(page, value, 'aria-valuemax'), '5000');
  // A burst of 5,000 tokens a minute: the dial's maximum goes to 10,000, its ticks redrawn.
  tp = throughput({ ...busy, tpm: 5000 });
  await s.step(5000, '/api/throughput');
  await eventually(async () => (await attr(page, value, 'aria-valuemax')) === '10000', { what: 'the 10k scale' });
  assert.deepEqual(await page.$$eval('#odometer-ticks text', (t) => t.map((e) => e.textContent)), ['0', '2k', '4k', '6k', '8k', '10k']);
  await screenshot(page, 'overview-throughput-busy', { locator: page.locator('#throughput-card') });

  // No rise for 15 seconds: stalled, counted every second by the ticker.
  await s.step(5000, '/api/throughput');
  await s.step(5000, '/api/throughput');
  await s.step(5000, '/api/throughput');
  await until(page, '#odometer-state-text', 'Stalled — no output for 15s');
  assert.equal(await attr(page, '#odometer', 'data-state'), 'stalled');
  assert.equal(await attr(page, value, 'aria-valuetext'), '5,000 tokens per minute — stalled, no output for 15s');
  await page.clock.runFor(1000);
  await until(page, '#odometer-state-text', 'Stalled — no output for 16s');
  tp = throughput({ ...busy, tpm: 5000, any_active_stream_is_cold_start: true, any_active_stream_is_prefilling: true });
  await s.step(4000, '/api/throughput');
  await until(page, '#odometer-state-text', 'Cold start — 20s');
  assert.equal(await attr(page, '#odometer', 'data-state'), 'cold-start');
  tp = throughput({ ...busy, tpm: 5000, any_active_stream_is_prefilling: true, prefill_progress: [512, 2048] });
  await s.step(5000, '/api/throughput');
  await until(page, '#odometer-state-text', 'Prefilling — 25% of 2,048 tokens, 25s');
  assert.equal(await attr(page, value, 'aria-valuetext'), '5,000 tokens per minute — prefilling, 25% of 2,048 tokens, 25s');

  // The streams end; the last request was three minutes ago.
  const now = await s.now();
  tp = throughput({ has_ever_recorded: true, last_activity_ms: now + 5000 - 3 * MIN, tpm: 0 });
  await s.step(5000, '/api/throughput');
  await until(page, '#odometer-state-text', 'last request 3 minutes ago');
  assert.equal(await textOf(page, value), 'Idle');
  assert.equal(await attr(page, value, 'aria-valuetext'), 'Idle — last request 3 minutes ago');
  assert.equal(await textOf(page, '#ov-kpi-throughput'), 'Idle');
  await page.clock.runFor(3000);
  assert.equal(await textOf(page, '#odometer-state-text'), 'last request 3 minutes ago', 'the stall ticker has stopped');
  assert.deepEqual(page.zvErrors.filter((e) => !e.startsWith('Failed to load resource')), []);
  await s.close();
});

// ------------------------------------------------------------------------------------------ system resources

test('system resources: free memory bar and figures, thermal pill, warnings, the processor and the Apple-silicon chip', async () => {
  let res = { apple_silicon: false, total_ram_bytes: 64e9, available_ram_bytes: 19.2e9, warning: null, chip: null, thermal_state: 'fair' };
  const s = await scenario(models(), { 'GET /api/system/resources': open(() => [200, res]) });
  const { page } = s;
  await until(page, '#ov-kpi-ram', 'free 19.2 / 64 GB RAM');
  assert.equal(await textOf(page, '#sysres-value'), '19.2 GB / 64 GB total');
  assert.equal(await attr(page, '#sysres-bar-fill', 'class'), 'sysres-fill', 'exactly 30 % is good');
  assert.equal(await textOf(page, '#sysres-thermal'), 'Thermal pressure: elevated');
  assert.equal(await textOf(page, '#sysres-badge'), 'Intel');
  assert.equal(await textOf(page, '#this-mac-row'), '64.0 GB RAM');
  // A machine that names its processor, an AMD one under Linux: a long name ends in an ellipsis on the badge,
  // whose tooltip holds it whole.
  const cpu = 'AMD Ryzen Threadripper PRO 5995WX 64-Cores';
  res = { ...res, cpu_name: cpu };
  await s.step(5000, '/api/system/resources');
  await until(page, '#sysres-badge', cpu);
  assert.equal(await attr(page, '#sysres-badge', 'title'), cpu);
  assert.ok(await page.$eval('#sysres-badge', (b) => b.getBoundingClientRect().right <= b.closest('.card').getBoundingClientRect().right),
    'the badge stays inside its card');
  assert.equal(await textOf(page, '#this-mac-row'), `${cpu} · 64.0 GB RAM`);
  await screenshot(page, 'overview-resources-processor', { locator: page.locator('.sysres-card') });
  res = { ...res, available_ram_bytes: 9.6e9, thermal_state: 'nominal' };
  await s.step(5000, '/api/system/resources');
  await eventually(async () => (await attr(page, '#sysres-bar-fill', 'class')) === 'sysres-fill warn', { what: 'warn at 15 %' });
  assert.ok(await page.locator('#sysres-thermal').isHidden());
  await page.clock.runFor(400);
  assert.equal(await textOf(page, '#sysres-value'), '9.6 GB / 64 GB total', 'the count animation ends on the new figure');
  res = { ...res, available_ram_bytes: 9.0e9 };
  await s.step(5000, '/api/system/resources');
  await eventually(async () => (await attr(page, '#sysres-bar-fill', 'class')) === 'sysres-fill bad', { what: 'bad below 15 %' });
  res = { ...res, available_ram_bytes: null, warning: null };
  await s.step(5000, '/api/system/resources');
  await until(page, '#sysres-value', "Couldn't determine this computer's memory — proceed with caution.");
  assert.equal(await textOf(page, '#ov-kpi-ram'), '—');
  assert.equal(await page.$eval('#sysres-bar-fill', (f) => f.style.width), '0%');
  res = { apple_silicon: true, total_ram_bytes: 36e9, available_ram_bytes: 20e9, warning: null, thermal_state: 'critical',
    chip: { family: 5, tier: 'pro', raw: 'Apple M5 Pro', memory_bandwidth_gb_s_estimate: 300, metal4_nax: true } };
  await s.step(5000, '/api/system/resources');
  await until(page, '#sysres-badge', 'Apple M5 Pro');
  assert.equal(await textOf(page, '#sysres-thermal'), 'Thermal pressure: critical');
  assert.equal(await textOf(page, '#this-mac-row'), 'Apple M5 Pro · 36.0 GB RAM');
  await s.close();
});

// -------------------------------------------------------------------------------------------- context meters

function ctxRow(now, over) {
  return {
    backend: 'llama_cpp', calibration_age_ms: null, claude_alias: 'claude-a', client_label: 'Claude Code (cli)',
    compaction_threshold_pct: null, context_length: 32768, count_basis: 'measured', dispatches_since_load: 5,
    eta_basis: 'calibrated', eta_seconds_high: 90, eta_seconds_low: 30, in_flight_since_ms: null, input_tokens: 1000,
    is_cold_start: false, load_generation: 1, pct_of_ceiling: 3, prefill_progress: null, real_model: 'a',
    requests_in_conversation: 1, updated_at_ms: now - MIN, ...over,
  };
}

test('context meters: rows, notes, cold-start toasts, band and warm-up announcements, Stop and calibration ages', async () => {
  let ctx = { has_data: false };
  let abort = () => [200, { abortedStreams: 0 }];
  const base = models();
  base.mlx = [catalogRow('m1', { display_name: 'MLX One' })];
  base.capabilities['mlx:m1'] = capability({ apple_silicon: true });
  base.capabilities['llama:a'] = capability({ apple_silicon: true });
  base.provision['mlx:m1'] = DONE;
  base.servers = { llama: [], mlx: [{ model_id: 'm1', state: 'running', error: null, pinned: false }] };
  base.running = { llama: [], mlx: [{ model_id: 'm1', name: 'models/m1-weights', claude_alias: 'claude-m1', codex_alias: null, context_length: 32768 }] };
  const s = await scenario(base, {
    'GET /api/context-usage': () => [200, ctx],
    'POST /api/models/claude-a/abort-streams': () => abort(),
  });
  const { page, mock } = s;
  await until(page, '#ov-kpi-sessions', '—');
  await eventually(() => mock.callsTo('/api/mlx/models').length, { what: 'the MLX model list' });
  let now = await s.now() + 5000;
  const live = { client_label: 'Claude Code (cli)', in_flight_since_ms: now - 12000, is_cold_start: true, dispatches_since_load: 0, count_basis: 'estimate', input_tokens: 12345, pct_of_ceiling: 37.7, calibration_age_ms: 3 * MIN };
  ctx = { has_data: true, entries: [
    ctxRow(now, live),
    ctxRow(now, { client_label: 'Codex', claude_alias: 'claude-b', real_model: 'b', requests_in_conversation: 4, pct_of_ceiling: 20 }),
    ctxRow(now, { client_label: 'OpenCode', claude_alias: 'claude-b', real_model: 'b', updated_at_ms: now - 16 * MIN, pct_of_ceiling: 10 }),
    ctxRow(now, { backend: 'mlx', client_label: 'Pi', claude_alias: 'claude-m1', real_model: 'models/m1-weights', updated_at_ms: now - 20 * MIN, calibration_age_ms: 2 * 3600000 }),
  ] };
  await s.step(5000, '/api/context-usage');
  await until(page, '#ov-kpi-sessions', '1 active session');
  assert.equal(await textOf(page, '#ov-sessions-badge'), '1/4');
  assert.equal(await attr(page, '#ov-sessions-badge', 'title'), '1 running now · 4 seen recently');
  const toasts = await shownToasts(page);
  assert.ok(toasts.includes('Cold start — first response from a usually takes about 30s-1m 30s on this machine.'), toasts.join('\n'));
  const rows = page.locator('#ctx-meter-rows .ctx-row');
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.hidden)), [false, false, false, true]);
  assert.deepEqual(await page.$$eval('#ctx-meter-rows .ctx-group', (els) => els.map((e) => e.hidden)), [false, false, true]);
  assert.equal(await textOf(page, '#ctx-meter-more-label'), '+1 more');
  const first = rows.nth(0);
  assert.equal((await first.locator('.ctx-note').textContent()).trim(), 'Cold start — turn 1/3 · 12s elapsed, est. 30s-1m 30s');
  assert.equal(await first.locator('.ctx-tokens').textContent(), '~12,345/~32,768');
  assert.equal(await first.locator('.ctx-pct').textContent(), '38%');
  assert.equal(await rows.nth(1).locator('.ctx-note').textContent(), '4 requests in this conversation so far, all completed');
  assert.equal(await rows.nth(2).locator('.ctx-note').textContent(), 'Last active 16 minutes ago — this reading may be out of date');
  assert.equal(await page.locator('[id="llama-row-a"] [data-role="calibration-age-note"]').textContent(), 'calibrated 3 minutes ago');
  assert.equal(await page.locator('[id="mlx-row-m1"] [data-role="calibration-age-note"]').textContent(), 'calibrated 2 hours ago',
    'an MLX row is found by the weights path its engine knows it under');
  await page.click('#ctx-meter-more');
  assert.equal(await textOf(page, '#ctx-meter-more-label'), 'Show fewer');
  assert.equal(await rows.nth(3).isVisible(), true);
  assert.equal(await attr(page, '#ctx-meter-more', 'aria-expanded'), 'true');

  // Stop: nothing to stop, one, several, then a refusal that gives the button back.
  const stop = () => page.locator('#ctx-meter-rows [data-role="ctx-stop"]');
  const cases = [
    [() => [200, { abortedStreams: 0 }], 'Nothing to stop for a (RIZE Viraro) — it must have just finished.'],
    [() => [200, { abortedStreams: 1 }], 'Stopped the in-flight response for a (RIZE Viraro).'],
    [() => [200, { abortedStreams: 2 }], 'Stopped 2 in-flight responses for claude-a — this alias had more than one active stream.'],
    [() => [500, {}], "Couldn't stop a: stop failed (500)"],
  ];
  for (const [reply, toast] of cases) {
    abort = reply;
    const polled = mock.callsTo('/api/context-usage').length;
    await stop().click();
    await eventually(async () => (await shownToasts(page)).includes(toast), { what: toast });
    await eventually(() => mock.callsTo('/api/context-usage').length > polled, { what: 'the meter polled again' });
    await eventually(async () => (await stop().textContent()) === 'Stop' && (await stop().isEnabled()), { what: 'the Stop button back' });
  }
  assert.equal(mock.callsTo('/api/models/claude-a/abort-streams', 'POST')[0].search, '');

  // The cold conversation warms up; another climbs into the warning band, then into the danger band.
  now = await s.now() + 5000;
  ctx.entries[0] = ctxRow(now, { ...live, in_flight_since_ms: null, is_cold_start: false, dispatches_since_load: 3, pct_of_ceiling: 62 });
  await s.step(5000, '/api/context-usage');
  await until(page, '#ctx-meter-announce', 'Claude Code — a context usage is getting high');
  assert.equal(await rows.nth(0).locator('.ctx-note.warmed').textContent(), 'Warmed up — responses should be quicker now');
  assert.match(await rows.nth(0).locator('.ctx-fill').getAttribute('class'), /\bwarn\b/);
  now = await s.now() + 5000;
  ctx.entries[0] = ctxRow(now, { ...live, in_flight_since_ms: null, is_cold_start: false, pct_of_ceiling: 86 });
  await s.step(5000, '/api/context-usage');
  await until(page, '#ctx-meter-announce', 'Claude Code — a context is nearly full, a compaction may happen soon');
  assert.match(await rows.nth(0).locator('.ctx-fill').getAttribute('class'), /\bdanger\b/);
  await s.close();
});

test('a conversation seen warming up is announced once; the warmed note goes on time', async () => {
  let ctx = { has_data: false };
  const s = await scenario(models(), { 'GET /api/context-usage': () => [200, ctx] });
  const { page } = s;
  let now = await s.now() + 5000;
  ctx = { has_data: true, entries: [ctxRow(now, { is_cold_start: true, dispatches_since_load: 0, eta_basis: 'fallback' })] };
  await s.step(5000, '/api/context-usage');
  await eventually(async () => (await shownToasts(page)).includes('Cold start — no timing data yet for a. This can take a while on a first load. Run Calibrate once to get a real estimate here next time.'), { what: 'the cold toast' });
  assert.equal((await textOf(page, '#ctx-meter-rows .ctx-note')).trim(), 'Cold start — no timing data yet. Run Calibrate for a real estimate next time.');
  now = await s.now() + 5000;
  ctx = { has_data: true, entries: [ctxRow(now, {})] };
  await s.step(5000, '/api/context-usage');
  await until(page, '#ctx-meter-announce', 'Claude Code — a is warmed up, responses should be quicker now');
  assert.equal(await page.locator('#ctx-meter-rows .ctx-note.warmed').count(), 1);
  await page.clock.runFor(9000);
  assert.equal(await page.locator('#ctx-meter-rows .ctx-note.warmed').count(), 1);
  await page.clock.runFor(1000);
  await eventually(async () => (await page.locator('#ctx-meter-rows .ctx-note.warmed').count()) === 0, { what: 'the note gone at 10 s' });
  await s.close();
});

// ---------------------------------------------------------------------------------- lifecycle and nudges

function logEntry(id, ts, over) {
  return { backend: 'llama_cpp', category: 'inference', critical: false, detail: null, duration_ms: 100, id, input_tokens: null,
    output_tokens: null, real_model: 'claude-a', status: 'ok', summary: 'POST /v1/messages', ts_ms: ts, ...over };
}

test('lifecycle events: history fills the list quietly, later entries toast and badge the row, critical ones nudge', async () => {
  const now = T0 - 5 * MIN;
  let entries = [
    logEntry(11, now + 2000, { status: 'error', critical: true, summary: 'Disabled' }),
    logEntry(10, now + 1000, { status: 'info', summary: 'Auto-loading claude-b', real_model: 'claude-b' }),
    ...Array.from({ length: 9 }, (_, i) => logEntry(9 - i, now - i * 1000, i % 3 === 0 ? { status: 'error', backend: '' } : {})),
  ];
  let enable = () => [500, {}];
  const s = await scenario(models(), {
    'GET /api/logs': () => [200, { entries }],
    'GET /api/vision-events': open(() => [200, { event_type: 'reroute', has_data: true, original_model: 'a', requested_alias: 'claude-a', rerouted_to: 'v', updated_at_ms: T0 - 2 * MIN }]),
    'POST /api/models/claude-b/enable': () => enable(),
  });
  const { page, mock } = s;
  // The catalog's names, once the catalog is in.
  await eventually(async () => (await textOf(page, '#events-list')).includes('Beta 9B auto-loaded'), { what: 'the events list' });
  assert.deepEqual(await page.$$eval('#events-list .event-item', (els) => els.map((e) => e.textContent)), [
    'Image sent to a (no vision) → rerouted to v, 2 minutes ago',
    'Alpha 9B disabled automatically (repeated failures), 4 minutes ago — see Help > Feedback to report it',
    'Beta 9B auto-loaded for an incoming request, 4 minutes ago',
  ]);
  assert.equal(await page.locator('#discovery-banner-mount .discovery-banner').count(), 0, 'history raises no nudge');
  // The auto-load's own line ends no request: ten requests in the window.
  assert.equal(await textOf(page, '#reqhealth-text'), 'Request health — 60% success · 6 of 10 in last 5 min');
  assert.match(await page.innerHTML('#reqhealth-text'), /class="bad">60%/);
  assert.equal(await textOf(page, '#modelmix-text'), 'RIZE Viraro 7 · 3 unattributed — model mix, last 5 min');
  assert.equal(await textOf(page, '#ov-kpi-health'), '60% request success (last 5 min)');
  const quiet = (await shownToasts(page)).length;

  const t = T0 + 4000;
  entries = [
    logEntry(15, t, { status: 'error', critical: true, real_model: 'claude-b', summary: 'Disabled' }),
    logEntry(14, t, { status: 'error', critical: true, summary: 'Disabled again' }),
    logEntry(13, t, { status: 'error', critical: true, summary: 'Disabled' }),
    logEntry(12, t, { status: 'warn', summary: 'Evicting Alpha' }),
    ...entries,
  ];
  await s.step(5000, '/api/logs');
  await eventually(async () => (await shownToasts(page)).length > quiet, { what: 'the eviction toast' });
  assert.deepEqual((await shownToasts(page)).slice(quiet), ['Alpha 9B was stopped automatically to free RAM for another model.']);
  const badge = page.locator('[id="llama-row-a"] [data-role="lifecycle-badge"]');
  assert.equal(await badge.textContent(), 'evicted to make room');
  assert.equal(await badge.getAttribute('class'), 'status-pill lifecycle-badge warn');
  const nudges = page.locator('#discovery-banner-mount .discovery-banner');
  assert.deepEqual(await nudges.evaluateAll((els) => els.map((e) => e.id)), ['critical-nudge-15', 'critical-nudge-13'], 'one nudge per model within 30 minutes');
  assert.equal(await page.locator('#critical-nudge-13 span').textContent(), 'Alpha 9B is off — it failed several requests in a row. Your other models still work.');
  assert.equal(await page.getAttribute('#critical-nudge-13', 'role'), 'alert');

  // Report opens the feedback form with what the page knows; the context is not sent.
  // The toasts of a paused clock never fade: the clicks reach the banner's controls directly.
  await page.dispatchEvent('#critical-nudge-13 [data-role="critical-nudge-report-link"]', 'click');
  assert.ok(await page.locator('#feedback-report-bug').evaluate((d) => d.open));
  assert.match(await page.inputValue('#feedback-context-text'), /^Alpha 9B — disabled automatically \(repeated failures\), /);
  assert.ok(await page.locator('#feedback-context-block').isVisible());
  assert.equal(await page.evaluate(() => document.activeElement.id), 'feedback-message');

  await page.dispatchEvent('#critical-nudge-13 [data-role="critical-nudge-dismiss"]', 'click');
  assert.equal(await page.evaluate(() => localStorage.getItem('zorvane-critical-nudge-dismissed:13')), '1');
  const reenable = page.locator('#critical-nudge-15 [data-role="critical-nudge-reenable"]');
  await reenable.dispatchEvent('click');
  await eventually(async () => (await shownToasts(page)).includes("Couldn't re-enable claude-b: enable failed (500)"), { what: 'the refusal' });
  await eventually(async () => (await reenable.textContent()) === 'Re-enable' && (await reenable.isEnabled()), { what: 'the button back' });
  enable = () => [200, { enabled: true }];
  const polled = mock.callsTo('/api/logs').length;
  await reenable.dispatchEvent('click');
  await eventually(async () => (await shownToasts(page)).includes('claude-b is back on.'), { what: 'back on' });
  await eventually(() => mock.callsTo('/api/logs').length > polled, { what: 'the Live Log polled again' });
  assert.equal(await nudges.count(), 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('zorvane-critical-nudge-dismissed:15')), '1');
  await page.clock.runFor(20000);
  await eventually(() => badge.isHidden(), { what: 'the badge gone after 20 s' });

  // A reload: the old critical entries raise nothing.
  await page.reload();
  await eventually(async () => (await page.locator('#events-list .event-item').count()) === 4, { what: 'the list after reload' });
  await s.step(5000, '/api/logs');
  assert.equal(await nudges.count(), 0);
  await s.close();
});

// ---------------------------------------------------------------------------------------------------- Vadud1

test('a refused Vadud1 switch keeps its line on the card over the status polls, until the next choice on the card', async () => {
  const why = "This model needs ~56GB of RAM; this machine has 50GB total. This hardware can't run it safely, regardless of what else is running.";
  const serving = { active_claude_alias: 'claude-a', busy: false, disabled: false, display_name: 'Alpha 9B', engine: 'llama_cpp', last_switch_error: null, owned_by_vadud1: true, running: true, stale: false };
  let status = serving;
  const s = await scenario(models(), {
    'GET /api/vadud1/status': () => [200, status],
    'POST /api/vadud1/switch': () => [409, { type: 'error', error: { type: 'vadud1_hardware_blocked', message: why } }],
  });
  const { page, mock } = s;
  const card = page.locator('#vadud1-card');
  const line = page.locator('#vadud1-error');
  const lineText = () => textOf(page, '#vadud1-error-text');
  const dot = () => attr(page, '#vadud1-status-dot', 'title');
  const poll = () => s.step(5000, '/api/vadud1/status');
  const choose = async (alias) => {
    await page.click('#vadud1-picker-trigger');
    await page.click(`[id="vadud1-opt-${alias}"]`);
  };
  // The first status may come before the set-up states, which the picker lists.
  await eventually(async () => {
    if ((await dot()) === 'Idle — ready' && await page.locator('#vadud1-picker-trigger').isEnabled()) return true;
    await poll();
    return false;
  }, { what: 'the pick idle and offered' });

  const refusal = `Couldn't switch to Beta 9B: ${why}`;
  const refuse = async () => {
    await choose('claude-b');
    await eventually(async () => (await line.isVisible()) && (await lineText()) === refusal, { what: 'the refusal on the card' });
  };
  await refuse();
  for (const n of [1, 2]) {
    await poll();
    assert.ok(await line.isVisible(), `the refusal gone after ${n} status polls`);
    assert.equal(await lineText(), refusal);
    assert.equal(await dot(), 'Idle — ready');
    assert.equal(await textOf(page, '#vadud1-picker-value'), 'Alpha 9B · GGUF');
  }
  await scrollIntoMain(card);
  await screenshot(page, 'vadud1-card-refusal-after-status-polls', { locator: card });

  // Choosing the pick that serves sends nothing, and the refusal goes with it.
  const switches = mock.callsTo('/api/vadud1/switch', 'POST').length;
  await choose('claude-a');
  assert.ok(await line.isHidden(), 'the refusal still shown after the next choice');
  assert.equal(mock.callsTo('/api/vadud1/switch', 'POST').length, switches);
  await poll();
  assert.ok(await line.isHidden());

  // A line of the pick's own, newer, takes the refusal's place, and the refusal does not come back after it.
  await refuse();
  status = { ...serving, disabled: true };
  await poll();
  assert.equal(await lineText(), 'Alpha 9B is disabled — enable it in Local Models, or pick a different one.');
  status = serving;
  await poll();
  assert.ok(await line.isHidden());
  await s.close();
});

// A pick switched from another tab after a refusal here, as the status polled shows it: `refused`, the refused
// switch's error; `status`, the newer pick over the serving one; `shows` and `dot`, the card under it.
const PICKS_FROM_ELSEWHERE = [
  ['the model refused here, switched to once its engine was free', {
    refused: { type: 'vadud1_foreign_model_resident', message: "'Gamma 9B' is already loaded and this engine can only run one model at a time. Stop it from the Local Models panel first." },
    line: "'Gamma 9B' is already loaded and this engine can only run one model at a time. Stop it from the Local Models panel first.",
    status: { active_claude_alias: 'claude-b', display_name: 'Beta 9B' }, shows: 'Beta 9B · GGUF', dot: 'Idle — ready',
  }],
  ['a third model, not loaded yet', {
    refused: { type: 'vadud1_hardware_blocked', message: "This model needs ~56GB of RAM; this machine has 50GB total. This hardware can't run it safely, regardless of what else is running." },
    line: "Couldn't switch to Beta 9B: This model needs ~56GB of RAM; this machine has 50GB total. This hardware can't run it safely, regardless of what else is running.",
    status: { active_claude_alias: 'claude-c', display_name: 'Gamma 9B', running: false }, shows: 'Select a model to load…', dot: 'Not loaded — pick a model to load it',
  }],
];

test('a refusal kept on the Vadud1 card goes once the status shows a pick switched from another tab, and does not come back', async () => {
  const serving = { active_claude_alias: 'claude-a', busy: false, disabled: false, display_name: 'Alpha 9B', engine: 'llama_cpp', last_switch_error: null, owned_by_vadud1: true, running: true, stale: false };
  const base = models();
  base.llama.push(catalogRow('c', { display_name: 'Gamma 9B' }));
  base.capabilities['llama:c'] = capability();
  base.provision['llama:c'] = DONE;
  let status = serving;
  let refused = null;
  const s = await scenario(base, {
    'GET /api/vadud1/status': () => [200, status],
    'POST /api/vadud1/switch': () => [409, { type: 'error', error: refused }],
  });
  const { page } = s;
  const card = page.locator('#vadud1-card');
  const line = page.locator('#vadud1-error');
  const dot = () => attr(page, '#vadud1-status-dot', 'title');
  const poll = () => s.step(5000, '/api/vadud1/status');
  await eventually(async () => {
    if ((await dot()) === 'Idle — ready' && await page.locator('#vadud1-picker-trigger').isEnabled()) return true;
    await poll();
    return false;
  }, { what: 'the pick idle and offered' });

  for (const [what, pick] of PICKS_FROM_ELSEWHERE) {
    refused = pick.refused;
    await page.click('#vadud1-picker-trigger');
    await page.click('[id="vadud1-opt-claude-b"]');
    await eventually(async () => (await line.isVisible()) && (await textOf(page, '#vadud1-error-text')) === pick.line, { what: `the refusal before ${what}` });
    await poll();
    assert.ok(await line.isVisible(), `the refusal before ${what} gone under the pick it was refused under`);

    status = { ...serving, ...pick.status };
    await poll();
    assert.ok(await line.isHidden(), `the refusal shown under ${what}`);
    assert.equal(await textOf(page, '#vadud1-picker-value'), pick.shows);
    assert.equal(await dot(), pick.dot);
    assert.doesNotMatch(await attr(page, '#vadud1-settings-summary-text', 'class'), /\berror\b/, `the Settings summary under ${what}`);
    await scrollIntoMain(card);
    await screenshot(page, `vadud1-card-after-a-refusal-under-${pick.status.active_claude_alias}`, { locator: card });

    // Another tab switches back to the pick the refusal came under.
    status = serving;
    await poll();
    assert.ok(await line.isHidden(), `the refusal back after ${what} and back`);
    assert.equal(await dot(), 'Idle — ready');
  }
  await s.close();
});

// ------------------------------------------------------------------------------------------------ polling

test('with 20 catalog rows the page asks each route at most once per poll period, never twice at a time, and rests while hidden', async () => {
  const llama = Array.from({ length: 20 }, (_, i) => catalogRow(`m${i}`));
  const capabilities = Object.fromEntries(llama.map((m) => [`llama:${m.id}`, capability()]));
  const held = new Map();
  const hold = (path, reply) => (call) => (held.has(path) ? new Promise((resolve) => held.get(path).push(() => resolve(reply(call)))) : reply(call));
  const s = await scenario({ llama, capabilities, provision: { 'llama:m0': DONE, 'llama:m1': DONE } }, {
    'GET /api/logs': hold('/api/logs', () => [200, { entries: [] }]),
    'GET /api/throughput': hold('/api/throughput', () => [200, throughput()]),
  });
  const { page, mock } = s;
  const counts = () => {
    const byRoute = new Map();
    for (const c of mock.calls) {
      const key = `${c.method} ${c.path}${c.path.endsWith('/provision/status') ? `?${c.query.model_id}` : ''}`;
      byRoute.set(key, (byRoute.get(key) || 0) + 1);
    }
    return byRoute;
  };
  // Every reply but the held ones taken in: the page's next polls wait on its clock.
  const settle = () => repliesTakenIn(page, () => [...held.values()].reduce((n, waiting) => n + waiting.length, 0));
  await eventually(() => mock.callsTo('/api/llama/server/status/all').length, { what: 'the server poll' });
  await settle();
  const steps = 12;
  const roundsDone = (n) => eventually(() => counts().get('GET /api/llama/provision/status?m19') === n, { what: `set-up round ${n}` });
  await roundsDone(1);
  for (let i = 0; i < steps; i++) {
    await page.clock.runFor(5000);
    await roundsDone(i + 2);
    await settle();
  }
  const perFive = steps + 1;
  const limits = { 'GET /api/update/status': 1 + 2, 'GET /api/disk-usage': 1 + 2, 'GET /api/orphan-alerts': 1,
    'POST /api/gateway/key/reveal': 1, 'GET /api/settings': 1, 'GET /api/settings/defaults': 1, 'GET /api/update/install/status': 1,
    'GET /api/adapter-manifest/status': 1, 'GET /api/llama/catalog': 1, 'GET /api/mlx/catalog': 1, 'GET /api/llama/capability': 20 };
  for (const [route, n] of counts()) {
    const limit = limits[route] ?? (route === 'GET /api/vadud1/status' ? perFive + 1 : perFive);
    assert.ok(n <= limit, `${route}: ${n} requests in ${steps * 5} s, at most ${limit}`);
  }
  assert.equal(counts().get('GET /api/llama/provision/status?m19'), perFive);
  assert.deepEqual(mock.calls.filter((c) => c.concurrent > 1).map((c) => `${c.path}${c.search}`), []);

  // A reply that takes longer than the period holds that poll back, and only that one.
  held.set('/api/logs', []);
  held.set('/api/throughput', []);
  const before = counts();
  for (let i = 0; i < 3; i++) {
    await page.clock.runFor(5000);
    await eventually(() => counts().get('GET /api/system/resources') > before.get('GET /api/system/resources') + i, { what: 'the other polls' });
    await settle();
  }
  assert.equal(counts().get('GET /api/logs'), before.get('GET /api/logs') + 1);
  assert.equal(counts().get('GET /api/throughput'), before.get('GET /api/throughput') + 1);
  for (const release of [...held.get('/api/logs'), ...held.get('/api/throughput')]) release();
  held.clear();
  await settle();
  await page.clock.runFor(5000);
  await settle();
  assert.equal(counts().get('GET /api/logs'), before.get('GET /api/logs') + 2);
  assert.deepEqual(mock.calls.filter((c) => c.concurrent > 1).map((c) => c.path), []);

  // Hidden, the page asks nothing; shown again, the polls that came due run at once.
  await page.evaluate(() => window.__zvSetHidden(true));
  const hiddenAt = mock.calls.length;
  await page.clock.runFor(60000);
  await settle();
  assert.equal(mock.calls.length, hiddenAt);
  await page.evaluate(() => window.__zvSetHidden(false));
  await eventually(() => mock.callsTo('/api/logs').length > before.get('GET /api/logs') + 2, { what: 'the polls back' });
  await s.close();
});
