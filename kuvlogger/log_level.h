// The logging facility's levels, without the logging library: for code that
// names a level (the settings) and writes nothing.
#pragma once

namespace kuv {
namespace log {

// Values equal spdlog's level numbers, so conversion is by value.
enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, err = 4, critical = 5, off = 6 };

}  // namespace log
}  // namespace kuv
