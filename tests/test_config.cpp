// The configuration file: reading, validating and appending parameters.

#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osd/cmsrvr/unixinc.h"
#include "tests/support/testenv.h"

using namespace std::string_literals;

namespace {

// Type codes as the parameter functions take them. The tests use 2 and 3 as codes that are not
// known.
constexpr int kText = 1, kNumber = 4, kList = 7;
constexpr char kKey[] = "vcms.cfg";

// The bytes of an int as they lie in memory, so that numbers, texts and lists can share one string
// field in the case tables.
std::string IntBytes(int v)
{
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

std::string X(size_t n, char c = 'x')
{
    return std::string(n, c);
}

// Tells a file that cannot be opened (nullopt) from an empty one (""); the write tests rely on the
// difference.
std::optional<std::string> Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces whatever the file held before.
void Put(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// VCMS_HOME in a private run directory, its admin folder made, no file yet.
class ConfigTest : public ::testing::Test {
protected:
    ConfigTest() : home(dir.path())
    {
        std::filesystem::create_directories(dir.path() + "/vorcm/admin");
        // Points into the home member, so the destructor clears it before that string is
        // destroyed.
        VCMS_HOME = home.data();
        // These globals outlive a test. Starting at 0 keeps a margin read by an earlier test out
        // of this one, and as 0 is not negative, a timer margin in the file is not taken over.
        WatchdogTimerMargin = 0;
        WatchdogSafetyMargin = 0;
    }
    ~ConfigTest() override { VCMS_HOME = nullptr; }

    std::string Path(const std::string &key = kKey) const { return dir.path() + "/vorcm/admin/" + key; }
    void Write(const std::string &content) { Put(Path(), content); }
    std::optional<std::string> File() const { return Slurp(Path()); }

    // Passing name by value gives the call a writable copy. The result is 0 when the value was
    // found, -1 when the file gave none and -2 when the file could not be opened.
    int Get(std::string name, void *value, int type)
    {
        // The room announced for the value, set anew for each call and kept below the 520 bytes of
        // the buffers used by the table tests.
        int size = 500;
        return GetParameterValue(kKey, name.data(), value, &size, type);
    }

    // Must stay ahead of home, which is initialised from dir.path(): members are built in the
    // order of their declaration.
    vt::RunDir dir;
    std::string home;
};

// ---- Reading ------------------------------------------------------------------------

struct ReadCase {
    const char *label;
    std::string content;
    const char *name;
    int type;
    int result;
    std::string value;  // the bytes stored (an int's for a number); nothing stored if result != 0
};

// GoogleTest finds this by argument type and shows the label in place of a dump of the struct's
// bytes.
void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.label;
}

class ConfigRead : public ConfigTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ConfigRead, FindsTheValueOfTheLineForm)
{
    const ReadCase &c = GetParam();
    Write(c.content);
    char buf[520];
    // The filler makes stray writes visible: after a failure the whole buffer must still be '@',
    // and after a success the byte right behind the value must be.
    memset(buf, '@', sizeof buf);
    ASSERT_EQ(Get(c.name, buf, c.type), c.result);
    if (c.result != 0) {
        EXPECT_EQ(std::string(buf, sizeof buf), X(sizeof buf, '@')) << "stored a value";
        return;
    }
    if (c.type == kNumber) {
        int got;
        // Copied out because a char buffer need not be aligned for an int; comparing ints also
        // gives readable failure messages.
        memcpy(&got, buf, sizeof got);
        int want;
        memcpy(&want, c.value.data(), sizeof want);
        EXPECT_EQ(got, want);
        return;
    }
    EXPECT_EQ(std::string(buf, c.value.size()), c.value);
    EXPECT_EQ(buf[c.value.size()], '@') << "stored more than the value";
}

// Limits are inclusive: 2 to 1000 for MissCount, 10 to 180000 for PollInterval; kRejectCases holds
// the values just outside. Equals signs inside a value vanish, so "5=0" reads as 50, and a text
// ends at its first space. The s suffix keeps the zero bytes inside a literal. In
// SecondPieceIsALine "ClusterName=" has 12 characters and 12 + 487 = 499, so the next piece starts
// exactly at MissCount. ClusterName is far beyond its 256 there and still passes, because only the
// parameter asked for has its value checked.
const ReadCase kReadCases[] = {
    {"Plain", "MissCount=5\n", "MissCount", kNumber, 0, IntBytes(5)},
    {"SpacesAroundAndWordsAfter", "   MissCount  = 5 and a remark\n", "MissCount", kNumber, 0, IntBytes(5)},
    {"EqualsInsideAValueIsDropped", "MissCount=5=0\n", "MissCount", kNumber, 0, IntBytes(50)},
    {"MissCountLowest", "MissCount=2\n", "MissCount", kNumber, 0, IntBytes(2)},
    {"MissCountHighest", "MissCount=1000\n", "MissCount", kNumber, 0, IntBytes(1000)},
    {"PollIntervalLowest", "PollInterval=10\n", "PollInterval", kNumber, 0, IntBytes(10)},
    {"PollIntervalHighest", "PollInterval=180000\n", "PollInterval", kNumber, 0, IntBytes(180000)},
    {"NegativeNumber", "HeartBeat=-42\n", "HeartBeat", kNumber, 0, IntBytes(-42)},
    {"NumberAloneReadsZero", "ServicePort\n", "ServicePort", kNumber, 0, IntBytes(0)},
    {"FirstLineWins", "MissCount=4\nMissCount=6\n", "MissCount", kNumber, 0, IntBytes(4)},
    {"CommentsAndBlankLinesAreSkipped", "# head\n   # indented\n\n \t \nMissCount=3\n", "MissCount", kNumber, 0,
     IntBytes(3)},
    {"UnknownNameAfterIsNotRead", "MissCount=5\nNoSuchName=1\n", "MissCount", kNumber, 0, IntBytes(5)},
    {"Text", "ClusterName=alpha beta\n", "ClusterName", kText, 0, "alpha\0"s},
    {"TextAloneIsEmpty", "ClusterName\n", "ClusterName", kText, 0, "\0"s},
    {"TextLongest", "ClusterName=" + X(256) + "\n", "ClusterName", kText, 0, X(256) + "\0"s},
    {"List", "PublicNodeNames=a b c\n", "PublicNodeNames", kList, 0, "a\0b\0c\0\0"s},
    {"ListTwoSpacesGiveAnEmptyString", "PublicNodeNames=a  b\n", "PublicNodeNames", kList, 0, "a\0\0b\0\0"s},
    {"ListOnlyEqualsIsEmpty", "PublicNodeNames=\n", "PublicNodeNames", kList, 0, "\0\0"s},
    {"ListOnlyEqualsWithoutNewlineGivesNothing", "PublicNodeNames= =", "PublicNodeNames", kList, -1, ""},
    {"ListFillingAPiece", "PrivateNodeNames=" + X(481) + "\n", "PrivateNodeNames", kList, 0, X(481) + "\0\0"s},
    // 499 characters are one piece: what follows is parsed as a line of its own.
    {"SecondPieceIsALine", "ClusterName=" + X(487) + "MissCount=9\n", "MissCount", kNumber, 0, IntBytes(9)},
    {"NotThere", "ClusterName=x\n", "MissCount", kNumber, -1, ""},
    {"EmptyFile", "", "MissCount", kNumber, -1, ""},
    {"UnknownTypeGivesNothing", "MissCount=5\n", "MissCount", 2, -1, ""},
};

// The label becomes part of the test's name, so it must be unique in its table and consist of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Lines, ConfigRead, ::testing::ValuesIn(kReadCases),
                         [](const auto &test) { return std::string(test.param.label); });

// Content the daemon must not run on ends the process with status 1.
struct RejectCase {
    const char *label;
    std::string content;
    const char *name;
    int type;
};

void PrintTo(const RejectCase &c, std::ostream *os)
{
    *os << c.label;
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, before other tests have
// had a chance to start threads.
class ConfigRejectDeathTest : public ConfigTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(ConfigRejectDeathTest, EndsTheProcess)
{
    const RejectCase &c = GetParam();
    Write(c.content);
    char buf[520];
    // The call runs in a child process, so its exit does not end the test program.
    EXPECT_EXIT(Get(c.name, buf, c.type), ::testing::ExitedWithCode(1), "");
}

// An unknown name is fatal only ahead of the wanted line, since reading stops at the match. A name
// alone counts as 0, which is below MissCount's lowest value although ServicePort accepts it. In
// PieceEndsInsideAName 12 + 486 = 498 characters leave room for the M, so the next piece begins
// with "issCount", an unknown name.
const RejectCase kRejectCases[] = {
    {"MissCountBelow", "MissCount=1\n", "MissCount", kNumber},
    {"MissCountAbove", "MissCount=1001\n", "MissCount", kNumber},
    {"PollIntervalBelow", "PollInterval=9\n", "PollInterval", kNumber},
    {"PollIntervalAbove", "PollInterval=180001\n", "PollInterval", kNumber},
    {"NumberAloneFailsItsRange", "MissCount\n", "MissCount", kNumber},
    // atoi would wrap this to 2 on x86_64.
    {"NumberBeyondIntFailsItsRange", "MissCount=4294967298\n", "MissCount", kNumber},
    {"TextTooLong", "ClusterName=" + X(257) + "\n", "ClusterName", kText},
    {"UnknownNameBefore", "NoSuchName=1\nMissCount=5\n", "MissCount", kNumber},
    {"NamesMatchWithCase", "missCount=5\nMissCount=5\n", "MissCount", kNumber},
    {"TabIndentedComment", "\t# remark\nMissCount=5\n", "MissCount", kNumber},
    // One character less before it and the piece ends inside the next name.
    {"PieceEndsInsideAName", "ClusterName=" + X(486) + "MissCount=9\n", "MissCount", kNumber},
};

INSTANTIATE_TEST_SUITE_P(Lines, ConfigRejectDeathTest, ::testing::ValuesIn(kRejectCases),
                         [](const auto &test) { return std::string(test.param.label); });

TEST_F(ConfigTest, MissingFileCannotBeOpened)
{
    // Any value that is not in play will do: it must still be there after the failed call.
    int v = 17;
    EXPECT_EQ(Get("MissCount", &v, kNumber), -2);
    EXPECT_EQ(v, 17);
}

TEST_F(ConfigTest, WithoutHomeTheFileIsInTheWorkingDirectory)
{
    Put(dir.path() + "/" + kKey, "MissCount=8\n");
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    VCMS_HOME = nullptr;
    int v = 0;
    int rc = Get("MissCount", &v, kNumber);
    // The working directory belongs to the whole process, so it is put back before anything is
    // checked.
    std::filesystem::current_path(cwd);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(v, 8);
}

// The path is built in 500 bytes: 499 characters are used, 500 are refused
// even though the file is there.
TEST_F(ConfigTest, APathBeyondItsBufferIsRefused)
{
    const std::string base = Path("");
    for (size_t total : {499u, 500u}) {
        // The padding below grows two characters at a time, so the name's length has to supply the
        // parity. With a base of 40, a total of 499 leaves 459: 228 times "./" and "cfg". A total
        // of 500 leaves 460: the same padding and "cfgx".
        std::string name = (total - base.size()) % 2 ? "cfg" : "cfgx";
        std::string key;
        while (base.size() + key.size() + name.size() < total)
            key += "./";
        key += name;
        ASSERT_EQ(base.size() + key.size(), total);
        // Written through the short path, so the file exists even when its long path is refused.
        Put(Path(name), "MissCount=6\n");
        int v = 0, size = 4;
        char param[] = "MissCount";
        int want = total == 499 ? 0 : -2;
        EXPECT_EQ(GetParameterValue(key.c_str(), param, &v, &size, kNumber), want) << total;
        v = 7;
        EXPECT_EQ(WriteParameterValue(key.c_str(), param, &v, &size, kNumber), want) << total;
        // The accepted write adds a second line; the refused one must leave the file as it was.
        EXPECT_EQ(Slurp(Path(name)), total == 499 ? "MissCount=6\nMissCount=7\n" : "MissCount=6\n") << total;
    }
}

// ---- Validation ------------------------------------------------------------------------

TEST(ConfigNames, TheKnownParametersInOrder)
{
    const std::vector<std::string> want = {"CmDiskFile",       "MissCount",   "PollInterval", "ClusterName",
                                           "PublicNodeNames",  "PrivateNodeNames", "HostName", "ServiceName",
                                           "ServicePort",      "HeartBeat",   "WatchdogTimerMargin",
                                           "WatchdogSafetyMargin"};
    // Has to be an ASSERT: with a longer list the loop would index past the end of want.
    ASSERT_EQ(PARAMETER_LIST_SIZE, 12);
    for (int i = 0; i < PARAMETER_LIST_SIZE; i++) {
        EXPECT_EQ(PARAMETER_LIST[i], want[static_cast<size_t>(i)]);
        EXPECT_EQ(isValidParameter(PARAMETER_LIST[i]), 1);
    }
}

TEST(ConfigNames, CommentsAndBlanksPassOtherNamesDoNot)
{
    // Here a "#" counts only as the very first character. When a file is read, a comment indented
    // by spaces is skipped all the same, while one indented by a tab ends the process; the read
    // and reject tables hold both cases.
    struct {
        const char *text;
        int skip;
        int valid;
    } cases[] = {
        {"#", 1, 1},         {"#MissCount", 1, 1}, {"", 1, 1},          {" \t\n\v\f\r", 1, 1},
        {" #", 0, 0},        {"\t#", 0, 0},        {"MissCount", 0, 1}, {"misscount", 0, 0},
        {"MissCount=", 0, 0}, {"Bogus", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(skipLine(c.text), c.skip) << '"' << c.text << '"';
        EXPECT_EQ(isValidParameter(c.text), c.valid) << '"' << c.text << '"';
    }
}

struct ValueCase {
    const char *label;
    const char *name;
    std::string value;
    int valid;
};

void PrintTo(const ValueCase &c, std::ostream *os)
{
    *os << c.label;
}

class ConfigValue : public ConfigTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ConfigValue, FollowsTheParametersRule)
{
    const ValueCase &c = GetParam();
    // isValidValue takes a writable pointer, and the case itself is const.
    std::string value = c.value;
    EXPECT_EQ(isValidValue(c.name, value.data()), c.valid);
}

// Numbers are passed as raw ints, texts with their closing zero and lists with two. Texts may have
// 256 characters and lists 4096, but a list is measured by its first string only: "a" followed by
// 5000 characters passes. A "#" is accepted by isValidParameter yet has no rule for a value, so it
// is refused here.
const ValueCase kValueCases[] = {
    {"TimerMarginBelow", "WatchdogTimerMargin", IntBytes(999), 0},
    {"TimerMarginLowest", "WatchdogTimerMargin", IntBytes(1000), 1},
    {"TimerMarginHighest", "WatchdogTimerMargin", IntBytes(180000), 1},
    {"TimerMarginAbove", "WatchdogTimerMargin", IntBytes(180001), 0},
    {"SafetyMarginBelow", "WatchdogSafetyMargin", IntBytes(99), 0},
    {"SafetyMarginLowest", "WatchdogSafetyMargin", IntBytes(100), 1},
    {"SafetyMarginHighest", "WatchdogSafetyMargin", IntBytes(180000), 1},
    {"SafetyMarginAbove", "WatchdogSafetyMargin", IntBytes(180001), 0},
    {"CmDiskFileLongest", "CmDiskFile", X(256) + "\0"s, 1},
    {"CmDiskFileTooLong", "CmDiskFile", X(257) + "\0"s, 0},
    {"HostNameTooLong", "HostName", X(257) + "\0"s, 0},
    {"ServiceNameTooLong", "ServiceName", X(257) + "\0"s, 0},
    {"PublicNodeNamesLongest", "PublicNodeNames", X(4096) + "\0\0"s, 1},
    {"PrivateNodeNamesTooLong", "PrivateNodeNames", X(4097) + "\0\0"s, 0},
    {"ListMeasuresItsFirstString", "PublicNodeNames", "a\0"s + X(5000) + "\0\0"s, 1},
    {"ServicePortAnything", "ServicePort", IntBytes(-7), 1},
    {"HeartBeatAnything", "HeartBeat", IntBytes(INT_MAX), 1},
    {"UnknownName", "NoSuchName", IntBytes(5), 0},
    {"CommentIsNoParameter", "#", IntBytes(5), 0},
};

INSTANTIATE_TEST_SUITE_P(Rules, ConfigValue, ::testing::ValuesIn(kValueCases),
                         [](const auto &test) { return std::string(test.param.label); });

TEST_F(ConfigTest, EveryValidSafetyMarginIsKept)
{
    int v = 0;
    Write("WatchdogSafetyMargin=500\n");
    ASSERT_EQ(Get("WatchdogSafetyMargin", &v, kNumber), 0);
    // Reading this parameter also sets the global of the same name, and each later read replaces
    // it.
    EXPECT_EQ(WatchdogSafetyMargin, 500);
    Write("WatchdogSafetyMargin=700\n");
    ASSERT_EQ(Get("WatchdogSafetyMargin", &v, kNumber), 0);
    EXPECT_EQ(WatchdogSafetyMargin, 700);
}

TEST_F(ConfigTest, TimerMarginIsTakenOnlyWhileNegative)
{
    int v = 0;
    Write("WatchdogTimerMargin=5000\n");
    ASSERT_EQ(Get("WatchdogTimerMargin", &v, kNumber), 0);
    EXPECT_EQ(v, 5000);
    EXPECT_EQ(WatchdogTimerMargin, 0);
    // A negative global means that no margin has been taken yet. The next read stores 5000 in it;
    // after that 6000 still reaches the caller through v, but the global stays at 5000.
    WatchdogTimerMargin = -1;
    ASSERT_EQ(Get("WatchdogTimerMargin", &v, kNumber), 0);
    EXPECT_EQ(WatchdogTimerMargin, 5000);
    Write("WatchdogTimerMargin=6000\n");
    ASSERT_EQ(Get("WatchdogTimerMargin", &v, kNumber), 0);
    EXPECT_EQ(v, 6000);
    EXPECT_EQ(WatchdogTimerMargin, 5000);
}

// ---- Writing -------------------------------------------------------------------------

struct WriteCase {
    const char *label;
    std::optional<std::string> name;  // nullopt: a null name
    int type;
    std::string value;
    // 0 for success, -3 for an unknown type, -4 for a null name or a line that reached the length
    // limit. The tests further down get -2 when the file cannot be opened or written.
    int result;
    std::optional<std::string> file;  // nullopt: no file made
};

void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.label;
}

class ConfigWrite : public ConfigTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ConfigWrite, AppendsTheExactLine)
{
    const WriteCase &c = GetParam();
    std::string name = c.name.value_or("");
    std::string value = c.value;
    int size = static_cast<int>(value.size());
    EXPECT_EQ(WriteParameterValue(kKey, c.name ? name.data() : nullptr, value.data(), &size, c.type), c.result);
    // Compares optionals, so a file that was made but left empty ("") differs from one that was
    // never made.
    EXPECT_EQ(File(), c.file);
}

const std::string kName = "PublicNodeNames";  // 15 characters and "=": 16 before the strings

// The length limit lies at 1022 characters before the newline. 16 + 1005 = 1021 is a success; 16 +
// 1006 = 1022 is written but answered with -4. A list that stands at 1021 has room for the
// separating space and loses its next string. A name of 1100 characters keeps 1022 of them. A
// negative number counts as success and still creates the file, without a line in it.
const WriteCase kWriteCases[] = {
    {"Text", "ClusterName", kText, "abc\0"s, 0, "ClusterName=abc\n"},
    {"Number", "MissCount", kNumber, IntBytes(7), 0, "MissCount=7\n"},
    {"Zero", "MissCount", kNumber, IntBytes(0), 0, "MissCount=0\n"},
    {"NegativeNumberWritesNothing", "HeartBeat", kNumber, IntBytes(-5), 0, ""},
    {"List", kName, kList, "a\0b\0\0"s, 0, kName + "=a b\n"},
    {"ListEndsAtItsFirstEmptyString", kName, kList, "a\0\0b\0\0"s, 0, kName + "=a\n"},
    {"EmptyListIsTheNameAlone", kName, kList, "\0\0"s, 0, kName + "\n"},
    {"ListFillsTheLimit", kName, kList, X(1005) + "\0\0"s, 0, kName + "=" + X(1005) + "\n"},
    {"ListOneOverIsCut", kName, kList, X(1006) + "\0\0"s, -4, kName + "=" + X(1006) + "\n"},
    {"ListAtTheLimitCutAtItsNextString", kName, kList, X(1005) + "\0y\0\0"s, -4, kName + "=" + X(1005) + " \n"},
    {"OverlongNameIsCut", X(1100, 'N'), kList, "a\0\0"s, -4, X(1022, 'N') + "\n"},
    {"UnknownTypeOpensTheFileOnly", "MissCount", 3, IntBytes(7), -3, ""},
    {"NullNameTouchesNoFile", std::nullopt, kText, "abc\0"s, -4, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Forms, ConfigWrite, ::testing::ValuesIn(kWriteCases),
                         [](const auto &test) { return std::string(test.param.label); });

TEST_F(ConfigTest, WritesAppendToWhatIsThere)
{
    Write("# kept\n");
    char name[] = "ClusterName";
    char a[] = "one", b[] = "two";
    // Three characters and the closing zero.
    int size = 4;
    ASSERT_EQ(WriteParameterValue(kKey, name, a, &size, kText), 0);
    ASSERT_EQ(WriteParameterValue(kKey, name, b, &size, kText), 0);
    EXPECT_EQ(File(), "# kept\nClusterName=one\nClusterName=two\n");
    char got[500];
    ASSERT_EQ(Get("ClusterName", got, kText), 0);
    // Writing appends and never replaces, and reading takes the first match, so the older value
    // stays in force.
    EXPECT_STREQ(got, "one");
}

// A line the system does not take is not reported as written.
TEST_F(ConfigTest, AFailedWriteIsReported)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // This device can be opened like a file but refuses the data with "no space left", which a
    // buffered stream may notice only when it is flushed or closed.
    std::filesystem::create_symlink("/dev/full", Path("full"));
    char name[] = "MissCount";
    int v = 7, size = 4;
    EXPECT_EQ(WriteParameterValue("full", name, &v, &size, kNumber), -2);
}

// ---- The whole table --------------------------------------------------------------------

std::string HostName()
{
    // The extra byte and the zero filling keep the name terminated; if gethostname fails, the
    // result is empty.
    char host[HOST_NAME_MAX + 1] = {};
    gethostname(host, sizeof host);
    return host;
}

class ConfigTable : public ConfigTest {
protected:
    ConfigTable()
    {
        strcpy(cluster, "clu");
        // strcpy would stop at the first zero. The five bytes are a, 0, b, 0, 0: two strings and
        // the list's end.
        memcpy(nodes, "a\0b\0\0", 5);
    }
    // The entries of a typical daemon table, ended by a null name.
    std::vector<REGVALUEINFO> Table()
    {
        // Each entry points at a member of the fixture, where the values read will appear. The
        // last number asks for a write-back when the file has no such value. The two entries with
        // TRUE are those expected to fall back to the host name.
        return {
            {names[0], cluster, FALSE, int(sizeof cluster), kText, 1},
            {names[1], &missCount, FALSE, int(sizeof missCount), kNumber, 1},
            {names[2], &poll, FALSE, int(sizeof poll), kNumber, 0},
            {names[3], nodes, FALSE, int(sizeof nodes), kList, 1},
            {names[4], host, TRUE, int(sizeof host), kText, 1},
            {names[5], service, TRUE, int(sizeof service), kText, 1},
            {names[6], &heartBeat, FALSE, int(sizeof heartBeat), kNumber, 1},
            {nullptr, nullptr, FALSE, 0, 0, 0},
        };
    }

    // Arrays rather than literals, because the table wants writable strings.
    char names[7][24] = {"ClusterName", "MissCount", "PollInterval", "PublicNodeNames",
                         "HostName",    "ServiceName", "HeartBeat"};
    char cluster[500];
    int missCount = 3;
    int poll = 1000;
    char nodes[500];
    // A text that differs from the expected host name, so a test can tell that it was replaced.
    char host[500] = "unset";
    char service[500] = "unset";
    int heartBeat = -1;
    char key[sizeof kKey];
};

TEST_F(ConfigTable, WithoutAFileDefaultsAndTheHostNameAreWrittenBack)
{
    const std::string me = HostName();
    ASSERT_FALSE(me.empty());
    std::vector<REGVALUEINFO> table = Table();
    strcpy(key, kKey);
    EXPECT_EQ(GetRegConfigValues(key, table.data()), 0);
    EXPECT_STREQ(cluster, "clu");
    EXPECT_EQ(missCount, 3);
    EXPECT_EQ(host, me);
    // The entry's size goes in as the room of 500 and comes back as the length of the name,
    // without the closing zero.
    EXPECT_EQ(table[4].regValueSize, static_cast<int>(me.size()));
    EXPECT_EQ(service, me);
    EXPECT_EQ(table[5].regValueSize, static_cast<int>(me.size()));
    // HostName never, PollInterval not asked to, a negative HeartBeat writes nothing.
    EXPECT_EQ(File(), "ClusterName=clu\nMissCount=3\nPublicNodeNames=a b\nServiceName=" + me + "\n");
}

TEST_F(ConfigTable, ValuesInTheFileWinAndAreNotWrittenAgain)
{
    const std::string me = HostName();
    Write("MissCount=7\nClusterName=prod\nHostName=node9\nServiceName=svc\n");
    std::vector<REGVALUEINFO> table = Table();
    strcpy(key, kKey);
    EXPECT_EQ(GetRegConfigValues(key, table.data()), 0);
    EXPECT_STREQ(cluster, "prod");
    EXPECT_EQ(missCount, 7);
    EXPECT_STREQ(host, "node9");
    EXPECT_STREQ(service, "svc");
    // The lines already there keep their order, and only PublicNodeNames is added. PollInterval is
    // missing too but is not marked for writing back, and HeartBeat is negative.
    EXPECT_EQ(File(), "MissCount=7\nClusterName=prod\nHostName=node9\nServiceName=svc\nPublicNodeNames=a b\n");
}

// A failed write-back fails the call, and the entries after it are still done.
TEST_F(ConfigTable, FailedWriteBackIsReportedAndTheRestGoesOn)
{
    // Type 3 is unknown, so the write-back of this first entry fails; ClusterName comes second to
    // show that the loop carries on.
    char port[] = "ServicePort";
    int portValue = 99;
    std::vector<REGVALUEINFO> table = {
        {port, &portValue, FALSE, int(sizeof portValue), 3, 1},
        {names[0], cluster, FALSE, int(sizeof cluster), kText, 1},
        {nullptr, nullptr, FALSE, 0, 0, 0},
    };
    strcpy(key, kKey);
    EXPECT_EQ(GetRegConfigValues(key, table.data()), 1);
    EXPECT_EQ(File(), "ClusterName=clu\n");
}

// A file that cannot be opened counts as absent: defaults stay, write-backs fail.
TEST_F(ConfigTable, AnUnopenableFileKeepsTheDefaults)
{
    // Without the folder both reading and appending fail. The host name does not depend on the
    // file and is still filled in.
    std::filesystem::remove_all(dir.path() + "/vorcm");
    std::vector<REGVALUEINFO> table = Table();
    strcpy(key, kKey);
    EXPECT_EQ(GetRegConfigValues(key, table.data()), 1);
    EXPECT_STREQ(cluster, "clu");
    EXPECT_EQ(missCount, 3);
    EXPECT_EQ(host, HostName());
}

TEST_F(ConfigTable, AnUnreadableHostNameEndsTheProcess)
{
    // An empty name could fit into the single byte given below, and the call would then have no
    // reason to exit.
    if (HostName().empty())
        GTEST_SKIP() << "the host name is empty";
    std::vector<REGVALUEINFO> table = {
        {names[5], service, TRUE, 1, kText, 1},  // no room for the name
        {nullptr, nullptr, FALSE, 0, 0, 0},
    };
    strcpy(key, kKey);
    EXPECT_EXIT(GetRegConfigValues(key, table.data()), ::testing::ExitedWithCode(1), "");
}

}  // namespace
