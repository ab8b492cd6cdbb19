'use strict';
// Saves while the voice service is away (its socket moved aside, so the service's /rpc answers
// with its real connection error): the text is kept and marked unsaved, tried again on its own,
// sent at once when the service answers again, told once per run of failures in plain words, and
// leaving the page asks first.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startStack, launchBrowser, waitFor, watchToasts } = require('./harness');

let stack;
let browser;

test.before(async () => {
  stack = await startStack();
  browser = await launchBrowser();
});
test.after(async () => {
  if (browser) await browser.close();
  if (stack) await stack.stop();
});

const row = (page, name) => page.locator(`#treeView .zv-row:has(> .zv-label:text-is(${JSON.stringify(name)}))`);

async function contentOf(sid) {
  return (await stack.rpc('voiceservice.list_all_topics')).find((t) => t.sid === sid).content;
}

test('a save that fails is kept, marked, tried again on its own and sent once the service is back', async () => {
  const outage = await stack.rpc('voiceservice.create_topic', { name: 'Outage', parent_path: '' });
  await stack.rpc('voiceservice.save_content', { topic_sid: outage.sid, content: 'Draft' });
  await stack.rpc('voiceservice.create_topic', { name: 'Calm', parent_path: '' });
  const page = await browser.context.newPage();
  const calls = [];  // every /rpc call: its method, and its answer once there
  page.on('request', (r) => {
    if (!r.url().endsWith('/rpc')) return;
    const call = { method: JSON.parse(r.postData()).method, failed: null };
    calls.push(call);
    r.response().then(async (res) => {
      const reply = res ? JSON.parse(await res.text()) : null;
      call.failed = !reply || !!reply.error;
    });
  });
  const consoleErrors = [];
  page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
  const toasts = await watchToasts(page);
  await page.goto(`${stack.origin}/`);
  await row(page, 'Outage').click();
  await page.waitForFunction(() => document.getElementById('editor').value === 'Draft');
  assert.equal(await page.isVisible('#saveState'), false);

  const away = `${stack.rpcSock}.away`;
  fs.renameSync(stack.rpcSock, away);
  try {
    await page.focus('#editor');
    await page.keyboard.press('End');
    await page.keyboard.type(' one');
    await page.waitForSelector('#saveState:not([hidden])');
    assert.match(await page.textContent('#saveState'), /Unsaved changes/);

    // Away and back: the unsaved text is what the topic shows.
    await row(page, 'Calm').click();
    await row(page, 'Outage').click();
    assert.equal(await page.inputValue('#editor'), 'Draft one');

    // Tried again with nobody doing anything, five times, while the marker stays.
    const saves = () => calls.filter((c) => c.method === 'voiceservice.save_content');
    await waitFor(() => saves().length >= 5 && saves().every((c) => c.failed === true), 'five failed tries', 60000);
    assert.equal(await page.isVisible('#saveState'), true);
    assert.deepEqual(toasts, ['Could not save: the voice service is unreachable']);
    assert.ok(consoleErrors.some((e) => e.includes('rpc.sock')), consoleErrors.join('\n'));
    assert.ok(!(await page.locator('body').innerText()).includes('rpc.sock'), 'no server path on the page');

    // A transform asked for meanwhile tries the save once more, then goes on and fails on its own.
    const before = saves().length;
    await page.click('#transformBtn');
    await page.click('#transformMenu button[data-style="summary"]');
    await page.locator('.zv-toast-text', { hasText: 'Transform failed' }).first().waitFor();
    assert.equal(saves().length, before + 1);
    assert.equal(await page.isVisible('#saveState'), true);

    // Leaving the page now asks first.
    const dialogs = [];
    page.once('dialog', (d) => {
      dialogs.push(d.type());
      d.dismiss();
    });
    await page.close({ runBeforeUnload: true });
    await waitFor(() => dialogs.length > 0, 'the question before leaving');
    assert.deepEqual(dialogs, ['beforeunload']);
    assert.equal(page.isClosed(), false);
  } finally {
    if (fs.existsSync(away)) fs.renameSync(away, stack.rpcSock);
  }

  // The service answers again: the status check that sees it sends the save straight after,
  // long before the retry's pause (30 s by now) is over.
  const from = calls.length;
  await page.evaluate(() => window.zuvoStatus.recheck());
  await waitFor(async () => (await contentOf(outage.sid)) === 'Draft one', 'the text saved', 60000);
  const after = calls.slice(from).map((c) => c.method);
  const first = after.indexOf('voiceservice.save_content');
  assert.ok(first > 0 && after.slice(0, first).every((m) => m === 'rpc.health'), after.join());
  await page.waitForSelector('#saveState', { state: 'hidden' });

  // Saved: leaving asks nothing, and the one notice stayed the only one.
  await page.close({ runBeforeUnload: true });
  await waitFor(() => page.isClosed(), 'the page to close');
  assert.deepEqual(toasts.filter((t) => t.startsWith('Could not save')), ['Could not save: the voice service is unreachable']);
});
