#include "engine/output.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "delta/bspatchstreams.hpp"
#include "dump/dump_romfs.hpp"
#include "dump/hashcheck.hpp"
#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "output/checksum.hpp"
#include "output/made_romfs.hpp"
#include "output/output_hashes.hpp"
#include "output/output_options.hpp"
#include "output/pending_file.hpp"
#include "output/readback.hpp"
#include "output/write_behind.hpp"
#include "platform/fileread.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace engine {
namespace {

std::string joined(const std::string& folder, const char* name) {
    return detail::utf8_text(detail::utf8_path(folder) / name);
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

void check_not_an_input(const std::string& out_dir, const std::string& name, const std::vector<std::string>& inputs) {
    const std::string out = detail::utf8_text(detail::utf8_path(out_dir) / detail::utf8_path(name));
    // Nothing there yet: nothing to replace.
    const auto replaced = platform::identity(out);
    if (!replaced) return;
    for (const std::string& input : inputs)
        if (!input.empty() && platform::identity(input) == replaced)
            fail(fault::output_is_input, "the output " + out + " would replace " + input + ", which it is made from");
}

namespace detail {
namespace {

std::string gib(std::uint64_t n) {
    return std::to_string(n >> 30) + "." + std::to_string((n & ((std::uint64_t{1} << 30) - 1)) * 10 >> 30) + " GiB";
}

}  // namespace

void checkroom(const std::string& folder, std::uint64_t size) {
    const std::string where = folder.empty() ? std::string(".") : folder;
    if (const auto largest = platform::max_file_size(folder); largest && size > *largest)
        fail(fault::too_large, "the output (" + std::to_string(size) + " bytes) is larger than the file system of " +
                                   where + " allows (" + std::to_string(*largest) + " bytes)");
    if (const auto room = platform::free_space(folder); room && size > *room)
        fail(fault::disk_full, "the output needs " + gib(size) + ", " + where + " has " + gib(*room) + " free");
}

applied_romfs write_new_romfs(pending_file& output_file, const bytes& head, opened_delta& delta,
                              std::optional<dump_romfs>& old, std::jthread& releasing, readback& back,
                              output_hashes& hashes, progress& p) {
    const std::uint64_t head_size = head.size();
    const std::uint64_t new_size = delta.new_size();
    // The head goes first, so that the checks can be planned from the
    // file's headers once the RomFS's own header follows it.
    output_file.write_at(0, head.data(), head.size());
    output_file.seek(head_size);
    constexpr std::uint64_t plan_room = std::uint64_t{64} << 10;  // the IVFC header and master hash
    // The head's whole MiBs are read back first, while the delta's first
    // blocks decode.
    readback_while_writing reading_back(back);
    reading_back.written_to(head_size & ~((std::uint64_t{1} << 20) - 1));
    // The new RomFS is written by one stage, summed by another and fed to
    // each lane of the checks by one more, from the buffers it was made in,
    // while the apply goes on. The checks are planned by the writing stage
    // once the RomFS's header is written, and fed what came before from the
    // file; the lanes take the bytes from there on (hashed_from), which the
    // writing stage has handed on to them.
    checksum romfs_sum;
    std::atomic<std::uint64_t> hashed_from{std::numeric_limits<std::uint64_t>::max()};
    const auto lane = [&](std::size_t k) {
        return [&, k](std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
            if (offset >= hashed_from.load(std::memory_order_acquire)) hashes.feed_lane(k, offset, data, size);
        };
    };
    std::vector<write_behind::work> works = {
        [&](std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
            output_file.write(data, size);
            if (!hashes.planned() && offset + size - head_size >= plan_room) {
                hashes.plan();
                hashes.feed_from_file(offset + size);
                hashed_from.store(offset + size, std::memory_order_release);
            }
            if (output_file.handed_over() > head_size) reading_back.written_to(output_file.handed_over());
        },
        [&](std::uint64_t, const std::uint8_t* data, std::size_t size) { romfs_sum.update(data, size); }};
    for (std::size_t k = 0; k < hash_check::lanes; ++k) works.push_back(lane(k));
    write_behind writer(head_size, std::move(works), p);
    const std::uint64_t made = delta.apply(*old, [&](bytes& buffer, std::size_t size) {
        writer.hand_over(buffer, size);
        p.advance(size);
    });
    writer.finish();
    reading_back.stop();
    if (made != new_size)
        fail("the delta made " + std::to_string(made) + " bytes, its header gives " + std::to_string(new_size));
    old->check_unchanged();
    applied_romfs applied;
    applied.sum = romfs_sum.value();
    applied.report.dump_bytes_read = old->bytes_read();
    applied.report.dump_mapped = old->mapped();
    // Unmapping the pages of a dump read all over takes milliseconds,
    // which the output need not wait for.
    try {
        releasing = std::jthread([&old] { old.reset(); });
    } catch (const std::system_error&) {
        old.reset();
    }
    if (!hashes.planned()) hashes.plan();
    hashes.feed_from_file(head_size + new_size);
    return applied;
}

void verify_written(pending_file& file, readback& back, output_hashes& hashes, const std::vector<std::uint64_t>& sums,
                    progress& p) {
    // what was read back while the file was written stays in memory
    file.settle(back.done());
    file.file().sequential();
    p.begin(stage::verify, back.end() - back.done());
    back.read_to(back.end(), nullptr, &p);
    back.check(sums);
    hashes.pass();
}

namespace {

// Where the output goes: the output folder and the name, joined.
struct output_path {
    std::string file;
    std::string folder;
    std::string name;  // the file's, in folder
};

output_path output_path_of(const std::string& out_dir, const name_lookup& out_name) {
    const std::string name = out_name();
    if (name.empty()) fail("empty output name");
    const std::filesystem::path path = utf8_path(out_dir) / utf8_path(name);
    if (!path.has_filename()) fail("no file name in " + utf8_text(path));
    return {utf8_text(path), utf8_text(path.parent_path()), utf8_text(path.filename())};
}

// Reads file back whole from where back has got to, checks it against sums
// and the console's hashes, and renames it onto destination.
void verify_and_commit(pending_file& file, readback& back, output_hashes& hashes,
                       const std::vector<std::uint64_t>& sums, const std::string& destination, progress& p) {
    verify_written(file, back, hashes, sums, p);
    p.checkpoint();
    file.commit(destination);
}

}  // namespace

output_report produce_output(target t, const std::string& cia_path, piece_source& pieces, const std::string& out_dir,
                             const name_lookup& out_name, progress& p, const output_options& options) {
    p.begin(stage::apply, 0);
    pieces.watch(p);
    // What an earlier run ended without removing (killed, or the machine
    // off) goes first.
    remove_stale(out_dir);
    // 1-3: the delta, the old RomFS, and the new RomFS. The new RomFS goes
    // straight into a temporary file in the output folder as it is produced,
    // behind the head; the old RomFS is read from the dump as the delta asks
    // for it. Memory holds the delta, the head, the foot and a bounded
    // amount, whatever the size of the dump.
    const bytes patch = pieces.romfs_patch();
    p.checkpoint();
    std::optional<dump_romfs> old(std::in_place, cia_path, t);
    std::jthread releasing;  // gives the dump back once applied
    // The delta's streams decode from here on, while the output is made
    // ready: its temporary file, the head and the foot.
    opened_delta delta(patch, p);
    const std::uint64_t new_size = delta.new_size();
    p.set_total(new_size);
    p.checkpoint();
    // Room for the output, before minutes of writing. (The empty temporary
    // file takes none yet.)
    if (options.check_room)
        checkroom(out_dir, pieces.head_size_hint().value_or(0) + new_size + pieces.foot_size_hint().value_or(0));
    // The temporary file, which is to hold the whole output, is made first,
    // so that a folder that takes no new file fails before the head and foot
    // are read.
    pending_file output_file(out_dir, "new");
    const bytes head = pieces.head();
    const bytes foot = pieces.foot();
    p.checkpoint();
    const std::uint64_t head_size = head.size();
    const std::uint64_t total = head_size + new_size + foot.size();

    // The file is put on the device, read back from there and compared with
    // what was written (cards that lose or invent data exist), and only then
    // renamed onto the output; any failure or cancel before removes the
    // temporary file and leaves an existing output as it was. An output
    // whose head presents itself as a CIA must hold the console's own
    // hashes, else the patch itself is faulty and nothing is kept.
    const std::vector<std::uint64_t> part_ends = {head_size, head_size + new_size, total};
    output_hashes hashes(output_file.file(), total, hash_check::feeding::while_written);
    readback back(output_file.file(), part_ends, {}, options.before_readback);
    const applied_romfs applied = write_new_romfs(output_file, head, delta, old, releasing, back, hashes, p);
    p.checkpoint();
    const std::vector<std::uint64_t> sums = {checksum_of(head.data(), head.size()), applied.sum,
                                             checksum_of(foot.data(), foot.size())};

    // 4: the output path.
    const output_path out = output_path_of(out_dir, out_name);
    std::vector<std::string> inputs = pieces.files();
    inputs.push_back(cia_path);
    check_not_an_input(out.folder, out.name, inputs);

    // 5: head, new RomFS, foot. When the output goes to the same file
    // system, the temporary file becomes the output; otherwise the new RomFS
    // is copied behind the head into a new temporary file next to the
    // output, read back whole.
    if (output_file.file().same_volume(out.folder)) {
        output_file.write(foot.data(), foot.size());
        hashes.feed(head_size + new_size, foot.data(), foot.size());
        verify_and_commit(output_file, back, hashes, sums, out.file, p);
        return applied.report;
    }
    pending_file copy(out.folder, out.name);
    copy.write(head.data(), head.size());
    copy.append(output_file.file(), head_size, new_size);
    copy.write(foot.data(), foot.size());
    output_hashes copy_hashes(copy.file(), total, hash_check::feeding::whole_file);
    readback copy_back(copy.file(), part_ends, copy_hashes.observer(), options.before_readback);
    verify_and_commit(copy, copy_back, copy_hashes, sums, out.file, p);
    return applied.report;
}

}  // namespace detail

output_report produce_output(target t, const std::string& cia_path, piece_source& pieces, const std::string& out_dir,
                             const name_lookup& out_name, progress& p) {
    return detail::produce_output(t, cia_path, pieces, out_dir, out_name, p, {});
}

}  // namespace engine
