// Win32 error codes (GetLastError, the registry's return values) and HRESULTs, by their
// documented values.
#pragma once

#include <minwindef.h>

// Gives user-mode code two families of result numbers and the one conversion between them. Win32
// codes are plain long literals in which 0 means success and any other value names a condition.
// HRESULTs are signed, so the top bit alone marks failure and the sign test in SUCCEEDED and
// FAILED is enough. The Win32 list is not in numeric order, so search all of it before adding a
// code.
#define ERROR_SUCCESS                0L
#define NO_ERROR                     0L
#define ERROR_INVALID_FUNCTION       1L
#define ERROR_FILE_NOT_FOUND         2L
#define ERROR_PATH_NOT_FOUND         3L
#define ERROR_ACCESS_DENIED          5L
#define ERROR_INVALID_HANDLE         6L
#define ERROR_NOT_ENOUGH_MEMORY      8L
#define ERROR_BAD_FORMAT             11L
#define ERROR_INVALID_DATA           13L
#define ERROR_OUTOFMEMORY            14L
#define ERROR_NOT_READY              21L
#define ERROR_BAD_COMMAND            22L
#define ERROR_BAD_LENGTH             24L
#define ERROR_GEN_FAILURE            31L
#define ERROR_SHARING_VIOLATION      32L
#define ERROR_NOT_SUPPORTED          50L
#define ERROR_DEV_NOT_EXIST          55L
#define ERROR_INVALID_PARAMETER      87L
#define ERROR_BROKEN_PIPE            109L
#define ERROR_INSUFFICIENT_BUFFER    122L
#define ERROR_INVALID_NAME           123L
#define ERROR_MOD_NOT_FOUND          126L
#define ERROR_PROC_NOT_FOUND         127L
#define ERROR_BAD_EXE_FORMAT         193L
#define ERROR_DLL_INIT_FAILED        1114L
#define ERROR_BAD_PATHNAME           161L
#define ERROR_BUSY                   170L
#define ERROR_ALREADY_EXISTS         183L
#define ERROR_MORE_DATA              234L
#define ERROR_WAIT_NO_CHILDREN       128L
#define ERROR_NO_MORE_ITEMS          259L
// Distinct from ERROR_SEM_TIMEOUT (121) and ERROR_TIMEOUT (1460): a check for one does not catch
// the others.
#define WAIT_TIMEOUT                 258L
#define ERROR_OPERATION_ABORTED      995L
#define ERROR_IO_INCOMPLETE          996L
#define ERROR_IO_PENDING             997L
#define ERROR_NOACCESS               998L
#define ERROR_CANTOPEN               1011L
#define ERROR_CANTREAD               1012L
#define ERROR_CANTWRITE              1013L
#define ERROR_KEY_DELETED            1018L
#define ERROR_DEVICE_NOT_CONNECTED   1167L
#define ERROR_NOT_FOUND              1168L
#define ERROR_INVALID_FLAGS          1004L
#define ERROR_TIMEOUT                1460L
#define ERROR_SEM_TIMEOUT            121L
#define ERROR_NOT_OWNER              288L
#define ERROR_TOO_MANY_POSTS         298L
#define ERROR_MR_MID_NOT_FOUND       317L
#define ERROR_IO_DEVICE              1117L
#define ERROR_REGISTRY_CORRUPT       1015L
#define ERROR_CHILD_MUST_BE_VOLATILE 1021L
#define ERROR_NO_MATCH               1169L
#define ERROR_INTERNAL_ERROR         1359L
#define ERROR_NO_SYSTEM_RESOURCES    1450L
#define ERROR_INVALID_USER_BUFFER    1784L
#define ERROR_DEVICE_REMOVED         1617L

// Meant for HRESULTs only: a raw Win32 code such as 5 is positive and would count as success, so
// convert it first.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr)    (static_cast<HRESULT>(hr) < 0)

#define S_OK           static_cast<HRESULT>(0x00000000L)
// Not negative, so it passes SUCCEEDED; only a comparison with S_OK tells the two apart.
#define S_FALSE        static_cast<HRESULT>(0x00000001L)
#define E_NOTIMPL      static_cast<HRESULT>(0x80004001L)
#define E_NOINTERFACE  static_cast<HRESULT>(0x80004002L)
#define E_POINTER      static_cast<HRESULT>(0x80004003L)
#define E_FAIL         static_cast<HRESULT>(0x80004005L)
#define E_UNEXPECTED   static_cast<HRESULT>(0x8000FFFFL)
// This and the next three equal the converted Win32 codes 5, 6, 14 and 87. ERROR_NOT_ENOUGH_MEMORY
// (8) converts to 0x80070008, which is not E_OUTOFMEMORY.
#define E_ACCESSDENIED static_cast<HRESULT>(0x80070005L)
#define E_HANDLE       static_cast<HRESULT>(0x80070006L)
#define E_OUTOFMEMORY  static_cast<HRESULT>(0x8007000EL)
#define E_INVALIDARG   static_cast<HRESULT>(0x80070057L)

#define FACILITY_WIN32 7
// The HRESULT of a Win32 error code: 0 stays S_OK, an HRESULT already (high bit) stays as it is.
constexpr HRESULT HRESULT_FROM_WIN32(unsigned long error)
{
    // The signed comparison sends failure HRESULTs down the first branch, so converting twice
    // changes nothing. A positive code keeps only its low 16 bits: 1168 (0x490) becomes
    // 0x80070490.
    return static_cast<HRESULT>(error) <= 0
               ? static_cast<HRESULT>(error)
               : static_cast<HRESULT>((error & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000);
}
