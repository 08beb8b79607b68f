// The daemon's history: entries passed over (those a step makes beyond what
// the history keeps) leave it as making them all would.

#include <gtest/gtest.h>

#include <string>

#include "tools/vorcmd/history.h"

namespace {

HistoryEntry Entry(size_t i)
{
    HistoryEntry h;
    h.wallMs = 1000 + int64_t(i);
    h.kind = i % 2 ? HistoryKind::kJoin : HistoryKind::kLeave;
    h.what = "entry " + std::to_string(i);
    return h;
}

TEST(History, EntriesPassedOverCountAsMadeAndGone)
{
    const size_t n = History::kSize;
    struct Case {
        size_t before, passed;
    } cases[] = {{0, 0}, {0, 1}, {3, 1}, {3, 5000}, {n, 1}, {n, 2 * n + 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " entries before, " + std::to_string(c.passed) + " passed");
        History whole, passing;
        for (size_t i = 0; i < c.before; i++) {
            whole.Add(Entry(i));
            passing.Add(Entry(i));
        }
        // A step of PASSED entries and n more: the first PASSED are pushed out.
        for (size_t i = 0; i < c.passed + n; i++) {
            whole.Add(Entry(c.before + i));
            if (i < c.passed)
                passing.Pass();
            else
                passing.Add(Entry(c.before + i));
        }
        EXPECT_EQ(passing.Dropped(), whole.Dropped());
        ASSERT_EQ(passing.Entries().size(), whole.Entries().size());
        for (size_t i = 0; i < whole.Entries().size(); i++) {
            const HistoryEntry &a = passing.Entries()[i], &b = whole.Entries()[i];
            EXPECT_EQ(a.seq, b.seq) << "entry " << i;
            EXPECT_EQ(a.what, b.what) << "entry " << i;
        }
    }
}

}  // namespace
