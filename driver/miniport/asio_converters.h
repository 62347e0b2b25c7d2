// Sample converters between one ASIO channel half and one channel of the device's interleaved
// stream buffer, and the matrix that picks one by direction, device sample width and ASIO
// sample type.
//
// Device samples are little-endian, 2, 3 or 4 bytes wide. A converter only moves bytes:
// narrowing keeps the most significant bytes (truncation), widening puts the source in the
// most significant bytes with zero bytes below. Render converters clear each host sample
// after reading it (a half the host does not refill plays silence); the DSD one refills each
// word with DSD silence instead. Capture converters leave the device buffer unchanged.
//
// Every routine here runs at any IRQL, touches only the two buffers it is given, and never
// allocates, locks or waits: they run on every USB transfer of an ASIO stream.
#pragma once

#include <wdm.h>

#include <asio_shared.h>

// Render: Source = the channel's half (contiguous host samples, cleared as they are read),
// Destination = the channel's first byte in the device buffer, stepped by DeviceStride (bytes
// per device frame). Capture: Source = the channel's first byte in the device buffer, stepped
// by DeviceStride, Destination = the channel's half (contiguous). Frames device frames move.
typedef VOID (*PASIO_CONVERTER)(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);

// Bytes of one host sample of an ASIO sample type; 0 for every code without one (negative
// codes, passed as ULONG, included).
ULONG GetAsioSampleSize(ULONG SampleType);

// TRUE for the two DSD types, whose halves a device frame steps through one 32-bit word
// (32 DSD samples) at a time.
BOOLEAN IsAsioDsdSampleType(ULONG SampleType);

// The widest device sample the matrix has a column for.
#define ASIO_MAX_DEVICE_SAMPLE_BYTES 4

// The matrix cell for (Capture: TRUE capture, FALSE render; device sample width in bytes;
// sample type). NULL for a cell that moves nothing: every 1-byte width, the float types, and
// every type or width without a converter.
PASIO_CONVERTER GetAsioConverter(BOOLEAN Capture, ULONG DeviceSampleBytes, ULONG SampleType);

// Render, one routine per cell that moves samples: copy_from_<ASIO type>_to_<device bits>LE.
VOID copy_from_ASIOSTInt16LSB_to_16LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);
VOID copy_from_ASIOSTInt16LSB_to_24LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);
VOID copy_from_ASIOSTInt16LSB_to_32LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);
VOID copy_from_ASIOSTInt24LSB_to_16LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);
VOID copy_from_ASIOSTInt24LSB_to_24LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);
VOID copy_from_ASIOSTInt24LSB_to_32LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);
VOID copy_from_ASIOSTInt32LSB_to_16LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);
VOID copy_from_ASIOSTInt32LSB_to_24LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);
VOID copy_from_ASIOSTInt32LSB_to_32LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);
// Copies each 32-bit DSD word as is and refills it with 0x96969696; does nothing at all when
// either address is NULL.
VOID copy_from_ASIOSTDSDInt8MSB1_to_32LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);

// Capture, one routine per cell that moves samples: copy_to_<ASIO type>_from_<device bits>LE.
VOID copy_to_ASIOSTInt16LSB_from_16LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);
VOID copy_to_ASIOSTInt16LSB_from_24LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);
VOID copy_to_ASIOSTInt16LSB_from_32LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);
VOID copy_to_ASIOSTInt24LSB_from_16LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);
VOID copy_to_ASIOSTInt24LSB_from_24LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);
VOID copy_to_ASIOSTInt24LSB_from_32LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);
VOID copy_to_ASIOSTInt32LSB_from_16LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);
VOID copy_to_ASIOSTInt32LSB_from_24LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);
VOID copy_to_ASIOSTInt32LSB_from_32LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride);
