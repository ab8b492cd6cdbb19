// The topic tree in the sidebar: folders, topics and their files as a WAI-ARIA tree with one tab
// stop. It only shows and highlights; opening a topic or a transform is the topic controller's.
import { buildTree, topicChildren } from './helpers.js';
import { BASE } from './rpc.js';
import { $, el, icon } from './ui.js';

export class TreeViewManager {
  // `lists`: the cached lists it shows. `actions`: what rows ask for, done by their owners:
  // openTopic(sid, node), openTransform(url, sid, style), createTopic and createFolder(path, name,
  // options), rename(sid, type, name), showMenu(x, y, id, type, element), play(url, filename),
  // closeDrawer().
  constructor({ lists, actions }) {
    this.lists = lists;
    this.actions = actions;
    this.expandedSids = new Set();
    this.selectedSid = null;
    this.selectedType = null;
    this.container = $('treeView');
    this.nodes = new Map();  // node id -> node, rebuilt by every render
    this.focusedId = null;  // the row that takes the tree's one tab stop while focus is inside
    this.container.addEventListener('keydown', (e) => this.onKeyDown(e));
    this.container.addEventListener('focusin', (e) => {
      const item = e.target.closest && e.target.closest('.zv-node');
      if (item && e.target === item) this.setTabStop(item.dataset.id, true);
    });
    // Tabbing back into the tree lands on the selected row, wherever focus last was in it.
    this.container.addEventListener('focusout', (e) => {
      if (!e.relatedTarget || !this.container.contains(e.relatedTarget)) this.setTabStop(null);
    });
    // The Menu key on a focused row (rows stop their own pointer menus).
    this.container.addEventListener('contextmenu', (e) => {
      if (!e.target.classList || !e.target.classList.contains('zv-node')) return;
      e.preventDefault();
      this.openMenuFor(e.target);
    });
  }

  get topics() {
    return this.lists.topics;
  }

  get folders() {
    return this.lists.folders;
  }

  async load() {
    try {
      await this.lists.load();
      this.render(this.buildTree());
    } catch (e) {
      console.error('Loading the topic tree failed:', e);
      // A tree shown before stays; with none yet, an empty sidebar would say nothing.
      if (!this.lists.loaded) this.renderUnreachable(e);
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
    return this.lists.getTopicBySid(sid);
  }

  getFolderBySid(sid) {
    return this.lists.getFolderBySid(sid);
  }

  folderByPath(path) {
    return this.lists.folderByPath(path);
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
    const stop = this.setTabStop(this.focusedId, hadFocus);
    if (hadFocus && stop) stop.focus();
  }

  items() {
    return [...this.container.querySelectorAll('.zv-node')];
  }

  itemById(id) {
    return id ? this.items().find((n) => n.dataset.id === id) : undefined;
  }

  // The tree's one tab stop. While focus is inside the tree it follows focus (`id`); from outside,
  // the tree is entered at the selected row, else at the first.
  setTabStop(id, followFocus = this.container.contains(document.activeElement)) {
    const items = this.items();
    const find = (x) => (x ? items.find((n) => n.dataset.id === x) : undefined);
    const stop = (followFocus && find(id)) || find(this.selectedSid) || items[0];
    for (const n of items) n.tabIndex = n === stop ? 0 : -1;
    if (stop && followFocus) this.focusedId = stop.dataset.id;
    return stop;
  }

  focusItem(id) {
    const item = this.setTabStop(id, true);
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
    this.actions.showMenu(Math.round(r.left + 24), Math.round(r.bottom), item.dataset.id, item.dataset.type, item);
  }

  // Enter on a row: what a click does, except that a topic is opened without folding it.
  async activate(node, id) {
    if (!node) return;
    if (node.type === 'folder') {
      this.toggleExpand(id);
      return;
    }
    await this.open(node, id);
  }

  // A row chosen by the user: on a phone the drawer makes way for what was opened.
  async open(node, id) {
    if (node.type === 'topic') this.selectTopic(id);
    else if (node.type === 'content') this.selectContent(node.topicSid);
    const loading = node.type === 'transform' ? this.loadTransform(node.url, node.topicSid, node.style) : null;
    this.actions.closeDrawer();
    if (node.type === 'audio') this.actions.play(node.url, node.filename);
    await loading;
  }

  // What the tree is asked to open is a switch of the topic controller's.
  selectTopic(sid) {
    return this.actions.openTopic(sid);
  }

  selectContent(topicSid) {
    return this.actions.openTopic(topicSid, { id: `${topicSid}:content`, type: 'content' });
  }

  loadTransform(url, topicSid, style) {
    return this.actions.openTransform(url, topicSid, style);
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
    row.style.setProperty('--zv-depth', String(depth));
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
      this.actions.showMenu(e.clientX, e.clientY, id, node.type, wrap);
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
    if (node.type === 'folder') {
      this.toggleExpand(id);
      return;
    }
    if (node.type === 'topic') this.toggleExpand(id);
    await this.open(node, id);
  }

  // Shown expanded from the next render on.
  expand(sid) {
    this.expandedSids.add(sid);
  }

  toggleExpand(sid) {
    if (this.expandedSids.has(sid)) this.expandedSids.delete(sid);
    else this.expandedSids.add(sid);
    this.render();
  }

  // Highlights a row in place; the topic controller decides what is selected.
  select(id, type) {
    this.selectedSid = id;
    this.selectedType = type;
    for (const n of this.items()) {
      const on = n.dataset.id === id;
      n.setAttribute('aria-selected', on ? 'true' : 'false');
      n.querySelector(':scope > .zv-row').classList.toggle('selected', on);
    }
    if (!this.container.contains(document.activeElement)) this.setTabStop(null);
  }

  // An input row that submits exactly once, by Enter or by leaving it; `how` tells which, so that
  // Enter can hand the focus on while leaving the field lets it go where the user sent it.
  inlineInput(input, row, submit, cancel) {
    let done = false;
    const finish = (fn) => {
      if (done) return;
      done = true;
      fn();
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        finish(() => submit(input.value, 'enter'));
      } else if (e.key === 'Escape') {
        e.preventDefault();
        finish(cancel);
      }
    });
    input.addEventListener('blur', () => {
      setTimeout(() => {
        if (row.isConnected) finish(() => submit(input.value, 'blur'));
      }, 100);
    });
    input.addEventListener('click', (e) => e.stopPropagation());
  }

  // `returnTo`: what gets the focus back when the input is cancelled (the button or the row
  // the input was asked for from).
  showNewItemInput(parentPath, type, returnTo = null) {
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
    row.style.setProperty('--zv-depth', String(depth));
    const input = el('input', 'form-control form-control-sm zv-inline-input');
    input.type = 'text';
    input.placeholder = type === 'folder' ? 'Folder name...' : 'Topic name...';
    row.append(el('span', 'zv-arrow'), icon(type === 'folder' ? 'folder-fill' : 'chat-square-text'), input);
    host.prepend(row);
    input.focus();
    const restore = () => {
      if (returnTo && returnTo.isConnected) returnTo.focus();
      else if (folder) this.focusItem(folder.sid);
    };
    this.inlineInput(
      input,
      row,
      async (value, how) => {
        const name = value.trim();
        if (!name) {
          await this.load();
          if (how === 'enter') restore();
          return;
        }
        const focus = how === 'enter';
        if (type === 'folder') await this.actions.createFolder(parentPath, name, { focus });
        else await this.actions.createTopic(parentPath, name, { focus });
      },
      async () => {
        await this.load();
        restore();
      },
    );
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
    this.inlineInput(
      input,
      wrap,
      async (value, how) => {
        const name = value.trim();
        if (name && name !== current) await this.actions.rename(sid, type, name);
        else await this.load();
        if (how === 'enter') this.focusItem(sid);
      },
      async () => {
        await this.load();
        this.focusItem(sid);
      },
    );
  }
}
