/*
 * Writes a file under a temporary name, moves it into place at commit, and can read the written
 * parts back against their sums. write and append move the shared offset pos_ only after the bytes
 * have been handed on without an error. settle needs the open handle, so it comes before commit.
 */
#include "filewrite.hpp"

#include <algorithm>

#include "checksum.hpp"
#include "engine/error.hpp"
#include "largebuffer.hpp"

namespace engine::detail {

// file_ is declared before temp_, so the file already exists when its path is copied.
pendingfile::pendingfile(const std::string& folder, const std::string& stem)
    : file_(platform::file::createunique(folder, stem)), temp_(file_.path()) {}

pendingfile::~pendingfile() {
    if (committed_) return;
    file_ = platform::file();  // closed before removal, which Windows needs
    platform::remove(temp_);
}

void pendingfile::write(const std::uint8_t* data, std::size_t n) {
    file_.writeat(pos_, data, n);
    pos_ += n;
}

void pendingfile::append(const platform::file& from, std::uint64_t at, std::uint64_t n) {
    file_.copyfrom(from, at, pos_, n);
    pos_ += n;
}

void pendingfile::settle() {
    file_.plainpermissions();
    file_.flush();
    file_.dropcache();
    if (settledhook) settledhook(temp_);
}

void pendingfile::commit(const std::string& destination) {
    file_.close();
    platform::replace(temp_, destination);
    // Set last: when closing or replacing throws, the destructor still removes the temporary file.
    committed_ = true;
}

void verify(const platform::file& f, const std::vector<writtenpart>& parts, progress& p) {
    constexpr std::size_t chunk = std::size_t{4} << 20;
    std::uint64_t total = 0;
    for (const writtenpart& part : parts) total += part.size;
    p.begin(stage::verify, total);
    // No part is larger than the total, so each read fits this buffer.
    bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total)));
    std::uint64_t end = 0;
    for (const writtenpart& part : parts) {
        checksum sum;
        for (std::uint64_t done = 0; done < part.size;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, part.size - done));
            const std::size_t got = f.readat(part.offset + done, buffer.data(), n);
            sum.update(buffer.data(), got);
            done += got;
            p.advance(got);
            if (got < n) break;  // shorter than written: the sum tells
        }
        if (sum.value() != part.sum)
            fail("the copy written to " + f.path() + " reads back differently: the medium may be faulty");
        // Parts may come in any order, as the furthest end gives the expected size.
        end = std::max(end, part.offset + part.size);
    }
    if (f.size() != end) fail("the copy written to " + f.path() + " has another size than written");
}

}  // namespace engine::detail
