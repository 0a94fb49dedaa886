// The Manage dialog against a mock of the gateway's routes, on a page clock the test moves (so that toasts stay
// until a scenario is done with them): how often a dialog opens when Manage is pressed again before its details are
// in, what the second click of a double-click does once it has opened, what a double-click on Delete or Disable and
// on the Delete or Abort of the confirmation it opens does, an opening that fails, and where the toasts let clicks
// through while dialogs are open.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { eventually, launchBrowser, reachedAtCentre, repliesTakenIn, screenshot, shownToasts, toastsOverDialog } from './browser.mjs';
import { baseRoutes, capability, catalogRow, clockedScenario, closeOpenMocks } from './mock_api.mjs';

const DONE = { step: 'done', error: null, bytes_downloaded: 0, bytes_total: 0 };

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); await closeOpenMocks(); });

const scenario = (base, routes = {}, pageOptions = {}) =>
  clockedScenario(browser, { ...baseRoutes(base), ...routes }, { clock: Date.UTC(2026, 5, 1, 12, 0, 0), ...pageOptions });

// A tuning reply that `held` (a map from model id to a promise) holds back, so that the Manage dialog of that
// model stays unopened while the person presses Manage again.
const TUNING = { override: {}, effective: {}, enum_values: {}, numeric_bounds: {}, mitigations: {} };
function heldTuning(held) {
  return async (call) => {
    await held.get(call.query.model_id);
    return [200, TUNING];
  };
}

function holdBack(held, id) {
  let release;
  held.set(id, new Promise((resolve) => { release = resolve; }));
  return () => { held.delete(id); release(); };
}

const alpha = () => ({
  llama: [catalogRow('a', { display_name: 'Alpha 9B' })], capabilities: { 'llama:a': capability() }, provision: { 'llama:a': DONE },
});

// The second click of a double-click, where the pointer is: `page.mouse` leaves the count to the caller, and the
// browser counts a click at the same place this soon after the last as a double-click's second.
async function secondClick(page) {
  await page.mouse.down({ clickCount: 2 });
  await page.mouse.up({ clickCount: 2 });
}

// The two ways a person double-clicks `target`: at once, and as two clicks 300 ms apart, the second once what the
// first opens or closes has (`settled`, given by the caller).
const DOUBLE_CLICKS = [
  ['a double-click', (page, target) => target.dblclick()],
  ['two clicks 300 ms apart', async (page, target, settled = async () => {}) => {
    await target.click();
    await Promise.all([new Promise((resolve) => setTimeout(resolve, 300)), settled()]);
    await secondClick(page);
  }],
];

test('a double-click or Enter pressed twice opens one dialog, which the second click neither closes nor acts in, and the toasts take clicks again once it closes', async () => {
  const held = new Map();
  const s = await scenario({
    llama: [catalogRow('a', { display_name: 'Alpha 9B' })], capabilities: { 'llama:a': capability() }, provision: { 'llama:a': DONE },
  }, { 'GET /api/llama/tuning/model': heldTuning(held) });
  const { page, mock } = s;
  const manage = page.locator('[id="llama-row-a"] [data-role="manage-btn"]');
  const modal = page.locator('.model-modal');
  const tuningAsked = () => mock.callsTo('/api/llama/tuning/model').length;
  const centreOf = (box) => [box.x + box.width / 2, box.y + box.height / 2];
  // Each press gets `details()`, which lets the dialog's details in once they have been asked for.
  const presses = [
    ['a double-click', async (details) => { await manage.dblclick(); await details(); }],
    ['Enter pressed twice', async (details) => {
      await manage.focus();
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');
      await details();
    }],
    // The details come in between the two clicks: the second lands on the dialog's backdrop, where Manage was.
    ['a double-click whose second click lands on the open dialog\'s backdrop', async (details) => {
      const [x, y] = centreOf(await manage.boundingBox());
      await page.mouse.click(x, y);
      await details();
      await modal.waitFor();
      assert.ok(await page.evaluate(([px, py]) => document.elementFromPoint(px, py).classList.contains('manage-backdrop'), [x, y]));
      await secondClick(page);
      assert.equal(await modal.count(), 1, 'the second click closed the dialog');
    }],
    // Or on a control of the dialog, which Manage lay under.
    ['a double-click whose second click lands on the open dialog\'s Enabled switch', async (details) => {
      await manage.click();
      await details();
      const enabled = modal.locator('[data-role="modal-enabled-toggle"]');
      await page.mouse.move(...centreOf(await enabled.boundingBox()));
      await secondClick(page);
      await repliesTakenIn(page);
      assert.equal(mock.callsTo('/api/models/claude-a/disable', 'POST').length, 0, 'the second click disabled the model');
      assert.equal(await enabled.getAttribute('aria-checked'), 'true');
    }],
  ];
  for (const [what, press] of presses) {
    const asked = tuningAsked();
    const release = holdBack(held, 'a');
    await press(async () => {
      await eventually(() => tuningAsked() > asked, { what: `the dialog's details asked for after ${what}` });
      release();
    });
    await modal.first().waitFor();
    await repliesTakenIn(page);
    assert.equal(await modal.count(), 1, `dialogs open after ${what}`);
    assert.equal(tuningAsked(), asked + 1, `the dialog's details asked for more than once after ${what}`);
    assert.equal(await toastsOverDialog(page), true);
    await page.keyboard.press('Escape');
    await modal.waitFor({ state: 'detached' });
    assert.equal(await toastsOverDialog(page), false, `the toasts let clicks through with no dialog open after ${what}`);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.role), 'manage-btn');
  }
  await s.close();
});

test('with two rows\' dialogs open, closing one leaves the toasts letting clicks through to the other at 800×600', async () => {
  const held = new Map();
  const rows = {
    llama: [catalogRow('a', { display_name: 'Alpha 9B' }), catalogRow('b', { display_name: 'Beta 9B' })],
    capabilities: { 'llama:a': capability(), 'llama:b': capability() },
    provision: { 'llama:a': DONE, 'llama:b': DONE },
  };
  let disabled = false;
  const s = await scenario(rows, {
    'GET /api/llama/tuning/model': heldTuning(held),
    'GET /api/llama/catalog': () => [200, { models: rows.llama.map((r) => (r.id === 'a' ? { ...r, disabled } : r)) }],
    'POST /api/models/claude-a/disable': () => { disabled = true; return [200, { activeStreams: 0 }]; },
    'POST /api/models/claude-a/enable': () => { disabled = false; return [200, {}]; },
  }, { viewport: { width: 800, height: 600 } });
  const { page } = s;
  const dialogOf = (name) => page.locator('.model-modal').filter({ has: page.getByRole('heading', { name }) });
  // Both pressed before either dialog's details are in; Alpha's dialog opens first, Beta's over it.
  const releaseA = holdBack(held, 'a');
  const releaseB = holdBack(held, 'b');
  await page.locator('[id="llama-row-a"] [data-role="manage-btn"]').click();
  await page.locator('[id="llama-row-b"] [data-role="manage-btn"]').click();
  releaseA();
  await dialogOf('Alpha 9B').waitFor();
  releaseB();
  await dialogOf('Beta 9B').waitFor();
  assert.equal(await page.locator('.model-modal').count(), 2);

  // Tab moves within the dialog on top.
  const top = dialogOf('Beta 9B');
  await eventually(() => top.locator('[role="tab"][data-tab="general"]').evaluate((el) => el === document.activeElement), { what: 'the top dialog focused' });
  await page.keyboard.press('Tab');
  assert.ok(await top.locator('[data-tab="tuning"]').evaluate((el) => el === document.activeElement), 'Tab did not move on within the top dialog');
  await page.keyboard.press('Escape');
  await top.waitFor({ state: 'detached' });
  assert.equal(await toastsOverDialog(page), true, 'Alpha\'s dialog is still open under the toasts');

  // A toast over Alpha's Enabled switch, which still takes the click meant for it.
  const enabled = dialogOf('Alpha 9B').locator('[data-role="modal-enabled-toggle"]');
  await enabled.click();
  await eventually(async () => (await enabled.getAttribute('aria-checked')) === 'false', { what: 'Alpha disabled' });
  await page.evaluate(() => {
    showToast('A second toast, about something else, long enough to take three lines of the dock at this window size.');
    showToast('A third toast, which pushes the others down over the dialog.');
  });
  const covered = await enabled.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const [x, y] = [r.left + r.width / 2, r.top + r.height / 2];
    return [...document.querySelectorAll('#toast-dock .toast-item')].some((t) => {
      const b = t.getBoundingClientRect();
      return x >= b.left && x < b.right && y >= b.top && y < b.bottom;
    });
  });
  assert.ok(covered, 'no toast lies over the Enabled switch: the scenario shows nothing');
  await screenshot(page, 'manage-toasts-over-the-dialog-left-open-800x600');
  assert.equal(await reachedAtCentre(enabled), true, 'the Enabled switch lies under something');
  await enabled.click();
  await eventually(async () => (await enabled.getAttribute('aria-checked')) === 'true', { what: 'Alpha enabled' });

  await dialogOf('Alpha 9B').locator('[data-role="modal-close"]').click();
  await dialogOf('Alpha 9B').waitFor({ state: 'detached' });
  assert.equal(await toastsOverDialog(page), false);
  await s.close();
});

// The controls that the clicks after the first of a press landed on, as the person aimed them (before any dialog
// takes them): `landed()` gives them, in order.
async function watchLaterClicks(page) {
  await page.evaluate(() => {
    window.__zvLaterClicks = [];
    window.addEventListener('click', (event) => {
      if (event.detail >= 2) window.__zvLaterClicks.push(event.target.closest('[data-role]')?.dataset.role ?? event.target.className);
    }, true);
  });
  return () => page.evaluate(() => window.__zvLaterClicks.splice(0));
}

// The confirmations over the Manage dialog (and the name of their screenshots): the control that opens one and what
// it is called, its heading, its button that acts, the request that sends and the toast once it is answered; whether
// that answer closes the dialog, and what sets the dialog back after a cancel for the next press of the control.
const CONFIRMATIONS = [
  {
    shot: 'delete', opener: 'modal-delete-btn', press: 'Delete', heading: 'Delete Alpha 9B?', act: 'Delete',
    request: ['/api/llama/provision', 'DELETE'],
    toast: 'Deleted — Alpha 9B and its environment are gone; ~5.0 GB freed.', closesDialog: true, ways: DOUBLE_CLICKS,
  },
  {
    shot: 'abort-streams', opener: 'modal-enabled-toggle', press: 'Disable', heading: 'Responses still in flight', act: 'Abort',
    request: ['/api/models/claude-a/abort-streams', 'POST'], toast: 'Aborted 2 in-flight responses for claude-a.',
    closesDialog: false,
    // It opens once the disable is answered and closes once the abort is: the second click of a double-click at
    // once falls on the switch or on Abort, both off until then, and only a later one meets what the first
    // opened or uncovered.
    ways: DOUBLE_CLICKS.filter(([what]) => what === 'two clicks 300 ms apart'),
    reopen: async (enabled) => {
      await enabled.click();
      await eventually(async () => (await enabled.getAttribute('aria-checked')) === 'true', { what: 'the model enabled again' });
    },
  },
];

test('a double-click on Delete or Disable, or two clicks 300 ms apart, leaves the confirmation it opens open; its Delete or Abort, pressed so, sends one request and the control beneath it takes no click', async () => {
  let answerHeld = null;
  let disabled = false;
  const row = catalogRow('a', { display_name: 'Alpha 9B' });
  const s = await scenario(alpha(), {
    'GET /api/llama/tuning/model': () => [200, TUNING],
    'GET /api/llama/catalog': () => [200, { models: [{ ...row, disabled }] }],
    'POST /api/models/claude-a/disable': () => { disabled = true; return [200, { activeStreams: 2 }]; },
    'POST /api/models/claude-a/enable': () => { disabled = false; return [200, {}]; },
    'POST /api/models/claude-a/abort-streams': () => [200, { abortedStreams: 2 }],
    // Held until the test has seen where the second click went: its answer closes the dialog that click is to meet.
    'DELETE /api/llama/provision': () => new Promise((resolve) => { answerHeld = () => resolve([200, {}]); }),
  }, { viewport: { width: 390, height: 844 } });
  const { page, mock } = s;
  const modal = page.locator('.model-modal');
  const confirmation = page.locator('.confirm-box');
  const landed = await watchLaterClicks(page);
  for (const c of CONFIRMATIONS) {
    const opener = modal.locator(`[data-role="${c.opener}"]`);
    const act = confirmation.getByRole('button', { name: c.act, exact: true });
    const sent = () => mock.callsTo(...c.request).length;
    for (const [what, doubleClick] of c.ways) {
      await page.locator('[id="llama-row-a"] [data-role="manage-btn"]').click();
      await modal.waitFor();

      await doubleClick(page, opener, () => confirmation.waitFor());
      await repliesTakenIn(page);
      assert.deepEqual(await landed(), ['modal-backdrop'], `the second click of ${what} on ${c.press} landed elsewhere`);
      assert.equal(await confirmation.count(), 1, `the confirmation closed after ${what} on ${c.press}`);
      assert.equal(await confirmation.getByRole('heading').textContent(), c.heading);
      assert.equal(await page.evaluate(() => getSelection().toString()), '', `text selected by ${what} on ${c.press}`);
      assert.equal(sent(), 0);
      await screenshot(page, `manage-${c.shot}-confirmation-after-${what.replaceAll(' ', '-')}`);
      // A click of its own outside the box still means Cancel.
      await page.mouse.click(4, 4);
      await confirmation.waitFor({ state: 'detached' });
      assert.equal(await modal.count(), 1);

      // The dialog scrolled so that Calibrate, which asks a confirmation of its own, lies under the confirmation's
      // button that acts.
      await c.reopen?.(opener);
      await opener.click();
      await act.evaluate((target) => {
        const body = document.querySelector('.model-modal [data-tab-body="general"]');
        const calibrate = body.querySelector('[data-role="modal-calibrate-btn"]').getBoundingClientRect();
        const there = target.getBoundingClientRect();
        body.scrollTop += calibrate.top + calibrate.height / 2 - (there.top + there.height / 2);
      });
      await doubleClick(page, act, () => confirmation.waitFor({ state: 'detached' }));
      assert.deepEqual(await landed(), ['modal-calibrate-btn'], `the second click of ${what} on the confirmation's ${c.act} landed elsewhere`);
      await eventually(() => sent() > 0, { what: `the request after ${what} on the confirmation's ${c.act}` });
      await repliesTakenIn(page, () => (answerHeld ? 1 : 0));
      assert.equal(await confirmation.count(), 0, `Calibrate's confirmation opened under the second click of ${what}`);
      assert.equal(sent(), 1, `requests sent after ${what} on the confirmation's ${c.act}`);
      answerHeld?.();
      answerHeld = null;
      if (!c.closesDialog) await page.keyboard.press('Escape');
      await modal.waitFor({ state: 'detached' });
      assert.ok((await shownToasts(page)).includes(c.toast), `no toast "${c.toast}" after ${what}`);
      mock.calls.length = 0;
    }
  }
  await s.close();
});

// Each fault makes one opening throw, by the tuning route's `reply` that once or by what `inject` does to the page.
const OPENING_FAULTS = [
  ['a tuning reply with no body, which the dialog cannot be built from', { reply: [200, undefined], shot: 'unreadable-details' }],
  ['a failure once the dialog is on the page', {
    shot: 'dialog-on-the-page',
    inject: (page) => page.evaluate(() => {
      const refresh = refreshLocalCalibration;
      refreshLocalCalibration = () => {
        refreshLocalCalibration = refresh;
        throw new Error('the calibration could not be asked for');
      };
    }),
  }],
];

test('an opening of the dialog that throws is toasted, leaves no dialog behind, and Manage opens it the next time', async () => {
  let faultyReply = null;
  const s = await scenario(alpha(), {
    'GET /api/llama/tuning/model': () => {
      const reply = faultyReply ?? [200, TUNING];
      faultyReply = null;
      return reply;
    },
  });
  const { page } = s;
  const uncaught = [];
  page.on('pageerror', (e) => uncaught.push(e.message));
  const manage = page.locator('[id="llama-row-a"] [data-role="manage-btn"]');
  const modal = page.locator('.model-modal');
  for (const [what, fault] of OPENING_FAULTS) {
    const toasts = (await shownToasts(page)).length;
    faultyReply = fault.reply ?? null;
    await fault.inject?.(page);
    await manage.click();
    await eventually(async () => (await shownToasts(page)).length > toasts, { what: `a toast after ${what}` });
    await repliesTakenIn(page);
    const [toast] = (await shownToasts(page)).slice(toasts);
    assert.match(toast, /^Couldn't load model details: ./, `after ${what}`);
    assert.equal(await modal.count(), 0, `a dialog left behind after ${what}`);
    assert.equal(await toastsOverDialog(page), false, `the toasts take no clicks after ${what}`);
    assert.deepEqual(uncaught, [], `uncaught after ${what}`);
    await screenshot(page, `manage-opening-failed-${fault.shot}`);

    await manage.click();
    await modal.waitFor();
    await repliesTakenIn(page);
    assert.equal(await modal.count(), 1, `dialogs open after ${what}`);
    await page.keyboard.press('Escape');
    await modal.waitFor({ state: 'detached' });
  }
  await s.close();
});
