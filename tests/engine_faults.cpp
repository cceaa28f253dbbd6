// Faults while an output is produced: the disk fills up, the output folder is
// read-only or goes away part way, the dump changes after it was selected, the
// output name names a folder. Each must fail as an engine::error (or succeed
// where the dump is still readable) and leave the output folder as it was: an
// earlier output intact, no partial or temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "childprocess.hpp"
#include "engine/error.hpp"
#include "engine/output.hpp"
#include "engine/qmpatch.hpp"
#include "output/output_options.hpp"
#include "output/pending_file.hpp"
#include "qmpatch_fixture.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"
#include "tools.hpp"

namespace {

using engine::bytes;
using engine::target;
using test_support::in_child;
using test_support::noise;
namespace fs = std::filesystem;

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("check failed: " + what);
}

// Pieces from memory; before handing out a piece, runs the hook set for it.
class hooked_pieces : public engine::piece_source {
public:
    hooked_pieces(bytes patch, bytes head, bytes foot)
        : patch_(std::move(patch)), head_(std::move(head)), foot_(std::move(foot)) {}
    std::function<void()> before_patch = [] {};
    std::function<void()> before_head = [] {};
    bytes romfs_patch() override {
        before_patch();
        return patch_;
    }
    bytes head() override {
        before_head();
        return head_;
    }
    bytes foot() override { return foot_; }

private:
    bytes patch_, head_, foot_;
};

engine::name_lookup named(const std::string& name) {
    return [name] { return name; };
}

// The names in folder, hidden ones included, sorted.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct faults : ::testing::Test {
    test_support::temp_folder in, out;
    bytes old_romfs = test_support::padded(noise(64 * 1024, 1));
    bytes new_romfs = test_support::cat({bytes(old_romfs.begin(), old_romfs.begin() + 40000), noise(9000, 2),
                                         bytes(old_romfs.begin() + 30000, old_romfs.end())});
    bytes head = noise(32 * 1024, 3);
    bytes foot = noise(24 * 1024, 4);
    bytes delta = test_support::bsdiff(old_romfs, new_romfs);
    bytes previous = noise(5000, 5);
    std::string cia, patch;

    void SetUp() override {
        test_support::cia c;
        c.contents = {test_support::content(old_romfs)};
        cia = in.file("game.cia");
        test_support::write_file(cia, c.build());
        patch = in.file("patch.qmpatch");
        test_support::write_file(patch, test_support::patch_file({head, delta, foot}, {}, engine::build_key()));
    }

    bytes expected() const { return test_support::cat({head, new_romfs, foot}); }

    // folder holds only "patched.cia" with the earlier output.
    void as_before(const std::string& folder) const {
        check(entries(folder) == std::vector<std::string>{"patched.cia"}, "only the earlier output in " + folder);
        check(test_support::read_file(folder + "/patched.cia") == previous, "earlier output intact");
    }

    // Both ways of producing the game output; each must fail as engine::error,
    // with the fault given where one is.
    void both_fail(const std::string& folder, std::optional<engine::fault> expected = std::nullopt,
                   bool checkroom = true) const {
        auto fails_with = [&](const char* what, const std::function<void()>& produce) {
            bool failed = false;
            try {
                produce();
            } catch (const engine::error& e) {
                failed = true;
                if (expected)
                    check(e.fault() == *expected, std::string(what) + " fails with fault " +
                                                      std::to_string(static_cast<int>(*expected)) + ", not " +
                                                      std::to_string(static_cast<int>(e.fault())) + ": " + e.what());
            }
            check(failed, std::string(what) + " fails");
        };
        hooked_pieces source(delta, head, foot);
        engine::detail::output_options options;
        options.check_room = checkroom;
        fails_with("produceoutput", [&] {
            engine::detail::produce_output(target::game, cia, source, folder, named("patched.cia"),
                                           engine::no_progress(), options);
        });
        if (checkroom)  // the same steps, with the pieces of a patch file
            fails_with("patchgame", [&] { engine::patchgame(cia, patch, folder, named("patched.cia")); });
    }
};

// In a child with a private mount namespace: a fresh tmpfs of the given size
// at folder. Returns false when this system does not allow it.
bool mount_tmpfs(const std::string& folder, std::size_t size) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string options = "size=" + std::to_string(size);
    return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

constexpr const char* no_mount = "skip: no private tmpfs mounts here";

TEST_F(faults, disk_full_while_writing) {
    // the earlier output fits, then: no room for the new RomFS; room for the
    // new RomFS but not for the output; room for all of the output but its end.
    // Each is found before writing (the free space is known on tmpfs), and,
    // with that check left out, by the writes themselves: a full disk either way.
    const std::size_t need = expected().size();
    for (const bool check_first : {true, false}) {
        for (const std::size_t size : {std::size_t{16} << 10, previous.size() + new_romfs.size() + (20 << 10),
                                       need + previous.size() - (4 << 10)}) {
            SCOPED_TRACE(std::to_string(size) + (check_first ? " checked first" : " found by the writes"));
            const std::string folder = out.file("disk");
            fs::create_directory(folder);
            const std::string outcome = in_child({}, [&] {
                if (!mount_tmpfs(folder, size)) throw std::runtime_error(no_mount);
                test_support::write_file(folder + "/patched.cia", previous);
                both_fail(folder, engine::fault::disk_full, check_first);
                as_before(folder);
            });
            if (outcome.find(no_mount) != std::string::npos) GTEST_SKIP() << no_mount;
            EXPECT_EQ(outcome, "");
            fs::remove_all(folder);
        }
    }
    // and with room enough the same steps succeed
    const std::string folder = out.file("roomy");
    fs::create_directory(folder);
    EXPECT_EQ(in_child({},
                       [&] {
                           if (!mount_tmpfs(folder, 4 * need)) throw std::runtime_error(no_mount);
                           engine::patchgame(cia, patch, folder, named("patched.cia"));
                           check(test_support::read_file(folder + "/patched.cia") == expected(), "output written");
                       }),
              "");
}

TEST_F(faults, read_only_output_folder) {
    // a read-only file system: refused even to root
    const std::string ro = out.file("ro");
    fs::create_directory(ro);
    const std::string outcome = in_child({}, [&] {
        if (!mount_tmpfs(ro, 1 << 20)) throw std::runtime_error(no_mount);
        test_support::write_file(ro + "/patched.cia", previous);
        if (::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            throw std::runtime_error(no_mount);
        both_fail(ro, engine::fault::read_only);
        as_before(ro);
    });
    if (outcome.find(no_mount) != std::string::npos) {
        std::cout << "[ SKIPPED  ] read-only mount: " << no_mount << '\n';
    } else {
        EXPECT_EQ(outcome, "");
    }

    // a folder without write permission, written by a user who is not root
    const std::string locked = out.file("locked");
    fs::create_directory(locked);
    test_support::write_file(locked + "/patched.cia", previous);
    for (const std::string& p : {in.path().string(), out.path().string()}) ::chmod(p.c_str(), 0755);
    ::chmod(locked.c_str(), 0555);
    EXPECT_EQ(in_child({},
                       [&] {
                           if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                               throw std::runtime_error("cannot drop privileges");
                           both_fail(locked, engine::fault::read_only);
                       }),
              "");
    ::chmod(locked.c_str(), 0755);
    EXPECT_NO_THROW(as_before(locked));
}

TEST_F(faults, output_folder_goes_away_part_way) {
    // the folder is removed, or replaced by a file, once the new RomFS is
    // being written into it
    const struct {
        const char* name;
        std::function<void(const std::string&)> change;
    } cases[] = {
        {"removed", [](const std::string& f) { fs::remove_all(f); }},
        {"replaced by a file",
         [](const std::string& f) {
             fs::remove_all(f);
             test_support::write_file(f, bytes{1, 2, 3});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = out.file("chosen");
        fs::create_directory(folder);
        test_support::write_file(folder + "/patched.cia", previous);
        hooked_pieces source(delta, head, foot);
        source.before_head = [&] { c.change(folder); };
        EXPECT_THROW(engine::produce_output(target::game, cia, source, folder, named("patched.cia")), engine::error);
        EXPECT_EQ(out.entries(), fs::exists(folder) ? std::vector<std::string>{"chosen"} : std::vector<std::string>{});
        fs::remove_all(folder);
    }
}

TEST_F(faults, dump_changes_after_selection) {
    // the dump changes after its digest was checked, before it is read again
    const std::uint64_t romfs_at = test_support::cia{}.first_content() + 512;
    const struct {
        const char* name;
        std::function<void()> change;
        bool succeeds;
    } cases[] = {
        {"removed", [&] { fs::remove(cia); }, false},
        {"replaced by a folder",
         [&] {
             fs::remove(cia);
             fs::create_directory(cia);
         },
         false},
        {"emptied", [&] { fs::resize_file(cia, 0); }, false},
        {"cut before its RomFS fields", [&] { fs::resize_file(cia, test_support::cia{}.first_content() + 100); },
         false},
        // what is left of the RomFS is patched; the output has the delta's length
        {"cut inside its RomFS", [&] { fs::resize_file(cia, romfs_at + 1000); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cia);
        SetUp();
        test_support::write_file(out.file("patched.cia"), previous);
        hooked_pieces source(delta, head, foot);
        source.before_patch = c.change;
        if (c.succeeds) {
            engine::produce_output(target::game, cia, source, out.path().string(), named("patched.cia"));
            EXPECT_EQ(out.entries(), std::vector<std::string>{"patched.cia"});
            EXPECT_EQ(test_support::read_file(out.file("patched.cia")).size(), expected().size());
        } else {
            EXPECT_THROW(engine::produce_output(target::game, cia, source, out.path().string(), named("patched.cia")),
                         engine::error);
            EXPECT_NO_THROW(as_before(out.path().string()));
        }
        fs::remove_all(cia);
    }
}

TEST_F(faults, output_name_names_a_folder) {
    // an existing subfolder with contents under the output name is neither
    // replaced nor changed; "." and ".." name folders too
    fs::create_directory(out.path() / "patched.cia");
    test_support::write_file(out.file("patched.cia/inside"), previous);
    for (const char* name : {"patched.cia", ".", ".."}) {
        SCOPED_TRACE(name);
        hooked_pieces source(delta, head, foot);
        EXPECT_THROW(engine::produce_output(target::game, cia, source, out.path().string(), named(name)),
                     engine::error);
        EXPECT_EQ(out.entries(), std::vector<std::string>{"patched.cia"});
        EXPECT_EQ(entries(out.file("patched.cia")), std::vector<std::string>{"inside"});
        EXPECT_EQ(test_support::read_file(out.file("patched.cia/inside")), previous);
    }
}

// An output that would replace what it is made from, the dump or the patch
// file, is refused whatever path leads to that file, before anything is
// written; the files and the folder stay as they were.
TEST_F(faults, an_output_never_replaces_what_it_is_made_from) {
    fs::create_directory(in.path() / "sub");
    fs::create_hard_link(cia, in.file("hard.cia"));
    fs::create_symlink(cia, in.file("link.cia"));
    const bytes dump = test_support::read_file(cia);
    const bytes patch_bytes = test_support::read_file(patch);
    const std::vector<std::string> before = entries(in.path().string());
    const struct {
        const char* what;
        std::string out_dir;
        const char* name;
        bool pieces_too;  // also made from pieces in memory (only the dump is a file then)
    } cases[] = {
        {"the same path", in.path().string(), "game.cia", true},
        {"a path through ..", in.file("sub/.."), "game.cia", true},
        {"a hard link", in.path().string(), "hard.cia", true},
        {"a symbolic link", in.path().string(), "link.cia", true},
        {"the patch file", in.path().string(), "patch.qmpatch", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto refused = [&](const std::function<void()>& produce) {
            try {
                produce();
                ADD_FAILURE() << "the output was written";
            } catch (const engine::error& e) {
                EXPECT_EQ(e.fault(), engine::fault::output_is_input) << e.what();
            }
        };
        refused([&] { engine::patchgame(cia, patch, c.out_dir, named(c.name)); });
        if (c.pieces_too) {
            hooked_pieces source(delta, head, foot);
            refused([&] { engine::produce_output(target::game, cia, source, c.out_dir, named(c.name)); });
        }
        // what a front end asks before any work
        refused([&] { engine::check_not_an_input(c.out_dir, c.name, {cia, patch}); });
        EXPECT_EQ(test_support::read_file(cia), dump);
        EXPECT_EQ(test_support::read_file(patch), patch_bytes);
        EXPECT_EQ(entries(in.path().string()), before);
    }
    // another name in the same folder is no input: written as always
    hooked_pieces source(delta, head, foot);
    engine::produce_output(target::game, cia, source, in.path().string(), named("patched.cia"));
    EXPECT_EQ(test_support::read_file(in.file("patched.cia")), expected());
    EXPECT_NO_THROW(engine::check_not_an_input(in.path().string(), "missing.cia", {cia, patch}));
}

// ---------------------------------------------------------------- stale temporary files

// Temporary files of processes that ended without removing them go at the
// next remove_stale(); those of running processes, this one included, stay.
TEST(stale, the_files_of_ended_processes_go_and_those_of_running_ones_stay) {
    test_support::temp_folder dir;
    const std::string folder = dir.path().string();
    auto names = [&] {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(dir.path())) n.push_back(e.path().filename().string());
        return n;
    };
    const bytes data = noise(4096, 1);

    // a child that writes a temporary file and waits, then ends without
    // removing it (as if killed)
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        auto* left = new engine::detail::pending_file(folder, "jeu.cia");
        left->write(data.data(), data.size());
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(go[0], &byte, 1);
        ::_exit(0);
    }
    ::close(go[0]);
    for (int i = 0; i < 500 && names().empty(); ++i) ::usleep(10000);
    ASSERT_EQ(names().size(), 1u);
    EXPECT_EQ(engine::detail::pending_owner(names()[0]), static_cast<std::uint64_t>(child));

    engine::detail::pending_file mine(folder, "new");     // this process's, alive
    test_support::write_file(dir.file("jeu.cia"), data);  // an output, never touched
    engine::detail::remove_stale(folder);
    EXPECT_EQ(names().size(), 3u) << "a running process's file was removed";

    ASSERT_EQ(::write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    engine::detail::remove_stale(folder);
    std::vector<std::string> left = names();
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[1], "jeu.cia");
    EXPECT_EQ(engine::detail::pending_owner(left[0]), static_cast<std::uint64_t>(::getpid()));
}

TEST(stale, only_our_names_are_read) {
    const struct {
        const char* name;
        std::optional<std::uint64_t> owner;
    } cases[] = {
        {".jeu.cia.patching-4242.Ab12Cd", 4242},
        {".new.patching-1.aaaaaa", 1},
        {".a.b.patching-77.x.patching-88.Zz9Zz9", 88},  // the last mark counts
        {".new.patching-.Ab12Cd", std::nullopt},
        {".new.patching-12a.Ab12Cd", std::nullopt},
        {".new.patching-12.Ab12C", std::nullopt},
        {".new.patching-12.Ab-2Cd", std::nullopt},
        {".new.patching-12345678901.Ab12Cd", std::nullopt},  // more than 10 digits
        {"new.patching-12.Ab12Cd", std::nullopt},
        {"..patching-12.Ab12Cd", std::nullopt},  // no stem
        {".new.XXXXXX", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::detail::pending_owner(c.name), c.owner) << c.name;
}

}  // namespace
