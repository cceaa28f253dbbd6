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

  web_done__proxy: 'async',
  web_done__sig: 'v',
  web_done: function() {
    var done = Module['ondone'];
    Module['ondone'] = null;
    if (done) done();
  },
});
