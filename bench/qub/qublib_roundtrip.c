/* Round trips through libqub: QUBPropertyLength (one request) and
 * QUBGetProperty of an 8-byte value (PROPERTY_LENGTH and READ_PROPERTY).
 * Prints median, mean and p99 in microseconds and calls per second.
 * Usage: qublib_roundtrip [COUNT]; the server comes from QUB_TRANS_SOCKET. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qub.h"
#include "roundtrip_timing.h"

/* Sorts t in place, so the caller's order of samples is lost. The sum comes from the caller, and
   trips is the number of round trips in one call: a mean of 20 us with trips 2 gives 50000 calls/s
   and 100000 round trips/s. */
static void report(const char *name, double *t, int count, double sum, int trips)
{
    qsort(t, (size_t)count, sizeof(double), cmp);
    double mean = sum / count;
    printf("libqub %s over %d: median %.2f us, mean %.2f us, p99 %.2f us; "
           "%.0f calls/s, %.0f round trips/s\n",
           name, count, t[count / 2], mean, t[(size_t)(count * 0.99)], 1e6 / mean,
           trips * 1e6 / mean);
}

int main(int argc, char **argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 100000;
    /* report divides by count and reads t[count / 2], so at least one sample is needed. */
    if (count < 1)
        count = 1;
    if (QUBOpenDisplay(0, 0) != 0) {
        fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    QUB_ATOM atom = QUBInternAtom("bench");
    if (!QUBSetProperty(0, atom, 8, "12345678")) {
        fprintf(stderr, "cannot set the property\n");
        return 1;
    }
    double *t = malloc(sizeof(double) * (size_t)count);
    if (!t)
        return 1;

    double sum = 0;
    /* Rounds below zero warm up and are not recorded, which also keeps the index into t from going
       negative. */
    for (int i = -1000; i < count; i++) {
        unsigned long length = 0;
        double t0 = now_us();
        QUB_BOOL ok = QUBPropertyLength(0, atom, &length);
        double dt = now_us() - t0;
        if (!ok || length != 8) {
            fprintf(stderr, "bad length\n");
            return 1;
        }
        if (i >= 0) { t[i] = dt; sum += dt; }
    }
    report("QUBPropertyLength", t, count, sum, 1);

    /* t is used again as it is, since this loop overwrites all count entries, but the sum has to
       start from zero. */
    sum = 0;
    for (int i = -1000; i < count; i++) {
        unsigned long length = 0;
        void *data = NULL;
        double t0 = now_us();
        QUB_BOOL ok = QUBGetProperty(0, atom, &length, &data);
        /* The clock stops before the comparison and the free, so neither counts towards the call. */
        double dt = now_us() - t0;
        if (!ok || length != 8 || memcmp(data, "12345678", 8) != 0) {
            fprintf(stderr, "bad value\n");
            return 1;
        }
        /* Each successful call hands over a buffer that is released here, once a round, warm-up
           included. */
        free(data);
        if (i >= 0) { t[i] = dt; sum += dt; }
    }
    report("QUBGetProperty (8 bytes)", t, count, sum, 2);
    free(t);
    QUBCloseDisplay(0);
    return 0;
}
