// What the Plug and Play tests share: a machine with the test driver loaded, and text helpers.
#pragma once

#include "sim/machine.h"
#include "sim/pnp/wide_text.h"
#include "tests/sim/pnp/test_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test
{

class PnpTest : public ::testing::Test
{
protected:
    PnpTest() { pnp_driver::Reset(); }

    void LoadTestDriver()
    {
        ASSERT_EQ(machine.Pnp().LoadDriver(pnp_driver::DriverEntry, pnp_driver::kServiceName), STATUS_SUCCESS);
    }

    sim::pnp::PnpManager& Pnp() { return machine.Pnp(); }
    std::string Path(PDEVICE_OBJECT pdo) { return sim::pnp::Narrow(Pnp().InstancePath(pdo)); }

    sim::Machine machine;
};

inline std::string StatusText(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

// The log lines that start with one of `prefixes` (to leave out the ones a test does not
// look at).
inline std::vector<std::string> LinesStartingWith(const std::vector<std::string>& log,
                                                  std::initializer_list<std::string_view> prefixes)
{
    std::vector<std::string> lines;
    for (const std::string& line : log)
    {
        for (std::string_view prefix : prefixes)
        {
            if (line.compare(0, prefix.size(), prefix) == 0)
            {
                lines.push_back(line);
                break;
            }
        }
    }
    return lines;
}

// Whether `text` has the shape: '#' stands for one lower-case hexadecimal digit, every other
// character for itself.
inline bool HasShape(std::string_view text, std::string_view shape)
{
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (shape[i] == '#' ? !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) : c != shape[i])
            return false;
    }
    return true;
}

inline constexpr std::string_view kGuidShape = "{########-####-####-####-############}";

} // namespace test
