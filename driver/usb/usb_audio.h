// The driver's model of one USB Audio Class function (class 1.0 or 2.0), CUSBAudioCL, over the
// transport. Init reads the configuration, checks the Audio Control interface and its header,
// builds the entity graph (audio_entities.h), one record per Audio Streaming interface with a
// gap-free table of its alternate settings, and picks the render and capture interfaces;
// SelectConfiguration then selects the configuration with every streaming interface at
// alternate 0 and binds the pipes. The model also carries the class requests to its entities
// and the device's two vendor requests (streaming mode, device start).
//
// The configuration is outside input. Init first checks the whole descriptor chain (every
// descriptor inside the configuration, interfaces and endpoints of their full size) and each
// class-specific descriptor it keeps for its kind's length; a device that fails any check is
// refused with STATUS_NOT_SUPPORTED and the model is left empty, never half-built.
//
// Init, SelectConfiguration and the requests run at PASSIVE_LEVEL under the adapter's
// serialisation. The records are read afterwards by the streaming threads and completion
// routines; each record's feedback cell has its own spin lock.
#pragma once

#include <ksmedia.h>
#include <portcls.h>

#include "alternate_format.h"
#include "audio_entities.h"
#include "rate_table.h"
#include "usb_transport.h"

// The feedback value the render stream packs by: the current value, and the pending one the
// feedback completion stores (DISPATCH_LEVEL) until the next render transfer commits it. The
// spin lock, taken in-stack queued, guards both. IRQL <= DISPATCH_LEVEL.
struct FeedbackCell
{
    ULONG Value;
    ULONG Pending;
    KSPIN_LOCK Lock;

    VOID Initialize()
    {
        Value = 0;
        Pending = 0;
        KeInitializeSpinLock(&Lock);
    }
    VOID SetPending(ULONG NewValue)
    {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&Lock, &handle);
        Pending = NewValue;
        KeReleaseInStackQueuedSpinLock(&handle);
    }
    ULONG Commit()
    {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&Lock, &handle);
        Value = Pending;
        ULONG committed = Value;
        KeReleaseInStackQueuedSpinLock(&handle);
        return committed;
    }
    ULONG Get()
    {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&Lock, &handle);
        ULONG current = Value;
        KeReleaseInStackQueuedSpinLock(&handle);
        return current;
    }
    // Both values to 0 (a new render format).
    VOID Clear()
    {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&Lock, &handle);
        Value = 0;
        Pending = 0;
        KeReleaseInStackQueuedSpinLock(&handle);
    }
};

// One alternate setting of a streaming interface: pointers into the configuration copy, NULL
// when absent.
struct AudioStreamingAlternate
{
    PUSB_INTERFACE_DESCRIPTOR Interface;
    PUSB_ENDPOINT_DESCRIPTOR DataEndpoint;
    const UCHAR* General;         // AS_GENERAL (subtype 1)
    const UCHAR* FormatType;      // FORMAT_TYPE (subtype 2)
    const UCHAR* EndpointGeneral; // the class-specific EP_GENERAL after the data endpoint
    PUSB_ENDPOINT_DESCRIPTOR FeedbackEndpoint;
};

// One Audio Streaming interface (zeroed non-paged pool, "USBA").
struct AudioStreamingInterface
{
    AudioStreamingInterface* Next;
    UCHAR InterfaceNumber;
    UCHAR Direction;      // 1 capture (IN), 0 render (OUT): alternate 1's first endpoint
    ULONG AlternateCount; // alternates 0 to AlternateCount - 1
    ULONG CurrentAlternate;
    AudioStreamingAlternate* Alternates; // AlternateCount entries ("USBA")
    CUSBAudioTerminal* Terminal;         // named by alternate 1's bTerminalLink
    PUSBD_PIPE_INFORMATION DataPipe;     // of the current alternate, or NULL
    ULONG BytesPerFrame;
    ULONG NominalBytesPerPacket;
    BOOLEAN EvenRate;
    // Sample bytes one packet of the selected alternate's data endpoint carries at most (a
    // length prefix excluded); 0 without a format.
    ULONG MaxBytesPerPacket;
    PUSBD_PIPE_INFORMATION FeedbackPipe; // of the current alternate, or NULL
    // The render stream's feedback value, 16.16 sample frames per (micro)frame.
    FeedbackCell Feedback;
    ULONG LastValidFeedback;
    ULONG FeedbackAccumulator; // low 16 bits used
    // The pin's data ranges (usb_audio_ranges.cpp): one block of AlternateCount pointers, then
    // AlternateCount KSDATARANGE_AUDIO slots; pointer i addresses slot i, except that on Windows
    // 8.1 and later the pointer after the last range addresses the range attribute list.
    // DataRangeCount counts the real ranges only (what the intersection walks);
    // DataRangeEntryCount counts the entries the pin offers, the attribute list included.
    ULONG DataRangeCount;
    ULONG DataRangeEntryCount;
    PKSDATARANGE* DataRanges; // "USBA", NULL when not built
    ULONG SampleRate;         // Hz, of the selected format
    USHORT StreamingMode;     // the last mode the device accepted (0 at creation)
};

// Device input the stream engines left out, counted since the model was made. Each field is
// changed only with interlocked operations, by completions at DISPATCH_LEVEL on any processor.
struct StreamStatistics
{
    // Feedback packets that completed without error but whose length is not the endpoint's
    // value size (3 bytes on full speed, 4 on high speed), or that lie outside the buffer.
    LONG FeedbackPacketsDropped;
    // Capture packets that are not whole sample frames of the capture format or are longer
    // than the capture pipe's MaximumPacketSize.
    LONG CapturePacketsDropped;
    // Feedback reads that completed with a failed I/O status.
    LONG FeedbackReadsFailed;
};

// An alternate setting a stream can run on (CUSBAudioCL::GetSelectableAlternate).
struct SelectableAlternate
{
    ULONG Number;
    AlternateFormat Format;  // its tag is never 0
    ULONG BytesPerFrame;     // channels x slot bytes
    ULONG MaxBytesPerPacket; // sample bytes its data endpoint carries per packet
    ULONG MaxRate;           // Hz: the highest rate whose largest packet still fits
};

// The class 2.0 clock's answers while the alternates of one record are walked: its whole range,
// asked once, and which candidate rates it supports, each asked at most once. Candidate 0 is the
// clock's highest rate, 1 to 13 the rate table's rows in order, 14 the clock's lowest rate.
struct ClockRateProbe
{
    static constexpr ULONG Candidates = RateTableRows + 2;

    BOOLEAN Asked;
    NTSTATUS Status; // of the range question
    ULONG Min;
    ULONG Max;
    ULONG Probed;    // bit k: candidate k was asked
    ULONG Supported; // bit k: and is supported

    VOID Reset() { RtlZeroMemory(this, sizeof(*this)); }
};

class CUSBAudioCL : public CUSBCL
{
public:
    // Cannot fail. PASSIVE_LEVEL.
    CUSBAudioCL();
    // Frees every record (its data ranges, its alternate table) and every entity; the
    // transport's destructor then runs. No request may be in flight.
    ~CUSBAudioCL() override;

    VOID OnUrbComplete(NTSTATUS IoStatus, PURB Urb) override;
    // Reads and checks the device and builds the model. The first failure ends it and is
    // returned; the model is then empty and the adapter gives up the device. PASSIVE_LEVEL.
    virtual NTSTATUS Init(PDEVICE_OBJECT TargetDevice, ULONG IrpCount);
    // Selects the configuration (every streaming interface at alternate 0) and binds the pipes.
    virtual NTSTATUS SelectConfiguration();
    virtual NTSTATUS CreateStreamingInterfaceList();
    virtual NTSTATUS ParseStreamingInterface(AudioStreamingInterface* Record);

    // ---- Audio Control ----

    // The first entity with that ID, or NULL.
    CUSBAudioEntity* FindEntity(UCHAR Id);
    // The first entity with that ID if it is a clock source or selector, else NULL.
    CUSBAudioClock* FindClock(UCHAR Id);
    // One class request to an entity of the Audio Control interface. For a read, Buffer is
    // zeroed first; with Returned NULL an answer shorter than Length is a failure
    // (STATUS_DEVICE_PROTOCOL_ERROR), else *Returned gets the bytes that arrived.
    NTSTATUS EntityRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR ControlSelector, UCHAR ChannelNumber,
                           UCHAR EntityId, USHORT Length, PVOID Buffer, PULONG Returned = NULL);
    // Volume in 1/256 dB; a NULL unit: STATUS_INVALID_PARAMETER.
    NTSTATUS SetVolume(CUSBAudioFeatureUnit* Unit, ULONG Channel, SHORT Value);
    NTSTATUS GetVolume(CUSBAudioFeatureUnit* Unit, ULONG Channel, PSHORT Value);
    NTSTATUS GetVolumeRange(CUSBAudioFeatureUnit* Unit, ULONG Channel, PSHORT Min, PSHORT Max, PSHORT Resolution);
    NTSTATUS SetMute(CUSBAudioFeatureUnit* Unit, ULONG Channel, UCHAR Value);
    NTSTATUS GetMute(CUSBAudioFeatureUnit* Unit, ULONG Channel, PUCHAR Value);
    BOOLEAN IsUAC20() const { return m_IsUac20; }

    // ---- Streaming interfaces ----

    // The Audio Control interface, then alternate 0 of every record, then a null entry
    // (pool, "USBA"; the caller frees it). *Count := records + 1. NULL without memory.
    PUSBD_INTERFACE_LIST_ENTRY CreateAudioInterfaceList(PULONG Count);
    // Looks up the data and feedback pipes of every record's current alternate;
    // STATUS_NOT_SUPPORTED when some endpoint has no pipe (the walk goes on).
    NTSTATUS BindPipes();
    // The same for one record only. A selection replaces only its own interface's pipe
    // records, and a running stream of another interface reads that one's pipes unlocked.
    NTSTATUS BindPipes(AudioStreamingInterface* Record);
    // Corrects the stored Interval of an isochronous pipe to what the bus can serve (high
    // speed 1 to 4, full speed 1); a correction answers STATUS_UNSUCCESSFUL, which callers
    // ignore.
    NTSTATUS ValidatePipeInterval(PUSBD_PIPE_INFORMATION Pipe);
    NTSTATUS SetAlternateSetting(AudioStreamingInterface* Record, ULONG Alternate);
    // Of the capture record (Direction non-zero) or the render record; 0 without it.
    ULONG GetCurrentAlternateSetting(UCHAR Direction);

    // ---- Vendor requests ----

    // The mode switch (0 PCM, 1 native DSD) to every record in order; the first refusal stops
    // the walk and is returned. Each record that accepted it remembers the mode.
    NTSTATUS SetStreamingMode(USHORT Mode);
    // Sends each record its remembered mode again (power-up).
    NTSTATUS RestoreStreamingMode();
    // The first record's remembered mode, 0 without records.
    USHORT GetStreamingMode();
    // The device-start request to every record in order, stopping at the first refusal.
    NTSTATUS SendVendorCommand();

    // ---- Format selection and sample rates (usb_audio_format.cpp) ----

    // Rates in Hz, bits are valid bits per sample, container bits the slot's bytes x 8; format
    // tags are wave-format tags (1 PCM, 3 IEEE float, 6 A-law, 7 mu-law). PASSIVE_LEVEL.
    NTSTATUS GetStreamCapabilities(AudioStreamingInterface* Record, PULONG MaxChannels, PULONG MinBits, PULONG MaxBits,
                                   PULONG MinRate, PULONG MaxRate);
    NTSTATUS GetStreamFormatRange(UCHAR Direction, PULONG MaxChannels, PULONG MinBits, PULONG MaxBits, PULONG MinRate,
                                  PULONG MaxRate);
    NTSTATUS GetDeviceRateRange(PULONG MinRate, PULONG MaxRate);
    NTSTATUS FindAlternateSetting(AudioStreamingInterface* Record, USHORT FormatTag, ULONG Channels, ULONG Bits,
                                  ULONG Rate, PULONG ChannelsOut, PULONG ContainerBitsOut, PULONG AlternateOut);
    NTSTATUS MatchFormat(UCHAR Direction, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate, PULONG ChannelsOut,
                         PULONG ContainerBitsOut);
    NTSTATUS MatchFormat(UCHAR Direction, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate);
    // Channels, bits and rate all 0 select alternate 0 (the stream is closed).
    NTSTATUS SelectStreamingFormat(UCHAR Direction, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate,
                                   ULONG Milliseconds, PULONG ChannelsOut, PULONG ContainerBitsOut,
                                   PULONG MaxBytesPerTransfer);
    // The fixed-distribution form: any rate, and the byte counts that pacing needs.
    NTSTATUS SelectStreamingFormat(UCHAR Direction, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate,
                                   ULONG Milliseconds, PULONG ChannelsOut, PULONG ContainerBitsOut,
                                   PULONG NominalBytesPerTransfer, PLONG FewestExtraFrames, PLONG MostExtraFrames,
                                   PULONG MaxBytesPerTransfer);
    NTSTATUS IsSampleRateSupported(ULONG Rate);
    BOOLEAN HasSharedClock();
    BOOLEAN IsClockStable(UCHAR Direction);
    NTSTATUS IntersectDataRange(UCHAR Direction, PULONG Channels, PULONG BitsA, PULONG BitsB, PULONG RateLow,
                                PULONG RateHigh);
    NTSTATUS ClampRateRange10(AudioStreamingInterface* Record, PULONG RateLow, PULONG RateHigh);
    NTSTATUS ClampRateRange20(AudioStreamingInterface* Record, PULONG RateLow, PULONG RateHigh);

    // The one rule of what a stream can run on, shared by the data ranges, the capabilities,
    // the format matching and the rate questions: alternate 1 or later with a general and a
    // format-type descriptor, a format the driver streams (alternate_format.h), channels and a
    // slot size, and an isochronous data endpoint whose interval the bus paces and whose packets
    // hold at least the largest packet of some rate: the nominal packet plus one sample frame,
    // which is what the rate pattern, or feedback near the nominal rate, adds (on high speed
    // wMaxPacketSize bits 0-10 times the transactions of bits 11-12, on full speed the whole
    // wMaxPacketSize, per packet of E (micro)frames; less the length prefix of the device that
    // sends one). FALSE when the alternate cannot carry a stream.
    BOOLEAN GetSelectableAlternate(AudioStreamingInterface* Record, ULONG Alternate, SelectableAlternate* Selectable);
    // TRUE for the render record of a device without fixed distribution: its stream is selected
    // by the first form of SelectStreamingFormat, which takes only the rate table's rates, so
    // those alone are offered.
    BOOLEAN SelectsOnlyTableRates(AudioStreamingInterface* Record);
    // The rates a selectable alternate offers, up to its MaxRate: class 1.0 its own, class 2.0
    // the lowest and the highest rate that the terminal clock supports and that fits, of the
    // clock's own ends and the rate-table rates between them; where SelectsOnlyTableRates, of
    // the table's rates alone. STATUS_NOT_SUPPORTED when no rate fits or the clock cannot say;
    // the clock's STATUS_INSUFFICIENT_RESOURCES is passed on.
    // Probe (class 2.0) carries the clock's answers from one alternate of the record to the next.
    NTSTATUS GetAlternateRateRange(AudioStreamingInterface* Record, const SelectableAlternate& Selectable,
                                   ClockRateProbe* Probe, PULONG MinRate, PULONG MaxRate);

    // ---- Render packetisation (usb_audio_render.cpp) ----

    // The bytes the next Count units of render time carry at FeedbackValue (16.16); moves
    // neither the pattern position nor the feedback accumulator. Under the render lock.
    ULONG FramesToBytes(ULONG Count, ULONG FeedbackValue);
    // One render transfer of Bytes bytes from Buffer (or Mdl), Milliseconds long, its packets
    // as soon as possible / from bus frame StartFrame. The callback runs once, only when
    // STATUS_SUCCESS is returned. Under the render lock, IRQL <= DISPATCH_LEVEL.
    NTSTATUS StreamOut(PVOID Buffer, PMDL Mdl, ULONG Bytes, ULONG Milliseconds, UsbCompletionCallback Callback,
                       PVOID Context);
    NTSTATUS StreamOutAt(PVOID Buffer, PMDL Mdl, ULONG Bytes, ULONG Milliseconds, UsbCompletionCallback Callback,
                         PVOID Context, ULONG StartFrame);
    ULONG PacketsToMicroframes(UCHAR Direction, ULONG Count);
    ULONG GetPacketInterval(UCHAR Direction);
    ULONG GetNominalFeedback(UCHAR Direction);
    BOOLEAN IsFixedDistribution();
    BOOLEAN HasExplicitFeedback(UCHAR Direction);
    VOID SetPendingFeedback(ULONG Value);
    ULONG CommitFeedback();
    ULONG GetFeedback();

    // ---- Capture and feedback transfers (usb_audio_capture.cpp) ----

    // One capture transfer of Bytes into Buffer on the capture data pipe, packets of
    // MaximumPacketSize from bus frame StartFrame (as soon as possible), no MDL; Milliseconds
    // is not used. The callback gets the received bytes, contiguous at the buffer's start;
    // packets that are not whole sample frames or exceed the packet size are left out and
    // counted (StreamStatistics). STATUS_INVALID_PARAMETER without a capture record,
    // STATUS_NOT_SUPPORTED without a capture data pipe, STATUS_BUFFER_TOO_SMALL when Bytes is
    // below the rounded packets x MaximumPacketSize (GetCaptureTransferSize sizes a buffer
    // that holds them). The callback runs only when STATUS_SUCCESS is returned.
    // IRQL <= DISPATCH_LEVEL.
    NTSTATUS StreamIn(PVOID Buffer, ULONG Bytes, ULONG Milliseconds, UsbCompletionCallback Callback, PVOID Context,
                      ULONG StartFrame);
    // The buffer bytes a capture transfer of Milliseconds needs: every packet of those
    // (micro)frames, rounded to whole frames, times the capture pipe's MaximumPacketSize; 0
    // without a capture data pipe or for more packets than a request block holds. Any IRQL.
    ULONG GetCaptureTransferSize(ULONG Milliseconds);
    // Bytes of one feedback read: the feedback pipe's MaximumPacketSize, on high speed times
    // 2^(4 - Interval) (one packet for an Interval outside 1 to 4); 0 without a render record
    // or feedback pipe. Any IRQL.
    ULONG GetFeedbackTransferSize();
    // One feedback read into Buffer (Bytes, whole packets of MaximumPacketSize). The callback
    // gets (I/O status, the decoded 16.16 value, Context, 0): the truncated average of the
    // packets that gave a value, the last valid value for a read that moved no bytes, 0 when
    // the read failed or no packet gave one. STATUS_INVALID_PARAMETER without an isochronous
    // feedback pipe, a buffer, a packet size, or for more than a block's packets;
    // STATUS_BUFFER_TOO_SMALL for a buffer that does not hold every packet;
    // STATUS_INSUFFICIENT_RESOURCES when a pool is empty (everything taken goes back). The
    // callback runs only when STATUS_SUCCESS is returned. IRQL <= DISPATCH_LEVEL.
    NTSTATUS RecvFeedback(PVOID Buffer, ULONG Bytes, UsbCompletionCallback Callback, PVOID Context);
    // The value the render stream may use for a device's feedback value: Value when it is at
    // least 1.0 (0x10000) and within 1.0 of the nominal value N (GetNominalFeedback (render)),
    // else N. Any IRQL.
    ULONG CheckFeedbackValue(ULONG Value);
    // Aborts the render data pipe and, when there is one, the feedback pipe, both sent before
    // either is waited for. Success without a render data pipe; the first failed status.
    // PASSIVE_LEVEL (it waits).
    NTSTATUS RenderPipeAbort();
    // ResetPipe / AbortPipe on that pipe; STATUS_INVALID_PARAMETER without it. PASSIVE_LEVEL.
    NTSTATUS ResetRenderDataPipe();
    NTSTATUS ResetCaptureDataPipe();
    NTSTATUS ResetFeedbackPipe();
    NTSTATUS AbortCaptureDataPipe();
    // A snapshot of the counters. Any IRQL.
    StreamStatistics GetStreamStatistics();

    // ---- Data ranges (usb_audio_ranges.cpp) ----

    // The record's Kernel Streaming audio data ranges, one per alternate a selection picks
    // (GetSelectableAlternate), with the rates at which its packets fit (GetAlternateRateRange;
    // see AudioStreamingInterface::DataRanges); STATUS_INSUFFICIENT_RESOURCES when the block or
    // the clock's answers cannot be allocated (the record then has none). PASSIVE_LEVEL (it asks
    // the class 2.0 clock and looks up the Windows version).
    NTSTATUS BuildDataRanges(AudioStreamingInterface* Record);
    // Frees the record's block, if any; both counts become 0.
    VOID FreeDataRanges(AudioStreamingInterface* Record);
    // A 3-byte little-endian sampling frequency (class 1.0 tSamFreq), in Hz.
    static ULONG ReadFrequency3(const UCHAR* Bytes);

    // ---- What the model holds ----

    PUSB_INTERFACE_DESCRIPTOR GetControlInterface() const { return m_ControlInterface; }
    const UCHAR* GetControlHeader() const { return m_ControlHeader; }
    CUSBAudioEntity* GetEntityList() const { return m_Entities; }
    AudioStreamingInterface* GetStreamingInterfaceList() const { return m_StreamingInterfaces; }
    ULONG GetStreamingInterfaceCount() const { return m_StreamingInterfaceCount; }
    AudioStreamingInterface* GetRenderInterface() const { return m_Render; }
    AudioStreamingInterface* GetCaptureInterface() const { return m_Capture; }
    // The fixed-distribution quirk alone (IsFixedDistribution also looks at the capture endpoint).
    BOOLEAN HasFixedDistributionQuirk() const { return m_FixedDistribution; }
    // The quirks by vendor and product: the interface class the function uses (1, or 255 for
    // two vendor-class devices), whether every interface is selected with the configuration,
    // and whether render packets carry a 4-byte length in front.
    UCHAR GetInterfaceClass() const { return m_InterfaceClass; }
    BOOLEAN SelectsEveryInterface() const { return m_SelectEveryInterface; }
    BOOLEAN HasLengthPrefixedPackets() const { return m_LengthPrefixedPackets; }

    // Vendor request codes (bmRequestType 0x41).
    static constexpr UCHAR VendorRequestStreamingMode = 0;
    static constexpr UCHAR VendorRequestDeviceStart = 1;

protected:
    // Builds and binds the entity list from the class-specific descriptors that follow Header,
    // up to Header plus its wTotalLength, by the descriptor table of audio_descriptors.h.
    // STATUS_NOT_IMPLEMENTED for a unit the driver does not model, STATUS_NOT_SUPPORTED for a
    // short descriptor or an unresolved ID, STATUS_INSUFFICIENT_RESOURCES when an entity cannot
    // be allocated; on failure the entities already in the list stay there for Init to free. Only Init calls
    // it: the records point at entities.
    NTSTATUS ParseControlInterface(const UCHAR* Header);
    // Every descriptor of the configuration copy lies inside it (bLength at least 2), interface
    // descriptors have 9 bytes and endpoint descriptors 7; else STATUS_NOT_SUPPORTED.
    NTSTATUS ValidateDescriptorChain();
    VOID ApplyQuirks();
    // Steps 3 to 5 of Init: the Audio Control interface, its header and its extent.
    NTSTATUS FindControlInterface();
    // The Audio Control header right after the interface descriptor, of its version's length.
    NTSTATUS CheckControlHeader();
    // The header's wTotalLength stays inside the Audio Control interface.
    NTSTATUS CheckControlExtent();
    NTSTATUS BindTerminalLinks();
    // Empties the entity list / the record list (Init's failure path and the destructor).
    VOID FreeEntities();
    VOID FreeStreamingInterfaces();
    NTSTATUS SendModeRequest(AudioStreamingInterface* Record, USHORT Mode);
    // StreamOut and StreamOutAt: one render transfer with these TransferFlags and StartFrame.
    NTSTATUS SubmitRenderTransfer(PVOID Buffer, PMDL Mdl, ULONG Bytes, ULONG Milliseconds,
                                  UsbCompletionCallback Callback, PVOID Context, ULONG StartFrame, ULONG Flags);

    // Descriptor walking inside the configuration copy (the chain was validated).
    PUCHAR ConfigurationEnd() const;
    // The first descriptor of Type at or after From that starts before End, or NULL.
    PUCHAR NextDescriptor(const UCHAR* From, UCHAR Type, const UCHAR* End) const;
    // The next interface descriptor after From, or the end of the configuration.
    PUCHAR InterfaceEnd(PUCHAR From) const;
    PUSB_INTERFACE_DESCRIPTOR FindInterface(ULONG Number, ULONG Alternate, ULONG Subclass) const;
    VOID ParseAlternateEndpoints(PUSB_INTERFACE_DESCRIPTOR Interface, PUCHAR End, AudioStreamingAlternate* Entry);
    NTSTATUS ParseAlternateClassDescriptors(PUCHAR End, AudioStreamingAlternate* Entry);

    // Render stream state of the format selection and packetisation.
    const RateTableEntry* m_RenderRate;
    ULONG m_RenderPatternPosition;
    ULONG m_RenderIntervalFactor; // 2^(bInterval - 1) of the render data endpoint, 1 until selected

    BOOLEAN m_IsUac20;
    PUSB_INTERFACE_DESCRIPTOR m_ControlInterface; // in the configuration copy
    const UCHAR* m_ControlHeader;                 // likewise
    PUCHAR m_ControlInterfaceEnd;                 // the next interface descriptor, or the end
    CUSBAudioEntity* m_Entities;                  // descriptor order
    ULONG m_StreamingInterfaceCount;
    AudioStreamingInterface* m_StreamingInterfaces; // interface-number order
    AudioStreamingInterface* m_Render;
    AudioStreamingInterface* m_Capture;
    BOOLEAN m_FixedDistribution;
    UCHAR m_InterfaceClass;
    BOOLEAN m_SelectEveryInterface;
    BOOLEAN m_LengthPrefixedPackets;
    StreamStatistics m_Statistics{}; // interlocked, see StreamStatistics

private:
    // The feedback read's completion (DISPATCH_LEVEL): decodes, calls back, returns the pools'
    // pieces; always STATUS_MORE_PROCESSING_REQUIRED.
    static NTSTATUS _FeedbackCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
    // The averaged value of a completed feedback block (steps 1 to 3 of the completion).
    ULONG DecodeFeedback(NTSTATUS IoStatus, const struct _URB_ISOCH_TRANSFER* Isoch, ULONG SubmittedLength,
                         ULONG MaximumPacket);
};

// Walks the entity list of a model in list order, returning the entities that pass its filter,
// by the kind the descriptor table gives each: terminals (input and output terminals), or units
// (every other entity, except the clock entities of a class 2.0 function). NULL at the end. Any IRQL (the list does not
// change after Init).
class CUSBAudioEntityEnum
{
public:
    enum Filter
    {
        Terminals,
        Units,
    };
    CUSBAudioEntityEnum(CUSBAudioCL* Owner, Filter Kind);
    CUSBAudioEntity* Next();

private:
    BOOLEAN Passes(CUSBAudioEntity* Entity) const;

    CUSBAudioEntity* m_Next;
    Filter m_Filter;
    BOOLEAN m_IsUac20;
};
