/*
 * Portability layer shared by the client library and the cluster-manager
 * daemon: Win32-style services on POSIX.
 *
 * Results follow the Win32 habit: BOOL TRUE/FALSE, a record pointer or NULL,
 * a descriptor or -1, a byte count or -1. On failure errno is left as the
 * failing system call set it. Nothing here writes diagnostics.
 */
#ifndef UNIXINC_H
#define UNIXINC_H

#include <pthread.h>
#include <sys/types.h>
#include <sys/un.h>

#include "osd/inc/vorcapi.h"
#include "osd/wdd/dll/wddapi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_t tid_t;

/* ---- Recursive lock ---------------------------------------------------- */

/*
 * Recursion is kept in owner and refcount; the mutex itself is a plain one.
 * owner is read without the mutex by threads comparing it with their own id,
 * so it is only ever accessed as one atomic word.
 */
typedef struct _FASTLOCK_ {
    tid_t owner;          /* (tid_t)-1 while free */
    LONG refcount;
    pthread_mutex_t mutex;
} FASTLOCK;

BOOL InitFastLock(FASTLOCK *lock);
BOOL FastLock(FASTLOCK *lock);
BOOL FastUnlock(FASTLOCK *lock);
BOOL DestroyFastLock(FASTLOCK *lock);

/* ---- Local stream-socket ports ----------------------------------------- */

typedef char *LISTENPORT_ID;   /* a socket file's path */

typedef struct _LISTENPORT_ {
    int listenSocket;
    struct sockaddr_un local;
} *LISTENPORT;

typedef struct _COMMPORT_ {
    int connSocket;
    struct sockaddr_un from;
    int fromlen;
} *COMMPORT;

/* Period of the waits of a read that reports to the watchdog, in milliseconds. */
extern const int PollInterval;

LISTENPORT OpenListenPort(LISTENPORT_ID lpi);
BOOL CloseListenPort(LISTENPORT lp);
COMMPORT ConnectCommPort(LISTENPORT lp);
COMMPORT OpenCommPort(LISTENPORT_ID lpi);
BOOL CloseCommPort(COMMPORT cp);
BOOL WriteCommPort(COMMPORT cp, LPVOID addr, int size);
int ReadCommPort(COMMPORT cp, LPVOID addr, int maxsize, WatchdogHandle *phdlWD);

/* ---- Named-pipe event ports -------------------------------------------- */

typedef int EVENTPORT;         /* a descriptor; -1 means none */

EVENTPORT CreateEventPort(LPSTR eventPortName);
EVENTPORT OpenEventPort(LPSTR eventPortName);
BOOL CloseEventPort(EVENTPORT ep);
BOOL WriteEventPort(EVENTPORT ep, LPVOID addr, int size);
int ReadEventPort(EVENTPORT ep, LPVOID addr, int maxsize, int timeout);

int WatchdogPing(WatchdogHandle *handle, int option);

/* ---- Process and thread services --------------------------------------- */

#if defined(__GNUC__)
#define VOR_NORETURN __attribute__((noreturn))
#else
#define VOR_NORETURN
#endif

typedef PVOID (*LPTHREAD_START_ROUTINE)(PVOID arg);

/* The program's start-up arguments, recorded by the program itself; the
 * library never sets them. Only GetModuleFileName reads Global_argv. */
extern int Global_argc;
extern char **Global_argv;
extern char **Global_envp;

int GetLastError(void);
/* The current local date and time as ctime gives it, without the newline:
 * 24 characters and a terminator. timebuf holds at least 26 bytes. */
char *_strtime(char *timebuf);
/* Stores an empty string. */
char *_strdate(char *datestr);
/* Starts func(arg) on a detached thread; for the superuser the thread runs
 * SCHED_RR at priority 90. pName is ignored. 1 started, 0 not. */
int ThreadSpawn(tid_t *tidp, LPTHREAD_START_ROUTINE func, LPVOID arg, LPSTR pName);
void SCMStartup(void);
void InstallCM(void);
void RemoveCM(void);
/* Thread slots: one pointer-sized cell per index, shared by every thread of
 * the process. 0 is never a valid index. */
DWORD TlsAlloc(void);
BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);
LPVOID TlsGetValue(DWORD dwTlsIndex);
/* Global_argv[0] as recorded, cut to nSize - 1 characters; the count stored,
 * terminator included. */
DWORD GetModuleFileName(PVOID hModule, LPTSTR lpFilename, DWORD nSize);
/* A normal exit: exit handlers run, output streams are flushed. */
VOR_NORETURN void Exit(int status);
/* Stops the process at once, abnormally, with a core image. */
VOR_NORETURN void DebugBreak(void);

/* ---- Event values, atomic counter, tri-state lock ---------------------- */

/* A value threads can wait on until it equals a wanted number. val is read
 * without the lock by GetEventValue, so it is only ever accessed as one
 * atomic word. changes and name are kept for the daemon; nothing here reads
 * them. name is the caller's pointer, not a copy. */
typedef struct _EVENTVALUE_ {
    ULONG val;
    pthread_mutex_t lock;     /* guards val and changes */
    pthread_cond_t cond;      /* broadcast on every change */
    ULONG changes;            /* 0 at creation; wraps */
    LPSTR name;
} EVENTVALUE, *LPEVENTVALUE;

int CreateEventValue(LPEVENTVALUE eVal, ULONG val, LPSTR name);
/* timeout in milliseconds; -1 waits without limit, any other negative
 * number is taken as 0. 1 if the value equals val when the wait ends. */
int WaitOnEventValue(LPEVENTVALUE eVal, ULONG val, int timeout);
void UpdateEventValue(LPEVENTVALUE eVal, ULONG val);
void IncrementEventValue(LPEVENTVALUE eVal);
void DecrementEventValue(LPEVENTVALUE eVal);
BOOL UpdateCompareEventValue(LPEVENTVALUE eVal, ULONG comp, ULONG val);
int GetEventValue(LPEVENTVALUE eVal);
/* Leaves val at 4294967295; nobody may wait on the record any more. */
void DeleteEventValue(LPEVENTVALUE eVal);

/* Serialised with every other call of it in the process, whatever the counter. */
LONG InterlockedIncrement(LPLONG addr);

typedef enum _TRILOCK_STATE_ {
    UNLOCKED = 0,        /* open to a master and a global holder */
    MASTERUNLOCKED = 1,  /* open to a master only */
    MASTERLOCKED = 2,
    GLOBALLOCKED = 3
} TRILOCK_STATE;

/* TriLockMutex guards TriLockState; TriLockCond is broadcast on every release. */
extern pthread_mutex_t TriLockMutex;
extern pthread_cond_t TriLockCond;
extern TRILOCK_STATE TriLockState;

void InitTriLock(void);
void TriMasterLock(void);
void TriMasterUnlock(void);
void TriGlobalLock(void);
void TriGlobalUnlock(void);

/* ---- Configuration file ------------------------------------------------ */

/*
 * name=value lines in VCMS_HOME "/vorcm/admin/" keyName, or "./" keyName
 * while VCMS_HOME is null. A path of 500 characters or more cannot be opened.
 * The readers end the process with status 1 on a line naming an unknown
 * parameter or on a value out of its range: the daemon relies on it.
 */
/* Value types: a text, a number (an int), a list (strings ended by an empty one). */
#define REG_SZ 1
#define REG_DWORD 4
#define REG_MULTI_SZ 7

/* The reader takes at most CONFIG_LINE_SIZE - 1 characters at a time. */
#define CONFIG_LINE_SIZE 500

extern char *VCMS_HOME;
extern const char *const PARAMETER_LIST[];
extern const int PARAMETER_LIST_SIZE;
/* Set by the value check: the safety margin on every valid read, the timer
 * margin only while it is negative. */
extern int WatchdogTimerMargin;
extern int WatchdogSafetyMargin;

typedef struct _REGVALUEINFO_ {
    LPSTR regValueName;      /* null ends the table */
    PVOID regValue;          /* holds the default on entry */
    BOOL regNeedHostInfo;    /* absent: the value is the host name */
    int regValueSize;        /* bytes of regValue; the host name's length once filled with it */
    int regValueType;        /* 1 text, 4 number (int), 7 list: strings ended by an empty one */
    int regValueUpdate;      /* 1: an absent value is written back (never "HostName") */
} REGVALUEINFO, *LPREGVALUEINFO;

/* 0 found and valid, -1 not found, -2 the file cannot be opened. A text or
 * list buffer holds at least 500 bytes; regValueSize is not consulted. */
int GetParameterValue(const char *keyName, char *regValueName, void *regValue,
                      LPHANDLE regValueSize, int type);
/* Appends one line. 0 written (a negative number is skipped), -2 the file
 * cannot be opened or written, -3 an unknown type, -4 no name or a list
 * line cut at 1022 characters. */
int WriteParameterValue(const char *keyName, char *regValueName, void *regValue,
                        LPHANDLE regValueSize, int type);
/* Reads every entry, completing absent ones from the default or the host
 * name and writing them back. 1 if any write-back failed. */
BOOL GetRegConfigValues(LPSTR keyName, LPREGVALUEINFO regValTable);
int isValidParameter(const char *parameterName);
int isValidValue(const char *paramName, void *value);
int skipLine(const char *str);

#ifdef __cplusplus
}  /* extern "C" */

/*
 * How the reader takes a line apart, for the reader and for the daemon,
 * which checks a file with the same scans before the reader (which ends the
 * process on a bad line) sees it. The line is one read's text with its
 * newline replaced by a zero; len counts that zero, which the scans meet
 * as a character of the line.
 */
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

/* atoi, except that a number beyond the int range is clamped to it (atoi
 * leaves that undefined; glibc wraps it on x86_64, so 4294967298 would pass
 * as 2), and then fails any range check. */
inline int CfgToInt(const char *number)
{
    long long v = strtoll(number, nullptr, 10);
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

/* The name at the start of a line: spaces are skipped, and the name ends
 * right before an "=" or a space that follows one of its characters. Fills
 * name (CONFIG_LINE_SIZE bytes) and returns the scan position after it. */
inline size_t CfgScanName(const char *line, size_t len, char *name)
{
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        if (line[i] == ' ')
            continue;
        name[n++] = line[i];
        if (i + 1 < len && (line[i + 1] == '=' || line[i + 1] == ' ')) {
            name[n] = '\0';
            return i + 1;
        }
    }
    name[n] = '\0';
    return len;
}

/* Stores the value that follows the name at pos as the reader does (an int,
 * a text, or a list with its closing empty string; CONFIG_LINE_SIZE + 1
 * bytes at most); false when this line gives none. */
inline bool CfgScanValue(const char *line, size_t len, size_t pos, int type, void *value)
{
    if (type == REG_DWORD || type == REG_SZ) {
        // "=" and spaces are dropped wherever they stand; a space right
        // after a taken character ends the value.
        char taken[CONFIG_LINE_SIZE];
        size_t m = 0;
        for (size_t i = pos; i < len; i++) {
            if (line[i] == '=' || line[i] == ' ')
                continue;
            taken[m++] = line[i];
            if (i + 1 < len && line[i + 1] == ' ')
                break;
        }
        taken[m] = '\0';
        if (type == REG_DWORD) {
            int v = CfgToInt(taken);
            memcpy(value, &v, sizeof v);
        } else {
            strcpy(static_cast<char *>(value), taken);
        }
        return true;
    }
    if (type == REG_MULTI_SZ) {
        size_t i = pos;
        while (i < len && (line[i] == '=' || line[i] == ' '))
            i++;
        if (i == len)
            return false;
        // Starts at the first other character, which may be the zero that
        // replaced the newline: an empty list.
        auto *out = static_cast<char *>(value);
        size_t k = strlen(line + i);
        memcpy(out, line + i, k);
        std::replace(out, out + k, ' ', '\0');
        out[k] = '\0';
        out[k + 1] = '\0';
        return true;
    }
    return false;
}

#ifdef VORCM_INTERNALS
/* How the reader takes a known parameter's value (REG_SZ, REG_DWORD or
 * REG_MULTI_SZ), 0 for an unknown name. Not exported: the daemon, which
 * compiles this layer in, checks a file with it. */
int CfgParameterType(const char *name);
#endif

#endif /* __cplusplus */

#endif /* UNIXINC_H */
