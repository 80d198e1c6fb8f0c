#include "services/adb/adb_mission_streams.h"

#include "services/adb/adb_output.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSet>

namespace quorvix::adb {

namespace {
// A root stream's output cap allows the framing of this many files.
constexpr qint64 kMaxStreamedFiles = 16384;
// What a file of a per-file read may have grown by since it was listed, at the least.
constexpr qint64 kGrowthBytes = 1024 * 1024;

const QString kListingEnd = QStringLiteral("quorvix-list-end");
const QString kRootTag = QStringLiteral("quorvix-root:");
const QString kSameTag = QStringLiteral("quorvix-same:");
const QString kDoneTag = QStringLiteral("quorvix-done:");
// The device's stat as S (toybox's where the shell finds no stat of its own), and U, the case
// pattern of a mission folder's name. A name that matches U holds no blank and no pattern
// character, so a list of such names can go unquoted; lists of missions go to a tool in
// shares of 400, well inside an older device's argument space.
const QString kDeviceStat = QStringLiteral("S=stat; command -v stat >/dev/null 2>&1 || S='toybox stat'; ");
const QString kUuidPattern = QStringLiteral(
    "H='[0-9A-Fa-f]'; U=$H$H$H$H$H$H$H$H-$H$H$H$H-$H$H$H$H-$H$H$H$H-$H$H$H$H$H$H$H$H$H$H$H$H; ");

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
    const qsizetype fixed = commandBytes(prefix) + commandBytes(suffix);
    qsizetype size = 0;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString part = parts.at(i);
        const bool startsGroup = !newGroup.isEmpty() && newGroup.at(i);
        const QString leadText = lead(i);
        const qsizetype partSize = commandBytes(part);
        const qsizetype leadSize = commandBytes(leadText);
        if (!currentMembers.isEmpty() && fixed + size + partSize + (startsGroup ? leadSize : 0) > kMaxCommandBytes) {
            lines << prefix + current + suffix;
            if (members)
                *members << currentMembers;
            current.clear();
            currentMembers.clear();
            size = 0;
        }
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
    for (qsizetype j = 0; j < i; ++j)
        if (roots.at(j).compare(roots.at(i), Qt::CaseInsensitive) == 0)
            return QStringLiteral(" %1 %2").arg(QString::number(j), shellQuote(roots.at(j)));
    return {};
}

std::optional<qint64> wholeNumber(const QString &text)
{
    static const QRegularExpression digits(QStringLiteral("\\A[0-9]{1,18}\\z"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    return text.toLongLong();
}
} // namespace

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
    static const QString suffix = QStringLiteral("echo ") + kListingEnd;
    // A root spelled as an earlier one but for case is that root's folder on storage that
    // ignores case: the device then says so instead of listing the folder again.
    QStringList parts;
    for (qsizetype i = 0; i < roots.size(); ++i) {
        parts << QStringLiteral("w %1 %2%3; ").arg(QString::number(i), shellQuote(roots.at(i)), earlierSpelling(roots, i));
    }
    if (parts.isEmpty())
        return {};
    return packCommands(prefix, parts, suffix, [](qsizetype) { return QString(); }, {}, members);
}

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
        if (fields.size() == 3 && fields.at(0) == QLatin1String("m")) {
            ListedMissionFolder folder;
            folder.uuid = fields.at(1);
            const QString extension = fields.at(2);
            if (extension == QLatin1String("jpg") || extension == QLatin1String("jpeg") || extension == QLatin1String("png"))
                folder.previewExtension = extension;
            roots[current].folders << folder;
        } else if (fields.size() == 4 && fields.at(0) == QLatin1String("s")) {
            Stat stat;
            stat.modified = parseEpochSeconds(fields.at(2));
            stat.size = wholeNumber(fields.at(3));
            stats[current].insert(fields.at(1), stat);
        }
    }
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
            if (end > start && bytes + size > maxBatchBytes)
                break;
            bytes += size;
            parts << QStringLiteral("k %1 %2; ").arg(QString::number(end), shellQuote(refs.at(end).uuid));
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
        if (contentEnd < 0 || output.indexOf(tag, contentStart) != contentEnd + 1)
            return out;
        const qsizetype statusStart = contentEnd + endTag.size();
        const qsizetype statusEnd = output.indexOf('\n', statusStart);
        if (statusEnd < 0)
            return out;
        const QByteArray status = output.mid(statusStart, statusEnd - statusStart);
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
const QString kBulkStreamEnd = QStringLiteral("; echo \"$B:done\"");

bool isAbsoluteRoot(const QString &root)
{
    return root.startsWith(QLatin1Char('/'));
}
} // namespace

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
        if (dataAt < 0 || output.indexOf(tag, sizesStart) != dataAt + 1)
            return out;
        const qsizetype dataStart = dataAt + dataTag.size();
        const qsizetype sumsAt = output.indexOf(sumsTag, dataStart - 1);
        if (sumsAt < 0 || output.indexOf(tag, dataStart) != sumsAt + 1)
            return out;
        const qsizetype sumsStart = output.indexOf('\n', sumsAt + sumsTag.size()) + 1;
        if (sumsStart <= 0)
            return out;
        pos = output.indexOf(tag, sumsStart);

        // A mission's KMZ is "<uuid>/<uuid>.kmz"; any other name is no mission's.
        const auto uuidOf = [](const QByteArray &name) -> QString {
            const qsizetype slash = name.indexOf('/');
            if (slash <= 0 || name.size() != 2 * slash + 5 || !name.endsWith(".kmz")
                || name.mid(slash + 1, slash) != name.left(slash))
                return {};
            return QString::fromUtf8(name.left(slash));
        };
        // "<size> <name>" lines, in the order cat read the files; every size moves the cut.
        QList<std::pair<QString, qint64>> sized;
        for (const QByteArray &line : output.mid(sizesStart, dataAt + 1 - sizesStart).split('\n')) {
            const qsizetype blank = line.indexOf(' ');
            const auto size = blank > 0 ? wholeNumber(QString::fromLatin1(line.left(blank))) : std::nullopt;
            if (size)
                sized << std::pair{uuidOf(line.mid(blank + 1)), *size};
        }
        // "<md5>  <name>" lines.
        QHash<QString, QByteArray> sums;
        for (const QByteArray &line : output.mid(sumsStart, (pos < 0 ? output.size() : pos) - sumsStart).split('\n')) {
            if (line.size() < 34 || line.at(32) != ' ')
                continue;
            const QString uuid = uuidOf(line.mid(32).trimmed());
            if (!uuid.isEmpty())
                sums.insert(uuid, QByteArray::fromHex(line.left(32)));
        }
        const qsizetype dataSize = sumsAt - dataStart;
        qsizetype offset = 0;
        for (const auto &[uuid, size] : sized) {
            if (size > dataSize - offset)
                break;
            const qsizetype at = dataStart + offset;
            offset += size;
            const auto sum = uuid.isEmpty() ? sums.cend() : sums.constFind(uuid);
            if (sum == sums.cend() || sum->size() != 16)
                continue;
            const QByteArray bytes = output.mid(at, size);
            if (QCryptographicHash::hash(bytes, QCryptographicHash::Md5) == *sum)
                files[group].insert(uuid, bytes);
        }
    }
    return out;
}

} // namespace quorvix::adb
