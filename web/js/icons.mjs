// Icons come from the inline sprite of the document, by name ("check" → #i-check).
export function iconHtml(name, cls = '') {
  return `<svg class="icon${cls ? ` ${cls}` : ''}" aria-hidden="true" focusable="false"><use href="#i-${name}"></use></svg>`;
}
