// Test helpers: run a lambda on a system thread of the running machine, and wait for it.
#pragma once

#include <wdm.h>

#include <functional>
#include <memory>

namespace test
{

// Starts `body` on a new system thread; returns the referenced thread object.
inline PETHREAD StartSystemThread(std::function<void()> body)
{
    auto* context = new std::function<void()>(std::move(body));
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(
        &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
        [](PVOID p) {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
            (*f)();
        },
        context);
    if (!NT_SUCCESS(status))
    {
        delete context;
        return nullptr;
    }
    PVOID thread = nullptr;
    ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    return static_cast<PETHREAD>(thread);
}

// Waits for the thread to end and drops the reference.
inline void Join(PETHREAD thread)
{
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

inline LARGE_INTEGER RelativeMs(LONGLONG ms)
{
    LARGE_INTEGER value;
    value.QuadPart = -ms * 10'000;
    return value;
}

} // namespace test
