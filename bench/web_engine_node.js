// The web module's digest and apply under node, on a dump and its pieces
// as engine-bench takes them (bench_apply.sh makes such a pair): what the
// page's worker runs, without the browser. Prints the median wall time of
// each step (and of the apply's read-back after the writing) and the
// module's heap at the end; the output is left in
// OUTDIR/out.cia for a check against engine-bench's.
//
//   node bench/web_engine_node.js MODULE.js game|dlc DUMP PIECES-DIR OUTDIR [RUNS]
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const { nodeFile, nodeFolder } = require('../tests/web/node_files.js');

const [modulePath, target, dump, pieces, outdir, runsText] = process.argv.slice(2);
if (!outdir) {
  console.error('usage: node web_engine_node.js MODULE.js game|dlc DUMP PIECES-DIR OUTDIR [RUNS]');
  process.exit(2);
}
const runs = Number(runsText || 3);

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];

async function main() {
  delete globalThis.fetch;  // node reads the .wasm from its file
  const engine = await require(path.resolve(modulePath))();
  engine.files.addFile('/dump', nodeFile(dump));
  for (const name of fs.readdirSync(pieces)) engine.files.addFile(`/pieces/${name}`, nodeFile(path.join(pieces, name)));
  fs.mkdirSync(outdir, { recursive: true });
  engine.files.addFolder('/out', nodeFolder(outdir));

  let digest = '';
  const times = { digest: [], apply: [], verify: [] };
  let verifyFrom = null;
  engine.onprogress = (stage) => {
    if (stage === 'verify' && verifyFrom === null) verifyFrom = process.hrtime.bigint();
  };
  for (let i = 0; i < runs; i++) {
    let t = process.hrtime.bigint();
    // the digest found first, so that no refusal is inspected afterwards
    const checked = await engine.checkDump('/dump', target, digest || 'x');
    if (digest && !checked.accepted) throw new Error(JSON.stringify(checked));
    digest = checked.digest;
    times.digest.push(Number(process.hrtime.bigint() - t) / 1e9);
    t = process.hrtime.bigint();
    verifyFrom = null;
    const applied = await engine.apply(target, '/dump', 'pieces', '/pieces', '/out', 'out.cia');
    if (!applied.written) throw new Error(JSON.stringify(applied));
    const end = process.hrtime.bigint();
    times.apply.push(Number(end - t) / 1e9);
    times.verify.push(verifyFrom === null ? 0 : Number(end - verifyFrom) / 1e9);
  }
  times.digest.shift();  // the first run also inspected the refused dump
  console.log(`digest  ${median(times.digest).toFixed(3)} s  (${digest})`);
  console.log(`apply   ${median(times.apply).toFixed(3)} s  (read-back at the end ${median(times.verify).toFixed(3)} s)`);
  console.log(`heap    ${(engine.HEAPU8.length / 1048576).toFixed(0)} MiB`);
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
