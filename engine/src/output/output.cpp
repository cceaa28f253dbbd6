#include "engine/output.hpp"

#include <algorithm>
#include <filesystem>

#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "output/checksum.hpp"
#include "dump/dump_romfs.hpp"
#include "platform/fileread.hpp"
#include "output/filewrite.hpp"
#include "dump/hashcheck.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace engine {
namespace {

std::string joined(const std::string& folder, const char* name) {
    return detail::utf8text(detail::utf8path(folder) / name);
}

std::string gib(std::uint64_t n) {
    return std::to_string(n >> 30) + "." + std::to_string((n & ((std::uint64_t{1} << 30) - 1)) * 10 >> 30) + " GiB";
}

// Fails when a file of size bytes cannot go into folder, as far as its file
// system tells: larger than its largest file, or than its free space. Says
// nothing where the system does not tell.
void checkroom(const std::string& folder, std::uint64_t size) {
    if (!detail::checkroombeforewriting) return;
    const std::string where = folder.empty() ? std::string(".") : folder;
    if (const auto largest = platform::maxfilesize(folder); largest && size > *largest)
        fail(fault::toolarge, "the output (" + std::to_string(size) + " bytes) is larger than the file system of " +
                                  where + " allows (" + std::to_string(*largest) + " bytes)");
    if (const auto room = platform::freespace(folder); room && size > *room)
        fail(fault::diskfull, "the output needs " + gib(size) + ", " + where + " has " + gib(*room) + " free");
}

}  // namespace

piece_names piecefiles(target t) {
    if (t == target::game) return {"gameromfs.bsdiff", "head.bin", "foot.bin"};
    return {"dlcromfs.bsdiff", "dlchead.bin", "dlcfoot.bin"};
}

folder_pieces::folder_pieces(std::string folder, target t) : folder_(std::move(folder)), target_(t) {}

bytes folder_pieces::romfspatch() { return detail::readwhole(joined(folder_, piecefiles(target_).romfspatch), "piece", watched()); }
bytes folder_pieces::head() { return detail::readwhole(joined(folder_, piecefiles(target_).head), "piece", watched()); }
bytes folder_pieces::foot() { return detail::readwhole(joined(folder_, piecefiles(target_).foot), "piece", watched()); }

std::optional<std::uint64_t> folder_pieces::headsizehint() {
    return platform::regularsize(joined(folder_, piecefiles(target_).head));
}

std::optional<std::uint64_t> folder_pieces::footsizehint() {
    return platform::regularsize(joined(folder_, piecefiles(target_).foot));
}

output_report produceoutput(target t, const std::string& ciapath, piece_source& pieces, const std::string& outdir,
                            const name_lookup& outname, progress& p) {
    p.begin(stage::apply, 0);
    pieces.watch(p);
    // What an earlier run ended without removing (killed, or the machine
    // off) goes first.
    detail::removestale(outdir);
    // 1-3: the delta, the old RomFS, and the new RomFS. The new RomFS goes
    // straight into a temporary file in the output folder as it is produced,
    // behind room for a head of the length the source expects; the old RomFS
    // is read from the dump as the delta asks for it. Memory holds the delta
    // and a bounded amount, whatever the size of the dump.
    output_report report;
    std::uint64_t newsize = 0;
    std::uint64_t at = 0;
    detail::checksum romfssum;
    detail::pendingfile romfs(outdir, "new");
    {
        bytes patch = pieces.romfspatch();
        p.checkpoint();
        at = pieces.headsizehint().value_or(0);
        detail::dump_romfs old(ciapath, t);
        const std::uint64_t expected = deltanewsize(patch);
        p.settotal(expected);
        p.checkpoint();
        // Room for the output, before minutes of writing. (The empty
        // temporary file takes none yet.)
        checkroom(outdir, at + expected + pieces.footsizehint().value_or(0));
        romfs.seek(at);
        newsize = applybsdiff(old, std::span<const std::uint8_t>(patch),
                              [&](const std::uint8_t* data, std::size_t size) {
                                  romfs.write(data, size);
                                  romfssum.update(data, size);
                                  p.advance(size);
                              },
                              p);
        old.check_unchanged();
        report.dump_bytes_read = old.bytes_read();
        report.dump_mapped = old.mapped();
    }
    p.checkpoint();
    const bytes head = pieces.head();
    const bytes foot = pieces.foot();

    // 4: the output path.
    const std::string name = outname();
    if (name.empty()) fail("empty output name");
    const std::filesystem::path outpath = detail::utf8path(outdir) / detail::utf8path(name);
    if (!outpath.has_filename()) fail("no file name in " + detail::utf8text(outpath));
    const std::string outfile = detail::utf8text(outpath);
    const std::string outfolder = detail::utf8text(outpath.parent_path());

    // 5: head, new RomFS, foot. When the head has the expected length and
    // the output goes to the same file system, the file that holds the new
    // RomFS becomes the output; otherwise the new RomFS is copied behind the
    // head into a new temporary file next to the output. The file is put on
    // the device, read back from there and compared with what was written
    // (cards that lose or invent data exist), and only then renamed onto the
    // output; any failure or cancel before removes the temporary file and
    // leaves an existing output as it was.
    const std::vector<detail::writtenpart> parts = {
        {0, head.size(), detail::checksumof(head.data(), head.size())},
        {head.size(), newsize, romfssum.value()},
        {head.size() + newsize, foot.size(), detail::checksumof(foot.data(), foot.size())},
    };
    // An output whose head presents itself as a CIA (engine/integrity.hpp)
    // must hold the console's own hashes, checked over the same read-back:
    // else the patch itself is faulty, and nothing is kept.
    auto finish = [&](detail::pendingfile& file) {
        file.settle();
        const detail::dumpfile written(file.file());
        detail::hashcheck hashes(written, detail::hashcheck::mode::output);
        detail::verify(file.file(), parts, p,
                       hashes.active() ? detail::readobserver([&](std::uint64_t at, const std::uint8_t* data,
                                                                  std::size_t n) { hashes.feed(at, data, n); })
                                       : detail::readobserver());
        if (const hashfailures broken = hashes.finish(); !broken.empty()) {
            std::string what = "the output fails the console's own hashes, the patch is faulty: " + broken.front();
            if (broken.size() > 1) what += " (and " + std::to_string(broken.size() - 1) + " more)";
            fail(fault::brokenpatch, what);
        }
        p.checkpoint();
        file.commit(outfile);
    };
    if (head.size() == at && romfs.file().samevolume(outfolder)) {
        romfs.writeat(0, head.data(), head.size());
        romfs.write(foot.data(), foot.size());
        finish(romfs);
        return report;
    }
    detail::pendingfile out(outfolder, detail::utf8text(outpath.filename()));
    out.write(head.data(), head.size());
    out.append(romfs.file(), at, newsize);
    out.write(foot.data(), foot.size());
    finish(out);
    return report;
}

}  // namespace engine
