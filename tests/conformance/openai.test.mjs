// The OpenAI SDK's chat-completions and responses calls served by a local GGUF model. The gateway's address, key
// and the model's own name come from the environment. The test model ends every reply at once; replies it cannot
// write (reasoning, a chosen text) are scripted where ZV_SCRIPTED_REPLIES lists them: a request whose input is
// `asks` gets those reasoning fragments and then those pieces of text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';

const client = new OpenAI({ baseURL: `${process.env.ZV_BASE_URL}/v1`, apiKey: process.env.ZV_API_KEY, maxRetries: 0 });
const model = process.env.ZV_GGUF_MODEL;
// The MLX test model (ZV_ENGINE=mlx) also ends its replies after a token or two, but cannot be made to write a
// given call.
const callsOnDemand = process.env.ZV_ENGINE !== 'mlx';
const finished = 'stop';
const forcedCalls = { skip: !callsOnDemand && 'the test model cannot be made to write a call' };
const scriptedReplies = JSON.parse(process.env.ZV_SCRIPTED_REPLIES ?? '[]');

// With no arguments to fill, a forced call of this function is fixed but for whitespace, so the tiny model writes
// it at once.
const pingTool = {
  type: 'function',
  function: {
    name: 'Ping',
    description: 'Check that the service answers',
    parameters: { type: 'object', properties: {}, additionalProperties: false },
  },
};

test('chat.completions.create, not streamed', async () => {
  const completion = await client.chat.completions.create({ model, max_tokens: 16, messages: [{ role: 'user', content: 'hi' }] });
  assert.equal(completion.object, 'chat.completion');
  assert.ok(completion.id);
  assert.equal(completion.choices[0].finish_reason, finished);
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
  assert.ok(chunks.some((c) => c.choices[0]?.finish_reason === finished));
  // Every chunk carries its one choice; the engine's counts go to the Live Log, not into the chunk stream.
  assert.ok(chunks.every((c) => c.choices.length === 1 && c.usage == null));
});

test('responses.create, not streamed', async () => {
  const response = await client.responses.create({ model, input: 'hi', max_output_tokens: 16 });
  assert.equal(response.object, 'response');
  assert.equal(response.status, 'completed');
  assert.ok(response.usage.input_tokens > 0);
});

test('responses.create, streamed, events in order', async () => {
  const stream = await client.responses.create({ model, input: 'hi', max_output_tokens: 16, stream: true });
  const types = [];
  let completed;
  for await (const event of stream) {
    types.push(event.type);
    if (event.type === 'response.completed' || event.type === 'response.incomplete') completed = event.response;
  }
  assert.equal(types[0], 'response.created');
  assert.equal(types.at(-1), 'response.completed');
  assert.ok(completed.usage.input_tokens > 0);
});

// The SDK's stream helper builds the response from the events as they come and hands each delta on with the text
// or arguments so far.
function followStream(stream) {
  const seen = { types: [], reasoning: [], text: [], textSoFar: [], args: [], argsSoFar: [] };
  stream.on('event', (event) => seen.types.push(event.type));
  stream.on('response.reasoning_summary_text.delta', (event) => seen.reasoning.push(event.delta));
  stream.on('response.output_text.delta', (event) => {
    seen.text.push(event.delta);
    seen.textSoFar.push(event.snapshot);
  });
  stream.on('response.function_call_arguments.delta', (event) => {
    seen.args.push(event.delta);
    seen.argsSoFar.push(event.snapshot);
  });
  return seen;
}

// Each running join of `pieces`: what a helper's snapshots read after each of them.
const runningJoins = (pieces) => pieces.map((_, i) => pieces.slice(0, i + 1).join(''));

// The answer text of a final response (the helper adds no output_text unless it parses the reply).
const answerText = (response) =>
  response.output
    .filter((item) => item.type === 'message')
    .flatMap((item) => item.content.map((part) => part.text))
    .join('');

test('responses.stream gives the final response and the text deltas of a reply', async () => {
  const stream = client.responses.stream({ model, input: 'hi', max_output_tokens: 16 });
  const seen = followStream(stream);
  const response = await stream.finalResponse();
  assert.equal(seen.types[0], 'response.created');
  assert.equal(seen.types.at(-1), 'response.completed');
  assert.equal(response.status, 'completed');
  assert.deepEqual(response.output.map((item) => item.type), ['message']);
  assert.equal(answerText(response), seen.text.join(''));
  assert.deepEqual(seen.textSoFar, runningJoins(seen.text));
});

for (const reply of scriptedReplies) {
  const kind = reply.reasoning.length > 0 ? 'a reply with reasoning' : 'a text reply';
  test(`responses.stream gives the final response and the deltas of ${kind}`, async () => {
    const stream = client.responses.stream({ model, input: reply.asks, max_output_tokens: 64 });
    const seen = followStream(stream);
    const response = await stream.finalResponse();
    assert.deepEqual(seen.reasoning, reply.reasoning);
    assert.deepEqual(seen.text, reply.text);
    assert.deepEqual(seen.textSoFar, runningJoins(reply.text));
    assert.equal(response.status, 'completed');
    assert.equal(answerText(response), reply.text.join(''));
    const reasoning = response.output.filter((item) => item.type === 'reasoning');
    assert.deepEqual(
      reasoning.map((item) => item.summary.map((part) => part.text).join('')),
      reply.reasoning.length > 0 ? [reply.reasoning.join('')] : [],
    );
  });
}

test('responses.stream gives a forced call from its arguments, then the reply to its output', forcedCalls, async () => {
  const tools = [{ type: 'function', strict: false, ...pingTool.function }];
  const asked = { role: 'user', content: 'is it up?' };
  const calling = client.responses.stream({
    model,
    input: [asked],
    tools,
    tool_choice: 'required',
    max_output_tokens: 512,
  });
  const seen = followStream(calling);
  const called = await calling.finalResponse();
  assert.equal(called.status, 'completed');
  const calls = called.output.filter((item) => item.type === 'function_call');
  assert.equal(calls.length, 1, JSON.stringify(called.output));
  const [call] = calls;
  assert.equal(call.name, 'Ping');
  assert.ok(call.call_id);
  assert.deepEqual(JSON.parse(call.arguments), {});
  assert.ok(seen.args.length > 0, 'the arguments arrive as deltas');
  assert.equal(seen.args.join(''), call.arguments);
  assert.deepEqual(seen.argsSoFar, runningJoins(seen.args));

  const answering = client.responses.stream({
    model,
    tools,
    max_output_tokens: 16,
    input: [
      asked,
      { type: 'function_call', call_id: call.call_id, name: call.name, arguments: call.arguments },
      { type: 'function_call_output', call_id: call.call_id, output: 'pong' },
    ],
  });
  followStream(answering);
  const answered = await answering.finalResponse();
  assert.equal(answered.status, 'completed');
  assert.ok(answered.output.some((item) => item.type === 'message'), JSON.stringify(answered.output));
});

test('chat.completions.create with tool_choice required writes a call of the function', forcedCalls, async () => {
  const completion = await client.chat.completions.create({
    model,
    max_tokens: 512,
    tools: [pingTool],
    tool_choice: 'required',
    messages: [{ role: 'user', content: 'is it up?' }],
  });
  const choice = completion.choices[0];
  assert.equal(choice.finish_reason, 'tool_calls');
  assert.equal(choice.message.tool_calls.length, 1, JSON.stringify(choice.message));
  const call = choice.message.tool_calls[0];
  assert.equal(call.type, 'function');
  assert.equal(call.function.name, 'Ping');
  assert.deepEqual(JSON.parse(call.function.arguments), {});
  assert.ok(call.id);
  assert.ok(completion.usage.prompt_tokens > 0);
});

test('chat.completions.create with tool_choice required, streamed', forcedCalls, async () => {
  const stream = await client.chat.completions.create({
    model,
    max_tokens: 512,
    stream: true,
    tools: [pingTool],
    tool_choice: 'required',
    messages: [{ role: 'user', content: 'is it up?' }],
  });
  let name = '';
  let args = '';
  const ids = new Set();
  let finish;
  for await (const chunk of stream) {
    for (const call of chunk.choices[0]?.delta?.tool_calls ?? []) {
      assert.equal(call.index, 0);
      if (call.id) ids.add(call.id);
      name += call.function?.name ?? '';
      args += call.function?.arguments ?? '';
    }
    finish = chunk.choices[0]?.finish_reason ?? finish;
  }
  assert.equal(finish, 'tool_calls');
  assert.equal(ids.size, 1);
  assert.equal(name, 'Ping');
  assert.deepEqual(JSON.parse(args), {});
});

// llama-server takes tool_choice only as a string and reads a named function as "auto"; the tiny model then ends
// its reply at once. Whatever the engine makes of it, the request is served and a call it writes is the named one.
test('chat.completions.create with a named function is served', async () => {
  const completion = await client.chat.completions.create({
    model,
    max_tokens: 512,
    tools: [pingTool],
    tool_choice: { type: 'function', function: { name: 'Ping' } },
    messages: [{ role: 'user', content: 'is it up?' }],
  });
  const choice = completion.choices[0];
  const calls = choice.message.tool_calls ?? [];
  assert.equal(choice.finish_reason, calls.length > 0 ? 'tool_calls' : finished);
  for (const call of calls) assert.equal(call.function.name, 'Ping');
});

// The gateway stores no responses: a request that continues an earlier one or a stored conversation, or names a
// stored prompt or item, carries only its newest input or leaves out what it names, and is refused, so the SDK
// raises at once rather than returning an answer given without it. So does a request holding an item of a kind the
// gateway does not read.
const asked = { role: 'user', content: 'where does Ada live?' };
const storesNothing = /Send the whole conversation in `input`/;
for (const [param, members, says] of [
  ['previous_response_id', { previous_response_id: 'resp_1' }, storesNothing],
  ['conversation', { conversation: 'conv_1' }, storesNothing],
  ['conversation', { conversation: { id: 'conv_1' } }, storesNothing],
  ['prompt', { prompt: { id: 'pmpt_1', version: '2' } }, storesNothing],
  ['input[1]', { input: [asked, { type: 'item_reference', id: 'msg_1' }] }, storesNothing],
  [
    'input[1]',
    { input: [asked, { type: 'web_search_call', id: 'ws_1', status: 'completed', action: { type: 'search' } }] },
    /an item of type 'web_search_call'/,
  ],
]) {
  for (const stream of [false, true]) {
    test(`responses.create with ${JSON.stringify(members)}${stream ? ', streamed,' : ''} raises BadRequestError`, async () => {
      await assert.rejects(
        client.responses.create({ model, input: 'and the weather there?', stream, ...members }),
        (error) => {
          assert.ok(error instanceof OpenAI.BadRequestError, String(error));
          assert.deepEqual([error.status, error.param, error.type], [400, param, 'invalid_request_error']);
          assert.match(error.message, says);
          return true;
        },
      );
    });
  }
}

// A coding client sends every earlier item back, its reasoning items and the empty text before its calls among
// them: the engine is not sent earlier reasoning, and the turn is answered.
test('responses.create with a history holding reasoning items, streamed, answers', async () => {
  const stream = await client.responses.create({
    model,
    stream: true,
    store: false,
    include: ['reasoning.encrypted_content'],
    max_output_tokens: 16,
    input: [
      { type: 'message', role: 'developer', content: [{ type: 'input_text', text: 'Answer briefly.' }] },
      { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'where does Ada live?' }] },
      { type: 'reasoning', id: 'rs_1', summary: [{ type: 'summary_text', text: 'Ask.' }], encrypted_content: 'e30=' },
      { type: 'message', role: 'assistant', content: [{ type: 'output_text', text: '', annotations: [] }] },
      { type: 'reasoning', id: 'rs_2', summary: [] },
      { type: 'message', role: 'assistant', content: [{ type: 'output_text', text: 'In Lyon.', annotations: [] }] },
      { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'and the weather there?' }] },
    ],
  });
  let completed;
  for await (const event of stream) if (event.type === 'response.completed') completed = event.response;
  assert.equal(completed?.status, 'completed');
});
