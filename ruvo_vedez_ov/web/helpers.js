// The page's pure helpers: no DOM, no network. The Node tests import this module as it is.

// The URL prefix of every address the page asks for.
export function computeBase(metaContent, pathname) {
  if (metaContent) return metaContent;
  let p = pathname || '';
  if (p.endsWith('/index.html')) p = p.slice(0, -'/index.html'.length);
  else if (p.endsWith('/')) p = p.slice(0, -1);
  return p;
}

// Each "/"-separated piece percent-encoded on its own, so ids and names stay one segment.
export function encodeSegments(text) {
  return String(text).split('/').map(encodeURIComponent).join('/');
}

export function fileUrl(base, tree, topicSid, filename) {
  return `${base}/files/${tree}/${encodeSegments(topicSid)}/${encodeSegments(filename)}`;
}

export function countWords(text) {
  const t = String(text || '').trim();
  return t ? t.split(/\s+/).length : 0;
}

export function formatWordCount(n) {
  return `${n} word${n === 1 ? '' : 's'}`;
}

// Removes the paragraph around `cursor`: back to just after a blank line (or the start), forward
// through the next blank line (or the end).
export function deleteParagraph(text, cursor) {
  let start = Math.max(0, Math.min(cursor, text.length));
  while (start > 0 && !(start >= 2 && text[start - 1] === '\n' && text[start - 2] === '\n')) start--;
  const next = text.indexOf('\n\n', cursor);
  const end = next < 0 ? text.length : next + 2;
  const collapse = (t) => t.replace(/\n{3,}/g, '\n\n');
  const before = text.slice(0, start);
  const out = collapse(before + text.slice(end)).trim();
  return { text: out, cursor: Math.min(collapse(before).trimStart().length, out.length) };
}

// The one span of `before` that differs from `after`, and what replaces it: the edit that turns
// one text into the other, such as an editing command makes.
export function changedSpan(before, after) {
  const a = String(before);
  const b = String(after);
  let start = 0;
  const shorter = Math.min(a.length, b.length);
  while (start < shorter && a.charCodeAt(start) === b.charCodeAt(start)) start++;
  let end = 0;
  while (end < shorter - start && a.charCodeAt(a.length - 1 - end) === b.charCodeAt(b.length - 1 - end)) end++;
  return { start, end: a.length - end, text: b.slice(start, b.length - end) };
}

export function appendTranscript(current, addition) {
  const kept = String(current || '').replace(/\s+$/, '');
  return kept ? `${kept}\n\n${addition}` : addition;
}

// Linear interpolation, one block at a time with nothing carried between blocks.
export function resample(input, fromRate, toRate) {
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

export function float32ToInt16(float32) {
  const out = new Int16Array(float32.length);
  for (let i = 0; i < float32.length; i++) {
    const s = Math.max(-1, Math.min(1, float32[i] || 0));
    out[i] = Math.trunc(s < 0 ? s * 0x8000 : s * 0x7fff);
  }
  return out;
}

// Channel 0, or the mean of channels 0 and 1.
export function mixDown(channels) {
  if (channels.length < 2) return channels[0];
  const a = channels[0];
  const b = channels[1];
  const out = new Float32Array(a.length);
  for (let i = 0; i < a.length; i++) out[i] = (a[i] + b[i]) / 2;
  return out;
}

// One captured block as the bytes of a binary frame: 16 kHz mono signed 16-bit.
export function pcmFrame(channels, rate) {
  let mono = mixDown(channels);
  if (rate !== 16000) mono = resample(mono, rate, 16000);
  return float32ToInt16(mono);
}

export function formatTime(secs) {
  const s = Number.isFinite(secs) && secs > 0 ? Math.floor(secs) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// The start message, keys in the protocol's order; no directory lets the server choose.
export function startMessage(topicSid, audioDir) {
  const msg = { type: 'start', topic: topicSid };
  if (typeof audioDir === 'string') msg.audio_dir = audioDir;
  return JSON.stringify(msg);
}

// The value of a JSON-RPC reply, or an Error.
export function rpcResult(reply) {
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

export function pathOf(item) {
  return item.parent_path ? `${item.parent_path}/${item.name}` : item.name;
}

// Folders first, then topics, each sorted by name; a folder's children are the items whose
// parent_path is its path. Items below no known folder are left out.
export function buildTree(topics, folders, compare = (a, b) => a.localeCompare(b)) {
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
export function visibleAudio(files) {
  const list = Array.isArray(files) ? files : [];
  const stem = (name) => String(name).replace(/\.[^./]*$/, '');
  const oggs = new Set(list.filter((a) => /\.ogg$/i.test(String(a.filename))).map((a) => stem(a.filename)));
  return list.filter((a) => !(/\.wav$/i.test(String(a.filename)) && oggs.has(stem(a.filename))));
}

// The WAV recordings of a topic still waiting for their OGG.
export function unconvertedAudio(topic) {
  return visibleAudio(topic && topic.audio_files).filter((a) => /\.wav$/i.test(String(a.filename)));
}

// The text of a failed call whose answer is not JSON, such as a proxy's error page.
export function httpFailureText(status, statusText) {
  const reasons = { 400: 'Bad Request', 404: 'Not Found', 413: 'Payload Too Large', 500: 'Internal Server Error', 502: 'Bad Gateway', 503: 'Service Unavailable', 504: 'Gateway Timeout' };
  const reason = statusText || reasons[status] || '';
  if (status >= 200 && status < 300) return `Invalid answer (HTTP ${status}${reason ? ` ${reason}` : ''}): not JSON`;
  return `HTTP ${status}${reason ? ` ${reason}` : ''}`;
}

// Where the caret and the selection are after an append: the kept text is unchanged, so each
// position stays, but never beyond it (trailing blanks are dropped before the new text).
export function keptSelection(before, after, start, end) {
  const kept = String(before || '').replace(/\s+$/, '').length;
  const clamp = (n) => Math.min(n, kept, after.length);
  return { start: clamp(start), end: clamp(end) };
}

export function hasContent(topic) {
  return typeof topic.content === 'string' && topic.content.trim() !== '';
}

// A topic's own nodes: its content, its recordings, its transforms.
export function topicChildren(topic, base) {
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
export function placeMenu(x, y, width, height, winWidth, winHeight) {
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

// A custom-property value from the embedding host: plain tokens only, never an address.
export function isSafeCssValue(value) {
  if (typeof value !== 'string' && typeof value !== 'number') return false;
  const v = String(value);
  if (v.length > 500 || /[\\;{}<>@]/.test(v)) return false;
  return !/(url|image|image-set|cross-fade|element|src|paint|expression)\s*\(/i.test(v);
}

export function isCustomPropertyName(name) {
  return /^--[A-Za-z0-9_-]+$/.test(name);
}

export const TRANSFORM_STYLES = [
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

export const THEME_KEY = 'zuvovoice-theme';
// The pause before the next try of a save that failed `failures` times in a row: 1 s, doubling,
// at most 30 s.
export function retryDelay(failures) {
  const n = Math.max(1, Math.floor(failures) || 1);
  return Math.min(30000, 1000 * 2 ** Math.min(n - 1, 15));
}

// Failures that mean the voice service (or the way to it) is not there, as the service's /rpc,
// a proxy or the browser report them.
export function isUnreachable(message) {
  const m = String(message ?? '');
  return /^(Connection error|Transport error|Timeout):|^HTTP 50[234]\b|^Failed to fetch|^NetworkError|^Load failed/.test(m);
}

// What the user reads about a failed save; the technical text, which may hold server paths,
// goes to the console only.
export function saveFailureText(message) {
  return isUnreachable(message) ? 'Could not save: the voice service is unreachable' : 'Could not save: the voice service did not accept the text';
}

// The Record button in each state of the recording: its words (also its tooltip and spoken name),
// its icon, whether it pulses, and whether it takes clicks.
export function recordButtonView(state) {
  const live = state === 'recording';
  return {
    label: live ? 'Stop' : 'Record',
    icon: live ? 'stop-fill' : 'record-circle',
    pulsing: live,
    busy: state === 'starting' || state === 'stopping',
  };
}
