'use strict';
// The page's pure helpers and its preview, loaded from the very modules that the service embeds.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { SOURCE_DIR } = require('./harness');

const WEB_DIR = path.join(SOURCE_DIR, 'ruvo_vedez_ov/web');
const WEB_LIB_DIR = process.env.ZUVO_WEB_LIB_DIR || path.join(SOURCE_DIR, '.deps/share/web');
let app;

test.before(async () => {
  const load = (name) => import(pathToFileURL(path.join(WEB_DIR, name)).href);
  app = { ...(await load('helpers.js')), ...(await load('preview.js')) };
});

test('BASE: meta tag first, else the page path without "/" or "/index.html"', () => {
  const cases = [
    ['', '/', ''],
    ['', '/index.html', ''],
    ['', '/voice/', '/voice'],
    ['', '/voice/index.html', '/voice'],
    ['', '/voice', '/voice'],
    ['', '/a/b//', '/a/b/'],
    ['', '/voice/index.html/', '/voice/index.html'],
    ['/proxy', '/voice/index.html', '/proxy'],
    [null, '/x/', '/x'],
  ];
  for (const [meta, pathname, want] of cases) assert.equal(app.computeBase(meta, pathname), want, `${meta} ${pathname}`);
});

test('file addresses encode sids and names segment by segment', () => {
  const cases = [
    ['', 'audio', 's1', 'a.ogg', '/files/audio/s1/a.ogg'],
    ['/voice', 'transforms', 't 1', 'x#y?.md', '/voice/files/transforms/t%201/x%23y%3F.md'],
    ['', 'audio', 'a/b', 'c%.ogg', '/files/audio/a/b/c%25.ogg'],
    ['', 'audio', 'ü', 'é&.wav', '/files/audio/%C3%BC/%C3%A9%26.wav'],
  ];
  for (const [base, tree, sid, name, want] of cases) assert.equal(app.fileUrl(base, tree, sid, name), want);
});

test('word count', () => {
  const cases = [
    ['', '0 words'],
    ['   \n\t ', '0 words'],
    ['one', '1 word'],
    ['  two  words ', '2 words'],
    ['a\nb\tc  d', '4 words'],
  ];
  for (const [text, want] of cases) assert.equal(app.formatWordCount(app.countWords(text)), want, JSON.stringify(text));
});

test('deleting the paragraph at the cursor', () => {
  const cases = [
    // text, cursor, remaining text, cursor after
    ['a\n\nb\n\nc', 3, 'a\n\nc', 3],
    ['a\n\nb\n\nc', 4, 'a\n\nc', 3],
    ['a\n\nb\n\nc', 0, 'b\n\nc', 0],
    ['a\n\nb\n\nc', 7, 'a\n\nb', 4],
    ['only one', 4, '', 0],
    ['first line\nsecond line\n\nnext', 12, 'next', 0],
    ['x\n\n\n\ny\n\n\n\nz', 5, 'x\n\nz', 3],
  ];
  for (const [text, cursor, want, at] of cases) {
    const r = app.deleteParagraph(text, cursor);
    assert.deepEqual(r, { text: want, cursor: at }, `${JSON.stringify(text)} @${cursor}`);
  }
});

test('appending a transcript', () => {
  const cases = [
    ['', 'hello', 'hello'],
    ['   \n', 'hello', 'hello'],
    ['old', 'new', 'old\n\nnew'],
    ['old\n\n\n', 'new', 'old\n\nnew'],
    ['old  \t', 'new', 'old\n\nnew'],
  ];
  for (const [current, add, want] of cases) assert.equal(app.appendTranscript(current, add), want);
});

test('resampling to 16 kHz', () => {
  const ramp = (n) => Float32Array.from({ length: n }, (_, i) => i / n);
  const cases = [
    [48000, 4096, 1365],
    [44100, 4096, 1486],
    [16000, 4096, 4096],
    [8000, 10, 20],
  ];
  for (const [rate, n, want] of cases) assert.equal(app.resample(ramp(n), rate, 16000).length, want, `${rate}`);
  // Interpolated between neighbours; the last input sample is never read past.
  assert.deepEqual(Array.from(app.resample(Float32Array.from([0, 1, 2, 3, 4, 5]), 24000, 16000)), [0, 1.5, 3, 4.5]);
  assert.deepEqual(Array.from(app.resample(Float32Array.from([0, 2]), 8000, 16000)), [0, 1, 2, 2]);
});

test('float samples to 16-bit', () => {
  const cases = [
    [-1, -32768],
    [1, 32767],
    [0.5, 16383],
    [-0.5, -16384],
    [0, 0],
    [2, 32767],
    [-3, -32768],
    [1e-5, 0],
    [-1e-5, 0],
    [NaN, 0],
  ];
  const out = app.float32ToInt16(Float32Array.from(cases.map((c) => c[0])));
  assert.ok(out instanceof Int16Array);
  assert.deepEqual(Array.from(out), cases.map((c) => c[1]));
});

test('one captured block as a frame: stereo mean, then 16 kHz', () => {
  const left = new Float32Array(4096).fill(0.5);
  const right = new Float32Array(4096).fill(-0.25);
  const cases = [
    [[left, right], 48000, 1365, Math.trunc(0.125 * 32767)],
    [[left], 44100, 1486, Math.trunc(0.5 * 32767)],
    [[left, right], 16000, 4096, Math.trunc(0.125 * 32767)],
  ];
  for (const [channels, rate, samples, value] of cases) {
    const frame = app.pcmFrame(channels, rate);
    assert.equal(frame.length, samples);
    assert.equal(frame.buffer.byteLength, samples * 2);
    assert.ok(frame.every((v) => v === value), `${rate}`);
  }
});

test('player time', () => {
  const cases = [
    [0, '0:00'],
    [9.99, '0:09'],
    [61, '1:01'],
    [600, '10:00'],
    [3725.5, '62:05'],
    [NaN, '0:00'],
    [Infinity, '0:00'],
    [-3, '0:00'],
  ];
  for (const [secs, want] of cases) assert.equal(app.formatTime(secs), want, `${secs}`);
});

test('start message: exact bytes, no directory when none is known', () => {
  assert.equal(app.startMessage('t1', '/data/audio/t1'), '{"type":"start","topic":"t1","audio_dir":"/data/audio/t1"}');
  assert.equal(app.startMessage('t"2', null), '{"type":"start","topic":"t\\"2"}');
});

test('RPC replies', () => {
  const cases = [
    [{ result: [1] }, [1]],
    [{ result: '[1,2]' }, [1, 2]],
    [{ result: 'data/audio' }, 'data/audio'],
    [{ result: { sid: 'x' } }, { sid: 'x' }],
    [{ result: null, error: null }, null],
    [{}, undefined],
  ];
  for (const [reply, want] of cases) assert.deepEqual(app.rpcResult(reply), want, JSON.stringify(reply));
  const errors = [
    [{ error: { code: -1, message: 'busy' } }, 'busy'],
    [{ error: { code: -32000 } }, '{"code":-32000}'],
    [{ error: 'plain' }, '"plain"'],
  ];
  for (const [reply, want] of errors) assert.throws(() => app.rpcResult(reply), { message: want });
});

test('tree: folders first, sorted by name, nested by path; orphans hidden', () => {
  const folders = [
    { sid: 'fb', name: 'b', parent_path: '' },
    { sid: 'fa', name: 'a', parent_path: '' },
    { sid: 'fc', name: 'c', parent_path: 'a' },
    { sid: 'loop', name: 'x', parent_path: 'x' },
  ];
  const topics = [
    { sid: 't2', name: 'Zebra', parent_path: '' },
    { sid: 't1', name: 'apple', parent_path: null },
    { sid: 't3', name: 'inner', parent_path: 'a/c' },
    { sid: 't4', name: 'lost', parent_path: 'nowhere' },
    { sid: 't5', name: 'in b' },
  ];
  const shape = (nodes) => nodes.map((n) => (n.type === 'folder' ? { [n.name]: shape(n.children) } : n.name));
  assert.deepEqual(shape(app.buildTree(topics, folders)), [{ a: [{ c: ['inner'] }] }, { b: [] }, 'apple', 'in b', 'Zebra']);
  assert.deepEqual(app.buildTree([], []), []);
  assert.deepEqual(app.buildTree(undefined, undefined), []);
});

test("a topic's own nodes: content, then recordings, then transforms", () => {
  const t = {
    sid: 's/1',
    content: ' text ',
    audio_files: [{ filename: 'a b.ogg', format: 'ogg' }, { filename: 'c.wav', format: 'wav' }],
    transforms: [{ filename: 'sum.md', style: 'summary' }],
  };
  const nodes = app.topicChildren(t, '/voice');
  assert.deepEqual(
    nodes.map((n) => [n.type, n.id, n.name, n.url]),
    [
      ['content', 's/1:content', 'content.md', undefined],
      ['audio', 's/1:audio:a b.ogg', 'a b.ogg', '/voice/files/audio/s/1/a%20b.ogg'],
      ['audio', 's/1:audio:c.wav', 'c.wav', '/voice/files/audio/s/1/c.wav'],
      ['transform', 's/1:transform:summary', 'summary', '/voice/files/transforms/s/1/sum.md'],
    ],
  );
  assert.deepEqual(app.topicChildren({ sid: 'x', content: '  \n', audio_files: [{ filename: 'r.ogg', format: 'ogg' }] }, '').map((n) => n.type), ['audio']);
  assert.deepEqual(app.topicChildren({ sid: 'x' }, ''), []);
});

test('a converted recording hides the WAV it replaced; WAVs still waiting are known', () => {
  const files = [
    { filename: 'r1.wav', format: 'wav' },
    { filename: 'r1.ogg', format: 'ogg' },
    { filename: 'r2.wav', format: 'wav' },
    { filename: 'r2.wav.ogg', format: 'ogg' },
    { filename: 'R3.WAV', format: 'wav' },
    { filename: 'R3.ogg', format: 'ogg' },
    { filename: 'r4.flac', format: 'flac' },
    { filename: 'r4.ogg', format: 'ogg' },
  ];
  assert.deepEqual(app.visibleAudio(files).map((a) => a.filename), ['r1.ogg', 'r2.wav', 'r2.wav.ogg', 'R3.ogg', 'r4.flac', 'r4.ogg']);
  assert.deepEqual(app.unconvertedAudio({ audio_files: files }).map((a) => a.filename), ['r2.wav']);
  assert.deepEqual(app.unconvertedAudio(undefined), []);
  assert.deepEqual(app.visibleAudio(null), []);
  assert.deepEqual(app.topicChildren({ sid: 's', audio_files: files.slice(0, 2) }, '').map((n) => n.name), ['r1.ogg']);
});

test('calls answered by something other than the service: the status in words', () => {
  const cases = [
    [502, 'Bad Gateway', 'HTTP 502 Bad Gateway'],
    [502, '', 'HTTP 502 Bad Gateway'],
    [504, '', 'HTTP 504 Gateway Timeout'],
    [418, '', 'HTTP 418'],
    [200, 'OK', 'Invalid answer (HTTP 200 OK): not JSON'],
  ];
  for (const [status, text, want] of cases) assert.equal(app.httpFailureText(status, text), want);
});

test('caret and selection after an append stay where they were', () => {
  const cases = [
    // text before, start, end -> start, end after appending "new"
    ['alpha beta', 5, 5, 5, 5],
    ['alpha beta', 0, 10, 0, 10],
    ['alpha beta\n\n\n', 11, 13, 10, 10],  // in the trailing blanks, which go
    ['', 0, 0, 0, 0],
  ];
  for (const [before, start, end, s2, e2] of cases) {
    const after = app.appendTranscript(before, 'new');
    assert.deepEqual(app.keptSelection(before, after, start, end), { start: s2, end: e2 }, JSON.stringify(before));
  }
});

test('context menu stays inside the window', () => {
  const cases = [
    // x, y, w, h, window w, window h -> left, top, max height
    [100, 100, 200, 300, 1280, 800, 100, 100, null],
    [1200, 700, 200, 300, 1280, 800, 1072, 492, null],
    [1275, 795, 200, 300, 1280, 800, 1072, 492, null],
    [50, 50, 200, 900, 1280, 800, 50, 8, 784],
    [5, 5, 300, 100, 250, 800, 8, 5, null],
  ];
  for (const [x, y, w, h, ww, wh, left, top, maxHeight] of cases) assert.deepEqual(app.placeMenu(x, y, w, h, ww, wh), { left, top, maxHeight }, `${x},${y}`);
});

test('theme messages: custom-property names and plain values only', () => {
  const values = [
    ['#1e1e2e', true],
    ['rgba(0, 0, 0, .5)', true],
    ['12px', true],
    [4, true],
    ['"Inter", sans-serif', true],
    ['calc(1rem + 2px)', true],
    ['url(https://evil/x.png)', false],
    ['URL (x)', false],
    ['uRl(x)', false],
    ['u\\72l(x)', false],
    ['image-set("a.png" 1x)', false],
    ['red; background: x', false],
    ['}</style>', false],
    [{}, false],
    [null, false],
  ];
  for (const [v, ok] of values) assert.equal(app.isSafeCssValue(v), ok, JSON.stringify(v));
  const names = [['--bg', true], ['--zv-accent_2', true], ['color', false], ['--a;b', false], ['-x', false]];
  for (const [n, ok] of names) assert.equal(app.isCustomPropertyName(n), ok, n);
});

test('preview: raw HTML shown as text, script links dropped, code highlighted', () => {
  const marked = require(path.join(WEB_LIB_DIR, 'marked.min.js'));
  const hljs = require(path.join(WEB_LIB_DIR, 'highlight.min.js'));
  const render = app.createMarkdownRenderer(marked, hljs, 'http://127.0.0.1:8080/voice/');
  const cases = [
    ['<img src=x onerror=alert(1)>', '&lt;img src=x onerror=alert(1)&gt;'],
    ['a <b onclick=x>b</b>', '<p>a &lt;b onclick=x&gt;b&lt;/b&gt;</p>\n'],
    ['<script>alert(1)</script>', '&lt;script&gt;alert(1)&lt;/script&gt;'],
    ['[x](javascript:alert(1))', '<p>x</p>\n'],
    ['[x](JAVASCRIPT:alert(1))', '<p>x</p>\n'],
    ['[x](data:text/html,<b>)', '<p>x</p>\n'],
    ['[x](data:text/html;base64,PGI+)', '<p>x</p>\n'],
    ['[x](vbscript:y)', '<p>x</p>\n'],
    ['[x](&#106;avascript:alert(1))', '<p>x</p>\n'],
    ['<javascript:alert(1)>', '<p>javascript:alert(1)</p>\n'],
    ['![i](javascript:alert(1))', '<p>i</p>\n'],
    ['[r]: javascript:alert(1)\n\n[y][r]', '<p>y</p>\n'],
    ['[ok](https://a.b/c?d=1&e=2 "t\\"<")', '<p><a href="https://a.b/c?d=1&amp;e=2" target="_blank" rel="noopener noreferrer" title="t&quot;&lt;">ok</a></p>\n'],
    ['[rel](notes/a.md)', '<p><a href="notes/a.md" target="_blank" rel="noopener noreferrer">rel</a></p>\n'],
    ['[m](mailto:a@b.c)', '<p><a href="mailto:a@b.c" target="_blank" rel="noopener noreferrer">m</a></p>\n'],
    ['one\ntwo', '<p>one<br>two</p>\n'],
    ['```js\nif (a < b) {}\n```', '<pre tabindex="0"><code class="hljs language-js"><span class="hljs-keyword">if</span> (a &lt; b) {}</code></pre>\n'],
    ['| h |\n|---|\n| <i>x</i> |', '<table>\n<thead>\n<tr>\n<th>h</th>\n</tr>\n</thead>\n<tbody><tr>\n<td>&lt;i&gt;x&lt;/i&gt;</td>\n</tr>\n</tbody></table>\n'],
  ];
  for (const [md, want] of cases) assert.equal(render(md), want, md);
  // Images load only from the page's own origin; any other becomes a link to open apart, named
  // by its alt text or else its address.
  const imageLink = (href, label) => `<p><a href="${href}" class="zv-image-link" target="_blank" rel="noopener noreferrer"><i class="bi bi-image" aria-hidden="true"></i> ${label}</a></p>\n`;
  const images = [
    ['![p](https://example.org/pixel.png)', imageLink('https://example.org/pixel.png', 'p')],
    ['![](//example.org/x.png)', imageLink('//example.org/x.png', '//example.org/x.png')],
    ['![p](https:example.org/x.png)', imageLink('https:example.org/x.png', 'p')],
    ['![p](http://127.0.0.1:8081/x.png)', imageLink('http://127.0.0.1:8081/x.png', 'p')],
    ['![p](mailto:a@b.c)', imageLink('mailto:a@b.c', 'p')],
    ['![a "b"](https://example.org/x.png "t")', '<p><a href="https://example.org/x.png" class="zv-image-link" target="_blank" rel="noopener noreferrer" title="t"><i class="bi bi-image" aria-hidden="true"></i> a &quot;b&quot;</a></p>\n'],
    ['![p](files/x.png)', '<p><img src="files/x.png" alt="p"></p>\n'],
    ['![p](/voice/x.png)', '<p><img src="/voice/x.png" alt="p"></p>\n'],
    ['![p](http:x.png)', '<p><img src="http:x.png" alt="p"></p>\n'],
    ['![p](http://127.0.0.1:8080/x.png)', '<p><img src="http://127.0.0.1:8080/x.png" alt="p"></p>\n'],
  ];
  for (const [md, want] of images) assert.equal(render(md), want, md);
  // Without a page address nothing counts as the page's own.
  assert.equal(app.createMarkdownRenderer(marked, hljs)('![p](x.png)'), imageLink('x.png', 'p'));
  // Task boxes are named for screen readers.
  assert.equal(render('- [x] done\n- [ ] open'), '<ul>\n<li><input type="checkbox" disabled checked aria-label="Task"> done</li>\n<li><input type="checkbox" disabled aria-label="Task"> open</li>\n</ul>\n');
  // Unknown languages fall back to detection, still escaped.
  const auto = render('```nosuchlang\n<div>\n```');
  assert.match(auto, /^<pre tabindex="0"><code class="hljs">/);
  assert.doesNotMatch(auto, /<div>/);
});

test('isSafeUrl', () => {
  const cases = [
    ['https://x', true],
    ['http://x', true],
    ['mailto:a@b', true],
    ['/rel', true],
    ['#frag', true],
    ['java\nscript:alert(1)', false],
    [' javascript:x', false],
    ['\u0001javascript:x', false],
    ['data:image/png;base64,AA', false],
    ['file:///etc/passwd', false],
    ['&#x6A;avascript:x', false],
    ['&Tab;javascript:x', false],
  ];
  for (const [u, ok] of cases) assert.equal(app.isSafeUrl(u), ok, JSON.stringify(u));
});

test('a failing save is tried again after a pause that doubles from 1 s up to 30 s', () => {
  const pauses = [1, 2, 3, 4, 5, 6, 7, 50].map((n) => app.retryDelay(n));
  assert.deepEqual(pauses, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  assert.equal(app.retryDelay(0), 1000);
});

test('a failed save in the words of its user; server paths stay out', () => {
  const unreachable = 'Could not save: the voice service is unreachable';
  const refused = 'Could not save: the voice service did not accept the text';
  const cases = [
    ['Connection error: Failed to connect to /home/u/zuvo/var/sockets/vodi_zozed/rpc.sock: No such file or directory', unreachable],
    ['Transport error: cannot connect to rpc.sock', unreachable],
    ['Timeout: no answer', unreachable],
    ['HTTP 502 Bad Gateway', unreachable],
    ['HTTP 504', unreachable],
    ['Failed to fetch', unreachable],
    ['Topic not found: t9', refused],
    ['HTTP 413 Payload Too Large', refused],
    ['', refused],
  ];
  for (const [message, want] of cases) assert.equal(app.saveFailureText(message), want, message);
});

test('the Record button follows the recording: words, icon, pulse, and no clicks while busy', () => {
  const cases = [
    ['idle', { label: 'Record', icon: 'record-circle', pulsing: false, busy: false }],
    ['starting', { label: 'Record', icon: 'record-circle', pulsing: false, busy: true }],
    ['recording', { label: 'Stop', icon: 'stop-fill', pulsing: true, busy: false }],
    ['stopping', { label: 'Record', icon: 'record-circle', pulsing: false, busy: true }],
  ];
  for (const [state, want] of cases) assert.deepEqual(app.recordButtonView(state), want, state);
});

test('the one span that differs between two texts', () => {
  const cases = [
    ['a\n\nb\n\n\nc', 'a\n\nc', { start: 3, end: 7, text: '' }],
    ['Note', 'Note\n\nspoken', { start: 4, end: 4, text: '\n\nspoken' }],
    ['Note  \n', 'Note\n\nspoken', { start: 4, end: 7, text: '\n\nspoken' }],
    ['same', 'same', { start: 4, end: 4, text: '' }],
    ['', 'new', { start: 0, end: 0, text: 'new' }],
    ['aaa', 'aa', { start: 2, end: 3, text: '' }],
    ['milk', 'milk from A', { start: 4, end: 4, text: ' from A' }],
  ];
  for (const [before, after, want] of cases) {
    const got = app.changedSpan(before, after);
    assert.deepEqual(got, want, JSON.stringify([before, after]));
    assert.equal(before.slice(0, got.start) + got.text + before.slice(got.end), after);
  }
});
