// The page's own service worker. Two jobs, for the page's own files only;
// nothing else passes through it, and it serves nothing from a cache.
//
// Isolation: on hosts that cannot send the two headers that make a page
// cross-origin isolated (which the module with threads needs), it adds
// them to the page's files as it serves them.
//
// Downloads streamed as they are made: an output is saved as a download
// that this worker answers with a stream, fed by the page's engine worker
// as the engine writes (never held whole anywhere); with threads the bytes
// come through a channel the page gives for the download (a message
// { op: 'sortie', download: id } with its port), else in requests. Under
// sortie/<id>/:
//   GET  <name>   the download itself (the page opens it in a hidden frame)
//   POST put      the output's next bytes; answered once the stream has
//                 room again, so that a slow disk holds the engine back
//   POST end      body: the engine's MD5 of what it wrote; the stream ends
//                 whole if what it passed on has that MD5 ("ok"), else it
//                 fails ("different")
//   POST fail     the stream fails: the browser marks the download failed
//   GET  sonde    "ok": the engine worker's requests reach this worker
// A stream that never ends whole is failed, never closed: a download cut
// short never looks like a whole file.
'use strict';

importScripts('md5.js');

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

const room = 8 << 20;  // bytes the stream holds before put waits
const opening_time = 60000;  // for the download to start (a browser may ask the player first)
const downloads = new Map();  // id -> state
let held_most = 0;  // the most bytes a stream has held waiting for the browser

function download(id) {
  let d = downloads.get(id);
  if (!d) {
    d = { controller: null, sum: new md5(), waiting: null, ended: false };
    d.opened = new Promise((resolve) => { d.open = resolve; });
    downloads.set(id, d);
  }
  return d;
}

function fail(d, why) {
  if (d.ended) return;
  d.ended = true;
  if (d.controller) d.controller.error(new Error(why));
  if (d.waiting) d.waiting();
}

function answer(text) {
  return new Response(text, { headers: { 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-store' } });
}

function stream_response(d, name) {
  const stream = new ReadableStream({
    start(controller) {
      d.controller = controller;
      d.open();
      // failed before the browser asked for it: the download starts failed
      if (d.ended) setTimeout(() => controller.error(new Error('the output was not finished')));
    },
    pull() {
      const waiting = d.waiting;
      d.waiting = null;
      if (waiting) waiting();
    },
    // the player cancelled the download in the browser
    cancel() {
      d.ended = true;
      d.cancelled = true;
      if (d.waiting) d.waiting();
    },
  }, { highWaterMark: room, size: (chunk) => chunk.byteLength });
  return new Response(stream, { headers: {
    'Content-Type': 'application/octet-stream',
    'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(name)}`,
    'Cache-Control': 'no-store',
    'Cross-Origin-Embedder-Policy': 'require-corp',
    'Cross-Origin-Resource-Policy': 'same-origin',
  } });
}

async function serve_download(request, id, what) {
  if (request.method === 'GET') return stream_response(download(id), what);
  const body = what === 'put' ? new Uint8Array(await request.arrayBuffer())
             : what === 'end' ? (await request.text()).trim() : null;
  return answer(await take(id, what, body));
}

// What the engine's worker sends for download id: put (body: the bytes),
// end (body: the MD5) or fail; the answer's text.
async function take(id, what, body) {
  const d = download(id);
  if (what === 'fail') {
    fail(d, 'the output was not finished');
    // kept a moment for a browser that asks for the download only now
    setTimeout(() => downloads.delete(id), opening_time);
    return 'ok';
  }
  const late = new Promise((resolve) => setTimeout(() => resolve(false), opening_time));
  if (!(await Promise.race([d.opened.then(() => true), late]))) {
    fail(d, 'the download did not start');
    return 'not started';
  }
  if (d.ended) return d.cancelled ? 'cancelled' : 'ended';
  if (what === 'put') {
    d.sum.update(body);
    d.controller.enqueue(body);
    held_most = Math.max(held_most, room - d.controller.desiredSize);
    if (d.controller.desiredSize <= 0) await new Promise((resolve) => { d.waiting = resolve; });
    return d.ended ? (d.cancelled ? 'cancelled' : 'ended') : 'ok';
  }
  if (what === 'end') {
    const same = d.sum.hex() === body;
    if (same) {
      d.ended = true;
      d.controller.close();
    } else {
      fail(d, 'what was passed on differs from what was written');
    }
    downloads.delete(id);
    return same ? 'ok' : 'different';
  }
  return 'unknown';
}

// A channel for one download's bytes (the page's, for its engine's worker
// with threads): { id, what, bytes } in, { id, answer } out. A request per
// batch costs the browser far more than the bytes do.
self.addEventListener('message', (event) => {
  const m = event.data;
  const port = event.ports && event.ports[0];
  if (!m || m.op !== 'sortie' || typeof m.download !== 'string' || !port) return;
  port.onmessage = async (e) => {
    const { id, what, bytes } = e.data || {};
    let reply;
    try {
      reply = what === 'put' && bytes instanceof Uint8Array ? await take(m.download, 'put', bytes) : 'unknown';
    } catch (error) {
      reply = 'failed';
    }
    port.postMessage({ id, answer: reply });
  };
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  const scope = new URL(self.registration.scope).pathname;
  if (url.pathname.startsWith(`${scope}sortie/`)) {
    const rest = url.pathname.slice(scope.length + 'sortie/'.length);
    if (rest === 'sonde') {
      event.respondWith(answer('ok'));
      return;
    }
    // (the largest amount a stream has held, for the tests)
    if (rest === 'mesure') {
      event.respondWith(answer(JSON.stringify({ held_most, open: downloads.size })));
      return;
    }
    const slash = rest.indexOf('/');
    if (slash > 0) {
      event.respondWith(serve_download(request, rest.slice(0, slash), decodeURIComponent(rest.slice(slash + 1))));
      return;
    }
  }
  if (request.cache === 'only-if-cached' && request.mode !== 'same-origin') return;
  event.respondWith(fetch(request).then((response) => {
    if (response.status === 0 || response.type === 'opaqueredirect') return response;
    const headers = new Headers(response.headers);
    headers.set('Cross-Origin-Opener-Policy', 'same-origin');
    headers.set('Cross-Origin-Embedder-Policy', 'require-corp');
    headers.set('Cross-Origin-Resource-Policy', 'same-origin');
    return new Response(response.body, { status: response.status, statusText: response.statusText, headers });
  }));
});
