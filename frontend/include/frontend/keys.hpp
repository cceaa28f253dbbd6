// The catalogue keys of the engine's verdicts and faults: what a pop-up says
// about a refused dump or patch file, or a failed output, and the words that
// fill a refusal's places (regions, versions). Plain C++ (no Qt), so that
// every front end says the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
// chosen), "caseclasherror" (a game's folder would hold names that differ
// only by letter case: the CIA is the way); for any other fault the target's "unknowngamepatcherror" or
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

// What the dump a patch was made for says of itself, so that a refusal can
// tell another region or revision of the game; what is not known is not
// compared.
struct dump_identity {
    std::optional<std::uint64_t> title_id;
    std::optional<std::uint16_t> version;  // as the TMD holds it
    std::string product_code;              // "CTR-P-ABCE"
};

// "TITLEID VERSION PRODUCTCODE" ("00040000000F7C4B 1.1 CTR-P-PHRE"), "-"
// for a part not known, as the build settings give it.
dump_identity parse_dump_identity(const std::string& setting);

// What a refused dump is told: the catalogue key, and the texts (UTF-8)
// that take the places of "%1" and "%2" in its text, empty where it has none.
struct dump_refusal {
    const char* key = "hasherror";
    std::string first;
    std::string second;
};

// What to tell of a dump refused for the row of t with what its headers
// say: the key of its verdict (rejection_key) or, for a well-formed dump of
// the right kind that is not the one expected, how it differs from what the
// patch was made for: "otherregionerror" (another title ID; %1 the dump's
// region, %2 the expected one, where both product codes name one),
// "othertitleerror" (another title ID, regions not told), "otherrevisionerror"
// (the right title in another version: %1 the dump's, %2 the expected one,
// "v1.1"), else "hasherror".
dump_refusal refusal_for(const engine::inspection& found, engine::target t, const dump_identity& expected);

// The region a product code's letter names, as the refusals say it
// ("européenne", UTF-8); empty for a letter that names none.
const char* region_name(char letter);

}  // namespace frontend
