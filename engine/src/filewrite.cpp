#include "filewrite.hpp"

namespace engine::detail {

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

void pendingfile::commit(const std::string& destination) {
    file_.plainpermissions();
    file_.flush();
    file_.close();
    platform::replace(temp_, destination);
    committed_ = true;
}

}  // namespace engine::detail
