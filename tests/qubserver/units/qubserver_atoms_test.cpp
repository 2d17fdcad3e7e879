// The atom table at size: ids in order of first interning, every name found
// again under its id, whatever was interned in between.

#include <gtest/gtest.h>

#include <string>

#include "atom.h"
#include "zelsrv.h"

namespace {

std::string NameOf(QUB_ATOM sAtom)
{
    char *pszName = nullptr;
    if (!QUBAtomName(sAtom, &pszName))
        return "<none>";
    std::string sName = pszName;
    ZELSRVFreeUserModeMem(pszName);
    return sName;
}

TEST(QubServerAtomTable, ManyNamesKeepTheirIdsAndOrder)
{
    QUBAtomInitialise();
    const unsigned kCount = 20000;
    for (unsigned i = 0; i < kCount; i++)
        ASSERT_EQ(QUBAtomIntern(("n" + std::to_string(i)).c_str()), i + 1);
    // Again, backwards and mixed with the empty name and prefixes: the
    // same atoms, and new names get the next ids.
    for (unsigned i = kCount; i-- > 0;)
        ASSERT_EQ(QUBAtomIntern(("n" + std::to_string(i)).c_str()), i + 1);
    EXPECT_EQ(QUBAtomIntern(""), kCount + 1);
    EXPECT_EQ(QUBAtomIntern("n"), kCount + 2);
    EXPECT_EQ(QUBAtomIntern("n1"), 2u);
    EXPECT_EQ(QUBAtomIntern(""), kCount + 1);
    EXPECT_EQ(NameOf(1), "n0");
    EXPECT_EQ(NameOf(kCount), "n" + std::to_string(kCount - 1));
    EXPECT_EQ(NameOf(kCount + 1), "");
    EXPECT_EQ(NameOf(kCount + 2), "n");
    EXPECT_EQ(NameOf(kCount + 3), "<none>");
    EXPECT_EQ(NameOf(0), "<none>");
    EXPECT_TRUE(QUBAtomExists(kCount + 2));
    EXPECT_FALSE(QUBAtomExists(kCount + 3));

    // A new start forgets them all.
    QUBAtomInitialise();
    EXPECT_FALSE(QUBAtomExists(1));
    EXPECT_EQ(QUBAtomIntern("n5"), 1u);
}

}  // namespace
