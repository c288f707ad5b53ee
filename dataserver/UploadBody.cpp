#include "dataserver/UploadBody.h"

#include <string>

#include "fire/FireCrypto.h"
#include "fire/FireStreamString.h"
#include "platform/AsciiText.h"

namespace tessaro::dataserver {
namespace {

// Pieces of an uncompressed body; an inflated one comes in the inflater's.
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr char kDataMember[] = "FileData";
constexpr char kNotBase64Text[] = "FileData不是有效的Base64文本";

bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Walks the JSON text of an upload as it arrives. The structure of the
// outer object is checked here; the members other than "FileData" are kept
// in their JSON form and parsed at the end; the characters of a "FileData"
// text go to the Base64 decoder, and its bytes to the sink.
class Scanner {
  public:
    Scanner(std::size_t bodyBytes, const std::function<void(std::string_view)>& sink)
        : FBodyBytes(bodyBytes), FSink(sink) {}

    void Add(std::string_view text) {
        std::size_t at = 0;
        while (at < text.size()) {
            at = FState == State::InData ? AddData(text, at) : Step(text, at);
        }
    }

    UploadBody::Contents Finish() {
        if (FState != State::End) {
            RefuseJson();
        }
        UploadBody::Contents contents;
        contents.members = ParseJsonObject("{" + FMembers + "}", kRequestBodySubject);
        const auto data = contents.members.find(kDataMember);
        if (data != contents.members.end() && !data->is_null()) {
            throw UploadRefusal(kNotBase64Text);
        }
        contents.dataBytes = FDataBytes;
        return contents;
    }

  private:
    enum class State {
        BeforeObject,
        BeforeKey,
        InKey,
        AfterKey,
        BeforeValue,
        InValue,
        InData,
        AfterValue,
        End
    };

    [[noreturn]] void RefuseJson() const {
        throw std::runtime_error(std::string(kRequestBodySubject) + " is not valid JSON (" +
                                 std::to_string(FBodyBytes) + " bytes)");
    }

    [[noreturn]] static void RefuseMembersSize() {
        throw UploadRefusal("请求正文中FileData以外的成员过大: 上限" +
                            std::to_string(kUploadMembersBytes) + "字节");
    }

    void Keep(char c) {
        if (FMembers.size() >= kUploadMembersBytes) {
            RefuseMembersSize();
        }
        FMembers += c;
    }

    // One character outside a "FileData" text; returns where to go on.
    std::size_t Step(std::string_view text, std::size_t at) {
        const char c = text[at];
        switch (FState) {
            case State::BeforeObject:
                return Expect(c, '{', State::BeforeKey, at);
            case State::BeforeKey:
                if (c == '}' && !FAnyMember) {
                    FState = State::End;
                    return at + 1;
                }
                return Expect(c, '"', State::InKey, at);
            case State::InKey:
                return KeyCharacter(c, at);
            case State::AfterKey:
                return Expect(c, ':', State::BeforeValue, at);
            case State::BeforeValue:
                return ValueStart(c, at);
            case State::InValue:
                return ValueCharacter(c, at);
            case State::AfterValue:
                if (c == ',') {
                    FState = State::BeforeKey;
                    return at + 1;
                }
                return Expect(c, '}', State::End, at);
            case State::End:
            case State::InData:
                break;
        }
        if (!IsJsonSpace(c)) {
            RefuseJson();
        }
        return at + 1;
    }

    // Blanks, then `wanted`, which leads to `next`.
    std::size_t Expect(char c, char wanted, State next, std::size_t at) {
        if (c == wanted) {
            FState = next;
            if (next == State::InKey) {
                FKey = "\"";
            }
            return at + 1;
        }
        if (!IsJsonSpace(c)) {
            RefuseJson();
        }
        return at + 1;
    }

    std::size_t KeyCharacter(char c, std::size_t at) {
        FKey += c;
        if (FKey.size() > kUploadMembersBytes) {
            RefuseMembersSize();
        }
        if (FEscape) {
            FEscape = false;
        } else if (c == '\\') {
            FEscape = true;
        } else if (c == '"') {
            FState = State::AfterKey;
        }
        return at + 1;
    }

    bool KeyIsData() const {
        try {
            return Json::parse(FKey).get<std::string>() == kDataMember;
        } catch (const Json::exception&) {
            RefuseJson();
        }
    }

    std::size_t ValueStart(char c, std::size_t at) {
        if (IsJsonSpace(c)) {
            return at + 1;
        }
        const bool data = KeyIsData();
        if (data && FDataSeen) {
            throw UploadRefusal("FileData重复");
        }
        FDataSeen = FDataSeen || data;
        FAnyMember = true;
        if (data && c == '"') {
            FState = State::InData;
            return at + 1;
        }
        if (!FMembers.empty()) {
            Keep(',');
        }
        for (const char k : FKey) {
            Keep(k);
        }
        Keep(':');
        FState = State::InValue;
        FDepth = 0;
        FInString = false;
        FValueBegun = false;
        return ValueCharacter(c, at);
    }

    // One character of a kept value: a string, a number or literal, or an
    // object or array, which end where their nesting does.
    std::size_t ValueCharacter(char c, std::size_t at) {
        if (FInString) {
            Keep(c);
            if (FEscape) {
                FEscape = false;
            } else if (c == '\\') {
                FEscape = true;
            } else if (c == '"') {
                FInString = false;
                EndValueIfWhole();
            }
            return at + 1;
        }
        if (FDepth == 0 && FValueBegun && (c == ',' || c == '}' || IsJsonSpace(c))) {
            FState = State::AfterValue;  // a number or literal ended
            return at;
        }
        Keep(c);
        FValueBegun = true;
        if (c == '"') {
            FInString = true;
        } else if (c == '{' || c == '[') {
            ++FDepth;
        } else if (c == '}' || c == ']') {
            if (FDepth == 0) {
                RefuseJson();
            }
            --FDepth;
            EndValueIfWhole();
        }
        return at + 1;
    }

    void EndValueIfWhole() {
        if (FDepth == 0) {
            FState = State::AfterValue;
        }
    }

    // Characters of the "FileData" text from `at` on; returns where to go on.
    std::size_t AddData(std::string_view text, std::size_t at) {
        if (FEscape) {
            return DataEscape(text[at], at);
        }
        std::size_t end = at;
        while (end < text.size() && text[end] != '"' && text[end] != '\\' &&
               static_cast<unsigned char>(text[end]) >= 0x20) {
            ++end;
        }
        Decode(text.substr(at, end - at));
        if (end == text.size()) {
            return end;
        }
        if (text[end] == '"') {
            FinishData();
            FState = State::AfterValue;
        } else if (text[end] == '\\') {
            FEscape = true;
            FHex = -1;
        } else {
            RefuseJson();  // a control character within a JSON text
        }
        return end + 1;
    }

    // The character after a backslash, or one of the four digits of "\u".
    std::size_t DataEscape(char c, std::size_t at) {
        if (FHex >= 0) {
            const int digit = platform::HexDigitValue(c);
            if (digit < 0) {
                RefuseJson();
            }
            FUnit = FUnit << 4 | digit;
            if (++FHex == 4) {
                FEscape = false;
                // Base64 is ASCII: any other character refuses the text.
                if (FUnit >= 0x80) {
                    throw UploadRefusal(kNotBase64Text);
                }
                Decode(std::string(1, static_cast<char>(FUnit)));
            }
            return at + 1;
        }
        static constexpr std::string_view kEscaped = "\"\\/bfnrt";
        static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
        if (c == 'u') {
            FHex = 0;
            FUnit = 0;
            return at + 1;
        }
        const std::size_t which = kEscaped.find(c);
        if (which == std::string_view::npos) {
            RefuseJson();
        }
        FEscape = false;
        Decode(kMeant.substr(which, 1));
        return at + 1;
    }

    void Decode(std::string_view base64) {
        try {
            FBase64.Add(base64, FDecoded);
        } catch (const std::runtime_error&) {
            throw UploadRefusal(kNotBase64Text);
        }
        Deliver();
    }

    void FinishData() {
        try {
            FBase64.Finish(FDecoded);
        } catch (const std::runtime_error&) {
            throw UploadRefusal(kNotBase64Text);
        }
        Deliver();
    }

    void Deliver() {
        FDataBytes += FDecoded.size();
        if (FSink && !FDecoded.empty()) {
            FSink(FDecoded);
        }
        FDecoded.clear();
    }

    const std::size_t FBodyBytes;
    const std::function<void(std::string_view)>& FSink;
    State FState = State::BeforeObject;
    std::string FKey;      // the current member's name in its JSON form
    std::string FMembers;  // the kept members, "name":value joined by ","
    bool FAnyMember = false;
    bool FEscape = false;    // after a backslash in a text
    bool FInString = false;  // within a text of a kept value
    int FDepth = 0;          // open objects and arrays of a kept value
    bool FValueBegun = false;
    bool FDataSeen = false;
    int FHex = -1;  // digits of "\u" read so far, or -1 outside one
    unsigned FUnit = 0;
    Base64Decoder FBase64;
    std::string FDecoded;
    std::uint64_t FDataBytes = 0;
};

}  // namespace

UploadBody::Contents UploadBody::Read(const std::function<void(std::string_view)>& sink) const {
    Scanner scanner(FBody.bytes.size(), sink);
    if (FBody.zlib) {
        Utf16LEDecoder utf16;
        std::string text;
        ZDecompressTo(FBody.bytes, FBody.inflatedLimit, [&](std::string_view piece) {
            utf16.Add(piece, text);
            scanner.Add(text);
            text.clear();
        });
        utf16.Finish();
    } else {
        if (!IsValidUtf8(FBody.bytes)) {
            throw TextDecodeError("the request body is not valid UTF-8 text");
        }
        for (std::size_t at = 0; at < FBody.bytes.size(); at += kPieceBytes) {
            scanner.Add(FBody.bytes.substr(at, kPieceBytes));
        }
    }
    return scanner.Finish();
}

}  // namespace tessaro::dataserver
