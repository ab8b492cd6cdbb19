'use strict';
// The preview renders a note piece by piece; the pieces together must read as the whole note.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { SOURCE_DIR } = require('./harness');

const WEB_DIR = path.join(SOURCE_DIR, 'ruvo_vedez_ov/web');
const WEB_LIB_DIR = process.env.ZUVO_WEB_LIB_DIR || path.join(SOURCE_DIR, '.deps/share/web');
let preview;
let render;

test.before(async () => {
  preview = await import(pathToFileURL(path.join(WEB_DIR, 'preview.js')).href);
  const marked = require(path.join(WEB_LIB_DIR, 'marked.min.js'));
  const hljs = require(path.join(WEB_LIB_DIR, 'highlight.min.js'));
  render = preview.createMarkdownRenderer(marked, hljs, 'http://127.0.0.1:8080/voice/');
});

const byPieces = (md) => {
  const { blocks, definitions } = preview.splitNote(md);
  return { html: blocks.map((b) => preview.renderBlock(render, b, definitions)).join(''), blocks };
};

test('a note rendered piece by piece is the note rendered whole', () => {
  const notes = [
    // [text, pieces it is cut into]
    ['one paragraph', 1],
    ['first\n\nsecond\nline\n\n\n\nthird  ', 3],
    ['\n\n  leading blank lines\n\nand a paragraph\n\n', 2],
    ['# Title\n\ntext\n\n## Sub\ntext', 3],
    ['- a\n\n- b\n\n- c\n\nafter the loose list', 2],
    ['1. one\n\n2. two\n\n   more of two\n\n10) other', 1],
    ['- a\n  - nested\n\n    still nested\n\nout', 2],
    ['```js\nlet a = 1;\n\n\nlet b = 2;\n```\n\nafter the fence', 2],
    ['~~~~\n```\n\nstill code\n~~~~\n\nout', 2],
    ['```\nunclosed fence\n\nruns to the end\n\n# not a heading', 1],
    ['``` a`b\nnot a fence\n\nparagraph', 2],
    ['    indented code\n\n    more of it\n\nparagraph', 2],
    ['> quote\n\n> another quote\n\ntext', 3],
    ['<!--\n\n# hidden\n\n-->\n\nafter', 2],
    ['<pre>\n\n# literal\n\n</pre>\n\nafter', 2],
    ['<div>\n\n*md*\n\n</div>', 3],
    ['<script>x()\n\n</script> tail\n\nafter', 2],
    ['See [the docs][d] and [home].\n\nMore [d].\n\n[d]: https://a.b/docs "Docs"\n[home]: /h', 3],
    ['[d]: https://a.b/first\n\n[d]: https://a.b/second\n\n[x][d]', 3],
    ['```\n[c]: https://a.b/in-code\n```\n\n[y][c]', 2],
    ['text\n[e]: https://a.b/not-a-definition\n\n[z][e]', 2],
    ['> [q]: https://a.b/quoted\n\n- [l]: https://a.b/listed\n\n[one][q] and [two][l]', 2],
    ['| a | b |\n|---|---|\n| 1 | 2 |\n\ntext', 2],
    ['Setext\n===\n\nand\n---\n\n***\n\nend', 4],
    ['- [x] done\n\n- [ ] open\n\nnotes', 2],
    ['<img src=x onerror=alert(1)>\n\n[x](javascript:alert(1))', 2],
  ];
  for (const [md, pieces] of notes) {
    const got = byPieces(md);
    assert.equal(got.html, render(md), JSON.stringify(md));
    assert.equal(got.blocks.length, pieces, JSON.stringify(md));
  }
  // A voice note: transcripts joined by blank lines, each its own piece.
  const dictated = Array.from({ length: 50 }, (_, i) => `Transcript ${i}: *the* meeting moved.\n\n\`\`\`\ncode ${i}\n\n\`\`\``).join('\n\n');
  const got = byPieces(dictated);
  assert.equal(got.html, render(dictated));
  assert.equal(got.blocks.length, 100);
});

test('an edit changes the parts around it and no others', () => {
  const pieces = Array.from({ length: 500 }, (_, i) => (i % 9 === 0 ? `## Heading ${i}\n\n` : `Paragraph ${i} ${'word '.repeat(i % 13)}\n\n`));
  const parts = (list) => preview.groupPieces(list).map(([from, to]) => list.slice(from, to).join(''));
  const before = parts(pieces);
  assert.equal(before.join(''), pieces.join(''));
  assert.ok(before.length > 10, `${before.length} parts`);
  for (const [at, change] of [[250, (p) => `${p.trim()} typed\n\n`], [0, () => 'New start\n\n'], [499, (p) => `${p}More at the end\n\n`], [120, () => '']]) {
    const edited = pieces.map((p, i) => (i === at ? change(p) : p)).filter((p) => p !== '');
    const after = parts(edited);
    const kept = new Set(before);
    const fresh = after.filter((p) => !kept.has(p));
    assert.ok(fresh.length <= 2, `edit at ${at}: ${fresh.length} new parts`);
    assert.equal(after.join(''), edited.join(''));
  }
  // No part ends before a heading unless it is full.
  const groups = preview.groupPieces(pieces);
  for (const [from, to] of groups) if (to < pieces.length && to - from < 64) assert.ok(!pieces[to].startsWith('#'), `part ${from}-${to}`);
});
