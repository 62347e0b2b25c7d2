// Registry keys as text: one line per key with its values, depth first.
#include "sim/pnp/registry_dump.h"

#include "sim/machine.h"

#include <gtest/gtest.h>

namespace
{

// The keys are created with b\leaf before a, while the expected text lists a first, so siblings
// must come out by name and not by creation order.
TEST(RegistryDump, OneLinePerKeyWithEveryKindOfValue)
{
    sim::Machine machine;
    auto& registry = machine.Registry();
    const std::u16string root = u"\\Registry\\Machine\\SOFTWARE\\DumpTest";
    registry.CreateKeyPath(root + u"\\b\\leaf");
    registry.CreateKeyPath(root + u"\\a");
    registry.SetString(root, u"", u"default text");
    registry.SetString(root, u"Text", u"x\\y");
    // The literal's implicit terminator supplies the final empty string of the list: 4 + 4 + 1 = 9
    // characters, 18 bytes.
    static const char16_t kList[] = u"one\0two\0";
    registry.SetValue(root, u"List", REG_MULTI_SZ, std::span(reinterpret_cast<const UCHAR*>(kList), sizeof(kList)));
    registry.SetDword(root + u"\\a", u"Count", 0x2A);
    const UCHAR bytes[] = {0x41, 0x00, 0xFE};
    registry.SetValue(root + u"\\b\\leaf", u"Blob", REG_BINARY, bytes);
    // Two bytes are too few for a REG_DWORD, so the dump is expected to fall back to the type
    // number and the raw bytes.
    const UCHAR shortDword[] = {1, 2};
    registry.SetValue(root + u"\\b\\leaf", u"Odd", REG_DWORD, shortDword);

    EXPECT_EQ(sim::pnp::DumpRegistryTree(registry, root),
              "\\Registry\\Machine\\SOFTWARE\\DumpTest: (default) = REG_SZ \"default text\"; Text = REG_SZ \"x\\y\"; "
              "List = REG_MULTI_SZ \"one\" \"two\"\n"
              "\\Registry\\Machine\\SOFTWARE\\DumpTest\\a: Count = REG_DWORD 0x0000002A\n"
              "\\Registry\\Machine\\SOFTWARE\\DumpTest\\b\n"
              "\\Registry\\Machine\\SOFTWARE\\DumpTest\\b\\leaf: Blob = REG_BINARY 41 00 FE; Odd = type 4 01 02\n");
    // A key that does not exist gives empty text.
    EXPECT_EQ(sim::pnp::DumpRegistryTree(registry, root + u"\\missing"), "");
}

} // namespace
