// Shared pieces of the EGL stand-in tests.
#ifndef EGL_TEST_SUPPORT_H
#define EGL_TEST_SUPPORT_H

#include "egl_beside_wsegl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_wsegl.h"

namespace egltest {

const EGLNativeDisplayType kClientDisplay = reinterpret_cast<EGLNativeDisplayType>(0);
const EGLNativeDisplayType kCompositorDisplay = reinterpret_cast<EGLNativeDisplayType>(0xffff);

inline EGLNativeWindowType Window(uintptr_t uiId) { return static_cast<EGLNativeWindowType>(uiId); }

// The display initialised, or a failed assertion.
EGLDisplay OpenDisplay(EGLNativeDisplayType hNative);

// Every configuration of the display that eglChooseConfig gives for the list.
std::vector<EGLConfig> Configs(EGLDisplay hDisplay, const EGLint *piAttribs);

// The first configuration with this native visual id and at least iDepth
// depth bits, or null.
EGLConfig ConfigWithVisual(EGLDisplay hDisplay, EGLint iVisual, EGLint iDepth = 0);

EGLint Attrib(EGLDisplay hDisplay, EGLConfig hConfig, EGLint iAttrib);

// Four bytes of a buffer at (x, y) with the row stride in bytes.
std::vector<uint8_t> PixelAt(const uint8_t *pBuffer, uint32_t uiStrideBytes, uint32_t x, uint32_t y,
                             uint32_t uiBytes);

// Open descriptors of this process.
int OpenDescriptors();

// Every test starts from a reset module and leaves no display initialised.
class EglTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace egltest

#endif
