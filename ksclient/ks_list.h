// CKsList: the doubly linked list of the client library's collections (pins, nodes, data
// ranges, filters). It holds pointers to elements it never owns: the owner empties the list
// (and destroys the elements it owns) before the list goes. Nodes come from new(std::nothrow),
// so only AddTail can fail, with a null result. No lock: one owner at a time.
#pragma once

#include <windows.h>

#include <new>

template <class T> struct CKsListNode
{
    CKsListNode* Next;
    CKsListNode* Prev;
    T* Data;
};

template <class T> class CKsList
{
public:
    typedef CKsListNode<T>* Position;

    CKsList() : m_head(nullptr), m_tail(nullptr), m_count(0) {}
    CKsList(const CKsList&) = delete;
    CKsList& operator=(const CKsList&) = delete;

    // The new node at the tail, or null (nothing changed) when it cannot be allocated.
    CKsListNode<T>* AddTail(T* data)
    {
        CKsListNode<T>* node = new (std::nothrow) CKsListNode<T>;
        if (node == nullptr)
            return nullptr;
        node->Next = nullptr;
        node->Prev = m_tail;
        node->Data = data;
        if (m_tail != nullptr)
            m_tail->Next = node;
        else
            m_head = node;
        m_tail = node;
        ++m_count;
        return node;
    }

    // FALSE, *data untouched, when `data` is null or the list is empty.
    BOOL RemoveHead(T** data)
    {
        if (data == nullptr || m_head == nullptr)
            return FALSE;
        CKsListNode<T>* node = m_head;
        *data = node->Data;
        m_head = node->Next;
        if (m_head != nullptr)
            m_head->Prev = nullptr;
        else
            m_tail = nullptr;
        delete node;
        --m_count;
        return TRUE;
    }

    // FALSE with *data null when the list is empty.
    BOOL GetHead(T** data) const
    {
        if (m_head == nullptr)
        {
            if (data != nullptr)
                *data = nullptr;
            return FALSE;
        }
        if (data != nullptr)
            *data = m_head->Data;
        return TRUE;
    }

    Position GetHeadPosition() const { return m_head; }

    // FALSE at the end; otherwise *data is the element at `position`, which moves to the next node.
    BOOL GetNext(Position& position, T** data) const
    {
        if (position == nullptr)
            return FALSE;
        if (data != nullptr)
            *data = position->Data;
        position = position->Next;
        return TRUE;
    }

    // The first node holding exactly this element pointer, or null.
    CKsListNode<T>* Find(const T* data) const
    {
        for (CKsListNode<T>* node = m_head; node != nullptr; node = node->Next)
        {
            if (node->Data == data)
                return node;
        }
        return nullptr;
    }

    // Unlinks and frees a node of this list (its element is left alone).
    void Remove(CKsListNode<T>* node)
    {
        if (node == nullptr)
            return;
        if (node->Prev != nullptr)
            node->Prev->Next = node->Next;
        else
            m_head = node->Next;
        if (node->Next != nullptr)
            node->Next->Prev = node->Prev;
        else
            m_tail = node->Prev;
        delete node;
        --m_count;
    }

    BOOL IsEmpty() const { return m_count == 0; }
    ULONG GetCount() const { return m_count; }

private:
    CKsListNode<T>* m_head;
    CKsListNode<T>* m_tail;
    ULONG m_count;
};
