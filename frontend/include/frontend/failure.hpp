// The front end's failure type (a missing resource, cue, catalogue key...).
#pragma once

#include <stdexcept>
#include <string>

namespace frontend {

class failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what);

}  // namespace frontend
