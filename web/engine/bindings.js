// The page's half of bindings.cpp: a step's reports and its end, told on
// the module's main thread to Module.onprogress(stage, done, total) and
// Module.ondone() (set by api.js).
mergeInto(LibraryManager.library, {
  web_progress__proxy: 'async',
  web_progress__sig: 'vidd',
  web_progress: function(stage, done, total) {
    if (Module['onprogress']) Module['onprogress'](['none', 'digest', 'apply', 'verify'][stage] || 'none', done, total);
  },

  web_done__proxy: 'async',
  web_done__sig: 'v',
  web_done: function() {
    var done = Module['ondone'];
    Module['ondone'] = null;
    if (done) done();
  },
});
