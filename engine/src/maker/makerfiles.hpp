// The files and folders a making or a trial writes before its results are
// in place: under temporary names in the destination, removed when the run
// fails, and known to abandon_makings(), which removes them when the command
// ends at a signal. Each is registered under one lock, taken for as long as
// it is created, renamed into place or removed, so that an ending signal
// never falls between a file's creation and its registration.
//
// A result is put in place under that lock too, as one step (the three
// pieces of a DOSSIER together), and only while the command has not been
// asked to end (end_makings_when): a signal that came before it leaves
// nothing, one that comes after finds the result whole and named among the
// results in place.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/progress.hpp"
#include "engine/types.hpp"
#include "output/pending_file.hpp"

namespace engine::detail {

// A temporary file in folder under a short fixed name (".<stem>.patching-
// <pid>.XXXXXX", whatever the output's name), with a plain create's
// permissions once settled; removed unless committed.
class maker_pending {
public:
    maker_pending(const std::string& folder, const std::string& stem);
    ~maker_pending();
    maker_pending(const maker_pending&) = delete;
    maker_pending& operator=(const maker_pending&) = delete;

    const std::string& path() const { return file_->temporary(); }
    void write(const std::uint8_t* data, std::size_t n) { file_->write(data, n); }
    // Puts the file on the device with a plain create's permissions.
    void settle() { file_->settle(); }
    // Renames it onto destination (same folder).
    void commit(const std::string& destination);
    // The same for a result, shown as the publisher knows it ("SORTIE
    // « jeu.qmpatch »"): cancelled instead once the command is ending.
    void put_in_place(const std::string& destination, const std::string& shown);

private:
    std::optional<pending_file> file_;
    std::string temporary_;
};

// A folder the making needs: made when missing (its parent must exist) and
// removed again, with what the run renamed into it, unless its result is
// put in place whole.
class maker_folder {
public:
    explicit maker_folder(std::string path);
    ~maker_folder();
    maker_folder(const maker_folder&) = delete;
    maker_folder& operator=(const maker_folder&) = delete;

    // Renames each file (from, name) onto its name inside this folder, and
    // keeps the folder, as one result shown as shown; cancelled instead
    // once the command is ending.
    void put_in_place(const std::vector<std::pair<std::string, std::string>>& files, const std::string& shown);

private:
    std::string path_;
    bool made_ = false;
    std::vector<std::string> placed_;
};

// A hidden folder ".<stem>.XXXXXX" in parent for the files of one making,
// removed with everything put in it.
class scratch_folder {
public:
    scratch_folder(const std::string& parent, const std::string& stem);
    ~scratch_folder();
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;

    const std::string& path() const { return path_; }
    // Writes data as name inside, settled, and returns its path.
    std::string write(const std::string& name, const bytes& data);

private:
    std::string path_;
    std::vector<std::string> names_;
};

// Runs place, which puts a result in place (a title's folder), as one step
// with respect to abandon_makings(), the result shown as shown; cancelled
// instead once the command is ending.
void put_in_place(const std::string& shown, const std::function<void()>& place);

// A run whose files are removed by its own unwinding (a folder trial, whose
// temporary folders the engine removes): while it lives, abandon_makings()
// cancels p and waits until it is gone. Once abandon_makings() has begun, a
// new one, and one that ends, waits for ever: the process is about to exit.
class maker_watch {
public:
    explicit maker_watch(progress& p);
    ~maker_watch();
    maker_watch(const maker_watch&) = delete;
    maker_watch& operator=(const maker_watch&) = delete;

private:
    progress& progress_;
};

}  // namespace engine::detail
