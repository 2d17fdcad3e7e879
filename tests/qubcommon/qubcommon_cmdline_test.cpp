// Fatal reporters, the clock and the command-line helper.

#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <string>
#include <vector>

#include <unistd.h>

#include "cmdline.h"
#include "errhandling.h"
#include "qub_test_util.h"
#include "timing.h"

namespace {

// ---- reporters -------------------------------------------------------------------

TEST(QubReporters, FatalErrorLines)
{
    // EXPECT_EXIT runs the call in a child process, so the abort ends the child and the test goes
    // on. The pattern is anchored at both ends, so extra output on stderr would fail it. The path
    // a/b/protocol must come out as protocol.
    EXPECT_EXIT(QUBHandleErrorWithLineNum("x", "a/b/protocol", 7, "F"),
                ::testing::KilledBySignal(SIGABRT),
                "^QUB: Fatal error: x\nQUB:    \\(in F at protocol line 7\\)\n$");
    // Same expectation with backslashes: the directory part is cut for either kind of separator.
    EXPECT_EXIT(QUBHandleErrorWithLineNum("x", "a\\b\\protocol", 7, "F"),
                ::testing::KilledBySignal(SIGABRT),
                "^QUB: Fatal error: x\nQUB:    \\(in F at protocol line 7\\)\n$");
}

TEST(QubReporters, SyscallErrorLines)
{
    // errno is set inside the block, in the child and right before the call, since the reporter
    // turns the current errno into text. ENOENT gives "No such file or directory". The parentheses
    // are escaped because the expected text is a regular expression.
    EXPECT_EXIT(
        {
            errno = ENOENT;
            QUBHandleErrorWithLineNumAndErrno("calling bind()", "dir/transport.c", 42, "G");
        },
        ::testing::KilledBySignal(SIGABRT),
        "^QUB: Syscall error: calling bind\\(\\)\nQUB:    No such file or directory \\(in G\\)\n"
        "QUB:    \\(at transport.c line 42\\)\n$");
}

TEST(QubReporters, UnreachableLine)
{
    // This reporter puts the place on the same line as the message, file and line first and the
    // function last, unlike the two reporters above.
    EXPECT_EXIT(QUBReportUnreachable("/x/y/bufmgr.c", 9, "H"), ::testing::KilledBySignal(SIGABRT),
                "^QUB: Reached unreachable at bufmgr.c line 9 in H\n$");
}

TEST(QubReporters, NotDirCutsAtTheLastSeparator)
{
    // With mixed separators the last one wins, whichever kind it is: a/b\c and a\b/c both give c.
    // A name without a separator comes back whole, and one that ends in a separator gives an empty
    // string, not null.
    EXPECT_STREQ(NotDir("a/b/protocol"), "protocol");
    EXPECT_STREQ(NotDir("a\\b\\protocol"), "protocol");
    EXPECT_STREQ(NotDir("a/b\\c"), "c");
    EXPECT_STREQ(NotDir("a\\b/c"), "c");
    EXPECT_STREQ(NotDir("plain"), "plain");
    EXPECT_STREQ(NotDir("dir/"), "");
}

// ---- clock -----------------------------------------------------------------------

TEST(QubClock, SecondsAdvanceWithTheWallClock)
{
    double dStart = GetTimeSeconds();
    usleep(200 * 1000);
    double dElapsed = GetTimeSeconds() - dStart;
    // The sleep lasts 0.2 s. The lower bound leaves 10 ms for clock granularity, and the upper one
    // leaves room for a busy machine that wakes the test late.
    EXPECT_GT(dElapsed, 0.19);
    EXPECT_LT(dElapsed, 1.5);
    EXPECT_GT(dStart, 1.0e9);  // seconds since 1970
}

// ---- command line ----------------------------------------------------------------

struct Outputs {
    // Starting values differ from what the parser falls back to (ARGB8888 and rotation 0) and from
    // the 0 it stores for a missing number, so an output left alone can be told from one set to a
    // fallback.
    QUB_COORD sPosition{-1, -1};
    QUB_SIZE sSize{7, 7};
    QUB_PIXELFORMAT eFormat = QUB_PIXEL_FORMAT_RGB_565;
    QUB_ROTATION eRotation = QUB_ROTATE_180;
    int bFlagA = 0;
    int bFlagB = 0;
};

struct CmdlineCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold letters
    // and digits without spaces.
    const char *pszName;
    std::vector<std::string> asArgs;       // after the program name
    bool bNullOutputs;                     // pass null for all four outputs
    std::vector<std::string> asRemaining;  // after the program name
    Outputs sExpected;
    // The whole expected stderr text, compared exactly; an empty string means that the parser must
    // print nothing.
    const char *pszStderr;
};

// Takes the outputs in the order ProcessCommandLine takes them. The flags default to 0 so that
// cases without custom options can leave them out.
Outputs Expect(QUB_COORD sPosition, QUB_SIZE sSize, QUB_PIXELFORMAT eFormat, QUB_ROTATION eRotation,
               int bFlagA = 0, int bFlagB = 0)
{
    Outputs s;
    s.sPosition = sPosition;
    s.sSize = sSize;
    s.eFormat = eFormat;
    s.eRotation = eRotation;
    s.bFlagA = bFlagA;
    s.bFlagB = bFlagB;
    return s;
}

const Outputs kUntouched;

std::vector<CmdlineCase> CmdlineCases()
{
    // Short names for the starting values; in a case below they mean that this output must not
    // change.
    const QUB_COORD p0 = kUntouched.sPosition;
    const QUB_SIZE s0 = kUntouched.sSize;
    const QUB_PIXELFORMAT f0 = kUntouched.eFormat;
    const QUB_ROTATION r0 = kUntouched.eRotation;
    // A missing second number gives 0, not the starting value: "10" gives {10, 0}. A repeated
    // option keeps its last value. The word after an option is taken as its value even if it looks
    // like an option, so "-size -help" gives {0, 0} and prints no help. A "-size" at the very end
    // is removed and changes nothing. With null outputs the values are still removed, and bad ones
    // bring no warning.
    return {
        {"SizeRotationAndFile", {"-size", "320x240", "-rotation", "90", "file.bin"}, false,
         {"file.bin"}, Expect(p0, {320, 240}, f0, QUB_ROTATE_90), ""},
        {"Position", {"-position", "10,20"}, false, {}, Expect({10, 20}, s0, f0, r0), ""},
        {"NegativePosition", {"-position", "-5,-6"}, false, {}, Expect({-5, -6}, s0, f0, r0), ""},
        {"PositionWithOneNumber", {"-position", "10"}, false, {}, Expect({10, 0}, s0, f0, r0), ""},
        {"SizeWithOneNumber", {"-size", "640"}, false, {}, Expect(p0, {640, 0}, f0, r0), ""},
        {"SizeWithSeparatorOnly", {"-size", "640x"}, false, {}, Expect(p0, {640, 0}, f0, r0), ""},
        {"EveryPixelFormat",
         {"-pixelformat", "abgr8888", "-pixelformat", "xrgb8888"}, false, {},
         Expect(p0, s0, QUB_PIXEL_FORMAT_XRGB_8888, r0), ""},
        {"Argb1555", {"-pixelformat", "argb1555"}, false, {},
         Expect(p0, s0, QUB_PIXEL_FORMAT_ARGB_1555, r0), ""},
        {"Argb4444", {"-pixelformat", "argb4444"}, false, {},
         Expect(p0, s0, QUB_PIXEL_FORMAT_ARGB_4444, r0), ""},
        {"Xbgr8888", {"-pixelformat", "xbgr8888"}, false, {},
         Expect(p0, s0, QUB_PIXEL_FORMAT_XBGR_8888, r0), ""},
        {"Rgb565", {"-pixelformat", "rgb565"}, false, {},
         Expect(p0, s0, QUB_PIXEL_FORMAT_RGB_565, r0), ""},
        {"Argb8888", {"-pixelformat", "argb8888"}, false, {},
         Expect(p0, s0, QUB_PIXEL_FORMAT_ARGB_8888, r0), ""},
        {"BadPixelFormat", {"-pixelformat", "rgba"}, false, {},
         Expect(p0, s0, QUB_PIXEL_FORMAT_ARGB_8888, r0),
         "Bad pixel format argument, using ARGB8888 instead\n"},
        {"Rotations", {"-rotation", "270", "x", "-rotation", "0"}, false, {"x"},
         Expect(p0, s0, f0, QUB_ROTATE_0), ""},
        {"Rotation180", {"-rotation", "180"}, false, {}, Expect(p0, s0, f0, QUB_ROTATE_180), ""},
        {"BadRotation", {"-rotation", "45"}, false, {}, Expect(p0, s0, f0, QUB_ROTATE_0),
         "Bad rotation argument, using 0 instead\n"},
        {"NullOutputsStillRemoveValues",
         {"-size", "100x100", "-position", "1,2", "-pixelformat", "bad", "-rotation", "bad", "k"},
         true, {"k"}, kUntouched, ""},
        {"OptionWithoutValueAtTheEnd", {"a", "-size"}, false, {"a"}, kUntouched, ""},
        {"ValueLooksLikeAnOption", {"-size", "-help"}, false, {}, Expect(p0, {0, 0}, f0, r0), ""},
        {"CustomFlagsAnywhere", {"one", "-flaga", "two", "-flagb"}, false, {"one", "two"},
         Expect(p0, s0, f0, r0, 1, 1), ""},
        {"UnknownStaysInOrder", {"-x", "-size", "2x3", "-y"}, false, {"-x", "-y"},
         Expect(p0, {2, 3}, f0, r0), ""},
    };
}

// GoogleTest finds this overload by argument type and uses it when it prints a parameter; without
// it a failure would show the struct as raw bytes.
void PrintTo(const CmdlineCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

class QubCommandLine : public ::testing::TestWithParam<CmdlineCase> {};

// Builds an argv from the case, runs the parser with stderr captured, then compares what is left
// of argv, the four outputs, the flags and the warning text.
TEST_P(QubCommandLine, ParsesAndRemoves)
{
    const CmdlineCase &sCase = GetParam();
    std::vector<std::string> asStore = {"prog"};
    asStore.insert(asStore.end(), sCase.asArgs.begin(), sCase.asArgs.end());
    // The parser takes writable char pointers, so argv points into the strings of asStore. They
    // are collected after the last insert, because a growing vector would move its strings and
    // leave the pointers dangling.
    std::vector<char *> apszArgv;
    for (std::string &s : asStore)
        apszArgv.push_back(&s[0]);
    // The closing null is left out of iArgc, as in the argv that main receives.
    apszArgv.push_back(nullptr);
    int iArgc = static_cast<int>(asStore.size());

    Outputs sOut;
    // Belongs to "-flagz", which no case passes, so it must still be 0 at the end.
    int bUnrelated = 0;
    const CMDLINE_OPTIONS asOptions[] = {
        {"-flaga", &sOut.bFlagA, "first flag"},
        {"-flagb", &sOut.bFlagB, nullptr},
        {"-flagz", &bUnrelated, nullptr},
        {nullptr, nullptr, nullptr},
    };
    qubtest::CaptureFD sErr(2);
    if (sCase.bNullOutputs)
        ProcessCommandLine(&iArgc, apszArgv.data(), nullptr, nullptr, nullptr, nullptr, asOptions);
    else
        ProcessCommandLine(&iArgc, apszArgv.data(), &sOut.sPosition, &sOut.sSize, &sOut.eFormat,
                           &sOut.eRotation, asOptions);
    std::string sStderr = sErr.Text();
    sErr.Restore();

    std::vector<std::string> asRemaining;
    // The parser shrinks argv in place and lowers iArgc. SizeRotationAndFile starts with 6 entries
    // and ends with 2, "prog" and "file.bin", so the loop collects one string.
    for (int i = 1; i < iArgc; i++)
        asRemaining.push_back(apszArgv[i]);
    EXPECT_EQ(asRemaining, sCase.asRemaining);
    EXPECT_STREQ(apszArgv[0], "prog");
    EXPECT_EQ(sOut.sPosition.iX, sCase.sExpected.sPosition.iX);
    EXPECT_EQ(sOut.sPosition.iY, sCase.sExpected.sPosition.iY);
    EXPECT_EQ(sOut.sSize.uiWidth, sCase.sExpected.sSize.uiWidth);
    EXPECT_EQ(sOut.sSize.uiHeight, sCase.sExpected.sSize.uiHeight);
    EXPECT_EQ(sOut.eFormat, sCase.sExpected.eFormat);
    EXPECT_EQ(sOut.eRotation, sCase.sExpected.eRotation);
    EXPECT_EQ(sOut.bFlagA, sCase.sExpected.bFlagA);
    EXPECT_EQ(sOut.bFlagB, sCase.sExpected.bFlagB);
    EXPECT_EQ(bUnrelated, 0);
    EXPECT_EQ(sStderr, sCase.pszStderr);
}

// The lambda names each test after its case, as in
// Vectors/QubCommandLine.ParsesAndRemoves/BadRotation, instead of giving it a bare index.
INSTANTIATE_TEST_SUITE_P(Vectors, QubCommandLine, ::testing::ValuesIn(CmdlineCases()),
                         [](const ::testing::TestParamInfo<CmdlineCase> &sInfo) {
                             return std::string(sInfo.param.pszName);
                         });

TEST(QubCommandLineExtra, NameMatchingTwoEntriesSetsBoth)
{
    char acProg[] = "prog", acOpt[] = "-same";
    char *apszArgv[] = {acProg, acOpt, nullptr};
    int iArgc = 2;
    // Both table entries carry the same name, so the search must go on after the first match. The
    // argument itself is removed once: iArgc goes from 2 to 1.
    int bFirst = 0, bSecond = 0;
    const CMDLINE_OPTIONS asOptions[] = {
        {"-same", &bFirst, nullptr}, {"-same", &bSecond, nullptr}, {nullptr, nullptr, nullptr}};
    ProcessCommandLine(&iArgc, apszArgv, nullptr, nullptr, nullptr, nullptr, asOptions);
    EXPECT_EQ(iArgc, 1);
    EXPECT_EQ(bFirst, 1);
    EXPECT_EQ(bSecond, 1);
}

// "-help" prints only the lines of the outputs given, then exits with 1.
void RunHelp(bool bAllOutputs)
{
    char acProg[] = "qub_prog", acHelp[] = "-help", acRest[] = "-size";
    char *apszArgv[] = {acProg, acHelp, acRest, nullptr};
    int iArgc = 3;
    // Left without values on purpose of the path taken: their addresses select the help lines, and
    // the process exits before a value would be needed.
    QUB_COORD sPosition;
    QUB_SIZE sSize;
    QUB_PIXELFORMAT eFormat;
    QUB_ROTATION eRotation;
    int bNoComp = 0, bQuiet = 0;
    const CMDLINE_OPTIONS asOptions[] = {{"-nocomp", &bNoComp, "Disable composition"},
                                         {"-quiet", &bQuiet, nullptr},
                                         {nullptr, nullptr, nullptr}};
    // stdout goes to stderr so that the death test sees it.
    dup2(2, 1);
    // If this call returned instead of exiting, EXPECT_EXIT would report a failure, as the child
    // has to end with code 1.
    if (bAllOutputs)
        ProcessCommandLine(&iArgc, apszArgv, &sPosition, &sSize, &eFormat, &eRotation, asOptions);
    else
        ProcessCommandLine(&iArgc, apszArgv, nullptr, &sSize, nullptr, nullptr, asOptions);
}

TEST(QubCommandLineExtra, HelpWithEveryOutput)
{
    // The built-in options come first in a fixed order, then the custom ones in table order. The
    // heading takes the program name from argv[0], and a null help text prints as "(no help)".
    EXPECT_EXIT(RunHelp(true), ::testing::ExitedWithCode(1),
                "^qub_prog options:\n"
                "  -position X,Y   Position window at \\(X,Y\\)\n"
                "  -size WxH       Create window with size WxH\n"
                "  -pixelformat P  Create window with pixel format P\n"
                "                  P can be: argb8888 abgr8888 rgb565 argb1555 argb4444 xbgr8888 "
                "xrgb8888\n"
                "  -rotation R     Set \\(clockwise\\) rotation\n"
                "                  R can be: 0 90 180 270\n"
                "  -nocomp         Disable composition\n"
                "  -quiet          \\(no help\\)\n$");
}

TEST(QubCommandLineExtra, HelpLeavesOutOutputsNotGiven)
{
    // RunHelp(false) passes just the size output, so the other built-in lines vanish while the
    // custom options stay.
    EXPECT_EXIT(RunHelp(false), ::testing::ExitedWithCode(1),
                "^qub_prog options:\n"
                "  -size WxH       Create window with size WxH\n"
                "  -nocomp         Disable composition\n"
                "  -quiet          \\(no help\\)\n$");
}

TEST(QubCommandLineExtra, ShiftNumericArgument)
{
    char acProg[] = "prog", acNum[] = "42", acNext[] = "next";
    char *apszArgv[] = {acProg, acNum, acNext, nullptr};
    int iArgc = 3;
    int iValue = -1;
    // Reads argv[1] as a number and closes the gap: 42 is stored, iArgc drops from 3 to 2 and
    // "next" moves to slot 1.
    ShiftNumericArgument(&iArgc, apszArgv, &iValue);
    EXPECT_EQ(iValue, 42);
    ASSERT_EQ(iArgc, 2);
    EXPECT_STREQ(apszArgv[1], "next");

    // A count of 1 means no argument, though the array still holds "next" in slot 1. The function
    // must go by the count and leave both the value and the count alone.
    int iOnlyProg = 1;
    iValue = -1;
    ShiftNumericArgument(&iOnlyProg, apszArgv, &iValue);
    EXPECT_EQ(iValue, -1);
    EXPECT_EQ(iOnlyProg, 1);
}

}  // namespace
