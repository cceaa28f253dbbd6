// The one error type of the engine. Every failure of an engine operation is
// raised through fail(); callers catch engine::error (or std::exception).
#pragma once

#include <stdexcept>
#include <string>

namespace engine {

class error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what);

}  // namespace engine
