// What the Manage dialog says about each engine start flag and each reasoning-effort level. Pure data and
// functions.

export const HIDDEN_TUNING_FIELDS = new Set(['llama_slot_save']);

export const TUNING_FIELD_HINTS = {
  llama_flash_attn: 'A faster method for the engine’s internal attention math. Default “on” measured up to 40% faster on this hardware. Switch to “auto” if a model fails to load — that lets the engine pick automatically instead of forcing it on.',
  llama_cache_type_k: 'How precisely the engine stores the “K” half of its short-term conversation memory. f16 (default) is full precision — the safe, recommended choice. More compressed options save memory but measured slower here.',
  llama_cache_type_v: 'Same idea as the K setting above, for the other half of conversation memory (“V”). Usually left matched to K.',
  llama_spec_type: 'Turns on a technique where the engine guesses several words ahead and checks them, instead of writing one word at a time — often faster with no loss in quality. Default (ngram-map-k4v) is Zorvane’s own tested best all-rounder. “none” turns it off completely.',
  swa_full: 'Forces a model to remember the FULL conversation instead of only a recent sliding window. Only a few specific models need this — leave off unless a model’s own instructions say it’s required.',
  llama_ubatch_size: 'How many words of your prompt the engine processes together while reading it. 1536 (default) is Zorvane’s own tested best value on this hardware — larger values were measured slower, not faster, on real prompts.',
  llama_mlock: 'Keeps the model pinned in memory so your computer can’t swap it out under memory pressure. On (default) measured 26% faster responses, at the cost of holding more RAM continuously.',
  llama_no_mmap: 'Loads the entire model into memory up front instead of reading it from disk as needed. Off (default) starts faster for almost everyone — only turn on while troubleshooting disk-related slowdowns.',
  llama_load_mode: 'Advanced, engine-version-specific alternative to the two memory settings above. Leave blank — those two settings already cover the normal cases.',
  llama_cache_reuse: 'An experimental setting for reusing partial memory when the start of a conversation changes slightly. Off (0) by default — testing found it doesn’t help on Zorvane’s own models today.',
  llama_cache_ram_mib: 'How much memory Zorvane lets the engine set aside to remember recent conversations, so returning to one can be instant instead of a slow re-read. The default was sized from a real memory incident on this machine — raising it uses more RAM but avoids slow re-reads; 0 falls back to the engine’s own smaller built-in default.',
  llama_batch_size: 'The largest group of prompt words the engine gathers before splitting it into the smaller chunks set above. 0 (default) leaves this at the engine’s own setting — untested on Zorvane’s models, not yet recommended to change.',
  llama_kv_unified: 'Lets multiple requests at once share one memory pool instead of separate ones. Off (default) — tested on this hardware and made no real difference.',
  llama_threads: 'How many CPU threads the engine uses. 0 (default) lets it auto-detect. Manually setting a number was tested here and made no consistent improvement.',
  llama_cache_idle_slots: 'Whether the engine saves a conversation’s memory when you stop typing, so coming back to it can be instant. On (default, the engine’s normal behavior) — turning it off was tested as a possible memory fix and didn’t help.',
  llama_cache_ram_disabled: 'An emergency switch that fully turns off the conversation-memory feature above. Off (default, normal) — Zorvane only turns this on itself if that feature is ever misbehaving.',
  llama_spec_draft_n_max: 'How many words ahead the “guess ahead” feature above drafts at once, when it’s turned on. 0 (default) uses the engine’s own default of 3. Has no effect while the setting above is “none”.',
  llama_spec_ngram_size_m: 'How wide a slice of your recent text the “repeat-lookup” guess-ahead drafter (the ngram options above, including this app’s own default) searches per check. 0 (default) uses the engine’s own built-in value of 48 — untested on Zorvane’s models, not yet recommended to change. Has no effect unless the setting above is one of the ngram options.',
  mlx_kv_bits: 'Would compress the model’s short-term memory to save RAM. Currently disabled — real testing found it makes every model slower, not faster. Leave at 0.',
  mlx_kv_quant_scheme: 'Which compression method the setting above would use, if it were turned on. Has no effect while that setting is 0.',
  mlx_kv_group_size: 'A tuning number for the compression method above. Has no effect while mlx_kv_bits is 0.',
  mlx_quantized_kv_start: 'How far into a conversation the compression above would start, if it were enabled. 0 (default) means “don’t touch this — use the engine’s own default.” Has no effect while mlx_kv_bits is 0.',
  mlx_dflash_block_tokens: 'How many words the DFlash2 speed-up drafter guesses ahead per check, on models that ship one. 4 (default) is Zorvane’s own tested best value — a real, measured 1.37x faster than the alternative. Only affects a model whose drafter actually uses this technique; has no effect on any other model.',
  mlx_dflash_draft_bits: 'Shrinks the DFlash2 drafter to 4 or 8 bits so it guesses faster. 4 (default) measured faster with the same answers; 0 keeps the full-size drafter. Only affects a model with a DFlash2 drafter.',
};

export const TUNING_OPTION_HINTS = {
  none: 'No speculation — the engine writes one word at a time.',
  'draft-simple': 'Would use a separate, smaller “draft” model to guess ahead. Zorvane has never actually run this option — no real measurement exists here.',
  'draft-eagle3': 'Would use a specialized guessing head trained alongside the model. Zorvane has never run this either — outside reports range from no help to about 30% faster, but nothing has been measured here.',
  'draft-mtp': 'Uses guessing ability already built into the model file — no extra model needed. Real wins measured here, up to 82% faster, but only when paired with an ngram option, and only at a small guess-ahead depth — a larger depth measured WORSE than no speculation at all on one model.',
  'draft-dflash': 'Uses a separate specialized draft model. One real win measured here (56% faster) on one specific model/publisher pairing — too little tested to recommend broadly.',
  'ngram-simple': 'Looks for repeats of your own recent text to guess ahead — no extra model needed. Lightly tested here; roughly a wash.',
  'ngram-map-k': 'A refinement of the repeat-lookup idea above. Lightly tested here with a small real gain — never turned on by default.',
  'ngram-map-k4v': 'The current default. Looks for repeats of your own recent text to guess ahead — no extra model needed. Real wins measured here on most models (33% to over 100% faster), especially when editing existing text rather than writing fresh. One model measured slightly slower and has this turned off specifically for it.',
  'ngram-mod': 'A newer variant of the repeat-lookup idea. Zorvane has never actually completed a real test of this option.',
  'ngram-cache': 'An older repeat-lookup method. Mixed real results here — helps on some models, hurts others, and struggles especially on “mixture of experts”-style models.',
};

export function tuningOptionHintFor(value) {
  const text = String(value ?? '');
  if (text.includes(',')) {
    const parts = text.split(',').map((p) => p.trim()).join(' + ');
    return `Stacks multiple techniques together: ${parts}. Select just one of them to see that option’s own explanation here.`;
  }
  return TUNING_OPTION_HINTS[text] || TUNING_FIELD_HINTS.llama_spec_type;
}

export const EFFORT_LEVELS = [
  { value: '', label: 'client default' },
  { value: 'off', label: 'off — no chain of thought' },
  { value: 'low', label: 'low' },
  { value: 'medium', label: 'medium' },
  { value: 'high', label: 'high' },
];

export const EFFORT_SELECT_TITLE = 'Caps reasoning for this model across every client. A client can ask for less, never more. Off tells the model to skip reasoning. Client default sets no cap.';

// Whether a control's value equals the field's effective value, compared by type.
export function tuningFieldEquals(effective, controlValue) {
  if (typeof effective === 'number') return Number(controlValue) === effective;
  if (typeof effective === 'boolean') return Boolean(controlValue) === effective;
  return String(controlValue ?? '') === String(effective ?? '');
}

// The kind of control a field gets: "select" (with its values), "switch", "number" or "text".
export function tuningControlKind(field, effective, enumValues) {
  if (enumValues && Array.isArray(enumValues[field])) return 'select';
  if (typeof effective === 'boolean') return 'switch';
  if (typeof effective === 'number') return 'number';
  return 'text';
}

export function effortToastText(alias, level, escape) {
  const a = `<b>${escape(alias)}</b>`;
  if (level === 'off') return `Reasoning for ${a} set to off for every client.`;
  if (level) return `Reasoning for ${a} capped at "${escape(level)}" for every client.`;
  return `Reasoning cap for ${a} removed — each client chooses its own.`;
}
