// What the update banner says for an update-check result and the install's progress. Pure functions.
import { escapeHtml } from './format.mjs';
import { iconHtml } from './icons.mjs';

const NOTES_LIMIT = 120;
const UNHELPFUL_NOTES = /changelog|commit history|see the commits?/i;

// Release notes worth showing, cut to 117 characters and "…" beyond 120; null for none.
export function bannerNotes(notes) {
  if (typeof notes !== 'string' || !notes || UNHELPFUL_NOTES.test(notes)) return null;
  return notes.length > NOTES_LIMIT ? `${notes.slice(0, NOTES_LIMIT - 3)}…` : notes;
}

// The banner's markup for an available update, or '' when none is offered.
export function updateBannerHtml(result, install) {
  if (!result || result.available !== true) return '';
  const version = result.latest_version ? `v${escapeHtml(result.latest_version)}` : 'a new version';
  const status = install?.status;
  let text;
  let action;
  const busy = (word) => `<span class="status-pill on">${iconHtml('refresh-cw', 'spin')}${word}</span>`;
  if (status === 'downloading') {
    const total = Number(install.total_bytes) || 0;
    const pct = total > 0 ? ` ${Math.round(((Number(install.downloaded_bytes) || 0) / total) * 100)}%` : '';
    text = `Downloading Zorvane ${version}…${pct}`;
    action = busy('downloading');
  } else if (status === 'installing') {
    text = `Installing Zorvane ${version}…`;
    action = busy('installing');
  } else if (status === 'ready_to_restart') {
    text = `Zorvane ${version} is ready — restart to finish updating.`;
    action = '<button type="button" class="btn small primary" id="update-restart-btn">Restart to update</button>';
  } else {
    text = `Zorvane ${version} is available.`;
    action = '<button type="button" class="btn small" id="update-install-btn">Update now</button>';
  }
  const notes = bannerNotes(result.notes);
  return `<span class="status-pill warn">${iconHtml('circle', 'filled dot')}update available</span>
    <span class="banner-text">${text}</span>${notes ? `<span class="banner-notes muted">${escapeHtml(notes)}</span>` : ''}${action}`;
}
