// Serving files from a folder over plain GET and HEAD: names that can never
// leave the folder, files opened once and streamed from disk with their
// length and single ranges. The update downloads, the file web server and
// the cloud-disk emulation all serve their files this way.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/DurableFile.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace tessaro::dataserver {

// A control character (below 0x20, or DEL): never part of a name we serve.
bool IsControl(char c);

// A name below a served folder: relative, "/" between non-empty components,
// none of them "." or "..", no backslash, NUL or other control character.
bool IsSafeFileName(std::string_view name);

// Opens the regular file `name` below `root` for reading. Nothing (an empty
// handle) when the name is not safe, the file is missing or not a regular
// file, or it resolves (through symbolic links) to a place outside `root`.
platform::UniqueFd OpenBelow(const std::filesystem::path& root, std::string_view name);

// Makes an open file the response body, as application/octet-stream with
// Content-Length and "Accept-Ranges: bytes"; the HTTP library answers a
// single Range with 206. The file is read one block at a time while it is
// sent, so a large file never sits in memory.
void StreamFile(platform::UniqueFd file, httplib::Response& response);

// The answer to a file that cannot be served: 404 with the text "文件不存在".
void SendFileMissing(httplib::Response& response);

}  // namespace tessaro::dataserver
