'use strict';
// The page on a phone-sized window and by keyboard alone: the topic tree as a drawer, nothing
// wider than the window, every row's name readable however deep, tree rows and the context
// menu reachable and operable by keys.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { startStack, launchBrowser, BINARY_DIR } = require('./harness');

const SHOTS = process.env.ZUVO_SCREENSHOT_DIR || path.join(BINARY_DIR, 'screenshots');

let stack;
let browser;
let topic;
let oggName;

test.before(async () => {
  stack = await startStack();
  browser = await launchBrowser();
  await stack.rpc('voiceservice.create_folder', { name: 'Work', parent_path: '' });
  topic = await stack.rpc('voiceservice.create_topic', { name: 'Planning', parent_path: 'Work' });
  await stack.rpc('voiceservice.create_topic', { name: 'Shopping list', parent_path: '' });
  await stack.rpc('voiceservice.save_content', { topic_sid: topic.sid, content: '# Plan\n\nShip it.' });
  // A recording with a long name, for the player bar.
  const dir = path.join(stack.dir, 'audio', topic.sid);
  fs.mkdirSync(dir, { recursive: true });
  const wav = path.join(dir, 'tone.wav');
  oggName = '20260101_093000_000000001_with_a_rather_long_name.ogg';
  spawnSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', wav, 'synth', '5', 'sine', '330', 'vol', '0.05']);
  spawnSync('oggenc', ['-Q', '-o', path.join(dir, oggName), wav]);
  fs.rmSync(wav);
  await stack.rpc('voiceservice.register_audio', { topic_sid: topic.sid, filename: oggName, format: 'ogg', size: fs.statSync(path.join(dir, oggName)).size });
});
test.after(async () => {
  if (browser) await browser.close();
  if (stack) await stack.stop();
});

async function open(width, height = 800) {
  const page = await browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  await page.setViewportSize({ width, height });
  await page.goto(stack.origin + '/');
  await page.waitForFunction(() => window.app && document.querySelector('#treeView .zv-node'));
  return page;
}

const row = (page, name) => page.locator(`#treeView .zv-row:has(> .zv-label:text-is(${JSON.stringify(name)}))`);
// A tree item by the label of its row, which names it.
const item = (name) => `#treeView .zv-node:has(> .zv-row > .zv-label:text-is(${JSON.stringify(name)}))`;

// Elements that reach past the window's edges, and the document's own width.
function overflow(page) {
  return page.evaluate(() => {
    const w = document.documentElement.clientWidth;
    const out = [];
    for (const e of document.querySelectorAll('header *, footer *, #audioPlayer *, #main *')) {
      const r = e.getBoundingClientRect();
      if (!r.width || getComputedStyle(e).visibility === 'hidden' || e.closest('.zv-sidebar:not(.open)') && innerWidth <= 576) continue;
      if (r.left < -0.5 || r.right > w + 0.5) out.push(`${e.tagName.toLowerCase()}#${e.id}.${e.className} ${Math.round(r.left)}..${Math.round(r.right)}`);
    }
    return { scrollWidth: document.documentElement.scrollWidth, bodyScrollWidth: document.body.scrollWidth, width: w, out };
  });
}

for (const width of [400, 576]) {
  test(`${width} px wide: topics in a drawer, stacked panes, nothing beyond the window`, async () => {
    const page = await open(width);
    assert.equal(await page.isVisible('#sidebar'), false);
    assert.equal(await page.isVisible('#treeToggle'), true);
    let o = await overflow(page);
    assert.deepEqual(o.out, []);
    assert.ok(o.scrollWidth <= o.width && o.bodyScrollWidth <= o.width, JSON.stringify(o));

    // The drawer opens from the header, holds the whole tree, and a topic opens from it.
    await page.click('#treeToggle');
    assert.equal(await page.getAttribute('#treeToggle', 'aria-expanded'), 'true');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('sidebar')).transform === 'none');
    assert.equal(await page.evaluate(() => document.querySelector('.zv-editor-area').inert && document.querySelector('.zv-header').inert), true, 'the page behind is out of reach');
    const drawer = await page.locator('#sidebar').boundingBox();
    assert.ok(drawer.x >= 0 && drawer.x + drawer.width <= width, JSON.stringify(drawer));
    await row(page, 'Work').click();
    await row(page, 'Planning').click();
    await page.waitForFunction(() => document.getElementById('topicName').value === 'Planning');
    assert.equal(await page.getAttribute('#treeToggle', 'aria-expanded'), 'false');
    await page.locator('#sidebar').waitFor({ state: 'hidden' });
    assert.equal(await page.inputValue('#editor'), '# Plan\n\nShip it.');

    // Content above preview, both usable.
    const ed = await page.locator('#editor').boundingBox();
    const pv = await page.locator('#preview').boundingBox();
    assert.ok(pv.y >= ed.y + ed.height - 1 && ed.height > 80 && pv.height > 80, `${JSON.stringify(ed)} ${JSON.stringify(pv)}`);

    // The backdrop and Escape close the drawer.
    await page.click('#treeToggle');
    await page.locator('#sidebar').waitFor({ state: 'visible' });
    await page.keyboard.press('Escape');
    await page.locator('#sidebar').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'treeToggle');

    // The player bar fits: its name readable, its close button on screen.
    await page.click('#treeToggle');
    await row(page, oggName).click();
    await page.waitForSelector('#audioPlayer:not([hidden])');
    o = await overflow(page);
    assert.deepEqual(o.out, []);
    assert.ok(o.scrollWidth <= o.width, JSON.stringify(o));
    const name = await page.locator('#playerName').boundingBox();
    const close = await page.locator('#playerClose').boundingBox();
    assert.ok(name.width >= 120, `name ${name.width} px`);
    assert.ok(close.x + close.width <= width, JSON.stringify(close));
    await page.click('#playerClose');
    assert.deepEqual(page.errors, []);
    await page.close();
  });
}

test('700 px wide: the sidebar stays beside the editor', async () => {
  const page = await open(700);
  assert.equal(await page.isVisible('#sidebar'), true);
  assert.equal(await page.isVisible('#treeToggle'), false);
  assert.equal(Math.round((await page.locator('#sidebar').boundingBox()).width), 200);
  const o = await overflow(page);
  assert.deepEqual(o.out, []);
  assert.ok(o.scrollWidth <= o.width, JSON.stringify(o));
  await page.close();
});

test('wide window: a long recording name gets room in the player bar', async () => {
  const page = await open(1400);
  await row(page, 'Work').click();
  await row(page, 'Planning').click();
  await row(page, oggName).click();
  await page.waitForSelector('#audioPlayer:not([hidden])');
  const name = await page.locator('#playerName').boundingBox();
  const textWidth = await page.evaluate(() => document.getElementById('playerName').scrollWidth);
  assert.ok(name.width >= textWidth - 1, `name ${name.width} px of ${textWidth}`);
  // Notifications sit above the bar, never over its controls.
  await page.evaluate(() => window.app.player.audio.pause());
  await page.click('#copyBtn');
  const toastBox = await page.locator('.zv-toast').first().boundingBox();
  const bar = await page.locator('#audioPlayer').boundingBox();
  assert.ok(toastBox.y + toastBox.height <= bar.y + 0.5, `${JSON.stringify(toastBox)} over ${JSON.stringify(bar)}`);
  await page.close();
});

test('keyboard: one tab stop in the tree, arrows move and fold, Enter opens, roles as a tree', async () => {
  const page = await open(1280);
  assert.equal(await page.getAttribute('#treeView', 'role'), 'tree');
  const stops = () => page.$$eval('#treeView .zv-node', (els) => els.filter((e) => e.tabIndex === 0).map((e) => e.querySelector(':scope > .zv-row > .zv-label').textContent));
  assert.deepEqual(await stops(), ['Work']);
  const focused = () => page.evaluate(() => document.activeElement.querySelector(':scope > .zv-row > .zv-label')?.textContent);

  // Tab from the sidebar's last button reaches the tree's one stop.
  await page.focus('#refreshBtn');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Work');
  assert.notEqual(await page.evaluate(() => getComputedStyle(document.activeElement.querySelector('.zv-row')).outlineStyle), 'none', 'focus is visible');
  assert.equal(await page.getAttribute(item('Work'), 'aria-expanded'), 'false');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.getAttribute(item('Work'), 'aria-expanded'), 'true');
  assert.equal(await focused(), 'Work', 'focus survives the new rendering');
  await page.keyboard.press('ArrowRight');
  assert.equal(await focused(), 'Planning');
  assert.equal(await page.getAttribute(item('Planning'), 'aria-level'), '2');
  assert.equal(await page.$eval(item('Planning'), (e) => e.parentElement.getAttribute('role')), 'group');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('topicName').value === 'Planning');
  assert.equal(await page.getAttribute(item('Planning'), 'aria-selected'), 'true');
  assert.deepEqual(await stops(), ['Planning']);
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'Shopping list');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await focused(), 'Work');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.getAttribute(item('Work'), 'aria-expanded'), 'false');
  await page.keyboard.press('End');
  assert.equal(await focused(), 'Shopping list');
  await page.keyboard.press('Home');
  assert.equal(await focused(), 'Work');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('keyboard: the context menu opens with Shift+F10 or the Menu key and is worked by keys', async () => {
  const page = await open(1280);
  await page.focus(item('Shopping list'));
  await page.keyboard.press('Shift+F10');
  await page.waitForSelector('#contextMenu:not([hidden])');
  assert.equal(await page.getAttribute('#contextMenu', 'role'), 'menu');
  const active = () => page.evaluate(() => [document.activeElement.getAttribute('role'), document.activeElement.textContent]);
  assert.deepEqual(await active(), ['menuitem', 'Record']);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await active(), ['menuitem', 'Spell Check']);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Transform to Spell Check');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await active(), ['menuitem', 'Delete'], 'Up from the first item wraps to the last');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#contextMenu[hidden]', { state: 'attached' });
  assert.equal(await page.evaluate(() => document.activeElement.querySelector(':scope > .zv-row > .zv-label')?.textContent), 'Shopping list');

  // The Menu key, then Rename chosen by keys: the inline input takes the focus.
  await page.keyboard.press('ContextMenu');
  await page.waitForSelector('#contextMenu:not([hidden])');
  const box = await page.locator('#contextMenu').boundingBox();
  const rowBox = await page.locator(`${item('Shopping list')} > .zv-row`).boundingBox();
  assert.ok(Math.abs(box.y - (rowBox.y + rowBox.height)) < 2, 'the menu opens below the row');
  await page.keyboard.press('End');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await active(), ['menuitem', 'Rename']);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#contextMenu[hidden]', { state: 'attached' });
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('zv-inline-input')), true);
  await page.keyboard.press('Escape');
  // The cancelled rename hands the focus back to its row; only then is the next row taken.
  await page.waitForFunction(() => !document.querySelector('.zv-inline-input') &&
    document.activeElement.querySelector(':scope > .zv-row > .zv-label')?.textContent === 'Shopping list');

  // Tab leaves the menu and closes it.
  await page.focus(item('Work'));
  await page.keyboard.press('Shift+F10');
  await page.waitForSelector('#contextMenu:not([hidden])');
  assert.deepEqual(await active(), ['menuitem', 'New Topic']);
  await page.keyboard.press('Tab');
  await page.waitForSelector('#contextMenu[hidden]', { state: 'attached' });
  assert.equal(await page.evaluate(() => document.activeElement.querySelector(':scope > .zv-row > .zv-label')?.textContent), 'Work');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('keyboard focus: on the new or renamed row, and the tree is entered at the selected topic', async () => {
  const page = await open(1280);
  // The focused element's role, and a tree item's name: the label of its row.
  const focused = () => page.evaluate(() => [document.activeElement.getAttribute('role'), document.activeElement.querySelector(':scope > .zv-row > .zv-label')?.textContent ?? null]);
  const selected = (name) =>
    page.waitForFunction((n) => [...document.querySelectorAll('#treeView .zv-node[aria-selected="true"] > .zv-row > .zv-label')].some((l) => l.textContent === n), name);

  // New Topic, a name and Enter: the new topic is open and its row has the focus.
  await page.click('#newTopicBtn');
  await page.keyboard.type('Errands');
  await page.keyboard.press('Enter');
  await selected('Errands');
  assert.deepEqual(await focused(), ['treeitem', 'Errands']);

  // Renamed from the menu by keys: the row keeps the focus under its new name.
  await page.keyboard.press('Shift+F10');
  await page.waitForSelector('#contextMenu:not([hidden])');
  await page.keyboard.press('End');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+a');
  await page.keyboard.type('Chores');
  await page.keyboard.press('Enter');
  await page.locator('#treeView .zv-label:text-is("Chores")').waitFor();
  assert.deepEqual(await focused(), ['treeitem', 'Chores']);

  // Focus visits another row (a folder opened by a click); from the editor, Shift+Tab comes back
  // to the selected topic, as the tree pattern has it.
  await row(page, 'Work').click();
  await page.click('#editor');
  await page.keyboard.press('Shift+Tab');
  assert.deepEqual(await focused(), ['treeitem', 'Chores']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('phone: a topic created in the drawer opens, and the drawer makes way for it', async () => {
  const page = await open(400);
  await page.click('#treeToggle');
  await page.locator('#sidebar').waitFor({ state: 'visible' });
  await page.click('#newTopicBtn');
  await page.keyboard.type('Pocket note');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('topicName').value === 'Pocket note');
  await page.locator('#sidebar').waitFor({ state: 'hidden' });
  assert.equal(await page.getAttribute('#treeToggle', 'aria-expanded'), 'false');
  assert.equal(await page.evaluate(() => document.querySelector('.zv-editor-area').inert || document.querySelector('.zv-header').inert), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'treeToggle');
  // Opening a topic from the drawer hands the focus back to its button too.
  await page.click('#treeToggle');
  await row(page, 'Shopping list').click();
  await page.locator('#sidebar').waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'treeToggle');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('25 levels deep: every row keeps its name readable, and whole as its tooltip', async () => {
  // A tree of its own: 24 nested folders and a topic at the 25th level.
  const deep = await startStack();
  const names = [];
  try {
    let parent = '';
    for (let i = 1; i <= 24; i++) {
      names.push(`Level ${i}`);
      await deep.rpc('voiceservice.create_folder', { name: `Level ${i}`, parent_path: parent });
      parent = parent ? `${parent}/Level ${i}` : `Level ${i}`;
    }
    names.push('Level 25 topic');
    await deep.rpc('voiceservice.create_topic', { name: 'Level 25 topic', parent_path: parent });
    fs.mkdirSync(SHOTS, { recursive: true });

    for (const width of [1400, 390]) {
      const page = await browser.context.newPage();
      page.errors = [];
      page.on('pageerror', (e) => page.errors.push(e));
      await page.setViewportSize({ width, height: 860 });
      await page.goto(deep.origin + '/');
      await page.waitForFunction(() => window.app && document.querySelector('#treeView .zv-node'));
      if (width <= 576) {
        await page.click('#treeToggle');
        await page.waitForFunction(() => getComputedStyle(document.getElementById('sidebar')).transform === 'none');
      }
      for (const name of names.slice(0, -1)) {
        await row(page, name).click();
        await page.waitForFunction((n) => document.querySelector(`#treeView .zv-node[aria-expanded="true"] > .zv-row[title="${n}"]`), name);
      }
      await row(page, names.at(-1)).waitFor();
      await page.screenshot({ path: path.join(SHOTS, `${width}-deep-tree.png`) });

      // Each label wholly inside the tree's visible box, not cut short, and the full name as
      // the row's tooltip.
      const rows = await page.$$eval('#treeView .zv-row', (els) => {
        const tree = document.getElementById('treeView').getBoundingClientRect();
        return els.map((r) => {
          const l = r.querySelector('.zv-label');
          const b = l.getBoundingClientRect();
          return { name: l.textContent, title: r.title, level: r.parentElement.getAttribute('aria-level'), cut: l.scrollWidth > l.clientWidth, left: b.left - tree.left, right: tree.right - b.right, width: b.width };
        });
      });
      assert.deepEqual(rows.map((r) => r.name), names);
      const bad = rows.filter((r) => r.cut || r.left < 0 || r.right < 0 || r.width < 1 || r.title !== r.name);
      assert.deepEqual(bad, [], `${width} px`);
      assert.equal(rows.at(-1).level, '25');
      // Nothing to scroll sideways for.
      assert.ok(await page.$eval('#treeView', (t) => t.scrollWidth <= t.clientWidth), `${width} px: the tree scrolls sideways`);
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  } finally {
    await deep.stop();
  }
});
