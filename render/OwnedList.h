#pragma once

#include <QVector>
#include <iterator>
#include <memory>
#include <vector>

// A list that owns its objects (a vector of unique_ptr), read the way the
// render code reads its per-part lists: by index and in order, as plain
// pointers that are borrowed, never owned.
template<typename T> class OwnedList {
    using Items = std::vector<std::unique_ptr<T>>;

public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T *;
        using difference_type = std::ptrdiff_t;
        using pointer = T **;
        using reference = T *;

        explicit const_iterator(typename Items::const_iterator it)
            : m_it(it)
        {}
        T *operator*() const { return m_it->get(); }
        const_iterator &operator++()
        {
            ++m_it;
            return *this;
        }
        bool operator==(const const_iterator &other) const { return m_it == other.m_it; }
        bool operator!=(const const_iterator &other) const { return m_it != other.m_it; }

    private:
        typename Items::const_iterator m_it;
    };

    int size() const { return int(m_items.size()); }
    bool isEmpty() const { return m_items.empty(); }
    T *at(int i) const { return m_items.at(size_t(i)).get(); }
    // Null outside the list.
    T *value(int i) const { return i >= 0 && i < size() ? at(i) : nullptr; }
    T *first() const { return m_items.front().get(); }
    const_iterator begin() const { return const_iterator(m_items.begin()); }
    const_iterator end() const { return const_iterator(m_items.end()); }

    // Takes `item` over; returns it borrowed.
    template<typename U> U *append(std::unique_ptr<U> item)
    {
        U *borrowed = item.get();
        m_items.push_back(std::move(item));
        return borrowed;
    }
    // Puts `item` in place i and hands the one it replaces back.
    std::unique_ptr<T> replace(int i, std::unique_ptr<T> item)
    {
        std::swap(m_items.at(size_t(i)), item);
        return item;
    }
    void clear() { m_items.clear(); }

    // The pointers as a plain list, borrowed.
    QVector<T *> borrowed() const
    {
        QVector<T *> out;
        out.reserve(size());
        for (const auto &item : m_items)
            out.append(item.get());
        return out;
    }

private:
    Items m_items;
};
