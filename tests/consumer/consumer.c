/* A host's build: every installed header compiles as C, and the library links. */
#include "osd/cm/cmdll.h"
#include "osd/cmsrvr/cmmsg.h"
#include "osd/cmsrvr/list.h"
#include "osd/cmsrvr/unixinc.h"
#include "osd/inc/vorcapi.h"
#include "osd/inc/vorccm.h"
#include "osd/wdd/dll/wddapi.h"
#include "rdbms/src/hdir/skg.h"
#include "rdbms/src/hdir/skgxn.h"
#include "rdbms/src/hdir/slos.h"

#include <stdio.h>

/* The constants a host builds against. */
_Static_assert(SKGXN_ENOTSTARTED == 9402, "the not-started error code");
_Static_assert(CM_CLIENT_MAJOR_VERSION == 2, "the client interface's major version");

/* Every host provides the filler of its own error record. */
void slosFillErr(slos *err, sword category, sword errnum, const char *operation,
                 const char *location)
{
    (void)operation;
    (void)location;
    err->category_slos = category;
    err->depinfo_slos = errnum;
}

int main(void)
{
    FASTLOCK lock;
    if (!InitFastLock(&lock) || !FastLock(&lock) || !FastUnlock(&lock))
        return 1;
    DWORD slot = TlsAlloc();
    if (slot == 0 || !TlsSetValue(slot, &lock) || TlsGetValue(slot) != &lock)
        return 1;
    if (PARAMETER_LIST_SIZE != 12 || TriLockState != MASTERUNLOCKED || VCMS_HOME != NULL)
        return 1;
    slos ose;
    if (CMRunDirectory != NULL)
        return 1;
    if (skgxntrace(&ose, NULL, NULL, 0) != 0 || ose.depinfo_slos != SKGXN_ENOTSTARTED)
        return 1;  /* not started: reported through slosFillErr */
    printf("maxMembers=%u\n", (unsigned)CMDllInfo.maxMembers);
    return 0;
}
