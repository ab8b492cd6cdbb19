// The context menu of tree rows: what each kind of node offers, worked by pointer or by keys.
import { placeMenu, TRANSFORM_STYLES } from './helpers.js';
import { rpc } from './rpc.js';
import { $, el, icon, showToast } from './ui.js';

export class ContextMenu {
  // `tree`: the rows the menu is for; `topics`: the topic controller; `recording`: the recording
  // session; `player`: the audio player.
  constructor({ tree, topics, recording, player }) {
    this.tree = tree;
    this.topics = topics;
    this.recording = recording;
    this.player = player;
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
    const node = this.tree.nodes.get(sid);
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
    if (restoreFocus && hadFocus) this.tree.focusItem(this.sid);
  }

  async handleAction(action) {
    const { tree, topics, recording, player } = this;
    const node = tree.nodes.get(this.sid) || {};
    const sid = this.sid;
    const type = this.type;
    if (action.startsWith('transform:')) {
      tree.selectTopic(sid);
      if (topics.currentTopicSid === sid) await topics.transform(action.slice('transform:'.length));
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
        await topics.deleteBySid(sid, type);
        break;
      case 'reset':
        await topics.resetTopic(sid);
        break;
      case 'record':
        if (recording.state === 'stopping') return;
        if (recording.state !== 'idle') {
          showToast('Already recording', 'warning');
          return;
        }
        tree.selectTopic(sid);
        if (topics.currentTopicSid === sid) await recording.start();
        break;
      case 'play':
        player.play(node.url, node.filename);
        break;
      case 'download':
        if (type === 'content') {
          if (topics.currentTopicSid !== node.topicSid || topics.isEditingTransform) tree.selectContent(node.topicSid);
          topics.downloadContent();
        } else if (node.url) {
          window.open(node.url, '_blank', 'noopener,noreferrer');
        }
        break;
      case 'view':
        if (type === 'content') tree.selectContent(node.topicSid);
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
