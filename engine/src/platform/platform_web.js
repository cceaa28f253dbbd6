// The page's half of platform_web.cpp: the files the page has handed over,
// under the paths it gave them. Module.files is that table:
//
//   files.addFile(path, source)   a file to read: a Blob (a File from a
//       picker or a drop, read in a worker: with Blob.arrayBuffer in a
//       module with threads, which reads ahead; else with FileReaderSync
//       over Blob.slice, 32 MiB at a time from where the engine reads), or any object
//       { size, read(offset, into) } that fills the Uint8Array into with the
//       bytes at offset and returns how many it filled (fewer only at the end)
//   files.addFolder(path, folder) an output folder: an object
//       { create(name) } that returns a writer for a new, empty file, or
//       throws; optionally freeSpace and maxFileSize (numbers of bytes), the
//       room the engine checks before writing. A writer is
//       { write(offset, bytes), read(offset, into), size(), flush(), close(),
//         commit(name), discard() }: read() reads back what was written;
//       write() writes all the bytes or throws (a FileSystemSyncAccessHandle
//       whose quota runs out writes fewer: throw a QuotaExceededError then);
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
// where the page's objects live (proxied: the calling thread waits, but
// for page_files_fetch's, which the thread waits for when it needs them).
mergeInto(LibraryManager.library, {
  $pageFiles__postset: 'pageFiles.entries = new Map(); pageFiles.handles = new Map(); Module["files"] = pageFiles;',
  $pageFiles: {
    entries: null,  // path -> { kind, number, ... }
    handles: null,  // open file -> { path, entry }
    lastHandle: 0,
    lastNumber: 0,

    addFile: function(path, source) {
      pageFiles.entries.set(path, { kind: 'file', source: source, number: ++pageFiles.lastNumber });
    },
    addFolder: function(path, folder) {
      pageFiles.entries.set(path, { kind: 'folder', folder: folder, number: ++pageFiles.lastNumber });
    },
    remove: function(path) {
      var e = pageFiles.entries.get(path);
      if (!e) return;
      pageFiles.entries.delete(path);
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
      if (typeof Blob !== 'undefined' && s instanceof Blob) return pageFiles.readBlob(e, offset, into);
      return s.read(offset, into);
    },
    // Each FileReaderSync call costs milliseconds whatever its size (in
    // Chromium on 2 cores, a GiB read a MiB at a time takes 2.6 s, 16 MiB
    // at a time 1.15 s, 32 MiB 0.97 s): a Blob is read a window of 32 MiB
    // at a time, from the first byte asked for, and what is asked is copied
    // out of it.
    windowSize: 32 << 20,
    readBlob: function(e, offset, into) {
      var s = e.source;
      var end = Math.min(s.size, offset + into.length);
      if (end <= offset) return 0;
      var w = e.window;
      if (into.length > pageFiles.windowSize) {
        var whole = new Uint8Array(new FileReaderSync().readAsArrayBuffer(s.slice(offset, end)));
        into.set(whole);
        return whole.length;
      }
      if (!w || offset < w.start || end > w.start + w.bytes.length) w = e.window = pageFiles.readWindow(s, offset);
      var got = w.bytes.subarray(offset - w.start, end - w.start);
      into.set(got);
      return got.length;
    },
    readWindow: function(s, offset) {
      var bytes = new Uint8Array(new FileReaderSync().readAsArrayBuffer(
          s.slice(offset, Math.min(s.size, offset + pageFiles.windowSize))));
      return { start: offset, bytes: bytes };
    },
    open: function(path, entry) {
      entry.opened = (entry.opened || 0) + 1;
      pageFiles.handles.set(++pageFiles.lastHandle, { path: path, entry: entry });
      return pageFiles.lastHandle;
    },
  },

  page_files_open__deps: ['$pageFiles'],
  page_files_open__proxy: 'sync',
  page_files_open__sig: 'ii',
  page_files_open: function(path) {
    path = UTF8ToString(path);
    var e = pageFiles.entries.get(path);
    if (!e || e.kind === 'folder') return -5;
    return pageFiles.open(path, e);
  },

  page_files_size__deps: ['$pageFiles'],
  page_files_size__proxy: 'sync',
  page_files_size__sig: 'di',
  page_files_size: function(handle) {
    var h = pageFiles.handles.get(handle);
    try {
      return h ? pageFiles.size(h.entry) : -1;
    } catch (error) {
      return pageFiles.code(error);
    }
  },

  page_files_read__deps: ['$pageFiles'],
  page_files_read__proxy: 'sync',
  page_files_read__sig: 'didid',
  page_files_read: function(handle, offset, dst, n) {
    var h = pageFiles.handles.get(handle);
    if (!h) return -1;
    try {
      return pageFiles.read(h.entry, offset, HEAPU8.subarray(dst, dst + n));
    } catch (error) {
      return pageFiles.code(error);
    }
  },

  // The n bytes at offset into dst, without the caller waiting: the state
  // at state (an int32 of the module's memory) becomes the bytes read + 1,
  // or the negated fault, and its waiters are woken. A Blob is read by the
  // browser meanwhile (Blob.arrayBuffer), other sources at once.
  page_files_fetch__deps: ['$pageFiles'],
  page_files_fetch__proxy: 'async',
  page_files_fetch__sig: 'vididi',
  page_files_fetch: function(handle, offset, dst, n, state) {
    var told = function(result) {
      Atomics.store(HEAP32, state >> 2, result);
      Atomics.notify(HEAP32, state >> 2);
    };
    var h = pageFiles.handles.get(handle);
    if (!h) return told(-1);
    var s = h.entry.source;
    try {
      if (h.entry.kind === 'file' && typeof Blob !== 'undefined' && s instanceof Blob) {
        s.slice(offset, offset + n).arrayBuffer().then(function(bytes) {
          HEAPU8.set(new Uint8Array(bytes), dst);
          told(bytes.byteLength + 1);
        }, function(error) {
          told(pageFiles.code(error));
        });
        return;
      }
      told(pageFiles.read(h.entry, offset, HEAPU8.subarray(dst, dst + n)) + 1);
    } catch (error) {
      told(pageFiles.code(error));
    }
  },

  page_files_write__deps: ['$pageFiles'],
  page_files_write__proxy: 'sync',
  page_files_write__sig: 'iidid',
  page_files_write: function(handle, offset, data, n) {
    var h = pageFiles.handles.get(handle);
    if (!h || h.entry.kind !== 'output') return -3;
    try {
      h.entry.writer.write(offset, HEAPU8.subarray(data, data + n));
      return 0;
    } catch (error) {
      return pageFiles.code(error);
    }
  },

  page_files_create__deps: ['$pageFiles'],
  page_files_create__proxy: 'sync',
  page_files_create__sig: 'iii',
  page_files_create: function(folder, name) {
    folder = UTF8ToString(folder);
    name = UTF8ToString(name);
    var f = pageFiles.entries.get(folder);
    if (!f || f.kind !== 'folder') return -5;
    var path = (folder.endsWith('/') ? folder : folder + '/') + name;
    if (pageFiles.entries.has(path)) return -6;
    var e;
    try {
      e = { kind: 'output', writer: f.folder.create(name), folder: folder, committed: false,
            number: ++pageFiles.lastNumber };
    } catch (error) {
      return pageFiles.code(error);
    }
    pageFiles.entries.set(path, e);
    return pageFiles.open(path, e);
  },

  page_files_flush__deps: ['$pageFiles'],
  page_files_flush__proxy: 'sync',
  page_files_flush__sig: 'ii',
  page_files_flush: function(handle) {
    var h = pageFiles.handles.get(handle);
    if (!h) return -1;
    try {
      if (h.entry.kind === 'output' && h.entry.writer.flush) h.entry.writer.flush();
      return 0;
    } catch (error) {
      return pageFiles.code(error);
    }
  },

  page_files_close__deps: ['$pageFiles'],
  page_files_close__proxy: 'sync',
  page_files_close__sig: 'ii',
  page_files_close: function(handle) {
    var h = pageFiles.handles.get(handle);
    if (!h) return -1;
    pageFiles.handles.delete(handle);
    if (--h.entry.opened === 0) h.entry.window = null;  // read again when opened again
    try {
      if (h.entry.kind === 'output' && h.entry.writer.close) h.entry.writer.close();
      return 0;
    } catch (error) {
      return pageFiles.code(error);
    }
  },

  page_files_same_folder__deps: ['$pageFiles'],
  page_files_same_folder__proxy: 'sync',
  page_files_same_folder__sig: 'iii',
  page_files_same_folder: function(handle, folder) {
    var h = pageFiles.handles.get(handle);
    return h && h.entry.kind === 'output' && h.entry.folder === UTF8ToString(folder) ? 1 : 0;
  },

  page_files_replace__deps: ['$pageFiles'],
  page_files_replace__proxy: 'sync',
  page_files_replace__sig: 'iii',
  page_files_replace: function(from, to) {
    from = UTF8ToString(from);
    to = UTF8ToString(to);
    var e = pageFiles.entries.get(from);
    if (!e || e.kind !== 'output') return -5;
    if (pageFiles.parent(to) !== e.folder) return -1;
    try {
      e.writer.commit(pageFiles.base(to));
    } catch (error) {
      return pageFiles.code(error);
    }
    e.committed = true;
    pageFiles.entries.delete(from);
    pageFiles.entries.set(to, e);
    return 0;
  },

  page_files_remove__deps: ['$pageFiles'],
  page_files_remove__proxy: 'sync',
  page_files_remove__sig: 'vi',
  page_files_remove: function(path) {
    try {
      pageFiles.remove(UTF8ToString(path));
    } catch (error) {
      // a writer that cannot be dropped is the page's to clear
    }
  },

  page_files_size_of__deps: ['$pageFiles'],
  page_files_size_of__proxy: 'sync',
  page_files_size_of__sig: 'di',
  page_files_size_of: function(path) {
    var e = pageFiles.entries.get(UTF8ToString(path));
    try {
      return e ? pageFiles.size(e) : -5;
    } catch (error) {
      return pageFiles.code(error);
    }
  },

  page_files_number__deps: ['$pageFiles'],
  page_files_number__proxy: 'sync',
  page_files_number__sig: 'di',
  page_files_number: function(path) {
    var e = pageFiles.entries.get(UTF8ToString(path));
    return e ? e.number : 0;
  },

  page_files_is_folder__deps: ['$pageFiles'],
  page_files_is_folder__proxy: 'sync',
  page_files_is_folder__sig: 'ii',
  page_files_is_folder: function(path) {
    var e = pageFiles.entries.get(UTF8ToString(path));
    return e && e.kind === 'folder' ? 1 : 0;
  },

  page_files_free_space__deps: ['$pageFiles'],
  page_files_free_space__proxy: 'sync',
  page_files_free_space__sig: 'di',
  page_files_free_space: function(folder) {
    var e = pageFiles.entries.get(UTF8ToString(folder));
    return e && e.kind === 'folder' && typeof e.folder.freeSpace === 'number' ? e.folder.freeSpace : -1;
  },

  page_files_max_file_size__deps: ['$pageFiles'],
  page_files_max_file_size__proxy: 'sync',
  page_files_max_file_size__sig: 'di',
  page_files_max_file_size: function(folder) {
    var e = pageFiles.entries.get(UTF8ToString(folder));
    return e && e.kind === 'folder' && typeof e.folder.maxFileSize === 'number' ? e.folder.maxFileSize : -1;
  },
});
