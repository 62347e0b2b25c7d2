// The bus frame counter and the bus interface: frames follow machine time in whole
// milliseconds, wrap at 32 bits, and QueryBusTime reports them at any IRQL; the interface is
// handed out only for the USB bus interface GUID, version 1.
#include "tests/sim/usb/bus_test_support.h"

#include "sim/devices/device_models.h"

namespace bustest
{
namespace
{

using sim::devices::Speed;

// Starts the bus sixteen frames before its 32-bit counter overflows, so machine time 16 ms is
// frame 0 and a short run crosses the wrap. The tests check the counter itself, ASAP chaining over
// the wrap and an explicit start frame beyond it.
class WrapTest : public BusTest
{
protected:
    WrapTest() : BusTest(0xFFFFFFF0u) {}

    // Queries the interface anew on every call. The record starts zeroed, and a failure is
    // reported without stopping the test because the function returns a value.
    USB_BUS_INTERFACE_USBDI_V1 BusInterface()
    {
        USB_BUS_INTERFACE_USBDI_V1 bus{};
        EXPECT_EQ(QueryInterface(pdo, USB_BUS_INTERFACE_USBDI_GUID, sizeof(bus), USB_BUSIF_USBDI_VERSION_1,
                                 reinterpret_cast<PINTERFACE>(&bus)),
                  STATUS_SUCCESS);
        return bus;
    }
};

TEST_F(WrapTest, FramesCountMillisecondsAndWrapAt32Bits)
{
    Plug(MakeTestDevice(Speed::High));
    USB_BUS_INTERFACE_USBDI_V1 bus = BusInterface();
    auto busTime = [&] {
        ULONG frame = 0;
        EXPECT_EQ(bus.QueryBusTime(bus.BusContext, &frame), STATUS_SUCCESS);
        return frame;
    };

    EXPECT_EQ(busTime(), 0xFFFFFFF0u);
    // One time unit short of a frame must leave the counter alone; the single unit added next
    // moves it on.
    RunFor(kFrame - 1);
    EXPECT_EQ(busTime(), 0xFFFFFFF0u) << "a frame lasts a whole millisecond";
    RunFor(1);
    EXPECT_EQ(busTime(), 0xFFFFFFF1u);
    // 0xFFFFFFF1 + 14 is 0xFFFFFFFF, the last value before the counter returns to 0.
    RunFor(14 * kFrame);
    EXPECT_EQ(busTime(), 0xFFFFFFFFu);
    RunFor(kFrame);
    EXPECT_EQ(busTime(), 0u);
    // Five and a half frames read as 5: the counter rounds down.
    RunFor(5 * kFrame + kFrame / 2);
    EXPECT_EQ(busTime(), 5u);
    EXPECT_EQ(Bus().CurrentFrame(), 5u);
    // The frame number request, the interface routine and the bus's own counter must agree at the
    // same moment.
    Block block(URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, sizeof(_URB_GET_CURRENT_FRAME_NUMBER));
    EXPECT_EQ(SendSync(pdo, block.Urb()), STATUS_SUCCESS);
    EXPECT_EQ(block.Urb()->UrbGetCurrentFrameNumber.FrameNumber, 5u);

    // Frame starts on either side of the wrap.
    EXPECT_EQ(Bus().FrameStart(0), 16 * kFrame);
    EXPECT_EQ(Bus().FrameStart(0xFFFFFFF0u), 0u);
    EXPECT_EQ(Bus().FrameStart(10), 26 * kFrame);

    // The completion path reads the bus time at DISPATCH_LEVEL.
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    EXPECT_EQ(busTime(), 5u);
    KeLowerIrql(irql);
}

// Four transfers of one frame each are queued at 0xFFFFFFFD. The chain must run through
// 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1 without a gap or a late packet.
TEST_F(WrapTest, AsapTransfersChainAcrossTheWrap)
{
    Plug(MakeTestDevice(Speed::High));
    Configure();
    ASSERT_EQ(SelectAlternate(0, 1), STATUS_SUCCESS);
    RunFor(13 * kFrame); // frame 0xFFFFFFFD
    std::vector<Sent*> chain;
    for (int i = 0; i < 4; ++i)
        chain.push_back(&SubmitIso(
            NewIso(kIn, 8, 8 * kInPacket, kInPacket, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP)));
    ASSERT_TRUE(RunUntil([&] { return chain.back()->Done(); }));
    const ULONG expected[] = {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u};
    for (int i = 0; i < 4; ++i)
    {
        // blocks and chain share an index because both were filled in submission order.
        EXPECT_EQ(blocks[i]->Transfer().StartFrame, expected[i]);
        EXPECT_EQ(chain[i]->status, STATUS_SUCCESS);
        // Each ends when the frame after its own begins: 15, 16, 17, 18 ms.
        EXPECT_EQ(chain[i]->at, (15 + i) * kFrame);
    }
}

// From 0xFFFFFFF8 to 2 is 10 frames in 32-bit unsigned arithmetic. Compared as plain numbers, 2
// would look long past and the request would be refused.
TEST_F(WrapTest, ExplicitStartFramePastTheWrapIsInsideTheWindow)
{
    Plug(MakeTestDevice(Speed::Full));
    Configure();
    ASSERT_EQ(SelectAlternate(0, 1), STATUS_SUCCESS);
    RunFor(8 * kFrame); // frame 0xFFFFFFF8
    Sent& request = SubmitIso(NewIso(kIn, 2, 2 * kInPacket, kInPacket, USBD_TRANSFER_DIRECTION_IN, 0x00000002u));
    ASSERT_TRUE(RunUntil([&] { return request.Done(); }));
    EXPECT_EQ(request.status, STATUS_SUCCESS);
    // Frames 2 and 3 after the wrap are frames 18 and 19 of machine time; done at 20 ms.
    EXPECT_EQ(request.at, 20 * kFrame);
}

// ---- The bus interface ------------------------------------------------------------------

class BusInterfaceTest : public BusTest
{
};

// Success fills the record and takes one reference, which the holder gives back through
// InterfaceDereference. Both device speeds report USB version 0x200; only IsDeviceHighSpeed tells
// them apart.
TEST_F(BusInterfaceTest, ReportsSpeedAndTakesAReference)
{
    struct Case
    {
        Speed speed;
        BOOLEAN highSpeed;
    };
    for (Case c : {Case{Speed::High, TRUE}, Case{Speed::Full, FALSE}})
    {
        // Plugged through the bus directly, so that the test holds each device's port itself.
        PDEVICE_OBJECT port = Bus().Plug(MakeTestDevice(c.speed));
        USB_BUS_INTERFACE_USBDI_V1 bus{};
        ASSERT_EQ(QueryInterface(port, USB_BUS_INTERFACE_USBDI_GUID, sizeof(bus), USB_BUSIF_USBDI_VERSION_1,
                                 reinterpret_cast<PINTERFACE>(&bus)),
                  STATUS_SUCCESS);
        EXPECT_EQ(bus.Size, sizeof(bus));
        EXPECT_EQ(bus.Version, USB_BUSIF_USBDI_VERSION_1);
        ASSERT_NE(bus.IsDeviceHighSpeed, nullptr);
        EXPECT_EQ(bus.IsDeviceHighSpeed(bus.BusContext), c.highSpeed);
        EXPECT_EQ(Bus().BusInterfaceReferences(port), 1);
        bus.InterfaceDereference(bus.BusContext);
        EXPECT_EQ(Bus().BusInterfaceReferences(port), 0);
        USBD_VERSION_INFORMATION version{};
        ULONG capabilities = 99;
        bus.GetUSBDIVersion(bus.BusContext, &version, &capabilities);
        EXPECT_EQ(version.Supported_USB_Version, 0x200u);
    }
}

// A query the bus does not serve must leave the IRP status, the caller's record and the reference
// count alone. Each row is wrong in a single respect: the GUID, the version or the size.
TEST_F(BusInterfaceTest, OtherInterfacesKeepTheStatusTheyCameWith)
{
    Plug(sim::devices::models::DefaultUac20Duplex());
    USB_BUS_INTERFACE_USBDI_V1 bus{};
    const GUID other = DEFINE_GUID_VALUE(0x12345678, 0x1234, 0x1234, 1, 2, 3, 4, 5, 6, 7, 8);
    struct Case
    {
        const char* name;
        const GUID* type;
        USHORT size;
        USHORT version;
    };
    const Case cases[] = {
        {"another interface", &other, sizeof(bus), 1},
        {"version 0", &USB_BUS_INTERFACE_USBDI_GUID, sizeof(bus), USB_BUSIF_USBDI_VERSION_0},
        {"version 2", &USB_BUS_INTERFACE_USBDI_GUID, sizeof(bus), 2},
        {"a record too small", &USB_BUS_INTERFACE_USBDI_GUID, sizeof(bus) - 1, USB_BUSIF_USBDI_VERSION_1},
    };
    for (const Case& c : cases)
    {
        // Cleared per row, so a null QueryBusTime afterwards shows that nothing was filled in.
        bus = {};
        EXPECT_EQ(QueryInterface(pdo, *c.type, c.size, c.version, reinterpret_cast<PINTERFACE>(&bus)),
                  STATUS_NOT_SUPPORTED)
            << c.name;
        EXPECT_EQ(bus.QueryBusTime, nullptr) << c.name;
    }
    EXPECT_EQ(Bus().BusInterfaceReferences(pdo), 0);
}

} // namespace
} // namespace bustest
