import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  activeParamsOfModel, capabilityTier, combinedFitScore, contextPresets, ramFigure, ramFit, speedBadgeInfo, speedBandOf,
  ttftEstimateSecondsFor, ttftEstimateText,
} from '../../../web/js/fit.mjs';

test('capability tier', () => {
  assert.equal(capabilityTier(null), 'unknown');
  assert.equal(capabilityTier({ meets_requirements: true, hard_blocked: true }), 'fits');
  assert.equal(capabilityTier({ meets_requirements: false, hard_blocked: true }), 'blocked');
  assert.equal(capabilityTier({ meets_requirements: false, hard_blocked: false }), 'crowded');
});

test('a pool of one divides by its own figures', () => {
  const row = { model: { size_bytes: 5e9, measured_decode_tok_s: [30, 40], params_string: '9B' }, cap: { required_ram_bytes: 7e9 } };
  assert.equal(combinedFitScore(row, [row]), (0 + 0 + 1 + 1) / 4);
  const bare = { model: { size_bytes: 5e9 }, cap: { required_ram_bytes: 7e9 } };
  assert.equal(combinedFitScore(bare, [bare]), (0 + 0 + 0.5 + 0.5) / 4);
});

test('a smaller, faster row scores higher than a larger one', () => {
  const small = { model: { size_bytes: 2e9, measured_decode_tok_s: [80, 90], params_string: '3B' }, cap: { required_ram_bytes: 3e9 } };
  const large = { model: { size_bytes: 16e9, measured_decode_tok_s: [12, 15], params_string: '27B' }, cap: { required_ram_bytes: 20e9 } };
  const pool = [small, large];
  assert.ok(combinedFitScore(small, pool) > combinedFitScore(large, pool));
  assert.ok(combinedFitScore(small, pool) <= 1 && combinedFitScore(large, pool) >= 0);
});

test('active parameters come from the architecture, else the params text', () => {
  const cases = [
    [{ architecture: { kind: 'moe', active_params_b: 3, total_params_b: 30 } }, 3],
    [{ architecture: { kind: 'dense', total_params_b: 8 } }, 8],
    [{ params_string: '35B-A3B' }, 3], [{ params_string: 'A2.7B' }, 2.7], [{ params_string: '27B' }, 27],
    [{ params_string: 'tiny' }, null],
  ];
  for (const [model, expected] of cases) assert.equal(activeParamsOfModel(model), expected, JSON.stringify(model));
});

test('speed bands, floors and depth figures', () => {
  assert.equal(speedBandOf([35, 48]).key, 'fast');
  assert.equal(speedBandOf(70).key, 'super');
  assert.equal(speedBandOf(69.9).key, 'fast');
  assert.equal(speedBandOf([35, 48], 'slow').key, 'slow');
  assert.equal(speedBandOf(5, 'fast').key, 'veryslow', 'a floor never raises a band');
  assert.equal(speedBandOf(50, 'nonsense').key, 'fast');

  assert.equal(speedBadgeInfo([35, 48], null, null, null).label, 'est. Fast');
  const floored = speedBadgeInfo([35, 48], 'slow', null, null);
  assert.equal(floored.label, 'Slow');
  assert.match(floored.detail, /^Slow\. This model reads 35\.0-48\.0 tok\/s on a short prompt on our reference Mac/);
  const deep = speedBadgeInfo([35, 48], null, 18, { kind: 'conditions', thermal: 'mTPL 1' });
  assert.equal(deep.label, 'Slow');
  assert.match(deep.detail, /^Slow: 10-19 tok\/s\. This model reads 18\.0 tok\/s across real session context/);
  assert.match(deep.detail, /already under thermal load/);
  assert.equal(speedBadgeInfo(70.0, null, null, null, null).label, 'Super Fast · this computer');
  assert.equal(speedBadgeInfo(69.9, null, null, null, null).label, 'Fast · this computer');
  assert.match(speedBadgeInfo([40, 40], null, null, { kind: 'conditions', thermal: 'cool chip' }).detail, /reads 40\.0 tok\/s,.*cool chip/);
  assert.equal(speedBadgeInfo(null), null);
});

test('cold-start estimates match the measured anchors', () => {
  const cases = [[1, '46s'], [3, '1m 10s'], [9, '1m 47s'], [27, '6m 56s'], [35, '9m 34s']];
  for (const [b, text] of cases) {
    assert.equal(ttftEstimateText({ architecture: { kind: 'dense', total_params_b: b } }), `est. ${text} cold start at 36K`, `${b}B`);
  }
  assert.equal(ttftEstimateSecondsFor({ params_string: '35B-A3B' }), ttftEstimateSecondsFor({ params_string: '3B' }));
  assert.equal(ttftEstimateText({ params_string: '' }), '');
});

test('reduced-context presets drop zero and repeats', () => {
  assert.deepEqual(contextPresets(1).map((p) => p.value), [1]);
  assert.deepEqual(contextPresets(3).map((p) => p.value), [3, 1]);
  assert.deepEqual(contextPresets(131072).map((p) => p.label), ['Full', 'Half', 'Quarter']);
});

test('RAM chip fit labels and the cold-start caveat at exactly 60 s', () => {
  assert.equal(ramFit({ warning: null }, 'crowded', false).sentence, 'May be tight right now, depending on what else is currently loaded.');
  assert.equal(ramFit({ warning: 'w' }, 'blocked', false).label, 'Won’t fit');
  assert.equal(ramFit(null, 'unknown', false), null);
  assert.match(ramFit(null, 'fits', true, 60).sentence, /Note: an estimated 1m 0s cold start/);
  assert.doesNotMatch(ramFit(null, 'fits', true, 59).sentence, /Note:/);
  assert.equal(ramFigure({ required_ram_bytes: 7e9 }, { required_ram_bytes: 9e9 }).breakdown,
    'Required RAM to load this model: 7.0 GB model + 2.0 GB cache-RAM reservation = 9.0 GB total');
  assert.equal(ramFigure({ required_ram_bytes: 7e9 }, null).text, '7.0 GB RAM');
});
