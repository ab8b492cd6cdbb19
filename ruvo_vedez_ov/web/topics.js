// The topic controller: the one owner of the open topic and of every save. Every switch (a tree
// click or key, a transcript bringing its topic back, a transform, a reset, a delete) and every
// save (typing, a transcript, a switch, a retry, the page going away) goes through it, so the
// editor's text always belongs to the topic shown in the header and highlighted in the tree.
import { appendTranscript, isUnreachable, keptSelection, pathOf, saveFailureText } from './helpers.js';
import { rpc, rpcOnExit } from './rpc.js';
import { replaceText } from './tools.js';
import { $, announce, showToast } from './ui.js';

const SAVE_AFTER_MS = 1000;
// Tabs of the page on one origin tell each other what they saved.
const CHANNEL = 'zuvovoice-saves';

export class TopicController {
  // `lists`: the cached lists; `tree`: shows and highlights them; `saves`: the save queue;
  // `preview`: the preview pane; `tools`: the editor's tools; `closeDrawer`: the phone's drawer
  // makes way, false when there was none; `recordsInto(sid)`: a recording may still bring text
  // for that topic.
  constructor({ editor, lists, tree, saves, preview, tools, closeDrawer, recordsInto }) {
    this.editor = editor;
    this.lists = lists;
    this.tree = tree;
    this.saves = saves;
    this.previewPane = preview;
    this.tools = tools;
    this.closeDrawer = closeDrawer;
    this.recordsInto = recordsInto;
    this.nameInput = $('topicName');
    this.suffix = $('topicSuffix');
    this.placeholder = this.editor.placeholder;

    this.currentTopicSid = null;
    this.currentTopicName = '';
    this.isEditingTransform = false;
    this.currentTransformStyle = null;
    this.loading = false;  // the editor waits for the text of the view just opened
    this.switchSeq = 0;  // only the newest switch is finished
    this.saveTimeout = null;
    this.dirty = false;  // the editor holds text not handed to the save queue yet
    this.edits = 0;  // edits made by the user, to tell whether they went on meanwhile
    this.applying = false;  // the page itself is changing the editor's text
    // Topics another tab saved while this one had changes of its own not saved yet: those
    // changes wait for the user to choose. `overwritten`: a save of this tab sent before that
    // landed after it.
    this.conflicts = new Map();  // sid -> { theirs, overwritten }

    // Text the page puts in itself is saved, where it must be, by whoever put it there: a text
    // taken from another tab saved again from here could land over a newer one of that tab.
    this.editor.addEventListener('input', () => {
      if (this.applying) return;
      this.edits++;
      this.edited();
    });
    this.channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel(CHANNEL) : null;
    if (this.channel)
      this.channel.onmessage = (e) => {
        const m = e.data;
        if (m && m.type === 'saved' && typeof m.sid === 'string' && typeof m.text === 'string') this.savedElsewhere(m.sid, m.text);
      };
    $('conflictTheirs').addEventListener('click', () => this.resolveConflict(false));
    $('conflictMine').addEventListener('click', () => this.resolveConflict(true));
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

  // The editor's text changed by the user (typing, a tool).
  edited() {
    this.refresh();
    if (this.editable()) this.scheduleSave();
  }

  // Answers of the save queue.
  saved(sid, text) {
    this.lists.markSaved(sid, text);
    const conflict = this.conflicts.get(sid);
    if (conflict) conflict.overwritten = true;
    this.tellOtherTabs(sid, text);
  }

  tellOtherTabs(sid, text) {
    if (this.channel) this.channel.postMessage({ type: 'saved', sid, text });
  }

  // Whether this page holds text of `sid` that the voice service has not confirmed.
  hasOwnChanges(sid) {
    if (sid === this.currentTopicSid && this.editable() && this.dirty) return true;
    return this.saves.texts().has(sid) || !this.lists.isSaved(sid);
  }

  // Another tab saved `text` into `sid`. Untouched here, the topic shows it at once; with
  // changes of this page not saved yet, those stay on screen and wait for the user to choose.
  savedElsewhere(sid, text) {
    const shownHere = sid === this.currentTopicSid && this.editable();
    const mine = shownHere ? this.editor.value : this.lists.textOf(sid);
    if (mine === text) {
      if (!this.saves.texts().has(sid)) this.lists.noteWritten(sid, text, true);
      if (this.conflicts.delete(sid)) this.renderConflict();
      return;
    }
    if (!this.hasOwnChanges(sid) && !this.conflicts.has(sid)) {
      this.lists.noteWritten(sid, text, true);
      if (shownHere) this.applyText(text);
      return;
    }
    if (shownHere) {
      this.cancelPendingSave();
      this.dirty = false;
      this.note(sid, this.editor.value);
    }
    // What waits to be sent is held; a save already on its way lands, and its tab is told.
    const waiting = this.saves.unqueue(sid);
    if (waiting !== null && !shownHere) this.note(sid, waiting);
    this.conflicts.set(sid, { theirs: text, overwritten: false });
    this.renderConflict();
  }

  // The user's choice: their own text is saved over the other tab's, or the other tab's text
  // replaces it (an undo brings one's own back). The other tab's text is sent again only when a
  // save of this tab has replaced it since: sent for nothing, it could land over a newer one.
  resolveConflict(keepMine) {
    const sid = this.currentTopicSid;
    const conflict = sid && this.conflicts.get(sid);
    if (!conflict || !this.editable()) return;
    this.conflicts.delete(sid);
    this.cancelPendingSave();
    this.dirty = false;
    this.editor.focus();
    if (keepMine) {
      this.queueSave(sid, this.editor.value);
    } else {
      this.applyText(conflict.theirs);
      if (conflict.overwritten) this.queueSave(sid, conflict.theirs);
      else this.lists.noteWritten(sid, conflict.theirs, true);
    }
    this.renderConflict();
  }

  renderConflict() {
    const show = !!this.currentTopicSid && this.editable() && this.conflicts.has(this.currentTopicSid);
    $('conflictBar').hidden = !show;
  }

  // The page changes the editor's text as an edit of its own, the caret kept where it can be.
  applyText(text) {
    const { selectionStart, selectionEnd } = this.editor;
    this.applying = true;
    try {
      replaceText(this.editor, text);
    } finally {
      this.applying = false;
    }
    const at = (n) => Math.min(n, text.length);
    this.editor.setSelectionRange(at(selectionStart), at(selectionEnd));
    this.refresh();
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
    this.refresh();
    this.renderConflict();
  }

  // From the click on, the old text is gone: the editor says it is loading and takes no keys.
  showLoading(what) {
    this.loading = true;
    this.editor.value = '';
    this.editor.readOnly = true;
    this.editor.placeholder = 'Loading...';
    this.editor.setAttribute('aria-busy', 'true');
    this.editor.style.opacity = '0.85';
    this.previewPane.showLoading();
    this.renderConflict();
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
    const topic = this.lists.getTopicBySid(sid);
    this.currentTopicSid = sid;
    this.isEditingTransform = false;
    this.currentTransformStyle = null;
    this.currentTopicName = topic ? String(topic.name) : '';
    this.setHeader(this.currentTopicName, topic ? ' / content' : 'content');
    this.showText(this.lists.textOf(sid), false);
    this.tree.select(node.id, node.type);
    this.tree.render();
    return true;
  }

  // A transform's text, read-only, fetched from the service; a newer switch made meanwhile wins.
  async openTransform(url, sid, style) {
    const before = this.view();
    const seq = this.beginSwitch();
    const topic = this.lists.getTopicBySid(sid);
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
      showToast(`Could not load the transform: ${style}`, 'danger', 6000);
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
      const topic = this.lists.getTopicBySid(v.sid);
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
  // The text goes in as an edit, which, unlike setting the value, keeps the user's undo history.
  appendToEditor(text) {
    const ed = this.editor;
    const before = ed.value;
    const { selectionStart, selectionEnd, selectionDirection, scrollTop } = ed;
    const typing = document.activeElement === ed;
    const after = appendTranscript(before, text);
    this.applying = true;
    try {
      replaceText(ed, after);
    } finally {
      this.applying = false;
    }
    const keep = keptSelection(before, ed.value, selectionStart, selectionEnd);
    ed.setSelectionRange(keep.start, keep.end, selectionDirection);
    ed.scrollTop = typing ? scrollTop : ed.scrollHeight;
    this.refresh();
  }

  // ---- saves

  // `unsaved` until the voice service has confirmed this very text.
  note(sid, text) {
    this.lists.noteWritten(sid, text);
  }

  // A topic in conflict keeps its text here until the user has chosen.
  queueSave(sid, text) {
    this.note(sid, text);
    if (!this.conflicts.has(sid)) this.saves.add(sid, text);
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
    return (this.dirty && this.editable()) || this.saves.unsaved || this.conflicts.size > 0;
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
      const names = [...this.saves.texts().keys()].map((sid) => this.lists.nameOf(sid));
      marker.title = `Not saved yet: ${names.join(', ')}. Trying again.`;
    }
  }

  // The tab goes away: what is unsaved leaves with requests that outlive the page.
  saveOnExit() {
    this.flushEdit();
    for (const [sid, content] of this.saves.texts()) rpcOnExit('voiceservice.save_content', { topic_sid: sid, content });
  }

  // ---- topic and folder operations

  // The new topic opens only if the user has not gone on meanwhile: opened something, or typed
  // into the topic open. With no topic open, words typed into the editor meanwhile become the new
  // topic's text. Its row takes the focus only from where the user asked for it.
  async createTopic(parentPath, name, { focus = false } = {}) {
    const switches = this.switchSeq;
    const edits = this.edits;
    const hadTopic = !!this.currentTopicSid;
    try {
      const topic = await rpc('voiceservice.create_topic', { name, parent_path: parentPath || '' });
      showToast(`Created topic: ${name}`, 'success');
      const folder = this.lists.folderByPath(parentPath);
      if (folder) this.tree.expand(folder.sid);
      await this.tree.load();
      if (!topic || !topic.sid || this.switchSeq !== switches) return;
      if (hadTopic && this.edits !== edits) return;
      const typed = hadTopic ? '' : this.editor.value;
      const { selectionStart, selectionEnd } = this.editor;
      this.open(topic.sid);
      if (typed.trim()) {
        this.applyText(typed);
        this.editor.setSelectionRange(selectionStart, selectionEnd);
        this.queueSave(topic.sid, typed);
      }
      // On a phone the drawer makes way for the new topic; beside the editor its row takes
      // the focus that the input row had.
      if (!this.closeDrawer() && focus) this.tree.focusItemIfFree(topic.sid);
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
      const folder = this.lists.folderByPath(parentPath);
      if (folder) this.tree.expand(folder.sid);
    } catch (e) {
      showToast(`Failed: ${e.message}`, 'danger');
    }
    await this.tree.load();
    if (created && focus) {
      const path = parentPath ? `${parentPath}/${name}` : name;
      const folder = (created.sid && this.lists.getFolderBySid(created.sid)) || this.lists.folderByPath(path);
      if (folder) this.tree.focusItemIfFree(folder.sid);
    }
  }

  async rename(sid, type, newName) {
    try {
      if (type === 'folder') {
        await rpc('voiceservice.rename_folder', { folder_sid: sid, new_name: newName });
      } else {
        await rpc('voiceservice.rename_topic', { topic_sid: sid, new_name: newName });
        this.lists.setName(sid, newName);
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
    this.lists.forget(sid);
    this.conflicts.delete(sid);
  }

  async deleteBySid(sid, type) {
    const item = type === 'folder' ? this.lists.getFolderBySid(sid) : this.lists.getTopicBySid(sid);
    const name = item ? String(item.name) : sid;
    // The recording's text and audio would have nowhere to go: it is stopped first, by the user.
    if (this.recordingBelow(sid, type)) {
      showToast(`Stop the recording before deleting this ${type === 'folder' ? 'folder' : 'topic'}`, 'warning', 6000);
      return;
    }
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

  // Whether a recording may still bring text for this topic, or for a topic in this folder.
  recordingBelow(sid, type) {
    if (type !== 'folder') return this.recordsInto(sid);
    const folder = this.lists.getFolderBySid(sid);
    if (!folder) return false;
    const path = pathOf(folder);
    return this.lists.topics.some((t) => {
      const p = t.parent_path || '';
      return (p === path || p.startsWith(`${path}/`)) && this.recordsInto(t.sid);
    });
  }

  async resetTopic(sid = this.currentTopicSid) {
    if (!sid) {
      showToast('Select a topic first', 'warning');
      return;
    }
    const topic = this.lists.getTopicBySid(sid);
    const name = topic ? String(topic.name) : sid;
    if (!window.confirm(`Reset "${name}"? This will remove all audio, transforms, and clear content.`)) return;
    try {
      await this.withoutSaves(sid, () => rpc('voiceservice.reset_topic', { topic_sid: sid }));
      showToast(`Reset: ${name}`, 'success');
      this.lists.noteWritten(sid, '', true);
      this.tellOtherTabs(sid, '');
      if (sid === this.currentTopicSid) {
        this.cancelPendingSave();
        this.dirty = false;
        // A transform shown is gone with the reset: the topic's own, empty text takes its place.
        if (this.isEditingTransform) this.open(sid);
        else this.showText('', false);
      }
    } catch (e) {
      showToast(`Failed: ${e.message}`, 'danger');
    }
    await this.tree.load();
  }

  async handleTopicNameChange() {
    const name = this.nameInput.value.trim();
    if (!name) {
      if (!this.currentTopicSid) return;
      showToast('A topic needs a name', 'warning');
      this.nameInput.value = this.currentTopicName || this.lists.nameOf(this.currentTopicSid);
      return;
    }
    if (this.currentTopicSid) {
      const topic = this.lists.getTopicBySid(this.currentTopicSid);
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
      this.tree.expand(sid);
      await this.tree.load();
    } catch (e) {
      showToast(`Transform failed: ${e.message}`, 'danger');
    }
  }

  // The header's tools, kept under the names they have always had.
  downloadContent() {
    this.tools.downloadContent();
  }

  deleteParagraphAtCursor() {
    this.tools.deleteParagraphAtCursor();
  }

  copyToClipboard() {
    return this.tools.copyToClipboard();
  }

  refresh() {
    this.previewPane.refresh();
  }

  // Both follow the editor's text shortly after, together, whatever its size.
  updatePreview() {
    this.previewPane.refresh();
  }

  updateWordCount() {
    this.previewPane.refresh();
  }
}
