// The page's worker in headless Chromium, on a dump and its pieces as
// engine-bench takes them (bench_web_page.sh makes such a pair): the digest
// (the check at selection) and the apply (pieces, written into the
// origin's private storage and read back there), as a player's page runs
// them, with threads (cross-origin isolated) or without. Prints the median
// wall time of each and that of the first run (a player's: the module's
// code is compiled for speed only once it has run a while), the output's
// size, the module's heap at the end, and where the last apply's time
// went: the seconds before its first report ("start") and in each stage it
// reported.
//
//   node bench/web_page_bench.js SITE DUMP PIECES-DIR DIGEST threads|single [RUNS]
//
// SITE: a builtin-patcher folder of scripts/web-release; DIGEST: the dump's
// RomFS MD5 (engine-bench digest), so that the check accepts it.
'use strict';
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const [site, dump, pieces, digest, flavour, runs_text] = process.argv.slice(2);
if (!flavour) {
  console.error('usage: node web_page_bench.js SITE DUMP PIECES-DIR DIGEST threads|single [RUNS]');
  process.exit(2);
}
const runs = Number(runs_text || 3);
const isolated = flavour === 'threads';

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
  const type = file.endsWith('.wasm') ? 'application/wasm' : file.endsWith('.js') ? 'text/javascript' : 'application/octet-stream';
  response.writeHead(200, Object.assign({ 'Content-Type': type }, headers));
  fs.createReadStream(file).pipe(response);
});

const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor((v.length - 1) / 2)];

async function main() {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'page-bench-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
           '--disable-sync'],
  });
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/bench.html`);
  await page.setInputFiles('#dump', dump);
  const names = fs.readdirSync(pieces);
  const times = await page.evaluate(async ({ digest, names, runs }) => {
    const worker = new Worker('engine_worker.js', { name: 'first' });
    let last = 0;
    const waiting = new Map();
    let ready;
    const started = new Promise((resolve) => { ready = resolve; });
    let marks = [];  // [stage, since] of the step running
    worker.onmessage = (event) => {
      const m = event.data;
      if (m.op === 'progress' && (!marks.length || marks[marks.length - 1][0] !== m.stage))
        marks.push([m.stage, performance.now()]);
      if (m.op === 'ready') ready(m.threads);
      if (m.op === 'failed') throw new Error(m.message);
      if (m.op === 'result') waiting.get(m.id)(m.result);
    };
    const ask = (message) => new Promise((resolve) => {
      const id = ++last;
      waiting.set(id, resolve);
      worker.postMessage(Object.assign({ id }, message));
    });
    const threads = await started;
    worker.postMessage({ op: 'file', path: '/dump.cia', file: document.getElementById('dump').files[0] });
    worker.postMessage({ op: 'pieces', names });
    const out = { threads, digest: [], apply: [], size: 0, heap: 0 };
    for (let i = 0; i < runs; ++i) {
      let t = performance.now();
      const checked = await ask({ op: 'step', call: 'checkDump', args: ['/dump.cia', 'game', digest, 'builtin-patcher'] });
      out.digest.push((performance.now() - t) / 1000);
      if (!checked.accepted) throw new Error(`the dump was refused: ${JSON.stringify(checked)}`);
      t = performance.now();
      marks = [['start', t]];
      const applied = await ask({ op: 'apply', target: 'game', dump: '/dump.cia', kind: 'pieces', pieces: '/pieces',
                                  name: 'out.cia' });
      const end = performance.now();
      out.apply.push((end - t) / 1000);
      out.stages = marks.map(([stage, since], i) =>
        `${stage} ${(((i + 1 < marks.length ? marks[i + 1][1] : end) - since) / 1000).toFixed(2)}`).join(', ');
      if (!applied.written) throw new Error(`the apply failed: ${JSON.stringify(applied)}`);
      out.size = applied.file.size;
    }
    out.heap = (await ask({ op: 'heap' })).heap;
    return out;
  }, { digest, names, runs });
  console.log(`${flavour} (threads ${times.threads}): digest ${median(times.digest).toFixed(2)} s, apply ${
    median(times.apply).toFixed(2)} s (medians of ${runs}; the first run: ${times.digest[0].toFixed(2)} s and ${
    times.apply[0].toFixed(2)} s); output ${times.size} bytes; heap ${
    (times.heap / 1048576).toFixed(0)} MiB; last apply: ${times.stages} s`);
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });  // the outputs in its private storage
  server.close();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
