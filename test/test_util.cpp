// The compiled part of test_util.h, linked into every suite: regular-expression search, kept
// here so that <regex> is compiled once and not in every suite.
#include "test_util.h"

#include <regex>

namespace test_util {

bool search_pattern(const std::string &text, const std::string &pattern, std::string *found) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern)))
        return false;
    *found = m.size() > 1 ? m[1].str() : m[0].str();
    return true;
}

} // namespace test_util
