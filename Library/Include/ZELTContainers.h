// Growable array and linear-search map used at the library's interfaces.
#ifndef ZELTCONTAINERS_H
#define ZELTCONTAINERS_H

#include "ZELTExport.h"

#include <new>
#include <utility>

// Growable array. Moves allocate nothing and cannot throw: the source is left
// empty, pointing at a shared empty storage (capacity 0) that is never freed,
// so the storage pointer is never null. Copy-assignment builds the copy first,
// so a failed allocation leaves the target as it was.
template <typename T>
class ZELT_EXPORT CZELTArray
{
public:
    // Allocates storage for 16 elements at once, so T needs a default constructor; only copying,
    // moving or assigning can leave an array at capacity 0.
    CZELTArray()
        : m_uiSize(0), m_uiCapacity(GetDefaultSize()), m_pArray(new T[GetDefaultSize()])
    {
    }

    // Starts on the shared empty storage and takes the new block only once every element is
    // assigned. The capacity is copied as well as the size, so a copy of 3 elements in 16 slots
    // also has 16 slots.
    CZELTArray(const CZELTArray& other) : m_uiSize(0), m_uiCapacity(0), m_pArray(EmptyStorage())
    {
        if (other.m_uiCapacity == 0)
            return;
        T* pNew = new T[other.m_uiCapacity];
        try
        {
            for (unsigned int i = 0; i < other.m_uiSize; ++i)
                pNew[i] = other.m_pArray[i];
        }
        catch (...)
        {
            // A constructor that throws gets no destructor call, so the new block has to be freed
            // here.
            delete[] pNew;
            throw;
        }
        m_pArray = pNew;
        m_uiCapacity = other.m_uiCapacity;
        m_uiSize = other.m_uiSize;
    }

    CZELTArray(CZELTArray&& other) noexcept
        : m_uiSize(other.m_uiSize), m_uiCapacity(other.m_uiCapacity), m_pArray(other.m_pArray)
    {
        other.m_uiSize = 0;
        other.m_uiCapacity = 0;
        other.m_pArray = EmptyStorage();
    }

    virtual ~CZELTArray() { Release(); }

    CZELTArray& operator=(const CZELTArray& other)
    {
        if (&other != this)
        {
            CZELTArray copy(other);
            Swap(copy);
        }
        return *this;
    }

    CZELTArray& operator=(CZELTArray&& other) noexcept
    {
        // Without this test a self-move would free the storage and then go on using the pointer to
        // it.
        if (&other != this)
        {
            Release();
            m_uiSize = other.m_uiSize;
            m_uiCapacity = other.m_uiCapacity;
            m_pArray = other.m_pArray;
            other.m_uiSize = 0;
            other.m_uiCapacity = 0;
            other.m_pArray = EmptyStorage();
        }
        return *this;
    }

    // Capacity must travel with the pointer: Release() decides by capacity alone whether the
    // storage is owned.
    void Swap(CZELTArray& other) noexcept
    {
        const unsigned int size = m_uiSize, capacity = m_uiCapacity;
        T* array = m_pArray;
        m_uiSize = other.m_uiSize;
        m_uiCapacity = other.m_uiCapacity;
        m_pArray = other.m_pArray;
        other.m_uiSize = size;
        other.m_uiCapacity = capacity;
        other.m_pArray = array;
    }

    // Converts element by element through assignment from U to T. CZELTArray<U> is a separate
    // class, so only its public accessors are used.
    template <typename U>
    void Copy(const CZELTArray<U>& other)
    {
        if (other.GetCapacity() == 0)
        {
            Release();
            m_pArray = EmptyStorage();
            m_uiCapacity = 0;
            m_uiSize = 0;
            return;
        }
        T* pNew = new T[other.GetCapacity()];
        try
        {
            for (unsigned int i = 0; i < other.GetSize(); ++i)
                pNew[i] = other[i];
        }
        catch (...)
        {
            delete[] pNew;
            throw;
        }
        // The old storage is freed only after the last step that can throw, so a failed copy
        // leaves this array unchanged.
        Release();
        m_pArray = pNew;
        m_uiCapacity = other.GetCapacity();
        m_uiSize = other.GetSize();
    }

    // 0 on success, 1 when new storage cannot be obtained.
    unsigned int SetCapacity(unsigned int n)
    {
        if (m_uiCapacity >= n)
            return 0;
        // Doubling in 64 bits keeps a capacity of 0x80000000 or more from wrapping. The larger of
        // the doubled capacity and n is taken: 16 slots asked for 17 become 32, asked for 100
        // become 100, and 0 slots asked for 1 become 1.
        unsigned long long grown = 2ull * m_uiCapacity;
        unsigned int newCapacity = (grown > n) ? (grown > 0xFFFFFFFFull ? 0xFFFFFFFFu : (unsigned int)grown) : n;
        T* pNew = new (std::nothrow) T[newCapacity];
        if (!pNew)
            return 1;
        try
        {
            // Elements are copied instead of moved when T can be copied and its move constructor
            // may throw, so the old array is still whole if the loop fails.
            for (unsigned int i = 0; i < m_uiSize; ++i)
                pNew[i] = std::move_if_noexcept(m_pArray[i]);
        }
        catch (...)
        {
            delete[] pNew;
            throw;
        }
        Release();
        m_pArray = pNew;
        m_uiCapacity = newCapacity;
        return 0;
    }

    // Throws std::bad_alloc, changing nothing, when no room can be made.
    unsigned int Append()
    {
        if (SetCapacity(m_uiSize + 1) != 0)
            throw std::bad_alloc();
        // The new slot keeps whatever value it already holds, which after Clear() or a removal can
        // be an old element; the caller assigns it.
        return m_uiSize++;
    }

    unsigned int Append(const T& item)
    {
        unsigned int i = Append();
        m_pArray[i] = item;
        return i;
    }

    // Keeps the order by shifting later elements down one place: Remove(1) on a, b, c, d gives a,
    // c, d. Returns 0 on success and 1 on an empty array.
    virtual unsigned int Remove(unsigned int i)
    {
        if (m_uiSize == 0)
            return 1;
        if (i == m_uiSize - 1)
            return RemoveLast();
        // An index at or beyond the size drops the last element.
        --m_uiSize;
        for (unsigned int j = i; j < m_uiSize; ++j)
            m_pArray[j] = m_pArray[j + 1];
        return 0;
    }

    virtual unsigned int RemoveLast()
    {
        if (m_uiSize == 0)
            return 1;
        --m_uiSize;
        return 0;
    }

    // Resets the size only. Storage and old elements stay until they are overwritten or the array
    // is freed, so refilling needs no allocation up to the present capacity.
    CZELTArray& Clear()
    {
        m_uiSize = 0;
        return *this;
    }

    unsigned int GetSize() const { return m_uiSize; }
    unsigned int GetCapacity() const { return m_uiCapacity; }

    T& operator[](unsigned int i) { return m_pArray[i]; }
    const T& operator[](unsigned int i) const { return m_pArray[i]; }

    static unsigned int GetDefaultSize() { return 16; }

private:
    // Storage of capacity 0: shared, never written, never freed.
    ZELT_HIDDEN static T* EmptyStorage() noexcept
    {
        // Aligned for T so that the pointer is valid, but no T is ever constructed here; a
        // capacity of 0 must therefore go with a size of 0.
        alignas(T) static unsigned char storage[sizeof(T)];
        return reinterpret_cast<T*>(storage);
    }

    // Frees owned storage; the shared empty storage is not owned.
    ZELT_HIDDEN void Release() noexcept
    {
        if (m_uiCapacity != 0)
            delete[] m_pArray;
    }

    unsigned int m_uiSize;
    // Doubles as the ownership mark: 0 means m_pArray is the shared empty storage, any other value
    // means it came from new[].
    unsigned int m_uiCapacity;
    T* m_pArray;
};

// Entry i is m_Keys[i] with m_Values[i], in order of insertion. The two arrays and m_uiCount have
// to stay in step, because searches run up to m_uiCount.
template <typename K, typename V>
class ZELT_EXPORT CZELTMap
{
public:
    CZELTMap() : m_uiCount(0) {}
    CZELTMap(const CZELTMap& other) : m_Keys(other.m_Keys), m_Values(other.m_Values), m_uiCount(other.m_uiCount) {}
    CZELTMap(CZELTMap&& other) noexcept
        : m_Keys(std::move(other.m_Keys)), m_Values(std::move(other.m_Values)), m_uiCount(other.m_uiCount)
    {
        // The moved-from arrays are empty, so a count left above 0 would make a later search read
        // the empty storage.
        other.m_uiCount = 0;
    }
    ~CZELTMap() { Clear(); }

    // Copy and swap: a failed allocation leaves the map as it was.
    CZELTMap& operator=(const CZELTMap& other)
    {
        if (&other != this)
        {
            CZELTMap copy(other);
            *this = std::move(copy);
        }
        return *this;
    }

    CZELTMap& operator=(CZELTMap&& other) noexcept
    {
        if (&other != this)
        {
            m_Keys = std::move(other.m_Keys);
            m_Values = std::move(other.m_Values);
            m_uiCount = other.m_uiCount;
            other.m_uiCount = 0;
        }
        return *this;
    }

    // Returns the index of the first key equal under ==, or m_uiCount when there is none; compare
    // the result with GetCount() before using it.
    unsigned int GetIndexOf(K key) const
    {
        for (unsigned int i = 0; i < m_uiCount; ++i)
            if (m_Keys[i] == key)
                return i;
        return m_uiCount;
    }

    // A missing key is added with a value of V(), so even a plain lookup can grow the map. That
    // growth can reallocate the values and invalidate references returned earlier.
    V& operator[](K key)
    {
        unsigned int i = GetIndexOf(key);
        if (i == m_uiCount)
        {
            m_Keys.Append(key);
            try
            {
                m_Values.Append(V());
            }
            catch (...)
            {
                // Takes the key back out when its value could not be stored, so that both arrays
                // keep equal length.
                m_Keys.RemoveLast();
                throw;
            }
            ++m_uiCount;
            i = m_Keys.GetSize() - 1;
        }
        return m_Values[i];
    }

    const V& GetDataAtIndex(unsigned int i) const { return m_Values[i]; }
    V& GetDataAtIndex(unsigned int i) { return m_Values[i]; }
    const K& GetKeyAtIndex(unsigned int i) const { return m_Keys[i]; }
    unsigned int GetCount() const { return m_uiCount; }

    void Clear()
    {
        m_uiCount = 0;
        m_Keys.Clear();
        m_Values.Clear();
    }

    // Direct access for callers that manage entries themselves (metadata removal).
    CZELTArray<K>& Keys() { return m_Keys; }
    CZELTArray<V>& Values() { return m_Values; }
    // Needed after entries are removed through Keys() and Values(). With two keys left and the
    // count still 3, a search would also compare the stale third slot.
    void SetCount(unsigned int n) { m_uiCount = n; }

private:
    CZELTArray<K> m_Keys;
    CZELTArray<V> m_Values;
    unsigned int m_uiCount;
};

#endif
