/*
 * Keeps fake tools in a private temporary folder: each is a copy of one fake program, driven by a
 * "<stem>.scenario.json" file and leaving one JSON line per run in "<stem>.calls.jsonl", which
 * calls() reads back. The folder reaches the code under test through toolPath(), environment() or
 * a PATH change that the destructor undoes.
 */
#include "support/fake_tools.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <stdexcept>

namespace quorvix::test {

FakeTools::FakeTools()
{
    // Without a valid folder no path below could be made, so construction fails at once.
    if (!m_dir.isValid())
        throw std::runtime_error("cannot create the fake tools folder");
}

FakeTools::~FakeTools()
{
    if (m_pathChanged)
        qputenv("PATH", m_savedPath);
}

QString FakeTools::toolStem(const QString &name) const
{
    QString stem = name;
    if (stem.endsWith(QLatin1String(".exe")))
        stem.chop(4);
    return stem;
}

QString FakeTools::install(const QString &name)
{
    const QString path = toolPath(name);
    // QFile::copy does not overwrite, so an earlier install under the same name is removed first.
    QFile::remove(path);
    if (!QFile::copy(QStringLiteral(QUORVIX_FAKE_PROGRAM), path))
        throw std::runtime_error("cannot install the fake program");
    // The copy is made executable for the owner, so PATH lookups and direct runs can start it.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                    | QFile::ExeGroup);
    return path;
}

QString FakeTools::toolPath(const QString &name) const
{
    return QDir(m_dir.path()).filePath(name);
}

void FakeTools::setScenario(const QString &name, const QJsonObject &scenario)
{
    // toolStem drops ".exe", so "adb" and "adb.exe" share one scenario, calls and counter files.
    QFile file(QDir(m_dir.path()).filePath(toolStem(name) + QStringLiteral(".scenario.json")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write the scenario");
    file.write(QJsonDocument(scenario).toJson());
    // A new scenario starts its "times" counters afresh.
    const QDir dir(m_dir.path());
    // Counters match "<stem>.count.*"; removing them makes a rule limited by "times" match again
    // from its first use.
    for (const QString &counter : dir.entryList({toolStem(name) + QStringLiteral(".count.*")}, QDir::Files))
        QFile::remove(dir.filePath(counter));
}

QList<FakeCall> FakeTools::calls(const QString &name) const
{
    QList<FakeCall> out;
    QFile file(QDir(m_dir.path()).filePath(toolStem(name) + QStringLiteral(".calls.jsonl")));
    if (!file.open(QIODevice::ReadOnly))
        return out;
    // Each nonblank line is one run; a line that is not a JSON object gives a FakeCall with empty
    // fields.
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        FakeCall call;
        for (const auto &v : object.value(QStringLiteral("argv")).toArray())
            call.argv << v.toString();
        call.cwd = object.value(QStringLiteral("cwd")).toString();
        call.env = object.value(QStringLiteral("env")).toObject();
        out << call;
    }
    return out;
}

QList<QStringList> FakeTools::argvs(const QString &name) const
{
    QList<QStringList> out;
    for (const auto &call : calls(name))
        out << call.argv;
    return out;
}

void FakeTools::clearCalls(const QString &name)
{
    QFile::remove(QDir(m_dir.path()).filePath(toolStem(name) + QStringLiteral(".calls.jsonl")));
}

QProcessEnvironment FakeTools::environment() const
{
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), m_dir.path() + QDir::listSeparator() + env.value(QStringLiteral("PATH")));
    return env;
}

void FakeTools::prependToProcessPath()
{
    if (!m_pathChanged) {
        // The original PATH is saved only on the first call, so repeated calls neither stack the
        // folder twice nor lose the value the destructor puts back.
        m_savedPath = qgetenv("PATH");
        m_pathChanged = true;
    }
    qputenv("PATH", QFile::encodeName(m_dir.path()) + ':' + m_savedPath);
}

QJsonObject answerRule(const QStringList &match, const QString &stdoutText, int exitCode, const QString &stderrText)
{
    // The "stderr" key is written only when there is text, so an empty stderr leaves the rule
    // without it.
    QJsonObject rule{{"match", QJsonArray::fromStringList(match)}, {"stdout", stdoutText}, {"exit", exitCode}};
    if (!stderrText.isEmpty())
        rule.insert(QStringLiteral("stderr"), stderrText);
    return rule;
}

} // namespace quorvix::test
