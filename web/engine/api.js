// The module's calls as the page makes them: each step a promise of its
// result (see bindings.cpp for each result's fields), one step at a time.
//
//   await engine.checkDump(path, 'game' | 'dlc', expectedDigest, edition)   edition: its program's name
//   await engine.inspectDump(path, 'game' | 'dlc')
//   await engine.checkPatch(path, 'game' | 'dlc')
//   await engine.apply('game' | 'dlc', dumpPath, 'pieces' | 'patch-file', piecesPath, outFolder, outName)
//   await engine.streamOutput('game' | 'dlc', dumpPath, 'pieces' | 'patch-file', piecesPath)
//                                         the output into engine.stream's download
//   await engine.produceFolder('luma' | 'emulator', dumpPath, 'pieces' | 'patch-file', piecesPath, root)
//                                         the game's folder for that way to play under
//                                         root, a folder of the page's (files.addTree)
//   engine.stream = { write(bytes), end(md5) }   (see bindings.js)
//   engine.cancel()                       the step running stops at its next report
//   engine.onprogress = (stage, done, total) => ...   stage: digest, apply, verify
//   engine.files                          the files handed over (platform_web.js)
//   engine.expected_digest(edition, target)
//   engine.fallback_key(key, target)      the key to show where the catalogue lacks key
//
// In a module without threads a step runs inside the call that starts it:
// its reports arrive meanwhile, and a cancel can come only from them.
Module['step'] = function(begin) {
  return new Promise(function(resolve, reject) {
    // a step whose end has not been told yet is still running here
    if (Module['ondone'] || Module['running']()) {
      reject(new Error('a step is running already'));
      return;
    }
    Module['ondone'] = function() { resolve(JSON.parse(Module['result']())); };
    if (!begin()) {
      Module['ondone'] = null;
      reject(new Error('a step is running already'));
    }
  });
};
Module['checkDump'] = function(path, target, expected, edition) {
  return Module['step'](function() { return Module['start_check_dump'](path, target, expected, edition); });
};
Module['inspectDump'] = function(path, target) {
  return Module['step'](function() { return Module['start_inspect'](path, target); });
};
Module['checkPatch'] = function(path, target) {
  return Module['step'](function() { return Module['start_check_patch'](path, target); });
};
Module['apply'] = function(target, dump, kind, pieces, outdir, name) {
  return Module['step'](function() { return Module['start_apply'](target, dump, kind, pieces, outdir, name); });
};
Module['streamOutput'] = function(target, dump, kind, pieces) {
  return Module['step'](function() { return Module['start_stream'](target, dump, kind, pieces); });
};
Module['produceFolder'] = function(form, dump, kind, pieces, root) {
  return Module['step'](function() { return Module['start_folder'](form, dump, kind, pieces, root); });
};
