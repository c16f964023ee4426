#include "kuvlogger/kuv_logger.h"

#include <spdlog/fmt/fmt.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <ctime>
#include <exception>
#include <mutex>

namespace kuv {
namespace log {
namespace {

// spdlog re-applies the registry's formatter to every sink of a logger it
// creates, so a pre-formatted record cannot be told apart by the sink alone.
// This formatter writes spdlog's default layout for ordinary messages and the
// payload untouched for records of level "off", which no logger can emit:
// that is how the error line reaches a sink without pattern, level or colour.
class PassthroughFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override
    {
        if (msg.level == spdlog::level::off) {
            dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
            return;
        }
        pattern_.format(msg, dest);
    }

    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<PassthroughFormatter>(); }

private:
    spdlog::pattern_formatter pattern_;
};

void install_formatter_once()
{
    static const bool installed = [] {
        spdlog::set_formatter(std::make_unique<PassthroughFormatter>());
        return true;
    }();
    (void)installed;
}

std::string local_time_text()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[100];
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer, n);
}

void write_error_line(const std::string& name, const char* what, const sink_ptrs& sinks)
{
    const std::string line =
        fmt::format("[*** KUV LOG ERROR ***] [{}] [{}] [{}]{}", name, what, local_time_text(), "\n");
    const spdlog::details::log_msg record(name, spdlog::level::off, line);
    for (const auto& sink : sinks) {
        try {
            sink->log(record);
        } catch (const std::exception&) {
            // A sink that cannot write has nowhere to report to.
        }
    }
}

}  // namespace

SinkConfiger::SinkConfiger(bool multi_thread) : multi_thread_(multi_thread) {}

const sink_ptrs& SinkConfiger::sinks() const
{
    return sinks_;
}

SinkConfiger& SinkConfiger::add_stdout()
{
    install_formatter_once();
    static const auto locked = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    static const auto unlocked = std::make_shared<spdlog::sinks::stdout_sink_st>();
    if (multi_thread_) {
        sinks_.push_back(locked);
    } else {
        sinks_.push_back(unlocked);
    }
    return *this;
}

const SinkConfiger& SinkConfiger::set_as_default() const
{
    if (!sinks_.empty()) {
        default_() = sinks_;
    }
    return *this;
}

const sink_ptrs& SinkConfiger::get_default()
{
    return default_();
}

Level& SinkConfiger::flush_level()
{
    static Level level = Level::off;
    return level;
}

sink_ptrs& SinkConfiger::default_()
{
    static sink_ptrs sinks = [] {
        install_formatter_once();
        return sink_ptrs{std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>()};
    }();
    return sinks;
}

namespace internal {

void config(const std::string& name, const sink_ptrs& sinks)
{
    if (sinks.empty()) {
        config(name, SinkConfiger::get_default());
        return;
    }
    install_formatter_once();
    try {
        auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
        // Registers it with the registry's formatter and level; refuses a
        // name that is taken.
        spdlog::initialize_logger(logger);
        logger->flush_on(static_cast<spdlog::level::level_enum>(SinkConfiger::flush_level()));
    } catch (const std::exception& e) {
        write_error_line(name, e.what(), sinks);
    }
}

}  // namespace internal

void config(const std::string& name)
{
    internal::config(name, SinkConfiger::get_default());
}

void config(const std::string& name, const SinkConfiger& configer)
{
    internal::config(name, configer.sinks());
}

logger_ptr get(const std::string& name)
{
    if (auto logger = spdlog::get(name)) {
        return logger;
    }
    // The first lines of two threads would both configure the logger, and
    // the second would report its name as taken on every sink.
    static std::mutex config_mtx;
    const std::lock_guard<std::mutex> lock(config_mtx);
    if (auto logger = spdlog::get(name)) {
        return logger;
    }
    config(name);
    return spdlog::get(name);
}

void set_level(const std::string& name, Level level)
{
    if (auto logger = get(name)) {
        logger->set_level(static_cast<spdlog::level::level_enum>(level));
    }
}

}  // namespace log
}  // namespace kuv
