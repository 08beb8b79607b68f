/*
 * Cluster-manager client interface: the CM* types, enumerations and operations.
 */
#ifndef VORCCM_H
#define VORCCM_H

#include "osd/inc/vorcapi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *CMCONTEXT;     /* an IMPLCONTEXT */
typedef void *CMPHANDLE;     /* a primary group handle (IMPLGRPHANDLE) */
typedef void *CMSHANDLE;     /* a secondary group handle (IMPLGRPHANDLE) */
typedef ULONG CMNODENUM;
typedef CMNODENUM *LPCMNODENUM;
typedef PUCHAR CMNODENAME;
typedef PUCHAR CMGROUPNAME;
typedef ULONG CMMEMBERNUM;
typedef ULONG CMTIME;        /* milliseconds */

typedef enum _CMDATATYPE_ {
    CMDATATYPE_CONTEXT = 1,
    CMDATATYPE_PGRPHANDLE = 2,
    CMDATATYPE_SGRPHANDLE = 3
} CMDATATYPE;

typedef enum _CMATTRIBUTE_ {
    CMATTRIBUTE_MAX_NODENAME = 1,
    CMATTRIBUTE_MAX_MEMBERS = 2,
    CMATTRIBUTE_MAX_NODES = 3
} CMATTRIBUTE;

/* An event is the number its record carries, which a daemon may write outside
   these values; C++ gives the type a fixed base so that every such number is one. */
#ifdef __cplusplus
typedef enum _CMGROUPEVENT_ : unsigned int {
#else
typedef enum _CMGROUPEVENT_ {
#endif
    CMGROUPEVENT_NULL = 0,
    CMGROUPEVENT_RECONFIG = 1,
    CMGROUPEVENT_SUSPEND = 2,
    CMGROUPEVENT_RESUME = 4,
    CMGROUPEVENT_ABORT = 8,
    CMGROUPEVENT_EINVAL = 16
} CMGROUPEVENT;

/* Member bitmap: bit n % 8 of byte n / 8 is member n. */
typedef struct _CMGROUPMAP_ {
    UCHAR MemberBits[8];
} CMGROUPMAP, *LPCMGROUPMAP;
VOR_STATIC_ASSERT(sizeof(CMGROUPMAP) == 8, "CMGROUPMAP is 8 bytes");

/* The client interface's major version; CMGetVersionInfo accepts a client of this one. */
#define CM_CLIENT_MAJOR_VERSION 2

/*
 * Directory of the daemon's socket and of the group-event pipes; NULL means
 * "/usr/tmp". Set it before the library first connects.
 */
extern const char *CMRunDirectory;

/* Reply statuses with a meaning of their own. */
#define CMREPLY_MEMBERNOTFOUND (-7)
#define CMREPLY_MEMBERINUSE (-10)

/* Contexts and small queries. */
CMSTATUS CMGetVersionInfo(LPCMVERSIONINFO ClientVersionInfo, LPCMVERSIONINFO CMVersionInfo,
                          LPSTR VendorId, LONG VendorIdSize, CMEXTENSION ExtendedInfo);
ULONG CMGetDataTypeSize(LPVORERR Error, CMDATATYPE DataType, CMEXTENSION ExtendedInfo,
                        CMFLAGS Flags);
LONG CMGetAttributeValue(LPVORERR Error, CMATTRIBUTE Attribute, CMEXTENSION ExtendedInfo,
                         CMFLAGS Flags);
CMSTATUS CMInitContext(LPVORERR Error, CMCONTEXT Context, CMCALLBACKS *CallBacks,
                       CMCALLBACKCTX CallBackContext, CMEXTENSION ExtendedInfo, CMFLAGS Flags);
CMSTATUS CMTrace(LPVORERR Error, CMCONTEXT Context, CMEXTENSION ExtendedInfo, CMFLAGS Flags);

/* Node queries. */
CMSTATUS CMGetNodeNum(LPVORERR Error, CMCONTEXT Context, LPCMNODENUM NodeNum,
                      CMEXTENSION ExtendedInfo, CMFLAGS FLags);
CMSTATUS CMGetNodeName(LPVORERR Error, CMCONTEXT Context, CMNODENUM NodeNum,
                       CMNODENAME NodeName, ULONG NodeNameBufSize, PULONG NodeNameSize,
                       CMEXTENSION ExtendedInfo, CMFLAGS Flags);
CMSTATUS CMGetNodeList(LPVORERR Error, CMCONTEXT Context, PULONG NodeMap, ULONG NodeMapElements,
                       PULONG ActiveNodes, CMEXTENSION ExtendedInfo, CMFLAGS Flags);

/* Group handles and status. */
CMSTATUS CMGroupGetList(LPVORERR Error, CMCONTEXT Context, CMGROUPNAME GroupName,
                        CMGROUPMAP *MemberMap, CMEXTENSION ExtendedInfo, CMFLAGS Flags);
CMGROUPEVENT CMGroupGetStatus(LPVORERR Error, CMPHANDLE GroupHandle, CMGROUPMAP *MemberMap,
                              CMTIME Timeout, CMEXTENSION ExtendedInfo, CMFLAGS Flags);

/* Group join and exit. */
CMSTATUS CMGroupJoin(LPVORERR Error, CMCONTEXT Context, CMGROUPNAME GroupName,
                     CMMEMBERNUM *MemberNum, PVOID PrivateInfo, ULONG PrivateInfoSize,
                     PVOID PublicInfo, ULONG PublicInfoSize, CMPHANDLE GroupHandle,
                     CMEXTENSION ExtendedInfo, CMFLAGS Flags);
CMSTATUS CMGroupRegister(LPVORERR Error, CMCONTEXT Context, CMGROUPNAME GroupName,
                         CMMEMBERNUM MemberNum, CMSHANDLE GroupHandle, CMEXTENSION ExtendedInfo,
                         CMFLAGS Flags);
CMSTATUS CMGroupExit(LPVORERR Error, CMPHANDLE GroupHandle, CMEXTENSION ExtendedInfo,
                     CMFLAGS Flags);
CMSTATUS CMGroupDeregister(LPVORERR Error, CMSHANDLE GroupHandle, CMEXTENSION ExtendedInfo,
                           CMFLAGS Flags);

/* Member data. */
CMSTATUS CMGetMemberPrivateInfo(LPVORERR Error, CMPHANDLE GroupHandle, CMMEMBERNUM MemberNum,
                                PVOID Info, ULONG InfoBufSize, PULONG InfoSize,
                                CMEXTENSION ExtendedInfo, CMFLAGS Flags);
CMSTATUS CMGetMemberPublicInfo(LPVORERR Error, CMCONTEXT Context, CMGROUPNAME GroupName,
                               CMMEMBERNUM MemberNum, PVOID Info, ULONG InfoBufSize,
                               PULONG InfoSize, CMEXTENSION ExtendedInfo, CMFLAGS Flags);

/* Context deletion. */
CMSTATUS CMDeleteContext(LPVORERR Error, CMCONTEXT Context, CMEXTENSION ExtendedInfo,
                         CMFLAGS Flags);

#ifdef __cplusplus
}
#endif

#endif /* VORCCM_H */
