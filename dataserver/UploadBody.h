// The body of a file-store upload ("uploadfile", "uploadchunkfile") read as
// a stream, never held decoded: a compressed body is inflated piece by
// piece (within its bound), turned from UTF-16LE into UTF-8 and scanned as
// JSON; the members other than "FileData" (a few short values) are gathered,
// and the Base64 text of "FileData" is decoded as it passes, so a body that
// inflates to a large file costs memory for its pieces only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "dataserver/DataServer.h"
#include "fire/FireJson.h"

namespace tessaro::dataserver {

// A body the store refuses for what it holds; the text is the reply's
// "ResultMsg".
class UploadRefusal : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// How many bytes the members other than "FileData" may take, names and
// values in their JSON form.
inline constexpr std::size_t kUploadMembersBytes = 64 * 1024;

class UploadBody {
  public:
    explicit UploadBody(const EncodedBody& body) : FBody(body) {}

    struct Contents {
        Json members;                 // every member but a "FileData" text
        std::uint64_t dataBytes = 0;  // the bytes "FileData" decodes to
    };

    // Reads the whole body: refuses it when it is no JSON object, not valid
    // text, inflates beyond its bound, holds "FileData" twice, a "FileData"
    // that is neither text nor null, or text that is no Base64; hands the
    // decoded bytes of "FileData" to `sink` in pieces when one is given.
    // Reading again gives the same, so a caller may check a body whole
    // before it writes anything, then read it again into place.
    Contents Read(const std::function<void(std::string_view)>& sink = nullptr) const;

  private:
    EncodedBody FBody;
};

}  // namespace tessaro::dataserver
