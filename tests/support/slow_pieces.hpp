// Pieces whose head is slow to come, as from a slow card: head() first calls
// ready (the new RomFS is then in its temporary file), then waits up to
// `waits` times 5 ms, stopping only when the apply is cancelled. Head and
// foot are 8 bytes each.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "engine/output.hpp"
#include "engine/types.hpp"

namespace test_support {

class slow_pieces : public engine::piece_source {
public:
    slow_pieces(engine::bytes patch, std::function<void()> ready, int waits)
        : patch_(std::move(patch)), ready_(std::move(ready)), waits_(waits) {}
    engine::bytes romfs_patch() override { return patch_; }
    engine::bytes head() override {
        ready_();
        for (int i = 0; i < waits_; ++i) {
            watched().checkpoint();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return engine::bytes(8, 'H');
    }
    engine::bytes foot() override { return engine::bytes(8, 'F'); }

private:
    engine::bytes patch_;
    std::function<void()> ready_;
    int waits_;
};

}  // namespace test_support
