// Per-user protection of a stored credential: AES-256-GCM with a random key
// that lives in a file only this user can read. A protected value carries
// the prefix kProtectedPrefix; a value without it is plain text (written by
// hand or by an earlier version) and is read as it is.
#pragma once

#include <string>
#include <string_view>

namespace tessaro::platform {

inline constexpr std::string_view kProtectedPrefix = "tsaes1:";

// $XDG_CONFIG_HOME/tessaro/key.
std::string DefaultProtectionKeyPath();

bool IsProtectedText(std::string_view stored);

class TTextProtector {
  public:
    // The key file is created on the first Protect (mode 0600, its folder
    // 0700), never by Unprotect.
    explicit TTextProtector(std::string keyFilePath);

    // The protected form of `plain`; throws std::runtime_error when the key
    // file cannot be read or created.
    std::string Protect(std::string_view plain) const;

    struct TUnprotected {
        bool ok = false;
        std::string text;   // the plain text when ok
        std::string error;  // why not, never containing the value
    };
    // A plain value comes back as it is; a protected one is decrypted and
    // authenticated. A damaged value, a foreign key or a missing key file
    // gives ok false.
    TUnprotected Unprotect(std::string_view stored) const;

  private:
    std::string FKeyFilePath;
};

}  // namespace tessaro::platform
