// The recursive lock and the local socket and pipe ports.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "osd/cmsrvr/unixinc.h"
#include "tests/support/testenv.h"

using namespace std::chrono_literals;

namespace {

// Exercises the recursive lock and the socket and FIFO ports through real kernel objects, checking
// return values, errno and descriptor state. Socket tests mostly build a Pair in a fresh run
// directory, send bytes through one end and read them at the other; the directory is declared
// before the Pair, so it outlives the sockets in it. Event port tests create the reader first and
// then open the writer on the same name, an order the code needs because opening the writer
// removes that name. Where timing matters, a second thread sleeps while the first is blocked in a
// call.
bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

struct Pair {  // a listening port and a connected pair of comm ports
    explicit Pair(const std::string &dir) : path(dir + "/sock")
    {
        // The order matters: the listener must exist before the client connects. The connection
        // then waits in the listen queue, so one thread can connect first and accept afterwards
        // without blocking itself.
        lp = OpenListenPort(path.data());
        client = OpenCommPort(path.data());
        server = ConnectCommPort(lp);
    }
    ~Pair()
    {
        CloseCommPort(client);
        CloseCommPort(server);
        CloseListenPort(lp);
    }
    std::string path;
    LISTENPORT lp;
    COMMPORT client;
    COMMPORT server;
};

}  // namespace

// ---- FASTLOCK -------------------------------------------------------------------

TEST(FastLock, RecursionHoldsUntilTheLastUnlock)
{
    FASTLOCK lock;
    ASSERT_TRUE(InitFastLock(&lock));
    // An owner of -1 goes with a refcount of 0 and means that nobody holds the lock.
    EXPECT_EQ(lock.owner, static_cast<tid_t>(-1));
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(FastLock(&lock));
    EXPECT_EQ(lock.refcount, 3);
    EXPECT_TRUE(pthread_equal(lock.owner, pthread_self()));
    EXPECT_TRUE(FastUnlock(&lock));
    EXPECT_TRUE(FastUnlock(&lock));
    // Two of three unlocks leave refcount at 1. EBUSY, even for the holding thread, shows that the
    // mutex itself is locked once and the recursion is kept in refcount.
    EXPECT_EQ(pthread_mutex_trylock(&lock.mutex), EBUSY) << "still held after two unlocks";
    EXPECT_TRUE(FastUnlock(&lock));
    EXPECT_EQ(lock.refcount, 0);
    EXPECT_EQ(lock.owner, static_cast<tid_t>(-1));
    // The refused unlock must leave refcount at 0, because -1 is the mark of a destroyed lock, as
    // the last check shows.
    EXPECT_FALSE(FastUnlock(&lock)) << "a fourth unlock";
    EXPECT_EQ(lock.refcount, 0);
    EXPECT_TRUE(DestroyFastLock(&lock));
    EXPECT_EQ(lock.refcount, -1);
}

TEST(FastLock, OnlyTheHolderUnlocksAndOthersWait)
{
    FASTLOCK lock;
    ASSERT_TRUE(InitFastLock(&lock));
    ASSERT_TRUE(FastLock(&lock));
    ASSERT_TRUE(FastLock(&lock));
    // foreignUnlock starts as true, so the false expected below can only come from the refused
    // call in the other thread.
    std::atomic<bool> foreignUnlock{true}, acquired{false};
    std::thread other([&] {
        foreignUnlock = FastUnlock(&lock);
        FastLock(&lock);
        acquired = true;
        FastUnlock(&lock);
    });
    // Gives the other thread time to have its unlock refused and then block in FastLock. The
    // refcount of 2 checked afterwards shows that neither call disturbed the holder's count.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(foreignUnlock);
    EXPECT_FALSE(acquired) << "the other thread got in while the lock was held";
    EXPECT_EQ(lock.refcount, 2);
    // Takes refcount from 2 to 1, which must not yet admit the waiting thread; the second unlock
    // below does.
    FastUnlock(&lock);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(acquired) << "the other thread got in before the last unlock";
    FastUnlock(&lock);
    other.join();
    EXPECT_TRUE(acquired);
    DestroyFastLock(&lock);
}

// ---- Null and -1 arguments --------------------------------------------------------

TEST(Ports, NullAndMinusOneArguments)
{
    char buf[8];
    // Closing a null comm port or event port -1 counts as success, while closing a null listening
    // port counts as failure. Cleanup code can therefore close a comm port that never opened
    // without checking it first.
    EXPECT_TRUE(CloseCommPort(nullptr));
    EXPECT_FALSE(CloseListenPort(nullptr));
    EXPECT_EQ(ConnectCommPort(nullptr), nullptr);
    EXPECT_EQ(ReadCommPort(nullptr, buf, sizeof buf, nullptr), 0);
    EXPECT_FALSE(WriteCommPort(nullptr, buf, sizeof buf));
    EXPECT_EQ(ReadEventPort(-1, buf, sizeof buf, 0), -1);
    EXPECT_FALSE(WriteEventPort(-1, buf, sizeof buf));
    EXPECT_TRUE(CloseEventPort(-1));
    EXPECT_EQ(WatchdogPing(nullptr, 0), 0);
    EXPECT_EQ(PollInterval, 1000);
}

// ---- Socket ports -------------------------------------------------------------------

TEST(Ports, ListenReplacesAStaleFileAndOpensToEveryUser)
{
    vt::RunDir dir;
    std::string path = dir.path() + "/sock";
    std::ofstream(path) << "stale";
    // With this mask a plain creation would end at 0700, so the 0777 expected below holds only if
    // the port opens the mode regardless of the umask. The mask belongs to the whole process and
    // is restored straight after the call.
    mode_t old = umask(077);
    LISTENPORT lp = OpenListenPort(path.data());
    umask(old);
    ASSERT_NE(lp, nullptr);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    // No accept is needed here: the connection completes as soon as it is in the listen queue.
    COMMPORT cp = OpenCommPort(path.data());
    EXPECT_NE(cp, nullptr);
    CloseCommPort(cp);
    EXPECT_TRUE(CloseListenPort(lp));
}

TEST(Ports, OpenWithoutListenerFailsAndLeaksNothing)
{
    vt::RunDir dir;
    std::string path = dir.path() + "/nobody";
    int before = vt::OpenDescriptors();
    errno = 0;
    EXPECT_EQ(OpenCommPort(path.data()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(vt::OpenDescriptors(), before);

    // 120 characters plus the directory exceed the 108 bytes that sun_path has on Linux, so both
    // calls must refuse the name rather than cut it. The descriptor count at the end covers these
    // failures too.
    std::string tooLong = dir.path() + "/" + std::string(120, 'x');
    EXPECT_EQ(OpenCommPort(tooLong.data()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(OpenListenPort(tooLong.data()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(vt::OpenDescriptors(), before);
}

TEST(Ports, ReadDeliversWhatOneReceiveBringsAndKeepsTheRest)
{
    vt::RunDir dir;
    Pair p(dir.path());
    ASSERT_NE(p.server, nullptr);
    char out[40];
    memset(out, 'a', sizeof out);
    ASSERT_TRUE(WriteCommPort(p.client, out, sizeof out));
    char in[64] = {};
    // The 40 bytes sent are more than the 25 asked for, so the first read fills its buffer and the
    // other 15 stay queued. The second read returns those 15 at once instead of waiting to fill
    // its 64.
    EXPECT_EQ(ReadCommPort(p.server, in, 25, nullptr), 25);
    EXPECT_EQ(ReadCommPort(p.server, in, sizeof in, nullptr), 15);
    EXPECT_EQ(p.server->fromlen, static_cast<int>(sizeof(sa_family_t)))
        << "the accept's address length of an unnamed client";
    EXPECT_EQ(p.client->fromlen, 0);
}

TEST(Ports, ReadWaitsThroughSilenceWithOrWithoutWatchdog)
{
    vt::RunDir dir;
    Pair p(dir.path());
    WatchdogHandle wd{};
    wd.isAttached = 1;
    for (WatchdogHandle *handle : {static_cast<WatchdogHandle *>(nullptr), &wd}) {
        std::thread writer([&] {
            // A read that gave up after one second of silence would return before these 40 bytes
            // are sent. The loop runs once with a null handle and once with an attached one, and
            // the result must be the same.
            std::this_thread::sleep_for(1200ms);
            char out[40] = {};
            WriteCommPort(p.server, out, sizeof out);
        });
        char in[64];
        EXPECT_EQ(ReadCommPort(p.client, in, sizeof in, handle), 40);
        writer.join();
    }
}

TEST(Ports, PeerGoneReadFailsAndWriteFailsWithoutSignal)
{
    vt::RunDir dir;
    Pair p(dir.path());
    CloseCommPort(p.server);
    // The destructor of Pair closes this port again; null makes that second close harmless.
    p.server = nullptr;
    char buf[24] = {};
    EXPECT_EQ(ReadCommPort(p.client, buf, sizeof buf, nullptr), -1);
    // Default SIGPIPE disposition: a broken-pipe signal would end this test.
    signal(SIGPIPE, SIG_DFL);
    EXPECT_FALSE(WriteCommPort(p.client, buf, sizeof buf));
    EXPECT_EQ(errno, EPIPE);
}

TEST(Ports, WriteSendsTheWholeMessageToASlowReader)
{
    vt::RunDir dir;
    Pair p(dir.path());
    // 4 MiB is far more than a socket normally buffers, so the write must carry on after partial
    // sends while the reader takes at most 64 KiB at a time and pauses before each read.
    std::vector<char> out(4 << 20);
    // The low byte of i * 7 takes all 256 values before it repeats, for example 3 at i = 37 (259 -
    // 256), so dropped or shifted bytes show up in the final comparison.
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<char>(i * 7);
    std::vector<char> in;
    std::thread reader([&] {
        char buf[65536];
        while (in.size() < out.size()) {
            std::this_thread::sleep_for(1ms);
            int n = ReadCommPort(p.server, buf, sizeof buf, nullptr);
            if (n <= 0)
                break;
            in.insert(in.end(), buf, buf + n);
        }
    });
    EXPECT_TRUE(WriteCommPort(p.client, out.data(), static_cast<int>(out.size())));
    reader.join();
    EXPECT_EQ(in, out);
}

TEST(Ports, EveryDescriptorIsCloseOnExec)
{
    vt::RunDir dir;
    Pair p(dir.path());
    EXPECT_TRUE(CloseOnExec(p.lp->listenSocket));
    EXPECT_TRUE(CloseOnExec(p.client->connSocket));
    EXPECT_TRUE(CloseOnExec(p.server->connSocket));
    std::string pipe = dir.path() + "/pipe";
    EVENTPORT reader = CreateEventPort(pipe.data());
    ASSERT_NE(reader, -1);
    EXPECT_TRUE(CloseOnExec(reader));
    EVENTPORT writer = OpenEventPort(pipe.data());
    ASSERT_NE(writer, -1);
    EXPECT_TRUE(CloseOnExec(writer));
    CloseEventPort(reader);
    CloseEventPort(writer);
}

// A child running as nobody listens on the path and the superuser tries to connect. The open must
// fail with EACCES and no byte may reach the child, which exits with 0 if it received nothing, 1
// if it could not change user and 2 if it got data.
TEST(Ports, AnotherUsersListenerIsNoDaemon)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the superuser to listen as another user";
    vt::RunDir dir;
    // Lets the child create its socket in a directory owned by the superuser.
    chmod(dir.path().c_str(), 01777);
    std::string path = dir.path() + "/sock";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        struct passwd *pw = getpwnam("nobody");
        // The group must change first, since after setuid the process no longer has the right to
        // call setgid.
        if (pw == nullptr || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
            _exit(1);
        LISTENPORT lp = OpenListenPort(path.data());
        (void)!write(ready[1], "x", 1);
        COMMPORT cp = ConnectCommPort(lp);
        char buf[64];
        _exit(cp != nullptr && ReadCommPort(cp, buf, sizeof buf, nullptr) > 0 ? 2 : 0);
    }
    char c;
    // Waits for the child's byte, which it writes after its listen call; connecting earlier could
    // fail merely because the socket is not there yet.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    errno = 0;
    COMMPORT cp = OpenCommPort(path.data());
    EXPECT_EQ(cp, nullptr);
    EXPECT_EQ(errno, EACCES);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the other user's listener received bytes";
    close(ready[0]);
    close(ready[1]);
}

// ---- Event ports --------------------------------------------------------------------

TEST(EventPorts, CreateReplacesWhatHoldsTheName)
{
    vt::RunDir dir;
    std::string name = dir.path() + "/ev";
    struct Case {
        const char *what;
        std::function<void()> make;
    } cases[] = {
        {"nothing", [] {}},
        {"an ordinary file", [&] { std::ofstream(name) << "x"; }},
        {"a FIFO", [&] { mkfifo(name.c_str(), 0666); }},
        {"a symbolic link", [&] { symlink((dir.path() + "/target").c_str(), name.c_str()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the FIFO left by the previous round, so each case starts from a free name.
        unlink(name.c_str());
        c.make();
        EVENTPORT ep = CreateEventPort(name.data());
        ASSERT_NE(ep, -1);
        struct stat st;
        // lstat looks at the name itself, so a symbolic link left in place would be seen as a link
        // and not as whatever it points to.
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The link dangles, so a creation that followed it would make the target appear.
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/target"));
        CloseEventPort(ep);
    }
}

TEST(EventPorts, NeverOpensAnotherUsersFileOrFollowsALink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the superuser to plant another user's files";
    vt::RunDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);  // like /usr/tmp
    std::string fifo = dir.path() + "/rootfifo";
    std::string link = dir.path() + "/rootlink";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    // mkfifo's mode is cut by the umask, for example to 0644 under 022. Setting 0666 explicitly
    // means the permission bits would let nobody in, so the refusal must come from another check.
    ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    // The sticky bit keeps nobody from removing them, so the creation meets them.
    EXPECT_EQ(vt::AsNobody([&] { return CreateEventPort(fifo.data()) == -1 && errno == EEXIST ? 0 : 1; }),
              0);
    EXPECT_EQ(vt::AsNobody([&] { return CreateEventPort(link.data()) == -1 && errno == ELOOP ? 0 : 1; }),
              0);
}

TEST(EventPorts, WriterRemovesTheNameAndRecordsStillArrive)
{
    vt::RunDir dir;
    std::string name = dir.path() + "/ev";
    EVENTPORT reader = CreateEventPort(name.data());
    ASSERT_NE(reader, -1);
    char rec[40];
    EXPECT_EQ(ReadEventPort(reader, rec, sizeof rec, 0), 0) << "empty pipe, no wait";
    EVENTPORT writer = OpenEventPort(name.data());
    ASSERT_NE(writer, -1);
    // Both ends are open by now, so the pipe works on without its name and the record below still
    // arrives.
    EXPECT_FALSE(std::filesystem::exists(name));
    memset(rec, 7, sizeof rec);
    EXPECT_TRUE(WriteEventPort(writer, rec, sizeof rec));
    char got[40] = {};
    EXPECT_EQ(ReadEventPort(reader, got, sizeof got, 1000), 40);
    EXPECT_EQ(memcmp(rec, got, sizeof got), 0);
    CloseEventPort(writer);
    CloseEventPort(reader);

    errno = 0;
    EXPECT_EQ(OpenEventPort(name.data()), -1) << "the name is gone";
    EXPECT_EQ(errno, ENOENT);
    std::ofstream(name) << "plain";
    EXPECT_EQ(OpenEventPort(name.data()), -1) << "a writer opens only a FIFO";
    EXPECT_FALSE(std::filesystem::exists(name)) << "and removes the name all the same";
}

TEST(EventPorts, FullPipeFailsAtOnceAndAnInterruptedWaitFails)
{
    vt::RunDir dir;
    std::string name = dir.path() + "/ev";
    EVENTPORT reader = CreateEventPort(name.data());
    EVENTPORT writer = OpenEventPort(name.data());
    ASSERT_NE(writer, -1);
    char rec[40] = {};
    int written = 0;
    // The reader stays open and never reads, so the loop ends when the pipe is full. Were the
    // reader closed, the error would be EPIPE rather than EAGAIN.
    while (WriteEventPort(writer, rec, sizeof rec))
        written++;
    EXPECT_GT(written, 0);
    EXPECT_EQ(errno, EAGAIN);
    CloseEventPort(writer);
    CloseEventPort(reader);

    reader = CreateEventPort(name.data());
    {
        vt::Interrupter interrupt(200ms);
        // A timeout of -1 sets no limit and nothing is ever written, so only the interruption can
        // end this wait.
        EXPECT_EQ(ReadEventPort(reader, rec, sizeof rec, -1), -1);
        EXPECT_EQ(errno, EINTR);
    }
    CloseEventPort(reader);
}
