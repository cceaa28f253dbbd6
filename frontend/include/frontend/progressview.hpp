// What the work runner needs of the progress window.
#pragma once

#include <QString>
#include <cstdint>

#include "engine/progress.hpp"

namespace frontend {

class progress_view {
public:
    virtual ~progress_view() = default;
    // Opens the window; its "Annuler" asks job to stop (job.cancel()).
    virtual void open(engine::progress& job) = 0;
    // While open: "Annuler" now asks job to stop; none: it does nothing.
    virtual void attach(engine::progress* job) = 0;
    // What is being done (the stage, for the output caption names, "Jeu de
    // base (1/2)", or none), and how far: done of total bytes (total 0: not
    // known yet).
    virtual void update(engine::stage s, const QString& caption, std::uint64_t done, std::uint64_t total) = 0;
    virtual void close() = 0;
};

// The property that marks a window whose input goes through while a job
// runs (the progress window).
inline constexpr char takes_input_while_busy[] = "takes_input_while_busy";

}  // namespace frontend
