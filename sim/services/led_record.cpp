/*
 * Splits an LED record into its two numbers and renders them as journal fields, with question
 * marks in place of both when the record is malformed.
 */
#include "sim/services/led_record.h"

#include "sim/common/journal_text.h"

namespace sim {

std::optional<LedCommand> parse_led_command(std::string_view record)
{
    if (record.empty() || record.back() != '\n') {
        return std::nullopt;
    }
    record.remove_suffix(1);
    const auto space = record.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    // Only the first space splits, so "1 2 3\n" leaves "2 3" as the value for the number check.
    LedCommand command{std::string(record.substr(0, space)), std::string(record.substr(space + 1))};
    if (!is_decimal_int(command.type) || !is_decimal_int(command.value)) {
        return std::nullopt;
    }
    return command;
}

std::string led_journal_fields(std::string_view record)
{
    const auto command = parse_led_command(record);
    if (!command) {
        return "type=?\tvalue=?";
    }
    return "type=" + command->type + "\tvalue=" + command->value;
}

}  // namespace sim
