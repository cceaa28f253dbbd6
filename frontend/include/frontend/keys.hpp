// The catalogue keys of the engine's verdicts and faults: what a pop-up says
// about a refused dump or patch file, or a failed output. Plain C++ (no Qt),
// so that every front end says the same.
#pragma once

#include "engine/error.hpp"
#include "engine/inspect.hpp"
#include "engine/qmpatch.hpp"
#include "engine/types.hpp"

namespace frontend {

// The catalogue key whose text tells the player what is wrong with a dump
// refused for the row of t: "encryptederror", "seederror", "baddumperror",
// "updateerror", "dlcinbaseerror", "baseindlcerror", "damageddumperror" (its
// own hashes fail); "hasherror" for a dump
// of another version, which is also the key every other refusal falls back
// on (fallback_key).
const char* rejection_key(engine::verdict v, engine::target t);

// The catalogue key whose text tells what went wrong with an output of t:
// "diskfullerror", "readonlyerror", "toolargeerror", "brokenpatcherror" (the
// output fails its own hashes: the patch is faulty), "samefileerror" (the
// output would replace a file the player chose), "dumpgoneerror" (the dump
// can no longer be read), "dumpchangederror" (it changed since it was
// chosen); for any other fault the target's "unknowngamepatcherror" or
// "unknowndlcpatcherror".
const char* output_key(engine::fault f, engine::target t);

// The key each one falls back on in a catalogue without it: the general key
// of the same case ("hasherror", or the target's "unknown...patcherror";
// "patcherror" for "patchkeyerror"; the target's "unknown...patcherror" for
// "dlccancelled"). "otherregionerror", "othertitleerror" and
// "otherrevisionerror" fall back on "hasherror".
const char* fallback_key(const char* key, engine::target t);

// The catalogue key that refuses a patch file with this verdict: "patcherror",
// or "patchkeyerror" for one made under another key.
const char* patch_key(engine::patch_verdict v);

}  // namespace frontend
