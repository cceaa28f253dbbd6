#include "frontend/failure.hpp"

namespace frontend {

void fail(const std::string& what) { throw failure(what); }

}  // namespace frontend
