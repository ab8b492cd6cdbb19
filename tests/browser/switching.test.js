'use strict';
// Topic switches against a voice service that takes its time for every save: the newest click
// wins, a switch never waits for the save on its way, and the editor's text always belongs to the
// highlighted topic.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startStack, launchBrowser, waitFor } = require('./harness');

const SAVE_DELAY_MS = 500;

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

async function open() {
  const page = await browser.context.newPage();
  page.saves = [];
  page.answered = 0;
  page.errors = [];
  const isSave = (r) => r.url().endsWith('/rpc') && r.postData() && JSON.parse(r.postData()).method === 'voiceservice.save_content';
  page.on('request', (r) => {
    if (isSave(r)) page.saves.push(JSON.parse(r.postData()).params);
  });
  page.on('requestfinished', (r) => {
    if (isSave(r)) page.answered++;
  });
  page.on('pageerror', (e) => page.errors.push(e));
  await page.goto(stack.origin + '/');
  await page.waitForFunction(() => window.app && document.querySelector('#treeView .zv-node'));
  return page;
}

const row = (page, name) => page.locator(`#treeView .zv-row:has(> .zv-label:text-is(${JSON.stringify(name)}))`);

// Clicks the rows of `names` one after the other, `gapMs` apart, as fast as a hand can; each row
// is looked up at its click, since every click draws the tree anew.
function clickRows(page, names, gapMs) {
  return page.evaluate(
    ([list, gap]) =>
      new Promise((resolve) => {
        const click = (i) => {
          if (i === list.length) return resolve();
          const label = [...document.querySelectorAll('#treeView .zv-row > .zv-label')].find((n) => n.textContent === list[i]);
          label.parentElement.click();
          setTimeout(() => click(i + 1), gap);
        };
        click(0);
      }),
    [names, gapMs],
  );
}

// Every save has been answered, and the editor holds one topic's text again and takes input.
async function settled(page) {
  await waitFor(() => page.answered === page.saves.length, 'the saves to be answered');
  await page.waitForFunction(() => !document.getElementById('editor').hasAttribute('aria-busy') && !document.getElementById('editor').readOnly);
  await page.waitForTimeout(100);
}

async function view(page) {
  return page.evaluate(() => ({
    text: document.getElementById('editor').value,
    name: document.getElementById('topicName').value,
    highlighted: [...document.querySelectorAll('#treeView .zv-node[aria-selected="true"]')].map((n) => n.querySelector(':scope > .zv-row > .zv-label').textContent),
    rowHighlighted: [...document.querySelectorAll('#treeView .zv-row.selected > .zv-label')].map((n) => n.textContent),
  }));
}

async function topicWith(name, content) {
  const topic = await stack.rpc('voiceservice.create_topic', { name, parent_path: '' });
  await stack.rpc('voiceservice.save_content', { topic_sid: topic.sid, content });
  return topic;
}

async function typeAtEnd(page, text) {
  await page.focus('#editor');
  await page.keyboard.press('End');
  await page.keyboard.type(text);
}

async function contentOf(sid) {
  return (await stack.rpc('voiceservice.list_all_topics')).find((t) => t.sid === sid).content;
}

test('back to a topic whose save is still on its way: its newest text, and typing goes on from there', async () => {
  const apple = await topicWith('Apple', 'Apple pie');
  const banana = await topicWith('banana', 'Banana bread');
  await stack.setAnswerDelay('voiceservice.save_content', SAVE_DELAY_MS);
  const page = await open();

  await row(page, 'Apple').click();
  await page.waitForFunction(() => document.getElementById('editor').value === 'Apple pie');
  await typeAtEnd(page, ' crust');
  await waitFor(() => page.saves.length === 1, 'the debounced save to leave');
  await clickRows(page, ['banana', 'Apple'], 50);
  await settled(page);
  assert.deepEqual(await view(page), { text: 'Apple pie crust', name: 'Apple', highlighted: ['Apple'], rowHighlighted: ['Apple'] });

  await typeAtEnd(page, '!');
  await waitFor(async () => (await contentOf(apple.sid)) === 'Apple pie crust!', 'the next save', 10000);
  assert.deepEqual(page.saves, [
    { topic_sid: apple.sid, content: 'Apple pie crust' },
    { topic_sid: apple.sid, content: 'Apple pie crust!' },
  ]);
  assert.equal(await contentOf(banana.sid), 'Banana bread');
  assert.deepEqual(page.errors, []);
  await stack.setAnswerDelay('voiceservice.save_content', 0);
  await page.close();
});

test('away and back while the first save is on its way: the newest click wins', async () => {
  const cherry = await topicWith('Cherry', 'Cherry tart');
  const damson = await topicWith('Damson', 'Damson');
  await stack.setAnswerDelay('voiceservice.save_content', SAVE_DELAY_MS);
  const page = await open();

  await row(page, 'Damson').click();
  await page.waitForFunction(() => document.getElementById('editor').value === 'Damson');
  await typeAtEnd(page, ' jam');
  // The switch to Cherry sends Damson's text; the click back comes while it is on its way.
  await clickRows(page, ['Cherry', 'Damson'], 50);
  // Keys typed right after land in the topic shown and highlighted: no switch is left waiting.
  await page.keyboard.type('zzz');
  await settled(page);
  const want = { text: 'Damson jamzzz', name: 'Damson', highlighted: ['Damson'], rowHighlighted: ['Damson'] };
  assert.deepEqual(await view(page), want);
  // The dropped switch does not finish late.
  await page.waitForTimeout(SAVE_DELAY_MS + 300);
  assert.deepEqual(await view(page), want);

  await typeAtEnd(page, '!');
  await waitFor(async () => (await contentOf(damson.sid)) === 'Damson jamzzz!', 'the save of what was typed next', 10000);
  assert.equal(await contentOf(cherry.sid), 'Cherry tart');
  assert.ok(page.saves.every((s) => s.topic_sid === damson.sid), JSON.stringify(page.saves));

  // Many clicks in a row: only the last one is shown.
  await clickRows(page, ['Cherry', 'Damson', 'Cherry', 'Damson', 'Cherry'], 20);
  await settled(page);
  assert.deepEqual(await view(page), { text: 'Cherry tart', name: 'Cherry', highlighted: ['Cherry'], rowHighlighted: ['Cherry'] });
  assert.deepEqual(page.errors, []);
  await stack.setAnswerDelay('voiceservice.save_content', 0);
  await page.close();
});

// Thirty keys, one every 100 ms, from the moment of a click on another row: the header and the
// editor show the new topic at once (never the old text), and every key lands in it.
test('typing right after a click: the new topic at once, and every key in it', async () => {
  const fig = await topicWith('Fig', 'Fig');
  const grape = await topicWith('Grape', 'Grape');
  await stack.setAnswerDelay('voiceservice.save_content', 1500);
  const page = await open();
  await row(page, 'Fig').click();
  await page.waitForFunction(() => document.getElementById('editor').value === 'Fig');
  await typeAtEnd(page, ' tree');
  // The click and what the page shows right after it, in one go.
  const atClick = await page.evaluate(() => {
    const label = [...document.querySelectorAll('#treeView .zv-row > .zv-label')].find((n) => n.textContent === 'Grape');
    label.parentElement.click();
    const ed = document.getElementById('editor');
    return { name: document.getElementById('topicName').value, text: ed.value, readOnly: ed.readOnly };
  });
  assert.deepEqual(atClick, { name: 'Grape', text: 'Grape', readOnly: false });
  const keys = 'abcdefghijklmnopqrstuvwxyz0123';
  await page.keyboard.type(keys, { delay: 100 });
  await settled(page);
  assert.equal(await page.inputValue('#editor'), `Grape${keys}`);
  await waitFor(async () => (await contentOf(grape.sid)) === `Grape${keys}`, 'the keys saved', 60000);
  assert.equal(await contentOf(fig.sid), 'Fig tree');
  assert.deepEqual(page.errors, []);
  await stack.setAnswerDelay('voiceservice.save_content', 0);
  await page.close();
});

test('a keyboard switch: Enter on a row, Tab, and every key lands in the topic opened', async () => {
  const kiwi = await topicWith('Kiwi', 'Kiwi');
  const lime = await topicWith('Lime', 'Lime');
  await stack.setAnswerDelay('voiceservice.save_content', 200);
  const page = await open();
  await row(page, 'Kiwi').click();
  await page.waitForFunction(() => document.getElementById('editor').value === 'Kiwi');
  await typeAtEnd(page, ' pie');
  await page.keyboard.press('Shift+Tab');
  const focused = () => page.evaluate(() => document.activeElement.querySelector(':scope > .zv-row > .zv-label')?.textContent);
  assert.equal(await focused(), 'Kiwi');
  for (let i = 0; i < 20 && (await focused()) !== 'Lime'; i++) await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'Lime');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'editor');
  const keys = 'qwertyuiop';
  await page.keyboard.type(keys);
  await settled(page);
  assert.deepEqual(await view(page), { text: `Lime${keys}`, name: 'Lime', highlighted: ['Lime'], rowHighlighted: ['Lime'] });
  await waitFor(async () => (await contentOf(lime.sid)) === `Lime${keys}`, 'the keys saved', 60000);
  assert.equal(await contentOf(kiwi.sid), 'Kiwi pie');
  assert.deepEqual(page.errors, []);
  await stack.setAnswerDelay('voiceservice.save_content', 0);
  await page.close();
});

// A transform's text has to be fetched: meanwhile the header names it, the editor says it is
// loading and holds nothing of the topic before, and screen readers are told.
test('opening a transform: loading from the click on, then its text', async () => {
  const t = await topicWith('Melon', 'Melon notes');
  await stack.rpc('voiceservice.transform_content', { topic_sid: t.sid, style: 'summary' });
  fs.mkdirSync(path.join(stack.dir, 'transforms', t.sid), { recursive: true });
  fs.writeFileSync(path.join(stack.dir, 'transforms', t.sid, `${t.sid}_summary.md`), '## Summary\n\nMelons.');
  const page = await open();
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route('**/files/transforms/**', async (route) => {
    await held;
    await route.continue();
  });
  await row(page, 'Melon').click();
  await page.waitForFunction(() => document.getElementById('editor').value === 'Melon notes');
  await row(page, 'summary').click();
  const loading = await page.evaluate(() => {
    const ed = document.getElementById('editor');
    return { name: document.getElementById('topicName').value, suffix: document.getElementById('topicSuffix').textContent, text: ed.value, busy: ed.getAttribute('aria-busy'), readOnly: ed.readOnly };
  });
  assert.deepEqual(loading, { name: 'Melon', suffix: ' / summary', text: '', busy: 'true', readOnly: true });
  await page.waitForFunction(() => document.getElementById('liveRegion').textContent === 'Loading Melon / summary');
  assert.equal(await page.getAttribute('#liveRegion', 'aria-live'), 'polite');
  release();
  await page.waitForFunction(() => !document.getElementById('editor').hasAttribute('aria-busy'));
  assert.equal(await page.inputValue('#editor'), '## Summary\n\nMelons.');
  assert.equal(await page.evaluate(() => document.getElementById('editor').readOnly), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});
