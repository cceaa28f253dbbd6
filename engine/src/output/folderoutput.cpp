// The folder forms of a patched game (engine/folderoutput.hpp): the new
// RomFS made off the card as for a CIA, compared with the dump's, and the
// files that differ written as one folder that appears whole or not at all.
#include "engine/folderoutput.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>
#include <utility>

#include "dump/dumplayout.hpp"
#include "dump/romfstree.hpp"
#include "engine/error.hpp"
#include "engine/exefs.hpp"
#include "output/checksum.hpp"
#include "output/made_romfs.hpp"
#include "output/output_options.hpp"
#include "output/pending_file.hpp"
#include "output/readback.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace engine {

std::optional<folder_form> folder_form_of(output_form f) {
    if (f == output_form::luma) return folder_form::luma;
    if (f == output_form::emulator) return folder_form::emulator;
    return std::nullopt;
}

namespace detail {
namespace {

namespace fs = std::filesystem;

// relative: '/'-separated.
std::string joined(const std::string& folder, const std::string& relative) {
    return utf8_text(utf8_path(folder) / utf8_path(relative).make_preferred());
}

bool exists(const std::string& path) { return platform::kind_of(path) != platform::entry_kind::none; }

bool is_folder(const std::string& path) { return platform::kind_of(path) == platform::entry_kind::folder; }

// Where the new RomFS is made: the system's temporary folder, which lies on
// the machine's own disk, not on the memory card that the folder forms are
// to spare (nor where a dump made on the console lies, on that card);
// where it has no room for size bytes, beside the dump, unless the dump lies
// on root's volume.
std::string scratch_folder(const std::string& cia_path, const std::string& root, std::uint64_t size,
                           const output_options& options) {
    if (!options.scratch.empty()) return options.scratch;
    const std::string temp = platform::temporary_folder();
    std::optional<error> refused;
    if (!temp.empty() && is_folder(temp)) {
        try {
            if (options.check_room) checkroom(temp, size);
            return temp;
        } catch (const error& e) {
            refused = e;
        }
    }
    const fs::path dump_folder = utf8_path(cia_path).parent_path();
    const std::string beside = dump_folder.empty() ? std::string(".") : utf8_text(dump_folder);
    const auto dump_volume = platform::identity(beside);
    const auto card_volume = platform::identity(root);
    if (dump_volume && card_volume && dump_volume->volume != card_volume->volume) {
        if (options.check_room) checkroom(beside, size);
        return beside;
    }
    if (refused) throw *refused;
    fail("no temporary folder to make the new RomFS in, and the dump lies on the output's volume");
}

// The title's folder while it is made: a hidden folder beside where it
// goes, with the folders made on the way there (luma, luma/titles); all of
// them removed again unless place() has put the new folder in place.
class folder_in_making {
public:
    folder_in_making(const std::string& root, const std::string& relative) {
        if (!is_folder(root)) fail("the output folder " + root + " is not a folder");
        const fs::path rel = utf8_path(relative);
        name_ = utf8_text(rel.filename());
        parent_ = root;
        for (const fs::path& part : rel.parent_path()) {
            parent_ = joined(parent_, utf8_text(part));
            if (is_folder(parent_)) continue;
            if (exists(parent_)) fail(parent_ + " is in the way of the game's folder: it is not a folder");
            platform::create_folder(parent_);
            made_.push_back(parent_);
        }
        destination_ = joined(parent_, name_);
        clear_stale();
    }
    ~folder_in_making() {
        if (placed_) return;
        if (!temp_.empty()) platform::remove_tree(temp_);
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) platform::remove_folder(*it);
    }
    folder_in_making(const folder_in_making&) = delete;
    folder_in_making& operator=(const folder_in_making&) = delete;

    const std::string& parent() const { return parent_; }
    const std::string& destination() const { return destination_; }

    // Makes the hidden folder.
    void start() { temp_ = platform::create_unique_folder(parent_, owned_stem(name_)); }

    // The folder inside the hidden one that is to hold the file at path
    // ('/'-separated), made where missing.
    std::string folder_for(const std::string& path) {
        std::string at = temp_;
        const fs::path rel = utf8_path(path);
        for (const fs::path& part : rel.parent_path()) {
            at = joined(at, utf8_text(part));
            if (inside_.insert(at).second) platform::create_folder(at);
        }
        return at;
    }

    // An earlier folder of the title moved aside, the new one renamed into
    // its place, the earlier one removed; the earlier one put back where
    // the new one cannot be put in place.
    void place() {
        std::string aside;
        if (exists(destination_)) {
            const std::string suffix = temp_.substr(temp_.size() - 6);
            std::string hidden = ".";  // built step by step: MinGW's GCC 12 warns falsely on "." + string
            hidden += owned_stem(name_ + earlier);
            hidden += '.';
            hidden += suffix;
            aside = joined(parent_, hidden);
            platform::rename_new(destination_, aside);
        }
        try {
            platform::rename_new(temp_, destination_);
        } catch (...) {
            if (!aside.empty()) {
                try {
                    platform::rename_new(aside, destination_);
                } catch (const error&) {  // left aside: the next run puts it back
                }
            }
            throw;
        }
        placed_ = true;
        if (!aside.empty()) platform::remove_tree(aside);
    }

private:
    static constexpr const char* earlier = ".earlier";

    // What a run whose process is gone left beside the destination: its
    // folders in the making are removed, an earlier folder it had moved
    // aside is put back unless a new one took its place (else removed).
    void clear_stale() noexcept {
        try {
            const std::uint64_t self = platform::process_id();
            for (const std::string& entry : platform::folder_names(parent_)) {
                const auto owner = pending_owner(entry);
                const auto stem = pending_stem(entry);
                if (!owner || !stem || *owner == self || platform::process_running(*owner)) continue;
                const std::string path = joined(parent_, entry);
                if (!is_folder(path)) continue;
                if (*stem == name_ + earlier && !exists(destination_)) {
                    try {
                        platform::rename_new(path, destination_);
                        continue;
                    } catch (const error&) {
                    }
                }
                if (*stem == name_ || *stem == name_ + earlier) platform::remove_tree(path);
            }
        } catch (...) {  // what cannot be listed or put back stays
        }
    }

    std::string parent_;
    std::string name_;
    std::string destination_;
    std::string temp_;
    std::vector<std::string> made_;  // outermost first
    std::set<std::string> inside_;
    bool placed_ = false;
};

// Fills n bytes of a file's data at offset at.
using file_source = std::function<void(std::uint64_t at, std::uint8_t* dst, std::size_t n)>;

// Writes size bytes from source as name in folder through a temporary
// file: put on the device, read back and compared, then renamed. Reports the
// bytes written and read back to p.
void write_checked(const std::string& folder, const std::string& name, std::uint64_t size, const file_source& source,
                   progress& p, const readback_hook& hook) {
    pending_file out(folder, "new");
    checksum sum;
    bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, std::uint64_t{1} << 20)));
    for (std::uint64_t at = 0; at < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
        source(at, buffer.data(), n);
        out.write(buffer.data(), n);
        sum.update(buffer.data(), n);
        at += n;
        p.advance(n);
    }
    out.settle();
    readback back(out.file(), {size}, {}, hook);
    back.read_to(size, nullptr, &p);
    back.check({sum.value()});
    out.commit(joined(folder, name));
}

// The ExeFS file name of x; a translation that drops it cannot be expressed
// by a folder, which only replaces files.
bytes exefs_data(const executable& x, const char* name) {
    const exefs_file* file = x.find(name);
    if (file == nullptr) fail(std::string("the translation has no ExeFS ") + name + ", which a folder cannot remove");
    return file->data;
}

file_source from_memory(const bytes& data) {
    return [&data](std::uint64_t at, std::uint8_t* dst, std::size_t n) {
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, dst);
    };
}

}  // namespace

folder_report produce_folder(folder_form f, const std::string& cia_path, piece_source& pieces, const std::string& root,
                             progress& p, const output_options& options) {
    p.begin(stage::apply, 0);
    pieces.watch(p);
    // The dump's tree and executable first: a dump whose tables do not hold
    // is refused before anything is made.
    dump_file original(cia_path);
    const romfs_extent extent = walk_to_romfs(cia_path, original, target::game);
    const romfs_tree old_tree(original, extent.offset, extent.size);
    const executable old_code = read_executable(cia_path);
    const std::string relative = title_folder(f, old_code.title_id);

    // The new RomFS, made as for a CIA (head, RomFS, foot: the console's
    // hashes are those of a CIA), into a temporary file off the card.
    new_romfs made(target::game, cia_path, pieces, p);
    const std::string scratch = scratch_folder(cia_path, root, made.output_size_hint(), options);
    remove_stale(scratch);
    pending_file made_file(scratch, "translated");
    made.write(made_file, options.before_readback);
    made.write_foot(made_file);
    made.verify(made_file);

    // What the translation changes.
    const dump_file made_view(made_file.file());
    const romfs_tree new_tree(made_view, made.head().size(), made.size());
    const executable new_code = read_executable(made.head());
    const executable_difference exe = compare_executables(f, old_code, new_code);
    const folder_plan plan = plan_folder(f, compare_trees(old_tree, new_tree, p), exe);
    // Names a memory card would take for one: refused before the card is
    // touched.
    if (const auto clash = case_clash(plan, old_tree.files(), new_tree.files()))
        fail(fault::name_clash, "the game's folder would hold " + clash->written + ", and " + clash->other +
                                    " differs from it only by letter case: a memory card takes them for one");

    folder_report report;
    report.dump = made.report();
    for (const romfs_file& gone : plan.not_expressible) report.not_expressible.push_back(gone.path);
    // The ExeFS files, held whole (an ExeFS is small).
    bytes code, banner, icon, exheader;
    auto size_of = [&](const folder_file& file) -> std::uint64_t {
        switch (file.what) {
            case folder_file::kind::romfs:
                return file.source.size;
            case folder_file::kind::stub:
                return 0;
            case folder_file::kind::code:
                if (code.empty()) code = code_bin(new_code);
                return code.size();
            case folder_file::kind::banner:
                banner = exefs_data(new_code, "banner");
                return banner.size();
            case folder_file::kind::icon:
                icon = exefs_data(new_code, "icon");
                return icon.size();
            case folder_file::kind::exheader:
                exheader = exheader_bin(f, old_code, new_code, exe.code);
                return exheader.size();
        }
        return 0;
    };
    std::uint64_t bytes_to_write = 0;
    for (const folder_file& file : plan.files) bytes_to_write += size_of(file);

    // The title's folder, beside where it goes, each file read back.
    p.begin(stage::verify, 2 * bytes_to_write);
    folder_in_making folder(root, relative);
    if (options.check_room) checkroom(folder.parent(), bytes_to_write);
    folder.start();
    for (const folder_file& file : plan.files) {
        const std::string name = utf8_text(utf8_path(file.path).filename());
        const std::uint64_t size = size_of(file);
        file_source source;
        switch (file.what) {
            case folder_file::kind::romfs:
                source = [&new_tree, &file](std::uint64_t at, std::uint8_t* dst, std::size_t n) {
                    new_tree.read(file.source, at, dst, n);
                };
                break;
            case folder_file::kind::stub:  // empty
            case folder_file::kind::code:
                source = from_memory(code);
                break;
            case folder_file::kind::banner:
                source = from_memory(banner);
                break;
            case folder_file::kind::icon:
                source = from_memory(icon);
                break;
            case folder_file::kind::exheader:
                source = from_memory(exheader);
                break;
        }
        write_checked(folder.folder_for(file.path), name, size, source, p, options.before_readback);
        report.files.push_back(file.path);
        report.bytes_written += size;
    }
    p.checkpoint();
    const auto place = [&folder] { folder.place(); };
    if (options.placing)
        options.placing(folder.destination(), place);
    else
        place();
    report.folder = folder.destination();
    return report;
}

}  // namespace detail

folder_report produce_folder(folder_form f, const std::string& cia_path, piece_source& pieces, const std::string& root,
                             progress& p) {
    return detail::produce_folder(f, cia_path, pieces, root, p, {});
}

}  // namespace engine
