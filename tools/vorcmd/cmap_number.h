// A number of corosync's configuration, as the daemon takes it from cmap:
// checked against its range, never clamped or guessed.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

// A value as cmap keeps it: corosync types the keys it knows, and keeps the
// others as the text of the configuration file.
struct CmapValue {
    enum class Kind { kUnsigned, kSigned, kText, kOther };
    Kind kind = Kind::kOther;
    uint64_t unsignedValue = 0;
    int64_t signedValue = 0;
    std::string text;
};

// The value of `key` as a number from min to max: an integer of any type, or
// a text of decimal digits alone. Otherwise nullopt, and *why says, naming
// the key and the value, what the key takes.
std::optional<uint64_t> CmapNumberIn(const std::string &key, const CmapValue &value, uint64_t min,
                                     uint64_t max, std::string *why);
