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

#include "core/digest.hpp"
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

namespace {

// The new RomFS's sum, and what the apply read of the dump.
struct applied_romfs {
    std::uint64_t sum = 0;
    output_report report;
};

// Writes the head at the start of output_file and the new RomFS behind it
// as the delta makes it, reading the old RomFS from the dump, as new_romfs
// says.
applied_romfs write_new_romfs(pending_file& output_file, const bytes& head, opened_delta& delta,
                              std::optional<dump_romfs>& old, std::jthread& releasing, readback& back,
                              output_hashes& hashes, progress& p) {
    const std::uint64_t head_size = head.size();
    const std::uint64_t new_size = delta.new_size();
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

// Reads file back whole from where back has got to (stage verify) and checks
// it against sums and the console's hashes.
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

}  // namespace

new_romfs::new_romfs(target t, const std::string& cia_path, piece_source& pieces, progress& p)
    : pieces_(pieces), p_(p), patch_(pieces.romfs_patch()) {
    p.checkpoint();
    old_.emplace(cia_path, t);
    delta_.emplace(patch_, p);
    size_ = delta_->new_size();
    hint_ = pieces.head_size_hint().value_or(0) + size_ + pieces.foot_size_hint().value_or(0);
    p.set_total(size_);
    p.checkpoint();
}

void new_romfs::write(pending_file& file, const readback_hook& hook) {
    head_ = pieces_.head();
    foot_ = pieces_.foot();
    p_.checkpoint();
    const std::uint64_t head_size = head_.size();
    const std::uint64_t total = head_size + size_ + foot_.size();
    part_ends_ = {head_size, head_size + size_, total};
    file.reserve(total);
    hashes_.emplace(file.file(), total, hash_check::feeding::while_written);
    back_.emplace(file.file(), part_ends_, read_observer{}, hook);
    const applied_romfs applied = write_new_romfs(file, head_, *delta_, old_, releasing_, *back_, *hashes_, p_);
    romfs_sum_ = applied.sum;
    report_ = applied.report;
}

void new_romfs::write_foot(pending_file& file) {
    file.write(foot_.data(), foot_.size());
    hashes_->feed(head_.size() + size_, foot_.data(), foot_.size());
}

void new_romfs::verify(pending_file& file) { verify_written(file, *back_, *hashes_, sums(), p_); }

std::vector<std::uint64_t> new_romfs::sums() const {
    return {checksum_of(head_.data(), head_.size()), romfs_sum_, checksum_of(foot_.data(), foot_.size())};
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
    new_romfs made(t, cia_path, pieces, p);
    // Room for the output, before minutes of writing. (The empty temporary
    // file takes none yet.)
    if (options.check_room) checkroom(out_dir, made.output_size_hint());
    // The temporary file, which is to hold the whole output, is made first,
    // so that a folder that takes no new file fails before the head and foot
    // are read.
    pending_file output_file(out_dir, "new");

    // The file is put on the device, read back from there and compared with
    // what was written (cards that lose or invent data exist), and only then
    // renamed onto the output; any failure or cancel before removes the
    // temporary file and leaves an existing output as it was. An output
    // whose head presents itself as a CIA must hold the console's own
    // hashes, else the patch itself is faulty and nothing is kept.
    made.write(output_file, options.before_readback);
    p.checkpoint();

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
        made.write_foot(output_file);
        made.verify(output_file);
        p.checkpoint();
        output_file.commit(out.file);
        return made.report();
    }
    pending_file copy(out.folder, out.name);
    copy.reserve(made.part_ends().back());
    const std::uint64_t head_size = made.head().size();
    copy.write(made.head().data(), head_size);
    copy.append(output_file.file(), head_size, made.size());
    copy.write(made.foot().data(), made.foot().size());
    output_hashes copy_hashes(copy.file(), made.part_ends().back(), hash_check::feeding::whole_file);
    readback copy_back(copy.file(), made.part_ends(), copy_hashes.observer(), options.before_readback);
    verify_written(copy, copy_back, copy_hashes, made.sums(), p);
    p.checkpoint();
    copy.commit(out.file);
    return made.report();
}

namespace {

// The output as it goes into a sink: its MD5, its first bytes kept for the
// hash checks' planning, the checks fed every byte.
class streamed_output {
public:
    streamed_output(output_sink& sink, std::uint64_t size, std::uint64_t plan_at)
        : sink_(sink), plan_at_(std::min(plan_at, size)), hashes_(first_, size) {}

    void write(const std::uint8_t* data, std::size_t n) {
        if (n == 0) return;
        sink_.write(data, n);
        sum_.update(data, n);
        if (hashes_.planned()) {
            hashes_.feed(at_, data, n);
        } else {
            // kept until the headers and the RomFS's own are all there
            first_.insert(first_.end(), data, data + n);
            if (first_.size() >= plan_at_) plan();
        }
        at_ += n;
    }

    // Every byte written: the checks' verdict, then the sink's end.
    void finish() {
        if (!hashes_.planned()) plan();
        hashes_.pass();
        sink_.finish(to_hex(sum_.finish()));
    }

private:
    void plan() {
        hashes_.plan();
        hashes_.feed_from_file(first_.size());
        first_ = bytes();
    }

    output_sink& sink_;
    std::uint64_t plan_at_;
    bytes first_;
    output_hashes hashes_;
    md5 sum_;
    std::uint64_t at_ = 0;
};

}  // namespace

}  // namespace detail

output_report produce_stream(target t, const std::string& cia_path, piece_source& pieces, output_sink& sink,
                             progress& p) {
    p.begin(stage::apply, 0);
    pieces.watch(p);
    const bytes patch = pieces.romfs_patch();
    p.checkpoint();
    detail::dump_romfs old(cia_path, t);
    detail::opened_delta delta(patch, p);
    const std::uint64_t new_size = delta.new_size();
    p.set_total(new_size);
    const bytes head = pieces.head();
    const bytes foot = pieces.foot();
    p.checkpoint();
    const std::uint64_t total = head.size() + new_size + foot.size();
    // The checks are planned from the head and the RomFS's first bytes
    // (its IVFC header and master hash), as for a file (write_new_romfs).
    constexpr std::uint64_t plan_room = std::uint64_t{64} << 10;
    detail::streamed_output out(sink, total, head.size() + plan_room);
    out.write(head.data(), head.size());
    const std::uint64_t made = delta.apply(old, [&](bytes& buffer, std::size_t size) {
        out.write(buffer.data(), size);
        p.advance(size);
    });
    if (made != new_size)
        fail("the delta made " + std::to_string(made) + " bytes, its header gives " + std::to_string(new_size));
    old.check_unchanged();
    out.write(foot.data(), foot.size());
    p.checkpoint();
    out.finish();
    return {old.bytes_read(), old.mapped()};
}

output_report produce_output(target t, const std::string& cia_path, piece_source& pieces, const std::string& out_dir,
                             const name_lookup& out_name, progress& p) {
    return detail::produce_output(t, cia_path, pieces, out_dir, out_name, p, {});
}

}  // namespace engine
