// The host's node-monitor entry points: thin forwarders to the CM* operations,
// with lazy start-up and not-started failures reported through the host.

#include "rdbms/src/hdir/skgxn.h"

#include <errno.h>
#include <stdlib.h>

#include <atomic>
#include <limits>
#include <mutex>

#include "osd/cm/cmdll.h"

// The host's types map onto the client interface's without translation.
static_assert(sizeof(slos) == sizeof(VORERR));
// The casts in this file hand the host's records to the CM* operations by pointer, so a field that
// moved on either side has to stop the build here rather than be misread at run time.
static_assert(offsetof(slos, category_slos) == offsetof(VORERR, ErrorCategory));
static_assert(offsetof(slos, opname_slos) == offsetof(VORERR, Operation));
static_assert(offsetof(slos, location_slos) == offsetof(VORERR, Location));
static_assert(offsetof(slos, otherinfo_slos) == offsetof(VORERR, OtherInfo));
static_assert(offsetof(slos, depinfo_slos) == offsetof(VORERR, OSErrorCode));
static_assert(sizeof(slos::opname_slos) == sizeof(VORERR::Operation));
static_assert(sizeof(slos::location_slos) == sizeof(VORERR::Location));
static_assert(sizeof(slos::otherinfo_slos) == sizeof(VORERR::OtherInfo));
static_assert(sizeof(skgxnvers) == sizeof(OSDVERSIONINFO));
static_assert(offsetof(skgxnvers, major_skgxnvers) == offsetof(OSDVERSIONINFO, MajorVersion));
static_assert(offsetof(skgxnvers, minor_skgxnvers) == offsetof(OSDVERSIONINFO, MinorVersion));
// skgxncin passes the host's callback table on by cast, so each function pointer compared here
// must sit in the same slot on both sides, or a trace call could land in another callback.
static_assert(offsetof(skgcb, trace_skgcb) == offsetof(OSDCALLBACKS, Trace));
static_assert(offsetof(skgcb, alert_skgcb) == offsetof(OSDCALLBACKS, Alert));
static_assert(offsetof(skgcb, error_skgcb) == offsetof(OSDCALLBACKS, Error));
static_assert(offsetof(skgcb, getparam_skgcb) == offsetof(OSDCALLBACKS, GetParam));
static_assert(offsetof(skgcb, beginwait_skgcb) == offsetof(OSDCALLBACKS, BeginWait));
static_assert(offsetof(skgcb, endwait_skgcb) == offsetof(OSDCALLBACKS, EndWait));
// Attribute numbers cross by plain value casts in skgxnqat, with no lookup table between the two
// enumerations. The data types and group events below follow the same rule.
static_assert(int(skgxnatrMNL) == CMATTRIBUTE_MAX_NODENAME && int(skgxnatrMGS) == CMATTRIBUTE_MAX_MEMBERS &&
              int(skgxnatrMCS) == CMATTRIBUTE_MAX_NODES);
static_assert(int(skgxntpCTX) == CMDATATYPE_CONTEXT && int(skgxntpGHL) == CMDATATYPE_PGRPHANDLE &&
              int(skgxntpSHL) == CMDATATYPE_SGRPHANDLE);
// These values travel the other way: skgxnpstat casts the result of CMGroupGetStatus straight to
// the host's event type.
static_assert(int(skgxngeNUL) == CMGROUPEVENT_NULL && int(skgxngeRCFG) == CMGROUPEVENT_RECONFIG &&
              int(skgxngeSUS) == CMGROUPEVENT_SUSPEND && int(skgxngeRES) == CMGROUPEVENT_RESUME &&
              int(skgxngeABT) == CMGROUPEVENT_ABORT && int(skgxngeERR) == CMGROUPEVENT_EINVAL);
// Node numbers are exchanged through ub4 pointers and statuses are returned as sword, so the
// widths must agree.
static_assert(sizeof(ub4) == sizeof(ULONG) && sizeof(sword) == sizeof(CMSTATUS));

namespace {

// 1 once the library has been started; never cleared. Start-ups are
// serialised by StartLock, and the flag is raised only when one has finished,
// so no entry point forwards to an operation while a start-up is under way.
std::atomic<ub1> skgxn_initialized{0};
std::mutex StartLock;

// The acquire load pairs with the release store in skgxnnfy_init: a thread that reads 1 here also
// sees everything InitCMLibrary wrote before the flag went up.
bool Started() { return skgxn_initialized.load(std::memory_order_acquire) != 0; }

// Not started: the host's record is filled by the host's own function.
sword NotStarted(slos *ose, const char *location)
{
    // The operation text is the same for every caller, so the location string is what tells which
    // entry point was refused.
    slosFillErr(ose, CMERRCAT_SYSTEM, SKGXN_ENOTSTARTED, "skgxn_not_loaded", location);
    return 0;
}

// A host size wider than the interface's 32 bits is clamped: a buffer larger
// than 4 GiB is as good as one of 4 GiB, and data that large is refused by
// the join's own size limit.
ULONG Clamp(size_t n)
{
    // A plain cast would keep only the low 32 bits: a size of 0x100000005 would become 5, while
    // here it becomes 0xFFFFFFFF.
    return n > std::numeric_limits<ULONG>::max() ? std::numeric_limits<ULONG>::max()
                                                 : static_cast<ULONG>(n);
}

// Nothing is copied: the operation writes its failure details directly into the host's own record.
LPVORERR Err(slos *ose) { return reinterpret_cast<LPVORERR>(ose); }

// Only the first string is bounded by max. The second must end in a zero, which stops the loop at
// the latest, since it either differs from the other byte or matches its terminator.
bool AsciiCaseEqual(const text *a, const char *b, size_t max)
{
    for (size_t i = 0; i < max; i++) {
        unsigned char x = a[i], y = static_cast<unsigned char>(b[i]);
        // Folding by hand covers A to Z only and does not depend on the locale, so "NODE1" equals
        // "node1" while bytes above 127 must match exactly.
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        // A name that is a prefix of the other fails here, because its zero meets a letter;
        // neither string is read past its end.
        if (x != y)
            return false;
        if (x == 0)
            return true;
    }
    return false;  // the buffer holds no terminator: not a whole name
}

}  // namespace

extern "C" {

// Returns 1 when the library is already running, otherwise the result of this start-up attempt. A
// failed attempt leaves the flag at 0, so the next call tries again.
int skgxnnfy_init(void)
{
    if (Started())
        return 1;
    std::lock_guard<std::mutex> hold(StartLock);
    // Another thread may have finished the start-up while this one waited for the lock; without
    // the second look InitCMLibrary would run twice.
    if (Started())
        return 1;
    int started = InitCMLibrary();
    if (started)
        skgxn_initialized.store(1, std::memory_order_release);
    return started;
}

sword skgxncin(slos *ose, skgxncx *ctx, skgcb *callbacks, skgcbctx *cbctx, skgxnext *ext,
               ub4 flags)
{
    // The result is ignored because the flag checked next gives the same answer.
    skgxnnfy_init();
    if (!Started()) {
        slosFillErr(ose, CMERRCAT_SYSTEM, SKGXN_ENOTSTARTED, "skgxnnfy_failed", "skgxncini1");
        return 0;
    }
    return CMInitContext(Err(ose), ctx, reinterpret_cast<CMCALLBACKS *>(callbacks), cbctx, ext,
                         static_cast<CMFLAGS>(flags));
}

sword skgxncdel(slos *ose, skgxncx *ctx, skgxnext *ext, ub4 flags)
{
    skgxnnfy_init();
    if (!Started())
        return NotStarted(ose, "skgxncdel1");
    return CMDeleteContext(Err(ose), ctx, ext, static_cast<CMFLAGS>(flags));
}

// Unlike the context and query calls above and below, this one does not start the library; it
// fails until some other entry point has done so.
sword skgxntrace(slos *ose, skgxncx *ctx, skgxnext *ext, ub4 trace_flags)
{
    if (!Started())
        return NotStarted(ose, "skgxntrace1");
    return CMTrace(Err(ose), ctx, ext, static_cast<CMFLAGS>(trace_flags));
}

size_t skgxnqtsz(slos *ose, skgxntp type, skgxnext *ext, ub4 flags)
{
    skgxnnfy_init();
    // The failure value 0 doubles as a size here, so a caller must not allocate by it without
    // checking.
    if (!Started())
        return static_cast<size_t>(NotStarted(ose, "skgxnqtsz1"));
    return CMGetDataTypeSize(Err(ose), static_cast<CMDATATYPE>(type), ext, static_cast<CMFLAGS>(flags));
}

sword skgxnqat(slos *ose, skgxncx *, skgxnatr attr, skgxnext *ext, ub4 flags)
{
    skgxnnfy_init();
    if (!Started())
        return NotStarted(ose, "skgxnqat1");
    return CMGetAttributeValue(Err(ose), static_cast<CMATTRIBUTE>(attr), ext,
                               static_cast<CMFLAGS>(flags));
}

// CMGetVersionInfo takes no error record, so ose is filled only when the library is not started.
sword skgxnever(slos *ose, skgxnvers *cvers, skgxnvers *overs, text *vendstr, size_t vendsz,
                skgxnext *ext, ub4)
{
    skgxnnfy_init();
    if (!Started())
        return NotStarted(ose, "skgxnever1");
    // The interface takes a signed size: 0x80000000 would turn negative in a plain cast, so
    // anything above 2147483647 is held at that value.
    LONG size = vendsz > static_cast<size_t>(std::numeric_limits<LONG>::max())
                    ? std::numeric_limits<LONG>::max()
                    : static_cast<LONG>(vendsz);
    return CMGetVersionInfo(reinterpret_cast<LPCMVERSIONINFO>(cvers),
                            reinterpret_cast<LPCMVERSIONINFO>(overs), reinterpret_cast<LPSTR>(vendstr),
                            size, ext);
}

sword skgxnqcnum(slos *ose, skgxncx *ctx, ub4 *nodenum, skgxnext *ext, ub4 flags)
{
    skgxnnfy_init();
    if (!Started())
        return NotStarted(ose, "skgxnqcnum1");
    return CMGetNodeNum(Err(ose), ctx, nodenum, ext, static_cast<CMFLAGS>(flags));
}

sword skgxnqname(slos *ose, skgxncx *ctx, ub4 node_num, text *name, size_t bufsz, size_t *namel,
                 skgxnext *ext, ub4 flags)
{
    skgxnnfy_init();
    if (!Started())
        return NotStarted(ose, "skgxnqname1");
    // The operation stores a 32-bit length, but the host's variable is a size_t. Passing its
    // address directly would leave half of it unset on a 64-bit build.
    ULONG size = 0;
    sword rc = CMGetNodeName(Err(ose), ctx, node_num, name, Clamp(bufsz), &size, ext,
                             static_cast<CMFLAGS>(flags));
    // On any result other than 1 the host's length keeps its previous value.
    if (rc == 1)
        *namel = size;
    return rc;
}

// Finds a number from a name by asking for the name of each node from 0 upwards and comparing
// without regard to case. The first match wins, and *node_num is written only then. A name query
// that fails ends the search at once with 0.
sword skgxnqanum(slos *ose, skgxncx *ctx, text *name, ub4 *node_num, skgxnext *, ub4)
{
    sword maxNodes = skgxnqat(ose, ctx, skgxnatrMCS, nullptr, 0);
    if (maxNodes == -1)
        return 0;
    sword maxNameLength = skgxnqat(ose, ctx, skgxnatrMNL, nullptr, 0);
    if (maxNameLength == -1)
        return 0;
    // One byte is added for the terminator, so a limit of 127 gives a buffer of 128. Going through
    // ub4 first prevents a negative value from being sign-extended to a huge size_t.
    const size_t size = static_cast<size_t>(static_cast<ub4>(maxNameLength)) + 1;
    // The size is known only at run time, hence the heap; each return from here on has to free the
    // buffer.
    auto scratch = static_cast<text *>(calloc(1, size));
    if (scratch == nullptr) {
        slosFillErr(ose, CMERRCAT_SYSTEM, errno, "alloca", "skgxnqanum2");
        return 0;
    }
    for (ub4 i = 0; i < static_cast<ub4>(maxNodes); i++) {
        size_t length;
        // skgxnqname needs somewhere to put the length, though the comparison relies on the
        // terminator instead.
        if (skgxnqname(ose, ctx, i, scratch, size, &length, nullptr, 0) != 1) {
            free(scratch);
            return 0;
        }
        if (AsciiCaseEqual(scratch, reinterpret_cast<const char *>(name), size)) {
            *node_num = i;
            free(scratch);
            return 1;
        }
    }
    // Reached when no node bears the name. No system call failed, so the system error code is 0.
    slosFillErr(ose, CMERRCAT_NOTFOUND, 0, "skgxnqanum", "skgxnqanum3");
    free(scratch);
    return 0;
}

sword skgxnqvnds(slos *ose, skgxncx *ctx, ub4 *node_vect, size_t vect_size, size_t *num_nodes,
                 skgxnext *ext, ub4 flags)
{
    if (!Started())
        return NotStarted(ose, "skgxnqvnds1");
    ULONG active = 0;
    sword rc = CMGetNodeList(Err(ose), ctx, node_vect, Clamp(vect_size), &active, ext,
                             static_cast<CMFLAGS>(flags));
    // The active count is widened from 32 bits and handed over only on success, as in skgxnqname.
    if (rc == 1)
        *num_nodes = active;
    return rc;
}

sword skgxnqgrp(slos *ose, skgxncx *ctx, text *pgroup, skgxnmap *memmap, skgxnext *ext,
                ub4 flags)
{
    if (!Started())
        return NotStarted(ose, "skgxnqgrp1");
    // The operation works on the bits inside the host's map, so memmap must point to a real map
    // once the library is started.
    return CMGroupGetList(Err(ose), ctx, pgroup,
                          reinterpret_cast<CMGROUPMAP *>(memmap->grpbits_skgxnmap), ext,
                          static_cast<CMFLAGS>(flags));
}

// Public data is found by group name and member number, without a group handle; skgxnprdata needs
// the handle that belongs to a join.
sword skgxnpbdata(slos *ose, skgxncx *ctx, text *pgroup, ub4 memno, void *public_data,
                  size_t bufsz, size_t *len, skgxnext *ext, ub4 flags)
{
    if (!Started())
        return NotStarted(ose, "skgxnpbdata1");
    ULONG size = 0;
    sword rc = CMGetMemberPublicInfo(Err(ose), ctx, pgroup, memno, public_data, Clamp(bufsz), &size,
                                     ext, static_cast<CMFLAGS>(flags));
    if (rc == 1)
        *len = size;
    return rc;
}

sword skgxnreg(slos *ose, skgxncx *ctx, text *pgroup, ub4 *memnum, void *private_data,
               size_t prdatlen, void *public_data, size_t pbdatlen, skgxnghdl *group_hdl,
               skgxnext *ext, ub4 flags)
{
    if (!Started())
        return NotStarted(ose, "skgxnreg1");
    // Both data lengths are clamped separately, so an oversized one reaches the join as 0xFFFFFFFF
    // instead of wrapping to a small length that would be accepted.
    return CMGroupJoin(Err(ose), ctx, pgroup, memnum, private_data, Clamp(prdatlen), public_data,
                       Clamp(pbdatlen), group_hdl, ext, static_cast<CMFLAGS>(flags));
}

sword skgxndrg(slos *ose, skgxnghdl *group_hdl, skgxnext *ext, ub4 flags)
{
    if (!Started())
        return NotStarted(ose, "skgxndrg1");
    return CMGroupExit(Err(ose), group_hdl, ext, static_cast<CMFLAGS>(flags));
}

// A wait_time of 150 becomes 1500 milliseconds. A wait_time of -1 becomes 4294967286, the 32-bit
// pattern of -10, because the multiplication is done unsigned and so has defined wrap-around.
skgxnge skgxnpstat(slos *ose, skgxnghdl *group_hdl, skgxnmap *memmap, sb4 wait_time,
                   skgxnext *ext, ub4 flags)
{
    // The 0 of a refused call is returned as an event value, so the error record is what tells the
    // host that the library was not running.
    if (!Started())
        return static_cast<skgxnge>(NotStarted(ose, "skgxnpstat1"));
    // Hundredths of a second to milliseconds, wrapping as 32-bit arithmetic does.
    CMTIME timeout = static_cast<ub4>(wait_time) * 10u;
    return static_cast<skgxnge>(CMGroupGetStatus(Err(ose), group_hdl,
                                                 reinterpret_cast<CMGROUPMAP *>(memmap->grpbits_skgxnmap),
                                                 timeout, ext, static_cast<CMFLAGS>(flags)));
}

sword skgxnprdata(slos *ose, skgxnghdl *group_hdl, ub4 memno, void *private_data, size_t bufsz,
                  size_t *len, skgxnext *ext, ub4 flags)
{
    if (!Started())
        return NotStarted(ose, "skgxnprdata1");
    ULONG size = 0;
    sword rc = CMGetMemberPrivateInfo(Err(ose), group_hdl, memno, private_data, Clamp(bufsz), &size,
                                      ext, static_cast<CMFLAGS>(flags));
    if (rc == 1)
        *len = size;
    return rc;
}

// Registration yields a different handle type from a join: skgxnshdl goes back to skgxnsdr, while
// the skgxnghdl of skgxnreg goes to skgxndrg.
sword skgxnsrg(slos *ose, skgxncx *ctx, text *pgroup, ub4 memno, skgxnshdl *slvm_hdl,
               skgxnext *ext, ub4 flags)
{
    if (!Started())
        return NotStarted(ose, "skgxnsrg1");
    return CMGroupRegister(Err(ose), ctx, pgroup, memno, slvm_hdl, ext, static_cast<CMFLAGS>(flags));
}

sword skgxnsdr(slos *ose, skgxnshdl *slvm_hdl, skgxnext *ext, ub4 flags)
{
    if (!Started())
        return NotStarted(ose, "skgxnsdr1");
    return CMGroupDeregister(Err(ose), slvm_hdl, ext, static_cast<CMFLAGS>(flags));
}

}  // extern "C"
