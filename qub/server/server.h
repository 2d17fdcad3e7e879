/* Server-wide state, the request dispatcher and the request log. */
#ifndef QUB_SERVER_H
#define QUB_SERVER_H

#include <condition_variable>
#include <mutex>
#include <string>

#include "assoc.h"
#include "transport.h"

extern QUB_ASSOC sGlobalProperties;
extern QUB_ASSOC sGlobalRestrictedProperties;
extern KOR_BOOL bQuiet;
extern KOR_BOOL bOnDemandComposition;

/* Threads and locks.
 *
 * The main thread runs the request loop: it accepts and loses clients and
 * serves every request. The compositor thread (qub/pm) reads input, raises
 * and drags windows, sends the events of those and composes frames. In
 * compositor mode the EGL module runs a display thread of its own; it takes
 * only the module's lock, which the compositor takes inside eglSwapBuffers.
 *
 * Each lock, what it guards and who takes it:
 * - composition trigger (sCompositionMutex): bCompositionTriggered. Main
 *   thread: BLIT, start-up and a request postponed until retired buffers go
 *   (surface.h), holding no other lock. Compositor: waiting for the
 *   trigger and taking it at the start of a frame, in on-demand mode; so
 *   asking for a frame never waits for one.
 * - window-list lock (QUBWindowListMutex): the window list, the z-order
 *   chain, the property lists of every window and the global ones, and which
 *   holder each surface buffer has. Main thread: every request that reads or
 *   changes them, window creation and destruction. Compositor: choosing a
 *   frame's windows and buffers (not drawing them), releasing its buffers,
 *   raising, dragging, finding the window under the pointer, looking up an
 *   event's owner, "fb_size" at start-up. Functions named ...Locked expect
 *   it held.
 * - surface-destroy lock (SurfaceDestroyMutex): the buffers retired from
 *   surfaces; no buffer is freed while the compositor draws or swaps. Main
 *   thread: destroying or re-creating a surface while the compositor does
 *   not draw (else the surface is handed over to it, surface.h).
 *   Compositor: from choosing a frame's buffers until after the swap, and
 *   freeing retired buffers.
 * - hand-over lock (surface.cpp): the surfaces handed over to the
 *   compositor. Main thread: handing one over. Compositor: taking them to
 *   free them.
 * - client lock (client.cpp): the client registry, every change of the
 *   transport's connection table and every send, so that an event never
 *   splits a reply. Main thread: announce, accept, close, replies; both
 *   threads: events.
 * - connection-table lock (transport_server.cpp): the connection table with its
 *   input and send queues. Both threads, inside the transport's calls.
 * - atom lock (atom.cpp): the atom table. Both threads, inside the atom
 *   calls.
 * - buffer locks (bufmgr, one per buffer): who renders into or draws from a
 *   buffer. Only try-locked, under the window-list lock: by the main thread
 *   for LOCK_BUFFER, by the compositor for the buffer it draws. Released by
 *   the thread that took them.
 *
 * Order: a thread holding one of these locks takes only locks further down:
 * composition trigger, window-list lock, surface-destroy lock, client lock,
 * hand-over lock, connection-table lock, atom lock. Buffer locks are never
 * waited for.
 * None of the locks is recursive: nobody holds the window-list lock when it
 * restacks, re-creates a surface or sends an event to a window's owner,
 * which take it themselves. */

/* The composition trigger. */
extern std::mutex sCompositionMutex;
extern std::condition_variable sCompositionCondition;
extern KOR_BOOL bCompositionTriggered;
/* Asks the compositor for a frame, as BLIT does; holding no other lock. */
void QUBCompositionTrigger();
/* The window-list lock (window.cpp) and the surface-destroy lock
 * (surface.cpp), for std::lock_guard or std::unique_lock. */
std::mutex &QUBWindowListMutex();
std::mutex &SurfaceDestroyMutex();

/* Client-given text as the log prints it: bytes outside printable ASCII,
 * and the backslash, become \xNN. */
std::string QUBLogText(const char *pszText);

extern "C" {

void QUBDebugPrintf(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));

void QUBServerHandleMessage(QUB_CONNECTION sConnection, QUB_CLIENT sClient, KOR_UINT8 ui8Opcode,
                            QUB_MESSAGE sMessage);
/* True when the message is a request the server serves, as long as its
 * opcode and length fields say; the dispatcher refuses anything else with
 * BAD_REQUEST. */
KOR_BOOL QUBServerRequestWellFormed(KOR_UINT8 ui8Opcode, QUB_MESSAGE sMessage);

/* Start-up steps 1-5 and 8: everything but the cookie file and the socket. */
void QUBServerInitialiseState(void);
/* One pass of the request loop. */
void QUBServerLoopOnce(void);
/* What the loop does for a lost peer. */
void QUBServerClientLost(QUB_CONNECTION sConnection, QUB_CLIENT sClient);

}

#endif
