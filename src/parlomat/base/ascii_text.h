// Comparisons of protocol words (HTTP media types, header directives) that
// ignore case, as their grammars say.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace kuv {

// Whether `text` is `lower_case` in any mix of cases.
inline bool equals_ignoring_case(std::string_view text, std::string_view lower_case)
{
    return text.size() == lower_case.size() &&
           std::equal(text.begin(), text.end(), lower_case.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace kuv
