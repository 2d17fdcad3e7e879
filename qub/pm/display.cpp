// Compositor drawing: windows as textured quads over EGL images of their
// buffers, the text, the indicator and the pointer.

#include "display.h"

#include <EGL/eglext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "display_common.h"
#include "errhandling.h"
#include "pm.h"
#include "server.h"
#include "timing.h"

namespace {

// Draws each frame with OpenGL ES: the visible windows bottom first, then a turning indicator with
// the frame rate, then the pointer. DisplayInitialise must run first, with a GL context current,
// as it sets up the state and extension functions that the rest rely on. For each frame
// DisplayChoose picks and locks a buffer per window and fills asDrawList, Display draws from that
// list, and ReleaseLocks gives the buffers back. The shapes all come from this one quad, scaled
// and moved into place.
const GLfloat afVertices[] = {-1.0f, -1.0f, -1.0f, 1.0f, 1.0f, -1.0f, 1.0f, 1.0f};
// The first row of a picture lies at t = 0, so t runs against y: the quad's top left corner (-1,
// 1) takes (0, 0), and pictures stand upright.
const GLfloat afTexCoord[] = {0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f};
// One glyph of the numbers picture, a sixteenth of its width. TextPrintf rewrites the four s
// values for each character; the t values stay.
GLfloat afCharTexCoord[] = {0.0f, 0.5625f, 0.0f, 0.0f, 0.0625f, 0.5625f, 0.0625f, 0.0f};

GLuint auiTextures[2];
float fTextScaleX = 0.0f, fTextScaleY = 0.0f;
EGLDisplay sEGLDisplay = EGL_NO_DISPLAY;

PFNEGLCREATEIMAGEKHRPROC pfneglCreateImageKHR = nullptr;
PFNEGLDESTROYIMAGEKHRPROC pfneglDestroyImageKHR = nullptr;
PFNGLEGLIMAGETARGETTEXTURE2DOESPROC pfnglEGLImageTargetTexture2DOES = nullptr;

float fAngle = 0.0f;
double dLastRateTime = 0.0;
double dRate = 0.0;

void LoadPicture(GLuint uiTexture, const unsigned char *pbyPicture, GLint iMinFilter)
{
    // A picture starts with three 32-bit words, of which the first two are width and height and
    // the third is not used here. The RGBA pixels follow at byte 12. memcpy spares the bytes from
    // having to be aligned.
    KOR_UINT32 aui32[3];
    memcpy(aui32, pbyPicture, sizeof(aui32));
    glBindTexture(GL_TEXTURE_2D, uiTexture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(aui32[0]),
                 static_cast<GLsizei>(aui32[1]), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 pbyPicture + sizeof(aui32));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, iMinFilter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

void DrawQuad()
{
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// A w x h rectangle whose top-left corner is at pixel (x, y).
void DrawRectangle(float fX, float fY, float fWidth, float fHeight, QUB_ROTATION eRotation)
{
    float fGLX, fGLY, fScaleX, fScaleY;
    TranslateCoordinates(fX, fY, &fGLX, &fGLY);
    TranslateScaling(fWidth, fHeight, eRotation, &fScaleX, &fScaleY);
    glLoadIdentity();
    // The quad reaches from -1 to 1 around its centre, so the centre goes one scale factor right
    // of and below the corner. On a 1000 x 500 surface, 200 x 100 at (100, 50) has its corner at
    // (-0.8, 0.8), the scale (0.2, 0.2) and its centre at (-0.6, 0.6).
    glTranslatef(fGLX + fScaleX, fGLY - fScaleY, 0.0f);
    glScalef(fScaleX, fScaleY, 0.0f);
    DrawQuad();
}

// The texture and the EGL image are made when a buffer is first drawn and stay in its record until
// DisplayReleaseBufferObjects, so later frames only bind the texture.
void DrawWindow(QUB_SIZE sSize, QUB_COORD sPosition, QUB_COMPOSITOR_BUFFER *psBuffer,
                QUB_ROTATION eRotation)
{
    glEnable(GL_TEXTURE_2D);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    if (psBuffer->uiTexture == 0) {
        GLuint uiTexture = 0;
        glGenTextures(1, &uiTexture);
        psBuffer->uiTexture = uiTexture;
        glBindTexture(GL_TEXTURE_2D, uiTexture);
        // The default filter expects mipmaps, which are not supplied here; without this setting
        // the texture would count as incomplete.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    } else {
        glBindTexture(GL_TEXTURE_2D, psBuffer->uiTexture);
    }
    if (psBuffer->sEGLImage == nullptr) {
        // The record begins with the buffer handle: the pixmap is its address.
        EGLImageKHR sImage =
            pfneglCreateImageKHR(sEGLDisplay, EGL_NO_CONTEXT, EGL_NATIVE_PIXMAP_KHR,
                                 static_cast<EGLClientBuffer>(psBuffer), nullptr);
        // On failure sEGLImage stays null, so the next frame tries again.
        if (sImage != EGL_NO_IMAGE_KHR) {
            psBuffer->sEGLImage = sImage;
            pfnglEGLImageTargetTexture2DOES(GL_TEXTURE_2D, static_cast<GLeglImageOES>(sImage));
        }
    }
    DrawRectangle(static_cast<float>(sPosition.iX), static_cast<float>(sPosition.iY),
                  static_cast<float>(sSize.uiWidth), static_cast<float>(sSize.uiHeight), eRotation);
}

// What a frame draws of one window, read under the window-list lock.
struct DrawItem {
    PM_WINDOW_PLACE sPlace;
    QUB_COMPOSITOR_BUFFER *psBuffer;
    bool bFps;
    double dFps;
};
// The frame's windows, bottom first; on the compositor thread only.
std::vector<DrawItem> asDrawList;

// Takes no lock itself: the caller of DisplayChoose must hold the window-list lock throughout.
void ChooseWindows()
{
    asDrawList.clear();
    for (QUB_WINDOW_LIST *psNode = QUBWindowBottomLocked(); psNode != nullptr;
         psNode = psNode->psNextByZ) {
        QUB_WINDOW_DATA *psData = psNode->psWindowData;
        DrawItem sItem;
        if (!PMWindowVisible(psData) || !PMWindowPlace(psData, &sItem.sPlace))
            continue;
        void *pvCurrent;
        KOR_UINT32 ui32Length;
        // The property must be exactly one byte, the index of the buffer to show; a window without
        // it is left out of the frame.
        if (!AssocLookup(psData->sRestrictedProperties, ATOM_CURRENT_BUFFER, &pvCurrent,
                         &ui32Length) ||
            ui32Length != 1)
            continue;
        // Comes after the other tests because it may lock a buffer for the frame, which a window
        // that is then skipped would hold for nothing.
        sItem.psBuffer =
            ChooseBuffer(&psData->sSurface, *static_cast<const KOR_UINT8 *>(pvCurrent));
        if (sItem.psBuffer == nullptr)
            continue;
        void *pvFps;
        sItem.bFps = AssocLookup(psData->sProperties, ATOM_FPS, &pvFps, &ui32Length) &&
                     ui32Length == 8;
        if (sItem.bFps)
            memcpy(&sItem.dFps, pvFps, sizeof(sItem.dFps));
        asDrawList.push_back(sItem);
    }
}

void DisplayWindows()
{
    for (DrawItem &sItem : asDrawList) {
        const PM_WINDOW_PLACE &sPlace = sItem.sPlace;
        DrawWindow(sPlace.sSize, sPlace.sPosition, sItem.psBuffer, sPlace.eRotation);
        float fX = static_cast<float>(sPlace.sPosition.iX);
        float fY = static_cast<float>(sPlace.sPosition.iY);
        // Drawn right after its own window, so that windows higher up cover the text too.
        if (sItem.bFps)
            TextPrintf(1.0f, fX, fY, 1.0f, 1.0f, 1.0f, "%.0f", sItem.dFps);
        TextPrintf(1.0f, fX + 200.0f, fY, 1.0f, 0.7f, 0.0f, "%hhu",
                   QUBBufferGetIndex(sItem.psBuffer->sBuffer));
    }
}

void DisplayCursor()
{
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, auiTextures[0]);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    float fX, fY, fScaleX, fScaleY;
    TranslateCoordinates(ui16MouseX, ui16MouseY, &fX, &fY);
    TranslateScaling(PM_POINTER_SIZE, PM_POINTER_SIZE, QUB_ROTATE_0, &fScaleX, &fScaleY);
    glLoadIdentity();
    // The shift is in GL units, so its size in pixels follows the surface: on one 1280 wide,
    // 0.0125 is 8 pixels.
    glTranslatef(fX + 0.0125f, fY - 0.0125f, 0.0f);
    glScalef(fScaleX, fScaleY, 0.0f);
    DrawQuad();
}

void DisplayIndicator()
{
    glDisable(GL_TEXTURE_2D);
    glColor4f(0.0f, 0.0f, 0.5f, 1.0f);
    glLoadIdentity();
    glTranslatef(-0.8f, -0.8f, 0.0f);
    // Each frame adds 0.01 x 40 = 0.4 degrees, so a full turn takes 900 frames and the triangle
    // stands still when no frames are drawn.
    glRotatef(40.0f * fAngle, 0.0f, 0.0f, 1.0f);
    glScalef(0.1f, 0.1f, 0.0f);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    fAngle += 0.01f;
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);

    double dNow = GetTimeSeconds();
    // Worked out anew only once more than a second has passed, and divided by the time really
    // taken: 90 frames in 1.5 seconds give 60. Until then the last rate is shown.
    if (dNow - dLastRateTime > 1.0) {
        dRate = ui32CompositorFramesThisSec / (dNow - dLastRateTime);
        ui32CompositorFramesThisSec = 0;
        dLastRateTime = dNow;
    }
    TextPrintf(1.0f, 100.0f, static_cast<float>(lPrimarySurfaceHeight - 10), 0.0f, 0.0f, 0.5f,
               "%.0f", dRate);
}

}  // namespace

extern "C" {

// Pixels count from the top left with y going down, GL from the centre with y going up. On a
// surface 1000 wide, x = 0, 500 and 1000 become -1, 0 and 1. The surface's size must be known by
// then, as it is the divisor.
void TranslateCoordinates(float fX, float fY, float *pfX, float *pfY)
{
    *pfX = 2.0f * fX / static_cast<float>(lPrimarySurfaceWidth) - 1.0f;
    *pfY = -2.0f * fY / static_cast<float>(lPrimarySurfaceHeight) + 1.0f;
}

// Gives the factor for a quad 2 units wide, so width over surface width yields the right number of
// pixels. A quarter turn only swaps the sides: 200 x 100 at 90 degrees on a 1000 x 500 surface
// gives 0.1 and 0.4.
void TranslateScaling(float fWidth, float fHeight, QUB_ROTATION eRotation, float *pfX, float *pfY)
{
    bool bTurned = eRotation == QUB_ROTATE_90 || eRotation == QUB_ROTATE_270;
    *pfX = (bTurned ? fHeight : fWidth) / static_cast<float>(lPrimarySurfaceWidth);
    *pfY = (bTurned ? fWidth : fHeight) / static_cast<float>(lPrimarySurfaceHeight);
}

void TextPrintf(float fSize, float fX, float fY, float fRed, float fGreen, float fBlue,
                const char *pszFormat, ...)
{
    char acText[31];
    va_list sArgs;
    va_start(sArgs, pszFormat);
    vsnprintf(acText, sizeof(acText), pszFormat, sArgs);
    va_end(sArgs);

    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, auiTextures[1]);
    glLoadIdentity();
    float fGLX, fGLY;
    TranslateCoordinates(fX, fY, &fGLX, &fGLY);
    glTranslatef(fGLX, fGLY, 0.0f);
    glColor4f(fRed, fGreen, fBlue, 1.0f);
    glScalef(fTextScaleX * fSize, fTextScaleY * fSize, 0.0f);
    for (const char *pc = acText; *pc != '\0'; pc++) {
        // The picture is indexed from '.' to '9'. Any other character is skipped without moving
        // on, so a space or a minus sign leaves no gap.
        if (*pc < '.' || *pc > '9')
            continue;
        // '5' is 7 places after '.', so its s runs from 0.4375 to 0.5.
        float fS = static_cast<float>(*pc - '.') * 0.0625f;
        afCharTexCoord[0] = afCharTexCoord[2] = fS;
        afCharTexCoord[4] = afCharTexCoord[6] = fS + 0.0625f;
        glTexCoordPointer(2, GL_FLOAT, 0, afCharTexCoord);
        // Follows glScalef, so it counts in scaled units, where 2 is one glyph's full width. It
        // also precedes the first glyph, whose centre thus lies one glyph width right of fX.
        glTranslatef(2.0f, 0.0f, 0.0f);
        DrawQuad();
    }
    // The other drawing functions use the whole picture and do not set this pointer themselves.
    glTexCoordPointer(2, GL_FLOAT, 0, afTexCoord);
}

void DisplayInitialise(EGLDisplay sDisplay)
{
    sEGLDisplay = sDisplay;
    glClearColor(0.5f, 0.5f, 0.5f, 0.0f);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glVertexPointer(2, GL_FLOAT, 0, afVertices);
    glTexCoordPointer(2, GL_FLOAT, 0, afTexCoord);

    PMMakePictures();
    glGenTextures(2, auiTextures);
    LoadPicture(auiTextures[0], pointer_image, GL_LINEAR);
    LoadPicture(auiTextures[1], numbers_image, GL_NEAREST);
    // The texture is multiplied by the current colour: this tints the text, while pictures drawn
    // in white keep their own colours.
    glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);

    // Worked out once, so the surface's size must be set before, and text does not follow a later
    // change of it.
    TranslateScaling(PM_GLYPH_WIDTH, PM_GLYPH_HEIGHT, QUB_ROTATE_0, &fTextScaleX, &fTextScaleY);

    pfneglCreateImageKHR =
        reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
    if (pfneglCreateImageKHR == nullptr)
        QUBHandleError("couldn't get eglCreateImageKHR extension function");
    pfneglDestroyImageKHR =
        reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
    if (pfneglDestroyImageKHR == nullptr)
        QUBHandleError("couldn't get eglDestroyImageKHR extension function");
    pfnglEGLImageTargetTexture2DOES = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
        eglGetProcAddress("glEGLImageTargetTexture2DOES"));
    if (pfnglEGLImageTargetTexture2DOES == nullptr)
        QUBHandleError("couldn't get glEGLImageTargetTexture2DOES extension function");
}

void DisplayChoose(void)
{
    ChooseWindows();
}

void Display(void)
{
    glClear(GL_COLOR_BUFFER_BIT);
    DisplayWindows();
    DisplayIndicator();
    DisplayCursor();
}

// Prefers the buffer whose index is iCurrent, then takes the first that can be locked: with 0, 1
// and 2 and current 1 held, it gives 0. Null comes only from a surface without buffers. A lock
// taken is noted in iLockedByCompositor for ReleaseLocks; the unlocked fallback notes nothing, so
// nothing is undone for it.
QUB_COMPOSITOR_BUFFER *ChooseBuffer(QUB_SURFACE *psSurface, int iCurrent)
{
    if (psSurface->uiNumBuffers == 0)
        return nullptr;
    int iChosen = -1;
    for (unsigned int i = 0; i < psSurface->uiNumBuffers; i++) {
        if (QUBBufferGetIndex(psSurface->psBuffers[i].sBuffer) == iCurrent) {
            if (QUBBufferTryLock(psSurface->psBuffers[i].sBuffer))
                iChosen = static_cast<int>(i);
            break;
        }
    }
    for (unsigned int i = 0; iChosen < 0 && i < psSurface->uiNumBuffers; i++)
        if (QUBBufferTryLock(psSurface->psBuffers[i].sBuffer))
            iChosen = static_cast<int>(i);
    if (iChosen < 0)
        return &psSurface->psBuffers[0];  // every buffer is held: drawn unlocked
    psSurface->psBuffers[iChosen].ui32Holder = QUB_HOLDER_COMPOSITOR;
    psSurface->iLockedByCompositor = iChosen;
    return &psSurface->psBuffers[iChosen];
}

// Undoes what DrawWindow made. Each handle is cleared as it goes, so a second call does nothing
// and a later draw would make new ones. The GL context must be current.
void DisplayReleaseBufferObjects(QUB_COMPOSITOR_BUFFER *psBuffer)
{
    if (psBuffer->sEGLImage != nullptr) {
        pfneglDestroyImageKHR(sEGLDisplay, static_cast<EGLImageKHR>(psBuffer->sEGLImage));
        psBuffer->sEGLImage = nullptr;
    }
    if (psBuffer->uiTexture != 0) {
        GLuint uiTexture = psBuffer->uiTexture;
        glDeleteTextures(1, &uiTexture);
        psBuffer->uiTexture = 0;
    }
}

void ReleaseLocks(void)
{
    std::lock_guard<std::mutex> sWindowList(QUBWindowListMutex());
    for (QUB_WINDOW_LIST *psNode = QUBWindowBottomLocked(); psNode != nullptr;
         psNode = psNode->psNextByZ) {
        QUB_SURFACE &sSurface = psNode->psWindowData->sSurface;
        if (sSurface.iLockedByCompositor < 0)
            continue;
        // iLockedByCompositor is a position in psBuffers, as ChooseBuffer stored it; setting it to
        // -1 afterwards keeps the next call from unlocking the buffer again.
        SurfaceUnlockBuffer(&sSurface, static_cast<KOR_UINT8>(sSurface.iLockedByCompositor));
        sSurface.iLockedByCompositor = -1;
    }
    // Taken while the window-list mutex is still held, so code that needs both must take them in
    // this order or risk a deadlock. Retired buffers are freed only after this frame's locks are
    // gone.
    std::lock_guard<std::mutex> sSurfaceDestroy(SurfaceDestroyMutex());
    SurfaceFreeRetiredBuffers(DisplayReleaseBufferObjects);
}

}  // extern "C"
