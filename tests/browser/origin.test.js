'use strict';
// The page talks to its own origin only: a note's images from other hosts are never fetched
// (the preview shows them as links), and the page's Content-Security-Policy refuses whatever
// would reach another host, while the page itself, its WebSocket and its embedding keep working.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startStack, launchBrowser, waitFor } = require('./harness');

let stack;
let browser;
// Requests that reached the other hosts' routes, whichever page made them.
const offsite = [];

test.before(async () => {
  stack = await startStack();
  browser = await launchBrowser();
  // Were anything let through, it would get an answer rather than wait for a DNS failure.
  for (const host of ['https://example.org/**', 'http://other.example/**'])
    await browser.context.route(host, (route) => {
      offsite.push(route.request().url());
      return route.fulfill({ contentType: 'text/html', body: '<title>elsewhere</title>' });
    });
});
test.after(async () => {
  if (browser) await browser.close();
  if (stack) await stack.stop();
});

// Policy violations as the page reports them, from before its first script.
function watchPolicy() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`));
}

async function open(target = '/', origin = stack.origin) {
  const page = await browser.context.newPage();
  page.requests = [];
  page.errors = [];
  page.on('request', (r) => page.requests.push(r.url()));
  page.on('pageerror', (e) => page.errors.push(e));
  await page.addInitScript(watchPolicy);
  await page.goto(origin + target);
  await page.waitForFunction(() => window.app && document.querySelector('#treeView .zv-node, #treeView .zv-tree-empty'));
  return page;
}

const row = (page, name) => page.locator(`#treeView .zv-row:has(> .zv-label:text-is(${JSON.stringify(name)}))`);
const elsewhere = (page) => page.requests.filter((u) => !u.startsWith(`${stack.origin}/`) && !u.startsWith('data:'));

test('images from other hosts, in a note or in a transform, are links and are never fetched', async () => {
  const t = await stack.rpc('voiceservice.create_topic', { name: 'Pictures', parent_path: '' });
  await stack.rpc('voiceservice.save_content', {
    topic_sid: t.sid,
    content: 'A pixel: ![p](https://example.org/pixel.png)\n\n![](//example.org/relative.png)\n\n![c](https:example.org/colon.png "by colon")',
  });
  // A transform is text that the voice service writes: it may hold such an image as well.
  fs.mkdirSync(path.join(stack.dir, 'transforms', t.sid), { recursive: true });
  fs.writeFileSync(path.join(stack.dir, 'transforms', t.sid, `${t.sid}_summary.md`), '## Summary\n\n![chart](http://other.example/chart.png)');
  await stack.rpc('voiceservice.transform_content', { topic_sid: t.sid, style: 'summary' });

  const page = await open();
  await row(page, 'Pictures').click();
  await page.waitForSelector('#preview a.zv-image-link');
  const shown = () =>
    page.$$eval('#preview a.zv-image-link', (els) => els.map((a) => [a.getAttribute('href'), a.textContent.trim(), a.target, a.rel]));
  assert.deepEqual(await shown(), [
    ['https://example.org/pixel.png', 'p', '_blank', 'noopener noreferrer'],
    ['//example.org/relative.png', '//example.org/relative.png', '_blank', 'noopener noreferrer'],
    ['https:example.org/colon.png', 'c', '_blank', 'noopener noreferrer'],
  ]);
  assert.equal(await page.locator('#preview img').count(), 0);
  // Typed into the editor, the same.
  await page.fill('#editor', '![typed](https://example.org/typed.png)');
  await page.waitForFunction(() => document.querySelector('#preview a.zv-image-link')?.textContent.trim() === 'typed');

  await row(page, 'summary').click();
  await page.waitForFunction(() => document.getElementById('editor').readOnly && document.querySelector('#preview h2'));
  assert.deepEqual(await shown(), [['http://other.example/chart.png', 'chart', '_blank', 'noopener noreferrer']]);
  assert.equal(await page.locator('#preview img').count(), 0);

  // The user may still follow one, apart from the page.
  const [popup] = await Promise.all([page.context().waitForEvent('page'), page.click('#preview a.zv-image-link')]);
  await popup.waitForLoadState();
  assert.equal(await popup.evaluate(() => window.opener), null);
  await popup.close();
  assert.deepEqual(offsite, ['http://other.example/chart.png'], 'only the link the user followed');
  offsite.length = 0;

  assert.deepEqual(elsewhere(page), []);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the policy refuses other hosts, lets the page and its WebSocket work, and allows framing', async () => {
  const page = await open();
  // Whatever the page's scripts would put in, from another host, is refused before it is sent.
  await page.evaluate(() => {
    const img = new Image();
    img.src = 'https://example.org/injected.png';
    document.body.appendChild(img);
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = 'http://other.example/injected.css';
    document.head.appendChild(link);
  });
  const fetched = await page.evaluate(() => fetch('https://example.org/fetched').then(() => 'answered', (e) => e.name));
  assert.equal(fetched, 'TypeError');
  await page.waitForFunction(() => window.__violations.length >= 3);
  assert.deepEqual((await page.evaluate(() => window.__violations)).sort(), [
    'connect-src https://example.org/fetched',
    'img-src https://example.org/injected.png',
    'style-src-elem http://other.example/injected.css',
  ]);
  // Inline script outside the page's own is refused too.
  await page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.head.appendChild(s);
  });
  await page.waitForFunction(() => window.__violations.some((v) => v.startsWith('script-src-elem inline')));
  assert.equal(await page.evaluate(() => window.__inline), undefined);

  // The live session's socket is the page's own origin: 'self' lets it through.
  const before = await page.evaluate(() => window.__violations.length);
  const ws = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const s = new WebSocket(`ws://${location.host}/ws`);
        s.onopen = () => {
          s.close();
          resolve('open');
        };
        s.onerror = () => resolve('error');
      }),
  );
  assert.equal(ws, 'open');
  // Another origin's socket (the same service under another host name) is refused.
  const foreignWs = await page.evaluate(
    (port) =>
      new Promise((resolve) => {
        try {
          const s = new WebSocket(`ws://localhost:${port}/ws`);
          s.onopen = () => resolve('open');
          s.onerror = () => resolve('error');
        } catch (e) {
          resolve(e.name);
        }
      }),
    new URL(stack.origin).port,
  );
  assert.notEqual(foreignWs, 'open');
  const after = await page.evaluate((n) => window.__violations.slice(n), before);
  assert.deepEqual(after, [`connect-src ws://localhost:${new URL(stack.origin).port}/ws`]);
  assert.deepEqual(offsite, []);
  await page.close();

  // A host on another origin (another port) frames the page: no frame-ancestors, and it runs.
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(`<!DOCTYPE html><iframe id="f" src="${stack.origin}/" width="900" height="600"></iframe>`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const host = await browser.context.newPage();
  await host.goto(`http://127.0.0.1:${server.address().port}/host.html`);
  const frame = await waitFor(() => host.frames().find((f) => f.url().startsWith(stack.origin)), 'the framed page');
  await frame.waitForFunction(() => window.app && document.querySelector('#treeView .zv-node, #treeView .zv-tree-empty'));
  await host.close();
  server.close();
});
