// The page against the gateway composed as the shipped program composes it, with the tiny model of the first
// built-in GGUF row on the real llama-server (page_gateway_test.cpp): what the Overview says once a client's
// request has had its model auto-loaded and been served, and what the Vadud1 card says when the user picks a model
// set up on this machine that it can never run.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { eventually, launchBrowser, openDashboard, screenshot, scrollIntoMain, shownToasts } from './browser.mjs';

const BASE = process.env.ZV_BASE_URL;
const KEY = process.env.ZV_GATEWAY_KEY;
const MODEL = process.env.ZV_MODEL;
const ALIAS = process.env.ZV_MODEL_ALIAS;
const TOO_LARGE_ALIAS = process.env.ZV_TOO_LARGE_ALIAS;

let browser;
let page;

async function gatewayCall(method, path, body) {
  const res = await fetch(`${BASE}${path}`, {
    method, headers: { 'x-api-key': KEY, ...(body ? { 'content-type': 'application/json' } : {}) }, body: body && JSON.stringify(body),
  });
  return { status: res.status, body: await res.json().catch(() => null) };
}

const modelState = async () => (await gatewayCall('GET', '/api/llama/server/status/all')).body.find((s) => s.model_id === MODEL)?.state ?? 'stopped';

before(async () => {
  browser = await launchBrowser();
  page = await openDashboard(browser, BASE);
});
after(async () => { await browser?.close(); });

test('a request whose model was auto-loaded and served reads as one successful request', async () => {
  let logPolls = 0;
  page.on('requestfinished', (r) => { if (new URL(r.url()).pathname === '/api/logs') logPolls += 1; });
  // Vadud1's pick is the model that a request for Vadud1 loads when it is not running.
  assert.equal((await gatewayCall('POST', '/api/vadud1/switch', { target_claude_alias: ALIAS })).status, 202);
  await eventually(async () => (await modelState()) === 'running', { timeout: 60000, interval: 200, what: 'the pick loaded' });
  assert.equal((await gatewayCall('POST', `/api/llama/server/stop?model_id=${MODEL}`)).status, 200);
  await eventually(async () => (await modelState()) === 'stopped', { timeout: 30000, interval: 200, what: 'the pick stopped' });
  // The page has read the Live Log before the request, so that the request's lines come to it as new ones.
  await eventually(() => logPolls > 0, { what: 'a Live Log poll' });

  const res = await fetch(`${BASE}/v1/messages`, {
    method: 'POST',
    headers: { 'x-api-key': KEY, 'content-type': 'application/json', 'anthropic-version': '2023-06-01' },
    body: JSON.stringify({ model: 'claude-vadud1', max_tokens: 8, messages: [{ role: 'user', content: 'hi' }] }),
  });
  assert.equal(res.status, 200, await res.clone().text());
  assert.equal((await res.json()).type, 'message');

  const health = page.locator('#reqhealth-text');
  await eventually(async () => /^Request health — 100% success · 1 of 1 in last \d+s$/.test(await health.textContent()),
    { what: 'one successful request' });
  assert.match(await health.innerHTML(), /class="good">100%/);
  assert.match(await page.locator('#modelmix-text').textContent(), /^RIZE Viraro 1 — model mix, last \d+s$/);
  assert.match(await page.locator('#ov-kpi-health').textContent(), /^100% request success \(last \d+s\)$/);
  // The auto-load is still an event of its own.
  await eventually(async () => (await shownToasts(page)).some((t) => t.endsWith(' was auto-loaded for an incoming request.')),
    { what: 'the auto-load toast' });
  assert.match(await page.locator('#events-list').textContent(), /auto-loaded for an incoming request/);

  const card = page.locator('.sysres-card');
  await scrollIntoMain(card);
  await screenshot(page, 'overview-request-health-after-auto-load', { locator: card });
});

test('a Vadud1 switch to a model this machine can never run says why and leaves the pick serving', async () => {
  const card = page.locator('#vadud1-card');
  await eventually(async () => (await card.getAttribute('data-state')) === 'idle', { what: 'the pick idle' });
  const pick = await page.textContent('#vadud1-picker-value');
  await scrollIntoMain(card);
  // Chosen with the keyboard: the card sits low in the window, and its list opens below the window's edge.
  const trigger = page.locator('#vadud1-picker-trigger');
  await trigger.focus();
  await page.keyboard.press('Enter');
  await eventually(async () => {
    if ((await trigger.getAttribute('aria-activedescendant')) === `vadud1-opt-${TOO_LARGE_ALIAS}`) return true;
    await page.keyboard.press('ArrowDown');
    return false;
  }, { what: 'the model too large for this machine highlighted' });
  await page.keyboard.press('Enter');
  const told = "Couldn't switch claude-vadud1: This model needs ~56GB of RAM; this machine has 50GB total. This hardware can't run it safely, regardless of what else is running.";
  await eventually(async () => (await shownToasts(page)).includes(told), { what: 'the refusal toast' });
  await screenshot(page, 'vadud1-switch-to-a-model-this-machine-can-never-run');
  assert.equal(await page.textContent('#vadud1-picker-value'), pick);
  assert.equal(await card.getAttribute('data-state'), 'idle');
  assert.equal(await modelState(), 'running');
  await screenshot(page, 'vadud1-card-after-a-refused-switch', { locator: card });
});
