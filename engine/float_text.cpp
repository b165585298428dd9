#include "engine/float_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tamrik {

std::size_t float_text_write(char* buffer, f64 value) {
    if (std::isnan(value)) {
        std::memcpy(buffer, "nan", 3);
        return 3;
    }
    if (std::isinf(value)) {
        if (value < 0) {
            std::memcpy(buffer, "-inf", 4);
            return 4;
        }
        std::memcpy(buffer, "inf", 3);
        return 3;
    }
    auto result = std::to_chars(buffer, buffer + FLOAT_TEXT_MAX_LENGTH, value, std::chars_format::fixed, 6);
    std::size_t length = static_cast<std::size_t>(result.ptr - buffer);
    // Fixed notation with precision 6 always has a point: strip the zeros
    // after it, then the point itself when nothing is left after it.
    while (length > 0 && buffer[length - 1] == '0') --length;
    if (length > 0 && buffer[length - 1] == '.') --length;
    // A negative value that rounds to zero keeps no sign.
    if (length == 2 && buffer[0] == '-' && buffer[1] == '0') {
        buffer[0] = '0';
        length = 1;
    }
    return length;
}

std::string float_text(f64 value) {
    char buffer[FLOAT_TEXT_MAX_LENGTH];
    return std::string{buffer, float_text_write(buffer, value)};
}

}  // namespace tamrik
