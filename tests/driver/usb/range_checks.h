// What every data range the model offers must be: a format a selection then picks. At the
// range's lowest and highest rate, its channels and bits match an alternate of exactly that
// format, the selection by the form the stream is opened with succeeds, and the largest packet that rate can make fits
// what the selected data endpoint carries: ceil(E x rate / W) sample frames when only the rate pattern paces the
// stream, one frame more than nominal when feedback or the capture stream may ask for it.
#pragma once

#include "driver/usb/usb_audio.h"

#include <gtest/gtest.h>

namespace range_checks
{

inline USHORT TagOf(const GUID& subFormat)
{
    if (subFormat == KSDATAFORMAT_SUBTYPE_PCM)
        return 1;
    if (subFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)
        return 3;
    if (subFormat == KSDATAFORMAT_SUBTYPE_ALAW)
        return 6;
    if (subFormat == KSDATAFORMAT_SUBTYPE_MULAW)
        return 7;
    return 0;
}

// The bytes one packet of the endpoint carries.
inline ULONG PacketBytes(const USB_ENDPOINT_DESCRIPTOR& endpoint, bool highSpeed)
{
    const ULONG size = endpoint.wMaxPacketSize;
    return highSpeed ? (size & 0x7FF) * (((size >> 11) & 0x3) + 1) : size;
}

// Selects every range of the direction at its two ends, then closes the stream again.
inline void ExpectRangesSelectable(CUSBAudioCL& model, UCHAR direction)
{
    AudioStreamingInterface* record = direction != 0 ? model.GetCaptureInterface() : model.GetRenderInterface();
    if (record == nullptr || record->DataRanges == nullptr)
        return;
    const bool highSpeed = model.IsHighSpeed();
    for (ULONG i = 0; i < record->DataRangeCount; ++i)
    {
        const auto& range = *reinterpret_cast<const KSDATARANGE_AUDIO*>(record->DataRanges[i]);
        const USHORT tag = TagOf(range.DataRange.SubFormat);
        ASSERT_NE(tag, 0) << "range " << i << " names no format a selection takes";
        ASSERT_LE(range.MinimumSampleFrequency, range.MaximumSampleFrequency) << "range " << i;
        for (ULONG rate : {range.MinimumSampleFrequency, range.MaximumSampleFrequency})
        {
            SCOPED_TRACE(testing::Message()
                         << (direction != 0 ? "capture" : "render") << " range " << i << ": " << range.MaximumChannels
                         << " channels, " << range.MaximumBitsPerSample << " bits, " << rate << " Hz");
            ULONG channels = 0, container = 0, alternate = 0, maxBytes = 0, nominal = 0;
            ASSERT_EQ(model.FindAlternateSetting(record, tag, range.MaximumChannels, range.MaximumBitsPerSample, rate,
                                                 &channels, &container, &alternate),
                      STATUS_SUCCESS);
            EXPECT_EQ(channels, range.MaximumChannels) << "the range's own format";
            // By the form the stream's pacing selects with: the second (any rate) only for render
            // paced by the capture stream, the first (render: rate-table rates only) otherwise.
            NTSTATUS selected =
                direction == 0 && model.IsFixedDistribution()
                    ? model.SelectStreamingFormat(0, tag, range.MaximumChannels, range.MaximumBitsPerSample, rate, 1,
                                                  &channels, &container, &nominal, nullptr, nullptr, &maxBytes)
                    : model.SelectStreamingFormat(direction, tag, range.MaximumChannels, range.MaximumBitsPerSample,
                                                  rate, 1, &channels, &container, &maxBytes);
            ASSERT_EQ(selected, STATUS_SUCCESS);
            ASSERT_EQ(record->CurrentAlternate, alternate);
            const USB_ENDPOINT_DESCRIPTOR* endpoint = record->Alternates[alternate].DataEndpoint;
            ASSERT_NE(endpoint, nullptr);
            ULONG capacity = PacketBytes(*endpoint, highSpeed);
            if (direction == 0 && model.HasLengthPrefixedPackets())
                capacity -= 4;
            const ULONGLONG interval = endpoint->bInterval <= 1 ? 1 : 1ull << (endpoint->bInterval - 1);
            const ULONGLONG perSecond = highSpeed ? 8000 : 1000;
            const ULONGLONG exact = interval * rate;
            const bool paced = direction != 0 ? ((endpoint->bmAttributes >> 2) & 0x3) != 3
                                              : record->FeedbackPipe != nullptr || bool(model.IsFixedDistribution());
            const ULONGLONG largest = paced ? exact / perSecond + 1 : (exact + perSecond - 1) / perSecond;
            EXPECT_LE(largest * record->BytesPerFrame, capacity) << "the largest packet of the rate";
        }
    }
    ULONG channels = 0, container = 0, maxBytes = 0;
    EXPECT_EQ(model.SelectStreamingFormat(direction, 1, 0, 0, 0, 1, &channels, &container, &maxBytes), STATUS_SUCCESS);
}

} // namespace range_checks
