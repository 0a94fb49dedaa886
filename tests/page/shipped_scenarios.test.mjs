// The dashboard page against the gateway composed as the shipped program composes it (page_gateway_test.cpp),
// which has neither an update service nor a feedback service: what a person is told when they ask for a catalog
// update or send a report; and the machine it runs on, which the Overview names by its processor.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { eventually, launchBrowser, openDashboard, screenshot, scrollIntoMain, shownToasts } from './browser.mjs';

const BASE = process.env.ZV_BASE_URL;

let browser;
let page;

before(async () => {
  browser = await launchBrowser();
  page = await openDashboard(browser, BASE);
});
after(async () => { await browser?.close(); });

const toast = (text) => eventually(async () => (await shownToasts(page)).includes(text), { what: `the toast "${text}"` });
const toastsWith = async (words) => (await shownToasts(page)).filter((t) => t.includes(words));

test('the Overview\'s chip badge and the This computer row name the processor as this machine reports it', async () => {
  const resources = await (await fetch(`${BASE}/api/system/resources`)).json();
  assert.equal(resources.apple_silicon, false);
  const modelName = (await readFile('/proc/cpuinfo', 'utf8')).match(/^model name[ \t]*:[ \t]*(.*?)[ \t]*$/m)?.[1];
  if (modelName) assert.equal(resources.cpu_name, modelName);
  else assert.ok(resources.cpu_name, 'the architecture at least');
  const badge = page.locator('#sysres-badge');
  await eventually(async () => (await badge.textContent()) === resources.cpu_name, { what: `the badge reading ${resources.cpu_name}` });
  assert.ok(await badge.isVisible());
  const row = await page.locator('#this-mac-row').textContent();
  assert.ok(row.startsWith(`${resources.cpu_name} · `) && row.endsWith(' GB RAM'), row);
  await scrollIntoMain(page.locator('#block-overview'));
  await screenshot(page, 'overview-processor-badge', { locator: page.locator('#block-overview') });
});

test('the catalog check says that catalog updates aren\'t available in this build, under the button and in a toast', async () => {
  const status = page.locator('#adapter-manifest-check-status');
  assert.equal(await status.textContent(), '');
  await page.click('#adapter-manifest-check-btn');
  const unavailable = "Catalog updates aren't available in this build.";
  await toast(unavailable);
  assert.equal(await status.textContent(), unavailable);
  assert.deepEqual(await toastsWith('atalog'), [unavailable]);
  await eventually(() => page.locator('#adapter-manifest-check-btn').isEnabled(), { what: 'the button enabled again' });
  await scrollIntoMain(page.locator('#block-local-models'));
  await screenshot(page, 'catalog-check-unavailable-toast');
  await screenshot(page, 'catalog-check-unavailable', { locator: page.locator('.catalog-check-line') });
});

test('a report the gateway could not send says so once; a refusal gives its reason after the page\'s lead', async () => {
  await page.click('#block-help > details > summary');
  await page.click('#help-feedback-link');
  await page.fill('#feedback-message', 'The dial froze.');
  await page.click('#feedback-send-btn');
  const notSent = "Couldn't send your report right now — try again in a bit.";
  await toast(notSent);
  assert.deepEqual(await toastsWith("Couldn't send"), [notSent]);
  assert.equal(await page.inputValue('#feedback-message'), 'The dial froze.');
  await screenshot(page, 'feedback-not-sent-toast');

  await page.fill('#feedback-message', 'x'.repeat(8001));
  await page.click('#feedback-send-btn');
  await toast("Couldn't send your report: message too long — 8000 character limit");
  assert.equal((await toastsWith('Zorvane:')).length, 0);
});
