// The LED command record, "%d %d\n", and the journal fields the LED stand-in
// writes for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct LedCommand {
    std::string type;
    std::string value;
};

// Exactly two decimal numbers, one space between them and a line feed after
// them; anything else is not a record the daemon would write.
std::optional<LedCommand> parse_led_command(std::string_view record);

// The journal fields after the raw record, tab-separated, without line end.
std::string led_journal_fields(std::string_view record);

}  // namespace sim
