/*
 * Client side of the node's watchdog service: the handle type only.
 */
#ifndef WDDAPI_H
#define WDDAPI_H

typedef int WATCHDOG_Sock_t;

typedef struct _WatchdogHandle_ {
    WATCHDOG_Sock_t socket;
    char name[256];
    int isAttached;        /* non-zero while attached to the watchdog service */
} WatchdogHandle;

#endif /* WDDAPI_H */
