// The error-name and opcode-name tables.
#include <gtest/gtest.h>

#include <string>

#include "errstring.h"
#include "opstring.h"

namespace {

// Looks up chosen codes in the two name functions and compares the exact text, including the
// placeholders for codes without a name. The rows sit on both sides of the end of each table, at
// 16 and 17 for errors and at 30 and 31 for opcodes.
TEST(QublibNames, ErrorNames)
{
    const struct {
        unsigned uiCode;
        const char *pszName;
    } asCases[] = {
        {0, "<invalid error>"}, {1, "BAD_REQUEST"},   {2, "BAD_WINDOW"},
        {9, "BAD_RANGE"},       {12, "BAD_AUTH"},     {15, "BAD_NAMESPACE"},
        {16, "LOCK_UNAVAILABLE"}, {17, "<invalid error>"}, {255, "<invalid error>"},
    };
    for (const auto &s : asCases)
        EXPECT_EQ(std::string(QUBErrorString(static_cast<KOR_UINT8>(s.uiCode))), s.pszName)
            << s.uiCode;
    // Covers the whole range of the 8-bit argument; 16 is the length of "LOCK_UNAVAILABLE".
    for (unsigned i = 0; i < 256; i++)
        EXPECT_LE(std::string(QUBErrorString(static_cast<KOR_UINT8>(i))).size(), 16u) << i;
}

TEST(QublibNames, OpcodeNames)
{
    // Unused slots inside the table, such as 29, answer differently from opcodes past its end.
    const struct {
        unsigned uiOpcode;
        const char *pszName;
    } asCases[] = {
        {0, "NOOP"},           {1, "CLIENT_ANNOUNCE"}, {5, "<unused."},
        {7, "<unused>"},       {8, "READ_PROPERTY"},   {12, "DESTROY_WINDOW"},
        {16, "ERROR"},         {17, "PROPERTY_LENGTH"}, {23, "ATOM_NAME"},
        {26, "LOCK_BUFFER"},   {29, "<unused>"},       {30, "SEND_EVENT"},
        {31, "<invalid opcode>"}, {127, "<invalid opcode>"}, {255, "<invalid opcode>"},
    };
    for (const auto &s : asCases)
        EXPECT_EQ(std::string(QUBOpcodeString(static_cast<KOR_UINT8>(s.uiOpcode))), s.pszName)
            << s.uiOpcode;
}

}  // namespace
