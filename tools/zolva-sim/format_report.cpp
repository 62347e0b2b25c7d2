/*
 * Parses a CHANNELSxBITS@RATE request and tries it on a newly plugged default device.
 * SelectFormatOnDefaultDevice builds the model with Init and then SelectConfiguration, and runs
 * Describe on that one model for render and then for capture. Describe selects the format, reads
 * back what the selection left in the model and its interface record, writes it as text and JSON,
 * and selects alternate 0 again. The order matters, since the figures describe the current
 * selection and closing ends it. The report holds only when both directions do.
 */
#include "tools/zolva-sim/format_report.h"
#include "tools/zolva-sim/text.h"

#include "driver/usb/usb_audio.h"
#include "sim/devices/device_models.h"
#include "sim/usb/host_controller.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

namespace zolvasim
{

namespace
{

// The same period goes into the selection and into the byte figures, so the printed bytes per
// transfer belong to the format selected.
constexpr ULONG kMillisecondsPerTransfer = 1;
constexpr USHORT kPcm = 1;

// What the render and capture records hold after a selection.
bool Describe(CUSBAudioCL& model, UCHAR direction, const StreamFormat& format, std::string& text,
              nlohmann::ordered_json& json)
{
    AudioStreamingInterface* record = direction ? model.GetCaptureInterface() : model.GetRenderInterface();
    const char* name = direction ? "capture" : "render";
    // A direction the device lacks counts as held, not as a failure; its JSON is null so that
    // programs can tell it from a refusal.
    if (record == nullptr)
    {
        Append(text, "  {}: no streaming interface\n", name);
        json = nullptr;
        return true;
    }
    ULONG channels = 0, container = 0, maxBytes = 0;
    // The last three arguments are results. The chosen channels and slot size need not equal the
    // request, so the text prints both.
    NTSTATUS status = model.SelectStreamingFormat(direction, kPcm, format.channels, format.bits, format.rate,
                                                  kMillisecondsPerTransfer, &channels, &container, &maxBytes);
    if (!NT_SUCCESS(status))
    {
        Append(text, "  {}: {} channels, {} bits, {} Hz refused with 0x{:08X}\n", name, format.channels, format.bits,
               format.rate, unsigned(status));
        json = {{"selected", false}, {"status", Format("0x{:08X}", unsigned(status))}};
        return false;
    }
    ULONG clockRate = 0;
    // An interface record without a terminal has no clock to ask; the clock's lines are then left
    // out of both outputs.
    CUSBAudioClock* clock = record->Terminal != nullptr ? record->Terminal->GetClock() : nullptr;
    if (clock != nullptr)
        clock->GetSampleRate(&clockRate);
    Append(text, "  {}: {} channels, {} bits, {} Hz -> interface {} alternate {}, {} channels in {}-bit slots\n", name,
           format.channels, format.bits, format.rate, record->InterfaceNumber, record->CurrentAlternate, channels,
           container);
    json = {{"selected", true},
            {"interface", record->InterfaceNumber},
            {"alternate", record->CurrentAlternate},
            {"channels", channels},
            {"slot_bits", container},
            {"bytes_per_frame", record->BytesPerFrame},
            {"nominal_bytes_per_packet", record->NominalBytesPerPacket},
            {"even_rate", bool(record->EvenRate)},
            {"max_bytes_per_transfer", maxBytes}};
    if (clock != nullptr)
    {
        // An unstable clock is reported but does not make the check fail.
        bool stable = model.IsClockStable(direction);
        Append(text, "    clock {} runs at {} Hz{}\n", int(clock->GetID()), clockRate,
               stable ? " (valid)" : " (not valid yet)");
        json["clock"] = {{"id", int(clock->GetID())}, {"rate", clockRate}, {"valid", stable}};
    }
    Append(text, "    {} bytes per sample frame, {} nominal bytes per packet (rate {}), at most {} bytes per {} ms\n",
           record->BytesPerFrame, record->NominalBytesPerPacket, record->EvenRate ? "even" : "uneven", maxBytes,
           kMillisecondsPerTransfer);
    if (direction == 0)
    {
        // The order decides when more than one applies: fixed distribution is named ahead of
        // explicit feedback, and the rate pattern is what remains.
        const char* mode = model.IsFixedDistribution()    ? "fixed distribution (paced by the capture stream)"
                           : model.HasExplicitFeedback(0) ? "explicit feedback"
                                                          : "rate pattern";
        Append(text, "    render pacing: {}, packet interval {} (micro)frame(s)\n", mode, model.GetPacketInterval(0));
        json["pacing"] = mode;
        json["packet_interval"] = model.GetPacketInterval(0);
        if (model.HasExplicitFeedback(0))
        {
            // The value is in 1/65536 of a frame. At 48000 Hz a high-speed device takes 48000 /
            // 8000 = 6 frames per microframe, which is 0x00060000 and prints as 6.0000.
            ULONG nominal = model.GetNominalFeedback(0);
            ULONG bytes = model.FramesToBytes(kMillisecondsPerTransfer, nominal);
            Append(text, "    nominal feedback 0x{:08X} ({:.4f} frames per {})\n", nominal, nominal / 65536.0,
                   model.IsHighSpeed() ? "microframe" : "frame");
            Append(text, "    {} bytes per {} ms transfer at the nominal feedback\n", bytes, kMillisecondsPerTransfer);
            json["nominal_feedback"] = Format("0x{:08X}", nominal);
            json["bytes_per_transfer"] = bytes;
        }
        else
        {
            // A rate without a table row has no pattern to show; the bytes per transfer are still
            // reported below.
            const RateTableEntry* row = FindRateTableEntry(format.rate);
            if (row != nullptr)
            {
                ULONG length = model.IsHighSpeed() ? row->HighSpeedLength : row->FullSpeedLength;
                const ULONG* pattern = model.IsHighSpeed() ? row->HighSpeedPattern : row->FullSpeedPattern;
                std::string entries;
                // The text stops after 12 entries and adds "..." when there are more; the JSON
                // below gets the whole pattern.
                for (ULONG i = 0; i < length && i < 12; ++i)
                    Append(entries, "{}{}", i ? " " : "", pattern[i]);
                Append(text, "    packet pattern of {} entr{}: {}{}\n", length, length == 1 ? "y" : "ies", entries,
                       length > 12 ? " ..." : "");
                json["packet_pattern"] = std::vector<ULONG>(pattern, pattern + length);
            }
            // Zero stands in place of a feedback value, as this device supplies none.
            ULONG bytes = model.FramesToBytes(kMillisecondsPerTransfer, 0);
            Append(text, "    {} bytes in the next {} ms transfer\n", bytes, kMillisecondsPerTransfer);
            json["bytes_per_transfer"] = bytes;
        }
    }
    // Closing selects alternate 0 again.
    ULONG unused = 0;
    // A format of zeros closes the stream. Success alone is not enough: the record must also be
    // back at alternate 0, which is looked at only after the call succeeded. The three results
    // share one variable because nothing reads them.
    bool closed = NT_SUCCESS(model.SelectStreamingFormat(direction, kPcm, 0, 0, 0, kMillisecondsPerTransfer, &unused,
                                                         &unused, &unused)) &&
                  record->CurrentAlternate == 0;
    json["closed"] = closed;
    return closed;
}

} // namespace

namespace
{

// One decimal number (digits only) ending at `end` or at `stop`, in [1, limit].
bool ParseNumber(const char*& at, const char* end, char stop, unsigned limit, unsigned* value)
{
    // A stop of 0 means that the number runs to the end of the text. For "2x24@96000" the first
    // call finds 'x', reads 2 and leaves `at` on "24@96000"; the second stops at '@' and the third
    // takes the rest.
    const char* last = stop != 0 ? std::find(at, end, stop) : end;
    if (last == end && stop != 0)
        return false;
    // Refuses an empty number, as in "x24@48000", and also signs and blanks.
    if (last == at || !std::all_of(at, last, [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    auto [ptr, error] = std::from_chars(at, last, *value);
    // A number too large for unsigned comes back as an error from from_chars, so a limit of
    // 0xFFFFFFFF still refuses larger input. Zero is refused for all three fields.
    if (error != std::errc() || ptr != last || *value == 0 || *value > limit)
        return false;
    at = stop != 0 ? last + 1 : last;
    return true;
}

} // namespace

bool ParseStreamFormat(const std::string& text, StreamFormat* format)
{
    const char* at = text.data();
    const char* end = at + text.size();
    // Filled apart from the caller's format, which therefore stays as it was when any field is
    // refused.
    StreamFormat parsed;
    if (!ParseNumber(at, end, 'x', 255, &parsed.channels) || !ParseNumber(at, end, '@', 32, &parsed.bits) ||
        !ParseNumber(at, end, 0, 0xFFFFFFFFu, &parsed.rate))
        return false;
    *format = parsed;
    return true;
}

FormatReport SelectFormatOnDefaultDevice(sim::Machine& machine, const StreamFormat& format)
{
    FormatReport report;
    std::string requested = Format("{}x{}@{}", format.channels, format.bits, format.rate);
    report.json = {{"requested", requested}, {"milliseconds_per_transfer", kMillisecondsPerTransfer}};
    PDEVICE_OBJECT pdo = machine.Bus().Plug(
        std::shared_ptr<sim::devices::UsbDevice>(sim::devices::models::DefaultUac20Duplex().release()));
    CUSBAudioCL model;
    NTSTATUS status = model.Init(pdo, 0);
    // SelectConfiguration needs an initialized model; whichever step fails first supplies the
    // status reported.
    if (NT_SUCCESS(status))
        status = model.SelectConfiguration();
    if (!NT_SUCCESS(status))
    {
        Append(report.detail, "the model could not be built: 0x{:08X}", unsigned(status));
        report.json["held"] = false;
        return report;
    }
    Append(report.text, "format selection on the default device ({} ms per transfer)\n", kMillisecondsPerTransfer);
    // Both directions run before the results are combined, so a render failure does not hide the
    // capture report.
    bool render = Describe(model, 0, format, report.text, report.json["render"]);
    bool capture = Describe(model, 1, format, report.text, report.json["capture"]);
    report.held = render && capture;
    report.json["held"] = report.held;
    Append(report.detail, "{} selected on render and capture and closed again{}", requested,
           report.held ? "" : ": FAILED");
    return report;
}

} // namespace zolvasim
