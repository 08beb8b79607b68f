/*
 * Turns Value trees into compact JSON text, and text back into trees. Writing is a recursive walk:
 * Dump starts an empty string, DumpTo appends each value to it and hands strings and member names
 * to DumpString, which relies on Utf8Length to keep the output valid UTF-8. Reading runs
 * nlohmann's event parser over a Builder, which grows the tree in place; Parse gives the tree out
 * once the parser has accepted the whole text.
 */
#include "tools/common/json.h"

#include <math.h>
#include <stdio.h>

#include <charconv>

#include <nlohmann/json.hpp>

namespace json {

namespace {

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t Utf8Length(std::string_view s, size_t i)
{
    // char may be signed, so without the cast a byte such as 0xE2 could compare as negative.
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = at(i);
    // C0, C1 and F5 to FF begin no well-formed sequence and give 0, as a stray continuation byte
    // does; E2 gives 3.
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                                                          : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; k++)
        if ((at(i + k) & 0xC0) != 0x80)
            return 0;
    // No overlong forms, surrogates or code points beyond U+10FFFF.
    unsigned char d = n > 1 ? at(i + 1) : 0;
    // The second byte alone decides these cases: ED A0 80 would be the surrogate U+D800, and F4 90
    // 80 80 would be U+110000.
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
        (c == 0xF4 && d > 0x8F))
        return 0;
    return n;
}



// Builds a Value from nlohmann's reader, event by event: its lexer and
// parser, this project's values (whose destruction allocates nothing, so
// that running out of memory is an exception to report, not the end).
class Builder {
public:
    bool null() { return Put(Value()); }
    bool boolean(bool b) { return Put(Value(b)); }
    bool number_integer(int64_t i) { return Put(Value(i)); }
    bool number_unsigned(uint64_t u)
    {
        // The reader passes non-negative integers here, and Value holds an int64_t:
        // 9223372036854775807 is kept, 9223372036854775808 ends the parse.
        if (u > static_cast<uint64_t>(INT64_MAX))
            return false;  // out of range
        return Put(Value(static_cast<int64_t>(u)));
    }
    bool number_float(double d, const std::string &) { return Put(Value(d)); }
    bool string(std::string &s) { return Put(Value(std::move(s))); }
    bool binary(std::vector<uint8_t> &) { return false; }
    bool start_object(size_t) { return Open(Value(Object{})); }
    bool key(std::string &k)
    {
        // Held until the member's value arrives; Place moves it out before a nested object can
        // bring keys of its own.
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return Close(); }
    bool start_array(size_t) { return Open(Value(Array{})); }
    bool end_array() { return Close(); }
    bool parse_error(size_t, const std::string &, const nlohmann::json::exception &) { return false; }

    std::optional<Value> Take() { return done_ ? std::optional<Value>(std::move(root_)) : std::nullopt; }

private:
    // Appends v where the reader is: to the open array or object, or as the whole.
    Value *Place(Value v)
    {
        if (open_.empty()) {
            root_ = std::move(v);
            done_ = true;
            return &root_;
        }
        Value &into = *open_.back();
        if (into.kind == Value::Kind::kArray) {
            into.array.push_back(std::move(v));
            return &into.array.back();
        }
        // A repeated key is appended like any other, so both members stay in the object.
        into.object.emplace_back(std::move(key_), std::move(v));
        return &into.object.back().second;
    }
    bool Put(Value v)
    {
        Place(std::move(v));
        return true;
    }
    bool Open(Value v)
    {
        if (open_.size() > static_cast<size_t>(kMaxDepth))
            return false;
        done_ = false;
        // The pointer stays good while it is on the stack: the parent's vector grows again only
        // after this container has closed and been popped.
        Value *at = Place(std::move(v));
        // Place marks the root as done as soon as it is stored, but an opened container is
        // complete only at its Close.
        done_ = false;
        open_.push_back(at);
        return true;
    }
    bool Close()
    {
        open_.pop_back();
        done_ = open_.empty();
        return true;
    }

    Value root_;
    bool done_ = false;
    std::string key_;
    std::vector<Value *> open_;  // the arrays and objects being read, innermost last
};

}  // namespace

void DumpString(std::string *out, std::string_view s)
{
    *out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = Utf8Length(s, i);
        if (n == 0) {
            *out += "\\ufffd";
            i++;
            continue;
        }
        if (n > 1) {
            out->append(s, i, n);
        } else if (c == '"' || c == '\\') {
            *out += '\\';
            *out += static_cast<char>(c);
        } else if (c == '\n') {
            *out += "\\n";
        } else if (c == '\t') {
            *out += "\\t";
        } else if (c == '\r') {
            *out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            *out += buf;
        } else {
            *out += static_cast<char>(c);
        }
        i += n;
    }
    *out += '"';
}

void DumpTo(std::string *out, const Value &value)
{
    switch (value.kind) {
    case Value::Kind::kNull:
        *out += "null";
        break;
    case Value::Kind::kBool:
        *out += value.boolean ? "true" : "false";
        break;
    case Value::Kind::kInt:
        *out += std::to_string(value.integer);
        break;
    case Value::Kind::kDouble: {
        if (!isfinite(value.real)) {
            *out += "null";  // JSON has no infinity or NaN
            break;
        }
        char buf[32];
        // The shortest form that reads back as the same double has at most 24 characters, so buf
        // cannot run out; no terminator is written, hence the append up to r.ptr.
        auto r = std::to_chars(buf, buf + sizeof buf, value.real);
        out->append(buf, r.ptr);
        break;
    }
    case Value::Kind::kString:
        DumpString(out, value.string);
        break;
    case Value::Kind::kArray:
        *out += '[';
        for (size_t i = 0; i < value.array.size(); i++) {
            if (i)
                *out += ',';
            DumpTo(out, value.array[i]);
        }
        *out += ']';
        break;
    case Value::Kind::kObject:
        *out += '{';
        for (size_t i = 0; i < value.object.size(); i++) {
            if (i)
                *out += ',';
            DumpString(out, value.object[i].first);
            *out += ':';
            DumpTo(out, value.object[i].second);
        }
        *out += '}';
        break;
    }
}

const Value *Value::Find(std::string_view key) const
{
    const Object *o = Members();
    if (o == nullptr)
        return nullptr;
    // The first of several members with one name wins: in {"a":1,"a":2}, "a" finds 1. The pointer
    // leads into this object and lasts no longer than its member does.
    for (const auto &[name, value] : *o)
        if (name == key)
            return &value;
    return nullptr;
}

std::string Dump(const Value &value)
{
    std::string out;
    DumpTo(&out, value);
    return out;
}

std::optional<Value> Parse(std::string_view text)
{
    Builder builder;
    // The two flags make text after the value an error and refuse comments.
    if (!nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false))
        return std::nullopt;
    return builder.Take();
}

}  // namespace json
