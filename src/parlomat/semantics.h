// The semantic result interpreter.
#pragma once

#include <cstdint>
#include <optional>

#include "parlomat/app_data.h"
#include "parlomat/thread_annotations.h"

namespace kuv {

// Takes app_data::data_mtx_ for its whole run; the caller must not hold it.
// A result accepted in `accepted_in` is dropped when that session number is
// no longer current by the time the lock is taken.
void semantics_parser(const char* semantics, std::optional<std::uint64_t> accepted_in = std::nullopt)
    EXCLUDES(global_data->data_mtx_);

}  // namespace kuv
