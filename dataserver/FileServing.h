// Serving files from a folder over plain GET and HEAD: names that can never
// leave the folder, files opened once and streamed from disk with their
// length, validators, digest and single ranges. The update downloads, the
// file web server, the cloud-disk emulation and the file store all serve
// their files this way.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/DurableFile.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tessaro::dataserver {

// A control character (below 0x20, or DEL): never part of a name we serve.
bool IsControl(char c);

// A name below a served folder: relative, "/" between non-empty components,
// none of them "." or ".." or a digest record's name (FileDigests.h), no
// backslash, NUL or other control character.
bool IsSafeFileName(std::string_view name);

// Opens the regular file `name` below `root` for reading. Nothing (an empty
// handle) when the name is not safe, the file is missing or not a regular
// file, or it resolves (through symbolic links) to a place outside `root`.
platform::UniqueFd OpenBelow(const std::filesystem::path& root, std::string_view name);

class FileDigests;

// Answers `request` with an open file, as application/octet-stream with
// Content-Length, "Accept-Ranges: bytes", a strong ETag (from the digest),
// Last-Modified and Repr-Digest (the SHA-256 of the whole file, on every
// answer). A GET or HEAD gets one satisfiable Range as 206 with
// Content-Range, an unsatisfiable one as 416 with "Content-Range: bytes
// */size", subject to If-Range (ByteRanges.h); any other method, the whole
// file. The file is read one block at a time while it is sent, so a large
// file never sits in memory, and never compressed.
void StreamFile(platform::UniqueFd file, const httplib::Request& request,
                httplib::Response& response, FileDigests& digests);

// The answer to a file that cannot be served: 404 with the text "文件不存在".
void SendFileMissing(httplib::Response& response);

}  // namespace tessaro::dataserver
