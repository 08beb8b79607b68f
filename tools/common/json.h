// JSON for the daemon's status and the tool's output: one value type, one
// writer (Dump) and one reader (Parse, nlohmann's parser), so that what the
// daemon writes is exactly what the tool reads, and the tool writes its own
// objects the same way. Objects keep their members in the order given: a dump is stable, so
// two nodes' dumps of one state compare as text.
//
// Strings are bytes. Dump passes well-formed UTF-8 on, escapes quotation
// marks, backslashes and control characters, and writes U+FFFD for a byte
// that is not UTF-8, since JSON is text.
#pragma once

#include <stdint.h>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;

// Plain members rather than a std::variant: g++ 12's variant crashes when
// copying an alternative throws, and the tool must survive running out of
// memory. Only the member of the value's kind is used.
struct Value {
    enum class Kind { kNull, kBool, kInt, kDouble, kString, kArray, kObject };
    Kind kind = Kind::kNull;
    bool boolean = false;
    int64_t integer = 0;
    double real = 0;
    std::string string;
    Array array;
    Object object;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : kind(Kind::kBool), boolean(b) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Value(I i) : kind(Kind::kInt), integer(static_cast<int64_t>(i))
    {
    }
    Value(double d) : kind(Kind::kDouble), real(d) {}
    Value(const char *s) : kind(Kind::kString), string(s) {}
    Value(std::string_view s) : kind(Kind::kString), string(s) {}
    Value(std::string s) : kind(Kind::kString), string(std::move(s)) {}
    Value(Array a) : kind(Kind::kArray), array(std::move(a)) {}
    Value(Object o) : kind(Kind::kObject), object(std::move(o)) {}

    bool IsNull() const { return kind == Kind::kNull; }
    // The value as that type, or nullptr when it is another.
    const bool *Bool() const { return kind == Kind::kBool ? &boolean : nullptr; }
    const int64_t *Int() const { return kind == Kind::kInt ? &integer : nullptr; }
    const std::string *String() const { return kind == Kind::kString ? &string : nullptr; }
    const Array *Items() const { return kind == Kind::kArray ? &array : nullptr; }
    const Object *Members() const { return kind == Kind::kObject ? &object : nullptr; }
    // The member named key of an object; nullptr when absent or not an object.
    const Value *Find(std::string_view key) const;

    bool operator==(const Value &) const = default;
};

// One line, no white space, no newline.
std::string Dump(const Value &value);
// The same, appended to *out.
void DumpTo(std::string *out, const Value &value);
// A string as Dump writes it, with its quotation marks, appended to *out.
void DumpString(std::string *out, std::string_view s);

// The whole text as one value (white space around it allowed); nullopt when
// it is not JSON, nests deeper than kMaxDepth, has a number out of range, or
// a string that is not UTF-8.
constexpr int kMaxDepth = 64;
std::optional<Value> Parse(std::string_view text);

}  // namespace json
