// What is wrong with a dump whose RomFS digest did not match: read from its
// headers (CIA header, TMD, NCSD header, NCCH header and the first bytes of
// the RomFS) and, for a dump that passes every test on them, from one read of
// the whole file that checks the console's own hashes (engine/integrity.hpp). Only for a dump already
// refused: a matching digest is always accepted, whatever its headers say
// (dumps decrypted by old tools can carry wrong flags).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/integrity.hpp"
#include "engine/progress.hpp"
#include "engine/types.hpp"

namespace engine {

// The checks run in this order; the first that applies gives the verdict.
enum class verdict {
    not_a_dump,      // neither a CIA nor an NCSD image: too short, or fields that do not fit the file
    encrypted_cia,   // CIA whose content is encrypted (no "NCCH" at its start, or the TMD's encrypted bit)
    update,          // an update where the row asks for another kind of title
    dlc,             // a DLC where the row asks for another kind
    game,            // a base game where the row asks for another kind
    seed,            // NCCH seed-encrypted (flags[7] & 0x20)
    encrypted,       // NCCH encrypted (flags[7] without NoCrypto 0x04)
    bad_decryption,  // NoCrypto set, but the RomFS does not begin with "IVFC"
    damaged,         // the dump's own hashes fail (check_dump_hashes): modified, damaged, perhaps already patched
    other_version,   // a well-formed dump of the right kind, but not the one the patch was made for
};

struct inspection {
    engine::verdict verdict = engine::verdict::not_a_dump;
    // The program ID of the NCCH header read (the content the row reads of
    // a CIA, partition 0 of an NCSD image); nothing when none could be read.
    std::optional<std::uint64_t> title_id;
    // Read with the title ID: the title's version (a CIA's TMD; nothing for
    // a cartridge image, whose NCCH header says it another way) and the
    // NCCH header's product code ("CTR-P-ABCE"; empty where it holds none).
    std::optional<std::uint16_t> title_version;
    // The title ID a CIA installs, from its TMD (the contents' NCCH program
    // IDs may differ from it, a DLC's do); nothing for a cartridge image.
    std::optional<std::uint64_t> installed_title_id;
    std::string product_code;
    // damaged: what check_dump_hashes found.
    hash_failures failures;
    hash_faults faults;  // the same, as kinds with their data
};

// Inspects the dump at path for the row of target t: for the game, a CIA's
// first content or an NCSD image's partition 0; for the DLC, a CIA's largest
// content (an NCSD image is read to name its kind). Only a dump that would
// be other-version is read whole, to tell damaged from it (reported as stage
// digest of p, and stopped between chunks when p is cancelled). Fails only
// when the file cannot be opened or read, or on a cancel.
inspection inspect_dump(const std::string& path, target t, progress& p = no_progress());

// "not-a-dump", "encrypted-cia", "update", "dlc", "game", "seed", "encrypted",
// "bad-decryption", "damaged", "other-version".
const char* verdict_word(verdict v);

// The region a product code names by the last letter of its game code
// ("CTR-P-ABCP": 'P'): 'J', 'E', 'P', 'K', 'C' or 'W'; nothing for a code of
// another form or one of several regions (A, Y, Z).
std::optional<char> product_region(const std::string& product_code);

// A title version as players see it: "v1.0", "v1.2.3" (major.minor, and
// the micro version where it is not 0).
std::string version_text(std::uint16_t title_version);

}  // namespace engine
