// Both editions' pages in Chromium, as a player uses them: the window and
// its title, a refused file and its pop-up, a cancelled picker, a whole
// patch through downloads (the outputs' MD5 against patched.md5), the
// progress window, a folder from the directory picker, drops, "Annuler",
// a failed output, a patch without cross-origin isolation (the module
// without threads) and one isolated by the page's own service worker. The
// pages are served from 127.0.0.1 by a server of the test's own, with the
// isolation headers or without; no request may go anywhere else.
// Screenshots of the window and of the pop-ups go to WORK/screenshots.
//
//   node page_test.js SITE WORK       SITE: what scripts/web-release wrote
//   PAGE_TESTS=regex node page_test.js SITE WORK     the cases it matches
//
// Needs playwright-core (NODE_PATH) and chromium on PATH (or CHROMIUM).
// Exit status 0 all passed, 1 a case failed, 3 Chromium cannot start.
'use strict';
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const [site, work] = process.argv.slice(2).map((p) => p && path.resolve(p));
if (!work) {
  console.error('usage: node page_test.js SITE WORK');
  process.exit(2);
}
const catalogue = require(path.join(site, 'file-patcher', 'catalogue.js'));
const shots = path.join(work, 'screenshots');

// ------------------------------------------------------------ the server

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
                '.wasm': 'application/wasm', '.json': 'application/json', '.png': 'image/png', '.wav': 'audio/wav',
                '.ttf': 'font/ttf', '.txt': 'text/plain; charset=utf-8', '.css': 'text/css' };

// Serves SITE; isolated: with the two headers that make the page
// cross-origin isolated (so the module has threads).
function serve(isolated) {
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const file = path.join(site, decodeURIComponent(url.pathname));
    if (!file.startsWith(site + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    const headers = { 'Content-Type': types[path.extname(file)] || 'application/octet-stream',
                      'Cache-Control': 'no-store' };
    if (isolated) {
      headers['Cross-Origin-Opener-Policy'] = 'same-origin';
      headers['Cross-Origin-Embedder-Policy'] = 'require-corp';
      headers['Cross-Origin-Resource-Policy'] = 'same-origin';
    }
    response.writeHead(200, headers);
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function find_chromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter))
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch (e) {
        // not here
      }
    }
  return null;
}

// ------------------------------------------------------------ the samples

function md5(file) {
  return crypto.createHash('md5').update(fs.readFileSync(file)).digest('hex');
}

function expected_outputs(edition) {
  const lines = fs.readFileSync(path.join(site, 'samples', edition, 'patched.md5'), 'utf8').trim().split('\n');
  return new Map(lines.map((line) => [line.slice(34), line.slice(0, 32)]));
}

function texts_of(edition) {
  const e = JSON.parse(fs.readFileSync(path.join(site, edition, 'edition.json'), 'utf8'));
  const bytes = fs.readFileSync(path.join(site, edition, 'UI', e.catalogue));
  return { edition: e, texts: e.format === 'sectioned' ? catalogue.loadtxt(bytes) : catalogue.loadjson(bytes) };
}

// A copy of a sample the case may spoil.
function sample(edition, name, as) {
  const dir = path.join(work, 'files', as || 'plain');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name);
  fs.copyFileSync(path.join(site, 'samples', edition, name), file);
  return file;
}

// A copy of the base game of another edition made out as a dump of the
// title `title_id` (16 hex digits) in the TMD's title version `version`: its
// ticket and TMD say so, its RomFS stays that of the other edition's sample.
function retitled(from, title_id, version, as) {
  const file = sample(from, 'jeu-de-base.cia', as);
  const cia = fs.readFileSync(file);
  const align = (n) => Math.ceil(n / 64) * 64;
  const ticket_at = align(cia.readUInt32LE(0)) + align(cia.readUInt32LE(8));
  const tmd_at = ticket_at + align(cia.readUInt32LE(12));
  const tmd_header = tmd_at + 0x140;  // after an RSA-2048 signature
  const id = Buffer.from(title_id, 'hex');
  id.copy(cia, ticket_at + 0x140 + 0x9c);
  id.copy(cia, tmd_header + 0x4c);
  cia.writeUInt16BE(version, tmd_header + 0x9c);
  fs.writeFileSync(file, cia);
  return file;
}

// Whether the cues of seq were started in that order (others between).
function in_order(sounds, seq) {
  let at = 0;
  for (const s of sounds) if (at < seq.length && s === seq[at]) at++;
  return at === seq.length;
}

// A dump of the layout the engine reads (a CIA header, an NCCH whose
// RomFS starts at its second unit) whose RomFS is mib MiB of zeros, in a
// sparse file: reading it takes seconds, writing it none.
function long_dump(mib) {
  const file = path.join(work, 'files', 'long.cia');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const units = mib * 2048;  // of 512 bytes
  const head = Buffer.alloc(64 + 512);
  head.writeUInt32LE(64, 0);
  head.write('NCCH', 64 + 0x100, 'latin1');
  head.writeUInt32LE(units + 1, 64 + 0x104);
  head.writeUInt32LE(1, 64 + 0x1b0);
  head.writeUInt32LE(units, 64 + 0x1b4);
  fs.writeFileSync(file, head);
  fs.truncateSync(file, head.length + units * 512);
  return file;
}

// Pieces that make of long_dump(mib) an output of head, mib MiB of zeros
// and foot, in a folder of their own (with their names in the "patches"
// folder), and what that output's MD5 and size are. The delta is a few
// hundred bytes: one stretch of zeros added to the dump's.
function long_pieces(mib) {
  const dir = path.join(work, 'files', 'long-pieces');
  fs.mkdirSync(dir, { recursive: true });
  const size = mib << 20;
  const offt = (n) => {
    const b = Buffer.alloc(8);
    b.writeBigUInt64LE(BigInt(n));
    return b;
  };
  const { execFileSync } = require('node:child_process');
  const bz2 = (bytes) => execFileSync('bzip2', ['-c'], { input: bytes });
  const ctrl = bz2(Buffer.concat([offt(size), offt(0), offt(0)]));
  const diff = execFileSync('sh', ['-c', `head -c ${size} /dev/zero | bzip2 -c`]);
  const extra = bz2(Buffer.alloc(0));
  fs.writeFileSync(path.join(dir, 'gameromfs.bsdiff'),
                   Buffer.concat([Buffer.from('BSDIFF40'), offt(ctrl.length), offt(diff.length), offt(size), ctrl, diff, extra]));
  const head = crypto.randomBytes((1 << 20) + 123);
  const foot = crypto.randomBytes(4567);
  fs.writeFileSync(path.join(dir, 'head.bin'), head);
  fs.writeFileSync(path.join(dir, 'foot.bin'), foot);
  const sum = crypto.createHash('md5').update(head);
  const zeros = Buffer.alloc(1 << 20);
  for (let i = 0; i < mib; ++i) sum.update(zeros);
  sum.update(foot);
  return { dir, md5: sum.digest('hex'), size: head.length + size + foot.length };
}

// ------------------------------------------------------------ the page

class player {
  constructor(context, page, origin, edition) {
    this.context = context;
    this.page = page;
    this.origin = origin;
    this.edition = edition;
    this.downloads = [];
    this.urls = [];  // of every download, streamed ones under sortie/
    page.on('download', (d) => {
      this.downloads.push(d);
      this.urls.push(d.url());
    });
  }

  async open() {
    await this.page.goto(`${this.origin}/${this.edition}/index.html`);
    await this.page.waitForSelector('#screen[data-ready]');
    assert.equal(await this.page.getAttribute('#screen', 'data-ready'), 'true',
                 await this.page.textContent('#screen'));
    await this.page.evaluate(() => patcher.engine.ready);
  }

  // Chooses file in the picker that the button of action opens; null: the
  // picker is cancelled.
  async choose(action, file) {
    const [chooser] = await Promise.all([this.page.waitForEvent('filechooser'),
                                         this.page.click(`.main button[data-action=${action}]`)]);
    await chooser.setFiles(file ? [file] : []);
    await this.idle();
  }

  async idle() {
    await this.page.waitForFunction(() => !patcher.working);
  }

  field(name) {
    return this.page.inputValue(`.main input[data-field=${name}]`);
  }

  // The open pop-ups besides the main window: [{ kind, title, text }].
  popups() {
    return this.page.$$eval('.window:not(.main):not(.progress)', (all) => all.map((w) => ({
      kind: ['popup', 'credits'].find((k) => w.classList.contains(k)),
      title: w.querySelector('.title').textContent,
      text: (w.querySelector('.inside .text, .inside .credits-text') || {}).textContent,
    })));
  }

  async shot(what, selector) {
    fs.mkdirSync(shots, { recursive: true });
    await this.page.locator(selector).last().screenshot({ path: path.join(shots, `${this.edition}-${what}.png`) });
  }

  async ok(kind) {
    await this.page.click(`.window.${kind} button.ok >> nth=-1`);
  }

  sounds() {
    return this.page.evaluate(() => patcher.sound.started.slice());
  }

  async saved(count) {
    const deadline = Date.now() + 20000;
    while (this.downloads.length < count && Date.now() < deadline) await this.page.waitForTimeout(50);
    const files = new Map();
    for (const d of this.downloads.splice(0)) {
      const file = path.join(work, 'downloads', `${Date.now()}-${d.suggestedFilename()}`);
      await d.saveAs(file);
      files.set(d.suggestedFilename(), file);
    }
    return files;
  }
}

// ------------------------------------------------------------ the cases

async function main() {
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const executable = find_chromium();
  if (!executable) {
    console.log('page tests: skipped: no chromium on PATH (scripts/deps installs it)');
    process.exit(3);
  }
  const servers = { isolated: await serve(true), plain: await serve(false) };
  const origin = (s) => `http://127.0.0.1:${s.address().port}`;
  const origins = [origin(servers.isolated), origin(servers.plain)];
  const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
                '--disable-sync', '--disable-quic', '--enable-blink-features=ForceEagerMeasureMemory'];
  const profiles = [];
  // A browser of a new, empty profile; the page's own service worker is
  // blocked unless said, so that a page served without the isolation
  // headers stays without them.
  const launch = (service_workers) => {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'page-test-'));
    profiles.push(profile);
    return chromium.launchPersistentContext(profile, {
      executablePath: executable, headless: true, args, acceptDownloads: true, viewport: { width: 800, height: 700 },
      serviceWorkers: service_workers ? 'allow' : 'block',
    });
  };
  let context;
  try {
    context = await launch(false);
  } catch (e) {
    console.log(`page tests: skipped: Chromium cannot start (${executable}): ${e.message.split('\n')[0]}`);
    process.exit(3);
  }
  // Every request of every page and worker, for the check that none left.
  const requests = [];
  context.on('request', (r) => requests.push(r.url()));

  // Another with the page's service worker, which streams the downloads.
  const served = await launch(true);
  served.on('request', (r) => requests.push(r.url()));

  let failed = 0;
  // (PAGE_TESTS=regex runs the cases whose names match it alone)
  const only = process.env.PAGE_TESTS ? new RegExp(process.env.PAGE_TESTS) : null;
  async function test(name, body, where = context) {
    if (only && !only.test(name)) return;
    const page = await where.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    // a request the page's policy refuses is said on the console
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    try {
      await body(page);
      assert.deepEqual(errors, [], 'errors in the page');
      console.log(`ok    ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL  ${name}\n${e.stack || e}`);
    } finally {
      await page.close();
    }
  }

  for (const edition of ['file-patcher', 'builtin-patcher']) {
    const { edition: e, texts } = texts_of(edition);
    const expected = expected_outputs(edition);
    const builtin = edition === 'builtin-patcher';

    await test(`${edition}: the window, its widgets and its title; threads where isolated`, async (page) => {
      const p = new player(context, page, origins[0], edition);
      await p.open();
      assert.equal(await page.title(), texts.get('patchtitle'));
      assert.equal(await page.textContent('.main .titlebar .title'), texts.get('patchtitle'));
      assert.equal(await page.evaluate(() => patcher.engine.threads), true);
      const inside = await page.$eval('.main .inside', (w) => [w.clientWidth, w.clientHeight]);
      assert.deepEqual(inside, [e.width, e.height]);
      // every widget of the description, in its order, where it says
      const shown = await page.$$eval('.main .inside > .widget', (all) => all.map((w) => ({
        x: w.offsetLeft, y: w.offsetTop, text: w.tagName === 'INPUT' ? w.value : (w.alt !== undefined ? w.alt : w.textContent),
        tag: w.tagName, disabled: w.disabled === true, right: w.offsetLeft + w.offsetWidth,
        bottom: w.offsetTop + w.offsetHeight,
      })));
      assert.equal(shown.length, e.widgets.length);
      e.widgets.forEach((spec, i) => {
        const w = shown[i];
        assert.deepEqual([w.x, w.y], [spec.x, spec.y], `${spec.kind} ${spec.text}`);
        assert.ok(w.right <= e.width && w.bottom <= e.height, `${spec.kind} ${spec.text} inside the window`);
        if (spec.kind === 'label' || spec.kind === 'button' || spec.kind === 'text_link') assert.equal(w.text, spec.text);
        if (spec.kind === 'catalogue_label') assert.equal(w.text, texts.get(spec.text));
        if (spec.kind === 'button') assert.equal(w.disabled, spec.action === 'applypatch' ? true : !spec.enabled, spec.text);
        if (spec.kind === 'field') assert.equal(w.text, spec.field === 'applypath' ? 'Téléchargements' : '');
      });
      // a field ends before the button of its row
      for (let i = 0; i < e.widgets.length; ++i)
        if (e.widgets[i].kind === 'field' && e.widgets[i + 1] && e.widgets[i + 1].kind === 'button')
          assert.ok(shown[i].right < shown[i + 1].x, `field ${e.widgets[i].field} clear of its button`);
      assert.deepEqual(await p.sounds(), ['main (loop)']);
      await p.shot('window', '.main');
      // The page's policy lets nothing out: a request for another origin's
      // file (the other server's) is refused by the policy itself, in a page
      // of its own whose console may say so.
      const other = await context.newPage();
      await other.goto(`${origins[1]}/${edition}/index.html`);
      const refusal = (kind, url) => other.evaluate(({ kind, url }) => new Promise((resolve) => {
        document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective));
        if (kind === 'fetch') fetch(url).catch(() => {});
        else new Image().src = url;
        setTimeout(() => resolve('none'), 3000);
      }), { kind, url });
      assert.equal(await refusal('fetch', `${origins[0]}/${edition}/edition.json`), 'connect-src');
      assert.equal(await refusal('picture', `${origins[0]}/${edition}/UI/icon.png`), 'img-src');
      await other.close();
    });

    await test(`${edition}: a refused file gets its pop-up, a cancelled picker changes nothing`, async (page) => {
      const p = new player(context, page, origins[0], edition);
      await p.open();
      // the DLC in the base-game row
      await p.choose('exploregame', sample(edition, 'dlc.cia'));
      assert.deepEqual(await p.popups(), [{ kind: 'popup', title: 'Erreur', text: texts.get('dlcinbaseerror') }]);
      assert.equal(await p.field('gamepath'), '');
      assert.ok(in_order(await p.sounds(), ['open', 'objection']), (await p.sounds()).join(' '));
      await p.shot('refused', '.window.popup');
      // no new work while the pop-up waits for its "Ok"
      await page.click('.main button[data-action=exploregame]');
      assert.equal((await p.popups()).length, 1);
      await p.ok('popup');
      assert.deepEqual(await p.popups(), []);
      if (!builtin) {
        await p.choose('explorepatch', sample(edition, 'jeu-de-base.cia'));
        assert.deepEqual(await p.popups(), [{ kind: 'popup', title: 'Erreur', text: texts.get('patcherror') }]);
        assert.equal(await p.field('patchpath'), '');
        await p.ok('popup');
      }
      // accepted, then a cancelled picker: kept, no pop-up
      await p.choose('exploregame', sample(edition, 'jeu-de-base.cia'));
      assert.equal(await p.field('gamepath'), 'jeu-de-base.cia');
      await p.choose('exploregame', null);
      assert.equal(await p.field('gamepath'), 'jeu-de-base.cia');
      assert.deepEqual(await p.popups(), []);
      assert.ok(in_order(await p.sounds(), ['close', 'open', 'objection']), (await p.sounds()).join(' '));
    });

    await test(`${edition}: a dump of another title or revision is refused saying which`, async (page) => {
      const p = new player(context, page, origins[0], edition);
      await p.open();
      const other = builtin ? 'file-patcher' : 'builtin-patcher';
      const ours = e.game_dump;
      const version = ours.version === 0x0400 ? 0x0410 : 0x0400;
      const version_text = (v) => `v${v >> 10}.${(v >> 4) & 0x3f}`;
      const revision = texts.get('otherrevisionerror').replaceAll('%1', version_text(version))
        .replaceAll('%2', version_text(ours.version));
      for (const [file, text] of [[sample(other, 'jeu-de-base.cia', 'other'), texts.get('othertitleerror')],
                                  [retitled(other, ours.title_id, version, 'revision'), revision]]) {
        await p.choose('exploregame', file);
        assert.deepEqual(await p.popups(), [{ kind: 'popup', title: e.texts.error_title, text }]);
        assert.equal(await p.field('gamepath'), '');
        if (text === revision) await p.shot('revision', '.window.popup');
        await p.ok('popup');
      }
      assert.ok(!revision.includes('%'), revision);
    });

    // A whole patch: every output as a download with the MD5 of
    // patched.md5, then the success pop-up, and the credits behind its "Ok".
    const patch_all = async (p, shoot) => {
      await p.open();
      if (!builtin) await p.choose('explorepatch', sample(edition, 'demo.qmpatch'));
      await p.choose('exploregame', sample(edition, 'jeu-de-base.cia'));
      if (builtin) await p.choose('exploredlc', sample(edition, 'dlc.cia'));
      assert.equal(await p.page.isEnabled('.main button[data-action=applypatch]'), true);
      await p.page.click('.main button[data-action=applypatch]');
      await p.idle();
      assert.deepEqual(await p.popups(), [{ kind: 'popup', title: 'Patch réussi!', text: texts.get('patchconfirm') }]);
      const files = await p.saved(expected.size);
      assert.deepEqual([...files.keys()].sort(), [...expected.keys()].sort());
      for (const [name, file] of files) assert.equal(md5(file), expected.get(name), name);
      if (shoot) await p.shot('success', '.window.popup');
      await p.ok('popup');
      await p.page.waitForSelector('.window.credits button.ok');
      const [credits] = await p.popups();
      assert.equal(credits.kind, 'credits');
      assert.equal(credits.title, 'Crédits');
      assert.equal(credits.text, fs.readFileSync(path.join(site, edition, 'UI', 'credits.txt'), 'utf8'));
      if (shoot) await p.shot('credits', '.window.credits');
      assert.ok(in_order(await p.sounds(), ['prendca', 'applied (loop)']), (await p.sounds()).join(' '));
      assert.equal((await p.sounds()).pop(), 'applied (loop)', 'the credits behind the success leave the music');
      await p.ok('credits');
      assert.equal((await p.sounds()).pop(), 'main (loop)');
    };

    await test(`${edition}: a whole patch through downloads gives patched.md5`, async (page) => {
      const before = requests.length;
      await patch_all(new player(context, page, origins[0], edition), true);
      const mine = requests.slice(before);
      for (const part of ['index.html', 'engine_worker.js', 'engine-threads.wasm', 'sound/main.wav'])
        assert.ok(mine.some((u) => u.endsWith(`/${edition}/${part}`)), `${part} seen among the requests`);
      if (builtin) assert.ok(mine.some((u) => u.includes('/patches/')), 'the pieces seen among the requests');
      const elsewhere = requests.slice(before).filter((u) => !u.startsWith(`${origins[0]}/`) && !u.startsWith('blob:'));
      assert.deepEqual(elsewhere, [], 'requests for anything but the page\'s own files');
    });

    await test(`${edition}: a long apply shows one progress window, with "Annuler", for every output`, async (page) => {
      const p = new player(context, page, origins[0], edition);
      await p.open();
      if (!builtin) await p.choose('explorepatch', sample(edition, 'demo.qmpatch'));
      await p.choose('exploregame', sample(edition, 'jeu-de-base.cia'));
      if (builtin) await p.choose('exploredlc', sample(edition, 'dlc.cia'));
      // each output's end held back until the test lets it through
      await page.evaluate(() => {
        const engine = patcher.engine;
        const request = engine.request.bind(engine);
        window.held = [];
        engine.request = (m) => m.op !== 'apply' ? request(m)
          : request(m).then((result) => new Promise((resolve) => window.held.push(() => resolve(result))));
      });
      await page.click('.main button[data-action=applypatch]');
      const captions = builtin ? ['Jeu de base (1/2)', 'DLC (2/2)'] : ['Jeu de base'];
      for (let i = 0; i < captions.length; ++i) {
        await page.waitForFunction(() => window.held.length === 1);
        await page.waitForSelector('.window.progress');
        const progress = await page.$$eval('.window.progress', (all) => all.map((w) => ({
          title: w.querySelector('.title').textContent, label: w.querySelector('.label').textContent,
          button: w.querySelector('button.widget').textContent, same: w.dataset.mark === 'first' })));
        assert.equal(progress.length, 1);
        assert.equal(progress[0].title, texts.get('patchtitle'));
        assert.equal(progress[0].button, 'Annuler');
        assert.ok(progress[0].label.startsWith(`${captions[i]} : `), progress[0].label);
        assert.equal(progress[0].same, i > 0, 'the same window for every output');
        if (i === 0) {
          await p.shot('progress', '.window.progress');
          await page.$eval('.window.progress', (w) => { w.dataset.mark = 'first'; });
        }
        await page.evaluate(() => window.held.shift()());
      }
      await p.idle();
      assert.equal(await page.$('.window.progress'), null);
      assert.equal((await p.popups())[0].title, 'Patch réussi!');
      assert.equal((await p.saved(expected.size)).size, expected.size);
    });

    await test(`${edition}: a folder from the directory picker gets the outputs, an older one replaced`, async (page) => {
      // The automation cannot answer the browser's directory picker: a
      // folder of the origin's private file system stands for the one the
      // player would pick (the same kind of handle). The first pick is
      // cancelled.
      await page.addInitScript(() => {
        let picks = 0;
        window.showDirectoryPicker = async () => {
          if (++picks === 1) throw new DOMException('cancelled', 'AbortError');
          const root = await navigator.storage.getDirectory();
          return root.getDirectoryHandle('dossier-choisi', { create: true });
        };
      });
      const p = new player(context, page, origins[0], edition);
      await p.open();
      const [first] = [...expected.keys()];
      await page.evaluate(async (name) => {
        const root = await navigator.storage.getDirectory();
        await root.removeEntry('dossier-choisi', { recursive: true }).catch(() => {});
        const folder = await root.getDirectoryHandle('dossier-choisi', { create: true });
        const w = await (await folder.getFileHandle(name, { create: true })).createWritable();
        await w.write('an older output');
        await w.close();
      }, first);
      await page.click('.main button[data-action=exploreoutput]');
      await p.idle();
      assert.equal(await p.field('applypath'), 'Téléchargements', 'a cancelled picker keeps the row');
      await page.click('.main button[data-action=exploreoutput]');
      await p.idle();
      assert.equal(await p.field('applypath'), 'dossier-choisi');
      if (!builtin) await p.choose('explorepatch', sample(edition, 'demo.qmpatch'));
      await p.choose('exploregame', sample(edition, 'jeu-de-base.cia'));
      if (builtin) await p.choose('exploredlc', sample(edition, 'dlc.cia'));
      await page.click('.main button[data-action=applypatch]');
      await p.idle();
      assert.equal((await p.popups())[0].title, 'Patch réussi!');
      const held = await page.evaluate(async () => {
        const folder = await (await navigator.storage.getDirectory()).getDirectoryHandle('dossier-choisi');
        const files = {};
        for await (const [name, handle] of folder.entries()) {
          const bytes = new Uint8Array(await (await handle.getFile()).arrayBuffer());
          let text = '';
          for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
          files[name] = btoa(text);
        }
        return files;
      });
      assert.deepEqual(Object.keys(held).sort(), [...expected.keys()].sort(), 'the outputs alone, no temporary file');
      for (const [name, data] of Object.entries(held))
        assert.equal(crypto.createHash('md5').update(Buffer.from(data, 'base64')).digest('hex'), expected.get(name), name);
      assert.equal(p.downloads.length, 0, 'no download');
    });

    await test(`${edition}: files dropped on the window go to their rows, on a row to that row`, async (page) => {
      const p = new player(context, page, origins[0], edition);
      await p.open();
      // A drop as the browser makes it, of files read here (a sample's name,
      // or [name, bytes]), at a point of the window's inside.
      const drop = (names, x, y) => page.evaluate(async ({ files, x, y }) => {
        const data = new DataTransfer();
        for (const [name, base64] of files)
          data.items.add(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], name));
        const inside = document.querySelector('.main .inside');
        const box = inside.getBoundingClientRect();
        const at = { clientX: box.left + x, clientY: box.top + y, dataTransfer: data, bubbles: true, cancelable: true };
        inside.dispatchEvent(new DragEvent('dragover', at));
        inside.dispatchEvent(new DragEvent('drop', at));
      }, { files: names.map((n) => typeof n === 'string'
        ? [n, fs.readFileSync(path.join(site, 'samples', edition, n)).toString('base64')]
        : [n[0], n[1].toString('base64')]), x, y });
      const game_row = e.widgets.find((w) => w.kind === 'field' && w.field === 'gamepath');
      await drop(['dlc.cia'], game_row.x + 5, game_row.y + 5);
      await p.idle();
      assert.deepEqual(await p.popups(), [{ kind: 'popup', title: 'Erreur', text: texts.get('dlcinbaseerror') }]);
      await p.ok('popup');
      const logo = e.widgets[0];
      const second = builtin ? 'dlc.cia' : 'demo.qmpatch';
      await drop(['jeu-de-base.cia', second], logo.x + 5, logo.y + 5);
      await p.idle();
      assert.deepEqual(await p.popups(), []);
      assert.equal(await p.field('gamepath'), 'jeu-de-base.cia');
      assert.equal(await p.field(builtin ? 'dlcpath' : 'patchpath'), second);
      assert.equal(await page.isEnabled('.main button[data-action=applypatch]'), true);
      // In the drop's order; after a refused file nothing more of it is
      // taken: a damaged patch file (by its name) or base game.
      const good = builtin ? 'dlc.cia' : 'jeu-de-base.cia';
      const good_row = builtin ? 'dlcpath' : 'gamepath';
      const source = builtin ? 'jeu-de-base.cia' : 'demo.qmpatch';
      const bad = [builtin ? 'abime.cia' : 'abime.qmpatch',
                   fs.readFileSync(path.join(site, 'samples', edition, source)).subarray(0, 4096)];
      const refusal = texts.get(builtin ? 'baddumperror' : 'patcherror');
      for (const [files, taken] of [[[good, bad], true], [[bad, good], false]]) {
        await page.evaluate(() => { for (const f of Object.keys(patcher.paths)) if (f !== 'applypath') patcher.set_path(f, ''); });
        await drop(files, logo.x + 5, logo.y + 5);
        await p.idle();
        assert.deepEqual(await p.popups(), [{ kind: 'popup', title: e.texts.error_title, text: refusal }],
                         files.map((f) => (typeof f === 'string' ? f : f[0])).join(' '));
        assert.equal(await p.field(good_row), taken ? good : '', 'the file before the refused one alone is taken');
        await p.ok('popup');
      }
    });

    await test(`${edition}: "Annuler" of the progress window stops a long check (threads)`, async (page) => {
      const p = new player(context, page, origins[0], edition);
      await p.open();
      await p.choose('exploregame', sample(edition, 'jeu-de-base.cia'));
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'),
                                           page.click('.main button[data-action=exploregame]')]);
      await chooser.setFiles([long_dump(2048)]);
      await page.waitForSelector('.window.progress');
      assert.equal(await page.textContent('.window.progress .label'), e.stage_texts.digest);
      await p.shot('checking', '.window.progress');
      await page.click('.window.progress button.widget');
      await p.idle();
      assert.equal(await page.$('.window.progress'), null);
      // given up by the player: no pop-up, the field emptied, the theme again
      assert.deepEqual(await p.popups(), []);
      assert.equal(await p.field('gamepath'), '');
      assert.equal((await p.sounds()).pop(), 'main (loop)');
      assert.equal(await page.isEnabled('.main button[data-action=applypatch]'), false);
    });

    // (once: the reading is the same for both editions)
    if (!builtin) {
      await test(`${edition}: a dump past 2 GiB is read to its end and refused with its reason`, async (page) => {
        const p = new player(context, page, origins[0], edition);
        await p.open();
        await p.choose('exploregame', long_dump(2100));
        assert.deepEqual(await p.popups(), [{ kind: 'popup', title: 'Erreur', text: texts.get('baddumperror') }]);
      });
    }

    await test(`${edition}: without isolation the module without threads patches the same`, async (page) => {
      const p = new player(context, page, origins[1], edition);
      await patch_all(p, false);
      assert.equal(await page.evaluate(() => patcher.engine.threads), false);
    });

    await test(`${edition}: "Annuler" stops the apply; what was written before is said`, async (page) => {
      // Without threads a cancel ends the worker at once, whatever the size
      // of the samples; the page then starts another.
      const p = new player(context, page, origins[1], edition);
      await p.open();
      if (!builtin) await p.choose('explorepatch', sample(edition, 'demo.qmpatch'));
      await p.choose('exploregame', sample(edition, 'jeu-de-base.cia'));
      if (builtin) await p.choose('exploredlc', sample(edition, 'dlc.cia'));
      // "Annuler" at the first report of the last output's apply
      await page.evaluate((last) => {
        const page = patcher;
        const told = page.engine.onprogress;
        page.engine.onprogress = (stage, done, total) => {
          told(stage, done, total);
          if (stage === 'apply' && page.caption.startsWith(last)) {
            page.engine.onprogress = told;
            page.open_progress();
            page.progress.frame.dataset.seen = 'true';
            page.progress.cancel.click();
          }
        };
      }, builtin ? 'DLC' : 'Jeu de base');
      await page.click('.main button[data-action=applypatch]');
      await p.idle();
      assert.equal(await page.$('.window.progress'), null, 'the progress window closed');
      const files = await p.saved(builtin ? 1 : 0);
      if (builtin) {
        // the base game was written before the DLC was cancelled
        assert.deepEqual([...files.keys()], [...expected.keys()].slice(0, 1));
        // not an error: the notice, of the success pop-up's form
        assert.deepEqual(await p.popups(), [{ kind: 'popup', title: e.texts.notice_title, text: texts.get('dlccancelled') }]);
        assert.equal(e.texts.notice_title, 'Patch annulé');
        assert.ok((await page.getAttribute('.window.popup .titlebar img', 'src')).endsWith(`UI/${e.notice.icon}`));
        const box = await page.$eval('.window.popup .inside', (w) => [w.clientWidth, w.clientHeight]);
        assert.deepEqual(box, [e.notice.width, e.notice.height]);
        await p.shot('cancelled', '.window.popup');
        await p.ok('popup');
      } else {
        assert.deepEqual([...files.keys()], []);
        assert.deepEqual(await p.popups(), []);
      }
      assert.equal((await p.sounds()).pop(), 'main (loop)');
      // the engine takes work again
      assert.equal(await p.field('gamepath'), 'jeu-de-base.cia');
      await page.evaluate(() => { patcher.engine.onprogress = (s, d, t) => patcher.progressed(s, d, t); });
      await page.click('.main button[data-action=applypatch]');
      await p.idle();
      assert.equal((await p.popups())[0].title, 'Patch réussi!');
      assert.equal((await p.saved(expected.size)).size, expected.size);
    });

    await test(`${edition}: a dump that changed since it was chosen fails its output, said in a pop-up`, async (page) => {
      const p = new player(context, page, origins[0], edition);
      await p.open();
      if (!builtin) await p.choose('explorepatch', sample(edition, 'demo.qmpatch'));
      const game = sample(edition, 'jeu-de-base.cia', 'spoiled');
      await p.choose('exploregame', game);
      let spoiled = game;
      if (builtin) spoiled = sample(edition, 'dlc.cia', 'spoiled');
      if (builtin) await p.choose('exploredlc', spoiled);
      fs.truncateSync(spoiled, 4096);
      await page.click('.main button[data-action=applypatch]');
      await p.idle();
      // said as a dump that changed, not as a fault of the folder
      const text = builtin ? `${texts.get('dumpchangederror')}\n${texts.get('gameonlywritten')}`
                           : texts.get('dumpchangederror');
      assert.deepEqual(await p.popups(), [{ kind: 'popup', title: 'Erreur', text }]);
      await p.shot('failed', '.window.popup');
      const files = await p.saved(builtin ? 1 : 0);
      assert.equal(files.size, builtin ? 1 : 0);
      if (builtin) assert.equal(md5(files.get([...expected.keys()][0])), [...expected.values()][0]);
      assert.equal((await p.sounds()).pop(), 'main (loop)');
    });

    // The ways to play, where the picked folder is a card's root or an
    // emulator's (a folder of the origin's private file system stands for
    // the picked one): the desktop's question with the edition's texts,
    // then the engine's folder, whose files are those patch-maker's own
    // check makes of the same dump, an earlier folder of the title replaced
    // only by a whole one; the DLC's CIA beside it; "Installer un CIA"
    // writes the CIA, "Annuler" nothing.
    await test(`${edition}: into a card's root or an emulator's folder the way to play is asked first`, async (page) => {
      // The demo's dumps hold no file tree, which a folder needs: a dump
      // that does and its translation's pieces (bench's makefolders), tried
      // through builtin-patcher's pieces; the same question in both.
      const { execFileSync } = require('node:child_process');
      const tools = ['PATCH_MAKER', 'MAKEFOLDERS'].map((v) => process.env[v]);
      assert.ok(tools.every((t) => t), 'PATCH_MAKER and MAKEFOLDERS name the tools (scripts/web-page-test sets them)');
      const made = path.join(work, 'files', 'ways');
      fs.rmSync(made, { recursive: true, force: true });
      execFileSync(tools[1], ['8', '10', made], { stdio: 'ignore' });
      const reference = (form) => {
        const out = path.join(work, 'reference', form);
        fs.rmSync(out, { recursive: true, force: true });
        fs.mkdirSync(out, { recursive: true });
        execFileSync(tools[0], ['check', 'game', path.join(made, 'game.cia'), '--pieces', path.join(made, 'pieces'),
                                '--form', form, '--out', out], { stdio: 'ignore' });
        return out;
      };
      const [title] = fs.readdirSync(path.join(reference('luma'), 'luma', 'titles'));
      const tree_of = (dir) => {
        const files = {};
        const walk = (at, rel) => {
          for (const d of fs.readdirSync(at, { withFileTypes: true })) {
            const r = rel ? `${rel}/${d.name}` : d.name;
            if (d.isDirectory()) walk(path.join(at, d.name), r);
            else files[r] = crypto.createHash('md5').update(fs.readFileSync(path.join(at, d.name))).digest('hex');
          }
        };
        walk(dir, '');
        return files;
      };
      // the folder the picker gives, made afresh with what it holds
      await page.addInitScript(() => {
        window.showDirectoryPicker = async () => {
          const root = await navigator.storage.getDirectory();
          let folder = root;
          for (const part of window.picked.split('/')) folder = await folder.getDirectoryHandle(part, { create: true });
          return folder;
        };
      });
      const p = new player(context, page, origins[0], edition);
      await p.open();
      if (!builtin) await p.choose('explorepatch', sample(edition, 'demo.qmpatch'));
      await p.choose('exploregame', sample(edition, 'jeu-de-base.cia'));
      let game_md5 = expected.get([...expected.keys()][0]);
      if (builtin) {
        await p.choose('exploredlc', sample(edition, 'dlc.cia'));
        // the dump with a file tree in the base-game row, its pieces for the edition's
        await page.evaluate(() => {
          const input = document.createElement('input');
          input.type = 'file';
          input.multiple = true;
          input.id = 'ways';
          document.body.appendChild(input);
        });
        await page.setInputFiles('#ways', [path.join(made, 'game.cia'),
                                           ...fs.readdirSync(path.join(made, 'pieces')).map((n) => path.join(made, 'pieces', n))]);
        await page.evaluate(() => {
          for (const f of document.getElementById('ways').files)
            if (f.name === 'game.cia') patcher.set_path('gamepath', f.name, f);
            else patcher.engine.add_file(`/pieces/${f.name}`, f);
        });
        game_md5 = md5(path.join(made, 'translated.cia'));
      }
      // what a private-storage folder holds: { path: md5 }
      const held = (folder) => page.evaluate(async (folder) => {
        const files = {};
        const walk = async (dir, rel) => {
          for await (const [name, h] of dir.entries()) {
            const r = rel ? `${rel}/${name}` : name;
            if (h.kind === 'directory') await walk(h, r);
            else {
              const bytes = new Uint8Array(await (await h.getFile()).arrayBuffer());
              let text = '';
              for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
              files[r] = btoa(text);
            }
          }
        };
        let dir = await navigator.storage.getDirectory();
        for (const part of folder.split('/')) dir = await dir.getDirectoryHandle(part);
        await walk(dir, '');
        return files;
      }, folder);
      const sums = (files) => Object.fromEntries(Object.entries(files).map(([n, b]) =>
        [n, crypto.createHash('md5').update(Buffer.from(b, 'base64')).digest('hex')]));
      const given = (k) => (texts.has(k[0]) ? texts.get(k[0]) : k[1]);
      const [gamename, dlcname] = [...expected.keys()];
      const cases = [
        // picked, what it holds first, the place, the answer, where the form's folder goes
        { picked: 'carte', first: ['Nintendo 3DS', `luma/titles/${title}/romfs/ancien`], place: 'card_root',
          way: builtin ? 'form' : 'cia', form: 'luma' },
        { picked: 'emulateur', first: ['load', 'sdmc'], place: 'emulator', way: 'cia' },
        { picked: 'azahar/load/mods', first: [], place: 'emulator', way: builtin ? 'form' : 'cia', form: 'emulator' },
        { picked: 'carte-bis', first: ['luma'], place: 'card_root', way: null },
      ];
      for (const c of cases) {
        const where = c.picked.startsWith('azahar') ? 'azahar' : c.picked;
        await page.evaluate(async ({ where, picked, first }) => {
          const root = await navigator.storage.getDirectory();
          await root.removeEntry(where, { recursive: true }).catch(() => {});
          let folder = root;
          for (const part of picked.split('/')) folder = await folder.getDirectoryHandle(part, { create: true });
          for (const f of first) {
            let d = folder;
            const parts = f.split('/');
            for (const part of parts.slice(0, parts.length === 1 ? 1 : -1)) d = await d.getDirectoryHandle(part, { create: true });
            if (parts.length > 1) {
              const w = await (await d.getFileHandle(parts[parts.length - 1], { create: true })).createWritable();
              await w.write('un ancien dossier');
              await w.close();
            }
          }
          window.picked = picked;
        }, { where, picked: c.picked, first: c.first });
        await page.click('.main button[data-action=exploreoutput]');
        await p.idle();
        await page.click('.main button[data-action=applypatch]');
        await page.waitForSelector('.window.question');
        const q = e.ways[c.place];
        const shown = await page.$eval('.window.question', (w) => ({
          title: w.querySelector('.title').textContent,
          texts: [...w.querySelectorAll('.inside .text')].map((t) => t.textContent),
          buttons: [...w.querySelectorAll('.inside button')].map((b) => b.textContent) }));
        assert.deepEqual(shown, { title: e.ways.title, texts: [given(q.question), given(q.cia.note), given(q.form.note)],
                                  buttons: [given(q.cia.label), given(q.form.label), e.ways.cancel] }, c.picked);
        if (c.place === 'card_root' && c.way) await p.shot(`question-card`, '.window.question');
        if (c.picked === 'emulateur') await p.shot(`question-emulator`, '.window.question');
        await page.click(c.way ? `.window.question button[data-way=${c.way}]` : '.window.question button.way-cancel');
        await p.idle();
        const files = sums(await held(c.picked));
        if (!c.way) {
          assert.deepEqual(await p.popups(), [], 'cancelled: nothing done');
          assert.deepEqual(Object.keys(files), [], 'nothing written');
          continue;
        }
        const [popup] = await p.popups();
        assert.equal(popup.title, 'Patch réussi!');
        if (c.way === 'cia') {
          assert.equal(popup.text, texts.get('patchconfirm'));
          assert.equal(files[gamename], game_md5);
        } else {
          assert.equal(popup.text, given(q.done) + (builtin ? `\n${given(q.dlc_done)}` : ''));
          if (c.form === 'luma') await p.shot('luma-success', '.window.popup');
          if (c.form === 'emulator') await p.shot('emulator-success', '.window.popup');
          const mine = {};
          // (the picked mods folder is load/mods itself)
          const inside = c.form === 'luma' ? `luma/titles/${title}/` : `${title}/`;
          for (const [n, sum] of Object.entries(files)) if (n.startsWith(inside)) mine[n.slice(inside.length)] = sum;
          const ref = tree_of(path.join(reference(c.form), c.form === 'luma' ? 'luma/titles' : 'load/mods', title));
          assert.deepEqual(mine, ref, 'the files patch-maker makes, byte for byte; the earlier folder replaced');
          const others = Object.keys(files).filter((n) => !n.startsWith(inside) && n !== dlcname);
          assert.deepEqual(others, [], 'nothing else left in the folder');
          if (builtin) assert.equal(files[dlcname], expected.get(dlcname), 'the DLC a CIA beside');
        }
        await p.ok('popup');
        await page.waitForSelector('.window.credits button.ok');
        await p.ok('credits');
      }
    });

    // Through the page's service worker (which also isolates the page on
    // this host without the headers): each output streamed into its
    // download as it is made, never staged.
    await test(`${edition}: downloads streamed as they are made give patched.md5`, async (page) => {
      const p = new player(served, page, origins[1], edition);
      await patch_all(p, false);
      assert.equal(await page.evaluate(() => window.crossOriginIsolated), true);
      assert.equal(p.urls.length, expected.size);
      for (const url of p.urls) assert.match(url, new RegExp(`^${origins[1]}/${edition}/sortie/`), url);
      assert.deepEqual(await page.evaluate(async () => {
        const staged = await (await navigator.storage.getDirectory()).getDirectoryHandle('sorties', { create: true });
        const names = [];
        for await (const name of staged.keys()) names.push(name);
        return names;
      }), [], 'nothing staged in the private storage');
    }, served);

    // A player may apply again in the same visit: the second apply's
    // outputs are whole too, staged or streamed.
    for (const [way, where, at] of [['staged', context, origins[0]], ['streamed', served, origins[1]]]) {
      await test(`${edition}: a second apply in the same visit gives patched.md5 again (${way})`, async (page) => {
        const p = new player(where, page, at, edition);
        await patch_all(p, false);
        await page.click('.main button[data-action=applypatch]');
        await p.idle();
        assert.deepEqual(await p.popups(), [{ kind: 'popup', title: 'Patch réussi!', text: texts.get('patchconfirm') }]);
        const files = await p.saved(expected.size);
        assert.deepEqual([...files.keys()].sort(), [...expected.keys()].sort());
        for (const [name, file] of files) assert.equal(md5(file), expected.get(name), name);
      }, where);
    }

    await test(`${edition}: a streamed download cancelled, or whose output fails, is a failed download`, async (page) => {
      const p = new player(served, page, origins[1], edition);
      await p.open();
      if (!builtin) await p.choose('explorepatch', sample(edition, 'demo.qmpatch'));
      const dump = sample(edition, 'jeu-de-base.cia', 'cut');
      await p.choose('exploregame', dump);
      // "Annuler" at the first report of the apply
      await page.evaluate(() => {
        const told = patcher.engine.onprogress;
        patcher.engine.onprogress = (stage, done, total) => {
          told(stage, done, total);
          if (stage !== 'apply') return;
          patcher.engine.onprogress = told;
          patcher.open_progress();
          patcher.progress.cancel.click();
        };
      });
      await page.click('.main button[data-action=applypatch]');
      await p.idle();
      assert.deepEqual(await p.popups(), [], 'a cancel is the player\'s: no pop-up');
      // a dump cut short since it was chosen: the engine fails on the way
      fs.truncateSync(dump, Math.floor(fs.statSync(dump).size / 2));
      await page.click('.main button[data-action=applypatch]');
      await p.idle();
      const [game] = [...expected.keys()];
      assert.deepEqual(await p.popups(), [{ kind: 'popup', title: 'Erreur', text: texts.get('dumpchangederror') }]);
      const deadline = Date.now() + 20000;
      while (p.downloads.length < 2 && Date.now() < deadline) await page.waitForTimeout(50);
      assert.equal(p.downloads.length, 2);
      for (const d of p.downloads) {
        assert.equal(d.suggestedFilename(), game);
        assert.notEqual(await d.failure(), null, 'the browser marks it failed');
      }
    }, served);
  }

  // A host that sends no isolation headers: the page's service worker adds
  // them, and the page, loaded again through it, has the module with threads.
  // A 1 GiB output streamed into its download: the module's heap, the
  // page's memory (its workers' included) and what the stream holds stay
  // bounded, far below the output's size.
  await test('a 1 GiB output streamed into its download keeps the page\'s memory bounded', async (page) => {
    const mib = 1024;
    const dump = long_dump(mib);
    const pieces = long_pieces(mib);
    const p = new player(served, page, origins[1], 'builtin-patcher');
    await p.open();
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.type = 'file';
      input.multiple = true;
      input.id = 'long';
      document.body.appendChild(input);
    });
    await page.setInputFiles('#long', [dump, ...['gameromfs.bsdiff', 'head.bin', 'foot.bin'].map((n) => path.join(pieces.dir, n))]);
    const seen = await page.evaluate(async () => {
      for (const f of document.getElementById('long').files) patcher.engine.add_file(`/long/${f.name}`, f);
      // The browser counts the module's memory, which its threads share,
      // in each of them: once here.
      const heap_now = async () => (await patcher.engine.request({ op: 'heap' })).heap;
      const measured = async () => {
        const [m, heap] = await Promise.all([performance.measureUserAgentSpecificMemory(), heap_now()]);
        let bytes = 0;
        for (const part of m.breakdown) {
          const thread = part.attribution.some((a) => /engine-threads\.worker\.js$/.test(a.url || ''));
          bytes += thread ? Math.max(0, part.bytes - heap) : part.bytes;
        }
        return bytes;
      };
      let most = 0;
      let going = true;
      const watching = (async () => {
        while (going) {
          most = Math.max(most, await measured());
          await new Promise((resolve) => setTimeout(resolve, 300));
        }
      })();
      const result = await patcher.stream_output('game', '/long/long.cia', 'pieces', '/long', 'long.cia');
      going = false;
      await watching;
      const stream = await (await fetch('sortie/mesure')).json();
      return { result, most, heap: await heap_now(), held: stream.held_most };
    });
    assert.deepEqual(seen.result, { written: true });
    const [download] = p.downloads;
    const file = path.join(work, 'downloads', 'long.cia');
    await download.saveAs(file);
    assert.equal(fs.statSync(file).size, pieces.size);
    assert.equal(md5(file), pieces.md5);
    fs.rmSync(file);
    const mb = (n) => `${(n / 1048576).toFixed(0)} MiB`;
    console.log(`      module's heap ${mb(seen.heap)}, page and workers at most ${mb(seen.most)}, stream ${mb(seen.held)}`);
    const delta = fs.statSync(path.join(pieces.dir, 'gameromfs.bsdiff')).size;
    assert.ok(seen.heap <= delta + (160 << 20), `heap ${mb(seen.heap)}`);
    assert.ok(seen.most <= delta + (160 << 20), `page ${mb(seen.most)}`);
    assert.ok(seen.held <= 16 << 20, `stream ${mb(seen.held)}`);
  }, served);

  const main_context = context;
  context = served;
  for (const edition of ['file-patcher', 'builtin-patcher']) {
    await test(`${edition}: on a host without the headers the page's service worker isolates it`, async (page) => {
      const p = new player(context, page, origins[1], edition);
      await p.open();
      assert.equal(await page.evaluate(() => window.crossOriginIsolated), true);
      assert.equal(await page.evaluate(() => patcher.engine.threads), true);
      if (edition === 'file-patcher') await p.choose('explorepatch', sample(edition, 'demo.qmpatch'));
      await p.choose('exploregame', sample(edition, 'jeu-de-base.cia'));
      await page.click('.main button[data-action=applypatch]');
      await p.idle();
      assert.equal((await p.popups())[0].title, 'Patch réussi!');
      const [[name, file]] = [...await p.saved(1)];
      assert.equal(md5(file), expected_outputs(edition).get(name));
    });
  }
  await served.close();
  await main_context.close();
  for (const profile of profiles) fs.rmSync(profile, { recursive: true, force: true });
  for (const s of Object.values(servers)) s.close();
  console.log(`screenshots in ${shots}`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
