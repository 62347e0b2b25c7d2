// The reading side of the trace sink, for tests and tools (`zolva-sim --trace`); the system
// itself only emits (swtrace.h).
//
// The sink is one fixed ring of kSinkCapacity records per process, written by Emit without
// allocating or waiting. Readers copy complete records out; a record that is being written
// or was overwritten while it was read is skipped, never returned torn. None of these calls
// may be made from the system's code (they allocate): they run at PASSIVE_LEVEL, in tests
// and tools.
#pragma once

#include <swtrace.h>

#include "platform/clock/clock.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::trace
{

// Records the ring holds; older ones are overwritten (and counted as dropped).
constexpr size_t kSinkCapacity = size_t{1} << 16;

struct Event
{
    uint64_t sequence;        // order of emission in this process, from 0; a gap in a Snapshot is a lost event
    Ticks time;               // machine time (100 ns) at emission; 0 when no machine was running
    uint32_t thread;          // the emitting thread's number: from 1, in order of first event, for the process
    const Provider* provider; // kept by address, like group and function: its module must stay loaded
    const char* group;        // the source file's base name
    const char* function;     // the qualified name
    EventKind kind;
    int32_t status; // of exit, failure and message; 0 for entry
    uint32_t line;
};

// The events emitted since the last Clear that the ring still holds, oldest first.
std::vector<Event> Snapshot();
// Forgets every event emitted so far (and the drops among them).
void Clear();
// Events emitted since the last Clear that no Snapshot can return any more: overwritten
// by a newer lap of the ring, or abandoned because their record was still being written.
uint64_t Dropped();

// Every provider that emitted, in Id order (Ids start at 1).
std::vector<const Provider*> Providers();

const char* KindName(EventKind kind); // "entry", "exit", "failure", "message"
// "zolvamvk72rtaudio usb_transport.cpp CUSBCL::Initialize exit 0xC000009A"; entry events
// carry no status.
std::string Format(const Event& event);
// The same line after the time in seconds and the thread, with the source line:
// "0.0012000 t3 zolvamvk72rtaudio usb_transport.cpp:120 CUSBCL::Initialize exit 0xC000009A".
std::string FormatDetailed(const Event& event);

} // namespace platform::trace
