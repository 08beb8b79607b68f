/*
 * The host's error record and its filler, slosFillErr, which the host
 * provides: the library only calls it.
 */
#ifndef SLOS_H
#define SLOS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host's scalars. size_t is the host's own. */
typedef uint8_t ub1;
typedef uint16_t ub2;
typedef uint32_t ub4;
typedef int32_t sb4;
typedef int32_t sword;
typedef uint8_t text;
typedef uint8_t bitvec;

typedef struct slos {
    sword category_slos;
    char opname_slos[33];
    char location_slos[13];
    char otherinfo_slos[161];
    ub1 filler_slos;
    sb4 depinfo_slos;
} slos;

#ifdef __cplusplus
static_assert(sizeof(slos) == 216, "slos is 216 bytes");
static_assert(offsetof(slos, depinfo_slos) == 212, "slos.depinfo_slos");
#else
_Static_assert(sizeof(slos) == 216, "slos is 216 bytes");
_Static_assert(offsetof(slos, depinfo_slos) == 212, "slos.depinfo_slos");
#endif

/*
 * Records a failure in the host's record. Defined by the host's executable
 * (exported from it when the library is loaded with dlopen).
 */
void slosFillErr(slos *err, sword category, sword errnum, const char *operation,
                 const char *location);

#ifdef __cplusplus
}
#endif

#endif /* SLOS_H */
