// The OpenAI SDK's chat-completions and responses calls served by a local GGUF model. The gateway's address, key
// and the model's own name come from the environment. The test model ends every reply at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';

const client = new OpenAI({ baseURL: `${process.env.ZV_BASE_URL}/v1`, apiKey: process.env.ZV_API_KEY, maxRetries: 0 });
const model = process.env.ZV_GGUF_MODEL;

test('chat.completions.create, not streamed', async () => {
  const completion = await client.chat.completions.create({ model, max_tokens: 16, messages: [{ role: 'user', content: 'hi' }] });
  assert.equal(completion.object, 'chat.completion');
  assert.ok(completion.id);
  assert.equal(completion.choices[0].finish_reason, 'stop');
  assert.equal(completion.choices[0].message.role, 'assistant');
  assert.ok(completion.usage.prompt_tokens > 0);
});

test('chat.completions.create, streamed with usage asked for', async () => {
  const stream = await client.chat.completions.create({
    model,
    max_tokens: 16,
    stream: true,
    stream_options: { include_usage: true },
    messages: [{ role: 'user', content: 'hi' }],
  });
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  assert.ok(chunks.length > 0);
  assert.ok(chunks.every((c) => c.object === 'chat.completion.chunk'));
  assert.equal(new Set(chunks.map((c) => c.id)).size, 1, 'one id for the whole stream');
  assert.ok(chunks.some((c) => c.choices[0]?.finish_reason === 'stop'));
  // Every chunk carries its one choice; the engine's counts go to the Live Log, not into the chunk stream.
  assert.ok(chunks.every((c) => c.choices.length === 1 && c.usage == null));
});

test('responses.create, not streamed', async () => {
  const response = await client.responses.create({ model, input: 'hi' });
  assert.equal(response.object, 'response');
  assert.equal(response.status, 'completed');
  assert.ok(response.usage.input_tokens > 0);
});

test('responses.create, streamed, events in order', async () => {
  const stream = await client.responses.create({ model, input: 'hi', stream: true });
  const types = [];
  let completed;
  for await (const event of stream) {
    types.push(event.type);
    if (event.type === 'response.completed') completed = event.response;
  }
  assert.equal(types[0], 'response.created');
  assert.equal(types.at(-1), 'response.completed');
  assert.ok(completed.usage.input_tokens > 0);
});
