// The web module's engine under node, on the demo samples: the checks at
// selection, the apply of both editions (pieces and patch file), a cancel
// and the failures of a full output folder, with the same catalogue keys
// as the desktop. Files are handed over as the page hands them, through
// engine.files; here they are node's files.
//
//   node engine_node.js MODULE.js SAMPLES-RELEASE WORK-DIR
//
// MODULE.js: engine-threads.js or engine-single.js; SAMPLES-RELEASE: what
// scripts/make-release wrote. Prints one line per case; exit status 1 when
// one fails.
'use strict';
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { nodeFile, nodeFolder } = require('./node_files.js');

const [modulePath, release, work] = process.argv.slice(2);
if (!work) {
  console.error('usage: node engine_node.js MODULE.js SAMPLES-RELEASE WORK-DIR');
  process.exit(2);
}

// A Blob as the page's Files are, read by a FileReaderSync of the tests'
// own: node has Blob, but no way to read one at once.
class TestBlob extends Blob {
  constructor(bytes) {
    super([bytes]);
    this.bytes = bytes;
  }
  slice(start, end) {
    return new TestBlob(this.bytes.subarray(start, end));
  }
}
globalThis.FileReaderSync = class {
  readAsArrayBuffer(blob) {
    const b = blob.bytes;
    return b.buffer.slice(b.byteOffset, b.byteOffset + b.length);
  }
};

function md5(file) {
  return crypto.createHash('md5').update(fs.readFileSync(file)).digest('hex');
}

// "<md5>  <name>" lines of patched.md5, as a map from name to MD5.
function expectedOutputs(edition) {
  const lines = fs.readFileSync(path.join(release, 'samples', edition, 'patched.md5'), 'utf8').trim().split('\n');
  return new Map(lines.map((line) => [line.slice(34), line.slice(0, 32)]));
}

async function main() {
  // emscripten 3.1.6 fetches its .wasm by URL where fetch exists, which
  // node 20's fetch refuses for a file path: node reads it from the file.
  delete globalThis.fetch;
  // What the module tells on its error channel; the page's own faults
  // (onprogress:) are kept for the case that makes them.
  const told = [];
  const engine = await require(path.resolve(modulePath))({
    printErr: (line) => (line.startsWith('onprogress:') ? told.push(line) : console.error(line)),
  });
  const files = engine.files;
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });

  const samples = (edition) => path.join(release, 'samples', edition);
  for (const edition of ['file-patcher', 'builtin-patcher'])
    for (const name of ['jeu-de-base.cia', 'jeu-de-base.3ds', 'dlc.cia'])
      files.addFile(`/${edition}/${name}`, nodeFile(path.join(samples(edition), name)));
  files.addFile('/file-patcher/demo.qmpatch', nodeFile(path.join(samples('file-patcher'), 'demo.qmpatch')));
  const pieces = path.join(release, 'builtin-patcher', 'patches');
  for (const name of fs.readdirSync(pieces)) files.addFile(`/pieces/${name}`, nodeFile(path.join(pieces, name)));

  let failed = 0;
  async function test(name, body) {
    try {
      await body();
      console.log(`ok    ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL  ${name}\n${e.stack || e}`);
    }
  }
  // A fresh output folder per case, handed over under /out/<name>.
  function outFolder(name, options) {
    const dir = path.join(work, name);
    files.addFolder(`/out/${name}`, nodeFolder(dir, options));
    return { page: `/out/${name}`, dir };
  }
  const listed = (dir) => fs.readdirSync(dir).sort();

  await test('a sound patch file is accepted, a dump offered as one refused', async () => {
    assert.deepEqual(await engine.checkPatch('/file-patcher/demo.qmpatch', 'game'),
                     { header: true, accepted: true, key: '' });
    assert.deepEqual(await engine.checkPatch('/file-patcher/jeu-de-base.cia', 'game'),
                     { header: false, accepted: false, key: 'patcherror' });
    assert.deepEqual(await engine.checkPatch('/nowhere.qmpatch', 'game'),
                     { header: false, accepted: false, key: 'patcherror' });
  });

  await test('dumps are checked by their RomFS digest, refusals keyed as on the desktop', async () => {
    for (const edition of ['file-patcher', 'builtin-patcher']) {
      const game = engine.expected_digest(edition, 'game');
      const dlc = engine.expected_digest(edition, 'dlc');
      for (const dump of ['jeu-de-base.cia', 'jeu-de-base.3ds'])
        assert.deepEqual(await engine.checkDump(`/${edition}/${dump}`, 'game', game, edition),
                         { accepted: true, digest: game, key: '', first: '', second: '' }, `${edition} ${dump}`);
      assert.equal((await engine.checkDump(`/${edition}/dlc.cia`, 'dlc', dlc, edition)).accepted, true);
      const dlcAsGame = await engine.checkDump(`/${edition}/dlc.cia`, 'game', game, edition);
      assert.equal(dlcAsGame.accepted, false);
      assert.equal(dlcAsGame.key, 'dlcinbaseerror');
    }
    assert.deepEqual(await engine.checkDump('/nowhere.cia', 'game', 'x', 'file-patcher'),
                     { accepted: false, digest: '', key: 'hasherror', first: '', second: '' });
    assert.deepEqual(await engine.checkDump('/file-patcher/demo.qmpatch', 'game', 'x', 'file-patcher'),
                     { accepted: false, digest: '', key: 'baddumperror', first: '', second: '' });
    assert.deepEqual(await engine.inspectDump('/file-patcher/dlc.cia', 'game'), { verdict: 'dlc', key: 'dlcinbaseerror' });
  });

  await test("a key the catalogue lacks falls back as on the desktop", async () => {
    for (const [key, target, general] of [['patchkeyerror', 'game', 'patcherror'], ['seederror', 'dlc', 'hasherror'],
                                          ['diskfullerror', 'dlc', 'unknowndlcpatcherror'],
                                          ['dlccancelled', 'game', 'unknowngamepatcherror']])
      assert.equal(engine.fallback_key(key, target), general, key);
  });

  await test('file-patcher: the patch file applied gives patched.md5', async () => {
    const [[name, sum]] = expectedOutputs('file-patcher');
    const stages = new Set();
    engine.onprogress = (stage, done, total) => {
      stages.add(stage);
      assert.ok(total === 0 || done <= total, `${stage} ${done} of ${total}`);
    };
    const out = outFolder('file-patcher');
    assert.deepEqual(await engine.apply('game', '/file-patcher/jeu-de-base.cia', 'patch-file',
                                        '/file-patcher/demo.qmpatch', out.page, name), { written: true });
    engine.onprogress = null;
    assert.deepEqual(listed(out.dir), [name]);
    assert.equal(md5(path.join(out.dir, name)), sum);
    assert.ok(stages.has('apply') && stages.has('verify'), [...stages].join(' '));
  });

  await test('builtin-patcher: the pieces applied to the game (CIA and cartridge) and the DLC give patched.md5',
             async () => {
    const expected = expectedOutputs('builtin-patcher');
    const [gamename, dlcname] = [...expected.keys()];
    for (const [target, dump, name] of [['game', 'jeu-de-base.cia', gamename], ['dlc', 'dlc.cia', dlcname],
                                        ['game', 'jeu-de-base.3ds', gamename]]) {
      const out = outFolder(`builtin-${dump}`);
      assert.deepEqual(await engine.apply(target, `/builtin-patcher/${dump}`, 'pieces', '/pieces', out.page, name),
                       { written: true }, dump);
      assert.deepEqual(listed(out.dir), [name]);
      assert.equal(md5(path.join(out.dir, name)), expected.get(name), dump);
    }
  });

  await test('dumps and pieces given as Blobs, read a window at a time, give patched.md5', async () => {
    const blob = (file) => new TestBlob(fs.readFileSync(file));
    for (const name of ['jeu-de-base.cia', 'dlc.cia'])
      files.addFile(`/blobs/${name}`, blob(path.join(samples('builtin-patcher'), name)));
    for (const name of fs.readdirSync(pieces)) files.addFile(`/blobs/pieces/${name}`, blob(path.join(pieces, name)));
    const expected = expectedOutputs('builtin-patcher');
    const [gamename, dlcname] = [...expected.keys()];
    const usual = files.windowSize;
    // windows of an odd size, larger than the engine's reads (a MiB at
    // most) and smaller than the files, so that reads straddle them
    files.windowSize = (1 << 20) + 4099;
    try {
      const game = engine.expected_digest('builtin-patcher', 'game');
      assert.deepEqual(await engine.checkDump('/blobs/jeu-de-base.cia', 'game', game, 'builtin-patcher'),
                       { accepted: true, digest: game, key: '', first: '', second: '' });
      for (const [target, dump, name] of [['game', 'jeu-de-base.cia', gamename], ['dlc', 'dlc.cia', dlcname]]) {
        const out = outFolder(`blobs-${target}`);
        assert.deepEqual(await engine.apply(target, `/blobs/${dump}`, 'pieces', '/blobs/pieces', out.page, name),
                         { written: true }, dump);
        assert.equal(md5(path.join(out.dir, name)), expected.get(name), dump);
      }
    } finally {
      files.windowSize = usual;
    }
  });

  await test('a dump of many MiB, whole or cut short, is digested as the bytes it holds', async () => {
    // a CIA of one NCCH whose RomFS starts 576 bytes in and runs over
    // several of the reads the module makes (a MiB) and of those it reads
    // ahead (4 MiB), its end in the middle of one
    const units = 40961;  // 20 MiB and 512 bytes of RomFS
    const cia = new Uint8Array(64 + 512 + units * 512);
    const view = new DataView(cia.buffer);
    view.setUint32(0, 64, true);
    cia.set([0x4e, 0x43, 0x43, 0x48], 64 + 0x100);  // "NCCH"
    view.setUint32(64 + 0x104, units + 1, true);
    view.setUint32(64 + 0x1b0, 1, true);
    view.setUint32(64 + 0x1b4, units, true);
    let x = 12345;
    for (let i = 576; i < cia.length; ++i) cia[i] = (x = (x * 1103515245 + 12345) >>> 0) >>> 24;
    const digest = (bytes) => crypto.createHash('md5').update(bytes).digest('hex');
    for (const [name, end] of [['whole', cia.length], ['cut short', cia.length - (5 << 20) - 777]]) {
      const romfs = cia.subarray(576, end);
      const bytes = cia.slice(0, end);
      for (const [kind, source] of [['Blob', new TestBlob(bytes)],
                                    ['reader', { size: bytes.length, read: (at, into) => {
                                      const got = bytes.subarray(at, at + into.length);
                                      into.set(got);
                                      return got.length;
                                    } }]]) {
        files.addFile('/large.cia', source);
        assert.deepEqual(await engine.checkDump('/large.cia', 'game', digest(romfs), 'builtin-patcher'),
                         { accepted: true, digest: digest(romfs), key: '', first: '', second: '' }, `${name}, ${kind}`);
        files.remove('/large.cia');
      }
    }
  });

  await test('an output streamed into a download is the same, and ends whole only where the far end agrees',
             async () => {
    // A download's far end as the page's service worker is: it takes
    // copies of the bytes and compares the engine's MD5 with its own.
    const far_end = (agrees) => {
      const taken = [];
      return { taken, ended: null,
               write(bytes) { taken.push(Buffer.from(bytes)); },
               end(md5) {
                 this.ended = md5;
                 return agrees && md5 === crypto.createHash('md5').update(Buffer.concat(taken)).digest('hex');
               } };
    };
    const [[name, sum]] = expectedOutputs('file-patcher');
    const whole = far_end(true);
    engine.stream = whole;
    assert.deepEqual(await engine.streamOutput('game', '/file-patcher/jeu-de-base.cia', 'patch-file',
                                               '/file-patcher/demo.qmpatch'), { written: true });
    assert.equal(crypto.createHash('md5').update(Buffer.concat(whole.taken)).digest('hex'), sum, name);
    assert.equal(whole.ended, sum);
    // the end is told only once every byte is taken
    for (const [why, sink, told] of [['the far end disagrees', far_end(false), true],
                                     ['the far end takes no more', Object.assign(far_end(true), {
                                       write() { throw new Error('no room'); } }), false]]) {
      engine.stream = sink;
      const result = await engine.streamOutput('dlc', '/builtin-patcher/dlc.cia', 'pieces', '/pieces');
      assert.equal(result.written, false, why);
      assert.equal(result.key, 'unknowndlcpatcherror', why);
      assert.equal(sink.ended !== null, told, why);
    }
    engine.stream = null;
  });

  await test('a cancel stops the apply and leaves nothing behind', async () => {
    const out = outFolder('cancelled');
    engine.onprogress = (stage) => {
      if (stage === 'apply') engine.cancel();
    };
    const result = await engine.apply('game', '/file-patcher/jeu-de-base.cia', 'patch-file',
                                      '/file-patcher/demo.qmpatch', out.page, 'out.cia');
    engine.onprogress = null;
    assert.deepEqual(result, { cancelled: true });
    assert.deepEqual(listed(out.dir), []);
    assert.equal(engine.running(), false);
  });

  await test('an output folder that is full or may not be written is told as such', async () => {
    for (const [name, options] of [['small', { freeSpace: 1000 }],
                                   ['quota', { failWrite: Object.assign(new Error('quota'), { name: 'QuotaExceededError' }) }]]) {
      const out = outFolder(name, options);
      const result = await engine.apply('dlc', '/builtin-patcher/dlc.cia', 'pieces', '/pieces', out.page, 'out.cia');
      assert.equal(result.written, false, name);
      assert.equal(result.key, 'diskfullerror', `${name}: ${result.message}`);
      assert.deepEqual(listed(out.dir), [], name);
    }
    const denied = outFolder('denied', { failWrite: Object.assign(new Error('no'), { name: 'NotAllowedError' }) });
    const result = await engine.apply('game', '/builtin-patcher/jeu-de-base.cia', 'pieces', '/pieces', denied.page, 'x');
    assert.equal(result.key, 'readonlyerror', result.message);
    assert.deepEqual(listed(denied.dir), []);
    // a dump that is no longer there: said as such, for either target
    const missing = outFolder('missing');
    for (const target of ['game', 'dlc']) {
      const result = await engine.apply(target, '/nowhere.cia', 'pieces', '/pieces', missing.page, 'x');
      assert.equal(result.key, 'dumpgoneerror', result.message);
    }
  });

  await test("a page's onprogress that throws stops neither the step nor the next", async () => {
    const [[name, sum]] = expectedOutputs('file-patcher');
    engine.onprogress = () => {
      throw new Error('a fault of the page');
    };
    const out = outFolder('throwing');
    try {
      assert.deepEqual(await engine.apply('game', '/file-patcher/jeu-de-base.cia', 'patch-file',
                                          '/file-patcher/demo.qmpatch', out.page, name), { written: true });
    } finally {
      engine.onprogress = null;
    }
    assert.equal(md5(path.join(out.dir, name)), sum);
    assert.ok(told.length > 0 && told.every((line) => line === 'onprogress: Error: a fault of the page'), told[0]);
    assert.equal((await engine.checkPatch('/file-patcher/demo.qmpatch', 'game')).accepted, true);
  });

  await test('one step at a time', async () => {
    const first = engine.checkDump('/file-patcher/jeu-de-base.cia', 'game', 'x', 'file-patcher');
    // a module without threads has run the first step already
    if (engine.running()) await assert.rejects(engine.checkPatch('/file-patcher/demo.qmpatch', 'game'));
    await first;
  });

  return failed;
}

// A step whose end never comes leaves node with nothing to wait for: it
// would end as if every case had passed.
let finished = false;
process.on('exit', (code) => {
  if (!finished && code === 0) {
    console.log('FAIL  a step never ended');
    process.exitCode = 1;
  }
});

main().then(
  (failed) => {
    finished = true;
    process.exit(failed === 0 ? 0 : 1);
  },
  (e) => {
    console.error(e);
    process.exit(1);
  });
