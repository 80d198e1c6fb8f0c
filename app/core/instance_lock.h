#pragma once

// Several windows of this program may run at once for one user. Each running instance holds
// a lock of its own, "instance-<pid>.lock" in the "instances" folder of the private temporary
// folder, for as long as it runs: the operating system releases the lock of a process that
// ends in any way, so a lock file whose lock is free is stale. Work that would disturb another
// instance (stopping the adb server, removing a half-written upload) asks here first.

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace quorvix {

class InstanceLock {
public:
    // Takes this process's lock; later calls answer as the first did. False when there is no
    // private temporary folder or the lock cannot be taken (the other instances then cannot
    // see this one).
    static bool acquire();
    // The ids of the other running instances. Where the locks cannot be seen (no folder),
    // every other running process of this program; absent when not even those can be told.
    static std::optional<QList<qint64>> otherRunningInstances();
    // Whether the process with this id is a running instance: this process, one that holds its
    // lock, or, where the locks cannot be seen, any running process.
    static bool isRunningInstance(qint64 pid);

    // A lock held under a process id until it is destroyed, as that instance would hold it.
    class Held;
    // Tests: the folder of the locks (absent: the private temporary folder's); the lock this
    // process took is released first.
    static void setFolderForTests(std::optional<QString> folder);
    static std::unique_ptr<Held> holdForTests(qint64 pid);
};

class InstanceLock::Held {
public:
    // The open lock file (descriptor or handle) at path; closing it releases the lock.
    Held(qintptr handle, QString path) : m_handle(handle), m_path(std::move(path)) {}
    ~Held();
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

private:
    qintptr m_handle;
    QString m_path;
};

} // namespace quorvix
