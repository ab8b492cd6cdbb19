// The audio player bar: one recording at a time from /files/audio.
import { formatTime } from './helpers.js';
import { $, icon, showToast } from './ui.js';

export class AudioPlayer {
  // `onGone` runs when the file played is no longer on the server (deleted, or replaced by its OGG).
  constructor({ onGone }) {
    this.onGone = onGone;
    this.bar = $('audioPlayer');
    this.audio = new Audio();
    this.audio.preload = 'metadata';
    this.audio.volume = 0.8;
    this.playBtn = $('playerPlay');
    this.seek = $('playerSeek');
    this.time = $('playerTime');
    this.url = null;
    this.filename = null;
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

  // A file that cannot be loaded: gone, or not playable.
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
      this.onGone();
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
    $('playerName').textContent = this.filename;
    $('playerName').title = this.filename;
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
