import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  backendLabel, fmtOdometerNum, fmtTickLabel, makeAdaptiveScale, niceCeil, niceNum, niceTicks, odometerStep,
  odometerTheta, overviewThresholdClass, relativeTimeFromMs, shownRates, stalledLabel, stateLine, tickLabelShift,
} from '../../../web/js/throughput.mjs';
import { arcPath, odometerTicksSvg, polarPoint } from '../../../web/js/gauges.mjs';

test('nice numbers, ticks and labels', () => {
  const cases = [
    [niceNum(1.4, true), 1], [niceNum(1.5, true), 2], [niceNum(6.9, true), 5], [niceNum(7, true), 10],
    [niceCeil(4000), 5000], [niceCeil(5750), 10000], [niceCeil(2000), 2000], [niceCeil(0), 1], [niceCeil(0.3), 0.5],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
  assert.deepEqual(niceTicks(0, 4000, 5), [0, 1000, 2000, 3000, 4000]);
  assert.deepEqual(niceTicks(0, 10000, 5), [0, 2000, 4000, 6000, 8000, 10000]);
  assert.deepEqual([1500, 2000, 999.6, 40].map(fmtTickLabel), ['1.5k', '2k', '1000', '40']);
  assert.deepEqual([-135, -81, -80, 0, 135].map(tickLabelShift), [6, 6, -2, -2, 6]);
  assert.deepEqual([odometerTheta(0, 4000), odometerTheta(2000, 4000), odometerTheta(9000, 4000), odometerTheta(-1, 4000)], [-135, 0, 135, -135]);
  assert.equal(fmtOdometerNum(12345.4), '12,345');
  assert.deepEqual(polarPoint(120, 122, 84, 0), [120, 38]);
  assert.equal(arcPath(120, 122, 84, -135, 135).split(' ')[7], '1', 'a sweep over 180 degrees is the large arc');
  assert.equal((odometerTicksSvg(4000).match(/<text/g) || []).length, 5);
});

test('an adaptive scale follows a burst and falls back 10 minutes after it', () => {
  let now = 0;
  const scale = makeAdaptiveScale(4000, () => now);
  assert.equal(scale.record(100), false);
  assert.equal(scale.max, 4000);
  assert.equal(scale.record(5000), true, 'a burst of 5,000 raises the maximum');
  assert.equal(scale.max, 10000);
  now = 600000;
  assert.equal(scale.record(0), false, 'the burst is still in the window at exactly 10 minutes');
  now = 600001;
  assert.equal(scale.record(0), true);
  assert.equal(scale.max, 4000);
});

test('the odometer state follows activity, the scale ratio and stalls', () => {
  const snap = (over) => ({ tpm: 0, rpm: 0, active_streams: 0, has_ever_recorded: true, ...over });
  const never = odometerStep(snap({ has_ever_recorded: false }), { tpm: 5, since: 0 }, 4000, 1000);
  assert.deepEqual([never.state, never.idleText, never.tracking, never.never], ['idle', '—', null, true]);
  assert.deepEqual(stateLine(never, snap({}), ''), { text: 'No requests yet', aria: 'No requests yet' });
  const idle = odometerStep(snap({ tpm: 0.01 }), null, 4000, 0);
  assert.deepEqual([idle.state, idle.idleText], ['idle', 'Idle']);
  assert.deepEqual(stateLine(idle, snap({}), 'last request 3 minutes ago'), { text: 'last request 3 minutes ago', aria: 'Idle — last request 3 minutes ago' });
  assert.deepEqual(stateLine(idle, snap({}), ''), { text: '', aria: 'Idle' });
  // The ratio against the maximum before this reply: 90 % near the peak, 35 % normal, below that warming.
  const ratio = (tpm) => odometerStep(snap({ tpm }), null, 4000, 0).state;
  assert.deepEqual([ratio(3600), ratio(1400), ratio(1399), ratio(3599)], ['near-peak', 'normal', 'warming', 'normal']);
  assert.deepEqual(stateLine({ state: 'warming' }, snap({ tpm: 1234.6 }), ''), { text: 'Warming up — 60s trailing window', aria: '1,235 tokens per minute — warming up' });

  // Active streams: the count starts at the first reply and restarts whenever tpm rises by more than 0.01.
  let step = odometerStep(snap({ active_streams: 1, tpm: 100 }), null, 4000, 1000);
  assert.deepEqual([step.state, step.tracking, step.ticking], ['warming', { tpm: 100, since: 1000 }, false]);
  step = odometerStep(snap({ active_streams: 1, tpm: 100.01 }), step.tracking, 4000, 15999);
  assert.deepEqual([step.state, step.tracking.since], ['warming', 1000]);
  step = odometerStep(snap({ active_streams: 1, tpm: 100 }), step.tracking, 4000, 16000);
  assert.deepEqual([step.state, step.ticking], ['stalled', true]);
  const cold = odometerStep(snap({ active_streams: 1, tpm: 100, any_active_stream_is_cold_start: true, any_active_stream_is_prefilling: true }), step.tracking, 4000, 16000);
  assert.equal(cold.state, 'cold-start');
  const prefilling = odometerStep(snap({ active_streams: 1, tpm: 100, any_active_stream_is_prefilling: true }), step.tracking, 4000, 16000);
  assert.equal(prefilling.state, 'prefilling');
  const rose = odometerStep(snap({ active_streams: 1, tpm: 200 }), step.tracking, 4000, 17000);
  assert.deepEqual([rose.state, rose.tracking.since], ['warming', 17000]);
});

test('stall labels', () => {
  assert.deepEqual(stalledLabel('stalled', 1500, 15, null), { text: 'Stalled — no output for 15s', aria: '1,500 tokens per minute — stalled, no output for 15s' });
  assert.deepEqual(stalledLabel('cold-start', 0, 16, null), { text: 'Cold start — 16s', aria: '0 tokens per minute — cold start, 16s' });
  assert.deepEqual(stalledLabel('prefilling', 10, 20, [512, 2048]), { text: 'Prefilling — 25% of 2,048 tokens, 20s', aria: '10 tokens per minute — prefilling, 25% of 2,048 tokens, 20s' });
  assert.equal(stalledLabel('prefilling', 10, 20, [5000, 2048]).text, 'Prefilling — 100% of 2,048 tokens, 20s');
  assert.equal(stalledLabel('prefilling', 10, 20, [0, 0]).text, 'Prefilling — 20s');
});

test('relative times, thresholds, engine labels and shown rates', () => {
  const now = 10 * 86400000;
  const cases = [[now - 59999, 'just now'], [now + 5000, 'just now'], [now - 60000, '1 minute ago'], [now - 180000, '3 minutes ago'],
    [now - 3600000, '1 hour ago'], [now - 2 * 86400000, '2 days ago']];
  for (const [ms, text] of cases) assert.equal(relativeTimeFromMs(ms, now), text);
  assert.deepEqual([30, 29.9, 15, 14.9].map((v) => overviewThresholdClass(v, 30, 15)), ['', 'warn', 'warn', 'bad']);
  assert.deepEqual(['llama_cpp', 'mlx', '', 'x'].map(backendLabel), ['RIZE Viraro', 'mlx', 'unknown', 'unknown']);
  assert.deepEqual(shownRates({ tps_live: null, tps: 3, prefill_tps_live: 0, prefill_tps: 9, decode_tps: null }), { tps: 3, prefill: 0, decode: 0 });
});
