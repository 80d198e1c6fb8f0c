/*
 * Plays any external tool for a test. main resolves its own path to learn the tool's name and
 * folder, then reads "<tool>.scenario.json". Holding an exclusive lock on "<tool>.lock", it
 * appends the call record, chooses the first matching rule (counting "times" in counter files and
 * creating flag files), and falls back to "default". After releasing the lock, answer() sleeps,
 * prints, hangs, exits, or hands the run to a mode. Modes are registered in a function-local map
 * by ModeRegistrar objects during static initialisation.
 */
#include "fake_program.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <csignal>
#include <cstdio>
#include <map>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quorvix::fake {

namespace {
// A function-local static is built on first use, so registrars in other translation units can fill
// it even when their initialisers run before this file's.
std::map<QString, ModeFn> &modes()
{
    static std::map<QString, ModeFn> registry;
    return registry;
}

// write may accept fewer bytes than asked, so this loops until everything is written; on an error
// or a zero return it gives up and drops the rest.
void writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n <= 0)
            return;
        p += n;
        left -= n;
    }
}

// /proc/self/exe gives the real path even when the fake was started through a PATH lookup or a
// relative name; argv0 resolved against the current folder is the fallback.
QString selfPath(const char *argv0)
{
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    if (!exe.isEmpty())
        return exe;
    return QFileInfo(QString::fromLocal8Bit(argv0)).absoluteFilePath();
}

// Serialises the bookkeeping of concurrent runs of one tool.
class FolderLock {
public:
    // Blocks until no other run of the same tool holds the lock. If the file cannot be opened, the
    // run goes on without locking.
    explicit FolderLock(const QString &path)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_RDWR, 0600);
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~FolderLock()
    {
        if (m_fd >= 0) {
            ::flock(m_fd, LOCK_UN);
            ::close(m_fd);
        }
    }

private:
    int m_fd = -1;
};

// Every condition the rule contains must hold, and absent conditions restrict nothing, so a rule
// without any matches every run. For example, matchPrefix ["shell"] passes args ["shell","ls"] but
// fails args [] because 1 > 0.
bool matches(const QJsonObject &rule, const QStringList &args, const QDir &dir, const QString &tool)
{
    if (rule.contains(QStringLiteral("ifFlag"))
        && !QFileInfo::exists(dir.filePath(tool + QStringLiteral(".flag.") + rule.value(QStringLiteral("ifFlag")).toString())))
        return false;
    if (rule.contains(QStringLiteral("match"))) {
        const QJsonArray want = rule.value(QStringLiteral("match")).toArray();
        if (want.size() != args.size())
            return false;
        for (int i = 0; i < args.size(); ++i)
            if (want.at(i).toString() != args.at(i))
                return false;
    }
    if (rule.contains(QStringLiteral("matchPrefix"))) {
        const QJsonArray want = rule.value(QStringLiteral("matchPrefix")).toArray();
        if (want.size() > args.size())
            return false;
        for (int i = 0; i < want.size(); ++i)
            if (want.at(i).toString() != args.at(i))
                return false;
    }
    if (rule.contains(QStringLiteral("matchRegex"))) {
        const QRegularExpression re(rule.value(QStringLiteral("matchRegex")).toString(),
                                    QRegularExpression::DotMatchesEverythingOption);
        // Joining hides argument boundaries: ["a","b c"] and ["a b","c"] both become "a b c".
        if (!re.match(args.join(QLatin1Char(' '))).hasMatch())
            return false;
    }
    return true;
}

int answer(const QJsonObject &rule, Run &run)
{
    // Ignoring SIGTERM before the sleep and the hang lets a test check that its terminate request
    // is not enough.
    if (rule.value(QStringLiteral("ignoreTerm")).toBool())
        std::signal(SIGTERM, SIG_IGN);
    if (const int ms = rule.value(QStringLiteral("sleepMs")).toInt(); ms > 0)
        ::usleep(useconds_t(ms) * 1000);

    const QString mode = rule.value(QStringLiteral("mode")).toString();
    if (!mode.isEmpty()) {
        auto it = modes().find(mode);
        if (it == modes().end()) {
            writeErr("fake: unknown mode " + mode.toUtf8() + "\n");
            return 99;
        }
        run.rule = rule;
        return it->second(run);
    }

    // Later sources win: stdoutFile over stdoutBase64 over stdout. An unreadable stdoutFile keeps
    // the earlier value.
    QByteArray out = rule.value(QStringLiteral("stdout")).toString().toUtf8();
    if (rule.contains(QStringLiteral("stdoutBase64")))
        out = QByteArray::fromBase64(rule.value(QStringLiteral("stdoutBase64")).toString().toLatin1());
    if (rule.contains(QStringLiteral("stdoutFile"))) {
        QFile file(rule.value(QStringLiteral("stdoutFile")).toString());
        if (file.open(QIODevice::ReadOnly))
            out = file.readAll();
    }
    // Zero or a negative count still prints the output once.
    const int repeat = std::max(1, rule.value(QStringLiteral("stdoutRepeat")).toInt(1));
    for (int i = 0; i < repeat; ++i)
        writeAll(1, out);
    writeAll(2, rule.value(QStringLiteral("stderr")).toString().toUtf8());

    // The hang comes after the output is written, so the test can read it before it has to kill
    // the process.
    if (rule.value(QStringLiteral("hang")).toBool()) {
        for (;;)
            ::pause();
    }
    return rule.value(QStringLiteral("exit")).toInt(0);
}
} // namespace

ModeRegistrar::ModeRegistrar(const char *name, ModeFn fn)
{
    // A second registration under the same name replaces the first.
    modes()[QString::fromLatin1(name)] = std::move(fn);
}

void writeOut(const QByteArray &bytes)
{
    writeAll(1, bytes);
}

void writeErr(const QByteArray &bytes)
{
    writeAll(2, bytes);
}

} // namespace quorvix::fake

int main(int argc, char **argv)
{
    using namespace quorvix::fake;
    const QFileInfo self(selfPath(argv[0]));
    Run run;
    run.folder = self.absolutePath();
    run.toolName = self.fileName();
    // With ".exe" removed, "adb.exe" reads "adb.scenario.json" and writes "adb.calls.jsonl".
    if (run.toolName.endsWith(QLatin1String(".exe")))
        run.toolName.chop(4);
    for (int i = 1; i < argc; ++i)
        run.args << QString::fromLocal8Bit(argv[i]);

    const QDir dir(run.folder);
    QJsonObject scenario;
    {
        QFile file(dir.filePath(run.toolName + QStringLiteral(".scenario.json")));
        if (file.open(QIODevice::ReadOnly))
            scenario = QJsonDocument::fromJson(file.readAll()).object();
    }

    QJsonObject rule;
    bool haveRule = false;
    {
        // The lock covers the log append, the counters and the flags, so concurrent runs neither
        // spend one "times" twice nor interleave log lines. It is released before answer(), so a
        // sleeping or hanging answer does not block other runs.
        FolderLock lock(dir.filePath(run.toolName + QStringLiteral(".lock")));

        QJsonObject call;
        call.insert(QStringLiteral("argv"), QJsonArray::fromStringList(run.args));
        call.insert(QStringLiteral("cwd"), QDir::currentPath());
        QJsonObject env;
        const auto system = QProcessEnvironment::systemEnvironment();
        QStringList wanted;
        for (const auto &v : scenario.value(QStringLiteral("recordEnv")).toArray())
            wanted << v.toString();
        // Only PATH, QUORVIX_* variables and the names listed in recordEnv are recorded.
        for (const QString &key : system.keys())
            if (key == QLatin1String("PATH") || key.startsWith(QLatin1String("QUORVIX_")) || wanted.contains(key))
                env.insert(key, system.value(key));
        call.insert(QStringLiteral("env"), env);
        QFile log(dir.filePath(run.toolName + QStringLiteral(".calls.jsonl")));
        if (log.open(QIODevice::WriteOnly | QIODevice::Append))
            log.write(QJsonDocument(call).toJson(QJsonDocument::Compact) + '\n');

        const QJsonArray rules = scenario.value(QStringLiteral("rules")).toArray();
        for (int i = 0; i < rules.size() && !haveRule; ++i) {
            const QJsonObject candidate = rules.at(i).toObject();
            if (!matches(candidate, run.args, dir, run.toolName))
                continue;
            // Each counter is keyed by the rule's index. With times 1, the first run reads 0,
            // writes 1 and answers. The second run reads 1, and since 1 >= 1 it moves on to later
            // rules.
            if (candidate.contains(QStringLiteral("times"))) {
                QFile counter(dir.filePath(QStringLiteral("%1.count.%2").arg(run.toolName).arg(i)));
                int used = 0;
                if (counter.open(QIODevice::ReadOnly))
                    used = counter.readAll().trimmed().toInt();
                counter.close();
                if (used >= candidate.value(QStringLiteral("times")).toInt())
                    continue;
                if (counter.open(QIODevice::WriteOnly | QIODevice::Truncate))
                    counter.write(QByteArray::number(used + 1));
            }
            rule = candidate;
            haveRule = true;
        }
        // The flag is just an empty file, which ifFlag tests for existence.
        if (haveRule && rule.contains(QStringLiteral("setsFlag"))) {
            QFile flag(dir.filePath(run.toolName + QStringLiteral(".flag.") + rule.value(QStringLiteral("setsFlag")).toString()));
            flag.open(QIODevice::WriteOnly);
        }
        // With no match and no default, the run exits 0 with no output.
        if (!haveRule && scenario.contains(QStringLiteral("default"))) {
            rule = scenario.value(QStringLiteral("default")).toObject();
            haveRule = true;
        }
    }
    if (!haveRule)
        return 0;
    return answer(rule, run);
}
