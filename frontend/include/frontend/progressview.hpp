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
    // What is being done, and how far: done of total bytes (total 0: not known yet).
    virtual void update(const QString& what, std::uint64_t done, std::uint64_t total) = 0;
    virtual void close() = 0;
};

// The text the progress window shows for an engine stage.
QString stage_text(engine::stage s);
// The same said of the output caption names: "Jeu de base (1/2) :
// application du patch…"; stage_text(s) alone without a caption.
QString stage_text(engine::stage s, const QString& caption);

}  // namespace frontend
