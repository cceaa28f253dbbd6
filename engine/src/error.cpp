/*
 * Raises the engine's error type, with the message, for its callers.
 */
#include "engine/error.hpp"

namespace engine {

void fail(const std::string& what) { throw error(what); }

}  // namespace engine
