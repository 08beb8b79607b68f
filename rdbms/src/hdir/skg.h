/*
 * The host's callback table and its context.
 */
#ifndef SKG_H
#define SKG_H

#include "rdbms/src/hdir/slos.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque to the library: handed back as the first argument of every trace call. */
typedef struct skgcbctx skgcbctx;

typedef struct skgcb {
    size_t (*trace_skgcb)(skgcbctx *ctx, const char *format, ...);
    size_t (*alert_skgcb)(skgcbctx *ctx, ...);
    void (*error_skgcb)(skgcbctx *ctx, ...);
    int (*getparam_skgcb)(skgcbctx *ctx, ...);
    void (*beginwait_skgcb)(skgcbctx *ctx, ...);
    void (*endwait_skgcb)(skgcbctx *ctx, ...);
    void (*beginwait_resmgr_skgcb)(skgcbctx *ctx, ...);
    void (*endwait_resmgr_skgcb)(skgcbctx *ctx, ...);
    void (*kst_def_callback)(skgcbctx *ctx, ...);
    void (*kst_rec_data)(skgcbctx *ctx, ...);
    sword (*sbt_evtnum_skgcb)(skgcbctx *ctx, ...);
    ub2 (*bhxor_skgcb)(skgcbctx *ctx, ...);
} skgcb;

#ifdef __cplusplus
}
#endif

#endif /* SKG_H */
