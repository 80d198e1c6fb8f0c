/*
 * Works on the documents of one app on a connected iOS device by running afcclient. Each operation
 * builds a quoted command string. runAfcCommands splits it back into arguments, runs the client
 * once per command for the device's udid and app container, turns exit codes and stderr into
 * exceptions, and returns cleaned stdout. Callers judge that text with judgeListing or
 * judgeCommand, so an error naming the asked path as not found becomes an empty answer. Downloads
 * go through a staging folder and uploads through a checked sibling file, and a failed transfer is
 * probed to tell whether the device was unplugged.
 */
#include "services/ios/ios_afc_transport.h"
#include "services/ios/ios_afc_transport_p.h"

#include "core/paths.h"
#include "core/shared_future.h"
#include "services/missions/kmz_archive.h"
#include "services/local_files.h"
#include "services/storage_work.h"
#include "services/startup_diagnostics.h"
#include "services/missions/upload_sibling.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <utility>

namespace quorvix {

namespace {

// Device ids carry this prefix before the udid. udidOf strips it again for the --udid argument and
// takes an id without it as a bare udid.
const QString kDevicePrefix = QStringLiteral("ios-afc:");
// The folder scanned for missions; mission and preview paths are built under it.
const QString kWaypointRoot = QStringLiteral("/Documents/wayline_mission");

// Gives nothing for anything that is not a JSON number. An integral value comes back exactly;
// otherwise the double is floored, so 1500.7 gives 1500 and -0.5 gives -1. A non-finite value, or
// one beyond ±9.2e18, gives nothing, which keeps the conversion inside qint64.
std::optional<qint64> jsonInteger(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    // Qt keeps integers that fit 64 bits exactly; a double would lose nanoseconds.
    const qint64 exact = value.toInteger(std::numeric_limits<qint64>::min());
    if (exact != std::numeric_limits<qint64>::min())
        return exact;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18)
        return std::nullopt;
    return qint64(std::floor(d));
}

} // namespace

using ios_afc::logLine;
using ios_afc::wholeSeconds;


namespace ios_afc {

// Anchored, so the whole name must have the 8-4-4-4-12 hex form in either case; the mission scan
// relies on this to pass over names with blanks around them.
const QRegularExpression uuidPattern(QRegularExpression::anchoredPattern(
    QStringLiteral("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}")));
// Matches terminal colour sequences such as ESC[0;32m, which are stripped from a client that is
// not the program's own.
const QRegularExpression ansiEscapePattern(QStringLiteral("\x1B\\[[0-9;]*[A-Za-z]"));
// The day may have one digit: the client prints it unpadded, and a two-digit rule would cut
// names with blanks down to their last word on the first nine days of a month. One blank
// separates the time from the name, which is taken verbatim.
const QRegularExpression longLsPattern(QStringLiteral(
    "^\\S+\\s+\\d+\\s+\\S+\\s+\\S+\\s+\\d+\\s+\\d{1,2}\\s+\\w{3}\\s+\\d{4}\\s+\\d{2}:\\d{2}:\\d{2} (.*)$"));

QString udidOf(const Device &device)
{
    return device.id.startsWith(kDevicePrefix) ? device.id.mid(kDevicePrefix.size()) : device.id;
}

// Wraps the text in double quotes and puts a backslash before each backslash and quote, the two
// escapes splitCommandArgs undoes. C:\x y becomes "C:\\x y", which splits back into the single
// argument C:\x y.
QString quote(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"'))
            out += QLatin1Char('\\');
        out += c;
    }
    out += QLatin1Char('"');
    return out;
}

// Splits at blanks or tabs outside quotes. A quote only toggles quoting and is dropped; a
// backslash followed by a backslash or quote yields that next character, and any other backslash
// is kept. Empty pieces are dropped, so a blank-only command gives an empty list, which
// runAfcCommands skips.
QStringList splitCommandArgs(const QString &command)
{
    QStringList args;
    QString current;
    bool inQuotes = false;
    for (qsizetype i = 0; i < command.size(); ++i) {
        const QChar c = command.at(i);
        if (c == QLatin1Char('\\') && i + 1 < command.size()
            && (command.at(i + 1) == QLatin1Char('\\') || command.at(i + 1) == QLatin1Char('"'))) {
            current += command.at(++i);
        } else if (c == QLatin1Char('"')) {
            inQuotes = !inQuotes;
        } else if (!inQuotes && (c == QLatin1Char(' ') || c == QLatin1Char('\t'))) {
            if (!current.isEmpty())
                args << current;
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.isEmpty())
        args << current;
    return args;
}

// Strips colour codes when asked, removes one trailing carriage return per line for CRLF output,
// and drops blank lines. Lines a, an empty one and b therefore come back as a and b joined by one
// newline.
QString normalizeAfcOutput(const QString &raw, bool crlf, bool colours)
{
    QString text = raw;
    if (colours)
        text.remove(ansiEscapePattern);
    QStringList kept;
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (crlf && line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (!line.trimmed().isEmpty())
            kept << line;
    }
    return kept.join(QLatin1Char('\n'));
}

// Each line gets a fresh stateless decoder, so bad bytes in one line cannot disturb the next. A
// line with invalid UTF-8 is left out of the result and handed back, lossily decoded, in skipped.
QString decodeOutputLines(const QByteArray &output, QStringList &skipped)
{
    QStringList lines;
    for (const QByteArray &bytes : output.split('\n')) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString line = decoder.decode(bytes);
        if (decoder.hasError())
            skipped << QString::fromUtf8(bytes);
        else
            lines << std::move(line);
    }
    return lines.join(QLatin1Char('\n'));
}

// "Documents/x" becomes "/Documents/x", and an empty path becomes "/".
QString absoluteDevicePath(const QString &remotePath)
{
    return remotePath.startsWith(QLatin1Char('/')) ? remotePath : QLatin1Char('/') + remotePath;
}

namespace {

// Codes at the end of the client's error lines that verdictFrom turns into notFound and
// alreadyExists.
constexpr int kAfcNotFound = 8;
constexpr int kAfcObjectExists = 16;

struct ErrorLineCode {
    bool namesPath = false;
    int code = 0;
};

// "... '<path>': <reason> (<code>)" or "... <path>: <reason> (<code>)" (info quotes nothing).
ErrorLineCode codeForPath(const QString &line, const QString &askedPath)
{
    const QString path = QRegularExpression::escape(askedPath);
    const QRegularExpression pattern(QStringLiteral("(?:'%1'| %1): .* \\((\\d+)\\)$").arg(path));
    const auto match = pattern.match(line);
    if (!match.hasMatch())
        return {};
    return {true, match.captured(1).toInt()};
}

// Both flags start true, and every error line must keep them. notFound holds only if each line
// names the asked path with code 8, so one line with another code or path clears it. With no error
// lines both flags stay false.
AfcVerdict verdictFrom(const QStringList &errorLines, const QString &askedPath)
{
    AfcVerdict verdict;
    verdict.errorLines = errorLines;
    if (errorLines.isEmpty())
        return verdict;
    verdict.notFound = true;
    verdict.alreadyExists = true;
    for (const QString &line : errorLines) {
        const ErrorLineCode found = codeForPath(line, askedPath);
        verdict.notFound = verdict.notFound && found.namesPath && found.code == kAfcNotFound;
        verdict.alreadyExists = verdict.alreadyExists && found.namesPath && found.code == kAfcObjectExists;
    }
    return verdict;
}

} // namespace

// Only lines that are wholly a failure to list the asked folder count as errors, so no listed
// entry is taken for an error, whatever its name.
AfcVerdict judgeListing(const QString &answer, const QString &askedPath)
{
    const QRegularExpression errorLine(QRegularExpression::anchoredPattern(
        QStringLiteral("Error: Failed to list '%1': .* \\(\\d+\\)").arg(QRegularExpression::escape(askedPath))));
    QStringList errors;
    for (const QString &line : answer.split(QLatin1Char('\n')))
        if (errorLine.match(line).hasMatch())
            errors << line;
    return verdictFrom(errors, askedPath);
}

// Any line starting with "Error: " counts, whichever path it names; verdictFrom then decides
// whether they all concern the asked path.
AfcVerdict judgeCommand(const QString &answer, const QString &askedPath)
{
    QStringList errors;
    for (const QString &line : answer.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("Error: ")))
            errors << line;
    return verdictFrom(errors, askedPath);
}

// Collects lines starting with "ERROR: " and the three document-sharing failure messages.
// runAfcCommands checks this after exit code 0 and throws when anything is found, so an app the
// client could not reach is not read as an empty answer.
QString connectionFailureText(const QString &stderrText)
{
    static const char *const documentSharing[] = {
        "Could not start document sharing service!",
        "Could not send house_arrest command!",
        "Could not get result from document sharing service!",
    };
    QStringList found;
    for (const QString &raw : stderrText.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        bool failure = line.startsWith(QLatin1String("ERROR: "));
        for (const char *text : documentSharing)
            failure = failure || line == QLatin1String(text);
        if (failure)
            found << line;
    }
    return found.join(QLatin1Char('\n'));
}

// Only lines beginning with d or - count as entries, so other kinds and non-listing lines are
// dropped. Without a match of the long pattern, the last blank-separated word is taken, which cuts
// a name with blanks to its last word. Empty names and the . and .. entries are skipped.
std::optional<AfcEntry> parseLsLine(const QString &line)
{
    if (!(line.startsWith(QLatin1Char('d')) || line.startsWith(QLatin1Char('-'))))
        return std::nullopt;
    QString name;
    const auto match = longLsPattern.match(line);
    if (match.hasMatch()) {
        name = match.captured(1);
    } else {
        const QStringList tokens = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        name = tokens.isEmpty() ? QString() : tokens.last();
    }
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return std::nullopt;
    return AfcEntry{name, line.startsWith(QLatin1Char('d'))};
}

// Parses the span from the first { to the last }, so text around the JSON is ignored. Nothing
// braced, or JSON that is not an object, gives noStat, and broken JSON gives invalidJson. out is
// reset only for a usable object, and a missing time or size leaves that field empty.
StatParse parseStat(const QString &answer, AfcStat &out)
{
    const qsizetype first = answer.indexOf(QLatin1Char('{'));
    const qsizetype last = answer.lastIndexOf(QLatin1Char('}'));
    if (first < 0 || last < 0 || first >= last)
        return StatParse::noStat;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(answer.mid(first, last - first + 1).toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return StatParse::invalidJson;
    if (!doc.isObject())
        return StatParse::noStat;
    const QJsonObject object = doc.object();
    out = AfcStat{};
    out.isDirectory = object.value(QStringLiteral("st_ifmt")).toVariant().toString() == QLatin1String("S_IFDIR");
    out.mtimeNanoseconds = jsonInteger(object.value(QStringLiteral("st_mtime")));
    out.size = jsonInteger(object.value(QStringLiteral("st_size")));
    return StatParse::ok;
}

} // namespace ios_afc

namespace {

// Moves a complete file over the destination in one step (same folder, so same file system).
void renameReplacing(const QString &source, const QString &destination)
{
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(source.toStdU16String()),
                            std::filesystem::path(destination.toStdU16String()), error);
    if (error)
        throw FileSystemError(QStringLiteral("Cannot move the downloaded file into place"), destination,
                              error.value(), QString::fromStdString(error.message()));
}

} // namespace

// Both tools must be runnable. If either is not, the device and its support are probed, so a
// plugged-in device yields an error naming what is missing instead of an empty list. The udid tool
// lists one udid per line, and each is named by readDeviceName, falling back to the udid. With no
// udids the support check runs again.
QCoro::Task<QList<Device>> IosAfcTransport::getConnectedDevices()
{
    const LifetimeToken life = m_lifetime.token();
    co_await ensureBundledToolsReady();
    life.check();
    const QString idCommand = toolCommand(toolState().ideviceIdPath, deviceIdCommand);
    const bool idAvailable = co_await commandAvailable(idCommand);
    life.check();
    const QString afcCommand = afcclientCmd();
    const bool afcAvailable = co_await commandAvailable(afcCommand);
    life.check();
    if (!idAvailable || !afcAvailable) {
        co_await throwIfAppleUsbPresentButSupportMissing();
        life.check();
        const bool apple = co_await hasLikelyAppleUsbDevice();
        life.check();
        if (apple)
            throw DeviceStateError(iosToolsMissingMessage());
        co_return QList<Device>{};
    }

    const QStringList listArguments{QStringLiteral("-l")};
    const ProcessResult listing = co_await runTool(idCommand, listArguments, m_options.deviceListTimeout);
    life.check();
    QStringList udids;
    if (listing.exitCode == 0 && !listing.crashed) {
        for (const QString &line : listing.stdoutText().value_or(QString()).split(QLatin1Char('\n'))) {
            const QString udid = line.trimmed();
            if (!udid.isEmpty())
                udids << udid;
        }
    }
    if (!udids.isEmpty()) {
        QList<Device> devices;
        for (const QString &udid : udids) {
            const std::optional<QString> name = co_await readDeviceName(udid);
            life.check();
            devices << Device{kDevicePrefix + udid, name.value_or(udid), ConnectionType::iosAfc};
        }
        co_return devices;
    }
    co_await throwIfAppleUsbPresentButSupportMissing();
    life.check();
    co_return QList<Device>{};
}

// Each command is its own client run, passed after --udid, --documents with the app container, and
// --. Results are judged in this order: timeout, crash, exit code 1 (an AfcDeviceGoneError when
// stderr says the device is not found), the own client's incomplete code with its Error: lines as
// message, any other non-zero code, then connection failures in stderr. The first failure stops
// the remaining commands, and empty outputs are left out of the joined answer.
QCoro::Task<QString> IosAfcTransport::runAfcCommands(Device device, QStringList commands,
                                                     std::optional<std::chrono::milliseconds> timeout)
{
    const LifetimeToken life = m_lifetime.token();
    co_await ensureBundledToolsReady();
    life.check();
    const auto limit = timeout.value_or(m_options.afcTimeout);
    const QString program = afcclientCmd();
    const std::optional<QString> toolsDir = toolState().windowsToolsDir;
    // The client's output lines end in CRLF on Windows.
    const bool crlf = m_options.platform.windows;
    QStringList answers;
    for (const QString &command : commands) {
        const QStringList commandArgs = ios_afc::splitCommandArgs(command);
        if (commandArgs.isEmpty())
            continue;
        const QStringList arguments = QStringList{QStringLiteral("--udid"), ios_afc::udidOf(device),
                                                  QStringLiteral("--documents"), appContainerId, QStringLiteral("--")}
            + commandArgs;
        logLine(QStringLiteral("win run: %1 %2").arg(program, arguments.join(QLatin1Char(' '))));

        ProcessRequest request;
        request.program = program;
        request.arguments = arguments;
        request.timeout = limit;
        request.killDelay = m_options.killDelay;
        request.environment = m_options.platform.environment;
        if (toolsDir && !toolsDir->isEmpty())
            request.pathPrefix = QStringList{*toolsDir};
        const ProcessResult result = co_await runProcess(std::move(request));
        life.check();
        if (!result.started)
            throw ProcessError(program, arguments,
                               QStringLiteral("Cannot start %1: %2").arg(program, result.errorString), 127);
        // A name the device sent may be any bytes: such a line costs only itself.
        QStringList skipped;
        const QString out = ios_afc::decodeOutputLines(result.stdoutBytes, skipped);
        for (const QString &line : std::as_const(skipped))
            logLine(QStringLiteral("skipped an output line that is not UTF-8: ") + line.trimmed());
        const std::optional<QString> err = result.stderrText();
        // Colour codes are stripped only for a client that is not the program's own. stderr falls
        // back to a lossy decode when stderrText() gives nothing.
        const QString normalizedOut = ios_afc::normalizeAfcOutput(out, crlf, !toolState().ownClient);
        const QString normalizedErr = ios_afc::normalizeAfcOutput(err.value_or(result.stderrLossy()), crlf);
        const QString shown = (normalizedOut + QLatin1Char('\n') + normalizedErr).trimmed();
        // Used only in the log: -1 for a timeout, "signal" for a crash, otherwise the exit code.
        const QString shownExit = result.timedOut ? QStringLiteral("-1")
            : result.crashed                      ? QStringLiteral("signal")
                                                  : QString::number(result.exitCode);
        logLine(QStringLiteral("win exit=%1 out=%2").arg(shownExit, shown));
        if (result.timedOut)
            throw ProcessError(program, arguments, QStringLiteral("afc timeout after %1s").arg(wholeSeconds(limit)),
                               124);
        // An unplugged device makes the client interrupt itself; whatever it printed or
        // copied before is a fragment.
        if (result.crashed)
            throw ProcessError(program, arguments,
                               QStringLiteral("afcclient was interrupted before it finished (device unplugged?)"), 1);
        if (result.exitCode == 1) {
            const QString reason = QStringLiteral("afcclient could not reach the device: ") + normalizedErr.trimmed();
            const QString udid = ios_afc::udidOf(device);
            if (normalizedErr.contains(QStringLiteral("ERROR: Device %1 not found!").arg(udid))
                || normalizedErr.contains(QLatin1String("No device found")))
                throw AfcDeviceGoneError(program, arguments, reason, 1);
            throw ProcessError(program, arguments, reason, 1);
        }
        // The program's own client ends a command that went only partly through with this code.
        if (toolState().ownClient && result.exitCode == ios_afc::kIncompleteExitCode)
            throw ProcessError(program, arguments,
                               ios_afc::judgeCommand(normalizedOut, {}).errorLines.join(QLatin1Char('\n')),
                               result.exitCode);
        if (result.exitCode != 0)
            throw ProcessError(program, arguments,
                               QStringLiteral("afcclient failed with exit code %1: %2")
                                   .arg(QString::number(result.exitCode), normalizedErr.trimmed()),
                               result.exitCode);
        // Reached only with exit code 0: connection or document-sharing errors in stderr still
        // make the command a failure.
        const QString sharing = ios_afc::connectionFailureText(normalizedErr);
        if (!sharing.isEmpty())
            throw ProcessError(program, arguments, QStringLiteral("afcclient could not reach the app: ") + sharing, 1);
        if (!normalizedOut.isEmpty())
            answers << normalizedOut;
    }
    co_return answers.join(QLatin1Char('\n'));
}

// Runs one command through runAfcCommands, so the same checks and errors apply.
QCoro::Task<QString> IosAfcTransport::runAfcCommand(Device device, QString command,
                                                    std::optional<std::chrono::milliseconds> timeout)
{
    const LifetimeToken life = m_lifetime.token();
    const QStringList commands{command};
    QString answer = co_await runAfcCommands(std::move(device), commands, timeout);
    life.check();
    co_return answer;
}

// Throws when the verdict reports failure, with the error lines as message and the operation name
// as the only argument. A caller that accepts notFound or alreadyExists tests that before calling
// this.
void IosAfcTransport::throwIfAfcFailed(const QString &operation, const ios_afc::AfcVerdict &verdict) const
{
    if (verdict.failed())
        throw ProcessError(afcclientCmd(), {operation}, verdict.errorLines.join(QLatin1Char('\n')).trimmed(), 1);
}

// An info error naming the path with the not-found code means no such item and gives nothing;
// other errors throw. An answer without a JSON object also gives nothing, while broken JSON throws
// with the answer in the message.
QCoro::Task<std::optional<AfcStat>> IosAfcTransport::stat(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    const QString path = ios_afc::absoluteDevicePath(remotePath);
    const QString command = QStringLiteral("info ") + ios_afc::quote(path);
    const QString answer = co_await runAfcCommand(device, command);
    life.check();
    const ios_afc::AfcVerdict verdict = ios_afc::judgeCommand(answer, path);
    if (verdict.notFound)
        co_return std::nullopt;
    throwIfAfcFailed(QStringLiteral("info"), verdict);
    AfcStat result;
    switch (ios_afc::parseStat(answer, result)) {
    case ios_afc::StatParse::ok:
        co_return result;
    case ios_afc::StatParse::noStat:
        co_return std::nullopt;
    case ios_afc::StatParse::invalidJson:
        break;
    }
    throw ProcessError(afcclientCmd(), {QStringLiteral("info")},
                       QStringLiteral("Invalid info answer for %1: %2").arg(path, answer.trimmed()), 1);
}

// A folder that does not exist lists as empty instead of failing; any other listing error throws.
QCoro::Task<std::vector<AfcEntry>> IosAfcTransport::listEntries(Device device, QString folder)
{
    const LifetimeToken life = m_lifetime.token();
    const QString path = ios_afc::absoluteDevicePath(folder);
    const QString command = QStringLiteral("ls -l ") + ios_afc::quote(path);
    const QString answer = co_await runAfcCommand(device, command);
    life.check();
    const ios_afc::AfcVerdict verdict = ios_afc::judgeListing(answer, path);
    if (verdict.notFound)
        co_return std::vector<AfcEntry>{};
    throwIfAfcFailed(QStringLiteral("ls"), verdict);
    std::vector<AfcEntry> entries;
    for (const QString &line : answer.split(QLatin1Char('\n')))
        if (auto entry = ios_afc::parseLsLine(line))
            entries.push_back(std::move(*entry));
    co_return entries;
}

// Files and entries of other kinds are left out.
QCoro::Task<QStringList> IosAfcTransport::listDirectories(Device device, QString remoteDir)
{
    const LifetimeToken life = m_lifetime.token();
    const std::vector<AfcEntry> entries = co_await listEntries(device, remoteDir);
    life.check();
    QStringList names;
    for (const AfcEntry &entry : entries)
        if (entry.isDirectory)
            names << entry.name;
    co_return names;
}

// Both this test and directoryExists go through stat, so a missing path is false and a failed info
// throws rather than answering false.
QCoro::Task<bool> IosAfcTransport::fileExists(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    const std::optional<AfcStat> info = co_await stat(device, remotePath);
    life.check();
    co_return info && !info->isDirectory;
}

QCoro::Task<bool> IosAfcTransport::directoryExists(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    const std::optional<AfcStat> info = co_await stat(device, remotePath);
    life.check();
    co_return info && info->isDirectory;
}

namespace {

// A failure that an unplug would cause: the client cut off, timed out or unable to find the
// device, or AFC's own code for a lost connection.
bool looksLikeLostConnection(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const AfcDeviceGoneError &) {
        return true;
    } catch (const ProcessError &e) {
        static const QRegularExpression lostCode(QStringLiteral("\\((30|11)\\)$"), QRegularExpression::MultilineOption);
        return e.errorCode() == 124 || e.message().startsWith(QLatin1String("afcclient was interrupted"))
            || e.message().startsWith(QLatin1String("afcclient could not reach the device"))
            || lostCode.match(e.message()).hasMatch();
    } catch (...) {
        return false;
    }
}

// Message text of any failure, for the log; an exception of unknown type gives an empty string.
QString messageOf(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const QuorvixError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QString();
    }
}

bool isDeviceGone(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const AfcDeviceGoneError &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// A failure that already says the device is gone needs no probe. Otherwise one probe command runs,
// and only an AfcDeviceGoneError from it counts as the device being gone; any other outcome means
// it still answers or that nothing can be told. AbandonedError passes through.
QCoro::Task<bool> IosAfcTransport::deviceGoneAfter(Device device, std::exception_ptr failure, QString probeCommand)
{
    const LifetimeToken life = m_lifetime.token();
    if (isDeviceGone(failure))
        co_return true;
    bool gone = false;
    try {
        // Its answer does not matter: the transfer's own failure is the one to report.
        co_await runAfcCommand(device, probeCommand);
    } catch (const AbandonedError &) {
        throw;
    } catch (const AfcDeviceGoneError &) {
        gone = true;
    } catch (...) {
        // Another failure says nothing about the cable.
    }
    life.check();
    co_return gone;
}

// Logs the original failure, then throws an AfcDeviceGoneError naming the device (or its udid when
// it has no name) and the path, in place of the transfer's own error.
void IosAfcTransport::throwGone(const Device &device, const QString &operation, const QString &path,
                                std::exception_ptr failure) const
{
    logLine(QStringLiteral("%1 of %2 ended with the device gone: %3").arg(operation, path, messageOf(failure)));
    throw AfcDeviceGoneError(afcclientCmd(), {operation},
                             QStringLiteral("%1 is no longer connected: it was disconnected during the transfer of %2")
                                 .arg(device.name.isEmpty() ? ios_afc::udidOf(device) : device.name, path),
                             1);
}

// Refuses before any copy is made when the item is a folder or a file listed over
// kKmzMaxFileBytes. A file with no listed size is not refused, and the listing is returned so the
// caller can bound the transfer time by it.
QCoro::Task<std::optional<AfcStat>> IosAfcTransport::statForRead(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    const std::optional<AfcStat> listed = co_await stat(device, remotePath);
    life.check();
    if (listed && listed->isDirectory) {
        const QString message = QStringLiteral("Not read: %1 is a folder, not a file").arg(ios_afc::absoluteDevicePath(remotePath));
        logLine(message);
        throw ProcessError(afcclientCmd(), {QStringLiteral("get")}, message, 1);
    }
    // No file the program reads is larger than a KMZ may be: one listed larger is never
    // copied (the private temporary folder may be memory, and its time bound would be years).
    if (listed && listed->size && *listed->size > kKmzMaxFileBytes)
        throw ProcessError(afcclientCmd(), {QStringLiteral("get")},
                           QStringLiteral("Not read: %1 holds %2 bytes, over the %3-byte limit")
                               .arg(ios_afc::absoluteDevicePath(remotePath), QString::number(*listed->size),
                                    QString::number(kKmzMaxFileBytes)),
                           1);
    co_return listed;
}

// The time bound comes from transferBound with the listed size, or 0 when that is unknown. On
// failure, one that looks like a lost connection is probed with info on the root. If the device is
// gone the error becomes AfcDeviceGoneError; otherwise the original is rethrown, and
// AbandonedError is never probed.
QCoro::Task<> IosAfcTransport::pullInto(Device device, QString localPath, QString remotePath,
                                        std::optional<qint64> listedBytes)
{
    const LifetimeToken life = m_lifetime.token();
    const QString path = ios_afc::absoluteDevicePath(remotePath);
    // One file, never a folder's tree: without "-r" the client refuses a folder.
    const QString command = QStringLiteral("get -f ") + ios_afc::quote(path) + QLatin1Char(' ') + ios_afc::quote(localPath);
    std::exception_ptr failure;
    try {
        const QString answer =
            co_await runAfcCommand(device, command, transferBound(m_options.afcTimeout, listedBytes.value_or(0)));
        life.check();
        throwIfAfcFailed(QStringLiteral("get"), ios_afc::judgeCommand(answer, path));
        co_return;
    } catch (const AbandonedError &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    bool gone = false;
    if (looksLikeLostConnection(failure)) {
        gone = co_await deviceGoneAfter(device, failure, QStringLiteral("info ") + ios_afc::quote(QStringLiteral("/")));
        life.check();
    }
    if (gone)
        throwGone(device, QStringLiteral("get"), path, failure);
    std::rethrow_exception(failure);
}

QCoro::Task<> IosAfcTransport::pullFile(Device device, QString localPath, QString remotePath)
{
    // The client truncates its destination before it copies: it copies into a private folder
    // beside the user's file, which is replaced only by a complete copy.
    // Its file steps run on the local-file workers: the user's folder may lie on a share.
    const LifetimeToken life = m_lifetime.token();
    // Folders and oversized files are refused here before anything is created locally, and the
    // listed size bounds the transfer time.
    const std::optional<AfcStat> listed = co_await statForRead(device, remotePath);
    life.check();
    const std::optional<qint64> listedBytes = listed ? listed->size : std::nullopt;
    const QString folder = storage_work::parentFolder(localPath);
    QString stagingPath;
    {
        auto creating = storage_work::onLocalWorker(folder, [folder] {
            return local_files::createScratchFolder(folder, local_files::ScratchPlace::besideUserFiles, QStringLiteral("get"));
        });
        stagingPath = co_await std::move(creating);
        life.check();
    }
    storage_work::FolderCleanupLater staging{stagingPath};
    // The staged file keeps the local file's name, or get.bin when localPath ends in '/'. The
    // client gets the staged path with native separators on Windows, while the file checks use the
    // Qt form.
    const QString name = localPath.mid(localPath.lastIndexOf(QLatin1Char('/')) + 1);
    const QString staged = QDir(staging.path).filePath(name.isEmpty() ? QStringLiteral("get.bin") : name);
    const QString stagedArgument = m_options.platform.windows ? QDir::toNativeSeparators(staged) : staged;
    // The pull and the move run inside removingFolderAfter with the staging handle. The move, on a
    // local-file worker, treats a missing staged file as a failure instead of replacing the user's
    // file.
    auto pulling = storage_work::removingFolderAfter(
        &staging, [this, life, device, stagedArgument, remotePath, staged, localPath, folder, listedBytes]() -> QCoro::Task<> {
            co_await pullInto(device, stagedArgument, remotePath, listedBytes);
            life.check();
            const QString missing = QStringLiteral("No file arrived for ") + ios_afc::absoluteDevicePath(remotePath);
            auto moving = storage_work::onLocalWorker(folder, [staged, localPath, missing, tool = afcclientCmd()] {
                if (!QFileInfo(staged).isFile())
                    throw ProcessError(tool, {QStringLiteral("get")}, missing, 1);
                renameReplacing(staged, QFileInfo(localPath).absoluteFilePath());
            });
            co_await std::move(moving);
        });
    co_await std::move(pulling);
    life.check();
}

QCoro::Task<> IosAfcTransport::pushFile(Device device, QString localPath, QString remotePath)
{
    // The client writes into an existing file without truncating it, and a put that ends
    // early leaves what it wrote: the upload goes to a fresh sibling, whose size is checked
    // (which also catches the client's silent failure to open the device file) before AFC's
    // rename, which replaces an existing file, puts it over the mission. Nothing is removed
    // from the device for a file that cannot be sent.
    const LifetimeToken life = m_lifetime.token();
    if (!QFileInfo(localPath).isFile())
        throw FileSystemError(QStringLiteral("Cannot open the file to upload"), localPath);
    const QString path = ios_afc::absoluteDevicePath(remotePath);
    // Takes the parent folder: "/Documents/a.kmz" gives "/Documents", and "/a.kmz" gives "/"
    // because the cut never goes below one character.
    const QString folder = path.left(std::max<qsizetype>(path.lastIndexOf(QLatin1Char('/')), 1));
    const std::vector<AfcEntry> entries = co_await listEntries(device, folder);
    life.check();
    QSet<QString> taken;
    // Files that upload_sibling judges to be leftovers, given the name prefixes of uploads running
    // now, or ended own uploads are deleted before this upload starts. Folders are never deleted.
    const QStringList running = upload_sibling::runningNamePrefixes();
    for (const AfcEntry &entry : entries) {
        taken.insert(entry.name);
        if (!entry.isDirectory
            && (upload_sibling::isLeftover(entry.name, running) || upload_sibling::isEndedOwnUpload(entry.name))) {
            co_await deleteFile(device, folder + QLatin1Char('/') + entry.name);
            life.check();
        }
    }
    // A fresh sibling name is drawn until its file name is not among the listed names, the ones
    // just deleted included.
    QString upload = upload_sibling::pathFor(path);
    while (taken.contains(upload.mid(upload.lastIndexOf(QLatin1Char('/')) + 1)))
        upload = upload_sibling::pathFor(path);

    // Lives until the coroutine ends, which covers the transfer, its check and the cleanup probe.
    const upload_sibling::InFlight underWay(upload);

    // The local size is both the size the device must report and the input to the transfer's time
    // bound.
    const qint64 expected = QFileInfo(localPath).size();
    std::exception_ptr failure;
    try {
        const QString command = QStringLiteral("put -rf ") + ios_afc::quote(localPath) + QLatin1Char(' ') + ios_afc::quote(upload);
        const QString answer = co_await runAfcCommand(device, command, transferBound(m_options.afcTimeout, expected));
        life.check();
        throwIfAfcFailed(QStringLiteral("put"), ios_afc::judgeCommand(answer, upload));

        const std::optional<AfcStat> info = co_await stat(device, upload);
        life.check();
        // The check needs a file with a known size equal to the local size. The message names what
        // was found instead: no file, a folder, another size, or no size.
        if (!info || info->isDirectory || !info->size || *info->size != expected) {
            const QString found = !info ? QStringLiteral("no file")
                : info->isDirectory     ? QStringLiteral("a folder")
                : info->size            ? QStringLiteral("%1 bytes").arg(*info->size)
                                        : QStringLiteral("no size");
            throw AfcVerifyError(afcclientCmd(), {QStringLiteral("put")},
                                 QStringLiteral("Upload check failed for %1: expected %2 bytes, device has %3")
                                     .arg(path, QString::number(expected), found),
                                 1);
        }
        // AFC's mv puts the checked sibling over the target, and its errors are judged against the
        // sibling's path.
        const QString rename = QStringLiteral("mv ") + ios_afc::quote(upload) + QLatin1Char(' ') + ios_afc::quote(path);
        const QString renamed = co_await runAfcCommand(device, rename);
        life.check();
        throwIfAfcFailed(QStringLiteral("mv"), ios_afc::judgeCommand(renamed, upload));
        co_return;
    } catch (const AbandonedError &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // The sibling goes whenever the device answers, also after a transfer that stopped
    // moving; one left on a device that is gone goes with the next upload there.
    const bool gone = co_await deviceGoneAfter(device, failure, QStringLiteral("rm ") + ios_afc::quote(upload));
    life.check();
    if (gone)
        throwGone(device, QStringLiteral("put"), path, failure);
    std::rethrow_exception(failure);
}

// Pulls into a private scratch folder and reads the whole file. The folder is removed before any
// failure is rethrown, so no copy stays behind. An empty or missing local file gives nothing
// rather than an empty array.
QCoro::Task<std::optional<QByteArray>> IosAfcTransport::readFileBytes(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    if (!m_options.tempFolder)
        throw FileSystemError(QStringLiteral("No temporary folder"), QString());
    const std::optional<AfcStat> listed = co_await statForRead(device, remotePath);
    life.check();
    local_files::FolderCleanup folder{local_files::createScratchFolder(
        *m_options.tempFolder, local_files::ScratchPlace::privateFolder, QStringLiteral("ios"))};
    const QString local = QDir(folder.path).filePath(QStringLiteral("read.bin"));
    const QString localArgument = m_options.platform.windows ? QDir::toNativeSeparators(local) : local;
    std::exception_ptr failure;
    try {
        co_await pullInto(device, localArgument, remotePath, listed ? listed->size : std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    std::optional<QByteArray> bytes;
    if (!failure && QFileInfo(local).isFile() && QFileInfo(local).size() > 0) {
        QFile file(local);
        if (file.open(QIODevice::ReadOnly))
            bytes = file.readAll();
    }
    // std::exchange empties the handle's path, so the handle no longer names the folder this call
    // removes.
    local_files::removeFolderTree(std::exchange(folder.path, QString()));
    if (failure)
        std::rethrow_exception(failure);
    life.check();
    if (bytes && bytes->isEmpty())
        bytes.reset();
    co_return bytes;
}

// A file that is already gone counts as deleted, so removing twice is harmless; pushFile's
// leftover cleanup goes through here.
QCoro::Task<> IosAfcTransport::deleteFile(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    const QString path = ios_afc::absoluteDevicePath(remotePath);
    const QString command = QStringLiteral("rm ") + ios_afc::quote(path);
    const QString answer = co_await runAfcCommand(device, command);
    life.check();
    const ios_afc::AfcVerdict verdict = ios_afc::judgeCommand(answer, path);
    if (verdict.notFound)
        co_return;
    throwIfAfcFailed(QStringLiteral("rm"), verdict);
}

// Makes each level in turn: "a/b/c" runs mkdir on /a, /a/b and /a/b/c, passing over levels that
// already exist. Empty segments are dropped, so "/a//b/" gives /a and /a/b, and an empty path runs
// nothing.
QCoro::Task<> IosAfcTransport::createDirectory(Device device, QString remoteDir)
{
    const LifetimeToken life = m_lifetime.token();
    const QStringList segments = remoteDir.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype k = 1; k <= segments.size(); ++k) {
        const QString prefix = QLatin1Char('/') + segments.mid(0, k).join(QLatin1Char('/'));
        const QString command = QStringLiteral("mkdir ") + ios_afc::quote(prefix);
        const QString answer = co_await runAfcCommand(device, command);
        life.check();
        const ios_afc::AfcVerdict verdict = ios_afc::judgeCommand(answer, prefix);
        if (verdict.alreadyExists)
            continue;
        throwIfAfcFailed(QStringLiteral("mkdir"), verdict);
    }
}

// The info time is in nanoseconds, so dividing by 1000000 gives milliseconds: 1500000000123456789
// becomes 1500000000123. A missing path or a missing time gives nothing.
QCoro::Task<std::optional<QDateTime>> IosAfcTransport::getLastModified(Device device, QString remotePath)
{
    const LifetimeToken life = m_lifetime.token();
    const std::optional<AfcStat> info = co_await stat(device, remotePath);
    life.check();
    if (!info || !info->mtimeNanoseconds)
        co_return std::nullopt;
    co_return QDateTime::fromMSecsSinceEpoch(*info->mtimeNanoseconds / 1000000);
}

QCoro::Task<> IosAfcTransport::setFileModifiedNow(Device, QString)
{
    co_return;
}

// Uses a plain ls, which prints bare names one per line, with its own time bound, and a missing
// mission folder yields no rows. Each name that is wholly a uuid gives a row whose mission is
// <root>/<uuid>/<uuid>.kmz and whose preview is <root>/map_preview/<uuid>/<uuid>.jpg, marked
// available and given a null time.
QCoro::Task<MissionScanRows> IosAfcTransport::scanDjiFlyMissions(Device device)
{
    const LifetimeToken life = m_lifetime.token();
    const QString command = QStringLiteral("ls ") + ios_afc::quote(kWaypointRoot);
    const QString answer = co_await runAfcCommand(device, command, m_options.missionScanTimeout);
    life.check();
    const ios_afc::AfcVerdict verdict = ios_afc::judgeListing(answer, kWaypointRoot);
    if (verdict.notFound)
        co_return MissionScanRows{};
    throwIfAfcFailed(QStringLiteral("ls"), verdict);
    // The rows of thousands of missions are made on a worker, not on the window's thread.
    QFuture<MissionScanRows> making = QtConcurrent::run([answer] {
        MissionScanRows rows;
        // Names verbatim: " <uuid>" or "<uuid> " is another folder, not a mission.
        for (const QString &name : answer.split(QLatin1Char('\n'))) {
            if (!ios_afc::uuidPattern.match(name).hasMatch())
                continue;
            MissionScanRow row;
            row.insert(QLatin1String(scan_row::uuid), name);
            row.insert(QLatin1String(scan_row::missionPath), kWaypointRoot + QLatin1Char('/') + name + QLatin1Char('/')
                                                                + name + QStringLiteral(".kmz"));
            row.insert(QLatin1String(scan_row::previewPath), kWaypointRoot + QStringLiteral("/map_preview/") + name
                                                                + QLatin1Char('/') + name + QStringLiteral(".jpg"));
            row.insert(QLatin1String(scan_row::previewAvailable), true);
            row.insert(QLatin1String(scan_row::unixSeconds), QJsonValue::Null);
            rows << row;
        }
        return rows;
    });
    co_return co_await making;
}

} // namespace quorvix
