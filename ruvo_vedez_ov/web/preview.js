// The Markdown preview: the editor's text as GitHub-flavoured HTML, self-contained so it can be
// tested in Node with the very libraries the page loads; and the pane that shows it.
import { countWords, formatWordCount } from './helpers.js';
import { el, icon } from './ui.js';

export function escapeHtml(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// marked hands over titles and alt texts already escaped; escaping the unescaped text again
// keeps them right whether or not it did.
export function reescape(text) {
  const plain = String(text ?? '').replace(/&(lt|gt|quot|#39|amp);/g, (m, e) => ({ lt: '<', gt: '>', quot: '"', '#39': "'", amp: '&' })[e]);
  return escapeHtml(plain);
}

// Links in notes may go to the web or to mail; any other scheme (javascript:, data:, ...) is
// dropped. Browsers ignore control characters and blanks inside a scheme, so they are too.
export function isSafeUrl(href) {
  const compact = String(href ?? '').replace(/[\u0000-\u0020\u007f-\u009f]/g, '');
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(compact);
  if (!scheme) return !/^[a-z0-9+.-]*&#|^[a-z0-9+.-]*&[a-z]+;/i.test(compact);
  return ['http', 'https', 'mailto'].includes(scheme[1].toLowerCase());
}

// Whether `href`, as the browser reads it on the page at `pageUrl`, stays on the page's origin.
export function isSameOrigin(href, pageUrl) {
  try {
    const page = new URL(pageUrl);
    return new URL(href, page).origin === page.origin;
  } catch (e) {
    return false;
  }
}

// Markdown to HTML for the preview: GitHub flavour, single line breaks kept, code highlighted;
// raw HTML in the note is shown as text and unsafe link targets are dropped. The preview loads
// nothing from another origin (an image there would tell that host what is being read): such
// an image becomes a link to open apart.
export function createMarkdownRenderer(markedLib, hljsLib, pageUrl) {
  const md = new markedLib.Marked();
  const safeHref = (href) => {
    if (!isSafeUrl(href)) return null;
    try {
      return encodeURI(href).replace(/%25/g, '%');
    } catch (e) {
      return null;
    }
  };
  // A link never replaces the page, and the note's address does not leave with it.
  const anchor = (h, title, inner, cls = '') =>
    `<a href="${escapeHtml(h)}"${cls ? ` class="${cls}"` : ''} target="_blank" rel="noopener noreferrer"${title ? ` title="${reescape(title)}"` : ''}>${inner}</a>`;
  md.use({
    gfm: true,
    breaks: true,
    renderer: {
      html(html) {
        return escapeHtml(html);
      },
      link(href, title, text) {
        const h = safeHref(href);
        if (h === null) return text;
        return anchor(h, title, text);
      },
      image(href, title, text) {
        const h = safeHref(href);
        if (h === null) return reescape(text);
        const alt = reescape(text);
        if (!isSameOrigin(h, pageUrl)) return anchor(h, title, `<i class="bi bi-image" aria-hidden="true"></i> ${alt.trim() ? alt : escapeHtml(h)}`, 'zv-image-link');
        return `<img src="${escapeHtml(h)}" alt="${alt}"${title ? ` title="${reescape(title)}"` : ''}>`;
      },
      // A task's box is shown, not worked: the preview is read-only.
      checkbox(checked) {
        return `<input type="checkbox" disabled${checked ? ' checked' : ''} aria-label="Task">`;
      },
      code(code, infostring) {
        const lang = String(infostring || '').trim().split(/\s+/)[0];
        let body;
        let cls = 'hljs';
        try {
          if (lang && hljsLib.getLanguage(lang)) {
            body = hljsLib.highlight(code, { language: lang, ignoreIllegals: true }).value;
            cls += ` language-${escapeHtml(lang)}`;
          } else {
            body = hljsLib.highlightAuto(code).value;
          }
        } catch (e) {
          body = escapeHtml(code);
        }
        // A block wider than the pane scrolls: keyboard users reach it to scroll it.
        return `<pre tabindex="0"><code class="${cls}">${body}</code></pre>\n`;
      },
    },
  });
  return (text) => md.parse(String(text));
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const LIST_ITEM = /^ {0,3}(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;
const DEFINITION = /^ {0,3}\[(?:[^\]\\]|\\.){1,999}\]:/;
// The markers of the quotes and list items a line sits in, whose definitions count everywhere too.
const CONTAINERS = /^(?: {0,3}>[ \t]?| {0,3}(?:[-+*]|\d{1,9}[.)])[ \t]+)+/;
// Raw HTML blocks that run over blank lines, up to their end marker.
const HTML_BLOCKS = [
  [/^ {0,3}<(?:script|pre|style|textarea)(?:[\s>]|$)/i, /<\/(?:script|pre|style|textarea)>/i],
  [/^ {0,3}<!--/, /-->/],
  [/^ {0,3}<\?/, /\?>/],
  [/^ {0,3}<![A-Za-z]/, />/],
  [/^ {0,3}<!\[CDATA\[/, /\]\]>/],
];

// The note cut into pieces that Markdown reads alone as it reads them in the whole text: only at
// blank lines outside fenced code and raw HTML blocks, and only before a line that starts at its
// first column and is no list item (it could continue a list or an indented block). A piece
// runs up to the next one, blank lines included. Link reference definitions, which every piece
// needs to resolve its links, come apart.
export function splitNote(text) {
  const src = String(text);
  const out = [];
  const definitions = [];
  let definition = false;  // the line before was one
  let start = -1;  // where the current piece begins
  let fence = null;  // the open fence's marker
  let html = null;  // the end marker of an open raw HTML block
  let blank = false;  // a blank line since the last line that is not
  for (let pos = 0; pos <= src.length; ) {
    let nl = src.indexOf('\n', pos);
    if (nl < 0) nl = src.length;
    const line = src.slice(pos, nl);
    if (fence) {
      const m = FENCE.exec(line);
      if (m && m[1][0] === fence[0] && m[1].length >= fence.length && /^[ \t]*$/.test(line.slice(m[0].length))) fence = null;
    } else if (html) {
      if (html.test(line)) html = null;
    } else if (/^[ \t]*$/.test(line)) {
      if (start >= 0) blank = true;
      definition = false;
    } else {
      const first = start < 0 || blank;
      if (start < 0) start = pos;
      else if (blank && line[0] !== ' ' && line[0] !== '\t' && !LIST_ITEM.test(line)) {
        out.push(src.slice(start, pos));
        start = pos;
      }
      const container = CONTAINERS.exec(line);
      const own = container ? line.slice(container[0].length) : line;
      definition = (first || definition || !!container) && DEFINITION.test(own);
      if (definition) definitions.push(own);
      blank = false;
      const m = FENCE.exec(line);
      if (m && !(m[1][0] === '`' && line.slice(m[0].length).includes('`'))) fence = m[1];
      else
        for (const [open, close] of HTML_BLOCKS)
          if (open.test(line)) {
            if (!close.test(line.slice(line.indexOf('<') + 1))) html = close;
            break;
          }
    }
    pos = nl + 1;
  }
  if (start >= 0) out.push(src.slice(start));
  return { blocks: out, definitions: definitions.join('\n') };
}

// Renders one piece as the whole note would render it: the note's definitions come first,
// apart, where they show nothing.
export function renderBlock(render, block, definitions) {
  return render(definitions ? `${definitions}\n\n${block}` : block);
}

const SLICE_MS = 8;  // the longest stretch of preview work between two chances for a key
// A refresh waits for a pause in the typing, the longer the more the last one cost: a small
// note follows every key, a large one once the keys stop.
const PAUSE_MS = { least: 50, most: 400, perCostMs: 10 };

// Pieces go to the page in parts of a few, each laid out and painted only when in view. Where a
// part ends depends only on the pieces around that place, so an edit changes the parts around
// it and no others; a part does not end before a heading, whose top margin would add to the
// paragraph's above it across the two parts.
export function groupPieces(pieces) {
  const out = [];
  let from = 0;
  for (let i = 0; i < pieces.length; i++) {
    const p = pieces[i];
    const next = pieces[i + 1];
    const size = i + 1 - from;
    const mark = (p.length * 31 + p.charCodeAt(p.length >> 1)) % 8 === 0;
    if (next === undefined || size >= 64 || (size >= 4 && mark && !/^ {0,3}#/.test(next))) {
      out.push([from, i + 1]);
      from = i + 1;
    }
  }
  return out;
}

// highlight.js readies a language's grammar when it first highlights with it, and guessing the
// language of a block readies all of them at once: a stall of a few hundred milliseconds at the
// first such block of each page load. They are readied one at a time instead, while the page is
// idle.
export function prepareLanguages(hljsLib) {
  const names = hljsLib.listLanguages();
  const idle = window.requestIdleCallback ? (f) => window.requestIdleCallback(f, { timeout: 2000 }) : (f) => setTimeout(f, 50);
  const next = () => {
    const name = names.shift();
    if (name === undefined) return;
    try {
      hljsLib.highlight('', { language: name, ignoreIllegals: true });
    } catch (e) {
      // A grammar that fails here fails where it is used, and is shown as plain text there.
    }
    idle(next);
  };
  idle(next);
}

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

// What the pane shows for an empty note.
function emptyNotice() {
  const empty = el('div', 'zv-preview-empty');
  const line = el('div', '', 'Select a topic and click ');
  line.append(el('strong', '', 'Record'), document.createTextNode('.'));
  empty.append(icon('mic'), line, el('div', 'zv-muted', 'Your words will appear here.'));
  return empty;
}

// The preview pane and the word count of the editor's text. A refresh is coalesced: it runs
// after a short pause in the typing, on the newest text only, in short slices between which
// keys are taken; a newer text makes it start over. Only the pieces whose text changed are rendered (their code
// highlighted) and put in place; the rest of the pane stays as it is, in the order of the text,
// so the top of a new note shows first. The pane holds exactly what rendering the whole note at
// once would give.
export class PreviewPane {
  // `editor`: the text area the pane follows; `render`: Markdown to HTML.
  constructor({ editor, container, wordCount, render, highlighter }) {
    this.editor = editor;
    this.container = container;
    this.wordCount = wordCount;
    this.render = render;
    this.blocks = null;  // the parts the pane shows, in order: { key, el }; null for a notice
    this.cache = new Map();  // key -> { html, words }
    this.pending = null;  // the newest text not shown yet
    this.run = 0;  // the pass in progress gives up once this moves on
    this.timer = null;
    this.cost = 0;  // the time the last refresh took from the page, its pauses left out
    if (highlighter) prepareLanguages(highlighter);
  }

  // The pane and the count follow the editor's text shortly after, together, whatever its size.
  refresh() {
    this.update(this.editor.value);
  }

  showLoading() {
    this.message(el('div', 'zv-preview-empty zv-muted', 'Loading...'));
  }

  // `text` becomes what the pane shows. An empty note's notice is shown at once.
  update(text) {
    const value = String(text ?? '');
    if (!value.trim()) {
      this.cancel();
      this.showNode(emptyNotice());
      this.wordCount.textContent = formatWordCount(0);
      return;
    }
    this.pending = value;
    clearTimeout(this.timer);
    const pause = Math.min(PAUSE_MS.most, Math.max(PAUSE_MS.least, this.cost * PAUSE_MS.perCostMs));
    this.timer = setTimeout(() => this.start(), pause);
  }

  // A notice in place of the preview (the editor is loading), with no words counted.
  message(node) {
    this.cancel();
    this.showNode(node);
    this.wordCount.textContent = formatWordCount(0);
  }

  cancel() {
    clearTimeout(this.timer);
    this.timer = null;
    this.pending = null;
    ++this.run;
  }

  showNode(node) {
    this.blocks = null;
    this.container.replaceChildren(node);
  }

  async start() {
    this.timer = null;
    const text = this.pending;
    this.pending = null;
    if (text === null) return;
    const run = ++this.run;
    await this.show(text, run);
    if (run === this.run && this.pending !== null && this.timer === null) this.start();
  }

  async show(text, run) {
    let sliceStart = performance.now();
    let cost = 0;
    const yieldNow = async () => {
      const now = performance.now();
      if (now - sliceStart < SLICE_MS) return false;
      cost += now - sliceStart;
      await nextTask();
      sliceStart = performance.now();
      if (run === this.run && this.pending === null) return false;
      this.cost = Math.max(this.cost, cost);
      return true;
    };
    const { blocks: pieces, definitions } = splitNote(text);
    const keys = pieces.map((p) => (definitions ? `${definitions}\u0000${p}` : p));
    const groups = groupPieces(pieces).map(([from, to]) => ({ from, to, key: keys.slice(from, to).join('\u0002') }));
    // A notice (the empty note, loading) goes first.
    if (this.blocks === null) {
      this.container.replaceChildren();
      this.blocks = [];
    }
    const old = this.blocks;
    let head = 0;
    while (head < old.length && head < groups.length && old[head].key === groups[head].key) head++;
    let tail = 0;
    while (tail < old.length - head && tail < groups.length - head && old[old.length - 1 - tail].key === groups[groups.length - 1 - tail].key) tail++;
    const after = old.slice(old.length - tail);
    if (head === 0 && tail === 0) this.container.replaceChildren();
    else for (const b of old.slice(head, old.length - tail)) b.el.remove();
    // At every pause `blocks` lists what the pane holds, for a pass that starts over from there.
    this.blocks = [...old.slice(0, head), ...after];
    const anchor = after.length ? after[0].el : null;
    for (let g = head, at = head; g < groups.length - tail; g++, at++) {
      const { from, to, key } = groups[g];
      let html = '';
      for (let i = from; i < to; i++) {
        if (await yieldNow()) return;
        html += this.entry(keys[i], pieces[i], definitions).html;
      }
      const part = document.createElement('div');
      part.className = 'zv-preview-part';
      part.innerHTML = html;
      this.container.insertBefore(part, anchor);
      this.blocks.splice(at, 0, { key, el: part });
    }
    // The counts of all pieces are at hand now; the cache keeps only the pieces shown.
    let words = 0;
    const kept = new Map();
    for (let i = 0; i < keys.length; i++) {
      const e = this.entry(keys[i], pieces[i], definitions);
      words += e.words;
      kept.set(keys[i], e);
    }
    this.cache = kept;
    this.wordCount.textContent = formatWordCount(words);
    this.cost = cost + performance.now() - sliceStart;
  }

  entry(key, piece, definitions) {
    let e = this.cache.get(key);
    if (!e) {
      e = { html: renderBlock(this.render, piece, definitions), words: countWords(piece) };
      this.cache.set(key, e);
    }
    return e;
  }
}
