// The admin page's entry: builds its parts, hands each the others it works with, and wires the
// page's controls to them. The parts: the cached lists (lists.js), the topic tree (tree.js), its
// context menu (menu.js), the topic controller that owns the open topic and every save
// (topics.js) with its save queue (saves.js), the editor's tools (tools.js), the preview
// (preview.js), the recording session (recording.js), the audio player (player.js), the RPC
// client (rpc.js) and the pure helpers (helpers.js).
import { EditorTools } from './tools.js';
import { isCustomPropertyName, isSafeCssValue, THEME_KEY, TRANSFORM_STYLES } from './helpers.js';
import { TopicLists } from './lists.js';
import { ContextMenu } from './menu.js';
import { AudioPlayer } from './player.js';
import { createMarkdownRenderer, PreviewPane } from './preview.js';
import { RecordingSession } from './recording.js';
import { rpc } from './rpc.js';
import { SaveQueue } from './saves.js';
import { TopicController } from './topics.js';
import { TreeViewManager } from './tree.js';
import { $, el, icon } from './ui.js';

// The topic drawer of narrow windows.
class Drawer {
  constructor(tree) {
    this.tree = tree;
    $('treeToggle').addEventListener('click', () => this.toggle());
    $('drawerClose').addEventListener('click', () => this.close(true));
    $('drawerBackdrop').addEventListener('click', () => this.close(true));
    $('sidebar').addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && this.isOpen() && !e.target.closest('input')) this.close(true);
    });
    window.matchMedia('(max-width: 576px)').addEventListener('change', () => this.close());
  }

  isOpen() {
    return $('sidebar').classList.contains('open');
  }

  toggle() {
    if (this.isOpen()) {
      this.close(true);
      return;
    }
    $('sidebar').classList.add('open');
    $('drawerBackdrop').hidden = false;
    this.setBehind(true);
    $('treeToggle').setAttribute('aria-expanded', 'true');
    const stop = this.tree.setTabStop(null);
    (stop || $('newTopicBtn')).focus();
  }

  // While the drawer covers the page, what lies behind it takes neither focus nor clicks.
  setBehind(inert) {
    for (const e of document.querySelectorAll('.zv-header, .zv-editor-area, #audioPlayer, .zv-statusbar')) e.inert = inert;
  }

  close(returnFocus = false) {
    if (!this.isOpen()) return;
    $('sidebar').classList.remove('open');
    $('drawerBackdrop').hidden = true;
    this.setBehind(false);
    $('treeToggle').setAttribute('aria-expanded', 'false');
    if (returnFocus) $('treeToggle').focus();
  }

  // A topic, a file or a new topic was chosen in the drawer: it makes way, and focus that was in
  // it goes back to the button that opened it. False when there was no drawer to close.
  closeAfterChoice() {
    if (!this.isOpen()) return false;
    const inside = $('sidebar').contains(document.activeElement) || document.activeElement === document.body;
    this.close(inside);
    return true;
  }
}

class ZuvoVoiceApp {
  constructor() {
    const editor = $('editor');
    // The parts call each other only through what they are given; the arrows resolve at call
    // time, after every part is built.
    this.saves = new SaveQueue({
      send: (sid, content) => rpc('voiceservice.save_content', { topic_sid: sid, content }),
      onSaved: (sid, text) => this.topics.saved(sid, text),
      onFailed: (e, failures) => this.topics.saveFailed(e, failures),
      onChange: () => this.topics.renderSaveState(),
    });
    this.lists = new TopicLists({ saves: this.saves });
    this.tree = new TreeViewManager({
      lists: this.lists,
      actions: {
        openTopic: (sid, node) => this.topics.open(sid, node),
        openTransform: (url, sid, style) => this.topics.openTransform(url, sid, style),
        createTopic: (path, name, options) => this.topics.createTopic(path, name, options),
        createFolder: (path, name, options) => this.topics.createFolder(path, name, options),
        rename: (sid, type, name) => this.topics.rename(sid, type, name),
        showMenu: (x, y, id, type, element) => this.contextMenu.show(x, y, id, type, element),
        play: (url, filename) => this.player.play(url, filename),
        closeDrawer: () => this.drawer.closeAfterChoice(),
      },
    });
    this.preview = new PreviewPane({
      editor,
      container: $('preview'),
      wordCount: $('wordCount'),
      render: createMarkdownRenderer(window.marked, window.hljs, location.href),
      highlighter: window.hljs,
    });
    this.tools = new EditorTools({ editor, onEdited: () => this.topics.edited() });
    this.topics = new TopicController({
      editor,
      lists: this.lists,
      tree: this.tree,
      saves: this.saves,
      preview: this.preview,
      tools: this.tools,
      closeDrawer: () => this.drawer.closeAfterChoice(),
      recordsInto: (sid) => this.recording.recordsInto(sid),
    });
    this.player = new AudioPlayer({ onGone: () => this.tree.load() });
    this.recording = new RecordingSession({
      lists: this.lists,
      player: this.player,
      currentTopic: () => this.topics.currentTopicSid,
      onTranscript: (sid, text) => this.topics.appendTranscript(sid, text),
      reload: () => this.tree.load(),
    });
    this.contextMenu = new ContextMenu({ tree: this.tree, topics: this.topics, recording: this.recording, player: this.player });
    this.drawer = new Drawer(this.tree);
    this.setUpTheme();
    this.wire();
    this.tree.load();
    this.preview.refresh();
  }

  // The page's state under the names it has always had, read from the parts that own it.
  get currentTopicSid() {
    return this.topics.currentTopicSid;
  }

  get isEditingTransform() {
    return this.topics.isEditingTransform;
  }

  get recordingTopicSid() {
    return this.recording.topicSid;
  }

  get isRecording() {
    return this.recording.isRecording;
  }

  get isStarting() {
    return this.recording.isStarting;
  }

  get isPaused() {
    return this.recording.isPaused;
  }

  get ws() {
    return this.recording.ws;
  }

  get audioContext() {
    return this.recording.audioContext;
  }

  get mediaStream() {
    return this.recording.mediaStream;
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
    const topics = this.topics;
    const menu = $('transformMenu');
    for (const s of TRANSFORM_STYLES) {
      if (s.style === 'dutch') menu.appendChild(Object.assign(el('li'), { innerHTML: '<hr class="dropdown-divider">' }));
      const li = el('li');
      const b = el('button', 'dropdown-item');
      b.type = 'button';
      b.dataset.style = s.style;
      b.append(icon(s.icon), el('span', '', s.label));
      b.addEventListener('click', () => topics.transform(s.style));
      li.appendChild(b);
      menu.appendChild(li);
      if (s.style === 'spellcheck') menu.appendChild(Object.assign(el('li'), { innerHTML: '<hr class="dropdown-divider">' }));
    }
    $('copyBtn').addEventListener('click', () => topics.copyToClipboard());
    $('deleteParaBtn').addEventListener('click', () => topics.deleteParagraphAtCursor());
    $('resetBtn').addEventListener('click', () => topics.resetTopic());
    $('recordBtn').addEventListener('click', (e) => this.recording.onButton(e));
    $('pauseBtn').addEventListener('click', () => this.recording.togglePause());
    $('newTopicBtn').addEventListener('click', (e) => {
      e.stopPropagation();
      this.tree.showNewItemInput('', 'topic', $('newTopicBtn'));
    });
    $('newFolderBtn').addEventListener('click', (e) => {
      e.stopPropagation();
      this.tree.showNewItemInput('', 'folder', $('newFolderBtn'));
    });
    $('refreshBtn').addEventListener('click', () => this.tree.load());
    topics.nameInput.addEventListener('change', () => topics.handleTopicNameChange());
    topics.nameInput.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        topics.editor.focus();  // leaving the field fires its one change event
      }
    });
  }
}

const start = () => {
  window.app = new ZuvoVoiceApp();
};
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
