// The page's half of platform_web.cpp: the files the page has handed over,
// under the paths it gave them. Module.files is that table:
//
//   files.addFile(path, source)   a file to read: a Blob (a File from a
//       picker or a drop, read in a worker with FileReaderSync over
//       Blob.slice, a piece at a time as the engine asks), or any object
//       { size, read(offset, into) } that fills the Uint8Array into with the
//       bytes at offset and returns how many it filled (fewer only at the end)
//   files.addFolder(path, folder) an output folder: an object
//       { create(name) } that returns a writer for a new, empty file, or
//       throws; optionally freeSpace and maxFileSize (numbers of bytes), the
//       room the engine checks before writing. A writer is
//       { write(offset, bytes), read(offset, into), size(), flush(), close(),
//         commit(name), discard() }: read() reads back what was written;
//       commit(name) keeps the finished file under name, replacing what the
//       folder holds under it; discard() drops an unfinished one. flush(),
//       close() and discard() may be left out.
//   files.remove(path)            forgets a file or folder (a writer not
//       committed is discarded)
//
// A method that fails throws; an error with fault "disk_full", "read_only"
// or "too_large" (or a QuotaExceededError, a NotAllowedError) is reported
// to the player as such.
//
// In a build with threads every call runs on the module's main thread,
// where the page's objects live (proxied: the calling thread waits).
mergeInto(LibraryManager.library, {
  $webfiles__postset: 'webfiles.entries = new Map(); webfiles.handles = new Map(); Module["files"] = webfiles;',
  $webfiles: {
    entries: null,  // path -> { kind, number, ... }
    handles: null,  // open file -> { path, entry }
    lastHandle: 0,
    lastNumber: 0,

    addFile: function(path, source) {
      webfiles.entries.set(path, { kind: 'file', source: source, number: ++webfiles.lastNumber });
    },
    addFolder: function(path, folder) {
      webfiles.entries.set(path, { kind: 'folder', folder: folder, number: ++webfiles.lastNumber });
    },
    remove: function(path) {
      var e = webfiles.entries.get(path);
      if (!e) return;
      webfiles.entries.delete(path);
      if (e.kind === 'output' && !e.committed && e.writer.discard) e.writer.discard();
    },

    // -1 other, -2 no room, -3 not allowed, -4 too large, -5 missing, -6 exists
    code: function(error) {
      var fault = error && (error.fault || error.name);
      if (fault === 'disk_full' || fault === 'QuotaExceededError') return -2;
      if (fault === 'read_only' || fault === 'NotAllowedError' || fault === 'NoModificationAllowedError') return -3;
      if (fault === 'too_large') return -4;
      return -1;
    },
    parent: function(path) {
      var slash = path.lastIndexOf('/');
      return slash <= 0 ? (slash === 0 ? '/' : '') : path.substring(0, slash);
    },
    base: function(path) { return path.substring(path.lastIndexOf('/') + 1); },
    size: function(e) {
      if (e.kind === 'file') return e.source.size;
      if (e.kind === 'output') return e.writer.size();
      return -5;
    },
    read: function(e, offset, into) {
      if (e.kind === 'output') return e.writer.read(offset, into);
      var s = e.source;
      if (typeof Blob !== 'undefined' && s instanceof Blob) {
        var end = Math.min(s.size, offset + into.length);
        if (end <= offset) return 0;
        var got = new Uint8Array(new FileReaderSync().readAsArrayBuffer(s.slice(offset, end)));
        into.set(got);
        return got.length;
      }
      return s.read(offset, into);
    },
    open: function(path, entry) {
      webfiles.handles.set(++webfiles.lastHandle, { path: path, entry: entry });
      return webfiles.lastHandle;
    },
  },

  webfiles_open__deps: ['$webfiles'],
  webfiles_open__proxy: 'sync',
  webfiles_open__sig: 'ii',
  webfiles_open: function(path) {
    path = UTF8ToString(path);
    var e = webfiles.entries.get(path);
    if (!e || e.kind === 'folder') return -5;
    return webfiles.open(path, e);
  },

  webfiles_size__deps: ['$webfiles'],
  webfiles_size__proxy: 'sync',
  webfiles_size__sig: 'di',
  webfiles_size: function(handle) {
    var h = webfiles.handles.get(handle);
    try {
      return h ? webfiles.size(h.entry) : -1;
    } catch (error) {
      return webfiles.code(error);
    }
  },

  webfiles_read__deps: ['$webfiles'],
  webfiles_read__proxy: 'sync',
  webfiles_read__sig: 'didid',
  webfiles_read: function(handle, offset, dst, n) {
    var h = webfiles.handles.get(handle);
    if (!h) return -1;
    try {
      return webfiles.read(h.entry, offset, HEAPU8.subarray(dst, dst + n));
    } catch (error) {
      return webfiles.code(error);
    }
  },

  webfiles_write__deps: ['$webfiles'],
  webfiles_write__proxy: 'sync',
  webfiles_write__sig: 'iidid',
  webfiles_write: function(handle, offset, data, n) {
    var h = webfiles.handles.get(handle);
    if (!h || h.entry.kind !== 'output') return -3;
    try {
      h.entry.writer.write(offset, HEAPU8.subarray(data, data + n));
      return 0;
    } catch (error) {
      return webfiles.code(error);
    }
  },

  webfiles_create__deps: ['$webfiles'],
  webfiles_create__proxy: 'sync',
  webfiles_create__sig: 'iii',
  webfiles_create: function(folder, name) {
    folder = UTF8ToString(folder);
    name = UTF8ToString(name);
    var f = webfiles.entries.get(folder);
    if (!f || f.kind !== 'folder') return -5;
    var path = (folder.endsWith('/') ? folder : folder + '/') + name;
    if (webfiles.entries.has(path)) return -6;
    var e;
    try {
      e = { kind: 'output', writer: f.folder.create(name), folder: folder, committed: false,
            number: ++webfiles.lastNumber };
    } catch (error) {
      return webfiles.code(error);
    }
    webfiles.entries.set(path, e);
    return webfiles.open(path, e);
  },

  webfiles_flush__deps: ['$webfiles'],
  webfiles_flush__proxy: 'sync',
  webfiles_flush__sig: 'ii',
  webfiles_flush: function(handle) {
    var h = webfiles.handles.get(handle);
    if (!h) return -1;
    try {
      if (h.entry.kind === 'output' && h.entry.writer.flush) h.entry.writer.flush();
      return 0;
    } catch (error) {
      return webfiles.code(error);
    }
  },

  webfiles_close__deps: ['$webfiles'],
  webfiles_close__proxy: 'sync',
  webfiles_close__sig: 'ii',
  webfiles_close: function(handle) {
    var h = webfiles.handles.get(handle);
    if (!h) return -1;
    webfiles.handles.delete(handle);
    try {
      if (h.entry.kind === 'output' && h.entry.writer.close) h.entry.writer.close();
      return 0;
    } catch (error) {
      return webfiles.code(error);
    }
  },

  webfiles_same_folder__deps: ['$webfiles'],
  webfiles_same_folder__proxy: 'sync',
  webfiles_same_folder__sig: 'iii',
  webfiles_same_folder: function(handle, folder) {
    var h = webfiles.handles.get(handle);
    return h && h.entry.kind === 'output' && h.entry.folder === UTF8ToString(folder) ? 1 : 0;
  },

  webfiles_replace__deps: ['$webfiles'],
  webfiles_replace__proxy: 'sync',
  webfiles_replace__sig: 'iii',
  webfiles_replace: function(from, to) {
    from = UTF8ToString(from);
    to = UTF8ToString(to);
    var e = webfiles.entries.get(from);
    if (!e || e.kind !== 'output') return -5;
    if (webfiles.parent(to) !== e.folder) return -1;
    try {
      e.writer.commit(webfiles.base(to));
    } catch (error) {
      return webfiles.code(error);
    }
    e.committed = true;
    webfiles.entries.delete(from);
    webfiles.entries.set(to, e);
    return 0;
  },

  webfiles_remove__deps: ['$webfiles'],
  webfiles_remove__proxy: 'sync',
  webfiles_remove__sig: 'vi',
  webfiles_remove: function(path) {
    try {
      webfiles.remove(UTF8ToString(path));
    } catch (error) {
      // a writer that cannot be dropped is the page's to clear
    }
  },

  webfiles_size_of__deps: ['$webfiles'],
  webfiles_size_of__proxy: 'sync',
  webfiles_size_of__sig: 'di',
  webfiles_size_of: function(path) {
    var e = webfiles.entries.get(UTF8ToString(path));
    try {
      return e ? webfiles.size(e) : -5;
    } catch (error) {
      return webfiles.code(error);
    }
  },

  webfiles_number__deps: ['$webfiles'],
  webfiles_number__proxy: 'sync',
  webfiles_number__sig: 'di',
  webfiles_number: function(path) {
    var e = webfiles.entries.get(UTF8ToString(path));
    return e ? e.number : 0;
  },

  webfiles_is_folder__deps: ['$webfiles'],
  webfiles_is_folder__proxy: 'sync',
  webfiles_is_folder__sig: 'ii',
  webfiles_is_folder: function(path) {
    var e = webfiles.entries.get(UTF8ToString(path));
    return e && e.kind === 'folder' ? 1 : 0;
  },

  webfiles_free_space__deps: ['$webfiles'],
  webfiles_free_space__proxy: 'sync',
  webfiles_free_space__sig: 'di',
  webfiles_free_space: function(folder) {
    var e = webfiles.entries.get(UTF8ToString(folder));
    return e && e.kind === 'folder' && typeof e.folder.freeSpace === 'number' ? e.folder.freeSpace : -1;
  },

  webfiles_max_file_size__deps: ['$webfiles'],
  webfiles_max_file_size__proxy: 'sync',
  webfiles_max_file_size__sig: 'di',
  webfiles_max_file_size: function(folder) {
    var e = webfiles.entries.get(UTF8ToString(folder));
    return e && e.kind === 'folder' && typeof e.folder.maxFileSize === 'number' ? e.folder.maxFileSize : -1;
  },
});
