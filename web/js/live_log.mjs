// The Live Log view: the 5-second poll of the gateway's log, its filters, the rows whose detail the user opened
// (kept open across polls), the announcement of new problems, the footer's latest-event line, and the hand-off
// of every reply to the Overview.
import {
  categoryFilterOptions, filterLogEntries, footerLogRowHtml, logAnnouncement, logRowHtml, emptyLogNote,
} from './live_log_text.mjs';
import { escapeHtml } from './format.mjs';

let latestLogEntries = [];
let logsCategoryFilter = '';
let logsSeverityFilter = '';
const openLogIds = new Set();
let lastAnnouncedLogId = -1;
let logsAuthErrorShown = false;
let logsPoll = null;
let footerStaticHtml = null;

function renderFooterStatus(entries) {
  const footer = document.getElementById('footer-status');
  if (footerStaticHtml === null) footerStaticHtml = footer.innerHTML;
  const html = entries.length ? footerLogRowHtml(entries[0]) : footerStaticHtml;
  if (footer.innerHTML !== html) footer.innerHTML = html;
}

function renderLogs(entries) {
  const list = document.getElementById('logs-list');
  const scroll = list.scrollTop;
  const announced = logAnnouncement(entries, lastAnnouncedLogId);
  if (announced.text) document.getElementById('logs-announce').textContent = announced.text;
  lastAnnouncedLogId = announced.lastId;
  const shown = filterLogEntries(entries, logsCategoryFilter, logsSeverityFilter);
  list.innerHTML = shown.length
    ? shown.map((e) => logRowHtml(e, openLogIds.has(String(e.id)))).join('')
    : `<p class="empty">${escapeHtml(emptyLogNote(logsCategoryFilter, logsSeverityFilter))}</p>`;
  const present = new Set(entries.map((e) => String(e.id)));
  for (const id of [...openLogIds]) if (!present.has(id)) openLogIds.delete(id);
  for (const row of list.querySelectorAll('details.log-row-expand')) {
    row.addEventListener('toggle', () => {
      if (row.open) openLogIds.add(row.dataset.logId);
      else openLogIds.delete(row.dataset.logId);
    });
  }
  list.scrollTop = scroll;
  renderFooterStatus(entries);
}

async function refreshLogs() {
  const icon = document.getElementById('logs-refresh-icon');
  icon.classList.add('spin');
  try {
    const res = await keyedFetch('/api/logs');
    if (!res.ok) {
      if (res.status === 401 && !logsAuthErrorShown) {
        logsAuthErrorShown = true;
        showToast("Live Log can't authenticate — reload the page to restore it.", 'warn');
      }
      return;
    }
    logsAuthErrorShown = false;
    const body = await res.json();
    latestLogEntries = Array.isArray(body?.entries) ? body.entries : [];
    renderLogs(latestLogEntries);
    renderRequestHealthAndModelMix(latestLogEntries);
    renderLifecycleEvents(latestLogEntries);
  } catch {
    // The list on screen stays.
  } finally {
    icon.classList.remove('spin');
  }
}

function wireLiveLog() {
  const category = document.getElementById('logs-category-filter');
  category.insertAdjacentHTML('beforeend', categoryFilterOptions()
    .map((o) => `<option value="${escapeHtml(o.value)}">${escapeHtml(o.label)}</option>`).join(''));
  category.addEventListener('change', () => {
    logsCategoryFilter = category.value;
    renderLogs(latestLogEntries);
  });
  const severity = document.getElementById('logs-severity-filter');
  severity.addEventListener('change', () => {
    logsSeverityFilter = severity.value;
    renderLogs(latestLogEntries);
  });
  document.getElementById('logs-refresh').addEventListener('click', (event) => {
    event.preventDefault();
    logsPoll.runNow();
  });
}
