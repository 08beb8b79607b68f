#include "tools/common/json.h"

#include <math.h>
#include <stdio.h>

#include <charconv>

namespace json {

namespace {

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t Utf8Length(std::string_view s, size_t i)
{
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = at(i);
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                                                          : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; k++)
        if ((at(i + k) & 0xC0) != 0x80)
            return 0;
    // No overlong forms, surrogates or code points beyond U+10FFFF.
    unsigned char d = n > 1 ? at(i + 1) : 0;
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
        (c == 0xF4 && d > 0x8F))
        return 0;
    return n;
}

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

void AppendUtf8(std::string *out, uint32_t cp)
{
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    std::optional<Value> Document()
    {
        std::optional<Value> v = Read(0);
        Space();
        if (!v || at_ != s_.size())
            return std::nullopt;
        return v;
    }

private:
    void Space()
    {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
            at_++;
    }
    bool Take(char c)
    {
        Space();
        if (at_ < s_.size() && s_[at_] == c) {
            at_++;
            return true;
        }
        return false;
    }
    bool Word(std::string_view w)
    {
        if (s_.substr(at_, w.size()) != w)
            return false;
        at_ += w.size();
        return true;
    }

    std::optional<Value> Read(int depth)
    {
        if (depth > kMaxDepth)
            return std::nullopt;
        Space();
        if (at_ >= s_.size())
            return std::nullopt;
        switch (s_[at_]) {
        case 'n':
            return Word("null") ? std::optional<Value>(nullptr) : std::nullopt;
        case 't':
            return Word("true") ? std::optional<Value>(true) : std::nullopt;
        case 'f':
            return Word("false") ? std::optional<Value>(false) : std::nullopt;
        case '"': {
            std::string str;
            if (!ReadString(&str))
                return std::nullopt;
            return Value(std::move(str));
        }
        case '[':
            return ReadArray(depth);
        case '{':
            return ReadObject(depth);
        default:
            return ReadNumber();
        }
    }

    std::optional<Value> ReadArray(int depth)
    {
        at_++;
        Array items;
        if (Take(']'))
            return Value(std::move(items));
        do {
            std::optional<Value> v = Read(depth + 1);
            if (!v)
                return std::nullopt;
            items.push_back(std::move(*v));
        } while (Take(','));
        if (!Take(']'))
            return std::nullopt;
        return Value(std::move(items));
    }

    std::optional<Value> ReadObject(int depth)
    {
        at_++;
        Object members;
        if (Take('}'))
            return Value(std::move(members));
        do {
            Space();
            std::string key;
            if (at_ >= s_.size() || s_[at_] != '"' || !ReadString(&key) || !Take(':'))
                return std::nullopt;
            std::optional<Value> v = Read(depth + 1);
            if (!v)
                return std::nullopt;
            members.emplace_back(std::move(key), std::move(*v));
        } while (Take(','));
        if (!Take('}'))
            return std::nullopt;
        return Value(std::move(members));
    }

    bool Hex4(uint32_t *out)
    {
        if (at_ + 4 > s_.size())
            return false;
        uint32_t v = 0;
        auto r = std::from_chars(s_.data() + at_, s_.data() + at_ + 4, v, 16);
        if (r.ec != std::errc() || r.ptr != s_.data() + at_ + 4)
            return false;
        at_ += 4;
        *out = v;
        return true;
    }

    bool ReadString(std::string *out)
    {
        at_++;  // the opening quotation mark
        while (at_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[at_++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            if (at_ >= s_.size())
                return false;
            char e = s_[at_++];
            switch (e) {
            case '"': case '\\': case '/': *out += e; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                uint32_t cp;
                if (!Hex4(&cp))
                    return false;
                if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(at_, 2) == "\\u") {
                    size_t back = at_;
                    at_ += 2;
                    uint32_t low;
                    if (Hex4(&low) && low >= 0xDC00 && low <= 0xDFFF)
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    else
                        at_ = back;
                }
                // A surrogate without its partner is no character.
                AppendUtf8(out, cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    // Integers as such; anything with a fraction or an exponent as a double.
    std::optional<Value> ReadNumber()
    {
        size_t start = at_;
        if (at_ < s_.size() && s_[at_] == '-')
            at_++;
        auto digits = [&] {
            size_t from = at_;
            while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9')
                at_++;
            return at_ - from;
        };
        size_t intDigits = digits();
        if (intDigits == 0 || (intDigits > 1 && s_[at_ - intDigits] == '0'))
            return std::nullopt;
        bool integral = true;
        if (at_ < s_.size() && s_[at_] == '.') {
            at_++;
            integral = false;
            if (digits() == 0)
                return std::nullopt;
        }
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            at_++;
            integral = false;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-'))
                at_++;
            if (digits() == 0)
                return std::nullopt;
        }
        const char *first = s_.data() + start, *last = s_.data() + at_;
        if (integral) {
            int64_t i;
            auto r = std::from_chars(first, last, i);
            if (r.ec != std::errc() || r.ptr != last)
                return std::nullopt;
            return Value(i);
        }
        double d;
        auto r = std::from_chars(first, last, d);
        if (r.ec != std::errc() || r.ptr != last)
            return std::nullopt;
        return Value(d);
    }

    std::string_view s_;
    size_t at_ = 0;
};

}  // namespace

const Value *Value::Find(std::string_view key) const
{
    const Object *o = Members();
    if (o == nullptr)
        return nullptr;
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
    return Reader(text).Document();
}

}  // namespace json
