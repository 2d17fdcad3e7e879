// How long a test waits for what must come before it takes it for a hang.
// Only a net: a wait ends as soon as what it waits for comes. A compositor's
// first frame takes over a second alone in the sanitizer build, and ten
// times that with several times as many tests as cores running at once,
// each compiling its shaders afresh.
#ifndef MFTEST_HANG_NET_H
#define MFTEST_HANG_NET_H

namespace mftest {

const int kHangNetMs = 60000;

}  // namespace mftest

#endif
