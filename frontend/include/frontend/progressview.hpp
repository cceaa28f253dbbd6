// What the work runner needs of the progress window.
#pragma once

#include <QString>
#include <cstdint>

#include "engine/progress.hpp"

namespace frontend {

class progressview {
public:
    virtual ~progressview() = default;
    // Opens the window; its "Annuler" asks job to stop (job.cancel()).
    virtual void open(engine::progress& job) = 0;
    // What is being done, and how far: done of total bytes (total 0: not known yet).
    virtual void update(const QString& what, std::uint64_t done, std::uint64_t total) = 0;
    virtual void close() = 0;
};

// The text the progress window shows for an engine stage.
QString stagetext(engine::stage s);

}  // namespace frontend
