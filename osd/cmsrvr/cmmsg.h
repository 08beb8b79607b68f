/*
 * Messages between the client library and the cluster-manager daemon.
 *
 * Both ends run on one node: integers are in native byte order and every
 * record is packed exactly as declared (all fields are 32-bit or narrower
 * and naturally aligned, so no build inserts padding). A message is a CMMSG
 * header, its payload from byte 20, and four trailing bytes that carry
 * nothing: CMMSG_LENGTH(payload size) bytes in all.
 */
#ifndef CMMSG_H
#define CMMSG_H

#include <inttypes.h>
#include <stdio.h>

#include "osd/inc/vorcapi.h"
#include "osd/inc/vorccm.h"

/* Where the daemon listens and where the group-event pipes live. */
#define CM_DEFAULT_RUN_DIRECTORY "/usr/tmp"
#define CM_SOCKET_NAME "VorbexCMSocketK2"
#define CM_GROUP_EVENT_NAME "VorbexCMGroupEvent"
/* A pipe's name: process id, 32-bit thread id, the handle's address in hex. */
#define CM_GROUP_EVENT_NAME_FORMAT CM_GROUP_EVENT_NAME "%d_%d_%" PRIxPTR

/*
 * "<runDirectory>/<name>" into buf; runDirectory NULL means the default.
 * Returns the path's length, or -1 when it does not fit in size bytes.
 */
static inline int CmSocketPath(char *buf, size_t size, const char *runDirectory)
{
    int n = snprintf(buf, size, "%s/" CM_SOCKET_NAME,
                     runDirectory ? runDirectory : CM_DEFAULT_RUN_DIRECTORY);
    return (n < 0 || (size_t)n >= size) ? -1 : n;
}

static inline int CmGroupEventPath(char *buf, size_t size, const char *runDirectory, int32_t procId,
                                   int32_t threadId, const void *handle)
{
    int n = snprintf(buf, size, "%s/" CM_GROUP_EVENT_NAME_FORMAT,
                     runDirectory ? runDirectory : CM_DEFAULT_RUN_DIRECTORY, procId, threadId,
                     (uintptr_t)handle);
    return (n < 0 || (size_t)n >= size) ? -1 : n;
}

/* Message types; a reply's type is the request's plus CMMSGTYPE_REPLYBASE. */
#define CMMSGTYPE_IDINFO 0
#define CMMSGTYPE_NODEINFO 1
#define CMMSGTYPE_NODENAMES 2
#define CMMSGTYPE_GROUPINFO 5
#define CMMSGTYPE_GROUPJOIN 6
#define CMMSGTYPE_GROUPEXIT 7
#define CMMSGTYPE_GROUPREGISTER 8
#define CMMSGTYPE_GROUPDEREGISTER 9
#define CMMSGTYPE_MEMBERPRIVATE 10
#define CMMSGTYPE_MEMBERPUBLIC 11
#define CMMSGTYPE_REPLYBASE 100

/* The header of every message, in both directions. */
typedef struct _CMMSG_ {
    USHORT type;
    USHORT size;       /* request: bytes sent; reply buffer: its capacity */
    USHORT seqNo;
    USHORT pad;
    ULONG procId;
    ULONG threadId;
    LONG status;       /* negative in a reply: refused */
    UCHAR data[];      /* the payload */
} CMMSG, *LPCMMSG;

#define CMMSG_HEADER_SIZE 20
#define CMMSG_TRAILER_SIZE 4
#define CMMSG_LENGTH(payloadSize) (CMMSG_HEADER_SIZE + (payloadSize) + CMMSG_TRAILER_SIZE)
#define CMMSG_MIN_LENGTH CMMSG_LENGTH(0)

VOR_STATIC_ASSERT(sizeof(CMMSG) == 20, "CMMSG header is 20 bytes");
VOR_STATIC_ASSERT(offsetof(CMMSG, type) == 0, "CMMSG.type");
VOR_STATIC_ASSERT(offsetof(CMMSG, size) == 2, "CMMSG.size");
VOR_STATIC_ASSERT(offsetof(CMMSG, seqNo) == 4, "CMMSG.seqNo");
VOR_STATIC_ASSERT(offsetof(CMMSG, pad) == 6, "CMMSG.pad");
VOR_STATIC_ASSERT(offsetof(CMMSG, procId) == 8, "CMMSG.procId");
VOR_STATIC_ASSERT(offsetof(CMMSG, threadId) == 12, "CMMSG.threadId");
VOR_STATIC_ASSERT(offsetof(CMMSG, status) == 16, "CMMSG.status");
VOR_STATIC_ASSERT(offsetof(CMMSG, data) == 20, "CMMSG.data");

/* Identity reply (type 100). */
typedef struct _CMIDINFO_ {
    ULONG majorVersion;
    ULONG minorVersion;
    char idStr[256];
} CMIDINFO, *LPCMIDINFO;

VOR_STATIC_ASSERT(sizeof(CMIDINFO) == 264, "CMIDINFO is 264 bytes");
VOR_STATIC_ASSERT(offsetof(CMIDINFO, majorVersion) == 0, "CMIDINFO.majorVersion");
VOR_STATIC_ASSERT(offsetof(CMIDINFO, minorVersion) == 4, "CMIDINFO.minorVersion");
VOR_STATIC_ASSERT(offsetof(CMIDINFO, idStr) == 8, "CMIDINFO.idStr");

#define CM_PROTOCOL_MAJOR 2
#define CM_PROTOCOL_MINOR 0

/* Node-information reply (type 101). */
typedef struct _NODEINFO_ {
    CMNODENUM myNodeNum;
    ULONG maxNodes;
    ULONG maxMembers;
    ULONG maxNodeName;
    char clusterName[128];
} NODEINFO, *LPNODEINFO;

VOR_STATIC_ASSERT(sizeof(NODEINFO) == 144, "NODEINFO is 144 bytes");
VOR_STATIC_ASSERT(offsetof(NODEINFO, myNodeNum) == 0, "NODEINFO.myNodeNum");
VOR_STATIC_ASSERT(offsetof(NODEINFO, maxNodes) == 4, "NODEINFO.maxNodes");
VOR_STATIC_ASSERT(offsetof(NODEINFO, maxMembers) == 8, "NODEINFO.maxMembers");
VOR_STATIC_ASSERT(offsetof(NODEINFO, maxNodeName) == 12, "NODEINFO.maxNodeName");
VOR_STATIC_ASSERT(offsetof(NODEINFO, clusterName) == 16, "NODEINFO.clusterName");

/* Node-names reply (type 102); its header's status is the active-node count. */
#define CM_NODENAME_SLOTS 64
#define CM_NODENAME_SLOT_SIZE 128

typedef struct _CMNODENAMES_ {
    UCHAR nameList[CM_NODENAME_SLOTS][CM_NODENAME_SLOT_SIZE];
} CMNODENAMES, NODENAMES, *LPNODENAMES;

VOR_STATIC_ASSERT(sizeof(CMNODENAMES) == 8192, "CMNODENAMES is 8192 bytes");
VOR_STATIC_ASSERT(offsetof(CMNODENAMES, nameList) == 0, "CMNODENAMES.nameList");

/* Group-info request and reply (types 5 and 105). */
typedef struct _GROUPINFO_ {
    ULONG memberCount;
    ULONG groupId;
    char groupName[128];
    CMGROUPMAP memberMap;
} GROUPINFO, *LPGROUPINFO;

VOR_STATIC_ASSERT(sizeof(GROUPINFO) == 144, "GROUPINFO is 144 bytes");
VOR_STATIC_ASSERT(offsetof(GROUPINFO, memberCount) == 0, "GROUPINFO.memberCount");
VOR_STATIC_ASSERT(offsetof(GROUPINFO, groupId) == 4, "GROUPINFO.groupId");
VOR_STATIC_ASSERT(offsetof(GROUPINFO, groupName) == 8, "GROUPINFO.groupName");
VOR_STATIC_ASSERT(offsetof(GROUPINFO, memberMap) == 136, "GROUPINFO.memberMap");

/* Join and registration requests and replies (types 6, 8, 106, 108). */
typedef struct _GROUPJOIN_ {
    ULONG flags;
    ULONG memberNo;
    ULONG memberCtx;          /* the daemon's 32-bit token for the membership */
    ULONG nodeNum;
    char groupName[128];
    UCHAR eventPortNameSize;  /* the pipe path's length with its terminator (L) */
    UCHAR pad[3];
    ULONG privateDataSize;    /* P */
    ULONG publicDataSize;     /* Q */
    UCHAR data[];             /* path and terminator, private data, public data */
} GROUPJOIN, *LPGROUPJOIN;

VOR_STATIC_ASSERT(sizeof(GROUPJOIN) == 156, "GROUPJOIN fixed part is 156 bytes");
VOR_STATIC_ASSERT(offsetof(GROUPJOIN, flags) == 0, "GROUPJOIN.flags");
VOR_STATIC_ASSERT(offsetof(GROUPJOIN, memberNo) == 4, "GROUPJOIN.memberNo");
VOR_STATIC_ASSERT(offsetof(GROUPJOIN, memberCtx) == 8, "GROUPJOIN.memberCtx");
VOR_STATIC_ASSERT(offsetof(GROUPJOIN, nodeNum) == 12, "GROUPJOIN.nodeNum");
VOR_STATIC_ASSERT(offsetof(GROUPJOIN, groupName) == 16, "GROUPJOIN.groupName");
VOR_STATIC_ASSERT(offsetof(GROUPJOIN, eventPortNameSize) == 144, "GROUPJOIN.eventPortNameSize");
VOR_STATIC_ASSERT(offsetof(GROUPJOIN, privateDataSize) == 148, "GROUPJOIN.privateDataSize");
VOR_STATIC_ASSERT(offsetof(GROUPJOIN, publicDataSize) == 152, "GROUPJOIN.publicDataSize");
VOR_STATIC_ASSERT(offsetof(GROUPJOIN, data) == 156, "GROUPJOIN.data");

/* Exit and deregistration requests (types 7 and 9). */
typedef struct _GROUPEXIT_ {
    ULONG flags;
    ULONG memberNo;
    ULONG memberCtx;
} GROUPEXIT, *LPGROUPEXIT;

VOR_STATIC_ASSERT(sizeof(GROUPEXIT) == 12, "GROUPEXIT is 12 bytes");
VOR_STATIC_ASSERT(offsetof(GROUPEXIT, flags) == 0, "GROUPEXIT.flags");
VOR_STATIC_ASSERT(offsetof(GROUPEXIT, memberNo) == 4, "GROUPEXIT.memberNo");
VOR_STATIC_ASSERT(offsetof(GROUPEXIT, memberCtx) == 8, "GROUPEXIT.memberCtx");

/* Member-data requests and replies (types 10, 11, 110, 111). */
typedef struct _GROUPMEMBERINFO_ {
    ULONG memberNo;
    ULONG memberCtx;
    char groupName[128];
    ULONG dataSize;
    UCHAR data[];
} GROUPMEMBERINFO, *LPGROUPMEMBERINFO;

VOR_STATIC_ASSERT(sizeof(GROUPMEMBERINFO) == 140, "GROUPMEMBERINFO fixed part is 140 bytes");
VOR_STATIC_ASSERT(offsetof(GROUPMEMBERINFO, memberNo) == 0, "GROUPMEMBERINFO.memberNo");
VOR_STATIC_ASSERT(offsetof(GROUPMEMBERINFO, memberCtx) == 4, "GROUPMEMBERINFO.memberCtx");
VOR_STATIC_ASSERT(offsetof(GROUPMEMBERINFO, groupName) == 8, "GROUPMEMBERINFO.groupName");
VOR_STATIC_ASSERT(offsetof(GROUPMEMBERINFO, dataSize) == 136, "GROUPMEMBERINFO.dataSize");
VOR_STATIC_ASSERT(offsetof(GROUPMEMBERINFO, data) == 140, "GROUPMEMBERINFO.data");

/* The group-event record the daemon writes into a member's pipe, one per write. */
typedef struct _CMVALIDTIME_ {
    LONG tv_sec;
    LONG tv_usec;             /* -1: deliverable at once */
} CMVALIDTIME;

typedef struct _GROUPEVENT_ {
    ULONG event;              /* a CMGROUPEVENT */
    ULONG flags;
    ULONG memberNo;
    ULONG memberCtx;
    ULONG nodeNum;
    ULONG groupId;
    CMGROUPMAP memberMap;
    CMVALIDTIME ValidTime;
} GROUPEVENT, *LPGROUPEVENT;

VOR_STATIC_ASSERT(sizeof(GROUPEVENT) == 40, "GROUPEVENT is 40 bytes");
VOR_STATIC_ASSERT(offsetof(GROUPEVENT, event) == 0, "GROUPEVENT.event");
VOR_STATIC_ASSERT(offsetof(GROUPEVENT, flags) == 4, "GROUPEVENT.flags");
VOR_STATIC_ASSERT(offsetof(GROUPEVENT, memberNo) == 8, "GROUPEVENT.memberNo");
VOR_STATIC_ASSERT(offsetof(GROUPEVENT, memberCtx) == 12, "GROUPEVENT.memberCtx");
VOR_STATIC_ASSERT(offsetof(GROUPEVENT, nodeNum) == 16, "GROUPEVENT.nodeNum");
VOR_STATIC_ASSERT(offsetof(GROUPEVENT, groupId) == 20, "GROUPEVENT.groupId");
VOR_STATIC_ASSERT(offsetof(GROUPEVENT, memberMap) == 24, "GROUPEVENT.memberMap");
VOR_STATIC_ASSERT(offsetof(GROUPEVENT, ValidTime) == 32, "GROUPEVENT.ValidTime seconds");
VOR_STATIC_ASSERT(offsetof(GROUPEVENT, ValidTime) + offsetof(CMVALIDTIME, tv_usec) == 36,
                  "GROUPEVENT.ValidTime microseconds");

/* Message lengths: requests as sent, replies as the client's buffer capacity. */
#define CMMSG_IDINFO_REPLY_SIZE CMMSG_LENGTH(sizeof(CMIDINFO))
#define CMMSG_NODEINFO_REPLY_SIZE CMMSG_LENGTH(sizeof(NODEINFO))
#define CMMSG_NODENAMES_REPLY_SIZE CMMSG_LENGTH(sizeof(CMNODENAMES))
#define CMMSG_GROUPINFO_SIZE CMMSG_LENGTH(sizeof(GROUPINFO))
/* The join's data part is followed by 32 zero bytes in the request. */
#define CMMSG_GROUPJOIN_REQUEST_SIZE(dataSize) (CMMSG_LENGTH(sizeof(GROUPJOIN)) + 28 + (dataSize))
#define CMMSG_GROUPJOIN_REPLY_SIZE(dataSize) (CMMSG_LENGTH(sizeof(GROUPJOIN)) + 4 + (dataSize))
#define CMMSG_GROUPREGISTER_SIZE CMMSG_LENGTH(sizeof(GROUPJOIN) + 4)
#define CMMSG_GROUPEXIT_SIZE CMMSG_LENGTH(sizeof(GROUPEXIT))
#define CMMSG_GROUPEXIT_REPLY_SIZE CMMSG_MIN_LENGTH
#define CMMSG_MEMBERINFO_REQUEST_SIZE CMMSG_LENGTH(sizeof(GROUPMEMBERINFO) + 4)
#define CMMSG_MEMBERINFO_REPLY_SIZE 8120
#define CMMSG_MEMBERINFO_MAX_DATA \
    (CMMSG_MEMBERINFO_REPLY_SIZE - CMMSG_HEADER_SIZE - sizeof(GROUPMEMBERINFO))

VOR_STATIC_ASSERT(CMMSG_MIN_LENGTH == 24, "a message without payload is 24 bytes");
VOR_STATIC_ASSERT(CMMSG_IDINFO_REPLY_SIZE == 288, "identity reply capacity");
VOR_STATIC_ASSERT(CMMSG_NODEINFO_REPLY_SIZE == 168, "node-information reply capacity");
VOR_STATIC_ASSERT(CMMSG_NODENAMES_REPLY_SIZE == 8216, "node-names reply capacity");
VOR_STATIC_ASSERT(CMMSG_GROUPINFO_SIZE == 168, "group-info request and reply");
VOR_STATIC_ASSERT(CMMSG_GROUPJOIN_REQUEST_SIZE(0) == 208, "join request: 208 + L + P + Q");
VOR_STATIC_ASSERT(CMMSG_GROUPJOIN_REPLY_SIZE(0) == 184, "join reply: 184 + L + P + Q");
VOR_STATIC_ASSERT(CMMSG_GROUPREGISTER_SIZE == 184, "registration request and reply");
VOR_STATIC_ASSERT(CMMSG_GROUPEXIT_SIZE == 36, "exit request");
VOR_STATIC_ASSERT(CMMSG_MEMBERINFO_REQUEST_SIZE == 168, "member-data request");
VOR_STATIC_ASSERT(CMMSG_MEMBERINFO_MAX_DATA == 7960, "member data carried by a reply");

#endif /* CMMSG_H */
