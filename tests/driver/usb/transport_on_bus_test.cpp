// The USB transport over the simulated host controller: configuring the default device and
// selecting its capture alternate, chains of isochronous reads resubmitted from their
// callbacks (frames per transfer, DISPATCH_LEVEL, one completion per submission), and a
// removal with transfers in flight: each callback once with a failure, the pools idle again
// and a teardown without violations.
#include "driver/usb/usb_transport.h"
#include "sim/devices/device_models.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace
{

using platform::Ticks;
constexpr Ticks kFrame = platform::kTicksPerMillisecond;
constexpr UCHAR kCaptureInterface = sim::devices::models::kCaptureInterface;
constexpr UCHAR kCapture = sim::devices::models::kCaptureEndpoint;
// 8 microframes of one packet each at bInterval 1: one 1 ms frame per transfer.
constexpr ULONG kPacketsPerTransfer = 8;

class Probe final : public CUSBCL
{
public:
    VOID OnUrbComplete(NTSTATUS, PURB) override { ++hookCalls; }
    std::atomic<int> hookCalls{0};
};

// A chain of reads on one pipe: every successful completion submits the next read until
// `rounds` reads were submitted; a failed one ends the chain.
struct Chain
{
    CUSBCL* transport = nullptr;
    const USBD_PIPE_INFORMATION* pipe = nullptr;
    std::vector<UCHAR> buffer;
    int rounds = 0;

    std::atomic<int> submitted{0};
    std::atomic<int> callbacks{0};
    std::atomic<int> failures{0};
    std::atomic<int> notDispatch{0};
    std::atomic<int> wrongFrames{0};
    std::atomic<int> tooManyBytes{0};
    std::atomic<int> resubmitRefused{0};
    std::atomic<int> callbacksAfterFailure{0};
    std::atomic<bool> failed{false};
    NTSTATUS firstFailure = STATUS_SUCCESS;

    NTSTATUS Submit()
    {
        NTSTATUS status = transport->IsochRead(pipe, buffer.data(), ULONG(buffer.size()), Callback, this, 0);
        if (status == STATUS_SUCCESS)
            ++submitted;
        return status;
    }

    static VOID Callback(NTSTATUS IoStatus, ULONG Bytes, PVOID Context, ULONG Frames)
    {
        auto* self = static_cast<Chain*>(Context);
        if (KeGetCurrentIrql() != DISPATCH_LEVEL)
            ++self->notDispatch;
        if (Frames != ULONG(self->buffer.size()) / self->pipe->MaximumPacketSize / kPacketsPerTransfer)
            ++self->wrongFrames;
        if (Bytes > self->buffer.size())
            ++self->tooManyBytes;
        if (self->failed.load())
            ++self->callbacksAfterFailure;
        if (!NT_SUCCESS(IoStatus))
        {
            if (!self->failed.exchange(true))
                self->firstFailure = IoStatus;
            ++self->failures;
            if (Bytes != 0)
                ++self->tooManyBytes;
        }
        else if (self->submitted.load() < self->rounds && self->Submit() != STATUS_SUCCESS)
        {
            ++self->resubmitRefused;
        }
        ++self->callbacks;
    }
};

class TransportOnBus : public testing::Test
{
protected:
    void SetUp() override
    {
        pdo = machine.Bus().Plug(
            std::shared_ptr<sim::devices::UsbDevice>(sim::devices::models::DefaultUac20Duplex().release()));
        ASSERT_NE(pdo, nullptr);
        transport = std::make_unique<Probe>();
        ASSERT_EQ(transport->Initialize(pdo, 0), STATUS_SUCCESS);
        ASSERT_TRUE(transport->IsHighSpeed());
        ULONG count = 0;
        PUSBD_INTERFACE_LIST_ENTRY list = transport->CreateInterfaceList(&count);
        ASSERT_NE(list, nullptr);
        NTSTATUS status = transport->ConfigurationRequest(list, count);
        ExFreePool(list);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_EQ(transport->SelectAlternate(kCaptureInterface, 1), STATUS_SUCCESS);
        capture = transport->FindPipe(kCapture);
        ASSERT_NE(capture, nullptr);
    }

    void TearDown() override
    {
        // No transfer may be out when the transport goes; the machine's teardown checks pool
        // and the bus.
        if (transport)
        {
            EXPECT_TRUE(RunUntil([&] { return transport->GetFreeIrpCount() == CUSBCL::DefaultIrpCount; }));
        }
        transport.reset();
    }

    bool RunUntil(const std::function<bool()>& condition, Ticks timeout = 1000 * kFrame)
    {
        return machine.RunUntil(condition, timeout);
    }

    void StartChain(Chain& chain, ULONG transfers, int rounds)
    {
        chain.transport = transport.get();
        chain.pipe = capture;
        chain.buffer.assign(transfers * kPacketsPerTransfer * capture->MaximumPacketSize, 0);
        chain.rounds = rounds;
        ASSERT_EQ(chain.Submit(), STATUS_SUCCESS);
    }

    sim::Machine machine;
    PDEVICE_OBJECT pdo = nullptr;
    std::unique_ptr<Probe> transport;
    PUSBD_PIPE_INFORMATION capture = nullptr;
};

TEST_F(TransportOnBus, ConfiguresAndSelectsTheCaptureAlternate)
{
    EXPECT_NE(transport->GetConfigurationHandle(), nullptr);
    EXPECT_EQ(capture->PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(capture->EndpointAddress, kCapture);
    EXPECT_NE(capture->PipeHandle, nullptr);
    EXPECT_GT(capture->MaximumPacketSize, 0u);
    EXPECT_EQ(transport->GetPipeInterval(capture), 1u) << "bInterval 1 at high speed: every microframe";
    EXPECT_EQ(transport->GetFreeIrpCount(), CUSBCL::DefaultIrpCount);
    EXPECT_TRUE(machine.Bus().Violations().empty());
}

TEST_F(TransportOnBus, ReadsResubmittedFromTheCallbackEachCompleteOnce)
{
    // One chain of one-frame reads and one of two-frame reads on the same pipe.
    constexpr int kRounds = 6;
    Chain single;
    Chain twice;
    StartChain(single, 1, kRounds);
    StartChain(twice, 2, kRounds);
    ASSERT_TRUE(RunUntil([&] { return single.callbacks.load() == kRounds && twice.callbacks.load() == kRounds; }));
    machine.RunFor(5 * kFrame);
    for (Chain* chain : {&single, &twice})
    {
        EXPECT_EQ(chain->submitted.load(), kRounds);
        EXPECT_EQ(chain->callbacks.load(), kRounds) << "no callback beyond the submissions";
        EXPECT_EQ(chain->failures.load(), 0);
        EXPECT_EQ(chain->resubmitRefused.load(), 0);
        EXPECT_EQ(chain->notDispatch.load(), 0);
        EXPECT_EQ(chain->wrongFrames.load(), 0) << "frames = packets / 8 at bInterval 1";
        EXPECT_EQ(chain->tooManyBytes.load(), 0);
    }
    EXPECT_EQ(transport->hookCalls.load(), 2 * kRounds);
    EXPECT_TRUE(RunUntil([&] { return transport->GetFreeIrpCount() == CUSBCL::DefaultIrpCount; }));
    EXPECT_TRUE(machine.Bus().Violations().empty());
}

TEST_F(TransportOnBus, RemovalFailsEveryTransferInFlightOnceAndLeavesNothingBehind)
{
    // Three chains that would run far longer than the test: each holds two reads in flight
    // for a moment while it resubmits, within the pool of DefaultIrpCount requests.
    constexpr int kRounds = 1000;
    Chain chains[3];
    for (int i = 0; i < 3; ++i)
        StartChain(chains[i], ULONG(i + 1), kRounds);
    ASSERT_TRUE(RunUntil([&] { return chains[0].callbacks.load() >= 3; }));
    machine.RunFor(kFrame / 2); // inside a frame: every chain has a read pending

    machine.Bus().Unplug(pdo);
    // The removal waits for the completions it caused; any resubmission racing it fails too.
    ASSERT_TRUE(RunUntil([&] {
        for (Chain& chain : chains)
            if (chain.callbacks.load() != chain.submitted.load())
                return false;
        return transport->GetFreeIrpCount() == CUSBCL::DefaultIrpCount;
    }));
    machine.RunFor(10 * kFrame);
    int callbacks = 0;
    for (Chain& chain : chains)
    {
        EXPECT_LT(chain.submitted.load(), kRounds);
        EXPECT_EQ(chain.callbacks.load(), chain.submitted.load()) << "one callback per submitted read";
        EXPECT_EQ(chain.failures.load(), 1) << "the chain ends at its first failure";
        EXPECT_EQ(chain.callbacksAfterFailure.load(), 0) << "nothing resubmitted after the failure";
        EXPECT_EQ(chain.firstFailure, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(chain.notDispatch.load(), 0);
        EXPECT_EQ(chain.wrongFrames.load(), 0);
        EXPECT_EQ(chain.tooManyBytes.load(), 0) << "a failed read reports no bytes";
        EXPECT_EQ(chain.resubmitRefused.load(), 0) << "a refusal by the bus arrives through the callback";
        callbacks += chain.callbacks.load();
    }
    EXPECT_EQ(transport->hookCalls.load(), callbacks);
    EXPECT_EQ(machine.Bus().PendingRequests(pdo), 0u);
    EXPECT_EQ(transport->GetFreeIrpCount(), CUSBCL::DefaultIrpCount);

    // A read sent after the removal is accepted and fails through its callback.
    Chain late;
    StartChain(late, 1, 1);
    ASSERT_TRUE(RunUntil(
        [&] { return late.callbacks.load() == 1 && transport->GetFreeIrpCount() == CUSBCL::DefaultIrpCount; }));
    EXPECT_EQ(late.firstFailure, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(late.submitted.load(), 1);

    transport.reset();
    std::vector<std::string> violations;
    sim::Machine::SetViolationReporter([](const std::string&) {});
    violations = machine.Teardown();
    sim::Machine::SetViolationReporter([](const std::string& v) { ADD_FAILURE() << v; });
    for (const std::string& violation : violations)
        ADD_FAILURE() << violation;
    EXPECT_TRUE(violations.empty());
}

} // namespace
