'use strict';
// Recording through Chromium's fake microphone (espeak-ng speech) over /ws into the real service,
// with recognition by the fake cloud provider, then the OGG in the tree and in the player.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const { startStack, launchBrowser, makeSpeechWav, scriptedSession, waitFor, tempDir, watchToasts } = require('./harness');

const TRANSCRIPT = 'note from the fake provider';

// Every send of the page's WebSockets, seen from inside the page, with the pause flag of that
// moment.
function recordSends() {
  const send = WebSocket.prototype.send;
  window.__sends = [];
  WebSocket.prototype.send = function (data) {
    window.__sends.push({
      text: typeof data === 'string' ? data : null,
      bytes: typeof data === 'string' ? null : data.byteLength,
      paused: !!(window.app && window.app.isPaused),
      url: this.url,
    });
    return send.call(this, data);
  };
}

let stack;
let browser;
let speech;

test.before(async () => {
  stack = await startStack({ transcript: TRANSCRIPT });
  speech = makeSpeechWav(path.join(tempDir('speech'), 'speech.wav'), ['Please buy some milk and bread today.', 'Then call the plumber about the kitchen sink.']);
  browser = await launchBrowser({ audioFile: speech });
});
test.after(async () => {
  if (browser) await browser.close();
  if (stack) await stack.stop();
});

test('recording: start frame, PCM frames, transcripts into the recording topic, OGG in the player', async (t) => {
  const probe = await stack.get('/ws');
  if (probe.status === 404) {
    t.skip('GET /ws is not served by this build (404): the live voice session is not in it yet');
    return;
  }

  const rec = await stack.rpc('voiceservice.create_topic', { name: 'Recorded', parent_path: '' });
  await stack.rpc('voiceservice.save_content', { topic_sid: rec.sid, content: 'Earlier note.\n\n\n' });
  await stack.rpc('voiceservice.create_topic', { name: 'Elsewhere', parent_path: '' });

  const page = await browser.context.newPage();
  await page.addInitScript(recordSends);
  const received = [];
  let closedAt = -1;
  page.on('websocket', (ws) => {
    ws.on('framereceived', (f) => received.push(typeof f.payload === 'string' ? f.payload : null));
    ws.on('close', () => (closedAt = received.length));
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(`${stack.origin}/`);
  const row = (name) => page.locator(`#treeView .zv-row:has(> .zv-label:text-is(${JSON.stringify(name)}))`);
  const toast = (text) => page.locator('.zv-toast-text', { hasText: text }).first().waitFor();
  const sends = () => page.evaluate(() => window.__sends);

  // Record needs a topic.
  await page.click('#recordBtn');
  await toast('Select or create a topic first');

  await row('Recorded').click();
  await page.click('#recordBtn');
  await toast('Recording started');
  await page.waitForFunction(() => window.app.isRecording);
  assert.equal(await page.textContent('#recordLabel'), 'Stop');
  assert.equal(await page.isEnabled('#pauseBtn'), true);
  const first = (await sends())[0];
  assert.equal(first.url, `${stack.origin.replace('http:', 'ws:')}/ws`);
  assert.equal(first.text, JSON.stringify({ type: 'start', topic: rec.sid, audio_dir: path.join(stack.dir, 'audio', rec.sid) }));

  // Frames of one captured block each, at the size the context's rate gives.
  const rate = await page.evaluate(() => window.app.audioContext.sampleRate);
  const samples = rate === 16000 ? 4096 : Math.round(4096 / (rate / 16000));
  await page.waitForFunction(() => window.__sends.filter((s) => s.bytes !== null).length >= 5);
  const binary = (await sends()).filter((s) => s.bytes !== null);
  assert.deepEqual([...new Set(binary.map((s) => s.bytes))], [samples * 2], `rate ${rate}`);

  // Pause sends nothing on the open socket; resuming sends again on it.
  await page.click('#pauseBtn');
  assert.equal(await page.textContent('#statusText'), 'Paused');
  const atPause = (await sends()).length;
  await page.waitForTimeout(600);
  await page.click('#pauseBtn');
  assert.equal(await page.textContent('#statusText'), 'Recording...');
  await page.waitForFunction((n) => window.__sends.slice(n).some((s) => s.bytes !== null), atPause);
  const all = await sends();
  assert.ok(all.every((s) => !s.paused), 'no frame while paused');
  assert.ok(all.every((s) => s.url === first.url), 'one socket');

  // Another topic selected meanwhile; a second Record from the menu is refused.
  await row('Elsewhere').click();
  await row('Elsewhere').click({ button: 'right' });
  await page.locator('#contextMenu .zv-menu-item:has(span:text-is("Record"))').click();
  await toast('Already recording');
  await page.waitForFunction(() => window.__sends.filter((s) => s.bytes !== null).length >= 70);  // ~6 s of audio
  await page.click('#recordBtn');
  assert.equal(await page.textContent('#recordLabel'), 'Record');
  const stopAt = (await sends()).length - 1;
  assert.equal((await sends())[stopAt].text, '{"type":"stop"}');

  // The socket stays open for the session's last words, and closes after "Recording stopped.".
  await waitFor(() => closedAt >= 0, 'the socket to close', 30000);
  const stopped = received.findIndex((m) => m && JSON.parse(m).type === 'status' && JSON.parse(m).message === 'Recording stopped.');
  assert.ok(stopped >= 0 && stopped < closedAt, `"Recording stopped." (${stopped}) before the close (${closedAt})`);
  const transcripts = received.filter((m) => m && JSON.parse(m).type === 'transcription');
  assert.ok(transcripts.length >= 1, received.join('\n'));

  // Every transcript landed in the recording topic, brought back into the editor, and is saved.
  const want = ['Earlier note.', ...transcripts.map(() => TRANSCRIPT)].join('\n\n');
  assert.equal(await page.inputValue('#topicName'), 'Recorded');
  assert.equal(await page.inputValue('#editor'), want);
  await waitFor(async () => (await stack.rpc('voiceservice.list_all_topics')).find((x) => x.sid === rec.sid).content === want, 'the transcript saved', 10000);
  const other = (await stack.rpc('voiceservice.list_all_topics')).find((x) => x.name === 'Elsewhere');
  assert.equal(other.content, '');

  // The OGG shows up in the tree once converted, with no refresh by hand, and the WAV it
  // replaced is gone from it.
  await page.locator('#treeView .zv-label', { hasText: /\.ogg$/ }).first().waitFor({ timeout: 30000 });
  await page.waitForFunction(() => ![...document.querySelectorAll('#treeView .zv-label')].some((e) => e.textContent.endsWith('.wav')));
  const ogg = page.locator('#treeView .zv-row', { has: page.locator('.zv-label', { hasText: /\.ogg$/ }) }).first();
  const name = await ogg.locator('.zv-label').textContent();
  assert.match(name, /^\d{8}_\d{6}_\d{9}\.ogg$/);
  assert.equal(await ogg.locator('i.bi-file-earmark-music').count(), 1);
  await ogg.click();
  await page.waitForSelector('#audioPlayer:not([hidden])');
  assert.equal(await page.textContent('#playerName'), name);
  await page.waitForFunction(() => window.app.player.audio.currentTime > 0.2);
  const playing = await page.evaluate(() => ({ src: window.app.player.audio.currentSrc, duration: window.app.player.audio.duration, error: window.app.player.audio.error }));
  assert.equal(playing.error, null);
  assert.equal(playing.src, `${stack.origin}/files/audio/${encodeURIComponent(rec.sid)}/${encodeURIComponent(name)}`);
  assert.ok(playing.duration > 1, `duration ${playing.duration}`);
  await page.waitForFunction(() => /^\d+:\d\d \/ \d+:\d\d$/.test(document.getElementById('playerTime').textContent) && document.getElementById('playerTime').textContent !== '0:00 / 0:00');
  await page.click('#playerClose');
  await page.waitForSelector('#audioPlayer[hidden]', { state: 'attached' });
  assert.deepEqual(errors, []);
});

// The page's side of the protocol against a scripted session, so it holds whatever the server
// build: the start frame without a directory, late transcripts, errors, messages to ignore.
test('recording against a scripted session', async () => {
  const rec = await stack.rpc('voiceservice.create_topic', { name: 'Scripted', parent_path: '' });
  await stack.rpc('voiceservice.create_topic', { name: 'Other', parent_path: '' });

  const page = await browser.context.newPage();
  await page.addInitScript(recordSends);
  await page.route('**/rpc', (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.method !== 'voiceservice.get_audio_path') return route.continue();
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ jsonrpc: '2.0', id: body.id, error: { code: -32000, message: 'no path' } }) });
  });
  const fromPage = [];
  let closed = false;
  let server;
  await page.routeWebSocket('**/ws', (ws) => {
    server = ws;
    ws.onMessage((m) => {
      fromPage.push(typeof m === 'string' ? m : m.length);
      if (typeof m !== 'string') return;
      const msg = JSON.parse(m);
      if (msg.type === 'start') {
        ws.send('{"type":"status","message":"Connected. Click Record to start."}');
        ws.send('{"type":"status","message":"Recording started..."}');
      }
      if (msg.type === 'stop') {
        // The last words come well after the stop.
        setTimeout(() => {
          ws.send(JSON.stringify({ type: 'transcription', text: 'late words', is_final: true }));
          ws.send('{"type":"status","message":"Recording stopped."}');
        }, 1200);
      }
    });
    ws.onClose((code, reason) => {
      closed = true;
      ws.close({ code, reason });
    });
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(`${stack.origin}/`);
  const row = (name) => page.locator(`#treeView .zv-row:has(> .zv-label:text-is(${JSON.stringify(name)}))`);
  const toast = (text) => page.locator('.zv-toast-text', { hasText: text }).first().waitFor();

  await row('Scripted').click();
  await page.click('#recordBtn');
  await toast('Recording started');
  await waitFor(() => fromPage.length > 0, 'the start frame');
  assert.equal(fromPage[0], JSON.stringify({ type: 'start', topic: rec.sid }));
  await page.waitForSelector('#statusIndicator.recording');
  await waitFor(() => fromPage.filter((m) => typeof m === 'number').length >= 3, 'PCM frames');
  const rate = await page.evaluate(() => window.app.audioContext.sampleRate);
  const sizes = new Set(fromPage.filter((m) => typeof m === 'number'));
  assert.deepEqual([...sizes], [(rate === 16000 ? 4096 : Math.round(4096 / (rate / 16000))) * 2]);

  // Text that is not JSON, and types the page does not know, change nothing; errors are shown.
  const editorBefore = await page.inputValue('#editor');
  server.send('not json');
  server.send('{"type":"wake_word","word":"hey zuvo","command":null}');
  server.send('{"type":"error","message":"Transcription failed: boom"}');
  await toast('Transcription failed: boom');
  assert.equal(await page.inputValue('#editor'), editorBefore);
  assert.equal(await page.getAttribute('#statusIndicator', 'class'), 'zv-indicator recording');

  // A transcript while another topic is shown goes to the recording topic.
  await row('Other').click();
  server.send(JSON.stringify({ type: 'transcription', text: 'first words', is_final: true }));
  await toast('Text received');
  await page.waitForFunction(() => document.getElementById('editor').value === 'first words');
  assert.equal(await page.inputValue('#topicName'), 'Scripted');

  // After stop the socket waits for the late transcript and "Recording stopped.".
  await page.click('#recordBtn');
  assert.equal(await page.textContent('#statusText'), 'Ready');
  await page.waitForFunction(() => document.getElementById('editor').value === 'first words\n\nlate words');
  await waitFor(() => closed, 'the page to close the socket');
  assert.equal(fromPage.filter((m) => m === '{"type":"stop"}').length, 1);
  // The session ended as asked: the status bar is idle again, as the header says the service is.
  await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
  await page.waitForSelector('#statusDot[data-state="connected"]');
  assert.equal(await page.getAttribute('#statusIndicator', 'class'), 'zv-indicator disconnected');
  await waitFor(async () => (await stack.rpc('voiceservice.list_all_topics')).find((x) => x.sid === rec.sid).content === 'first words\n\nlate words', 'the save');
  assert.ok((await page.evaluate(() => window.__sends)).every((s) => typeof s.text === 'string' || s.bytes > 0));
  assert.deepEqual(errors, []);
});

test('a refused microphone: only the failure, no session, nothing recorded', async () => {
  const refusing = await launchBrowser({ audioFile: speech, microphone: 'denied' });
  try {
    const rec = await stack.rpc('voiceservice.create_topic', { name: 'No microphone', parent_path: '' });
    const page = await refusing.context.newPage();
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    const toasts = await watchToasts(page);
    await page.goto(`${stack.origin}/`);
    await page.locator(`#treeView .zv-row:has(> .zv-label:text-is("No microphone"))`).click();
    await page.click('#recordBtn');
    await page.locator('.zv-toast-text', { hasText: 'Failed: Permission denied' }).first().waitFor();
    await page.waitForTimeout(1500);
    assert.deepEqual(toasts, ['Failed: Permission denied']);
    assert.deepEqual(sockets, []);
    assert.equal(await page.textContent('#recordLabel'), 'Record');
    assert.equal(await page.evaluate(() => window.app.isRecording || !!window.app.mediaStream || !!window.app.ws), false);
    const audioDir = path.join(stack.dir, 'audio', rec.sid);
    assert.deepEqual(fs.existsSync(audioDir) ? fs.readdirSync(audioDir) : [], []);
    assert.deepEqual((await stack.rpc('voiceservice.list_all_topics')).find((t) => t.sid === rec.sid).audio_files, []);
    await page.close();
  } finally {
    await refusing.close();
  }
});

test('a transcript arriving while someone types keeps the caret, the selection and the scroll', async () => {
  await stack.rpc('voiceservice.create_topic', { name: 'Typing', parent_path: '' });
  const page = await browser.context.newPage();
  const session = await scriptedSession(page);
  await page.goto(`${stack.origin}/`);
  await page.locator(`#treeView .zv-row:has(> .zv-label:text-is("Typing"))`).click();
  const long = Array.from({ length: 120 }, (_, i) => `line ${i}`).join('\n');
  await page.fill('#editor', `alpha beta\n${long}`);
  await page.click('#recordBtn');
  await page.locator('.zv-toast-text', { hasText: 'Recording started' }).first().waitFor();

  // The caret after "alpha", the view scrolled to the middle.
  await page.focus('#editor');
  await page.evaluate(() => {
    const ed = document.getElementById('editor');
    ed.setSelectionRange(5, 5);
    ed.scrollTop = 600;
  });
  const scrollBefore = await page.evaluate(() => document.getElementById('editor').scrollTop);
  session.server.send(JSON.stringify({ type: 'transcription', text: 'spoken words', is_final: true }));
  await page.waitForFunction(() => document.getElementById('editor').value.endsWith('\n\nspoken words'));
  const after = await page.evaluate(() => {
    const ed = document.getElementById('editor');
    return [ed.selectionStart, ed.selectionEnd, ed.scrollTop];
  });
  assert.deepEqual(after, [5, 5, scrollBefore]);
  await page.keyboard.type('!');
  assert.ok((await page.inputValue('#editor')).startsWith('alpha! beta\n'));

  // A selection stays selected: typing replaces it, not the end of the text.
  await page.evaluate(() => document.getElementById('editor').setSelectionRange(7, 11));
  session.server.send(JSON.stringify({ type: 'transcription', text: 'more words', is_final: true }));
  await page.waitForFunction(() => document.getElementById('editor').value.endsWith('\n\nmore words'));
  assert.deepEqual(await page.evaluate(() => [document.getElementById('editor').selectionStart, document.getElementById('editor').selectionEnd]), [7, 11]);
  await page.keyboard.type('gamma');
  const text = await page.inputValue('#editor');
  assert.ok(text.startsWith('alpha! gamma\n') && text.endsWith('spoken words\n\nmore words'), text);
  await page.click('#recordBtn');
  await page.close();
});


test('Record and Stop: a click during a start, or a double click on Stop, starts nothing', async () => {
  await stack.rpc('voiceservice.create_topic', { name: 'Double click', parent_path: '' });
  const page = await browser.context.newPage();
  await page.addInitScript(recordSends);
  const toasts = await watchToasts(page);
  const sockets = [];
  page.on('websocket', (ws) => {
    const s = { closed: false };
    ws.on('close', () => (s.closed = true));
    sockets.push(s);
  });
  await page.goto(`${stack.origin}/`);
  await page.locator(`#treeView .zv-row:has(> .zv-label:text-is("Double click"))`).click();
  const starts = async () => (await page.evaluate(() => window.__sends)).filter((s) => s.text && JSON.parse(s.text).type === 'start').length;

  // A start held up by a slow voice service: another click meanwhile neither stops it nor
  // starts a second one.
  await stack.setAnswerDelay('voiceservice.get_audio_path', 1500);
  await page.click('#recordBtn');
  await page.waitForFunction(() => window.app.isStarting);
  // The button says it is busy (aria-disabled); a hand clicks it all the same.
  await page.click('#recordBtn', { force: true });
  await page.waitForFunction(() => window.app.isRecording);
  await stack.setAnswerDelay('voiceservice.get_audio_path', 0);
  await page.locator('.zv-toast-text', { hasText: 'Recording started' }).first().waitFor();
  await page.waitForFunction(() => window.__sends.filter((s) => s.bytes !== null).length >= 3);
  assert.equal(sockets.length, 1);
  assert.ok(!toasts.includes('Already recording'), toasts.join());

  // A double click on Stop: stopped, and it stays so.
  await page.dblclick('#recordBtn');
  assert.deepEqual(await page.evaluate(() => [window.app.isRecording, window.app.isStarting, !!window.app.mediaStream]), [false, false, false]);
  await waitFor(() => sockets[0].closed, 'the session to end', 30000);
  assert.equal(sockets.length, 1);
  assert.equal(await starts(), 1);
  assert.equal(await page.textContent('#recordLabel'), 'Record');
  assert.equal(toasts.filter((t) => t === 'Recording started').length, 1);

  // Once the stop is over a click on Record starts afresh.
  await page.waitForFunction(() => window.app.recording.state === 'idle');
  await page.click('#recordBtn');
  await page.waitForFunction(() => window.app.isRecording);
  await waitFor(() => sockets.length === 2, 'the second session');
  await page.click('#recordBtn');
  await waitFor(() => sockets[1].closed, 'the second session to end', 30000);
  assert.equal(await starts(), 2);
  await page.close();
});

// Slow saves: the bring-back of the recording's topic for a transcript waits behind the save of
// the topic shown, and the user clicks a third topic meanwhile.
test('a transcript reaches the recording topic, whichever switch wins', async () => {
  const ant = await stack.rpc('voiceservice.create_topic', { name: 'Ant', parent_path: '' });
  const bee = await stack.rpc('voiceservice.create_topic', { name: 'Bee', parent_path: '' });
  const cat = await stack.rpc('voiceservice.create_topic', { name: 'Cat', parent_path: '' });
  for (const [t, c] of [[ant, 'ant'], [bee, 'bee'], [cat, 'cat']]) await stack.rpc('voiceservice.save_content', { topic_sid: t.sid, content: c });
  const page = await browser.context.newPage();
  const session = await scriptedSession(page);
  let saving = 0;
  const isSave = (r) => r.url().endsWith('/rpc') && r.postData() && JSON.parse(r.postData()).method === 'voiceservice.save_content';
  page.on('request', (r) => isSave(r) && saving++);
  page.on('requestfinished', (r) => isSave(r) && saving--);
  await page.goto(`${stack.origin}/`);
  const clickRow = (name) =>
    page.evaluate((n) => [...document.querySelectorAll('#treeView .zv-row > .zv-label')].find((e) => e.textContent === n).parentElement.click(), name);
  await page.locator(`#treeView .zv-row:has(> .zv-label:text-is("Ant"))`).click();
  await page.click('#recordBtn');
  await page.locator('.zv-toast-text', { hasText: 'Recording started' }).first().waitFor();

  await stack.setAnswerDelay('voiceservice.save_content', 1500);
  await clickRow('Bee');
  await page.waitForFunction(() => document.getElementById('topicName').value === 'Bee');
  await page.focus('#editor');
  await page.keyboard.press('End');
  await page.keyboard.type(' buzz');
  session.server.send(JSON.stringify({ type: 'transcription', text: 'TRANSCRIPT', is_final: true }));
  // The page has taken the transcript up (the recording's topic is coming back) when the user
  // clicks a third topic.
  await page.waitForFunction(() => document.getElementById('topicName').value === 'Ant' || document.getElementById('editor').hasAttribute('aria-busy'));
  await clickRow('Cat');

  const contents = async () => Object.fromEntries((await stack.rpc('voiceservice.list_all_topics')).filter((t) => [ant.sid, bee.sid, cat.sid].includes(t.sid)).map((t) => [t.name, t.content]));
  await waitFor(async () => Object.values(await contents()).some((c) => c.includes('TRANSCRIPT')), 'the transcript saved somewhere', 60000);
  await waitFor(async () => saving === 0 && (await contents()).Bee === 'bee buzz', 'the saves to be answered', 60000);
  await page.click('#recordBtn');
  assert.deepEqual(await contents(), { Ant: 'ant\n\nTRANSCRIPT', Bee: 'bee buzz', Cat: 'cat' });
  assert.equal(await page.inputValue('#topicName'), 'Cat');
  assert.equal(await page.inputValue('#editor'), 'cat');
  await stack.setAnswerDelay('voiceservice.save_content', 0);
  await page.close();
});

test('undo after a transcript: Ctrl+Z still takes back what the user typed', async () => {
  const t = await stack.rpc('voiceservice.create_topic', { name: 'Undo', parent_path: '' });
  await stack.rpc('voiceservice.save_content', { topic_sid: t.sid, content: 'Note' });
  const page = await browser.context.newPage();
  const session = await scriptedSession(page);
  await page.goto(`${stack.origin}/`);
  await page.locator(`#treeView .zv-row:has(> .zv-label:text-is("Undo"))`).click();
  await page.waitForFunction(() => document.getElementById('editor').value === 'Note');
  await page.click('#recordBtn');
  await page.locator('.zv-toast-text', { hasText: 'Recording started' }).first().waitFor();
  await page.focus('#editor');
  await page.keyboard.press('End');
  await page.keyboard.type(' typed');
  session.server.send(JSON.stringify({ type: 'transcription', text: 'spoken', is_final: true }));
  await page.waitForFunction(() => document.getElementById('editor').value === 'Note typed\n\nspoken');
  // The transcript is the newest edit, and the user's own typing comes before it.
  await page.keyboard.press('Control+z');
  assert.equal(await page.inputValue('#editor'), 'Note typed');
  for (let i = 0; i < 10 && (await page.inputValue('#editor')) !== 'Note'; i++) await page.keyboard.press('Control+z');
  assert.equal(await page.inputValue('#editor'), 'Note');
  await page.keyboard.press('Control+Shift+z');
  assert.notEqual(await page.inputValue('#editor'), 'Note', 'redo brings it back');
  await page.click('#recordBtn');
  await page.close();
});

test('on a phone the icon-only Record button shows, tells and names Stop while recording', async () => {
  await stack.rpc('voiceservice.create_topic', { name: 'Pocket', parent_path: '' });
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 390, height: 800 });
  await scriptedSession(page);
  await page.goto(`${stack.origin}/`);
  await page.click('#treeToggle');
  await page.locator(`#treeView .zv-row:has(> .zv-label:text-is("Pocket"))`).click();
  await page.waitForFunction(() => document.getElementById('topicName').value === 'Pocket');
  const button = async () => ({
    icon: await page.evaluate(() => [...document.querySelectorAll('#recordBtn i')].filter((i) => i.getBoundingClientRect().width > 0).map((i) => i.className)),
    title: await page.getAttribute('#recordBtn', 'title'),
    named: await page.getByRole('button', { name: (await page.getAttribute('#recordBtn', 'title')) || '?', exact: true }).evaluateAll((els) => els.map((e) => e.id)),
    labelWidth: (await page.locator('#recordLabel').boundingBox() || { width: 0 }).width,
  });
  const idle = await button();
  assert.deepEqual([idle.icon, idle.title, idle.named], [['bi bi-record-circle'], 'Record', ['recordBtn']]);
  assert.ok(idle.labelWidth <= 1, 'icon only');
  await page.click('#recordBtn');
  await page.locator('.zv-toast-text', { hasText: 'Recording started' }).first().waitFor();
  const live = await button();
  assert.deepEqual([live.icon, live.title, live.named], [['bi bi-stop-fill'], 'Stop', ['recordBtn']]);
  await page.click('#recordBtn');
  await page.waitForFunction(() => window.app.recording.state === 'idle');
  const after = await button();
  assert.deepEqual([after.icon, after.title, after.named], [['bi bi-record-circle'], 'Record', ['recordBtn']]);
  await page.close();
});
