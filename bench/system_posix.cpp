#include <sys/resource.h>
#include <unistd.h>

#include "system.hpp"

namespace benchsystem {

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

std::FILE* openfile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

long peakkib() {
    rusage ru{};
    return ::getrusage(RUSAGE_SELF, &ru) == 0 ? ru.ru_maxrss : -1;
}

bool isterminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

}  // namespace benchsystem
