// Running one engine call without freezing the window's painting.
#pragma once

#include <functional>

namespace frontend {

// Runs job to its end and rethrows whatever it threw, on the calling thread.
using runner = std::function<void(const std::function<void()>& job)>;

// Runs job on a worker thread while the calling (interface) thread waits in a
// local event loop that excludes user input: the window repaints and queued
// calls run, but no button reacts until job has ended; the input is delivered
// afterwards. A failure of job is rethrown here.
void runinbackground(const std::function<void()>& job);

// Runs job right here (tests).
void runinline(const std::function<void()>& job);

}  // namespace frontend
