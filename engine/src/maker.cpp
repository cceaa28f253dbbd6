/*
 * Makes deltas, folders of patch pieces and patch files from old and new data, and moves them into
 * place after they have rebuilt the new data. cutpieces splits a translated dump into the bytes
 * before its RomFS, a delta for the RomFS and the bytes after it. makepieces and makepatchfile
 * write these to a scratch folder at the destination, let rebuild apply what was written, then
 * move the results out. makedeltafile checks its delta in memory before it writes anything.
 */
#include "engine/maker.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <span>

#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/output.hpp"
#include "byteorder.hpp"
#include "fileread.hpp"
#include "filewrite.hpp"
#include "paths.hpp"
#include "platform.hpp"

namespace engine {
namespace {

const char* targetname(target t) { return t == target::game ? "game" : "DLC"; }

// Where the RomFS of t lies in the dump at path, checked more strictly than
// the programs do: the file must be a CIA whose first content is an NCCH
// container, the content must have a RomFS, and the RomFS must be whole.
romfs_extent dumpromfs(const std::string& path, target t) {
    // Outlives the block, whose end closes the file before locateromfs is given the path.
    std::uint64_t filesize = 0;
    {
        const platform::file f = platform::file::openread(path, "dump");
        filesize = f.size();
        std::uint8_t header[24] = {};
        if (f.readat(0, header, sizeof header) != sizeof header || detail::le32(header) == 0)
            fail(path + " is not a CIA dump: no CIA header");
        std::uint64_t first = 0;
        // Header, certificate chain, ticket and TMD sizes. Regions of a CIA start on multiples of
        // 64, so sizes are rounded one by one before they are added: a 0x2020-byte header takes up
        // 0x2040.
        for (const int field : {0, 8, 12, 16}) first += blocksround(detail::le32(header + field));
        std::uint8_t magic[4] = {};
        if (f.readat(first + 0x100, magic, 4) != 4 || std::memcmp(magic, "NCCH", 4) != 0)
            fail(path + " is not a CIA dump: no NCCH content where its first content starts (byte " +
                 std::to_string(first) + ")");
    }
    romfs_extent e;
    try {
        e = locateromfs(path, t);
    } catch (const error& x) {
        fail(path + ": no " + targetname(t) + " RomFS found (" + x.what() + ")");
    }
    if (e.size == 0) fail(path + ": the " + std::string(targetname(t)) + " content has no RomFS");
    // Written as a subtraction so that offset + size cannot wrap in the test. With offset 0x4000,
    // size 0x1000 and a file of 0x4800 bytes, 0x800 are left and the dump is refused.
    if (e.offset > filesize || e.size > filesize - e.offset)
        fail(path + " ends inside its RomFS: the RomFS runs to byte " + std::to_string(e.offset + e.size) +
             ", the file has " + std::to_string(filesize));
    return e;
}

// options, letting go of the parts of view the delta maker is done with.
bsdiff_options releasing(const bsdiff_options& options, const platform::mapping& view) {
    bsdiff_options o = options;
    // view is captured by reference, so the returned options must not outlive the mapping. A
    // released hook already set in options is replaced.
    o.released = [&view](std::uint64_t from, std::uint64_t to) { view.release(from, to); };
    return o;
}

// The summary outlives the pieces: callers empty pieces once they are written and hand back the
// summary.
struct made_pieces {
    made_target summary;
    patch_pieces pieces;
};

made_pieces cutpieces(target t, const std::string& original, const std::string& translated,
                      const bsdiff_options& options) {
    made_pieces out;
    out.summary.which = t;
    const romfs_extent o = dumpromfs(original, t);
    const romfs_extent n = dumpromfs(translated, t);
    const platform::file in = platform::file::openread(translated, "dump");
    {
        // This block bounds the life of the old RomFS, held whole, and of the new one's mapping;
        // both are gone before head and foot are read.
        bytes old;
        {
            const platform::file f = platform::file::openread(original, "dump");
            old = detail::readrange(f, o.offset, o.size);
        }
        // The digest is of the original's RomFS, the data the delta has to be applied to.
        out.summary.romfsmd5 = md5hex(old.data(), old.size());
        // The scan reads the new RomFS once, front to back, so it is read
        // from the file rather than held whole.
        const platform::mapping updated = in.map(n.offset, n.size);
        out.pieces.romfspatch = makebsdiff(old, std::span<const std::uint8_t>(updated.data(), updated.size()),
                                           releasing(options, updated));
    }
    out.pieces.head = detail::readrange(in, 0, n.offset);
    // With a RomFS of 600 bytes at 300 in a file of 1000, the head is bytes 0 to 299 and the foot
    // the 100 bytes from 900.
    out.pieces.foot = detail::readrange(in, n.offset + n.size, in.size() - (n.offset + n.size));
    out.summary.headsize = out.pieces.head.size();
    out.summary.deltasize = out.pieces.romfspatch.size();
    out.summary.footsize = out.pieces.foot.size();
    return out;
}

// An empty folder gives the bare name, which is what folderof leaves for a file in the current
// directory.
std::string joined(const std::string& folder, const std::string& name) {
    return detail::utf8text(detail::utf8path(folder) / detail::utf8path(name));
}

// A hidden folder for the files of one making, with everything put in it
// removed on destruction.
class scratchfolder {
public:
    scratchfolder(const std::string& parent, const std::string& stem)
        : path_(platform::createuniquefolder(parent, stem)) {}
    ~scratchfolder() {
        // Files go before the folder, which has to be empty to be removed. Names whose files were
        // moved out are still listed, so remove is called for them too.
        for (const std::string& name : names_) platform::remove(joined(path_, name));
        platform::removefolder(path_);
    }
    scratchfolder(const scratchfolder&) = delete;
    scratchfolder& operator=(const scratchfolder&) = delete;

    const std::string& path() const { return path_; }
    // The path of name inside, to be removed with the folder.
    std::string file(const std::string& name) {
        // Listed before the file exists, so that one left by a failed step is removed as well.
        names_.push_back(name);
        return joined(path_, name);
    }
    // Writes data as name inside and returns its path.
    std::string write(const std::string& name, const bytes& data) {
        const std::string path = file(name);
        // The temporary file lies in the same folder as path, which keeps the rename on one
        // volume.
        detail::pendingfile out(path_, name);
        out.write(data.data(), data.size());
        out.commit(path);
        return path;
    }

private:
    std::string path_;
    std::vector<std::string> names_;
};

// Fails unless the files at made and expected hold the same bytes.
void checksame(const std::string& made, const std::string& expected) {
    const platform::file a = platform::file::openread(made, "rebuilt dump");
    const platform::file b = platform::file::openread(expected, "dump");
    if (a.size() != b.size())
        fail("check failed: the rebuilt dump has " + std::to_string(a.size()) + " bytes, " + expected + " has " +
             std::to_string(b.size()));
    constexpr std::size_t chunk = std::size_t{1} << 20;
    bytes x(chunk);
    bytes y(chunk);
    for (std::uint64_t at = 0; at < a.size(); at += chunk) {
        // The last chunk may be short, so n is what the rebuilt dump gave, and the other file has
        // to give as many.
        const std::size_t n = a.readat(at, x.data(), chunk);
        if (b.readat(at, y.data(), chunk) != n) fail("check failed: " + expected + " changed while it was read");
        if (std::memcmp(x.data(), y.data(), n) != 0) {
            // memcmp tells that the chunks differ, mismatch where: index 5 of the second chunk is
            // reported as byte 1048576 + 5 = 1048581.
            const auto d = std::mismatch(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin());
            fail("check failed: the rebuilt dump differs from " + expected + " at byte " +
                 std::to_string(at + static_cast<std::uint64_t>(d.first - x.begin())));
        }
    }
}

// Patches original with pieces as a program does, into scratch, and checks
// the result against translated.
void rebuild(target t, const std::string& original, const std::string& translated, piece_source& pieces,
             scratchfolder& scratch, const bsdiff_options& options) {
    if (options.progress) options.progress("verifying", 0, 0);
    const std::string name = t == target::game ? "game.cia" : "dlc.cia";
    // Registered with scratch first, so a rebuilt dump that fails the check goes with the folder.
    const std::string check = scratch.file(name);
    try {
        produceoutput(t, original, pieces, scratch.path(), [&name] { return name; });
    } catch (const error& e) {
        // the programs refuse an output whose own hashes fail: so does the check
        if (e.fault() != fault::brokenpatch) throw;
        fail("check failed: the rebuilt dump fails the console's own hashes (" + std::string(e.what()) + ")");
    }
    checksame(check, translated);
    // Removed now rather than with the folder: it is as large as the translated dump, and
    // makepatchfile may rebuild a second one.
    platform::remove(check);
    if (options.progress) options.progress("verifying", 1, 1);
}

std::string folderof(const std::string& path) {
    return detail::utf8text(detail::utf8path(path).parent_path());
}

std::string filenameof(const std::string& path) {
    const std::filesystem::path p = detail::utf8path(path);
    // A path such as "out/" has no file name; makedeltafile and makepatchfile find this out before
    // their long work.
    if (!p.has_filename()) fail("no file name in " + path);
    return detail::utf8text(p.filename());
}

}  // namespace

std::uint64_t makedeltafile(const std::string& oldpath, const std::string& newpath, const std::string& patchpath,
                            const bsdiff_options& options) {
    const std::string name = filenameof(patchpath);
    const bytes old = detail::readwhole(oldpath, "old file");
    const platform::file in = platform::file::openread(newpath, "new file");
    const platform::mapping view = in.map(0, in.size());
    const std::span<const std::uint8_t> updated(view.data(), view.size());
    const bytes delta = makebsdiff(old, updated, releasing(options, view));

    if (options.progress) options.progress("verifying", 0, updated.size());
    std::uint64_t at = 0;
    const std::uint64_t size =
        applybsdiff(std::span<const std::uint8_t>(old), std::span<const std::uint8_t>(delta),
                    [&](const std::uint8_t* data, std::size_t n) {
                        // at stays within updated, so the subtraction cannot wrap, and a block
                        // longer than what is left fails before memcmp could read past the view.
                        if (n > updated.size() - at || std::memcmp(data, updated.data() + at, n) != 0)
                            fail("check failed: the delta does not rebuild " + newpath);
                        view.release(0, at);
                        at += n;
                        if (options.progress) options.progress("verifying", at, updated.size());
                    });
    // Blocks that match may still stop early, so both the returned size and the bytes seen must
    // equal the new file's size.
    if (size != updated.size() || at != updated.size()) fail("check failed: the delta does not rebuild " + newpath);

    detail::pendingfile out(folderof(patchpath), name);
    out.write(delta.data(), delta.size());
    out.commit(patchpath);
    return delta.size();
}

made_target makepieces(target t, const std::string& original, const std::string& translated,
                       const std::string& outdir, const bsdiff_options& options) {
    // The folder first: a making takes minutes, and should not fail at its end.
    platform::createfolder(outdir);
    // Placed inside outdir so that the finished pieces can be renamed into it.
    scratchfolder scratch(outdir, "pieces");
    made_pieces made = cutpieces(t, original, translated, options);
    const piece_names names = piecefiles(t);
    const std::string head = scratch.write(names.head, made.pieces.head);
    const std::string delta = scratch.write(names.romfspatch, made.pieces.romfspatch);
    const std::string foot = scratch.write(names.foot, made.pieces.foot);
    // The pieces are on disk now; their memory is given up before the rebuild.
    made.pieces = patch_pieces();

    // Takes the pieces from the scratch files, so the check covers what was written.
    folder_pieces source(scratch.path(), t);
    rebuild(t, original, translated, source, scratch, options);
    platform::replace(delta, joined(outdir, names.romfspatch));
    platform::replace(head, joined(outdir, names.head));
    platform::replace(foot, joined(outdir, names.foot));
    return made.summary;
}

std::vector<made_target> makepatchfile(const std::vector<dump_pair>& pairs, const aes_key& key,
                                       const std::string& outpath, const bsdiff_options& options) {
    if (pairs.empty()) fail("no dumps to make a patch file from");
    const std::string name = filenameof(outpath);
    std::vector<made_target> summaries;
    std::string written;
    scratchfolder scratch(folderof(outpath), "qmpatch");
    {
        std::vector<made_pieces> made;
        for (const dump_pair& p : pairs) {
            if (std::any_of(made.begin(), made.end(), [&p](const made_pieces& m) { return m.summary.which == p.which; }))
                fail(std::string("two dump pairs for the ") + targetname(p.which));
            made.push_back(cutpieces(p.which, p.original, p.translated, options));
        }
        // Slot 0 is the game, slot 1 the DLC; a target without a pair stays null. The pointers
        // lead into made, which must not grow from here on.
        const patch_pieces* sections[2] = {nullptr, nullptr};
        for (const made_pieces& m : made) sections[m.summary.which == target::game ? 0 : 1] = &m.pieces;
        const bytes file = buildpatchfile(sections[0], sections[1], key);
        // Emptied only after buildpatchfile, which reads the pieces through sections.
        for (made_pieces& m : made) {
            summaries.push_back(m.summary);
            m.pieces = patch_pieces();
        }
        written = scratch.write(name, file);
    }
    // Each target is rebuilt from the written patch file, and the file takes its final name after
    // the last one has passed.
    for (const dump_pair& p : pairs) {
        patchfile_pieces source(written, p.which, key);
        rebuild(p.which, p.original, p.translated, source, scratch, options);
    }
    platform::replace(written, outpath);
    return summaries;
}

}  // namespace engine
