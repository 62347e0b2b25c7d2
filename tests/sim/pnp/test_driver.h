// A tiny WDM function driver for the Plug and Play tests: DriverEntry, AddDevice
// (IoCreateDevice + IoAttachDeviceToDeviceStack), a Plug and Play and a power dispatch
// routine that pass every request down, and an unload routine. It writes what reaches it
// to a record the test reads, and checks that each routine runs at PASSIVE_LEVEL on a system
// thread. Knobs make its steps fail, register an audio "Wave" interface at start, or leave
// its device behind at removal. One test at a time: Reset() before each.
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

namespace test::pnp_driver
{

constexpr const char16_t* kServiceName = u"testaudio";

struct Knobs
{
    NTSTATUS entryStatus = STATUS_SUCCESS;
    NTSTATUS addDeviceStatus = STATUS_SUCCESS; // a failure is answered after nothing was made
    NTSTATUS startStatus = STATUS_SUCCESS;     // answered after the lower driver started
    NTSTATUS queryRemoveStatus = STATUS_SUCCESS;
    bool registerWave = false;       // KSCATEGORY_AUDIO "Wave", enabled at start, disabled at removal
    bool keepDeviceAtRemove = false; // REMOVE_DEVICE passed down but the device neither detached nor deleted
    bool setUnload = true;
};

struct Record
{
    // One line per call: "DriverEntry <registry path>", "AddDevice", "PNP <minor name> <status
    // it came with>", "POWER SET_POWER D<n>", "Unload".
    std::vector<std::string> calls;
    // Routines that ran above PASSIVE_LEVEL or outside a system thread.
    std::vector<std::string> misplaced;
    // The lower driver's answer to START and QUERY_CAPABILITIES, and what START carried.
    NTSTATUS lowerStart = STATUS_PENDING;
    bool startHadResources = false;
    DEVICE_CAPABILITIES lowerCapabilities{};
    PDEVICE_OBJECT fdo = nullptr;
    ULONG irpStackSize = 0; // IoGetCurrentIrpStackLocation(...) count of the START IRP
};

extern Knobs g_knobs;
extern Record g_record;
void Reset();

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

} // namespace test::pnp_driver
