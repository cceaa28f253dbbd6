/*
 * Turns a flat list of paths and contents into one level 3 image in two passes. The first grows a
 * tree of folders from the paths, flattens it depth first and gives each folder its offset, so
 * that every table's size and place is known. The second writes the entries, whose links to
 * parents, siblings and children may point forward because those offsets are already set, and
 * threads each entry into its hash bucket. File contents are copied last, once their total size is
 * known. Both passes must walk folders and files in the same order, or the offsets no longer match
 * the entries.
 */
#include "testkit/romfstree.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace testkit {
namespace {

// Marks an absent link or an empty bucket. 0 can't serve, being the offset of the first entry in
// either table.
constexpr std::uint32_t none = 0xFFFFFFFF;

std::uint32_t align(std::uint32_t n, std::uint32_t a) { return (n + a - 1) / a * a; }

// UTF-8 to UTF-16LE bytes (the test names are valid UTF-8).
bytes utf16(const std::string& name) {
    // A lead byte's high bits tell how many continuation bytes follow, each adding six bits. A
    // sequence cut short by the end of the name throws std::out_of_range from at().
    bytes out;
    auto unit = [&out](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (std::size_t i = 0; i < name.size();) {
        const auto b = static_cast<std::uint8_t>(name[i]);
        std::uint32_t c = b;
        std::size_t more = 0;
        if (b >= 0xF0) {
            c = b & 0x07u;
            more = 3;
        } else if (b >= 0xE0) {
            c = b & 0x0Fu;
            more = 2;
        } else if (b >= 0xC0) {
            c = b & 0x1Fu;
            more = 1;
        }
        for (std::size_t k = 1; k <= more; ++k) c = c << 6 | (static_cast<std::uint8_t>(name.at(i + k)) & 0x3Fu);
        i += 1 + more;
        if (c >= 0x10000) {
            // Code points past 0xFFFF take a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
            // giving 0xD83D and 0xDE00.
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

// Starts from the parent's offset, so equal names in different directories hash differently, then
// rotates right by 5 and mixes in each UTF-16 unit. The root, with parent 0 and no name, keeps
// 123456789, which falls in bucket 0 of 3.
std::uint32_t name_hash(std::uint32_t parent, const bytes& name) {
    std::uint32_t h = parent ^ 123456789u;
    for (std::size_t i = 0; i + 1 < name.size(); i += 2) h = (h >> 5 | h << 27) ^ (name[i] | name[i + 1] << 8u);
    return h;
}

// Never below 3, then the count made odd, then from 19 on the next number with no prime factor up
// to 17: 4 gives 5, and 20 gives 23.
std::uint32_t bucket_count(std::uint32_t entries) {
    if (entries < 3) return 3;
    if (entries < 19) return entries | 1;
    std::uint32_t n = entries;
    while (n % 2 == 0 || n % 3 == 0 || n % 5 == 0 || n % 7 == 0 || n % 11 == 0 || n % 13 == 0 || n % 17 == 0) ++n;
    return n;
}

// Children are owned through the map, while parent and files are plain pointers: the tree and the
// caller's list must outlive their use. files and file_names run in parallel, and at is the
// entry's offset in the directory table.
struct folder {
    std::string path;
    std::string key;  // its name in its parent's map
    bytes name;
    folder* parent = nullptr;
    std::map<std::string, std::unique_ptr<folder>> below;  // sorted by name
    std::vector<const tree_file*> files;
    std::vector<bytes> file_names;
    std::uint32_t at = 0;
};

// A parent comes before its children, which puts the root at offset 0, the value its own parent
// field and hash rely on.
void order(folder& f, std::vector<folder*>& out) {
    out.push_back(&f);
    for (auto& [name, child] : f.below) order(*child, out);
}

}  // namespace

void put32(bytes& b, std::size_t at, std::uint32_t v) {
    if (at + 4 > b.size()) throw std::invalid_argument("testkit: field past the end");
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get32(const bytes& b, std::size_t at) {
    if (at + 4 > b.size()) throw std::invalid_argument("testkit: field past the end");
    return b[at] | b[at + 1] << 8u | b[at + 2] << 16u | static_cast<std::uint32_t>(b[at + 3]) << 24u;
}

bytes romfs_level3(const std::vector<tree_file>& files, level3_layout* layout) {
    folder root;
    for (const tree_file& file : files) {
        folder* at = &root;
        std::size_t from = 0;
        // Each slash closes a directory name and the rest is the file's: "data/msg/fr.bin" passes
        // through data and msg, leaving fr.bin.
        for (std::size_t slash; (slash = file.path.find('/', from)) != std::string::npos; from = slash + 1) {
            const std::string name = file.path.substr(from, slash - from);
            auto& child = at->below[name];
            if (!child) {
                child = std::make_unique<folder>();
                child->path = at->path.empty() ? name : at->path + "/" + name;
                child->key = name;
                child->name = utf16(name);
                child->parent = at;
            }
            at = child.get();
        }
        at->files.push_back(&file);
        at->file_names.push_back(utf16(file.path.substr(from)));
    }
    std::vector<folder*> folders;
    order(root, folders);

    // entry offsets
    std::uint32_t directories_size = 0;
    for (folder* f : folders) {
        f->at = directories_size;
        // The name is padded to 4 bytes: the root takes 0x18, "data" 0x20 and "msg" (6 bytes,
        // padded to 8) 0x20, so they start at 0, 0x18 and 0x38.
        directories_size += 0x18 + align(static_cast<std::uint32_t>(f->name.size()), 4);
    }
    std::uint32_t entries_size = 0;
    std::uint32_t file_count = 0;
    for (folder* f : folders)
        for (const bytes& name : f->file_names) {
            entries_size += 0x20 + align(static_cast<std::uint32_t>(name.size()), 4);
            ++file_count;
        }

    level3_layout l;
    l.directory_hashes = 0x28;
    l.directory_hashes_size = 4 * bucket_count(static_cast<std::uint32_t>(folders.size()));
    l.directories = l.directory_hashes + l.directory_hashes_size;
    l.directories_size = directories_size;
    l.file_hashes = l.directories + directories_size;
    l.file_hashes_size = 4 * bucket_count(file_count);
    l.file_entries = l.file_hashes + l.file_hashes_size;
    l.file_entries_size = entries_size;
    // With only "data/msg/fr.bin", the directory table runs from 0x34 to 0x8C, the file entries
    // from 0x98 to 0xC4, and the data starts at 0xD0.
    l.data = align(l.file_entries + entries_size, 16);

    bytes out(l.data, 0);
    put32(out, 0x00, 0x28);
    const std::uint32_t fields[9] = {l.directory_hashes, l.directory_hashes_size, l.directories,
                                     l.directories_size, l.file_hashes,           l.file_hashes_size,
                                     l.file_entries,     l.file_entries_size,     l.data};
    for (std::size_t i = 0; i < 9; ++i) put32(out, 4 + 4 * i, fields[i]);
    // Must precede any chaining: the first entry put in a bucket takes this value as its next
    // link, which ends the chain.
    for (std::uint32_t b = 0; b < l.directory_hashes_size; b += 4) put32(out, l.directory_hashes + b, none);
    for (std::uint32_t b = 0; b < l.file_hashes_size; b += 4) put32(out, l.file_hashes + b, none);
    // Each entry goes first in its bucket's chain.
    auto chain = [&out](std::uint32_t table, std::uint32_t size, std::uint32_t hash, std::uint32_t entry,
                        std::size_t next_field) {
        const std::size_t bucket = table + 4 * (hash % (size / 4));
        put32(out, next_field, get32(out, bucket));
        put32(out, bucket, entry);
    };

    std::uint32_t file_at = 0;
    std::uint64_t data_size = 0;
    std::vector<std::pair<std::uint64_t, const bytes*>> data;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        folder& f = *folders[i];
        const std::size_t e = l.directories + f.at;
        put32(out, e + 0x00, f.parent ? f.parent->at : 0);
        // next sibling: the next folder of the same parent, by name
        std::uint32_t sibling = none;
        if (f.parent) {
            // The map's order is the sibling order, so the entry after this one's key is the next
            // sibling.
            auto it = f.parent->below.find(f.key);
            if (++it != f.parent->below.end()) sibling = it->second->at;
        }
        put32(out, e + 0x04, sibling);
        put32(out, e + 0x08, f.below.empty() ? none : f.below.begin()->second->at);
        // file_at still stands at this folder's first file here, as the loop below has not moved
        // it yet.
        put32(out, e + 0x0C, f.files.empty() ? none : file_at);
        put32(out, e + 0x14, static_cast<std::uint32_t>(f.name.size()));
        std::copy(f.name.begin(), f.name.end(), out.begin() + static_cast<std::ptrdiff_t>(e + 0x18));
        chain(l.directory_hashes, l.directory_hashes_size, name_hash(f.parent ? f.parent->at : 0, f.name), f.at,
              e + 0x10);
        l.directory_at[f.path] = f.at;
        for (std::size_t k = 0; k < f.files.size(); ++k) {
            const bytes& name = f.file_names[k];
            const std::size_t fe = l.file_entries + file_at;
            // A directory's files lie back to back, so the next entry's offset is also the sibling
            // link.
            const std::uint32_t next = file_at + 0x20 + align(static_cast<std::uint32_t>(name.size()), 4);
            // Rounded before each file, not after: files of 5 and 3 bytes start at 0 and 16, and
            // the data ends at 19 without padding.
            data_size = (data_size + 15) / 16 * 16;
            put32(out, fe + 0x00, f.at);
            put32(out, fe + 0x04, k + 1 < f.files.size() ? next : none);
            put32(out, fe + 0x08, static_cast<std::uint32_t>(data_size));
            put32(out, fe + 0x0C, static_cast<std::uint32_t>(data_size >> 32));
            put32(out, fe + 0x10, static_cast<std::uint32_t>(f.files[k]->data.size()));
            put32(out, fe + 0x14, 0);
            put32(out, fe + 0x1C, static_cast<std::uint32_t>(name.size()));
            std::copy(name.begin(), name.end(), out.begin() + static_cast<std::ptrdiff_t>(fe + 0x20));
            chain(l.file_hashes, l.file_hashes_size, name_hash(f.at, name), file_at, fe + 0x18);
            // When a path is given twice, both entries are written and the map keeps the later
            // one.
            l.file_at[f.files[k]->path] = file_at;
            data.emplace_back(data_size, &f.files[k]->data);
            data_size += f.files[k]->data.size();
            file_at = next;
        }
    }
    out.resize(l.data + static_cast<std::size_t>(data_size), 0);
    for (const auto& [at, b] : data)
        std::copy(b->begin(), b->end(), out.begin() + static_cast<std::ptrdiff_t>(l.data + at));
    if (layout) *layout = std::move(l);
    return out;
}

}  // namespace testkit
