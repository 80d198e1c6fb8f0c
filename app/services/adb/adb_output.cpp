/*
 * Builds adb shell command texts and reads back what they print: device lists, device names,
 * yes/no tests, epoch times, sizes, focus dumps, file reads and upload commits, plus path helpers
 * and classifiers for app-data paths. Every path put into a command goes through shellQuote.
 * Several commands end with a marker line that their reader looks for at the end of the output:
 * withStatusLine pairs with takeStatusLine, readFileCommand with parseReadOutput, and the upload
 * commands with parseCommittedUpload. Both upload commands end in commitUpload, which expects the
 * shell variable rc to be set before it runs.
 */
#include "services/adb/adb_output.h"

#include "services/missions/upload_sibling.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSet>

namespace quorvix::adb {

// Splits on '\n' only; trimming also drops a trailing '\r', and blank lines vanish, so "a\r\n\n b"
// gives ["a", "b"].
QStringList trimmedLines(const QString &output)
{
    QStringList out;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            out << trimmed;
    }
    return out;
}

namespace {
// Lowercase, so callers lower the path before matching and the test ignores case.
const QString kAppData = QStringLiteral("/android/data/");

bool endsWithAny(const QString &text, std::initializer_list<const char *> suffixes)
{
    for (const char *suffix : suffixes)
        if (text.endsWith(QLatin1String(suffix)))
            return true;
    return false;
}

bool containsAny(const QString &text, std::initializer_list<const char *> parts)
{
    for (const char *part : parts)
        if (text.contains(QLatin1String(part)))
            return true;
    return false;
}

// Lowercase phrases, matched only against lowered text.
const std::initializer_list<const char *> kRefusalPhrases = {"operation not permitted", "permission denied",
                                                             "remote fchown failed"};
} // namespace

// Wraps the text in single quotes and turns each inner quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'; an empty text becomes ''.
QString shellQuote(const QString &text)
{
    QString inner = text;
    inner.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

// Falls back to the serial when there is no model; otherwise underscores become spaces, so
// "DJI_RC_Pro_2" shows as "DJI RC Pro 2".
QString ListedDevice::displayName() const
{
    if (model.isEmpty())
        return serial;
    QString name = model;
    name.replace(QLatin1Char('_'), QLatin1Char(' '));
    return name;
}

// Keeps only lines whose second field is exactly "device", so offline or unauthorized entries are
// dropped; when a serial repeats, only its first line counts.
QList<ListedDevice> parseDeviceList(const QString &output)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    QList<ListedDevice> devices;
    QSet<QString> seen;
    for (const QString &line : trimmedLines(output)) {
        if (line.startsWith(QLatin1String("List of devices attached")))
            continue;
        const QStringList fields = line.split(whitespace, Qt::SkipEmptyParts);
        if (fields.size() < 2)
            continue;
        const QString serial = fields.at(0).trimmed();
        if (serial.isEmpty() || fields.at(1).trimmed() != QLatin1String("device") || seen.contains(serial))
            continue;
        seen.insert(serial);
        ListedDevice device;
        device.serial = serial;
        for (int i = 2; i < fields.size(); ++i) {
            const QString &field = fields.at(i);
            // The size checks keep a bare "model:" or "device:" from setting an empty value.
            if (field.startsWith(QLatin1String("model:")) && field.size() > 6)
                device.model = field.mid(6).trimmed();
            else if (field.startsWith(QLatin1String("device:")) && field.size() > 7)
                device.deviceCode = field.mid(7).trimmed();
        }
        const QString model = device.model.toLower();
        const QString code = device.deviceCode.toLower();
        // adb prints every character of the model that is not a letter or digit as "_".
        device.djiRc = model.contains(QLatin1String("dji_rc")) || model.contains(QLatin1String("dji-rc"))
                       || model.contains(QLatin1String("djirc")) || code == QLatin1String("rc520");
        // Unlike djiRc, this needs the exact model name or the code.
        device.rcPro2 = model == QLatin1String("dji_rc_pro_2") || code == QLatin1String("rc520");
        devices << device;
    }
    return devices;
}

// Carriage returns are removed first; the first line that is not "null", "unknown", an "error:"
// line or a "* daemon " notice is returned, and nullopt when no line is left.
std::optional<QString> sanitizeDeviceName(const QString &output)
{
    QString text = output;
    text.remove(QLatin1Char('\r'));
    for (const QString &line : trimmedLines(text)) {
        const QString lower = line.toLower();
        if (lower == QLatin1String("null") || lower == QLatin1String("unknown") || lower.startsWith(QLatin1String("error:"))
            || lower.startsWith(QLatin1String("* daemon ")))
            continue;
        return line;
    }
    return std::nullopt;
}

QStringList parseDirectoryNames(const QString &output)
{
    return trimmedLines(output);
}

// Pairs with withEchoAnswer: true only when the trimmed output ends in '1', so earlier noise lines
// are tolerated, and "0" or empty output gives false.
bool parseTestAnswer(const QString &output)
{
    return output.trimmed().endsWith(QLatin1Char('1'));
}

std::optional<QDateTime> parseEpochSeconds(const QString &output)
{
    // One to 18 digits and nothing else, so the value always fits a qint64.
    static const QRegularExpression integer(QStringLiteral("\\A[0-9]{1,18}\\z"));
    const QString trimmed = output.trimmed();
    if (!integer.match(trimmed).hasMatch())
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(trimmed.toLongLong(), Qt::LocalTime);
}

std::optional<qint64> parseSize(const QString &output)
{
    // Takes the first run of digits anywhere, so "  1234 file" gives 1234; a run too long for
    // qint64 fails toLongLong and gives nullopt.
    static const QRegularExpression digits(QStringLiteral("[0-9]+"));
    const auto match = digits.match(output.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 size = match.captured(0).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return size;
}

// The package is compared with the lowercased line, so only a lowercase package can match.
bool activityDumpShowsPackage(const QString &dump, const QString &package)
{
    for (const QString &line : dump.split(QLatin1Char('\n'))) {
        const QString lower = line.toLower();
        // "resumedactivity" also covers the two longer spellings.
        if (lower.contains(package) && lower.contains(QLatin1String("resumedactivity")))
            return true;
    }
    return false;
}

bool windowDumpShowsPackage(const QString &dump, const QString &package)
{
    for (const QString &line : dump.split(QLatin1Char('\n'))) {
        const QString lower = line.toLower();
        if (lower.contains(package)
            && (lower.contains(QLatin1String("mcurrentfocus")) || lower.contains(QLatin1String("mfocusedapp"))))
            return true;
    }
    return false;
}

// "/a/b" gives "/a", "/a" gives "/", and a path with no slash also gives "/".
QString remoteParent(const QString &path)
{
    const QString trimmed = path.trimmed();
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return QStringLiteral("/");
    return trimmed.left(slash);
}

// "/a/b.kmz" gives "b.kmz"; with no slash, or a slash at the end, the trimmed path comes back
// whole.
QString remoteBaseName(const QString &path)
{
    const QString trimmed = path.trimmed();
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    if (slash < 0 || slash == trimmed.size() - 1)
        return trimmed;
    return trimmed.mid(slash + 1);
}

QString listDirectoriesCommand(const QString &dir)
{
    const QString q = shellQuote(dir);
    // Prints one base name per sub-folder and nothing when dir is not a folder; a glob that
    // matches nothing stays literal and fails [ -d ].
    return QStringLiteral("if [ -d %1 ]; then for d in %1/*; do if [ -d \"$d\" ]; then basename \"$d\"; fi; done; fi")
        .arg(q);
}

QString fileTestCommand(const QString &path)
{
    return QStringLiteral("[ -f %1 ]").arg(shellQuote(path));
}

QString directoryTestCommand(const QString &path)
{
    return QStringLiteral("[ -d %1 ]").arg(shellQuote(path));
}

QString withEchoAnswer(const QString &test)
{
    // Turns the test's exit status into a printed 1 or 0 for parseTestAnswer.
    return test + QStringLiteral(" && echo 1 || echo 0");
}

QString deleteFileCommand(const QString &path)
{
    // When no file is there the if still exits 0, so a missing file reports status 0.
    return withStatusLine(QStringLiteral("if [ -f %1 ]; then rm -f %1; fi").arg(shellQuote(path)));
}

QString createDirectoryCommand(const QString &dir)
{
    return withStatusLine(QStringLiteral("mkdir -p ") + shellQuote(dir));
}

QString withStatusLine(const QString &command)
{
    // $? is the status of the last command in the text it follows.
    return command + QStringLiteral("; echo \"quorvix-status:$?\"");
}

std::optional<int> takeStatusLine(QString &output)
{
    // Matches only when the status line ends the output (an optional CR and one newline after it);
    // the output is cut from the newline before it, so "ok\nquorvix-status:0\n" leaves "ok" and
    // returns 0, and on no match the output is left untouched.
    static const QRegularExpression line(QStringLiteral("(?:^|\\n)quorvix-status:([0-9]{1,3})\\r?\\n?\\z"));
    const QRegularExpressionMatch match = line.match(output);
    if (!match.hasMatch())
        return std::nullopt;
    const int code = match.captured(1).toInt();
    output.truncate(match.capturedStart(0));
    return code;
}

QString lastModifiedCommand(const QString &path)
{
    // Prints nothing when the path is missing or both stats fail, which parseEpochSeconds turns
    // into nullopt.
    return QStringLiteral("if [ -e %1 ]; then (stat -c %Y %1 2>/dev/null || toybox stat -c %Y %1 2>/dev/null); fi")
        .arg(shellQuote(path));
}

QString touchCommand(const QString &path)
{
    return QStringLiteral("if [ -e %1 ]; then (touch %1 2>/dev/null || toybox touch %1 2>/dev/null || busybox touch %1 "
                          "2>/dev/null); fi")
        .arg(shellQuote(path));
}

QString remoteSizeCommand(const QString &path)
{
    // wc -c serves when neither stat form answers; prints nothing for a path that is not a regular
    // file.
    return QStringLiteral("if [ -f %1 ]; then (stat -c %s %1 2>/dev/null || toybox stat -c %s %1 2>/dev/null || wc -c < "
                          "%1 2>/dev/null); fi")
        .arg(shellQuote(path));
}

namespace {
// Leftover uploads of ended runs in the target's folder go first (another running instance's
// may be under way and stay); then the upload takes the target's name only when it holds
// every byte (rename replaces the target whole), and is removed otherwise. Unless rc (the status so far) is already a failure, prints the upload's
// size and, when a folder stands at the target, "quorvix-folder"; ends with its status line.
QString commitUpload(const QString &uploadPath, const QString &remotePath, qint64 expectedSize)
{
    const QString u = shellQuote(uploadPath);
    const QString r = shellQuote(remotePath);
    // A size that no file has for an empty upload: it never replaces a mission.
    const QString expected = expectedSize > 0 ? QString::number(expectedSize) : QStringLiteral("none");
    // Each prefix gets a '*' and they are joined as case alternatives, so prefixes A and B give
    // "A*|B*"; leftovers matching these are skipped by the cleanup loop.
    const QString running = upload_sibling::runningNamePrefixes().join(QStringLiteral("*|")) + QLatin1Char('*');
    return QStringLiteral("for x in %1/%2*; do case \"${x##*/}\" in %3) ;; *) rm -f \"$x\";; esac; done; "
                          "if [ $rc = 0 ]; then n=; if [ -f %4 ]; then n=$(stat -c %s %4 2>/dev/null || toybox stat -c %s %4 "
                          "2>/dev/null || wc -c < %4 2>/dev/null); fi; echo \"quorvix-upload-size:$n\"; "
                          "if [ -d %5 ]; then echo quorvix-folder; rc=1; elif [ \"$n\" = %6 ]; then mv -f %4 %5; rc=$?; "
                          "else rc=1; fi; fi; [ $rc = 0 ] || rm -f %4; echo \"quorvix-status:$rc\"; exit $rc")
        .arg(shellQuote(remoteParent(remotePath)), upload_sibling::namePrefix(), running, u, r,
             expected);
}
} // namespace

// reached means the size line was printed, which happens only when rc was 0 before the commit; an
// empty size (no file, or no tool could size it) leaves size unset, and folder is only recognised
// at the start of a line.
CommittedUpload parseCommittedUpload(const QString &output)
{
    static const QRegularExpression line(QStringLiteral("(?:^|\\n)quorvix-upload-size:([0-9]*)\\r?(?:\\n|\\z)"));
    CommittedUpload out;
    const QRegularExpressionMatch match = line.match(output);
    out.reached = match.hasMatch();
    if (out.reached && !match.captured(1).isEmpty())
        out.size = match.captured(1).toLongLong();
    out.folder = output.contains(QLatin1String("\nquorvix-folder")) || output.startsWith(QLatin1String("quorvix-folder"));
    return out;
}

QString commitUploadCommand(const QString &uploadPath, const QString &remotePath, qint64 expectedSize)
{
    // Starts rc at 0, so the size check and rename always run.
    return QStringLiteral("rc=0; ") + commitUpload(uploadPath, remotePath, expectedSize);
}

QString copyFromTempCommand(const QString &tempPath, const QString &uploadPath, const QString &remotePath,
                            qint64 expectedSize, bool catOnly)
{
    const QString t = shellQuote(tempPath);
    const QString u = shellQuote(uploadPath);
    // catOnly skips cp; otherwise cat is the fallback when cp fails.
    const QString copy = catOnly ? QStringLiteral("cat %1 > %2").arg(t, u)
                                 : QStringLiteral("(cp %1 %2 || cat %1 > %2)").arg(t, u);
    // rc is the copy's status, or mkdir's when mkdir fails and the copy is skipped; the temp file
    // is removed either way, and a nonzero rc makes commitUpload skip the size check and delete
    // the upload.
    return QStringLiteral("mkdir -p %1 && %2; rc=$?; rm -f %3; ")
               .arg(shellQuote(remoteParent(remotePath)), copy, t)
           + commitUpload(uploadPath, remotePath, expectedSize);
}

namespace {
// Starts with a newline to match the echo printed before the status line.
const QByteArray kReadStatusTag = QByteArrayLiteral("\nquorvix-read-status:");
} // namespace

QString readFileCommand(const QString &path)
{
    const QString q = shellQuote(path);
    // The bare echo puts the tag on its own line even when the file does not end in a newline; s
    // is cat's exit code or "absent".
    return QStringLiteral("if [ -f %1 ]; then cat %1 2>/dev/null; s=$?; else s=absent; fi; echo; echo \"quorvix-read-status:$s\"")
        .arg(q);
}

ReadOutput parseReadOutput(const QByteArray &output)
{
    ReadOutput out;
    // The last tag is the one that counts, so file content that happens to contain the tag text
    // cannot end the read early.
    const qsizetype at = output.lastIndexOf(kReadStatusTag);
    QByteArray status = at < 0 ? QByteArray() : output.mid(at + kReadStatusTag.size());
    if (status.endsWith('\n'))
        status.chop(1);
    static const QRegularExpression word(QStringLiteral("\\A[a-z0-9]+\\z"));
    // Without a tag followed by a lowercase word, the read is unrecognised and detail keeps the
    // last 500 bytes for diagnosis.
    if (at < 0 || !word.match(QString::fromLatin1(status)).hasMatch()) {
        out.detail = QString::fromUtf8(output.right(500)).trimmed();
        return out;
    }
    out.detail = QString::fromLatin1(status);
    if (status == "absent") {
        out.status = ReadOutput::Status::absent;
    } else if (status == "0") {
        out.status = ReadOutput::Status::file;
        // The tag's leading newline is the one echo added, so the bytes are exact:
        // "AB\nquorvix-read-status:0\n" gives "AB".
        out.bytes = output.left(at);
    } else {
        out.status = ReadOutput::Status::failed;
    }
    return out;
}

bool isControllerMissionFile(const QString &remotePath)
{
    // Case-insensitive: a KMZ under waypoint or an image under map_preview, both inside the app's
    // files folder.
    const QString lower = remotePath.toLower();
    if (!lower.contains(QLatin1String("/android/data/dji.go.v5/files/")))
        return false;
    return (lower.contains(QLatin1String("/waypoint/")) && lower.endsWith(QLatin1String(".kmz")))
           || (lower.contains(QLatin1String("/map_preview/")) && endsWithAny(lower, {".jpg", ".jpeg", ".png"}));
}

bool isAppDataPath(const QString &remotePath)
{
    return remotePath.toLower().contains(kAppData);
}

bool directPushRefused(const QString &remotePath, const QString &stderrTrimmed, const QString &stdoutTrimmed)
{
    // Only app-data paths count; empty combined output, a refusal phrase or "failed to copy"
    // counts as refused.
    if (!isAppDataPath(remotePath))
        return false;
    const QString text = (stderrTrimmed + QLatin1Char('\n') + stdoutTrimmed).toLower();
    return text.trimmed().isEmpty() || containsAny(text, kRefusalPhrases) || text.contains(QLatin1String("failed to copy"));
}

QString mtpHintForStderr(const QString &stderrText)
{
    const QString lower = stderrText.toLower();
    // Returns the hint for a refusal phrase or an app-data path in stderr, and an empty string
    // otherwise.
    if (containsAny(lower, kRefusalPhrases) || lower.contains(kAppData))
        return QStringLiteral("Hint: if ADB write fails on this device, try reconnecting with MTP mode and retry.");
    return {};
}

std::optional<SnapshotPlan> snapshotPlan(const QString &remotePath)
{
    const QString lower = remotePath.toLower();
    const bool kmz = lower.endsWith(QLatin1String(".kmz"));
    if (!lower.contains(kAppData) || !(kmz || endsWithAny(lower, {".jpg", ".jpeg", ".png"})))
        return std::nullopt;
    const QString folder = remoteParent(remotePath);
    // The name is the folder's base name, not the file's, so every planned path is named after its
    // folder.
    const QString name = remoteBaseName(folder);
    std::optional<QString> twin;
    const QString upper = QStringLiteral("/Waypoint/");
    const QString lowerSeg = QStringLiteral("/waypoint/");
    // Only the first occurrence of the segment is swapped, and only when the spelling is exactly
    // "Waypoint" or "waypoint".
    if (const qsizetype at = folder.indexOf(upper); at >= 0)
        twin = QString(folder).replace(at, upper.size(), lowerSeg);
    else if (const qsizetype at2 = folder.indexOf(lowerSeg); at2 >= 0)
        twin = QString(folder).replace(at2, lowerSeg.size(), upper);

    SnapshotPlan plan;
    plan.kind = kmz ? QStringLiteral("kmz") : QStringLiteral("preview");
    const QStringList extensions = kmz ? QStringList{QStringLiteral(".kmz")}
                                       : QStringList{QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".png")};
    QStringList folders{folder};
    if (twin)
        folders << *twin;
    // For "/x/Android/data/p/Waypoint/U/U.kmz" this gives ".../Waypoint/U/U.kmz" and
    // ".../waypoint/U/U.kmz"; a preview yields up to six paths, three extensions per folder, with
    // duplicates skipped.
    for (const QString &base : folders) {
        for (const QString &extension : extensions) {
            const QString path = base + QLatin1Char('/') + name + extension;
            if (!plan.paths.contains(path))
                plan.paths << path;
        }
    }
    return plan;
}

} // namespace quorvix::adb
