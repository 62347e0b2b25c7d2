// A key of the store's tree. Every member is guarded by the owning store's lock.
#pragma once

#include "platform/registry/names.h"
#include "platform/registry/store.h"

#include <algorithm>

namespace platform::registry
{

// The master key, the one key of the namespace's root; the hives "MACHINE" and "USER" are
// its subkeys.
constexpr std::u16string_view kMasterName = u"REGISTRY";

class Node
{
public:
    std::u16string name;     // the last component, as created
    std::u16string fullName; // "\REGISTRY\...", fixed at creation (keys are never renamed)
    LONGLONG lastWriteTime = 0;
    bool isVolatile = false;
    std::vector<NodeRef> children; // sorted by CompareNames
    std::vector<Value> values;     // in the order they were first set

    NodeRef FindChild(std::u16string_view childName) const
    {
        auto it = LowerBound(childName);
        if (it != children.end() && EqualNames((*it)->name, childName))
            return *it;
        return nullptr;
    }

    void InsertChild(NodeRef child)
    {
        auto it = LowerBound(child->name);
        children.insert(it, std::move(child));
    }

    Value* FindValue(std::u16string_view valueName)
    {
        for (Value& value : values)
            if (EqualNames(value.name, valueName))
                return &value;
        return nullptr;
    }

private:
    std::vector<NodeRef>::const_iterator LowerBound(std::u16string_view childName) const
    {
        return std::lower_bound(children.begin(), children.end(), childName,
                                [](const NodeRef& n, std::u16string_view v) { return CompareNames(n->name, v) < 0; });
    }
};

// Makes a key below `parent` (null for the root) named `name`, stamped `lastWriteTime`.
NodeRef MakeNode(const Node* parent, std::u16string_view name, LONGLONG lastWriteTime, bool isVolatile);

// The machine's system time, or 0 when no machine clock is running.
LONGLONG SystemTimeNow();

} // namespace platform::registry
