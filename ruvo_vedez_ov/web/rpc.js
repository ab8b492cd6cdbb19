// The only way the page reaches the voice service: JSON-RPC through the service's /rpc.
import { computeBase, httpFailureText, rpcResult } from './helpers.js';

// The URL prefix of every address the page asks for, fixed for the page's life.
export const BASE = computeBase((document.querySelector('meta[name="base-path"]') || { getAttribute: () => '' }).getAttribute('content'), location.pathname);

let counter = 0;

function request(method, params, extra = {}) {
  return fetch(`${BASE}/rpc`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: ++counter, method, params }),
    ...extra,
  });
}

export async function rpc(method, params = {}) {
  const res = await request(method, params);
  const text = await res.text();
  let reply;
  try {
    reply = JSON.parse(text);
  } catch (e) {
    throw new Error(httpFailureText(res.status, res.statusText));
  }
  return rpcResult(reply);
}

// A call sent while the page goes away: it outlives the page, and nobody reads its answer.
export function rpcOnExit(method, params = {}) {
  request(method, params, { keepalive: true }).catch(() => {});
}
