// Handing the bytes of a file being made to the threads that write and sum
// them, so that whoever makes the bytes goes on meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/progress.hpp"
#include "engine/types.hpp"
#include "workers/pipeline.hpp"

namespace engine::detail {

// Hands the bytes given to it, in order and with their offsets, to one or
// more functions that each run on a thread of their own (one writes them,
// another sums them, ...): the stages of a pipeline. Each function sees
// every byte, in order, once the function before it is done with them;
// hand_over() takes the caller's buffer whole and gives back another, one of
// a few, once every function is done with it; it waits only when every
// buffer waits to be handed on. The functions must not touch what the giving
// thread uses, nor what the others use. Where not every thread can be had,
// or the process may use one core only, the functions are called at once,
// in turn.
class write_behind {
public:
    using work = std::function<void(std::uint64_t offset, const std::uint8_t* data, std::size_t n)>;
    // The first byte handed over is at offset; p is the giving thread's: a
    // cancel stops a wait for a buffer.
    write_behind(std::uint64_t offset, std::vector<work> works, progress& p);
    // Stops the threads after the bytes they hand on now; what waits is
    // dropped.
    ~write_behind();
    write_behind(const write_behind&) = delete;
    write_behind& operator=(const write_behind&) = delete;

    // The first n bytes of buffer; buffer becomes another one, of any size
    // but 0 (a spare one, or a new one of a MiB). Fails with what failed on
    // a thread, if anything has.
    void hand_over(bytes& buffer, std::size_t n);
    // Waits until every byte given is handed on, ends the threads and passes
    // on what failed on them.
    void finish();
    // False where the functions run on the giving thread: no thread could be
    // had, or the process may use one core only.
    bool threaded() const { return stages_.threaded(); }

    // A buffer on its way: the first n bytes of data, at offset.
    struct filled {
        std::uint64_t offset = 0;
        bytes data;  // the first n bytes
        std::size_t n = 0;
    };

private:
    std::uint64_t offset_;
    pipeline<filled> stages_;
};

}  // namespace engine::detail
