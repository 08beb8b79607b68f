/*
 * Client core: the library state, start-up and the daemon handshake, the
 * context registry, the diagnostic sink, the request channel and the error
 * record's filler; and the records behind contexts and group handles.
 */
#ifndef CMDLL_H
#define CMDLL_H

#include <sys/types.h>

#include "osd/cmsrvr/cmmsg.h"
#include "osd/cmsrvr/list.h"
#include "osd/cmsrvr/unixinc.h"
#include "osd/inc/vorcapi.h"
#include "osd/inc/vorccm.h"
#include "osd/wdd/dll/wddapi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CM_MAX_CONTEXTS 10240

/* One registry slot; both fields all ones while empty. */
typedef struct _CMCONTEXT_MEMBER_ {
    PVOID ctx;
    tid_t tid;             /* the creating thread, kept whole */
} CMCONTEXT_MEMBER, *LPCMCONTEXT_MEMBER;

typedef struct _CMDLLINFO_ {
    FASTLOCK mutex;               /* the library lock: channel, handshake, ctxCount */
    COMMPORT cmRequestPort;       /* the connection all threads share; NULL while closed */
    ULONG threadCount;            /* successful thread attaches; 0 until the handshake succeeds */
    pid_t procId;
    ULONG errCode;
    ULONG maxNodeName;            /* all ones until fetched */
    ULONG maxNodes;               /* all ones until fetched */
    ULONG maxMembers;             /* 0 until fetched */
    ULONG myNodeNum;              /* all ones until fetched */
    USHORT seqNo;                 /* next request sequence number; advanced atomically */
    USHORT serNo;                 /* next context serial number; advanced atomically */
    UCHAR clusterName[128];
    LISTNODE ctxList;
    LONG ctxCount;                /* live contexts holding the connection open; under mutex */
    FASTLOCK ctxArrayLock;        /* guards ctxArray only; never nested with mutex */
    CMCONTEXT_MEMBER ctxArray[CM_MAX_CONTEXTS];
    OSDCALLBACKS callBacks;       /* the host's table as last installed */
    OSDCALLBACKCTX callBackContext;
    ULONG callBackSeq;            /* even while callBacks and callBackContext are stable */
} CMDLLINFO, *LPCMDLLINFO;

extern CMDLLINFO CMDllInfo;

#define CONTEXT_MAGIC 0xFFFFFACEu

/* The record behind a CMCONTEXT; the host owns the memory. */
typedef struct _IMPLCONTEXT_ {
    tid_t threadId;               /* the creating thread; requests carry it */
    ULONG id;                     /* CONTEXT_MAGIC while valid */
    pid_t procId;
    ULONG traceFlags;
    USHORT serNo;
    LPCMDLLINFO cmDllInfo;
    CMCALLBACKCTX callBackContext;
    LISTNODE grpHdlList;          /* group handles, newest first */
} IMPLCONTEXT, *LPIMPLCONTEXT;

/* The record behind a primary or secondary group handle; the host owns the memory. */
typedef struct _IMPLGRPHANDLE_ {
    PVOID ctx;                    /* the context; NULL in a cleared handle */
    ULONG memberNo;
    PVOID memberCtx;              /* the daemon's token, passed back unchanged */
    EVENTPORT eventPort;          /* -1 marks a secondary handle */
    PVOID groupEvent;             /* primary: the last GROUPEVENT read */
    LPSTR groupName;              /* primary: a copy of the group name */
    LISTNODE listNode;
    WatchdogHandle hdlWD;
    INT groupEventPendingFlag;    /* 1 while groupEvent holds an undelivered record */
} IMPLGRPHANDLE, *LPIMPLGRPHANDLE, IMPLPGRPHANDLE, *LPIMPLPGRPHANDLE, IMPLSGRPHANDLE,
    *LPIMPLSGRPHANDLE;

VOR_STATIC_ASSERT(sizeof(void *) != 4 || sizeof(IMPLCONTEXT) == 36,
                  "a context is 36 bytes in the 32-bit layout");
VOR_STATIC_ASSERT(sizeof(void *) != 4 || sizeof(IMPLGRPHANDLE) == 300,
                  "a group handle is 300 bytes in the 32-bit layout");

/* Fills the caller's error record; each text is cut to its field and zero-padded. */
void SetVorErr(LPVORERR error, CMERROR osdError, ULONG osError, LPCSTR opStr, LPCSTR locStr,
               LPCSTR fmt, ...) __attribute__((format(printf, 6, 7)));

/* The context check of every operation that takes a context. */
LPIMPLCONTEXT CheckCtxIsValid(CMCONTEXT Context);

/* Start-up and the registry. */
int InitCMLibrary(void);
int CmProcessAttach(LPCMDLLINFO cmDllInfo);
int CmThreadAttach(LPCMDLLINFO cmDllInfo);
void CmThreadDetach(LPCMDLLINFO cmDllInfo);
BOOL InsertContextArray(PVOID ctx, tid_t tid);
PVOID RemoveContextArray(PVOID ctx, tid_t tid);

/* Group memberships and context clean-up. */
int CommonClientExit(LPIMPLGRPHANDLE grpHandle, int type, int wait);
void JoinCleanup(LPIMPLGRPHANDLE grpHandle);
int CommonContextCleanup(LPIMPLCONTEXT ctx);

/* The request channel: 0 success, 1 failure. CMRPC2 needs the library lock held. */
int CMRPC(LPCMDLLINFO cmDllInfo, LPCMMSG reqMsg, LPCMMSG respMsg);
int CMRPC2(LPCMDLLINFO cmDllInfo, LPCMMSG reqMsg, LPCMMSG respMsg);
int CheckCMIDInfo(LPCMDLLINFO cmDllInfo);
int GetCMNodeInfo(LPCMDLLINFO cmDllInfo);

/* The error record's message for a failed exchange: the channel's result
 * (0: the daemon answered) and the reply's status; for an exit, the one or
 * the other. A host that tells the daemon's status reads it with these. */
#define CM_FMT_RPC_FAILED "RPC failed status(%d) respMsg->status(%d)"
#define CM_FMT_EXIT_FAILED "RPC failed status(%d)"

#ifdef __cplusplus
}  /* extern "C" */
#endif

/*
 * ---- Internals of the library's own C++ units ---------------------------
 * Not part of the interface: several of these functions are not exported.
 * The library, its tests and its benchmarks define VORCM_INTERNALS.
 */
#if defined(__cplusplus) && defined(VORCM_INTERNALS)

#include <atomic>

/* Addresses print whole: "%#x" where they are 32 bits, "%#lx" where wider. */
#define CM_PRIxADDR PRIxPTR
inline uintptr_t CmAddr(const volatile void *p) { return reinterpret_cast<uintptr_t>(p); }
inline uintptr_t CmAddr(tid_t t) { return static_cast<uintptr_t>(t); }

/* The wire's threadId is 32 bits: a thread id travels as its low 32 bits. */
inline ULONG CmWireThreadId(tid_t t) { return static_cast<ULONG>(t); }

/* Opens a connection to the daemon's socket in the run directory. */
COMMPORT CmOpenDaemonPort(void);

/* Installs the host's table and context as one unit (see CmDiagnostic). */
void CmInstallCallbacks(const OSDCALLBACKS *callBacks, OSDCALLBACKCTX callBackContext);

typedef ULONG (*CmTraceFunction)(OSDCALLBACKCTX, const char *, ...);
void CmCurrentTrace(CmTraceFunction *trace, OSDCALLBACKCTX *callBackContext);
/* Its format is checked where CMDIAG writes the line: the sink only passes
 * on what CMDIAG checked, so it carries no format attribute of its own. */
void CmDiagnosticToStderr(const char *format, ...);
int CmCheckFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));

/*
 * The diagnostic sink: one line as two writes, the text and then "\n", to
 * the host's Trace with its context or to standard error.
 */
template <typename... Args>
void CmDiagnostic(const char *format, Args... args)
{
    CmTraceFunction trace;
    OSDCALLBACKCTX callBackContext;
    CmCurrentTrace(&trace, &callBackContext);
    if (trace != nullptr) {
        trace(callBackContext, format, args...);
        trace(callBackContext, "\n");
    } else {
        CmDiagnosticToStderr(format, args...);
    }
}

/* Writes a diagnostic line, with the format checked against its values. */
#define CMDIAG(...) ((void)sizeof(CmCheckFormat(__VA_ARGS__)), CmDiagnostic(__VA_ARGS__))

/* A message buffer of N bytes, zero-filled, with typed views. */
template <size_t N>
struct CmMessage {
    alignas(CMMSG) unsigned char bytes[N] = {};
    LPCMMSG msg() { return reinterpret_cast<LPCMMSG>(bytes); }
    template <typename Payload>
    Payload *payload() { return reinterpret_cast<Payload *>(bytes + CMMSG_HEADER_SIZE); }
};

/* Takes the next request sequence number (wrapping at 65536). */
inline USHORT CmNextSeqNo(LPCMDLLINFO info)
{
    return std::atomic_ref<USHORT>(info->seqNo).fetch_add(1, std::memory_order_relaxed);
}

/* The one request builder: the header of a request of `size` bytes; the rest stays as it is. */
void CmFillRequest(LPCMMSG msg, USHORT type, USHORT size, USHORT seqNo, pid_t procId,
                   tid_t threadId);
inline void CmBuildRequest(LPCMMSG msg, USHORT type, USHORT size, const IMPLCONTEXT *ctx)
{
    CmFillRequest(msg, type, size, CmNextSeqNo(ctx->cmDllInfo), ctx->procId, ctx->threadId);
}

/* Prepares a cleared reply buffer of the given capacity. */
inline void CmInitReply(LPCMMSG msg, USHORT capacity)
{
    msg->size = capacity;
    msg->status = 0;
}

#endif /* VORCM_INTERNALS */

#endif /* CMDLL_H */
