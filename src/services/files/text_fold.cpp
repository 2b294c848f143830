/*
 * Lower-cases text one code point at a time. Pure ASCII takes a short path; other input is first
 * made valid UTF-8, which decode relies on, then decoded, mapped and encoded again. The locale
 * object behind the mapping is made on first use and shared by later calls.
 */
#include "services/files/text_fold.hpp"

#include <locale.h>
#include <wctype.h>

#include "utils/text.hpp"

namespace orvanta::services::files {
namespace {

locale_t utf8_locale() {
    // A null result from newlocale is kept too; fold_case then lowers A to Z and leaves other
    // letters as they are.
    static const locale_t locale = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return locale;
}

// Decodes one code point of valid UTF-8 at `i`, advancing it.
char32_t decode(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    // Each continuation byte adds its low six bits: C3 89 gives 3, then 3 << 6 | 9 = U+00C9, and i
    // moves on by 2.
    for (int k = 1; k < len && i + static_cast<std::size_t>(k) < s.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

}  // namespace

std::string fold_case(std::string_view text) {
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string out(text);
        for (auto& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    const std::string valid = utils::text::from_utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    const locale_t locale = utf8_locale();
    for (std::size_t i = 0; i < valid.size();) {
        char32_t cp = decode(valid, i);
        if (cp >= 'A' && cp <= 'Z') {
            cp = cp - 'A' + 'a';
        } else if (cp >= 0x80 && locale != static_cast<locale_t>(nullptr)) {
            cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), locale));
        }
        utils::text::append_utf8(out, cp);
    }
    return out;
}

}  // namespace orvanta::services::files
