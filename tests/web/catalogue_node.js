// The page's catalogue reader (web/page/catalogue.js) under node: the
// sectioned text and JSON rules the desktop reader follows, on a table of
// small files. Exit status 1 when a case fails.
'use strict';
const assert = require('node:assert/strict');
const path = require('node:path');
const { loadtxt, loadjson, lookup } = require(path.join(__dirname, '..', '..', 'web', 'page', 'catalogue.js'));
const { test, finish } = require('./node_test.js');

const utf8 = (text) => new TextEncoder().encode(text);
const map = (o) => new Map(Object.entries(o));

// [what, file text, the map it gives]
const sectioned = [
  ['a blank line keeps one LF', '#a\nA\nB\n\n#b\nC\n', { a: 'A\nB\n', b: 'C' }],
  ['no blank line, no LF', '#a\nA\nB\n#b\nC', { a: 'A\nB', b: 'C' }],
  ['a last text without line ending', '#a\nA', { a: 'A' }],
  ['CR LF and lone CR read as LF', '#a\r\nA\r\nB\r\n\r\n#b\rC\r', { a: 'A\nB\n', b: 'C' }],
  ['a key line followed by another makes no entry', '#a\n#b\nB\n#c', { b: 'B' }],
  ['lines before the first key under the empty key', 'x\ny\n#a\nA\n', { '': 'x\ny', a: 'A' }],
  ['"#" alone makes the empty key current', '#\nE\n#a\nA\n', { '': 'E', a: 'A' }],
  ['a key heading two sections gets both', '#a\nA\n#b\nB\n#a\nC\n', { a: 'A\nC', b: 'B' }],
  ['a space then "#" is text', '#a\n #b\n', { a: ' #b' }],
  ['a space ending a key line belongs to the key', '#a \nA\n', { 'a ': 'A' }],
  ['a byte-order mark is text: the first key is lost', '\ufeff#a\nA\n#b\nB\n', { '': '\ufeff#a\nA', b: 'B' }],
  ['an empty file is an empty map', '', {}],
];

for (const [what, text, expected] of sectioned)
  test(`sectioned text: ${what}`, () => assert.deepEqual(loadtxt(utf8(text), 'msg_cmn.txt'), map(expected)));

test('sectioned text: bytes that are not UTF-8 stop it', () => {
  assert.throws(() => loadtxt(new Uint8Array([0x23, 0x61, 0x0a, 0xc3]), 'msg_cmn.txt'), /UTF-8/);
});

test('JSON: the last of two members of a name, texts with line breaks', () => {
  assert.deepEqual(loadjson(utf8('{"a": "1", "b": "x\\ny", "a": "2"}'), 'msg.json'), map({ a: '2', b: 'x\ny' }));
});

test('JSON: a byte-order mark, bad JSON, no object, a value that is no text, bad UTF-8 stop it', () => {
  for (const [bytes, reason] of [[utf8('\ufeff{}'), /BOM/], [utf8('{"a": '), /JSON valide/], [utf8('["a"]'), /objet/],
                                 [utf8('{"a": 1}'), /texte/], [new Uint8Array([0x7b, 0xff, 0x7d]), /UTF-8/]])
    assert.throws(() => loadjson(bytes, 'msg.json'), reason);
});

test('a lookup matches keys exactly; a missing key fails', () => {
  const c = loadtxt(utf8('#patchtitle\nTitre\n'), 'msg_cmn.txt');
  assert.equal(lookup(c, 'patchtitle'), 'Titre');
  assert.throws(() => lookup(c, 'PatchTitle'), /clé absente/);
});

finish();
