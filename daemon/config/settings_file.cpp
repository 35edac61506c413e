/*
 * Implements the settings file format for both directions. decipherSettings checks size and block
 * alignment, runs two-key Triple DES in ECB through runCipher with OpenSSL's padding off, strips
 * the file's own count-byte padding, cuts at the first NUL and converts from the ANSI code page.
 * encipherSettings reverses those steps. readSettingsFile feeds decipherSettings at most the size
 * limit from disk, and describe turns each error into the sentence cv5cfg shows.
 */
#include "daemon/config/settings_file.h"

#include "platform/codepage.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

namespace cv5::daemon {

namespace {

// Only the first 16 characters (K1, K2) play a part.
constexpr std::string_view kBuiltinKeyText = "Brackwold@1998+Quindle = 4";

// One deleter type with two overloads lets both unique_ptrs below free through the matching
// OpenSSL call.
struct CipherDeleter {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Runs DES-EDE-ECB (from OpenSSL's default provider) over whole blocks, without OpenSSL's padding:
// the file has its own padding rule.
std::optional<std::string> runCipher(std::string_view in, const SettingsKey& key, bool encrypt) {
    // The null library context means the default one. When the cipher cannot be fetched the
    // function returns nullopt, and callers report that as CipherUnavailable.
    std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher(EVP_CIPHER_fetch(nullptr, "DES-EDE-ECB", nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx)
        return std::nullopt;
    if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return std::nullopt;
    // The buffer leaves room for one extra block beyond the input. With padding off and input in
    // whole blocks, written plus last ends up equal to the input size, and the resize trims to
    // that.
    std::string out(in.size() + kSettingsBlockBytes, '\0');
    int written = 0;
    int last = 0;
    auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
    // Both callers bound the input to 20480 bytes first, so the int conversion keeps the whole
    // size.
    if (EVP_CipherUpdate(ctx.get(), outBytes, &written, reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), outBytes + written, &last) != 1)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

} // namespace

// The first 16 characters of the key text are copied byte for byte: bytes 0-7 become K1 and bytes
// 8-15 become K2.
SettingsKey builtinSettingsKey() {
    SettingsKey key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(kBuiltinKeyText[i]);
    return key;
}

QString describe(SettingsError error) {
    switch (error) {
    case SettingsError::None:
        return QStringLiteral("no error");
    case SettingsError::NoProductKey:
        return QStringLiteral("the product's registry key is missing");
    case SettingsError::NoInstallPath:
        return QStringLiteral("the registry value \"Path\" is missing, empty or too long");
    case SettingsError::BadKeySetting:
        return QStringLiteral("the registry value \"SettingsFileKey\" is not 16 bytes of binary data");
    case SettingsError::Unreadable:
        return QStringLiteral("the file cannot be read");
    case SettingsError::TooLarge:
        return QStringLiteral("the file is larger than %1 bytes").arg(kSettingsFileMaxBytes);
    case SettingsError::Empty:
        return QStringLiteral("the file is empty");
    case SettingsError::BadLength:
        return QStringLiteral("the file's length is not a multiple of %1 bytes").arg(kSettingsBlockBytes);
    case SettingsError::BadPadding:
        return QStringLiteral("bad padding byte: the file was not written with this key, or is damaged");
    case SettingsError::BadText:
        return QStringLiteral("the text is not in the ANSI code page (Windows-1252)");
    case SettingsError::TextTooLong:
        return QStringLiteral("the text does not fit in %1 bytes").arg(kSettingsFileMaxBytes);
    case SettingsError::CipherUnavailable:
        return QStringLiteral("OpenSSL offers no DES-EDE-ECB cipher");
    case SettingsError::ParseFailed:
        return QStringLiteral("the text is not a valid settings document");
    }
    // Reached only for a value outside the enumerators listed above.
    return QStringLiteral("unknown error");
}

// Checks run in order: empty, too large, not whole blocks, cipher, padding, code page, length. For
// example, a 24-byte file whose last deciphered byte is 5 keeps 19 bytes, and a NUL at offset 10
// then leaves 10 bytes of text.
SettingsText decipherSettings(std::string_view bytes, const SettingsKey& key) {
    if (bytes.empty())
        return {SettingsError::Empty, {}};
    if (bytes.size() > kSettingsFileMaxBytes)
        return {SettingsError::TooLarge, {}};
    if (bytes.size() % kSettingsBlockBytes != 0)
        return {SettingsError::BadLength, {}};
    std::optional<std::string> plain = runCipher(bytes, key, false);
    if (!plain)
        return {SettingsError::CipherUnavailable, {}};
    // Only the last byte is checked. The padding bytes before it are dropped without being
    // compared with it.
    const auto pad = static_cast<unsigned char>(plain->back());
    if (pad < 1 || pad > kSettingsBlockBytes)
        return {SettingsError::BadPadding, {}};
    plain->resize(plain->size() - pad);
    const std::size_t nul = plain->find('\0');
    if (nul != std::string::npos)
        plain->resize(nul);
    std::optional<std::u16string> wide = platform::ansiToUtf16(*plain);
    if (!wide)
        return {SettingsError::BadText, {}};
    if (wide->size() > static_cast<std::size_t>(kSettingsTextMaxChars))
        return {SettingsError::TextTooLong, {}};
    return {SettingsError::None, QString::fromStdU16String(*wide)};
}

SettingsText readSettingsFile(const std::filesystem::path& file, const SettingsKey& key) {
    std::error_code ec;
    // A directory is rejected before the open. An error inside is_directory reads as "not a
    // directory", and the open below then decides.
    if (std::filesystem::is_directory(file, ec))
        return {SettingsError::Unreadable, {}};
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {SettingsError::Unreadable, {}};
    // At most the first 20,480 bytes count; what follows them is never read.
    std::string bytes(kSettingsFileMaxBytes, '\0');
    // A short file sets eof and fail but not bad, so it is accepted, and gcount gives the bytes
    // actually read.
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad())
        return {SettingsError::Unreadable, {}};
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return decipherSettings(bytes, key);
}

SettingsCipherText encipherSettings(QStringView text, const SettingsKey& key) {
    // A NUL is refused because the reader cuts the text at its first NUL and would lose the rest.
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    if (nul >= 0)
        return {SettingsError::BadText,
                QStringLiteral("the text holds a NUL character at position %1").arg(nul),
                {}};
    std::optional<std::string> ansi = platform::utf16ToAnsi(text.toString().toStdU16String());
    if (!ansi) {
        // When the whole text fails to convert, each character is converted alone to name the
        // first one without a byte. If none fails alone, the error has no detail.
        for (qsizetype i = 0; i < text.size(); ++i)
            if (!platform::utf16ToAnsi(text.mid(i, 1).toString().toStdU16String()))
                return {SettingsError::BadText,
                        QStringLiteral("the character U+%1 at position %2 has no Windows-1252 byte")
                            .arg(text[i].unicode(), 4, 16, QLatin1Char('0'))
                            .arg(i),
                        {}};
        return {SettingsError::BadText, {}, {}};
    }
    // The pad is always 1 to 8, never 0, so the reader can always take the last byte as the count.
    // For example, 16 bytes of text get 8 bytes of value 8, and 13 bytes get 3 bytes of value 3.
    const std::size_t pad = kSettingsBlockBytes - ansi->size() % kSettingsBlockBytes;
    // The limit includes the padding, so at most 20479 text bytes fit (20479 + 1 = 20480). That is
    // why the detail shows the maximum minus one.
    if (ansi->size() + pad > kSettingsFileMaxBytes)
        return {SettingsError::TextTooLong,
                QStringLiteral("%1 bytes of text, at most %2 fit")
                    .arg(ansi->size())
                    .arg(kSettingsFileMaxBytes - 1),
                {}};
    ansi->append(pad, static_cast<char>(pad));
    std::optional<std::string> cipher = runCipher(*ansi, key, true);
    if (!cipher)
        return {SettingsError::CipherUnavailable, {}, {}};
    return {SettingsError::None, {}, std::move(*cipher)};
}

} // namespace cv5::daemon
