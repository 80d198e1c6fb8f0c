/*
 * Builds the adb shell command strings that the transport runs and parses what they print: device
 * lists, file tests, sizes and times, whole-file reads, upload commits, mission listings and
 * multi-file KMZ streams. Each command prints its own marker lines, such as "quorvix-status:", the
 * read-status tag or a caller-given boundary, and the matching parse function finds the result by
 * those markers. Quoting goes through shellQuote. Batched commands are packed below
 * kMaxCommandBytes. The stream parsers cut file bytes at the next boundary tag, so they rely on no
 * file holding the boundary. All functions are stateless apart from their static regular
 * expressions.
 */
#include "services/adb_output.h"

#include "services/upload_sibling.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSet>

namespace quorvix::adb {

namespace {
// Lowercase, and compared only with lowercased paths, so it matches the segment in any letter
// case.
const QString kAppData = QStringLiteral("/android/data/");

// Splits on LF only. trimmed() also removes a trailing CR, so CRLF output works; blank lines are
// dropped, e.g. "a\r\n\n b" gives ["a", "b"].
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

// Case-sensitive; callers pass lowercased text and lowercase suffixes.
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

// Lowercase phrases, matched only against lowercased stderr and stdout.
const std::initializer_list<const char *> kRefusalPhrases = {"operation not permitted", "permission denied",
                                                             "remote fchown failed"};
} // namespace

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), e.g. it's becomes 'it'\''s'. An empty string becomes ''.
QString shellQuote(const QString &text)
{
    QString inner = text;
    inner.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

// Turns the underscores adb puts in the model back into spaces, e.g. "Pixel_7" becomes "Pixel 7".
// Falls back to the serial when no model was listed.
QString ListedDevice::displayName() const
{
    if (model.isEmpty())
        return serial;
    QString name = model;
    name.replace(QLatin1Char('_'), QLatin1Char(' '));
    return name;
}

// Keeps only lines whose second field is exactly "device", so offline or unauthorized entries are
// dropped. A repeated serial keeps its first line. The "model:" and "device:" fields are optional
// and may appear in any order after the state.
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
            // The size checks reject an empty value, such as a bare "model:".
            if (field.startsWith(QLatin1String("model:")) && field.size() > 6)
                device.model = field.mid(6).trimmed();
            else if (field.startsWith(QLatin1String("device:")) && field.size() > 7)
                device.deviceCode = field.mid(7).trimmed();
        }
        // Lowercased so that the matching below ignores case.
        const QString model = device.model.toLower();
        const QString code = device.deviceCode.toLower();
        // adb prints every character of the model that is not a letter or digit as "_".
        device.djiRc = model.contains(QLatin1String("dji_rc")) || model.contains(QLatin1String("dji-rc"))
                       || model.contains(QLatin1String("djirc")) || code == QLatin1String("rc520");
        // A deviceCode of rc520 sets both djiRc and rcPro2, whatever the model says.
        device.rcPro2 = model == QLatin1String("dji_rc_pro_2") || code == QLatin1String("rc520");
        devices << device;
    }
    return devices;
}

// Returns the first non-blank line that is not a placeholder ("null", "unknown"), an "error:" line
// or a daemon start notice, compared without case. Returns nullopt when every line is one of
// these.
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

// One name per non-blank line; surrounding whitespace is trimmed away.
QStringList parseDirectoryNames(const QString &output)
{
    return trimmedLines(output);
}

// Reads the answer printed by withEchoAnswer: true when the trimmed output ends in "1". Any
// earlier noise does not count.
bool parseTestAnswer(const QString &output)
{
    return output.trimmed().endsWith(QLatin1Char('1'));
}

// The whole trimmed output must be 1 to 18 digits, which stays inside qint64. Empty output, as
// printed by lastModifiedCommand for a missing path, gives nullopt. The time is read as local
// time.
std::optional<QDateTime> parseEpochSeconds(const QString &output)
{
    static const QRegularExpression integer(QStringLiteral("\\A[0-9]{1,18}\\z"));
    const QString trimmed = output.trimmed();
    if (!integer.match(trimmed).hasMatch())
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(trimmed.toLongLong(), Qt::LocalTime);
}

// Takes the first run of digits anywhere in the output, e.g. "  1234 file" gives 1234. A run too
// long for qint64 makes toLongLong fail, and the result is nullopt.
std::optional<qint64> parseSize(const QString &output)
{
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

// package must be lowercase, because it is compared with the lowercased line. It must share one
// line with the resumed-activity text.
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

// Same per-line rule as above, with the window focus lines instead of the resumed activity.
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

// "/a/b" gives "/a". "/a", and a name with no slash, both give "/". A trailing slash is cut only
// once, so "/a/b/" gives "/a/b".
QString remoteParent(const QString &path)
{
    const QString trimmed = path.trimmed();
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return QStringLiteral("/");
    return trimmed.left(slash);
}

// "/a/b.kmz" gives "b.kmz". A path ending in "/" or holding no slash comes back whole after
// trimming.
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
    return QStringLiteral("if [ -d %1 ]; then for d in %1/*; do if [ -d \"$d\" ]; then basename \"$d\"; fi; done; fi")
        .arg(q);
}

// Answers only through its exit status; wrap it in withEchoAnswer to get a printed 0 or 1.
QString fileTestCommand(const QString &path)
{
    return QStringLiteral("[ -f %1 ]").arg(shellQuote(path));
}

QString directoryTestCommand(const QString &path)
{
    return QStringLiteral("[ -d %1 ]").arg(shellQuote(path));
}

// Prints 1 when the test succeeds and 0 otherwise; parseTestAnswer reads it.
QString withEchoAnswer(const QString &test)
{
    return test + QStringLiteral(" && echo 1 || echo 0");
}

// A missing file is not an error: the if has no branch to run, so the status line reports 0.
QString deleteFileCommand(const QString &path)
{
    return withStatusLine(QStringLiteral("if [ -f %1 ]; then rm -f %1; fi").arg(shellQuote(path)));
}

// mkdir -p also succeeds when the folder already exists.
QString createDirectoryCommand(const QString &dir)
{
    return withStatusLine(QStringLiteral("mkdir -p ") + shellQuote(dir));
}

// $? is the status of the last command before the echo; takeStatusLine removes this line again.
QString withStatusLine(const QString &command)
{
    return command + QStringLiteral("; echo \"quorvix-status:$?\"");
}

// The status line must be the end of the output, with an optional CR and LF after it. The output
// is cut at the start of the match, which takes the newline before it too. Example:
// "done\nquorvix-status:0\n" leaves "done" and returns 0. Without the line the output is left as
// it was and nullopt comes back.
std::optional<int> takeStatusLine(QString &output)
{
    static const QRegularExpression line(QStringLiteral("(?:^|\\n)quorvix-status:([0-9]{1,3})\\r?\\n?\\z"));
    const QRegularExpressionMatch match = line.match(output);
    if (!match.hasMatch())
        return std::nullopt;
    const int code = match.captured(1).toInt();
    output.truncate(match.capturedStart(0));
    return code;
}

// Prints the modification time in epoch seconds, trying stat first and then toybox stat. Prints
// nothing when the path is missing or both fail, which parseEpochSeconds turns into nullopt.
QString lastModifiedCommand(const QString &path)
{
    return QStringLiteral("if [ -e %1 ]; then (stat -c %Y %1 2>/dev/null || toybox stat -c %Y %1 2>/dev/null); fi")
        .arg(shellQuote(path));
}

// Tries touch, then toybox and busybox, with errors silenced. A missing path is left alone rather
// than created.
QString touchCommand(const QString &path)
{
    return QStringLiteral("if [ -e %1 ]; then (touch %1 2>/dev/null || toybox touch %1 2>/dev/null || busybox touch %1 "
                          "2>/dev/null); fi")
        .arg(shellQuote(path));
}

// Size in bytes by stat, toybox stat, or wc -c as a last resort; parseSize reads it. Prints
// nothing for a missing path or a folder.
QString remoteSizeCommand(const QString &path)
{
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
    // Builds a case pattern such as "p1*|p2*": sibling uploads whose names match it are skipped by
    // the cleanup loop, and every other name under the upload prefix is removed.
    const QString running = upload_sibling::runningNamePrefixes().join(QStringLiteral("*|")) + QLatin1Char('*');
    // The name prefix is appended to the quoted folder outside the quotes, so the glob still
    // expands. Example with expectedSize 2048: an upload of 2048 bytes is moved over the target
    // and rc takes mv's status. One of 2000 bytes sets rc=1 and is removed. "exit $rc" makes adb's
    // own exit status match the status line.
    return QStringLiteral("for x in %1/%2*; do case \"${x##*/}\" in %3) ;; *) rm -f \"$x\";; esac; done; "
                          "if [ $rc = 0 ]; then n=; if [ -f %4 ]; then n=$(stat -c %s %4 2>/dev/null || toybox stat -c %s %4 "
                          "2>/dev/null || wc -c < %4 2>/dev/null); fi; echo \"quorvix-upload-size:$n\"; "
                          "if [ -d %5 ]; then echo quorvix-folder; rc=1; elif [ \"$n\" = %6 ]; then mv -f %4 %5; rc=$?; "
                          "else rc=1; fi; fi; [ $rc = 0 ] || rm -f %4; echo \"quorvix-status:$rc\"; exit $rc")
        .arg(shellQuote(remoteParent(remotePath)), upload_sibling::namePrefix(), running, u, r,
             expected);
}
} // namespace

// reached is true only when the size line was printed, which happens only when rc was still 0. The
// size stays unset when no upload file existed, because n stayed empty. Example:
// "quorvix-upload-size:2048\nquorvix-status:0" gives reached, size 2048 and no folder.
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

// Starting rc at 0 means the size check and rename always run.
QString commitUploadCommand(const QString &uploadPath, const QString &remotePath, qint64 expectedSize)
{
    return QStringLiteral("rc=0; ") + commitUpload(uploadPath, remotePath, expectedSize);
}

// Copies the temp file into the upload path inside the target's folder, creating the folder first.
// rc is the status of mkdir and the copy together. The temp file is removed either way. When rc is
// non-zero, commitUpload prints no size line but still removes the upload and reports the status.
QString copyFromTempCommand(const QString &tempPath, const QString &uploadPath, const QString &remotePath,
                            qint64 expectedSize, bool catOnly)
{
    const QString t = shellQuote(tempPath);
    const QString u = shellQuote(uploadPath);
    const QString copy = catOnly ? QStringLiteral("cat %1 > %2").arg(t, u)
                                 : QStringLiteral("(cp %1 %2 || cat %1 > %2)").arg(t, u);
    return QStringLiteral("mkdir -p %1 && %2; rc=$?; rm -f %3; ")
               .arg(shellQuote(remoteParent(remotePath)), copy, t)
           + commitUpload(uploadPath, remotePath, expectedSize);
}

namespace {
// The leading newline means the tag only counts at the start of a line.
const QByteArray kReadStatusTag = QByteArrayLiteral("\nquorvix-read-status:");
} // namespace

// The plain echo puts the tag on its own line even after a file with no final newline. That
// newline is the one in kReadStatusTag, so the bytes before the tag are exactly the file's bytes.
QString readFileCommand(const QString &path)
{
    const QString q = shellQuote(path);
    return QStringLiteral("if [ -f %1 ]; then cat %1 2>/dev/null; s=$?; else s=absent; fi; echo; echo \"quorvix-read-status:$s\"")
        .arg(q);
}

// Uses the last tag, because file bytes may hold the same text earlier. A missing tag, or a status
// that is not one lowercase word (a CR left before the newline fails this), gives only a detail
// made of the last 500 bytes. Example: "abc\nquorvix-read-status:0\n" puts the tag at 3, so bytes
// is "abc". A non-zero status word counts as failed.
ReadOutput parseReadOutput(const QByteArray &output)
{
    ReadOutput out;
    const qsizetype at = output.lastIndexOf(kReadStatusTag);
    QByteArray status = at < 0 ? QByteArray() : output.mid(at + kReadStatusTag.size());
    if (status.endsWith('\n'))
        status.chop(1);
    static const QRegularExpression word(QStringLiteral("\\A[a-z0-9]+\\z"));
    if (at < 0 || !word.match(QString::fromLatin1(status)).hasMatch()) {
        out.detail = QString::fromUtf8(output.right(500)).trimmed();
        return out;
    }
    out.detail = QString::fromLatin1(status);
    if (status == "absent") {
        out.status = ReadOutput::Status::absent;
    } else if (status == "0") {
        out.status = ReadOutput::Status::file;
        out.bytes = output.left(at);
    } else {
        out.status = ReadOutput::Status::failed;
    }
    return out;
}

namespace {
// A root stream's output cap allows the framing of this many files.
constexpr qint64 kMaxStreamedFiles = 16384;
// What a file of a per-file read may have grown by since it was listed, at the least.
constexpr qint64 kGrowthBytes = 1024 * 1024;

// Marker lines printed by the listing script. parseMissionListing compares them against trimmed
// lines.
const QString kListingEnd = QStringLiteral("quorvix-list-end");
const QString kRootTag = QStringLiteral("quorvix-root:");
const QString kSameTag = QStringLiteral("quorvix-same:");
const QString kDoneTag = QStringLiteral("quorvix-done:");
// The device's stat as S (toybox's where the shell finds no stat of its own), and U, the case
// pattern of a mission folder's name. A name that matches U holds no blank and no pattern
// character, so a list of such names can go unquoted; lists of missions go to a tool in
// shares of 400, well inside an older device's argument space.
const QString kDeviceStat = QStringLiteral("S=stat; command -v stat >/dev/null 2>&1 || S='toybox stat'; ");
// Each H is a one-character hex class, so U matches 8-4-4-4-12 hex digits joined by dashes.
const QString kUuidPattern = QStringLiteral(
    "H='[0-9A-Fa-f]'; U=$H$H$H$H$H$H$H$H-$H$H$H$H-$H$H$H$H-$H$H$H$H-$H$H$H$H$H$H$H$H$H$H$H$H; ");

// Limits are counted in UTF-8 bytes, so a non-ASCII path counts for more than its QString length.
qsizetype commandBytes(const QString &text)
{
    return text.toUtf8().size();
}

// Joins prefix, parts and suffix into as few command lines below kMaxCommandBytes as the
// parts allow (a part too long for any line gets one of its own). lead(i) is the text that
// part i needs before it at the start of a line, and also within a line where newGroup[i]
// is set; members receives the parts of each line.
template <typename LeadFn>
QStringList packCommands(const QString &prefix, const QStringList &parts, const QString &suffix, LeadFn lead,
                         const QList<bool> &newGroup = {}, QList<QList<int>> *members = nullptr)
{
    QStringList lines;
    QString current;
    QList<int> currentMembers;
    // Every line carries the prefix and suffix, so their size is charged to each line.
    const qsizetype fixed = commandBytes(prefix) + commandBytes(suffix);
    qsizetype size = 0;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString part = parts.at(i);
        // An empty newGroup means no part starts a group, so the lead appears only at line starts.
        const bool startsGroup = !newGroup.isEmpty() && newGroup.at(i);
        const QString leadText = lead(i);
        const qsizetype partSize = commandBytes(part);
        const qsizetype leadSize = commandBytes(leadText);
        // A line is only closed once it holds at least one part, so an oversized part still goes
        // out alone. Example: if kMaxCommandBytes were 1000, prefix and suffix 100 bytes, and
        // parts 400 bytes each, two parts fit (900) and the third opens a new line.
        if (!currentMembers.isEmpty() && fixed + size + partSize + (startsGroup ? leadSize : 0) > kMaxCommandBytes) {
            lines << prefix + current + suffix;
            if (members)
                *members << currentMembers;
            current.clear();
            currentMembers.clear();
            size = 0;
        }
        // The lead is added after the check, so a new line's own lead is not counted against the
        // limit.
        if (currentMembers.isEmpty() || startsGroup) {
            current += leadText;
            size += leadSize;
        }
        current += part;
        size += partSize;
        currentMembers << int(i);
    }
    if (!currentMembers.isEmpty()) {
        lines << prefix + current + suffix;
        if (members)
            *members << currentMembers;
    }
    return lines;
}

// " <j> <root j>" for the first earlier root spelled as root i but for case, else nothing.
QString earlierSpelling(const QStringList &roots, qsizetype i)
{
    // Only the first match is used. An exact duplicate also matches, because compare returns 0 for
    // identical text.
    for (qsizetype j = 0; j < i; ++j)
        if (roots.at(j).compare(roots.at(i), Qt::CaseInsensitive) == 0)
            return QStringLiteral(" %1 %2").arg(QString::number(j), shellQuote(roots.at(j)));
    return {};
}

// The whole text must be 1 to 18 digits, so "-1" and "12a" give nullopt.
std::optional<qint64> wholeNumber(const QString &text)
{
    static const QRegularExpression digits(QStringLiteral("\\A[0-9]{1,18}\\z"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    return text.toLongLong();
}
} // namespace

// In the script, v prints nothing for a root that is not a folder, so exists stays false, but w
// still prints the done line. The cd runs in a subshell, so the shell's own folder never changes.
// Each mission gets an "m <uuid> <ext>" line, where ext is the first preview found among jpg, jpeg
// and png, or "-" when there is none.
QStringList missionListingCommands(const QStringList &roots, QList<QList<int>> *members)
{
    // stat prints "s <name> <mtime> <size>" for the KMZ and for its folder, in batches; a
    // name is "<uuid>/<uuid>.kmz" or "<uuid>", relative to the root the function entered.
    // Every root ends with a line of its own, so a listing that stops part-way still shows
    // which roots it finished.
    static const QString prefix = kDeviceStat + kUuidPattern + QStringLiteral(
        "w() { v \"$@\"; echo \"quorvix-done:$1\"; }; "
        "v() { [ -d \"$2\" ] || return 0; echo \"quorvix-root:$1\"; "
        "[ $# -lt 4 ] || ! [ \"$2\" -ef \"$4\" ] || { echo \"quorvix-same:$3\"; return 0; }; "
        "( cd \"$2\" 2>/dev/null || exit 0; f=; c=0; "
        "for n in *; do case $n in $U) ;; *) continue ;; esac; "
        "[ -d \"$n\" ] && [ -f \"$n/$n.kmz\" ] || continue; p=-; "
        "for e in jpg jpeg png; do if [ -f \"map_preview/$n/$n.$e\" ]; then p=$e; break; fi; done; "
        "echo \"m $n $p\"; f=\"$f $n/$n.kmz $n\"; c=$((c+1)); "
        "if [ $c -ge 400 ]; then $S -c 's %n %Y %s' $f 2>/dev/null; f=; c=0; fi; done; "
        "[ $c -eq 0 ] || $S -c 's %n %Y %s' $f 2>/dev/null ); }; ");
    // Each command line ends with the end marker, so a line cut short shows up as incomplete.
    static const QString suffix = QStringLiteral("echo ") + kListingEnd;
    // A root spelled as an earlier one but for case is that root's folder on storage that
    // ignores case: the device then says so instead of listing the folder again.
    QStringList parts;
    // The index i echoes back in the root, same and done lines, so it must be the root's position
    // in roots.
    for (qsizetype i = 0; i < roots.size(); ++i) {
        parts << QStringLiteral("w %1 %2%3; ").arg(QString::number(i), shellQuote(roots.at(i)), earlierSpelling(roots, i));
    }
    // With no roots, no command is built.
    if (parts.isEmpty())
        return {};
    // No lead is needed. members receives the root indexes of each line, in order.
    return packCommands(prefix, parts, suffix, [](qsizetype) { return QString(); }, {}, members);
}

// roots must already hold one entry per root index; out-of-range indexes are ignored. Lines before
// any root line, and lines under a root whose index was invalid, are skipped. A same line only
// counts when it names an earlier root. Returns true only when the end marker was seen.
bool parseMissionListing(const QString &output, QList<ListedRoot> &roots)
{
    struct Stat {
        std::optional<QDateTime> modified;
        std::optional<qint64> size;
    };
    QHash<int, QHash<QString, Stat>> stats;
    int current = -1;
    bool complete = false;
    for (const QString &line : trimmedLines(output)) {
        if (line == kListingEnd) {
            complete = true;
            continue;
        }
        if (line.startsWith(kDoneTag)) {
            bool ok = false;
            const int index = line.mid(kDoneTag.size()).toInt(&ok);
            if (ok && index >= 0 && index < roots.size())
                roots[index].finished = true;
            continue;
        }
        if (line.startsWith(kRootTag)) {
            bool ok = false;
            const int index = line.mid(kRootTag.size()).toInt(&ok);
            current = ok && index >= 0 && index < roots.size() ? index : -1;
            if (current >= 0)
                roots[current].exists = true;
            continue;
        }
        if (current < 0)
            continue;
        if (line.startsWith(kSameTag)) {
            bool ok = false;
            const int earlier = line.mid(kSameTag.size()).toInt(&ok);
            if (ok && earlier >= 0 && earlier < current)
                roots[current].sameAs = earlier;
            continue;
        }
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Any preview word other than the three extensions, such as "-", leaves previewExtension
        // unset.
        if (fields.size() == 3 && fields.at(0) == QLatin1String("m")) {
            ListedMissionFolder folder;
            folder.uuid = fields.at(1);
            const QString extension = fields.at(2);
            if (extension == QLatin1String("jpg") || extension == QLatin1String("jpeg") || extension == QLatin1String("png"))
                folder.previewExtension = extension;
            roots[current].folders << folder;
        } else if (fields.size() == 4 && fields.at(0) == QLatin1String("s")) {
            Stat stat;
            // An mtime or size field that is not a plain number leaves that value as nullopt.
            stat.modified = parseEpochSeconds(fields.at(2));
            stat.size = wholeNumber(fields.at(3));
            stats[current].insert(fields.at(1), stat);
        }
    }
    // Stats are matched by "<uuid>/<uuid>.kmz" and "<uuid>". A missing entry yields a default
    // Stat, so the folder's values stay nullopt.
    for (auto it = stats.cbegin(); it != stats.cend(); ++it) {
        for (ListedMissionFolder &folder : roots[it.key()].folders) {
            const Stat kmz = it->value(folder.uuid + QLatin1Char('/') + folder.uuid + QStringLiteral(".kmz"));
            folder.kmzModified = kmz.modified;
            folder.kmzSize = kmz.size;
            folder.folderModified = it->value(folder.uuid).modified;
        }
    }
    return complete;
}

// Each file comes out framed: "B:i:file", its bytes, an echoed newline, then "B:i:end:<cat
// status>", or "B:i:absent" instead; each line ends with "B:done". An unknown expected size counts
// as 0. Example: maxBatchBytes of 10 MiB and refs of 4, 4 and 4 MiB give batches {0,1} and {2}.
QList<KmzReadBatch> kmzReadBatches(const QList<KmzReadRef> &refs, const QString &boundary, qint64 maxBatchBytes)
{
    const QString prefix = QStringLiteral(
                               "B=%1; k() { if [ -f \"$R/$2/$2.kmz\" ]; then echo \"$B:$1:file\"; cat \"$R/$2/$2.kmz\" "
                               "2>/dev/null; s=$?; echo; echo \"$B:$1:end:$s\"; else echo \"$B:$1:absent\"; fi; }; ")
                               .arg(boundary);
    const QString suffix = QStringLiteral("echo \"$B:done\"");
    QList<KmzReadBatch> batches;
    // Batches end where the command or the expected bytes would grow too large.
    qsizetype start = 0;
    while (start < refs.size()) {
        QStringList parts;
        QList<bool> newGroup;
        qint64 bytes = 0;
        qsizetype end = start;
        for (; end < refs.size(); ++end) {
            const qint64 size = refs.at(end).expectedSize.value_or(0);
            // The first ref of a batch always joins, even when it alone passes the limit, so the
            // loop always moves on.
            if (end > start && bytes + size > maxBatchBytes)
                break;
            bytes += size;
            parts << QStringLiteral("k %1 %2; ").arg(QString::number(end), shellQuote(refs.at(end).uuid));
            // R is set again at a batch start and whenever the root changes, so refs of one root
            // should be adjacent to share one R.
            newGroup << (end == start || refs.at(end).root != refs.at(end - 1).root);
        }
        QList<QList<int>> members;
        const QStringList commands = packCommands(
            prefix, parts, suffix,
            [&](qsizetype i) { return QStringLiteral("R=%1; ").arg(shellQuote(refs.at(start + i).root)); }, newGroup,
            &members);
        for (qsizetype c = 0; c < commands.size(); ++c) {
            KmzReadBatch batch;
            batch.command = commands.at(c);
            for (int member : members.at(c)) {
                batch.indexes << int(start + member);
                batch.expectedBytes += refs.at(start + member).expectedSize.value_or(0);
            }
            // A file may have grown since it was listed.
            batch.maxOutputBytes = batch.expectedBytes + std::max<qint64>(kGrowthBytes, batch.expectedBytes / 4)
                                   + kFramingBytesPerFile * (batch.indexes.size() + 1);
            batches << batch;
        }
        start = end;
    }
    return batches;
}

// Reads frames in order and stops at the first one that is out of shape, keeping what came before.
// An index that is unknown or repeated also stops it. complete is set only after the done line,
// and only when every index got a frame.
FramedFiles parseKmzStream(const QByteArray &output, const QString &boundary, const QList<int> &indexes)
{
    const QByteArray tag = boundary.toLatin1() + ':';
    FramedFiles out;
    QHash<int, StreamedFile> &files = out.files;
    qsizetype pos = 0;
    for (;;) {
        const qsizetype at = output.indexOf(tag, pos);
        if (at < 0)
            return out;
        const qsizetype lineEnd = output.indexOf('\n', at);
        if (lineEnd < 0)
            return out;
        const QByteArray line = output.mid(at + tag.size(), lineEnd - at - tag.size());
        // The done line ends the walk only when it is the next tag found.
        if (line == "done")
            break;
        const qsizetype colon = line.indexOf(':');
        bool ok = false;
        const int index = colon > 0 ? line.left(colon).toInt(&ok) : -1;
        if (!ok || !indexes.contains(index) || files.contains(index))
            return out;
        const QByteArray kind = line.mid(colon + 1);
        StreamedFile file;
        if (kind == "absent") {
            files.insert(index, file);
            pos = lineEnd + 1;
            continue;
        }
        if (kind != "file")
            return out;
        // No file holds the boundary, so its next appearance ends this frame.
        const qsizetype contentStart = lineEnd + 1;
        const QByteArray endTag = '\n' + tag + QByteArray::number(index) + ":end:";
        const qsizetype contentEnd = output.indexOf(endTag, contentStart);
        // The next tag after the content must be the end tag itself, which proves no other frame's
        // tag sits inside the bytes.
        if (contentEnd < 0 || output.indexOf(tag, contentStart) != contentEnd + 1)
            return out;
        const qsizetype statusStart = contentEnd + endTag.size();
        const qsizetype statusEnd = output.indexOf('\n', statusStart);
        if (statusEnd < 0)
            return out;
        const QByteArray status = output.mid(statusStart, statusEnd - statusStart);
        // Status "0" keeps the bytes. Any other status is failed, with at most 16 characters of it
        // as the detail.
        if (status == "0") {
            file.status = StreamedFile::Status::bytes;
            file.bytes = output.mid(contentStart, contentEnd - contentStart);
        } else {
            file.status = StreamedFile::Status::failed;
            file.detail = QString::fromLatin1(status.left(16));
        }
        files.insert(index, file);
        pos = statusEnd + 1;
    }
    out.complete = files.size() == indexes.size();
    return out;
}

namespace {
// The device side of the one-cat streams.
// e: one section (sizes, bytes, sums) of the KMZs given, for the group n, while the stream's
// bytes stay within L; past it, an "over" line and no bytes. Names are relative to the root,
// so the device prints nothing but UUIDs; a file that is gone has no size line and no sum.
// a <n> <root> [<m> <earlier root>]: every mission KMZ of the root (an absolute path), found
// as the listing finds them, in sections of at most 400 files; nothing when the root is the
// earlier root's folder. It runs in this shell, so that L holds for all roots together.
// l <n> <root> <uuid>...: the KMZs of these missions only.
QString bulkStreamPrefix(const QString &boundary, qint64 maxBytes)
{
    // e gets "size name" pairs from stat -L, then plain stat, then a wc loop. Names hold no
    // blanks, so odd words are sizes. A size with a non-digit or ten or more characters, or one
    // that would pass L, makes the section "over". t is then reset to u, so a refused section uses
    // none of the budget. a runs cd in the streaming shell itself so that t carries over, and it
    // stops a root after its first over. l works in a subshell and turns each uuid argument into
    // "u/u.kmz".
    return QStringLiteral("B=%1; L=%2; t=0; ").arg(boundary, QString::number(maxBytes)) + kDeviceStat + kUuidPattern
           + QStringLiteral(
               "M=md5sum; command -v md5sum >/dev/null 2>&1 || M='toybox md5sum'; "
               "e() { z=$($S -L -c '%s %n' \"$@\" 2>/dev/null); [ -n \"$z\" ] || z=$($S -c '%s %n' \"$@\" 2>/dev/null); "
               "[ -n \"$z\" ] || z=$(for f; do s=$(wc -c < \"$f\" 2>/dev/null) && echo $s $f; done); "
               "u=$t; o=; k=0; for s in $z; do k=$((k+1)); [ $((k%2)) -eq 1 ] || continue; "
               "case $s in *[!0-9]*|??????????*) o=1; break ;; esac; "
               "if [ $s -gt $((L-t)) ]; then o=1; break; fi; t=$((t+s)); done; "
               "if [ -n \"$o\" ] || [ $k -eq 0 ]; then t=$u; echo \"$B:over:$n\"; return 1; fi; "
               "echo \"$B:sizes:$n\"; printf '%s\\n' \"$z\"; echo \"$B:data:$n\"; "
               "cat \"$@\" 2>/dev/null; r=$?; echo; echo \"$B:sums:$n:$r\"; $M \"$@\" 2>/dev/null; return 0; }; "
               "a() { [ -d \"$2\" ] || return 0; [ $# -lt 4 ] || ! [ \"$2\" -ef \"$4\" ] || return 0; "
               "cd \"$2\" 2>/dev/null || return 0; n=$1; f=; c=0; for m in *; do "
               "case $m in $U) ;; *) continue ;; esac; [ -f \"$m/$m.kmz\" ] || continue; f=\"$f $m/$m.kmz\"; c=$((c+1)); "
               "if [ $c -ge 400 ]; then e $f || return 1; f=; c=0; fi; done; [ $c -eq 0 ] || e $f; }; "
               "l() { ( n=$1; cd \"$2\" 2>/dev/null || exit 0; shift 2; "
               "for u in \"$@\"; do set -- \"$@\" \"$u/$u.kmz\"; shift; done; [ $# -eq 0 ] || e \"$@\" ); }");
}
// Starts with "; " because the parts before it end without a separator.
const QString kBulkStreamEnd = QStringLiteral("; echo \"$B:done\"");

// a() changes folder in the streaming shell and never goes back, so a relative root would resolve
// against the previous root.
bool isAbsoluteRoot(const QString &root)
{
    return root.startsWith(QLatin1Char('/'));
}
} // namespace

// Each batch covers one root and calls l with the batch's first index as its group, so every ref
// in it records that group. A batch ends when the root changes, the bytes would pass
// maxBatchBytes, or the command would pass kMaxCommandBytes. The first ref always joins.
QList<KmzReadBatch> kmzBulkReadBatches(const QList<KmzReadRef> &refs, const QString &boundary, qint64 maxBatchBytes)
{
    // By name, root by root: the references are what a stream of whole roots left out.
    const QString prefix = bulkStreamPrefix(boundary, maxBatchBytes);
    const QString &suffix = kBulkStreamEnd;
    QList<KmzReadBatch> batches;
    qsizetype start = 0;
    while (start < refs.size()) {
        KmzReadBatch batch;
        const QString &root = refs.at(start).root;
        batch.command = prefix + QStringLiteral("; l %1 %2").arg(QString::number(start), shellQuote(root));
        qint64 batchBytes = 0;
        qsizetype end = start;
        for (; end < refs.size(); ++end) {
            const QString name = QLatin1Char(' ') + shellQuote(refs.at(end).uuid);
            const qint64 size = refs.at(end).expectedSize.value_or(0);
            if (end > start
                && (refs.at(end).root != root || batchBytes + size > maxBatchBytes
                    || commandBytes(batch.command + name + suffix) > kMaxCommandBytes))
                break;
            batch.command += name;
            batch.indexes << int(end);
            batch.groups << int(start);
            batchBytes += size;
        }
        batch.command += suffix;
        batch.expectedBytes = batchBytes;
        // The device streams at most maxBatchBytes of files.
        batch.maxOutputBytes = maxBatchBytes + kFramingBytesPerFile * (batch.indexes.size() + 1);
        batches << batch;
        start = end;
    }
    return batches;
}

// Relative roots are skipped. Roots are added in order until the command would grow too long, and
// the ones after that are left out; stream.roots tells which roots were taken, and each one's
// index is its group. Returns nullopt when none fits.
std::optional<KmzRootStream> kmzRootStreamCommand(const QStringList &roots, const QString &boundary, qint64 maxBytes)
{
    // Each root once: one spelled as an earlier one but for case is named with it, and the
    // device leaves it out when it is that root's folder.
    const QString prefix = bulkStreamPrefix(boundary, maxBytes);
    KmzRootStream stream;
    QString parts;
    for (qsizetype i = 0; i < roots.size(); ++i) {
        if (!isAbsoluteRoot(roots.at(i)))
            continue;
        const QString part =
            QStringLiteral("; a %1 %2%3").arg(QString::number(i), shellQuote(roots.at(i)), earlierSpelling(roots, i));
        if (commandBytes(prefix + parts + part + kBulkStreamEnd) > kMaxCommandBytes)
            break;
        parts += part;
        stream.roots << int(i);
    }
    if (stream.roots.isEmpty())
        return std::nullopt;
    stream.command = prefix + parts + kBulkStreamEnd;
    stream.maxOutputBytes = maxBytes + kFramingBytesPerFile * kMaxStreamedFiles;
    return stream;
}

// Each section reads "B:sizes:n", size lines, "B:data:n", the bytes, an echoed newline,
// "B:sums:n:<cat status>", then md5 lines. Over lines are skipped, and "B:done" sets complete.
// Every tag must start a line. A file is kept only when its name is a mission KMZ and its bytes
// match its md5.
BulkStream parseKmzBulkStream(const QByteArray &output, const QString &boundary)
{
    const QByteArray tag = boundary.toLatin1() + ':';
    const QByteArray sizesTag = tag + "sizes:";
    const QByteArray overTag = tag + "over:";
    BulkStream out;
    BulkFiles &files = out.files;
    // Sections until the end line; every tag in its place, and as no file holds the boundary,
    // the bytes end where it comes next.
    qsizetype pos = output.indexOf(tag);
    for (;;) {
        if (pos < 0 || (pos > 0 && output.at(pos - 1) != '\n'))
            return out;
        // The newline after done is required, so a cut-off "done" does not count.
        if (output.mid(pos, tag.size() + 5) == tag + "done\n") {
            out.complete = true;
            break;
        }
        const qsizetype headEnd = output.indexOf('\n', pos);
        if (headEnd < 0)
            return out;
        if (output.mid(pos, overTag.size()) == overTag) {
            pos = output.indexOf(tag, headEnd + 1);
            continue;
        }
        if (output.mid(pos, sizesTag.size()) != sizesTag)
            return out;
        const QByteArray n = output.mid(pos + sizesTag.size(), headEnd - pos - sizesTag.size());
        bool ok = false;
        const int group = n.toInt(&ok);
        if (!ok || group < 0)
            return out;
        const qsizetype sizesStart = headEnd + 1;
        const QByteArray dataTag = '\n' + tag + "data:" + n + '\n';
        const QByteArray sumsTag = '\n' + tag + "sums:" + n + ':';
        const qsizetype dataAt = output.indexOf(dataTag, sizesStart - 1);
        // No tag may sit between the sizes header and the data tag; the same check guards the sums
        // tag below.
        if (dataAt < 0 || output.indexOf(tag, sizesStart) != dataAt + 1)
            return out;
        const qsizetype dataStart = dataAt + dataTag.size();
        const qsizetype sumsAt = output.indexOf(sumsTag, dataStart - 1);
        if (sumsAt < 0 || output.indexOf(tag, dataStart) != sumsAt + 1)
            return out;
        // The cat status on the sums line is skipped. indexOf returning -1 makes sumsStart 0,
        // which is rejected.
        const qsizetype sumsStart = output.indexOf('\n', sumsAt + sumsTag.size()) + 1;
        if (sumsStart <= 0)
            return out;
        pos = output.indexOf(tag, sumsStart);

        // A mission's KMZ is "<uuid>/<uuid>.kmz"; any other name is no mission's.
        const auto uuidOf = [](const QByteArray &name) -> QString {
            const qsizetype slash = name.indexOf('/');
            // Example: "abc/abc.kmz" has its slash at 3 and size 11 = 2*3+5, with both halves
            // "abc", so it gives "abc".
            if (slash <= 0 || name.size() != 2 * slash + 5 || !name.endsWith(".kmz")
                || name.mid(slash + 1, slash) != name.left(slash))
                return {};
            return QString::fromUtf8(name.left(slash));
        };
        // "<size> <name>" lines, in the order cat read the files; every size moves the cut.
        QList<std::pair<QString, qint64>> sized;
        // The range takes in the newline before the data tag. Lines with no leading number, such
        // as that empty last one, are skipped.
        for (const QByteArray &line : output.mid(sizesStart, dataAt + 1 - sizesStart).split('\n')) {
            const qsizetype blank = line.indexOf(' ');
            const auto size = blank > 0 ? wholeNumber(QString::fromLatin1(line.left(blank))) : std::nullopt;
            if (size)
                sized << std::pair{uuidOf(line.mid(blank + 1)), *size};
        }
        // "<md5>  <name>" lines.
        QHash<QString, QByteArray> sums;
        for (const QByteArray &line : output.mid(sumsStart, (pos < 0 ? output.size() : pos) - sumsStart).split('\n')) {
            // md5sum prints 32 hex digits, two spaces, then the name. Index 32 is the first space,
            // and trimming the rest leaves the name.
            if (line.size() < 34 || line.at(32) != ' ')
                continue;
            const QString uuid = uuidOf(line.mid(32).trimmed());
            if (!uuid.isEmpty())
                sums.insert(uuid, QByteArray::fromHex(line.left(32)));
        }
        const qsizetype dataSize = sumsAt - dataStart;
        qsizetype offset = 0;
        for (const auto &[uuid, size] : sized) {
            // Sizes cut the data one after another in listed order. A stat size larger than what
            // is left ends the cutting.
            if (size > dataSize - offset)
                break;
            const qsizetype at = dataStart + offset;
            offset += size;
            // A file with no mission name or no valid sum still moves the offset, so later cuts
            // stay aligned.
            const auto sum = uuid.isEmpty() ? sums.cend() : sums.constFind(uuid);
            if (sum == sums.cend() || sum->size() != 16)
                continue;
            const QByteArray bytes = output.mid(at, size);
            // A file that changed between stat and cat cuts the wrong bytes; the md5 check drops
            // those.
            if (QCryptographicHash::hash(bytes, QCryptographicHash::Md5) == *sum)
                files[group].insert(uuid, bytes);
        }
    }
    return out;
}

// Case-insensitive. Matches waypoint KMZs and map_preview images under the app's files folder.
bool isControllerMissionFile(const QString &remotePath)
{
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

// Only app-data paths can count as refused. Example: "failed to copy" on an app-data path is true,
// and the same text for "/sdcard/x" is false. Empty output on an app-data path is also true.
bool directPushRefused(const QString &remotePath, const QString &stderrTrimmed, const QString &stdoutTrimmed)
{
    if (!isAppDataPath(remotePath))
        return false;
    const QString text = (stderrTrimmed + QLatin1Char('\n') + stdoutTrimmed).toLower();
    return text.trimmed().isEmpty() || containsAny(text, kRefusalPhrases) || text.contains(QLatin1String("failed to copy"));
}

// Returns the hint when stderr shows a refusal phrase or mentions an app-data path, and empty text
// otherwise.
QString mtpHintForStderr(const QString &stderrText)
{
    const QString lower = stderrText.toLower();
    if (containsAny(lower, kRefusalPhrases) || lower.contains(kAppData))
        return QStringLiteral("Hint: if ADB write fails on this device, try reconnecting with MTP mode and retry.");
    return {};
}

// Only for app-data KMZ or image paths. Candidate names come from the folder's base name, not the
// file's. Example: ".../Waypoint/abc/abc.kmz" gives ".../Waypoint/abc/abc.kmz" and
// ".../waypoint/abc/abc.kmz". A preview under ".../map_preview/abc" gives abc.jpg, abc.jpeg and
// abc.png there.
std::optional<SnapshotPlan> snapshotPlan(const QString &remotePath)
{
    const QString lower = remotePath.toLower();
    const bool kmz = lower.endsWith(QLatin1String(".kmz"));
    if (!lower.contains(kAppData) || !(kmz || endsWithAny(lower, {".jpg", ".jpeg", ".png"})))
        return std::nullopt;
    const QString folder = remoteParent(remotePath);
    const QString name = remoteBaseName(folder);
    std::optional<QString> twin;
    const QString upper = QStringLiteral("/Waypoint/");
    const QString lowerSeg = QStringLiteral("/waypoint/");
    // Only the first exact "/Waypoint/" is swapped, and it is checked before "/waypoint/"; other
    // casings get no twin.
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
    for (const QString &base : folders) {
        for (const QString &extension : extensions) {
            const QString path = base + QLatin1Char('/') + name + extension;
            // Skips repeats while keeping the first-seen order.
            if (!plan.paths.contains(path))
                plan.paths << path;
        }
    }
    return plan;
}

} // namespace quorvix::adb
