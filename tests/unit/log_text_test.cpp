// Text from peers as it goes into a log line.
#include "parlomat/base/log_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kuv {
namespace {

TEST(LogText, TextBeyondTheBoundIsCutAtACharacterBoundaryAndItsSizeGiven)
{
    // The expected sizes below put this bound at 4096 bytes: one byte more gives a text reported
    // as 4097.
    const std::string bound(k_max_logged_text, 'a');
    // U+4F60, three bytes in UTF-8.
    const std::string ni = "\xE4\xBD\xA0";
    struct Case {
        const char* name;
        std::string text;
        std::string logged;
    };
    // With 4095 letters before it, the three-byte character would be split at 4096, so the cut
    // moves back to 4095. Continuation bytes alone offer no boundary, so the search gives up after
    // three steps back and keeps 4093 of 4106 bytes.
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"short", "你好", "你好"},
        {"exactly the bound", bound, bound},
        {"one byte more", bound + "b", bound + "... (4097 bytes)"},
        {"a character across the bound", bound.substr(1) + ni, bound.substr(1) + "... (4098 bytes)"},
        {"a character ending at the bound", bound.substr(3) + ni + "b", bound.substr(3) + ni + "... (4097 bytes)"},
        {"bytes that never end a character", std::string(k_max_logged_text + 10, '\x80'),
         std::string(k_max_logged_text - 3, '\x80') + "... (4106 bytes)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bounded_for_log(c.text), c.logged) << c.name;
    }
}

TEST(LogText, ANullCStringIsLoggedAsNull)
{
    // Building a std::string from a null pointer is undefined, so null must be caught first.
    EXPECT_EQ(bounded_for_log(static_cast<const char*>(nullptr)), "(null)");
    EXPECT_EQ(bounded_for_log("dialog"), "dialog");
}

}  // namespace
}  // namespace kuv
