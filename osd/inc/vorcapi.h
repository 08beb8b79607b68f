/*
 * Client interface, common part: scalar types, status, flags, the version
 * record, the error record and the host's callback table.
 *
 * Every header of the library compiles as C (C99 or later) and as C++.
 */
#ifndef VORCAPI_H
#define VORCAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VOR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VOR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Win32-style scalars; the widths are the same on every build. */
typedef uint8_t BOOL;
typedef uint8_t BOOLEAN;
typedef uint8_t UCHAR;
typedef UCHAR *PUCHAR;
typedef uint16_t USHORT;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef ULONG *PULONG;
typedef int32_t LONG;
typedef LONG *LPLONG;
typedef int32_t INT;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef char *LPTSTR;
typedef void *PVOID;
typedef void *LPVOID;
typedef int *LPHANDLE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Result of most operations: 1 success, 0 failure with the error record filled. */
typedef int32_t CMSTATUS;
typedef int32_t CMERROR;
typedef int32_t CMFLAGS;
typedef void *CMEXTENSION;

/* Version pair. */
typedef struct _OSDVERSIONINFO_ {
    ULONG MajorVersion;
    ULONG MinorVersion;
} OSDVERSIONINFO, *LPOSDVERSIONINFO;
typedef OSDVERSIONINFO CMVERSIONINFO;
typedef OSDVERSIONINFO *LPCMVERSIONINFO;

/* The error record every failing operation fills; laid out like the host's own. */
typedef struct _VORERR_ {
    ULONG ErrorCategory;
    char Operation[33];
    char Location[13];
    char OtherInfo[161];
    char filler;          /* never written */
    ULONG OSErrorCode;
} VORERR, *LPVORERR;

VOR_STATIC_ASSERT(sizeof(VORERR) == 216, "VORERR is 216 bytes");
VOR_STATIC_ASSERT(offsetof(VORERR, ErrorCategory) == 0, "VORERR.ErrorCategory");
VOR_STATIC_ASSERT(offsetof(VORERR, Operation) == 4, "VORERR.Operation");
VOR_STATIC_ASSERT(offsetof(VORERR, Location) == 37, "VORERR.Location");
VOR_STATIC_ASSERT(offsetof(VORERR, OtherInfo) == 50, "VORERR.OtherInfo");
VOR_STATIC_ASSERT(offsetof(VORERR, filler) == 211, "VORERR filler");
VOR_STATIC_ASSERT(offsetof(VORERR, OSErrorCode) == 212, "VORERR.OSErrorCode");

/* Error categories. */
#define CMERRCAT_SYSTEM 1
#define CMERRCAT_RESOURCE 4
#define CMERRCAT_NOTFOUND 7
#define CMERRCAT_INUSE 8
#define CMERRCAT_NOMEM 10
#define CMERRCAT_BADARG 11
#define CMERRCAT_RPC 12

/* The host's callback table; the library calls only Trace. */
typedef void *OSDCALLBACKCTX;
typedef OSDCALLBACKCTX CMCALLBACKCTX;

typedef struct _OSDCALLBACKS_ {
    ULONG (*Trace)(OSDCALLBACKCTX ctx, const char *format, ...);
    ULONG (*Alert)(OSDCALLBACKCTX ctx, ...);
    void (*Error)(OSDCALLBACKCTX ctx, ...);
    BOOLEAN (*GetParam)(OSDCALLBACKCTX ctx, ...);
    void (*BeginWait)(OSDCALLBACKCTX ctx, ...);
    void (*EndWait)(OSDCALLBACKCTX ctx, ...);
} OSDCALLBACKS, *LPOSDCALLBACKS;
typedef OSDCALLBACKS CMCALLBACKS;

#endif /* VORCAPI_H */
