/*
 * Writes a uuid as lowercase hex without dashes, high half of each byte first: 0x3f gives "3f".
 */
#include "vexa/vexa.h"

namespace vexa {

std::string uuid::to_string() const {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes_) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace vexa
