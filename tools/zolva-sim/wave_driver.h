// The main job's own small adapter and miniport: through the real port-class routines it
// installs the one subdevice "Wave" with the filter description the driver builds from the
// device (its audio-class model and filter description), so the port, Plug and Play and the
// endpoint builder can be shown on every device model. It serves no stream and no property.
#pragma once

#include <portcls.h>

namespace zolvasim
{

// The driver entry point for sim::pnp to load.
NTSTATUS WaveDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// What the last StartDevice of the stand-in answered (the model's refusal, for instance).
NTSTATUS WaveDriverLastStartStatus();

} // namespace zolvasim
