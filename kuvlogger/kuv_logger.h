// Named loggers over spdlog. Every component fetches its logger by name for
// each message: kuv::log::get("parlomat")->debug("{} ...", __func__, ...).
// No exception leaves this layer; a logger that cannot be created is reported
// as one plain error line on the sinks it was meant to use.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>
#include <vector>

#include "kuvlogger/log_level.h"

namespace kuv {
namespace log {

using sink_ptrs = std::vector<std::shared_ptr<spdlog::sinks::sink>>;
using logger_ptr = std::shared_ptr<spdlog::logger>;

// Builds a sink list; can make it the process-wide default for loggers that
// are created later through get().
class SinkConfiger {
public:
    explicit SinkConfiger(bool multi_thread);

    const sink_ptrs& sinks() const;
    SinkConfiger& add_stdout();
    // An empty list is ignored, so the default list never becomes empty.
    // Replaces the default without a lock: call only during start-up.
    const SinkConfiger& set_as_default() const;

    static const sink_ptrs& get_default();
    static Level& flush_level();

protected:
    static sink_ptrs& default_();

    bool multi_thread_;
    sink_ptrs sinks_;
};

namespace internal {
void config(const std::string& name, const sink_ptrs& sinks);
}

void config(const std::string& name);
void config(const std::string& name, const SinkConfiger& configer);
logger_ptr get(const std::string& name);
void set_level(const std::string& name, Level level);

}  // namespace log
}  // namespace kuv
