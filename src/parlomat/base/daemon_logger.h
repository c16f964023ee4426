// The logger of the daemon's own debug lines. Fetched by name for each
// message, as the logging facility asks, so that start-up's configuration of
// it applies wherever it is used.
#pragma once

#include "kuvlogger/kuv_logger.h"

namespace kuv {

inline log::logger_ptr logger()
{
    return log::get("parlomat");
}

}  // namespace kuv
