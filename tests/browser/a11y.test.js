'use strict';
// The page audited in each state a user meets it, in both themes, on a desktop and a phone:
// axe-core with every rule on finds no violation of a WCAG 2 A or AA rule nor of a best
// practice, and in Chromium's own accessibility tree every control has a name and no icon
// glyph is read out. Each audited state is also a screenshot in the build tree.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { startStack, launchBrowser, tempDir, BINARY_DIR } = require('./harness');

const SHOTS = process.env.ZUVO_SCREENSHOT_DIR || path.join(BINARY_DIR, 'screenshots');
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
// Only the enhanced (AAA) level is not asked of the page.
const AAA = /^wcag2\d*aaa$/;
// Roles a user operates: each needs a name of its own.
const CONTROL_ROLES = new Set(['button', 'menuitem', 'link', 'checkbox', 'treeitem', 'slider', 'textbox', 'combobox']);
// Bootstrap Icons draws its glyphs from the Private Use Area.
const GLYPH = /[\uE000-\uF8FF]/;

let stack;
let browser;
let oggName;

test.before(async () => {
  stack = await startStack();
  // A silent microphone: the recording states are audited too, with no transcript arriving.
  const mic = path.join(tempDir('mic'), 'silence.wav');
  spawnSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', mic, 'trim', '0', '60']);
  browser = await launchBrowser({ audioFile: mic });
  await stack.rpc('voiceservice.create_folder', { name: 'Projects', parent_path: '' });
  await stack.rpc('voiceservice.create_topic', { name: 'Roadmap', parent_path: 'Projects' });
  const t = await stack.rpc('voiceservice.create_topic', { name: 'Weekly sync', parent_path: 'Projects' });
  // Every kind of Markdown the preview colours: links, inline and highlighted code, task lists,
  // a quote and a table.
  await stack.rpc('voiceservice.save_content', {
    topic_sid: t.sid,
    content: [
      '# Weekly sync',
      '',
      'We agreed to ship the **recording view** on Friday; see [the plan](https://plans.example/q3) and `make release`.',
      '',
      '## Actions',
      '',
      '- [x] Fix the upload',
      '- [ ] Write the release notes',
      '',
      '> Keep the notes short.',
      '',
      '| who | what |',
      '|---|---|',
      '| Anna | microphone |',
      '',
      '```python',
      '# the total of an order',
      'def total(items, tax=0.2):',
      '    return sum(i.price for i in items) * (1 + tax) if items else "none"',
      '```',
      '',
    ].join('\n'),
  });
  await stack.rpc('voiceservice.transform_content', { topic_sid: t.sid, style: 'summary' });
  fs.mkdirSync(path.join(stack.dir, 'transforms', t.sid), { recursive: true });
  fs.writeFileSync(path.join(stack.dir, 'transforms', t.sid, `${t.sid}_summary.md`), '## Summary\n\nShip the recording view on **Friday**.');
  const dir = path.join(stack.dir, 'audio', t.sid);
  fs.mkdirSync(dir, { recursive: true });
  const wav = path.join(dir, 'tone.wav');
  oggName = '20260101_093000_000000001.ogg';
  spawnSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', wav, 'synth', '30', 'sine', '330', 'vol', '0.05']);
  spawnSync('oggenc', ['-Q', '-o', path.join(dir, oggName), wav]);
  fs.rmSync(wav);
  await stack.rpc('voiceservice.register_audio', { topic_sid: t.sid, filename: oggName, format: 'ogg', size: fs.statSync(path.join(dir, oggName)).size });
  fs.mkdirSync(SHOTS, { recursive: true });
});
test.after(async () => {
  if (browser) await browser.close();
  if (stack) await stack.stop();
});

const row = (page, name) => page.locator(`#treeView .zv-row:has(> .zv-label:text-is(${JSON.stringify(name)}))`);

// Until no transition or finite animation runs: colours caught half-way fail contrast checks.
function settled(page) {
  return page.evaluate(async () => {
    await document.fonts.ready;
    const running = document.getAnimations().filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity);
    await Promise.all(running.map((a) => a.finished.catch(() => {})));
  });
}

// What axe-core, every rule on (the experimental ones too), finds that the page must not have.
async function axeFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE);
  const violations = await page.evaluate(async () => {
    const rules = Object.fromEntries(window.axe.getRules().map((r) => [r.ruleId, { enabled: true }]));
    return (await window.axe.run(document, { rules, resultTypes: ['violations'] })).violations;
  });
  const out = [];
  for (const v of violations) {
    if (v.tags.some((t) => AAA.test(t))) continue;
    for (const n of v.nodes) out.push(`${v.id} (${v.impact}) ${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ').slice(0, 160)}`);
  }
  return out;
}

// `fn` run on the element an accessibility node stands for (its nearest element ancestor for
// text and pseudo-elements); null when there is none.
async function onElement(cdp, byId, node, fn) {
  for (let n = node; n; n = byId.get(n.parentId)) {
    if (!n.backendDOMNodeId) continue;
    try {
      const { object } = await cdp.send('DOM.resolveNode', { backendNodeId: n.backendDOMNodeId });
      const { result } = await cdp.send('Runtime.callFunctionOn', {
        objectId: object.objectId,
        returnByValue: true,
        functionDeclaration: `function () { const e = this.nodeType === 1 ? this : this.parentElement; return e ? (${fn})(e) : null; }`,
      });
      if (result.value !== undefined && result.value !== null) return result.value;
    } catch (e) {
      // not an element of the document (a pseudo-element): its parent is
    }
  }
  return null;
}

const selectorOf = (e) => e.tagName.toLowerCase() + (e.id ? `#${e.id}` : '') + [...e.classList].map((c) => `.${c}`).join('');
const rowLabel = (e) => e.querySelector(':scope > .zv-row > .zv-label')?.textContent ?? '';
const shown = (text) => JSON.stringify(text).replace(/[\uE000-\uF8FF]/g, (c) => `\\u${c.charCodeAt(0).toString(16).toUpperCase()}`);

// Controls without a name, names or texts that would be read out as an icon's glyph, and tree
// items not named by their row (a folder or topic that takes in its children's names).
async function treeFindings(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const byId = new Map(nodes.map((n) => [n.nodeId, n]));
    const out = [];
    for (const n of nodes) {
      const role = n.role && n.role.value;
      if (n.ignored || role === 'InlineTextBox') continue;
      const name = (n.name && n.name.value) || '';
      if (GLYPH.test(name)) out.push(`${role} named ${shown(name)} in ${await onElement(cdp, byId, n, selectorOf)}`);
      else if (CONTROL_ROLES.has(role) && !name.trim()) out.push(`${role} without a name: ${await onElement(cdp, byId, n, selectorOf)}`);
      else if (role === 'treeitem') {
        const label = await onElement(cdp, byId, n, rowLabel);
        if (name !== label) out.push(`treeitem named ${shown(name)} for the row ${shown(label)}`);
      }
    }
    return out;
  } finally {
    await cdp.detach();
  }
}

// The voice service's health probe fails, or the service's own health check does.
const backendDown = (page) =>
  page.route('**/rpc', (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.method !== 'rpc.health') return route.continue();
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ jsonrpc: '2.0', id: body.id, error: { code: -32000, message: 'Transport error' } }) });
  });
const uiDown = (page) => page.route('**/health', (route) => route.fulfill({ status: 503, body: 'down' }));

// The status popover alone and wholly faded in (a recheck draws it anew), showing `state`.
function popoverShown(page, state) {
  return page.waitForFunction((s) => {
    const tips = document.querySelectorAll('.popover');
    return tips.length === 1 && tips[0].querySelector(`.zv-pop-state.state-${s}`) && getComputedStyle(tips[0]).opacity === '1';
  }, state);
}

// The states, in order, on one page: each step brings the page into its state.
function states(phone) {
  const list = [['start', async () => {}]];
  if (phone)
    list.push([
      'drawer',
      async (page) => {
        await page.click('#treeToggle');
        await page.waitForFunction(() => getComputedStyle(document.getElementById('sidebar')).transform === 'none');
      },
    ]);
  list.push(
    [
      'topic',
      async (page) => {
        if (phone && !(await page.isVisible('#sidebar'))) await page.click('#treeToggle');
        await row(page, 'Projects').click();
        await row(page, 'Weekly sync').click();
        await page.waitForSelector('#preview h1');
        // The topic's row stays open, with its content, recording and transform below it.
        await row(page, 'summary').waitFor({ state: 'attached' });
      },
    ],
    [
      'transform',
      async (page) => {
        if (phone) await page.click('#treeToggle');
        await row(page, 'summary').click();
        await page.waitForSelector('#readOnlyBadge:not([hidden])');
      },
    ],
    [
      'menu',
      async (page) => {
        if (phone) await page.click('#treeToggle');
        await row(page, 'Weekly sync').click({ button: 'right' });
        await page.waitForSelector('#contextMenu:not([hidden])');
      },
    ],
    [
      'player',
      async (page) => {
        await page.keyboard.press('Escape');
        await page.waitForSelector('#contextMenu[hidden]', { state: 'attached' });
        await row(page, oggName).click();
        await page.waitForFunction(() => window.app.player.audio.currentTime > 0.3);
        await page.evaluate(() => window.app.player.audio.pause());
        await page.waitForSelector('#sidebar:not(.open)', { state: 'attached' });
      },
    ],
    [
      'status',
      async (page) => {
        await page.click('#statusDot');
        await popoverShown(page, 'connected');
      },
    ],
    [
      'status-backend-down',
      async (page) => {
        await backendDown(page);
        await page.click('.popover .zv-pop-recheck');
        await popoverShown(page, 'backend-down');
      },
    ],
    [
      'status-disconnected',
      async (page) => {
        await uiDown(page);
        await page.click('.popover .zv-pop-recheck');
        await popoverShown(page, 'disconnected');
      },
    ],
    [
      'recording',
      async (page) => {
        await page.unrouteAll();
        await page.click('.popover .zv-pop-recheck');
        await page.waitForSelector('.popover.show .zv-pop-state.state-connected');
        await page.click('#editor');
        await page.waitForSelector('.popover', { state: 'detached' });
        if (phone) await page.click('#treeToggle');
        await row(page, 'Weekly sync').click();
        await page.waitForFunction(() => document.getElementById('topicName').value === 'Weekly sync' && !window.app.isEditingTransform);
        await page.click('#recordBtn');
        await page.waitForFunction(() => window.app.isRecording);
        // Its notification come and gone: one fading out meanwhile would be caught half-way.
        const started = page.locator('.zv-toast', { hasText: 'Recording started' });
        await started.waitFor();
        await started.waitFor({ state: 'detached' });
      },
    ],
    [
      'paused',
      async (page) => {
        await page.click('#pauseBtn');
        await page.waitForFunction(() => window.app.isPaused && document.getElementById('statusText').textContent === 'Paused');
      },
    ],
  );
  return list;
}

// A node of Chromium's accessibility tree: its role, name and states.
async function axNode(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
    const n = nodes[0];
    const states = Object.fromEntries((n.properties || []).map((p) => [p.name, String(p.value.value)]));
    return { role: n.role.value, name: n.name ? n.name.value : '', pressed: states.pressed ?? null, disabled: states.disabled === 'true' };
  } finally {
    await cdp.detach();
  }
}

test('the Pause button and the status dot say their state, not by icon or colour alone', async () => {
  const page = await browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(stack.origin + '/');
  await page.waitForFunction(() => window.app && document.querySelector('#treeView .zv-node'));
  await page.waitForSelector('#statusDot[data-state="connected"]');
  const dot = () => axNode(page, '#statusDot');
  const pause = () => axNode(page, '#pauseBtn');
  assert.deepEqual(await dot(), { role: 'button', name: 'Connection status: Connected', pressed: null, disabled: false });

  // A toggle: its name stays, its pressed state follows the recording's.
  assert.deepEqual(await pause(), { role: 'button', name: 'Pause', pressed: 'false', disabled: true });
  await row(page, 'Projects').click();
  await row(page, 'Roadmap').click();
  await page.waitForFunction(() => document.getElementById('topicName').value === 'Roadmap');
  await page.click('#recordBtn');
  await page.waitForFunction(() => window.app.isRecording);
  assert.deepEqual(await pause(), { role: 'button', name: 'Pause', pressed: 'false', disabled: false });
  await page.click('#pauseBtn');
  await page.waitForFunction(() => window.app.isPaused);
  assert.deepEqual(await pause(), { role: 'button', name: 'Pause', pressed: 'true', disabled: false });
  await page.click('#pauseBtn');
  await page.waitForFunction(() => !window.app.isPaused);
  assert.deepEqual(await pause(), { role: 'button', name: 'Pause', pressed: 'false', disabled: false });
  await page.click('#pauseBtn');
  await page.waitForFunction(() => window.app.isPaused);
  // Stopped while paused: no longer pressed.
  await page.click('#recordBtn');
  await page.waitForFunction(() => !window.app.isRecording);
  assert.deepEqual(await pause(), { role: 'button', name: 'Pause', pressed: 'false', disabled: true });

  // The dot's name follows the connection.
  await backendDown(page);
  await page.evaluate(() => window.zuvoStatus.recheck());
  await page.waitForSelector('#statusDot[data-state="backend-down"]');
  assert.equal((await dot()).name, 'Connection status: Backend Down');
  await uiDown(page);
  await page.evaluate(() => window.zuvoStatus.recheck());
  await page.waitForSelector('#statusDot[data-state="disconnected"]');
  assert.equal((await dot()).name, 'Connection status: Disconnected');
  await page.unrouteAll();
  await page.evaluate(() => window.zuvoStatus.recheck());
  await page.waitForSelector('#statusDot[data-state="connected"]');
  assert.equal((await dot()).name, 'Connection status: Connected');
  // Seen as well as heard: each state draws its own shape, not only its own colour.
  const shapes = await page.evaluate(() => {
    const d = document.getElementById('statusDot');
    const out = new Set();
    for (const state of ['connected', 'backend-down', 'disconnected']) {
      d.className = `zv-dot status-${state}`;
      const c = getComputedStyle(d);
      out.add([c.borderRadius, c.borderStyle, c.borderWidth, c.backgroundImage].join(' '));
    }
    return out.size;
  });
  assert.equal(shapes, 3);
  assert.deepEqual(page.errors, []);
  await page.close();
});

for (const width of [1400, 390]) {
  for (const theme of ['dark', 'light']) {
    test(`${width} px, ${theme}: no A, AA or best-practice violation in any state, every control named`, async () => {
      const page = await browser.context.newPage();
      page.errors = [];
      page.on('pageerror', (e) => page.errors.push(e));
      // Every state within the page's own policy too.
      await page.addInitScript(() => {
        window.__violations = [];
        document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`));
      });
      await page.emulateMedia({ colorScheme: theme });
      await page.setViewportSize({ width, height: 860 });
      await page.goto(stack.origin + '/');
      await page.waitForFunction(() => window.app && document.querySelector('#treeView .zv-node'));
      await page.waitForSelector('#statusDot[data-state="connected"]');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.bsTheme), theme);
      const findings = [];
      for (const [state, enter] of states(width <= 576)) {
        await enter(page);
        await settled(page);
        await page.screenshot({ path: path.join(SHOTS, `${width}-${theme}-${state}.png`) });
        for (const f of await axeFindings(page)) findings.push(`${state}: ${f}`);
        for (const f of await treeFindings(page)) findings.push(`${state}: ${f}`);
      }
      assert.equal(findings.length, 0, `${findings.length} findings:\n${findings.join('\n')}`);
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }
}
