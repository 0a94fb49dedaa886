// The page's repeating polls. A poll asks again a fixed time after its previous reply came in, so it never has
// two requests in flight, and a poll that comes due while the page is hidden waits until the page shows again.
// The timers and the page's visibility come from `env`, so that the scheduling can be tested without a page.

function pageEnv() {
  return {
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id),
    hidden: () => document.hidden,
    onVisible: (fn) => document.addEventListener('visibilitychange', () => { if (!document.hidden) fn(); }),
  };
}

// Runs `run` (which may return a promise; a rejection is ignored) at once, unless `immediate` is false, and then
// `intervalMs` after each run has settled. The handle can stop the poll, ask for a run now (one that starts when
// the run in flight has settled, if there is one) and change the interval.
export function startPoll(run, intervalMs, { immediate = true, env = pageEnv() } = {}) {
  let interval = intervalMs;
  let timer = null;
  let running = false;
  let again = false;
  let dueWhileHidden = false;
  let stopped = false;

  const cancelTimer = () => {
    if (timer !== null) env.clearTimeout(timer);
    timer = null;
  };
  const schedule = (ms) => {
    cancelTimer();
    if (!stopped) timer = env.setTimeout(tick, ms);
  };

  async function tick() {
    timer = null;
    if (stopped || running) return;
    if (env.hidden()) {
      dueWhileHidden = true;
      return;
    }
    running = true;
    try {
      await run();
    } catch {
      // A failed round is the poll's own business; the next one comes as usual.
    }
    running = false;
    if (again) {
      again = false;
      tick();
    } else {
      schedule(interval);
    }
  }

  env.onVisible(() => {
    if (dueWhileHidden && !stopped) {
      dueWhileHidden = false;
      tick();
    }
  });

  const handle = {
    stop() {
      stopped = true;
      cancelTimer();
    },
    runNow() {
      if (stopped) return;
      if (running) {
        again = true;
      } else {
        cancelTimer();
        tick();
      }
    },
    setInterval(ms) {
      if (ms === interval) return;
      interval = ms;
      if (timer !== null) schedule(ms);
    },
    get interval() { return interval; },
    get stopped() { return stopped; },
  };
  if (immediate) tick();
  else schedule(interval);
  return handle;
}
