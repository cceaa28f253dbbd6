// The page's worker: it holds the engine's module (with threads where the
// page is cross-origin isolated, else without) and the files the player
// chose, and runs the page's requests one at a time.
//
// Page to worker:
//   { op: 'file', path, file }             a File (or Blob) under path
//   { op: 'pieces', names }                the edition's pieces, fetched from patches/
//   { op: 'step', id, call, args }         call: checkDump, checkPatch, inspectDump
//   { op: 'apply', id, target, dump, kind, pieces, name, folder }
//                                          folder: a directory the player picked
//                                          (File System Access), or none: a download
//   { op: 'stream', id, target, dump, kind, pieces, download, port }
//                                          the output streamed into the download
//                                          the page's service worker serves under
//                                          sortie/<download>/ (service_worker.js);
//                                          port (optional): a MessagePort of the
//                                          service worker's for that download
//   { op: 'folder', id, form, dump, kind, pieces, folder, below }
//                                          the game's folder for a way to play
//                                          ('luma', 'emulator') made in folder, a
//                                          directory the player picked: the card's
//                                          root or the emulator's user folder, or
//                                          (below: 'load/mods') its mods folder
//   { op: 'probe', id }                    whether this worker's requests reach
//                                          that service worker: { streams }
//   { op: 'heap', id }                     the module's heap size, for the benchmark
//   { op: 'cancel', id }                   the step of that id stops (or never starts)
// Worker to page:
//   { op: 'ready', threads }  { op: 'failed', message }
//   { op: 'progress', stage, done, total }
//   { op: 'result', id, result }           result as the module gives it; for
//                                          apply, with file: the output written
//
// A download is streamed as the engine writes it: each few MiB go to the
// page's service worker, through the port the page gave (with threads:
// the engine's thread waits for the answer) or in a request of this
// worker's own, synchronous as the engine's calls are (without threads),
// answered once the download has room for more; at
// the end the engine's MD5 of what it wrote, which the service worker
// compares with that of what it passed on before it lets the download end
// whole. Where this worker's requests do not reach the service worker (it
// does not control the page yet), the page takes the staged way below.
//
// Staged (the directory picker's folder, or a download without the service
// worker): an output is written into the origin's private file system (on disk,
// never whole in memory), read back and checked there by the engine; once
// the engine keeps it under its name, the page saves that file as a
// download, or it is copied into the folder the player picked: under a
// temporary name, read back and compared, and only then moved onto its
// name. What earlier visits left there is removed when a page starts its
// first worker (named 'first').
'use strict';

const threads = self.crossOriginIsolated === true && typeof SharedArrayBuffer === 'function';
const module_name = threads ? 'engine-threads' : 'engine-single';
const staging = 'sorties';
let engine = null;

function post(message) {
  self.postMessage(message);
}

async function staging_folder() {
  const root = await navigator.storage.getDirectory();
  return root.getDirectoryHandle(staging, { create: true });
}

// What earlier visits left: outputs made an hour ago or more (a page
// open in another tab may still be saving a newer one).
async function clear_staging() {
  const folder = await staging_folder();
  const old = Date.now() - 3600e3;
  for await (const name of folder.keys()) {
    const made = Number(name.split('-')[1]);
    if (!(made > old)) await folder.removeEntry(name).catch(() => {});
  }
}

// The output folder the engine writes into: one new file, opened before
// the step starts (the engine's calls are synchronous, opening is not).
async function output_folder(stem) {
  const folder = await staging_folder();
  const handle = await folder.getFileHandle(stem, { create: true });
  const access = await handle.createSyncAccessHandle();
  access.truncate(0);
  let free;
  try {
    const { quota, usage } = await navigator.storage.estimate();
    if (typeof quota === 'number' && typeof usage === 'number') free = Math.max(0, quota - usage);
  } catch (e) {
    // room not known: the writes tell
  }
  const state = { handle, access, open: true, kept: null, made: false };
  state.folder = {
    freeSpace: free,
    create() {
      if (state.made) throw Object.assign(new Error('one output per step'), { fault: 'other' });
      state.made = true;
      return {
        write(offset, bytes) {
          const n = state.access.write(bytes, { at: offset });
          if (n !== bytes.length) throw Object.assign(new Error('short write'), { fault: 'disk_full' });
        },
        read: (offset, into) => state.access.read(into, { at: offset }),
        size: () => state.access.getSize(),
        flush: () => state.access.flush(),
        commit(name) {
          state.access.flush();
          state.access.close();
          state.open = false;
          state.kept = name;
        },
        discard() {
          if (state.open) state.access.close();
          state.open = false;
        },
      };
    },
  };
  return state;
}

let outputs = 0;

// Whether two files hold the same bytes, read a few MiB at a time.
async function same_bytes(a, b) {
  if (a.size !== b.size) return false;
  const piece = 4 << 20;
  for (let at = 0; at < a.size; at += piece) {
    const [x, y] = await Promise.all([a.slice(at, at + piece).arrayBuffer(), b.slice(at, at + piece).arrayBuffer()]);
    const u = new Uint8Array(x);
    const v = new Uint8Array(y);
    for (let i = 0; i < u.length; ++i) if (u[i] !== v[i]) return false;
  }
  return true;
}

// The checked output file copied into the player's folder under name; an
// earlier file of that name is replaced only by a copy that read back
// the same. Fails with the catalogue key of what went wrong.
async function copy_into(folder, file, name, target) {
  const temp = `.${name}.patching-${Date.now()}`;
  let handle = null;
  try {
    handle = await folder.getFileHandle(temp, { create: true });
    const writable = await handle.createWritable();
    await file.stream().pipeTo(writable);
    if (!(await same_bytes(await handle.getFile(), file)))
      throw new Error(`the copy written to ${temp} reads back differently`);
    try {
      await handle.move(name);
    } catch (e) {
      // where a move does not replace a file, the older one goes first
      await folder.removeEntry(name);
      await handle.move(name);
    }
    handle = null;
  } catch (e) {
    if (handle) await folder.removeEntry(temp).catch(() => {});
    const key = e && e.name === 'QuotaExceededError' ? 'diskfullerror'
              : e && (e.name === 'NotAllowedError' || e.name === 'NoModificationAllowedError') ? 'readonlyerror'
              : `unknown${target}patcherror`;
    return { written: false, key, message: String(e && e.message || e) };
  }
  return { written: true };
}

async function apply(message) {
  const stem = `sortie-${Date.now()}-${++outputs}`;
  const out = await output_folder(stem);
  const where = `/sorties/${stem}`;
  engine.files.addFolder(where, out.folder);
  let result = { cancelled: true };
  try {
    // asked to stop while the folder was made ready
    if (!cancelled.has(message.id))
      result = await engine.apply(message.target, message.dump, message.kind, message.pieces, where, message.name);
  } finally {
    engine.files.remove(where);
    if (out.open) out.access.close();
  }
  if (result.written && out.kept && !message.folder) {
    result.file = await out.handle.getFile();
    return result;
  }
  if (result.written && out.kept) result = await copy_into(message.folder, await out.handle.getFile(), message.name,
                                                           message.target);
  await (await staging_folder()).removeEntry(stem).catch(() => {});
  return result;
}

// A request of this worker's own, waited for: the answer's text, or null.
function ask(method, url, body) {
  const request = new XMLHttpRequest();
  request.open(method, url, false);
  try {
    request.send(body === undefined ? null : body);
  } catch (e) {
    return null;
  }
  return request.status === 200 ? request.responseText : null;
}

// Where the page gave a port of the service worker's (the module with
// threads), the bytes go through it, each batch answered asynchronously:
// a request per batch costs the browser far more than the bytes do.
// Messages on a port do not keep a service worker alive as requests do:
// a request now and then does, however long the apply.
function port_stream(port) {
  const waiting = new Map();
  let last = 0;
  let pinged = performance.now();
  port.onmessage = (event) => {
    const done = waiting.get(event.data.id);
    waiting.delete(event.data.id);
    if (done) done(event.data.answer);
  };
  return async (bytes) => {
    if (performance.now() - pinged > 10000) {
      pinged = performance.now();
      fetch('sortie/sonde', { cache: 'no-store' }).catch(() => {});
    }
    const answer = await new Promise((resolve) => {
      const id = ++last;
      waiting.set(id, resolve);
      port.postMessage({ id, what: 'put', bytes }, [bytes.buffer]);
    });
    if (answer !== 'ok') throw new Error(`the download takes no more: ${answer}`);
    return true;
  };
}

async function stream(message) {
  const base = `sortie/${message.download}/`;
  engine.stream = {
    write(bytes) {
      const answer = ask('POST', `${base}put`, bytes);
      if (answer !== 'ok') throw new Error(`the download takes no more: ${answer}`);
    },
    send: message.port ? port_stream(message.port) : undefined,
    end: (md5) => ask('POST', `${base}end`, md5) === 'ok',
  };
  let result = { cancelled: true };
  try {
    result = await engine.streamOutput(message.target, message.dump, message.kind, message.pieces);
  } finally {
    engine.stream = null;
    if (message.port) message.port.close();
    // (the page says so too: without threads a cancel ends this worker)
    if (!result.written) ask('POST', `${base}fail`, '');
  }
  return result;
}

// A way to play's folder, made by the engine in the player's folder as on
// the desktop (a hidden folder renamed into place once whole, an earlier
// one kept aside until then), the new RomFS made first in the origin's
// private file system. With threads only: the page's folders answer
// asynchronously, and the engine's thread waits for each answer.
async function folder_form(message) {
  const root = `/dossier-${++outputs}`;
  const scratch = await staging_folder();
  let free;
  try {
    const { quota, usage } = await navigator.storage.estimate();
    if (typeof quota === 'number' && typeof usage === 'number') free = Math.max(0, quota - usage);
  } catch (e) {
    // not known: the writes tell
  }
  const at = message.below ? `${root}/${message.below}` : root;
  engine.files.addTree('/tmp', scratch, { sync: true, freeSpace: free });
  engine.files.addTree(at, message.folder, {});
  try {
    return await engine.produceFolder(message.form, message.dump, message.kind, message.pieces, root);
  } finally {
    engine.files.removeTree(at);
    engine.files.removeTree('/tmp');
  }
}

const queue = [];
let busy = false;
let running = 0;  // the id of the step the engine runs
const cancelled = new Set();

async function serve(message) {
  switch (message.op) {
    case 'file':
      engine.files.addFile(message.path, message.file);
      return;
    case 'pieces':
      for (const name of message.names) {
        const response = await fetch(`patches/${name}`);
        if (!response.ok) continue;  // missing: the output that needs it fails
        engine.files.addFile(`/pieces/${name}`, await response.blob());
      }
      return;
    case 'heap':
      // the module's memory now, for the benchmark (bench/web_page_bench.js)
      post({ op: 'result', id: message.id, result: { heap: engine.wasmMemory ? engine.wasmMemory.buffer.byteLength : engine.HEAP8.length } });
      return;
    case 'probe':
      post({ op: 'result', id: message.id, result: { streams: ask('GET', 'sortie/sonde') === 'ok' } });
      return;
    case 'step':
    case 'apply':
    case 'stream':
    case 'folder': {
      let result = { cancelled: true };
      if (!cancelled.delete(message.id)) {
        running = message.id;
        const work = { step: () => engine[message.call](...message.args), apply: () => apply(message),
                       stream: () => stream(message), folder: () => folder_form(message) }[message.op];
        result = await work();
        running = 0;
        cancelled.delete(message.id);
      }
      post({ op: 'result', id: message.id, result });
      return;
    }
  }
}

async function drain() {
  if (busy) return;
  busy = true;
  while (queue.length) {
    const message = queue.shift();
    try {
      await serve(message);
    } catch (e) {
      if (message.id) post({ op: 'result', id: message.id, result: { error: String(e && e.message || e) } });
    }
  }
  busy = false;
}

self.onmessage = (event) => {
  const message = event.data;
  // A cancel cannot wait its turn. (Without threads the step runs inside
  // the call that started it and this worker hears nothing meanwhile: the
  // page then ends the worker instead.)
  if (message.op === 'cancel') {
    if (running === message.id || queue.some((m) => m.id === message.id)) cancelled.add(message.id);
    if (running === message.id && engine) engine.cancel();
    return;
  }
  queue.push(message);
  if (engine) drain();
};

(async () => {
  try {
    if (self.name === 'first') await clear_staging().catch(() => {});
    importScripts(`${module_name}.js`);
    engine = await self.patcherEngine({
      // the pthreads' workers load the module's script, not this one
      mainScriptUrlOrBlob: `${module_name}.js`,
      locateFile: (file) => file,
    });
    engine.onprogress = (stage, done, total) => post({ op: 'progress', stage, done, total });
    post({ op: 'ready', threads });
    drain();
  } catch (e) {
    post({ op: 'failed', message: String(e && e.message || e) });
  }
})();
