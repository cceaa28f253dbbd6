// Running a piece of a test in a forked child, under resource limits that
// would otherwise hit the whole test program (or the machine).
#pragma once

#include <sys/resource.h>

#include <functional>
#include <string>
#include <vector>

namespace test_support {

// True when the tests run under AddressSanitizer, whose shadow memory needs
// far more address space than any RLIMIT_AS that tests would set.
constexpr bool addresssanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

struct rlimit_setting {
    int resource;  // RLIMIT_AS, RLIMIT_FSIZE...
    rlim_t value;
};

// Forks; the child sets the limits, runs body and exits. Returns "" when body
// returned, else what went wrong: the message of an exception body threw,
// or how the child ended (a signal, e.g. SIGKILL from the OOM killer).
std::string in_child(const std::vector<rlimit_setting>& limits, const std::function<void()>& body);

}  // namespace test_support
