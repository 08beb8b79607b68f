// Reading the daemon's JSON: a member or nothing, any value as text.
#pragma once

#include <string>
#include <string_view>

#include "tools/common/json.h"

inline const json::Value &Field(const json::Value &object, std::string_view name)
{
    static const json::Value none;
    const json::Value *v = object.Find(name);
    return v ? *v : none;
}

// A string as it is, a number or a truth value as JSON writes it; "-" for null.
inline std::string TextOf(const json::Value &v)
{
    if (const std::string *s = v.String())
        return *s;
    return v.IsNull() ? "-" : json::Dump(v);
}

inline bool True(const json::Value &v) { return v.Bool() && *v.Bool(); }

inline int64_t IntOf(const json::Value &v, int64_t otherwise = 0)
{
    return v.Int() ? *v.Int() : otherwise;
}

inline const json::Array &Items(const json::Value &v)
{
    static const json::Array none;
    return v.Items() ? *v.Items() : none;
}
