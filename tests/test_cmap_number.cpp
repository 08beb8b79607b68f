// Corosync's settings as the daemon takes them: a number in its range, or a
// refusal that names the key, the value and the range.

#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "tools/vorcmd/cmap_number.h"

namespace {

// Feeds a table of typed settings, each with a key and a range, to CmapNumberIn and checks both
// outcomes: the number comes back and the reason string stays as it was, or no number comes back
// and the reason opens with the key and contains the row's text. The three helpers each build a
// CmapValue of one kind, setting the kind and the one field that belongs to it, so a row shows in
// which type the setting arrived.
CmapValue Unsigned(uint64_t n)
{
    CmapValue v;
    v.kind = CmapValue::Kind::kUnsigned;
    v.unsignedValue = n;
    return v;
}

CmapValue Signed(int64_t n)
{
    CmapValue v;
    v.kind = CmapValue::Kind::kSigned;
    v.signedValue = n;
    return v;
}

CmapValue Text(const std::string &s)
{
    CmapValue v;
    v.kind = CmapValue::Kind::kText;
    v.text = s;
    return v;
}

TEST(CmapNumber, ANumberInRangeIsTakenAndAnythingElseRefusedWithWhy)
{
    // UINT64_MAX marks a row that must be refused. No accepted row can need it as its result,
    // since the largest range in the table ends at 3600000.
    const uint64_t kNone = UINT64_MAX;
    const std::string timeout = "a number from 1 to 3600000", flag = "0 or 1";
    const struct {
        const char *key;
        CmapValue value;
        uint64_t min, max;
        uint64_t expected;  // kNone: refused
        // Numbers are expected bare and text in quotation marks, so Unsigned(0) shows as 0 and
        // Text("0") as "0". A newline inside a text must appear as \x0a.
        std::string shown;  // in the refusal
    } cases[] = {
        {"quorum.device.timeout", Unsigned(3000), 1, 3600000, 3000, ""},
        {"quorum.device.timeout", Text("3000"), 1, 3600000, 3000, ""},
        {"quorum.device.timeout", Text("0003000"), 1, 3600000, 3000, ""},
        {"quorum.device.timeout", Signed(3600000), 1, 3600000, 3600000, ""},
        {"quorum.device.timeout", Unsigned(0), 1, 3600000, kNone, "0: it must be " + timeout},
        {"quorum.device.timeout", Text("0"), 1, 3600000, kNone, "\"0\": it must be " + timeout},
        {"quorum.device.timeout", Signed(-5), 1, 3600000, kNone, "-5: it must be " + timeout},
        {"quorum.device.timeout", Text("-5"), 1, 3600000, kNone, "\"-5\""},
        {"quorum.device.timeout", Text("12abc"), 1, 3600000, kNone, "\"12abc\": it must be " + timeout},
        {"quorum.device.timeout", Text(" 12"), 1, 3600000, kNone, "\" 12\""},
        {"quorum.device.timeout", Text("+12"), 1, 3600000, kNone, "\"+12\""},
        {"quorum.device.timeout", Text(""), 1, 3600000, kNone, "\"\""},
        {"quorum.device.timeout", Text("3600001"), 1, 3600000, kNone, "\"3600001\""},
        {"quorum.device.timeout", Unsigned(UINT64_MAX), 1, 3600000, kNone, "18446744073709551615"},
        {"quorum.device.timeout", Text("18446744073709551615"), 1, 3600000, kNone, "\"18446744073709551615\""},
        {"quorum.device.timeout", Text("18446744073709551616"), 1, 3600000, kNone, "\"18446744073709551616\""},
        {"quorum.device.timeout", Text("99999999999999999999999"), 1, 3600000, kNone, "\"9999"},
        {"quorum.device.timeout", CmapValue{}, 1, 3600000, kNone, "a value of another type"},
        {"quorum.two_node", Unsigned(1), 0, 1, 1, ""},
        {"quorum.two_node", Text("0"), 0, 1, 0, ""},
        {"quorum.two_node", Text("yes"), 0, 1, kNone, "\"yes\": it must be " + flag},
        {"quorum.device.master_wins", Text("yes"), 0, 1, kNone, "\"yes\": it must be " + flag},
        {"quorum.two_node", Unsigned(2), 0, 1, kNone, "2: it must be " + flag},
        {"nodelist.node.0.quorum_votes", Unsigned(0), 1, 65535, kNone, "0: it must be a number from 1 to 65535"},
        {"nodelist.node.0.quorum_votes", Unsigned(3), 1, 65535, 3, ""},
        {"quorum.device.timeout", Text("1\n2"), 1, 3600000, kNone, "\"1\\x0a2\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.shown);
        // A marker instead of an empty string, so that a success which writes to the reason is
        // caught, even one that only clears it.
        std::string why = "untouched";
        const std::optional<uint64_t> n = CmapNumberIn(c.key, c.value, c.min, c.max, &why);
        if (c.expected != kNone) {
            EXPECT_EQ(n, c.expected);
            EXPECT_EQ(why, "untouched");
            continue;
        }
        EXPECT_FALSE(n.has_value());
        // rfind from position 0 can match only at the start, so this is a prefix test: 0 when the
        // message opens with the key, npos otherwise.
        EXPECT_EQ(why.rfind(std::string("corosync's ") + c.key + " is ", 0), 0u) << why;
        EXPECT_NE(why.find(c.shown), std::string::npos) << why;
    }
}

}  // namespace
