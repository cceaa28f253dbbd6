// The message catalogue, read as the desktop programs read it: a JSON
// object of texts (file-patcher's "msg.json") or sectioned text
// (builtin-patcher's "msg_cmn.txt"). Both give a Map from key to text.
// A file that cannot be used throws an Error whose message says why, in
// French, as the desktop's start-up report does.
(function(exports) {
  'use strict';

  // Strict UTF-8; a leading byte-order mark is kept as U+FEFF.
  function decode(bytes, file) {
    try {
      return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
    } catch (e) {
      throw new Error(`le catalogue "${file}" n'est pas en UTF-8 valide`);
    }
  }

  // Sectioned text:
  //   every CR LF and lone CR is read as LF;
  //   a line beginning with "#" starts the section of the rest of the line
  //   (its LF left out; the key may be empty);
  //   any other line, LF included, is added to the current section's text;
  //   lines before the first "#" line belong to the empty key, a key heading
  //   several sections collects their lines in file order, and a key line
  //   followed by another key line (or the end) makes no entry;
  //   finally one trailing LF is removed from every text.
  function loadtxt(bytes, file) {
    const text = decode(bytes, file).replace(/\r\n/g, '\n').replace(/\r/g, '\n');
    const catalogue = new Map();
    let key = '';
    let start = 0;
    while (start < text.length) {
      const lf = text.indexOf('\n', start);
      const end = lf < 0 ? text.length : lf + 1;  // the line keeps its LF
      const line = text.slice(start, end);
      start = end;
      if (line.startsWith('#')) {
        key = line.endsWith('\n') ? line.slice(1, -1) : line.slice(1);
      } else {
        catalogue.set(key, (catalogue.get(key) || '') + line);
      }
    }
    for (const [name, value] of catalogue)
      if (value.endsWith('\n')) catalogue.set(name, value.slice(0, -1));
    return catalogue;
  }

  // JSON: an object whose members are texts; of two members of the same
  // name the last is kept (as JSON.parse does). A byte-order mark is refused.
  function loadjson(bytes, file) {
    if (bytes.length >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf)
      throw new Error(`le catalogue "${file}" commence par une marque d'ordre des octets (BOM)`);
    const text = decode(bytes, file);
    let document;
    try {
      document = JSON.parse(text);
    } catch (e) {
      throw new Error(`le catalogue "${file}" n'est pas du JSON valide`);
    }
    if (document === null || typeof document !== 'object' || Array.isArray(document))
      throw new Error(`le catalogue "${file}" n'est pas un objet JSON`);
    const catalogue = new Map();
    for (const [name, value] of Object.entries(document)) {
      if (typeof value !== 'string')
        throw new Error(`le catalogue "${file}" : la valeur de la clé "${name}" n'est pas un texte`);
      catalogue.set(name, value);
    }
    return catalogue;
  }

  // A missing key is a failure of what asked for it.
  function lookup(catalogue, key) {
    if (!catalogue.has(key)) throw new Error(`clé absente du catalogue : "${key}"`);
    return catalogue.get(key);
  }

  exports.loadtxt = loadtxt;
  exports.loadjson = loadjson;
  exports.lookup = lookup;
})(typeof module !== 'undefined' ? module.exports : (self.catalogue = {}));
