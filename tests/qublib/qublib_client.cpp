// Client scenarios run as processes of their own by the libqub tests.
// Usage: qublib_client SCENARIO [ARGS]; results go to stdout as key=value
// lines, flushed as they are written.
#include <dirent.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qub.h"
#include "zelsrv.h"

namespace {

// The descriptor that opendir itself holds is counted too. As that happens on each successful
// call, two counts can still be compared, which is how the scenarios find leaks. Returns 0 if the
// directory can't be opened.
size_t FDCount()
{
    size_t uiCount = 0;
    DIR *psDir = opendir("/proc/self/fd");
    if (!psDir)
        return 0;
    while (struct dirent *psEntry = readdir(psDir))
        if (psEntry->d_name[0] != '.')
            uiCount++;
    closedir(psDir);
    return uiCount;
}

// The attribute lets the compiler check the arguments against the format, which it would not do
// for a plain variadic function.
void Say(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *pszFormat, ...)
{
    va_list sArgs;
    va_start(sArgs, pszFormat);
    vprintf(pszFormat, sArgs);
    va_end(sArgs);
    putchar('\n');
    // A test may wait for a line while this process still runs, and a process that aborts or is
    // killed loses whatever is still buffered.
    fflush(stdout);
}

// Replaces the default handler, which aborts. Because this one returns, the failed library call
// goes on to return its failure value, and the scenario can report it.
void SayHandled(int iCode)
{
    Say("handler=%d", iCode);
}

void SayEvent(const QUB_EVENT &sEvent)
{
    Say("event type=%d client=%u window=%u data=%u", static_cast<int>(sEvent.eType),
        sEvent.sClient, sEvent.sWindow, sEvent.uiEventData);
}

// A refused announce through the default handler, or through one that returns.
int Refuse(bool bHandler)
{
    // Without the handler the process aborts inside the first open, so none of the lines below are
    // printed.
    if (bHandler)
        QUBSetErrorHandler(SayHandled);
    size_t uiBefore = FDCount();
    QUB_DISPLAY sDisplay = QUBOpenDisplay(0, 4);
    Say("open=%u", sDisplay);
    Say("fds_equal=%d", FDCount() == uiBefore);
    // A plain open after the refused one shows that the failure left no state behind that would
    // block the display.
    sDisplay = QUBOpenDisplay(0, 0);
    Say("reopen=%u", sDisplay);
    if (sDisplay == 0)
        QUBCloseDisplay(0);
    return 0;
}

// A privileged open through a handler that returns.
int PrivilegedOpen()
{
    QUBSetErrorHandler(SayHandled);
    size_t uiBefore = FDCount();
    QUB_DISPLAY sDisplay = QUBOpenDisplay(0, 1);
    Say("open=%u", sDisplay);
    if (sDisplay == 0)
        QUBCloseDisplay(0);
    // Counted after the close, so the result must be 1 whether the open succeeded or was refused.
    Say("fds_equal=%d", FDCount() == uiBefore);
    return 0;
}

// Keeps the default error handler, unlike the privileged scenario. A test can make a step of the
// open fail through the environment; open=65535 then means there is no display to close.
int OpenFDs()
{
    size_t uiBefore = FDCount();
    QUB_DISPLAY sDisplay = QUBOpenDisplay(0, 0);
    Say("open=%u", sDisplay);
    if (sDisplay == 0)
        QUBCloseDisplay(0);
    Say("fds_equal=%d", FDCount() == uiBefore);
    return 0;
}

int BadDestroy()
{
    if (QUBOpenDisplay(0, 0) != 0)
        return 2;
    // No window has been created, so 999 names none. The default handler aborts here, and
    // "returned" appears only if the call comes back.
    QUBDestroyWindow(999);
    Say("returned");
    return 0;
}

// Ends only with the process: by a signal, or when the library exits because the server is gone.
[[noreturn]] void PrintEvents()
{
    for (;;) {
        QUB_EVENT sEvent;
        QUBNextEvent(&sEvent);
        SayEvent(sEvent);
    }
}

int Manager(int iFlags)
{
    if (QUBOpenDisplay(0, iFlags) != 0)
        return 2;
    // The atoms are printed before ready=1, so a test that waits for that line can already read
    // their numbers.
    Say("current_buffer=%u", QUBInternAtom("current_buffer"));
    Say("fps=%u", QUBInternAtom("fps"));
    Say("ready=1");
    PrintEvents();
}

// Sends requests without a pause, so that a server killed at an arbitrary moment is likely to
// leave one waiting for its reply. Mode "noop" sends empty requests; any other mode asks for the
// length of the property set here.
int RequestLoop(const std::string &sMode)
{
    if (QUBOpenDisplay(0, 0) != 0)
        return 2;
    QUB_ATOM sAtom = QUBInternAtom("loop");
    QUBSetProperty(0, sAtom, 4, "abcd");
    Say("ready=1");
    for (;;) {
        if (sMode == "noop") {
            QUBNoOp();
        } else {
            unsigned long ulLength = 0;
            QUBPropertyLength(0, sAtom, &ulLength);
        }
    }
}

// Creates a window, draws a pattern into its buffers, shows buffer 1, counts
// frames until the rate is published, adds a second window and waits to be
// killed.
int App()
{
    // Each failing step returns its own number, 2 to 7, so the exit status tells how far the
    // scenario came.
    if (QUBOpenDisplay(0, 0) != 0)
        return 2;
    QUB_COORD sPos = {5, 6};
    QUB_SIZE sSize = {64, 16};
    QUB_WINDOW sWindow = QUBCreateWindow(0, sPos, sSize, QUB_PIXEL_FORMAT_ARGB_8888, QUB_ROTATE_0);
    if (sWindow == 0)
        return 3;
    QUB_SURFACE_INFO sInfo;
    if (!QUBGetSurfaceInfo(sWindow, &sInfo))
        return 4;
    void *apvAddresses[256] = {};
    if (!QUBAcquireCPUAddresses(sWindow, &sInfo, apvAddresses))
        return 5;
    for (unsigned i = 0; i < sInfo.uiNumBuffers; i++) {
        uint32_t *pui32 = static_cast<uint32_t *>(apvAddresses[i]);
        // Fills just the first uiWidth pixels of each buffer. The value holds the buffer and the
        // column: buffer 1, column 3 gives 0xa5010003.
        for (unsigned x = 0; x < sSize.uiWidth; x++)
            pui32[x] = 0xa5000000u | (i << 16) | x;
    }
    unsigned char ui8Current = 1;
    if (!QUBSetRestrictedProperty(sWindow, QUBInternAtom("current_buffer"), 1, &ui8Current))
        return 6;
    Say("window=%u", sWindow);
    Say("nbuffers=%u", sInfo.uiNumBuffers);
    // Frames until a little more than a second has passed.
    unsigned uiFrames = 0;
    QUB_ATOM sFPS = QUBInternAtom("fps");
    unsigned long ulLength = 0;
    // The length call fails until the property exists, which ends the loop. At 20 ms or more a
    // frame, one second is at most about 50 frames; passing 500, after at least ten seconds, gives
    // up with status 7.
    while (!QUBPropertyLength(sWindow, sFPS, &ulLength)) {
        QUBBlitWindow(sWindow);
        QUBFrameComplete(sWindow);
        uiFrames++;
        usleep(20000);
        if (uiFrames > 500)
            return 7;
    }
    Say("frames=%u", uiFrames);
    QUB_WINDOW sSecond = QUBCreateWindow(0, sPos, sSize, QUB_PIXEL_FORMAT_RGB_565, QUB_ROTATE_0);
    Say("window2=%u", sSecond);
    Say("ready=1");
    // pause comes back after a handled signal, hence the loop. Staying alive keeps the connection
    // and both windows in place for the test.
    for (;;)
        pause();
}

// Maps the buffers of a new window (the test makes the mapping fail).
int Map()
{
    if (QUBOpenDisplay(0, 0) != 0)
        return 2;
    QUB_COORD sPos = {0, 0};
    QUB_SIZE sSize = {16, 16};
    QUB_WINDOW sWindow = QUBCreateWindow(0, sPos, sSize, QUB_PIXEL_FORMAT_ARGB_8888, QUB_ROTATE_0);
    QUB_SURFACE_INFO sInfo;
    if (sWindow == 0 || !QUBGetSurfaceInfo(sWindow, &sInfo))
        return 3;
    void *apvAddresses[256] = {};
    // The result is not looked at: mapped=1 says only that the call came back instead of ending
    // the process.
    QUBAcquireCPUAddresses(sWindow, &sInfo, apvAddresses);
    Say("mapped=1");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s SCENARIO [ARGS]\n", argv[0]);
        return 1;
    }
    std::string sScenario = argv[1];
    // Used by request-loop as its mode and by manager as its open flags; the other scenarios
    // ignore it.
    std::string sArg = argc > 2 ? argv[2] : "";
    if (sScenario == "refuse")
        return Refuse(false);
    if (sScenario == "refuse-handler")
        return Refuse(true);
    if (sScenario == "privileged-open")
        return PrivilegedOpen();
    if (sScenario == "open-fds")
        return OpenFDs();
    if (sScenario == "bad-destroy")
        return BadDestroy();
    if (sScenario == "wait-event") {
        if (QUBOpenDisplay(0, 2) != 0)
            return 2;
        Say("ready=1");
        // Does not return, so control can't fall through to the scenarios below.
        PrintEvents();
    }
    if (sScenario == "request-loop")
        return RequestLoop(sArg);
    if (sScenario == "manager")
        return Manager(atoi(sArg.c_str()));
    if (sScenario == "map")
        return Map();
    if (sScenario == "app")
        return App();
    fprintf(stderr, "unknown scenario %s\n", sScenario.c_str());
    return 1;
}
