// What the window-system module tests share: the module's table and a
// child process runner.
#ifndef WSEGL_TEST_ENV_H
#define WSEGL_TEST_ENV_H

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wsegl.h"

namespace wstest {

inline const WSEGL_FunctionTable &Table()
{
    return *WSEGL_GetFunctionTablePointer();
}

struct ChildResult {
    int iStatus = -1;  // exit status, or -1 when killed or timed out
    std::string sOutput;  // stdout and stderr together
};

// Runs a program with extra environment entries ("NAME=value"), bounded.
ChildResult RunChild(const std::vector<std::string> &asArgs, const std::vector<std::string> &asEnv,
                     int iTimeoutMs = 10000);

}  // namespace wstest

#endif
