// The driver's registry code: the device's instance path below the Plug and Play "Enum" key,
// its render and capture endpoint keys below the audio endpoint root ("MMDevices\Audio"), the
// sample rate stored in an endpoint's formats, 32-bit values in the device's hardware key, and
// the counted-string and registry routines these share.
//
// Every routine runs at PASSIVE_LEVEL (paged pool, registry services). Temporary buffers come
// from paged pool tagged "USBA" and are freed before the routine returns; every key a routine
// opens is closed on every path. Nothing keeps state: the adapter owns the strings it passes.
//
// What the registry and Plug and Play answer is outside input: value data and property lists
// are read only within the bytes a query returned, odd byte lengths are cut to whole
// characters, and a string that does not fit its destination gives STATUS_BUFFER_TOO_SMALL.
//
// Strings are counted (UNICODE_STRING): lengths in bytes, never counting a terminator.
#pragma once

#include <wdm.h>

// Room of the strings the adapter keeps (bytes): the instance path, e.g.
// "USB\VID_7A1F&PID_51B7&MI_00\7&1a2b3c4d&0&0000" (at most 201 characters), and an endpoint
// key's name, a braced GUID (at most 39 characters).
constexpr USHORT InstancePathBufferBytes = 402;
constexpr USHORT EndpointNameBufferBytes = 78;

// The endpoint flows, as the adapter's direction flag (FALSE render, TRUE capture).
constexpr ULONG EndpointFlowRender = 0;
constexpr ULONG EndpointFlowCapture = 1;

// 0 when Value matches Reference; anything else is no match. Called with null-free counted
// strings; either may be empty.
typedef LONG (*REGISTRY_COMPARE_ROUTINE)(PCUNICODE_STRING Reference, PCUNICODE_STRING Value);

// ---------------------------------------------------------------------------------------
// Counted strings. Any IRQL for non-paged buffers; no allocation.

// An empty string over Buffer with MaximumLength SizeBytes; the buffer is zeroed.
// STATUS_INVALID_PARAMETER for a null Buffer or String, an odd SizeBytes or one above 0xFFFE.
NTSTATUS InitCountedString(PWCHAR Buffer, ULONG SizeBytes, PUNICODE_STRING String);

// String := the characters of Text up to its terminator (MaximumLength one character more),
// looking at no more than MaximumBytes bytes. STATUS_INVALID_PARAMETER for a null Text or
// String, or when no terminator lies within MaximumBytes (or within 0xFFFE bytes).
NTSTATUS MakeCountedString(PCWSTR Text, ULONG MaximumBytes, PUNICODE_STRING String);

// Appends a backslash (only when Path is not empty) and Component. Success without change for
// a null or empty Component; STATUS_INVALID_PARAMETER for a null Path or an odd length;
// STATUS_BUFFER_TOO_SMALL, Path unchanged, when the result does not fit.
NTSTATUS AppendPathComponent(PCUNICODE_STRING Component, PUNICODE_STRING Path);

// The kernel's comparison with letter case ignored: 0 when equal, nonzero otherwise (also for
// a null argument).
LONG CompareNamesNoCase(PCUNICODE_STRING A, PCUNICODE_STRING B);

// 0 when Value, after an optional prefix that begins with '{' and ends with the first '.',
// equals Reference with letter case ignored; 1 otherwise (a '{' without a '.' after it, or a
// null argument). An endpoint names its device as "{2}.USB\VID_...\instance".
LONG CompareInstanceReference(PCUNICODE_STRING Reference, PCUNICODE_STRING Value);

// Walks a list of null-terminated strings ending in an empty one (a hardware identifier
// property), within ListBytes bytes: the entry at *Offset (bytes) goes to Entry and *Offset
// moves past its terminator. FALSE at the empty string or the end of the bytes. An entry that
// runs to the end of the bytes without a terminator ends there; a trailing odd byte is not
// read.
BOOLEAN NextMultiStringEntry(PCWSTR List, ULONG ListBytes, PULONG Offset, PUNICODE_STRING Entry);

// ---------------------------------------------------------------------------------------
// Registry routines. PASSIVE_LEVEL.

// STATUS_SUCCESS when the absolute key Path exists, else the status of opening it.
// STATUS_INVALID_PARAMETER for a null Path, an odd length or one over 510 bytes.
NTSTATUS RegistryKeyExists(PCUNICODE_STRING Path);

// Opens ParentKey\RelativeKeyName for reading, reads ValueName as text (up to its first null
// within the data, or all of the data) and asks Compare (Reference, text): STATUS_SUCCESS when
// it answers 0, STATUS_NO_MATCH otherwise (also for data that cannot be text: outside the
// returned record or over 0xFFFE bytes). A missing key or value gives
// STATUS_OBJECT_NAME_NOT_FOUND; other failures are passed on.
NTSTATUS ReadValueAndCompare(HANDLE ParentKey, PCUNICODE_STRING RelativeKeyName, PCUNICODE_STRING ValueName,
                             PCUNICODE_STRING Reference, REGISTRY_COMPARE_ROUTINE Compare);

// Name := the name of the first subkey of the absolute KeyPath whose value ValueName (in its
// SubPath subkey, when SubPath is given) matches Reference under Compare (null: letter case
// ignored). Subkeys without SubPath or without the value do not match and the search goes on.
// STATUS_NO_MATCH when none matches; STATUS_BUFFER_TOO_SMALL when the match's name does not
// fit Name; STATUS_INVALID_PARAMETER for a null Name, KeyPath, ValueName or Reference; a
// failure to open KeyPath or to enumerate it (or to read a subkey for any other reason) is
// passed on.
NTSTATUS FindRegistryRefKey(PUNICODE_STRING Name, REGISTRY_COMPARE_ROUTINE Compare, PCUNICODE_STRING KeyPath,
                            PCUNICODE_STRING SubPath, PCUNICODE_STRING ValueName, PCUNICODE_STRING Reference);

// An endpoint format value: a header of 8 bytes, then a WAVEFORMATEX whose nSamplesPerSec is at
// byte 12, nAvgBytesPerSec at 16 and nBlockAlign at 20 of the value's data.
constexpr ULONG FormatValueMinimumBytes = 22;

// *Rate := nSamplesPerSec of the format value. STATUS_INVALID_BUFFER_SIZE for data shorter
// than FormatValueMinimumBytes (or lying outside the record); query failures
// (STATUS_OBJECT_NAME_NOT_FOUND for a missing value) are passed on. *Rate is untouched on
// failure.
NTSTATUS ReadFormatSampleRate(HANDLE Key, PCUNICODE_STRING ValueName, PULONG Rate);

// Writes Rate as nSamplesPerSec and Rate x nBlockAlign as nAvgBytesPerSec, keeping the value's
// type, title index, length and every other byte. A short value is left alone:
// STATUS_INVALID_BUFFER_SIZE, as for the read.
NTSTATUS RewriteFormatSampleRate(HANDLE Key, PCUNICODE_STRING ValueName, ULONG Rate);

// ---------------------------------------------------------------------------------------
// The device and its endpoints. PASSIVE_LEVEL. Pdo is the physical device object.

// String := the first of the device's hardware identifiers that has a key below Enum.
// STATUS_NO_MATCH for a property shorter than 4 bytes; the status of the last existence check
// when none has a key; STATUS_BUFFER_TOO_SMALL when the identifier does not fit String.
NTSTATUS FindFirstEnumHardwareId(PDEVICE_OBJECT Pdo, PUNICODE_STRING String);

// Instance := the name of the instance key below Enum\HardwareId whose "ContainerID" equals the
// device's container identifier (letter case ignored). STATUS_NO_MATCH when none does;
// STATUS_OBJECT_NAME_NOT_FOUND for a device without (or with an empty) container identifier.
NTSTATUS FindInstanceByContainerId(PDEVICE_OBJECT Pdo, PUNICODE_STRING Instance, PCUNICODE_STRING HardwareId);

// Instance := the component after HardwareId in the full name of the device's hardware key
// (found with letter case counting). STATUS_UNSUCCESSFUL when the name holds no HardwareId or
// no backslash after it.
NTSTATUS FindInstanceInHardwareKeyName(PCUNICODE_STRING HardwareId, PDEVICE_OBJECT Pdo, PUNICODE_STRING Instance);

// Path := hardware identifier "\" instance part, the instance part by container identifier,
// else from the hardware key's name. Path is emptied first.
NTSTATUS GetDeviceInstancePath(PUNICODE_STRING Path, PDEVICE_OBJECT Pdo);

// Name := the endpoint key below "Render" (EndpointFlowRender) or "Capture" whose Properties
// name InstancePath. STATUS_INVALID_DEVICE_REQUEST when no endpoint of the flow belongs to
// the device (also when the machine has no key for the flow yet); STATUS_INVALID_PARAMETER
// for another flow.
NTSTATUS FindEndpointKey(ULONG Flow, PUNICODE_STRING Name, PCUNICODE_STRING InstancePath);

// Both searches into names emptied first. Success also when one or both find nothing (the name
// stays empty); any other failure is returned at once (a failed render search makes no capture
// search).
NTSTATUS FindEndpointKeys(PUNICODE_STRING RenderName, PUNICODE_STRING CaptureName, PCUNICODE_STRING InstancePath);

// Opens root\Render-or-Capture\Name\Properties with KEY_ALL_ACCESS; the caller closes *Key.
// STATUS_INVALID_PARAMETER for an empty Name or another flow.
NTSTATUS OpenEndpointProperties(ULONG Flow, PCUNICODE_STRING Name, PHANDLE Key);

// *Rate := the rate stored in the endpoint's device format.
NTSTATUS GetEndpointSampleRate(ULONG Flow, PCUNICODE_STRING Name, PULONG Rate);

// Rewrites the rate in the endpoint's five format values, in a fixed order. A value that is
// missing or shorter than a format is skipped; any other failure leaves the values after it
// unchanged. Success once the key opened, whatever the rewrites did.
NTSTATUS SetEndpointSampleRate(ULONG Flow, PCUNICODE_STRING Name, ULONG Rate);

// A 32-bit value in the device's hardware key. The read takes only a REG_DWORD of 4 bytes:
// STATUS_OBJECT_TYPE_MISMATCH for another type, STATUS_INVALID_BUFFER_SIZE for another length;
// STATUS_OBJECT_NAME_NOT_FOUND for a missing value. *Value is untouched on failure.
NTSTATUS ReadDeviceRegistryDword(PDEVICE_OBJECT Pdo, PCWSTR ValueName, PULONG Value);
// Writes REG_DWORD, title index 0; the status of the write.
NTSTATUS WriteDeviceRegistryDword(PDEVICE_OBJECT Pdo, PCWSTR ValueName, ULONG Value);
