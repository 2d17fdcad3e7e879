// Input devices of the compositor: relative pointers, absolute pointers and
// touch screens, keyboards. Every device is read non-blocking.

#include "mouse.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "errhandling.h"
#include "server.h"

namespace {

// Collects pointer, touch and key input from a linked list of open devices. InputInitialise fills
// the list from an environment variable or a directory scan, and InputPoll then asks select which
// devices are ready, reads whole events from them and applies each to one pointer position and one
// button state that all devices share. Key presses go straight to the caller's callback during the
// poll. The shared state has no lock, so the calls must not overlap. InputCloseDevices empties the
// list and must come before a second InputInitialise, which would otherwise append the same
// devices again.
enum InputKind { kRelative = 1, kAbsolute = 2, kKeyboard = 4 };

// One open device. The list owns the node and its descriptor once Append has linked it.
struct InputNode {
    // Becomes -1 when Reopen gets no new descriptor; the node then stays listed but InputPoll
    // skips it.
    int fd;
    InputNode *psNext;
    // A range whose maximum is not above its minimum turns that axis off, because InputScaleAxis
    // refuses it. NewNode starts every range at 0 to 0.
    KOR_INT32 i32MinPressure, i32MaxPressure;
    KOR_INT32 i32MouseMinX, i32MouseMinY, i32MouseMaxX, i32MouseMaxY;
    std::string sPath;
    // Bytes of an event that arrived in pieces.
    unsigned char abyPartial[sizeof(struct input_event)];
    // Count of valid bytes in abyPartial; below the size of one event whenever a pass ends.
    size_t uiPartial;
};

InputNode *psInputList = nullptr;
// Kept between polls so that relative motion adds up; InputPoll clamps it to the screen.
KOR_INT32 i32PointerX = 300, i32PointerY = 200;
bool bButtonDown = false;

void Say(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *pszFormat, ...)
{
    if (bQuiet)
        return;
    va_list sArgs;
    va_start(sArgs, pszFormat);
    vprintf(pszFormat, sArgs);
    va_end(sArgs);
    // Messages without a newline, such as the first half of a device line, appear at once.
    fflush(stdout);
}

void SayError(const char *pszWhat)
{
    // perror reads errno, so this has to be called directly after the call that failed.
    if (!bQuiet)
        perror(pszWhat);
}

InputNode *NewNode(int fd, const std::string &sPath)
{
    // The node takes over fd. Until it is appended, whoever made it must close the descriptor and
    // delete it.
    InputNode *psNode = new InputNode();
    psNode->fd = fd;
    psNode->psNext = nullptr;
    psNode->i32MinPressure = psNode->i32MaxPressure = 0;
    psNode->i32MouseMinX = psNode->i32MouseMinY = 0;
    psNode->i32MouseMaxX = psNode->i32MouseMaxY = 0;
    psNode->sPath = sPath;
    psNode->uiPartial = 0;
    return psNode;
}

void Append(InputNode *psNode)
{
    // Walks the links and not the nodes, so an empty list needs no special case and devices stay
    // in the order found.
    InputNode **ppsLink = &psInputList;
    while (*ppsLink != nullptr)
        ppsLink = &(*ppsLink)->psNext;
    *ppsLink = psNode;
}

bool TestBit(const unsigned char *pby, size_t uiBytes, unsigned int uiBit)
{
    // The bound is tested before the byte is read. Bit 30 is bit 6 of byte 3.
    return uiBit / 8 < uiBytes && (pby[uiBit / 8] >> (uiBit % 8)) & 1;
}

// Keeps relative motion within what the 16-bit results of InputPoll can hold. The 64-bit argument
// lets a caller add any 32-bit step without overflow.
KOR_INT32 Saturate16(long long ll)
{
    if (ll < 0)
        return 0;
    if (ll > 0xffff)
        return 0xffff;
    return static_cast<KOR_INT32>(ll);
}

// ---- QUB_INPUT_DEVICES ---------------------------------------------------

std::vector<std::string> Split(const std::string &s, char c)
{
    // Empty fields are kept: "a;;b" gives "a", "" and "b", and an empty string gives one empty
    // field.
    std::vector<std::string> as;
    size_t uiStart = 0;
    for (;;) {
        size_t uiEnd = s.find(c, uiStart);
        as.push_back(s.substr(uiStart, uiEnd == std::string::npos ? std::string::npos
                                                                    : uiEnd - uiStart));
        if (uiEnd == std::string::npos)
            return as;
        uiStart = uiEnd + 1;
    }
}

bool ParseInt(const std::string &s, KOR_INT32 *pi32)
{
    if (s.empty())
        return false;
    char *pszEnd = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an older error
    // would reject a good number.
    errno = 0;
    long l = strtol(s.c_str(), &pszEnd, 10);
    // The whole text must be used up, so "12x" fails. The range check matters where long has 64
    // bits.
    if (errno != 0 || *pszEnd != '\0' || l < INT32_MIN || l > INT32_MAX)
        return false;
    *pi32 = static_cast<KOR_INT32>(l);
    return true;
}

void AddNamedDevice(const std::string &sEntry)
{
    size_t uiColon = sEntry.find(':');
    // Without a colon this takes the whole entry, and the npos test on the next line rejects it.
    std::string sKind = sEntry.substr(0, uiColon);
    if (uiColon == std::string::npos || (sKind != "rel" && sKind != "abs" && sKind != "key")) {
        if (!bQuiet)
            fprintf(stderr, "Ignoring input device entry \"%s\"\n", sEntry.c_str());
        return;
    }
    std::string sPath = sEntry.substr(uiColon + 1);
    KOR_INT32 ai32Range[6] = {0, 0, 0, 0, 0, 0};
    bool bPressure = false;
    if (sKind == "abs") {
        // The path ends at the first colon here, while a "rel" or "key" path may contain colons.
        std::vector<std::string> asField = Split(sPath, ':');
        // A path with four numbers, or six with pressure. "abs:/dev/input/event3:0:4095:0:4095"
        // splits into five fields and fills the range with 0, 4095, 0, 4095.
        bool bGood = asField.size() == 5 || asField.size() == 7;
        for (size_t i = 1; bGood && i < asField.size(); i++)
            bGood = ParseInt(asField[i], &ai32Range[i - 1]);
        if (!bGood) {
            if (!bQuiet)
                fprintf(stderr, "Ignoring input device entry \"%s\"\n", sEntry.c_str());
            return;
        }
        sPath = asField[0];
        bPressure = asField.size() == 7;
    }
    // O_NONBLOCK also lets a named pipe open at once when it has no writer yet.
    int fd = open(sPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SayError(sPath.c_str());
        return;
    }
    InputNode *psNode = NewNode(fd, sPath);
    // The kind decides the message and the ranges only; HandleEvent goes by the type of each
    // event. A "rel" or "key" node keeps empty ranges, so its absolute events have no effect.
    if (sKind == "rel") {
        Say("Found input device %s at %s with relative X/Y\n", sKind.c_str(), sPath.c_str());
    } else if (sKind == "abs") {
        psNode->i32MouseMinX = ai32Range[0];
        psNode->i32MouseMaxX = ai32Range[1];
        psNode->i32MouseMinY = ai32Range[2];
        psNode->i32MouseMaxY = ai32Range[3];
        Say("Found input device %s at %s with absolute X/Y", sKind.c_str(), sPath.c_str());
        if (bPressure) {
            psNode->i32MinPressure = ai32Range[4];
            psNode->i32MaxPressure = ai32Range[5];
            Say(", pressure range [%d, %d]", ai32Range[4], ai32Range[5]);
        }
        Say("\n");
    } else {
        Say("Found keyboard \"%s\" at %s\n", sKind.c_str(), sPath.c_str());
    }
    Append(psNode);
}

// ---- /dev/input ----------------------------------------------------------

// False when the query failed (the device is then dropped).
bool QueryBits(int fd, unsigned int uiType, unsigned char *pby, size_t uiBytes, const char *pszWhat)
{
    memset(pby, 0, uiBytes);
    if (ioctl(fd, EVIOCGBIT(uiType, uiBytes), pby) < 0) {
        SayError(pszWhat);
        return false;
    }
    return true;
}

void ScanDevice(const char *pszName)
{
    std::string sPath = std::string("/dev/input/") + pszName;
    int fd = open(sPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SayError(sPath.c_str());
        return;
    }
    char acName[256] = "";
    // A device without a name is still used, with an empty name in the messages. The last byte is
    // held back for the terminator.
    if (ioctl(fd, EVIOCGNAME(sizeof(acName) - 1), acName) < 0)
        acName[0] = '\0';
    acName[sizeof(acName) - 1] = '\0';
    InputNode *psNode = NewNode(fd, sPath);
    // Set before the first goto, since C++ forbids a jump past an initialised variable into its
    // scope.
    bool bUsed = false;

    // Rounds up to whole bytes for bits 0 to REL_MAX: with REL_MAX 15 this is 23 / 8 = 2 bytes.
    unsigned char abyRel[(REL_MAX + 8) / 8];
    if (!QueryBits(fd, EV_REL, abyRel, sizeof(abyRel), "ioctl EVIOCGBIT(EV_REL, ...)"))
        goto drop;
    if (TestBit(abyRel, sizeof(abyRel), REL_X) && TestBit(abyRel, sizeof(abyRel), REL_Y)) {
        Say("Found input device %s at %s with relative X/Y\n", acName, sPath.c_str());
        bUsed = true;
    }
    {
        unsigned char abyAbs[(ABS_MAX + 8) / 8];
        if (!QueryBits(fd, EV_ABS, abyAbs, sizeof(abyAbs), "ioctl EVIOCGBIT(EV_ABS, ...)"))
            goto drop;
        if (TestBit(abyAbs, sizeof(abyAbs), ABS_X) && TestBit(abyAbs, sizeof(abyAbs), ABS_Y)) {
            struct input_absinfo sX, sY, sPressure;
            if (ioctl(fd, EVIOCGABS(ABS_X), &sX) < 0) {
                SayError("ioctl EVIOCGABS(ABS_X)");
                goto drop;
            }
            if (ioctl(fd, EVIOCGABS(ABS_Y), &sY) < 0) {
                SayError("ioctl EVIOCGABS(ABS_Y)");
                goto drop;
            }
            psNode->i32MouseMinX = sX.minimum;
            psNode->i32MouseMaxX = sX.maximum;
            psNode->i32MouseMinY = sY.minimum;
            psNode->i32MouseMaxY = sY.maximum;
            Say("Found input device %s at %s with absolute X/Y", acName, sPath.c_str());
            // Pressure is optional: on failure the range stays 0 to 0 and the device still serves
            // as a pointer.
            if (ioctl(fd, EVIOCGABS(ABS_PRESSURE), &sPressure) >= 0) {
                psNode->i32MinPressure = sPressure.minimum;
                psNode->i32MaxPressure = sPressure.maximum;
                Say(", pressure range [%d, %d]", sPressure.minimum, sPressure.maximum);
                unsigned char abyKey[(KEY_MAX + 8) / 8];
                // Decides only whether the message mentions a touchpad; a failed query here does
                // not drop the device.
                if (QueryBits(fd, EV_KEY, abyKey, sizeof(abyKey), "ioctl EVIOCGBIT(EV_KEY, ...)") &&
                    TestBit(abyKey, sizeof(abyKey), BTN_LEFT))
                    Say(", touchpad");
            }
            Say("\n");
            bUsed = true;
        }
    }
    {
        // A keyboard has keys of the main block.
        unsigned char abyKey[(KEY_MAX + 8) / 8];
        // A failed query does not undo bUsed, so a device already accepted as a pointer is kept.
        if (QueryBits(fd, EV_KEY, abyKey, sizeof(abyKey), "ioctl EVIOCGBIT(EV_KEY, ...)") &&
            TestBit(abyKey, sizeof(abyKey), KEY_ESC) && TestBit(abyKey, sizeof(abyKey), KEY_A)) {
            Say("Found keyboard \"%s\" at %s\n", acName, sPath.c_str());
            bUsed = true;
        }
    }
    // A device can match several of the tests above and still gets a single node.
    if (bUsed) {
        Append(psNode);
        return;
    }
// The node is not in the list yet, so its descriptor and memory are released here.
drop:
    close(fd);
    delete psNode;
}

bool ScanDevices()
{
    DIR *psDir = opendir("/dev/input");
    if (psDir == nullptr)
        return false;
    // Only character devices are tried, which passes over subdirectories and symbolic links.
    while (struct dirent *psEntry = readdir(psDir))
        if (psEntry->d_type == DT_CHR)
            ScanDevice(psEntry->d_name);
    closedir(psDir);
    return true;
}

// ---- reading -------------------------------------------------------------

void HandleEvent(const InputNode &sNode, const struct input_event &sEvent, int iWidth, int iHeight,
                 QUB_KEY_CALLBACK pfnKey)
{
    KOR_INT32 i32Scaled;
    // The type of the event decides, so one node may deliver motion, touch and keys alike.
    switch (sEvent.type) {
    case EV_REL:
        if (sEvent.code == REL_X)
            i32PointerX = Saturate16(static_cast<long long>(i32PointerX) + sEvent.value);
        else if (sEvent.code == REL_Y)
            i32PointerY = Saturate16(static_cast<long long>(i32PointerY) + sEvent.value);
        break;
    // Positions are scaled to the screen: 2048 on an axis of 0 to 4095 with width 1280 gives 640.
    // Pressure is scaled to 0 to 15 and counts as a press from 2 up: with a range of 0 to 255, 33
    // gives 1 and leaves the button up, 34 gives 2 and presses it.
    case EV_ABS:
        if (sEvent.code == ABS_X &&
            InputScaleAxis(sEvent.value, sNode.i32MouseMinX, sNode.i32MouseMaxX, iWidth, &i32Scaled))
            i32PointerX = i32Scaled;
        else if (sEvent.code == ABS_Y && InputScaleAxis(sEvent.value, sNode.i32MouseMinY,
                                                        sNode.i32MouseMaxY, iHeight, &i32Scaled))
            i32PointerY = i32Scaled;
        else if (sEvent.code == ABS_PRESSURE &&
                 InputScaleAxis(sEvent.value, sNode.i32MinPressure, sNode.i32MaxPressure, 15,
                                &i32Scaled))
            bButtonDown = i32Scaled > 1;
        break;
    case EV_KEY:
        // The left button follows both press and release, while other codes are passed on only for
        // value 1, so releases and autorepeat are not reported. The callback runs while InputPoll
        // walks the list and must not call InputCloseDevices.
        if (sEvent.code == BTN_LEFT)
            bButtonDown = sEvent.value != 0;
        else if (sEvent.value == 1 && pfnKey != nullptr)
            pfnKey(sEvent.code);
        break;
    default:
        break;
    }
}

// A writer that went away leaves a pipe readable for good: such a pipe is
// opened afresh so that it waits for the next writer. The new end is open
// before the old one closes, so the pipe never lacks a reader: a writer
// that arrives meanwhile neither gets EPIPE nor loses what it wrote.
void Reopen(InputNode *psNode)
{
    // Anything but a pipe has ended for good when a read gives 0 bytes; its descriptor is closed
    // and set to -1.
    struct stat sStat;
    bool bFifo = fstat(psNode->fd, &sStat) == 0 && S_ISFIFO(sStat.st_mode);
    int iFresh = bFifo ? open(psNode->sPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    close(psNode->fd);
    psNode->fd = iFresh;
    // Drops the unfinished event of the old writer, or its bytes would shift every event of the
    // next one.
    psNode->uiPartial = 0;
}

// Events taken from one device in one pass: more than a real device sends
// between two frames, and few enough that a device that never runs dry
// (a flooded pipe, /dev/zero) cannot hold up composition. The rest waits
// for the next pass.
const unsigned int kMaxEventsPerPass = 256;

// Reads the device's events until none is left or the pass has its share.
void InputReadAll(InputNode *psNode, int iWidth, int iHeight, QUB_KEY_CALLBACK pfnKey)
{
    const size_t uiEvent = sizeof(struct input_event);
    for (unsigned int uiEvents = 0; uiEvents < kMaxEventsPerPass;) {
        // Asks only for the rest of the current event, so the buffer cannot overflow. With 24-byte
        // events, a first piece of 10 bytes makes the next read ask for 14.
        ssize_t iGot = read(psNode->fd, psNode->abyPartial + psNode->uiPartial,
                            uiEvent - psNode->uiPartial);
        // Interrupted by a signal before any data came; the read is simply repeated.
        if (iGot < 0 && errno == EINTR)
            continue;
        if (iGot < 0)
            return;  // EAGAIN: drained
        if (iGot == 0) {
            Reopen(psNode);
            return;
        }
        psNode->uiPartial += static_cast<size_t>(iGot);
        // Tries for the rest at once. If there is none yet, the next read ends the pass and the
        // piece stays in the node for the next poll.
        if (psNode->uiPartial < uiEvent)
            continue;
        psNode->uiPartial = 0;
        uiEvents++;
        struct input_event sEvent;
        // Copied out because the byte array need not have the alignment of the struct.
        memcpy(&sEvent, psNode->abyPartial, uiEvent);
        HandleEvent(*psNode, sEvent, iWidth, iHeight, pfnKey);
    }
}

}  // namespace

extern "C" {

KOR_BOOL InputScaleAxis(KOR_INT32 i32Value, KOR_INT32 i32Min, KOR_INT32 i32Max, KOR_INT32 i32Size,
                        KOR_INT32 *pi32Scaled)
{
    // Also keeps the division below from a zero divisor. *pi32Scaled is left unwritten.
    if (i32Max <= i32Min)
        return KOR_FALSE;
    // The 64-bit steps hold the largest 32-bit difference times the largest size. On an axis of
    // 100 to 300 with size 800, a value of 150 gives 50 * 800 / 200 = 200.
    long long llScaled = (static_cast<long long>(i32Value) - i32Min) * i32Size /
                         (static_cast<long long>(i32Max) - i32Min);
    if (llScaled < 0)
        llScaled = 0;
    // The upper end is included: the maximum of the axis gives i32Size itself, not one less.
    if (llScaled > i32Size)
        llScaled = i32Size;
    *pi32Scaled = static_cast<KOR_INT32>(llScaled);
    return KOR_TRUE;
}

KOR_BOOL InputInitialise(void)
{
    // A variable that is set but empty still prevents the scan, and it adds no device.
    const char *pszDevices = getenv("QUB_INPUT_DEVICES");
    if (pszDevices != nullptr) {
        for (const std::string &sEntry : Split(pszDevices, ';'))
            if (!sEntry.empty())
                AddNamedDevice(sEntry);
    } else if (!ScanDevices()) {
        return KOR_FALSE;
    }
    i32PointerX = 300;
    i32PointerY = 200;
    bButtonDown = false;
    // Entries that could not be opened have only been reported, so one working device is enough.
    return psInputList != nullptr ? KOR_TRUE : KOR_FALSE;
}

void InputPoll(KOR_UINT16 *pui16X, KOR_UINT16 *pui16Y, int iScreenWidth, int iScreenHeight,
               QUB_KEY_CALLBACK pfnKey)
{
    fd_set sReady;
    FD_ZERO(&sReady);
    int iMax = -1;
    for (InputNode *psNode = psInputList; psNode != nullptr; psNode = psNode->psNext) {
        // FD_SET with a descriptor of FD_SETSIZE or more would write outside the set, so such a
        // device is left out here and in the loop below.
        if (psNode->fd < 0 || psNode->fd >= FD_SETSIZE)
            continue;
        FD_SET(psNode->fd, &sReady);
        if (psNode->fd > iMax)
            iMax = psNode->fd;
    }
    // Without a usable device the last position is still clamped and returned.
    if (iMax >= 0) {
        // A zero timeout makes select return at once, so the poll never waits for input.
        struct timeval sZero = {0, 0};
        if (select(iMax + 1, &sReady, nullptr, nullptr, &sZero) > 0) {
            // Each ready device gets its share, so that one busy device
            // does not starve the others.
            for (InputNode *psNode = psInputList; psNode != nullptr; psNode = psNode->psNext)
                if (psNode->fd >= 0 && psNode->fd < FD_SETSIZE && FD_ISSET(psNode->fd, &sReady))
                    InputReadAll(psNode, iScreenWidth, iScreenHeight, pfnKey);
        }
    }
    // Only the upper side needs a check, as the handlers keep the position at 0 or more. The
    // clamped value is stored, so the next relative motion starts from the edge and not from
    // beyond it.
    if (i32PointerX > iScreenWidth)
        i32PointerX = iScreenWidth < 0 ? 0 : iScreenWidth;
    if (i32PointerY > iScreenHeight)
        i32PointerY = iScreenHeight < 0 ? 0 : iScreenHeight;
    *pui16X = static_cast<KOR_UINT16>(i32PointerX);
    *pui16Y = static_cast<KOR_UINT16>(i32PointerY);
}

KOR_BOOL MouseButtonDown(void)
{
    // The state after the last InputPoll; a press and release within the same poll leave no trace
    // here.
    return bButtonDown ? KOR_TRUE : KOR_FALSE;
}

void InputCloseDevices(void)
{
    while (psInputList != nullptr) {
        InputNode *psNode = psInputList;
        // The list head moves on before the node is deleted, so it ends as null and
        // InputInitialise can fill it again.
        psInputList = psNode->psNext;
        if (psNode->fd >= 0)
            close(psNode->fd);
        delete psNode;
    }
}

}  // extern "C"
