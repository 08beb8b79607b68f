/* A host's build: every installed header compiles as C, and the library links. */
#include "osd/cm/cmdll.h"
#include "osd/cmsrvr/cmmsg.h"
#include "osd/cmsrvr/list.h"
#include "osd/cmsrvr/unixinc.h"
#include "osd/inc/vorcapi.h"
#include "osd/inc/vorccm.h"
#include "osd/wdd/dll/wddapi.h"

#include <stdio.h>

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
    printf("maxMembers=%u\n", (unsigned)CMDllInfo.maxMembers);
    return 0;
}
