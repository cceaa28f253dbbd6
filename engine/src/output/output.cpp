#include "engine/output.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "delta/bspatchstreams.hpp"
#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "output/checksum.hpp"
#include "dump/dump_romfs.hpp"
#include "platform/fileread.hpp"
#include "output/filewrite.hpp"
#include "dump/hashcheck.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace engine {
namespace {

std::string joined(const std::string& folder, const char* name) {
    return detail::utf8_text(detail::utf8_path(folder) / name);
}

std::string gib(std::uint64_t n) {
    return std::to_string(n >> 30) + "." + std::to_string((n & ((std::uint64_t{1} << 30) - 1)) * 10 >> 30) + " GiB";
}

// Fails when a file of size bytes cannot go into folder, as far as its file
// system tells: larger than its largest file, or than its free space. Says
// nothing where the system does not tell.
void checkroom(const std::string& folder, std::uint64_t size) {
    const std::string where = folder.empty() ? std::string(".") : folder;
    if (const auto largest = platform::max_file_size(folder); largest && size > *largest)
        fail(fault::too_large, "the output (" + std::to_string(size) + " bytes) is larger than the file system of " +
                                   where + " allows (" + std::to_string(*largest) + " bytes)");
    if (const auto room = platform::free_space(folder); room && size > *room)
        fail(fault::disk_full, "the output needs " + gib(size) + ", " + where + " has " + gib(*room) + " free");
}

}  // namespace

piece_names piece_files(target t) {
    if (t == target::game) return {"gameromfs.bsdiff", "head.bin", "foot.bin"};
    return {"dlcromfs.bsdiff", "dlchead.bin", "dlcfoot.bin"};
}

folder_pieces::folder_pieces(std::string folder, target t) : folder_(std::move(folder)), target_(t) {}

bytes folder_pieces::romfs_patch() {
    return detail::read_whole(joined(folder_, piece_files(target_).romfs_patch), "piece", watched());
}
bytes folder_pieces::head() {
    return detail::read_whole(joined(folder_, piece_files(target_).head), "piece", watched());
}
bytes folder_pieces::foot() {
    return detail::read_whole(joined(folder_, piece_files(target_).foot), "piece", watched());
}

std::optional<std::uint64_t> folder_pieces::head_size_hint() {
    return platform::regular_size(joined(folder_, piece_files(target_).head));
}

std::optional<std::uint64_t> folder_pieces::foot_size_hint() {
    return platform::regular_size(joined(folder_, piece_files(target_).foot));
}

std::vector<std::string> folder_pieces::files() const {
    const piece_names names = piece_files(target_);
    return {joined(folder_, names.romfs_patch), joined(folder_, names.head), joined(folder_, names.foot)};
}

void check_not_an_input(const std::string& outdir, const std::string& name, const std::vector<std::string>& inputs) {
    const std::string out = detail::utf8_text(detail::utf8_path(outdir) / detail::utf8_path(name));
    // Nothing there yet: nothing to replace.
    const auto replaced = platform::identity(out);
    if (!replaced) return;
    for (const std::string& input : inputs)
        if (!input.empty() && platform::identity(input) == replaced)
            fail(fault::output_is_input, "the output " + out + " would replace " + input + ", which it is made from");
}

namespace detail {

output_report produce_output(target t, const std::string& cia_path, piece_source& pieces, const std::string& outdir,
                             const name_lookup& out_name, progress& p, const output_options& options) {
    p.begin(stage::apply, 0);
    pieces.watch(p);
    // What an earlier run ended without removing (killed, or the machine
    // off) goes first.
    remove_stale(outdir);
    // 1-3: the delta, the old RomFS, and the new RomFS. The new RomFS goes
    // straight into a temporary file in the output folder as it is produced,
    // behind the head; the old RomFS is read from the dump as the delta asks
    // for it. Memory holds the delta, the head, the foot and a bounded
    // amount, whatever the size of the dump.
    output_report report;
    const bytes patch = pieces.romfs_patch();
    p.checkpoint();
    std::optional<dump_romfs> old(std::in_place, cia_path, t);
    std::jthread releasing;  // gives the dump back once applied (below)
    // The delta's streams decode from here on, while the output is made
    // ready: its temporary file, the head and the foot.
    opened_delta delta(patch, p);
    const std::uint64_t new_size = delta.new_size();
    p.set_total(new_size);
    p.checkpoint();
    // Room for the output, before minutes of writing. (The empty temporary
    // file takes none yet.)
    if (options.check_room)
        checkroom(outdir, pieces.head_size_hint().value_or(0) + new_size + pieces.foot_size_hint().value_or(0));
    // The temporary file is made first, so that a folder that takes no new
    // file fails before the head and foot are read.
    pending_file romfs(outdir, "new");
    const bytes head = pieces.head();
    const bytes foot = pieces.foot();
    p.checkpoint();
    const std::uint64_t at = head.size();
    const std::uint64_t total = at + new_size + foot.size();

    // The file is put on the device, read back from there and compared with
    // what was written (cards that lose or invent data exist), and only then
    // renamed onto the output; any failure or cancel before removes the
    // temporary file and leaves an existing output as it was. An output
    // whose head presents itself as a CIA (engine/integrity.hpp) must hold
    // the console's own hashes, else the patch itself is faulty and nothing
    // is kept. They are checked over the bytes as they are written (the
    // read-back proves the medium holds those very bytes), so that the
    // hashing keeps pace with the apply instead of waiting for the device.
    const std::vector<std::uint64_t> ends = {at, at + new_size, total};
    class checks {
    public:
        checks(const platform::file& f, std::uint64_t size, hash_check::feeding how)
            : file_(f), size_(size), how_(how) {}
        bool planned() const { return hashes_.has_value(); }
        // Plans the checks from the file's headers, which must be written.
        void plan() {
            layout_.emplace(file_, size_);
            hashes_.emplace(*layout_, hash_check::mode::output, how_);
        }
        // The file's next bytes, from where the last call ended.
        void feed(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
            if (!hashes_->active()) return;
            hashes_->feed(offset, data, n);
            fed_ = offset + n;
        }
        // Feeds the bytes from where the last call ended up to offset to,
        // read from the file (written up to there).
        void feed_from_file(std::uint64_t to) {
            if (!hashes_->active() || fed_ >= to) return;
            bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(to - fed_, std::uint64_t{1} << 20)));
            while (fed_ < to) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - fed_));
                if (file_.read_at(fed_, buffer.data(), n) != n) fail("the output became shorter while written");
                feed(fed_, buffer.data(), n);
            }
        }
        read_observer observer() {
            return [this](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
                if (!planned()) plan();
                feed(offset, data, n);
            };
        }
        void pass() {
            if (!hashes_) return;
            if (const hash_failures broken = hashes_->finish(); !broken.empty()) {
                std::string what = "the output fails the console's own hashes, the patch is faulty: " + broken.front();
                if (broken.size() > 1) what += " (and " + std::to_string(broken.size() - 1) + " more)";
                fail(fault::broken_patch, what);
            }
        }

    private:
        const platform::file& file_;
        std::uint64_t size_;
        hash_check::feeding how_;
        std::optional<dump_file> layout_;
        std::optional<hash_check> hashes_;
        std::uint64_t fed_ = 0;
    };
    checksum romfs_sum;
    checks romfs_checks(romfs.file(), total, hash_check::feeding::while_written);
    readback romfs_back(romfs.file(), ends, {}, options.before_readback);
    {
        // The head goes first, so that the checks can be planned from the
        // file's headers once the RomFS's own header follows it.
        romfs.write_at(0, head.data(), head.size());
        romfs.seek(at);
        constexpr std::uint64_t plan_room = std::uint64_t{64} << 10;  // the IVFC header and master hash
        // The file goes to the device and is read back from there while it
        // is written: the head's whole MiBs first, while the delta's first
        // blocks decode.
        readback_while_writing early(romfs_back);
        early.written_to(at & ~((std::uint64_t{1} << 20) - 1));
        // The new RomFS is written and fed to the checks on one thread, and
        // summed on another, while the apply goes on.
        write_behind writer(
            at,
            {[&](std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
                 romfs.write(data, size);
                 if (romfs_checks.planned()) {
                     romfs_checks.feed(offset, data, size);
                 } else if (offset + size - at >= plan_room) {
                     romfs_checks.plan();
                     romfs_checks.feed_from_file(offset + size);
                 }
                 if (romfs.handed_over() > at) early.written_to(romfs.handed_over());
             },
             [&](std::uint64_t, const std::uint8_t* data, std::size_t size) { romfs_sum.update(data, size); }},
            p);
        const std::uint64_t made = delta.apply(*old, [&](bytes& buffer, std::size_t size) {
            writer.hand_over(buffer, size);
            p.advance(size);
        });
        writer.finish();
        early.stop();
        if (made != new_size)
            fail("the delta made " + std::to_string(made) + " bytes, its header gives " + std::to_string(new_size));
        old->check_unchanged();
        report.dump_bytes_read = old->bytes_read();
        report.dump_mapped = old->mapped();
        // Unmapping the pages of a dump read all over takes milliseconds,
        // which the output need not wait for.
        try {
            releasing = std::jthread([&old] { old.reset(); });
        } catch (const std::system_error&) {
            old.reset();
        }
        if (!romfs_checks.planned()) romfs_checks.plan();
        romfs_checks.feed_from_file(at + new_size);
    }
    p.checkpoint();
    const std::vector<std::uint64_t> sums = {checksum_of(head.data(), head.size()), romfs_sum.value(),
                                             checksum_of(foot.data(), foot.size())};

    // 4: the output path.
    const std::string name = out_name();
    if (name.empty()) fail("empty output name");
    const std::filesystem::path out_path = utf8_path(outdir) / utf8_path(name);
    if (!out_path.has_filename()) fail("no file name in " + utf8_text(out_path));
    const std::string out_file = utf8_text(out_path);
    const std::string out_folder = utf8_text(out_path.parent_path());
    std::vector<std::string> inputs = pieces.files();
    inputs.push_back(cia_path);
    check_not_an_input(outdir, name, inputs);

    // 5: head, new RomFS, foot. When the output goes to the same file
    // system, the file that holds the new RomFS becomes the output;
    // otherwise the new RomFS is copied behind the head into a new temporary
    // file next to the output, read back whole.
    auto finish = [&](pending_file& file, readback& back, checks& c) {
        // what was read back while the file was written stays in memory
        file.settle(back.done());
        file.file().sequential();
        p.begin(stage::verify, back.end() - back.done());
        back.read_to(back.end(), nullptr, &p);
        back.check(sums);
        c.pass();
        p.checkpoint();
        file.commit(out_file);
    };
    if (romfs.file().same_volume(out_folder)) {
        romfs.write(foot.data(), foot.size());
        romfs_checks.feed(at + new_size, foot.data(), foot.size());
        finish(romfs, romfs_back, romfs_checks);
        return report;
    }
    pending_file out(out_folder, utf8_text(out_path.filename()));
    out.write(head.data(), head.size());
    out.append(romfs.file(), at, new_size);
    out.write(foot.data(), foot.size());
    checks out_checks(out.file(), total, hash_check::feeding::whole_file);
    readback out_back(out.file(), ends, out_checks.observer(), options.before_readback);
    finish(out, out_back, out_checks);
    return report;
}

}  // namespace detail

output_report produce_output(target t, const std::string& cia_path, piece_source& pieces, const std::string& outdir,
                             const name_lookup& out_name, progress& p) {
    return detail::produce_output(t, cia_path, pieces, outdir, out_name, p, {});
}

}  // namespace engine
