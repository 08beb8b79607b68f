/*
 * The host's node-monitor interface: the entry points a database server
 * calls. Every entry point but skgxnnfy_init takes the host's error record
 * first; on failure it fills the record and returns 0.
 */
#ifndef SKGXN_H
#define SKGXN_H

#include "rdbms/src/hdir/skg.h"
#include "rdbms/src/hdir/slos.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The OS error code of the failure every entry point reports while the library is not started. */
#define SKGXN_ENOTSTARTED 9402

typedef enum skgxnatr { skgxnatrMNL = 1, skgxnatrMGS = 2, skgxnatrMCS = 3 } skgxnatr;
typedef enum skgxntp { skgxntpCTX = 1, skgxntpGHL = 2, skgxntpSHL = 3 } skgxntp;
typedef enum skgxnge {
    skgxngeNUL = 0,
    skgxngeRCFG = 1,
    skgxngeSUS = 2,
    skgxngeRES = 4,
    skgxngeABT = 8,
    skgxngeERR = 16
} skgxnge;

/* A member map: the host's bit vector of at least 8 bytes; bit n % 8 of byte n / 8 is member n. */
typedef struct skgxnmap {
    bitvec *grpbits_skgxnmap;
} skgxnmap;

typedef struct skgxnvers {
    sword major_skgxnvers;
    sword minor_skgxnvers;
} skgxnvers;

/* Opaque handles: host memory of the size skgxnqtsz reports. */
typedef struct skgxncx skgxncx;
typedef struct skgxnghdl skgxnghdl;
typedef struct skgxnshdl skgxnshdl;
typedef struct skgxnext skgxnext;

/* Starts the library; 1 when it is started (now or before). */
int skgxnnfy_init(void);

sword skgxncin(slos *ose, skgxncx *ctx, skgcb *callbacks, skgcbctx *cbctx, skgxnext *ext,
               ub4 flags);
sword skgxncdel(slos *ose, skgxncx *ctx, skgxnext *ext, ub4 flags);
sword skgxntrace(slos *ose, skgxncx *ctx, skgxnext *ext, ub4 trace_flags);
size_t skgxnqtsz(slos *ose, skgxntp type, skgxnext *ext, ub4 flags);
sword skgxnqat(slos *ose, skgxncx *ctx, skgxnatr attr, skgxnext *ext, ub4 flags);
sword skgxnever(slos *ose, skgxnvers *cvers, skgxnvers *overs, text *vendstr, size_t vendsz,
                skgxnext *ext, ub4 flags);
sword skgxnqcnum(slos *ose, skgxncx *ctx, ub4 *nodenum, skgxnext *ext, ub4 flags);
sword skgxnqname(slos *ose, skgxncx *ctx, ub4 node_num, text *name, size_t bufsz, size_t *namel,
                 skgxnext *ext, ub4 flags);
sword skgxnqanum(slos *ose, skgxncx *ctx, text *name, ub4 *node_num, skgxnext *ext, ub4 flags);
sword skgxnqvnds(slos *ose, skgxncx *ctx, ub4 *node_vect, size_t vect_size, size_t *num_nodes,
                 skgxnext *ext, ub4 flags);
sword skgxnqgrp(slos *ose, skgxncx *ctx, text *pgroup, skgxnmap *memmap, skgxnext *ext,
                ub4 flags);
sword skgxnpbdata(slos *ose, skgxncx *ctx, text *pgroup, ub4 memno, void *public_data,
                  size_t bufsz, size_t *len, skgxnext *ext, ub4 flags);
sword skgxnreg(slos *ose, skgxncx *ctx, text *pgroup, ub4 *memnum, void *private_data,
               size_t prdatlen, void *public_data, size_t pbdatlen, skgxnghdl *group_hdl,
               skgxnext *ext, ub4 flags);
sword skgxndrg(slos *ose, skgxnghdl *group_hdl, skgxnext *ext, ub4 flags);
skgxnge skgxnpstat(slos *ose, skgxnghdl *group_hdl, skgxnmap *memmap, sb4 wait_time,
                   skgxnext *ext, ub4 flags);
sword skgxnprdata(slos *ose, skgxnghdl *group_hdl, ub4 memno, void *private_data, size_t bufsz,
                  size_t *len, skgxnext *ext, ub4 flags);
sword skgxnsrg(slos *ose, skgxncx *ctx, text *pgroup, ub4 memno, skgxnshdl *slvm_hdl,
               skgxnext *ext, ub4 flags);
sword skgxnsdr(slos *ose, skgxnshdl *slvm_hdl, skgxnext *ext, ub4 flags);

#ifdef __cplusplus
}
#endif

#endif /* SKGXN_H */
