/* Server-wide state, the request dispatcher and the request log. */
#ifndef QUB_SERVER_H
#define QUB_SERVER_H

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
 * - composition trigger (server.cpp): whether a frame is asked for, the
 *   frames begun and ended, and the BLITs that wait for a frame to end.
 *   Main thread: BLIT (it postpones a waiting BLIT while holding it, which
 *   takes the connection-table lock), start-up, a request postponed until
 *   retired buffers go (surface.h) and a lost client; holding no other lock.
 *   Compositor: waiting for the trigger and taking it at the start of a
 *   frame, in on-demand mode, so that asking for a frame never waits for
 *   one; counting the frame's end.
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
/* How long a request waits for the compositor (a frame, or the freeing of
 * retired buffers) before it is served anyway. It keeps nobody else waiting;
 * a frame that draws large windows in a slow build can take more than a
 * second. */
#define QUB_COMPOSITOR_WAIT_MS 5000
/* At start-up: asks for the first frame. With bCompositor (the compositor
 * thread is about to start) in on-demand mode, each BLIT is paced by the
 * frames (QUBCompositionBlit); otherwise BLIT answers at once. */
void QUBCompositionStart(KOR_BOOL bCompositor);
/* Asks the compositor for a frame; holding no other lock. */
void QUBCompositionTrigger();
/* The compositor, at the start of each frame: on demand it waits until a
 * frame is asked for and takes the request. */
void QUBCompositionBeginFrame();
/* The compositor, once its frame is on its way to the screen: the BLITs
 * that wait for it are served again. Holding no lock. */
void QUBCompositionEndFrame();
/* BLIT: KOR_TRUE when it is to be answered now; it has asked for a frame
 * then. When BLITs are paced, one that comes while a frame is being composed
 * or asked for waits until that frame has ended (the request is postponed,
 * KOR_FALSE), at most QUB_COMPOSITOR_WAIT_MS, so that each BLIT gives one
 * more frame; other clients are served meanwhile. */
KOR_BOOL QUBCompositionBlit(QUB_CONNECTION sConnection, QUB_MESSAGE sRequest);
/* Forgets what a lost connection's BLIT waited for; before the connection
 * is closed, for the records are kept by descriptor number. */
void QUBCompositionForget(QUB_CONNECTION sConnection);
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
