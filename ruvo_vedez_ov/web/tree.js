// The topic tree in the sidebar: folders, topics and their files as a WAI-ARIA tree with one tab
// stop. It only shows and highlights; opening a topic or a transform is the topic controller's.
import { buildTree, hasContent, topicChildren } from './helpers.js';
import { BASE } from './rpc.js';
import { $, el, icon } from './ui.js';

const collator = new Intl.Collator();

function childrenOf(node) {
  if (node.type === 'folder') return node.children || [];
  if (node.type === 'topic') return topicChildren(node.topic, BASE);
  return [];
}

// Nothing holds the focus: what had it (an input row) is gone, so it can be handed on.
const focusIsFree = () => !document.activeElement || document.activeElement === document.body;

// Whether childrenOf(node) has any, without making them (every hidden recording has a shown one).
function hasChildren(node) {
  if (node.type === 'folder') return !!(node.children && node.children.length);
  if (node.type !== 'topic') return false;
  const t = node.topic;
  return hasContent(t) || (Array.isArray(t.audio_files) && t.audio_files.length > 0) || (Array.isArray(t.transforms) && t.transforms.length > 0);
}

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
    this.nodes = new Map();  // node id -> node, of the rows shown
    this.rows = new Map();  // node id -> { wrap, sig, depth }: the rows shown, kept while they look the same
    this.built = null;  // the tree of the lists last loaded
    this.tabStop = null;  // the row that has the tree's tab stop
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
    // Rows are told apart by their id when clicked, so a row kept across loads acts on the
    // node of the newest load.
    this.container.addEventListener('click', (e) => {
      const hit = this.rowEvent(e);
      if (hit) this.onClick(e, hit.node, hit.id);
    });
    this.container.addEventListener('contextmenu', (e) => {
      // The Menu key on a focused row.
      if (e.target.classList && e.target.classList.contains('zv-node')) {
        e.preventDefault();
        this.openMenuFor(e.target);
        return;
      }
      const hit = this.rowEvent(e);
      if (!hit) return;
      e.preventDefault();
      this.actions.showMenu(e.clientX, e.clientY, hit.id, hit.node.type, hit.wrap);
    });
  }

  // The row an event happened on, if it is one of the tree's (not an input row).
  rowEvent(e) {
    const row = e.target.closest && e.target.closest('.zv-row');
    if (!row || row.classList.contains('zv-input-row') || !this.container.contains(row)) return null;
    const wrap = row.parentElement;
    const id = wrap.dataset.id;
    const node = this.nodes.get(id);
    return node ? { id, node, wrap } : null;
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
    this.rows.clear();
    this.tabStop = null;
    const box = el('div', 'zv-tree-empty zv-tree-unreachable');
    box.setAttribute('role', 'alert');
    box.append(icon('plug'), el('div', '', 'Voice service unreachable'), el('div', 'zv-muted', 'Topics appear once it answers: press Refresh to try again.'));
    if (error && error.message) box.appendChild(el('div', 'zv-muted zv-tree-detail', error.message));
    this.container.replaceChildren(box);
  }

  // Built again only when a load brings new lists; a topic's files are read from it at each
  // render. The collator sorts as localeCompare does, many times faster.
  buildTree() {
    const b = this.built;
    if (b && b.topics === this.topics && b.folders === this.folders && b.topicCount === this.topics.length && b.folderCount === this.folders.length)
      return b.nodes;
    const nodes = buildTree(this.topics, this.folders, collator.compare);
    this.built = { topics: this.topics, folders: this.folders, topicCount: this.topics.length, folderCount: this.folders.length, nodes };
    return nodes;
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

  // Brings the rows up to date with the lists and the expanded set: a row that looks the same
  // is kept, only rows that changed are built, and the rows of a collapsed folder or topic are
  // not built at all.
  render(nodes = this.buildTree()) {
    const hadFocus = this.container.contains(document.activeElement) && document.activeElement.classList.contains('zv-node');
    this.nodes.clear();
    if (!nodes.length) {
      this.rows.clear();
      this.tabStop = null;
      const empty = el('div', 'zv-tree-empty');
      empty.append(icon('folder2-open'), el('div', '', 'No topics yet.'), el('div', 'zv-muted', 'Click + to create one.'));
      this.container.replaceChildren(empty);
      return;
    }
    const shown = new Map();
    this.place(this.container, nodes, 0, shown);
    this.rows = shown;
    if (this.tabStop && !this.tabStop.isConnected) this.tabStop = null;
    const stop = this.setTabStop(this.focusedId, hadFocus);
    if (hadFocus && stop && document.activeElement !== stop) stop.focus();
  }

  // `host` gets the rows of `nodes` in order, and nothing else.
  place(host, nodes, depth, shown) {
    const wanted = [];
    for (const n of nodes) {
      const id = n.id || n.sid;
      if (!shown.has(id)) wanted.push(this.rowOf(n, depth, shown));  // an id listed twice is shown once
    }
    const keep = new Set(wanted);
    for (const c of [...host.children]) if (!keep.has(c)) c.remove();
    let cursor = host.firstElementChild;
    for (const w of wanted) {
      if (cursor === w) cursor = cursor.nextElementSibling;
      else host.insertBefore(w, cursor);
    }
  }

  // A changed row takes its new look in its own element, which keeps its place among its
  // siblings (putting a new one there would restyle every row after it), its children's rows,
  // its tab stop and the focus.
  refreshRow(r, fresh, sig, depth) {
    const { wrap } = r;
    const tabIndex = wrap.tabIndex;
    for (const a of [...wrap.attributes]) if (!fresh.hasAttribute(a.name)) wrap.removeAttribute(a.name);
    for (const a of fresh.attributes) if (wrap.getAttribute(a.name) !== a.value) wrap.setAttribute(a.name, a.value);
    wrap.tabIndex = tabIndex;
    wrap.querySelector(':scope > .zv-row').replaceWith(fresh.querySelector(':scope > .zv-row'));
    r.sig = sig;
    r.depth = depth;
  }

  // The row of `n` as it looks now, with the rows below it.
  rowOf(n, depth, shown) {
    const id = n.id || n.sid;
    const expanded = this.expandedSids.has(id);
    const children = expanded ? childrenOf(n) : null;  // a collapsed row's are not made
    const has = children ? children.length > 0 : hasChildren(n);
    const sig = `${n.type}\u0001${n.name}\u0001${n.format || ''}\u0001${depth}\u0001${has}\u0001${expanded}`;
    let r = this.rows.get(id);
    if (!r || r.sig === null) r = { wrap: this.renderNode(n, depth, has, expanded), sig, depth };
    else if (r.sig !== sig) this.refreshRow(r, this.renderNode(n, depth, has, expanded), sig, depth);
    shown.set(id, r);
    this.nodes.set(id, n);
    const last = r.wrap.lastElementChild;
    let box = last && last.classList.contains('zv-children') ? last : null;
    if (has && expanded) {
      if (!box) {
        box = el('div', 'zv-children');
        box.setAttribute('role', 'group');
        r.wrap.appendChild(box);
      }
      this.place(box, children, depth + 1, shown);
    } else if (box) {
      box.remove();
    }
    return r.wrap;
  }

  // Only the row of `id` and the rows below it, when nothing else can have changed; false when
  // that row is not shown as it was.
  renderBranch(id) {
    const r = this.rows.get(id);
    const n = this.nodes.get(id);
    if (!r || !n || r.sig === null || !r.wrap.isConnected) return false;
    const hadFocus = this.container.contains(document.activeElement) && document.activeElement.classList.contains('zv-node');
    const box = r.wrap.querySelector(':scope > .zv-children');
    if (box)
      for (const d of box.querySelectorAll('.zv-node')) {
        this.rows.delete(d.dataset.id);
        this.nodes.delete(d.dataset.id);
      }
    const shown = new Map();
    this.rowOf(n, r.depth, shown);
    for (const [k, v] of shown) this.rows.set(k, v);
    if (this.tabStop && !this.tabStop.isConnected) this.tabStop = null;
    const stop = this.setTabStop(this.focusedId, hadFocus);
    if (hadFocus && stop && document.activeElement !== stop) stop.focus();
    return true;
  }

  items() {
    return [...this.container.querySelectorAll('.zv-node')];
  }

  itemById(id) {
    const r = id ? this.rows.get(id) : undefined;
    return r && r.wrap.isConnected ? r.wrap : undefined;
  }

  // The tree's one tab stop. While focus is inside the tree it follows focus (`id`); from outside,
  // the tree is entered at the selected row, else at the first.
  setTabStop(id, followFocus = this.container.contains(document.activeElement)) {
    const stop = (followFocus && this.itemById(id)) || this.itemById(this.selectedSid) || this.container.querySelector('.zv-node') || undefined;
    if (this.tabStop !== stop) {
      if (this.tabStop) this.tabStop.tabIndex = -1;
      if (stop) stop.tabIndex = 0;
      this.tabStop = stop || null;
    }
    if (stop && followFocus) this.focusedId = stop.dataset.id;
    return stop;
  }

  focusItem(id) {
    const item = this.setTabStop(id, true);
    if (item && item.dataset.id === id) item.focus();
    return item;
  }

  // Focus handed on once a call is answered: the input row that had it is gone by then, and
  // whatever the user has focused meanwhile keeps it.
  focusItemIfFree(id) {
    return focusIsFree() ? this.focusItem(id) : null;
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

  // One row, without its children's rows.
  renderNode(node, depth, hasChildren, expanded) {
    const id = node.id || node.sid;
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

    if (hasChildren) wrap.setAttribute('aria-expanded', expanded ? 'true' : 'false');
    const arrow = el('span', 'zv-arrow');
    arrow.setAttribute('aria-hidden', 'true');
    if (hasChildren) arrow.appendChild(icon(expanded ? 'chevron-down' : 'chevron-right'));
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
    wrap.appendChild(row);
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
    if (!this.renderBranch(sid)) this.render();
  }

  // Highlights a row in place; the topic controller decides what is selected. Rows not shown
  // yet are built highlighted or not.
  select(id, type) {
    const mark = (x, on) => {
      const r = x ? this.rows.get(x) : undefined;
      if (!r) return;
      r.wrap.setAttribute('aria-selected', on ? 'true' : 'false');
      r.wrap.querySelector(':scope > .zv-row').classList.toggle('selected', on);
    };
    mark(this.selectedSid, false);
    this.selectedSid = id;
    this.selectedType = type;
    mark(id, true);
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
      if (!focusIsFree()) return;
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
    const shown = this.rows.get(sid);
    if (shown) shown.sig = null;  // the next render puts a new row in its place, input gone
    input.focus();
    input.select();
    this.inlineInput(
      input,
      wrap,
      async (value, how) => {
        const name = value.trim();
        if (name && name !== current) await this.actions.rename(sid, type, name);
        else await this.load();
        if (how === 'enter') this.focusItemIfFree(sid);
      },
      async () => {
        await this.load();
        this.focusItemIfFree(sid);
      },
    );
  }
}
