// MD5 (RFC 1321) over bytes given in pieces, for the page's service worker:
// what it passes on to a download is summed as it goes, and compared with
// the engine's sum of what it wrote.
//
//   const sum = new md5();  sum.update(uint8array) ...;  sum.hex()
'use strict';

const md5_shifts = Int32Array.of(7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
                    5, 9, 14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15,
                    21, 6, 10, 15, 21, 6, 10, 15, 21);
const md5_sines = Int32Array.from({ length: 64 }, (_, i) => Math.floor(Math.abs(Math.sin(i + 1)) * 2 ** 32) | 0);

class md5 {
  constructor() {
    this.state = Int32Array.of(0x67452301, 0xefcdab89 | 0, 0x98badcfe | 0, 0x10325476);
    this.block = new Uint8Array(64);
    this.words = new Int32Array(16);
    this.held = 0;  // bytes of block filled
    this.length = 0;  // bytes summed
  }

  update(bytes) {
    let at = 0;
    this.length += bytes.length;
    if (this.held > 0) {
      const take = Math.min(64 - this.held, bytes.length);
      this.block.set(bytes.subarray(0, take), this.held);
      this.held += take;
      at = take;
      if (this.held < 64) return;
      this.compress(this.block, 0);
      this.held = 0;
    }
    for (; at + 64 <= bytes.length; at += 64) this.compress(bytes, at);
    this.block.set(bytes.subarray(at), 0);
    this.held = bytes.length - at;
  }

  hex() {
    const bits = this.length * 8;
    const tail = new Uint8Array(((this.held + 8) >> 6 << 6) + 64 - this.held);
    tail[0] = 0x80;
    for (let i = 0; i < 8; ++i) tail[tail.length - 8 + i] = Math.floor(bits / 2 ** (8 * i)) & 0xff;
    this.update(tail);
    let out = '';
    for (const word of this.state)
      for (let i = 0; i < 4; ++i) out += ((word >>> (8 * i)) & 0xff).toString(16).padStart(2, '0');
    return out;
  }

  // One 64-byte block at bytes[at]: the four rounds, each written out as a
  // loop of its own (no test of the round inside), for speed.
  compress(bytes, at) {
    const w = this.words;
    for (let i = 0; i < 16; ++i, at += 4)
      w[i] = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24;
    const s = this.state;
    let a = s[0];
    let b = s[1];
    let c = s[2];
    let d = s[3];
    let t;
    for (let i = 0; i < 16; ++i) {
      t = (a + ((b & c) | (~b & d)) + md5_sines[i] + w[i]) | 0;
      a = d;
      d = c;
      c = b;
      b = (b + ((t << md5_shifts[i]) | (t >>> (32 - md5_shifts[i])))) | 0;
    }
    for (let i = 16; i < 32; ++i) {
      t = (a + ((d & b) | (~d & c)) + md5_sines[i] + w[(5 * i + 1) & 15]) | 0;
      a = d;
      d = c;
      c = b;
      b = (b + ((t << md5_shifts[i]) | (t >>> (32 - md5_shifts[i])))) | 0;
    }
    for (let i = 32; i < 48; ++i) {
      t = (a + (b ^ c ^ d) + md5_sines[i] + w[(3 * i + 5) & 15]) | 0;
      a = d;
      d = c;
      c = b;
      b = (b + ((t << md5_shifts[i]) | (t >>> (32 - md5_shifts[i])))) | 0;
    }
    for (let i = 48; i < 64; ++i) {
      t = (a + (c ^ (b | ~d)) + md5_sines[i] + w[(7 * i) & 15]) | 0;
      a = d;
      d = c;
      c = b;
      b = (b + ((t << md5_shifts[i]) | (t >>> (32 - md5_shifts[i])))) | 0;
    }
    s[0] = (s[0] + a) | 0;
    s[1] = (s[1] + b) | 0;
    s[2] = (s[2] + c) | 0;
    s[3] = (s[3] + d) | 0;
  }
}

if (typeof module !== 'undefined') module.exports = { md5 };
