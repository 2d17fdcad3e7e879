// The client registry forgets a client once it is unregistered: its id can
// be registered again, with new flags, also once the ids have come round.

#include <gtest/gtest.h>

#include "client.h"

namespace {

// Registers the id with the flags, then unregisters it: the registry knows
// it, with those flags, exactly in between.
::testing::AssertionResult RegisteredOnce(QUB_CLIENT sClient, KOR_UINT8 ui8Flags)
{
    // Registering a known id again would stop the process.
    if (QUBClientLookup(sClient, nullptr))
        return ::testing::AssertionFailure() << "id " << sClient << " is known before it registers";
    QUBClientRegister(sClient, ui8Flags);
    QUB_CLIENT_INFO sInfo = {};
    if (!QUBClientLookup(sClient, &sInfo))
        return ::testing::AssertionFailure() << "id " << sClient << " is not known once registered";
    if (sInfo.sClient != sClient || sInfo.ui8Flags != ui8Flags)
        return ::testing::AssertionFailure() << "id " << sClient << " is known as id "
                                             << sInfo.sClient << " with flags "
                                             << unsigned(sInfo.ui8Flags);
    QUBClientUnregister(sClient);
    if (QUBClientLookup(sClient, nullptr))
        return ::testing::AssertionFailure() << "id " << sClient << " is still known";
    if (QUBClientReceivesWMEvents(sClient) || QUBClientHasPrivilegedAccess(sClient))
        return ::testing::AssertionFailure() << "id " << sClient << " still has its flags";
    return ::testing::AssertionSuccess();
}

TEST(QubClientRegistry, UnregisteredIdCanRegisterAgain)
{
    const QUB_CLIENT sClient = 61234;
    ASSERT_TRUE(RegisteredOnce(sClient, QUB_CLIENT_FLAG_PRIVILEGED | QUB_CLIENT_FLAG_WM_EVENTS));
    ASSERT_TRUE(RegisteredOnce(sClient, 0));
}

// Ids travel in 16 bits: after 65535 of them the first comes round, and
// each registers as a new client.
TEST(QubClientRegistry, IdsThatComeRoundRegisterAgain)
{
    const QUB_CLIENT sFirst = QUBGenerateClientID();
    ASSERT_TRUE(RegisteredOnce(sFirst, 0));
    bool bCameRound = false;
    for (unsigned i = 0; i < 0xffffu; i++) {
        QUB_CLIENT sClient = QUBGenerateClientID();
        ASSERT_NE(sClient, 0u) << "after " << i;
        ASSERT_LE(sClient, 0xffffu) << "after " << i;
        ASSERT_TRUE(RegisteredOnce(sClient, QUB_CLIENT_FLAG_WM_EVENTS)) << "after " << i;
        bCameRound = bCameRound || sClient == sFirst;
    }
    EXPECT_TRUE(bCameRound) << "id " << sFirst << " did not come round";
}

}  // namespace
