'use strict';
// The admin page with large notes and many topics, in headless Chromium against the real service:
// prints how long a keystroke waits for its frame, how long a switch takes, and how soon the tree
// shows. Not a test (nothing is asserted); run it with `node tests/browser/page.bench.js` after a
// build, ZUVO_BINARY_DIR naming the build directory if it is not ./build.
const http = require('node:http');
const zlib = require('node:zlib');
const { startStack, launchBrowser, waitFor } = require('./harness');

const KEYS = 15;
const SIZES = [
  ['1 KB', 1000],
  ['50 KB', 50000],
  ['200 KB', 200000],
  ['2 MB', 2000000],
];
const TREES = [8, 1000, 5000];
// (The service takes request bodies up to 2 MiB, the JSON around the note included.)
// A key that takes longer than this leaves fewer samples at that size (the slow page spends
// about a minute per key at 2 MB); the count of samples is printed.
const SLOW_KEY_MS = 5000;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
const ms = (x) => `${Math.round(x)} ms`;

// Dictated text: paragraphs of words, a heading now and then and some code blocks, with and
// without a language.
function note(bytes) {
  const words = 'the meeting moved to thursday so we need the slides and the budget numbers before then'.split(' ');
  const code = ['```js\nfunction total(items) {\n  return items.reduce((a, b) => a + b.price, 0);\n}\n```', '```\nSELECT name, count(*) FROM notes GROUP BY name;\n```'];
  const parts = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    let p;
    if (i % 12 === 0) p = `## Part ${i / 12 + 1}`;
    else if (i % 7 === 0) p = code[i % 2];
    else p = Array.from({ length: 80 }, (_, j) => words[(i + j) % words.length]).join(' ') + '.';
    parts.push(p);
    size += p.length + 2;
  }
  return parts.join('\n\n').slice(0, bytes);
}

// In the page: the time from a key's event to the next frame, and from a click to the next frame.
function instrument() {
  const frame = (start) => new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now() - start)));
  for (const [type, name] of [['keydown', 'benchKey'], ['click', 'benchClick']])
    document.addEventListener(
      type,
      (e) => {
        window[`${name}At`] = e.timeStamp;
        window[name] = frame(e.timeStamp);
      },
      true,
    );
  // The last change to the preview, to time the one that follows the last key.
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver(() => (window.benchPreviewAt = performance.now())).observe(document.getElementById('preview'), { childList: true, subtree: true, characterData: true });
  });
}

async function openPage(browser, origin) {
  const page = await browser.context.newPage();
  await page.addInitScript(instrument);
  await page.goto(origin + '/');
  await page.waitForFunction(() => window.app && document.querySelector('#treeView .zv-node'), null, { timeout: 600000 });
  return page;
}

const row = (page, name) => page.locator(`#treeView .zv-row:has(> .zv-label:text-is(${JSON.stringify(name)}))`);

async function clickRow(page, name) {
  await row(page, name).click({ timeout: 600000 });
  return page.evaluate(() => window.benchClick);
}

async function notes(stack, browser) {
  const small = await stack.rpc('voiceservice.create_topic', { name: 'Small', parent_path: '' });
  await stack.rpc('voiceservice.save_content', { topic_sid: small.sid, content: 'a short note' });
  for (const [label, bytes] of SIZES) {
    const t = await stack.rpc('voiceservice.create_topic', { name: `Note ${label}`, parent_path: '' });
    await stack.rpc('voiceservice.save_content', { topic_sid: t.sid, content: note(bytes) });
  }
  const page = await openPage(browser, stack.origin);
  page.setDefaultTimeout(600000);
  console.log('\nLarge notes (median of the samples; keystroke: key event to the next frame)');
  console.log('| note | keystroke | samples | preview after the last key | switch (click to frame) | switch (preview complete) |');
  console.log('|---|---|---|---|---|---|');
  for (const [label, bytes] of SIZES) {
    const name = `Note ${label}`;
    const switches = [];
    const complete = [];
    for (let i = 0; i < 3; i++) {
      await clickRow(page, 'Small');
      await page.waitForFunction(() => document.getElementById('editor').value === 'a short note' && document.getElementById('preview').textContent.trim() === 'a short note');
      switches.push(await clickRow(page, name));
      const done = await page.evaluate(
        (want) =>
          new Promise((resolve) => {
            // Complete when the note's last paragraph is shown.
            const tail = document.getElementById('editor').value.trim().split('\n').pop().slice(-20);
            const check = () => {
              const pv = document.getElementById('preview');
              if (document.getElementById('editor').value.length === want && pv.textContent.includes(tail)) resolve(window.benchPreviewAt - window.benchClickAt);
              else requestAnimationFrame(check);
            };
            check();
          }),
        note(bytes).length,
      );
      complete.push(done);
    }
    await page.focus('#editor');
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' ');
    const keys = [];
    let lastKeyAt = 0;
    for (let i = 0; i < KEYS; i++) {
      await page.keyboard.press('KeyQ');
      const took = await page.evaluate(() => window.benchKey);
      lastKeyAt = await page.evaluate(() => window.benchKeyAt);
      keys.push(took);
      if (took > SLOW_KEY_MS && i >= 2) break;
      await page.waitForTimeout(120);  // typing speed: about eight keys a second
    }
    const typed = 'q'.repeat(keys.length);
    const shown = await page.evaluate(
      ([since, word]) =>
        new Promise((resolve) => {
          const check = () => {
            if (document.getElementById('preview').textContent.includes(word)) resolve(window.benchPreviewAt - since);
            else requestAnimationFrame(check);
          };
          check();
        }),
      [lastKeyAt, ` ${typed}`],
    );
    console.log(`| ${label} | ${ms(median(keys))} (${ms(Math.min(...keys))}-${ms(Math.max(...keys))}) | ${keys.length} | ${ms(shown)} | ${ms(median(switches))} | ${ms(median(complete))} |`);
    // Back to where it was, so that the next size starts from the same note.
    await page.evaluate(() => {
      const ed = document.getElementById('editor');
      ed.value = ed.value.replace(/ q+$/, '');
      ed.dispatchEvent(new Event('input'));
    });
  }
  await page.close();
}

// The page's topic list as /rpc answers it.
function listAnswer(stack) {
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'voiceservice.list_all_topics', params: {} });
  return new Promise((resolve, reject) => {
    const req = http.request({ socketPath: stack.uiSock, path: '/rpc', method: 'POST', headers: { 'content-type': 'application/json' } }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve(Buffer.concat(chunks)));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function tree(stack, browser, count) {
  const folders = 20;
  if (count > 100) for (let f = 0; f < folders; f++) await stack.rpc('voiceservice.create_folder', { name: `Folder ${String(f).padStart(2, '0')}`, parent_path: '' });
  for (let i = 0; i < count; i++) {
    const inFolder = count > 100 && i % 2 === 1;
    const t = await stack.rpc('voiceservice.create_topic', { name: `Topic ${String(i).padStart(5, '0')}`, parent_path: inFolder ? `Folder ${String(i % folders).padStart(2, '0')}` : '' });
    await stack.rpc('voiceservice.save_content', { topic_sid: t.sid, content: `Notes of topic ${i}: the meeting moved to thursday.` });
  }
  const firstShown = [];
  for (let i = 0; i < 3; i++) {
    const page = await browser.context.newPage();
    await page.addInitScript(() => {
      new MutationObserver((_, obs) => {
        if (!document.querySelector('#treeView .zv-node')) return;
        obs.disconnect();
        requestAnimationFrame(() => setTimeout(() => (window.benchTreeShown = performance.now()), 0));
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(stack.origin + '/');
    firstShown.push(await waitFor(() => page.evaluate(() => window.benchTreeShown), 'the tree', 600000));
    await page.close();
  }
  const page = await openPage(browser, stack.origin);
  page.setDefaultTimeout(600000);
  const a = 'Topic 00000';
  const b = `Topic ${String(count > 100 ? 2 : 1).padStart(5, '0')}`;
  await clickRow(page, a);
  const switches = [];
  for (let i = 0; i < KEYS; i++) switches.push(await clickRow(page, i % 2 ? a : b));
  const list = await listAnswer(stack);
  const kb = (n) => `${Math.round(n / 1000)} KB`;
  console.log(`| ${count} | ${ms(median(switches))} (max ${ms(Math.max(...switches))}) | ${ms(median(firstShown))} | ${kb(list.length)}, gzip ${kb(zlib.gzipSync(list, { level: 1 }).length)} (level 1), ${kb(zlib.gzipSync(list, { level: 6 }).length)} (level 6) |`);
  await page.close();
}

(async () => {
  const browser = await launchBrowser();
  const only = process.argv[2];
  try {
    if (!only || only === 'notes') {
      const stack = await startStack();
      try {
        await notes(stack, browser);
      } finally {
        await stack.stop();
      }
    }
    if (!only || only === 'tree') {
      console.log('\nMany topics (switch: click to the next frame, median of 15; tree shown: from navigation, median of 3)');
      console.log('| topics | switch | tree shown | topic list from /rpc |');
      console.log('|---|---|---|---|');
      for (const count of TREES) {
        const stack = await startStack();
        try {
          await tree(stack, browser, count);
        } finally {
          await stack.stop();
        }
      }
    }
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
