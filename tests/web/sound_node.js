// The page's music channel (web/page/sound.js) under node, over a fake
// Web Audio context whose tracks end when the test says: a cue interrupts,
// one queued piece plays once behind it, loops go on, nothing dropped ever
// starts, and nothing sounds before the first gesture but the loop asked for.
'use strict';
const assert = require('node:assert/strict');
const path = require('node:path');
const sound_channel = require(path.join(__dirname, '..', '..', 'web', 'page', 'sound.js'));
const { test, finish } = require('./node_test.js');

// What the fake context plays: [name, loop, state] per source started.
let played = [];
class fake_context {
  constructor() {
    this.destination = {};
  }
  createGain() {
    return { gain: { value: 1 }, connect() {} };
  }
  createBufferSource() {
    const source = {
      connect() {},
      start() {
        source.state = 'playing';
        played.push(source);
      },
      stop() {
        source.state = 'stopped';  // a stop reports no end of its own here
      },
      // the track reaches its end by itself
      end() {
        source.state = 'ended';
        if (source.onended) source.onended();
      },
    };
    return source;
  }
}
global.AudioContext = fake_context;

function channel() {
  const c = new sound_channel('sound', []);
  for (const name of ['main', 'open', 'explore1', 'close', 'objection', 'applied']) c.buffers.set(name, { name });
  played = [];
  return c;
}
const now = () => played.filter((s) => s.state === 'playing').map((s) => `${s.buffer.name}${s.loop ? ' (loop)' : ''}`);

test('a cue interrupts the loop, its queued piece plays once after it, then silence', () => {
  const c = channel();
  c.unlock();
  c.playmusic('main');
  assert.deepEqual(now(), ['main (loop)']);
  c.playsound('open');
  c.queuemusic('explore1');
  assert.deepEqual(now(), ['open']);
  played.at(-1).end();
  assert.deepEqual(now(), ['explore1']);
  played.at(-1).end();
  assert.deepEqual(now(), []);
});

test('a second cue before the first ends: the first queued piece never plays', () => {
  const c = channel();
  c.unlock();
  c.playsound('close');
  c.queuemusic('main');
  const first = played.at(-1);
  c.playsound('objection');
  first.end();  // a late report of the dropped track
  assert.deepEqual(now(), ['objection']);
  played.at(-1).end();
  assert.deepEqual(now(), [], 'nothing was queued behind the second cue');
});

test('stop drops the track and the queue; a queue with nothing playing waits', () => {
  const c = channel();
  c.unlock();
  c.playsound('open');
  c.queuemusic('main');
  c.stop();
  assert.deepEqual(now(), []);
  c.queuemusic('main');
  assert.deepEqual(now(), []);
});

test('a cue file that is missing fails; a failed queue leaves the track with nothing queued', () => {
  const c = channel();
  c.unlock();
  c.playsound('open');
  c.queuemusic('main');
  assert.throws(() => c.queuemusic('explore9'), /explore9/);
  played.at(-1).end();
  assert.deepEqual(now(), []);
  assert.throws(() => c.playmusic('credits'), /credits/);
  assert.deepEqual(now(), []);
});

test('before the first gesture nothing sounds; then the loop asked for starts, at one tenth', () => {
  const looping = channel();
  looping.playmusic('main');
  assert.deepEqual(now(), []);
  looping.unlock();
  assert.deepEqual(now(), ['main (loop)']);
  assert.equal(looping.gain.gain.value, 0.1);
  const cue = channel();
  cue.playmusic('main');
  cue.playsound('close');
  cue.queuemusic('main');
  cue.unlock();
  assert.deepEqual(now(), [], 'a cue is not played late');
});

finish();
