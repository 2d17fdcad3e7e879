// qub_test_gles2: opens a window, picks the EGL configuration of its pixel
// format and draws a turning cube with its edges, optionally rendering into a
// framebuffer object first and then through a post-processing pass.
#include <EGL/egl.h>
#include <GLES2/gl2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "choosecfg.h"
#include "qub.h"
#include "qub_test_gles2_args.h"

namespace {

// Set by main before the first frame; Display reads it each time to choose between drawing
// straight to the window and going through uiFBO.
int bNoPostProcessing = 0;
GLuint uiFBO = 0;
GLuint uiRenderbuffer = 0;
GLuint uiPostProcessTexture = 0;
GLuint hProgram = 0;
GLuint hPostProcessProgram = 0;
// The locations start at -1, which is also what GL returns for a name it cannot find; Init fills
// them in through SetUpUniform.
GLint iTime = -1;
GLint iScale = -1;
GLint iColor = -1;
GLint iTexture = -1;
// Frames drawn so far. Display divides it by 100 to get the shader time, so frame 250 gives 2.5.
int iFrameCount = 0;

// The six faces, each as corners 1, 2, 3, 3, 4, 1; the first face doubles as
// the full-window rectangle of the post-processing pass.
const GLfloat triangles[36 * 3] = {
    -1, -1, -1, 1, -1, -1, 1, 1, -1, 1, 1, -1, -1, 1, -1, -1, -1, -1,
    -1, -1, 1, 1, -1, 1, 1, 1, 1, 1, 1, 1, -1, 1, 1, -1, -1, 1,
    -1, -1, 1, -1, 1, 1, -1, 1, -1, -1, 1, -1, -1, -1, -1, -1, -1, 1,
    1, -1, 1, 1, 1, 1, 1, 1, -1, 1, 1, -1, 1, -1, -1, 1, -1, 1,
    -1, -1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1, -1, -1, 1, -1, -1, -1,
    -1, 1, -1, 1, 1, -1, 1, 1, 1, 1, 1, 1, -1, 1, 1, -1, 1, -1,
};

// Two closed outlines of five points each, the first corner repeated at the end, at z = -1 and z =
// 1, then four two-point edges joining them: 5 + 5 + 4 * 2 = 18. The offsets in Display's line
// strips depend on this order.
const GLfloat lines[18 * 3] = {
    -1, -1, -1, 1, -1, -1, 1, 1, -1, -1, 1, -1, -1, -1, -1,
    -1, -1, 1, 1, -1, 1, 1, 1, 1, -1, 1, 1, -1, -1, 1,
    -1, -1, -1, -1, -1, 1,
    1, -1, -1, 1, -1, 1,
    -1, 1, -1, -1, 1, 1,
    1, 1, -1, 1, 1, 1,
};

// One pair for each corner of the first face in triangles, in the same order: corner -1, -1 maps
// to 0, 0 and corner 1, 1 to 1, 1. Reordering one array means reordering the other.
const GLfloat texcoords[6 * 2] = {0, 0, 1, 0, 1, 1, 1, 1, 0, 1, 0, 0};

// Not const, because EditAttribList overwrites the four colour sizes before the list is used; the
// depth size and renderable type stay as written here.
EGLint aiConfigAttribs[] = {
    EGL_RED_SIZE,        8,
    EGL_GREEN_SIZE,      8,
    EGL_BLUE_SIZE,       8,
    EGL_ALPHA_SIZE,      8,
    EGL_DEPTH_SIZE,      8,
    EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
    EGL_NONE,
};

const EGLint aiContextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};

// Shader sources larger than this are not read.
const long kMaxShaderBytes = 1 << 20;

[[noreturn]] void EGLError(const char *pszName)
{
    // Read before anything else, since eglGetError reports on the latest EGL call of this thread
    // and resets the code.
    EGLint iError = eglGetError();
    printf("EGL function %s failed (%s)\n", pszName, EGLErrorString(iError));
    // abort need not flush stdio buffers, so without this the message could be lost when stdout is
    // not a terminal.
    fflush(stdout);
    abort();
}

// Compiles the file's text into hShader. Returns 1 on success, or 0 after printing the reason,
// leaving the caller to decide what follows. A plain file name is looked up in the working
// directory.
int LoadShader(GLuint hShader, const char *pszFileName)
{
    FILE *psFile = fopen(pszFileName, "rb");
    if (!psFile) {
        printf("Couldn't open shader file %s\n", pszFileName);
        return 0;
    }
    // A length that cannot be told (or is absurd) counts as a short read.
    long lLength = -1;
    if (fseek(psFile, 0, SEEK_END) == 0) {
        lLength = ftell(psFile);
        if (fseek(psFile, 0, SEEK_SET) != 0)
            lLength = -1;
    }
    char *pcSource = nullptr;
    size_t uiRead = 0;
    if (lLength >= 0 && lLength <= kMaxShaderBytes) {
        // The extra byte holds the terminator, and gives even an empty file a buffer of one byte.
        pcSource = static_cast<char *>(malloc(static_cast<size_t>(lLength) + 1));
        if (pcSource)
            uiRead = fread(pcSource, 1, static_cast<size_t>(lLength), psFile);
    }
    // One exit for a bad length, a failed allocation and a short read. In the first two cases
    // pcSource is null, which free accepts.
    if (!pcSource || lLength < 0 || lLength > kMaxShaderBytes ||
        uiRead != static_cast<size_t>(lLength)) {
        printf("Read less than expected from shader file %s\n", pszFileName);
        free(pcSource);
        fclose(psFile);
        return 0;
    }
    fclose(psFile);
    pcSource[lLength] = '\0';
    const GLchar *pszSource = pcSource;
    const GLint iLength = static_cast<GLint>(lLength);
    glShaderSource(hShader, 1, &pszSource, &iLength);
    // glShaderSource has copied the text, so the buffer can go before the shader is compiled.
    free(pcSource);
    glCompileShader(hShader);

    GLint iCompiled = GL_FALSE;
    glGetShaderiv(hShader, GL_COMPILE_STATUS, &iCompiled);
    if (iCompiled != GL_TRUE) {
        printf("Failed to compile shader %s\n", pszFileName);
        char acLog[1024];
        GLsizei iLogLength = 0;
        glGetShaderInfoLog(hShader, sizeof(acLog), &iLogLength, acLog);
        printf("GetShaderInfoLog output (%d bytes):\n%s", static_cast<int>(iLogLength), acLog);
        return 0;
    }
    return 1;
}

// Aborts when the name is not found. GL also answers -1 for a uniform that is declared but has no
// effect on the shader's result, so each name looked up must really be used there.
void SetUpUniform(GLuint hProgramToQuery, GLint *piLocation, const char *pszName)
{
    *piLocation = glGetUniformLocation(hProgramToQuery, pszName);
    if (*piLocation == -1) {
        printf("Couldn't find uniform '%s' in program\n", pszName);
        fflush(stdout);
        abort();
    }
}

[[noreturn]] void ProgramFailure(GLuint hFailed, const char *pszWhat)
{
    printf("%s", pszWhat);
    char acLog[1024];
    GLsizei iLogLength = 0;
    glGetProgramInfoLog(hFailed, sizeof(acLog), &iLogLength, acLog);
    printf("GetProgramInfoLog output (%d bytes):\n%s", static_cast<int>(iLogLength), acLog);
    fflush(stdout);
    abort();
}

// Returns only when both steps succeed; otherwise ProgramFailure prints the log and aborts.
// Validation judges the program against the GL state at the time of the call, so its result can
// depend on what was set up before.
void LinkAndValidate(GLuint hToLink, const char *pszLinkFailure, const char *pszValidateFailure)
{
    glLinkProgram(hToLink);
    GLint iStatus = GL_FALSE;
    glGetProgramiv(hToLink, GL_LINK_STATUS, &iStatus);
    if (iStatus != GL_TRUE)
        ProgramFailure(hToLink, pszLinkFailure);
    glValidateProgram(hToLink);
    glGetProgramiv(hToLink, GL_VALIDATE_STATUS, &iStatus);
    if (iStatus != GL_TRUE)
        ProgramFailure(hToLink, pszValidateFailure);
}

// Builds everything Display needs and requires a current context. Returns 0 for an incomplete
// framebuffer or a shader that does not load, while link, validation and uniform failures abort.
// The framebuffer and post-processing program are made even when post-processing is turned off.
int Init(QUB_SIZE sSize)
{
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glEnable(GL_DEPTH_TEST);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);

    const GLsizei iWidth = static_cast<GLsizei>(sSize.uiWidth);
    const GLsizei iHeight = static_cast<GLsizei>(sSize.uiHeight);
    glGenFramebuffers(1, &uiFBO);
    glBindFramebuffer(GL_FRAMEBUFFER, uiFBO);
    glGenRenderbuffers(1, &uiRenderbuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, uiRenderbuffer);
    // The depth buffer takes the same width and height as the colour texture; OpenGL ES 2.0 treats
    // attachments of different sizes as an incomplete framebuffer.
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, iWidth, iHeight);
    glGenTextures(1, &uiPostProcessTexture);
    glBindTexture(GL_TEXTURE_2D, uiPostProcessTexture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, iWidth, iHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 nullptr);
    // Only level 0 exists, so the default mipmapped minifying filter would leave the texture
    // incomplete. Clamping is likewise needed in OpenGL ES 2.0 when the window size is not a power
    // of two.
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           uiPostProcessTexture, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER,
                              uiRenderbuffer);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        printf("FBO incomplete");
        return 0;
    }

    GLuint hVertex = glCreateShader(GL_VERTEX_SHADER);
    GLuint hFragment = glCreateShader(GL_FRAGMENT_SHADER);
    if (!LoadShader(hVertex, "qub_test_gles2_main.vert") ||
        !LoadShader(hFragment, "qub_test_gles2_main.frag"))
        return 0;
    hProgram = glCreateProgram();
    glAttachShader(hProgram, hVertex);
    glAttachShader(hProgram, hFragment);
    // Attribute bindings take effect at link time, so this must come before LinkAndValidate. Index
    // 0 is the one Display feeds with positions.
    glBindAttribLocation(hProgram, 0, "position");
    LinkAndValidate(hProgram, "Linking failed", "Validation failed");

    SetUpUniform(hProgram, &iTime, "t");
    SetUpUniform(hProgram, &iScale, "s");
    SetUpUniform(hProgram, &iColor, "color");
    // glUniform calls act on the program in use, so it has to be selected before the starting
    // values are set.
    glUseProgram(hProgram);
    glUniform1f(iTime, 0.0f);
    glUniform1f(iScale, 0.5f);
    glLineWidth(2.0f);

    GLuint hPPVertex = glCreateShader(GL_VERTEX_SHADER);
    GLuint hPPFragment = glCreateShader(GL_FRAGMENT_SHADER);
    if (!LoadShader(hPPVertex, "qub_test_gles2_pp.vert") ||
        !LoadShader(hPPFragment, "qub_test_gles2_pp.frag"))
        return 0;
    hPostProcessProgram = glCreateProgram();
    glAttachShader(hPostProcessProgram, hPPVertex);
    glAttachShader(hPostProcessProgram, hPPFragment);
    glBindAttribLocation(hPostProcessProgram, 0, "position");
    glBindAttribLocation(hPostProcessProgram, 1, "inputtexcoord");
    LinkAndValidate(hPostProcessProgram, "Linking failed for postprocessing program",
                    "Validation failed for postprocessing program");

    SetUpUniform(hPostProcessProgram, &iTexture, "texture");
    glUseProgram(hPostProcessProgram);
    return 1;
}

// Draws one frame: faces, then edges, into the window or into uiFBO, and in the latter case a
// textured rectangle that carries the result to the window. Swapping buffers is left to the
// caller.
void Display()
{
    const float t = static_cast<float>(iFrameCount / 100.0);

    // Framebuffer 0 is the window's surface, and remains the target unless post-processing is on.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!bNoPostProcessing) {
        glBindFramebuffer(GL_FRAMEBUFFER, uiFBO);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                               uiPostProcessTexture, 0);
    }

    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glUseProgram(hProgram);
    glUniform1f(iTime, t);
    glUniform1f(iScale, 0.2f);
    glUniform4f(iColor, 1.0f, 1.0f, 1.0f, 1.0f);
    // No buffer object is bound, so the pointer is a plain memory address that GL reads during the
    // draw call. The stride of 0 means tightly packed corners.
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, triangles);
    glDrawArrays(GL_TRIANGLES, 0, 36);

    glUniform4f(iColor, 0.7f, 0.0f, 0.0f, 1.0f);
    // Uniform values stay with the program between draws, so the edges replace the 0.2 used for
    // the faces, and the next frame sets 0.2 again.
    glUniform1f(iScale, 0.25f);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, lines);
    // Separate strips keep GL from joining one outline or edge to the next: points 0 to 4, 5 to 9,
    // then pairs starting at 10, 12, 14 and 16.
    glDrawArrays(GL_LINE_STRIP, 0, 5);
    glDrawArrays(GL_LINE_STRIP, 5, 5);
    glDrawArrays(GL_LINE_STRIP, 10, 2);
    glDrawArrays(GL_LINE_STRIP, 12, 2);
    glDrawArrays(GL_LINE_STRIP, 14, 2);
    glDrawArrays(GL_LINE_STRIP, 16, 2);

    if (!bNoPostProcessing) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glUseProgram(hPostProcessProgram);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, triangles);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, texcoords);
        glBindTexture(GL_TEXTURE_2D, uiPostProcessTexture);
        glActiveTexture(GL_TEXTURE0);
        // The sampler takes the number of a texture unit, here 0 for GL_TEXTURE0, not the
        // texture's name.
        glUniform1i(iTexture, 0);
        // This pass clears only colour, so the rectangle must not be tested against the window's
        // depth buffer. The test is turned on again for the next frame's cube.
        glDisable(GL_DEPTH_TEST);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        glEnable(GL_DEPTH_TEST);
    }

    iFrameCount++;
}

} // namespace

// The chosen pixel format ties the steps together: it is given to the window, sets the colour
// sizes asked of EGL and then selects the configuration, so that surface and window agree.
int main(int iArgc, char **ppszArgv)
{
    TEST_GLES2_SETTINGS sSettings;
    ParseTestCommandLine(iArgc, ppszArgv, &sSettings);
    bNoPostProcessing = sSettings.bNoPostProcessing;

    QUB_DISPLAY sQubDisplay = QUBOpenDisplay(0, 0);
    if (sQubDisplay == QUB_INVALID_DISPLAY) {
        printf("Unable to connect to QUB server\n");
        return 1;
    }
    QUB_WINDOW sWindow = QUBCreateWindow(sQubDisplay, sSettings.sPosition, sSettings.sSize,
                                         sSettings.ePixelFormat, sSettings.eRotation);

    EGLDisplay sDisplay = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (eglInitialize(sDisplay, nullptr, nullptr) != EGL_TRUE)
        EGLError("eglInitialize");

    // Must run before eglChooseConfig, which would otherwise search with the default sizes of 8.
    EditAttribList(aiConfigAttribs, sSettings.ePixelFormat);
    EGLConfig asConfigs[16];
    EGLint iNumConfigs = 0;
    // At most 16 configurations are stored, and iNumConfigs says how many entries are filled.
    // Finding none still counts as success here; the search below then fails.
    if (eglChooseConfig(sDisplay, aiConfigAttribs, asConfigs, 16, &iNumConfigs) != EGL_TRUE)
        EGLError("eglChooseConfig");
    EGLConfig sConfig = nullptr;
    // The numeric value of the pixel format serves as the native visual id to look for.
    if (!ChooseConfigByNativeVisualID(sDisplay, asConfigs, &sConfig, iNumConfigs,
                                      static_cast<EGLint>(sSettings.ePixelFormat))) {
        printf("Unable to find a config matching QUB pixel format %d\n",
               static_cast<int>(sSettings.ePixelFormat));
        // Release the display so that nothing of EGL's is left behind.
        eglTerminate(sDisplay);
        return 1;
    }

    EGLSurface sSurface = eglCreateWindowSurface(
        sDisplay, sConfig, static_cast<EGLNativeWindowType>(sWindow), nullptr);
    if (sSurface == EGL_NO_SURFACE)
        EGLError("eglCreateWindowSurface");
    EGLContext sContext = eglCreateContext(sDisplay, sConfig, EGL_NO_CONTEXT, aiContextAttribs);
    if (sContext == EGL_NO_CONTEXT)
        EGLError("eglCreateContext");
    if (eglMakeCurrent(sDisplay, sSurface, sSurface, sContext) != EGL_TRUE)
        EGLError("eglMakeCurrent");

    if (Init(sSettings.sSize)) {
        // A count of 0 runs without end, 3 draws three frames, and a negative count draws none.
        for (long lFrames = 0; sSettings.lFrameCount == 0 || lFrames < sSettings.lFrameCount;
             lFrames++) {
            Display();
            eglSwapBuffers(sDisplay, sSurface);
        }
    }

    eglDestroyContext(sDisplay, sContext);
    eglDestroySurface(sDisplay, sSurface);
    // EGL keeps a destroyed context and surface alive while they are current, so this call is what
    // lets them go.
    eglMakeCurrent(sDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglTerminate(sDisplay);
    return 0;
}
