// The page's worker in headless Chromium, on a dump and its pieces as
// engine-bench takes them (bench_web_page.sh makes such a pair): the digest
// (the check at selection) and the apply (pieces, written into the
// origin's private storage and read back there), as a player's page runs
// them, with threads (cross-origin isolated) or without, run after run in
// one page as a player may. Prints on its first line the median wall time
// of each and that of the first run (a player's: the module's code is
// compiled for speed only once it has run a while), the output's size and
// the module's heap at the end; then a line per run: its digest and apply,
// where the apply's time went (the seconds before its first report,
// "start", and in each stage it reported), the module's heap, the page's
// memory with its workers' (measureUserAgentSpecificMemory, isolated pages
// only; the module's memory, which its threads share, counted once) and
// the threads of the page's renderer that run workers.
//
//   node bench/web_page_bench.js SITE DUMP PIECES-DIR DIGEST threads|single|stream [RUNS]
//
// stream: as a player's page does it, through the edition's own page
// (index.html, isolated by its service worker): each output streamed into
// a download (deleted after its run) instead of staged in private storage.
//
// SITE: a builtin-patcher folder of scripts/web-release; DIGEST: the dump's
// RomFS MD5 (engine-bench digest), so that the check accepts it.
// BENCH_TRACE_GC=FILE: the browser's garbage collections (V8's --trace-gc)
// written to FILE, each run's start and end marked among them.
'use strict';
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
// (playwright reads which debug logs to write as it loads)
if (process.env.BENCH_TRACE_GC) process.env.DEBUG = [process.env.DEBUG, 'pw:browser'].filter(Boolean).join(',');
const { chromium } = require('playwright-core');

const [site, dump, pieces, digest, flavour, runs_text] = process.argv.slice(2);
if (!flavour) {
  console.error('usage: node web_page_bench.js SITE DUMP PIECES-DIR DIGEST threads|single|stream [RUNS]');
  process.exit(2);
}
const runs = Number(runs_text || 3);
const streamed = flavour === 'stream';
// (the streamed page is isolated by its own service worker)
const isolated = flavour === 'threads';
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.wasm': 'application/wasm',
                '.css': 'text/css', '.json': 'application/json', '.png': 'image/png' };

// The site's files, the bench's pieces under patches/, and a page of its own.
const page_html = '<!DOCTYPE html><meta charset="utf-8"><input type="file" id="dump">';
const server = http.createServer((request, response) => {
  const name = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname).slice(1);
  const headers = isolated ? { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' }
                           : {};
  if (name === 'bench.html') {
    response.writeHead(200, Object.assign({ 'Content-Type': 'text/html' }, headers)).end(page_html);
    return;
  }
  const file = name.startsWith('patches/') ? path.join(pieces, name.slice(8)) : path.join(site, name);
  if (!fs.existsSync(file)) {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, Object.assign({ 'Content-Type': types[path.extname(file)] || 'application/octet-stream' }, headers));
  fs.createReadStream(file).pipe(response);
});

// The browser's garbage collections, where asked for: V8 prints them on
// the browser's output, which playwright passes on to its debug log.
const trace_gc = process.env.BENCH_TRACE_GC;
let gc_log = null;
if (trace_gc) {
  gc_log = fs.createWriteStream(trace_gc);
  const write = process.stderr.write.bind(process.stderr);
  process.stderr.write = (chunk, ...rest) => {
    const text = String(chunk);
    if (!/pw:browser/.test(text)) return write(chunk, ...rest);
    for (const line of text.split('\n')) if (/ms: /.test(line)) gc_log.write(`${line.replace(/^.*\[out\] /, '')}\n`);
    return true;
  };
}
const mark = (text) => gc_log && gc_log.write(`=== ${text}\n`);

// The threads of the browser's renderers (its processes of --type=renderer
// under the one started with profile) that run workers, the page's and the
// module's: counted from /proc.
function worker_threads(profile) {
  const processes = [];
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      const parent = Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ')[1]);
      processes.push({ pid: Number(pid), parent, cmdline });
    } catch (e) {
      // gone meanwhile
    }
  }
  const ours = new Set(processes.filter((p) => p.cmdline.includes(profile) && !p.cmdline.includes('--type=')).map((p) => p.pid));
  for (let grew = true; grew;) {
    grew = false;
    for (const p of processes) if (!ours.has(p.pid) && ours.has(p.parent)) ours.add(p.pid), grew = true;
  }
  let n = 0;
  for (const p of processes) {
    if (!ours.has(p.pid) || !p.cmdline.includes('--type=renderer')) continue;
    for (const task of fs.readdirSync(`/proc/${p.pid}/task`)) {
      try {
        if (/Worker/.test(fs.readFileSync(`/proc/${p.pid}/task/${task}/comm`, 'utf8'))) ++n;
      } catch (e) {
        // ended meanwhile
      }
    }
  }
  return n;
}

// The system's file data not yet on disk (what the outputs left to write
// back), in MiB.
function unwritten() {
  const info = fs.readFileSync('/proc/meminfo', 'utf8');
  const kib = (name) => Number((new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(info) || [0, 0])[1]);
  return Math.round((kib('Dirty') + kib('Writeback')) / 1024);
}

const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor((v.length - 1) / 2)];

// The browser's profile, with the outputs in its private storage: removed
// however the benchmark ends (a GiB or more each).
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'page-bench-'));
const drop_profile = () => fs.rmSync(profile, { recursive: true, force: true });
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => {
  drop_profile();
  process.exit(1);
});

async function main() {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--enable-blink-features=ForceEagerMeasureMemory',
           ...(trace_gc ? ['--js-flags=--trace-gc'] : [])],
  });
  const page = await context.newPage();
  page.on('crash', () => console.error('web_page_bench: the page crashed'));
  page.on('pageerror', (e) => console.error(`web_page_bench: ${e.message}`));
  const origin = `http://127.0.0.1:${server.address().port}`;
  let threads;
  if (streamed) {
    // The edition's page, loaded again once its service worker isolates it.
    await page.goto(`${origin}/index.html`);
    await page.waitForFunction(() => self.crossOriginIsolated && navigator.serviceWorker.controller &&
                                     self.patcher, null, { timeout: 20000 });
    await page.evaluate(() => patcher.engine.ready);
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.type = 'file';
      input.id = 'dump';
      document.body.appendChild(input);
    });
    await page.setInputFiles('#dump', dump);
    threads = await page.evaluate(async () => {
      const engine = patcher.engine;
      const bench = { marks: [] };
      const told = engine.onprogress;
      engine.onprogress = (stage, done, total) => {
        const marks = bench.marks;
        if (!marks.length || marks[marks.length - 1][0] !== stage) marks.push([stage, performance.now()]);
        told(stage, done, total);
      };
      bench.ask = (message) => engine.request(message);
      bench.apply = () => patcher.stream_output('game', '/dump.cia', 'pieces', '/pieces', 'out.cia');
      self.bench = bench;
      engine.add_file('/dump.cia', document.getElementById('dump').files[0]);
      return engine.threads;
    });
  } else {
    await page.goto(`${origin}/bench.html`);
    await page.setInputFiles('#dump', dump);
    threads = await page.evaluate(async (names) => {
      const worker = new Worker('engine_worker.js', { name: 'first' });
      let last = 0;
      const waiting = new Map();
      let ready;
      const started = new Promise((resolve) => { ready = resolve; });
      const bench = { marks: [] };  // [stage, since] of the step running
      worker.onmessage = (event) => {
        const m = event.data;
        const marks = bench.marks;
        if (m.op === 'progress' && (!marks.length || marks[marks.length - 1][0] !== m.stage))
          marks.push([m.stage, performance.now()]);
        if (m.op === 'ready') ready(m.threads);
        if (m.op === 'failed') throw new Error(m.message);
        if (m.op === 'result') waiting.get(m.id)(m.result);
      };
      bench.ask = (message) => new Promise((resolve) => {
        const id = ++last;
        waiting.set(id, resolve);
        worker.postMessage(Object.assign({ id }, message));
      });
      bench.apply = () => bench.ask({ op: 'apply', target: 'game', dump: '/dump.cia', kind: 'pieces', pieces: '/pieces',
                                      name: 'out.cia' });
      self.bench = bench;
      const threads = await started;
      worker.postMessage({ op: 'file', path: '/dump.cia', file: document.getElementById('dump').files[0] });
      worker.postMessage({ op: 'pieces', names });
      return threads;
    }, fs.readdirSync(pieces));
  }
  await page.evaluate(() => {
    const bench = self.bench;
    // The page's memory, its workers' included, where the page may measure
    // it: the module's memory, which its threads share, once.
    bench.heap = async () => (await bench.ask({ op: 'heap' })).heap;
    bench.memory = async () => {
      if (!self.crossOriginIsolated || !performance.measureUserAgentSpecificMemory) return null;
      // (in the edition's page it sometimes never answers: none then)
      const late = new Promise((resolve) => setTimeout(() => resolve(null), 10000));
      const [m, heap] = await Promise.all([Promise.race([performance.measureUserAgentSpecificMemory(), late]),
                                           bench.heap()]);
      if (!m) return null;
      let bytes = 0;
      for (const part of m.breakdown) {
        const thread = part.attribution.some((a) => /engine-threads\.worker\.js$/.test(a.url || ''));
        bytes += thread ? Math.max(0, part.bytes - heap) : part.bytes;
      }
      return bytes;
    };
  });
  const downloads = [];
  page.on('download', (d) => downloads.push(d));
  const times = { digest: [], apply: [], size: 0, heap: 0 };
  const lines = [];
  for (let i = 0; i < runs; ++i) {
    // BENCH_SETTLE=1: each run starts once the system has written back the
    // earlier outputs (a disk busy with them slows the next)
    for (let waited = 0; process.env.BENCH_SETTLE && unwritten() > 256 && waited < 30000; waited += 200)
      await new Promise((resolve) => setTimeout(resolve, 200));
    mark(`run ${i + 1}: digest`);
    const run = await page.evaluate(async (digest) => {
      const { ask } = self.bench;
      let t = performance.now();
      const checked = await ask({ op: 'step', call: 'checkDump', args: ['/dump.cia', 'game', digest, 'builtin-patcher'] });
      const digest_time = (performance.now() - t) / 1000;
      if (!checked.accepted) throw new Error(`the dump was refused: ${JSON.stringify(checked)}`);
      return digest_time;
    }, digest);
    mark(`run ${i + 1}: apply`);
    const applied = await page.evaluate(async () => {
      const t = performance.now();
      const marks = self.bench.marks = [['start', t]];
      const applied = await self.bench.apply();
      const end = performance.now();
      if (!applied.written) throw new Error(`the apply failed: ${JSON.stringify(applied)}`);
      const stages = marks.map(([stage, since], i) =>
        `${stage} ${(((i + 1 < marks.length ? marks[i + 1][1] : end) - since) / 1000).toFixed(2)}`).join(', ');
      return { time: (end - t) / 1000, stages, size: applied.file ? applied.file.size : 0 };
    });
    // a streamed output: its download, whole, then dropped
    for (const d of downloads.splice(0)) {
      const saved = await d.path();
      if (saved) applied.size = fs.statSync(saved).size;
      await d.delete();
    }
    mark(`run ${i + 1}: end`);
    const threads_now = worker_threads(profile);
    const [heap, memory] = await page.evaluate(async () => [await self.bench.heap(), await self.bench.memory()]);
    times.digest.push(run);
    times.apply.push(applied.time);
    times.size = applied.size;
    times.heap = heap;
    lines.push(`  run ${i + 1}: digest ${run.toFixed(2)} s, apply ${applied.time.toFixed(2)} s (${applied.stages}); heap ${
      (heap / 1048576).toFixed(0)} MiB, page ${memory === null ? '-' : `${(memory / 1048576).toFixed(0)} MiB`}, ${
      threads_now} worker threads, ${unwritten()} MiB not yet on disk`);
  }
  console.log(`${flavour} (threads ${threads}): digest ${median(times.digest).toFixed(2)} s, apply ${
    median(times.apply).toFixed(2)} s (medians of ${runs}; the first run: ${times.digest[0].toFixed(2)} s and ${
    times.apply[0].toFixed(2)} s); output ${times.size} bytes; heap ${(times.heap / 1048576).toFixed(0)} MiB`);
  for (const line of lines) console.log(line);
  await context.close();
  drop_profile();
  server.close();
}

main().catch((e) => {
  console.error(e);
  drop_profile();
  process.exit(1);
});
