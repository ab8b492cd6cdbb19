'use strict';
// The admin page in headless Chromium, served at the root by the real service with the fake voice
// service behind it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { startStack, launchBrowser, waitFor, BINARY_DIR } = require('./harness');

const SHOTS = process.env.ZUVO_SCREENSHOT_DIR || path.join(BINARY_DIR, 'screenshots');

let stack;
let browser;

test.before(async () => {
  stack = await startStack();
  browser = await launchBrowser({ colorScheme: 'dark' });
});
test.after(async () => {
  if (browser) await browser.close();
  if (stack) await stack.stop();
});

// A fresh tab that records every request it makes and fails on any script error.
async function open(target = '/', { beforeGoto } = {}) {
  const page = await browser.context.newPage();
  page.requests = [];
  page.errors = [];
  page.on('request', (r) => {
    let body = null;
    try {
      body = r.postData() ? JSON.parse(r.postData()) : null;
    } catch (e) {
      body = r.postData();
    }
    page.requests.push({ url: r.url(), method: r.method(), body, at: Date.now() });
  });
  page.on('pageerror', (e) => page.errors.push(e));
  if (beforeGoto) await beforeGoto(page);
  await page.goto(stack.origin + target);
  await page.waitForFunction(() => window.app && document.querySelector('#treeView .zv-node, #treeView .zv-tree-empty'));
  return page;
}

function rpcCalls(page, method) {
  return page.requests.filter((r) => r.url.endsWith('/rpc') && r.body && r.body.method === method);
}

const row = (page, name) => page.locator(`#treeView .zv-row:has(> .zv-label:text-is(${JSON.stringify(name)}))`);
const menuItem = (page, label) => page.locator(`#contextMenu .zv-menu-item:has(span:text-is(${JSON.stringify(label)}))`);

async function toast(page, text) {
  await page.locator('.zv-toast-text', { hasText: text }).first().waitFor();
}

async function topicNamed(name) {
  const topics = await stack.rpc('voiceservice.list_all_topics');
  return topics.find((t) => t.name === name);
}

test('shell at the root: title, status, libraries from the service itself', async () => {
  const page = await open('/');
  assert.equal(await page.title(), 'Zuvo Voice');
  assert.equal(await page.textContent('#statusText'), 'Ready');
  assert.equal(await page.textContent('#wordCount'), '0 words');
  assert.equal(await page.getAttribute('#topicName', 'placeholder'), 'Enter topic name...');
  await page.waitForSelector('#statusDot[data-state="connected"]');

  // Every address is the service's own; health and the RPC probe at the root.
  const origin = stack.origin;
  assert.deepEqual(page.requests.filter((r) => !r.url.startsWith(origin + '/') && !r.url.startsWith('data:')), []);
  assert.ok(page.requests.some((r) => r.url === `${origin}/health`));
  const probe = rpcCalls(page, 'rpc.health')[0];
  assert.deepEqual(probe.body, { jsonrpc: '2.0', id: 1, method: 'rpc.health', params: {} });
  const loads = page.requests.filter((r) => r.body && r.body.method && r.body.method.startsWith('voiceservice.'));
  assert.deepEqual(loads.map((r) => Object.keys(r.body)), loads.map(() => ['jsonrpc', 'id', 'method', 'params']));

  // The libraries really ran: Bootstrap's dropdown, marked, highlight.js, the icon font.
  assert.equal(await page.evaluate(() => typeof bootstrap.Dropdown + typeof marked.Marked + typeof hljs.highlight), 'functionfunctionfunction');
  await page.evaluate(() => document.fonts.load('16px bootstrap-icons'));
  assert.ok(await page.evaluate(() => document.fonts.check('16px bootstrap-icons')));
  const font = await page.evaluate(async () => (await fetch('./vendor/fonts/bootstrap-icons.woff2')).headers.get('content-type'));
  assert.equal(font, 'font/woff2');

  // The status popover and its details.
  await page.click('#statusDot');
  const pop = page.locator('.popover');
  await pop.waitFor();
  const text = await pop.innerText();
  for (const want of ['Connection Status', 'Connected', 'UI Server', '✅ ruvo_vedez_ov v0.5.0', 'Backend', '✅ responding', 'Last: ', '↺ Recheck'])
    assert.ok(text.includes(want), `${want} in ${text}`);
  const before = rpcCalls(page, 'rpc.health').length;
  // A new state goes into the open popover in place: drawn anew, it would fade in again at every
  // poll, and a new button under the pointer would fade into its hover colours.
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.popover')).opacity === '1');
  await page.evaluate(() => {
    const tip = document.querySelector('.popover');
    tip.dataset.kept = 'yes';
    tip.querySelector('.zv-pop-recheck').dataset.kept = 'yes';
    window.statusShown = new Promise((resolve) => window.addEventListener('zuvo:status', resolve, { once: true }));
  });
  await page.click('.popover button:text-is("↺ Recheck")');
  await waitFor(() => rpcCalls(page, 'rpc.health').length > before, 'a recheck');
  await page.evaluate(() => window.statusShown);
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('.popover')].map((p) => [p.dataset.kept, getComputedStyle(p).opacity, p.querySelector('.zv-pop-recheck').dataset.kept])),
    [['yes', '1', 'yes']],
  );
  assert.ok(await pop.isVisible(), 'the popover stays open for its own button');
  await page.click('#editor');
  await pop.waitFor({ state: 'detached' });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the health check failing: disconnected, "HTTP 503", and no backend probe', async () => {
  const page = await open('/', {
    beforeGoto: (p) => p.route('**/health', (route) => route.fulfill({ status: 503, body: 'down' })),
  });
  await page.waitForSelector('#statusDot[data-state="disconnected"]');
  await page.click('#statusDot');
  const text = await page.locator('.popover').innerText();
  assert.ok(text.includes('Disconnected') && text.includes('❌ HTTP 503'), text);
  assert.ok(!text.includes('Backend'), 'the backend is not known yet');
  assert.equal(rpcCalls(page, 'rpc.health').length, 0);
  await page.close();
});

test('opened as /index.html the page finds its files and addresses', async () => {
  const page = await open('/index.html');
  await page.waitForSelector('#statusDot[data-state="connected"]');
  assert.ok(rpcCalls(page, 'voiceservice.list_all_topics')[0].url === `${stack.origin}/rpc`);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('theme: system preference, toggle stored under "zuvovoice-theme", host messages', async () => {
  const page = await open('/');
  await page.evaluate(() => localStorage.clear());
  await page.emulateMedia({ colorScheme: 'light' });
  await page.reload();
  await page.waitForFunction(() => window.app);
  const theme = () => page.evaluate(() => [document.documentElement.dataset.bsTheme, document.getElementById('themeToggle').textContent, document.getElementById('hljsTheme').getAttribute('href')]);
  assert.deepEqual(await theme(), ['light', '☀️', './vendor/github.min.css']);
  await page.emulateMedia({ colorScheme: 'dark' });  // nothing stored: the page follows
  await page.waitForFunction(() => document.documentElement.dataset.bsTheme === 'dark');
  assert.deepEqual(await theme(), ['dark', '🌙', './vendor/github-dark.min.css']);
  await page.click('#themeToggle');
  assert.deepEqual(await theme(), ['light', '☀️', './vendor/github.min.css']);
  assert.equal(await page.evaluate(() => localStorage.getItem('zuvovoice-theme')), 'light');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.emulateMedia({ colorScheme: 'dark' });  // stored: the system changes nothing
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.equal((await theme())[0], 'light');
  await page.reload();
  await page.waitForFunction(() => window.app);
  assert.equal((await theme())[0], 'light');
  await page.evaluate(() => localStorage.clear());
  await page.close();

  // Framed by a host on the same origin: theme messages count only from the parent, plain values
  // only; the page says it is ready; an unfocused host window stops the status poll.
  const host = await browser.context.newPage();
  await host.route(`${stack.origin}/host.html`, (route) =>
    route.fulfill({
      contentType: 'text/html',
      body: `<!DOCTYPE html><div id="window-w1"></div><script>window.got = [];
        addEventListener('message', (e) => got.push(e.data));</script>
        <iframe id="f" src="/?zuvo_window_id=w1" style="width:900px;height:600px"></iframe>`,
    }),
  );
  const frameRequests = [];
  host.on('request', (r) => {
    if (r.frame() !== host.mainFrame()) frameRequests.push(r.url());
  });
  await host.goto(`${stack.origin}/host.html`);
  await host.waitForFunction(() => window.got.some((m) => m && m.type === 'zuvo:theme-ready'));
  const frame = host.frames().find((f) => f !== host.mainFrame());
  await frame.waitForFunction(() => window.app);
  assert.ok(!frameRequests.some((u) => u.endsWith('/health')), 'no poll while the host window is not focused');

  await host.evaluate(() =>
    document.getElementById('f').contentWindow.postMessage({ type: 'zuvo:theme', vars: { '--zv-accent': '#123456', '--zv-surface': 'url(https://evil.example/x.png)', color: 'red' }, mode: 'light' }, '*'),
  );
  await frame.waitForFunction(() => document.documentElement.dataset.bsTheme === 'light');
  const styleOf = () => frame.evaluate(() => [document.documentElement.style.getPropertyValue('--zv-accent'), document.documentElement.style.getPropertyValue('--zv-surface'), document.documentElement.style.color]);
  assert.deepEqual(await styleOf(), ['#123456', '', '']);
  await frame.evaluate(() => window.postMessage({ type: 'zuvo:theme', vars: { '--zv-accent': '#654321' }, mode: 'dark' }, '*'));
  await frame.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.deepEqual(await styleOf(), ['#123456', '', '']);
  assert.equal(await frame.evaluate(() => localStorage.getItem('zuvovoice-theme')), null);

  await host.evaluate(() => document.getElementById('window-w1').classList.add('window-shadow-focused'));
  await frame.click('#statusDot');
  await frame.click('.popover button:text-is("↺ Recheck")');
  await waitFor(() => frameRequests.some((u) => u.endsWith('/health')), 'a poll once the host window is focused');
  await host.close();
});

test('tree order, context menu, and topic and folder operations', async () => {
  await stack.rpc('voiceservice.create_folder', { name: 'b', parent_path: '' });
  await stack.rpc('voiceservice.create_folder', { name: 'a', parent_path: '' });
  await stack.rpc('voiceservice.create_folder', { name: 'c', parent_path: 'a' });
  await stack.rpc('voiceservice.create_topic', { name: 'Zebra', parent_path: '' });
  await stack.rpc('voiceservice.create_topic', { name: 'apple', parent_path: '' });
  await stack.rpc('voiceservice.create_topic', { name: 'hidden', parent_path: 'no/such/folder' });
  const page = await open('/');
  const top = () => page.$$eval('#treeView > .zv-node > .zv-row > .zv-label', (els) => els.map((e) => e.textContent));
  const order = await top();
  assert.ok(order.indexOf('a') < order.indexOf('b') && order.indexOf('b') < order.indexOf('apple') && order.indexOf('apple') < order.indexOf('Zebra'), order.join());
  assert.ok(!order.includes('hidden') && !order.includes('c'));
  // An empty topic has no arrow; a folder with children has one and opens.
  assert.equal(await row(page, 'apple').locator('.zv-arrow i').count(), 0);
  await row(page, 'a').click();
  await row(page, 'c').waitFor();

  // The folder menu, kept inside the window when opened at the bottom right corner.
  await row(page, 'a').evaluate((el) => el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 1275, clientY: 795, button: 2 })));
  const items = await page.$$eval('#contextMenu .zv-menu-item span', (els) => els.map((e) => e.textContent));
  assert.deepEqual(items, ['New Topic', 'New Folder', 'Rename', 'Delete']);
  const box = await page.locator('#contextMenu').boundingBox();
  assert.ok(box.x >= 8 && box.y >= 8 && box.x + box.width <= 1280 - 8 + 0.5 && box.y + box.height <= 800 - 8 + 0.5, JSON.stringify(box));

  // New topic inside "a": Enter, then leaving the field, submits once.
  await menuItem(page, 'New Topic').click();
  const input = page.locator('#treeView input.zv-inline-input');
  assert.equal(await input.getAttribute('placeholder'), 'Topic name...');
  await input.fill('Meeting');
  await input.press('Enter');
  await page.click('#editor');
  await toast(page, 'Created topic: Meeting');
  await page.waitForFunction(() => document.getElementById('topicName').value === 'Meeting');
  await page.waitForTimeout(300);
  assert.deepEqual(rpcCalls(page, 'voiceservice.create_topic').map((r) => r.body.params), [{ name: 'Meeting', parent_path: 'a' }]);
  assert.equal(await page.textContent('#topicSuffix'), ' / content');
  await row(page, 'Meeting').waitFor();

  // New folder at the top from the sidebar button, submitted by leaving the field.
  await page.click('#newFolderBtn');
  await input.fill('Archive');
  await page.click('#editor');
  await toast(page, 'Created folder: Archive');
  assert.deepEqual(rpcCalls(page, 'voiceservice.create_folder').map((r) => r.body.params), [{ name: 'Archive', parent_path: '' }]);

  // Topic menu and rename: Enter then blur, still one call.
  await row(page, 'apple').click({ button: 'right' });
  const topicItems = await page.$$eval('#contextMenu > *', (els) => els.map((e) => e.textContent || '|'));
  assert.deepEqual(topicItems, ['Record', 'Transform to...', 'Spell Check', 'Summary', 'Specifications', 'Code Specs', 'Documentation', 'Technical', 'Meeting Notes', 'Business', 'Email', 'Translate to...', 'Dutch', 'French', 'Arabic', '|', 'Rename', 'Reset', 'Delete']);
  await menuItem(page, 'Rename').click();
  await input.fill('apricot');
  await input.press('Enter');
  await page.click('#editor');
  await toast(page, 'Renamed to: apricot');
  await row(page, 'apricot').waitFor();
  const apple = await topicNamed('apricot');
  assert.deepEqual(rpcCalls(page, 'voiceservice.rename_topic').map((r) => r.body.params), [{ topic_sid: apple.sid, new_name: 'apricot' }]);

  // Folder rename by Enter, answered only once the user has gone on to the header's name field,
  // which renames the current topic (the suffix never becomes part of it). The folder's row takes
  // the focus back only if nothing else has taken it meanwhile.
  let release = null;
  const gate = new Promise((resolve) => (release = resolve));
  await page.route('**/rpc', async (route) => {
    if (JSON.parse(route.request().postData()).method === 'voiceservice.rename_folder') await gate;
    return route.fallback();
  });
  await row(page, 'b').click({ button: 'right' });
  await menuItem(page, 'Rename').click();
  await input.fill('bee');
  await input.press('Enter');
  await waitFor(() => rpcCalls(page, 'voiceservice.rename_folder').length === 1, 'the folder rename on its way');
  await row(page, 'Zebra').click();
  await page.fill('#topicName', 'Zebra crossing');
  await page.press('#topicName', 'Enter');
  await toast(page, 'Renamed to: Zebra crossing');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'editor');
  release();
  await toast(page, 'Renamed to: bee');
  await row(page, 'bee').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'editor');
  await page.unroute('**/rpc');
  const bee = (await stack.rpc('voiceservice.list_all_folders')).find((f) => f.name === 'bee');
  assert.deepEqual(rpcCalls(page, 'voiceservice.rename_folder').map((r) => r.body.params), [{ folder_sid: bee.sid, new_name: 'bee' }]);
  assert.equal((await topicNamed('Zebra crossing')).name, 'Zebra crossing');
  assert.equal(rpcCalls(page, 'voiceservice.rename_topic').length, 2);

  // Renamed by Enter with nothing else focused, the row has the focus.
  await row(page, 'bee').click({ button: 'right' });
  await menuItem(page, 'Rename').click();
  await input.fill('hive');
  await input.press('Enter');
  await toast(page, 'Renamed to: hive');
  await page.waitForFunction(() => document.activeElement.matches('.zv-node') && document.activeElement.querySelector('.zv-label').textContent === 'hive');

  // Reset and delete ask first; deleting the current topic clears the editor.
  await stack.rpc('voiceservice.save_content', { topic_sid: apple.sid, content: 'some words' });
  await page.click('#refreshBtn');
  await row(page, 'apricot').click();
  await page.waitForFunction(() => document.getElementById('editor').value === 'some words');
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await page.click('#resetBtn');
  await toast(page, 'Reset: apricot');
  assert.equal(await page.inputValue('#editor'), '');
  assert.equal((await topicNamed('apricot')).content, '');
  await row(page, 'apricot').click({ button: 'right' });
  await menuItem(page, 'Delete').click();
  await toast(page, 'Deleted: apricot');
  assert.deepEqual(dialogs, ['Reset "apricot"? This will remove all audio, transforms, and clear content.', 'Delete "apricot"?']);
  assert.deepEqual(rpcCalls(page, 'voiceservice.delete_topic').map((r) => r.body.params), [{ topic_sid: apple.sid }]);
  assert.equal(await page.inputValue('#topicName'), '');
  assert.equal(await page.inputValue('#editor'), '');
  await row(page, 'apricot').waitFor({ state: 'detached' });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('editing: one debounced save, fresh text on return, failed saves kept, save on leaving', async () => {
  const a = await stack.rpc('voiceservice.create_topic', { name: 'Alpha', parent_path: '' });
  const b = await stack.rpc('voiceservice.create_topic', { name: 'Beta', parent_path: '' });
  await stack.rpc('voiceservice.save_content', { topic_sid: b.sid, content: 'beta text' });
  let failSaves = false;
  const page = await open('/', {
    beforeGoto: (p) =>
      p.route('**/rpc', (route) => {
        const body = JSON.parse(route.request().postData());
        if (failSaves && body.method === 'voiceservice.save_content')
          return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ jsonrpc: '2.0', id: body.id, error: { code: -32000, message: 'disk full' } }) });
        return route.continue();
      }),
  });
  await row(page, 'Alpha').click();
  await page.focus('#editor');
  // The last key's time as the page saw it: under load, type() returns a while after it.
  await page.evaluate(() =>
    document.getElementById('editor').addEventListener('input', () => { window.lastInputAt = Date.now(); }));
  await page.keyboard.type('hello', { delay: 20 });
  const typed = await page.evaluate(() => window.lastInputAt);
  await waitFor(() => rpcCalls(page, 'voiceservice.save_content').length > 0, 'the save');
  await page.waitForTimeout(1500);
  const saves = rpcCalls(page, 'voiceservice.save_content');
  assert.deepEqual(saves.map((r) => r.body.params), [{ topic_sid: a.sid, content: 'hello' }]);
  assert.ok(saves[0].at - typed >= 900, `saved ${saves[0].at - typed} ms after the last key`);
  assert.equal(await page.textContent('#wordCount'), '1 word');

  // A -> B -> A before the timer fires: A's text is saved first and shown again.
  await page.keyboard.type(' world');
  await row(page, 'Beta').click();
  await page.waitForFunction(() => document.getElementById('editor').value === 'beta text');
  // B's text is shown at once; A's save is a request the browser issues a moment later.
  await waitFor(() => rpcCalls(page, 'voiceservice.save_content').length > 1, "A's save on leaving it");
  const second = rpcCalls(page, 'voiceservice.save_content')[1];
  assert.deepEqual(second.body.params, { topic_sid: a.sid, content: 'hello world' });
  await row(page, 'Alpha').click();
  assert.equal(await page.inputValue('#editor'), 'hello world');
  assert.equal(await page.inputValue('#topicName'), 'Alpha');
  assert.equal(await page.textContent('#topicSuffix'), ' / content');
  assert.equal(rpcCalls(page, 'voiceservice.save_content').length, 2, 'switching without edits saves nothing');

  // A failed save warns in the user's words and keeps the text; the next attempt sends all of it.
  failSaves = true;
  await page.focus('#editor');
  await page.keyboard.press('End');
  await page.keyboard.type('!');
  await toast(page, 'Could not save: the voice service did not accept the text');
  assert.ok(!(await page.locator('#toastContainer').innerText()).includes('disk full'), 'the technical text stays in the console');
  assert.equal(await page.inputValue('#editor'), 'hello world!');
  await row(page, 'Beta').click();
  await row(page, 'Alpha').click();
  assert.equal(await page.inputValue('#editor'), 'hello world!');
  failSaves = false;
  await page.focus('#editor');
  await page.keyboard.press('End');
  await page.keyboard.type('?');
  await waitFor(async () => (await topicNamed('Alpha')).content === 'hello world!?', 'the retried save');

  // Leaving the page sends the pending save.
  await page.unroute('**/rpc');
  await page.keyboard.type(' bye');
  await page.goto('about:blank');
  await waitFor(async () => (await topicNamed('Alpha')).content === 'hello world!? bye', 'the save on leaving');
  await page.close();
});

test('preview, paragraph deletion, transforms, content download', async () => {
  const t = await stack.rpc('voiceservice.create_topic', { name: 'Notes', parent_path: '' });
  const page = await open('/');
  await row(page, 'Notes').click();
  // The preview's empty state, then Markdown with hostile HTML that must stay text.
  assert.equal((await page.innerText('#preview')).replace(/\s+/g, ' ').trim(), 'Select a topic and click Record. Your words will appear here.');
  const hostile = '# Title\n\n<img src=x onerror="window.__xss=1">\n\n[link](javascript:window.__xss=2) *em*';
  await page.fill('#editor', hostile);
  await page.waitForSelector('#preview h1');
  assert.equal(await page.locator('#preview img').count(), 0);
  assert.equal(await page.locator('#preview a').count(), 0);
  assert.ok((await page.innerText('#preview')).includes('<img src=x onerror="window.__xss=1">'));
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.textContent('#wordCount'), '7 words');

  // Delete the paragraph around the cursor.
  await page.fill('#editor', 'a\n\nb\n\nc');
  await page.evaluate(() => document.getElementById('editor').setSelectionRange(3, 3));
  await page.click('#deleteParaBtn');
  await toast(page, 'Paragraph deleted');
  assert.equal(await page.inputValue('#editor'), 'a\n\nc');

  // Transform from the header menu; its text then shows read-only and is never saved.
  await page.fill('#editor', 'Buy milk and eggs.');
  const filename = `${t.sid}_summary.md`;
  fs.mkdirSync(path.join(stack.dir, 'transforms', t.sid), { recursive: true });
  fs.writeFileSync(path.join(stack.dir, 'transforms', t.sid, filename), '## Summary\n\nMilk, eggs.');
  await page.click('#transformBtn');
  const labels = await page.$$eval('#transformMenu > li', (els) => els.map((e) => e.textContent || '|'));
  assert.deepEqual(labels, ['Spell Check', '|', 'Summary', 'Specifications', 'Code Specs', 'Documentation', 'Technical', 'Meeting Notes', 'Business', 'Email', '|', 'Dutch', 'French', 'Arabic']);
  await page.click('#transformMenu button[data-style="summary"]');
  await toast(page, 'Transform complete: summary');
  const saves = rpcCalls(page, 'voiceservice.save_content');
  const transforms = rpcCalls(page, 'voiceservice.transform_content');
  assert.deepEqual(transforms.map((r) => r.body.params), [{ topic_sid: t.sid, style: 'summary' }]);
  assert.deepEqual(saves[saves.length - 1].body.params, { topic_sid: t.sid, content: 'Buy milk and eggs.' });
  assert.ok(page.requests.indexOf(saves[saves.length - 1]) < page.requests.indexOf(transforms[0]), 'saved before the transform');
  await row(page, 'summary').click();
  await page.waitForFunction(() => document.getElementById('editor').readOnly);
  assert.equal(await page.inputValue('#editor'), '## Summary\n\nMilk, eggs.');
  assert.equal(await page.textContent('#topicSuffix'), ' / summary');
  assert.equal(await page.inputValue('#topicName'), 'Notes');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('editor')).opacity), '0.85');
  const savesBefore = rpcCalls(page, 'voiceservice.save_content').length;
  await page.focus('#editor');
  await page.keyboard.type('xyz');
  await page.waitForTimeout(1300);
  assert.equal(rpcCalls(page, 'voiceservice.save_content').length, savesBefore);
  assert.equal(await page.inputValue('#editor'), '## Summary\n\nMilk, eggs.');

  // "Download" on the content node saves the editor's text as content.md.
  await row(page, 'content.md').click({ button: 'right' });
  const [download] = await Promise.all([page.waitForEvent('download'), menuItem(page, 'Download').click()]);
  assert.equal(download.suggestedFilename(), 'content.md');
  assert.equal(fs.readFileSync(await download.path(), 'utf8'), 'Buy milk and eggs.');
  assert.deepEqual(page.errors, []);
  await page.close();
});

// An OGG of `seconds` of a quiet tone, registered under the topic.
async function addRecording(topicSid, name, seconds) {
  const dir = path.join(stack.dir, 'audio', topicSid);
  fs.mkdirSync(dir, { recursive: true });
  const wav = path.join(dir, `${name}.wav`);
  spawnSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', wav, 'synth', String(seconds), 'sine', '330', 'vol', '0.05']);
  spawnSync('oggenc', ['-Q', '-q', '4', '-o', path.join(dir, name), wav]);
  fs.rmSync(wav);
  await stack.rpc('voiceservice.register_audio', { topic_sid: topicSid, filename: name, format: 'ogg', size: fs.statSync(path.join(dir, name)).size });
}

test('player: the whole duration, seeking by slider and by 10 s, and a fresh start at the end', async () => {
  const t = await stack.rpc('voiceservice.create_topic', { name: 'Long take', parent_path: '' });
  const name = '20260102_101500_000000001.ogg';
  await addRecording(t.sid, name, 19.32);
  const page = await open('/');
  const statuses = [];
  page.on('response', (r) => {
    if (r.url().endsWith(`/${name}`)) statuses.push(r.status());
  });
  await row(page, 'Long take').click();
  await row(page, name).click();
  const audio = (expr) => page.evaluate(`window.app.player.audio.${expr}`);
  await page.waitForFunction(() => Number.isFinite(window.app.player.audio.duration) && window.app.player.audio.currentTime > 0.2);
  await page.evaluate(() => window.app.player.audio.pause());
  assert.ok(Math.abs((await audio('duration')) - 19.32) < 0.05, `duration ${await audio('duration')}`);
  await page.waitForFunction(() => / \/ 0:19$/.test(document.getElementById('playerTime').textContent));
  assert.ok(statuses.includes(206), `answers ${statuses}`);

  const seekTo = async (percent) => {
    await page.evaluate((p) => {
      const s = document.getElementById('playerSeek');
      s.value = p;
      s.dispatchEvent(new Event('input', { bubbles: true }));
    }, percent);
    await page.waitForFunction(() => !window.app.player.audio.seeking);
  };
  await seekTo(50);
  assert.ok(Math.abs((await audio('currentTime')) - 9.66) < 0.1, `at ${await audio('currentTime')}`);
  await page.waitForFunction(() => document.getElementById('playerTime').textContent === '0:09 / 0:19');
  await seekTo(25);
  await page.click('#playerForward');
  await page.waitForFunction(() => !window.app.player.audio.seeking);
  assert.ok(Math.abs((await audio('currentTime')) - 14.83) < 0.1, `forward to ${await audio('currentTime')}`);
  await page.click('#playerRewind');
  await page.waitForFunction(() => !window.app.player.audio.seeking);
  assert.ok(Math.abs((await audio('currentTime')) - 4.83) < 0.1, `back to ${await audio('currentTime')}`);
  await page.click('#playerRewind');
  assert.equal(await audio('currentTime'), 0);

  // Played to the end: the controls start over.
  await seekTo(96);
  await page.click('#playerPlay');
  await page.waitForFunction(() => window.app.player.audio.ended || (window.app.player.audio.paused && window.app.player.audio.currentTime === 0), null, { timeout: 10000 });
  await page.waitForFunction(() => document.getElementById('playerTime').textContent === '0:00 / 0:19');
  assert.equal(await page.inputValue('#playerSeek'), '0');
  assert.equal(await page.locator('#playerPlay i.bi-play-fill').count(), 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a listed recording that is gone from disk: a notice and a fresh tree', async () => {
  const t = await stack.rpc('voiceservice.create_topic', { name: 'Vanished', parent_path: '' });
  await stack.rpc('voiceservice.register_audio', { topic_sid: t.sid, filename: '20260103_080000_000000001.wav', format: 'wav', size: 44 });
  const page = await open('/');
  await row(page, 'Vanished').click();
  const loadsBefore = rpcCalls(page, 'voiceservice.list_all_topics').length;
  await row(page, '20260103_080000_000000001.wav').click();
  await toast(page, 'Recording no longer exists: 20260103_080000_000000001.wav');
  await page.waitForSelector('#audioPlayer[hidden]', { state: 'attached' });
  await waitFor(() => rpcCalls(page, 'voiceservice.list_all_topics').length > loadsBefore, 'the tree to reload');
  await page.close();
});

test('small things: preview links open apart, read-only label, proxy failures and an absent voice service in words', async () => {
  const t = await stack.rpc('voiceservice.create_topic', { name: 'Links', parent_path: '' });
  let failWith = null;
  const page = await open('/', {
    beforeGoto: (p) =>
      p.route('**/rpc', (route) => {
        if (failWith) return route.fulfill(failWith);
        return route.continue();
      }),
  });
  await row(page, 'Links').click();
  await page.fill('#editor', 'See [the docs](https://docs.example/x) and <https://other.example/>.');
  await page.waitForSelector('#preview a');
  const links = await page.$$eval('#preview a', (els) => els.map((a) => [a.getAttribute('href'), a.getAttribute('target'), a.getAttribute('rel')]));
  assert.deepEqual(links, [
    ['https://docs.example/x', '_blank', 'noopener noreferrer'],
    ['https://other.example/', '_blank', 'noopener noreferrer'],
  ]);
  await page.context().route('https://docs.example/**', (route) => route.fulfill({ contentType: 'text/html', body: '<title>docs</title>' }));
  const [popup] = await Promise.all([page.context().waitForEvent('page'), page.click('#preview a >> nth=0')]);
  assert.equal(page.url(), `${stack.origin}/`, 'the page stays');
  assert.equal(await popup.evaluate(() => window.opener), null);
  await popup.close();

  // A transform's text says it is read-only; the topic's own text does not.
  assert.equal(await page.isVisible('#readOnlyBadge'), false);
  fs.mkdirSync(path.join(stack.dir, 'transforms', t.sid), { recursive: true });
  fs.writeFileSync(path.join(stack.dir, 'transforms', t.sid, `${t.sid}_email.md`), 'Dear team,');
  await page.click('#transformBtn');
  await page.click('#transformMenu button[data-style="email"]');
  await toast(page, 'Transform complete: email');
  await row(page, 'email').click();
  await page.waitForFunction(() => document.getElementById('editor').value === 'Dear team,');
  assert.equal(await page.textContent('#readOnlyBadge'), ' Read-only');
  assert.equal(await page.isVisible('#readOnlyBadge'), true);
  await row(page, 'content.md').click();
  await page.waitForFunction(() => !document.getElementById('editor').readOnly);
  assert.equal(await page.isVisible('#readOnlyBadge'), false);

  // nginx's own error page instead of an answer: its status in words, not a parser's message.
  failWith = { status: 502, contentType: 'text/html', body: '<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad Gateway</h1></center></body></html>' };
  await page.click('#transformBtn');
  await page.click('#transformMenu button[data-style="summary"]');
  await toast(page, 'Transform failed: HTTP 502 Bad Gateway');
  await page.click('#statusDot');
  await page.locator('.popover.show').waitFor();
  await page.click('.popover button:text-is("↺ Recheck")');
  await page.waitForFunction(() => document.querySelector('.popover').innerText.includes('❌ HTTP 502 Bad Gateway'));
  assert.ok(!(await page.locator('body').innerText()).includes('Unexpected token'));
  await page.click('#editor');
  failWith = null;
  await page.close();

  // With the voice service unreachable from the start the sidebar says so.
  const down = await open('/', {
    beforeGoto: (p) =>
      p.route('**/rpc', (route) => {
        const body = JSON.parse(route.request().postData());
        return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ jsonrpc: '2.0', id: body.id, error: { code: -32000, message: 'Transport error: cannot connect to rpc.sock: No such file or directory '.repeat(4) } }) });
      }),
  });
  await down.waitForSelector('#treeView .zv-tree-unreachable');
  assert.ok((await down.innerText('#treeView')).includes('Voice service unreachable'));
  await down.waitForSelector('#statusDot[data-state="backend-down"]');
  await down.click('#statusDot');
  const pop = await down.locator('.popover.show').boundingBox();
  const rowBoxes = await down.$$eval('.popover .zv-pop-row span', (els) => els.map((e) => e.getBoundingClientRect().right));
  assert.ok(rowBoxes.every((r) => r <= pop.x + pop.width + 0.5), `${rowBoxes} past ${pop.x + pop.width}`);
  assert.deepEqual(down.errors, []);
  await down.close();
});

// Bootstrap's buttons fade their colours over 150 ms: a screenshot taken at once shows them
// half-way, as if disabled.
async function applyThemeSettled(page, theme) {
  await page.evaluate(async (th) => {
    window.app.applyTheme(th);
    const fades = document.getAnimations().filter((a) => a instanceof CSSTransition);
    // A transition cut short (the drawer closing, say) rejects its promise: it is settled too.
    await Promise.all(fades.map((a) => a.finished.catch(() => {})));
  }, theme);
}

test('screenshots in both themes', async () => {
  const f = await stack.rpc('voiceservice.create_folder', { name: 'Projects', parent_path: '' });
  await stack.rpc('voiceservice.create_topic', { name: 'Roadmap', parent_path: 'Projects' });
  const t = await stack.rpc('voiceservice.create_topic', { name: 'Weekly sync', parent_path: 'Projects' });
  await stack.rpc('voiceservice.save_content', {
    topic_sid: t.sid,
    content:
      '# Weekly sync\n\nWe agreed to ship the **recording view** on Friday.\nAnna checks the *microphone* settings.\n\n## Actions\n\n- [x] Fix the upload\n- [ ] Write the release notes\n\n> Keep the notes short.\n\n```python\ndef total(items):\n    return sum(i.price for i in items)\n```\n',
  });
  await stack.rpc('voiceservice.transform_content', { topic_sid: t.sid, style: 'summary' });
  // A recording to show in the player: a tone made by sox, encoded by oggenc.
  const audioDir = path.join(stack.dir, 'audio', t.sid);
  fs.mkdirSync(audioDir, { recursive: true });
  const wav = path.join(audioDir, 'tone.wav');
  const oggName = '20260101_093000_000000001.ogg';
  spawnSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', wav, 'synth', '75', 'sine', '330', 'vol', '0.05']);
  spawnSync('oggenc', ['-Q', '-q', '4', '-o', path.join(audioDir, oggName), wav]);
  fs.rmSync(wav);
  await stack.rpc('voiceservice.register_audio', { topic_sid: t.sid, filename: oggName, format: 'ogg', size: fs.statSync(path.join(audioDir, oggName)).size });
  fs.mkdirSync(SHOTS, { recursive: true });
  const page = await open('/');
  await page.setViewportSize({ width: 1400, height: 900 });
  await row(page, 'Projects').click();
  await row(page, 'Weekly sync').click();
  await page.waitForSelector('#preview h1');
  await page.waitForSelector('#statusDot[data-state="connected"]');
  for (const theme of ['dark', 'light']) {
    await applyThemeSettled(page, theme);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: path.join(SHOTS, `page-${theme}.png`) });
  }
  // The player with a recording loaded, in both themes.
  await row(page, oggName).click();
  await page.waitForFunction(() => window.app.player.audio.currentTime > 0.5);
  await page.evaluate(() => window.app.player.audio.pause());
  for (const theme of ['dark', 'light']) {
    await applyThemeSettled(page, theme);
    await page.screenshot({ path: path.join(SHOTS, `player-${theme}.png`) });
  }
  assert.equal(await page.textContent('#playerName'), oggName);
  assert.match(await page.textContent('#playerTime'), /^0:0\d \/ \d+:\d\d$/);
  await page.click('#playerForward');
  await page.click('#playerRewind');
  await page.click('#playerRewind');
  assert.equal(await page.evaluate(() => window.app.player.audio.currentTime), 0);
  await page.click('#playerClose');

  // The context menu and the status popover over the light page.
  await row(page, 'Weekly sync').click({ button: 'right' });
  await page.screenshot({ path: path.join(SHOTS, 'menu-light.png') });
  await page.keyboard.press('Escape');
  await page.click('#editor');
  await page.click('#statusDot');
  await page.locator('.popover.show').waitFor();
  await page.evaluate(() => window.app.applyTheme('dark'));
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.popover')).opacity === '1');
  await page.screenshot({ path: path.join(SHOTS, 'status-dark.png') });
  await page.click('#editor');

  // A phone: the panes stacked, the tree as a drawer, the player on two rows.
  await page.setViewportSize({ width: 400, height: 800 });
  for (const theme of ['dark', 'light']) {
    await applyThemeSettled(page, theme);
    await page.screenshot({ path: path.join(SHOTS, `narrow-${theme}.png`) });
    await page.click('#treeToggle');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('sidebar')).transform === 'none');
    await page.screenshot({ path: path.join(SHOTS, `narrow-drawer-${theme}.png`) });
    await row(page, oggName).click();
    await page.waitForFunction(() => window.app.player.audio.currentTime > 0.5);
    await page.evaluate(() => window.app.player.audio.pause());
    await page.screenshot({ path: path.join(SHOTS, `narrow-player-${theme}.png`) });
    await page.click('#playerClose');
  }
  assert.ok(fs.statSync(path.join(SHOTS, 'page-dark.png')).size > 10000);
  assert.ok(f.sid);
  await page.close();
});
