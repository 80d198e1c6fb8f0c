#pragma once

#include <QByteArray>
#include <QString>

#include <ctime>
#include <list>
#include <memory>
#include <optional>
#include <vector>

struct zip;
struct zip_source;

namespace quorvix {

// Largest uncompressed entry the mission readers accept. Mission files are a few hundred
// kilobytes; the cap keeps a crafted archive from inflating into gigabytes.
inline constexpr quint64 kKmzMaxEntryBytes = 64ull * 1024 * 1024;
// Largest KMZ file the app reads at all. A mission holds a few entries within the entry cap;
// a file beyond this is no mission the app can read, and is never loaded.
inline constexpr qint64 kKmzMaxFileBytes = 256ll * 1024 * 1024;

// Why a mission file was refused although it may be a mission: it is larger than the
// readers take, not malformed.
enum class KmzOverLimit { none, entrySize, nodeCount };
// The reason as the logs and the details say it; empty for none.
QString kmzOverLimitText(KmzOverLimit limit);

// A ZIP archive read from memory or from a file. Entries are listed in the order of the central
// directory. Cheap to copy (the copies share one open archive); not for use from two
// threads at once.
class KmzArchive {
public:
    struct Entry {
        int index = 0;
        QString name;
        // Declared uncompressed size.
        quint64 size = 0;
        quint64 compressedSize = 0;
        quint16 compressionMethod = 0;
        std::time_t mtime = 0;
        quint8 opsys = 0;
        quint32 externalAttributes = 0;

        // A folder entry: its name ends with "/".
        bool isFolder() const { return name.endsWith(QLatin1Char('/')); }
    };

    // Absent for zero bytes (libzip would open those as an empty archive) and for
    // anything that is not a readable ZIP archive; *error then says why.
    // The archive keeps a reference to the bytes (no copy); bytes made with
    // QByteArray::fromRawData must outlive it.
    static std::optional<KmzArchive> open(const QByteArray &bytes, QString *error = nullptr);
    // Reads the archive from the file as its entries are read, so only what is inflated is
    // held in memory. Absent, with *error set, for a file that cannot be opened, one larger
    // than kKmzMaxFileBytes (refused before anything is read) and anything that is not a
    // readable ZIP archive.
    static std::optional<KmzArchive> openFile(const QString &path, QString *error = nullptr);

    const std::vector<Entry> &entries() const;

    // The entry's uncompressed bytes (empty for a 0-byte entry), or absent when it
    // cannot be read: a deflate or CRC error, encryption, an unsupported method, a size
    // that differs from the declared one, or a declared size above kKmzMaxEntryBytes
    // (refused before anything is allocated). *error then says why.
    std::optional<QByteArray> read(int index, QString *error = nullptr) const;

    // An archive in memory that holds this entry alone (its entry 0), as it is stored, still
    // compressed: reading it touches no file. Absent, with *error set, when the entry's
    // stored bytes cannot be read.
    std::optional<KmzArchive> entryInMemory(int index, QString *error = nullptr) const;

private:
    friend class KmzArchiveWriter;
    struct State;
    explicit KmzArchive(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    static std::optional<KmzArchive> openSource(std::shared_ptr<State> state, zip_source *source, QString *error);
    std::shared_ptr<State> m_state;
};

// Builds a new ZIP archive in memory. Every failure throws GenericError.
class KmzArchiveWriter {
public:
    KmzArchiveWriter();
    ~KmzArchiveWriter();
    KmzArchiveWriter(const KmzArchiveWriter &) = delete;
    KmzArchiveWriter &operator=(const KmzArchiveWriter &) = delete;

    // A deflated file entry with a UTF-8 name and the given external attributes.
    void addFile(const QString &name, const QByteArray &content, quint8 opsys, quint32 externalAttributes,
                 std::time_t mtime);
    // A deflated file entry whose content is inflated from the source entry while
    // finish() writes, with the same checks as KmzArchive::read (the size cap at once,
    // the rest in finish(), which then throws). The source must stay alive until finish().
    void streamFile(const KmzArchive &source, int index, std::time_t mtime);
    // The source entry as it is stored (compressed data, method, time and attributes
    // kept). The source archive must stay alive until finish().
    void copyEntry(const KmzArchive &source, int index);
    // Writes the central directory and returns the archive's bytes.
    QByteArray finish();

private:
    void addSource(const QString &name, zip_source *source, quint8 opsys, quint32 externalAttributes,
                   std::time_t mtime);

    zip_source *m_buffer = nullptr;
    zip *m_zip = nullptr;
    std::list<QByteArray> m_contents;
    std::vector<KmzArchive> m_sources;
    // The first failure of a streamed entry, with its name.
    QString m_streamFailure;
};

} // namespace quorvix
