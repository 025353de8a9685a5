// Small text helpers shared by parsers and message formats.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Trims ASCII white space (space, tab, CR, LF, VT, FF) from both ends.
std::string_view trimSpace(std::string_view text);
// Splits at every occurrence of `sep`; "" gives one empty piece, like Go's strings.Split.
std::vector<std::string> splitString(std::string_view text, char sep);
std::string toLowerAscii(std::string_view text);
bool equalFoldAscii(std::string_view a, std::string_view b);
bool startsWith(std::string_view text, std::string_view prefix);
bool containsText(std::string_view text, std::string_view part);
// Go's "%v" of a list of texts: "[a b c]".
std::string goList(const std::vector<std::string>& items);
// Go's "%.1f".
std::string formatFixed1(double value);
// Parses a whole decimal integer (optional sign); false on any other text or overflow.
bool parseInt64(std::string_view text, long long& out);

}  // namespace korvane
