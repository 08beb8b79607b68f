// Client core: library state, start-up and handshake, the context registry,
// the diagnostic sink and the request channel.

#include "osd/cm/cmdll.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

extern "C" {
CMDLLINFO CMDllInfo;
const char *CMRunDirectory = nullptr;
}

namespace {

const PVOID kEmptyCtx = reinterpret_cast<PVOID>(~uintptr_t{0});
constexpr tid_t kEmptyTid = static_cast<tid_t>(-1);

// Set once process attach has succeeded; never cleared. The mutex makes the
// test, the attach and the setting one step that concurrent first callers wait for.
std::atomic<unsigned char> ProcAttached{0};
std::mutex ProcAttachLock;

std::atomic_ref<ULONG> CallBackSeq() { return std::atomic_ref<ULONG>(CMDllInfo.callBackSeq); }

template <typename T>
std::atomic_ref<T> Slot(T &field) { return std::atomic_ref<T>(field); }

void CloseRequestPort(LPCMDLLINFO info)
{
    CloseCommPort(info->cmRequestPort);
    info->cmRequestPort = nullptr;
}

bool IsReplyTo(const CMMSG *req, const CMMSG *resp)
{
    return resp->threadId == req->threadId && resp->procId == req->procId &&
           resp->seqNo == req->seqNo && resp->type == req->type + CMMSGTYPE_REPLYBASE;
}

// The framing of received bytes. A message's own size field is the peer's
// word: it never shortens the reply (which takes whatever its receive held),
// and it marks where a dropped message ends only when it lies within the
// bytes held; otherwise the dropped message is taken as a bare header (the
// unread replies to exits are no more), so that a wrong size cannot swallow
// the reply behind it.
int DroppedLength(const CMMSG *front, int have)
{
    return front->size >= CMMSG_MIN_LENGTH && front->size <= have ? front->size
                                                                   : CMMSG_MIN_LENGTH;
}

// The bytes a message that a split left at the front needs before it is
// matched: its header, then what its size declares, within the buffer.
int WantedLength(const CMMSG *front, int have, int capacity)
{
    if (have < CMMSG_MIN_LENGTH)
        return CMMSG_MIN_LENGTH;
    return front->size > have && front->size <= capacity ? front->size : have;
}

}  // namespace

// ---- Internals ---------------------------------------------------------------

COMMPORT CmOpenDaemonPort(void)
{
    char path[sizeof(sockaddr_un::sun_path)];
    if (CmSocketPath(path, sizeof path, CMRunDirectory) < 0) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return OpenCommPort(path);
}

// The table and its context are published as one unit through a sequence
// count: odd while a writer is at work, so that a reader never pairs one
// installation's Trace with another's context. Writers exclude each other.
// The slots are stored with release and loaded with acquire: a reader that
// sees a new slot then sees the odd count before it, and its closing load of
// the count stays behind its loads of the slots (no fences, which
// ThreadSanitizer cannot follow).
void CmInstallCallbacks(const OSDCALLBACKS *callBacks, OSDCALLBACKCTX callBackContext)
{
    ULONG seq = CallBackSeq().load(std::memory_order_relaxed);
    for (;;) {
        if ((seq & 1) == 0 &&
            CallBackSeq().compare_exchange_weak(seq, seq + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed))
            break;
        seq = CallBackSeq().load(std::memory_order_relaxed);
    }
    OSDCALLBACKS &cb = CMDllInfo.callBacks;
    Slot(cb.Trace).store(callBacks->Trace, std::memory_order_release);
    Slot(cb.Alert).store(callBacks->Alert, std::memory_order_release);
    Slot(cb.Error).store(callBacks->Error, std::memory_order_release);
    Slot(cb.GetParam).store(callBacks->GetParam, std::memory_order_release);
    Slot(cb.BeginWait).store(callBacks->BeginWait, std::memory_order_release);
    Slot(cb.EndWait).store(callBacks->EndWait, std::memory_order_release);
    Slot(CMDllInfo.callBackContext).store(callBackContext, std::memory_order_release);
    CallBackSeq().store(seq + 2, std::memory_order_release);
}

void CmCurrentTrace(CmTraceFunction *trace, OSDCALLBACKCTX *callBackContext)
{
    for (;;) {
        ULONG before = CallBackSeq().load(std::memory_order_acquire);
        if (before & 1)
            continue;
        *trace = Slot(CMDllInfo.callBacks.Trace).load(std::memory_order_acquire);
        *callBackContext = Slot(CMDllInfo.callBackContext).load(std::memory_order_acquire);
        if (CallBackSeq().load(std::memory_order_relaxed) == before)
            return;
    }
}

void CmDiagnosticToStderr(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    flockfile(stderr);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // checked by CMDIAG (cmdll.h)
    vfprintf(stderr, format, ap);
#pragma GCC diagnostic pop
    fputs("\n", stderr);
    funlockfile(stderr);
    va_end(ap);
}

void CmFillRequest(LPCMMSG msg, USHORT type, USHORT size, USHORT seqNo, pid_t procId,
                   tid_t threadId)
{
    msg->type = type;
    msg->size = size;
    msg->seqNo = seqNo;
    msg->pad = 0;
    msg->procId = static_cast<ULONG>(procId);
    msg->threadId = CmWireThreadId(threadId);
    msg->status = 0;
}

extern "C" {

// ---- Error record -----------------------------------------------------------------

void SetVorErr(LPVORERR error, CMERROR osdError, ULONG osError, LPCSTR opStr, LPCSTR locStr,
               LPCSTR fmt, ...)
{
    error->ErrorCategory = static_cast<ULONG>(osdError);
    error->OSErrorCode = osError;
    memset(error->Operation, 0, sizeof error->Operation);
    memset(error->Location, 0, sizeof error->Location);
    memset(error->OtherInfo, 0, sizeof error->OtherInfo);
    strncpy(error->Operation, opStr, sizeof error->Operation - 1);
    strncpy(error->Location, locStr, sizeof error->Location - 1);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(error->OtherInfo, sizeof error->OtherInfo - 1, fmt, ap);
    va_end(ap);
}

// ---- Start-up -------------------------------------------------------------------

int InitCMLibrary(void)
{
    if (!ProcAttached.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(ProcAttachLock);
        if (!ProcAttached.load(std::memory_order_relaxed)) {
            if (!CmProcessAttach(&CMDllInfo))
                return 0;
            ProcAttached.store(1, std::memory_order_release);
        }
    }
    return CmThreadAttach(&CMDllInfo) ? 1 : 0;
}

int CmProcessAttach(LPCMDLLINFO cmDllInfo)
{
    cmDllInfo->procId = getpid();
    cmDllInfo->myNodeNum = ~ULONG{0};
    cmDllInfo->maxNodes = ~ULONG{0};
    cmDllInfo->maxNodeName = ~ULONG{0};
    for (CMCONTEXT_MEMBER &slot : cmDllInfo->ctxArray) {
        slot.ctx = kEmptyCtx;
        slot.tid = kEmptyTid;
    }
    InitFastLock(&cmDllInfo->ctxArrayLock);
    cmDllInfo->ctxCount = 0;
    InitializeListHead(&cmDllInfo->ctxList);
    return InitFastLock(&cmDllInfo->mutex) ? 1 : 0;
}

int CmThreadAttach(LPCMDLLINFO cmDllInfo)
{
    FastLock(&cmDllInfo->mutex);
    if (cmDllInfo->threadCount == 0) {
        cmDllInfo->cmRequestPort = CmOpenDaemonPort();
        if (cmDllInfo->cmRequestPort == nullptr) {
            FastUnlock(&cmDllInfo->mutex);
            return 0;
        }
        bool accepted = CheckCMIDInfo(cmDllInfo) && GetCMNodeInfo(cmDllInfo);
        // The handshake's connection is never kept: contexts open their own.
        CloseRequestPort(cmDllInfo);
        if (!accepted) {
            FastUnlock(&cmDllInfo->mutex);
            return 0;
        }
    }
    cmDllInfo->threadCount++;
    FastUnlock(&cmDllInfo->mutex);
    return 1;
}

// ---- Context registry -----------------------------------------------------------

BOOL InsertContextArray(PVOID ctx, tid_t tid)
{
    BOOL stored = FALSE;
    FastLock(&CMDllInfo.ctxArrayLock);
    for (CMCONTEXT_MEMBER &slot : CMDllInfo.ctxArray) {
        if (slot.tid == kEmptyTid) {
            slot.ctx = ctx;
            slot.tid = tid;
            stored = TRUE;
            break;
        }
    }
    if (!stored)
        CMDIAG("CMCLI ERROR: InsertContextArray:  no more space in array to add ctx(%#" CM_PRIxADDR
               ")",
               CmAddr(ctx));
    FastUnlock(&CMDllInfo.ctxArrayLock);
    return stored;
}

PVOID RemoveContextArray(PVOID ctx, tid_t tid)
{
    if (ctx == kEmptyCtx || tid == kEmptyTid) {
        CMDIAG("CMCLI WARNING: RemoveContextArray:  bad params ctx(%#" CM_PRIxADDR
               "), tid(%#" CM_PRIxADDR ")",
               CmAddr(ctx), CmAddr(tid));
        return nullptr;
    }
    PVOID found = nullptr;
    FastLock(&CMDllInfo.ctxArrayLock);
    for (CMCONTEXT_MEMBER &slot : CMDllInfo.ctxArray) {
        if (slot.tid == tid || slot.ctx == ctx) {
            found = slot.ctx;
            slot.ctx = kEmptyCtx;
            slot.tid = kEmptyTid;
            break;
        }
    }
    FastUnlock(&CMDllInfo.ctxArrayLock);
    return found;
}

// ---- Request channel --------------------------------------------------------------

int CMRPC(LPCMDLLINFO cmDllInfo, LPCMMSG reqMsg, LPCMMSG respMsg)
{
    FastLock(&cmDllInfo->mutex);
    int status = CMRPC2(cmDllInfo, reqMsg, respMsg);
    FastUnlock(&cmDllInfo->mutex);
    return status;
}

// One receive is taken as one message, as the daemon writes each message in
// one piece. Messages the daemon sent without our reading them (the replies
// to exits that were not waited for) may share one receive with the reply;
// such a receive is split (see DroppedLength), and the message a split leaves at
// the front is completed before it is matched. Bytes the daemon did not send
// read as zero: the caller's buffer comes zero-filled, and a split clears
// what it vacates.
int CMRPC2(LPCMDLLINFO cmDllInfo, LPCMMSG reqMsg, LPCMMSG respMsg)
{
    if (cmDllInfo->cmRequestPort == nullptr) {
        cmDllInfo->cmRequestPort = CmOpenDaemonPort();
        if (cmDllInfo->cmRequestPort == nullptr)
            return 1;
    }
    if (!WriteCommPort(cmDllInfo->cmRequestPort, reqMsg, reqMsg->size)) {
        CloseRequestPort(cmDllInfo);
        return 1;
    }
    if (respMsg == nullptr)
        return 0;

    const int capacity = respMsg->size;
    auto *buf = reinterpret_cast<unsigned char *>(respMsg);
    int have = 0;  // bytes of the message at the front of the buffer
    for (;;) {
        if (have == 0) {
            have = ReadCommPort(cmDllInfo->cmRequestPort, buf, capacity, nullptr);
            if (have < CMMSG_MIN_LENGTH) {
                CloseRequestPort(cmDllInfo);
                return 1;
            }
        } else {
            for (int want; (want = WantedLength(respMsg, have, capacity)) > have;) {
                int n = ReadCommPort(cmDllInfo->cmRequestPort, buf + have, want - have, nullptr);
                if (n <= 0) {
                    CloseRequestPort(cmDllInfo);
                    return 1;
                }
                have += n;
            }
        }
        if (IsReplyTo(reqMsg, respMsg))
            return 0;
        CMDIAG("CMCLI ERROR: CMRPC:  dropping message that doesnt match, reqMsg :  tid(%d), "
               "pid(%d), seq(%d), type(%d)",
               static_cast<int>(reqMsg->threadId), static_cast<int>(reqMsg->procId),
               static_cast<int>(reqMsg->seqNo), static_cast<int>(reqMsg->type));
        CMDIAG("CMCLI ERROR: CMRPC:  dropping message that doesnt match, respMsg:  tid(%d), "
               "pid(%d), seq(%d), type(%d)",
               static_cast<int>(respMsg->threadId), static_cast<int>(respMsg->procId),
               static_cast<int>(respMsg->seqNo), static_cast<int>(respMsg->type));
        const int length = DroppedLength(respMsg, have);
        memmove(buf, buf + length, static_cast<size_t>(have - length));
        have -= length;
        memset(buf + have, 0, static_cast<size_t>(capacity - have));
    }
}

int CheckCMIDInfo(LPCMDLLINFO cmDllInfo)
{
    CmMessage<CMMSG_MIN_LENGTH> req;
    CmFillRequest(req.msg(), CMMSGTYPE_IDINFO, CMMSG_MIN_LENGTH, 0, cmDllInfo->procId,
                  pthread_self());
    CmMessage<CMMSG_IDINFO_REPLY_SIZE> resp;
    CmInitReply(resp.msg(), CMMSG_IDINFO_REPLY_SIZE);
    if (CMRPC2(cmDllInfo, req.msg(), resp.msg()) != 0 || resp.msg()->status < 0)
        return 0;
    const CMIDINFO *id = resp.payload<CMIDINFO>();
    return id->majorVersion == CM_PROTOCOL_MAJOR && id->minorVersion == CM_PROTOCOL_MINOR;
}

int GetCMNodeInfo(LPCMDLLINFO cmDllInfo)
{
    CmMessage<CMMSG_MIN_LENGTH> req;
    CmFillRequest(req.msg(), CMMSGTYPE_NODEINFO, CMMSG_MIN_LENGTH, CmNextSeqNo(cmDllInfo),
                  cmDllInfo->procId, pthread_self());
    CmMessage<CMMSG_NODEINFO_REPLY_SIZE> resp;
    CmInitReply(resp.msg(), CMMSG_NODEINFO_REPLY_SIZE);
    if (CMRPC2(cmDllInfo, req.msg(), resp.msg()) != 0 || resp.msg()->status < 0)
        return 0;
    const NODEINFO *node = resp.payload<NODEINFO>();
    cmDllInfo->myNodeNum = node->myNodeNum;
    cmDllInfo->maxNodes = node->maxNodes;
    cmDllInfo->maxMembers = node->maxMembers;
    cmDllInfo->maxNodeName = node->maxNodeName;
    size_t n = strnlen(node->clusterName, sizeof cmDllInfo->clusterName - 1);
    memcpy(cmDllInfo->clusterName, node->clusterName, n);
    cmDllInfo->clusterName[n] = '\0';
    return 1;
}

}  // extern "C"
