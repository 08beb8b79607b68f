// Cluster-manager client interface: the CM* operations.

#include "osd/cm/cmdll.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

// Messages used by more than one operation.
#define CM_FMT_BAD_CONTEXT "Bad Context[%" CM_PRIxADDR "]"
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

using NodeNamesReply = CmMessage<CMMSG_NODENAMES_REPLY_SIZE>;

// The node-names exchange; its 8216-byte reply lives in the caller's frame.
Rpc NodeNames(const IMPLCONTEXT *ctx, NodeNamesReply &resp)
{
    CmMessage<CMMSG_MIN_LENGTH> req;
    CmBuildRequest(req.msg(), CMMSGTYPE_NODENAMES, CMMSG_MIN_LENGTH, ctx);
    CmInitReply(resp.msg(), CMMSG_NODENAMES_REPLY_SIZE);
    return Exchange(ctx, req.msg(), resp.msg());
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

}  // extern "C"
