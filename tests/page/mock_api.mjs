// A small stand-in for the gateway's routes, for states only another machine or engine produces (Apple-silicon
// facts, MLX rows, scripted refusals). It serves the assembled page the way the gateway does: fresh nonces and
// the same Content-Security-Policy.
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { advanceClock, eventually } from './browser.mjs';

export const PAGE_FILE = process.env.ZV_DASHBOARD_PAGE;
export const MOCK_KEY = 'zorvane-0123456789abcdef0123456789abcdef';

function policy(nonce) {
  return `default-src 'self'; script-src 'nonce-${nonce}'; style-src 'nonce-${nonce}'; img-src 'self'; connect-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'`;
}

// Mocks a test has not closed (it failed before its end); `closeOpenMocks` closes them so that the test file's
// process can end instead of waiting on their listening sockets.
const openMocks = new Set();

export async function closeOpenMocks() {
  await Promise.all([...openMocks].map((mock) => mock.close()));
}

// Route handlers are keyed "METHOD /path"; each gets {query, body, headers} and returns [status, json] (json
// undefined for an empty body), or a promise of it. `calls` records every API request in order.
export async function startMockGateway(routes = {}) {
  const document = readFileSync(PAGE_FILE, 'utf8');
  const calls = [];
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'GET' && url.pathname === '/') {
      const csp = randomBytes(16).toString('hex');
      const page = document.replaceAll('__ZORVANE_REVEAL_NONCE_PLACEHOLDER__', randomBytes(16).toString('hex'))
        .replaceAll('__ZORVANE_CSP_NONCE__', csp);
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'content-security-policy': policy(csp) });
      res.end(page);
      return;
    }
    if (url.pathname.startsWith('/assets/')) {
      res.writeHead(404);
      res.end();
      return;
    }
    let raw = '';
    for await (const chunk of req) raw += chunk;
    let body = null;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch {
      body = raw;
    }
    const call = { method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), body, headers: req.headers, answered: false };
    // How many requests of the same route and query were still unanswered when this one came in, itself included.
    call.concurrent = calls.filter((c) => !c.answered && c.method === call.method && c.path === call.path && url.search === c.search).length + 1;
    call.search = url.search;
    calls.push(call);
    const handler = routes[`${req.method} ${url.pathname}`];
    const authorised = req.headers.authorization === `Bearer ${MOCK_KEY}`;
    let status;
    let json;
    if (!handler) {
      [status, json] = [404, { error: 'no such route in the mock' }];
    } else if (handler.open !== true && !authorised && url.pathname !== '/api/gateway/key/reveal') {
      [status, json] = [401, { type: 'error', error: { type: 'authentication_error', message: 'Zorvane: Missing or invalid Gateway API key' } }];
    } else {
      try {
        [status, json] = await handler(call);
      } catch (e) {
        [status, json] = [500, { error: `the mock's handler failed: ${e.message}` }];
      }
    }
    call.answered = true;
    if (status === 'drop') {
      req.socket.destroy();
      return;
    }
    res.writeHead(status, json === undefined ? {} : { 'content-type': 'application/json' });
    res.end(json === undefined ? '' : JSON.stringify(json));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const mock = {
    origin,
    calls,
    routes,
    // The requests of a route (and method), in order.
    callsTo: (path, method = 'GET') => calls.filter((c) => c.path === path && c.method === method),
    close: () => {
      openMocks.delete(mock);
      return new Promise((resolve) => { server.closeAllConnections(); server.close(() => resolve()); });
    },
  };
  openMocks.add(mock);
  return mock;
}

// A page of `browser` on a mock of `routes`, its clock paused at `clock` and its model rows shown. `step(ms,
// path)` moves the page's clock and waits until `path` has been asked again and the page has taken in the replies.
export async function clockedScenario(browser, routes, { clock, ...pageOptions }) {
  const mock = await startMockGateway(routes);
  const page = await browser.newPage({ clock, ...pageOptions });
  await page.goto(`${mock.origin}/`);
  await eventually(() => page.locator('#local-catalog-rows .model-row').count(), { what: 'rows' });
  return {
    mock, page,
    async step(ms, path) {
      const seen = mock.callsTo(path).length;
      await advanceClock(page, ms, () => mock.callsTo(path).length > seen, `a request to ${path}`);
    },
    now: () => page.evaluate(() => Date.now()),
    async close() { await page.close(); await mock.close(); },
  };
}

// Marks a handler as one that needs no key.
export function open(handler) {
  handler.open = true;
  return handler;
}

// The routes every page load calls, answering as an idle gateway with the given catalogs.
export function baseRoutes({ llama = [], mlx = [], capabilities = {}, provision = {}, servers = { llama: [], mlx: [] },
  running = { llama: [], mlx: [] }, vadud1 = null, calibration = {} } = {}) {
  const cap = (engine) => open((call) => {
    const c = capabilities[`${engine}:${call.query.model_id}`];
    return c ? [200, c] : [404, { error: 'unknown model' }];
  });
  return {
    'POST /api/gateway/key/reveal': open(() => [200, { key: MOCK_KEY }]),
    'GET /api/gateway/status': open(() => [200, { paused: false, version: '0.7.2' }]),
    'GET /api/llama/catalog': () => [200, { models: llama }],
    'GET /api/mlx/catalog': () => [200, { models: mlx }],
    'GET /api/llama/capability': cap('llama'),
    'GET /api/mlx/capability': cap('mlx'),
    'GET /api/models/live-status': () => [200, {}],
    'GET /api/llama/provision/status': (call) => [200, provision[`llama:${call.query.model_id}`] || { step: 'idle', error: null, bytes_downloaded: 0, bytes_total: 0 }],
    'GET /api/mlx/provision/status': (call) => [200, provision[`mlx:${call.query.model_id}`] || { step: 'idle', error: null, bytes_downloaded: 0, bytes_total: 0 }],
    'GET /api/llama/server/status/all': () => [200, servers.llama],
    'GET /api/mlx/server/status/all': () => [200, servers.mlx],
    'GET /api/llama/models': () => [200, { models: running.llama }],
    'GET /api/mlx/models': () => [200, { models: running.mlx }],
    'GET /api/llama/calibration': (call) => [200, calibration[`llama:${call.query.model_id}`] || { status: { step: 'idle', error: null, cancelling: false, progress: null }, record: null, stale_reason: null, advisory: null, last_failure: null }],
    'GET /api/mlx/calibration': (call) => [200, calibration[`mlx:${call.query.model_id}`] || { status: { step: 'idle', error: null, cancelling: false, progress: null }, record: null, stale_reason: null, advisory: null }],
    'GET /api/vadud1/status': () => [200, vadud1 || { active_claude_alias: null, busy: false, disabled: false, display_name: null, engine: null, last_switch_error: null, owned_by_vadud1: false, running: false, stale: false }],
    ...idleStatusRoutes(),
  };
}

// The status, log, settings, storage, alert and update routes of a gateway that has served nothing yet.
export function idleStatusRoutes() {
  return {
    'GET /api/throughput': () => [200, throughput()],
    'GET /api/system/resources': open(() => [200, { apple_silicon: false, total_ram_bytes: 64e9, available_ram_bytes: 40e9, warning: null, chip: null, thermal_state: null }]),
    'GET /api/context-usage': () => [200, { has_data: false }],
    'GET /api/vision-events': open(() => [200, { has_data: false }]),
    'GET /api/logs': () => [200, { entries: [] }],
    'GET /api/compaction-cache/stats': open(() => [200, { entry_count: 0, max_entries: 20, hits: 0, misses: 0 }]),
    'GET /api/disk-usage': () => [200, { categories: [], orphaned: [], total_bytes: 0 }],
    'GET /api/orphan-alerts': () => [200, { alerts: [] }],
    'GET /api/patch-alerts': () => [200, { alerts: [] }],
    'GET /api/settings': () => [200, guardSettings()],
    'GET /api/settings/defaults': () => [200, guardSettings()],
    'GET /api/update/status': open(() => [200, { result: null }]),
    'GET /api/update/install/status': open(() => [200, { result: null }]),
    'GET /api/adapter-manifest/status': open(() => [200, { result: null }]),
  };
}

// A throughput snapshot of a gateway that has served nothing yet, with `over` laid over it.
export function throughput(over = {}) {
  return {
    prefill_progress: null, tpm: 0, tps: 0, prefill_tpm: 0, prefill_tps: 0, decode_tpm: 0, decode_tps: 0,
    tps_live: null, decode_tps_live: null, prefill_tps_live: null, decode_tps_peak: null, prefill_tps_peak: null,
    rpm: 0, has_ever_recorded: false, last_activity_ms: null, active_streams: 0, active_model_count: 0,
    any_active_stream_is_cold_start: false, any_active_stream_is_prefilling: false, cache_hit_pct: null, ...over,
  };
}

// The guard settings as the gateway answers them, with `over` laid over them.
export function guardSettings(over = {}) {
  return {
    admission_queue_wait_secs: 600, autoload_enabled: true, autoload_wait_secs: 120, control_plane_overall_secs: 30,
    control_plane_stall_secs: 10, idle_unload_secs: 1800, inference_chat_overall_secs: 900, inference_chat_stall_secs: 120,
    internal_call_overall_secs: 300, internal_call_stall_secs: 60, llama_dispatch_rate_limit: 30,
    llama_sustained_dispatch_limit: 42, llama_sustained_token_limit: 8000000, local_backend_probation_cooldown_secs: 60,
    local_backend_probation_max_attempts: 3, local_failure_escalation_threshold: 5, local_prime_on_model_load: true,
    local_prime_yields_to_real_requests: false, mlx_dispatch_rate_limit: 30, mlx_max_concurrent_per_model: 4,
    mlx_speculative: true, mlx_sustained_dispatch_limit: 42, mlx_sustained_token_limit: 8000000,
    vadud1_auto_load_enabled: false, vadud1_auto_unload_enabled: false, stream_content_stall_secs: 300, ...over,
  };
}

// A catalog row with every member the page reads.
export function catalogRow(id, overrides = {}) {
  return {
    id, display_name: id, family: 'qwen', claude_alias: `claude-${id}`, codex_alias: null, context_length: 32768, n_slots: 1,
    params_string: '9B', architecture: { kind: 'dense' }, quantization: 'Q4_K_M', swe_bench_verified: null,
    source_url: null, size_bytes: 5e9, drafter_bytes: 0, drafter_kind: null, required_ram_bytes: 7e9,
    kv_bytes_per_token: null, editors_choice: false, vision: false, vision_verified: null, reasoning_capable: false,
    role: 'primary', recommendation_excluded: false, disabled: false, disabled_reason: null, disabled_at_ms: null,
    measured_decode_tok_s: [35, 48], speed_band_floor: null, measured_decode_at_depth_tok_s: null,
    measured_under: { kind: 'conditions_not_recorded' }, reasoning_effort_override: null,
    ...overrides,
  };
}

export function capability(overrides = {}) {
  return {
    apple_silicon: false, total_ram_bytes: 64e9, available_ram_bytes: 40e9, required_ram_bytes: 7e9,
    meets_requirements: true, hard_blocked: false, warning: null, engine_resolvable: true, ...overrides,
  };
}
