'use strict';
// The admin page: topic tree, Markdown editor, recording over /ws and the audio player.
// The pure helpers at the top are also loaded by the Node tests (module.exports at the end).

// ---------------------------------------------------------------------------------------------
// Pure helpers

// The URL prefix of every address the page asks for.
function computeBase(metaContent, pathname) {
  if (metaContent) return metaContent;
  let p = pathname || '';
  if (p.endsWith('/index.html')) p = p.slice(0, -'/index.html'.length);
  else if (p.endsWith('/')) p = p.slice(0, -1);
  return p;
}

// Each "/"-separated piece percent-encoded on its own, so ids and names stay one segment.
function encodeSegments(text) {
  return String(text).split('/').map(encodeURIComponent).join('/');
}

function fileUrl(base, tree, topicSid, filename) {
  return `${base}/files/${tree}/${encodeSegments(topicSid)}/${encodeSegments(filename)}`;
}

function countWords(text) {
  const t = String(text || '').trim();
  return t ? t.split(/\s+/).length : 0;
}

function formatWordCount(n) {
  return `${n} word${n === 1 ? '' : 's'}`;
}

// Removes the paragraph around `cursor`: back to just after a blank line (or the start), forward
// through the next blank line (or the end).
function deleteParagraph(text, cursor) {
  let start = Math.max(0, Math.min(cursor, text.length));
  while (start > 0 && !(start >= 2 && text[start - 1] === '\n' && text[start - 2] === '\n')) start--;
  const next = text.indexOf('\n\n', cursor);
  const end = next < 0 ? text.length : next + 2;
  const collapse = (t) => t.replace(/\n{3,}/g, '\n\n');
  const before = text.slice(0, start);
  const out = collapse(before + text.slice(end)).trim();
  return { text: out, cursor: Math.min(collapse(before).trimStart().length, out.length) };
}

function appendTranscript(current, addition) {
  const kept = String(current || '').replace(/\s+$/, '');
  return kept ? `${kept}\n\n${addition}` : addition;
}

// Linear interpolation, one block at a time with nothing carried between blocks.
function resample(input, fromRate, toRate) {
  const ratio = fromRate / toRate;
  const length = Math.round(input.length / ratio);
  const out = new Float32Array(length);
  const last = input.length - 1;
  for (let i = 0; i < length; i++) {
    const pos = i * ratio;
    const f = Math.min(Math.floor(pos), last);
    const t = pos - f;
    const c = Math.min(f + 1, last);
    out[i] = input[f] * (1 - t) + input[c] * t;
  }
  return out;
}

function float32ToInt16(float32) {
  const out = new Int16Array(float32.length);
  for (let i = 0; i < float32.length; i++) {
    const s = Math.max(-1, Math.min(1, float32[i] || 0));
    out[i] = Math.trunc(s < 0 ? s * 0x8000 : s * 0x7fff);
  }
  return out;
}

// Channel 0, or the mean of channels 0 and 1.
function mixDown(channels) {
  if (channels.length < 2) return channels[0];
  const a = channels[0];
  const b = channels[1];
  const out = new Float32Array(a.length);
  for (let i = 0; i < a.length; i++) out[i] = (a[i] + b[i]) / 2;
  return out;
}

// One captured block as the bytes of a binary frame: 16 kHz mono signed 16-bit.
function pcmFrame(channels, rate) {
  let mono = mixDown(channels);
  if (rate !== 16000) mono = resample(mono, rate, 16000);
  return float32ToInt16(mono);
}

function formatTime(secs) {
  const s = Number.isFinite(secs) && secs > 0 ? Math.floor(secs) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// The start message, keys in the protocol's order; no directory lets the server choose.
function startMessage(topicSid, audioDir) {
  const msg = { type: 'start', topic: topicSid };
  if (typeof audioDir === 'string') msg.audio_dir = audioDir;
  return JSON.stringify(msg);
}

// The value of a JSON-RPC reply, or an Error.
function rpcResult(reply) {
  if (reply && reply.error !== undefined && reply.error !== null) {
    const e = reply.error;
    const message = e && typeof e.message === 'string' && e.message ? e.message : JSON.stringify(e);
    throw new Error(message);
  }
  const result = reply ? reply.result : undefined;
  if (typeof result === 'string') {
    try {
      return JSON.parse(result);
    } catch (err) {
      return result;
    }
  }
  return result;
}

function pathOf(item) {
  return item.parent_path ? `${item.parent_path}/${item.name}` : item.name;
}

// Folders first, then topics, each sorted by name; a folder's children are the items whose
// parent_path is its path. Items below no known folder are left out.
function buildTree(topics, folders, compare = (a, b) => a.localeCompare(b)) {
  const byParent = new Map();
  const add = (key, node) => {
    if (!byParent.has(key)) byParent.set(key, { folders: [], topics: [] });
    byParent.get(key)[node.type === 'folder' ? 'folders' : 'topics'].push(node);
  };
  for (const f of folders || []) add(f.parent_path || '', { type: 'folder', sid: f.sid, name: String(f.name ?? ''), path: pathOf(f), folder: f });
  for (const t of topics || []) add(t.parent_path || '', { type: 'topic', sid: t.sid, name: String(t.name ?? ''), topic: t });
  const seen = new Set();
  const level = (path) => {
    const entry = byParent.get(path);
    if (!entry || seen.has(path)) return [];
    seen.add(path);  // a folder whose path repeats an ancestor's must not loop
    const byName = (a, b) => compare(a.name, b.name);
    const fs = entry.folders.slice().sort(byName);
    for (const f of fs) f.children = level(f.path);
    return [...fs, ...entry.topics.slice().sort(byName)];
  };
  return level('');
}

// A recording converted to OGG keeps its name with the new extension, and the WAV it came from
// is gone from disk then, whether or not the voice service still lists it.
function visibleAudio(files) {
  const list = Array.isArray(files) ? files : [];
  const stem = (name) => String(name).replace(/\.[^./]*$/, '');
  const oggs = new Set(list.filter((a) => /\.ogg$/i.test(String(a.filename))).map((a) => stem(a.filename)));
  return list.filter((a) => !(/\.wav$/i.test(String(a.filename)) && oggs.has(stem(a.filename))));
}

// The WAV recordings of a topic still waiting for their OGG.
function unconvertedAudio(topic) {
  return visibleAudio(topic && topic.audio_files).filter((a) => /\.wav$/i.test(String(a.filename)));
}

// The text of a failed call whose answer is not JSON, such as a proxy's error page.
function httpFailureText(status, statusText) {
  const reasons = { 400: 'Bad Request', 404: 'Not Found', 413: 'Payload Too Large', 500: 'Internal Server Error', 502: 'Bad Gateway', 503: 'Service Unavailable', 504: 'Gateway Timeout' };
  const reason = statusText || reasons[status] || '';
  if (status >= 200 && status < 300) return `Invalid answer (HTTP ${status}${reason ? ` ${reason}` : ''}): not JSON`;
  return `HTTP ${status}${reason ? ` ${reason}` : ''}`;
}

// Where the caret and the selection are after an append: the kept text is unchanged, so each
// position stays, but never beyond it (trailing blanks are dropped before the new text).
function keptSelection(before, after, start, end) {
  const kept = String(before || '').replace(/\s+$/, '').length;
  const clamp = (n) => Math.min(n, kept, after.length);
  return { start: clamp(start), end: clamp(end) };
}

function hasContent(topic) {
  return typeof topic.content === 'string' && topic.content.trim() !== '';
}

// A topic's own nodes: its content, its recordings, its transforms.
function topicChildren(topic, base) {
  const out = [];
  if (hasContent(topic)) out.push({ type: 'content', id: `${topic.sid}:content`, topicSid: topic.sid, name: 'content.md' });
  for (const a of visibleAudio(topic.audio_files))
    out.push({
      type: 'audio',
      id: `${topic.sid}:audio:${a.filename}`,
      topicSid: topic.sid,
      name: String(a.filename),
      filename: a.filename,
      format: a.format,
      url: fileUrl(base, 'audio', topic.sid, a.filename),
    });
  for (const tr of topic.transforms || [])
    out.push({
      type: 'transform',
      id: `${topic.sid}:transform:${tr.style}`,
      topicSid: topic.sid,
      name: String(tr.style),
      style: tr.style,
      filename: tr.filename,
      url: fileUrl(base, 'transforms', topic.sid, tr.filename),
    });
  return out;
}

// Keeps a menu of the given size inside the window with an 8 px margin.
function placeMenu(x, y, width, height, winWidth, winHeight) {
  let left = x;
  let top = y;
  let maxHeight = null;
  if (left + width > winWidth - 8) left = Math.max(8, winWidth - width - 8);
  if (height > winHeight - 16) {
    maxHeight = winHeight - 16;
    top = 8;
  } else if (top + height > winHeight - 8) {
    top = Math.max(8, winHeight - height - 8);
  }
  return { left, top, maxHeight };
}

function escapeHtml(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// marked hands over titles and alt texts already escaped; escaping the unescaped text again
// keeps them right whether or not it did.
function reescape(text) {
  const plain = String(text ?? '').replace(/&(lt|gt|quot|#39|amp);/g, (m, e) => ({ lt: '<', gt: '>', quot: '"', '#39': "'", amp: '&' })[e]);
  return escapeHtml(plain);
}

// Links in notes may go to the web or to mail; any other scheme (javascript:, data:, ...) is
// dropped. Browsers ignore control characters and blanks inside a scheme, so they are too.
function isSafeUrl(href) {
  const compact = String(href ?? '').replace(/[\u0000-\u0020\u007f-\u009f]/g, '');
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(compact);
  if (!scheme) return !/^[a-z0-9+.-]*&#|^[a-z0-9+.-]*&[a-z]+;/i.test(compact);
  return ['http', 'https', 'mailto'].includes(scheme[1].toLowerCase());
}

// A custom-property value from the embedding host: plain tokens only, never an address.
function isSafeCssValue(value) {
  if (typeof value !== 'string' && typeof value !== 'number') return false;
  const v = String(value);
  if (v.length > 500 || /[\\;{}<>@]/.test(v)) return false;
  return !/(url|image|image-set|cross-fade|element|src|paint|expression)\s*\(/i.test(v);
}

function isCustomPropertyName(name) {
  return /^--[A-Za-z0-9_-]+$/.test(name);
}

// Whether `href`, as the browser reads it on the page at `pageUrl`, stays on the page's origin.
function isSameOrigin(href, pageUrl) {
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
function createMarkdownRenderer(markedLib, hljsLib, pageUrl) {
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

const TRANSFORM_STYLES = [
  { style: 'spellcheck', label: 'Spell Check', group: 'transform', icon: 'spellcheck' },
  { style: 'summary', label: 'Summary', group: 'transform', icon: 'card-text' },
  { style: 'specs', label: 'Specifications', group: 'transform', icon: 'list-check' },
  { style: 'code', label: 'Code Specs', group: 'transform', icon: 'code-slash' },
  { style: 'docs', label: 'Documentation', group: 'transform', icon: 'journal-text' },
  { style: 'technical', label: 'Technical', group: 'transform', icon: 'cpu' },
  { style: 'meeting', label: 'Meeting Notes', group: 'transform', icon: 'people' },
  { style: 'business', label: 'Business', group: 'transform', icon: 'briefcase' },
  { style: 'email', label: 'Email', group: 'transform', icon: 'envelope' },
  { style: 'dutch', label: 'Dutch', group: 'translate', icon: 'translate' },
  { style: 'french', label: 'French', group: 'translate', icon: 'translate' },
  { style: 'arabic', label: 'Arabic', group: 'translate', icon: 'translate' },
];

const THEME_KEY = 'zuvovoice-theme';

// ---------------------------------------------------------------------------------------------
// The page

if (typeof module === 'object' && module.exports) {
  module.exports = {
    computeBase,
    encodeSegments,
    fileUrl,
    countWords,
    formatWordCount,
    deleteParagraph,
    appendTranscript,
    resample,
    float32ToInt16,
    mixDown,
    pcmFrame,
    formatTime,
    startMessage,
    rpcResult,
    buildTree,
    topicChildren,
    visibleAudio,
    unconvertedAudio,
    httpFailureText,
    keptSelection,
    placeMenu,
    escapeHtml,
    isSafeUrl,
    isSameOrigin,
    isSafeCssValue,
    isCustomPropertyName,
    createMarkdownRenderer,
    TRANSFORM_STYLES,
  };
} else {
  const BASE = computeBase(
    (document.querySelector('meta[name="base-path"]') || { getAttribute: () => '' }).getAttribute('content'),
    location.pathname,
  );
  const $ = (id) => document.getElementById(id);
  let rpcCounter = 0;

  async function rpc(method, params = {}) {
    const id = ++rpcCounter;
    const res = await fetch(`${BASE}/rpc`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id, method, params }),
    });
    const text = await res.text();
    let reply;
    try {
      reply = JSON.parse(text);
    } catch (e) {
      throw new Error(httpFailureText(res.status, res.statusText));
    }
    return rpcResult(reply);
  }

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // Icons are glyphs of the icon font: screen readers would read them out as characters.
  function icon(name) {
    const i = el('i', `bi bi-${name}`);
    i.setAttribute('aria-hidden', 'true');
    return i;
  }

  const TOAST_ICONS = { success: 'check-circle-fill', danger: 'x-octagon-fill', warning: 'exclamation-triangle-fill', info: 'info-circle-fill' };

  function showToast(message, type = 'info', duration = 3000) {
    const kind = TOAST_ICONS[type] ? type : 'info';
    const toast = el('div', `toast zv-toast zv-toast-${kind} align-items-center border-0`);
    toast.setAttribute('role', kind === 'danger' ? 'alert' : 'status');
    const row = el('div', 'd-flex');
    const body = el('div', 'toast-body');
    body.append(icon(TOAST_ICONS[kind]), el('span', 'zv-toast-text', String(message)));
    const close = el('button', 'btn-close me-2 m-auto');
    close.type = 'button';
    close.setAttribute('aria-label', 'Close');
    close.addEventListener('click', () => toast.remove());
    row.append(body, close);
    toast.appendChild(row);
    $('toastContainer').appendChild(toast);
    toast.classList.add('show');
    setTimeout(() => {
      toast.classList.remove('show');
      setTimeout(() => toast.remove(), 200);
    }, duration);
  }

  const renderMarkdown = createMarkdownRenderer(window.marked, window.hljs, location.href);

  // -------------------------------------------------------------------------------------------
  class TreeViewManager {
    constructor(app) {
      this.app = app;
      this.topics = [];
      this.folders = [];
      this.expandedSids = new Set();
      this.selectedSid = null;
      this.selectedType = null;
      this.container = $('treeView');
      this.nodes = new Map();  // node id -> node, rebuilt by every render
      this.loaded = false;  // a load has succeeded once
      this.focusedId = null;  // the row that takes the tree's one tab stop
      this.container.addEventListener('keydown', (e) => this.onKeyDown(e));
      this.container.addEventListener('focusin', (e) => {
        const item = e.target.closest && e.target.closest('.zv-node');
        if (item && e.target === item) this.setTabStop(item.dataset.id);
      });
      // The Menu key on a focused row (rows stop their own pointer menus).
      this.container.addEventListener('contextmenu', (e) => {
        if (!e.target.classList || !e.target.classList.contains('zv-node')) return;
        e.preventDefault();
        this.openMenuFor(e.target);
      });
    }

    async load() {
      const startSeq = this.app.contentSeq;
      await this.app.saveChain;  // lists fetched after the saves already sent
      try {
        const [topics, folders] = await Promise.all([
          rpc('voiceservice.list_all_topics', {}),
          rpc('voiceservice.list_all_folders', {}),
        ]);
        this.topics = Array.isArray(topics) ? topics : [];
        this.folders = Array.isArray(folders) ? folders : [];
        this.loaded = true;
        this.app.applyLocalContent(startSeq);
        this.render(this.buildTree());
      } catch (e) {
        console.error('Loading the topic tree failed:', e);
        // A tree shown before stays; with none yet, an empty sidebar would say nothing.
        if (!this.loaded) this.renderUnreachable(e);
      }
    }

    renderUnreachable(error) {
      this.nodes.clear();
      const box = el('div', 'zv-tree-empty zv-tree-unreachable');
      box.setAttribute('role', 'alert');
      box.append(icon('plug'), el('div', '', 'Voice service unreachable'), el('div', 'zv-muted', 'Topics appear once it answers: press Refresh to try again.'));
      if (error && error.message) box.appendChild(el('div', 'zv-muted zv-tree-detail', error.message));
      this.container.replaceChildren(box);
    }

    buildTree() {
      return buildTree(this.topics, this.folders);
    }

    getTopicBySid(sid) {
      return this.topics.find((t) => t.sid === sid);
    }

    getFolderBySid(sid) {
      return this.folders.find((f) => f.sid === sid);
    }

    folderByPath(path) {
      return path ? this.folders.find((f) => pathOf(f) === path) : undefined;
    }

    render(nodes = this.buildTree()) {
      const hadFocus = this.container.contains(document.activeElement) && document.activeElement.classList.contains('zv-node');
      this.nodes.clear();
      this.container.replaceChildren();
      if (!nodes.length) {
        const empty = el('div', 'zv-tree-empty');
        empty.append(icon('folder2-open'), el('div', '', 'No topics yet.'), el('div', 'zv-muted', 'Click + to create one.'));
        this.container.appendChild(empty);
        return;
      }
      for (const n of nodes) this.container.appendChild(this.renderNode(n, 0));
      const stop = this.setTabStop(this.focusedId);
      if (hadFocus && stop) stop.focus();
    }

    items() {
      return [...this.container.querySelectorAll('.zv-node')];
    }

    itemById(id) {
      return id ? this.items().find((n) => n.dataset.id === id) : undefined;
    }

    // Roving tab stop: the focused row, else the selected one, else the first.
    setTabStop(id) {
      const items = this.items();
      const stop = items.find((n) => n.dataset.id === id) || items.find((n) => n.dataset.id === this.selectedSid) || items[0];
      for (const n of items) n.tabIndex = n === stop ? 0 : -1;
      if (stop) this.focusedId = stop.dataset.id;
      return stop;
    }

    focusItem(id) {
      const item = this.setTabStop(id);
      if (item && item.dataset.id === id) item.focus();
      return item;
    }

    onKeyDown(e) {
      const item = e.target.closest && e.target.closest('.zv-node');
      if (!item || e.target !== item) return;  // inline inputs keep their own keys
      const items = this.items();
      const i = items.indexOf(item);
      const id = item.dataset.id;
      const node = this.nodes.get(id);
      const expandable = item.hasAttribute('aria-expanded');
      const expanded = item.getAttribute('aria-expanded') === 'true';
      const go = (target) => target && this.focusItem(target.dataset.id);
      if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
        e.preventDefault();
        this.openMenuFor(item);
        return;
      }
      if (e.altKey || e.ctrlKey || e.metaKey) return;
      switch (e.key) {
        case 'ArrowDown':
          go(items[i + 1]);
          break;
        case 'ArrowUp':
          go(items[i - 1]);
          break;
        case 'Home':
          go(items[0]);
          break;
        case 'End':
          go(items[items.length - 1]);
          break;
        case 'ArrowRight':
          if (expandable && !expanded) this.toggleExpand(id);
          else if (expanded) go(item.querySelector(':scope > .zv-children > .zv-node'));
          break;
        case 'ArrowLeft':
          if (expanded) this.toggleExpand(id);
          else go(item.parentElement && item.parentElement.closest('.zv-node'));
          break;
        case 'Enter':
        case ' ':
          this.activate(node, id);
          break;
        default:
          return;
      }
      e.preventDefault();
    }

    openMenuFor(item) {
      const row = item.querySelector(':scope > .zv-row');
      const r = (row || item).getBoundingClientRect();
      this.app.contextMenu.show(Math.round(r.left + 24), Math.round(r.bottom), item.dataset.id, item.dataset.type, item);
    }

    // Enter on a row: what a click does, except that a topic is opened without folding it.
    async activate(node, id) {
      if (!node) return;
      if (node.type === 'folder') {
        this.toggleExpand(id);
        return;
      }
      this.app.closeDrawer();
      if (node.type === 'topic') await this.selectTopic(id);
      else if (node.type === 'content') await this.selectContent(node.topicSid);
      else if (node.type === 'audio') this.app.player.play(node.url, node.filename);
      else if (node.type === 'transform') await this.loadTransform(node.url, node.topicSid, node.style);
    }

    renderNode(node, depth) {
      const id = node.id || node.sid;
      this.nodes.set(id, node);
      const wrap = el('div', 'zv-node');
      wrap.dataset.id = id;
      wrap.dataset.type = node.type;
      wrap.setAttribute('role', 'treeitem');
      wrap.setAttribute('aria-level', String(depth + 1));
      // Named from its content, the row's label (browsers leave the nested group out). An
      // aria-label would have to contain all the text shown inside, children included, for
      // speech input to match it.
      wrap.setAttribute('aria-selected', id === this.selectedSid ? 'true' : 'false');
      wrap.tabIndex = -1;
      const row = el('div', 'zv-row');
      row.style.paddingLeft = `${8 + depth * 16}px`;
      if (id === this.selectedSid) row.classList.add('selected');

      let children = [];
      if (node.type === 'folder') children = node.children || [];
      if (node.type === 'topic') children = topicChildren(node.topic, BASE);
      const expanded = this.expandedSids.has(id);
      if (children.length) wrap.setAttribute('aria-expanded', expanded ? 'true' : 'false');
      const arrow = el('span', 'zv-arrow');
      arrow.setAttribute('aria-hidden', 'true');
      if (children.length) arrow.appendChild(icon(expanded ? 'chevron-down' : 'chevron-right'));
      row.appendChild(arrow);

      let iconName = 'file-earmark-text';
      if (node.type === 'folder') iconName = expanded ? 'folder2-open' : 'folder-fill';
      else if (node.type === 'topic') iconName = 'chat-square-text';
      else if (node.type === 'audio') iconName = node.format === 'ogg' ? 'file-earmark-music' : 'soundwave';
      else if (node.type === 'transform') iconName = 'magic';
      const ic = icon(iconName);
      ic.classList.add('zv-icon', `zv-icon-${node.type}`);
      ic.setAttribute('aria-hidden', 'true');
      row.append(ic, el('span', 'zv-label', node.name));
      row.title = node.name;
      row.addEventListener('click', (e) => this.onClick(e, node, id));
      row.addEventListener('contextmenu', (e) => {
        e.preventDefault();
        e.stopPropagation();
        this.app.contextMenu.show(e.clientX, e.clientY, id, node.type, wrap);
      });
      wrap.appendChild(row);

      if (children.length && expanded) {
        const box = el('div', 'zv-children');
        box.setAttribute('role', 'group');
        for (const c of children) box.appendChild(this.renderNode(c, depth + 1));
        wrap.appendChild(box);
      }
      return wrap;
    }

    async onClick(e, node, id) {
      if (e.target.closest('input')) return;
      this.focusedId = id;
      if (node.type !== 'folder') this.app.closeDrawer();
      switch (node.type) {
        case 'folder':
          this.toggleExpand(id);
          break;
        case 'topic':
          this.toggleExpand(id);
          await this.selectTopic(id);
          break;
        case 'content':
          await this.selectContent(node.topicSid);
          break;
        case 'audio':
          this.app.player.play(node.url, node.filename);
          break;
        case 'transform':
          await this.loadTransform(node.url, node.topicSid, node.style);
          break;
      }
    }

    toggleExpand(sid) {
      if (this.expandedSids.has(sid)) this.expandedSids.delete(sid);
      else this.expandedSids.add(sid);
      this.render();
    }

    // The row is highlighted at once; a newer selection made before this one is loaded wins.
    async selectTopic(sid) {
      this.select(sid, 'topic');
      if (await this.app.loadTopic(sid)) this.render();
    }

    async selectContent(topicSid) {
      this.select(`${topicSid}:content`, 'content');
      if (await this.app.loadTopic(topicSid)) this.render();
    }

    select(id, type) {
      this.selectedSid = id;
      this.selectedType = type;
      for (const n of this.items()) {
        const on = n.dataset.id === id;
        n.setAttribute('aria-selected', on ? 'true' : 'false');
        n.querySelector(':scope > .zv-row').classList.toggle('selected', on);
      }
    }

    async loadTransform(url, topicSid, style) {
      const seq = this.app.beginSwitch();
      try {
        const res = await fetch(url, { cache: 'no-store' });
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
        const text = await res.text();
        if (!(await this.app.setTransformContent(text, topicSid, style, seq))) return;
        this.selectedSid = `${topicSid}:transform:${style}`;
        this.selectedType = 'transform';
        this.render();
      } catch (e) {
        this.app.endSwitch(seq);
        console.error('Loading the transform failed:', e);
      }
    }

    // An input row that submits exactly once, by Enter or by leaving it.
    inlineInput(input, row, submit) {
      let done = false;
      const finish = (fn) => {
        if (done) return;
        done = true;
        fn();
      };
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          finish(() => submit(input.value));
        } else if (e.key === 'Escape') {
          e.preventDefault();
          finish(() => this.load());
        }
      });
      input.addEventListener('blur', () => {
        setTimeout(() => {
          if (row.isConnected) finish(() => submit(input.value));
        }, 100);
      });
      input.addEventListener('click', (e) => e.stopPropagation());
    }

    showNewItemInput(parentPath, type) {
      const folder = this.folderByPath(parentPath);
      if (folder) this.expandedSids.add(folder.sid);
      this.render();
      let host = this.container;
      let depth = 0;
      if (folder) {
        const wrap = this.container.querySelector(`.zv-node[data-id="${CSS.escape(folder.sid)}"]`);
        if (wrap) {
          host = wrap.querySelector(':scope > .zv-children');
          if (!host) {
            host = el('div', 'zv-children');
            wrap.appendChild(host);
          }
          depth = (parentPath.match(/\//g) || []).length + 1;
        }
      }
      if (host === this.container && this.container.querySelector('.zv-tree-empty')) this.container.replaceChildren();
      const row = el('div', 'zv-row zv-input-row');
      row.style.paddingLeft = `${8 + depth * 16}px`;
      const input = el('input', 'form-control form-control-sm zv-inline-input');
      input.type = 'text';
      input.placeholder = type === 'folder' ? 'Folder name...' : 'Topic name...';
      row.append(el('span', 'zv-arrow'), icon(type === 'folder' ? 'folder-fill' : 'chat-square-text'), input);
      host.prepend(row);
      input.focus();
      this.inlineInput(input, row, (value) => {
        const name = value.trim();
        if (!name) return this.load();
        return type === 'folder' ? this.app.createNewFolder(parentPath, name) : this.app.createNewTopic(parentPath, name);
      });
    }

    showRenameInput(sid, type) {
      const wrap = this.container.querySelector(`.zv-node[data-id="${CSS.escape(sid)}"]`);
      const label = wrap && wrap.querySelector(':scope > .zv-row > .zv-label');
      if (!label) return;
      const item = type === 'folder' ? this.getFolderBySid(sid) : this.getTopicBySid(sid);
      const current = item ? String(item.name) : label.textContent;
      const input = el('input', 'form-control form-control-sm zv-inline-input');
      input.type = 'text';
      input.value = current;
      label.replaceWith(input);
      input.focus();
      input.select();
      this.inlineInput(input, wrap, (value) => {
        const name = value.trim();
        if (name && name !== current) return this.app.rename(sid, type, name);
        return this.load();
      });
    }
  }

  // -------------------------------------------------------------------------------------------
  class ContextMenu {
    constructor(app) {
      this.app = app;
      this.menu = $('contextMenu');
      this.sid = null;
      this.type = null;
      this.menu.setAttribute('role', 'menu');
      document.addEventListener('click', () => this.hide());
      window.addEventListener('blur', () => this.hide());
      this.menu.addEventListener('keydown', (e) => this.onKeyDown(e));
      // Focus leaving the menu (Tab, a click elsewhere) closes it.
      this.menu.addEventListener('focusout', (e) => {
        if (!this.menu.hidden && e.relatedTarget && !this.menu.contains(e.relatedTarget)) this.hide(false);
      });
    }

    menuItems() {
      return [...this.menu.querySelectorAll('[role="menuitem"]')];
    }

    onKeyDown(e) {
      const items = this.menuItems();
      const i = items.indexOf(document.activeElement);
      const go = (n) => items.length && items[(n + items.length) % items.length].focus();
      switch (e.key) {
        case 'ArrowDown':
          go(i + 1);
          break;
        case 'ArrowUp':
          go(i < 0 ? -1 : i - 1);
          break;
        case 'Home':
          go(0);
          break;
        case 'End':
          go(-1);
          break;
        case 'Escape':
        case 'Tab':
          this.hide();
          break;
        default:
          return;  // Enter and Space press the focused item's button
      }
      e.preventDefault();
      e.stopPropagation();
    }

    items(type) {
      const danger = true;
      switch (type) {
        case 'folder':
          return [['newTopic', 'New Topic', 'plus-lg'], ['newFolder', 'New Folder', 'folder-plus'], null, ['rename', 'Rename', 'pencil'], ['delete', 'Delete', 'trash', danger]];
        case 'topic':
          return [
            ['record', 'Record', 'record-circle'],
            'Transform to...',
            ...TRANSFORM_STYLES.filter((s) => s.group === 'transform').map((s) => [`transform:${s.style}`, s.label, s.icon]),
            'Translate to...',
            ...TRANSFORM_STYLES.filter((s) => s.group === 'translate').map((s) => [`transform:${s.style}`, s.label, s.icon]),
            null,
            ['rename', 'Rename', 'pencil'],
            ['reset', 'Reset', 'arrow-counterclockwise', danger],
            ['delete', 'Delete', 'trash', danger],
          ];
        case 'audio':
          return [['play', 'Play', 'play-fill'], ['download', 'Download', 'download'], null, ['deleteAudio', 'Delete', 'trash', danger]];
        default:
          return [['view', 'View', 'eye'], ['download', 'Download', 'download']];
      }
    }

    show(x, y, sid, type, nodeEl) {
      this.sid = sid;
      this.type = type;
      this.nodeEl = nodeEl;
      this.menu.replaceChildren();
      const node = this.app.tree.nodes.get(sid);
      this.menu.setAttribute('aria-label', node ? node.name : String(sid));
      let group = '';
      for (const item of this.items(type)) {
        if (item === null) {
          const d = el('div', 'zv-menu-divider');
          d.setAttribute('role', 'separator');
          this.menu.appendChild(d);
          group = '';
        } else if (typeof item === 'string') {
          // Flat, so each item names its heading itself ("Translate to... Dutch").
          const h = el('div', 'zv-menu-header', item);
          h.setAttribute('aria-hidden', 'true');
          this.menu.appendChild(h);
          group = item;
        } else {
          const [action, label, iconName, dangerous] = item;
          const b = el('button', `zv-menu-item${dangerous ? ' danger' : ''}`);
          b.type = 'button';
          b.tabIndex = -1;
          b.setAttribute('role', 'menuitem');
          if (group) b.setAttribute('aria-label', `${group.replace(/\.+$/, '')} ${label}`);
          b.dataset.action = action;
          const ic = icon(iconName);
          ic.setAttribute('aria-hidden', 'true');
          b.append(ic, el('span', '', label));
          b.addEventListener('click', (e) => {
            e.stopPropagation();
            this.hide();
            this.handleAction(action);
          });
          this.menu.appendChild(b);
        }
      }
      this.menu.style.maxHeight = '';
      this.menu.style.left = `${x}px`;
      this.menu.style.top = `${y}px`;
      this.menu.hidden = false;
      const r = this.menu.getBoundingClientRect();
      const p = placeMenu(x, y, r.width, r.height, window.innerWidth, window.innerHeight);
      this.menu.style.left = `${p.left}px`;
      this.menu.style.top = `${p.top}px`;
      if (p.maxHeight !== null) this.menu.style.maxHeight = `${p.maxHeight}px`;
      const first = this.menuItems()[0];
      if (first) first.focus({ preventScroll: true });
    }

    // Focus that was in the menu goes back to the row the menu belongs to.
    hide(restoreFocus = true) {
      if (this.menu.hidden) return;
      const hadFocus = this.menu.contains(document.activeElement);
      this.menu.hidden = true;
      if (restoreFocus && hadFocus) this.app.tree.focusItem(this.sid);
    }

    async handleAction(action) {
      const app = this.app;
      const tree = app.tree;
      const node = tree.nodes.get(this.sid) || {};
      const sid = this.sid;
      const type = this.type;
      if (action.startsWith('transform:')) {
        await tree.selectTopic(sid);
        if (app.currentTopicSid === sid) await app.transform(action.slice('transform:'.length));
        return;
      }
      switch (action) {
        case 'newTopic':
        case 'newFolder':
          tree.showNewItemInput(node.path || '', action === 'newTopic' ? 'topic' : 'folder');
          break;
        case 'rename':
          tree.showRenameInput(sid, type);
          break;
        case 'delete':
          await app.deleteBySid(sid, type);
          break;
        case 'reset':
          await app.resetTopic(sid);
          break;
        case 'record':
          if (app.isRecording || app.isStarting) {
            showToast('Already recording', 'warning');
            return;
          }
          await tree.selectTopic(sid);
          if (app.currentTopicSid === sid) await app.startRecording();
          break;
        case 'play':
          app.player.play(node.url, node.filename);
          break;
        case 'download':
          if (type === 'content') {
            if (app.currentTopicSid !== node.topicSid || app.isEditingTransform) await tree.selectContent(node.topicSid);
            app.downloadContent();
          } else if (node.url) {
            window.open(node.url, '_blank', 'noopener,noreferrer');
          }
          break;
        case 'view':
          if (type === 'content') await tree.selectContent(node.topicSid);
          else await tree.loadTransform(node.url, node.topicSid, node.style);
          break;
        case 'deleteAudio':
          if (!window.confirm('Delete this audio file?')) return;
          try {
            await rpc('voiceservice.delete_audio', { topic_sid: node.topicSid, filename: node.filename });
          } catch (e) {
            showToast('Failed to delete audio', 'danger');
            return;
          }
          await tree.load();
          break;
      }
    }
  }

  // -------------------------------------------------------------------------------------------
  class AudioPlayer {
    constructor(app) {
      this.app = app;
      this.bar = $('audioPlayer');
      this.audio = new Audio();
      this.audio.preload = 'metadata';
      this.audio.volume = 0.8;
      this.playBtn = $('playerPlay');
      this.seek = $('playerSeek');
      this.time = $('playerTime');
      this.playBtn.addEventListener('click', () => {
        if (this.audio.paused) this.audio.play().catch((e) => console.warn('Playback refused:', e));
        else this.audio.pause();
      });
      $('playerRewind').addEventListener('click', () => {
        this.audio.currentTime = Math.max(0, this.audio.currentTime - 10);
      });
      $('playerForward').addEventListener('click', () => {
        const d = this.audio.duration;
        this.audio.currentTime = Number.isFinite(d) ? Math.min(d, this.audio.currentTime + 10) : 0;
      });
      this.seek.addEventListener('input', () => {
        const d = this.audio.duration;
        if (Number.isFinite(d) && d > 0) this.audio.currentTime = (this.seek.value / 100) * d;
      });
      $('playerVolume').addEventListener('input', (e) => {
        this.audio.volume = e.target.value / 100;
      });
      $('playerClose').addEventListener('click', () => this.close());
      this.audio.addEventListener('play', () => this.setIcon(true));
      this.audio.addEventListener('pause', () => this.setIcon(false));
      // At the end the controls start over: play icon, slider and time at 0.
      this.audio.addEventListener('ended', () => {
        this.setIcon(false);
        this.audio.currentTime = 0;
        this.seek.value = 0;
        this.updateProgress();
      });
      this.audio.addEventListener('timeupdate', () => this.updateProgress());
      this.audio.addEventListener('loadedmetadata', () => this.updateProgress());
      this.audio.addEventListener('durationchange', () => this.updateProgress());
      this.audio.addEventListener('error', () => this.onError());
    }

    // A file that cannot be loaded: gone (deleted, or replaced by its OGG), or not playable.
    async onError() {
      const url = this.url;
      const name = this.filename;
      if (!url || !this.audio.getAttribute('src')) return;
      let gone = false;
      try {
        gone = (await fetch(url, { method: 'HEAD', cache: 'no-store' })).status === 404;
      } catch (e) {
        gone = false;
      }
      if (url !== this.url) return;  // another file was opened meanwhile
      this.close();
      if (gone) {
        showToast(`Recording no longer exists: ${name}`, 'warning');
        this.app.tree.load();
      } else {
        showToast(`Cannot play ${name}`, 'danger');
      }
    }

    setIcon(playing) {
      this.playBtn.replaceChildren(icon(playing ? 'pause-fill' : 'play-fill'));
    }

    play(url, filename) {
      this.url = url;
      this.filename = filename || String(url).split('/').pop();
      $('playerName').textContent = filename || String(url).split('/').pop();
      $('playerName').title = $('playerName').textContent;
      this.audio.src = url;
      this.seek.value = 0;
      this.time.textContent = '0:00 / 0:00';
      this.bar.hidden = false;
      document.body.classList.add('player-open');
      this.audio.play().catch((e) => console.warn('Playback refused:', e));
    }

    close() {
      this.url = null;
      this.audio.pause();
      this.audio.removeAttribute('src');
      this.audio.load();
      this.bar.hidden = true;
      document.body.classList.remove('player-open');
    }

    updateProgress() {
      const d = this.audio.duration;
      if (!Number.isFinite(d) || d <= 0) return;
      const t = this.audio.currentTime;
      this.seek.value = (t / d) * 100;
      this.seek.setAttribute('aria-valuetext', `${this.formatTime(t)} of ${this.formatTime(d)}`);
      this.time.textContent = `${this.formatTime(t)} / ${this.formatTime(d)}`;
    }

    formatTime(secs) {
      return formatTime(secs);
    }
  }

  // -------------------------------------------------------------------------------------------
  class ZuvoVoiceApp {
    constructor() {
      this.currentTopicSid = null;
      this.currentTopicName = '';
      this.isEditingTransform = false;
      this.currentTransformStyle = null;
      this.recordingTopicSid = null;
      this.isRecording = false;
      this.isPaused = false;
      this.isStarting = false;
      this.ws = null;
      this.audioContext = null;
      this.mediaStream = null;
      this.processor = null;
      this.saveTimeout = null;
      this.dirty = false;  // the editor holds text not yet saved
      this.saveChain = Promise.resolve();
      this.messageChain = Promise.resolve();
      // Text this page wrote into a topic, newer than what a tree load may bring back.
      this.localContent = new Map();  // sid -> { text, seq, unsaved }
      this.contentSeq = 0;
      this.switchSeq = 0;  // topic switches: only the newest one is finished
      this.switching = false;
      this.conversionTimer = null;

      this.editor = $('editor');
      this.preview = $('preview');
      this.nameInput = $('topicName');
      this.suffix = $('topicSuffix');

      this.tree = new TreeViewManager(this);
      this.contextMenu = new ContextMenu(this);
      this.player = new AudioPlayer(this);
      this.setUpTheme();
      this.wire();
      this.tree.load();
      this.updatePreview();
      this.updateWordCount();
    }

    // ---- theme and the embedding host
    preferredTheme() {
      const stored = localStorage.getItem(THEME_KEY);
      if (stored === 'dark' || stored === 'light') return stored;
      return window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
    }

    applyTheme(theme) {
      document.documentElement.setAttribute('data-bs-theme', theme);
      $('themeToggle').textContent = theme === 'dark' ? '🌙' : '☀️';
      $('hljsTheme').href = theme === 'dark' ? './vendor/github-dark.min.css' : './vendor/github.min.css';
    }

    setUpTheme() {
      this.applyTheme(this.preferredTheme());
      $('themeToggle').addEventListener('click', () => {
        const next = document.documentElement.getAttribute('data-bs-theme') === 'dark' ? 'light' : 'dark';
        this.applyTheme(next);
        localStorage.setItem(THEME_KEY, next);
      });
      if (window.matchMedia) {
        window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', (e) => {
          if (!localStorage.getItem(THEME_KEY)) this.applyTheme(e.matches ? 'dark' : 'light');
        });
      }
      const framed = window.parent !== window;
      window.addEventListener('message', (e) => {
        if (!framed || e.source !== window.parent) return;
        const data = e.data;
        if (!data || typeof data !== 'object' || data.type !== 'zuvo:theme') return;
        if (data.vars && typeof data.vars === 'object') {
          for (const [name, value] of Object.entries(data.vars))
            if (isCustomPropertyName(name) && isSafeCssValue(value)) document.documentElement.style.setProperty(name, String(value));
        }
        if (typeof data.mode === 'string' && data.mode) {
          if (data.mode === 'dark' || data.mode === 'light') this.applyTheme(data.mode);
          else document.documentElement.setAttribute('data-bs-theme', data.mode);
        }
      });
      if (framed) window.parent.postMessage({ type: 'zuvo:theme-ready' }, '*');
    }

    // ---- wiring
    wire() {
      const menu = $('transformMenu');
      for (const s of TRANSFORM_STYLES) {
        if (s.style === 'dutch') menu.appendChild(Object.assign(el('li'), { innerHTML: '<hr class="dropdown-divider">' }));
        const li = el('li');
        const b = el('button', 'dropdown-item');
        b.type = 'button';
        b.dataset.style = s.style;
        b.append(icon(s.icon), el('span', '', s.label));
        b.addEventListener('click', () => this.transform(s.style));
        li.appendChild(b);
        menu.appendChild(li);
        if (s.style === 'spellcheck') menu.appendChild(Object.assign(el('li'), { innerHTML: '<hr class="dropdown-divider">' }));
      }
      $('copyBtn').addEventListener('click', () => this.copyToClipboard());
      $('deleteParaBtn').addEventListener('click', () => this.deleteParagraphAtCursor());
      $('resetBtn').addEventListener('click', () => this.resetTopic());
      $('recordBtn').addEventListener('click', () => this.toggleRecording());
      $('pauseBtn').addEventListener('click', () => this.togglePause());
      $('newTopicBtn').addEventListener('click', (e) => {
        e.stopPropagation();
        this.tree.showNewItemInput('', 'topic');
      });
      $('newFolderBtn').addEventListener('click', (e) => {
        e.stopPropagation();
        this.tree.showNewItemInput('', 'folder');
      });
      $('refreshBtn').addEventListener('click', () => this.tree.load());
      $('treeToggle').addEventListener('click', () => this.toggleDrawer());
      $('drawerClose').addEventListener('click', () => this.closeDrawer(true));
      $('drawerBackdrop').addEventListener('click', () => this.closeDrawer(true));
      $('sidebar').addEventListener('keydown', (e) => {
        if (e.key === 'Escape' && this.drawerOpen() && !e.target.closest('input')) this.closeDrawer(true);
      });
      window.matchMedia('(max-width: 576px)').addEventListener('change', () => this.closeDrawer());
      this.editor.addEventListener('input', () => {
        this.updatePreview();
        this.updateWordCount();
        if (this.currentTopicSid && !this.isEditingTransform) this.scheduleSave();
      });
      this.nameInput.addEventListener('change', () => this.handleTopicNameChange());
      this.nameInput.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          this.editor.focus();  // leaving the field fires its one change event
        }
      });
      window.addEventListener('pagehide', () => this.saveOnExit());
    }

    // ---- the topic drawer of narrow windows
    drawerOpen() {
      return $('sidebar').classList.contains('open');
    }

    toggleDrawer() {
      if (this.drawerOpen()) {
        this.closeDrawer(true);
        return;
      }
      $('sidebar').classList.add('open');
      $('drawerBackdrop').hidden = false;
      this.setBehindDrawer(true);
      $('treeToggle').setAttribute('aria-expanded', 'true');
      const stop = this.tree.setTabStop(this.tree.focusedId);
      (stop || $('newTopicBtn')).focus();
    }

    // While the drawer covers the page, what lies behind it takes neither focus nor clicks.
    setBehindDrawer(inert) {
      for (const e of document.querySelectorAll('.zv-header, .zv-editor-area, #audioPlayer, .zv-statusbar')) e.inert = inert;
    }

    closeDrawer(returnFocus = false) {
      if (!this.drawerOpen()) return;
      $('sidebar').classList.remove('open');
      $('drawerBackdrop').hidden = true;
      this.setBehindDrawer(false);
      $('treeToggle').setAttribute('aria-expanded', 'false');
      if (returnFocus) $('treeToggle').focus();
    }

    // ---- topics
    setHeader(name, suffix) {
      this.nameInput.value = name;
      this.suffix.textContent = suffix;
    }

    showEditor(text, readOnly) {
      this.editor.value = text;
      this.editor.readOnly = readOnly || this.switching;
      this.editor.style.opacity = readOnly ? '0.85' : '1';
      this.editor.classList.toggle('read-only', readOnly);
      $('readOnlyBadge').hidden = !readOnly;
      this.updatePreview();
      this.updateWordCount();
    }

    cancelPendingSave() {
      clearTimeout(this.saveTimeout);
      this.saveTimeout = null;
    }

    // Sends what the editor holds for the current topic now, if anything is unsaved.
    flushSaveNow() {
      this.cancelPendingSave();
      if (this.currentTopicSid && !this.isEditingTransform && this.dirty) this.saveContent();
    }

    async flushSave() {
      this.flushSaveNow();
      await this.saveChain;
    }

    // Until every save sent so far has been answered, saves chained meanwhile included.
    async settleSaves() {
      this.flushSaveNow();
      for (let chain = this.saveChain; ; chain = this.saveChain) {
        await chain;
        if (chain === this.saveChain) return;
      }
    }

    // A topic switch takes a number; a newer switch makes an older one give up. While one is
    // waiting for saves, the editor takes no input: its text would belong to neither topic.
    beginSwitch() {
      this.switching = true;
      this.editor.readOnly = true;
      this.editor.setAttribute('aria-busy', 'true');
      return ++this.switchSeq;
    }

    endSwitch(seq) {
      if (seq !== this.switchSeq) return false;
      this.switching = false;
      this.editor.readOnly = this.isEditingTransform;
      this.editor.removeAttribute('aria-busy');
      return true;
    }

    async loadTopic(sid, seq = this.beginSwitch()) {
      await this.settleSaves();
      if (seq !== this.switchSeq) return false;
      // Anything appended while waiting leaves before the editor changes hands.
      this.flushSaveNow();
      this.switching = false;
      this.editor.removeAttribute('aria-busy');
      const topic = this.tree.getTopicBySid(sid);
      this.currentTopicSid = sid;
      this.isEditingTransform = false;
      this.currentTransformStyle = null;
      this.currentTopicName = topic ? String(topic.name) : '';
      this.setHeader(this.currentTopicName, topic ? ' / content' : 'content');
      const local = this.localContent.get(sid);
      this.dirty = !!(local && local.unsaved && local.failed);
      this.showEditor(local && local.unsaved ? local.text : (topic && topic.content) || '', false);
      return true;
    }

    async createNewTopic(parentPath, name) {
      try {
        const topic = await rpc('voiceservice.create_topic', { name, parent_path: parentPath || '' });
        showToast(`Created topic: ${name}`, 'success');
        const folder = this.tree.folderByPath(parentPath);
        if (folder) this.tree.expandedSids.add(folder.sid);
        await this.tree.load();
        if (topic && topic.sid) await this.tree.selectTopic(topic.sid);
      } catch (e) {
        showToast(`Failed: ${e.message}`, 'danger');
        await this.tree.load();
      }
    }

    async createNewFolder(parentPath, name) {
      try {
        await rpc('voiceservice.create_folder', { name, parent_path: parentPath || '' });
        showToast(`Created folder: ${name}`, 'success');
        const folder = this.tree.folderByPath(parentPath);
        if (folder) this.tree.expandedSids.add(folder.sid);
      } catch (e) {
        showToast(`Failed: ${e.message}`, 'danger');
      }
      await this.tree.load();
    }

    async rename(sid, type, newName) {
      try {
        if (type === 'folder') {
          await rpc('voiceservice.rename_folder', { folder_sid: sid, new_name: newName });
        } else {
          await rpc('voiceservice.rename_topic', { topic_sid: sid, new_name: newName });
          const topic = this.tree.getTopicBySid(sid);
          if (topic) topic.name = newName;
          if (sid === this.currentTopicSid) {
            this.currentTopicName = newName;
            this.setHeader(newName, ` / ${this.isEditingTransform ? this.currentTransformStyle : 'content'}`);
          }
        }
        showToast(`Renamed to: ${newName}`, 'success');
      } catch (e) {
        showToast(`Failed: ${e.message}`, 'danger');
      }
      await this.tree.load();
    }

    clearCurrent() {
      this.endSwitch(++this.switchSeq);  // a switch still waiting is dropped
      this.cancelPendingSave();
      this.dirty = false;
      this.currentTopicSid = null;
      this.currentTopicName = '';
      this.isEditingTransform = false;
      this.currentTransformStyle = null;
      this.setHeader('', '');
      this.showEditor('', false);
    }

    async deleteBySid(sid, type) {
      const item = type === 'folder' ? this.tree.getFolderBySid(sid) : this.tree.getTopicBySid(sid);
      const name = item ? String(item.name) : sid;
      if (!window.confirm(`Delete "${name}"?`)) return;
      try {
        if (type === 'folder') await rpc('voiceservice.delete_folder', { folder_sid: sid });
        else await rpc('voiceservice.delete_topic', { topic_sid: sid });
        showToast(`Deleted: ${name}`, 'success');
        this.localContent.delete(sid);
        if (type !== 'folder' && sid === this.currentTopicSid) this.clearCurrent();
      } catch (e) {
        showToast(`Failed: ${e.message}`, 'danger');
      }
      await this.tree.load();
    }

    async resetTopic(sid = this.currentTopicSid) {
      if (!sid) {
        showToast('Select a topic first', 'warning');
        return;
      }
      const topic = this.tree.getTopicBySid(sid);
      const name = topic ? String(topic.name) : sid;
      if (!window.confirm(`Reset "${name}"? This will remove all audio, transforms, and clear content.`)) return;
      try {
        await rpc('voiceservice.reset_topic', { topic_sid: sid });
        showToast(`Reset: ${name}`, 'success');
        this.localContent.delete(sid);
        if (topic) topic.content = '';
        if (sid === this.currentTopicSid) {
          this.cancelPendingSave();
          this.dirty = false;
          if (!this.isEditingTransform) this.showEditor('', false);
        }
      } catch (e) {
        showToast(`Failed: ${e.message}`, 'danger');
      }
      await this.tree.load();
    }

    async handleTopicNameChange() {
      const name = this.nameInput.value.trim();
      if (!name) return;
      if (this.currentTopicSid) {
        const topic = this.tree.getTopicBySid(this.currentTopicSid);
        if (!topic || String(topic.name) !== name) await this.rename(this.currentTopicSid, 'topic', name);
      } else {
        await this.createNewTopic('', name);
      }
    }

    // ---- content
    scheduleSave() {
      this.dirty = true;
      this.cancelPendingSave();
      this.saveTimeout = setTimeout(() => {
        this.saveTimeout = null;
        this.saveContent();
      }, 1000);
    }

    // `unsaved`: not yet confirmed by the voice service; `failed`: its last save failed.
    noteContent(sid, text, unsaved, failed = false) {
      const entry = { text, seq: ++this.contentSeq, unsaved, failed };
      this.localContent.set(sid, entry);
      const topic = this.tree.getTopicBySid(sid);
      if (topic) topic.content = text;
      return entry;
    }

    // After a tree load: what this page wrote since the load began, or never got saved, wins.
    applyLocalContent(sinceSeq) {
      for (const [sid, c] of this.localContent) {
        if (c.seq <= sinceSeq && !c.unsaved) continue;
        const topic = this.tree.getTopicBySid(sid);
        if (topic) topic.content = c.text;
      }
    }

    saveContent() {
      if (!this.currentTopicSid || this.isEditingTransform) return this.saveChain;
      const sid = this.currentTopicSid;
      const content = this.editor.value;
      this.dirty = false;
      // The text counts as the topic's from the moment it is sent: a switch back shows it.
      const entry = this.noteContent(sid, content, true);
      // One save at a time, in order: a slow early save never lands over a later one.
      this.saveChain = this.saveChain.then(async () => {
        try {
          await rpc('voiceservice.save_content', { topic_sid: sid, content });
          if (this.localContent.get(sid) === entry) entry.unsaved = false;
        } catch (e) {
          console.error('Saving failed:', e);
          showToast(`Save failed: ${e.message}`, 'warning');
          if (this.localContent.get(sid) === entry) entry.failed = true;
          if (sid === this.currentTopicSid && !this.isEditingTransform && this.editor.value === content) this.dirty = true;
        }
      });
      return this.saveChain;
    }

    // The tab goes away: what is unsaved leaves with a request that outlives the page.
    saveOnExit() {
      const pending = new Map();
      for (const [sid, c] of this.localContent) if (c.unsaved) pending.set(sid, c.text);
      if (this.currentTopicSid && !this.isEditingTransform && (this.dirty || this.saveTimeout)) pending.set(this.currentTopicSid, this.editor.value);
      this.cancelPendingSave();
      for (const [sid, content] of pending) {
        fetch(`${BASE}/rpc`, {
          method: 'POST',
          keepalive: true,
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ jsonrpc: '2.0', id: ++rpcCounter, method: 'voiceservice.save_content', params: { topic_sid: sid, content } }),
        }).catch(() => {});
      }
    }

    async setTransformContent(text, topicSid, style, seq = this.beginSwitch()) {
      await this.settleSaves();
      if (seq !== this.switchSeq) return false;
      this.flushSaveNow();
      this.switching = false;
      this.editor.removeAttribute('aria-busy');
      const topic = this.tree.getTopicBySid(topicSid);
      this.currentTopicSid = topicSid;
      this.isEditingTransform = true;
      this.currentTransformStyle = style;
      this.currentTopicName = topic ? String(topic.name) : '';
      this.dirty = false;
      this.setHeader(topic ? String(topic.name) : topicSid, ` / ${style}`);
      this.showEditor(text, true);
      return true;
    }

    // A transcript goes to the end while the caret, the selection and, for someone typing,
    // the scroll position stay where they were.
    appendContent(text) {
      const ed = this.editor;
      const before = ed.value;
      const { selectionStart, selectionEnd, selectionDirection, scrollTop } = ed;
      const typing = document.activeElement === ed;
      ed.value = appendTranscript(before, text);
      const keep = keptSelection(before, ed.value, selectionStart, selectionEnd);
      ed.setSelectionRange(keep.start, keep.end, selectionDirection);
      ed.scrollTop = typing ? scrollTop : ed.scrollHeight;
      this.updatePreview();
      this.updateWordCount();
      if (this.currentTopicSid && !this.isEditingTransform) {
        this.noteContent(this.currentTopicSid, this.editor.value, true);
        this.scheduleSave();
      }
    }

    downloadContent() {
      const blob = new Blob([this.editor.value], { type: 'text/markdown' });
      const a = el('a');
      a.href = URL.createObjectURL(blob);
      a.download = 'content.md';
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 1000);
    }

    updatePreview() {
      const text = this.editor.value;
      if (!text.trim()) {
        const empty = el('div', 'zv-preview-empty');
        const line = el('div', '', 'Select a topic and click ');
        line.append(el('strong', '', 'Record'), document.createTextNode('.'));
        empty.append(icon('mic'), line, el('div', 'zv-muted', 'Your words will appear here.'));
        this.preview.replaceChildren(empty);
        return;
      }
      this.preview.innerHTML = renderMarkdown(text);
    }

    updateWordCount() {
      $('wordCount').textContent = formatWordCount(countWords(this.editor.value));
    }

    async transform(style) {
      if (!this.currentTopicSid) {
        showToast('Select a topic first', 'warning');
        return;
      }
      if (!this.editor.value.trim()) {
        showToast('No content to transform', 'warning');
        return;
      }
      const sid = this.currentTopicSid;
      await this.flushSave();
      showToast(`Transforming to ${style}...`, 'info', 10000);
      try {
        await rpc('voiceservice.transform_content', { topic_sid: sid, style });
        showToast(`Transform complete: ${style}`, 'success');
        this.tree.expandedSids.add(sid);
        await this.tree.load();
      } catch (e) {
        showToast(`Transform failed: ${e.message}`, 'danger');
      }
    }

    deleteParagraphAtCursor() {
      if (!this.editor.value.trim()) {
        showToast('No content to delete', 'warning');
        return;
      }
      if (this.editor.readOnly) return;
      const r = deleteParagraph(this.editor.value, this.editor.selectionStart);
      this.editor.value = r.text;
      this.editor.setSelectionRange(r.cursor, r.cursor);
      this.editor.focus();
      this.updatePreview();
      this.updateWordCount();
      if (this.currentTopicSid && !this.isEditingTransform) this.scheduleSave();
      showToast('Paragraph deleted', 'info');
    }

    async copyToClipboard() {
      const text = this.editor.value;
      if (!text.trim()) {
        showToast('Nothing to copy', 'warning');
        return;
      }
      try {
        await navigator.clipboard.writeText(text);
        showToast('Copied!', 'success');
      } catch (e) {
        showToast('Copy failed', 'danger');
      }
    }

    // ---- recording
    wsUrl() {
      return `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}${BASE}/ws`;
    }

    toggleRecording() {
      if (this.isRecording) return this.stopRecording();
      if (!this.currentTopicSid) {
        showToast('Select or create a topic first', 'warning');
        return undefined;
      }
      return this.startRecording();
    }

    async startRecording() {
      if (this.isRecording || this.isStarting) {
        showToast('Already recording', 'warning');
        return;
      }
      if (!this.currentTopicSid) {
        showToast('Select or create a topic first', 'warning');
        return;
      }
      this.isStarting = true;
      this.player.close();
      const sid = this.currentTopicSid;
      this.recordingTopicSid = sid;
      const topic = this.tree.getTopicBySid(sid);
      this.wavsBefore = new Set(unconvertedAudio(topic).map((a) => a.filename));
      try {
        // The microphone before the session: a refused one must leave no recording behind.
        let stream;
        try {
          stream = await navigator.mediaDevices.getUserMedia({
            audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true },
          });
        } catch (e) {
          console.error('Opening the microphone failed:', e);
          showToast(`Failed: ${e.message}`, 'danger');
          this.recordingTopicSid = null;
          return;
        }
        this.mediaStream = stream;

        let audioDir = null;
        try {
          const dir = await rpc('voiceservice.get_audio_path', { topic_sid: sid });
          if (typeof dir === 'string') audioDir = dir;
        } catch (e) {
          console.warn('No recording directory from the voice service:', e);
        }
        if (this.mediaStream !== stream) return;  // stopped meanwhile

        const ws = new WebSocket(this.wsUrl());
        ws.binaryType = 'arraybuffer';
        this.ws = ws;
        ws.onopen = () => {
          ws.send(startMessage(sid, audioDir));
          if (!this.isRecording) this.updateStatus('connected', 'Connected');
        };
        ws.onmessage = (e) => this.handleMessage(e, sid, ws);
        ws.onerror = () => {
          showToast('Connection error', 'danger');
          if (this.ws === ws) this.stopRecording();
        };
        ws.onclose = () => {
          if (ws.finish) ws.finish();
          if (this.ws === ws) {
            // The session ended on its own: the recording cannot go on.
            this.stopRecording();
            this.updateStatus('disconnected', 'Disconnected');
            if (window.zuvoStatus) window.zuvoStatus.recheck();
          } else if (!this.ws && !this.isStarting) {
            this.updateStatus('disconnected', 'Ready');
          }
        };

        const ctx = new AudioContext();
        this.audioContext = ctx;
        this.source = ctx.createMediaStreamSource(stream);
        this.processor = ctx.createScriptProcessor(4096, 2, 1);
        this.processor.onaudioprocess = (e) => {
          if (ws.readyState !== WebSocket.OPEN || !this.isRecording || this.isPaused || this.ws !== ws) return;
          const input = e.inputBuffer;
          const channels = [];
          for (let c = 0; c < Math.min(2, input.numberOfChannels); c++) channels.push(input.getChannelData(c));
          ws.send(pcmFrame(channels, ctx.sampleRate).buffer);
        };
        this.source.connect(this.processor);
        this.processor.connect(ctx.destination);

        this.isRecording = true;
        this.isPaused = false;
        const btn = $('recordBtn');
        btn.classList.add('recording');
        $('recordLabel').textContent = 'Stop';
        $('pauseBtn').disabled = false;
        $('pauseBtn').replaceChildren(icon('pause-fill'));
        this.updateStatus('recording', 'Recording...');
      } catch (e) {
        console.error('Starting the recording failed:', e);
        showToast(`Failed: ${e.message}`, 'danger');
        this.stopRecording();
      } finally {
        this.isStarting = false;
      }
    }

    togglePause() {
      if (!this.isRecording) return;
      this.isPaused = !this.isPaused;
      $('pauseBtn').replaceChildren(icon(this.isPaused ? 'play-fill' : 'pause-fill'));
      if (this.isPaused) this.updateStatus('paused', 'Paused');
      else this.updateStatus('recording', 'Recording...');
    }

    stopRecording() {
      if (this.processor) this.processor.disconnect();
      if (this.source) this.source.disconnect();
      if (this.mediaStream) this.mediaStream.getTracks().forEach((t) => t.stop());
      this.processor = null;
      this.source = null;
      this.mediaStream = null;
      const ws = this.ws;
      this.ws = null;
      if (ws && ws.readyState === WebSocket.OPEN) {
        ws.send(JSON.stringify({ type: 'stop' }));
        // The socket stays open until the session's last transcript and "Recording stopped."
        let timer = null;
        const topicSid = this.recordingTopicSid;
        const known = this.wavsBefore || new Set();
        ws.finish = () => {
          ws.finish = null;
          clearTimeout(timer);
          if (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING) ws.close();
          this.tree.load().then(() => this.watchConversion(topicSid, known));
        };
        timer = setTimeout(() => ws.finish && ws.finish(), 60000);
      } else if (ws) {
        ws.close();
      }
      if (this.audioContext) this.audioContext.close().catch(() => {});
      this.audioContext = null;
      this.isRecording = false;
      this.isPaused = false;
      this.recordingTopicSid = null;
      $('recordBtn').classList.remove('recording');
      $('recordLabel').textContent = 'Record';
      $('pauseBtn').disabled = true;
      $('pauseBtn').replaceChildren(icon('pause-fill'));
      this.updateStatus('disconnected', 'Ready');
    }

    // The session turns a finished WAV into an OGG in the background: the tree follows until
    // no recording made since `known` waits for its OGG, or the conversion's own limit has passed
    // (a failed conversion keeps its WAV).
    watchConversion(sid, known) {
      clearTimeout(this.conversionTimer);
      const started = Date.now();
      const check = () => {
        const waiting = unconvertedAudio(this.tree.getTopicBySid(sid)).filter((a) => !known.has(a.filename));
        const age = Date.now() - started;
        if (!waiting.length || age > 310000) return;
        this.conversionTimer = setTimeout(async () => {
          await this.tree.load();
          check();
        }, age < 15000 ? 500 : 5000);
      };
      check();
    }

    // Messages of one socket, handled strictly in arrival order.
    handleMessage(event, topicSid = this.recordingTopicSid, ws = this.ws) {
      if (typeof event.data !== 'string') return this.messageChain;
      let msg;
      try {
        msg = JSON.parse(event.data);
      } catch (e) {
        return this.messageChain;
      }
      if (!msg || typeof msg !== 'object') return this.messageChain;
      this.messageChain = this.messageChain.then(async () => {
        try {
          if (msg.type === 'transcription') {
            if (typeof msg.text !== 'string') return;
            await this.bringBack(topicSid);
            this.appendContent(msg.text);
            showToast('Text received', 'info', 1500);
          } else if (msg.type === 'status') {
            const text = String(msg.message ?? '');
            $('statusText').textContent = text;
            if (text.startsWith('Recording started')) showToast('Recording started', 'success');
            if (text === 'Recording stopped.' && ws && ws.finish) ws.finish();
          } else if (msg.type === 'error') {
            showToast(String(msg.message ?? ''), 'danger');
          }
        } catch (e) {
          console.error('Handling a session message failed:', e);
        }
      });
      return this.messageChain;
    }

    // The recording's topic back into the editor, whatever was selected meanwhile.
    async bringBack(sid) {
      if (!sid || (sid === this.currentTopicSid && !this.isEditingTransform)) return;
      await this.loadTopic(sid);
      this.tree.selectedSid = sid;
      this.tree.selectedType = 'topic';
      this.tree.render();
    }

    updateStatus(state, text) {
      $('statusIndicator').className = `zv-indicator ${state}`;
      $('statusText').textContent = text;
    }
  }

  const start = () => {
    window.app = new ZuvoVoiceApp();
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
}
