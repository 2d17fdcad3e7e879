/* Wall clock for frame-rate measurement. */
#ifndef QUB_TIMING_H
#define QUB_TIMING_H

#ifdef __cplusplus
extern "C" {
#endif

double GetTimeSeconds(void);

#ifdef __cplusplus
}
#endif

#endif
