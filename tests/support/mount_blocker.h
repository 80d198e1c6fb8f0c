#pragma once

#include "services/mtp/mtp_transport_p.h"

#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace quorvix::test {

// Makes the mount workers' file work on one root hang, as a mount whose phone locked or
// lost its link does, until release(): every piece of work as it starts, or (midCopy) the
// first one that moves bytes after `letThrough` others have, at its first bytes.
class MountBlocker {
public:
    enum class From { start, midCopy };

    explicit MountBlocker(QString root, From from = From::start, int letThrough = 0)
        : m_state(std::make_shared<State>())
    {
        m_state->root = std::move(root);
        m_state->from = from;
        m_state->letThrough = letThrough;
        mtp_detail::setMountWorkHookForTests([state = m_state](const QString &root, qint64 bytes) {
            state->pass(root, bytes);
        });
    }
    ~MountBlocker()
    {
        release();
        mtp_detail::setMountWorkHookForTests({});
    }
    MountBlocker(const MountBlocker &) = delete;
    MountBlocker &operator=(const MountBlocker &) = delete;

    // Lets every held piece of work go on, and all later ones through.
    void release()
    {
        std::lock_guard lock(m_state->mutex);
        m_state->released = true;
        m_state->changed.notify_all();
    }
    // Pieces of work held so far.
    int held() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->held;
    }

private:
    struct State {
        QString root;
        From from = From::start;
        int letThrough = 0;
        bool released = false;
        bool moving = false; // the current piece of work has moved bytes
        int held = 0;
        mutable std::mutex mutex;
        std::condition_variable changed;

        void pass(const QString &at, qint64 bytes)
        {
            std::unique_lock lock(mutex);
            if (at != root || released)
                return;
            if (from == From::start) {
                if (bytes >= 0)
                    return;
            } else {
                if (bytes < 0) {
                    moving = false;
                    return;
                }
                if (bytes == 0 || moving)
                    return;
                moving = true;
                if (letThrough-- > 0)
                    return;
            }
            ++held;
            changed.wait(lock, [this] { return released; });
        }
    };
    std::shared_ptr<State> m_state;
};

} // namespace quorvix::test
