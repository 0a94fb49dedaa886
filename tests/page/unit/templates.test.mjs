import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  claudeDesktopFullConfig, claudeDesktopModelList, codexConfig, detectDesktopOs, maskedKeyOf, modelNames, openCodeEntry,
  piConfig,
} from '../../../web/js/gateway_templates.mjs';
import {
  UNCHANGED_FAILURE_SETTLE_MS, calibrationHeadline, calibrationIdleSummary, calibrationRunningText, decodeSampleAtOrAbove,
  loadBeforeCalibrateOutcome, withClientsWaitNote,
} from '../../../web/js/calibration_text.mjs';
import { tuningFieldEquals, tuningOptionHintFor, effortToastText } from '../../../web/js/tuning_fields.mjs';

test('masked key and model names', () => {
  assert.equal(maskedKeyOf(null, false), 'Loading…');
  assert.equal(maskedKeyOf('zorvane-abcd1234', false), '••••••••••1234');
  assert.equal(maskedKeyOf('zorvane-abcd1234', true), 'zorvane-abcd1234');
  assert.deepEqual(modelNames(true, null), { claudeAlias: 'claude-vadud1', nativeId: 'vadud1', hermesModel: 'vadud1', imageInput: true });
  assert.equal(modelNames(false, null), null);
  const pick = { alias: 'claude-a', label: 'a-native', codexAlias: null, vision: 'no' };
  assert.deepEqual(modelNames(false, pick), { claudeAlias: 'claude-a', nativeId: 'a-native', hermesModel: 'a-native', imageInput: false });
});

test('client configurations', () => {
  assert.equal(codexConfig('http://h', 'K', 'm').split('\n')[9], '"x-api-key" = "K"');
  assert.match(openCodeEntry('http://h', 'K', 'm', true), /"models": \{ "m": \{ "name": "m", "attachment": true/);
  assert.deepEqual(JSON.parse(piConfig('http://h', 'K', 'm', false)), { providers: { zorvane: { baseUrl: 'http://h/v1', api: 'openai-completions', apiKey: 'K', models: [{ id: 'm' }] } } });
  const list = claudeDesktopModelList(true, [{ alias: 'claude-a', label: 'A', engineLabel: 'RIZE Viraro', contextLength: 1000000 },
    { alias: 'claude-b', label: 'B', engineLabel: 'MLX', contextLength: 999999 }]);
  assert.deepEqual(list.map((e) => [e.name, e.supports1m]), [['claude-vadud1', false], ['claude-a', true], ['claude-b', false]]);
  const full = claudeDesktopFullConfig('http://h', 'K', list);
  assert.deepEqual(Object.keys(JSON.parse(full)), ['$schemaVersion', 'inference', 'models']);
  assert.match(full, /^\{\n  "\$schemaVersion": 2,/);
  assert.equal(detectDesktopOs('MacIntel', ''), 'mac');
  assert.equal(detectDesktopOs('Win32', ''), 'windows');
  assert.equal(detectDesktopOs('Linux x86_64', 'X11'), 'linux');
});

test('calibration texts', () => {
  const fmt = () => 'T';
  const record = {
    measured_at_ms: 1000, decode_tok_s_mean: 20, prefill_fit: { a: 0.001, b: 1 }, target_point_count: 3,
    prefill_samples: [{ prompt_tokens: 8000 }, { prompt_tokens: 40000 }],
    decode_samples: [{ resident_context_tokens: 8000, rate_tok_s: 25 }, { resident_context_tokens: 40000, rate_tok_s: 15, generated_tokens: 64 }],
  };
  assert.equal(calibrationHeadline(record, null, null, fmt).text,
    'Calibrated T — 20.0 tok/s decode averaged over 8K-40K context, peaking at 25.0 around 8000 tokens · 15.0 tok/s at 40K · ≈36s cold start at 36K · partial fit — 2/3 point(s), measured to ~40K tokens');
  const single = { ...record, decode_samples: [{ resident_context_tokens: 4000, rate_tok_s: 30 }], target_point_count: 0, prefill_fit: null };
  assert.equal(calibrationHeadline(single, null, null, fmt).text, 'Calibrated T — 20.0 tok/s decode averaged at 4K context, peaking at 30.0 around 4000 tokens');
  // A time no date can show is left out of the headline, and a time still to come is not a fresh run.
  assert.equal(calibrationHeadline(single, 'the build changed', null, () => '').text,
    'Calibrated, no longer applies — the build changed. Re-run to restore it.');
  assert.equal(calibrationIdleSummary({ step: 'done' }, { ...record, measured_at_ms: 2 ** 64 }, null, null, null, 1000, fmt).strong, null);
  assert.equal(decodeSampleAtOrAbove(record).resident_context_tokens, 40000);
  assert.equal(decodeSampleAtOrAbove(single), null);
  const done = { step: 'done' };
  assert.equal(calibrationIdleSummary(done, record, null, null, null, 1000 + 14000, fmt).strong, 'Calibration complete');
  assert.equal(calibrationIdleSummary(done, record, null, null, null, 1000 + 15000, fmt).strong, null);
  assert.match(calibrationIdleSummary({ step: 'idle' }, null, null, null, { reason: 'r', unaffordable_target_tokens: 64000 }, 0, fmt).text,
    /^Calibration previously failed at the ~64000-token point: r$/);
  assert.match(calibrationIdleSummary({ step: 'idle' }, null, null, null, null, 0, fmt).text, /^Not calibrated/);
  assert.equal(calibrationRunningText(null), 'Starting calibration — the first real probe request is about to go out.');
  assert.match(calibrationRunningText({ completed_points: 1, total_points: 3 }, 60000), /Completed 1 of 3 .* — roughly 2m 0s remaining at this pace$/);
  // The note that client requests wait is a sentence of its own, whatever the running text ends with.
  const waits = 'Client requests to this model wait until the calibration ends.';
  assert.equal(withClientsWaitNote('Probing point 2 of 4 — roughly 6s remaining at this pace'), `Probing point 2 of 4 — roughly 6s remaining at this pace. ${waits}`);
  assert.equal(withClientsWaitNote('Starting calibration.'), `Starting calibration. ${waits}`);
  assert.equal(withClientsWaitNote('starting the next one…'), `starting the next one… ${waits}`);
});

test('the load Calibrate starts is read from the statuses after it, not from the failure before it', () => {
  const before = { state: 'failed', error: 'engine exited', load_generation: 3 };
  const soon = 2000;
  const late = UNCHANGED_FAILURE_SETTLE_MS;
  const cases = [
    ['the previous failure, still listed', { ...before }, soon, null],
    ['the same failure once the start had time to move on', { ...before }, late, { error: 'engine exited' }],
    ['starting', { state: 'starting', error: null, load_generation: 4 }, soon, null],
    ['running', { state: 'running', error: null, load_generation: 4 }, soon, 'running'],
    ['a failure of the new attempt, in the same words', { ...before, load_generation: 4 }, soon, { error: 'engine exited' }],
    ['a refusal before the start began', { ...before, error: 'no model file' }, soon, { error: 'no model file' }],
    ['stopped with a reason', { state: 'stopped', error: 'stopped by the user', load_generation: 4 }, soon, { error: 'stopped by the user' }],
    ['stopped without one', { state: 'stopped', error: null, load_generation: 3 }, soon, null],
    ['not listed', null, soon, null],
  ];
  for (const [what, status, elapsed, expected] of cases) {
    assert.deepEqual(loadBeforeCalibrateOutcome(status, before, elapsed), expected, what);
  }
  assert.deepEqual(loadBeforeCalibrateOutcome({ ...before }, null, soon), { error: 'engine exited' }, 'no status before');
});

test('tuning comparisons and hints', () => {
  assert.ok(tuningFieldEquals(1536, '1536'));
  assert.ok(!tuningFieldEquals(1536, 1024));
  assert.ok(tuningFieldEquals(null, ''));
  assert.ok(tuningFieldEquals(true, true) && !tuningFieldEquals(false, true));
  assert.match(tuningOptionHintFor('draft-mtp, ngram-map-k4v'), /^Stacks multiple techniques together: draft-mtp \+ ngram-map-k4v\./);
  assert.match(tuningOptionHintFor('none'), /^No speculation/);
  const esc = (s) => s;
  assert.equal(effortToastText('claude-a', 'low', esc), 'Reasoning for <b>claude-a</b> capped at "low" for every client.');
  assert.equal(effortToastText('claude-a', '', esc), 'Reasoning cap for <b>claude-a</b> removed — each client chooses its own.');
});
