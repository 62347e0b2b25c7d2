// A small adapter driver on the port-class driver, for the Plug and Play tests that need the
// machine's own path from a registered "Wave" filter to the endpoint keys:
// DriverEntry -> PcInitializeAdapterDriver; AddDevice -> PcAddAdapterDevice; StartDevice ->
// a wave-cyclic port with a miniport whose filter has a render sink (2 channels, 16 to 24
// bits, 44.1 to 96 kHz), a capture sink (1 channel, 16 bits, 48 kHz) and a bridge pin, then
// PcRegisterSubdevice("Wave"). No adapter object and no power registration.
#pragma once

#include <wdm.h>

namespace test::portcls_driver
{

constexpr const char16_t* kServiceName = u"testportcls";

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
// Miniports alive now (each is released when its device is removed).
int MiniportsAlive();

} // namespace test::portcls_driver
