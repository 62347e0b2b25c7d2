/*
 * Holds the registry tree in memory and serves it both to callers that keep a node reference and
 * to callers that give an absolute path. A lookup takes m_lock, lets ResolveStart choose the
 * starting node and split the name, then goes down one child at a time; facts and values are
 * copied out before the lock is released. m_lock is not recursive, so the resolving helpers expect
 * it held, and methods built on other locking methods must not hold it themselves. The
 * installed-store pointer and the count of key objects are atomics outside that lock.
 */
#include "platform/registry/store.h"

#include "platform/clock/clock.h"
#include "platform/km/fatal.h"
#include "platform/registry/node.h"

#include <wdm.h>

#include <cstring>

namespace platform::registry
{

namespace
{

// Borrowed pointer to the installed store. The release store in Install pairs with the acquire
// load in Current, so a thread that sees the pointer also sees the constructed store.
std::atomic<Store*> g_store{nullptr};

// Needs the store's lock, since it reads the whole child and value lists. Name lengths are UTF-16
// bytes without a terminator: for the master key with only MACHINE and USER below it, subkeys is 2
// and maxSubkeyNameBytes is 7 * 2 = 14.
KeyFacts FactsOf(const Node& node)
{
    KeyFacts facts;
    facts.name = node.name;
    facts.lastWriteTime = node.lastWriteTime;
    facts.subkeys = static_cast<ULONG>(node.children.size());
    facts.values = static_cast<ULONG>(node.values.size());
    for (const NodeRef& child : node.children)
        facts.maxSubkeyNameBytes =
            std::max(facts.maxSubkeyNameBytes, static_cast<ULONG>(child->name.size() * sizeof(char16_t)));
    for (const Value& value : node.values)
    {
        facts.maxValueNameBytes =
            std::max(facts.maxValueNameBytes, static_cast<ULONG>(value.name.size() * sizeof(char16_t)));
        facts.maxValueDataBytes = std::max(facts.maxValueDataBytes, static_cast<ULONG>(value.data.size()));
    }
    return facts;
}

void StoreValue(Node& node, std::u16string_view name, ULONG type, std::span<const UCHAR> data)
{
    Value* existing = node.FindValue(name);
    if (existing == nullptr)
    {
        node.values.push_back(Value{std::u16string(name), type, {}});
        existing = &node.values.back();
    }
    existing->type = type;
    existing->data.assign(data.begin(), data.end());
    node.lastWriteTime = SystemTimeNow();
}

} // namespace

NodeRef MakeNode(const Node* parent, std::u16string_view name, LONGLONG lastWriteTime, bool isVolatile)
{
    auto node = std::make_shared<Node>();
    node->name = name;
    // The root keeps an empty fullName, so the names grow as "\REGISTRY" and then
    // "\REGISTRY\MACHINE". The caller still has to insert the node into its parent.
    if (parent != nullptr)
        node->fullName = parent->fullName + u"\\" + std::u16string(name);
    node->lastWriteTime = lastWriteTime;
    node->isVolatile = isVolatile;
    return node;
}

LONGLONG SystemTimeNow()
{
    if (platform::Clock::Current() == nullptr)
        return 0;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

Store::Store() : m_root(NewRoot()) {}

Store::~Store()
{
    Uninstall();
}

NodeRef Store::NewRoot() const
{
    // The root stands for the object manager's namespace; "REGISTRY" is the master key,
    // which lives in memory only, with the two hives below it.
    LONGLONG now = SystemTimeNow();
    NodeRef root = MakeNode(nullptr, u"", now, true);
    // A volatile master is skipped by Save, though the hives below it are still written, and it
    // makes CreateKey refuse a new non-volatile key beside the hives.
    NodeRef master = MakeNode(root.get(), kMasterName, now, true);
    master->InsertChild(MakeNode(master.get(), u"MACHINE", now, false));
    master->InsertChild(MakeNode(master.get(), u"USER", now, false));
    root->InsertChild(master);
    return root;
}

Store* Store::Current()
{
    return g_store.load(std::memory_order_acquire);
}

Store& Store::Get()
{
    Store* store = Current();
    if (store == nullptr)
        platform::km::Fatal("NO_REGISTRY", "a registry routine was called while no registry store is installed");
    return *store;
}

void Store::Install()
{
    g_store.store(this, std::memory_order_release);
}

void Store::Uninstall()
{
    // The exchange clears the pointer only if it still names this store, so destroying one store
    // leaves another that was installed later in place.
    Store* expected = this;
    g_store.compare_exchange_strong(expected, nullptr);
}

ULONG Store::OpenHandleCount() const
{
    return m_keyObjects.load();
}

void Store::KeyObjectCreated()
{
    ++m_keyObjects;
}

void Store::KeyObjectDeleted()
{
    // fetch_sub returns the count before the subtraction: 1 means the last object went, while 0
    // means there was none left to delete and the unsigned count has wrapped.
    if (m_keyObjects.fetch_sub(1) == 0)
        platform::km::Fatal("REGISTRY_ERROR", "a key object was deleted twice");
}

// --- Path resolution (callers hold m_lock) ----------------------------------------------

NTSTATUS Store::ResolveStart(const NodeRef& base, std::u16string_view name, NodeRef* start,
                             std::vector<std::u16string_view>* components) const
{
    // The components are views into name, so its storage must outlive the walk. An empty relative
    // name gives no components, and Walk then yields base itself.
    if (base == nullptr)
    {
        if (name.empty())
            return STATUS_OBJECT_NAME_INVALID;
        if (name.front() != u'\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        *components = SplitPath(name);
        if (components->empty())
            return STATUS_OBJECT_TYPE_MISMATCH; // the namespace's root directory is no key
        *start = m_root;
        return STATUS_SUCCESS;
    }
    if (!name.empty() && name.front() == u'\\')
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    *components = SplitPath(name);
    *start = base;
    return STATUS_SUCCESS;
}

NTSTATUS Store::Walk(const NodeRef& start, const std::vector<std::u16string_view>& components, NodeRef* key) const
{
    NodeRef node = start;
    for (std::u16string_view component : components)
    {
        node = node->FindChild(component);
        if (node == nullptr)
            return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *key = std::move(node);
    return STATUS_SUCCESS;
}

NodeRef Store::FindByPath(std::u16string_view path) const
{
    // Callers already hold m_lock, so this goes through ResolveStart and Walk rather than OpenKey,
    // which would lock it again. A malformed path and a missing key both give null.
    NodeRef start;
    std::vector<std::u16string_view> components;
    if (!NT_SUCCESS(ResolveStart(nullptr, path, &start, &components)))
        return nullptr;
    NodeRef key;
    if (!NT_SUCCESS(Walk(start, components, &key)))
        return nullptr;
    return key;
}

// --- Key operations ---------------------------------------------------------------------

NTSTATUS Store::OpenKey(const NodeRef& base, std::u16string_view name, NodeRef* key) const
{
    std::lock_guard lock(m_lock);
    NodeRef start;
    std::vector<std::u16string_view> components;
    NTSTATUS status = ResolveStart(base, name, &start, &components);
    if (!NT_SUCCESS(status))
        return status;
    return Walk(start, components, key);
}

NTSTATUS Store::CreateKey(const NodeRef& base, std::u16string_view name, const CreateOptions& options, NodeRef* key,
                          bool* created)
{
    if (created != nullptr)
        *created = false;
    std::lock_guard lock(m_lock);
    NodeRef node;
    std::vector<std::u16string_view> components;
    NTSTATUS status = ResolveStart(base, name, &node, &components);
    if (!NT_SUCCESS(status))
        return status;
    // Existing components are stepped through without looking at the options, so opening a present
    // key works even with mayCreate false. For "\Registry\Machine\A\B" with intermediate set and
    // neither A nor B present, the first two components are found, A is made and then B; without
    // intermediate the loop stops at A with nothing created.
    for (size_t i = 0; i < components.size(); ++i)
    {
        std::u16string_view component = components[i];
        NodeRef child = node->FindChild(component);
        if (child != nullptr)
        {
            node = std::move(child);
            continue;
        }
        bool last = i + 1 == components.size();
        // Nothing but the master key lives in the namespace's root.
        if (node == m_root || (!last && !options.intermediate))
            return STATUS_OBJECT_NAME_NOT_FOUND;
        if (!options.mayCreate)
            return STATUS_ACCESS_DENIED;
        if (component.size() > kMaxKeyNameChars)
            return STATUS_INVALID_PARAMETER;
        // Intermediate keys take the volatility of the key asked for.
        if (node->isVolatile && !options.isVolatile)
            return STATUS_CHILD_MUST_BE_VOLATILE;
        // One reading of the time stamps both the new key and its parent, whose list of subkeys
        // changed. The parent must be stamped before node moves on to the child.
        LONGLONG now = SystemTimeNow();
        child = MakeNode(node.get(), component, now, options.isVolatile);
        node->InsertChild(child);
        node->lastWriteTime = now;
        node = std::move(child);
        if (last && created != nullptr)
            *created = true;
    }
    *key = std::move(node);
    return STATUS_SUCCESS;
}

std::u16string Store::FullName(const NodeRef& key) const
{
    std::lock_guard lock(m_lock);
    return key->fullName;
}

KeyFacts Store::QueryKey(const NodeRef& key) const
{
    std::lock_guard lock(m_lock);
    return FactsOf(*key);
}

NTSTATUS Store::EnumerateSubkey(const NodeRef& key, ULONG index, KeyFacts* facts) const
{
    std::lock_guard lock(m_lock);
    // The index is a position in the sorted list, so a subkey created between two calls that sorts
    // before it moves the later ones up by one.
    if (index >= key->children.size())
        return STATUS_NO_MORE_ENTRIES;
    *facts = FactsOf(*key->children[index]);
    return STATUS_SUCCESS;
}

NTSTATUS Store::QueryValue(const NodeRef& key, std::u16string_view name, Value* value) const
{
    std::lock_guard lock(m_lock);
    Value* found = key->FindValue(name);
    if (found == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *value = *found;
    return STATUS_SUCCESS;
}

NTSTATUS Store::EnumerateValue(const NodeRef& key, ULONG index, Value* value) const
{
    std::lock_guard lock(m_lock);
    if (index >= key->values.size())
        return STATUS_NO_MORE_ENTRIES;
    *value = key->values[index];
    return STATUS_SUCCESS;
}

NTSTATUS Store::SetValue(const NodeRef& key, std::u16string_view name, ULONG type, std::span<const UCHAR> data)
{
    std::lock_guard lock(m_lock);
    StoreValue(*key, name, type, data);
    return STATUS_SUCCESS;
}

// --- Direct access by path --------------------------------------------------------------

NTSTATUS Store::CreateKeyPath(std::u16string_view path)
{
    std::vector<std::u16string_view> components = SplitPath(path);
    // The empty test must come first: an empty path has no components, and front() may not be
    // called on either of them then.
    if (components.empty() || path.front() != u'\\' || !EqualNames(components.front(), kMasterName))
        return STATUS_OBJECT_NAME_INVALID;
    CreateOptions options;
    options.intermediate = true;
    NodeRef key;
    return CreateKey(nullptr, path, options, &key, nullptr);
}

bool Store::KeyExists(std::u16string_view path) const
{
    std::lock_guard lock(m_lock);
    return FindByPath(path) != nullptr;
}

NTSTATUS Store::SetValue(std::u16string_view path, std::u16string_view name, ULONG type, std::span<const UCHAR> data)
{
    // OpenKey and the other SetValue each take the lock, so it is not held here; key keeps the
    // node alive between the two.
    NodeRef key;
    NTSTATUS status = OpenKey(nullptr, path, &key);
    if (!NT_SUCCESS(status))
        return status;
    return SetValue(key, name, type, data);
}

NTSTATUS Store::SetDword(std::u16string_view path, std::u16string_view name, ULONG value)
{
    // The bytes are stored in the machine's own order, so on a little-endian machine 1 becomes 01
    // 00 00 00; GetDword copies them back the same way.
    UCHAR bytes[sizeof(ULONG)];
    std::memcpy(bytes, &value, sizeof(bytes));
    return SetValue(path, name, REG_DWORD, bytes);
}

NTSTATUS Store::SetString(std::u16string_view path, std::u16string_view name, std::u16string_view text, ULONG type)
{
    // The extra zeroed unit is the terminator: "Hi" takes (2 + 1) * 2 = 6 bytes, the last two of
    // them zero.
    std::vector<UCHAR> bytes((text.size() + 1) * sizeof(char16_t), 0);
    std::memcpy(bytes.data(), text.data(), text.size() * sizeof(char16_t));
    return SetValue(path, name, type, bytes);
}

std::optional<Value> Store::GetValue(std::u16string_view path, std::u16string_view name) const
{
    std::lock_guard lock(m_lock);
    NodeRef key = FindByPath(path);
    if (key == nullptr)
        return std::nullopt;
    Value* value = key->FindValue(name);
    if (value == nullptr)
        return std::nullopt;
    return *value;
}

std::optional<ULONG> Store::GetDword(std::u16string_view path, std::u16string_view name) const
{
    std::optional<Value> value = GetValue(path, name);
    if (!value || value->data.size() < sizeof(ULONG))
        return std::nullopt;
    ULONG result;
    std::memcpy(&result, value->data.data(), sizeof(result));
    return result;
}

std::optional<std::u16string> Store::GetString(std::u16string_view path, std::u16string_view name) const
{
    std::optional<Value> value = GetValue(path, name);
    if (!value)
        return std::nullopt;
    // The division drops an odd last byte, so 5 bytes of data give 2 units. Data without a null
    // unit is returned uncut.
    std::u16string text(value->data.size() / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), value->data.data(), text.size() * sizeof(char16_t));
    size_t end = text.find(u'\0');
    if (end != std::u16string::npos)
        text.resize(end);
    return text;
}

std::vector<std::u16string> Store::SubkeyNames(std::u16string_view path) const
{
    std::lock_guard lock(m_lock);
    std::vector<std::u16string> names;
    if (NodeRef key = FindByPath(path))
        for (const NodeRef& child : key->children)
            names.push_back(child->name);
    return names;
}

std::vector<Value> Store::Values(std::u16string_view path) const
{
    std::lock_guard lock(m_lock);
    // The vector is copied while the lock is still held, so the caller's list does not change with
    // later writes.
    if (NodeRef key = FindByPath(path))
        return key->values;
    return {};
}

std::optional<KeyFacts> Store::Facts(std::u16string_view path) const
{
    std::lock_guard lock(m_lock);
    if (NodeRef key = FindByPath(path))
        return FactsOf(*key);
    return std::nullopt;
}

} // namespace platform::registry
