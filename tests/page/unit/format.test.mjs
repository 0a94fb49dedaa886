import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  escapeHtml, formatBytes, humanBytes, formatGb, fmtRoughDuration, formatDisabledHint, replyErrorText,
} from '../../../web/js/format.mjs';

test('escapeHtml replaces the five markup characters and nothing else', () => {
  assert.equal(escapeHtml(`<img src=x onerror="alert('1')">&é`), '&lt;img src=x onerror=&quot;alert(&#39;1&#39;)&quot;&gt;&amp;é');
  assert.equal(escapeHtml(null), '');
  assert.equal(escapeHtml(42), '42');
});

test('byte and duration formats', () => {
  const cases = [
    [formatBytes, 0, '—'], [formatBytes, undefined, '—'], [formatBytes, 5.26e9, '5.3 GB'],
    [humanBytes, 999e6, '999 MB'], [humanBytes, 1e9, '1.0 GB'], [humanBytes, 1.5e6, '2 MB'],
    [formatGb, 2.55e9, '2.5'],
    [fmtRoughDuration, -5, '0s'], [fmtRoughDuration, 59400, '59s'], [fmtRoughDuration, 59600, '1m 0s'], [fmtRoughDuration, 125000, '2m 5s'],
  ];
  for (const [fn, input, expected] of cases) assert.equal(fn(input), expected, `${fn.name}(${input})`);
});

test('disabled hint names the reason and the local time', () => {
  assert.equal(formatDisabledHint({ disabled_reason: 'auto_failure_escalation' }), 'Disabled automatically (repeated failures)');
  assert.equal(formatDisabledHint({ disabled_reason: 'auto_daily_cap_exceeded' }), 'Disabled automatically (daily cap exceeded)');
  const at = new Date(2026, 0, 2, 15, 7).getTime();
  assert.equal(formatDisabledHint({ disabled_reason: 'user', disabled_at_ms: at }), 'Disabled manually · 3:07pm');
  // A stored time past what a date can hold (the state file keeps 128 bits) leaves the time out.
  for (const far of [8.64e15 + 1, 18446744073709551616, 3.402823669209385e38]) {
    assert.equal(formatDisabledHint({ disabled_reason: 'manual', disabled_at_ms: far }), 'Disabled manually', `${far}`);
  }
});

test('a failed reply reads as error.message, else error, else the status', () => {
  assert.equal(replyErrorText({ error: { message: 'm' } }, 409), 'm');
  assert.equal(replyErrorText({ error: 'e' }, 409), 'e');
  assert.equal(replyErrorText(null, 502), 'HTTP 502');
  assert.equal(replyErrorText({ error: {} }, 500), 'HTTP 500');
});
