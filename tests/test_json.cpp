// The JSON writer and reader the daemon's status and the tool share (the
// reader's parser is nlohmann's, its values and their bounds this project's).

#include <gtest/gtest.h>

#include "tools/common/json.h"

namespace {

// Writes values with json::Dump, reads text with json::Parse and checks one against the other.
// Strings and nested values make the round trip, hand-written text covers escapes, white space and
// number limits, and the last test lists what the reader must refuse. Parse reports a refusal as
// an empty optional, so has_value is checked before a value is used.
TEST(Json, StringsAreTextWhateverTheirBytes)
{
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        // A std::string and not a char pointer, so that the case with a zero byte inside keeps its
        // full length of 6.
        std::string bytes;
        const char *dumped;
        std::string read;  // what the reader makes of it
    } cases[] = {
        {"plain", R"("plain")", "plain"},
        {"q\"b\\s/", R"("q\"b\\s/")", "q\"b\\s/"},
        {"\n\t\r\x01\x1f\x7f", R"("\n\t\r\u0001\u001f\u007f")", "\n\t\r\x01\x1f\x7f"},
        {std::string("nul\0in", 6), R"("nul\u0000in")", std::string("nul\0in", 6)},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        // Bytes that are no UTF-8: a lone continuation, a cut sequence, an
        // overlong form, a surrogate, a code point past U+10FFFF, 0xff.
        {"a\x80z", R"("a\ufffdz")", "a" + fffd + "z"},
        {"\xe2\x82", R"("\ufffd\ufffd")", fffd + fffd},
        {"\xc0\xaf", R"("\ufffd\ufffd")", fffd + fffd},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", fffd + fffd + fffd},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", fffd + fffd + fffd + fffd},
        {"\xff\xc3\xa9", "\"\\ufffd\xc3\xa9\"", fffd + "\xc3\xa9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dumped);
        std::string text = json::Dump(json::Value(c.bytes));
        EXPECT_EQ(text, c.dumped);
        std::optional<json::Value> back = json::Parse(text);
        ASSERT_TRUE(back.has_value());
        ASSERT_NE(back->String(), nullptr);
        // Equal to the input only for valid UTF-8. Each byte of a broken sequence becomes one
        // replacement character, so "\xe2\x82" comes back as two.
        EXPECT_EQ(*back->String(), c.read);
    }
}

TEST(Json, ObjectsKeepTheirOrderAndComeBackWhole)
{
    json::Value v = json::Object{
        {"z", 1},
        {"a", json::Array{true, false, nullptr, -7, int64_t{1} << 40, 2.5}},
        {"nested", json::Object{{"k\xc3\xa9y", "v"}, {"empty", json::Array{}}, {"o", json::Object{}}}},
    };
    const std::string text = json::Dump(v);
    // Members stay in insertion order, with z before a, and 1 << 40 shows that integers beyond 32
    // bits are written digit for digit.
    EXPECT_EQ(text, "{\"z\":1,\"a\":[true,false,null,-7,1099511627776,2.5],"
                    "\"nested\":{\"k\xc3\xa9y\":\"v\",\"empty\":[],\"o\":{}}}");
    std::optional<json::Value> back = json::Parse(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, v);
    ASSERT_NE(back->Find("nested"), nullptr);
    EXPECT_EQ(*back->Find("nested")->Find("k\xc3\xa9y")->String(), "v");
    EXPECT_EQ(back->Find("absent"), nullptr);
    EXPECT_EQ(back->Find("z")->Find("z"), nullptr) << "a number has no members";
}

TEST(Json, TheReaderTakesEscapesAndWhiteSpace)
{
    struct Case {
        const char *text;
        std::string string;
    } cases[] = {
        {R"( "\u00e9\u20ac" )", "\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\b\f\/")", "\b\f/"},
        {"\n\t\"x\"\r\n", "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<json::Value> v = json::Parse(c.text);
        ASSERT_TRUE(v.has_value());
        ASSERT_NE(v->String(), nullptr);
        EXPECT_EQ(*v->String(), c.string);
    }
    std::optional<json::Value> n = json::Parse("[-9223372036854775808, 1e3, -0.25]");
    ASSERT_TRUE(n.has_value());
    // The first number is the smallest 64-bit integer and must stay an integer, while 1e3 is read
    // as the floating-point 1000.0.
    EXPECT_EQ(*n, (json::Value(json::Array{INT64_MIN, 1000.0, -0.25})));
}

TEST(Json, TheReaderRefusesWhatIsNotJson)
{
    // One bracket more than allowed: the outermost array does not count towards kMaxDepth, so
    // kMaxDepth + 1 brackets still parse.
    const std::string deep(json::kMaxDepth + 2, '[');
    // Properly closed, so that its depth is the only reason left to refuse it.
    const std::string deepClosed = deep + std::string(deep.size(), ']');
    const std::string deepest = std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
    EXPECT_TRUE(json::Parse(deepest).has_value()) << "as deep as allowed";
    // Among the numbers, 9223372036854775808 is one past the largest 64-bit integer. The string
    // with a raw zero byte is given its length, 5, or it would end at that byte.
    const std::string bad[] = {
        "", " ", "{", "}", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}", "{a:1}", "{\"a\":1,}",
        "\"open", "\"bad \\x escape\"", "\"\\u12\"", "\"\\u12g4\"", "\"raw\nnewline\"",
        "01", "-", "1.", ".5", "1e", "+1", "9223372036854775808", "nul", "truex", "1 2",
        "{\"a\":1}}", deep, deepClosed, std::string("\"a\0b\"", 5),
        // What the writer never writes: a lone surrogate, a byte that is not UTF-8.
        R"("\ud83d")", R"("\ude00x")", "\"\xff\"",
    };
    for (const std::string &text : bad) {
        // Cut to 40 characters, as the depth cases would fill the failure message with brackets.
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_FALSE(json::Parse(text).has_value());
    }
}

}  // namespace
