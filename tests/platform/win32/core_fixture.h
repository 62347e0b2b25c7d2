// A machine and one user process that the test's thread runs in; each test ends with no handle
// left open in the process.
#pragma once

#include "platform/km/kernel.h"
#include "platform/km/object_manager.h"
#include "platform/win32/device_io_knobs.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

namespace win32test
{

class UserProcess : public testing::Test
{
protected:
    void TearDown() override
    {
        EXPECT_EQ(process.OpenHandleCount(), 0u) << testing::PrintToString(process.DescribeHandles());
    }

    sim::Machine machine;
    platform::km::Process& process = machine.Kernel().CreateProcess("app");
    platform::km::ProcessScope scope{process};
};

// A scripted device that answers every request with a function of the test.
class FunctionDevice : public platform::win32::ScriptedDevice
{
public:
    using Answer = std::function<NTSTATUS(ULONG code, const void* input, ULONG inputBytes, void* output,
                                          ULONG outputBytes, ULONG* bytesReturned)>;
    explicit FunctionDevice(Answer answer) : m_answer(std::move(answer)) {}
    NTSTATUS Control(ULONG code, const void* input, ULONG inputBytes, void* output, ULONG outputBytes,
                     ULONG* bytesReturned) override
    {
        return m_answer(code, input, inputBytes, output, outputBytes, bytesReturned);
    }

private:
    Answer m_answer;
};

} // namespace win32test
