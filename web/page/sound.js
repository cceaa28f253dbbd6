// The one music channel of the programs, over Web Audio: a cue interrupts
// whatever plays; at most one track is queued, and it starts, once, when the
// track now playing ends by itself. Everything plays at one tenth of full
// volume.
//
// Browsers let a page make sound only after the player's first click or
// key: until then the channel keeps what it was asked to play, and starts
// it at that first gesture if it is a loop (a cue that would have ended by
// then is not played late).
'use strict';

class sound_channel {
  constructor(folder, cues) {
    this.folder = folder;
    this.cues = cues;
    this.buffers = new Map();
    this.context = null;
    this.gain = null;
    this.current = null;  // { name, loop, source }
    this.queued = null;   // cue name
    this.started = [];    // every track started, "name" or "name (loop)", for a look from outside
  }

  // Reads and decodes every cue file now; "main" must be there. The files
  // are decoded by a context of their own (decoding needs no sound).
  async load() {
    const decoder = new OfflineAudioContext(2, 1, 44100);
    await Promise.all(this.cues.map(async (name) => {
      try {
        const response = await fetch(`${this.folder}/${name}.wav`);
        if (!response.ok) throw new Error(response.statusText);
        this.buffers.set(name, await decoder.decodeAudioData(await response.arrayBuffer()));
      } catch (e) {
        if (name === 'main') throw new Error(`impossible de lire le son "main" dans ${this.folder}/main.wav`);
      }
    }));
  }

  // At the first gesture: the sound may start.
  unlock() {
    if (this.context) return;
    this.context = new AudioContext();
    this.gain = this.context.createGain();
    this.gain.gain.value = 0.1;
    this.gain.connect(this.context.destination);
    const waiting = this.current;
    this.current = null;
    if (waiting && waiting.loop) this.start(waiting.name, true);
  }

  buffer(name) {
    const b = this.buffers.get(name);
    if (!b) throw new Error(`impossible de lire le son "${name}"`);
    return b;
  }

  drop() {
    const playing = this.current;
    this.current = null;
    this.queued = null;
    if (playing && playing.source) {
      playing.source.onended = null;
      playing.source.stop();
    }
  }

  start(name, loop) {
    const buffer = this.buffer(name);
    const track = { name, loop, source: null };
    this.current = track;
    this.started.push(loop ? `${name} (loop)` : name);
    if (!this.context) return;
    const source = this.context.createBufferSource();
    source.buffer = buffer;
    source.loop = loop;
    source.connect(this.gain);
    source.onended = () => {
      if (this.current !== track) return;  // dropped since
      this.current = null;
      const next = this.queued;
      this.queued = null;
      if (next) this.start(next, false);
    };
    track.source = source;
    source.start();
  }

  playmusic(name) {
    this.drop();
    this.start(name, true);
  }

  playsound(name) {
    this.drop();
    this.start(name, false);
  }

  queuemusic(name) {
    this.queued = null;
    this.buffer(name);
    this.queued = name;
  }

  stop() {
    this.drop();
  }
}

if (typeof module !== 'undefined') module.exports = sound_channel;
