// The Anthropic SDK's message calls served by a local GGUF model. The gateway's address, key and the model's
// Claude-style name come from the environment. The test model ends every reply at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';

const client = new Anthropic({ baseURL: process.env.ZV_BASE_URL, apiKey: process.env.ZV_API_KEY, maxRetries: 0 });
const model = process.env.ZV_CLAUDE_MODEL;
// The MLX test model (ZV_ENGINE=mlx) also ends its replies after a token or two, but cannot be made to write a
// given call.
const callsOnDemand = process.env.ZV_ENGINE !== 'mlx';
const finished = 'end_turn';
const forcedCalls = { skip: !callsOnDemand && 'the test model cannot be made to write a call' };

const readTool = {
  name: 'Read',
  description: 'Read a file',
  input_schema: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
};

// With no arguments to fill, a forced call of this tool is fixed but for whitespace, so the tiny model writes it at
// once.
const pingTool = {
  name: 'Ping',
  description: 'Check that the service answers',
  input_schema: { type: 'object', properties: {}, additionalProperties: false },
};

function assertForcedPing(message) {
  assert.equal(message.type, 'message');
  assert.equal(message.stop_reason, 'tool_use');
  assert.ok(message.usage.input_tokens > 0, `input tokens ${message.usage.input_tokens}`);
  const calls = message.content.filter((block) => block.type === 'tool_use');
  assert.equal(calls.length, 1, JSON.stringify(message.content));
  assert.equal(calls[0].name, 'Ping');
  assert.deepEqual(calls[0].input, {});
  assert.ok(calls[0].id);
}

function assertServed(message) {
  assert.equal(message.type, 'message');
  assert.equal(message.role, 'assistant');
  assert.match(message.id, /^msg_/);
  assert.equal(message.model, model);
  assert.equal(message.stop_reason, finished);
  assert.ok(message.usage.input_tokens > 0, `input tokens ${message.usage.input_tokens}`);
}

test('messages.create, plain and with a system prompt', async () => {
  assertServed(await client.messages.create({ model, max_tokens: 16, messages: [{ role: 'user', content: 'hi' }] }));
  assertServed(
    await client.messages.create({
      model,
      max_tokens: 16,
      system: 'Be brief.',
      messages: [{ role: 'user', content: 'hi' }],
    }),
  );
});

test('messages.create with tools and tool_choice auto, then a tool_result round trip', async () => {
  const first = await client.messages.create({
    model,
    max_tokens: 16,
    tools: [readTool],
    tool_choice: { type: 'auto' },
    messages: [{ role: 'user', content: 'read a.txt' }],
  });
  assertServed(first);
  const second = await client.messages.create({
    model,
    max_tokens: 16,
    tools: [readTool],
    messages: [
      { role: 'user', content: 'read a.txt' },
      { role: 'assistant', content: [{ type: 'tool_use', id: 'toolu_1', name: 'Read', input: { path: 'a.txt' } }] },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_1', content: 'hello' }] },
    ],
  });
  assertServed(second);
});

test('messages.stream assembles the final message in event order', async () => {
  const events = [];
  const stream = client.messages.stream({ model, max_tokens: 16, messages: [{ role: 'user', content: 'hi' }] });
  stream.on('streamEvent', (event) => events.push(event.type));
  const message = await stream.finalMessage();
  assertServed(message);
  assert.equal(events[0], 'message_start');
  assert.equal(events.at(-1), 'message_stop');
  assert.ok(events.indexOf('message_delta') > 0);
});

test('messages.create with tool_choice any writes a call of the tool', forcedCalls, async () => {
  assertForcedPing(
    await client.messages.create({
      model,
      max_tokens: 512,
      tools: [pingTool],
      tool_choice: { type: 'any' },
      messages: [{ role: 'user', content: 'is it up?' }],
    }),
  );
});

test('messages.stream with tool_choice any assembles the call from its deltas', forcedCalls, async () => {
  const events = [];
  const stream = client.messages.stream({
    model,
    max_tokens: 512,
    tools: [pingTool],
    tool_choice: { type: 'any' },
    messages: [{ role: 'user', content: 'is it up?' }],
  });
  stream.on('streamEvent', (event) => events.push(event.type));
  assertForcedPing(await stream.finalMessage());
  assert.equal(events[0], 'message_start');
  assert.equal(events.at(-1), 'message_stop');
});

// llama-server takes tool_choice only as a string: a named tool reaches it as {"type":"function",...}, which it
// reads as "auto", and the tiny model then ends its reply at once. Whatever the engine makes of it, the request
// is served and a call it writes is one of the named tool.
test('messages.create with a named tool_choice is served', async () => {
  const message = await client.messages.create({
    model,
    max_tokens: 512,
    tools: [readTool, pingTool],
    tool_choice: { type: 'tool', name: 'Ping' },
    messages: [{ role: 'user', content: 'is it up?' }],
  });
  assert.equal(message.type, 'message');
  assert.ok(message.usage.input_tokens > 0);
  const calls = message.content.filter((block) => block.type === 'tool_use');
  assert.equal(message.stop_reason, calls.length > 0 ? 'tool_use' : finished);
  for (const call of calls) assert.equal(call.name, 'Ping');
});
