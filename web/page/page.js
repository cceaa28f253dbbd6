// The patcher in the browser: the edition's window laid out from its
// description (edition.json, written from the programs' own by
// edition-json), its pop-ups as windows inside the page, its sounds, and
// the flow of the desktop controller around the engine's module, which
// runs in a worker (engine_worker.js).
//
// The page's screen is the browser's viewport: windows are centred in it.
// Files come from the browser's file picker (or a drop). Every output is
// saved as a download under the catalogue's name (streamed as it is made,
// through the page's service worker), so the output row reads
// « Téléchargements » from the start and counts as chosen; where the
// browser has a directory picker (File System Access), its "Parcourir"
// lets the player pick a folder instead, into which the outputs are then
// written.
'use strict';

const downloads = 'Téléchargements';
const cue_names = ['main', 'open', 'explore0', 'explore1', 'explore2', 'explore3', 'close', 'objection', 'prendca',
                   'applied', 'credits'];
const text_margin = 5;
// A step that lasts longer than this opens the progress window.
const open_delay = 500;

// ---------------------------------------------------------------- helpers

function element(tag, classes, parent) {
  const e = document.createElement(tag);
  if (classes) e.className = classes;
  if (parent) parent.appendChild(e);
  return e;
}

// x = ws/2 - w/2, y = hs/2 - h/2, cut towards zero; on a screen smaller
// than the window (a phone's), at the edge instead, where the page can be
// scrolled to the rest, rather than out of reach to the left or above.
function centred(screen, width, height) {
  return { x: Math.max(0, Math.trunc(screen.width / 2 - width / 2)),
           y: Math.max(0, Math.trunc(screen.height / 2 - height / 2)) };
}

async function fetch_bytes(file, options) {
  const response = await fetch(file, options);
  if (!response.ok) throw new Error(`impossible de lire le fichier "${file}"`);
  return new Uint8Array(await response.arrayBuffer());
}

function load_picture(file) {
  return new Promise((resolve, reject) => {
    const picture = new Image();
    picture.onload = () => resolve(picture);
    picture.onerror = () => reject(new Error(`impossible de lire l'image "${file}"`));
    picture.src = file;
  });
}

// What an <input type=file> accepts for a dialog's filters: the patterns of
// each filter but the one for every file.
function accept_of(filters) {
  const patterns = [];
  for (const [, pattern] of filters)
    for (const p of pattern.split(/\s+/))
      if (p.startsWith('*.') && p !== '*.*') patterns.push(p.slice(1));
  return patterns.join(',');
}

// Where a picked folder stands among the ways to play, as on the desktop:
// the root of a memory card (it holds "Nintendo 3DS" or "luma"), an
// emulator's user folder (it holds "load" and "sdmc"), or, since a page
// sees no folder's parent, a folder named "mods" taken for the emulator's
// load/mods; else an ordinary folder.
async function place_of(folder) {
  const held = new Set();
  try {
    for await (const [name, handle] of folder.entries()) if (handle.kind === 'directory') held.add(name);
  } catch (e) {
    return { place: 'folder' };
  }
  if (held.has('Nintendo 3DS') || held.has('luma')) return { place: 'card_root' };
  if (held.has('load') && held.has('sdmc')) return { place: 'emulator' };
  if (folder.name === 'mods') return { place: 'emulator', below: 'load/mods' };
  return { place: 'folder' };
}

// ---------------------------------------------------------------- windows

// A window inside the page: a title bar with its icon, its title and a
// close button (the window system's), moved by dragging its title bar;
// never modal, never resized.
class page_window {
  constructor(desktop, title, icon, width, height, place, classes) {
    this.desktop = desktop;
    this.frame = element('div', `window ${classes || ''}`, desktop.screen);
    this.frame.setAttribute('role', 'dialog');
    this.frame.setAttribute('aria-label', title);
    const bar = element('div', 'titlebar', this.frame);
    this.icon = element('img', '', bar);
    this.icon.alt = '';
    if (icon) this.icon.src = icon;
    else this.icon.hidden = true;
    this.title = element('span', 'title', bar);
    this.title.textContent = title;
    this.close_button = element('button', 'close', bar);
    this.close_button.textContent = '×';
    this.close_button.title = 'Fermer';
    this.close_button.setAttribute('aria-label', 'Fermer');
    this.close_button.addEventListener('click', () => this.closed_by_system());
    this.inside = element('div', 'inside', this.frame);
    if (width) {
      this.inside.style.width = `${width}px`;
      this.inside.style.height = `${height}px`;
    }
    this.move(place.x, place.y);
    this.frame.addEventListener('pointerdown', () => desktop.raise(this), { capture: true });
    bar.addEventListener('pointerdown', (event) => this.drag(event));
    desktop.raise(this);
  }

  move(x, y) {
    this.x = x;
    this.y = y;
    this.frame.style.left = `${x}px`;
    this.frame.style.top = `${y}px`;
  }

  drag(event) {
    if (event.button !== 0 || event.target === this.close_button) return;
    const from = { x: event.clientX - this.x, y: event.clientY - this.y };
    const bar = event.currentTarget;
    bar.setPointerCapture(event.pointerId);
    const moved = (e) => this.move(e.clientX - from.x, Math.max(0, e.clientY - from.y));
    const ended = () => {
      bar.removeEventListener('pointermove', moved);
      bar.removeEventListener('pointerup', ended);
    };
    bar.addEventListener('pointermove', moved);
    bar.addEventListener('pointerup', ended);
  }

  // The close button: the window goes, what its "Ok" does is skipped.
  closed_by_system() {
    this.close();
  }

  close() {
    this.frame.remove();
    this.closed = true;
  }
}

class desktop {
  constructor(screen) {
    this.screen = screen;
    this.top = 10;
  }

  size() {
    return { width: this.screen.clientWidth, height: this.screen.clientHeight };
  }

  raise(w) {
    w.frame.style.zIndex = String(++this.top);
  }
}

// ---------------------------------------------------------------- engine

// The worker that holds the module. A step's promise gives the module's
// result. Without threads, a step runs inside one call of the worker,
// which hears nothing until it ends: a cancel then ends the worker, and a
// new one takes the files again.
class engine_client {
  constructor(pieces) {
    this.pieces = pieces;
    this.files = [];
    this.pending = new Map();
    this.last = 0;
    this.onprogress = null;
    this.start('first');
  }

  start(name) {
    this.worker = new Worker('engine_worker.js', { name });
    this.ready = new Promise((resolve, reject) => {
      this.worker.onmessage = (event) => {
        const m = event.data;
        if (m.op === 'ready') {
          this.threads = m.threads;
          resolve();
        } else if (m.op === 'failed') {
          reject(new Error(m.message));
        } else if (m.op === 'progress') {
          if (this.onprogress) this.onprogress(m.stage, m.done, m.total);
        } else if (m.op === 'result') {
          const done = this.pending.get(m.id);
          this.pending.delete(m.id);
          if (done) done(m.result);
        }
      };
      this.worker.onerror = (event) => reject(new Error(event.message));
    });
    // A module that cannot start fails every step (the pop-ups say so).
    this.ready.catch((e) => {
      this.broken = String(e.message || e);
      for (const done of this.pending.values()) done({ error: this.broken });
      this.pending.clear();
    });
    for (const [path, file] of this.files) this.worker.postMessage({ op: 'file', path, file });
    if (this.pieces.length) this.worker.postMessage({ op: 'pieces', names: this.pieces });
  }

  add_file(path, file) {
    this.files.push([path, file]);
    this.worker.postMessage({ op: 'file', path, file });
  }

  // transfer: what goes with message (ports), as postMessage takes it
  request(message, transfer = []) {
    const id = ++this.last;
    if (this.broken) return Promise.resolve({ error: this.broken });
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.worker.postMessage(Object.assign({ id }, message), transfer);
    });
  }

  step(call, ...args) {
    return this.request({ op: 'step', call, args });
  }

  apply(target, dump, kind, pieces, name, folder) {
    return this.request({ op: 'apply', target, dump, kind, pieces, name, folder });
  }

  cancel() {
    if (this.threads) {
      for (const id of this.pending.keys()) this.worker.postMessage({ op: 'cancel', id });
      return;
    }
    this.worker.terminate();
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const done of waiting) done({ cancelled: true });
    this.start('again');
  }
}

// ---------------------------------------------------------------- the page

class patcher_page {
  constructor(edition, catalogue, sound, engine, screen) {
    this.edition = edition;
    this.catalogue = catalogue;
    this.sound = sound;
    this.desktop = new desktop(screen);
    this.paths = { patchpath: '', gamepath: '', dlcpath: '', applypath: downloads };
    this.files = { patchpath: null, gamepath: null, dlcpath: null };
    this.folder = null;  // the folder picked for the outputs; none: downloads
    this.applybutton = false;
    this.working = false;
    this.reports = [];
    this.fields = {};
    this.chosen = 0;
    this.progress = null;
    this.caption = '';
    this.engine = engine;
    this.engine.onprogress = (stage, done, total) => this.progressed(stage, done, total);
  }

  // ------------------------------------------------------------ texts

  text(key) {
    return catalogue.lookup(this.catalogue, key);
  }

  text_or(key, target) {
    if (this.catalogue.has(key)) return this.catalogue.get(key);
    return this.text(this.edition.fallback_keys[target][key] || 'hasherror');
  }

  // A text of the edition's ways to play: [key, the edition's own].
  text_given([key, fallback]) {
    return this.catalogue.has(key) ? this.catalogue.get(key) : fallback;
  }

  // A refused dump's text, with what its result gives in the places of
  // "%1" and "%2" (another region's names, another revision's versions).
  refusal_text(result, target) {
    let text = this.text_or(result.key || 'hasherror', target);
    if (result.first) text = text.replaceAll('%1', result.first);
    if (result.second) text = text.replaceAll('%2', result.second);
    return text;
  }

  // ------------------------------------------------------------ the window

  build(pictures) {
    const e = this.edition;
    const screen = this.desktop.size();
    this.main_place = centred(screen, e.width, e.height);
    const title = this.text('patchtitle');
    document.title = title;
    this.main = new page_window(this.desktop, title, 'UI/icon.png', e.width, e.height, this.main_place,
                                `main ${e.buttons}`);
    this.main.close_button.hidden = true;  // the page itself is closed by the browser
    this.main.frame.setAttribute('role', 'main');
    const zero = this.zero_width();
    const widgets = [];
    let last_label = null;
    this.rows = {};
    for (const spec of e.widgets) {
      let w;
      switch (spec.kind) {
        case 'picture':
          w = pictures.get(spec.text).cloneNode();
          w.alt = spec.name || title;
          break;
        case 'label':
          w = element('span', 'label');
          w.textContent = spec.text;
          last_label = w;
          break;
        case 'catalogue_label':
          w = element('span', 'label');
          w.textContent = this.text(spec.text);
          break;
        case 'field': {
          w = element('input', 'field');
          w.readOnly = true;
          // the characters' room and the frame's, as Qt gives a line edit
          w.style.width = `${Math.ceil(spec.chars * zero) + 6}px`;
          w.dataset.field = spec.field;
          this.fields[spec.field] = w;
          this.rows[spec.field] = { label: last_label, field: w };
          if (last_label) w.setAttribute('aria-label', last_label.textContent.replace(/\s*:\s*$/, ''));
          break;
        }
        case 'button':
          w = this.button(spec.text, spec.enabled, () => this.press(spec.action));
          w.dataset.action = spec.action;
          if (spec.action === 'applypatch') this.apply_widget = w;
          {
            const row = { explorepatch: 'patchpath', exploregame: 'gamepath', exploredlc: 'dlcpath',
                          exploreoutput: 'applypath' }[spec.action];
            if (row && this.rows[row]) this.rows[row].button = w;
          }
          break;
        case 'picture_link':
          w = pictures.get(spec.text).cloneNode();
          w.alt = spec.name;
          w.classList.add('link');
          this.link(w, spec.url);
          break;
        case 'text_link':
          w = element('span', 'link text-link');
          w.textContent = spec.text;
          this.link(w, spec.url);
          break;
      }
      w.classList.add('widget');
      w.style.left = `${spec.x}px`;
      w.style.top = `${spec.y}px`;
      this.main.inside.appendChild(w);
      widgets.push(w);
    }
    this.fit_fields(widgets);
    this.show_fields();
    this.buttonswitch();
    this.take_drops();
  }

  // The width of "0" in the programs' font.
  zero_width() {
    const context = document.createElement('canvas').getContext('2d');
    context.font = `${this.edition.font_pixels}px "DejaVu Sans Patcher"`;
    return context.measureText('0').width;
  }

  text_width(text) {
    const context = document.createElement('canvas').getContext('2d');
    context.font = `${this.edition.font_pixels}px "DejaVu Sans Patcher"`;
    return context.measureText(text).width;
  }

  // A button as wide as its text and its padding.
  button(text, enabled, action) {
    const b = element('button', 'widget');
    b.type = 'button';
    b.textContent = text;
    b.disabled = !enabled;
    b.style.width = `${Math.ceil(this.text_width(text)) + 2 * this.edition.button_padding}px`;
    b.addEventListener('click', action);
    return b;
  }

  // Opens in a new tab as soon as the left button goes down over it.
  link(w, url) {
    w.setAttribute('role', 'link');
    w.addEventListener('pointerdown', (event) => {
      if (event.button !== 0 || this.working) return;
      window.open(url, '_blank', 'noopener,noreferrer');
    });
  }

  // A field gives way to what follows it on its row and to the window's edge.
  fit_fields(widgets) {
    const gap = 4;
    for (const field of Object.values(this.fields)) {
      const f = { x: field.offsetLeft, top: field.offsetTop, right: field.offsetLeft + field.offsetWidth - 1,
                  bottom: field.offsetTop + field.offsetHeight - 1 };
      let right = this.edition.width;
      for (const other of widgets) {
        if (other === field) continue;
        const o = { x: other.offsetLeft, top: other.offsetTop, bottom: other.offsetTop + other.offsetHeight - 1 };
        if (o.x > f.x && o.top <= f.bottom && f.top <= o.bottom) right = Math.min(right, o.x - gap);
      }
      if (f.right >= right) field.style.width = `${right - f.x}px`;
    }
  }

  show_fields() {
    for (const [name, field] of Object.entries(this.fields)) {
      field.value = this.paths[name];
      field.title = this.paths[name];
      field.scrollLeft = field.scrollWidth;  // the end of a long name stays in sight
    }
  }

  set_path(name, text, file) {
    this.paths[name] = text;
    if (name in this.files) this.files[name] = file || null;
    this.show_fields();
  }

  buttonswitch() {
    const p = this.paths;
    this.applybutton = (p.gamepath !== '' || p.dlcpath !== '') && p.applypath !== '' &&
                       (!this.edition.has_patch_row || p.patchpath !== '');
    if (this.apply_widget) this.apply_widget.disabled = !this.applybutton;
  }

  // ------------------------------------------------------------ pop-ups

  report_open() {
    this.reports = this.reports.filter((w) => !w.closed);
    return this.reports.length > 0;
  }

  text_popup(spec, title, text, on_ok) {
    const size = { width: spec.width, height: spec.height };
    const w = new page_window(this.desktop, title, `UI/${spec.icon}`, size.width, size.height,
                              centred(this.desktop.size(), size.width, size.height), `popup ${this.edition.buttons}`);
    const label = element('span', 'text', w.inside);
    label.textContent = text;
    label.style.left = `${text_margin}px`;
    label.style.top = `${text_margin}px`;
    label.style.width = `${Math.min(Math.ceil(50 * this.zero_width()), size.width - 2 * text_margin)}px`;
    label.style.overflow = 'hidden';
    this.add_ok(w, spec.ok, on_ok);
    this.reports.push(w);
    return w;
  }

  add_ok(w, at, on_ok) {
    const ok = this.button(this.edition.texts.ok, true, () => {
      w.close();
      this.safely(on_ok);
    });
    ok.classList.add('ok');
    ok.style.left = `${at[0]}px`;
    ok.style.top = `${at[1]}px`;
    w.inside.appendChild(ok);
    ok.focus();
  }

  error(text) {
    this.text_popup(this.edition.error, this.edition.texts.error_title, text, () => {});
  }

  confirm(text) {
    this.text_popup(this.edition.success, this.edition.texts.success_title, text, () => this.credits());
  }

  // What a cancel leaves when an output was written already: no error.
  notice(text) {
    this.text_popup(this.edition.notice, this.edition.texts.notice_title, text, () => {});
  }

  // Which way to play, asked before any work when the folder is a card's
  // root or an emulator's: 'cia', 'form', or null (cancelled: nothing is
  // done). The desktop's question, from the edition's texts.
  ask_way_to_play(place) {
    const ways = this.edition.ways;
    const q = ways[place];
    return new Promise((resolve) => {
      const w = new page_window(this.desktop, ways.title, 'UI/icon.png', 0, 0, { x: 0, y: 0 },
                                `question ${this.edition.buttons}`);
      const done = (way) => {
        w.close();
        resolve(way);
      };
      w.closed_by_system = () => done(null);
      w.frame.addEventListener('keydown', (event) => {
        if (event.key === 'Escape') done(null);
      });
      const text = element('span', 'text', w.inside);
      text.textContent = this.text_given(q.question);
      const buttons = [];
      for (const [option, way] of [[q.cia, 'cia'], [q.form, 'form']]) {
        const b = this.button(this.text_given(option.label), true, () => done(way));
        b.classList.add('way');
        b.dataset.way = way;
        w.inside.appendChild(b);
        const note = element('span', 'text note', w.inside);
        note.textContent = this.text_given(option.note);
        b.setAttribute('aria-description', note.textContent);
        buttons.push(b);
      }
      const cancel = this.button(ways.cancel, true, () => done(null));
      cancel.classList.add('way-cancel');
      w.inside.appendChild(cancel);
      const main = this.main.frame.getBoundingClientRect();
      const own = w.frame.getBoundingClientRect();
      w.move(Math.max(0, Math.trunc(main.left + main.width / 2 - own.width / 2)),
             Math.max(0, Math.trunc(main.top + main.height / 2 - own.height / 2)));
      buttons[0].focus();
    });
  }

  // A new credits window each time, with the credits text read anew.
  credits() {
    const c = this.edition.credits;
    const place = c.at_main_place ? this.main_place : centred(this.desktop.size(), c.width, c.height);
    const w = new page_window(this.desktop, this.edition.texts.credits_title, 'UI/icon.png', c.width, c.height, place,
                              `credits ${this.edition.buttons}`);
    fetch_bytes('UI/credits.txt', { cache: 'no-store' }).then((bytes) => {
      const text = new TextDecoder('utf-8').decode(bytes).replace(/\r\n/g, '\n').replace(/\r/g, '\n');
      const label = element('span', 'credits-text', w.inside);
      label.textContent = text;
      label.style.left = `${text_margin}px`;
      label.style.top = `${text_margin}px`;
      this.add_ok(w, c.ok, () => this.sound.playmusic('main'));
    }, () => {
      // no text and no "Ok": only the close button ends it
    });
  }

  raise_reports() {
    for (const w of this.reports) if (!w.closed) this.desktop.raise(w);
  }

  // ------------------------------------------------------------ progress

  open_progress() {
    if (this.progress) return;
    const w = new page_window(this.desktop, this.main.title.textContent, null, 0, 0, { x: 0, y: 0 },
                              `progress ${this.edition.buttons}`);
    // every way out of it (its "Annuler", its close button, Escape) asks the step to stop
    w.close_button.addEventListener('click', () => this.cancel(), { capture: true });
    w.frame.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') this.cancel();
    });
    w.closed_by_system = () => {};
    w.label = element('span', 'label', w.inside);
    w.bar = element('progress', '', w.inside);
    const buttons = element('div', 'buttons', w.inside);
    w.cancel = this.button(this.edition.texts.cancel, true, () => this.cancel());
    w.cancel.style.position = 'static';
    buttons.appendChild(w.cancel);
    w.cancel.focus();
    // the longest text decides the width, so that it never jumps
    let longest = '';
    const texts = this.edition.texts;
    for (const s of ['digest', 'apply', 'verify'])
      for (const caption of ['', `${texts.game_caption} (2/2)`, `${texts.dlc_caption} (2/2)`]) {
        const t = this.stage_text(s, caption);
        if (this.text_width(t) > this.text_width(longest)) longest = t;
      }
    w.inside.style.width = `${Math.max(Math.ceil(this.text_width(longest)), 36 * this.zero_width()) + 18}px`;
    w.label.textContent = longest;
    const main = this.main.frame.getBoundingClientRect();
    const own = w.frame.getBoundingClientRect();
    w.move(Math.trunc(main.left + main.width / 2 - own.width / 2), Math.trunc(main.top + main.height / 2 - own.height / 2));
    w.label.textContent = '';
    this.progress = w;
    this.progressed(this.stage || 'none', this.done || 0, this.total || 0);
  }

  close_progress() {
    if (this.progress) this.progress.close();
    this.progress = null;
  }

  stage_text(stage, caption) {
    let what = this.edition.stage_texts[stage] || '';
    if (!caption || !what) return what;
    return `${caption} : ${what[0].toLowerCase()}${what.slice(1)}`;
  }

  progressed(stage, done, total) {
    this.stage = stage;
    this.done = done;
    this.total = total;
    const w = this.progress;
    if (!w) return;
    w.label.textContent = this.stage_text(stage, this.caption);
    if (total > 0) {
      w.bar.max = 1000;
      w.bar.value = Math.floor(Math.min(done, total) / total * 1000);
    } else {
      w.bar.removeAttribute('value');
    }
  }

  cancel() {
    if (!this.progress || this.progress.cancel.disabled) return;
    this.progress.cancel.disabled = true;
    this.engine.cancel();
  }

  // Runs one step of the engine, with the progress window after a moment.
  async run(step) {
    this.stage = 'none';
    this.done = 0;
    this.total = 0;
    const timer = setTimeout(() => this.open_progress(), open_delay);
    if (this.progress) this.progress.cancel.disabled = false;
    try {
      return await step();
    } finally {
      clearTimeout(timer);
      if (!this.caption) this.close_progress();
    }
  }

  // ------------------------------------------------------------ handlers

  safely(body) {
    try {
      const done = body();
      if (done && done.catch) done.catch(() => {});
    } catch (e) {
      // abandoned where it failed; the page goes on
    }
  }

  ready() {
    return !this.working && !this.report_open();
  }

  // One handler at a time; while an ending pop-up waits for its "Ok" the
  // pop-up comes to the front instead. A failure abandons the handler.
  handle(body) {
    if (!this.ready()) {
      if (!this.working) this.raise_reports();
      return;
    }
    this.working = true;
    this.main.frame.classList.add('busy');
    let running;
    try {
      running = Promise.resolve(body());
    } catch (e) {
      running = Promise.resolve();
    }
    running.catch(() => {}).finally(() => {
      this.working = false;
      this.main.frame.classList.remove('busy');
    });
  }

  press(action) {
    // While a handler runs (a picker open, the engine at work) the window
    // takes no input, as the programs' does not.
    if (this.working) return undefined;
    switch (action) {
      case 'explorepatch':
        return this.handle(() => this.explorepatch());
      case 'exploregame':
        return this.handle(() => this.explore_cia('game'));
      case 'exploredlc':
        return this.handle(() => this.explore_cia('dlc'));
      case 'exploreoutput':
        return this.handle(() => this.exploreoutput());
      case 'applypatch':
        return this.handle(() => this.applypatch());
      case 'credits':
        return this.safely(() => {
          this.credits();
          this.sound.playmusic('credits');
        });
    }
  }

  // The browser's file picker with the dialog's filters; null when
  // cancelled. Called within the click, as browsers require.
  pick(filters) {
    return new Promise((resolve) => {
      const input = element('input', '', document.body);
      input.type = 'file';
      input.hidden = true;
      input.accept = accept_of(filters);
      const done = (file) => {
        input.remove();
        resolve(file);
      };
      let settled = false;
      const once = (file) => {
        if (settled) return;
        settled = true;
        done(file);
      };
      input.addEventListener('change', () => once(input.files[0] || null));
      input.addEventListener('cancel', () => once(null));
      if (!('oncancel' in input)) {
        // A browser that does not say when its picker is cancelled: the
        // page gets the focus back without a choice.
        window.addEventListener('focus', () => setTimeout(() => once(null), 1500), { once: true });
      }
      input.click();
    });
  }

  async explore_cia(target) {
    const game = target === 'game';
    this.sound.playsound('open');
    this.sound.queuemusic(game ? 'explore1' : 'explore2');
    const chosen = await this.pick(game ? this.edition.game_filters : this.edition.dlc_filters);
    if (!chosen) {
      // Cancelled: the selection stays as it was, without a pop-up.
      this.sound.playsound('objection');
      this.sound.queuemusic('main');
      return;
    }
    await this.take_cia(target, chosen);
  }

  handed_over(file) {
    const path = `/choisis/${++this.chosen}/${file.name}`;
    this.engine.add_file(path, file);
    return path;
  }

  async take_cia(target, file) {
    const game = target === 'game';
    const field = game ? 'gamepath' : 'dlcpath';
    const expected = game ? this.edition.game_digest : this.edition.dlc_digest;
    this.set_path(field, file.name, file);
    let accepted = false;
    let cancelled = false;
    try {
      const path = this.handed_over(file);
      const program = this.edition.program;
      const result = await this.run(() => this.engine.step('checkDump', path, target, expected, program));
      if (result.error) throw new Error(result.error);
      cancelled = result.cancelled === true;
      if (!cancelled) {
        if (result.accepted) {
          this.sound.playsound('close');
          this.sound.queuemusic('main');
          accepted = true;
        } else {
          this.sound.playsound('objection');
          this.sound.queuemusic('main');
          this.error(this.refusal_text(result, target));
        }
      }
    } catch (e) {
      this.set_path(field, '');
      this.sound.playsound('objection');
      this.sound.queuemusic('main');
      this.error(this.text_or('hasherror', target));
    }
    if (!accepted) this.set_path(field, '');
    if (cancelled) this.sound.playmusic('main');
    this.buttonswitch();
    return accepted;
  }

  async explorepatch() {
    this.sound.playsound('open');
    this.sound.queuemusic('explore0');
    const chosen = await this.pick(this.edition.patch_filters);
    if (!chosen) {
      this.sound.playsound('objection');
      this.sound.queuemusic('main');
      return;
    }
    await this.take_patch(chosen);
  }

  async take_patch(file) {
    this.set_path('patchpath', file.name, file);
    let accepted = false;
    let refusal = 'patcherror';
    try {
      const path = this.handed_over(file);
      const result = await this.run(() => this.engine.step('checkPatch', path, 'game'));
      if (result.error) throw new Error(result.error);
      accepted = result.accepted === true;
      if (result.key) refusal = result.key;
      if (accepted) {
        this.sound.playsound('close');
        this.sound.queuemusic('main');
      }
    } catch (e) {
      // once the check has passed the file stays accepted
    }
    if (!accepted) {
      this.set_path('patchpath', '');
      this.sound.playsound('objection');
      this.sound.queuemusic('main');
      this.error(this.text_or(refusal, 'game'));
    }
    this.buttonswitch();
    return accepted;
  }

  // Without a directory picker every output is a download: the row shows
  // « Téléchargements » and keeps it. With one, the player picks a folder;
  // a cancelled picker keeps the row as it was.
  async exploreoutput() {
    this.sound.playsound('open');
    this.sound.queuemusic('explore3');
    if (typeof window.showDirectoryPicker !== 'function') {
      this.take_output(downloads);
      return;
    }
    let folder = null;
    try {
      folder = await window.showDirectoryPicker({ id: 'sorties', mode: 'readwrite' });
    } catch (e) {
      // cancelled, or refused by the browser
    }
    if (!folder) {
      if (this.edition.cancelled_output_closes) {
        this.sound.playsound('close');
        this.sound.queuemusic('main');
      } else {
        this.sound.playmusic('main');
      }
      return;
    }
    this.folder = folder;
    this.take_output(folder.name);
  }

  take_output(folder) {
    this.set_path('applypath', folder);
    this.buttonswitch();
    this.sound.playsound('close');
    this.sound.queuemusic('main');
  }

  // Saves a finished output staged whole (a file on disk, in the origin's
  // private storage) as a download under its name: where the service
  // worker cannot stream it.
  save(file, name) {
    const url = URL.createObjectURL(file);
    const a = element('a', '', document.body);
    a.href = url;
    a.download = name;
    a.hidden = true;
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  // Whether an output can be streamed into a download as it is made: the
  // page's service worker controls the page, and the engine's worker
  // reaches it. Otherwise the output is staged whole first (save()).
  async streams() {
    if (!navigator.serviceWorker || !navigator.serviceWorker.controller) return false;
    const probe = await this.engine.request({ op: 'probe' });
    return probe.streams === true;
  }

  // The output streamed into a download under name as the engine writes it
  // (service_worker.js serves it, the engine's worker feeds it). An output
  // that fails or is cancelled fails its download: the browser marks it so.
  async stream_output(target, dump, kind, pieces, name) {
    const download = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 10)}`;
    const frame = element('iframe', '', document.body);
    frame.hidden = true;
    frame.src = `sortie/${download}/${encodeURIComponent(name)}`;
    // With threads the engine's worker hands the bytes to the service
    // worker through a channel of their own (without, in requests).
    const ports = [];
    const controller = navigator.serviceWorker.controller;
    if (this.engine.threads && controller) {
      const channel = new MessageChannel();
      controller.postMessage({ op: 'sortie', download }, [channel.port1]);
      ports.push(channel.port2);
    }
    let result = null;
    try {
      result = await this.engine.request({ op: 'stream', target, dump, kind, pieces, download, port: ports[0] }, ports);
      return result;
    } finally {
      // (also where a cancel ended the worker that fed it)
      if (!result || !result.written) fetch(`sortie/${download}/fail`, { method: 'POST' }).catch(() => {});
      setTimeout(() => frame.remove(), 60000);
    }
  }

  // Where target's pieces come from: { kind, pieces }.
  pieces_of() {
    if (this.edition.source === 'folder') return { kind: 'pieces', pieces: '/pieces' };
    return { kind: 'patch-file', pieces: this.handed_over(this.files.patchpath) };
  }

  // The game's folder for the way to play of form (place_of's) in the
  // picked folder, made by the engine as on the desktop.
  produce_folder_form(form) {
    const dump = this.handed_over(this.files.gamepath);
    const { kind, pieces } = this.pieces_of();
    return this.run(() => this.engine.request({ op: 'folder', form: form.place === 'card_root' ? 'luma' : 'emulator',
                                                dump, kind, pieces, folder: this.folder, below: form.below }));
  }

  async produce(target) {
    const game = target === 'game';
    const dump = this.handed_over(this.files[game ? 'gamepath' : 'dlcpath']);
    let name;
    if (this.edition.source === 'folder') {
      name = this.text(game ? 'gamename' : 'dlcname');
    } else {
      name = this.catalogue.get(game ? 'gamename' : 'dlcname');
      if (name === undefined) return { written: false, key: game ? 'unknowngamepatcherror' : 'unknowndlcpatcherror' };
    }
    const { kind, pieces } = this.pieces_of();
    if (!this.folder && await this.streams())
      return this.run(() => this.stream_output(target, dump, kind, pieces, name));
    const result = await this.run(() => this.engine.apply(target, dump, kind, pieces, name, this.folder));
    if (result.written && result.file) this.save(result.file, name);
    return result;
  }

  async applypatch() {
    if (this.paths.gamepath === '' && this.paths.dlcpath === '') {
      this.buttonswitch();
      return;
    }
    const targets = [];
    if (this.paths.gamepath !== '') targets.push('game');
    if (this.paths.dlcpath !== '') targets.push('dlc');
    // Into a memory card's root or an emulator's folder the player first
    // chooses the way to play; the DLC is always a CIA. (The engine makes
    // a folder in the page's folders with threads only: without them the
    // CIA is written, as into any folder.)
    let form = null;
    if (this.paths.gamepath !== '' && this.folder && this.engine.threads) {
      const place = await place_of(this.folder);
      if (place.place !== 'folder') {
        const way = await this.ask_way_to_play(place.place);
        if (!way) return;
        if (way === 'form') form = place;
      }
    }
    this.sound.stop();
    this.sound.playsound('prendca');
    const written = [];
    try {
      for (let i = 0; i < targets.length; ++i) {
        const target = targets[i];
        let caption = target === 'game' ? this.edition.texts.game_caption : this.edition.texts.dlc_caption;
        if (targets.length > 1) caption += ` (${i + 1}/${targets.length})`;
        this.caption = caption;
        const partial = (text) =>
          written.length && this.catalogue.has('gameonlywritten') ? `${text}\n${this.catalogue.get('gameonlywritten')}`
                                                                  : text;
        let result;
        try {
          result = target === 'game' && form ? await this.produce_folder_form(form) : await this.produce(target);
          if (result.error) throw new Error(result.error);
        } catch (e) {
          result = { written: false, key: target === 'game' ? 'unknowngamepatcherror' : 'unknowndlcpatcherror' };
        }
        if (result.cancelled) {
          this.end_steps();
          if (written.length) this.notice(this.text_or('dlccancelled', target));
          this.sound.playmusic('main');
          return;
        }
        if (!result.written) {
          this.end_steps();
          this.error(partial(this.text_or(result.key, target)));
          this.sound.playmusic('main');
          return;
        }
        written.push(caption);
      }
    } finally {
      this.end_steps();
    }
    this.sound.playmusic('applied');
    if (!form) {
      this.confirm(this.text('patchconfirm'));
      return;
    }
    // Where each output went: the game's folder, the DLC's CIA beside it.
    const ways = this.edition.ways[form.place];
    let said = this.text_given(ways.done);
    if (this.paths.dlcpath !== '') said += `\n${this.text_given(ways.dlc_done)}`;
    this.confirm(said);
  }

  end_steps() {
    this.caption = '';
    this.close_progress();
  }

  // ------------------------------------------------------------ drops

  // A file dropped on a row is taken as its "Parcourir" would take it (a
  // row whose button is disabled takes none); dropped elsewhere on the
  // window, each file goes to the row its kind belongs to.
  take_drops() {
    const inside = this.main.inside;
    const row_at = (event) => {
      for (const [row, parts] of Object.entries(this.rows))
        for (const part of [parts.label, parts.field, parts.button]) {
          if (!part) continue;
          const r = part.getBoundingClientRect();
          if (event.clientX >= r.left && event.clientX < r.right && event.clientY >= r.top && event.clientY < r.bottom)
            return row;
        }
      return null;
    };
    const takes = (event) => {
      if (!this.ready() || !event.dataTransfer || ![...event.dataTransfer.types].includes('Files')) return false;
      const row = row_at(event);
      if (row === null) return true;
      const parts = this.rows[row];
      return row !== 'applypath' && parts.button && !parts.button.disabled && event.dataTransfer.items.length === 1;
    };
    inside.addEventListener('dragover', (event) => {
      if (!takes(event)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'copy';
    });
    inside.addEventListener('drop', (event) => {
      if (!takes(event)) return;
      event.preventDefault();
      const files = [...event.dataTransfer.files];
      const row = row_at(event);
      if (row !== null) {
        if (files.length !== 1) return;
        const take = { patchpath: () => this.take_patch(files[0]), gamepath: () => this.take_cia('game', files[0]),
                       dlcpath: () => this.take_cia('dlc', files[0]) }[row];
        this.handle(take);
      } else {
        this.handle(() => this.drop_anywhere(files));
      }
    });
    // Files dropped outside the window are not opened by the browser.
    document.addEventListener('dragover', (event) => event.preventDefault());
    document.addEventListener('drop', (event) => event.preventDefault());
  }

  // What a dropped file is: a patch file (that passes the header test, or
  // named like one when it is too damaged for that: the patch row then says
  // what is wrong with it), a DLC (as the engine reads it), else a base game.
  async drop_kind(file) {
    const path = this.handed_over(file);
    if (this.edition.has_patch_row) {
      if (/\.qmpatch$/i.test(file.name)) return 'patch';
      const patch = await this.engine.step('checkPatch', path, 'game');
      if (patch.header) return 'patch';
    }
    const dlc_row = this.rows.dlcpath && this.rows.dlcpath.button && !this.rows.dlcpath.button.disabled;
    if (dlc_row) {
      const found = await this.engine.step('inspectDump', path, 'game');
      if (found.verdict === 'dlc') return 'dlc';
    }
    return 'game';
  }

  async drop_anywhere(files) {
    // In the order of the drop, one pop-up at a time: after a refused file
    // nothing more of the drop is taken.
    for (const file of files) {
      const kind = await this.drop_kind(file);
      const taken = kind === 'patch' ? await this.take_patch(file) : await this.take_cia(kind, file);
      if (!taken) return;
    }
  }
}

// ---------------------------------------------------------------- start-up

// The page's own service worker (service_worker.js) streams the downloads
// and, on a host that does not make the page cross-origin isolated, isolates
// it: once it is there, a page that is not isolated is loaded again,
// through it. Once only: where that does not isolate the page, it runs with
// the module without threads. An isolated page goes on at once; its
// downloads are streamed once the worker controls it (it claims the page
// as soon as it is active), staged before.
async function isolate() {
  if (!window.isSecureContext || !navigator.serviceWorker) return false;
  const registered = navigator.serviceWorker.register('service_worker.js');
  registered.catch(() => {});
  if (window.crossOriginIsolated) return false;
  // (a browser that keeps service workers out may never answer)
  const late = new Promise((resolve, reject) => setTimeout(() => reject(new Error('no service worker')), 3000));
  try {
    await Promise.race([registered, late]);
    await Promise.race([navigator.serviceWorker.ready, late]);
  } catch (e) {
    return false;
  }
  if (sessionStorage.getItem('isolation-tried')) return false;
  sessionStorage.setItem('isolation-tried', '1');
  location.reload();
  return true;
}

async function start() {
  const screen = document.getElementById('screen');
  if (await isolate()) return;
  try {
    const edition = await (await fetch('edition.json')).json();
    // The module compiles in its worker while the window is made.
    const engine = new engine_client(edition.source === 'folder' ? [...edition.pieces.game, ...edition.pieces.dlc] : []);
    const sound = new sound_channel('sound', cue_names);
    const unlock = () => sound.unlock();
    document.addEventListener('pointerdown', unlock, { capture: true, once: true });
    document.addEventListener('keydown', unlock, { capture: true, once: true });
    const [bytes, pictures] = await Promise.all([
      fetch_bytes(`UI/${edition.catalogue}`),
      (async () => {
        const files = ['icon.png'];
        for (const w of edition.widgets)
          if (w.kind === 'picture' || w.kind === 'picture_link') files.push(w.text);
        const loaded = new Map();
        for (const file of files) loaded.set(file, await load_picture(`UI/${file}`));
        return loaded;
      })(),
      document.fonts.load(`${edition.font_pixels}px "DejaVu Sans Patcher"`),
      sound.load(),
    ]);
    const texts = edition.format === 'sectioned' ? catalogue.loadtxt(bytes, edition.catalogue)
                                                  : catalogue.loadjson(bytes, edition.catalogue);
    catalogue.lookup(texts, 'patchtitle');
    if (edition.names_at_startup)
      for (const key of ['gamename', 'dlcname']) catalogue.lookup(texts, key);
    const page = new patcher_page(edition, texts, sound, engine, screen);
    page.build(pictures);
    sound.playmusic('main');
    window.patcher = page;  // for a look from outside (the tests)
    screen.dataset.ready = 'true';
  } catch (e) {
    const report = element('div', '', screen);
    report.id = 'report';
    report.textContent = `Le programme ne peut pas démarrer : ${e.message}`;
    screen.dataset.ready = 'failed';
  }
}

start();
