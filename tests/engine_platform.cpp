// What the engine asks of the system (platform/platform.hpp) that no other
// room's tests reach: the processors the process may use.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <thread>

#include "platform/platform.hpp"

namespace {

TEST(usable_cores, at_least_one_and_no_more_than_the_machine_has) {
    const unsigned n = engine::platform::usable_cores();
    EXPECT_GE(n, 1u);
    if (std::thread::hardware_concurrency() != 0) {
        EXPECT_LE(n, std::thread::hardware_concurrency());
    }
}

#if defined(__linux__)
// Pinned (as taskset pins a program), the count follows the pinning, not
// the machine.
TEST(usable_cores, follows_the_affinity) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = engine::platform::usable_cores();
    ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(engine::platform::usable_cores(), static_cast<unsigned>(CPU_COUNT(&before)));
}
#endif

}  // namespace
