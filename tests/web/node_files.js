// Files and folders of node's as the page hands them to the engine's web
// module (a source: { size, read(offset, into) }; an output folder: create(name)
// giving a writer), for the module's tests and benchmarks under node.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

// A file of node's as the page's source: { size, read(offset, into) }.
function nodeFile(file) {
  const fd = fs.openSync(file, 'r');
  return {
    size: fs.fstatSync(fd).size,
    read(offset, into) {
      let done = 0;
      while (done < into.length) {
        const n = fs.readSync(fd, into, done, into.length - done, offset + done);
        if (n === 0) break;
        done += n;
      }
      return done;
    },
  };
}

// A folder of node's as the page's output folder; failWrite: an error each
// write throws.
function nodeFolder(dir, options = {}) {
  fs.mkdirSync(dir, { recursive: true });
  return {
    freeSpace: options.freeSpace,
    create(name) {
      const temp = path.join(dir, name);
      const fd = fs.openSync(temp, 'wx+');
      let open = true;
      const writer = nodeFile(temp);
      return {
        write(offset, bytes) {
          if (options.failWrite) throw options.failWrite;
          fs.writeSync(fd, bytes, 0, bytes.length, offset);
        },
        read: (offset, into) => writer.read(offset, into),
        size: () => fs.fstatSync(fd).size,
        flush: () => fs.fsyncSync(fd),
        close() {
          if (open) fs.closeSync(fd);
          open = false;
        },
        commit: (final) => fs.renameSync(temp, path.join(dir, final)),
        discard() {
          if (open) fs.closeSync(fd);
          open = false;
          fs.rmSync(temp, { force: true });
        },
      };
    },
  };
}

module.exports = { nodeFile, nodeFolder };
