// Helpers shared by the fuzz harnesses: splitting one input into NUL-terminated pieces.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace fuzz {

// Splits data at each zero byte into at most max_parts texts (the last takes the rest), so that
// one input can feed a function that takes several texts.
inline std::vector<std::string> split(const uint8_t *data, size_t size, size_t max_parts) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0 && parts.size() < max_parts)
            parts.emplace_back();
        else
            parts.back().push_back((char)data[i]);
    }
    while (parts.size() < max_parts)
        parts.emplace_back();
    return parts;
}

} // namespace fuzz
