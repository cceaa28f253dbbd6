// JSON catalogue loading: any bytes either fail as a frontend::failure or give
// a map; an accepted file never starts with a byte-order mark, and loading it
// again gives the same map.
#include <QString>
#include <cstdlib>
#include <cstring>

#include "frontend/catalogue.hpp"
#include "frontend/failure.hpp"
#include "memfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::memfile file(data, size);
    const QString path = QString::fromStdString(file.path());
    frontend::UItxt map;
    try {
        map = frontend::load_json(path);
    } catch (const frontend::failure&) {
        return 0;
    }
    if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) std::abort();
    if (frontend::load_json(path) != map) std::abort();
    return 0;
}
