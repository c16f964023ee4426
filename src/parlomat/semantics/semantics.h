// The semantic result interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "parlomat/base/thread_annotations.h"
#include "parlomat/state/app_data.h"

namespace kuv {

// Far larger than any real result, whose answers are a few kilobytes. A
// larger result is unusable: it is refused before it is parsed, so that a
// peer cannot make the daemon hold and log copies of it by the megabyte.
constexpr std::size_t k_max_result_bytes = std::size_t{1024} * 1024;

// Far deeper than any real result. A result nested deeper is unusable: the
// parser drops the deeper levels as it reads them and refuses the result,
// so nothing that walks it (the debug serialisation, the decision) recurses
// without bound on an engine thread's stack.
constexpr int k_max_result_depth = 64;

// A semantic result as JSON, or why it is unusable (too large, nested too
// deep, or the parser's own message): the daemon answers it with a default
// prompt.
struct ParsedResult {
    std::optional<nlohmann::json> value;
    std::string unusable;
};

ParsedResult parse_semantic_result(std::string_view text);

// Takes the record's session lock for its whole run; the caller must hold no
// session lock. A result accepted in `accepted_in` is dropped when that
// session number is no longer current by the time the lock is taken.
void semantics_parser(app_data& data, const char* semantics, std::optional<std::uint64_t> accepted_in = std::nullopt)
    EXCLUDES(session_role);

}  // namespace kuv
