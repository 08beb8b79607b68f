/*
 * Turns a cmap value of whichever kind into one unsigned 64-bit number, tests that number against
 * the caller's range, and on refusal builds a message from the value as it was given.
 */
#include "tools/vorcmd/cmap_number.h"

#include "tools/vorcmd/log.h"

namespace {

// What the refusal shows of the value: a text in quotes, as written.
std::string Shown(const CmapValue &v)
{
    switch (v.kind) {
    case CmapValue::Kind::kUnsigned: return std::to_string(v.unsignedValue);
    case CmapValue::Kind::kSigned: return std::to_string(v.signedValue);
    case CmapValue::Kind::kText: return "\"" + Printable(v.text.c_str(), v.text.size()) + "\"";
    case CmapValue::Kind::kOther: break;
    }
    return "a value of another type";
}

// Decimal digits alone, without sign, space or an end of other characters.
std::optional<uint64_t> Digits(const std::string &text)
{
    // Without this the loop would not run and an empty text would pass as 0.
    if (text.empty())
        return std::nullopt;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently: after
        // 1844674407370955161 a digit 5 still fits, giving UINT64_MAX, and a 6 is refused.
        if (n > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

}  // namespace

std::optional<uint64_t> CmapNumberIn(const std::string &key, const CmapValue &value, uint64_t min,
                                     uint64_t max, std::string *why)
{
    std::optional<uint64_t> n;
    switch (value.kind) {
    case CmapValue::Kind::kUnsigned: n = value.unsignedValue; break;
    case CmapValue::Kind::kSigned:
        // A negative number leaves n empty; cast, -1 would become UINT64_MAX and could pass a wide
        // range.
        if (value.signedValue >= 0)
            n = static_cast<uint64_t>(value.signedValue);
        break;
    case CmapValue::Kind::kText: n = Digits(value.text); break;
    case CmapValue::Kind::kOther: break;
    }
    // Both bounds are inclusive, and *why stays untouched on success.
    if (n && *n >= min && *n <= max)
        return n;
    const std::string range = max == min + 1 ? std::to_string(min) + " or " + std::to_string(max)
                                             : "a number from " + std::to_string(min) + " to " +
                                                   std::to_string(max);
    *why = "corosync's " + key + " is " + Shown(value) + ": it must be " + range;
    return std::nullopt;
}
