import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  architectureBadge, draftZorvaneKindLabel, modelFamilyColorKey, modelInitials, modelLogoUrl, modelVersionLabel,
  paramsLabel, perConversationCtx,
} from '../../../web/js/labels.mjs';

test('version labels and initials', () => {
  const cases = [
    ['Qwen3.5 9B', '3.5'], ['Gemma 3 27B (QAT)', '3'], ['Bonsai 3B', 'BO'], ['GLM-4.6-Air', '4.6'],
    ['Muse Glimmer 30B-A3B', 'MG'], ['Model 2048 Alpha', 'MA'], ['', ''],
  ];
  for (const [name, label] of cases) assert.equal(modelVersionLabel(name), label, name);
  assert.equal(modelInitials('x1'), 'X1');
});

test('family colours and logos', () => {
  assert.equal(modelFamilyColorKey('Qwen3'), 'qwen');
  assert.equal(modelFamilyColorKey('Muse'), 'meta');
  assert.equal(modelFamilyColorKey('other'), '');
  assert.equal(modelLogoUrl('bonsai'), '/assets/model-logos/tree.png');
  assert.equal(modelLogoUrl(''), '/assets/model-logos/mark.png');
});

test('parameter, context, architecture and drafter labels', () => {
  assert.equal(paramsLabel({ architecture: { kind: 'moe', total_params_b: 30, active_params_b: 3 }, params_string: 'x' }), '30B-A3B');
  assert.equal(paramsLabel({ params_string: '9B' }), '9B');
  const split = perConversationCtx({ context_length: 32768, n_slots: 4 });
  assert.equal(split.text, `${(8192).toLocaleString()} ctx`);
  assert.equal(perConversationCtx({ context_length: 4096, n_slots: 1 }).hint, '');
  assert.match(architectureBadge({ architecture: { kind: 'moe', active_params_b: 3, total_params_b: 30, active_experts: 8, total_experts: 128 } }).title,
    /\(8 of 128 experts active per token\)/);
  assert.equal(architectureBadge({}), null);
  assert.equal(draftZorvaneKindLabel('dflash2'), 'DFlash2 drafter');
  assert.equal(draftZorvaneKindLabel('x'), 'drafter');
});
