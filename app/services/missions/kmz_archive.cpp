/*
 * Reads ZIP (KMZ) archives from memory or from a file and builds new ZIP archives in memory on top
 * of libzip. Each KmzArchive shares one State holding the open zip_t and the entry list, which
 * openSource builds once from the central directory. Entry data is always read through
 * EntryStream, which enforces the size cap and checks that the inflated length matches the
 * declared size. KmzArchiveWriter gathers entries from byte buffers, from streamed source entries
 * or as raw compressed copies, and finish() writes them into a growable buffer source and reads
 * the bytes back.
 */
#include "services/missions/kmz_archive.h"

#include "services/device_transport.h"

#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <algorithm>

namespace quorvix {

// Owned through a shared_ptr by every copy of a KmzArchive, so the zip_t is discarded once, when
// the last copy goes.
struct KmzArchive::State {
    // Holds the data a buffer source reads from for as long as the archive is open; stays empty
    // for an archive opened from a file.
    QByteArray bytes;
    zip_t *zip = nullptr;
    std::vector<Entry> entries;
    // zip_discard closes without writing anything, which is right for an archive opened read-only,
    // and also releases its source.
    ~State()
    {
        if (zip)
            zip_discard(zip);
    }
};

namespace {

QString libzipErrorText(zip_error_t *error)
{
    return QString::fromUtf8(zip_error_strerror(error));
}

QString archiveErrorText(zip_t *zip)
{
    return libzipErrorText(zip_get_error(zip));
}

// Returning std::nullopt_t lets this one helper serve functions that return any kind of
// std::optional.
std::nullopt_t failWith(QString *error, QString text)
{
    if (error)
        *error = std::move(text);
    return std::nullopt;
}

} // namespace

std::optional<KmzArchive> KmzArchive::open(const QByteArray &bytes, QString *error)
{
    // Refused here because libzip would accept zero bytes as a valid empty archive.
    if (bytes.isEmpty())
        return failWith(error, QStringLiteral("Not a zip archive: no bytes"));

    auto state = std::make_shared<State>();
    // Shared, not copied: the archive reads from these bytes for its whole life.
    state->bytes = bytes;
    zip_error_t zipError;
    zip_error_init(&zipError);
    // The final 0 means libzip will not free the data, which stays owned by state->bytes.
    zip_source_t *source = zip_source_buffer_create(state->bytes.constData(), zip_uint64_t(state->bytes.size()), 0,
                                                    &zipError);
    if (!source) {
        QString text = libzipErrorText(&zipError);
        zip_error_fini(&zipError);
        return failWith(error, text);
    }
    zip_error_fini(&zipError);
    return openSource(std::move(state), source, error);
}

std::optional<KmzArchive> KmzArchive::openFile(const QString &path, QString *error)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return failWith(error, QStringLiteral("Not a file: %1").arg(path));
    if (info.size() > kKmzMaxFileBytes)
        return failWith(error, QStringLiteral("File is too large (%1 bytes)").arg(info.size()));
    if (info.size() == 0)
        return failWith(error, QStringLiteral("Not a zip archive: no bytes"));

#ifdef Q_OS_WIN
    // libzip takes UTF-8 file names on Windows.
    const QByteArray name = path.toUtf8();
#else
    const QByteArray name = QFile::encodeName(path);
#endif
    zip_error_t zipError;
    zip_error_init(&zipError);
    zip_source_t *source = zip_source_file_create(name.constData(), 0, 0, &zipError);
    if (!source) {
        QString text = libzipErrorText(&zipError);
        zip_error_fini(&zipError);
        return failWith(error, text);
    }
    zip_error_fini(&zipError);
    // A file source needs no bytes held in State; libzip reads the file as entries are read.
    return openSource(std::make_shared<State>(), source, error);
}

std::optional<KmzArchive> KmzArchive::openSource(std::shared_ptr<State> state, zip_source *source, QString *error)
{
    zip_error_t zipError;
    zip_error_init(&zipError);
    // On success the zip_t takes ownership of the source; on failure the source is still ours, so
    // it is freed below.
    state->zip = zip_open_from_source(source, ZIP_RDONLY, &zipError);
    if (!state->zip) {
        zip_source_free(source);
        QString text = libzipErrorText(&zipError);
        zip_error_fini(&zipError);
        return failWith(error, text);
    }
    zip_error_fini(&zipError);

    const zip_int64_t count = zip_get_num_entries(state->zip, 0);
    // From here on, early returns drop the State, whose destructor discards the opened zip_t.
    if (count < 0)
        return failWith(error, archiveErrorText(state->zip));
    state->entries.reserve(size_t(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(state->zip, zip_uint64_t(i), 0, &st) != 0)
            return failWith(error, archiveErrorText(state->zip));
        Entry entry;
        entry.index = int(i);
        // Each field falls back to an empty or zero value when libzip does not report it as valid,
        // so callers never see garbage; an entry without a name gets an empty name.
        entry.name = (st.valid & ZIP_STAT_NAME) && st.name ? QString::fromUtf8(st.name) : QString();
        entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        entry.compressedSize = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
        entry.compressionMethod = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : 0;
        entry.mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        // On failure opsys and externalAttributes keep their zero defaults rather than failing the
        // whole archive.
        if (zip_file_get_external_attributes(state->zip, zip_uint64_t(i), 0, &opsys, &attributes) == 0) {
            entry.opsys = opsys;
            entry.externalAttributes = attributes;
        }
        state->entries.push_back(std::move(entry));
    }
    // Entry indices match the libzip indices because entries are pushed in index order starting at
    // 0.
    return KmzArchive(std::move(state));
}

const std::vector<KmzArchive::Entry> &KmzArchive::entries() const
{
    return m_state->entries;
}

namespace {

// The decompressed data of one entry, checked as it is read: libzip checks the CRC at
// the end, this that the data is exactly as long as the declared size.
class EntryStream {
public:
    EntryStream(const EntryStream &) = delete;
    EntryStream &operator=(const EntryStream &) = delete;
    ~EntryStream()
    {
        if (m_file)
            zip_fclose(m_file);
    }

    // Absent, with *error set, when the entry is over the cap or cannot be opened.
    static std::unique_ptr<EntryStream> open(zip_t *zip, const KmzArchive::Entry &entry, QString *error)
    {
        if (entry.size > kKmzMaxEntryBytes) {
            *error = QStringLiteral("Entry %1 is too large (%2 bytes)").arg(entry.name, QString::number(entry.size));
            return nullptr;
        }
        // zip_fopen_index, not zip_source_zip: libzip 1.7 hands a whole entry of a
        // zip_source_zip out as stored, neither inflated nor checked.
        zip_file_t *file = zip_fopen_index(zip, zip_uint64_t(entry.index), 0);
        if (!file) {
            *error = archiveErrorText(zip);
            return nullptr;
        }
        return std::unique_ptr<EntryStream>(new EntryStream(entry, file));
    }

    // Up to `length` bytes; 0 at the end once it is checked; -1 with error() set.
    zip_int64_t read(void *data, zip_uint64_t length)
    {
        if (m_delivered < m_entry.size) {
            // Capping the request at the remaining declared size keeps the stream from delivering
            // more than entry.size bytes. For example, with size 10 and length 8, the first call
            // reads 8, the next reads 2, and the call after that probes for one extra byte.
            const zip_int64_t n = zip_fread(m_file, data, std::min<zip_uint64_t>(length, m_entry.size - m_delivered));
            if (n < 0)
                return fail(libzipErrorText(zip_file_get_error(m_file)));
            // zip_fread returning 0 before the declared size is reached means the stored data
            // ended early.
            if (n == 0)
                return fail(QStringLiteral("Entry %1 is shorter than its declared size").arg(m_entry.name));
            m_delivered += zip_uint64_t(n);
            return n;
        }
        // Reading on to the end makes libzip check the CRC, and shows data beyond the
        // declared size.
        char extra = 0;
        // A one-byte probe suffices: any byte beyond the declared size makes the entry invalid.
        const zip_int64_t n = zip_fread(m_file, &extra, 1);
        if (n < 0)
            return fail(libzipErrorText(zip_file_get_error(m_file)));
        if (n > 0)
            return fail(QStringLiteral("Entry %1 is longer than its declared size").arg(m_entry.name));
        return 0;
    }

    const QString &error() const { return m_error; }

private:
    EntryStream(const KmzArchive::Entry &entry, zip_file_t *file) : m_entry(entry), m_file(file) {}

    zip_int64_t fail(QString text)
    {
        m_error = std::move(text);
        return -1;
    }

    KmzArchive::Entry m_entry;
    zip_file_t *m_file = nullptr;
    quint64 m_delivered = 0;
    QString m_error;
};

} // namespace

std::optional<QByteArray> KmzArchive::read(int index, QString *error) const
{
    auto fail = [error](QString text) -> std::optional<QByteArray> {
        if (error)
            *error = std::move(text);
        return std::nullopt;
    };
    // The index is checked against the listed entries before the stream is opened, so an
    // out-of-range index never reaches libzip.
    if (index < 0 || size_t(index) >= m_state->entries.size())
        return fail(QStringLiteral("No entry %1").arg(index));
    const Entry &entry = m_state->entries[size_t(index)];
    QString failure;
    const std::unique_ptr<EntryStream> stream = EntryStream::open(m_state->zip, entry, &failure);
    if (!stream)
        return fail(failure);
    // The buffer is sized to the declared size, which EntryStream::open has already capped, and
    // the stream never writes past that size.
    QByteArray content(qsizetype(entry.size), Qt::Uninitialized);
    qsizetype filled = 0;
    while (true) {
        // Once filled equals the size, the call asks for 0 bytes and reaches the end-of-entry
        // probe. For example, a 5-byte entry reads 5 bytes, then a 0-length call returns 0 and the
        // content is returned. A 0-byte entry goes straight to the probe.
        const zip_int64_t n = stream->read(content.data() + filled, zip_uint64_t(content.size() - filled));
        if (n < 0)
            return fail(stream->error());
        if (n == 0)
            return content;
        filled += qsizetype(n);
    }
}

std::optional<KmzArchive> KmzArchive::entryInMemory(int index, QString *error) const
{
    if (index < 0 || size_t(index) >= m_state->entries.size())
        return failWith(error, QStringLiteral("No entry %1").arg(index));
    QByteArray bytes;
    // The writer reports every failure by throwing GenericError, which is turned back into the
    // optional-and-error style of this class.
    try {
        KmzArchiveWriter writer;
        writer.copyEntry(*this, index);
        bytes = writer.finish();
    } catch (const GenericError &e) {
        return failWith(error, e.text());
    }
    // open keeps a reference to the local bytes, which the returned archive shares, so the data
    // outlives this function.
    return open(bytes, error);
}

KmzArchiveWriter::KmzArchiveWriter()
{
    zip_error_t zipError;
    zip_error_init(&zipError);
    // A null, zero-length buffer source grows as zip_close writes into it.
    m_buffer = zip_source_buffer_create(nullptr, 0, 0, &zipError);
    if (!m_buffer) {
        QString text = libzipErrorText(&zipError);
        zip_error_fini(&zipError);
        throw GenericError(QStringLiteral("Cannot create archive: %1").arg(text));
    }
    // Kept past zip_close so that the written bytes can be read back.
    zip_source_keep(m_buffer);
    // ZIP_TRUNCATE starts an empty archive in the new buffer.
    m_zip = zip_open_from_source(m_buffer, ZIP_TRUNCATE, &zipError);
    if (!m_zip) {
        QString text = libzipErrorText(&zipError);
        zip_error_fini(&zipError);
        // zip_source_keep raised the reference count, so the buffer is released twice, once for
        // the creation and once for the keep.
        zip_source_free(m_buffer);
        zip_source_free(m_buffer);
        m_buffer = nullptr;
        throw GenericError(QStringLiteral("Cannot create archive: %1").arg(text));
    }
    zip_error_fini(&zipError);
}

KmzArchiveWriter::~KmzArchiveWriter()
{
    // m_zip is still set only when finish() never closed it successfully; zip_discard then drops
    // the partly built archive without writing.
    if (m_zip)
        zip_discard(m_zip);
    if (m_buffer)
        zip_source_free(m_buffer);
}

namespace {

[[noreturn]] void throwArchiveError(zip_t *zip, const QString &what)
{
    throw GenericError(QStringLiteral("%1: %2").arg(what, archiveErrorText(zip)));
}

} // namespace

void KmzArchiveWriter::addFile(const QString &name, const QByteArray &content, quint8 opsys,
                               quint32 externalAttributes, std::time_t mtime)
{
    // The copy is kept in a std::list, whose elements never move, because libzip reads the buffer
    // only at zip_close, inside finish().
    m_contents.push_back(content);
    const QByteArray &kept = m_contents.back();
    // The trailing 0 tells libzip not to free the data, which stays owned by m_contents.
    zip_source_t *source = zip_source_buffer(m_zip, kept.constData(), zip_uint64_t(kept.size()), 0);
    if (!source)
        throwArchiveError(m_zip, QStringLiteral("Cannot add %1").arg(name));
    addSource(name, source, opsys, externalAttributes, mtime);
}

void KmzArchiveWriter::addSource(const QString &name, zip_source *source, quint8 opsys, quint32 externalAttributes,
                                 std::time_t mtime)
{
    const QString what = QStringLiteral("Cannot add %1").arg(name);
    const zip_int64_t index = zip_file_add(m_zip, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
    // libzip does not take the source when zip_file_add fails, so it is freed here before the
    // throw.
    if (index < 0) {
        zip_source_free(source);
        throwArchiveError(m_zip, what);
    }
    const auto i = zip_uint64_t(index);
    // Deflate is requested explicitly, and the mtime is set, because libzip would otherwise stamp
    // the entry with the current time.
    if (zip_set_file_compression(m_zip, i, ZIP_CM_DEFLATE, 0) != 0
        || zip_file_set_external_attributes(m_zip, i, 0, opsys, externalAttributes) != 0
        || zip_file_set_mtime(m_zip, i, mtime, 0) != 0)
        throwArchiveError(m_zip, what);
}

namespace {

// A libzip source that inflates one entry of another archive while the new archive is
// written, so that no entry is held whole in memory.
struct StreamedEntry {
    zip_t *from = nullptr;
    KmzArchive::Entry entry;
    QString *failure = nullptr;
    std::unique_ptr<EntryStream> stream;
    zip_error_t error;

    // Only the first failure is kept, so a later and vaguer one cannot hide its cause; libzip
    // itself sees a read error.
    zip_int64_t fail(const QString &detail)
    {
        if (failure->isEmpty())
            *failure = QStringLiteral("Cannot decompress %1: %2").arg(entry.name, detail);
        zip_error_set(&error, ZIP_ER_READ, 0);
        return -1;
    }

    zip_int64_t handle(void *data, zip_uint64_t length, zip_source_cmd_t command)
    {
        switch (command) {
        case ZIP_SOURCE_OPEN: {
            QString detail;
            stream = EntryStream::open(from, entry, &detail);
            return stream ? 0 : fail(detail);
        }
        case ZIP_SOURCE_READ: {
            const zip_int64_t n = stream->read(data, length);
            return n < 0 ? fail(stream->error()) : n;
        }
        case ZIP_SOURCE_CLOSE:
            stream.reset();
            return 0;
        case ZIP_SOURCE_STAT: {
            // ZIP_SOURCE_GET_ARGS checks that the buffer is large enough for a zip_stat_t and sets
            // error if it is not.
            auto *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error);
            if (!st)
                return -1;
            zip_stat_init(st);
            // Only the declared size is reported, so libzip must compress the data itself;
            // EntryStream then checks that the read length matches that size.
            st->size = entry.size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error, data, length);
        // FREE is listed even though callback handles it before handle is called; libzip sends it
        // when it releases the source.
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    static zip_int64_t callback(void *userdata, void *data, zip_uint64_t length, zip_source_cmd_t command)
    {
        auto *self = static_cast<StreamedEntry *>(userdata);
        // FREE is the last command libzip sends, so the object deletes itself here, and the
        // zip_error_t is finalized before the delete.
        if (command == ZIP_SOURCE_FREE) {
            zip_error_fini(&self->error);
            delete self;
            return 0;
        }
        // std::bad_alloc must not escape into libzip's C code, so it becomes an ordinary read
        // failure.
        try {
            return self->handle(data, length, command);
        } catch (const std::bad_alloc &) {
            return self->fail(QStringLiteral("out of memory"));
        }
    }
};

} // namespace

void KmzArchiveWriter::streamFile(const KmzArchive &sourceArchive, int index, std::time_t mtime)
{
    // at() throws std::out_of_range for a bad index before anything is added.
    const KmzArchive::Entry &entry = sourceArchive.entries().at(size_t(index));
    // The cap is checked now, not during finish(), so an oversized entry fails before the archive
    // is written.
    if (entry.size > kKmzMaxEntryBytes)
        throw GenericError(QStringLiteral("Cannot decompress %1: Entry %1 is too large (%2 bytes)")
                               .arg(entry.name, QString::number(entry.size)));
    // Holding a copy of the archive keeps the shared State, and with it the source zip_t, open
    // until the writer is destroyed.
    m_sources.push_back(sourceArchive);
    auto *streamed = new StreamedEntry;
    streamed->from = sourceArchive.m_state->zip;
    streamed->entry = entry;
    streamed->failure = &m_streamFailure;
    zip_error_init(&streamed->error);
    zip_source_t *source = zip_source_function(m_zip, &StreamedEntry::callback, streamed);
    if (!source) {
        // zip_source_function did not take ownership, so the StreamedEntry is released by hand.
        zip_error_fini(&streamed->error);
        delete streamed;
        throwArchiveError(m_zip, QStringLiteral("Cannot add %1").arg(entry.name));
    }
    addSource(entry.name, source, entry.opsys, entry.externalAttributes, mtime);
}

void KmzArchiveWriter::copyEntry(const KmzArchive &sourceArchive, int index)
{
    const KmzArchive::Entry &entry = sourceArchive.entries().at(size_t(index));
    const QString what = QStringLiteral("Cannot copy %1").arg(entry.name);
    m_sources.push_back(sourceArchive);
    zip_t *from = sourceArchive.m_state->zip;
    // With ZIP_FL_COMPRESSED, start 0 and length -1, the whole entry is taken still compressed, so
    // its compression method carries over unchanged.
    zip_source_t *source = zip_source_zip(m_zip, from, zip_uint64_t(index), ZIP_FL_COMPRESSED, 0, -1);
    if (!source)
        throwArchiveError(m_zip, what);
    const zip_int64_t added = zip_file_add(m_zip, entry.name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
    if (added < 0) {
        zip_source_free(source);
        throwArchiveError(m_zip, what);
    }
    const auto i = zip_uint64_t(added);
    // libzip stamps added entries with the current time; the copy keeps the source's.
    if (zip_file_set_external_attributes(m_zip, i, 0, entry.opsys, entry.externalAttributes) != 0
        || zip_file_set_mtime(m_zip, i, entry.mtime, 0) != 0)
        throwArchiveError(m_zip, what);
}

QByteArray KmzArchiveWriter::finish()
{
    // Counted before zip_close, because m_zip cannot be queried after a successful close.
    const bool empty = zip_get_num_entries(m_zip, 0) == 0;
    if (zip_close(m_zip) != 0) {
        // A streamed entry's own message names the entry and the cause, so it is preferred over
        // libzip's generic read error.
        if (!m_streamFailure.isEmpty())
            throw GenericError(m_streamFailure);
        throwArchiveError(m_zip, QStringLiteral("Cannot write archive"));
    }
    // After a successful zip_close the zip_t is gone, so it is cleared to keep the destructor from
    // discarding it again.
    m_zip = nullptr;
    if (empty) {
        // libzip writes nothing for an archive without entries; an empty ZIP is its
        // end-of-central-directory record alone.
        QByteArray eocd(22, '\0');
        eocd[0] = 'P';
        eocd[1] = 'K';
        eocd[2] = 5;
        eocd[3] = 6;
        return eocd;
    }
    auto failRead = [this]() {
        zip_error_t *e = zip_source_error(m_buffer);
        throw GenericError(QStringLiteral("Cannot read written archive: %1").arg(libzipErrorText(e)));
    };
    // The buffer survived zip_close only because of the earlier zip_source_keep, and it must be
    // opened again before it can be read.
    if (zip_source_open(m_buffer) != 0)
        failRead();
    QByteArray out;
    if (zip_source_seek(m_buffer, 0, SEEK_END) != 0) {
        zip_source_close(m_buffer);
        failRead();
    }
    // The length is taken by seeking to the end, because the buffer grew to an unknown size while
    // it was written.
    const zip_int64_t size = zip_source_tell(m_buffer);
    if (size < 0 || zip_source_seek(m_buffer, 0, SEEK_SET) != 0) {
        zip_source_close(m_buffer);
        failRead();
    }
    out.resize(qsizetype(size));
    qsizetype filled = 0;
    while (filled < out.size()) {
        const zip_int64_t n = zip_source_read(m_buffer, out.data() + filled, zip_uint64_t(out.size() - filled));
        // The length is already known, so a 0 before the buffer is full counts as an error, just
        // as a negative return does.
        if (n <= 0) {
            zip_source_close(m_buffer);
            failRead();
        }
        filled += qsizetype(n);
    }
    zip_source_close(m_buffer);
    return out;
}

} // namespace quorvix

namespace quorvix {

QString kmzOverLimitText(KmzOverLimit limit)
{
    switch (limit) {
    case KmzOverLimit::none:
        break;
    case KmzOverLimit::entrySize:
        // With the 64 MiB entry cap this reads "larger than 64 MiB"; the division is in whole MiB.
        return QStringLiteral("its route is larger than %1 MiB uncompressed").arg(kKmzMaxEntryBytes / (1024 * 1024));
    case KmzOverLimit::nodeCount:
        return QStringLiteral("its route has more XML elements than a mission needs");
    }
    // Reached for none and for any value outside the enum, and gives the empty string.
    return {};
}

} // namespace quorvix
