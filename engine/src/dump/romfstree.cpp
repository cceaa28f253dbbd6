#include "dump/romfstree.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/byteorder.hpp"
#include "engine/error.hpp"

namespace engine {
namespace detail {
namespace {

namespace l = layout;
using limits = romfs_limits;

constexpr std::size_t compare_chunk = std::size_t{1} << 20;

struct span {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t end() const { return offset + length; }
};

// One entry of a metadata table, its fields read and its name checked to lie
// within the table.
struct entry {
    std::uint32_t parent = 0;
    std::uint32_t sibling = 0;
    std::uint32_t first_directory = 0;  // directories only
    std::uint32_t first_file = 0;       // directories only
    std::uint64_t data_offset = 0;      // files only
    std::uint64_t data_size = 0;        // files only
    std::uint32_t next_in_bucket = 0;
    const std::uint8_t* name = nullptr;
    std::size_t name_bytes = 0;
};

entry read_entry(const bytes& table, std::uint32_t at, bool directory) {
    const std::uint64_t fixed = directory ? l::directory_entry : l::file_entry;
    if (at > table.size() || table.size() - at < fixed)
        fail(std::string("romfs: a ") + (directory ? "directory" : "file") + " entry lies outside its table");
    const std::uint8_t* p = table.data() + at;
    entry e;
    e.parent = le32(p);
    e.sibling = le32(p + 4);
    if (directory) {
        e.first_directory = le32(p + 8);
        e.first_file = le32(p + 0x0C);
        e.next_in_bucket = le32(p + 0x10);
        e.name_bytes = le32(p + 0x14);
    } else {
        e.data_offset = le64(p + 8);
        e.data_size = le64(p + 0x10);
        e.next_in_bucket = le32(p + 0x18);
        e.name_bytes = le32(p + 0x1C);
    }
    if (e.name_bytes % 2 != 0) fail("romfs: a name of an odd number of bytes");
    if (e.name_bytes > 2 * limits::name) fail("romfs: a name longer than " + std::to_string(limits::name));
    if (e.name_bytes > table.size() - at - fixed) fail("romfs: a name runs past the end of its table");
    e.name = p + fixed;
    return e;
}

void put_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The name in UTF-8, or a failure where it is no name a file can have on a
// memory card or on Windows.
std::string utf8_name(const entry& e) {
    std::string out;
    const std::size_t units = e.name_bytes / 2;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t c = e.name[2 * i] | std::uint32_t{e.name[2 * i + 1]} << 8;
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
            const std::uint32_t low = e.name[2 * i + 2] | std::uint32_t{e.name[2 * i + 3]} << 8;
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c >= 0xD800 && c < 0xE000) fail("romfs: a name holds a lone UTF-16 surrogate");
        const bool forbidden =
            c < 0x20 || c == 0x7F ||
            (c < 0x80 && std::string_view("/\\<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos);
        if (forbidden) fail("romfs: a name holds a character no file name may hold");
        put_utf8(out, c);
    }
    if (out.empty() || out == "." || out == "..") fail("romfs: an empty name, or \".\" or \"..\"");
    return out;
}

std::string joined(const std::string& folder, const std::string& name) {
    std::string path = folder.empty() ? name : folder + "/" + name;
    if (path.size() > limits::path) fail("romfs: a path longer than " + std::to_string(limits::path) + " bytes");
    return path;
}

// A table's place, within level 3 and after its header.
span table_at(const std::uint8_t* header, std::size_t field, std::uint64_t level3_size, const char* what) {
    const span s{le32(header + field), le32(header + field + 4)};
    if (s.offset < l::level3_header || s.end() > level3_size)
        fail(std::string("romfs: the ") + what + " lies outside level 3");
    if (s.length > limits::table) fail(std::string("romfs: the ") + what + " is too large");
    return s;
}

// Each chain of a hash table leads only to entries of the tree (offsets of
// the walk), each in the bucket its name's hash gives, and every entry of the
// tree is in one chain, once; the root directory, which no lookup needs, may
// be in none.
void check_buckets(const bytes& table, const bytes& meta, const std::unordered_set<std::uint32_t>& tree,
                   bool directory) {
    const char* what = directory ? "directory" : "file";
    const std::size_t count = table.size() / 4;
    std::unordered_set<std::uint32_t> met;
    met.reserve(tree.size());
    for (std::size_t b = 0; b < count; ++b) {
        for (std::uint32_t at = le32(table.data() + 4 * b); at != l::no_entry;) {
            if (tree.count(at) == 0)
                fail(std::string("romfs: the ") + what + " hash table leads to no entry of the tree");
            if (!met.insert(at).second) fail(std::string("romfs: the ") + what + " hash table meets an entry twice");
            const entry e = read_entry(meta, at, directory);
            if (romfs_name_hash(e.parent, e.name, e.name_bytes) % count != b)
                fail(std::string("romfs: a ") + what + " entry in a hash bucket not its own");
            at = e.next_in_bucket;
        }
    }
    if (met.size() != tree.size() && !(directory && met.count(0) == 0 && met.size() + 1 == tree.size()))
        fail(std::string("romfs: a ") + what + " missing from its hash table");
}

}  // namespace

std::uint32_t romfs_name_hash(std::uint32_t parent, const std::uint8_t* name, std::size_t bytes) {
    std::uint32_t hash = parent ^ l::name_hash_seed;
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        hash = hash >> 5 | hash << 27;
        hash ^= static_cast<std::uint32_t>(name[i] | name[i + 1] << 8);
    }
    return hash;
}

romfs_tree::romfs_tree(const dump_file& f, std::uint64_t offset, std::uint64_t size) : file_(f), offset_(offset) {
    const auto head = size >= l::ivfc_header ? f.read(offset, l::ivfc_header) : std::nullopt;
    if (!head) fail("romfs: no IVFC header");
    const auto image = parse_ivfc(head->data(), head->size());
    if (!image) fail("romfs: no IVFC header");
    const ivfc_level& three = image->levels[2];
    if (three.offset > size || three.size > size - three.offset || !f.holds(offset + three.offset, three.size))
        fail("romfs: level 3 lies past the end of the RomFS");
    const std::uint64_t base = offset + three.offset;
    const auto header = three.size >= l::level3_header ? f.read(base, l::level3_header) : std::nullopt;
    if (!header) fail("romfs: level 3 is too short for its header");
    const std::uint8_t* h = header->data();
    if (le32(h) != l::level3_header) fail("romfs: level 3's header is not 0x28 bytes long");

    const span tables[4] = {table_at(h, 0x04, three.size, "directory hash table"),
                            table_at(h, 0x0C, three.size, "directory metadata table"),
                            table_at(h, 0x14, three.size, "file hash table"),
                            table_at(h, 0x1C, three.size, "file metadata table")};
    const std::uint64_t data_at = le32(h + 0x24);
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t j = i + 1; j < 4; ++j)
            if (tables[i].offset < tables[j].end() && tables[j].offset < tables[i].end())
                fail("romfs: two tables of level 3 overlap");
        if (tables[i].end() > data_at) fail("romfs: a table overlaps the file data");
    }
    if (data_at > three.size) fail("romfs: the file data lies outside level 3");
    if (tables[0].length < 4 || tables[0].length % 4 != 0 || tables[2].length < 4 || tables[2].length % 4 != 0)
        fail("romfs: a hash table of no whole bucket");
    auto load = [&](const span& s) {
        auto b = f.read(base + s.offset, s.length);
        if (!b) fail("romfs: a table lies past the end of the file");
        return std::move(*b);
    };
    const bytes directory_hashes = load(tables[0]);
    const bytes directories = load(tables[1]);
    const bytes file_hashes = load(tables[2]);
    const bytes file_entries = load(tables[3]);
    const std::uint64_t data_size = three.size - data_at;

    // The walk from the root, directory by directory; every entry met once.
    std::unordered_set<std::uint32_t> directories_met;
    std::unordered_set<std::uint32_t> files_met;
    std::unordered_set<std::string> paths;
    struct folder {
        std::uint32_t at = 0;
        std::string path;
        std::uint64_t depth = 0;
    };
    const entry root = read_entry(directories, 0, true);
    if (root.parent != 0 || root.name_bytes != 0) fail("romfs: the root directory is not its own parent, or named");
    directories_met.insert(0);
    std::vector<folder> pending{{0, std::string(), 0}};
    while (!pending.empty()) {
        const folder d = std::move(pending.back());
        pending.pop_back();
        const entry self = read_entry(directories, d.at, true);
        for (std::uint32_t at = self.first_file; at != l::no_entry;) {
            if (!files_met.insert(at).second) fail("romfs: the tree meets a file entry twice");
            if (files_met.size() > limits::files) fail("romfs: more than " + std::to_string(limits::files) + " files");
            const entry e = read_entry(file_entries, at, false);
            if (e.parent != d.at) fail("romfs: a file entry whose directory is not the one that lists it");
            if (e.data_offset > data_size || e.data_size > data_size - e.data_offset)
                fail("romfs: a file's data lies outside level 3");
            std::string path = joined(d.path, utf8_name(e));
            if (!paths.insert(path).second) fail("romfs: two entries of one name in a directory");
            files_.push_back({std::move(path), three.offset + data_at + e.data_offset, e.data_size});
            at = e.sibling;
        }
        std::vector<folder> below;
        for (std::uint32_t at = self.first_directory; at != l::no_entry;) {
            if (!directories_met.insert(at).second) fail("romfs: the tree meets a directory entry twice");
            if (directories_met.size() > limits::directories)
                fail("romfs: more than " + std::to_string(limits::directories) + " directories");
            if (d.depth + 1 > limits::depth) fail("romfs: directories deeper than " + std::to_string(limits::depth));
            const entry e = read_entry(directories, at, true);
            if (e.parent != d.at) fail("romfs: a directory entry whose parent is not the one that lists it");
            std::string path = joined(d.path, utf8_name(e));
            if (!paths.insert(path).second) fail("romfs: two entries of one name in a directory");
            below.push_back({at, std::move(path), d.depth + 1});
            at = e.sibling;
        }
        // the first subdirectory is walked next
        pending.insert(pending.end(), std::make_move_iterator(below.rbegin()), std::make_move_iterator(below.rend()));
    }
    check_buckets(directory_hashes, directories, directories_met, true);
    check_buckets(file_hashes, file_entries, files_met, false);

    // No two files share a byte: reading every file reads level 3 at most once.
    std::vector<span> extents;
    for (const romfs_file& file : files_)
        if (file.size != 0) extents.push_back({file.offset, file.size});
    std::sort(extents.begin(), extents.end(), [](const span& a, const span& b) { return a.offset < b.offset; });
    for (std::size_t i = 1; i < extents.size(); ++i)
        if (extents[i].offset < extents[i - 1].end()) fail("romfs: two files' data overlap");
}

void romfs_tree::read(const romfs_file& file, std::uint64_t at, std::uint8_t* dst, std::size_t n) const {
    if (at > file.size || n > file.size - at) fail("romfs: a read past the end of " + file.path);
    if (n != 0 && file_.read_at(offset_ + file.offset + at, dst, n) != n)
        fail("romfs: the dump no longer holds " + file.path);
}

romfs_difference compare_trees(const romfs_tree& original, const romfs_tree& translated, progress& p) {
    std::unordered_map<std::string_view, std::size_t> by_path;
    by_path.reserve(original.files().size());
    for (std::size_t i = 0; i < original.files().size(); ++i) by_path.emplace(original.files()[i].path, i);
    // the bytes to compare: both copies of every file kept at the same size
    std::uint64_t total = 0;
    for (const romfs_file& file : translated.files()) {
        const auto found = by_path.find(file.path);
        if (found != by_path.end() && original.files()[found->second].size == file.size) total += 2 * file.size;
    }
    p.set_total(total);
    std::vector<bool> kept(original.files().size(), false);
    romfs_difference out;
    bytes a;
    bytes b;
    for (const romfs_file& file : translated.files()) {
        p.checkpoint();
        const auto found = by_path.find(file.path);
        if (found == by_path.end()) {
            out.differing.push_back({file, true});
            continue;
        }
        kept[found->second] = true;
        const romfs_file& old = original.files()[found->second];
        bool same = old.size == file.size;
        if (same && file.size != 0 && a.empty()) {
            a.resize(compare_chunk);
            b.resize(compare_chunk);
        }
        for (std::uint64_t at = 0; same && at < file.size;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(compare_chunk, file.size - at));
            original.read(old, at, a.data(), n);
            translated.read(file, at, b.data(), n);
            same = std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
            at += n;
            p.advance(2 * std::uint64_t{n});
        }
        if (!same) out.differing.push_back({file, false});
    }
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (!kept[i]) out.removed.push_back(original.files()[i]);
    return out;
}

}  // namespace detail

std::vector<romfs_file> list_romfs(const std::string& path, target t) {
    detail::dump_file f(path);
    const romfs_extent e = detail::walk_to_romfs(path, f, t);
    return detail::romfs_tree(f, e.offset, e.size).files();
}

romfs_difference compare_romfs(const std::string& original, const std::string& translated, target t, progress& p) {
    p.begin(stage::verify, 0);
    detail::dump_file of(original);
    detail::dump_file tf(translated);
    const romfs_extent oe = detail::walk_to_romfs(original, of, t);
    const romfs_extent te = detail::walk_to_romfs(translated, tf, t);
    const detail::romfs_tree old_tree(of, oe.offset, oe.size);
    const detail::romfs_tree new_tree(tf, te.offset, te.size);
    return detail::compare_trees(old_tree, new_tree, p);
}

}  // namespace engine
