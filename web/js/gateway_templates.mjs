// The ready-to-paste client settings of the Gateway view, built from the gateway address, a key and the model
// names. Pure functions: the view calls them with the masked key to display and with the real key to copy.

export const VADUD1_CLAUDE_ALIAS = 'claude-vadud1';
export const VADUD1_NATIVE_ALIAS = 'vadud1';

export function maskedKeyOf(key, revealed) {
  if (!key) return 'Loading…';
  if (revealed) return key;
  return '\u2022'.repeat(10) + key.slice(-4);
}

// {claudeAlias, nativeId, hermesModel, imageInput} for the snippets; null when nothing can be named.
export function modelNames(hasVadud1Candidates, pick) {
  if (hasVadud1Candidates) {
    return { claudeAlias: VADUD1_CLAUDE_ALIAS, nativeId: VADUD1_NATIVE_ALIAS, hermesModel: VADUD1_NATIVE_ALIAS, imageInput: true };
  }
  if (!pick) return null;
  return {
    claudeAlias: pick.alias,
    nativeId: pick.codexAlias || pick.label,
    hermesModel: pick.label,
    imageInput: pick.vision === true || pick.vision === 'unverified',
  };
}

export function claudeCodeCommand(endpoint, key, alias) {
  return `ANTHROPIC_BASE_URL="${endpoint}" ANTHROPIC_API_KEY="${key}" ANTHROPIC_MODEL="${alias}" API_TIMEOUT_MS="1800000" ANTHROPIC_CUSTOM_HEADERS="X-Zorvane-Client: claude-code" claude`;
}

export function codexConfig(endpoint, key, id) {
  return [
    'model_provider = "zorvane"',
    `model = "${id}"`,
    '',
    '[model_providers.zorvane]',
    'name = "Zorvane"',
    `base_url = "${endpoint}/v1"`,
    'wire_api = "responses"',
    '',
    '[model_providers.zorvane.http_headers]',
    `"x-api-key" = "${key}"`,
  ].join('\n');
}

export function codexOssCommand(id) {
  return `codex --oss --local-provider zorvane --model "${id}"`;
}
export const CODEX_OSS_PROVIDER_LINE = 'oss_provider = "zorvane"';
export const CODEX_ENV_KEY_LINE = 'env_key = "ZORVANE_GATEWAY_KEY"';

export function openCodeEntry(endpoint, key, id, imageInput) {
  const model = imageInput
    ? `{ "name": "${id}", "attachment": true, "modalities": { "input": ["text", "image"], "output": ["text"] } }`
    : `{ "name": "${id}" }`;
  return [
    '// Add this "zorvane" entry to the "provider" object in ~/.config/opencode/opencode.jsonc,',
    `// and set "model" to "zorvane/${id}"`,
    '"zorvane": {',
    '  "npm": "@ai-sdk/openai-compatible",',
    '  "name": "Zorvane",',
    '  "options": {',
    `    "baseURL": "${endpoint}/v1",`,
    `    "apiKey": "${key}"`,
    '  },',
    `  "models": { "${id}": ${model} }`,
    '}',
  ].join('\n');
}

export function piConfig(endpoint, key, id, imageInput) {
  const model = imageInput ? { id, input: ['text', 'image'] } : { id };
  return JSON.stringify({
    providers: { zorvane: { baseUrl: `${endpoint}/v1`, api: 'openai-completions', apiKey: key, models: [model] } },
  }, null, 2);
}

export function anthropicSnippet(endpoint, key, alias) {
  return [
    '# Any Anthropic-SDK-based tool (/v1/messages) — set these and point it at Zorvane',
    `export ANTHROPIC_BASE_URL="${endpoint}"`,
    `export ANTHROPIC_API_KEY="${key}"`,
    `export ANTHROPIC_MODEL="${alias}"`,
  ].join('\n');
}

export function openAiSnippet(endpoint, key, id) {
  return [
    '# Any OpenAI-SDK-based tool (/v1/chat/completions) — set these and point it at Zorvane',
    `export OPENAI_BASE_URL="${endpoint}/v1"`,
    `export OPENAI_API_KEY="${key}"`,
    `# model: ${id}`,
  ].join('\n');
}

// `running` lists the running picks, RIZE Viraro first: {alias, label, contextLength, engineLabel}.
export function claudeDesktopModelList(hasVadud1Candidates, running) {
  const list = [];
  if (hasVadud1Candidates) {
    list.push({ name: VADUD1_CLAUDE_ALIAS, labelOverride: 'Vadud1 — routes to whichever model is active', supports1m: false });
  }
  for (const pick of running) {
    list.push({
      name: pick.alias,
      labelOverride: `${pick.label} · ${pick.engineLabel}`,
      supports1m: Number(pick.contextLength) >= 1000000,
    });
  }
  return list;
}

export function claudeDesktopFullConfig(endpoint, key, modelList) {
  return JSON.stringify({
    $schemaVersion: 2,
    inference: {
      provider: 'gateway',
      baseUrl: endpoint,
      customHeaders: { 'X-Zorvane-Client': 'claude-desktop' },
      credential: { kind: 'static', apiKey: key },
    },
    models: { list: modelList },
  }, null, 2);
}

export const DESKTOP_LAUNCH = {
  mac: { command: 'open -n -a "Claude"', label: 'macOS', hint: 'Run in a terminal — already running? This opens a fresh instance.' },
  windows: { command: 'Claude.exe', label: 'Windows', hint: 'Run via Win+R, or Shift+click its taskbar/Start icon for a new window.' },
  linux: { command: 'claude-desktop', label: 'Linux', hint: 'Run in a terminal — repeated runs spawn a new instance.' },
};

export function detectDesktopOs(platform, userAgent) {
  if (/Mac|iPhone|iPad/.test(platform || '') || /Macintosh/.test(userAgent || '')) return 'mac';
  if (/Win/.test(platform || '') || /Windows/.test(userAgent || '')) return 'windows';
  return 'linux';
}
