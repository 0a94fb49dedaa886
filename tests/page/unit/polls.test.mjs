import assert from 'node:assert/strict';
import { test } from 'node:test';
import { startPoll } from '../../../web/js/polls.mjs';

// Timers on a clock the test moves, and a page whose visibility the test sets.
function fakeEnv() {
  const env = { now: 0, timers: new Map(), next: 1, hiddenNow: false, visibleHandlers: [] };
  Object.assign(env, {
    setTimeout: (fn, ms) => { const id = env.next++; env.timers.set(id, { fn, at: env.now + ms }); return id; },
    clearTimeout: (id) => env.timers.delete(id),
    hidden: () => env.hiddenNow,
    onVisible: (fn) => env.visibleHandlers.push(fn),
    async advance(ms) {
      await new Promise((r) => setImmediate(r));
      const until = env.now + ms;
      for (;;) {
        const due = [...env.timers.entries()].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        env.timers.delete(due[0]);
        env.now = due[1].at;
        due[1].fn();
        await new Promise((r) => setImmediate(r));
      }
      env.now = until;
    },
    async show() {
      env.hiddenNow = false;
      for (const fn of env.visibleHandlers) fn();
      await env.advance(0);
    },
  });
  return env;
}

// A run whose replies the test releases one by one.
function heldRun(env) {
  const run = { starts: [], pending: [], inFlight: 0, maxInFlight: 0 };
  run.fn = () => {
    run.starts.push(env.now);
    run.inFlight += 1;
    run.maxInFlight = Math.max(run.maxInFlight, run.inFlight);
    return new Promise((resolve) => run.pending.push(() => { run.inFlight -= 1; resolve(); }));
  };
  run.release = async () => {
    run.pending.shift()();
    await new Promise((r) => setImmediate(r));
  };
  return run;
}

test('a poll asks again a fixed time after each reply, never while a reply is outstanding', async () => {
  const env = fakeEnv();
  const run = heldRun(env);
  startPoll(run.fn, 5000, { env });
  await env.advance(60000);
  assert.deepEqual(run.starts, [0], 'a slow reply holds the next request back');
  await run.release();
  await env.advance(4999);
  assert.equal(run.starts.length, 1);
  await env.advance(1);
  assert.deepEqual(run.starts, [0, 65000]);
  assert.equal(run.maxInFlight, 1);
});

test('a poll rests while the page is hidden and runs as soon as it shows', async () => {
  const env = fakeEnv();
  let runs = 0;
  startPoll(() => { runs += 1; }, 5000, { env });
  assert.equal(runs, 1);
  env.hiddenNow = true;
  await env.advance(60000);
  assert.equal(runs, 1);
  await env.show();
  assert.equal(runs, 2);
  await env.advance(5000);
  assert.equal(runs, 3);
  await env.show();
  assert.equal(runs, 3, 'showing a page whose poll was not due asks nothing');
});

test('runNow, a changed interval, a failing run and stop', async () => {
  const env = fakeEnv();
  const run = heldRun(env);
  const poll = startPoll(run.fn, 5000, { env, immediate: false });
  assert.equal(run.starts.length, 0);
  await env.advance(5000);
  poll.runNow();
  poll.runNow();
  await env.advance(0);
  assert.equal(run.starts.length, 1, 'asked for while in flight: one more run once the reply is in');
  await run.release();
  await env.advance(0);
  assert.equal(run.starts.length, 2);
  await run.release();
  poll.setInterval(1000);
  await env.advance(1000);
  assert.equal(run.starts.length, 3);
  await run.release();
  poll.stop();
  await env.advance(60000);
  assert.equal(run.starts.length, 3);

  let calls = 0;
  startPoll(() => { calls += 1; throw new Error('boom'); }, 1000, { env });
  await env.advance(2000);
  assert.equal(calls, 3);
});
