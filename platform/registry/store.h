// The registry store of one machine: a tree of keys with values, shared by the kernel's
// Zw* routines and the simulated machine's direct access. Names match without regard to letter
// case (names.h) and keep the case they were created with; subkeys enumerate in sorted
// order, values in the order they were first set. Thread-safe: one lock guards the whole
// tree, and no call waits through the platform while holding it.
//
// Paths are object names: "\Registry\Machine\..." and "\Registry\User\...". The root holds
// the key "REGISTRY" with the keys "MACHINE" and "USER"; a key's full name is built from
// the names as stored, so it reads "\REGISTRY\MACHINE\SOFTWARE\...".
#pragma once

#include <ntdef.h>
#include <ntstatus.h>
#include <wdmreg.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry
{

// A value as stored. The empty name is the key's default value.
struct Value
{
    std::u16string name;
    ULONG type = 0;
    std::vector<UCHAR> data;
};

// A key's own facts, as the query routines report them. Lengths are in bytes.
struct KeyFacts
{
    std::u16string name;        // the last component, as stored
    LONGLONG lastWriteTime = 0; // system time, 100 ns units since 1601
    ULONG subkeys = 0;
    ULONG values = 0;
    ULONG maxSubkeyNameBytes = 0;
    ULONG maxValueNameBytes = 0;
    ULONG maxValueDataBytes = 0;
};

// A key of the tree. Its members are the store's: they are read and written under the
// store's lock only. A key stays valid as long as a reference to it is held, also after
// Load replaced the tree it belonged to (it is then no longer reachable by name).
class Node;
using NodeRef = std::shared_ptr<Node>;

class Store
{
public:
    Store();
    ~Store(); // uninstalls itself when installed
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    static Store* Current();
    static Store& Get(); // fatal when none is installed
    void Install();
    void Uninstall();

    // Writes the whole tree (less volatile keys) to a file and reads it back, replacing the
    // tree. A file that is missing gives STATUS_OBJECT_NAME_NOT_FOUND; one that is not a
    // well-formed store file gives STATUS_REGISTRY_CORRUPT and the tree is left as it was.
    NTSTATUS Save(const std::string& path) const;
    NTSTATUS Load(const std::string& path);

    // Key handles open on this store, in every process (key objects not yet deleted).
    ULONG OpenHandleCount() const;

    // --- Direct access by absolute path, for the simulated machine and tests -------------
    // Creates the key and every missing key above it. STATUS_OBJECT_NAME_INVALID for a path
    // that does not start with "\Registry"; STATUS_INVALID_PARAMETER for a component over
    // kMaxKeyNameChars characters.
    NTSTATUS CreateKeyPath(std::u16string_view path);
    bool KeyExists(std::u16string_view path) const;
    // The key must exist (STATUS_OBJECT_NAME_NOT_FOUND otherwise). Replacing a value keeps
    // its position and the letter case of its first name.
    NTSTATUS SetValue(std::u16string_view path, std::u16string_view name, ULONG type, std::span<const UCHAR> data);
    NTSTATUS SetDword(std::u16string_view path, std::u16string_view name, ULONG value);
    // REG_SZ (or `type`) with its terminating null stored, as Windows programs store text.
    NTSTATUS SetString(std::u16string_view path, std::u16string_view name, std::u16string_view text,
                       ULONG type = REG_SZ);
    std::optional<Value> GetValue(std::u16string_view path, std::u16string_view name) const;
    // The first four bytes of the data, whatever the type; nothing when shorter.
    std::optional<ULONG> GetDword(std::u16string_view path, std::u16string_view name) const;
    // The data as text, up to the first null.
    std::optional<std::u16string> GetString(std::u16string_view path, std::u16string_view name) const;
    // Subkey names in enumeration order, values in creation order; empty for a missing key.
    std::vector<std::u16string> SubkeyNames(std::u16string_view path) const;
    std::vector<Value> Values(std::u16string_view path) const;
    std::optional<KeyFacts> Facts(std::u16string_view path) const;

    // --- Key operations, for the kernel and user-mode registry routines ------------------
    // Finds a key. With `base` null, `name` is absolute ("\Registry\..."); otherwise it is
    // relative to `base` (an empty name finds `base` itself). STATUS_OBJECT_NAME_NOT_FOUND
    // when a component is missing, STATUS_OBJECT_PATH_SYNTAX_BAD for an absolute name
    // without its leading backslash or a relative one with it.
    NTSTATUS OpenKey(const NodeRef& base, std::u16string_view name, NodeRef* key) const;

    struct CreateOptions
    {
        bool intermediate = false; // also create missing keys above the last component
        bool isVolatile = false;   // the new key is not saved
        bool mayCreate = true;     // false: a key that would be created gives STATUS_ACCESS_DENIED
    };
    // Opens the key, creating it when missing; *created tells which happened (may be null).
    // Without `intermediate`, a missing parent gives STATUS_OBJECT_NAME_NOT_FOUND. A
    // non-volatile key below a volatile one gives STATUS_CHILD_MUST_BE_VOLATILE.
    NTSTATUS CreateKey(const NodeRef& base, std::u16string_view name, const CreateOptions& options, NodeRef* key,
                       bool* created);

    // "\REGISTRY\MACHINE\..." with the names as stored.
    std::u16string FullName(const NodeRef& key) const;
    KeyFacts QueryKey(const NodeRef& key) const;
    // The subkey at `index` in sorted order; STATUS_NO_MORE_ENTRIES past the last.
    NTSTATUS EnumerateSubkey(const NodeRef& key, ULONG index, KeyFacts* facts) const;
    // STATUS_OBJECT_NAME_NOT_FOUND for a missing value.
    NTSTATUS QueryValue(const NodeRef& key, std::u16string_view name, Value* value) const;
    // The value at `index` in creation order; STATUS_NO_MORE_ENTRIES past the last.
    NTSTATUS EnumerateValue(const NodeRef& key, ULONG index, Value* value) const;
    NTSTATUS SetValue(const NodeRef& key, std::u16string_view name, ULONG type, std::span<const UCHAR> data);

    // Bookkeeping of the key objects that handles name (key_object.cpp).
    void KeyObjectCreated();
    void KeyObjectDeleted();

private:
    NodeRef NewRoot() const;
    NTSTATUS Walk(const NodeRef& start, const std::vector<std::u16string_view>& components, NodeRef* key) const;
    NTSTATUS ResolveStart(const NodeRef& base, std::u16string_view name, NodeRef* start,
                          std::vector<std::u16string_view>* components) const;
    NodeRef FindByPath(std::u16string_view path) const;

    mutable std::mutex m_lock;
    NodeRef m_root; // guarded by m_lock (the pointer and every node below it)
    std::atomic<ULONG> m_keyObjects{0};
};

} // namespace platform::registry
