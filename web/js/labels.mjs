// How a model is named and marked in the rows: parameter and context labels, the family tile, drafter and
// architecture texts. Pure functions.
import { formatThousands } from './format.mjs';

export function localDisplayName(model) {
  return (model && (model.display_name || model.id)) || '';
}

export function paramsLabel(model) {
  const arch = model?.architecture;
  if (arch && arch.kind === 'moe' && arch.total_params_b != null && arch.active_params_b != null) {
    return `${arch.total_params_b}B-A${arch.active_params_b}B`;
  }
  return model?.params_string || '';
}

// {text, hint, title}: the per-conversation context, and the split across slots when there is one.
export function perConversationCtx(model) {
  const total = Number(model?.context_length) || 0;
  const slots = Number(model?.n_slots) || 0;
  if (!slots || slots <= 1) return { text: `${formatThousands(total)} ctx`, hint: '', title: '' };
  const per = Math.floor(total / slots);
  return {
    text: `${formatThousands(per)} ctx`,
    hint: ` (of ${formatThousands(total)} across ${slots} slots)`,
    title: `Per conversation. llama.cpp splits its total ${formatThousands(total)}-token KV budget across ${slots} concurrent slots, so one chat can use ${formatThousands(per)}.`,
  };
}

// null without an architecture; {text, title} otherwise.
export function architectureBadge(model) {
  const arch = model?.architecture;
  if (!arch) return null;
  if (arch.kind === 'dense') {
    return {
      text: 'Dense',
      title: 'Every parameter runs on every token — simpler, but the base-model size directly sets the memory-bandwidth speed ceiling.',
    };
  }
  const experts = arch.active_experts != null && arch.total_experts != null
    ? ` (${arch.active_experts} of ${arch.total_experts} experts active per token)` : '';
  return {
    text: `MoE · ${arch.active_params_b}B active`,
    title: `Only ~${arch.active_params_b}B of this model's ${arch.total_params_b}B total parameters run per token${experts} — why a Mixture-of-Experts model can be faster than a dense model of the same total size.`,
  };
}

const DRAFTER_KIND_LABELS = { dflash2: 'DFlash2 drafter', mlx_mtp: 'MTP drafter', llama_gguf: 'GGUF draft model' };
export function draftZorvaneKindLabel(kind) {
  return DRAFTER_KIND_LABELS[kind] || 'drafter';
}

const FAMILY_KEYS = [
  ['qwen', 'qwen'], ['deepseek', 'deepseek'], ['gemma', 'gemma'], ['glm', 'glm'], ['ornith', 'ornith'],
  ['bonsai', 'bonsai'], ['llama', 'llama'], ['muse', 'meta'],
];
export function modelFamilyColorKey(family) {
  const f = String(family || '').toLowerCase();
  const hit = FAMILY_KEYS.find(([needle]) => f.includes(needle));
  return hit ? hit[1] : '';
}

const LOGO_FILES = {
  bonsai: 'tree.png', llama: 'llama.png', qwen: 'qwen.png', deepseek: 'deepseek.png', gemma: 'gemma.png',
  ornith: 'ornith.png', meta: 'meta.png', glm: 'glm.png',
};
export function modelLogoUrl(familyKey) {
  return `/assets/model-logos/${LOGO_FILES[familyKey] || 'mark.png'}`;
}

function nameCore(displayName) {
  const name = String(displayName || '');
  const cut = name.indexOf(' (');
  return cut >= 0 ? name.slice(0, cut) : name;
}

const PARAM_COUNT_WORD = /^A?\d+(\.\d+)?[BMK]$/i;
const VERSION_WORD = /^[A-Za-z]*(\d+(?:\.\d+)?)$/;

export function modelInitials(displayName) {
  const core = nameCore(displayName);
  const words = core.split(/[\s-]+/).filter((w) => /^[A-Za-z]{2}/.test(w));
  if (words.length >= 2) return (words[0][0] + words[1][0]).toUpperCase();
  if (words.length === 1) return words[0].slice(0, 2).toUpperCase();
  return (core.match(/[A-Za-z0-9]/g) || []).slice(0, 2).join('').toUpperCase();
}

// The version number a name carries ("Qwen3.5 9B" → "3.5"), else the name's initials.
export function modelVersionLabel(displayName) {
  for (const word of nameCore(displayName).split(/[\s-]+/)) {
    if (!word || /^[A-Za-z]+$/.test(word) || PARAM_COUNT_WORD.test(word)) continue;
    const m = VERSION_WORD.exec(word);
    if (!m) continue;
    if (/^\d{3,}$/.test(word)) continue;
    return m[1];
  }
  return modelInitials(displayName);
}
