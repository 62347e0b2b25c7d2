#include "tools/zolva-sim/text.h"
#include "tools/zolva-sim/format_report.h"

#include "driver/usb/usb_audio.h"
#include "sim/devices/device_models.h"
#include "sim/usb/host_controller.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

namespace zolvasim
{

namespace
{

constexpr ULONG kMillisecondsPerTransfer = 1;
constexpr USHORT kPcm = 1;

// What the render and capture records hold after a selection.
bool Describe(CUSBAudioCL& model, UCHAR direction, const StreamFormat& format, std::string& text)
{
    AudioStreamingInterface* record = direction ? model.GetCaptureInterface() : model.GetRenderInterface();
    const char* name = direction ? "capture" : "render";
    if (record == nullptr)
    {
        Append(text, "  %s: no streaming interface\n", name);
        return true;
    }
    ULONG channels = 0, container = 0, maxBytes = 0;
    NTSTATUS status = model.SelectStreamingFormat(direction, kPcm, format.channels, format.bits, format.rate,
                                                  kMillisecondsPerTransfer, &channels, &container, &maxBytes);
    if (!NT_SUCCESS(status))
    {
        Append(text, "  %s: %u channels, %u bits, %u Hz refused with 0x%08X\n", name, format.channels, format.bits,
               format.rate, unsigned(status));
        return false;
    }
    ULONG clockRate = 0;
    CUSBAudioClock* clock = record->Terminal != nullptr ? record->Terminal->GetClock() : nullptr;
    if (clock != nullptr)
        clock->GetSampleRate(&clockRate);
    Append(text, "  %s: %u channels, %u bits, %u Hz -> interface %u alternate %u, %u channels in %u-bit slots\n", name,
           format.channels, format.bits, format.rate, record->InterfaceNumber, record->CurrentAlternate, channels,
           container);
    if (clock != nullptr)
        Append(text, "    clock %d runs at %u Hz%s\n", int(clock->GetID()), clockRate,
               model.IsClockStable(direction) ? " (valid)" : " (not valid yet)");
    Append(text, "    %u bytes per sample frame, %u nominal bytes per packet (rate %s), at most %u bytes per %u ms\n",
           record->BytesPerFrame, record->NominalBytesPerPacket, record->EvenRate ? "even" : "uneven", maxBytes,
           kMillisecondsPerTransfer);
    if (direction == 0)
    {
        const char* mode = model.IsFixedDistribution()    ? "fixed distribution (paced by the capture stream)"
                           : model.HasExplicitFeedback(0) ? "explicit feedback"
                                                          : "rate pattern";
        Append(text, "    render pacing: %s, packet interval %u (micro)frame(s)\n", mode, model.GetPacketInterval(0));
        if (model.HasExplicitFeedback(0))
        {
            ULONG nominal = model.GetNominalFeedback(0);
            Append(text, "    nominal feedback 0x%08X (%.4f frames per %s)\n", nominal, nominal / 65536.0,
                   model.IsHighSpeed() ? "microframe" : "frame");
            Append(text, "    %u bytes per %u ms transfer at the nominal feedback\n",
                   model.FramesToBytes(kMillisecondsPerTransfer, nominal), kMillisecondsPerTransfer);
        }
        else
        {
            const RateTableEntry* row = FindRateTableEntry(format.rate);
            if (row != nullptr)
            {
                ULONG length = model.IsHighSpeed() ? row->HighSpeedLength : row->FullSpeedLength;
                const ULONG* pattern = model.IsHighSpeed() ? row->HighSpeedPattern : row->FullSpeedPattern;
                std::string entries;
                for (ULONG i = 0; i < length && i < 12; ++i)
                    Append(entries, "%s%u", i ? " " : "", pattern[i]);
                Append(text, "    packet pattern of %u entr%s: %s%s\n", length, length == 1 ? "y" : "ies",
                       entries.c_str(), length > 12 ? " ..." : "");
            }
            Append(text, "    %u bytes in the next %u ms transfer\n", model.FramesToBytes(kMillisecondsPerTransfer, 0),
                   kMillisecondsPerTransfer);
        }
    }
    // Closing selects alternate 0 again.
    ULONG unused = 0;
    return NT_SUCCESS(model.SelectStreamingFormat(direction, kPcm, 0, 0, 0, kMillisecondsPerTransfer, &unused, &unused,
                                                  &unused)) &&
           record->CurrentAlternate == 0;
}

} // namespace

bool ParseStreamFormat(const std::string& text, StreamFormat* format)
{
    unsigned channels = 0, bits = 0, rate = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%ux%u@%u%c", &channels, &bits, &rate, &tail) != 3 || channels == 0 ||
        channels > 255 || bits == 0 || bits > 32 || rate == 0)
        return false;
    *format = {channels, bits, rate};
    return true;
}

FormatReport SelectFormatOnDefaultDevice(sim::Machine& machine, const StreamFormat& format)
{
    FormatReport report;
    PDEVICE_OBJECT pdo = machine.Bus().Plug(
        std::shared_ptr<sim::devices::UsbDevice>(sim::devices::models::DefaultUac20Duplex().release()));
    CUSBAudioCL model;
    NTSTATUS status = model.Init(pdo, 0);
    if (NT_SUCCESS(status))
        status = model.SelectConfiguration();
    if (!NT_SUCCESS(status))
    {
        Append(report.detail, "the model could not be built: 0x%08X", unsigned(status));
        return report;
    }
    Append(report.text, "format selection on the default device (%u ms per transfer)\n", kMillisecondsPerTransfer);
    bool render = Describe(model, 0, format, report.text);
    bool capture = Describe(model, 1, format, report.text);
    report.held = render && capture;
    Append(report.detail, "%ux%u@%u selected on render and capture and closed again%s", format.channels, format.bits,
           format.rate, report.held ? "" : ": FAILED");
    return report;
}

} // namespace zolvasim
