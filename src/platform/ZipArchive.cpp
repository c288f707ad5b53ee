/*
 * Extracts one named entry from a zip archive into a file, writes an archive holding a single
 * entry, and makes a temporary folder that is removed together with its contents. The archive
 * handle sits in a unique_ptr whose deleter is zip_discard, so any exception abandons the archive
 * unwritten. Only WriteZipEntry's explicit zip_close commits changes. Failures become a ZipError
 * carrying libzip's message.
 */
#include "platform/ZipArchive.h"

#include <stdlib.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

namespace tessaro::platform {
namespace {

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;
using EntryFile = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

Archive OpenArchive(const std::filesystem::path& path, int flags) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), flags, &error);
    if (archive == nullptr) {
        zip_error_t why;
        // zip_open reports only a numeric code, so a zip_error_t is built from that code to get
        // the readable text.
        zip_error_init_with_code(&why, error);
        const std::string text = zip_error_strerror(&why);
        zip_error_fini(&why);
        throw ZipError("cannot open the archive " + path.filename().string() + ": " + text);
    }
    return Archive(archive, &zip_discard);
}

void CopyEntry(zip_file_t* entry, std::ofstream& out, const std::string& entryName,
               std::size_t maxSize) {
    char buffer[64 * 1024];
    std::size_t total = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(entry, buffer, sizeof buffer);
        if (got < 0) {
            throw ZipError("the archive entry " + entryName +
                           " is corrupt: " + zip_file_strerror(entry));
        }
        if (got == 0) {
            return;
        }
        total += static_cast<std::size_t>(got);
        // The size is checked before writing, so the target never holds more than maxSize bytes.
        // With maxSize 100000 and 65536-byte reads, the second read brings the total to 131072 and
        // throws with only 65536 bytes written.
        if (total > maxSize) {
            throw ZipError("the archive entry " + entryName + " is larger than " +
                           std::to_string(maxSize) + " bytes");
        }
        out.write(buffer, got);
        if (!out) {
            throw ZipError("cannot write the extracted entry " + entryName);
        }
    }
}

}  // namespace

void ExtractZipEntry(const std::filesystem::path& archivePath, const std::string& entryName,
                     const std::filesystem::path& target, std::size_t maxSize) {
    Archive archive = OpenArchive(archivePath, ZIP_RDONLY | ZIP_CHECKCONS);
    // The name is compared as stored: no case folding, no path resolution,
    // so only exactly this root entry can ever be extracted.
    const zip_int64_t index = zip_name_locate(archive.get(), entryName.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) {
        throw ZipError("the archive holds no entry " + entryName);
    }
    EntryFile entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0),
                    &zip_fclose);
    if (!entry) {
        throw ZipError("cannot read the archive entry " + entryName + ": " +
                       zip_strerror(archive.get()));
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw ZipError("cannot create " + target.string());
    }
    // A failed copy leaves no partial or oversized file: the stream is closed, the target removed,
    // and the original exception passed on.
    try {
        CopyEntry(entry.get(), out, entryName, maxSize);
    } catch (...) {
        out.close();
        std::error_code ignored;
        std::filesystem::remove(target, ignored);
        throw;
    }
}

void WriteZipEntry(const std::filesystem::path& archivePath, const std::string& entryName,
                   const std::string& data) {
    // ZIP_TRUNCATE empties an existing archive, so the result holds only this entry.
    Archive archive = OpenArchive(archivePath, ZIP_CREATE | ZIP_TRUNCATE);
    // A freep of 0 leaves `data` owned by the caller. libzip reads it only at zip_close below,
    // while `data` is still alive.
    zip_source_t* source = zip_source_buffer(archive.get(), data.data(), data.size(), 0);
    const zip_int64_t index = source == nullptr ? -1
                                                : zip_file_add(archive.get(), entryName.c_str(),
                                                               source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // On success the archive owns the source, so only a failed add leaves it to be freed here.
        if (source != nullptr) {
            zip_source_free(source);
        }
        throw ZipError("cannot add " + entryName +
                       " to the archive: " + zip_strerror(archive.get()));
    }
    // The fastest deflate level: archives are written while a caller waits,
    // and most of the gain of compression comes at the first level.
    zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    // zip_close frees the handle on success, so the handle is taken out of the unique_ptr first.
    // On failure it is still open and must be discarded by hand.
    zip_t* raw = archive.release();
    if (zip_close(raw) != 0) {
        const std::string why = zip_strerror(raw);
        zip_discard(raw);
        throw ZipError("cannot write the archive " + archivePath.filename().string() + ": " + why);
    }
}

TempFolder::TempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the folder with mode
    // 0700.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder");
    }
    FPath = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(FPath, ignored);
}

}  // namespace tessaro::platform
