/*
 * A database server's view of the library: it loads the installed
 * libvorcm.so with dlopen(RTLD_NOW), provides slosFillErr and a trace
 * callback, and drives every node-monitor entry point against a daemon.
 *
 * usage: test_host_dlopen LIBRARY DAEMON
 * where DAEMON is started as "DAEMON RUNDIR" in a fresh run directory.
 */
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rdbms/src/hdir/skgxn.h"

/* Plays a database server that loads the library at run time and calls its entry points in one
   fixed sequence. main fills the table nm from dlsym, points CMRunDirectory at a fresh directory,
   checks the failures before start-up, then starts the daemon and goes through queries, group
   membership, member data and clean-up. Each stage relies on the state left by the one before it.
   The library calls back into slosFillErr and Trace, whose counters main checks as well. A failed
   check is counted and the run goes on; the exit status tells whether there were any. */
static int failures;

#define CHECK(cond)                                                         \
    do {                                                                    \
        if (!(cond)) {                                                      \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                     \
        }                                                                   \
    } while (0)

/* ---- the host's side ---------------------------------------------------- */

static int fillErrCalls;

/* The loaded library resolves this name from the executable, which therefore has to export it;
   RTLD_NOW makes dlopen itself fail if it cannot be found. */
void slosFillErr(slos *err, sword category, sword errnum, const char *operation,
                 const char *location)
{
    /* Clearing first also supplies the terminators, because the strncpy calls below stop one byte
       short of each array. */
    memset(err, 0, sizeof *err);
    err->category_slos = category;
    err->depinfo_slos = errnum;
    strncpy(err->opname_slos, operation, sizeof err->opname_slos - 1);
    strncpy(err->location_slos, location, sizeof err->location_slos - 1);
    fillErrCalls++;
}

struct skgcbctx {
    int lines;       /* calls with the text "\n" */
    int calls;
    char last[512];  /* the last line's text */
};

/* Declared separately because GCC does not take an attribute after the declarator of a function
   definition. */
static size_t Trace(skgcbctx *ctx, const char *format, ...) __attribute__((format(printf, 2, 3)));
static size_t Trace(skgcbctx *ctx, const char *format, ...)
{
    ctx->calls++;
    /* A line's end arrives as a call of its own; returning early keeps the text before it in last,
       where main looks for it. */
    if (strcmp(format, "\n") == 0) {
        ctx->lines++;
        return 0;
    }
    va_list ap;
    va_start(ap, format);
    vsnprintf(ctx->last, sizeof ctx->last, format, ap);
    va_end(ap);
    return 0;
}

/* ---- the library, as loaded ---------------------------------------------- */

static struct {
    /* These types repeat the prototypes in skgxn.h by hand. dlsym returns an untyped pointer, so a
       changed prototype has to be changed here too. */
    int (*nfy_init)(void);
    sword (*cin)(slos *, skgxncx *, skgcb *, skgcbctx *, skgxnext *, ub4);
    sword (*cdel)(slos *, skgxncx *, skgxnext *, ub4);
    sword (*trace)(slos *, skgxncx *, skgxnext *, ub4);
    size_t (*qtsz)(slos *, skgxntp, skgxnext *, ub4);
    sword (*qat)(slos *, skgxncx *, skgxnatr, skgxnext *, ub4);
    sword (*ever)(slos *, skgxnvers *, skgxnvers *, text *, size_t, skgxnext *, ub4);
    sword (*qcnum)(slos *, skgxncx *, ub4 *, skgxnext *, ub4);
    sword (*qname)(slos *, skgxncx *, ub4, text *, size_t, size_t *, skgxnext *, ub4);
    sword (*qanum)(slos *, skgxncx *, text *, ub4 *, skgxnext *, ub4);
    sword (*qvnds)(slos *, skgxncx *, ub4 *, size_t, size_t *, skgxnext *, ub4);
    sword (*qgrp)(slos *, skgxncx *, text *, skgxnmap *, skgxnext *, ub4);
    sword (*pbdata)(slos *, skgxncx *, text *, ub4, void *, size_t, size_t *, skgxnext *, ub4);
    sword (*reg)(slos *, skgxncx *, text *, ub4 *, void *, size_t, void *, size_t, skgxnghdl *,
                 skgxnext *, ub4);
    sword (*drg)(slos *, skgxnghdl *, skgxnext *, ub4);
    skgxnge (*pstat)(slos *, skgxnghdl *, skgxnmap *, sb4, skgxnext *, ub4);
    sword (*prdata)(slos *, skgxnghdl *, ub4, void *, size_t, size_t *, skgxnext *, ub4);
    sword (*srg)(slos *, skgxncx *, text *, ub4, skgxnshdl *, skgxnext *, ub4);
    sword (*sdr)(slos *, skgxnshdl *, skgxnext *, ub4);
} nm;

static void *Symbol(void *lib, const char *name)
{
    void *p = dlsym(lib, name);
    if (p == NULL) {
        fprintf(stderr, "missing symbol %s\n", name);
        exit(1);
    }
    return p;
}

/* Stores through a void ** because ISO C defines no conversion from an object pointer to a
   function pointer. It expects a variable lib in the calling scope. */
#define LOAD(field, name) *(void **)&nm.field = Symbol(lib, name)

/* Runs the daemon with its stdout on a pipe and blocks until it writes "ready", so the caller can
   connect right after. Returns -1 if the daemon ends or says something else first; a failed fork
   ends there too, as the read then meets end of file. */
static pid_t StartDaemon(const char *daemon, const char *rundir)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(ready[1], 1);
        execl(daemon, daemon, rundir, (char *)NULL);
        /* Reached only if execl failed; _exit leaves the stdio buffers inherited from the parent
           unflushed. */
        _exit(127);
    }
    /* While the parent held this end open, read would never see end of file from a daemon that
       died early. */
    close(ready[1]);
    char buf[8] = {0};
    ssize_t n = read(ready[0], buf, sizeof buf - 1);
    close(ready[0]);
    return n > 0 && strncmp(buf, "ready", 5) == 0 ? pid : -1;
}

/* A size_t pre-filled with this shows any byte the library did not write. */
#define PATTERN ((size_t)0xA5A5A5A5A5A5A5A5ull)

static void ExpectNotStarted(const slos *e, const char *op, const char *loc)
{
    CHECK(e->category_slos == 1);
    CHECK(e->depinfo_slos == 9402);
    CHECK(strcmp(e->opname_slos, op) == 0);
    CHECK(strcmp(e->location_slos, loc) == 0);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s LIBRARY DAEMON\n", argv[0]);
        return 2;
    }
    const char *tmp = getenv("TMPDIR");
    char rundir[4096];
    snprintf(rundir, sizeof rundir, "%s/vorcm-host-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (mkdtemp(rundir) == NULL)
        return 1;
    /* An ignored SIGPIPE is inherited through exec and would hide the signal; with the default
       action it kills the test. */
    signal(SIGPIPE, SIG_DFL);  /* the library must never raise it */
    void *lib = dlopen(argv[1], RTLD_NOW);
    if (lib == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    LOAD(nfy_init, "skgxnnfy_init");
    LOAD(cin, "skgxncin");
    LOAD(cdel, "skgxncdel");
    LOAD(trace, "skgxntrace");
    LOAD(qtsz, "skgxnqtsz");
    LOAD(qat, "skgxnqat");
    LOAD(ever, "skgxnever");
    LOAD(qcnum, "skgxnqcnum");
    LOAD(qname, "skgxnqname");
    LOAD(qanum, "skgxnqanum");
    LOAD(qvnds, "skgxnqvnds");
    LOAD(qgrp, "skgxnqgrp");
    LOAD(pbdata, "skgxnpbdata");
    LOAD(reg, "skgxnreg");
    LOAD(drg, "skgxndrg");
    LOAD(pstat, "skgxnpstat");
    LOAD(prdata, "skgxnprdata");
    LOAD(srg, "skgxnsrg");
    LOAD(sdr, "skgxnsdr");
    *(const char **)Symbol(lib, "CMRunDirectory") = rundir;

    slos ose;
    skgcbctx tracer = {0, 0, {0}};
    skgcb callbacks;
    /* The other callbacks stay null, so a library that called anything but the trace callback
       would crash here. */
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.trace_skgcb = Trace;

    /* Not started: a non-starting entry point fails through slosFillErr. */
    CHECK(nm.trace(&ose, NULL, NULL, 0) == 0);
    ExpectNotStarted(&ose, "skgxn_not_loaded", "skgxntrace1");
    /* Before start-up pstat answers with the null event, not with skgxngeERR, although the error
       record is filled. */
    CHECK(nm.pstat(&ose, NULL, NULL, 100, NULL, 0) == skgxngeNUL);

    /* No daemon yet: start-up fails, and the next starting call retries. */
    char ctxmem[512], primary[1024], secondary[1024];
    /* cin tries to start the library itself, hence an operation name different from the one trace
       reported above. */
    CHECK(nm.cin(&ose, (skgxncx *)ctxmem, &callbacks, &tracer, NULL, 0) == 0);
    ExpectNotStarted(&ose, "skgxnnfy_failed", "skgxncini1");
    pid_t daemon = StartDaemon(argv[2], rundir);
    CHECK(daemon > 0);

    size_t ctxSize = nm.qtsz(&ose, skgxntpCTX, NULL, 0);
    size_t ghlSize = nm.qtsz(&ose, skgxntpGHL, NULL, 0);
    /* The handles live in these local buffers, so the sizes the library reports must fit them. */
    CHECK(ctxSize > 0 && ctxSize <= sizeof ctxmem);
    CHECK(ghlSize > 0 && ghlSize <= sizeof primary && ghlSize == nm.qtsz(&ose, skgxntpSHL, NULL, 0));
    if (sizeof(void *) == 4)
        CHECK(ctxSize == 36 && ghlSize == 300);
    skgxncx *ctx = (skgxncx *)ctxmem;
    /* The same call that failed without a daemon now succeeds, which shows that a failed start is
       not remembered. */
    CHECK(nm.cin(&ose, ctx, &callbacks, &tracer, NULL, 0) == 1);
    CHECK(tracer.lines == 1 && strstr(tracer.last, "CMInitContext:  init ctx(") != NULL);
    CHECK(nm.trace(&ose, ctx, NULL, 7) == 1);

    skgxnvers mine = {2, 0}, theirs = {0, 0};
    text vendor[64];
    CHECK(nm.ever(&ose, &mine, &theirs, vendor, sizeof vendor, NULL, 0) == 1);
    CHECK(theirs.major_skgxnvers == 2 && theirs.minor_skgxnvers == 1);
    CHECK(strcmp((char *)vendor, "Vorbex K2 Reference CM") == 0);

    sword maxNodes = nm.qat(&ose, ctx, skgxnatrMCS, NULL, 0);
    CHECK(maxNodes == 4);
    CHECK(nm.qat(&ose, ctx, skgxnatrMGS, NULL, 0) == 64);
    CHECK(nm.qat(&ose, ctx, skgxnatrMNL, NULL, 0) == 31);
    /* 99 is no valid node number here, so a call that succeeds without writing its result is
       caught. */
    ub4 me = 99;
    CHECK(nm.qcnum(&ose, ctx, &me, NULL, 0) == 1 && me == 0);

    text name[32];
    /* If the library wrote only 32 bits of a 64-bit size_t, the upper half would still hold A5
       bytes and the comparison with 5 would fail. */
    size_t namel = PATTERN;
    CHECK(nm.qname(&ose, ctx, 1, name, sizeof name, &namel, NULL, 0) == 1);
    /* The length counts the terminator: four letters and one zero byte make 5. */
    CHECK(namel == 5 && strcmp((char *)name, "beta") == 0);
    ub4 found = 99;
    CHECK(nm.qanum(&ose, ctx, (text *)"GAMMA", &found, NULL, 0) == 1 && found == 2);
    ub4 nodes[8];
    size_t active = PATTERN;
    CHECK(nm.qvnds(&ose, ctx, nodes, 8, &active, NULL, 0) == 1);
    CHECK(active == 4 && nodes[3] == 3);

    /* A group: join with data, see the event and the map, read the data, leave. */
    text group[] = "demo";
    ub4 member = 5;
    /* The lengths 4 and 6 leave out the terminators, so the data read back below is compared with
       memcmp. */
    CHECK(nm.reg(&ose, ctx, group, &member, "priv", 4, "public", 6, (skgxnghdl *)primary, NULL, 0) ==
          1);
    CHECK(member == 5);
    bitvec bits[8];
    skgxnmap map = {bits};
    memset(bits, 0, sizeof bits);
    /* With a wait time of 0 and no event the call still fills the map. Member 5 is bit 5 % 8 = 5
       of byte 5 / 8 = 0, so bits[0] is 32. */
    CHECK(nm.pstat(&ose, (skgxnghdl *)primary, &map, 0, NULL, 0) == skgxngeNUL);
    CHECK(bits[0] == 1 << 5);
    /* Cleared so that the next check sees what qgrp wrote and not what pstat left. */
    memset(bits, 0, sizeof bits);
    CHECK(nm.qgrp(&ose, ctx, group, &map, NULL, 0) == 1 && bits[0] == 1 << 5);

    size_t len = PATTERN;
    /* A null buffer of size 0 asks for the length alone. */
    CHECK(nm.pbdata(&ose, ctx, group, 5, NULL, 0, &len, NULL, 0) == 1 && len == 6);
    char data[16] = {0};
    len = PATTERN;
    CHECK(nm.pbdata(&ose, ctx, group, 5, data, sizeof data, &len, NULL, 0) == 1);
    CHECK(len == 6 && memcmp(data, "public", 6) == 0);
    len = PATTERN;
    /* Private data is read through the group handle, public data through the context and the
       group's name. */
    CHECK(nm.prdata(&ose, (skgxnghdl *)primary, 5, data, sizeof data, &len, NULL, 0) == 1);
    CHECK(len == 4 && memcmp(data, "priv", 4) == 0);
    /* Nobody joined as member 6. Category 7 is CMERRCAT_NOTFOUND, and the record names the CM
       operation, not the skgxn entry point. */
    CHECK(nm.pbdata(&ose, ctx, group, 6, data, sizeof data, &len, NULL, 0) == 0);
    CHECK(ose.category_slos == 7 && strcmp(ose.opname_slos, "CMGetMemberPublicInfo") == 0);

    CHECK(nm.srg(&ose, ctx, group, 9, (skgxnshdl *)secondary, NULL, 0) == 1);
    /* A secondary handle in place of a primary one is refused with the error event. */
    CHECK(nm.pstat(&ose, (skgxnghdl *)secondary, &map, 0, NULL, 0) == skgxngeERR);
    CHECK(strcmp(ose.otherinfo_slos, "not a primary member") == 0);
    CHECK(nm.sdr(&ose, (skgxnshdl *)secondary, NULL, 0) == 1);
    CHECK(nm.drg(&ose, (skgxnghdl *)primary, NULL, 0) == 1);
    /* The first call ended the membership, so repeating it with the same handle must fail. */
    CHECK(nm.drg(&ose, (skgxnghdl *)primary, NULL, 0) == 0);
    CHECK(strcmp(ose.location_slos, "1") == 0);

    CHECK(nm.cdel(&ose, ctx, NULL, 0) == 1);
    /* The context's memory is still there, but after deletion the library must no longer accept
       it. */
    CHECK(nm.trace(&ose, ctx, NULL, 0) == 0);
    CHECK(strncmp(ose.otherinfo_slos, "Bad Context[", 12) == 0);
    CHECK(nm.nfy_init() == 1);
    /* Only the three calls made before start-up (trace, pstat and cin) go through slosFillErr; the
       later failures fill the record without it. */
    CHECK(fillErrCalls == 3);

    kill(daemon, SIGTERM);
    /* Waiting for the exit gives the daemon time to remove its socket, since rmdir succeeds only
       on an empty directory. */
    waitpid(daemon, NULL, 0);
    CHECK(rmdir(rundir) == 0);  /* the daemon took its socket, and the pipe's name was taken */
    if (failures == 0)
        printf("host test passed\n");
    return failures == 0 ? 0 : 1;
}
