// The recording session: the microphone captured block by block, sent as 16 kHz PCM over /ws,
// and what the session sends back. One recording at a time; the topic controller gets the
// transcripts, for the topic the recording was started in.
import { pcmFrame, recordButtonView, startMessage, unconvertedAudio } from './helpers.js';
import { BASE, rpc } from './rpc.js';
import { $, icon, showToast } from './ui.js';

export class RecordingSession {
  // `lists`: the cached lists (a topic's recordings); `player`: closed when a recording starts;
  // `currentTopic()`: the topic shown, the one a recording starts in; `onTranscript(sid, text)`:
  // a transcript of the recording of `sid`; `reload()`: the tree loads again.
  constructor({ lists, player, currentTopic, onTranscript, reload }) {
    this.lists = lists;
    this.player = player;
    this.currentTopic = currentTopic;
    this.onTranscript = onTranscript;
    this.reload = reload;
    this.state = 'idle';  // idle -> starting -> recording -> stopping -> idle
    this.isPaused = false;
    this.topicSid = null;  // the topic being recorded
    this.finishing = new Map();  // sid -> sockets stopped but still bringing its last transcripts
    this.ws = null;
    this.audioContext = null;
    this.mediaStream = null;
    this.source = null;
    this.processor = null;
    this.wavsBefore = null;
    this.conversionTimer = null;
    this.render();
  }

  get isRecording() {
    return this.state === 'recording';
  }

  get isStarting() {
    return this.state === 'starting';
  }

  // Whether transcripts may still come for `sid`: it is recorded, or a stopped session of it
  // has not sent its last words yet.
  recordsInto(sid) {
    return (this.state !== 'idle' && this.topicSid === sid) || this.finishing.has(sid);
  }

  wsUrl() {
    return `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}${BASE}/ws`;
  }

  // The Record/Stop button. While a start or a stop is under way it does nothing, nor does the
  // second click of a double click: a Stop stays stopped until Record is clicked afresh.
  onButton(event) {
    if (event && event.detail > 1) return;
    if (this.state === 'starting' || this.state === 'stopping') return;
    if (this.state === 'recording') {
      this.stop();
      return;
    }
    if (!this.currentTopic()) {
      showToast('Select or create a topic first', 'warning');
      return;
    }
    this.start();
  }

  setState(state) {
    this.state = state;
    this.render();
  }

  // The button's words, icon, tooltip and spoken name follow the state, at every width.
  render() {
    const view = recordButtonView(this.state);
    const btn = $('recordBtn');
    btn.classList.toggle('recording', view.pulsing);
    btn.title = view.label;
    $('recordLabel').textContent = view.label;
    const ic = btn.querySelector('i');
    if (ic) {
      ic.className = `bi bi-${view.icon}`;
      ic.setAttribute('aria-hidden', 'true');
    }
    if (view.busy) btn.setAttribute('aria-disabled', 'true');
    else btn.removeAttribute('aria-disabled');
  }

  async start() {
    const sid = this.currentTopic();
    if (this.state !== 'idle' || !sid) return;
    this.setState('starting');
    this.player.close();
    this.topicSid = sid;
    const known = new Set(unconvertedAudio(this.lists.getTopicBySid(sid)).map((a) => a.filename));
    // The microphone before the session: a refused one must leave no recording behind.
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({
        audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true },
      });
    } catch (e) {
      console.error('Opening the microphone failed:', e);
      showToast(`Failed: ${e.message}`, 'danger');
      this.topicSid = null;
      this.setState('idle');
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

    try {
      const ws = new WebSocket(this.wsUrl());
      ws.binaryType = 'arraybuffer';
      this.ws = ws;
      ws.onopen = () => {
        ws.send(startMessage(sid, audioDir));
        if (this.ws === ws && !this.isRecording) this.updateStatus('connected', 'Connected');
      };
      ws.onmessage = (e) => this.handleMessage(e, sid, ws);
      ws.onerror = () => {
        showToast('Connection error', 'danger');
        if (this.ws === ws) this.stop();
      };
      ws.onclose = () => {
        if (ws.finish) ws.finish();
        if (this.ws === ws) {
          // The session ended on its own: the recording cannot go on.
          this.stop();
          this.updateStatus('disconnected', 'Disconnected');
          if (window.zuvoStatus) window.zuvoStatus.recheck();
        } else if (!this.ws && this.state !== 'starting') {
          this.updateStatus('disconnected', 'Ready');
        }
      };

      const ctx = new AudioContext();
      this.audioContext = ctx;
      this.source = ctx.createMediaStreamSource(stream);
      this.processor = ctx.createScriptProcessor(4096, 2, 1);
      this.processor.onaudioprocess = (e) => {
        if (ws.readyState !== WebSocket.OPEN || this.state !== 'recording' || this.isPaused || this.ws !== ws) return;
        const input = e.inputBuffer;
        const channels = [];
        for (let c = 0; c < Math.min(2, input.numberOfChannels); c++) channels.push(input.getChannelData(c));
        ws.send(pcmFrame(channels, ctx.sampleRate).buffer);
      };
      this.source.connect(this.processor);
      this.processor.connect(ctx.destination);

      this.isPaused = false;
      this.wavsBefore = known;
      this.setState('recording');
      $('pauseBtn').disabled = false;
      this.showPaused();
      this.updateStatus('recording', 'Recording...');
    } catch (e) {
      console.error('Starting the recording failed:', e);
      showToast(`Failed: ${e.message}`, 'danger');
      this.stop();
    }
  }

  // A toggle button: its name stays "Pause" and its pressed state is heard as the icon is seen.
  showPaused() {
    const btn = $('pauseBtn');
    btn.replaceChildren(icon(this.isPaused ? 'play-fill' : 'pause-fill'));
    btn.setAttribute('aria-pressed', this.isPaused ? 'true' : 'false');
  }

  togglePause() {
    if (this.state !== 'recording') return;
    this.isPaused = !this.isPaused;
    this.showPaused();
    if (this.isPaused) this.updateStatus('paused', 'Paused');
    else this.updateStatus('recording', 'Recording...');
  }

  // The microphone is released and the session told at once; the stop is over once the audio
  // context has closed, and until then the button takes no click.
  stop() {
    if (this.state === 'idle' || this.state === 'stopping') return;
    this.setState('stopping');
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
      const topicSid = this.topicSid;
      const known = this.wavsBefore || new Set();
      this.finishing.set(topicSid, (this.finishing.get(topicSid) || 0) + 1);
      ws.finish = () => {
        ws.finish = null;
        clearTimeout(timer);
        const left = (this.finishing.get(topicSid) || 1) - 1;
        if (left) this.finishing.set(topicSid, left);
        else this.finishing.delete(topicSid);
        if (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING) ws.close();
        this.reload().then(() => this.watchConversion(topicSid, known));
      };
      timer = setTimeout(() => ws.finish && ws.finish(), 60000);
    } else if (ws) {
      ws.close();
    }
    const ctx = this.audioContext;
    this.audioContext = null;
    this.isPaused = false;
    this.topicSid = null;
    $('pauseBtn').disabled = true;
    this.showPaused();
    this.updateStatus('disconnected', 'Ready');
    const closed = ctx ? ctx.close().catch(() => {}) : Promise.resolve();
    closed.then(() => {
      if (this.state === 'stopping') this.setState('idle');
    });
  }

  // The session turns a finished WAV into an OGG in the background: the tree follows until
  // no recording made since `known` waits for its OGG, or the conversion's own limit has passed
  // (a failed conversion keeps its WAV).
  watchConversion(sid, known) {
    clearTimeout(this.conversionTimer);
    const started = Date.now();
    const check = () => {
      const waiting = unconvertedAudio(this.lists.getTopicBySid(sid)).filter((a) => !known.has(a.filename));
      const age = Date.now() - started;
      if (!waiting.length || age > 310000) return;
      this.conversionTimer = setTimeout(
        async () => {
          await this.reload();
          check();
        },
        age < 15000 ? 500 : 5000,
      );
    };
    check();
  }

  // Messages of one socket, in arrival order; `topicSid` is the topic that socket records into.
  handleMessage(event, topicSid, ws) {
    if (typeof event.data !== 'string') return;
    let msg;
    try {
      msg = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    try {
      if (msg.type === 'transcription') {
        if (typeof msg.text !== 'string') return;
        this.onTranscript(topicSid, msg.text);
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
  }

  updateStatus(state, text) {
    $('statusIndicator').className = `zv-indicator ${state}`;
    $('statusText').textContent = text;
  }
}
