// The Anthropic SDK's tool runner, with its defaults, through the gateway: at the versions this suite pins (the one
// the other tests use and a later one), each runs a loop of two tools whose results the next turn needs, and ends
// with the model's answer. Its defaults open a message thread, which the gateway refuses in the form the SDK reads
// as "go on without one"; every later turn then carries the whole conversation. The engine's replies are scripted
// (ZV_TOOL_LOOP: the prompt, what each tool returns, the answer, and the message of a thread the caller opens); each
// run's prompt ends in the run's name, by which the test that starts this file finds the requests the engine
// received for it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';
import { betaTool } from '@anthropic-ai/sdk/helpers/beta/json-schema';
import AnthropicLater from 'anthropic-sdk-1.25';
import { betaTool as betaToolLater } from 'anthropic-sdk-1.25/helpers/beta/json-schema';

const loop = JSON.parse(process.env.ZV_TOOL_LOOP);
const model = process.env.ZV_CLAUDE_MODEL;

// What the SDK sent and what it was answered, request by request.
function recordingFetch(sent) {
  return async (url, init) => {
    const response = await fetch(url, init);
    sent.push({ url: String(url), body: JSON.parse(init.body), status: response.status });
    return response;
  };
}

function tools(makeTool, calls) {
  const tool = (name, property, result) =>
    makeTool({
      name,
      description: `${name} (${property})`,
      inputSchema: { type: 'object', properties: { [property]: { type: 'string' } }, required: [property] },
      run: async (input) => {
        calls.push({ name, input });
        return result;
      },
    });
  return [tool('find_city', 'person', loop.city), tool('get_weather', 'city', loop.weather)];
}

const sdks = [
  { version: '1.20.0', Client: Anthropic, makeTool: betaTool },
  { version: '1.25.0', Client: AnthropicLater, makeTool: betaToolLater },
];

for (const { version, Client, makeTool } of sdks) {
  for (const stream of [false, true]) {
    const run = `node ${version}${stream ? ' streamed' : ''}`;
    test(`toolRunner of SDK ${version}${stream ? ' with stream: true' : ''} finishes a two-tool loop`, async () => {
      const sent = [];
      const calls = [];
      const client = new Client({
        baseURL: process.env.ZV_BASE_URL,
        apiKey: process.env.ZV_API_KEY,
        maxRetries: 0,
        fetch: recordingFetch(sent),
      });
      const runner = client.beta.messages.toolRunner({
        model,
        max_tokens: 256,
        tools: tools(makeTool, calls),
        messages: [{ role: 'user', content: `${loop.prompt} [${run}]` }],
        ...(stream ? { stream: true } : {}),
      });
      const final = await runner.runUntilDone();

      assert.equal(final.stop_reason, 'end_turn');
      assert.deepEqual(
        final.content.filter((block) => block.type === 'text').map((block) => block.text),
        [loop.answer],
      );
      assert.deepEqual(calls, [
        { name: 'find_city', input: { person: 'Ada' } },
        { name: 'get_weather', input: { city: 'Lisbon' } },
      ]);
      // The thread it opened was refused, and the runner went on without one: each turn sends everything.
      assert.equal(sent[0].body.thread?.type, 'create');
      assert.equal(sent[0].status, 400);
      const turns = sent.slice(1);
      assert.deepEqual(
        turns.map((request) => [request.status, request.body.thread, request.body.messages.length]),
        [
          [200, undefined, 1],
          [200, undefined, 3],
          [200, undefined, 5],
        ],
      );
      for (const request of turns) {
        assert.match(request.url, /\/v1\/messages(\?beta=true)?$/);
        assert.deepEqual(
          request.body.tools.map((tool) => tool.name),
          ['find_city', 'get_weather'],
        );
        assert.equal(request.body.stream ?? false, stream);
      }
    });
  }
}

// A thread the caller opens itself goes on without one only when asked to: by default the SDK hands on the refusal,
// which says what to send instead. Nothing of it reaches the engine.
for (const { version, Client } of sdks) {
  test(`a thread of SDK ${version} opened by its caller is refused with what to send instead`, async () => {
    const client = new Client({ baseURL: process.env.ZV_BASE_URL, apiKey: process.env.ZV_API_KEY, maxRetries: 0 });
    const thread = client.beta.messages.thread({ model, max_tokens: 16 });
    await assert.rejects(thread.send({ role: 'user', content: `${loop.ownThread} [node ${version}]` }), (error) => {
      assert.equal(error.status, 400);
      assert.equal(error.errorCode, 'thread_unsupported_request');
      assert.deepEqual(error.details.unsupported, ['thread']);
      assert.match(error.message, /keeps no conversation between requests, so it cannot start a message thread/);
      return true;
    });
    assert.equal(thread.previousMessageId, null);
  });
}

