// The driver's tests look at and steer the adapter's private state through this peer (a
// friend of CAdapterUsbAudio). Every routine takes the adapter of a started device.
#pragma once

#include "driver/adapter/adapter.h"
#include "platform/portcls/adapter_device.h"

#include <functional>
#include <utility>
#include <vector>

// The adapter of a started device, or NULL; the device keeps it alive.
inline CAdapterUsbAudio* AdapterOf(PDEVICE_OBJECT pdo)
{
    platform::portcls::AdapterDevice* record = platform::portcls::AdapterDevice::Find(pdo, true);
    if (record == nullptr)
        return nullptr;
    PADAPTERPOWERMANAGEMENT power = record->PowerManagement();
    record->Release();
    if (power == nullptr)
        return nullptr;
    PADAPTERUSBAUDIO adapter = nullptr;
    const NTSTATUS status = power->QueryInterface(IID_IAdapterUsbAudio, reinterpret_cast<PVOID*>(&adapter));
    power->Release();
    if (!NT_SUCCESS(status) || adapter == nullptr)
        return nullptr;
    adapter->Release();
    return static_cast<CAdapterUsbAudio*>(adapter);
}

struct CAdapterUsbAudioTestPeer
{
    static PRKMUTEX Mutex(CAdapterUsbAudio& adapter) { return &adapter.m_Mutex; }
    // Selects the direction's alternate for a client format, as a stream start does.
    static NTSTATUS Open(CAdapterUsbAudio& adapter, BOOLEAN capture, ULONG channels, ULONG bits, ULONG rate)
    {
        StreamDirectionState& d = adapter.Direction(capture);
        d.ClientFormat = {1, channels, bits, rate, channels * (bits / 8)};
        return adapter.OpenStreamInterface(capture);
    }
    static void CloseStreamInterface(CAdapterUsbAudio& adapter, BOOLEAN capture)
    {
        adapter.CloseStreamInterface(capture);
    }
    // The direction's stream thread counts as running (its stop event cleared), or not.
    static void SetThreadRunning(CAdapterUsbAudio& adapter, BOOLEAN capture, bool running)
    {
        if (running)
            KeClearEvent(&adapter.Direction(capture).StopEvent);
        else
            KeSetEvent(&adapter.Direction(capture).StopEvent, 0, FALSE);
    }
    static bool ThreadRuns(CAdapterUsbAudio& adapter, BOOLEAN capture) { return adapter.StreamThreadRuns(capture); }
    static PKTHREAD Thread(CAdapterUsbAudio& adapter, BOOLEAN capture) { return adapter.Direction(capture).Thread; }
    static void ForgetMiniport(CAdapterUsbAudio& adapter) { adapter.m_Miniport = NULL; }
    // The engines' lookaside lists: their cached entries stay live pool blocks between streams.
    static PNPAGED_LOOKASIDE_LIST QueueNodePool(CAdapterUsbAudio& adapter) { return &adapter.m_QueueNodePool; }
    static PNPAGED_LOOKASIDE_LIST RequestPool(CAdapterUsbAudio& adapter) { return &adapter.m_RequestPool; }
    static bool EndpointNamesValid(CAdapterUsbAudio& adapter) { return adapter.m_EndpointNamesValid != 0; }

    // ---- Stream state ----

    static PRKEVENT StopEvent(CAdapterUsbAudio& adapter, BOOLEAN capture)
    {
        return &adapter.Direction(capture).StopEvent;
    }
    static PRKEVENT RunEvent(CAdapterUsbAudio& adapter, BOOLEAN capture)
    {
        return &adapter.Direction(capture).RunEvent;
    }
    static PRKEVENT IdleEvent(CAdapterUsbAudio& adapter, BOOLEAN capture)
    {
        return &adapter.Direction(capture).IdleEvent;
    }
    static StreamFormat ClientFormat(CAdapterUsbAudio& adapter, BOOLEAN capture)
    {
        return adapter.Direction(capture).ClientFormat;
    }
    // Replaces the direction's client format without the checks of SetStreamFormat.
    static void SetClientFormat(CAdapterUsbAudio& adapter, BOOLEAN capture, const StreamFormat& format)
    {
        adapter.Direction(capture).ClientFormat = format;
    }
    static StreamFormat UsbFormat(CAdapterUsbAudio& adapter, BOOLEAN capture)
    {
        return adapter.Direction(capture).UsbFormat;
    }
    static bool FormatSet(CAdapterUsbAudio& adapter, BOOLEAN capture)
    {
        return adapter.Direction(capture).FormatSet != 0;
    }
    static bool FreshStart(CAdapterUsbAudio& adapter, BOOLEAN capture)
    {
        return adapter.Direction(capture).FreshStart != 0;
    }
    static bool FirstRenderCompletion(CAdapterUsbAudio& adapter) { return adapter.m_FirstRenderCompletion != 0; }
    static LONG FrameSurplus(CAdapterUsbAudio& adapter) { return adapter.m_FrameSurplus; }
    static void SetFrameSurplus(CAdapterUsbAudio& adapter, LONG surplus) { adapter.m_FrameSurplus = surplus; }
    static LONG RenderTokens(CAdapterUsbAudio& adapter) { return adapter.m_RenderTokens; }
    static LONG RenderSlots(CAdapterUsbAudio& adapter) { return KeReadStateSemaphore(&adapter.m_Render.SlotSemaphore); }
    static LONG FeedbackSlots(CAdapterUsbAudio& adapter) { return KeReadStateSemaphore(&adapter.m_FeedbackSemaphore); }
    static void ReleaseRenderToken(CAdapterUsbAudio& adapter) { adapter.ReleaseRenderToken(); }
    // Takes one render token as the render engine's thread does: waits on the slot semaphore
    // (Timeout: 100 ns units, negative relative) and counts the token out. FALSE on time-out.
    static bool TakeRenderToken(CAdapterUsbAudio& adapter, LONGLONG timeout)
    {
        LARGE_INTEGER due;
        due.QuadPart = timeout;
        if (KeWaitForSingleObject(&adapter.m_Render.SlotSemaphore, Executive, KernelMode, FALSE, &due) !=
            STATUS_SUCCESS)
            return false;
        InterlockedDecrement(&adapter.m_RenderTokens);
        return true;
    }
    static void IncrementInFlight(CAdapterUsbAudio& adapter, BOOLEAN capture) { adapter.IncrementInFlight(capture); }
    static void DecrementInFlight(CAdapterUsbAudio& adapter, BOOLEAN capture) { adapter.DecrementInFlight(capture); }
    static ULONG ClientToUsbBytes(CAdapterUsbAudio& adapter, BOOLEAN capture, ULONG bytes)
    {
        return adapter.ClientToUsbBytes(capture, bytes);
    }
    static ULONG UsbToClientBytes(CAdapterUsbAudio& adapter, BOOLEAN capture, ULONG bytes)
    {
        return adapter.UsbToClientBytes(capture, bytes);
    }

    // ---- The engines' routines ----

    static StreamThreadRoutines ThreadRoutines(CAdapterUsbAudio& adapter) { return adapter.m_ThreadRoutines; }
    // Only while no stream thread of the adapter runs.
    static void SetThreadRoutines(CAdapterUsbAudio& adapter, const StreamThreadRoutines& routines)
    {
        adapter.m_ThreadRoutines = routines;
    }

    // ---- Queues ----

    // Regions of the direction's queue: (current address, bytes left), head first.
    static std::vector<std::pair<PUCHAR, ULONG>> Queue(CAdapterUsbAudio& adapter, BOOLEAN capture)
    {
        std::vector<std::pair<PUCHAR, ULONG>> regions;
        StreamDirectionState& d = adapter.Direction(capture);
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&d.QueueLock, &handle);
        for (PLIST_ENTRY link = d.Queue.Flink; link != &d.Queue; link = link->Flink)
        {
            StreamQueueNode* node = CONTAINING_RECORD(link, StreamQueueNode, Link);
            regions.emplace_back(node->Current, node->BytesLeft);
        }
        KeReleaseInStackQueuedSpinLock(&handle);
        return regions;
    }
    // Takes up to `bytes` from the head of the direction's queue, as an engine's transfer does:
    // regions advance, used-up ones are unlinked and their nodes freed. The pieces taken
    // (address, bytes), in order; the walk runs under the queue lock, the caller uses the
    // pieces after it.
    static std::vector<std::pair<PUCHAR, ULONG>> TakeFromQueue(CAdapterUsbAudio& adapter, BOOLEAN capture, ULONG bytes)
    {
        std::vector<std::pair<PUCHAR, ULONG>> pieces;
        StreamDirectionState& d = adapter.Direction(capture);
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&d.QueueLock, &handle);
        while (bytes > 0 && !IsListEmpty(&d.Queue))
        {
            StreamQueueNode* node = CONTAINING_RECORD(d.Queue.Flink, StreamQueueNode, Link);
            const ULONG n = node->BytesLeft < bytes ? node->BytesLeft : bytes;
            if (n > 0)
                pieces.emplace_back(node->Current, n);
            node->Current += n;
            node->BytesLeft -= n;
            bytes -= n;
            if (node->BytesLeft == 0)
            {
                RemoveEntryList(&node->Link);
                ExFreeToNPagedLookasideList(&adapter.m_QueueNodePool, node);
            }
        }
        KeReleaseInStackQueuedSpinLock(&handle);
        return pieces;
    }
};
