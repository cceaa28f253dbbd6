// The page's half of bindings.cpp: a step's reports and its end, told on
// the module's main thread to Module.onprogress(stage, done, total) and
// Module.ondone() (set by api.js).
mergeInto(LibraryManager.library, {
  web_progress__proxy: 'async',
  web_progress__sig: 'vidd',
  web_progress: function(stage, done, total) {
    if (!Module['onprogress']) return;
    try {
      Module['onprogress'](['none', 'digest', 'apply', 'verify'][stage] || 'none', done, total);
    } catch (error) {
      // the page's fault, which must not run through the engine (without
      // threads it is called from inside the step)
      err('onprogress: ' + error);
    }
  },

  // The download an output is streamed into, Module.stream (the page's
  // worker sets it): { write(bytes), end(md5) }; write() takes a copy of the
  // next bytes or throws, end(md5) says whether what it passed on has that
  // MD5. Told on the module's main thread, where the object lives.
  web_stream_write__proxy: 'sync',
  web_stream_write__sig: 'iid',
  web_stream_write: function(data, n) {
    try {
      Module['stream'].write(HEAPU8.slice(data, data + n));
      return 0;
    } catch (error) {
      err('stream: ' + error);
      return -1;
    }
  },

  // The same, without the calling thread waiting: the int32 at state
  // becomes 2 once the bytes are copied out of the module's memory, then 1
  // once the download took them, -1 if it did not; its waiters are woken
  // each time. Module.stream.send(bytes), where there, answers
  // asynchronously (a promise of whether it took them); else write().
  web_stream_send__proxy: 'async',
  web_stream_send__sig: 'vidi',
  web_stream_send: function(data, n, state) {
    var told = function(result) {
      Atomics.store(HEAP32, state >> 2, result);
      Atomics.notify(HEAP32, state >> 2);
    };
    try {
      var stream = Module['stream'];
      var bytes = HEAPU8.slice(data, data + n);
      Atomics.store(HEAP32, state >> 2, 2);
      Atomics.notify(HEAP32, state >> 2);
      Promise.resolve(stream.send ? stream.send(bytes) : (stream.write(bytes), true)).then(function(taken) {
        told(taken ? 1 : -1);
      }, function(error) {
        err('stream: ' + error);
        told(-1);
      });
    } catch (error) {
      err('stream: ' + error);
      told(-1);
    }
  },

  web_stream_end__proxy: 'sync',
  web_stream_end__sig: 'ii',
  web_stream_end: function(md5) {
    try {
      return Module['stream'].end(UTF8ToString(md5)) ? 0 : -1;
    } catch (error) {
      err('stream: ' + error);
      return -1;
    }
  },

  web_done__proxy: 'async',
  web_done__sig: 'v',
  web_done: function() {
    var done = Module['ondone'];
    Module['ondone'] = null;
    if (done) done();
  },
});
