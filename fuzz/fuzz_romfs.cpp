// The RomFS file tree: any input, taken as a RomFS image, is listed or
// refused with an engine error; a listing holds only files within the input,
// of distinct, well-formed paths, and compares equal to itself.
#include <cstdlib>
#include <set>
#include <string>

#include "dump/romfstree.hpp"
#include "engine/error.hpp"
#include "memfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::memfile file(data, size);
    try {
        const engine::detail::dump_file f(file.path(), "romfs");
        const engine::detail::romfs_tree tree(f, 0, size);
        std::set<std::string> paths;
        for (const engine::romfs_file& r : tree.files()) {
            if (r.offset > size || r.size > size - r.offset) std::abort();
            if (r.path.empty() || r.path.front() == '/' || r.path.back() == '/' ||
                r.path.find("//") != std::string::npos || r.path.size() > engine::romfs_limits::path)
                std::abort();
            if (!paths.insert(r.path).second) std::abort();
        }
        const engine::romfs_difference d = engine::detail::compare_trees(tree, tree);
        if (!d.differing.empty() || !d.removed.empty()) std::abort();
    } catch (const engine::error&) {
    } catch (...) {
        std::abort();
    }
    return 0;
}
