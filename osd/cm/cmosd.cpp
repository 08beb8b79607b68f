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
#include <memory>

// Messages used by more than one operation.
#define CM_FMT_BAD_CONTEXT "Bad Context[%" CM_PRIxADDR "]"
#define CM_FMT_BAD_HANDLE "Bad Group Handle[%" CM_PRIxADDR "]"
#define CM_FMT_RPC_FAILED "RPC failed status(%d) respMsg->status(%d)"

namespace {

constexpr char kVendorId[] = "Vorbex K2 Reference CM";
constexpr ULONG kClientInterfaceMajor = 2;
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

void BadHandle(LPVORERR error, const char *op, CMPHANDLE handle)
{
    SetVorErr(error, CMERRCAT_BADARG, 0, op, "1", CM_FMT_BAD_HANDLE, CmAddr(handle));
}

// The context a group handle belongs to, or NULL when the handle is not a live membership.
LPIMPLCONTEXT HandleContext(CMPHANDLE handle)
{
    return handle != nullptr ? CheckCtxIsValid(static_cast<LPIMPLGRPHANDLE>(handle)->ctx) : nullptr;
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

// The checks a join and a registration share: the context ("1"), then the
// caller's handle and group name, which must not be NULL.
LPIMPLCONTEXT CheckMembership(LPVORERR Error, const char *op, CMCONTEXT Context,
                              CMGROUPNAME GroupName, CMPHANDLE GroupHandle)
{
    LPIMPLCONTEXT ctx = CheckCtxIsValid(Context);
    if (ctx == nullptr) {
        BadContext(Error, op, Context);
        return nullptr;
    }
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
    return ClientVersionInfo->MajorVersion == kClientInterfaceMajor ? 1 : 0;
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
    // Installed before any check: a call that then fails still routes the lines.
    if (CallBacks != nullptr)
        CmInstallCallbacks(CallBacks, CallBackContext);
    if (Context == nullptr) {
        BadContext(Error, "CMInitContext", Context);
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
            SetVorErr(Error, CMERRCAT_SYSTEM, 0, "CMInitContext", "2", "connect to CM failed[%d]",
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
    LPIMPLCONTEXT ctx = CheckCtxIsValid(Context);
    if (ctx == nullptr) {
        BadContext(Error, "CMTrace", Context);
        return 0;
    }
    ctx->traceFlags = static_cast<ULONG>(Flags);
    return 1;
}

// ---- Node queries ------------------------------------------------------------------

CMSTATUS CMGetNodeNum(LPVORERR Error, CMCONTEXT Context, LPCMNODENUM NodeNum, CMEXTENSION,
                      CMFLAGS)
{
    if (CheckCtxIsValid(Context) == nullptr) {
        BadContext(Error, "CMGetNodeNum", Context);
        return 0;
    }
    *NodeNum = CMDllInfo.myNodeNum;
    return 1;
}

CMSTATUS CMGetNodeName(LPVORERR Error, CMCONTEXT Context, CMNODENUM NodeNum, CMNODENAME NodeName,
                       ULONG NodeNameBufSize, PULONG NodeNameSize, CMEXTENSION, CMFLAGS)
{
    LPIMPLCONTEXT ctx = CheckCtxIsValid(Context);
    if (ctx == nullptr) {
        BadContext(Error, "CMGetNodeName", Context);
        return 0;
    }
    // The reply names 64 nodes at most: a number past its table has no name to give.
    if (NodeNum >= ctx->cmDllInfo->maxNodes || NodeNum >= CM_NODENAME_SLOTS) {
        SetVorErr(Error, CMERRCAT_BADARG, 0, "CMGetNodeName", "", "Bad Node Number[%d]",
                  static_cast<int>(NodeNum));
        return 0;
    }
    NodeNamesReply resp;
    Rpc r = NodeNames(ctx, resp);
    if (r.Failed()) {
        RpcFailed(Error, "CMGetNodeName", "2", r);
        return 0;
    }
    // A slot without a terminator holds a name of all its 128 bytes; nothing
    // past the slot is read, and the terminator is then ours.
    const UCHAR *name = resp.payload<CMNODENAMES>()->nameList[NodeNum];
    ULONG length = static_cast<ULONG>(strnlen(reinterpret_cast<const char *>(name), CM_NODENAME_SLOT_SIZE));
    ULONG size = std::min(length + 1, NodeNameBufSize);
    memcpy(NodeName, name, std::min(size, length));
    if (size > length)
        NodeName[length] = '\0';
    *NodeNameSize = size;
    return 1;
}

CMSTATUS CMGetNodeList(LPVORERR Error, CMCONTEXT Context, PULONG NodeMap, ULONG NodeMapElements,
                       PULONG ActiveNodes, CMEXTENSION, CMFLAGS)
{
    LPIMPLCONTEXT ctx = CheckCtxIsValid(Context);
    if (ctx == nullptr) {
        BadContext(Error, "CMGetNodeList", Context);
        return 0;
    }
    ULONG maxNodes = ctx->cmDllInfo->maxNodes;
    if (NodeMapElements < maxNodes) {
        SetVorErr(Error, CMERRCAT_BADARG, 0, "CMGetNodeList", "2",
                  "Insufficient NodeMapElements[%d]- need[%d]", static_cast<int>(NodeMapElements),
                  static_cast<int>(maxNodes));
        return 0;
    }
    NodeNamesReply resp;
    Rpc r = NodeNames(ctx, resp);
    if (r.Failed()) {
        RpcFailed(Error, "CMGetNodeList", "3", r);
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
    LPIMPLCONTEXT ctx = CheckCtxIsValid(Context);
    if (ctx == nullptr) {
        BadContext(Error, "CMGroupGetList", Context);
        return 0;
    }
    CmMessage<CMMSG_GROUPINFO_SIZE> req, resp;
    CmBuildRequest(req.msg(), CMMSGTYPE_GROUPINFO, CMMSG_GROUPINFO_SIZE, ctx);
    PutGroupName(req.payload<GROUPINFO>()->groupName, GroupName);
    CmInitReply(resp.msg(), CMMSG_GROUPINFO_SIZE);
    Rpc r = Exchange(ctx, req.msg(), resp.msg());
    if (r.Failed()) {
        RpcFailed(Error, "CMGroupGetList", "2", r);
        return 0;
    }
    const GROUPINFO *info = resp.payload<GROUPINFO>();
    // The reply's name is compared within its field, terminated or not.
    char replyName[sizeof info->groupName + 1] = {};
    memcpy(replyName, info->groupName, sizeof info->groupName);
    if (strcmp(reinterpret_cast<const char *>(GroupName), replyName) != 0) {
        SetVorErr(Error, CMERRCAT_BADARG, 0, "CMGroupGetList", "3", "Bad Group return(%s)",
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
    LPIMPLCONTEXT ctx = HandleContext(GroupHandle);
    if (ctx == nullptr) {
        BadHandle(Error, "CMGroupGetStatus", GroupHandle);
        return CMGROUPEVENT_EINVAL;
    }
    auto hdl = static_cast<LPIMPLGRPHANDLE>(GroupHandle);
    if (hdl->eventPort == -1) {
        SetVorErr(Error, CMERRCAT_BADARG, 0, "CMGroupGetStatus", "2", "not a primary member");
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
            SetVorErr(Error, CMERRCAT_RPC, 0, "CMGroupGetStatus", "3", "ReadEventPort failed");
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
        SetVorErr(Error, CMERRCAT_RPC, 0, "CMGetGroupStatus", "", "gettimeofday failed - %d", err);
        return CMGROUPEVENT_EINVAL;
    }
    const int64_t validSec = ev->ValidTime.tv_sec, validUsec = ev->ValidTime.tv_usec;
    const int64_t nowSec = now.tv_sec, nowUsec = now.tv_usec;
    if (validUsec != -1 && (validSec > nowSec || (validSec == nowSec && validUsec > nowUsec))) {
        hdl->groupEventPendingFlag = 1;
        if (Timeout != 0)
            SleepMilliseconds(Timeout);
        return CMGROUPEVENT_NULL;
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
    static const char op[] = "CMGroupJoin";
    LPIMPLCONTEXT ctx = CheckMembership(Error, op, Context, GroupName, GroupHandle);
    if (ctx == nullptr)
        return 0;
    if (MemberNum == nullptr) {
        SetVorErr(Error, CMERRCAT_BADARG, 0, op, "13", "Bad Member Number[0]");
        return 0;
    }
    // The pipe's path goes into the request with its length in one byte, and
    // the whole request must fit the header's 16-bit size.
    char path[256];
    int pathLength = CmGroupEventPath(path, 255, CMRunDirectory, ctx->procId,
                                      static_cast<int32_t>(CmWireThreadId(ctx->threadId)),
                                      GroupHandle);
    const size_t L = pathLength < 0 ? 0 : static_cast<size_t>(pathLength) + 1;
    const uint64_t dataSize = uint64_t{L} + PrivateInfoSize + PublicInfoSize;
    if (CMMSG_GROUPJOIN_REQUEST_SIZE(dataSize) > 0xFFFF) {
        SetVorErr(Error, CMERRCAT_BADARG, 0, op, "14", "Bad Info Size[%llu]- max[%d]",
                  static_cast<unsigned long long>(PrivateInfoSize) + PublicInfoSize,
                  static_cast<int>(0xFFFF - CMMSG_GROUPJOIN_REQUEST_SIZE(L)));
        return 0;
    }

    auto hdl = static_cast<LPIMPLGRPHANDLE>(GroupHandle);
    memset(hdl, 0, sizeof *hdl);
    hdl->groupEvent = calloc(1, sizeof(GROUPEVENT));
    if (hdl->groupEvent == nullptr) {
        int err = errno;
        SetVorErr(Error, CMERRCAT_NOMEM, static_cast<ULONG>(err), op, "2", "calloc failed - %d", err);
        return 0;
    }
    size_t nameLength = strlen(reinterpret_cast<const char *>(GroupName));
    hdl->groupName = static_cast<LPSTR>(calloc(1, nameLength + 1));
    if (hdl->groupName == nullptr) {
        int err = errno;
        JoinCleanup(hdl);
        SetVorErr(Error, CMERRCAT_NOMEM, static_cast<ULONG>(err), op, "3", "calloc failed - %d", err);
        return 0;
    }
    memcpy(hdl->groupName, GroupName, nameLength + 1);
    // The request and its reply are sized for the call, up to 64 KiB each:
    // too much for a host thread's stack.
    const size_t reqSize = CMMSG_GROUPJOIN_REQUEST_SIZE(dataSize);
    const size_t respSize = CMMSG_GROUPJOIN_REPLY_SIZE(dataSize);
    const size_t respOffset = (reqSize + alignof(CMMSG) - 1) & ~(alignof(CMMSG) - 1);
    HeapBuffer messages(static_cast<unsigned char *>(calloc(1, respOffset + respSize)));
    if (!messages) {
        int err = errno;
        JoinCleanup(hdl);
        SetVorErr(Error, CMERRCAT_NOMEM, static_cast<ULONG>(err), op, "4", "calloc failed - %d", err);
        return 0;
    }
    hdl->groupEventPendingFlag = 0;
    hdl->eventPort = pathLength < 0 ? (errno = ENAMETOOLONG, -1) : CreateEventPort(path);
    if (hdl->eventPort == -1) {
        int err = errno;
        JoinCleanup(hdl);
        SetVorErr(Error, CMERRCAT_RESOURCE, static_cast<ULONG>(err), op, "5",
                  "can't open event pipe(%s)", path);
        return 0;
    }

    auto req = reinterpret_cast<LPCMMSG>(messages.get());
    auto resp = reinterpret_cast<LPCMMSG>(messages.get() + respOffset);
    CmBuildRequest(req, CMMSGTYPE_GROUPJOIN, static_cast<USHORT>(reqSize), ctx);
    auto join = reinterpret_cast<LPGROUPJOIN>(req->data);
    join->memberNo = *MemberNum;
    PutGroupName(join->groupName, GroupName);
    join->eventPortNameSize = static_cast<UCHAR>(L);
    join->privateDataSize = PrivateInfoSize;
    join->publicDataSize = PublicInfoSize;
    memcpy(join->data, path, L);
    if (PrivateInfoSize != 0)
        memcpy(join->data + L, PrivateInfo, PrivateInfoSize);
    if (PublicInfoSize != 0)
        memcpy(join->data + L + PrivateInfoSize, PublicInfo, PublicInfoSize);
    CmInitReply(resp, static_cast<USHORT>(respSize));

    Rpc r = Exchange(ctx, req, resp);
    if (r.Failed()) {
        JoinCleanup(hdl);
        unlink(path);  // no daemon will take this pipe now
        if (r.reply == CMREPLY_MEMBERINUSE) {
            CMDIAG("CMCLI WARNING: Member number %d in group %s is already in use",
                   static_cast<int>(*MemberNum), reinterpret_cast<const char *>(GroupName));
            SetVorErr(Error, CMERRCAT_INUSE, 0, op, "6",
                      "Member number %d in group %s is already in use", static_cast<int>(*MemberNum),
                      reinterpret_cast<const char *>(GroupName));
        } else {
            RpcFailed(Error, op, "7", r);
        }
        return 0;
    }
    auto granted = reinterpret_cast<const GROUPJOIN *>(resp->data);
    *MemberNum = granted->memberNo;
    LinkMembership(hdl, ctx, granted);
    messages.reset();

    // The join is complete with the first reconfiguration; the membership
    // stays in place whatever the wait's outcome.
    // The event is the record's number as the daemon wrote it, which need
    // not be one of CMGROUPEVENT's: it is held as a number.
    ULONG event = CMGROUPEVENT_NULL;
    for (int count = 0;; count++) {
        if (event == CMGROUPEVENT_RECONFIG)
            return 1;
        if (count > 180) {
            CMDIAG("CMCLI WARNING: Linux: Timeout for reconfiguration event");
            SetVorErr(Error, CMERRCAT_RPC, 0, op, "10", "Linux: Timeout for reconfiguration event");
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
    if (HandleContext(GroupHandle) == nullptr) {
        BadHandle(Error, op, GroupHandle);
        return 0;
    }
    int status = CommonClientExit(static_cast<LPIMPLGRPHANDLE>(GroupHandle), type, TRUE);
    if (status != 0) {
        SetVorErr(Error, CMERRCAT_RPC, 0, op, "2", "RPC failed status(%d)", status);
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
    LPIMPLCONTEXT ctx = HandleContext(GroupHandle);
    if (ctx == nullptr) {
        BadHandle(Error, "CMGetMemberPrivateInfo", GroupHandle);
        return 0;
    }
    auto hdl = static_cast<LPIMPLGRPHANDLE>(GroupHandle);
    CmMessage<CMMSG_MEMBERINFO_REQUEST_SIZE> req;
    CmBuildRequest(req.msg(), CMMSGTYPE_MEMBERPRIVATE, CMMSG_MEMBERINFO_REQUEST_SIZE, ctx);
    req.msg()->status = static_cast<LONG>(MemberNum);
    LPGROUPMEMBERINFO info = req.payload<GROUPMEMBERINFO>();
    info->memberNo = hdl->memberNo;
    info->memberCtx = static_cast<ULONG>(reinterpret_cast<uintptr_t>(hdl->memberCtx));
    return MemberInfo(Error, "CMGetMemberPrivateInfo", ctx, req.msg(), MemberNum, Info,
                      InfoBufSize, InfoSize);
}

CMSTATUS CMGetMemberPublicInfo(LPVORERR Error, CMCONTEXT Context, CMGROUPNAME GroupName,
                               CMMEMBERNUM MemberNum, PVOID Info, ULONG InfoBufSize,
                               PULONG InfoSize, CMEXTENSION, CMFLAGS)
{
    LPIMPLCONTEXT ctx = CheckCtxIsValid(Context);
    if (ctx == nullptr) {
        BadContext(Error, "CMGetMemberPublicInfo", Context);
        return 0;
    }
    CmMessage<CMMSG_MEMBERINFO_REQUEST_SIZE> req;
    CmBuildRequest(req.msg(), CMMSGTYPE_MEMBERPUBLIC, CMMSG_MEMBERINFO_REQUEST_SIZE, ctx);
    LPGROUPMEMBERINFO info = req.payload<GROUPMEMBERINFO>();
    info->memberNo = MemberNum;
    PutGroupName(info->groupName, GroupName);
    return MemberInfo(Error, "CMGetMemberPublicInfo", ctx, req.msg(), MemberNum, Info,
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
    LPIMPLCONTEXT ctx = CheckCtxIsValid(Context);
    if (ctx == nullptr) {
        BadContext(Error, "CMDeleteContext", Context);
        return 0;
    }
    if (RemoveContextArray(ctx, 0) == nullptr) {
        CMDIAG("CMCLI WARNING: CMDeleteContext:  cannot find ctx(%#" CM_PRIxADDR
               ") in list, skipping",
               CmAddr(ctx));
        return 1;
    }
    int status = CommonContextCleanup(ctx);
    if (status != 0) {
        SetVorErr(Error, CMERRCAT_RESOURCE, 0, "CMDeleteContext", "2",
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
