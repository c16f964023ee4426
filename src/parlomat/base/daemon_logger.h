// The logger of the daemon's own debug lines, and the names of both debug
// loggers. Fetched by name for each message, as the logging facility asks,
// so that start-up's configuration of it applies wherever it is used.
#pragma once

#include "kuvlogger/kuv_logger.h"

namespace kuv {

constexpr const char* k_daemon_logger_name = "parlomat";
// The speech client's (KelbotASR).
constexpr const char* k_speech_logger_name = "kuv_external_bidu";

inline log::logger_ptr logger()
{
    return log::get(k_daemon_logger_name);
}

}  // namespace kuv
