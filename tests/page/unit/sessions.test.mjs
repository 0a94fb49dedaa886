import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  bandAnnouncement, clientShortName, coldStartKey, coldStartLineHtml, ctxBandTier, ctxMeterRowsHtml, ctxRowLifecycle,
  lifecycleEventItem, lifecycleMatches, lifecycleToastText, matchLifecycle, requestHealthAndModelMix, sessionsSummary,
  sortCtxRows, stopResultHtml, visionEventItem,
} from '../../../web/js/sessions_text.mjs';

const NOW = 1_800_000_000_000;
const MIN = 60000;
const row = (over) => ({
  backend: 'llama_cpp', calibration_age_ms: null, claude_alias: 'claude-a', client_label: 'Claude Code (cli)',
  compaction_threshold_pct: null, context_length: 32768, count_basis: 'measured', dispatches_since_load: 5,
  eta_basis: 'calibrated', eta_seconds_high: 90, eta_seconds_low: 30, in_flight_since_ms: null, input_tokens: 1000,
  is_cold_start: false, load_generation: 2, pct_of_ceiling: 3, prefill_progress: null, real_model: 'a',
  requests_in_conversation: 1, updated_at_ms: NOW - MIN, ...over,
});
const text = (html) => html.replace(/<[^>]+>/g, '').replace(/\s+/g, ' ').trim();

test('a row is live, idle or stale; sorted live first, then by engine and model, then newest', () => {
  assert.equal(ctxRowLifecycle(row({ in_flight_since_ms: NOW - 30 * MIN }), NOW), 'live');
  assert.equal(ctxRowLifecycle(row({ updated_at_ms: NOW - 14 * MIN }), NOW), 'idle');
  assert.equal(ctxRowLifecycle(row({ updated_at_ms: NOW - 15 * MIN }), NOW), 'idle');
  assert.equal(ctxRowLifecycle(row({ updated_at_ms: NOW - 16 * MIN }), NOW), 'stale');
  const rows = [
    row({ real_model: 'b', updated_at_ms: NOW - MIN, client_label: 'x' }),
    row({ real_model: 'a', updated_at_ms: NOW - 2 * MIN, client_label: 'y' }),
    row({ real_model: 'z', updated_at_ms: NOW - 20 * MIN, client_label: 'stale' }),
    row({ real_model: 'a', updated_at_ms: NOW - MIN, client_label: 'z' }),
    row({ real_model: 'z', in_flight_since_ms: NOW, client_label: 'live' }),
  ];
  assert.deepEqual(sortCtxRows(rows, NOW).map((r) => r.client_label), ['live', 'z', 'y', 'x', 'stale']);
  assert.equal(clientShortName('Claude Code (cli) (2)'), 'Claude Code');
  assert.equal(clientShortName('Codex'), 'Codex');
  assert.equal(coldStartKey(row({ load_generation: undefined })), 'llama_cpp a Claude Code (cli) ?');
});

test('band tiers follow the warning line and the compaction threshold', () => {
  const cases = [[59.9, null, 0], [60, null, 1], [84.9, null, 1], [85, null, 2], [70, 70, 2], [69, 70, 1], [150, null, 2]];
  for (const [pct, threshold, tier] of cases) assert.equal(ctxBandTier(row({ pct_of_ceiling: pct, compaction_threshold_pct: threshold })), tier, `${pct}/${threshold}`);
  assert.equal(bandAnnouncement(row({}), 2), 'Claude Code — a context is nearly full, a compaction may happen soon');
  assert.equal(bandAnnouncement(row({}), 1), 'Claude Code — a context usage is getting high');
});

test('cold-start notes', () => {
  const cases = [
    [{ dispatches_since_load: 0 }, 'Cold start — turn 1/3 · usually 30s-1m 30s'],
    [{ dispatches_since_load: 1, in_flight_since_ms: NOW - 12500 }, 'Cold start — turn 2/3 · 12s elapsed, est. 30s-1m 30s'],
    [{ dispatches_since_load: 0, prefill_progress: { tokens_done: 1500, tokens_total: 6000 }, in_flight_since_ms: NOW }, 'Cold start — turn 1/3 · processing prompt: 1,500/6,000 tokens (25%)'],
    [{ eta_basis: 'fallback', dispatches_since_load: 2, in_flight_since_ms: NOW - 3000 }, 'Cold start — turn 3/3 · 3s elapsed. No timing data yet for this model.'],
    [{ eta_basis: 'fallback' }, 'Cold start — no timing data yet. Run Calibrate for a real estimate next time.'],
  ];
  for (const [over, want] of cases) assert.equal(text(coldStartLineHtml(row({ is_cold_start: true, ...over }), NOW)), want);
  assert.match(coldStartLineHtml(row({ is_cold_start: true, in_flight_since_ms: NOW }), NOW), /#i-loader-circle/);
  assert.match(coldStartLineHtml(row({ is_cold_start: true }), NOW), /#i-hourglass/);
});

test('rows: three shown, groups hidden with their rows, notes, estimates and Stop', () => {
  const entries = [
    row({ real_model: 'a', client_label: 'One', in_flight_since_ms: NOW, count_basis: 'estimate', input_tokens: 12345 }),
    row({ real_model: 'a', client_label: 'Two', requests_in_conversation: 4 }),
    row({ real_model: 'b', client_label: 'Three', updated_at_ms: NOW - 16 * MIN }),
    row({ real_model: 'c', client_label: 'Four', updated_at_ms: NOW - 20 * MIN }),
  ];
  const html = ctxMeterRowsHtml(entries, { now: NOW, expanded: false, stoppingAliases: new Set(), warmedKeys: new Set([coldStartKey(entries[1])]) });
  const groups = html.split('<div class="ctx-group"').slice(1);
  assert.deepEqual(groups.map((g) => g.startsWith(' hidden')), [false, false, true]);
  assert.match(groups[0], /RIZE Viraro · a/);
  assert.match(groups[0], /~12,345\/~32,768/);
  assert.match(groups[0], /aria-label="12,345 of 32,768 tokens, estimated — the engine reported no token count for this turn"/);
  assert.match(groups[0], /data-role="ctx-stop" data-alias="claude-a"/);
  assert.match(groups[0], /Warmed up — responses should be quicker now/);
  assert.match(groups[0], /4 requests in this conversation so far, all completed/);
  assert.match(groups[1], /Last active 16 minutes ago — this reading may be out of date/);
  assert.doesNotMatch(groups[1], /ctx-stop/);
  const expanded = ctxMeterRowsHtml(entries, { now: NOW, expanded: true, stoppingAliases: new Set(['claude-a']), warmedKeys: new Set() });
  assert.doesNotMatch(expanded, / hidden/);
  assert.match(expanded, /disabled>.*Stopping…/);
  const hostile = ctxMeterRowsHtml([row({ client_label: '<img src=x onerror=1>', real_model: '"><b>' })], { now: NOW, expanded: false, stoppingAliases: new Set(), warmedKeys: new Set() });
  assert.doesNotMatch(hostile, /<img|"><b>/);
  assert.deepEqual(sessionsSummary(entries, NOW), { badge: '1/4', badgeTitle: '1 running now · 4 seen recently', kpi: '1 active session' });
  assert.deepEqual(sessionsSummary([entries[1]], NOW), { badge: '0/1', badgeTitle: '0 running now · 1 seen recently', kpi: '1 recent session' });
  assert.deepEqual(sessionsSummary([entries[0]], NOW), { badge: '1', badgeTitle: '1 session seen recently', kpi: '1 active session' });
  assert.deepEqual(sessionsSummary([], NOW), { badge: '0', badgeTitle: '0 sessions seen recently', kpi: '—' });
});

test('request health and model mix over the newest 20 inference entries of the last 10 minutes', () => {
  const entry = (i, over) => ({ id: i, category: 'inference', status: 'ok', backend: 'llama_cpp', ts_ms: NOW - i * 1000, ...over });
  const entries = [
    ...Array.from({ length: 25 }, (_, i) => entry(i + 1, i % 5 === 0 ? { status: 'error' } : i === 1 ? { backend: '' } : i === 2 ? { backend: 'mlx' } : {})),
    entry(99, { category: 'state' }),
    entry(700, {}),
  ];
  const got = requestHealthAndModelMix(entries, NOW);
  assert.equal(text(got.health), 'Request health — 80% success · 16 of 20 in last 20s');
  assert.match(got.health, /class="warn">80%/);
  assert.equal(text(got.mix), 'RIZE Viraro 18 · mlx 1 · 1 unattributed — model mix, last 20s');
  assert.equal(got.kpi, '80% request success (last 20s)');
  assert.equal(requestHealthAndModelMix([entry(700, {})], NOW), null);
  assert.equal(text(requestHealthAndModelMix([entry(120, { backend: '' })], NOW).mix), '1 unattributed — model mix, last 2 min');
  assert.match(requestHealthAndModelMix([entry(1, {})], NOW).health, /class="good">100%/);
});

test('request health counts only the lines that end a request; notes written beside one count nowhere', () => {
  const line = (status, summary, over = {}) => ({ id: 1, category: 'inference', status, summary, backend: 'llama_cpp', ts_ms: NOW - 1000, ...over });
  const ends = [
    line('ok', 'claude-a → a · 12 in / 3 out tokens (RIZE Viraro) · client=Claude Code fp=00ab'),
    line('ok', 'claude-m → models/m · 10 in / 2 out tokens (cached_tokens=5/10, 50.0%) (mlx) · client=Codex fp=00ab', { backend: 'mlx' }),
    line('warn', 'claude-a → a · response cut at the output-token limit — 12 in / 8 out tokens (RIZE Viraro) · client=Claude Code fp=00ab'),
    line('error', 'RIZE Viraro returned HTTP 500'),
    line('aborted', 'claude-a → a · stream aborted via kill switch before RIZE Viraro returned a response (0 in / 0 out tokens)'),
    line('disconnected', 'client disconnected before RIZE Viraro could finish responding (non-streaming)'),
    line('warn', "Auto-load is off, so Zorvane will not start a model on your behalf — open the Local Models panel and load 'claude-a' yourself, then retry."),
    line('warn', 'Blocked request to disabled model claude-a (manually disabled)', { backend: '' }),
    line('error', "'claude-a' didn't finish loading within 120s — check the Local Models panel for its real status and try again once it's ready."),
    line('error', "'M' did not finish reloading within 120s for this image — Zorvane stopped it to clear the half-started state; try again once it's loaded", { backend: 'mlx' }),
  ];
  const notes = [
    line('info', "Auto-loading 'claude-a' (A 9B) for an incoming request — no one clicked Load"),
    line('info', 'claude-a: a client asked for high reasoning; this model\'s setting capped it at low.'),
    line('warn', "Evicting 'B 9B' from RIZE Viraro to admit 'A 9B' — together they'd exceed this machine's real planning budget"),
    line('warn', "Memory risk: this request's estimated context (~9000 tokens) could push M's real memory use to ~30GB", { backend: 'mlx' }),
    line('warn', "Left out what a local model can't take: a document block.", { backend: '' }),
    line('warn', 'A 9B is rated slow — a long agentic task may not finish on it.'),
    line('warn', "'claude-a' didn't finish loading within 120s — stopping the half-started attempt so it doesn't stay wedged"),
    line('ok', 'claude-m → models/m · cached_tokens=5 (50.0%) · real_prompt_tokens=10 vs zorvane_estimate=11 (10.00% diff) (mlx, from server log)', { backend: 'mlx' }),
    line('error', 'Auto-disabled claude-a after 3 consecutive RIZE Viraro dispatch failures', { category: 'state' }),
  ];
  for (const e of ends) assert.match(text(requestHealthAndModelMix([e], NOW).health), /· [01] of 1 in last 1s$/, e.summary);
  for (const e of notes) assert.equal(requestHealthAndModelMix([e], NOW), null, e.summary);

  // One request auto-loaded and served, with an eviction for its load: one success, on the engine that served it.
  const served = [ends[0], notes[0], notes[2], { ...notes[2], backend: 'mlx' }];
  const got = requestHealthAndModelMix(served, NOW);
  assert.equal(text(got.health), 'Request health — 100% success · 1 of 1 in last 1s');
  assert.equal(text(got.mix), 'RIZE Viraro 1 — model mix, last 1s');
  assert.equal(got.kpi, '100% request success (last 1s)');
  // The notes take no place among the newest 20.
  const busy = [...Array.from({ length: 25 }, (_, i) => notes[i % 8]), ...Array.from({ length: 20 }, () => ends[3])];
  assert.equal(text(requestHealthAndModelMix(busy, NOW).health), 'Request health — 0% success · 0 of 20 in last 1s');
});

test('lifecycle patterns, toasts and event items', () => {
  const e = (over) => ({ id: 1, ts_ms: NOW - 3 * MIN, critical: false, detail: null, real_model: 'claude-a', ...over });
  const kinds = [
    [{ category: 'inference', status: 'warn', summary: 'Evicting x' }, 'evicted'],
    [{ category: 'llama_health_supervisor', status: 'warn', summary: 'Freeing the y' }, 'idle_unload'],
    [{ category: 'inference', status: 'info', summary: 'Auto-loading z' }, 'auto_load'],
    [{ category: 'inference', status: 'warn', summary: 'Memory risk: big' }, 'memory_risk'],
    [{ category: 'mlx_calibration', status: 'ok', summary: 'Calibration for m' }, 'calibrated'],
    [{ category: 'inference', status: 'error', summary: 'x', critical: true }, 'critical'],
    [{ category: 'inference', status: 'info', summary: 'Evicting x' }, null],
  ];
  for (const [over, kind] of kinds) assert.equal(matchLifecycle(e(over))?.kind ?? null, kind, JSON.stringify(over));
  const ordered = lifecycleMatches([e({ id: 1, ts_ms: 1, category: 'inference', status: 'info', summary: 'Auto-loading' }),
    e({ id: 2, ts_ms: 3, critical: true }), e({ id: 3, ts_ms: 2, summary: 'nothing' })]);
  assert.deepEqual(ordered.map((m) => m.entry.id), [2, 1]);
  assert.equal(lifecycleToastText('memory_risk', 'A', { detail: 'Use a smaller context.' }), "A's memory use is approaching this computer's real ceiling. Use a smaller context.");
  assert.equal(lifecycleToastText('memory_risk', 'A', {}), "A's memory use is approaching this computer's real ceiling for a large session — see the Live Log for details.");
  const item = lifecycleEventItem({ entry: e({ category: 'memory_pressure', critical: true }), pattern: matchLifecycle(e({ critical: true })) }, '<b>', NOW);
  assert.equal(item.html, 'Real memory pressure rose to CRITICAL, 3 minutes ago — see Help &gt; Feedback to report it');
  const disabled = lifecycleEventItem({ entry: e({ critical: true }), pattern: matchLifecycle(e({ critical: true })) }, '<b>', NOW);
  assert.equal(disabled.html, '<b>&lt;b&gt;</b> disabled automatically (repeated failures), 3 minutes ago — see Help &gt; Feedback to report it');
  const auto = lifecycleEventItem({ entry: e({}), pattern: matchLifecycle(e({ category: 'inference', status: 'info', summary: 'Auto-loading' })) }, 'A', NOW);
  assert.deepEqual([auto.cls, auto.html], ['', '<b>A</b> auto-loaded for an incoming request, 3 minutes ago']);
});

test('vision items and Stop results', () => {
  const ev = (over) => ({ has_data: true, original_model: 'm<1>', requested_alias: 'claude-m', updated_at_ms: NOW - 2 * MIN, ...over });
  assert.equal(visionEventItem({ has_data: false }, NOW), null);
  assert.equal(visionEventItem(ev({ event_type: 'reroute', rerouted_to: 'v' }), NOW).html, 'Image sent to <b>m&lt;1&gt;</b> (no vision) → rerouted to <b>v</b>, 2 minutes ago');
  assert.equal(visionEventItem(ev({ event_type: 'served_unverified' }), NOW).cls, 'warn');
  assert.deepEqual([visionEventItem(ev({ event_type: 'drop' }), NOW).cls, text(visionEventItem(ev({ event_type: 'drop' }), NOW).html)],
    ['error', 'Image sent to m<1> (no vision) — no vision-capable model reachable, image dropped, 2 minutes ago'].map((s, i) => (i ? s.replace('<1>', '&lt;1&gt;') : s)));
  assert.equal(stopResultHtml(0, 'claude-a', 'a', 'RIZE Viraro'), 'Nothing to stop for <b>a (RIZE Viraro)</b> — it must have just finished.');
  assert.equal(stopResultHtml(1, 'claude-a', 'a', ''), 'Stopped the in-flight response for <b>a</b>.');
  assert.equal(stopResultHtml(3, 'claude-a', 'a', 'mlx'), 'Stopped 3 in-flight responses for <b>claude-a</b> — this alias had more than one active stream.');
});
