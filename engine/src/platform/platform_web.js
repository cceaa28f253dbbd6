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
//   files.addTree(path, directory, options)   a folder of the page's own, a
//       FileSystemDirectoryHandle: the engine makes folders and files in it,
//       renames and removes them, as in a folder of the system's. Each
//       part of path before it reads as a folder holding the next (so that
//       a picked "mods" folder may stand at <root>/load/mods). Its files are
//       written through the handles' writable streams and read once
//       flushed; options.sync: through synchronous access handles instead
//       (the origin's private file system), readable while written.
//       options.freeSpace: as for addFolder. These calls answer
//       asynchronously: the engine's thread waits for each (a module with
//       threads only).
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

  // What the engine asks of a tree (pageFiles.treeOp), told on the main
  // thread; the answer, once there, goes to *value and *done becomes 1
  // (the calling thread waits for it).
  page_files_tree__deps: ['$pageFiles'],
  page_files_tree__proxy: 'async',
  page_files_tree__sig: 'viiididii',
  page_files_tree: function(op, a, b, n, buffer, size, value, done) {
    var answer = function(v) {
      HEAPF64[value >> 3] = v;
      Atomics.store(HEAP32, done >> 2, 1);
    };
    pageFiles.treeOp(op, UTF8ToString(a), UTF8ToString(b), n, buffer, size).then(answer, function(error) {
      answer(pageFiles.code(error) === -1 && error && error.name === 'NotFoundError' ? -5 : pageFiles.code(error));
    });
  },
  page_files_tree_free_space__deps: ['$pageFiles'],
  page_files_tree_free_space__proxy: 'sync',
  page_files_tree_free_space__sig: 'di',
  page_files_tree_free_space: function(path) {
    var p = pageFiles.place(UTF8ToString(path));
    return p && p.tree && typeof p.tree.freeSpace === 'number' ? p.tree.freeSpace : -1;
  },
  page_files_in_tree__deps: ['$pageFiles'],
  page_files_in_tree__proxy: 'sync',
  page_files_in_tree__sig: 'ii',
  page_files_in_tree: function(path) {
    var e = pageFiles.entries.get(UTF8ToString(path));
    if (e && e.kind === 'treefile') return 1;
    return pageFiles.place(UTF8ToString(path)) ? 1 : 0;
  },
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
    removeTree: function(path) {
      pageFiles.trees = pageFiles.trees.filter(function(t) { return t.path !== path; });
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
      if (e.kind === 'treefile') return e.writer.access ? e.writer.access.getSize() : e.writer.size;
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
    // ---- trees: the page's folders, answered asynchronously
    trees: [],  // { path, directory, sync, freeSpace }
    addTree: function(path, directory, options) {
      options = options || {};
      pageFiles.trees = pageFiles.trees.filter(function(t) { return t.path !== path; });
      pageFiles.trees.push({ path: path, directory: directory, sync: options.sync === true,
                             freeSpace: options.freeSpace, number: ++pageFiles.lastNumber });
    },
    // The tree path lies in and the names from its root on; or where path
    // is a part of a tree's path before it (a folder of names only).
    place: function(path) {
      path = path.replace(/\/+$/, '');
      for (var i = 0; i < pageFiles.trees.length; ++i) {
        var t = pageFiles.trees[i];
        if (path === t.path) return { tree: t, parts: [] };
        if (path.startsWith(t.path + '/'))
          return { tree: t, parts: path.substring(t.path.length + 1).split('/').filter(function(p) { return p; }) };
        if (t.path.startsWith(path + '/')) return { above: t, next: t.path.substring(path.length + 1).split('/')[0] };
      }
      return null;
    },
    folderAt: async function(place, create) {
      var d = place.tree.directory;
      for (var i = 0; i < place.parts.length; ++i) d = await d.getDirectoryHandle(place.parts[i], { create: create });
      return d;
    },
    parentOf: async function(path) {
      var p = pageFiles.place(pageFiles.parent(path));
      if (!p || !p.tree) throw Object.assign(new Error('not in a folder of the page'), { name: 'NotFoundError' });
      return pageFiles.folderAt(p, false);
    },
    kindIn: async function(path) {
      var p = pageFiles.place(path);
      if (!p) return 'none';
      if (p.above) return 'folder';
      if (!p.parts.length) return 'folder';
      var parent;
      try {
        parent = await pageFiles.folderAt({ tree: p.tree, parts: p.parts.slice(0, -1) }, false);
      } catch (e) {
        return 'none';
      }
      var name = p.parts[p.parts.length - 1];
      for await (var entry of parent.values()) if (entry.name === name) return entry.kind === 'directory' ? 'folder' : 'file';
      return 'none';
    },
    moveFolder: async function(folder, to, name) {
      var made = await to.getDirectoryHandle(name, { create: true });
      var entries = [];
      for await (var entry of folder.values()) entries.push(entry);
      for (var i = 0; i < entries.length; ++i) {
        if (entries[i].kind === 'directory') await pageFiles.moveFolder(entries[i], made, entries[i].name);
        else await entries[i].move(made, entries[i].name);
      }
    },
    // A tree's file as the engine writes it: written at offsets, read once
    // flushed (or at once, through a synchronous handle).
    treeWriter: async function(tree, handle) {
      if (tree.sync) {
        var access = await handle.createSyncAccessHandle();
        return { handle: handle, access: access, size: 0 };
      }
      return { handle: handle, writable: await handle.createWritable({ keepExistingData: false }), size: 0, file: null };
    },
    // op: what the engine asks of a tree (page_files_tree), on the main
    // thread; answers a number (negative: -code of the failure).
    treeOp: async function(op, a, b, n, buffer, size) {
      switch (op) {
        case 1: {  // kind of a: 0 none, 1 file, 2 folder
          var k = await pageFiles.kindIn(a);
          return k === 'file' ? 1 : k === 'folder' ? 2 : 0;
        }
        case 2: {  // names in a, '\n'-joined into buffer; their length
          var p = pageFiles.place(a);
          var names = [];
          if (p && p.above) names.push(p.next);
          else if (p) for await (var key of (await pageFiles.folderAt(p, false)).keys()) names.push(key);
          var text = new TextEncoder().encode(names.join('\n'));
          if (text.length <= size) HEAPU8.set(text, buffer);
          return text.length;
        }
        case 3: {  // make folder a (its parent there)
          var parent = await pageFiles.parentOf(a);
          await parent.getDirectoryHandle(pageFiles.base(a), { create: true });
          return 0;
        }
        case 4: {  // make folder a, which must not be there
          if ((await pageFiles.kindIn(a)) !== 'none') return -6;
          var parent = await pageFiles.parentOf(a);
          await parent.getDirectoryHandle(pageFiles.base(a), { create: true });
          return 0;
        }
        case 5: {  // remove a (a folder: with what it holds); a file a writer holds is let go first
          var parent = await pageFiles.parentOf(a);
          await parent.removeEntry(pageFiles.base(a), { recursive: n !== 0 });
          return 0;
        }
        case 6: {  // rename a to b, where nothing is
          if ((await pageFiles.kindIn(b)) !== 'none') return -6;
          var from = await pageFiles.parentOf(a);
          var to = await pageFiles.parentOf(b);
          var name = pageFiles.base(a);
          var handle;
          try {
            handle = await from.getDirectoryHandle(name);
          } catch (e) {
            handle = await from.getFileHandle(name);
          }
          try {
            await handle.move(to, pageFiles.base(b));
          } catch (e) {
            if (handle.kind !== 'directory') throw e;
            // Where the browser moves files but not folders (Chromium): the
            // folder made anew there, what it holds moved into it, then the
            // empty one removed.
            await pageFiles.moveFolder(handle, to, pageFiles.base(b));
            await from.removeEntry(name, { recursive: true });
          }
          return 0;
        }
        case 7: {  // a new file a, which must not be there: a handle
          if ((await pageFiles.kindIn(a)) !== 'none') return -6;
          var place = pageFiles.place(pageFiles.parent(a));
          var parent = await pageFiles.folderAt(place, false);
          var h = await parent.getFileHandle(pageFiles.base(a), { create: true });
          var e = { kind: 'treefile', tree: place.tree, writer: await pageFiles.treeWriter(place.tree, h),
                    folder: pageFiles.parent(a), committed: false, number: ++pageFiles.lastNumber };
          pageFiles.entries.set(a, e);
          return pageFiles.open(a, e);
        }
        case 8: {  // write the size bytes at buffer at offset n of handle a (a number)
          var w = pageFiles.handles.get(Number(a)).entry.writer;
          var data = HEAPU8.slice(buffer, buffer + size);
          if (w.access) {
            if (w.access.write(data, { at: n }) !== data.length) return -2;
          } else {
            await w.writable.write({ type: 'write', position: n, data: data });
          }
          w.size = Math.max(w.size, n + size);
          return 0;
        }
        case 9: {  // read up to size bytes at offset n of handle a into buffer: how many
          var w = pageFiles.handles.get(Number(a)).entry.writer;
          if (w.access) return w.access.read(HEAPU8.subarray(buffer, buffer + size), { at: n });
          if (w.writable) return -1;  // not flushed yet: nothing to read
          if (!w.file) w.file = await w.handle.getFile();
          var got = new Uint8Array(await w.file.slice(n, n + size).arrayBuffer());
          HEAPU8.set(got, buffer);
          return got.length;
        }
        case 10: {  // flush handle a (a stream: closed, its bytes in place)
          var w = pageFiles.handles.get(Number(a)).entry.writer;
          if (w.access) {
            w.access.flush();
          } else if (w.writable) {
            await w.writable.close();
            w.writable = null;
          }
          return 0;
        }
        case 11: {  // let go of the file at a (closed, or given up)
          var e = pageFiles.entries.get(a);
          if (!e || e.kind !== 'treefile') return 0;
          var w = e.writer;
          if (w.access) w.access.close();
          if (w.writable) await w.writable.abort().catch(function() {});
          w.access = null;
          w.writable = null;
          pageFiles.entries.delete(a);
          return 0;
        }
      }
      return -1;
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
    path = UTF8ToString(path);
    var e = pageFiles.entries.get(path);
    if (e) return e.number;
    var p = pageFiles.place(path);
    return p && p.tree && !p.parts.length ? p.tree.number : 0;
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
