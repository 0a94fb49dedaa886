// The page's requests that carry the gateway key, and the rotation of that key. The gateway refuses the old key
// the moment it has rotated, so once the page asks for a rotation no keyed request leaves with the old key: new
// ones wait, those already out end first (a request still out after `settleMs` was checked long ago, as one the
// gateway holds on to), then the rotation is sent, and the waiting requests go on with the key it answered, or
// with the old one when it failed. The transport, the timers and the key's home come from the caller, so that
// the hold can be tested without a page.

// `send(url, init)` is fetch; `ready()` settles once the first key is known (or will never be); `key` is
// {get, set}. A rotation that is not answered within `answerMs` counts as failed.
export function keyedRequests({ send, ready, key, timers, settleMs = 5000, answerMs = 30000 }) {
  let rotation = null;
  const out = new Set();

  const keyHeader = () => {
    const current = key.get();
    return current ? { Authorization: `Bearer ${current}` } : {};
  };

  // {done: true, value} once `promise` (which does not reject) has settled, or {done: false} after `ms`.
  const within = (promise, ms) => new Promise((resolve) => {
    const timer = timers.setTimeout(() => resolve({ done: false }), ms);
    promise.then((value) => { timers.clearTimeout(timer); resolve({ done: true, value }); });
  });

  // fetch with the key; it waits for the first key and for a rotation under way.
  async function keyedFetch(url, init = {}) {
    await ready();
    while (rotation) await rotation;
    const request = send(url, { ...init, headers: { ...init.headers, ...keyHeader() } });
    const ended = request.then(() => {}, () => {});
    out.add(ended);
    ended.then(() => out.delete(ended));
    return request;
  }

  // POSTs `url` (the rotation route) once no keyed request is out; {ok, status, body}, the new key taken from
  // `body.key` before any waiting request goes on.
  async function rotateKey(url) {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    while (rotation) await rotation;
    rotation = held;
    try {
      await ready();
      await within(Promise.all(out), settleMs);
      const answered = send(url, { method: 'POST', headers: keyHeader() })
        .then(async (res) => ({ ok: res.ok, status: res.status, body: await res.json().catch(() => null) }))
        .catch((error) => ({ error }));
      const outcome = await within(answered, answerMs);
      if (!outcome.done) throw new Error(`the gateway did not answer within ${answerMs / 1000} s`);
      const reply = outcome.value;
      if (reply.error) throw reply.error;
      if (reply.ok && reply.body && typeof reply.body.key === 'string') key.set(reply.body.key);
      return reply;
    } finally {
      rotation = null;
      release();
    }
  }

  return { keyedFetch, rotateKey };
}
