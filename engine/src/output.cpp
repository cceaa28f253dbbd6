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
        out.resize(static_cast<std::size_t>(st.st_size));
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

void produceoutput(target t, const std::string& ciapath, piece_source& pieces, const std::string& outdir,
                   const name_lookup& outname) {
    // 1-3: the delta, the old RomFS, and the new RomFS. The new RomFS goes to
    // an unnamed file in the output folder as it is produced, so memory holds
    // only the old RomFS and the delta.
    std::uint64_t newsize = 0;
    detail::scratchfile romfs(outdir);
    {
        bytes patch = pieces.romfspatch();
        bytes old = extractromfs(ciapath, t);
        newsize = applybsdiff(std::span<const std::uint8_t>(old), std::span<const std::uint8_t>(patch),
                              [&romfs](const std::uint8_t* data, std::size_t size) { romfs.write(data, size); });
    }
    const bytes head = pieces.head();
    const bytes foot = pieces.foot();

    // 4: the output path.
    const std::string name = outname();
    if (name.empty()) fail("empty output name");
    const std::string outpath = (std::filesystem::path(outdir) / name).string();

    // 5: head, new RomFS, foot under a temporary name, renamed onto the
    // output once complete; any failure before removes the temporary file.
    detail::pendingfile out(outpath);
    out.write(head.data(), head.size());
    out.append(romfs.fd(), newsize);
    out.write(foot.data(), foot.size());
    out.commit();
}

}  // namespace engine
