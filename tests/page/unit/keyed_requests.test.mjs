import assert from 'node:assert/strict';
import { test } from 'node:test';
import { keyedRequests } from '../../../web/js/keyed_requests.mjs';

const tick = () => new Promise((r) => setImmediate(r));

// A transport whose replies the test gives one by one, the key's home, and timers the test fires.
function harness({ settleMs, answerMs } = {}) {
  const h = { key: 'old', sent: [], timers: new Map(), next: 1 };
  h.send = (url, init) => new Promise((resolve, reject) => {
    h.sent.push({ url, method: init.method || 'GET', auth: init.headers?.Authorization, resolve, reject });
  });
  h.reply = async (url, status, body) => {
    const i = h.sent.findIndex((s) => s.url === url && !s.answered);
    h.sent[i].answered = true;
    h.sent[i].resolve({ ok: status < 300, status, json: async () => body });
    await tick();
  };
  h.fire = async () => {
    for (const [id, fn] of [...h.timers]) {
      h.timers.delete(id);
      fn();
    }
    await tick();
  };
  h.requests = keyedRequests({
    send: h.send,
    ready: async () => {},
    key: { get: () => h.key, set: (k) => { h.key = k; } },
    timers: {
      setTimeout: (fn) => { const id = h.next++; h.timers.set(id, fn); return id; },
      clearTimeout: (id) => h.timers.delete(id),
    },
    settleMs,
    answerMs,
  });
  h.sentAs = () => h.sent.map((s) => `${s.method} ${s.url} ${s.auth}`);
  return h;
}

test('a rotation waits for the keyed requests out, holds new ones, and they go on with the new key', async () => {
  const h = harness();
  const poll = h.requests.keyedFetch('/api/logs');
  await tick();
  const rotated = h.requests.rotateKey('/api/gateway/key/rotate');
  const waiting = h.requests.keyedFetch('/api/throughput', { method: 'POST', headers: { 'Content-Type': 'application/json' } });
  await tick();
  assert.deepEqual(h.sentAs(), ['GET /api/logs Bearer old'], 'nothing more leaves while a request with the old key is out');
  await h.reply('/api/logs', 200, {});
  assert.equal((await poll).status, 200);
  assert.deepEqual(h.sentAs(), ['GET /api/logs Bearer old', 'POST /api/gateway/key/rotate Bearer old']);
  await h.reply('/api/gateway/key/rotate', 200, { key: 'new' });
  assert.deepEqual(await rotated, { ok: true, status: 200, body: { key: 'new' } });
  await tick();
  assert.equal(h.key, 'new');
  assert.deepEqual(h.sentAs().slice(2), ['POST /api/throughput Bearer new']);
  assert.equal(h.sent[2].method, 'POST');
  await h.reply('/api/throughput', 200, {});
  assert.equal((await waiting).status, 200);
  h.requests.keyedFetch('/api/logs');
  await tick();
  assert.equal(h.sent.at(-1).auth, 'Bearer new');
});

test('a request that stays out does not hold the rotation past its bound, nor an unanswered rotation the page', async () => {
  const h = harness();
  h.requests.keyedFetch('/api/vision/claude-a/verify', { method: 'POST' });
  await tick();
  const rotated = h.requests.rotateKey('/api/gateway/key/rotate').then((r) => r, (e) => e);
  h.requests.keyedFetch('/api/logs');
  await tick();
  assert.equal(h.sent.length, 1);
  await h.fire();
  assert.deepEqual(h.sentAs().slice(1), ['POST /api/gateway/key/rotate Bearer old']);
  await h.fire();
  assert.match((await rotated).message, /did not answer within 30 s/);
  await tick();
  assert.deepEqual(h.sentAs().slice(2), ['GET /api/logs Bearer old'], 'the held request goes on with the key the page still has');
});

test('a refused or failed rotation keeps the old key and lets the held requests go with it', async () => {
  for (const fail of [(h) => h.reply('/api/gateway/key/rotate', 500, { error: 'disk full' }),
    async (h) => { h.sent.at(-1).reject(new TypeError('Failed to fetch')); await tick(); }]) {
    const h = harness();
    const rotated = h.requests.rotateKey('/api/gateway/key/rotate').then((r) => r, (e) => e);
    await tick();
    const held = h.requests.keyedFetch('/api/logs');
    await tick();
    assert.equal(h.sent.length, 1);
    await fail(h);
    const outcome = await rotated;
    assert.ok(outcome instanceof TypeError || (outcome.status === 500 && outcome.body.error === 'disk full'), String(outcome));
    await tick();
    assert.equal(h.key, 'old');
    assert.deepEqual(h.sentAs().slice(1), ['GET /api/logs Bearer old']);
    await h.reply('/api/logs', 200, {});
    assert.equal((await held).status, 200);
  }
});
