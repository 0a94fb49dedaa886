import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import {
  buildDiagnosticsPreview, categoryFilterOptions, categoryLabel, emptyLogNote, filterLogEntries, footerLogRowHtml,
  logAnnouncement, logRowHtml, matchesSeverityFilter,
} from '../../../web/js/live_log_text.mjs';
import { buildSettingsPatch, rangeMessage, settingsViewHtml, unexposedSettings } from '../../../web/js/settings_fields.mjs';
import { bannerNotes, updateBannerHtml } from '../../../web/js/update_text.mjs';
import { formatDiskBytes } from '../../../web/js/format.mjs';

const WEB_JS = path.join(import.meta.dirname, '../../../web/js');
const text = (html) => html.replace(/<[^>]+>/g, '').replace(/\s+/g, ' ').trim();
const words = (html) => html.replace(/<[^>]+>/g, ' ').replace(/\s+/g, ' ').trim();

test('the page modules share one script: no two declare the same top-level name', () => {
  const seen = new Map();
  for (const file of readdirSync(WEB_JS)) {
    const source = readFileSync(path.join(WEB_JS, file), 'utf8');
    for (const m of source.matchAll(/^(?:export )?(?:async )?(?:function\*? |const |let |class )([A-Za-z_$][\w$]*)/gm)) {
      assert.ok(!seen.has(m[1]), `${m[1]} is declared in ${seen.get(m[1])} and ${file}`);
      seen.set(m[1], file);
    }
  }
});

test('Live Log labels, filters and the announcement of new problems', () => {
  assert.deepEqual([categoryLabel('vadud1'), categoryLabel('brand_new'), categoryLabel('')], ['Route 1', 'brand_new', 'unknown']);
  const options = categoryFilterOptions().map((o) => o.label);
  assert.deepEqual(options, [...options].sort((a, b) => a.localeCompare(b)));
  assert.equal(options.length, 32);
  assert.deepEqual(['ok', 'info', 'warn', 'error', 'aborted', 'disconnected'].map((s) => matchesSeverityFilter(s, 'problems')),
    [false, false, true, true, true, true]);
  assert.equal(matchesSeverityFilter('error', 'warn'), false);
  const entries = [
    { id: 5, status: 'error', summary: 'five', category: 'auth' }, { id: 4, status: 'info', summary: 'four', category: 'auth' },
    { id: 3, status: 'warn', summary: 'three', category: 'inference' }, { id: 2, status: 'error', summary: 'two', category: 'inference' },
  ];
  assert.deepEqual(filterLogEntries(entries, 'auth', 'problems').map((e) => e.id), [5]);
  assert.deepEqual(logAnnouncement(entries, -1), { text: null, lastId: 5 });
  assert.deepEqual(logAnnouncement(entries, 3), { text: 'error: five', lastId: 5 });
  assert.deepEqual(logAnnouncement(entries, 1), { text: '3 new log entries need attention. Most recent — error: five', lastId: 5 });
  assert.deepEqual(logAnnouncement([], -1), { text: null, lastId: 0 });
  assert.equal(emptyLogNote('auth', 'warn'), 'No warning Auth entries yet.');
  assert.equal(emptyLogNote('', 'problems'), 'No problem entries yet.');
  assert.match(emptyLogNote('', ''), /^Nothing logged yet/);
});

test('Live Log rows: tags, pills, duration and expandable details, all escaped', () => {
  const e = { id: 7, ts_ms: new Date(2026, 0, 2, 15, 4, 5).getTime(), category: 'inference', status: 'ok', backend: 'mlx', real_model: 'm<x>', summary: 'done & dusted', duration_ms: 42, detail: null };
  assert.equal(text(logRowHtml(e, false)), '15:04:05INFERENCEok[mlx · m&lt;x&gt;] done &amp; dusted42ms');
  assert.match(logRowHtml(e, false), /class="status-pill on"/);
  const detailed = logRowHtml({ ...e, status: 'warn', backend: '', detail: '<script>x</script>', duration_ms: null }, true);
  assert.match(detailed, /^<details class="log-row log-row-expand" data-log-id="7" open>/);
  assert.match(detailed, /&lt;script&gt;x&lt;\/script&gt;<\/pre>/);
  assert.doesNotMatch(detailed, /log-tag/);
  assert.equal(text(footerLogRowHtml({ ...e, real_model: '' })), '15:04:05Inferenceok[mlx] done &amp; dusted');
  assert.match(footerLogRowHtml({ ...e, summary: 'a "quoted"\nline' }), /^<div class="footer-log-row" title="\[mlx · m&lt;x&gt;\] a &quot;quoted&quot;\nline">/);
  assert.deepEqual(buildDiagnosticsPreview(Array.from({ length: 25 }, (_, i) => ({ ...e, id: i }))).slice(0, 1),
    [{ category: 'inference', status: 'ok', duration_ms: 42 }]);
  assert.equal(JSON.stringify(buildDiagnosticsPreview([e])[0]), '{"category":"inference","status":"ok","duration_ms":42}');
  assert.equal(buildDiagnosticsPreview(Array(25).fill(e)).length, 20);
});

test('Settings: the form holds every field once, the patch leaves the untouched concurrency out', () => {
  const html = settingsViewHtml();
  const ids = [...html.matchAll(/<input type="(?:number|checkbox)" id="set-([a-z0-9_]+)"/g)].map((m) => m[1]);
  assert.equal(ids.length, 21);
  assert.equal(new Set(ids).size, ids.length);
  assert.match(html, /id="set-idle_unload_secs" min="0" max="86400" step="1"/);
  assert.match(html, /id="set-mlx_sustained_token_limit" min="1000" max="100000000" step="1000"/);
  assert.equal(rangeMessage('1', '86400'), ' Must be between 1 and 86,400.');
  const settings = Object.fromEntries([...ids.map((k) => [k, 1]), ['autoload_enabled', true], ['autoload_wait_secs', 5],
    ['local_backend_probation_cooldown_secs', 1], ['local_backend_probation_max_attempts', 1], ['local_prime_on_model_load', true], ['warning', 'w']]);
  assert.deepEqual(unexposedSettings(settings, new Set(ids)), [{ name: 'local_prime_on_model_load', value: 'true' }, { name: 'warning', value: 'w' }]);
  const field = (f, over) => ({ field: f, isBool: false, disabled: false, checked: false, value: '5', userEdited: false, ...over });
  assert.deepEqual(buildSettingsPatch([
    field('a', {}), field('b', { value: '' }), field('c', { disabled: true }), field('d', { isBool: true, checked: true }),
    field('mlx_max_concurrent_per_model', {}),
  ]), { patch: { a: 5, b: 0, d: true } });
  assert.deepEqual(buildSettingsPatch([field('mlx_max_concurrent_per_model', { userEdited: true })]), { patch: { mlx_max_concurrent_per_model: 5 } });
  assert.deepEqual(buildSettingsPatch([field('a', { value: '1e999' })]), { invalid: 'a' });
});

test('the update banner: notes, install states and the offered version', () => {
  assert.equal(bannerNotes('x'.repeat(120)), 'x'.repeat(120));
  assert.equal(bannerNotes('x'.repeat(121)), `${'x'.repeat(117)}…`);
  assert.deepEqual(['See the CHANGELOG', 'full commit history', 'see the commit', 'See the commits', ''].map(bannerNotes), [null, null, null, null, null]);
  const result = { available: true, latest_version: '1.2.0', notes: 'Faster <loads>' };
  assert.equal(updateBannerHtml({ ...result, available: false }, null), '');
  const cases = [
    [null, 'update available Zorvane v1.2.0 is available. Faster &lt;loads&gt; Update now'],
    [{ status: 'error' }, 'update available Zorvane v1.2.0 is available. Faster &lt;loads&gt; Update now'],
    [{ status: 'downloading', downloaded_bytes: 50, total_bytes: 200 }, 'update available Downloading Zorvane v1.2.0… 25% Faster &lt;loads&gt; downloading'],
    [{ status: 'downloading', downloaded_bytes: 50, total_bytes: null }, 'update available Downloading Zorvane v1.2.0… Faster &lt;loads&gt; downloading'],
    [{ status: 'installing' }, 'update available Installing Zorvane v1.2.0… Faster &lt;loads&gt; installing'],
    [{ status: 'ready_to_restart' }, 'update available Zorvane v1.2.0 is ready — restart to finish updating. Faster &lt;loads&gt; Restart to update'],
  ];
  for (const [install, want] of cases) assert.equal(words(updateBannerHtml(result, install)), want, JSON.stringify(install));
  assert.match(words(updateBannerHtml({ available: true }, null)), /Zorvane a new version is available\./);
});

test('disk sizes in decimal units', () => {
  const cases = [[0, '0 KB'], [null, '0 KB'], [999, '1 KB'], [999999, '1000 KB'], [1e6, '1.0 MB'], [1.5e9, '1.50 GB']];
  for (const [bytes, want] of cases) assert.equal(formatDiskBytes(bytes), want);
});
