'use strict';
// Large notes and many topics: an edit or a switch changes only what it touches on the page (the
// preview's other parts, the tree's other rows stay the very same elements), and what is shown
// stays right: the preview the newest text, the tree its expanded folders and the selection.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startStack, launchBrowser } = require('./harness');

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
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  await page.goto(stack.origin + '/');
  await page.waitForFunction(() => window.app && document.querySelector('#treeView .zv-node'));
  return page;
}

const row = (page, name) => page.locator(`#treeView .zv-row:has(> .zv-label:text-is(${JSON.stringify(name)}))`);

async function topicWith(name, content, parent = '') {
  const topic = await stack.rpc('voiceservice.create_topic', { name, parent_path: parent });
  if (content !== undefined) await stack.rpc('voiceservice.save_content', { topic_sid: topic.sid, content });
  return topic;
}

// Marks the elements that `selector` finds now, to tell later whether each is still the same.
function mark(page, selector) {
  return page.evaluate((s) => {
    window.zvMarked = [...document.querySelectorAll(s)];
    return window.zvMarked.length;
  }, selector);
}

// Of the marked elements, those no longer in the page.
function replaced(page) {
  return page.evaluate(() => window.zvMarked.filter((e) => !e.isConnected).length);
}

test('typing in a long note: the preview ends with the newest text and counts its words, the parts not typed in stay', async () => {
  const paragraphs = Array.from({ length: 300 }, (_, i) => `Paragraph ${i} of the dictation, with several words in it.`);
  const code = '```js\nfunction total(items) {\n  return items.length;\n}\n```';
  const text = ['# Minutes', code, ...paragraphs].join('\n\n');
  await topicWith('Long note', text);
  const page = await open();
  await row(page, 'Long note').click();
  await page.waitForFunction(() => document.querySelector('#preview h1') && document.getElementById('preview').textContent.includes('Paragraph 299 of'));
  const words = text.trim().split(/\s+/).length;
  assert.equal(await page.textContent('#wordCount'), `${words} words`);
  await mark(page, '#preview h1, #preview pre, #preview p');

  await page.focus('#editor');
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' And the last words typed.');
  await page.waitForFunction(() => /with several words in it\. And the last words typed\.$/.test([...document.querySelectorAll('#preview p')].pop().textContent));
  await page.waitForFunction((n) => document.getElementById('wordCount').textContent === `${n} words`, words + 5);
  // Only the end of the note was rendered again: the heading, the highlighted code and the
  // paragraphs above are the elements shown before.
  assert.ok((await replaced(page)) <= 64, 'only the part typed in is new');
  assert.equal(await page.evaluate(() => window.zvMarked[0].isConnected && window.zvMarked[1].isConnected), true);
  assert.equal(await page.locator('#preview pre code.hljs.language-js .hljs-keyword').count(), 2);

  // Typing at the top of the note: the top is shown anew, the end is kept.
  await mark(page, '#preview p');
  await page.keyboard.press('Control+Home');
  await page.keyboard.type('Draft: ');
  await page.waitForFunction(() => document.querySelector('#preview h1, #preview p').textContent.startsWith('Draft: '));
  assert.equal(await page.evaluate(() => window.zvMarked[window.zvMarked.length - 1].isConnected), true);
  // The page holds what the whole note renders to, once typing stops.
  await page.waitForFunction(() => document.getElementById('wordCount').textContent === `${document.getElementById('editor').value.trim().split(/\s+/).length} words`);
  const same = await page.evaluate(async () => {
    const { createMarkdownRenderer } = await import('./preview.js');
    const whole = document.createElement('template');
    whole.innerHTML = createMarkdownRenderer(window.marked, window.hljs, location.href)(document.getElementById('editor').value);
    const shown = document.createElement('template');
    for (const part of document.getElementById('preview').children) shown.content.append(...[...part.childNodes].map((n) => n.cloneNode(true)));
    return shown.innerHTML === whole.innerHTML;
  });
  assert.equal(same, true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a note switched away from before its preview was shown: the preview and the count are the new note\'s', async () => {
  const big = Array.from({ length: 2000 }, (_, i) => `Line ${i} of the big note.`).join('\n\n');
  await topicWith('Big note', big);
  await topicWith('Small note', 'Just *three* words');
  const page = await open();
  // Opened and left at once, then typed into the small note.
  await page.evaluate(() => {
    const click = (name) => [...document.querySelectorAll('#treeView .zv-row > .zv-label')].find((n) => n.textContent === name).parentElement.click();
    click('Big note');
    click('Small note');
  });
  await page.waitForFunction(() => document.querySelector('#preview em'));
  await page.focus('#editor');
  await page.keyboard.press('End');
  await page.keyboard.type(' now');
  await page.waitForFunction(() => document.getElementById('preview').textContent.trim() === 'Just three words now');
  assert.equal(await page.textContent('#wordCount'), '4 words');
  assert.equal(await page.locator('#preview p').count(), 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a switch among many topics: the expanded folders, the selection and one tab stop stay right, other rows stay', async () => {
  for (const f of ['Archive', 'Projects', 'Zeta']) await stack.rpc('voiceservice.create_folder', { name: f, parent_path: '' });
  for (let i = 0; i < 40; i++) await topicWith(`Project ${String(i).padStart(2, '0')}`, `Notes ${i}`, 'Projects');
  for (let i = 0; i < 40; i++) await topicWith(`Old ${String(i).padStart(2, '0')}`, undefined, 'Archive');
  for (let i = 0; i < 200; i++) await topicWith(`Root ${String(i).padStart(3, '0')}`);
  const page = await open();
  // A collapsed folder's rows are not in the page until it opens.
  assert.equal(await page.locator('#treeView .zv-node[data-type="folder"] .zv-node').count(), 0);
  await row(page, 'Projects').click();
  await page.waitForFunction(() => document.querySelectorAll('#treeView .zv-node[aria-expanded="true"] > .zv-children > .zv-node').length === 40);
  const levels = await page.$$eval('#treeView .zv-node[aria-expanded="true"] > .zv-children > .zv-node', (ns) => [...new Set(ns.map((n) => n.getAttribute('aria-level')))]);
  assert.deepEqual(levels, ['2']);
  await mark(page, '#treeView .zv-node');

  await row(page, 'Project 07').click();
  await page.waitForFunction(() => document.getElementById('editor').value === 'Notes 7');
  await row(page, 'Root 150').click();
  await page.waitForFunction(() => document.getElementById('topicName').value === 'Root 150');
  const state = await page.evaluate(() => ({
    expanded: [...document.querySelectorAll('#treeView .zv-node[aria-expanded="true"]')].map((n) => n.querySelector(':scope > .zv-row > .zv-label').textContent),
    selected: [...document.querySelectorAll('#treeView .zv-node[aria-selected="true"]')].map((n) => n.querySelector(':scope > .zv-row > .zv-label').textContent),
    rowSelected: [...document.querySelectorAll('#treeView .zv-row.selected > .zv-label')].map((n) => n.textContent),
    tabStops: [...document.querySelectorAll('#treeView [tabindex="0"]')].length,
    children: document.querySelectorAll('#treeView .zv-node[aria-expanded="true"] > .zv-children > .zv-node').length,
  }));
  assert.deepEqual(state, { expanded: ['Projects', 'Project 07'], selected: ['Root 150'], rowSelected: ['Root 150'], tabStops: 1, children: 41 });
  // Rows that did not change are the elements shown before the two switches.
  assert.equal(await replaced(page), 0);

  // Opening the archive builds its rows; closing it takes them away again; the keys move
  // through the rows as shown.
  await row(page, 'Archive').click();
  await page.waitForFunction(() => document.querySelectorAll('#treeView .zv-node[data-type="folder"] .zv-node[data-type="topic"]').length === 80);
  assert.equal(await replaced(page), 0);
  await page.locator('#treeView .zv-node:has(> .zv-row > .zv-label:text-is("Archive"))').focus();
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.querySelector(':scope > .zv-row > .zv-label').textContent), 'Old 00');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.evaluate(() => document.activeElement.querySelector(':scope > .zv-row > .zv-label').textContent), 'Archive');
  assert.equal(await page.getAttribute('#treeView .zv-node[data-type="folder"]:focus', 'aria-expanded'), 'false');
  assert.equal(await page.locator('#treeView .zv-node[data-type="folder"]:focus .zv-node').count(), 0);
  assert.equal(await page.locator('#treeView [tabindex="0"]').count(), 1);

  // A rename shows the new name in the row, in its new place.
  await row(page, 'Root 150').click({ button: 'right' });
  await page.click('#contextMenu .zv-menu-item[data-action="rename"]');
  await page.fill('#treeView .zv-inline-input', 'Aardvark');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('#treeView > .zv-node[data-type="topic"] > .zv-row > .zv-label')][0]?.textContent === 'Aardvark');
  assert.equal(await page.locator('#treeView .zv-inline-input').count(), 0);
  assert.equal(await page.locator('#treeView .zv-label:text-is("Root 150")').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});
