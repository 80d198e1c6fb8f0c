#pragma once

// The one scripted fake child program of the test suite. A test copies it into a
// private folder under the name of the tool it stands for (adb, powershell, sc, ...)
// and writes "<tool>.scenario.json" beside it; every run appends one JSON line with
// its argv, working folder and environment to "<tool>.calls.jsonl".
//
// Scenario:
// {
//   "rules": [                      first rule that matches answers
//     { "match": ["devices","-l"],  exact argv (after the program name)
//       "matchPrefix": ["shell"],   argv prefix
//       "matchRegex": "...",        regular expression searched in argv joined by blanks
//       "times": 1,                 answer only the first N matching runs, then fall through
//       "setsFlag": "name",         once this rule answers, the flag is set for later runs
//       "ifFlag": "name",           match only while the flag is set (a device that went away)
//       "stdout": "...", "stdoutBase64": "...", "stdoutFile": "path", "stdoutRepeat": N,
//       "stderr": "...", "exit": 0,
//       "sleepMs": 0, "hang": false, "ignoreTerm": false,
//       "mode": "<name>", "modeArgs": {...} }   hand the run to a registered mode
//   ],
//   "default": { ...same answer fields... },    when no rule matches (else exit 0, no output)
//   "recordEnv": ["NAME"]                       also record these variables (PATH and
//                                                QUORVIX_* are always recorded)
// }
//
// Modes are for fakes that must behave rather than answer (serving a folder that stands
// for a device, echoing input). Each mode lives in modes/<name>.cpp and registers itself:
//   static const quorvix::fake::ModeRegistrar reg("echo-stdin", [](quorvix::fake::Run &run) { ...; return 0; });

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace quorvix::fake {

struct Run {
    QString toolName;     // the name the fake was installed as (".exe" removed)
    QString folder;       // the folder it was installed in
    QStringList args;     // argv without the program name
    QJsonObject rule;     // the rule that chose the mode (modeArgs in rule["modeArgs"])
};

using ModeFn = std::function<int(Run &)>;

struct ModeRegistrar {
    ModeRegistrar(const char *name, ModeFn fn);
};

// Writes bytes to stdout/stderr unbuffered.
void writeOut(const QByteArray &bytes);
void writeErr(const QByteArray &bytes);

} // namespace quorvix::fake
