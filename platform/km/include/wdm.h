// The kernel services the driver calls, with their real names and signatures. Each
// declaration says what a caller may rely on: the IRQL it may be called at, its statuses,
// and who frees what. Behaviour follows the real kernel; violations that the real kernel
// (or Driver Verifier) would punish stop the machine with a message instead.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>

#include <platform_source_location.h>

typedef SHORT CSHORT;
typedef CHAR CCHAR;

// ---------------------------------------------------------------------------------------
// IRQL
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
#define PASSIVE_LEVEL  0
#define LOW_LEVEL      0
#define APC_LEVEL      1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL     31

typedef CHAR KPROCESSOR_MODE;
typedef enum _MODE
{
    KernelMode,
    UserMode,
    MaximumMode
} MODE;

KIRQL KeGetCurrentIrql();
// Raising below the current IRQL, or lowering above it, is fatal.
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// ---------------------------------------------------------------------------------------
// Pool. Non-paged blocks may be touched at any IRQL; paged pool may only be allocated
// below DISPATCH_LEVEL. New blocks are not zeroed. Returns NULL when the pool cannot
// satisfy the request (including absurd sizes).
typedef enum _POOL_TYPE
{
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
} POOL_TYPE;

// The trailing argument is filled in at the call site and records who allocated a block,
// so that a leak names the function responsible.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                            platform::SourceLocation Caller = platform::SourceLocation::current());
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes,
                     platform::SourceLocation Caller = platform::SourceLocation::current());
// Freeing NULL, an address that is not a live pool block, or a block twice is fatal.
VOID ExFreePool(PVOID P);
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);

// ---------------------------------------------------------------------------------------
// Lookaside lists: fixed-size non-paged entries, usable at IRQL <= DISPATCH_LEVEL. Entries
// come from pool under the list's tag (so they are counted and can fail); freed entries
// may be kept for reuse up to the list's depth.
typedef PVOID (*PALLOCATE_FUNCTION)(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef VOID (*PFREE_FUNCTION)(PVOID Buffer);

typedef struct _NPAGED_LOOKASIDE_LIST
{
    SINGLE_LIST_ENTRY ListHead; // cached free entries, guarded by Lock
    ULONG_PTR Lock;
    USHORT Depth;
    USHORT MaximumDepth;
    USHORT Count;
    USHORT Initialized;
    ULONG TotalAllocates;
    ULONG AllocateMisses;
    ULONG TotalFrees;
    ULONG FreeMisses;
    POOL_TYPE Type;
    ULONG Tag;
    ULONG Size;
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                     ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
// Frees every cached entry. Entries still handed out stay allocated (and count as leaks).
VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside,
                                        platform::SourceLocation Caller = platform::SourceLocation::current());
VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);

// ---------------------------------------------------------------------------------------
// Memory and strings
#define RtlCopyMemory(d, s, n)  __builtin_memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n)  __builtin_memmove((d), (s), (n))
#define RtlFillMemory(d, n, f)  __builtin_memset((d), (f), (n))
#define RtlZeroMemory(d, n)     __builtin_memset((d), 0, (n))
#define RtlEqualMemory(a, b, n) (__builtin_memcmp((a), (b), (n)) == 0)
#define RtlCopyBytes            RtlCopyMemory
#define RtlZeroBytes            RtlZeroMemory
// The number of leading bytes that match.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

// SourceString may be NULL (gives an empty string); its length must fit in 16 bits.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
// Copies as much as fits in the destination's MaximumLength.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
// < 0, 0 or > 0; with CaseInSensitive the characters are compared upper-cased.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// STATUS_BUFFER_TOO_SMALL (destination unchanged) when the result does not fit.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
// Base 2, 8, 10 or 16 (0 means 10). STATUS_BUFFER_OVERFLOW when the digits do not fit.
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
// Leading blanks, an optional sign and a 0x/0o/0b prefix are accepted, as the real routine.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
// TRUE for any version at or below the one the machine reports: Windows 7 (0x06010000) unless
// the machine is set to report another (platform::km::SetReportedNtDdiVersion).
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version);
#define NTDDI_WINXP   0x05010000
#define NTDDI_VISTA   0x06000000
#define NTDDI_WIN7    0x06010000
#define NTDDI_WIN8    0x06020000
#define NTDDI_WINBLUE 0x06030000
// PASSIVE_LEVEL. The address of a kernel routine by its name, NULL when this kernel has none
// (a driver looks up what older versions lack). Known here: RtlIsNtDdiVersionAvailable.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);

// ---------------------------------------------------------------------------------------
// Doubly linked lists with a head entry, as the real inline routines: no lock of their own.
inline VOID InitializeListHead(PLIST_ENTRY ListHead)
{
    ListHead->Flink = ListHead->Blink = ListHead;
}
inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead)
{
    return ListHead->Flink == ListHead;
}
inline VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY last = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = last;
    last->Flink = Entry;
    ListHead->Blink = Entry;
}
// Returns ListHead itself when the list is empty.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY first = ListHead->Flink;
    PLIST_ENTRY next = first->Flink;
    ListHead->Flink = next;
    next->Blink = ListHead;
    return first;
}
inline VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY first = ListHead->Flink;
    Entry->Flink = first;
    Entry->Blink = ListHead;
    first->Blink = Entry;
    ListHead->Flink = Entry;
}
// Unlinks Entry from whatever list holds it; TRUE when that list is empty afterwards.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry)
{
    PLIST_ENTRY previous = Entry->Blink;
    PLIST_ENTRY next = Entry->Flink;
    previous->Flink = next;
    next->Blink = previous;
    return previous == next;
}

// ---------------------------------------------------------------------------------------
// Interlocked operations (full barriers), shared with user mode's <winnt.h>.
#include <platform_interlocked.h>

// One load or store of a 32-bit value that another processor may access at the same time, with
// no ordering against other memory: what an aligned ULONG access is on the target.
inline ULONG ReadULongNoFence(ULONG const volatile* Source)
{
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
inline void WriteULongNoFence(ULONG volatile* Destination, ULONG Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------------------------------
// Spin locks. Acquiring raises to DISPATCH_LEVEL; taking a lock the thread already holds,
// or releasing one it does not hold, is fatal. The AtDpcLevel forms require DISPATCH_LEVEL.
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

typedef struct _KLOCK_QUEUE_HANDLE
{
    PKSPIN_LOCK Lock;
    KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle);

// ---------------------------------------------------------------------------------------
// Dispatcher objects. Every object must be initialised before use. Signalling routines
// may be called at IRQL <= DISPATCH_LEVEL.
typedef struct _KTHREAD* PKTHREAD;
typedef struct _ETHREAD* PETHREAD;
typedef struct _KPROCESS* PKPROCESS;
typedef struct _EPROCESS* PEPROCESS;
typedef struct _KDPC* PKDPC;

typedef struct _DISPATCHER_HEADER
{
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
    LIST_ENTRY WaitListHead; // wait blocks of the threads waiting on the object
} DISPATCHER_HEADER;

typedef enum _EVENT_TYPE
{
    NotificationEvent,
    SynchronizationEvent
} EVENT_TYPE;

typedef enum _TIMER_TYPE
{
    NotificationTimer,
    SynchronizationTimer
} TIMER_TYPE;

typedef enum _WAIT_TYPE
{
    WaitAll,
    WaitAny
} WAIT_TYPE;

typedef enum _KWAIT_REASON
{
    Executive = 0,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
} KWAIT_REASON;

typedef struct _KEVENT
{
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KSEMAPHORE
{
    DISPATCHER_HEADER Header;
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

typedef struct _KMUTANT
{
    DISPATCHER_HEADER Header; // SignalState 1: free; <= 0: owned, 1 - SignalState deep
    LIST_ENTRY MutantListEntry;
    PKTHREAD OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KTIMER
{
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime; // interrupt time, 100 ns units
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    LONG Period; // milliseconds, 0 for a one-shot timer
} KTIMER, *PKTIMER, *PRKTIMER;

typedef struct _KWAIT_BLOCK
{
    LIST_ENTRY WaitListEntry;
    PKTHREAD Thread;
    PVOID Object;
    struct _KWAIT_BLOCK* NextWaitBlock;
    USHORT WaitKey;
    UCHAR WaitType;
    UCHAR BlockState;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;

#define THREAD_WAIT_OBJECTS  3
#define MAXIMUM_WAIT_OBJECTS 64
#define EVENT_INCREMENT      1
#define IO_NO_INCREMENT      0
#define SEMAPHORE_INCREMENT  1
#define MUTANT_INCREMENT     1

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state. A synchronization event wakes one waiter and resets.
LONG KeSetEvent(PRKEVENT Event, LONG Increment, BOOLEAN Wait);
LONG KeResetEvent(PRKEVENT Event);
VOID KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Returns the previous count. Releasing past the limit is fatal (the real kernel raises
// STATUS_SEMAPHORE_LIMIT_EXCEEDED, which a driver cannot survive).
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, LONG Increment, LONG Adjustment, BOOLEAN Wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// Mutexes are recursive for their owner. Releasing one the thread does not own is fatal.
VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
LONG KeReadStateMutex(PRKMUTEX Mutex);

// DueTime: negative is relative (100 ns units), positive is absolute system time.
VOID KeInitializeTimer(PKTIMER Timer);
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// Returns TRUE when the timer was already set (it is re-armed). A DPC is not supported.
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// Waits. Above APC_LEVEL only a zero time-out is allowed (a NULL Timeout is infinite).
// Returns STATUS_WAIT_0 + index (WaitAny: the lowest signalled index, and only that
// object is consumed), STATUS_WAIT_0 for WaitAll, or STATUS_TIMEOUT. More than
// THREAD_WAIT_OBJECTS objects need a caller-supplied WaitBlockArray.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject

// IRQL <= APC_LEVEL. Returns STATUS_SUCCESS after the interval (relative or absolute).
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

// System time: 100 ns units since 1601-01-01. Interrupt time: 100 ns units since boot.
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
ULONGLONG KeQueryInterruptTime();
// Counts at the frequency it returns (10 MHz).
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
PKTHREAD KeGetCurrentThread();

// ---------------------------------------------------------------------------------------
// Deferred procedure calls. The machine has a fixed set of DPC threads (two by default),
// which stand for its processors: each runs the DPCs queued to it one at a time, in the
// order they were queued, at DISPATCH_LEVEL. A DPC bound to a thread with
// KeSetTargetProcessorDpc runs there; an unbound one runs on the DPC thread that queued it,
// or on thread 0 when another thread queued it. The routine must return at DISPATCH_LEVEL.
typedef VOID KDEFERRED_ROUTINE(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef struct _KDPC
{
    UCHAR Type;
    UCHAR Importance;
    USHORT Number; // 0: unbound; else 1 + the DPC thread set by KeSetTargetProcessorDpc
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData; // the queue holding the DPC, NULL while it is not queued; guarded by that queue
} KDPC, *PKDPC, *PRKDPC;

// Any IRQL <= DISPATCH_LEVEL (the machine has no interrupt levels above it).
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// Binds the DPC to DPC thread Number (0 <= Number < the machine's DPC threads; another
// number is fatal when the DPC is queued). Call it while the DPC is not queued.
VOID KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number);
// FALSE, changing nothing, when the DPC is already queued; else queues it with the two
// arguments and returns TRUE. Queuing after the machine began to shut down is fatal.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// TRUE when the DPC was queued and is now removed (it will not run); FALSE when it was not
// queued (it may be running).
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);

// ---------------------------------------------------------------------------------------
// Objects and handles
typedef struct _OBJECT_TYPE* POBJECT_TYPE;
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* ExEventObjectType;

typedef struct _OBJECT_HANDLE_INFORMATION
{
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

// Looks the handle up in the current process (a kernel handle in the System process),
// checks its type and, for UserMode, the access granted. STATUS_INVALID_HANDLE,
// STATUS_OBJECT_TYPE_MISMATCH or STATUS_ACCESS_DENIED on failure. The caller releases
// the reference with ObDereferenceObject.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
#define EVENT_QUERY_STATE  0x0001
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS   (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)

#define ObReferenceObject(Object)   ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)
LONG_PTR ObfReferenceObject(PVOID Object);
LONG_PTR ObfDereferenceObject(PVOID Object);
// Closes a handle of the current process. STATUS_INVALID_HANDLE for one it does not hold.
NTSTATUS ZwClose(HANDLE Handle);

#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define ZwCurrentProcess() NtCurrentProcess()
PEPROCESS PsGetCurrentProcess();

// Where the thread ran before KeStackAttachProcess; opaque to callers.
typedef struct _KAPC_STATE
{
    PVOID Previous;
} KAPC_STATE, *PKAPC_STATE, *PRKAPC_STATE;
// IRQL <= APC_LEVEL. Runs the calling thread in Process (its handles and user mappings are the
// current ones) until KeUnstackDetachProcess with the same ApcState; attachments nest. The
// process object stays valid for the machine's life.
VOID KeStackAttachProcess(PEPROCESS Process, PKAPC_STATE ApcState);
VOID KeUnstackDetachProcess(PKAPC_STATE ApcState);
PETHREAD PsGetCurrentThread();
#define PsGetCurrentThreadId() ((HANDLE)PsGetCurrentThread())

// ---------------------------------------------------------------------------------------
// System threads: created in the System process, running at PASSIVE_LEVEL. The thread
// object is signalled when the thread ends; the handle is a kernel handle that the caller
// closes with ZwClose.
typedef VOID (*PKSTART_ROUTINE)(PVOID StartContext);
typedef struct _CLIENT_ID
{
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
// Ends the calling system thread; does not return.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);

// ---------------------------------------------------------------------------------------
// Device and driver objects. Device objects are made by IoCreateDevice (the I/O manager
// section below); driver objects by the machine when it loads a driver.
typedef struct _DEVICE_OBJECT* PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT* PDRIVER_OBJECT;

// The I/O manager's part of a device object: where the device sits in its stack.
typedef struct _DEVOBJ_EXTENSION
{
    CSHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG ExtensionFlags;      // DOE_DELETE_PENDING once IoDeleteDevice ran with references left
    PDEVICE_OBJECT AttachedTo; // the device below this one, set by IoAttachDeviceToDeviceStack
} DEVOBJ_EXTENSION, *PDEVOBJ_EXTENSION;
#define DOE_DELETE_PENDING 0x00000002

typedef struct _DEVICE_OBJECT
{
    SHORT Type;
    USHORT Size;
    LONG ReferenceCount; // work items queued for the device hold a reference
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;     // the driver's next device object
    PDEVICE_OBJECT AttachedDevice; // the device attached on top of this one, or NULL
    ULONG Flags;                   // DO_*
    ULONG Characteristics;         // FILE_* device characteristics given to IoCreateDevice
    PVOID DeviceExtension;         // zeroed non-paged bytes of the size given to IoCreateDevice
    ULONG DeviceType;
    CHAR StackSize; // stack locations an IRP sent to this device needs: 1 + those of the device below
    ULONG AlignmentRequirement;
    PDEVOBJ_EXTENSION DeviceObjectExtension;
} DEVICE_OBJECT;

// Work items: the routine runs at PASSIVE_LEVEL on a system worker thread and must return
// at PASSIVE_LEVEL. Queuing an item that is still queued is fatal. The item comes from
// non-paged pool; IoAllocateWorkItem returns NULL when none can be had.
typedef struct _IO_WORKITEM* PIO_WORKITEM;
typedef VOID (*PIO_WORKITEM_ROUTINE)(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef enum _WORK_QUEUE_TYPE
{
    CriticalWorkQueue,
    DelayedWorkQueue,
    HyperCriticalWorkQueue,
} WORK_QUEUE_TYPE;

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject,
                                platform::SourceLocation Caller = platform::SourceLocation::current());
VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context);

// ---------------------------------------------------------------------------------------
// Memory descriptor lists and their mappings.
#define PAGE_SIZE       4096
#define PAGE_SHIFT      12
#define BYTE_OFFSET(Va) ((ULONG)((ULONG_PTR)(Va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(Va)  ((PVOID)((ULONG_PTR)(Va) & ~((ULONG_PTR)PAGE_SIZE - 1)))
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size)                                                                       \
    ((ULONG)((((ULONG_PTR)(Va) & (PAGE_SIZE - 1)) + (Size) + (PAGE_SIZE - 1)) >> PAGE_SHIFT))

typedef struct _IRP* PIRP;

typedef struct _MDL
{
    struct _MDL* Next;
    SHORT Size;
    SHORT MdlFlags;
    PEPROCESS Process;    // the process of a user-mode mapping made from this list
    PVOID MappedSystemVa; // kernel address of the described bytes (non-paged pool)
    PVOID StartVa;        // page-aligned start of the described bytes
    ULONG ByteCount;
    ULONG ByteOffset; // offset of the first byte within the first page
} MDL, *PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA     0x0001
#define MDL_PAGES_LOCKED            0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE    0x0008

typedef enum _MEMORY_CACHING_TYPE
{
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
} MEMORY_CACHING_TYPE;

typedef enum _MM_PAGE_PRIORITY
{
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32,
} MM_PAGE_PRIORITY;

#define MmGetMdlByteCount(Mdl)      ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl)     ((Mdl)->ByteOffset)
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))

// IRQL <= DISPATCH_LEVEL. The list comes from non-paged pool (counted and injectable like
// pool); NULL when none can be had. Irp must be NULL here.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp,
                   platform::SourceLocation Caller = platform::SourceLocation::current());
VOID IoFreeMdl(PMDL Mdl);
// The list must describe non-paged pool.
VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// UserMode: maps the described pages a second time into the current process, at another
// address in the user part of the window below 2 GB; the same bytes are seen at both
// addresses. PASSIVE_LEVEL (APC_LEVEL at most). The real routine raises an exception when
// it fails and BugCheckOnFailure is FALSE; here it returns NULL and the failure is
// recorded, so the caller's exception guard becomes a check for NULL. It fails from the
// System process. KernelMode returns the list's system address.
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority);
// Must run in the process that holds a user-mode mapping.
VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);

// ---------------------------------------------------------------------------------------
// The I/O manager: driver and device objects, IRPs and their stack locations.
//
// An IRP carries one stack location per driver it passes through. IoCallDriver moves to the
// next location and calls the target's dispatch routine for that location's major function;
// IoCompleteRequest walks back up, calling each completion routine that its flags select,
// until one returns STATUS_MORE_PROCESSING_REQUIRED (its owner keeps the IRP) or the top is
// reached (an IRP built by IoBuildDeviceIoControlRequest is then finished and freed by the
// I/O manager). Whatever IRQL IoCompleteRequest is called at, the completion routines run at.
typedef ULONG DEVICE_TYPE;

#define IO_TYPE_DEVICE 3
#define IO_TYPE_DRIVER 4
#define IO_TYPE_IRP    6

#define FILE_DEVICE_SOUND              0x0000001D
#define FILE_DEVICE_UNKNOWN            0x00000022
#define FILE_DEVICE_BUS_EXTENDER       0x0000002A
#define FILE_DEVICE_KS                 0x0000002F
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_DEVICE_SECURE_OPEN        0x00000100

#define DO_BUFFERED_IO         0x00000004
#define DO_EXCLUSIVE           0x00000008
#define DO_DIRECT_IO           0x00000010
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE       0x00002000
#define DO_POWER_INRUSH        0x00004000

#define CTL_CODE(DeviceType, Function, Method, Access)                                                                 \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))
#define METHOD_FROM_CTL_CODE(ControlCode) ((ULONG)((ControlCode)&3))
#define METHOD_BUFFERED                   0
#define METHOD_IN_DIRECT                  1
#define METHOD_OUT_DIRECT                 2
#define METHOD_NEITHER                    3
#define FILE_ANY_ACCESS                   0
#define FILE_READ_ACCESS                  0x0001
#define FILE_WRITE_ACCESS                 0x0002

#define IRP_MJ_CREATE                  0x00
#define IRP_MJ_CLOSE                   0x02
#define IRP_MJ_READ                    0x03
#define IRP_MJ_WRITE                   0x04
#define IRP_MJ_FLUSH_BUFFERS           0x09
#define IRP_MJ_DEVICE_CONTROL          0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN                0x10
#define IRP_MJ_CLEANUP                 0x12
#define IRP_MJ_POWER                   0x16
#define IRP_MJ_SYSTEM_CONTROL          0x17
#define IRP_MJ_PNP                     0x1b
#define IRP_MJ_MAXIMUM_FUNCTION        0x1b

#define IRP_MN_START_DEVICE         0x00
#define IRP_MN_QUERY_REMOVE_DEVICE  0x01
#define IRP_MN_REMOVE_DEVICE        0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE          0x04
#define IRP_MN_QUERY_STOP_DEVICE    0x05
#define IRP_MN_CANCEL_STOP_DEVICE   0x06
#define IRP_MN_QUERY_INTERFACE      0x08
#define IRP_MN_QUERY_CAPABILITIES   0x09
#define IRP_MN_SURPRISE_REMOVAL     0x17

#define IRP_MN_WAIT_WAKE      0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER      0x02
#define IRP_MN_QUERY_POWER    0x03

typedef enum _SYSTEM_POWER_STATE
{
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;

typedef enum _DEVICE_POWER_STATE
{
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE
{
    SystemPowerState = 0,
    DevicePowerState = 1
} POWER_STATE_TYPE, *PPOWER_STATE_TYPE;

typedef enum _POWER_ACTION
{
    PowerActionNone = 0,
    PowerActionReserved = 1,
    PowerActionSleep = 2,
    PowerActionHibernate = 3,
    PowerActionShutdown = 4,
    PowerActionShutdownReset = 5,
    PowerActionShutdownOff = 6,
    PowerActionWarmEject = 7
} POWER_ACTION, *PPOWER_ACTION;

// The device's capabilities as IRP_MN_QUERY_CAPABILITIES carries them (only what is used).
// The requester sets Size, Version 1, Address and UINumber to 0xFFFFFFFF; the bus driver fills
// the rest on the way down, the drivers above may change it on the way back up.
typedef struct _DEVICE_CAPABILITIES
{
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG Reserved : 22;
    ULONG Address;
    ULONG UINumber;
    DEVICE_POWER_STATE DeviceState[7]; // PowerSystemMaximum
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;
static_assert(sizeof(DEVICE_CAPABILITIES) == 64);

// IO_STACK_LOCATION::Control
#define SL_PENDING_RETURNED  0x01
#define SL_INVOKE_ON_CANCEL  0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR   0x80

// Priority boosts given with a completion (kept for the signatures; the scheduler ignores them).
#define IO_SOUND_INCREMENT 8

typedef struct _IO_STATUS_BLOCK
{
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct _FILE_OBJECT* PFILE_OBJECT;

// The head of every interface record a driver hands out for IRP_MN_QUERY_INTERFACE. The
// requester sets Size and Version in the request; the answer fills the requester's record and
// takes a reference on it, which the requester drops with InterfaceDereference(Context).
typedef VOID (*PINTERFACE_REFERENCE)(PVOID Context);
typedef VOID (*PINTERFACE_DEREFERENCE)(PVOID Context);
typedef struct _INTERFACE
{
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef NTSTATUS DRIVER_ADD_DEVICE(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef VOID DRIVER_CANCEL(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
// DeviceObject is the device of the driver that set the routine, or NULL when it was set in
// the IRP's first location (the IRP's creator is not in the stack).
typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;

// 64-bit targets align these ULONG members as pointers, so that Parameters.Others.ArgumentN
// overlays the N-th member of every parameter block on each target (the URB of an internal
// USB request in Argument1 leaves IoControlCode, the third member, intact).
#define POINTER_ALIGNMENT __attribute__((aligned(sizeof(PVOID))))

typedef struct _IO_STACK_LOCATION
{
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control; // SL_*
    union {
        struct
        {
            ULONG OutputBufferLength;
            ULONG POINTER_ALIGNMENT InputBufferLength;
            ULONG POINTER_ALIGNMENT IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct
        {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct
        {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct
        {
            ULONG POINTER_ALIGNMENT SystemContext;
            POWER_STATE_TYPE POINTER_ALIGNMENT Type;
            POWER_STATE POINTER_ALIGNMENT State;
            POWER_ACTION POINTER_ALIGNMENT ShutdownType;
        } Power;
        struct
        {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject; // the device this location was sent to (set by IoCallDriver)
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine; // set by the driver above, run on the way back up
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

// The stack locations follow the IRP in the same block.
typedef struct _IRP
{
    CSHORT Type;
    USHORT Size; // bytes of the IRP and its stack locations
    PMDL MdlAddress;
    ULONG Flags;
    union {
        struct _IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned; // during completion: the location just left was marked pending
    CHAR StackCount;
    CHAR CurrentLocation; // 1..StackCount inside a driver; StackCount + 1 at the creator
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb; // IoBuild* requests: receives the final status
    PKEVENT UserEvent;         // IoBuild* requests: set at completion
    PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    union {
        struct
        {
            PVOID DriverContext[4]; // for the driver that currently owns the IRP
            PETHREAD Thread;
            LIST_ENTRY ListEntry; // for the driver that currently owns the IRP
            struct _IO_STACK_LOCATION* CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
} IRP;

typedef struct _DRIVER_EXTENSION
{
    PDRIVER_OBJECT DriverObject;
    PDRIVER_ADD_DEVICE AddDevice; // set by DriverEntry; Plug and Play calls it per device
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

// Made by the machine when it loads a driver: every MajorFunction entry starts as the I/O
// manager's default, which completes the IRP with STATUS_INVALID_DEVICE_REQUEST.
typedef struct _DRIVER_OBJECT
{
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject; // the driver's device objects, newest first, through NextDevice
    ULONG Flags;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT;

// PASSIVE_LEVEL. The object and its extension (zeroed) come from non-paged pool (counted and
// injectable): STATUS_INSUFFICIENT_RESOURCES when none can be had. The new device has
// DO_DEVICE_INITIALIZING set (the driver clears it), StackSize 1, and is first in the
// driver's list. The name is not entered in any namespace (nothing here opens a device by
// name).
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject,
                        platform::SourceLocation Caller = platform::SourceLocation::current());
// PASSIVE_LEVEL. Takes the device out of its driver's list; its memory goes when the last
// reference (a queued work item) is dropped. Deleting a device that is still attached to
// another, or that has one attached on top, is fatal (IoDetachDevice comes first).
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// IRQL <= DISPATCH_LEVEL. Attaches SourceDevice on top of the stack that TargetDevice belongs to and
// returns the device it now sits on (the former top), or NULL when that device is being
// deleted. SourceDevice->StackSize becomes that device's StackSize + 1.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
// PASSIVE_LEVEL. Detaches the device attached on top of TargetDevice.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice);

// ---------------------------------------------------------------------------------------
// Plug and Play: what the system knows of a device (its device node), its hardware key and
// its device interfaces. PASSIVE_LEVEL. DeviceObject is the physical device object the bus
// driver reported; any other device object gives STATUS_INVALID_DEVICE_REQUEST.
typedef enum _DEVICE_REGISTRY_PROPERTY
{
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyDriverKeyName = 10,
    DevicePropertyContainerID = 26,
} DEVICE_REGISTRY_PROPERTY;

// Hardware identifiers: a list of terminated strings ending in an empty one. Container
// identifier: a terminated braced GUID. *ResultLength receives the bytes the property needs;
// a buffer too small for them gives STATUS_BUFFER_TOO_SMALL and nothing is written; a property
// the device does not have gives STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength);

#define PLUGPLAY_REGKEY_DEVICE            1
#define PLUGPLAY_REGKEY_DRIVER            2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4
// PLUGPLAY_REGKEY_DEVICE: the device's hardware key, the "Device Parameters" subkey of its
// instance key below "\Registry\Machine\System\CurrentControlSet\Enum" (made when missing).
// The caller closes the handle with ZwClose.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey);

// Registers an interface of the class for the device (again: the same link) and answers its
// symbolic link name in a string the caller frees with RtlFreeUnicodeString. The interface is
// disabled until IoSetDeviceInterfaceState enables it; enabling and disabling announce its
// arrival and removal to whoever listens for the class.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
// STATUS_OBJECT_NAME_NOT_FOUND for a link never registered; enabling an enabled interface (or
// disabling a disabled one) changes nothing and succeeds.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
// Frees a string that a routine above allocated.
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);

// Argument1..4 overlay the four members of DeviceIoControl on every target.
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Others.Argument1) ==
              offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.OutputBufferLength));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Others.Argument3) ==
              offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Others.Argument4) ==
              offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer));
#if defined(__i386__)
static_assert(sizeof(IO_STACK_LOCATION) == 36);
static_assert(sizeof(INTERFACE) == 16);
static_assert(sizeof(KDPC) == 32);
#endif

#define IoSizeOfIrp(StackSize) ((USHORT)(sizeof(IRP) + ((StackSize) * (sizeof(IO_STACK_LOCATION)))))

// IRQL <= DISPATCH_LEVEL. A zeroed IRP with StackSize locations from non-paged pool under the
// tag "Irp " (counted and injectable); NULL when none can be had. Freed with IoFreeIrp.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota,
                   platform::SourceLocation Caller = platform::SourceLocation::current());
// Zeroes PacketSize bytes at Irp and makes them an IRP of StackSize locations, ready to send.
VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
// IRQL <= DISPATCH_LEVEL. Makes an IRP that came back to its owner (its completion routine
// returned STATUS_MORE_PROCESSING_REQUIRED) ready to send again: every location cleared,
// IoStatus.Status := Status. Only an IRP from IoAllocateIrp may be reused.
VOID IoReuseIrp(PIRP Irp, NTSTATUS Status);
// IRQL <= DISPATCH_LEVEL. Only for an IRP from IoAllocateIrp that no driver holds.
VOID IoFreeIrp(PIRP Irp);

// PASSIVE_LEVEL. An IRP for DeviceObject's stack whose first location carries
// IRP_MJ_INTERNAL_DEVICE_CONTROL (InternalDeviceIoControl) or IRP_MJ_DEVICE_CONTROL and the
// code and buffer lengths; only METHOD_NEITHER codes are supported here (InputBuffer becomes
// Type3InputBuffer, OutputBuffer the IRP's UserBuffer). NULL when no IRP can be had. The I/O
// manager owns the IRP: when it is completed to the top, the IRP is freed and, unless it
// failed without having been pended (NT_ERROR and not PendingReturned: the caller has the
// status from IoCallDriver), the final status goes to *IoStatusBlock and Event is set. The
// caller must not free it.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock,
                                   platform::SourceLocation Caller = platform::SourceLocation::current());
// PASSIVE_LEVEL. The same for a request without data (IRP_MJ_PNP, IRP_MJ_FLUSH_BUFFERS,
// IRP_MJ_SHUTDOWN): Buffer must be NULL and Length 0 here. IoStatus.Status starts as
// STATUS_SUCCESS; a PnP request must be sent with STATUS_NOT_SUPPORTED.
PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock,
                                  platform::SourceLocation Caller = platform::SourceLocation::current());

// IRQL <= DISPATCH_LEVEL. Moves to the next stack location, records DeviceObject in it and
// returns what the device's driver returns for that location's major function (which may
// have completed the IRP already). Fatal: no location left, an IRP completed and not reused,
// a PnP IRP first sent with a status other than STATUS_NOT_SUPPORTED, a dispatch routine
// that returns at another IRQL.
NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// IRQL <= DISPATCH_LEVEL. Completes with Irp->IoStatus as the driver set it (see the top of
// this section). Fatal: a second completion, STATUS_PENDING as the final status, a cancel
// routine still set, a completion routine that returns at another IRQL, an IRP from
// IoAllocateIrp that reaches the top (its creator's routine must keep it).
VOID IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost);

// Cancellation. IoCancelIrp sets Irp->Cancel and, when a cancel routine is set, clears it and
// calls it at DISPATCH_LEVEL with the cancel spin lock held (the routine releases it with
// IoReleaseCancelSpinLock(Irp->CancelIrql)); returns whether a routine was called.
BOOLEAN IoCancelIrp(PIRP Irp);
VOID IoAcquireCancelSpinLock(PKIRQL Irql);
VOID IoReleaseCancelSpinLock(KIRQL Irql);
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL NewCancelRoutine)
{
    return reinterpret_cast<PDRIVER_CANCEL>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&Irp->CancelRoutine), reinterpret_cast<PVOID>(NewCancelRoutine)));
}

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp)
{
    return Irp->Tail.Overlay.CurrentStackLocation;
}
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp)
{
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
// Makes the next location current, for a driver that uses a location of its own.
inline VOID IoSetNextIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}
// The next driver reuses this driver's location (no completion routine of this driver runs).
inline VOID IoSkipCurrentIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
// Copies everything up to the completion routine; the next location's Control is cleared.
inline VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp)
{
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    __builtin_memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}
// The routine runs when the next driver completes the IRP with a success status
// (InvokeOnSuccess), a failure status (InvokeOnError), or when Irp->Cancel is set
// (InvokeOnCancel); it runs at the IRQL of the IoCompleteRequest call.
inline VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                   BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = 0;
    if (InvokeOnSuccess)
        next->Control = SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}
// A dispatch routine that returns STATUS_PENDING marks its location first.
inline VOID IoMarkIrpPending(PIRP Irp)
{
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}

// ---------------------------------------------------------------------------------------
// Debugger output and stops
ULONG DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));
#define KdPrint(x) DbgPrint x
[[noreturn]] VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4);
#define IRQL_NOT_LESS_OR_EQUAL 0x0000000A
// First statement of a routine that may touch paged memory (paged pool, the registry): above
// APC_LEVEL it stops the machine, as the assertion of a checked build does.
#define PAGED_CODE()                                                                                                   \
    do                                                                                                                 \
    {                                                                                                                  \
        if (KeGetCurrentIrql() > APC_LEVEL)                                                                            \
            KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0, 0);                                         \
    } while (0)

#include <wdmreg.h>
