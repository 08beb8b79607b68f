// The error record and its one filler.

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

// Each field is tried at its full width and again beyond it: 32 characters of op, 12 of loc and
// 159 of msg survive whole, while 40, 13 and 200 lose their tails. The empty row covers fields
// that hold nothing but padding.
TEST(ErrorRecord, TextsAreCutToTheirFieldsAndZeroPadded)
{
    struct Case {
        std::string op, loc, msg;          // given
        std::string wantOp, wantLoc, wantMsg;
    } cases[] = {
        {std::string(32, 'o'), "1", "m", std::string(32, 'o'), "1", "m"},
        {std::string(40, 'o'), "1", "m", std::string(32, 'o'), "1", "m"},
        {"op", std::string(12, 'l'), "m", "op", std::string(12, 'l'), "m"},
        {"op", std::string(13, 'l'), "m", "op", std::string(12, 'l'), "m"},
        {"op", "1", std::string(159, 'x'), "op", "1", std::string(159, 'x')},
        {"op", "1", std::string(200, 'x'), "op", "1", std::string(159, 'x')},
        {"", "", "", "", "", ""},
    };
    for (const Case &c : cases) {
        // The sum only labels the failing row: lengths 2, 12 and 1 show as 32001, and no two rows
        // share a number.
        SCOPED_TRACE(c.op.size() * 10000 + c.loc.size() * 1000 + c.msg.size());
        // The filler check below needs this byte to start as 0xA5, so a zeroed record would not do
        // here.
        VORERR e = vt::DirtyRecord();
        SetVorErr(&e, 7, 42, c.op.c_str(), c.loc.c_str(), "%s", c.msg.c_str());
        vt::ExpectRecord(e, 7, c.wantOp, c.wantLoc, c.wantMsg, 42);
        EXPECT_EQ(static_cast<unsigned char>(e.filler), 0xA5) << "the filler is never written";
    }
}

TEST(ErrorRecord, ANewFillLeavesNoTraceOfAnOlderLongerText)
{
    VORERR e{};
    // The first fill uses all three widths, 32, 12 and 159, so the second, with 7, 1 and 17
    // characters, has old text to clear in each field.
    SetVorErr(&e, 12, 9, std::string(32, 'a').c_str(), "123456789012", "%s",
              std::string(159, 'b').c_str());
    SetVorErr(&e, 11, 0, "CMTrace", "1", "Bad Context[%x]", 0xbeefu);
    vt::ExpectRecord(e, 11, "CMTrace", "1", "Bad Context[beef]");
}

TEST(ErrorRecord, FormatsItsValues)
{
    VORERR e{};
    IMPLCONTEXT ctx{};
    SetVorErr(&e, 11, 0, "CMTrace", "1", "Bad Context[%" PRIxPTR "]",
              reinterpret_cast<uintptr_t>(&ctx));
    std::string addr = vt::HexAddr(&ctx).substr(2);  // without "0x"
    vt::ExpectRecord(e, 11, "CMTrace", "1", "Bad Context[" + addr + "]");
}
