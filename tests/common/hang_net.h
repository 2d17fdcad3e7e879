// How long a test waits for what must come before it takes it for a hang.
// Only a net: a wait ends as soon as what it waits for comes. A compositor's
// first frame takes two seconds alone in the sanitizer build, and up to a
// minute with eight times as many tests as cores at once, each compiling
// its shaders afresh.
#ifndef MFTEST_HANG_NET_H
#define MFTEST_HANG_NET_H

namespace mftest {

const int kHangNetMs = 120000;

}  // namespace mftest

#endif
