// Cluster-manager client interface: the CM* operations.

#include "osd/cm/cmdll.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

// Messages used by more than one operation.
#define CM_FMT_BAD_CONTEXT "Bad Context[%" CM_PRIxADDR "]"
#define CM_FMT_BAD_HANDLE "Bad Group Handle[%" CM_PRIxADDR "]"

namespace {

constexpr char kVendorId[] = "Vorbex K2 Reference CM";
constexpr ULONG kManagerMajor = 2;
constexpr ULONG kManagerMinor = 1;

// The outcome of one exchange: the channel's result and the reply's status.
struct Rpc {
    int status;
    LONG reply;
    bool Failed() const { return status != 0 || reply < 0; }
};

Rpc Exchange(const IMPLCONTEXT *ctx, LPCMMSG req, LPCMMSG resp)
{
    int status = CMRPC(ctx->cmDllInfo, req, resp);
    return {status, resp->status};
}

void RpcFailed(LPVORERR error, const char *op, const char *loc, Rpc r)
{
    SetVorErr(error, CMERRCAT_RPC, 0, op, loc, CM_FMT_RPC_FAILED, r.status, r.reply);
}

void BadContext(LPVORERR error, const char *op, CMCONTEXT context)
{
    SetVorErr(error, CMERRCAT_BADARG, 0, op, "1", CM_FMT_BAD_CONTEXT, CmAddr(context));
}

// The first check of every operation that takes a context: the context, or
// NULL with the record filled at location "1".
LPIMPLCONTEXT ContextFor(LPVORERR error, const char *op, CMCONTEXT context)
{
    LPIMPLCONTEXT ctx = CheckCtxIsValid(context);
    if (ctx == nullptr)
        BadContext(error, op, context);
    return ctx;
}

// The same for an operation that takes a group handle: the context of a live
// membership, or NULL with the record filled at location "1".
LPIMPLCONTEXT HandleContextFor(LPVORERR error, const char *op, CMPHANDLE handle)
{
    LPIMPLCONTEXT ctx =
        handle != nullptr ? CheckCtxIsValid(static_cast<LPIMPLGRPHANDLE>(handle)->ctx) : nullptr;
    if (ctx == nullptr)
        SetVorErr(error, CMERRCAT_BADARG, 0, op, "1", CM_FMT_BAD_HANDLE, CmAddr(handle));
    return ctx;
}

// A group name goes into its 128-byte field whole up to 127 characters; a
// longer one is cut to the field, without a terminator. The field is zero.
void PutGroupName(char (&field)[128], const UCHAR *name)
{
    memcpy(field, name, strnlen(reinterpret_cast<const char *>(name), sizeof field));
}

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using HeapBuffer = std::unique_ptr<unsigned char[], FreeDeleter>;

using NodeNamesReply = CmMessage<CMMSG_NODENAMES_REPLY_SIZE>;

// The node-names exchange; its 8216-byte reply lives in the caller's frame.
Rpc NodeNames(const IMPLCONTEXT *ctx, NodeNamesReply &resp)
{
    CmMessage<CMMSG_MIN_LENGTH> req;
    CmBuildRequest(req.msg(), CMMSGTYPE_NODENAMES, CMMSG_MIN_LENGTH, ctx);
    CmInitReply(resp.msg(), CMMSG_NODENAMES_REPLY_SIZE);
    return Exchange(ctx, req.msg(), resp.msg());
}

// Sleeps the whole of ms milliseconds, a signal notwithstanding.
void SleepMilliseconds(ULONG ms)
{
    ULONG us = ms * 1000u;  // the wait is counted in 32-bit microseconds
    struct timespec left = {static_cast<time_t>(us / 1000000u),
                            static_cast<long>(us % 1000000u) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
        ;
}

// Sleeps until the time of day reaches a held record's validity time, a
// signal notwithstanding. The wait is absolute, so that a clock set meanwhile
// moves the wake-up with it.
void SleepUntilValid(const CMVALIDTIME &valid)
{
    struct timespec at = {static_cast<time_t>(valid.tv_sec), 0};
    // Microseconds beyond a second's are never reached within it: such a
    // record is valid from the next second.
    if (valid.tv_usec > 999999 && valid.tv_sec < std::numeric_limits<LONG>::max())
        at.tv_sec++;
    else if (valid.tv_usec > 0)
        at.tv_nsec = static_cast<long>(valid.tv_usec) * 1000;
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR)
        ;
}

// The checks a join and a registration share: the context ("1"), then the
// caller's handle and group name, which must not be NULL.
LPIMPLCONTEXT CheckMembership(LPVORERR Error, const char *op, CMCONTEXT Context,
                              CMGROUPNAME GroupName, CMPHANDLE GroupHandle)
{
    LPIMPLCONTEXT ctx = ContextFor(Error, op, Context);
    if (ctx == nullptr)
        return nullptr;
    if (GroupHandle == nullptr) {
        SetVorErr(Error, CMERRCAT_BADARG, 0, op, "11", CM_FMT_BAD_HANDLE, CmAddr(GroupHandle));
        return nullptr;
    }
    if (GroupName == nullptr) {
        SetVorErr(Error, CMERRCAT_BADARG, 0, op, "12", "Bad Group Name[0]");
        return nullptr;
    }
    return ctx;
}

// Links a membership the daemon accepted at the head of its context's list.
void LinkMembership(LPIMPLGRPHANDLE hdl, LPIMPLCONTEXT ctx, const GROUPJOIN *reply)
{
    hdl->memberNo = reply->memberNo;
    hdl->memberCtx = reinterpret_cast<PVOID>(static_cast<uintptr_t>(reply->memberCtx));
    hdl->ctx = ctx;
    InsertHeadList(&ctx->grpHdlList, &hdl->listNode);
}

// The two member-data requests differ only in how they name the member; the
// reply and its copy are one.
CMSTATUS MemberInfo(LPVORERR Error, const char *op, LPIMPLCONTEXT ctx, LPCMMSG req,
                    CMMEMBERNUM MemberNum, PVOID Info, ULONG InfoBufSize, PULONG InfoSize)
{
    HeapBuffer buf(static_cast<unsigned char *>(calloc(1, CMMSG_MEMBERINFO_REPLY_SIZE)));
    if (!buf) {
        int err = errno;
        SetVorErr(Error, CMERRCAT_NOMEM, static_cast<ULONG>(err), op, "2", "calloc failed");
        return 0;
    }
    auto resp = reinterpret_cast<LPCMMSG>(buf.get());
    CmInitReply(resp, CMMSG_MEMBERINFO_REPLY_SIZE);
    Rpc r = Exchange(ctx, req, resp);
    if (r.Failed()) {
        if (r.reply == CMREPLY_MEMBERNOTFOUND)
            SetVorErr(Error, CMERRCAT_NOTFOUND, 0, op, "3", "member(%d) not found",
                      static_cast<int>(MemberNum));
        else
            RpcFailed(Error, op, "4", r);
        return 0;
    }
    // Never more than the reply carries nor the caller's buffer holds. Without
    // a buffer the call only tells the size.
    auto info = reinterpret_cast<const GROUPMEMBERINFO *>(resp->data);
    ULONG carried = std::min<ULONG>(info->dataSize, CMMSG_MEMBERINFO_MAX_DATA);
    if (Info == nullptr) {
        *InfoSize = carried;
        return 1;
    }
    *InfoSize = std::min(carried, InfoBufSize);
    memcpy(Info, info->data, *InfoSize);
    return 1;
}

// ---- The steps of a join ---------------------------------------------------------

constexpr char kJoin[] = "CMGroupJoin";

// The pipe a join names. The request carries its path with the terminator and
// that length in one byte (L); a path too long for it has length -1 and L 0.
struct JoinPipe {
    char path[256];
    int length;
    size_t L;
};

// A join's checks: the shared ones, a member number to write back, and a
// request that fits the header's 16-bit size. Names the pipe on the way.
LPIMPLCONTEXT CheckJoin(LPVORERR Error, CMCONTEXT Context, CMGROUPNAME GroupName,
                        CMMEMBERNUM *MemberNum, ULONG PrivateInfoSize, ULONG PublicInfoSize,
                        CMPHANDLE GroupHandle, JoinPipe *pipe, uint64_t *dataSize)
{
    LPIMPLCONTEXT ctx = CheckMembership(Error, kJoin, Context, GroupName, GroupHandle);
    if (ctx == nullptr)
        return nullptr;
    if (MemberNum == nullptr) {
        SetVorErr(Error, CMERRCAT_BADARG, 0, kJoin, "13", "Bad Member Number[0]");
        return nullptr;
    }
    pipe->length = CmGroupEventPath(pipe->path, 255, CMRunDirectory, ctx->procId,
                                    static_cast<int32_t>(CmWireThreadId(ctx->threadId)),
                                    GroupHandle);
    pipe->L = pipe->length < 0 ? 0 : static_cast<size_t>(pipe->length) + 1;
    *dataSize = uint64_t{pipe->L} + PrivateInfoSize + PublicInfoSize;
    if (CMMSG_GROUPJOIN_REQUEST_SIZE(*dataSize) > 0xFFFF) {
        SetVorErr(Error, CMERRCAT_BADARG, 0, kJoin, "14", "Bad Info Size[%llu]- max[%d]",
                  static_cast<unsigned long long>(PrivateInfoSize) + PublicInfoSize,
                  static_cast<int>(0xFFFF - CMMSG_GROUPJOIN_REQUEST_SIZE(pipe->L)));
        return nullptr;
    }
    return ctx;
}

// The request and its reply are sized for the call, up to 64 KiB each: too
// much for a host thread's stack, so they share one heap block.
struct JoinSizes {
    size_t request, reply, replyAt;
};

JoinSizes JoinSizesFor(uint64_t dataSize)  // checked to fit 16 bits
{
    const auto request = static_cast<size_t>(CMMSG_GROUPJOIN_REQUEST_SIZE(dataSize));
    return {request, static_cast<size_t>(CMMSG_GROUPJOIN_REPLY_SIZE(dataSize)),
            (request + alignof(CMMSG) - 1) & ~(alignof(CMMSG) - 1)};
}

// What a join needs before its request: the handle's event record and copy of
// the group name (its own until its exit), the message block, and the pipe,
// open. On a failure the handle holds none of them and no pipe name is left.
HeapBuffer PrepareJoin(LPVORERR Error, LPIMPLGRPHANDLE hdl, CMGROUPNAME GroupName,
                       JoinPipe &pipe, size_t messagesSize)
{
    memset(hdl, 0, sizeof *hdl);
    hdl->groupEvent = calloc(1, sizeof(GROUPEVENT));
    if (hdl->groupEvent == nullptr) {
        int err = errno;
        SetVorErr(Error, CMERRCAT_NOMEM, static_cast<ULONG>(err), kJoin, "2", "calloc failed - %d",
                  err);
        return nullptr;
    }
    size_t nameLength = strlen(reinterpret_cast<const char *>(GroupName));
    hdl->groupName = static_cast<LPSTR>(calloc(1, nameLength + 1));
    if (hdl->groupName == nullptr) {
        int err = errno;
        JoinCleanup(hdl);
        SetVorErr(Error, CMERRCAT_NOMEM, static_cast<ULONG>(err), kJoin, "3", "calloc failed - %d",
                  err);
        return nullptr;
    }
    memcpy(hdl->groupName, GroupName, nameLength + 1);
    HeapBuffer messages(static_cast<unsigned char *>(calloc(1, messagesSize)));
    if (!messages) {
        int err = errno;
        JoinCleanup(hdl);
        SetVorErr(Error, CMERRCAT_NOMEM, static_cast<ULONG>(err), kJoin, "4", "calloc failed - %d",
                  err);
        return nullptr;
    }
    hdl->groupEventPendingFlag = 0;
    hdl->eventPort = pipe.length < 0 ? (errno = ENAMETOOLONG, -1) : CreateEventPort(pipe.path);
    if (hdl->eventPort == -1) {
        int err = errno;
        JoinCleanup(hdl);
        if (pipe.length >= 0)
            unlink(pipe.path);  // made but not opened: nobody will take it now
        SetVorErr(Error, CMERRCAT_RESOURCE, static_cast<ULONG>(err), kJoin, "5",
                  "can't open event pipe(%s)", pipe.path);
        return nullptr;
    }
    return messages;
}

// The join request: the fixed part, then the pipe's path with its
// terminator, the private data and the public data; the rest stays zero.
void BuildJoinRequest(LPCMMSG req, size_t size, const IMPLCONTEXT *ctx, CMMEMBERNUM member,
                      CMGROUPNAME GroupName, const JoinPipe &pipe, PVOID PrivateInfo,
                      ULONG PrivateInfoSize, PVOID PublicInfo, ULONG PublicInfoSize)
{
    CmBuildRequest(req, CMMSGTYPE_GROUPJOIN, static_cast<USHORT>(size), ctx);
    auto join = reinterpret_cast<LPGROUPJOIN>(req->data);
    join->memberNo = member;
    PutGroupName(join->groupName, GroupName);
    join->eventPortNameSize = static_cast<UCHAR>(pipe.L);
    join->privateDataSize = PrivateInfoSize;
    join->publicDataSize = PublicInfoSize;
    memcpy(join->data, pipe.path, pipe.L);
    if (PrivateInfoSize != 0)
        memcpy(join->data + pipe.L, PrivateInfo, PrivateInfoSize);
    if (PublicInfoSize != 0)
        memcpy(join->data + pipe.L + PrivateInfoSize, PublicInfo, PublicInfoSize);
}

// A join the daemon refused or did not answer: the handle lets go of all it
// holds, and the pipe's name goes, as no daemon will take the pipe now.
void JoinRefused(LPVORERR Error, LPIMPLGRPHANDLE hdl, const JoinPipe &pipe, Rpc r,
                 CMMEMBERNUM member, CMGROUPNAME GroupName)
{
    JoinCleanup(hdl);
    unlink(pipe.path);
    if (r.reply == CMREPLY_MEMBERINUSE) {
        CMDIAG("CMCLI WARNING: Member number %d in group %s is already in use",
               static_cast<int>(member), reinterpret_cast<const char *>(GroupName));
        SetVorErr(Error, CMERRCAT_INUSE, 0, kJoin, "6",
                  "Member number %d in group %s is already in use", static_cast<int>(member),
                  reinterpret_cast<const char *>(GroupName));
    } else {
        RpcFailed(Error, kJoin, "7", r);
    }
}

// The join is complete with the first reconfiguration: at most 181 status
// calls of a second each. The membership stays in place whatever the outcome.
CMSTATUS AwaitFirstReconfiguration(LPVORERR Error, CMPHANDLE GroupHandle)
{
    // The event is the record's number as the daemon wrote it, which need
    // not be one of CMGROUPEVENT's: it is held as a number.
    ULONG event = CMGROUPEVENT_NULL;
    for (int count = 0;; count++) {
        if (event == CMGROUPEVENT_RECONFIG)
            return 1;
        if (count > 180) {
            CMDIAG("CMCLI WARNING: Linux: Timeout for reconfiguration event");
            SetVorErr(Error, CMERRCAT_RPC, 0, kJoin, "10",
                      "Linux: Timeout for reconfiguration event");
            return 0;
        }
        CMGROUPMAP map;
        event = static_cast<ULONG>(CMGroupGetStatus(Error, GroupHandle, &map, 1000, nullptr, 0));
        if (event != CMGROUPEVENT_RECONFIG && event != CMGROUPEVENT_NULL) {
            CMDIAG("CMCLI WARNING: Linux: unexpected return value %d count=%d",
                   static_cast<int>(event), count);
            return 0;
        }
    }
}

}  // namespace

extern "C" {

// ---- Contexts and small queries -------------------------------------------------

LPIMPLCONTEXT CheckCtxIsValid(CMCONTEXT Context)
{
    auto ctx = static_cast<LPIMPLCONTEXT>(Context);
    return ctx != nullptr && ctx->id == CONTEXT_MAGIC ? ctx : nullptr;
}

CMSTATUS CMGetVersionInfo(LPCMVERSIONINFO ClientVersionInfo, LPCMVERSIONINFO CMVersionInfo,
                          LPSTR VendorId, LONG VendorIdSize, CMEXTENSION)
{
    CMVersionInfo->MajorVersion = kManagerMajor;
    CMVersionInfo->MinorVersion = kManagerMinor;
    if (VendorIdSize > 0)
        memcpy(VendorId, kVendorId, std::min<size_t>(static_cast<size_t>(VendorIdSize), sizeof kVendorId));
    return ClientVersionInfo->MajorVersion == CM_CLIENT_MAJOR_VERSION ? 1 : 0;
}

ULONG CMGetDataTypeSize(LPVORERR Error, CMDATATYPE DataType, CMEXTENSION, CMFLAGS)
{
    switch (DataType) {
    case CMDATATYPE_CONTEXT:
        return sizeof(IMPLCONTEXT);
    case CMDATATYPE_PGRPHANDLE:
    case CMDATATYPE_SGRPHANDLE:
        return sizeof(IMPLGRPHANDLE);
    }
    SetVorErr(Error, CMERRCAT_BADARG, 0, "CMGetDataTypeSize", "1", "Bad DataType=%d",
              static_cast<int>(DataType));
    return 0;
}

LONG CMGetAttributeValue(LPVORERR Error, CMATTRIBUTE Attribute, CMEXTENSION, CMFLAGS)
{
    switch (Attribute) {
    case CMATTRIBUTE_MAX_NODENAME:
        return static_cast<LONG>(CMDllInfo.maxNodeName);
    case CMATTRIBUTE_MAX_MEMBERS:
        return static_cast<LONG>(CMDllInfo.maxMembers);
    case CMATTRIBUTE_MAX_NODES:
        return static_cast<LONG>(CMDllInfo.maxNodes);
    }
    SetVorErr(Error, CMERRCAT_BADARG, 0, "CMGetAttributeValue", "1", "Bad Attribute=%d",
              static_cast<int>(Attribute));
    return -1;
}

CMSTATUS CMInitContext(LPVORERR Error, CMCONTEXT Context, CMCALLBACKS *CallBacks,
                       CMCALLBACKCTX CallBackContext, CMEXTENSION, CMFLAGS)
{
    static const char op[] = "CMInitContext";
    // Installed before any check: a call that then fails still routes the lines.
    if (CallBacks != nullptr)
        CmInstallCallbacks(CallBacks, CallBackContext);
    if (Context == nullptr) {
        BadContext(Error, op, Context);
        return 0;
    }
    auto ctx = static_cast<LPIMPLCONTEXT>(Context);
    memset(ctx, 0, sizeof *ctx);
    ctx->cmDllInfo = &CMDllInfo;
    ctx->id = CONTEXT_MAGIC;
    ctx->procId = getpid();
    ctx->threadId = pthread_self();
    ctx->traceFlags = 0;
    ctx->callBackContext = CallBackContext;
    ctx->serNo = std::atomic_ref<USHORT>(CMDllInfo.serNo).fetch_add(1, std::memory_order_relaxed);
    InitializeListHead(&ctx->grpHdlList);

    // A full registry has said so; the context then lives unregistered.
    InsertContextArray(ctx, ctx->threadId);

    FastLock(&CMDllInfo.mutex);
    // The first context opens the shared connection; one that is open already is kept.
    if (CMDllInfo.ctxCount == 0 && CMDllInfo.cmRequestPort == nullptr) {
        CMDllInfo.cmRequestPort = CmOpenDaemonPort();
        if (CMDllInfo.cmRequestPort == nullptr) {
            int err = errno;
            SetVorErr(Error, CMERRCAT_SYSTEM, 0, op, "2", "connect to CM failed[%d]",
                      err);
            CMDIAG("CMCLI ERROR: CMInitContext:  failed to initialize commport");
            FastUnlock(&CMDllInfo.mutex);
            RemoveContextArray(ctx, 0);
            return 0;
        }
    }
    CMDllInfo.ctxCount++;
    FastUnlock(&CMDllInfo.mutex);
    CMDIAG("CMCLI WARNING: CMInitContext:  init ctx(%#" CM_PRIxADDR ")\n", CmAddr(ctx));
    return 1;
}

CMSTATUS CMTrace(LPVORERR Error, CMCONTEXT Context, CMEXTENSION, CMFLAGS Flags)
{
    LPIMPLCONTEXT ctx = ContextFor(Error, "CMTrace", Context);
    if (ctx == nullptr)
        return 0;
    ctx->traceFlags = static_cast<ULONG>(Flags);
    return 1;
}

// ---- Node queries ------------------------------------------------------------------

CMSTATUS CMGetNodeNum(LPVORERR Error, CMCONTEXT Context, LPCMNODENUM NodeNum, CMEXTENSION,
                      CMFLAGS)
{
    if (ContextFor(Error, "CMGetNodeNum", Context) == nullptr)
        return 0;
    *NodeNum = CMDllInfo.myNodeNum;
    return 1;
}

CMSTATUS CMGetNodeName(LPVORERR Error, CMCONTEXT Context, CMNODENUM NodeNum, CMNODENAME NodeName,
                       ULONG NodeNameBufSize, PULONG NodeNameSize, CMEXTENSION, CMFLAGS)
{
    static const char op[] = "CMGetNodeName";
    LPIMPLCONTEXT ctx = ContextFor(Error, op, Context);
    if (ctx == nullptr)
        return 0;
    // The reply names 64 nodes at most: a number past its table has no name to give.
    if (NodeNum >= ctx->cmDllInfo->maxNodes || NodeNum >= CM_NODENAME_SLOTS) {
        SetVorErr(Error, CMERRCAT_BADARG, 0, op, "", "Bad Node Number[%d]",
                  static_cast<int>(NodeNum));
        return 0;
    }
    NodeNamesReply resp;
    Rpc r = NodeNames(ctx, resp);
    if (r.Failed()) {
        RpcFailed(Error, op, "2", r);
        return 0;
    }
    // A slot without a terminator holds a name of all its 128 bytes; nothing
    // past the slot is read, and the terminator is then ours.
    const UCHAR *name = resp.payload<CMNODENAMES>()->nameList[NodeNum];
    ULONG length = static_cast<ULONG>(strnlen(reinterpret_cast<const char *>(name), CM_NODENAME_SLOT_SIZE));
    ULONG size = std::min(length + 1, NodeNameBufSize);
    if (ULONG copied = std::min(size, length); copied > 0)
        memcpy(NodeName, name, copied);
    if (size > length)
        NodeName[length] = '\0';
    *NodeNameSize = size;
    return 1;
}

CMSTATUS CMGetNodeList(LPVORERR Error, CMCONTEXT Context, PULONG NodeMap, ULONG NodeMapElements,
                       PULONG ActiveNodes, CMEXTENSION, CMFLAGS)
{
    static const char op[] = "CMGetNodeList";
    LPIMPLCONTEXT ctx = ContextFor(Error, op, Context);
    if (ctx == nullptr)
        return 0;
    ULONG maxNodes = ctx->cmDllInfo->maxNodes;
    if (NodeMapElements < maxNodes) {
        SetVorErr(Error, CMERRCAT_BADARG, 0, op, "2",
                  "Insufficient NodeMapElements[%d]- need[%d]", static_cast<int>(NodeMapElements),
                  static_cast<int>(maxNodes));
        return 0;
    }
    NodeNamesReply resp;
    Rpc r = NodeNames(ctx, resp);
    if (r.Failed()) {
        RpcFailed(Error, op, "3", r);
        return 0;
    }
    // Never more nodes than the caller's array holds: NodeMap[0 .. *ActiveNodes)
    // is always what was written.
    ULONG active = std::min(static_cast<ULONG>(r.reply), NodeMapElements);
    for (ULONG i = 0; i < active; i++)
        NodeMap[i] = i;
    *ActiveNodes = active;
    return 1;
}

// ---- Group handles and status -------------------------------------------------

CMSTATUS CMGroupGetList(LPVORERR Error, CMCONTEXT Context, CMGROUPNAME GroupName,
                        CMGROUPMAP *MemberMap, CMEXTENSION, CMFLAGS)
{
    static const char op[] = "CMGroupGetList";
    LPIMPLCONTEXT ctx = ContextFor(Error, op, Context);
    if (ctx == nullptr)
        return 0;
    CmMessage<CMMSG_GROUPINFO_SIZE> req, resp;
    CmBuildRequest(req.msg(), CMMSGTYPE_GROUPINFO, CMMSG_GROUPINFO_SIZE, ctx);
    PutGroupName(req.payload<GROUPINFO>()->groupName, GroupName);
    CmInitReply(resp.msg(), CMMSG_GROUPINFO_SIZE);
    Rpc r = Exchange(ctx, req.msg(), resp.msg());
    if (r.Failed()) {
        RpcFailed(Error, op, "2", r);
        return 0;
    }
    const GROUPINFO *info = resp.payload<GROUPINFO>();
    // The reply's name is compared within its field, terminated or not.
    char replyName[sizeof info->groupName + 1] = {};
    memcpy(replyName, info->groupName, sizeof info->groupName);
    if (strcmp(reinterpret_cast<const char *>(GroupName), replyName) != 0) {
        SetVorErr(Error, CMERRCAT_BADARG, 0, op, "3", "Bad Group return(%s)",
                  replyName);
        CMDIAG("CMCLI ERROR: CMGroupGetList:  groupName(%s) != grpName(%s)",
               reinterpret_cast<const char *>(GroupName), replyName);
        return 0;
    }
    *MemberMap = info->memberMap;
    return 1;
}

CMGROUPEVENT CMGroupGetStatus(LPVORERR Error, CMPHANDLE GroupHandle, CMGROUPMAP *MemberMap,
                              CMTIME Timeout, CMEXTENSION, CMFLAGS)
{
    static const char op[] = "CMGroupGetStatus";
    LPIMPLCONTEXT ctx = HandleContextFor(Error, op, GroupHandle);
    if (ctx == nullptr)
        return CMGROUPEVENT_EINVAL;
    auto hdl = static_cast<LPIMPLGRPHANDLE>(GroupHandle);
    if (hdl->eventPort == -1) {
        SetVorErr(Error, CMERRCAT_BADARG, 0, op, "2", "not a primary member");
        return CMGROUPEVENT_EINVAL;
    }
    if (CMGroupGetList(Error, ctx, reinterpret_cast<CMGROUPNAME>(hdl->groupName), MemberMap,
                       nullptr, 0) != 1)
        return CMGROUPEVENT_EINVAL;

    auto ev = static_cast<LPGROUPEVENT>(hdl->groupEvent);
    if (!hdl->groupEventPendingFlag) {
        // A poll time-out with the top bit set waits without limit.
        int n = ReadEventPort(hdl->eventPort, ev, sizeof *ev, static_cast<int>(Timeout));
        if (n < 0) {
            SetVorErr(Error, CMERRCAT_RPC, 0, op, "3", "ReadEventPort failed");
            return CMGROUPEVENT_EINVAL;
        }
        if (n == 0)
            return CMGROUPEVENT_NULL;
        if (n < static_cast<int>(sizeof *ev)) {
            // Records are written whole; the bytes of a short one must never
            // pass for a record mixed with the one before.
            CMDIAG("CMCLI WARNING: CMGroupGetStatus:  dropped a short event record(%d bytes)", n);
            memset(ev, 0, sizeof *ev);
            return CMGROUPEVENT_NULL;
        }
    }

    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        int err = errno;
        hdl->groupEventPendingFlag = 1;  // the next call examines the same record
        // This one record names the operation so.
        SetVorErr(Error, CMERRCAT_RPC, 0, "CMGetGroupStatus", "", "gettimeofday failed - %d", err);
        return CMGROUPEVENT_EINVAL;
    }
    const int64_t validSec = ev->ValidTime.tv_sec, validUsec = ev->ValidTime.tv_usec;
    const int64_t nowSec = now.tv_sec, nowUsec = now.tv_usec;
    if (validUsec != -1 && (validSec > nowSec || (validSec == nowSec && validUsec > nowUsec))) {
        hdl->groupEventPendingFlag = 1;
        // A wait without limit is a wait for the event: it ends when the
        // record is valid, with the record (a grace time away, typically).
        if (static_cast<int32_t>(Timeout) >= 0) {
            if (Timeout != 0)
                SleepMilliseconds(Timeout);
            return CMGROUPEVENT_NULL;
        }
        SleepUntilValid(ev->ValidTime);
    }
    hdl->groupEventPendingFlag = 0;
    *MemberMap = ev->memberMap;
    return static_cast<CMGROUPEVENT>(ev->event);
}

// ---- Group join and exit ------------------------------------------------------

void JoinCleanup(LPIMPLGRPHANDLE grpHandle)
{
    free(grpHandle->groupEvent);
    grpHandle->groupEvent = nullptr;
    free(grpHandle->groupName);
    grpHandle->groupName = nullptr;
    if (grpHandle->eventPort != 0) {
        CloseEventPort(grpHandle->eventPort);
        grpHandle->eventPort = -1;
    }
}

CMSTATUS CMGroupJoin(LPVORERR Error, CMCONTEXT Context, CMGROUPNAME GroupName,
                     CMMEMBERNUM *MemberNum, PVOID PrivateInfo, ULONG PrivateInfoSize,
                     PVOID PublicInfo, ULONG PublicInfoSize, CMPHANDLE GroupHandle, CMEXTENSION,
                     CMFLAGS)
{
    JoinPipe pipe;
    uint64_t dataSize;
    LPIMPLCONTEXT ctx = CheckJoin(Error, Context, GroupName, MemberNum, PrivateInfoSize,
                                  PublicInfoSize, GroupHandle, &pipe, &dataSize);
    if (ctx == nullptr)
        return 0;
    auto hdl = static_cast<LPIMPLGRPHANDLE>(GroupHandle);
    const JoinSizes sizes = JoinSizesFor(dataSize);
    HeapBuffer messages = PrepareJoin(Error, hdl, GroupName, pipe, sizes.replyAt + sizes.reply);
    if (!messages)
        return 0;

    auto req = reinterpret_cast<LPCMMSG>(messages.get());
    auto resp = reinterpret_cast<LPCMMSG>(messages.get() + sizes.replyAt);
    BuildJoinRequest(req, sizes.request, ctx, *MemberNum, GroupName, pipe, PrivateInfo,
                     PrivateInfoSize, PublicInfo, PublicInfoSize);
    CmInitReply(resp, static_cast<USHORT>(sizes.reply));
    Rpc r = Exchange(ctx, req, resp);
    if (r.Failed()) {
        JoinRefused(Error, hdl, pipe, r, *MemberNum, GroupName);
        return 0;
    }
    auto granted = reinterpret_cast<const GROUPJOIN *>(resp->data);
    *MemberNum = granted->memberNo;
    LinkMembership(hdl, ctx, granted);
    messages.reset();
    return AwaitFirstReconfiguration(Error, GroupHandle);
}

CMSTATUS CMGroupRegister(LPVORERR Error, CMCONTEXT Context, CMGROUPNAME GroupName,
                         CMMEMBERNUM MemberNum, CMSHANDLE GroupHandle, CMEXTENSION, CMFLAGS)
{
    static const char op[] = "CMGroupRegister";
    LPIMPLCONTEXT ctx = CheckMembership(Error, op, Context, GroupName, GroupHandle);
    if (ctx == nullptr)
        return 0;
    auto hdl = static_cast<LPIMPLGRPHANDLE>(GroupHandle);
    memset(hdl, 0, sizeof *hdl);
    CmMessage<CMMSG_GROUPREGISTER_SIZE> req, resp;
    CmBuildRequest(req.msg(), CMMSGTYPE_GROUPREGISTER, CMMSG_GROUPREGISTER_SIZE, ctx);
    LPGROUPJOIN reg = req.payload<GROUPJOIN>();
    reg->memberNo = MemberNum;
    PutGroupName(reg->groupName, GroupName);
    CmInitReply(resp.msg(), CMMSG_GROUPREGISTER_SIZE);
    Rpc r = Exchange(ctx, req.msg(), resp.msg());
    if (r.Failed()) {
        RpcFailed(Error, op, "2", r);
        return 0;
    }
    hdl->eventPort = -1;
    LinkMembership(hdl, ctx, resp.payload<GROUPJOIN>());
    return 1;
}

int CommonClientExit(LPIMPLGRPHANDLE grpHandle, int type, int wait)
{
    auto ctx = static_cast<LPIMPLCONTEXT>(grpHandle->ctx);
    CmMessage<CMMSG_GROUPEXIT_SIZE> req;
    CmBuildRequest(req.msg(), static_cast<USHORT>(type), CMMSG_GROUPEXIT_SIZE, ctx);
    LPGROUPEXIT ex = req.payload<GROUPEXIT>();
    ex->memberNo = grpHandle->memberNo;
    ex->memberCtx = static_cast<ULONG>(reinterpret_cast<uintptr_t>(grpHandle->memberCtx));
    CmMessage<CMMSG_GROUPEXIT_REPLY_SIZE> resp;
    CmInitReply(resp.msg(), CMMSG_GROUPEXIT_REPLY_SIZE);
    int status = CMRPC(ctx->cmDllInfo, req.msg(), wait ? resp.msg() : nullptr);
    if (status != 0)
        return status;
    if (wait && resp.msg()->status < 0)
        return resp.msg()->status;
    // Whatever the request, no pipe or buffer outlives the membership.
    JoinCleanup(grpHandle);
    LPLISTNODE node = &grpHandle->listNode;
    if (node->next != nullptr && node->next != node)
        RemoveEntryList(node);
    memset(grpHandle, 0, sizeof *grpHandle);
    return 0;
}

static CMSTATUS ClientExit(LPVORERR Error, CMPHANDLE GroupHandle, const char *op, int type)
{
    if (HandleContextFor(Error, op, GroupHandle) == nullptr)
        return 0;
    int status = CommonClientExit(static_cast<LPIMPLGRPHANDLE>(GroupHandle), type, TRUE);
    if (status != 0) {
        SetVorErr(Error, CMERRCAT_RPC, 0, op, "2", CM_FMT_EXIT_FAILED, status);
        return 0;
    }
    return 1;
}

CMSTATUS CMGroupExit(LPVORERR Error, CMPHANDLE GroupHandle, CMEXTENSION, CMFLAGS)
{
    return ClientExit(Error, GroupHandle, "CMGroupExit", CMMSGTYPE_GROUPEXIT);
}

CMSTATUS CMGroupDeregister(LPVORERR Error, CMSHANDLE GroupHandle, CMEXTENSION, CMFLAGS)
{
    return ClientExit(Error, GroupHandle, "CMGroupDeregister", CMMSGTYPE_GROUPDEREGISTER);
}

// ---- Member data ------------------------------------------------------------------

CMSTATUS CMGetMemberPrivateInfo(LPVORERR Error, CMPHANDLE GroupHandle, CMMEMBERNUM MemberNum,
                                PVOID Info, ULONG InfoBufSize, PULONG InfoSize, CMEXTENSION,
                                CMFLAGS)
{
    static const char op[] = "CMGetMemberPrivateInfo";
    LPIMPLCONTEXT ctx = HandleContextFor(Error, op, GroupHandle);
    if (ctx == nullptr)
        return 0;
    auto hdl = static_cast<LPIMPLGRPHANDLE>(GroupHandle);
    CmMessage<CMMSG_MEMBERINFO_REQUEST_SIZE> req;
    CmBuildRequest(req.msg(), CMMSGTYPE_MEMBERPRIVATE, CMMSG_MEMBERINFO_REQUEST_SIZE, ctx);
    req.msg()->status = static_cast<LONG>(MemberNum);
    LPGROUPMEMBERINFO info = req.payload<GROUPMEMBERINFO>();
    info->memberNo = hdl->memberNo;
    info->memberCtx = static_cast<ULONG>(reinterpret_cast<uintptr_t>(hdl->memberCtx));
    return MemberInfo(Error, op, ctx, req.msg(), MemberNum, Info,
                      InfoBufSize, InfoSize);
}

CMSTATUS CMGetMemberPublicInfo(LPVORERR Error, CMCONTEXT Context, CMGROUPNAME GroupName,
                               CMMEMBERNUM MemberNum, PVOID Info, ULONG InfoBufSize,
                               PULONG InfoSize, CMEXTENSION, CMFLAGS)
{
    static const char op[] = "CMGetMemberPublicInfo";
    LPIMPLCONTEXT ctx = ContextFor(Error, op, Context);
    if (ctx == nullptr)
        return 0;
    CmMessage<CMMSG_MEMBERINFO_REQUEST_SIZE> req;
    CmBuildRequest(req.msg(), CMMSGTYPE_MEMBERPUBLIC, CMMSG_MEMBERINFO_REQUEST_SIZE, ctx);
    LPGROUPMEMBERINFO info = req.payload<GROUPMEMBERINFO>();
    info->memberNo = MemberNum;
    PutGroupName(info->groupName, GroupName);
    return MemberInfo(Error, op, ctx, req.msg(), MemberNum, Info,
                      InfoBufSize, InfoSize);
}

// ---- Context deletion ---------------------------------------------------------------

int CommonContextCleanup(LPIMPLCONTEXT ctx)
{
    CMDIAG("CMCLI WARNING: CommonContextCleanup:  ctx(%#" CM_PRIxADDR ")\n", CmAddr(ctx));
    tid_t self = pthread_self();
    if (!pthread_equal(ctx->threadId, self))
        CMDIAG("CMCLI WARNING: CommonContextCleanup:  cleaning ctx from other thread, tid(0x%" CM_PRIxADDR
               ") != ctx->tid(0x%" CM_PRIxADDR ")",
               CmAddr(self), CmAddr(ctx->threadId));
    // Newest first; the replies are not waited for (the next exchange drops them).
    while (!IsListEmpty(&ctx->grpHdlList)) {
        LPIMPLGRPHANDLE hdl = CONTAINING_RECORD(ctx->grpHdlList.next, IMPLGRPHANDLE, listNode);
        int type = hdl->eventPort == -1 ? CMMSGTYPE_GROUPDEREGISTER : CMMSGTYPE_GROUPEXIT;
        int status = CommonClientExit(hdl, type, FALSE);
        if (status != 0)
            return status;
    }
    LPCMDLLINFO info = ctx->cmDllInfo;
    FastLock(&info->mutex);
    if (--info->ctxCount == 0) {
        CMDIAG("CMCLI WARNING: CommonContextCleanup:  closing comm port");
        CloseCommPort(info->cmRequestPort);
        info->cmRequestPort = nullptr;
    } else if (info->ctxCount < 0) {
        CMDIAG("CMCLI WARNING: CommonContextCleanup:  count(%d) too low, resetting to 0",
               static_cast<int>(info->ctxCount));
        info->ctxCount = 0;
    }
    FastUnlock(&info->mutex);
    memset(ctx, 0, sizeof *ctx);
    return 0;
}

CMSTATUS CMDeleteContext(LPVORERR Error, CMCONTEXT Context, CMEXTENSION, CMFLAGS)
{
    static const char op[] = "CMDeleteContext";
    LPIMPLCONTEXT ctx = ContextFor(Error, op, Context);
    if (ctx == nullptr)
        return 0;
    if (RemoveContextArray(ctx, 0) == nullptr) {
        CMDIAG("CMCLI WARNING: CMDeleteContext:  cannot find ctx(%#" CM_PRIxADDR
               ") in list, skipping",
               CmAddr(ctx));
        return 1;
    }
    int status = CommonContextCleanup(ctx);
    if (status != 0) {
        SetVorErr(Error, CMERRCAT_RESOURCE, 0, op, "2",
                  "Failure Cleaning Context(%" CM_PRIxADDR ") - status(%d)", CmAddr(ctx), status);
        return 0;
    }
    return 1;
}

void CmThreadDetach(LPCMDLLINFO)
{
    tid_t self = pthread_self();
    // A context whose clean-up failed is out of the registry all the same.
    while (PVOID ctx = RemoveContextArray(nullptr, self))
        CommonContextCleanup(static_cast<LPIMPLCONTEXT>(ctx));
}

}  // extern "C"
