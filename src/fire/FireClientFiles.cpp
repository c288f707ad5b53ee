// TFireConnection: remote file transfer: existence, whole and chunked download and upload, delete.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "fire/FireClientConnect.h"
#include "fire/FireCrypto.h"
#include "fire/FireJson.h"
#include "fire/FireMyDataInfo.h"
#include "fire/FireStreamString.h"

namespace tessaro {
namespace {

// Every path is sent through SendFileRequest except the existence check, which goes through Post.
constexpr const char* kFileIsExistsPath = "fire/file/fileisexists";
constexpr const char* kDownloadFilePath = "fire/file/downloadfile";
constexpr const char* kDownloadChunkPath = "fire/file/downloadchunkfile";
constexpr const char* kUploadFilePath = "fire/file/uploadfile";
constexpr const char* kUploadChunkPath = "fire/file/uploadchunkfile";
constexpr const char* kDeleteFilePath = "fire/file/deletefile";

// A reply of the file paths: the envelope's members and the whole text.
struct FileReply {
    // True only when "ResultBool" is exactly the text "true".
    bool ok = false;
    std::string out;
    std::string msg;  // "ResultMsg"
    std::string text;

    // What a refusal reports: "ResultMsg", or the whole reply when it is empty.
    const std::string& RefusalText() const { return msg.empty() ? text : msg; }
};

// A reply that does not parse leaves ok false and msg empty, so RefusalText falls back to the
// whole reply text.
FileReply ReadFileReply(std::string text) {
    FileReply reply;
    try {
        Json parsed = ParseJsonObject(text);
        reply.ok = JsonText(parsed, "ResultBool") == "true";
        reply.out = TakeJsonText(parsed, "ResultOut");
        reply.msg = JsonText(parsed, "ResultMsg");
    } catch (const std::exception&) {
        // Not an envelope: a refusal without "ResultMsg".
    }
    reply.text = std::move(text);
    return reply;
}

Json FileBody(const std::string& virtualPath, const std::string& remoteFile) {
    Json body;
    body["VirtualPath"] = virtualPath;
    body["RemoteFile"] = remoteFile;
    return body;
}

// One chunk of a chunked download as the server described it.
struct DownloadedChunk {
    std::string data;
    bool end = false;
    std::int64_t totalSize = 0;
    // Stays empty when the reply has no "StreamPosition", and then the position is not compared.
    std::optional<std::int64_t> position;  // echoed by servers that do
};

DownloadedChunk ReadDownloadedChunk(const std::string& out) {
    Json parsed = ParseJsonObject(out);
    DownloadedChunk chunk;
    chunk.data = Base64Decode(TakeJsonText(parsed, "FileData"));
    chunk.end = JsonText(parsed, "FileEnd") == "true";
    chunk.totalSize = JsonInt(parsed, "FileTotalSize");
    if (parsed.contains("StreamPosition")) {
        chunk.position = JsonInt(parsed, "StreamPosition");
    }
    return chunk;
}

// Why a chunk cannot be written where it was asked for, or empty: written
// anyway, it would corrupt the file or keep the loop from ending.
std::string ChunkMismatch(const DownloadedChunk& chunk, std::int64_t position,
                          std::int64_t chunkBlock, std::optional<std::int64_t> knownTotal) {
    const auto length = static_cast<std::int64_t>(chunk.data.size());
    // Example of a passing chunk: position 0, chunkBlock 4, totalSize 10, 4 bytes of data, end
    // false.
    if (chunk.position && *chunk.position != position) {
        return "文件分块位置不符: 请求" + std::to_string(position) + ", 返回" +
               std::to_string(*chunk.position);
    }
    // The total seen in the first reply must hold for every later chunk.
    if (knownTotal && *knownTotal != chunk.totalSize) {
        return "文件总长度在传输中改变: " + std::to_string(*knownTotal) + "->" +
               std::to_string(chunk.totalSize);
    }
    if (length > chunkBlock || position + length > chunk.totalSize) {
        return "文件分块长度不符: 位置" + std::to_string(position) + ", 长度" +
               std::to_string(length) + ", 文件长度" + std::to_string(chunk.totalSize);
    }
    // The end flag must agree with reaching the total. For example, at position 6 with 4 bytes and
    // a total of 10, end must be true.
    if (chunk.end != (position + length == chunk.totalSize)) {
        return "文件分块结束标志与文件长度不符";
    }
    // The position advances by length minus 1, so a non-final chunk shorter than 2 bytes would not
    // move it forward.
    if (!chunk.end && length < 2) {
        return "文件分块过短, 传输无法前进";
    }
    return {};
}

// The local file of a chunked download: opened for reading and writing,
// created when missing, never emptied at the start.
std::fstream OpenLocalForWriting(const std::string& path) {
    // Opening with in|out fails on a missing file, so the file is created empty first. No
    // truncation is requested, so existing bytes stay until they are overwritten.
    if (!std::filesystem::exists(path)) {
        std::ofstream(path, std::ios::binary);
    }
    return std::fstream(path, std::ios::in | std::ios::out | std::ios::binary);
}

bool ReadLocalFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A short read ending at end of file still counts as success; only a stream error fails.
    return !in.bad();
}

}  // namespace

platform::HttpResponse TFireConnection::SendFileRequest(const char* path, const std::string& body,
                                                        bool mayCompress) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = TokenUrl(Url() + "/" + path);
    request.headers = {{"Accept-Charset", "utf-8"}, {"Accept-Encoding", "zlib"}};
    // The body is compressed only when compression is allowed and its UTF-16 length exceeds
    // kPlainBodyLimit. It is then converted to UTF-16LE and zlib-compressed.
    if (mayCompress && Utf16Length(body) > kPlainBodyLimit) {
        request.headers.emplace_back("Content-Encoding", "zlib");
        request.headers.emplace_back("Content-Type", "text/plain; charset=unicode");
        request.body = ZCompress(Utf8ToUtf16LE(body));
    } else {
        request.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        request.body = body;
    }
    SetProxy(request);
    request.caFile = CaFile();
    request.connectTimeoutMs = kConnectTimeoutMs;
    request.responseTimeoutMs = kResponseTimeoutMs;
    request.maxResponseBytes = MaxReplySize();
    return platform::HttpSend(request);
}

bool TFireConnection::FileIsExists(std::string& QErrmsg, const std::string& QVirtualPath,
                                   const std::string& QRemoteFile) {
    // Post signs the token URL once more: token and time travel twice.
    std::string replyText;
    if (!Post(replyText, TokenUrl(Url() + "/" + kFileIsExistsPath),
              JsonDump(FileBody(QVirtualPath, QRemoteFile)))) {
        return false;
    }
    try {
        // A refused envelope reports its error text. A reply that cannot be parsed reports the
        // whole reply instead.
        const ResultEnvelope envelope = ReadResultEnvelope(ParseJsonObject(replyText), replyText);
        if (!envelope.ok) {
            QErrmsg = envelope.errorText;
        }
        return envelope.ok;
    } catch (const std::exception&) {
        QErrmsg = "错误:" + replyText;
        return false;
    }
}

bool TFireConnection::DownloadFile(std::string& QOutStream, std::string& QErrMsg,
                                   const std::string& QVirtualPath,
                                   const std::string& QRemoteFile) {
    QOutStream.clear();
    platform::HttpResponse response =
        SendFileRequest(kDownloadFilePath, JsonDump(FileBody(QVirtualPath, QRemoteFile)), true);
    // A status other than 200 returns false without setting QErrMsg.
    if (response.status != 200) {
        return false;
    }
    // "Accept-Ranges: bytes" marks the body as file content. Any other reply is treated as an
    // envelope, and its refusal text is returned.
    if (response.Header("Accept-Ranges") == "bytes") {
        QOutStream = std::move(response.body);
        return true;
    }
    // The raw body is kept in QOutStream even on refusal, and it is copied because it is decoded
    // afterwards.
    QOutStream = response.body;
    try {
        QErrMsg = ReadFileReply(DecodeReply(response)).RefusalText();
    } catch (const std::exception& e) {
        QErrMsg = e.what();
    }
    return false;
}

bool TFireConnection::DownloadChunkFile(std::string& QErrMsg, const std::string& QVirtualPath,
                                        const std::string& QRemoteFile,
                                        const std::string& QLocalFile, std::int64_t QChunkBlock,
                                        const TFileProgress& CallProc) {
    // A chunk of one byte would ask for the same byte for ever.
    if (QChunkBlock < 2) {
        QErrMsg = "分块大小不能小于2字节: " + std::to_string(QChunkBlock);
        return false;
    }
    // Existing local content is overwritten chunk by chunk rather than cleared at the start.
    std::fstream local = OpenLocalForWriting(QLocalFile);
    if (!local) {
        QErrMsg = "无法打开本地文件: " + QLocalFile;
        return false;
    }
    std::int64_t position = 0;
    std::int64_t total = 0;
    std::int64_t received = 0;
    std::optional<std::int64_t> knownTotal;
    bool end = false;
    // Sends the failure to the progress callback with its done flag false, using the last known
    // total and position.
    const auto fail = [&](const std::string& text) {
        QErrMsg = text;
        if (CallProc) {
            CallProc(total, position, false, QErrMsg);
        }
    };
    while (!end) {
        Json body = FileBody(QVirtualPath, QRemoteFile);
        body["ChunkBlock"] = QChunkBlock;
        body["StreamPosition"] = position;
        platform::HttpResponse response =
            SendFileRequest(kDownloadChunkPath, JsonDump(body), false);
        // An HTTP failure stores only the status code and does not call the callback.
        if (response.status != 200) {
            QErrMsg = std::to_string(response.status);
            break;
        }
        DownloadedChunk chunk;
        try {
            FileReply reply = ReadFileReply(DecodeReply(response));
            if (!reply.ok) {
                fail(reply.msg);
                break;
            }
            chunk = ReadDownloadedChunk(reply.out);
        } catch (const std::exception& e) {
            fail(e.what());
            break;
        }
        if (const std::string mismatch = ChunkMismatch(chunk, position, QChunkBlock, knownTotal);
            !mismatch.empty()) {
            fail(mismatch);
            break;
        }
        // Each chunk is written at the offset it was requested for, so overlapping chunks
        // overwrite the same bytes.
        local.seekp(position);
        local.write(chunk.data.data(), static_cast<std::streamsize>(chunk.data.size()));
        if (!local) {
            fail("无法写入本地文件: " + QLocalFile);
            break;
        }
        const auto length = static_cast<std::int64_t>(chunk.data.size());
        // received keeps the furthest byte written, which is the length the file is cut to at the
        // end.
        received = std::max(received, position + length);
        // The next request asks again for the last byte received; an empty
        // file's only chunk leaves the position where it was.
        position += std::max<std::int64_t>(length, 1) - 1;
        total = chunk.totalSize;
        knownTotal = total;
        end = chunk.end;
        if (CallProc) {
            CallProc(total, position, end, "");
        }
    }
    // The stream is closed before resize_file so that no buffered write lands after the cut.
    local.close();
    if (end) {
        // An older, longer local file keeps nothing behind the remote bytes.
        std::error_code error;
        std::filesystem::resize_file(QLocalFile, static_cast<std::uintmax_t>(received), error);
        if (error) {
            QErrMsg = "无法写入本地文件: " + QLocalFile;
            return false;
        }
    }
    // After any break, end is still false, and the function reports failure.
    return end;
}

bool TFireConnection::UploadFile(std::string& QErrMsg, const std::string& QVirtualPath,
                                 const std::string& QRemoteFile, const std::string& QLocalFile) {
    std::string content;
    if (!ReadLocalFile(QLocalFile, content)) {
        QErrMsg = "无法读取本地文件: " + QLocalFile;
        return false;
    }
    Json body = FileBody(QVirtualPath, QRemoteFile);
    body["FileData"] = StreamToBase64(content);
    // Swapping with an empty string frees the file's bytes before the request, since the body
    // already holds their Base64 form.
    std::string().swap(content);
    platform::HttpResponse response = SendFileRequest(kUploadFilePath, JsonDump(body), true);
    if (response.status != 200) {
        return false;
    }
    FileReply reply = ReadFileReply(DecodeReply(response));
    // On success, QErrMsg receives the whole reply text rather than an error.
    QErrMsg = reply.ok ? reply.text : reply.RefusalText();
    return reply.ok;
}

bool TFireConnection::UploadChunkFile(std::string& QErrMsg, const std::string& QVirtualPath,
                                      const std::string& QRemoteFile, const std::string& QLocalFile,
                                      std::int64_t QChunkBlock, const TFileProgress& CallProc) {
    QErrMsg.clear();
    if (QChunkBlock < 1) {
        QErrMsg = "分块大小不能小于1字节: " + std::to_string(QChunkBlock);
        return false;
    }
    // Opening at the end lets tellg give the file size.
    std::ifstream local(QLocalFile, std::ios::binary | std::ios::ate);
    if (!local) {
        QErrMsg = "无法读取本地文件: " + QLocalFile;
        return false;
    }
    const std::int64_t size = local.tellg();
    std::int64_t position = 0;
    bool last = false;
    while (!last) {
        std::int64_t length = QChunkBlock;
        // Example with size 10 and block 4: chunks at 0 and 4, then at 8 the sum 8+4 >= 10 gives a
        // last chunk of 2. An empty file sends one empty, last chunk.
        if (position + QChunkBlock >= size) {
            length = size - position;
            last = true;
        }
        std::string chunk(static_cast<std::size_t>(length), '\0');
        local.seekg(position);
        if (!local.read(chunk.data(), static_cast<std::streamsize>(length))) {
            QErrMsg = "无法读取本地文件: " + QLocalFile;
            return false;
        }
        Json body = FileBody(QVirtualPath, QRemoteFile);
        body["StreamPostion"] = position;  // the path's own spelling
        body["FileData"] = StreamToBase64(chunk);
        platform::HttpResponse response = SendFileRequest(kUploadChunkPath, JsonDump(body), true);
        if (response.status != 200) {
            // The error carries the status and the HTTP reason phrase.
            QErrMsg = std::to_string(response.status) + "->" + response.reason;
            return false;
        }
        FileReply reply = ReadFileReply(DecodeReply(response));
        if (!reply.ok) {
            QErrMsg = reply.RefusalText();
            // The callback hears of a refusal only when the server gave a "ResultMsg".
            if (CallProc && !reply.msg.empty()) {
                CallProc(size, position, last, QErrMsg);
            }
            return false;
        }
        position += length;
        if (CallProc) {
            CallProc(size, position, last, "");
        }
    }
    return true;
}

bool TFireConnection::DeleteFile(const std::string& QVirtualPath, const std::string& QRemoteFile,
                                 std::string& QErrMsg) {
    platform::HttpResponse response =
        SendFileRequest(kDeleteFilePath, JsonDump(FileBody(QVirtualPath, QRemoteFile)), true);
    if (response.status != 200) {
        return false;
    }
    FileReply reply = ReadFileReply(DecodeReply(response));
    // On success, QErrMsg receives the whole reply text; on refusal, it receives RefusalText.
    QErrMsg = reply.ok ? reply.text : reply.RefusalText();
    return reply.ok;
}

}  // namespace tessaro
