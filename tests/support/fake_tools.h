#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

namespace quorvix::test {

// One recorded run of a fake tool.
struct FakeCall {
    QStringList argv;
    QString cwd;
    QJsonObject env;
};

// A private folder of fake tools (copies of the one fake program) for one test.
// Put folder() first on PATH, or pass toolPath(name) where a path is expected.
class FakeTools {
public:
    FakeTools();

    QString folder() const { return m_dir.path(); }
    // Installs the fake under this name (e.g. "adb", "powershell.exe"); returns its path.
    QString install(const QString &name);
    QString toolPath(const QString &name) const;
    // Writes the tool's scenario (see tests/fakes/fake_program.h).
    void setScenario(const QString &name, const QJsonObject &scenario);
    void setRules(const QString &name, const QJsonArray &rules) { setScenario(name, QJsonObject{{"rules", rules}}); }
    // The runs of the tool so far, oldest first; clearCalls() forgets them.
    QList<FakeCall> calls(const QString &name) const;
    QList<QStringList> argvs(const QString &name) const;
    void clearCalls(const QString &name);
    // The application's environment with this folder first on PATH.
    QProcessEnvironment environment() const;
    // Prepends the folder to this process's PATH until the object is destroyed.
    void prependToProcessPath();

    ~FakeTools();

private:
    QString toolStem(const QString &name) const;
    QTemporaryDir m_dir;
    QByteArray m_savedPath;
    bool m_pathChanged = false;
};

// A rule for the fake: answer these argv with stdout/stderr/exit.
QJsonObject answerRule(const QStringList &match, const QString &stdoutText, int exitCode = 0,
                       const QString &stderrText = {});

} // namespace quorvix::test
