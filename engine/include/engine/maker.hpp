// Making what the programs apply: BSDIFF40 deltas, the pieces of a target
// and patch files, from an original and a translated dump. Every result is
// applied before it is kept, through the same code the programs use, and must
// rebuild what it was made from byte for byte; otherwise nothing is written.
// Files are written under temporary names and renamed into place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/bsdiff.hpp"
#include "engine/qmpatch.hpp"
#include "engine/types.hpp"

namespace engine {

// What was made for one target.
struct made_target {
    target which = target::game;
    std::string romfsmd5;  // MD5 of the original's RomFS: the digest a build expects
    std::uint64_t headsize = 0;
    std::uint64_t deltasize = 0;
    std::uint64_t footsize = 0;
};

// The delta from the file at oldpath to the one at newpath, written to
// patchpath; returns its size.
std::uint64_t makedeltafile(const std::string& oldpath, const std::string& newpath, const std::string& patchpath,
                            const bsdiff_options& options = {});

// The pieces of target t into outdir, under their names in a program's
// "patches" folder: head = every byte of the translated dump before its
// RomFS, foot = every byte after it, delta = from the original's RomFS to the
// translated one. The three files are checked together by patching the
// original with them, and only then renamed into outdir.
made_target makepieces(target t, const std::string& original, const std::string& translated,
                       const std::string& outdir, const bsdiff_options& options = {});

struct dump_pair {
    target which = target::game;
    std::string original;
    std::string translated;
};

// A patch file holding the pieces of each pair (at most one per target),
// encrypted under key, written to outpath once each target rebuilds from it.
std::vector<made_target> makepatchfile(const std::vector<dump_pair>& pairs, const aes_key& key,
                                       const std::string& outpath, const bsdiff_options& options = {});

}  // namespace engine
