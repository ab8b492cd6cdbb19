// The cached lists of topics and folders, owned here alone: the tree shows them, the topic
// controller reads them and tells them what this page wrote. Text this page wrote since a load
// began, or has not got saved, wins over what the load brings back.
import { pathOf } from './helpers.js';
import { rpc } from './rpc.js';

export class TopicLists {
  // `saves`: the save queue, whose sends a load waits for and whose texts of vanished topics it drops.
  constructor({ saves }) {
    this.saves = saves;
    this.topics = [];
    this.folders = [];
    this.loaded = false;  // a load has succeeded once
    this.written = new Map();  // sid -> { text, seq, saved }
    this.contentSeq = 0;
    this.index = null;  // sid -> topic and folder of the lists last loaded
  }

  // Made again only when a load brings new lists: a switch looks up sids many times.
  lookup() {
    const x = this.index;
    if (x && x.topics === this.topics && x.folders === this.folders && x.topicCount === this.topics.length && x.folderCount === this.folders.length) return x;
    const topic = new Map();
    const folder = new Map();
    for (const t of this.topics) if (!topic.has(t.sid)) topic.set(t.sid, t);
    for (const f of this.folders) if (!folder.has(f.sid)) folder.set(f.sid, f);
    this.index = { topics: this.topics, folders: this.folders, topicCount: this.topics.length, folderCount: this.folders.length, topic, folder };
    return this.index;
  }

  getTopicBySid(sid) {
    return this.lookup().topic.get(sid);
  }

  getFolderBySid(sid) {
    return this.lookup().folder.get(sid);
  }

  folderByPath(path) {
    return path ? this.folders.find((f) => pathOf(f) === path) : undefined;
  }

  nameOf(sid) {
    const t = this.getTopicBySid(sid);
    return t ? String(t.name) : sid;
  }

  // A topic's newest text, saved or not.
  textOf(sid) {
    const w = this.written.get(sid);
    if (w && !w.saved) return w.text;
    const topic = this.getTopicBySid(sid);
    if (topic) return typeof topic.content === 'string' ? topic.content : '';
    return w ? w.text : '';
  }

  // `saved`: the voice service is known to hold this very text already.
  noteWritten(sid, text, saved = false) {
    this.written.set(sid, { text, seq: ++this.contentSeq, saved });
    const topic = this.getTopicBySid(sid);
    if (topic) topic.content = text;
  }

  markSaved(sid, text) {
    const w = this.written.get(sid);
    if (w && w.text === text) w.saved = true;
  }

  isSaved(sid) {
    const w = this.written.get(sid);
    return !w || w.saved;
  }

  forget(sid) {
    this.written.delete(sid);
  }

  setName(sid, name) {
    const topic = this.getTopicBySid(sid);
    if (topic) topic.name = name;
  }

  // Both lists, fetched after the saves already sent; a failure leaves them as they were.
  async load() {
    const since = this.contentSeq;
    await this.saves.drained();
    const [topics, folders] = await Promise.all([rpc('voiceservice.list_all_topics', {}), rpc('voiceservice.list_all_folders', {})]);
    this.topics = Array.isArray(topics) ? topics : [];
    this.folders = Array.isArray(folders) ? folders : [];
    this.loaded = true;
    this.merge(since);
  }

  merge(since) {
    const known = new Set(this.topics.map((t) => t.sid));
    for (const [sid, w] of this.written) {
      // A topic written to before the load began and gone from it cannot take its text any more.
      if (!known.has(sid)) {
        if (w.seq > since) continue;
        this.written.delete(sid);
        this.saves.take(sid);
        continue;
      }
      if (w.seq <= since && w.saved) continue;
      this.getTopicBySid(sid).content = w.text;
    }
  }
}
