#pragma once

#include <csignal>

#include <sys/resource.h>

namespace quorvix::test {

// A disk that fills up while this lives: no file of the process grows beyond `bytes`, so a
// write fails part-way (EFBIG; the signal that would end the process is ignored meanwhile).
// Everything the process writes is held to it, so keep its scope to the write under test.
class FullDisk {
public:
    explicit FullDisk(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = m_saved;
        small.rlim_cur = bytes;
        m_active = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FullDisk()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

    bool active() const { return m_active; }

private:
    struct rlimit m_saved {};
    void (*m_handler)(int) = nullptr;
    bool m_active = false;
};

} // namespace quorvix::test
