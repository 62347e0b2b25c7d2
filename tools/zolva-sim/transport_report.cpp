/*
 * Reads one simulated USB device through the driver's own transport class and writes what it found
 * as text, as JSON and as one line of detail. The order is fixed: plug the device in, initialise
 * the transport, read the descriptors, select the configuration, then step through the alternates
 * of each interface. A failed Initialize, interface list or configuration request returns the
 * report as filled so far, with held still false and the reason in detail.
 */
#include "tools/zolva-sim/transport_report.h"
#include "tools/zolva-sim/text.h"

#include "driver/usb/usb_transport.h"
#include "sim/devices/device_models.h"

#include <memory>

namespace zolvasim
{

namespace
{

// The transport leaves its completion hook to the class above it; reading descriptors
// and selecting the configuration complete nothing asynchronously.
class CTransportProbe : public CUSBCL
{
public:
    VOID OnUrbComplete(NTSTATUS, PURB) override {}
};

// A type without a case of its own falls out of the switch and shows as a question mark, so the
// formatting calls never get a null string.
const char* PipeTypeName(USBD_PIPE_TYPE type)
{
    switch (type)
    {
    case UsbdPipeTypeControl:
        return "control";
    case UsbdPipeTypeIsochronous:
        return "isochronous";
    case UsbdPipeTypeBulk:
        return "bulk";
    case UsbdPipeTypeInterrupt:
        return "interrupt";
    }
    return "?";
}

} // namespace

TransportReport ReadDefaultDeviceThroughTransport(sim::Machine& machine)
{
    TransportReport report;
    // The model's first owner gives the device up with release(), so the shared pointer passed to
    // Plug becomes the one that deletes it.
    PDEVICE_OBJECT pdo = machine.Bus().Plug(
        std::shared_ptr<sim::devices::UsbDevice>(sim::devices::models::DefaultUac20Duplex().release()));

    CTransportProbe transport;
    NTSTATUS status = transport.Initialize(pdo, 0);
    if (!NT_SUCCESS(status))
    {
        Append(report.detail, "Initialize failed with 0x{:08X}", static_cast<unsigned>(status));
        return report;
    }
    const USB_DEVICE_DESCRIPTOR* device = transport.GetDeviceDescriptor();
    PUSB_CONFIGURATION_DESCRIPTOR configuration = transport.GetConfigurationDescriptor();
    const char* speed = transport.IsHighSpeed() ? "high" : "full";
    Append(report.text, "default device, read through the USB transport ({} speed)\n", speed);
    // bcdUSB is binary-coded decimal, so its two bytes are printed in hex: 0x0200 splits into 2
    // and 00 and shows as 2.00.
    Append(report.text,
           "  device         USB {:x}.{:02x}  VID {:04X}  PID {:04X}  class {:02X}/{:02X}/{:02X}  ep0 {} bytes\n",
           device->bcdUSB >> 8, device->bcdUSB & 0xFF, device->idVendor, device->idProduct, device->bDeviceClass,
           device->bDeviceSubClass, device->bDeviceProtocol, device->bMaxPacketSize0);
    // MaxPower counts in units of 2 mA, so a stored 50 shows as 100 mA.
    Append(report.text, "  configuration  value {}  {} interface(s)  {} bytes  attributes {:02X}  {} mA\n",
           configuration->bConfigurationValue, configuration->bNumInterfaces, configuration->wTotalLength,
           configuration->bmAttributes, configuration->MaxPower * 2u);
    // The interfaces array starts empty and is filled by listInterface below. The cast on
    // wTotalLength makes a temporary, because a packed field cannot be bound to the reference the
    // JSON constructor takes.
    report.json = {{"usb", Format("{:x}.{:02x}", device->bcdUSB >> 8, device->bcdUSB & 0xFF)},
                   {"vid", Format("{:04X}", device->idVendor)},
                   {"pid", Format("{:04X}", device->idProduct)},
                   {"speed", speed},
                   {"class", Format("{:02X}/{:02X}/{:02X}", device->bDeviceClass, device->bDeviceSubClass,
                                    device->bDeviceProtocol)},
                   {"max_packet_size0", device->bMaxPacketSize0},
                   {"configuration",
                    {{"value", configuration->bConfigurationValue},
                     {"interfaces", configuration->bNumInterfaces},
                     {"total_length", USHORT(configuration->wTotalLength)},
                     {"attributes", Format("{:02X}", configuration->bmAttributes)},
                     {"max_power_ma", configuration->MaxPower * 2u}}},
                   {"interfaces", nlohmann::ordered_json::array()}};

    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list = transport.CreateInterfaceList(&count);
    if (list == nullptr)
    {
        report.detail = "no interface list";
        return report;
    }
    status = transport.ConfigurationRequest(list, count);
    // The list is pool memory needed only for the request, so it is freed before the status is
    // tested and both outcomes give it back.
    ExFreePool(list);
    if (!NT_SUCCESS(status))
    {
        Append(report.detail, "selecting the configuration failed with 0x{:08X}", static_cast<unsigned>(status));
        return report;
    }
    ULONG pipes = 0;
    Append(report.text, "  {:<9} {:<9} {:<12} {:<5} {:<12} {:<6} {:<8}\n", "interface", "alternate", "class", "pipe",
           "type", "max", "interval");
    auto listInterface = [&](PUSBD_INTERFACE_INFORMATION info) {
        std::string klass = Format("{:02X}/{:02X}/{:02X}", info->Class, info->SubClass, info->Protocol);
        Append(report.text, "  {:<9} {:<9} {}\n", info->InterfaceNumber, info->AlternateSetting, klass);
        nlohmann::ordered_json entry = {{"interface", info->InterfaceNumber},
                                        {"alternate", info->AlternateSetting},
                                        {"class", klass},
                                        {"pipes", nlohmann::ordered_json::array()}};
        for (ULONG p = 0; p < info->NumberOfPipes; ++p)
        {
            const USBD_PIPE_INFORMATION& pipe = info->Pipes[p];
            Append(report.text, "  {:<9} {:<9} {:<12} 0x{:02X}  {:<12} {:<6} {:<8}\n", "", "", "", pipe.EndpointAddress,
                   PipeTypeName(pipe.PipeType), pipe.MaximumPacketSize, pipe.Interval);
            entry["pipes"].push_back({{"endpoint", Format("0x{:02X}", pipe.EndpointAddress)},
                                      {"type", PipeTypeName(pipe.PipeType)},
                                      {"max_packet_size", pipe.MaximumPacketSize},
                                      {"interval", pipe.Interval}});
            // The count runs over all listed alternates, so an endpoint present in two of them
            // counts twice.
            ++pipes;
        }
        report.json["interfaces"].push_back(entry);
    };
    for (ULONG i = 0; i < transport.GetInterfaceCount(); ++i)
    {
        PUSBD_INTERFACE_INFORMATION info = transport.GetInterfaceInformation(i);
        if (info == nullptr)
            continue;
        listInterface(info);
        // Streaming interfaces carry their pipes in the alternates above 0.
        UCHAR number = info->InterfaceNumber;
        // Alternates are tried upward from 1 until the transport refuses one: with alternates 0 to
        // 2, the call for 3 ends the loop. The information is fetched again after each selection,
        // so that the listing shows the alternate just selected.
        for (UCHAR alternate = 1; NT_SUCCESS(transport.SelectAlternate(number, alternate)); ++alternate)
            listInterface(transport.GetInterfaceInformation(i));
        // The loop leaves the last accepted alternate selected, so the interface is put back to 0
        // before the next one is examined.
        transport.SelectAlternate(number, 0);
    }
    // The check holds only if the identity matches the default model and at least one interface
    // was configured; the detail line is written either way.
    report.held = device->idVendor == sim::devices::models::kVendorZolva &&
                  device->idProduct == sim::devices::models::kProductDefault && transport.GetInterfaceCount() > 0;
    Append(report.detail, "VID {:04X} PID {:04X}, {} interface(s), {} pipe(s) over their alternates", device->idVendor,
           device->idProduct, transport.GetInterfaceCount(), pipes);
    return report;
}

} // namespace zolvasim
