// The Help view: its jump list, and the feedback form that sends a bug report or a feature request, with the
// request metadata the user has seen in the preview before it goes.
import { escapeHtml } from './format.mjs';
import { buildDiagnosticsPreview } from './live_log_text.mjs';

let feedbackCategory = 'bug';
const fbEl = (id) => document.getElementById(id);

function jumpToHelp(targetId) {
  openSection('block-help');
  const target = fbEl(targetId);
  if (target?.tagName === 'DETAILS') target.open = true;
  scrollToElement(target || fbEl('block-help'));
}

function setFeedbackCategory(category) {
  feedbackCategory = category;
  for (const btn of document.querySelectorAll('[data-role="feedback-category-btn"]')) {
    const pressed = btn.dataset.category === category;
    btn.classList.toggle('primary', pressed);
    btn.setAttribute('aria-pressed', String(pressed));
  }
}

function openFeedbackSection() {
  openSection('block-help');
  const section = fbEl('feedback-report-bug');
  section.open = true;
  scrollToElement(section, 'center');
  fbEl('feedback-context-block').hidden = true;
  return section;
}

function openFeedbackForCriticalEvent(context) {
  openFeedbackSection();
  setFeedbackCategory('bug');
  fbEl('feedback-context-text').value = context;
  fbEl('feedback-context-block').hidden = !context;
  fbEl('feedback-message').focus({ preventScroll: true });
}

function showDiagnosticsPreview(show) {
  if (show) fbEl('feedback-diagnostics-preview-text').value = JSON.stringify(buildDiagnosticsPreview(latestLogEntries), null, 2);
  fbEl('feedback-diagnostics-preview').hidden = !show;
}

// Why a report didn't go, as the toast says it: the gateway's words without the "Zorvane: " it puts before every
// refusal (the page is Zorvane already), after "Couldn't send your report: " unless they say that themselves.
function feedbackFailureText(reason) {
  const text = String(reason).replace(/^Zorvane: /, '');
  return /^Couldn't send your report\b/.test(text) ? text : `Couldn't send your report: ${text}`;
}

async function sendFeedback() {
  const message = fbEl('feedback-message').value.trim();
  const attach = fbEl('feedback-attach-diagnostics').checked;
  if (!message) {
    showToast('Enter a message first.', 'warn');
    return;
  }
  if (attach && fbEl('feedback-diagnostics-preview').hidden) {
    showDiagnosticsPreview(true);
    showToast('Review the attached request metadata below, then click Send again.', 'warn');
    return;
  }
  const send = fbEl('feedback-send-btn');
  send.disabled = true;
  try {
    const reply = await authedSend('POST', '/api/feedback', { category: feedbackCategory, message, attach_diagnostics: attach });
    if (!reply.ok) {
      const text = reply.body && (reply.body.error?.message || (typeof reply.body.error === 'string' && reply.body.error));
      throw new Error(text || `send failed (${reply.status})`);
    }
    showToast('Thanks — sent.', 'route');
    fbEl('feedback-message').value = '';
    fbEl('feedback-context-block').hidden = true;
    showDiagnosticsPreview(false);
    fbEl('feedback-attach-diagnostics').checked = false;
  } catch (e) {
    showToast(escapeHtml(feedbackFailureText(e.message)), 'warn');
  }
  send.disabled = false;
}

function wireHelp() {
  fbEl('help-jumplist').addEventListener('click', (event) => {
    const link = event.target.closest('[data-jump]');
    if (!link) return;
    event.preventDefault();
    jumpToHelp(link.dataset.jump);
  });
  fbEl('help-feedback-link').addEventListener('click', (event) => {
    event.preventDefault();
    openFeedbackSection();
    // The section's own smooth scroll brings the box into view; a focus that scrolled too would move the frame.
    fbEl('feedback-message').focus({ preventScroll: true });
  });
  for (const btn of document.querySelectorAll('[data-role="feedback-category-btn"]')) {
    btn.addEventListener('click', () => setFeedbackCategory(btn.dataset.category));
  }
  fbEl('feedback-attach-diagnostics').addEventListener('change', (event) => showDiagnosticsPreview(event.target.checked));
  fbEl('feedback-preview-btn').addEventListener('click', () => showDiagnosticsPreview(fbEl('feedback-diagnostics-preview').hidden));
  fbEl('feedback-send-btn').addEventListener('click', sendFeedback);
  setFeedbackCategory('bug');
}
