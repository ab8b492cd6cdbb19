// The topic controller: the one owner of the open topic and of every save. Every switch (a tree
// click or key, a transcript bringing its topic back, a transform, a reset, a delete) and every
// save (typing, a transcript, a switch, a retry, the page going away) goes through it, so the
// editor's text always belongs to the topic shown in the header and highlighted in the tree.
import { appendTranscript, countWords, deleteParagraph, formatWordCount, isUnreachable, keptSelection, retryDelay, saveFailureText } from './helpers.js';
import { createMarkdownRenderer, PreviewPane } from './preview.js';
import { rpc, rpcOnExit } from './rpc.js';
import { $, announce, el, icon, showToast } from './ui.js';

const SAVE_AFTER_MS = 1000;

// Saves go out one at a time, in order, so a slow early save never lands over a later one; of a
// topic only its newest text waits. A failed save is tried again on its own after a pause that
// grows while saves keep failing, at once when the voice service is seen answering again, and
// whenever a newer text comes.
class SaveQueue {
  constructor({ send, onSaved, onFailed, onChange }) {
    this.send = send;
    this.onSaved = onSaved;
    this.onFailed = onFailed;
    this.onChange = onChange;
    this.waiting = new Map();  // sid -> the newest text not sent yet
    this.sending = null;  // { sid, text, dropped, done }
    this.failures = 0;  // failed saves in a row
    this.lastError = '';  // the text of the last failure of this run
    this.timer = null;
  }

  get unsaved() {
    return this.sending !== null || this.waiting.size > 0;
  }

  get failing() {
    return this.failures > 0;
  }

  add(sid, text) {
    this.waiting.delete(sid);
    this.waiting.set(sid, text);
    this.pump();
  }

  // Takes a topic's text out of the queue (its topic is reset or deleted) and returns it, if any:
  // a save of it already on its way is not tried again.
  take(sid) {
    let text = this.waiting.has(sid) ? this.waiting.get(sid) : null;
    this.waiting.delete(sid);
    if (this.sending && this.sending.sid === sid) {
      this.sending.dropped = true;
      if (text === null) text = this.sending.text;
    }
    this.changed();
    return text;
  }

  // Every text not confirmed yet, the newest of each topic.
  texts() {
    const out = new Map();
    if (this.sending && !this.sending.dropped) out.set(this.sending.sid, this.sending.text);
    for (const [sid, text] of this.waiting) out.set(sid, text);
    return out;
  }

  // Until nothing is on its way: the queue has gone through, or a failure has paused it.
  async drained() {
    while (this.sending) await this.sending.done;
  }

  // Until what `sid` has queued so far has been tried once, whatever the answer.
  async sent(sid) {
    for (;;) {
      if (!(this.sending && this.sending.sid === sid) && !this.waiting.has(sid)) return;
      this.pump();
      const job = this.sending;
      await job.done;
      if (job.sid === sid) return;
    }
  }

  retryNow() {
    if (!this.failures || this.sending || !this.waiting.size) return;
    this.pump();
  }

  pump() {
    if (this.sending) return;
    const next = this.waiting.entries().next();
    if (next.done) {
      this.changed();
      return;
    }
    clearTimeout(this.timer);
    this.timer = null;
    const [sid, text] = next.value;
    this.waiting.delete(sid);
    const job = { sid, text, dropped: false, done: null };
    this.sending = job;
    job.done = this.send(sid, text).then(
      () => {
        this.sending = null;
        this.failures = 0;
        this.lastError = '';
        if (!job.dropped) this.onSaved(sid, text);
        this.pump();
      },
      (e) => {
        this.sending = null;
        // Back at the head of the queue, unless a newer text of the topic came meanwhile.
        if (!job.dropped && !this.waiting.has(sid)) this.waiting = new Map([[sid, text], ...this.waiting]);
        this.failures++;
        this.lastError = e && e.message ? e.message : String(e);
        this.onFailed(e, this.failures);
        this.timer = setTimeout(() => {
          this.timer = null;
          this.pump();
        }, retryDelay(this.failures));
        this.changed();
      },
    );
    this.changed();
  }

  changed() {
    this.onChange();
  }
}

export class TopicController {
  constructor(app) {
    this.app = app;
    this.editor = $('editor');
    this.preview = $('preview');
    this.nameInput = $('topicName');
    this.suffix = $('topicSuffix');
    this.placeholder = this.editor.placeholder;
    this.renderMarkdown = createMarkdownRenderer(window.marked, window.hljs, location.href);
    this.previewPane = new PreviewPane({
      container: this.preview,
      wordCount: $('wordCount'),
      render: this.renderMarkdown,
      highlighter: window.hljs,
      countWords,
      formatCount: formatWordCount,
      empty: () => {
        const empty = el('div', 'zv-preview-empty');
        const line = el('div', '', 'Select a topic and click ');
        line.append(el('strong', '', 'Record'), document.createTextNode('.'));
        empty.append(icon('mic'), line, el('div', 'zv-muted', 'Your words will appear here.'));
        return empty;
      },
    });

    this.currentTopicSid = null;
    this.currentTopicName = '';
    this.isEditingTransform = false;
    this.currentTransformStyle = null;
    this.loading = false;  // the editor waits for the text of the view just opened
    this.switchSeq = 0;  // only the newest switch is finished
    this.saveTimeout = null;
    this.dirty = false;  // the editor holds text not handed to the save queue yet
    // Text this page wrote into a topic, newer than what a tree load may bring back.
    this.written = new Map();  // sid -> { text, seq, saved }
    this.contentSeq = 0;

    this.saves = new SaveQueue({
      send: (sid, content) => rpc('voiceservice.save_content', { topic_sid: sid, content }),
      onSaved: (sid, text) => {
        const w = this.written.get(sid);
        if (w && w.text === text) w.saved = true;
      },
      onFailed: (e, failures) => this.saveFailed(e, failures),
      onChange: () => this.renderSaveState(),
    });

    this.editor.addEventListener('input', () => {
      this.updatePreview();
      this.updateWordCount();
      if (this.editable()) this.scheduleSave();
    });
    window.addEventListener('beforeunload', (e) => {
      if (!this.hasUnsaved()) return;
      this.flushEdit();
      e.preventDefault();
      e.returnValue = '';
    });
    window.addEventListener('pagehide', () => this.saveOnExit());
    // The status poll saw the voice service answer: what waits is sent now.
    window.addEventListener('zuvo:status', (e) => {
      if (e.detail && e.detail.state === 'connected' && isUnreachable(this.saves.lastError)) this.saves.retryNow();
    });
  }

  get tree() {
    return this.app.tree;
  }

  // The editor shows a topic's own text and takes input for it.
  editable() {
    return !!this.currentTopicSid && !this.isEditingTransform && !this.loading;
  }

  // ---- the views: a topic's text, a transform's text, loading, nothing

  setHeader(name, suffix) {
    this.nameInput.value = name;
    this.suffix.textContent = suffix;
  }

  showText(text, readOnly) {
    this.loading = false;
    this.editor.value = text;
    this.editor.readOnly = readOnly;
    this.editor.placeholder = this.placeholder;
    this.editor.removeAttribute('aria-busy');
    this.editor.style.opacity = readOnly ? '0.85' : '1';
    this.editor.classList.toggle('read-only', readOnly);
    $('readOnlyBadge').hidden = !readOnly;
    this.updatePreview();
    this.updateWordCount();
  }

  // From the click on, the old text is gone: the editor says it is loading and takes no keys.
  showLoading(what) {
    this.loading = true;
    this.editor.value = '';
    this.editor.readOnly = true;
    this.editor.placeholder = 'Loading...';
    this.editor.setAttribute('aria-busy', 'true');
    this.editor.style.opacity = '0.85';
    this.previewPane.message(el('div', 'zv-preview-empty zv-muted', 'Loading...'));
    announce(`Loading ${what}`);
  }

  // Where the editor is now, to come back to when a view cannot be had.
  view() {
    return {
      sid: this.currentTopicSid,
      style: this.isEditingTransform ? this.currentTransformStyle : null,
      text: this.isEditingTransform ? this.editor.value : null,
      node: { id: this.tree.selectedSid, type: this.tree.selectedType },
    };
  }

  // What the editor shows for a topic: its newest text, saved or not.
  textOf(sid) {
    const w = this.written.get(sid);
    if (w && !w.saved) return w.text;
    const topic = this.tree.getTopicBySid(sid);
    if (topic) return typeof topic.content === 'string' ? topic.content : '';
    return w ? w.text : '';
  }

  // ---- switches

  // Every switch starts here: what the editor holds goes to its topic's saves first, and any
  // older switch still waiting gives up.
  beginSwitch() {
    this.flushEdit();
    this.loading = false;
    return ++this.switchSeq;
  }

  // A topic's own text. Its content is always at hand (the last tree load and what this page
  // wrote since), so the switch is over at once.
  open(sid, node = { id: sid, type: 'topic' }) {
    this.beginSwitch();
    const topic = this.tree.getTopicBySid(sid);
    this.currentTopicSid = sid;
    this.isEditingTransform = false;
    this.currentTransformStyle = null;
    this.currentTopicName = topic ? String(topic.name) : '';
    this.setHeader(this.currentTopicName, topic ? ' / content' : 'content');
    this.showText(this.textOf(sid), false);
    this.tree.select(node.id, node.type);
    this.tree.render();
    return true;
  }

  // A transform's text, read-only, fetched from the service; a newer switch made meanwhile wins.
  async openTransform(url, sid, style) {
    const before = this.view();
    const seq = this.beginSwitch();
    const topic = this.tree.getTopicBySid(sid);
    const name = topic ? String(topic.name) : sid;
    this.currentTopicSid = sid;
    this.isEditingTransform = true;
    this.currentTransformStyle = style;
    this.currentTopicName = topic ? String(topic.name) : '';
    this.setHeader(name, ` / ${style}`);
    this.tree.select(`${sid}:transform:${style}`, 'transform');
    this.showLoading(`${name} / ${style}`);
    let text;
    try {
      const res = await fetch(url, { cache: 'no-store' });
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      text = await res.text();
    } catch (e) {
      console.error('Loading the transform failed:', e);
      if (seq === this.switchSeq) this.restore(before);
      return false;
    }
    if (seq !== this.switchSeq) return false;
    this.showText(text, true);
    announce(`${name} / ${style} loaded`);
    this.tree.render();
    return true;
  }

  restore(v) {
    if (!v.sid) {
      this.clearCurrent();
      this.tree.select(v.node.id, v.node.type);
    } else if (v.style === null) {
      this.open(v.sid, v.node);
    } else {
      this.beginSwitch();
      const topic = this.tree.getTopicBySid(v.sid);
      this.currentTopicSid = v.sid;
      this.isEditingTransform = true;
      this.currentTransformStyle = v.style;
      this.currentTopicName = topic ? String(topic.name) : '';
      this.setHeader(topic ? String(topic.name) : v.sid, ` / ${v.style}`);
      this.showText(v.text, true);
      this.tree.select(v.node.id, v.node.type);
    }
  }

  clearCurrent() {
    ++this.switchSeq;
    this.cancelPendingSave();
    this.dirty = false;
    this.currentTopicSid = null;
    this.currentTopicName = '';
    this.isEditingTransform = false;
    this.currentTransformStyle = null;
    this.setHeader('', '');
    this.showText('', false);
  }

  // A transcript of a recording of `sid`: the recording's topic comes back into the editor
  // (whatever was shown) and the text goes at its end.
  appendTranscript(sid, text) {
    if (!sid) return;
    if (sid !== this.currentTopicSid || !this.editable()) this.open(sid);
    this.appendToEditor(text);
    this.note(sid, this.editor.value);
    this.scheduleSave();
  }

  // The caret, the selection and, for someone typing, the scroll position stay where they were.
  // With the editor focused the text goes in by an editing command, which, unlike setting the
  // value, keeps the user's undo history; a browser runs such commands only where focus is.
  appendToEditor(text) {
    const ed = this.editor;
    const before = ed.value;
    const { selectionStart, selectionEnd, selectionDirection, scrollTop } = ed;
    const typing = document.activeElement === ed;
    const after = appendTranscript(before, text);
    const kept = before.replace(/\s+$/, '').length;
    let inserted = false;
    if (typing) {
      ed.setSelectionRange(kept, before.length);
      inserted = document.execCommand('insertText', false, after.slice(kept)) && ed.value === after;
    }
    if (!inserted) ed.value = after;
    const keep = keptSelection(before, ed.value, selectionStart, selectionEnd);
    ed.setSelectionRange(keep.start, keep.end, selectionDirection);
    ed.scrollTop = typing ? scrollTop : ed.scrollHeight;
    this.updatePreview();
    this.updateWordCount();
  }

  // ---- saves

  // `unsaved` until the voice service has confirmed this very text.
  note(sid, text) {
    this.written.set(sid, { text, seq: ++this.contentSeq, saved: false });
    const topic = this.tree.getTopicBySid(sid);
    if (topic) topic.content = text;
  }

  queueSave(sid, text) {
    this.note(sid, text);
    this.saves.add(sid, text);
  }

  scheduleSave() {
    this.dirty = true;
    this.cancelPendingSave();
    this.saveTimeout = setTimeout(() => {
      this.saveTimeout = null;
      this.flushEdit();
    }, SAVE_AFTER_MS);
  }

  cancelPendingSave() {
    clearTimeout(this.saveTimeout);
    this.saveTimeout = null;
  }

  // What the editor holds for its topic goes to the save queue now, if anything is new.
  flushEdit() {
    this.cancelPendingSave();
    if (!this.dirty) return;
    this.dirty = false;
    if (this.editable()) this.queueSave(this.currentTopicSid, this.editor.value);
  }

  hasUnsaved() {
    return (this.dirty && this.editable()) || this.saves.unsaved;
  }

  // One notice per run of failures, in the user's words; the technical text to the console.
  saveFailed(e, failures) {
    const message = e && e.message ? e.message : String(e);
    console.error('Saving failed:', message);
    if (failures !== 1) return;
    showToast(saveFailureText(message), 'danger', 6000);
    if (isUnreachable(message) && window.zuvoStatus) window.zuvoStatus.recheck();
  }

  // The lasting marker: shown from a failed save until every text is saved.
  renderSaveState() {
    const marker = $('saveState');
    if (!marker) return;
    const show = this.saves.failing && this.saves.unsaved;
    marker.hidden = !show;
    if (show) {
      const names = [...this.saves.texts().keys()].map((sid) => {
        const t = this.tree.getTopicBySid(sid);
        return t ? String(t.name) : sid;
      });
      marker.title = `Not saved yet: ${names.join(', ')}. Trying again.`;
    }
  }

  // Hooks of the tree load: what this page wrote since the load began, or has not got saved,
  // wins over what the load brings back.
  loadStarted() {
    return this.contentSeq;
  }

  savesSent() {
    return this.saves.drained();
  }

  loadFinished(sinceSeq) {
    const known = new Set(this.tree.topics.map((t) => t.sid));
    for (const [sid, w] of this.written) {
      // A topic written to before the load began and gone from it cannot take its text any more.
      if (!known.has(sid)) {
        if (w.seq > sinceSeq) continue;
        this.written.delete(sid);
        this.saves.take(sid);
        continue;
      }
      if (w.seq <= sinceSeq && w.saved) continue;
      this.tree.getTopicBySid(sid).content = w.text;
    }
  }

  // The tab goes away: what is unsaved leaves with requests that outlive the page.
  saveOnExit() {
    this.flushEdit();
    for (const [sid, content] of this.saves.texts()) rpcOnExit('voiceservice.save_content', { topic_sid: sid, content });
  }

  // ---- topic and folder operations

  async createTopic(parentPath, name, { focus = false } = {}) {
    try {
      const topic = await rpc('voiceservice.create_topic', { name, parent_path: parentPath || '' });
      showToast(`Created topic: ${name}`, 'success');
      const folder = this.tree.folderByPath(parentPath);
      if (folder) this.tree.expandedSids.add(folder.sid);
      await this.tree.load();
      if (topic && topic.sid) {
        this.open(topic.sid);
        // On a phone the drawer makes way for the new topic; beside the editor its row takes
        // the focus that the input row had.
        if (!this.app.drawer.closeAfterChoice() && focus) this.tree.focusItem(topic.sid);
      }
    } catch (e) {
      showToast(`Failed: ${e.message}`, 'danger');
      await this.tree.load();
    }
  }

  async createFolder(parentPath, name, { focus = false } = {}) {
    let created = null;
    try {
      created = await rpc('voiceservice.create_folder', { name, parent_path: parentPath || '' });
      showToast(`Created folder: ${name}`, 'success');
      const folder = this.tree.folderByPath(parentPath);
      if (folder) this.tree.expandedSids.add(folder.sid);
    } catch (e) {
      showToast(`Failed: ${e.message}`, 'danger');
    }
    await this.tree.load();
    if (created && focus) {
      const path = parentPath ? `${parentPath}/${name}` : name;
      const folder = (created.sid && this.tree.getFolderBySid(created.sid)) || this.tree.folderByPath(path);
      if (folder) this.tree.focusItem(folder.sid);
    }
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

  // A topic's unsaved text leaves the queue before it is reset or deleted, so no save lands
  // after; it goes back if the voice service refuses.
  async withoutSaves(sid, call) {
    if (sid === this.currentTopicSid) this.flushEdit();
    const pending = this.saves.take(sid);
    await this.saves.drained();
    try {
      await call();
    } catch (e) {
      if (pending !== null) this.saves.add(sid, pending);
      throw e;
    }
    this.written.delete(sid);
  }

  async deleteBySid(sid, type) {
    const item = type === 'folder' ? this.tree.getFolderBySid(sid) : this.tree.getTopicBySid(sid);
    const name = item ? String(item.name) : sid;
    if (!window.confirm(`Delete "${name}"?`)) return;
    try {
      if (type === 'folder') await rpc('voiceservice.delete_folder', { folder_sid: sid });
      else await this.withoutSaves(sid, () => rpc('voiceservice.delete_topic', { topic_sid: sid }));
      showToast(`Deleted: ${name}`, 'success');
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
      await this.withoutSaves(sid, () => rpc('voiceservice.reset_topic', { topic_sid: sid }));
      showToast(`Reset: ${name}`, 'success');
      if (topic) topic.content = '';
      if (sid === this.currentTopicSid) {
        this.cancelPendingSave();
        this.dirty = false;
        if (!this.isEditingTransform) this.showText('', false);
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
      await this.createTopic('', name);
    }
  }

  // ---- the transform request and the header's tools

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
    if (this.editable()) this.flushEdit();
    await this.saves.sent(sid);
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
    if (this.editable()) this.scheduleSave();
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

  // Both follow the editor's text shortly after, together, whatever its size.
  updatePreview() {
    this.previewPane.update(this.editor.value);
  }

  updateWordCount() {
    this.previewPane.update(this.editor.value);
  }
}
