/* allocfail.h - make the n-th allocation of the calling thread fail. */
#ifndef ORVEX_ALLOCFAIL_H
#define ORVEX_ALLOCFAIL_H

#ifdef __cplusplus
extern "C" {
#endif

/* From now on, count the calling thread's allocations (malloc, calloc,
 * realloc, the aligned forms, and everything built on them: strdup,
 * operator new, ...) and make the nth one fail with ENOMEM.  nth 0 only
 * counts. */
void allocfail_arm(long nth);
/* Stop counting; returns the number of allocations seen while armed. */
long allocfail_disarm(void);
/* 1 when the armed failure has happened. */
int allocfail_fired(void);
/* Allocations made (directly or not) by code of a loaded object whose path
 * contains `name` are neither counted nor failed: the stand-ins of the
 * platform, whose own allocation failures are no concern of the library's.
 * Takes effect at the next allocfail_arm; at most 8 objects. */
void allocfail_exempt(const char *name);

#ifdef __cplusplus
}
#endif

#endif
