'use strict';
// The page's save queue, loaded from the very module that the service embeds, with sends the
// test answers by hand and the retry pauses on a mocked clock.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { SOURCE_DIR } = require('./harness');

let SaveQueue;

test.before(async () => {
  ({ SaveQueue } = await import(pathToFileURL(path.join(SOURCE_DIR, 'ruvo_vedez_ov/web/saves.js')).href));
});

// A queue whose every send waits for the test to answer it.
function queue() {
  const log = { sent: [], saved: [], failed: [] };
  const q = new SaveQueue({
    send: (sid, text) =>
      new Promise((resolve, reject) => {
        log.sent.push({ sid, text, resolve, reject });
      }),
    onSaved: (sid, text) => log.saved.push(`${sid}=${text}`),
    onFailed: (e, n) => log.failed.push(`${e.message}#${n}`),
    onChange: () => {},
  });
  const answer = async (ok = true) => {
    const s = log.sent.find((x) => !x.answered);
    s.answered = true;
    if (ok) s.resolve();
    else s.reject(new Error('down'));
    await new Promise((r) => setImmediate(r));
  };
  return { q, log, answer, texts: () => log.sent.map((s) => `${s.sid}=${s.text}`) };
}

test('one save at a time, in order; of a topic only its newest text waits', async () => {
  const { q, log, answer, texts } = queue();
  q.add('a', 'a1');
  q.add('b', 'b1');
  q.add('a', 'a2');
  q.add('a', 'a3');
  assert.deepEqual(texts(), ['a=a1']);
  assert.deepEqual([...q.texts()], [['a', 'a3'], ['b', 'b1']]);
  await answer();
  // a's newer text went behind b's, where it was last added.
  assert.deepEqual(texts(), ['a=a1', 'b=b1']);
  await answer();
  await answer();
  assert.deepEqual(texts(), ['a=a1', 'b=b1', 'a=a3']);
  assert.deepEqual(log.saved, ['a=a1', 'b=b1', 'a=a3']);
  assert.equal(q.unsaved, false);
});

test('a failed save goes back to the head, is tried again after its pause, and gives way to a newer text that restarts the queue', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const { q, log, answer, texts } = queue();
  return (async () => {
    q.add('a', 'a1');
    q.add('b', 'b1');
    await answer(false);
    assert.deepEqual(log.failed, ['down#1']);
    assert.equal(q.failing, true);
    assert.deepEqual([...q.texts()], [['a', 'a1'], ['b', 'b1']]);
    assert.equal(texts().length, 1, 'nothing sent during the pause');
    t.mock.timers.tick(999);
    assert.equal(texts().length, 1);
    t.mock.timers.tick(1);
    assert.deepEqual(texts(), ['a=a1', 'a=a1']);
    await answer(false);
    assert.deepEqual(log.failed, ['down#1', 'down#2']);
    // A newer text of the topic replaces the failed one, and the queue goes on at once.
    q.add('a', 'a2');
    assert.deepEqual(texts(), ['a=a1', 'a=a1', 'b=b1']);
    await answer();
    await answer();
    assert.deepEqual(texts(), ['a=a1', 'a=a1', 'b=b1', 'a=a2']);
    assert.deepEqual(log.saved, ['b=b1', 'a=a2']);
    assert.equal(q.failing, false);
  })();
});

test('take drops a topic, even the save on its way; unqueue leaves that one to land', async () => {
  const { q, log, answer, texts } = queue();
  q.add('a', 'a1');
  q.add('a', 'a2');
  q.add('b', 'b1');
  assert.equal(q.take('a'), 'a2');
  assert.deepEqual([...q.texts()], [['b', 'b1']]);
  await answer();
  assert.deepEqual(log.saved, [], 'a dropped save is not reported as saved');
  assert.deepEqual(texts(), ['a=a1', 'b=b1']);
  await answer();

  q.add('c', 'c1');
  q.add('c', 'c2');
  assert.equal(q.unqueue('c'), 'c2');
  assert.equal(q.unqueue('c'), null);
  await answer();
  assert.deepEqual(log.saved, ['b=b1', 'c=c1']);
  assert.equal(q.unsaved, false);
});

test('sent waits until what a topic had queued was tried once, whatever the answer', async () => {
  const { q, answer } = queue();
  q.add('a', 'a1');
  q.add('b', 'b1');
  let done = false;
  const sent = q.sent('b').then(() => (done = true));
  await answer();
  assert.equal(done, false);
  const failing = answer(false);
  await sent;
  await failing;
  assert.equal(done, true);
  assert.deepEqual([...q.texts()], [['b', 'b1']], 'the failed text still waits');
  clearTimeout(q.timer);
});
