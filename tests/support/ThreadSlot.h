#pragma once

#include <QObject>
#include <QThread>
#include <atomic>
#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zdtest {

namespace detail {

template<typename Fn, typename Tuple, std::size_t... I> constexpr bool takesLeading(std::index_sequence<I...>)
{
    return std::is_invocable_v<Fn &, std::tuple_element_t<I, Tuple> &...>;
}

template<typename Fn, typename Tuple, std::size_t... I> void callLeading(Fn &fn, Tuple &args, std::index_sequence<I...>)
{
    fn(std::get<I>(args)...);
}

// Calls fn with as many of the signal's leading arguments as it takes, as
// Qt does for a slot with fewer parameters than its signal.
template<std::size_t N, typename Fn, typename Tuple> void callWithLeading(Fn &fn, Tuple &args)
{
    if constexpr (takesLeading<Fn, Tuple>(std::make_index_sequence<N>{}))
        callLeading(fn, args, std::make_index_sequence<N>{});
    else if constexpr (N > 0)
        callWithLeading<N - 1>(fn, args);
    else
        static_assert(N > 0, "the function takes no leading part of the signal's arguments");
}

} // namespace detail

// A slot run on whichever thread emits the signal (a window's render thread,
// a decoder's or a writer's worker), for a test whose function captures
// locals by reference. Qt's disconnect does not wait for a call already
// under way on another thread, and an emission that read the connection
// before the disconnect may still call it after; so the end of this object
// disconnects, shuts a gate every call passes, and waits until no call is
// inside. Declared after what the function captures, it ends first, and the
// captures outlive every call whatever the sender does later.
//
// The function must not wait for the thread that ends the slot (a blocking
// queued call back to it, say): the end would wait for it in turn.
class ThreadSlot {
public:
    template<typename Sender, typename Signal, typename Fn>
    ThreadSlot(const Sender *sender, Signal signal, Fn fn)
        : m_gate(std::make_shared<Gate>())
    {
        // The stated return type keeps Qt's count of the slot's arguments
        // from instantiating the body with too few of them.
        m_connection =
            QObject::connect(sender, signal, [gate = m_gate, fn = std::move(fn)](auto &&...args) mutable -> void {
                ++gate->calls;
                if (gate->open) {
                    auto all = std::forward_as_tuple(args...);
                    detail::callWithLeading<sizeof...(args)>(fn, all);
                }
                --gate->calls;
            });
    }
    ~ThreadSlot() { close(); }
    ThreadSlot(const ThreadSlot &) = delete;
    ThreadSlot &operator=(const ThreadSlot &) = delete;

    // No call runs the function once this returns; later emissions are not
    // delivered. Safe to call again.
    void close()
    {
        QObject::disconnect(m_connection);
        // Written before the count is read: a call that entered after this
        // sees the gate shut, one that entered before is waited for.
        m_gate->open = false;
        while (m_gate->calls.load() > 0)
            QThread::yieldCurrentThread();
    }

private:
    struct Gate {
        std::atomic<bool> open{true};
        std::atomic<int> calls{0};
    };
    // Shared with the connection's copy of the slot, which may outlive this
    // object until Qt lets it go.
    std::shared_ptr<Gate> m_gate;
    QMetaObject::Connection m_connection;
};

} // namespace zdtest
