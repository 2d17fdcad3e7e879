/* The public header as a C program sees it: it compiles as C, and the calls
 * that need no server answer. */
#include <stdio.h>

#include "qub.h"

static void Ignore(QUB_EVENT sEvent)
{
    (void)sEvent;
}

int main(void)
{
    QUB_EVENT sEvent;
    unsigned char aby[4];
    QUB_COORD sCoord = {-3, 7};
    QUB_COORD sBack;
    if (!QUBValidDisplay(0) || QUBValidDisplay(1))
        return 1;
    if (QUBNextQueuedEvent(&sEvent) || QUBEventsQueued() != 0)
        return 2;
    QUBRegisterEventHandler(Ignore);
    if (!QUBUnregisterEventHandler(Ignore) || QUBUnregisterEventHandler(Ignore))
        return 3;
    QUBPackCoord(sCoord, aby);
    sBack = QUBUnpackCoord(aby);
    if (sBack.iX != -3 || sBack.iY != 7)
        return 4;
    puts("ok");
    return 0;
}
