'use strict';
// The page behind Debian's nginx: mounted under /voice/ with X-Forwarded-Prefix and WebSocket
// upgrade every address it uses starts with /voice/; under /plain/ without the header it takes
// its base from its own address.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const zlib = require('node:zlib');
const { startStack, startNginx, launchBrowser, makeSpeechWav, waitFor, tempDir } = require('./harness');

let stack;
let nginx;
let browser;
let wsServed;

test.before(async () => {
  stack = await startStack();
  nginx = await startNginx(stack.uiSock);
  wsServed = (await stack.get('/ws')).status !== 404;
  const wav = makeSpeechWav(path.join(tempDir('speech'), 'speech.wav'), ['Testing the proxy path.']);
  browser = await launchBrowser({ audioFile: wav });
  await stack.rpc('voiceservice.create_folder', { name: 'Proxied', parent_path: '' });
  await stack.rpc('voiceservice.create_topic', { name: 'Through nginx', parent_path: 'Proxied' });
});
test.after(async () => {
  if (browser) await browser.close();
  if (nginx) await nginx.stop();
  if (stack) await stack.stop();
});

async function open(target) {
  const page = await browser.context.newPage();
  page.requests = [];
  page.sockets = [];
  page.errors = [];
  page.on('request', (r) => page.requests.push(r.url()));
  page.on('websocket', (ws) => {
    const s = { url: ws.url(), received: [], closed: false };
    ws.on('framereceived', (f) => s.received.push(f.payload));
    ws.on('close', () => (s.closed = true));
    page.sockets.push(s);
  });
  page.on('pageerror', (e) => page.errors.push(e));
  // The page's policy must let all of it through under the prefix, the WebSocket included.
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`));
  });
  await page.goto(nginx.origin + target);
  await page.waitForFunction(() => window.app && document.querySelector('#treeView .zv-node'));
  await page.waitForSelector('#statusDot[data-state="connected"]');
  return page;
}

const row = (page, name) => page.locator(`#treeView .zv-row:has(> .zv-label:text-is(${JSON.stringify(name)}))`);

test('under /voice/ with the prefix header: every request, the WebSocket included, below /voice/', async (t) => {
  const page = await open('/voice/');
  assert.equal(await page.title(), 'Zuvo Voice');
  assert.equal(await page.getAttribute('meta[name="base-path"]', 'content'), '/voice');
  await row(page, 'Proxied').click();
  await row(page, 'Through nginx').click();
  assert.equal(await page.inputValue('#topicName'), 'Through nginx');
  await page.fill('#editor', 'typed behind the proxy');
  await waitFor(async () => (await stack.rpc('voiceservice.list_all_topics')).find((x) => x.name === 'Through nginx').content === 'typed behind the proxy', 'the save');

  await page.click('#recordBtn');
  await waitFor(() => page.sockets.length > 0, 'the WebSocket');
  assert.equal(page.sockets[0].url, `${nginx.origin.replace('http:', 'ws:')}/voice/ws`);
  if (wsServed) {
    await page.locator('.zv-toast-text', { hasText: 'Recording started' }).first().waitFor();
    await page.waitForFunction(() => window.app.isRecording);
    await page.waitForTimeout(1500);
    await page.click('#recordBtn');
    await waitFor(() => page.sockets[0].closed, 'the session to end', 30000);
    assert.ok(page.sockets[0].received.some((m) => typeof m === 'string' && JSON.parse(m).message === 'Recording stopped.'));
  } else {
    await page.locator('.zv-toast-text', { hasText: 'Connection error' }).first().waitFor();
    // A socket that fails while the microphone opens leaves nothing recording.
    await page.waitForFunction(() => !window.app.isStarting);
    assert.equal(await page.evaluate(() => window.app.isRecording || !!window.app.mediaStream), false);
    assert.equal(await page.textContent('#recordLabel'), 'Record');
    t.diagnostic('GET /ws is not served by this build: only the socket address was checked');
  }

  const outside = page.requests.filter((u) => !u.startsWith(`${nginx.origin}/voice/`) && !u.startsWith('data:'));
  assert.deepEqual(outside, []);
  for (const want of ['/voice/app.js', '/voice/app.css', '/voice/vendor/bootstrap.min.css', '/voice/vendor/fonts/bootstrap-icons.woff2', '/voice/health', '/voice/rpc'])
    assert.ok(page.requests.some((u) => u.split('?')[0] === nginx.origin + want), want);
  assert.match((await fetchRaw(`${nginx.origin}/voice/`)).headers['content-security-policy'], /^default-src 'self';/);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('under /plain/index.html without the header: the page directory is the base, for the poll too', async () => {
  const page = await open('/plain/index.html');
  assert.equal(await page.locator('meta[name="base-path"]').count(), 0);
  const outside = page.requests.filter((u) => !u.startsWith(`${nginx.origin}/plain/`) && !u.startsWith('data:'));
  assert.deepEqual(outside, []);
  for (const want of ['/plain/app.js', '/plain/health', '/plain/rpc']) assert.ok(page.requests.includes(nginx.origin + want), want);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

function fetchRaw(url, headers = {}) {
  return new Promise((resolve, reject) => {
    http
      .get(url, { headers }, (res) => {
        const chunks = [];
        res.on('data', (d) => chunks.push(d));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      })
      .on('error', reject);
  });
}

test('through the proxy: text assets compressed, recordings by byte range', async () => {
  for (const [asset, direct] of [['', '/'], ['app.js', '/app.js'], ['app.css', '/app.css'], ['vendor/bootstrap.min.css', '/vendor/bootstrap.min.css'], ['vendor/highlight.min.js', '/vendor/highlight.min.js']]) {
    const r = await fetchRaw(`${nginx.origin}/voice/${asset}`, { 'accept-encoding': 'gzip' });
    assert.equal(r.status, 200, asset);
    assert.equal(r.headers['content-encoding'], 'gzip', asset);
    const plain = zlib.gunzipSync(r.body).toString('utf8');
    if (asset) assert.equal(plain, (await stack.get(direct)).body, asset);
    else assert.ok(plain.includes('<meta name="base-path" content="/voice">'));
    assert.ok(r.body.length < Buffer.byteLength(plain) / 2, `${asset}: ${r.body.length} of ${Buffer.byteLength(plain)}`);
  }
  const font = await fetchRaw(`${nginx.origin}/voice/vendor/fonts/bootstrap-icons.woff2`, { 'accept-encoding': 'gzip' });
  assert.equal(font.headers['content-encoding'], undefined, 'woff2 is compressed already');
  // The page's lists come from /rpc as JSON: compressed too.
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'voiceservice.list_all_topics', params: {} });
  const list = await new Promise((resolve, reject) => {
    const req = http.request(`${nginx.origin}/voice/rpc`, { method: 'POST', headers: { 'content-type': 'application/json', 'accept-encoding': 'gzip' } }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end(body);
  });
  assert.equal(list.headers['content-encoding'], 'gzip');
  assert.ok(Array.isArray(JSON.parse(zlib.gunzipSync(list.body).toString('utf8')).result));

  const topic = await stack.rpc('voiceservice.create_topic', { name: 'Ranged', parent_path: '' });
  fs.mkdirSync(path.join(stack.dir, 'audio', topic.sid), { recursive: true });
  fs.writeFileSync(path.join(stack.dir, 'audio', topic.sid, 'r.ogg'), 'OggS0123456789');
  const part = await fetchRaw(`${nginx.origin}/voice/files/audio/${topic.sid}/r.ogg`, { range: 'bytes=4-7' });
  assert.equal(part.status, 206);
  assert.equal(part.headers['content-range'], 'bytes 4-7/14');
  assert.equal(part.body.toString(), '0123');
});
