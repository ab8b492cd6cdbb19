'use strict';
// What a person typed or recorded stays where they put it and in sight: a slow New Topic leaves
// them where they type, the topic being recorded is not deleted under the recording, a second tab
// never saves over text it has not seen, a transform that cannot be read says so, undo outlives a
// transcript and a deleted paragraph, a reset empties a transform on screen, and an empty name is
// refused.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startStack, launchBrowser, makeSpeechWav, scriptedSession, waitFor, tempDir, watchToasts } = require('./harness');

let stack;
let browser;

test.before(async () => {
  stack = await startStack();
  const speech = makeSpeechWav(path.join(tempDir('speech'), 'speech.wav'), ['Some words.']);
  browser = await launchBrowser({ audioFile: speech });
});
test.after(async () => {
  if (browser) await browser.close();
  if (stack) await stack.stop();
});

const row = (page, name) => page.locator(`#treeView .zv-row:has(> .zv-label:text-is(${JSON.stringify(name)}))`);
const menuItem = (page, label) => page.locator(`#contextMenu .zv-menu-item:has(span:text-is(${JSON.stringify(label)}))`);
const toast = (page, text) => page.locator('.zv-toast-text', { hasText: text }).first().waitFor();
const editorValue = (page) => page.inputValue('#editor');

async function topicWith(name, content, parentPath = '') {
  const t = await stack.rpc('voiceservice.create_topic', { name, parent_path: parentPath });
  if (content) await stack.rpc('voiceservice.save_content', { topic_sid: t.sid, content });
  return t;
}

async function contentOf(sid) {
  const t = (await stack.rpc('voiceservice.list_all_topics')).find((x) => x.sid === sid);
  return t ? t.content : undefined;
}

async function open() {
  const page = await browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  page.toasts = await watchToasts(page);
  await page.goto(`${stack.origin}/`);
  await page.waitForFunction(() => window.app && document.querySelector('#treeView .zv-node, #treeView .zv-tree-empty'));
  return page;
}

async function openTopic(page, name, text) {
  await row(page, name).click();
  await page.waitForFunction(([n, t]) => document.getElementById('topicName').value === n && document.getElementById('editor').value === t, [name, text]);
}

// The scripted session ends a recording when asked.
const endOnStop = (ws) => ws.send('{"type":"status","message":"Recording stopped."}');

test('a slow New Topic leaves the user where they type; with nothing else done it opens', async () => {
  const stay = await topicWith('Stay here', 'stay');
  const page = await open();
  await stack.setAnswerDelay('voiceservice.create_topic', 3000);
  try {
    await page.click('#newTopicBtn');
    await page.keyboard.type('Slow one');
    await page.keyboard.press('Enter');
    await openTopic(page, 'Stay here', 'stay');
    await page.focus('#editor');
    await page.keyboard.press('End');
    await page.keyboard.type(' and on');
    // The create comes back while the user is typing.
    await row(page, 'Slow one').waitFor();
    await page.keyboard.type(' and on');
    assert.equal(await page.inputValue('#topicName'), 'Stay here');
    assert.equal(await editorValue(page), 'stay and on and on');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'editor');
    await waitFor(async () => (await contentOf(stay.sid)) === 'stay and on and on', 'the typing saved');
  } finally {
    await stack.setAnswerDelay('voiceservice.create_topic', 0);
  }
  // Nobody moved on: the new topic is opened, as ever.
  await page.click('#newTopicBtn');
  await page.keyboard.type('Waited for');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('topicName').value === 'Waited for');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a topic named in the header with none open takes the words typed while it was created', async () => {
  const page = await open();
  await stack.setAnswerDelay('voiceservice.create_topic', 1500);
  try {
    await page.fill('#topicName', 'From the header');
    await page.press('#topicName', 'Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'editor');
    await page.keyboard.type('first words');
    await page.waitForFunction(() => document.getElementById('topicSuffix').textContent === ' / content');
  } finally {
    await stack.setAnswerDelay('voiceservice.create_topic', 0);
  }
  assert.equal(await page.inputValue('#topicName'), 'From the header');
  await page.keyboard.type(' and more');
  assert.equal(await editorValue(page), 'first words and more');
  const sid = await page.evaluate(() => window.app.currentTopicSid);
  await waitFor(async () => (await contentOf(sid)) === 'first words and more', 'the words saved');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the topic being recorded, or its folder, is not deleted until the recording stops', async () => {
  await stack.rpc('voiceservice.create_folder', { name: 'Box', parent_path: '' });
  const rec = await topicWith('Recorded', 'start', 'Box');
  const page = await open();
  const session = await scriptedSession(page, { onStop: endOnStop });
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await row(page, 'Box').click();
  await openTopic(page, 'Recorded', 'start');
  await page.click('#recordBtn');
  await toast(page, 'Recording started');

  for (const name of ['Recorded', 'Box']) {
    const refusals = page.toasts.filter((t) => t.startsWith('Stop the recording')).length;
    await row(page, name).click({ button: 'right' });
    await menuItem(page, 'Delete').click();
    await waitFor(() => page.toasts.filter((t) => t.startsWith('Stop the recording')).length > refusals, `the delete of ${name} refused`);
  }
  assert.deepEqual(dialogs, []);
  assert.equal(await page.evaluate(() => window.app.isRecording), true);
  session.server.send(JSON.stringify({ type: 'transcription', text: 'still here', is_final: true }));
  await page.waitForFunction(() => document.getElementById('editor').value === 'start\n\nstill here');
  assert.equal(await page.textContent('#topicSuffix'), ' / content');

  // Stopped, and the session's last words in, the topic goes as asked, with what was recorded
  // into it saved first.
  await page.click('#recordBtn');
  await page.waitForFunction(() => window.app.recording.state === 'idle' && !window.app.recording.finishing.size);
  await waitFor(async () => (await contentOf(rec.sid)) === 'start\n\nstill here', 'the transcript saved');
  await row(page, 'Recorded').click({ button: 'right' });
  await menuItem(page, 'Delete').click();
  await toast(page, 'Deleted: Recorded');
  assert.deepEqual(dialogs, ['Delete "Recorded"?']);
  assert.equal(await contentOf(rec.sid), undefined);
  assert.ok(!page.toasts.some((t) => t.startsWith('Could not save')), page.toasts.join('\n'));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('two tabs on one topic: each sees the other save, and neither saves over text it has not seen', async () => {
  const shop = await topicWith('Shop', 'milk');
  await topicWith('Elsewhere', 'else');
  const a = await open();
  const b = await open();
  const bSaves = [];  // every save B sends, in order
  b.on('request', (r) => {
    const body = r.url().endsWith('/rpc') && r.postData() ? JSON.parse(r.postData()) : null;
    if (body && body.method === 'voiceservice.save_content') bSaves.push(body.params.content);
  });
  await openTopic(a, 'Shop', 'milk');
  await openTopic(b, 'Shop', 'milk');

  // A saves; B, untouched, shows it at once, and again after going away and back.
  await a.focus('#editor');
  await a.keyboard.press('End');
  await a.keyboard.type(' from A');
  await waitFor(async () => (await contentOf(shop.sid)) === 'milk from A', "A's save");
  await b.waitForFunction(() => document.getElementById('editor').value === 'milk from A');
  await openTopic(b, 'Elsewhere', 'else');
  await openTopic(b, 'Shop', 'milk from A');

  // B changes the text but its saves do not get through; A saves meanwhile. B's retries must
  // not replace A's words: B says so and lets the user choose.
  let held = true;
  const failedSaves = [];
  await b.route('**/rpc', (route) => {
    const body = JSON.parse(route.request().postData());
    if (!held || body.method !== 'voiceservice.save_content') return route.continue();
    failedSaves.push(body.params.content);
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ jsonrpc: '2.0', id: body.id, error: { code: -32000, message: 'Timeout: held by the test' } }) });
  });
  await b.focus('#editor');
  await b.keyboard.press('End');
  await b.keyboard.type(' and bread');
  await waitFor(() => failedSaves.length > 0, "B's first try");
  // A's text, taken up by B, was never sent again from B (it could land over A's newer words).
  assert.deepEqual(bSaves.slice(0, 1), ['milk from A and bread']);
  await a.keyboard.type(' and eggs');
  await waitFor(async () => (await contentOf(shop.sid)) === 'milk from A and eggs', "A's second save");
  await b.locator('#conflictBar').waitFor();
  held = false;
  // B's text waits for the user, whatever the retries would have done by now.
  await b.evaluate(() => window.app.saves.retryNow());
  await b.waitForFunction(() => !window.app.saves.unsaved);
  assert.equal(await contentOf(shop.sid), 'milk from A and eggs');
  assert.equal(await editorValue(b), 'milk from A and bread');

  // "Show theirs" takes A's text; B's next change is saved on top of it.
  await b.click('#conflictTheirs');
  assert.equal(await editorValue(b), 'milk from A and eggs');
  assert.equal(await b.isVisible('#conflictBar'), false);
  assert.equal(await b.evaluate(() => document.activeElement.id), 'editor');
  await b.keyboard.press('End');
  await b.keyboard.type('!');
  await waitFor(async () => (await contentOf(shop.sid)) === 'milk from A and eggs!', "B's save");
  await a.waitForFunction(() => document.getElementById('editor').value === 'milk from A and eggs!');

  // Both change it at once: "Keep mine" in the tab that saved second saves its own text.
  held = true;
  await b.keyboard.type(' B');
  await waitFor(() => failedSaves.length > 1, "B's failed try");
  await a.keyboard.press('End');
  await a.keyboard.type(' A');
  await waitFor(async () => (await contentOf(shop.sid)) === 'milk from A and eggs! A', "A's save");
  await b.locator('#conflictBar').waitFor();
  held = false;
  await b.click('#conflictMine');
  await waitFor(async () => (await contentOf(shop.sid)) === 'milk from A and eggs! B', "B's own text saved");

  // A save of B already on its way when A's lands replaces A's words: "Show theirs" puts them back.
  let release = null;
  const gate = new Promise((resolve) => (release = resolve));
  let gated = 0;
  await b.route('**/rpc', async (route) => {
    if (JSON.parse(route.request().postData()).method !== 'voiceservice.save_content' || gated) return route.fallback();
    gated++;
    await gate;
    return route.fallback();
  });
  await b.waitForFunction(() => !window.app.saves.unsaved);
  await b.keyboard.type(' C');
  await waitFor(() => gated > 0, "B's save on its way");
  await a.waitForFunction(() => document.getElementById('editor').value === 'milk from A and eggs! B');
  await a.keyboard.type(' D');
  await waitFor(async () => (await contentOf(shop.sid)) === 'milk from A and eggs! B D', "A's save");
  await b.locator('#conflictBar').waitFor();
  release();
  await waitFor(async () => (await contentOf(shop.sid)) === 'milk from A and eggs! B C', "B's late save");
  await b.click('#conflictTheirs');
  await waitFor(async () => (await contentOf(shop.sid)) === 'milk from A and eggs! B D', "A's words back");
  await a.waitForFunction(() => document.getElementById('editor').value === 'milk from A and eggs! B D');
  assert.deepEqual([...a.errors, ...b.errors], []);
  await a.close();
  await b.close();
});

test('a transform that cannot be read says so, and the note comes back', async () => {
  const t = await topicWith('Lost transform', 'the note');
  await stack.rpc('voiceservice.transform_content', { topic_sid: t.sid, style: 'summary' });
  fs.rmSync(path.join(stack.dir, 'transforms', t.sid), { recursive: true, force: true });
  const page = await open();
  await openTopic(page, 'Lost transform', 'the note');
  await row(page, 'summary').click();
  await toast(page, 'Could not load the transform');
  await page.waitForFunction(() => document.getElementById('editor').value === 'the note' && !document.getElementById('editor').readOnly);
  assert.equal(await page.textContent('#topicSuffix'), ' / content');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('undo survives a transcript that landed with focus elsewhere, and a deleted paragraph', async () => {
  await topicWith('Undoable', 'Note');
  const page = await open();
  const session = await scriptedSession(page, { onStop: endOnStop });
  await openTopic(page, 'Undoable', 'Note');
  await page.focus('#editor');
  await page.keyboard.press('End');
  await page.keyboard.type(' typed');
  // The mouse flow: Record, speak, Stop, click back into the text.
  await page.click('#recordBtn');
  await toast(page, 'Recording started');
  session.server.send(JSON.stringify({ type: 'transcription', text: 'spoken', is_final: true }));
  await page.waitForFunction(() => document.getElementById('editor').value === 'Note typed\n\nspoken');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'recordBtn');
  await page.click('#recordBtn');
  await page.waitForFunction(() => window.app.recording.state === 'idle');
  await page.click('#editor');
  await page.keyboard.press('Control+z');
  assert.equal(await editorValue(page), 'Note typed');
  for (let i = 0; i < 10 && (await editorValue(page)) !== 'Note'; i++) await page.keyboard.press('Control+z');
  assert.equal(await editorValue(page), 'Note');

  // Deleting a paragraph is one more step to take back.
  await page.keyboard.press('Control+a');
  await page.keyboard.type('a\n\nb\n\n\nc');
  await page.evaluate(() => document.getElementById('editor').setSelectionRange(3, 3));
  await page.click('#deleteParaBtn');
  await toast(page, 'Paragraph deleted');
  assert.equal(await editorValue(page), 'a\n\nc');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'editor');
  await page.keyboard.press('Control+z');
  assert.equal(await editorValue(page), 'a\n\nb\n\n\nc');
  await page.keyboard.press('Control+z');
  assert.notEqual(await editorValue(page), 'a\n\nb\n\n\nc', 'the typing before it is still there to undo');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a reset while a transform is shown empties the editor', async () => {
  const t = await topicWith('Resettable', 'some words');
  await stack.rpc('voiceservice.transform_content', { topic_sid: t.sid, style: 'summary' });
  fs.mkdirSync(path.join(stack.dir, 'transforms', t.sid), { recursive: true });
  fs.writeFileSync(path.join(stack.dir, 'transforms', t.sid, `${t.sid}_summary.md`), 'Summary text');
  const page = await open();
  page.on('dialog', (d) => d.accept());
  await openTopic(page, 'Resettable', 'some words');
  await row(page, 'summary').click();
  await page.waitForFunction(() => document.getElementById('editor').value === 'Summary text');
  await page.click('#resetBtn');
  await toast(page, 'Reset: Resettable');
  await page.waitForFunction(() => document.getElementById('editor').value === '');
  assert.equal(await contentOf(t.sid), '');
  assert.equal(await page.textContent('#topicSuffix'), ' / content');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('an empty topic name is refused with a message, and the name comes back', async () => {
  await topicWith('Named', 'text');
  const page = await open();
  await openTopic(page, 'Named', 'text');
  await page.fill('#topicName', '  ');
  await page.press('#topicName', 'Enter');
  await toast(page, 'A topic needs a name');
  assert.equal(await page.inputValue('#topicName'), 'Named');
  assert.equal(await row(page, 'Named').count(), 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});
