// Configurations of a display.
#ifndef PLATFORM_EGL_CONFIG_H
#define PLATFORM_EGL_CONFIG_H

#include "egl_internal.h"

namespace pegl {

// Longest capability or configuration list read from the module.
constexpr int kMaxListEntries = 256;

void BuildConfigs(Display &sDisplay, const WSEGLCaps *psCaps, WSEGLConfig *psConfigs);
bool ConfigAttrib(const Config &sConfig, EGLint iAttrib, EGLint *piValue);
// EGL_SUCCESS with the matching configurations in EGL's order, or the error.
EGLint ChooseConfigs(const Display &sDisplay, const EGLint *piAttribs, std::vector<Config *> &apsOut);

}  // namespace pegl

#endif
