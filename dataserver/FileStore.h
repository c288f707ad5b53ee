// The server's file store behind the "fire/file/" paths: each virtual path
// of the settings (`--file-store NAME=DIR`) is a folder; a remote file name
// is a relative name below it. Requests name their caller by token and time.
//   fire/file/fileisexists      envelope; ResultBool true when the file exists
//   fire/file/downloadfile      the file's bytes with "Accept-Ranges: bytes",
//                               or an envelope with the refusal
//   fire/file/downloadchunkfile envelope; ResultOut {FileData, FileEnd,
//                               FileTotalSize, StreamPosition}
//   fire/file/uploadfile        the whole file, put in place in one rename
//   fire/file/uploadchunkfile   one chunk written at StreamPostion; the file
//                               then ends with that chunk
//   fire/file/deletefile        removes the file
// No name reaches outside its folder: "." and ".." components, absolute
// names, backslashes, control characters (NUL among them) and symbolic links
// anywhere on the way are refused; files never grow beyond
// `fileStoreMaxBytes`.
#pragma once

#include <cstddef>

#include "dataserver/DataServer.h"

namespace tessaro::dataserver {

// The largest chunk one "downloadchunkfile" request may ask for.
inline constexpr std::size_t kMaxChunkBytes = std::size_t{64} << 20;

// Creates the configured folders that are missing and adds the routes.
void AddFileStoreRoutes(DataServer& server);

}  // namespace tessaro::dataserver
