#include "engine/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "largebuffer.hpp"
#include "filewrite.hpp"

namespace engine {
namespace {

bytes readwhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail("not a regular file: " + path);
    }
    bytes out;
    try {
        out = detail::largebuffer(static_cast<std::size_t>(st.st_size));
    } catch (const std::exception&) {  // bad_alloc, length_error
        ::close(fd);
        fail(path + " is too large to hold in memory");
    }
    std::size_t done = 0;
    for (;;) {
        if (done == out.size()) out.resize(out.size() + (std::size_t{1} << 16));  // grown meanwhile
        const ssize_t got = ::read(fd, out.data() + done, out.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int e = errno;
            ::close(fd);
            fail("cannot read " + path + ": " + std::strerror(e));
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    out.resize(done);
    return out;
}

const char* piecename(target t, int which) {
    static constexpr const char* names[2][3] = {
        {"gameromfs.bsdiff", "head.bin", "foot.bin"},
        {"dlcromfs.bsdiff", "dlchead.bin", "dlcfoot.bin"},
    };
    return names[t == target::game ? 0 : 1][which];
}

std::string joined(const std::string& folder, const char* name) {
    return (std::filesystem::path(folder) / name).string();
}

}  // namespace

folder_pieces::folder_pieces(std::string folder, target t) : folder_(std::move(folder)), target_(t) {}

bytes folder_pieces::romfspatch() { return readwhole(joined(folder_, piecename(target_, 0))); }
bytes folder_pieces::head() { return readwhole(joined(folder_, piecename(target_, 1))); }
bytes folder_pieces::foot() { return readwhole(joined(folder_, piecename(target_, 2))); }

std::optional<std::uint64_t> folder_pieces::headsizehint() {
    struct stat st {};
    const std::string path = joined(folder_, piecename(target_, 1));
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

void produceoutput(target t, const std::string& ciapath, piece_source& pieces, const std::string& outdir,
                   const name_lookup& outname, progress& p) {
    p.begin(stage::apply, 0);
    // 1-3: the delta, the old RomFS, and the new RomFS. The new RomFS goes
    // straight into a temporary file in the output folder as it is produced,
    // behind room for a head of the length the source expects, so memory
    // holds only the old RomFS and the delta.
    std::uint64_t newsize = 0;
    std::uint64_t at = 0;
    detail::pendingfile romfs(outdir, "new");
    {
        bytes patch = pieces.romfspatch();
        p.checkpoint();
        at = pieces.headsizehint().value_or(0);
        bytes old = extractromfs(ciapath, t);
        p.settotal(deltanewsize(patch));
        p.checkpoint();
        romfs.seek(at);
        newsize = applybsdiff(std::span<const std::uint8_t>(old), std::span<const std::uint8_t>(patch),
                              [&romfs, &p](const std::uint8_t* data, std::size_t size) {
                                  romfs.write(data, size);
                                  p.advance(size);
                              });
    }
    p.checkpoint();
    const bytes head = pieces.head();
    const bytes foot = pieces.foot();

    // 4: the output path.
    const std::string name = outname();
    if (name.empty()) fail("empty output name");
    const std::filesystem::path outpath = std::filesystem::path(outdir) / name;
    if (!outpath.has_filename()) fail("no file name in " + outpath.string());

    // 5: head, new RomFS, foot, renamed onto the output once complete; any
    // failure before removes the temporary file. When the head has the
    // expected length and the output goes to the same file system, the file
    // that holds the new RomFS becomes the output; otherwise the new RomFS is
    // copied behind the head into a new temporary file next to the output.
    if (head.size() == at && detail::samefilesystem(romfs.fd(), outpath.parent_path().string())) {
        romfs.writeat(0, head.data(), head.size());
        romfs.write(foot.data(), foot.size());
        romfs.commit(outpath.string());
        return;
    }
    detail::pendingfile out(outpath.parent_path().string(), outpath.filename().string());
    out.write(head.data(), head.size());
    out.append(romfs.fd(), at, newsize);
    out.write(foot.data(), foot.size());
    out.commit(outpath.string());
}

}  // namespace engine
