// The few lines the page's tests under node share: a named check that says
// "ok" or "FAIL" with its reason, and the exit status once all have run.
'use strict';

let failed = 0;

function test(name, body) {
  try {
    body();
    console.log(`ok    ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL  ${name}\n${e.stack || e}`);
  }
}

function finish() {
  process.exit(failed ? 1 : 0);
}

module.exports = { test, finish };
