'use strict';
// Test support: the real service with the fake voice service and the fake cloud provider behind
// it, reachable over TCP (a byte-for-byte relay to ui.sock, or nginx), and headless Chromium.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const BINARY_DIR = process.env.ZUVO_BINARY_DIR || path.resolve(__dirname, '../../build');
const BIN = path.join(BINARY_DIR, 'bin');
const CHROMIUM = process.env.ZUVO_CHROMIUM || '/usr/bin/chromium';
const SOURCE_DIR = path.resolve(__dirname, '../..');

// Temporary directories go when the test process ends, whatever happened.
const tempDirs = [];
process.on('exit', () => {
  for (const d of tempDirs) fs.rmSync(d, { recursive: true, force: true });
});

function tempDir(tag) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), `zuvo-${tag}-`));
  tempDirs.push(d);
  return d;
}

async function waitFor(check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

class Child {
  constructor(name, cmd, args, options) {
    this.name = name;
    this.output = '';
    this.proc = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    for (const s of [this.proc.stdout, this.proc.stderr]) s.on('data', (d) => (this.output += d));
  }
  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
    const r = await this.exited;
    clearTimeout(timer);
    return r;
  }
}

// A TCP port on loopback that relays every connection to a Unix socket, upgrades included.
function relay(socketPath) {
  return new Promise((resolve) => {
    const server = net.createServer((client) => {
      const upstream = net.connect(socketPath);
      client.pipe(upstream).pipe(client);
      const end = () => {
        client.destroy();
        upstream.destroy();
      };
      client.on('error', end);
      upstream.on('error', end);
      client.on('close', end);
      upstream.on('close', end);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// One JSON-RPC call through the service's /rpc, straight over ui.sock.
function rpcDirect(socketPath, method, params = {}) {
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method, params });
  return new Promise((resolve, reject) => {
    const req = http.request(
      { socketPath, path: '/rpc', method: 'POST', headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => {
          const reply = JSON.parse(text);
          if (reply.error) reject(new Error(reply.error.message));
          else resolve(reply.result);
        });
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

function getDirect(socketPath, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ socketPath, path: target, method: 'GET', headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    req.end();
  });
}

// The service on a fresh directory (home, data and sockets in one), its two fake peers, and a
// TCP relay. `transcript` is what the fake provider answers for every recognition.
async function startStack({ transcript = 'hello from the fake provider' } = {}) {
  const dir = tempDir('page');
  const rpcSock = path.join(dir, 'vodi_zozed', 'rpc.sock');
  const uiSock = path.join(dir, 'vodi_zozed', 'ui.sock');
  const children = [];
  const stack = { dir, uiSock, rpcSock, children };

  const fake = new Child('fake_voice_service', path.join(BIN, 'fake_voice_service'), [rpcSock]);
  children.push(fake);
  await waitFor(() => fs.existsSync(rpcSock), 'the fake voice service');

  const provider = new Child('fake_provider', path.join(BIN, 'fake_provider'), ['--text', transcript]);
  children.push(provider);
  const port = await waitFor(() => /^(\d+)\s*$/m.exec(provider.output)?.[1], 'the fake provider');

  const env = {
    PATH: process.env.PATH,
    HOME: dir,
    ZUVO_SOCKET_DIR: dir,
    VODI_ZOZED_DATA: dir,
    GROQ_API_KEY: 'sk-browser-test',
    GROQ_API_ORIGIN: `http://127.0.0.1:${port}`,
    ZUVO_WORKERS: '2',
  };
  const service = new Child('ruvo_vedez_ov', path.join(BIN, 'ruvo_vedez_ov'), [], { env });
  children.push(service);
  await waitFor(() => fs.existsSync(uiSock) && /listening on/.test(service.output), 'the service');

  const tcp = await relay(uiSock);
  stack.origin = `http://127.0.0.1:${tcp.address().port}`;
  stack.rpc = (method, params) => rpcDirect(uiSock, method, params);
  stack.get = (target, headers) => getDirect(uiSock, target, headers);
  // The fake voice service answers every call of `method` that much later (0: at once).
  stack.setAnswerDelay = (method, ms) => rpcDirect(rpcSock, 'fake.set_answer_delay', { method, ms });
  stack.logs = () => children.map((c) => `--- ${c.name}\n${c.output}`).join('\n');
  stack.stop = async () => {
    tcp.close();
    for (const c of children.reverse()) await c.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return stack;
}

// Debian's nginx as a foreground child on a loopback port, with the service under /voice/.
async function startNginx(uiSock) {
  const prefix = tempDir('nginx');
  const port = await new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
  const conf = fs
    .readFileSync(path.join(__dirname, 'nginx.conf.in'), 'utf8')
    .replaceAll('@PREFIX@', prefix)
    .replaceAll('@PORT@', String(port))
    .replaceAll('@UI_SOCK@', uiSock);
  fs.writeFileSync(path.join(prefix, 'nginx.conf'), conf);
  const nginx = new Child('nginx', '/usr/sbin/nginx', ['-p', prefix, '-c', path.join(prefix, 'nginx.conf'), '-e', path.join(prefix, 'error.log')]);
  const origin = `http://127.0.0.1:${port}`;
  await waitFor(
    () =>
      new Promise((resolve) => {
        const c = net.connect(port, '127.0.0.1', () => {
          c.destroy();
          resolve(true);
        });
        c.on('error', () => resolve(false));
      }),
    'nginx',
  );
  return {
    origin,
    output: () => nginx.output + (fs.existsSync(path.join(prefix, 'error.log')) ? fs.readFileSync(path.join(prefix, 'error.log'), 'utf8') : ''),
    stop: async () => {
      await nginx.stop();
      fs.rmSync(prefix, { recursive: true, force: true });
    },
  };
}

const BASE_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Headless Chromium on a fresh profile; with `audioFile` its fake microphone plays that WAV,
// and with `microphone: 'denied'` the page's request for it is refused.
async function launchBrowser({ audioFile, colorScheme = 'dark', microphone = 'granted' } = {}) {
  let chromium;
  try {
    ({ chromium } = require('playwright-core'));
  } catch (e) {
    throw new Error('playwright-core is missing in tests/browser/node_modules: run scripts/install-deps.sh (it runs npm ci there)');
  }
  const profile = tempDir('chromium');
  const args = ['--headless', ...BASE_FLAGS];
  if (audioFile) {
    args.push('--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${audioFile}`);
    if (microphone === 'granted') args.push('--use-fake-ui-for-media-stream');
  }
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args,
    viewport: { width: 1280, height: 800 },
    colorScheme,
  });
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// Speech for the fake microphone: espeak-ng phrases with pauses, as 48 kHz stereo.
function makeSpeechWav(file, phrases) {
  const dir = path.dirname(file);
  const parts = [];
  const silence = path.join(dir, 'silence.wav');
  let r = spawnSync('sox', ['-n', '-r', '22050', '-c', '1', '-b', '16', silence, 'trim', '0', '1.0']);
  if (r.status !== 0) throw new Error(`sox failed: ${r.stderr}`);
  parts.push(silence);
  phrases.forEach((p, i) => {
    const f = path.join(dir, `phrase${i}.wav`);
    r = spawnSync('espeak-ng', ['-v', 'en', '-s', '150', '-w', f, p]);
    if (r.status !== 0) throw new Error(`espeak-ng failed: ${r.stderr}`);
    parts.push(f, silence);
  });
  r = spawnSync('sox', [...parts, '-r', '48000', '-c', '2', '-b', '16', file]);
  if (r.status !== 0) throw new Error(`sox failed: ${r.stderr}`);
  return file;
}

// Every notification the page shows, in order, seen from its first moment.
async function watchToasts(page) {
  const toasts = [];
  await page.exposeFunction('noteToast', (t) => toasts.push(t));
  await page.addInitScript(() => {
    new MutationObserver((list) => {
      for (const m of list) for (const n of m.addedNodes) if (n.classList && n.classList.contains('zv-toast')) window.noteToast(n.querySelector('.zv-toast-text').textContent);
    }).observe(document, { childList: true, subtree: true });
  });
  return toasts;
}

// A session of the test's own script in place of /ws; `onStart` and `onStop` get the page's socket.
async function scriptedSession(page, { onStart, onStop } = {}) {
  const session = { fromPage: [], closed: false, server: null };
  await page.routeWebSocket('**/ws', (ws) => {
    session.server = ws;
    ws.onMessage((m) => {
      session.fromPage.push(typeof m === 'string' ? m : m.length);
      if (typeof m !== 'string') return;
      const msg = JSON.parse(m);
      if (msg.type === 'start') {
        ws.send('{"type":"status","message":"Connected. Click Record to start."}');
        ws.send('{"type":"status","message":"Recording started..."}');
        if (onStart) onStart(ws);
      }
      if (msg.type === 'stop' && onStop) onStop(ws);
    });
    ws.onClose((code, reason) => {
      session.closed = true;
      ws.close({ code, reason });
    });
  });
  return session;
}

module.exports = { BINARY_DIR, SOURCE_DIR, startStack, startNginx, launchBrowser, makeSpeechWav, scriptedSession, waitFor, tempDir, watchToasts };
