#include <unistd.h>

#include "cli/console.hpp"

namespace cli {

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

void utf8_console() {}

}  // namespace cli
