// The save queue: plain logic with no DOM, so the Node tests load it as it is.
import { retryDelay } from './helpers.js';

// Saves go out one at a time, in order, so a slow early save never lands over a later one; of a
// topic only its newest text waits. A failed save is tried again on its own after a pause that
// grows while saves keep failing, at once when the voice service is seen answering again, and
// whenever a newer text comes.
export class SaveQueue {
  constructor({ send, onSaved, onFailed, onChange }) {
    this.send = send;
    this.onSaved = onSaved;
    this.onFailed = onFailed;
    this.onChange = onChange;
    this.waiting = new Map();  // sid -> the newest text not sent yet
    this.sending = null;  // { sid, text, dropped, done }
    this.failures = 0;  // failed saves in a row
    this.lastError = '';  // the text of the last failure of this run
    this.timer = null;
  }

  get unsaved() {
    return this.sending !== null || this.waiting.size > 0;
  }

  get failing() {
    return this.failures > 0;
  }

  add(sid, text) {
    this.waiting.delete(sid);
    this.waiting.set(sid, text);
    this.pump();
  }

  // Takes a topic's text out of the queue (its topic is reset or deleted) and returns it, if any:
  // a save of it already on its way is not tried again.
  take(sid) {
    let text = this.waiting.has(sid) ? this.waiting.get(sid) : null;
    this.waiting.delete(sid);
    if (this.sending && this.sending.sid === sid) {
      this.sending.dropped = true;
      if (text === null) text = this.sending.text;
    }
    this.changed();
    return text;
  }

  // Takes a topic's text out of the queue if it waits, leaving a save already on its way alone.
  unqueue(sid) {
    const text = this.waiting.has(sid) ? this.waiting.get(sid) : null;
    this.waiting.delete(sid);
    this.changed();
    return text;
  }

  // Every text not confirmed yet, the newest of each topic.
  texts() {
    const out = new Map();
    if (this.sending && !this.sending.dropped) out.set(this.sending.sid, this.sending.text);
    for (const [sid, text] of this.waiting) out.set(sid, text);
    return out;
  }

  // Until nothing is on its way: the queue has gone through, or a failure has paused it.
  async drained() {
    while (this.sending) await this.sending.done;
  }

  // Until what `sid` has queued so far has been tried once, whatever the answer.
  async sent(sid) {
    for (;;) {
      if (!(this.sending && this.sending.sid === sid) && !this.waiting.has(sid)) return;
      this.pump();
      const job = this.sending;
      await job.done;
      if (job.sid === sid) return;
    }
  }

  retryNow() {
    if (!this.failures || this.sending || !this.waiting.size) return;
    this.pump();
  }

  pump() {
    if (this.sending) return;
    const next = this.waiting.entries().next();
    if (next.done) {
      this.changed();
      return;
    }
    clearTimeout(this.timer);
    this.timer = null;
    const [sid, text] = next.value;
    this.waiting.delete(sid);
    const job = { sid, text, dropped: false, done: null };
    this.sending = job;
    job.done = this.send(sid, text).then(
      () => {
        this.sending = null;
        this.failures = 0;
        this.lastError = '';
        if (!job.dropped) this.onSaved(sid, text);
        this.pump();
      },
      (e) => {
        this.sending = null;
        // Back at the head of the queue, unless a newer text of the topic came meanwhile.
        if (!job.dropped && !this.waiting.has(sid)) this.waiting = new Map([[sid, text], ...this.waiting]);
        this.failures++;
        this.lastError = e && e.message ? e.message : String(e);
        this.onFailed(e, this.failures);
        this.timer = setTimeout(() => {
          this.timer = null;
          this.pump();
        }, retryDelay(this.failures));
        this.changed();
      },
    );
    this.changed();
  }

  changed() {
    this.onChange();
  }
}
