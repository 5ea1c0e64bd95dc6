/*
 * Puts a character count, in plain decimal digits, into fixed English and Korean phrases.
 */
#include "model/KeyLengthLabel.h"

#include <string>

namespace morvane {

LocalizedText keyLengthLabel(std::int64_t characters) {
    const std::string n = std::to_string(characters);
    return {"A " + n + "-character key", n + "자 길이의 키"};
}

}  // namespace morvane
