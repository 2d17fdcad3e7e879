// The buffer budget made from the memory figures read at start: a quarter
// of the least of the physical memory and the memory limit, unless
// QUB_BUFFER_MEMORY_MIB gives it, and the start line that says the limit
// (or why none could be read) and the budget.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "membudget.h"
#include "memlimit.h"

namespace {

const uint64_t kMiB = uint64_t{1} << 20;
// A quarter of this is 4096 MiB, the budget expected wherever neither a smaller limit nor the
// variable decides.
const uint64_t kPhysical = 16384 * kMiB;

// Figures as after a read that found a limit at pszAt. The fields not set keep their defaults; the
// machine's memory goes to QUBMemBudgetChoose() as an argument of its own.
QUBMemoryFigures Limit(uint64_t ui64Bytes, const char *pszAt)
{
    QUBMemoryFigures sFigures;
    sFigures.ui64Limit = ui64Bytes;
    sFigures.sLimitAt = pszAt;
    return sFigures;
}

// Figures as after a failed read: the limit stays at its default, so the budget comes from the
// physical memory, and the reason shows only in the start line.
QUBMemoryFigures Problem(const char *pszProblem)
{
    QUBMemoryFigures sFigures;
    sFigures.sProblem = pszProblem;
    return sFigures;
}

struct BudgetCase {
    const char *pszName;
    QUBMemoryFigures sFigures;
    uint64_t ui64Physical;
    const char *pszValue; // QUB_BUFFER_MEMORY_MIB; nullptr: unset
    uint64_t ui64Budget;
    // The whole start line with its newline, compared byte for byte.
    const char *pszLine;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BudgetCase; without it a failure would dump the raw bytes of the case.
void PrintTo(const BudgetCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

// The expected lines below spell this text out again in parentheses, so a change here needs the
// same change there.
const char kOutside[] = "the server's memory cgroup /.. lies outside its cgroup namespace";

// The rows pin the edges of the choice. 768 MiB + 3 bytes prints as 768 MiB, and its quarter,
// rounded down to whole bytes, is exactly 192 MiB. A limit equal to the physical memory gives the
// same 4096 MiB either way, and the line then names the physical memory. A value in the variable
// wins even above the limit: 1024 MiB under a limit of 256 MiB.
const BudgetCase kCases[] = {
    {"NoLimit", QUBMemoryFigures(), kPhysical, nullptr, 4096 * kMiB,
     "qub_server: no memory limit; buffer budget 4096 MiB, a quarter of the physical memory\n"},
    {"LimitBelowThePhysicalMemory", Limit(256 * kMiB, "/sys/fs/cgroup/memory/x"), kPhysical,
     nullptr, 64 * kMiB,
     "qub_server: memory limit 256 MiB (/sys/fs/cgroup/memory/x); buffer budget 64 MiB, a "
     "quarter of it\n"},
    {"LimitOfOddBytes", Limit(768 * kMiB + 3, "/sys/fs/cgroup/x"), kPhysical, nullptr, 192 * kMiB,
     "qub_server: memory limit 768 MiB (/sys/fs/cgroup/x); buffer budget 192 MiB, a quarter of "
     "it\n"},
    {"LimitOfThePhysicalMemory", Limit(kPhysical, "/sys/fs/cgroup/x"), kPhysical, nullptr,
     4096 * kMiB,
     "qub_server: memory limit 16384 MiB (/sys/fs/cgroup/x); buffer budget 4096 MiB, a quarter "
     "of the physical memory\n"},
    {"LimitAboveThePhysicalMemory", Limit(2 * kPhysical, "/sys/fs/cgroup/x"), kPhysical, nullptr,
     4096 * kMiB,
     "qub_server: memory limit 32768 MiB (/sys/fs/cgroup/x); buffer budget 4096 MiB, a quarter "
     "of the physical memory\n"},
    {"VariableWithoutALimit", QUBMemoryFigures(), kPhysical, "8", 8 * kMiB,
     "qub_server: no memory limit; buffer budget 8 MiB (QUB_BUFFER_MEMORY_MIB)\n"},
    {"VariableUnderALimit", Limit(256 * kMiB, "/sys/fs/cgroup/memory/x"), kPhysical, "8", 8 * kMiB,
     "qub_server: memory limit 256 MiB (/sys/fs/cgroup/memory/x); buffer budget 8 MiB "
     "(QUB_BUFFER_MEMORY_MIB)\n"},
    {"VariablePastTheLimit", Limit(256 * kMiB, "/sys/fs/cgroup/memory/x"), kPhysical, "1024",
     1024 * kMiB,
     "qub_server: memory limit 256 MiB (/sys/fs/cgroup/memory/x); buffer budget 1024 MiB "
     "(QUB_BUFFER_MEMORY_MIB)\n"},
    {"LimitCouldNotBeRead", Problem(kOutside), kPhysical, nullptr, 4096 * kMiB,
     "qub_server: no memory limit could be read (the server's memory cgroup /.. lies outside its "
     "cgroup namespace); buffer budget 4096 MiB, a quarter of the physical memory\n"},
    {"LimitCouldNotBeReadAndVariable", Problem(kOutside), kPhysical, "8", 8 * kMiB,
     "qub_server: no memory limit could be read (the server's memory cgroup /.. lies outside its "
     "cgroup namespace); buffer budget 8 MiB (QUB_BUFFER_MEMORY_MIB)\n"},
    // Paths may hold any byte: the line shows them as the log does.
    {"PathsAsTheLogShowsThem", Limit(256 * kMiB, "/sys/fs/cgroup/a\\b\nc"), kPhysical, nullptr,
     64 * kMiB,
     "qub_server: memory limit 256 MiB (/sys/fs/cgroup/a\\x5cb\\x0ac); buffer budget 64 MiB, a "
     "quarter of it\n"},
    {"ProblemAsTheLogShowsIt",
     Problem("cannot read /sys/fs/cgroup/a\nb/memory.max (Is a directory)"), kPhysical, nullptr,
     4096 * kMiB,
     "qub_server: no memory limit could be read (cannot read /sys/fs/cgroup/a\\x0ab/memory.max "
     "(Is a directory)); buffer budget 4096 MiB, a quarter of the physical memory\n"},
};

class QubMemoryBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(QubMemoryBudget, IsChosenAndSaid)
{
    const BudgetCase &sCase = GetParam();
    // The variable's value is passed in, so no case has to change the environment of the process.
    QUBMemBudgetChoice sChoice =
        QUBMemBudgetChoose(sCase.sFigures, sCase.ui64Physical, sCase.pszValue);
    EXPECT_EQ(sChoice.sError, "");
    EXPECT_EQ(sChoice.ui64Budget, sCase.ui64Budget);
    EXPECT_EQ(sChoice.sLine, sCase.pszLine);
}

// The row names become the ends of the test names, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(QubMemory, QubMemoryBudget, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BudgetCase> &sInfo) {
                             return std::string(sInfo.param.pszName);
                         });

// A value that is not a positive whole number of MiB is refused, under a
// limit or not, with the value in the reason.
TEST(QubMemoryBudgetValue, RefusedValueSaysWhy)
{
    // One of each state a read can end in: no limit, a limit, and a failure.
    const QUBMemoryFigures asFigures[] = {QUBMemoryFigures(), Limit(256 * kMiB, "/sys/fs/cgroup/x"),
                                          Problem(kOutside)};
    for (const QUBMemoryFigures &sFigures : asFigures) {
        // The value starts with a valid number, so a parser that stopped at the first other
        // character would take it as 8.
        QUBMemBudgetChoice sChoice = QUBMemBudgetChoose(sFigures, kPhysical, "8x");
        // The upper bound is 2^44 - 1: that many MiB is 2^64 - 2^20 bytes, the most whole MiB that
        // 64 bits hold, and one more would overflow.
        EXPECT_EQ(sChoice.sError, "QUB_BUFFER_MEMORY_MIB must be a whole number of MiB from 1 to "
                                  "17592186044415, not \"8x\"");
        // A refusal leaves the line empty, just as an accepted choice leaves the error empty.
        EXPECT_EQ(sChoice.sLine, "");
    }
}

} // namespace
