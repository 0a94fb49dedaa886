// The official SDKs list the gateway's models. The gateway's address and key come from the environment.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

const baseURL = process.env.ZV_BASE_URL;
const apiKey = process.env.ZV_API_KEY;

test('the Anthropic SDK lists models', async () => {
  const client = new Anthropic({ baseURL, apiKey, maxRetries: 0 });
  const ids = [];
  for await (const model of client.models.list()) ids.push(model.id);
  assert.ok(ids.length > 0, 'no model listed');
  assert.equal(new Set(ids).size, ids.length, 'a model is listed twice');
});

test('the OpenAI SDK lists models', async () => {
  const client = new OpenAI({ baseURL: `${baseURL}/v1`, apiKey, maxRetries: 0 });
  const ids = [];
  for await (const model of client.models.list()) ids.push(model.id);
  assert.ok(ids.length > 0, 'no model listed');
});

test('both SDKs see the same key refused the same way', async () => {
  const anthropic = new Anthropic({ baseURL, apiKey: 'not-the-key', maxRetries: 0 });
  await assert.rejects(anthropic.models.list(), (e) => e instanceof Anthropic.AuthenticationError);
  const openai = new OpenAI({ baseURL: `${baseURL}/v1`, apiKey: 'not-the-key', maxRetries: 0 });
  await assert.rejects(openai.models.list(), (e) => e instanceof OpenAI.AuthenticationError);
});
