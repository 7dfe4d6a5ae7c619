/*
 * Finds installed fonts for text by asking fontconfig; built without it, both lookups answer with
 * none. installed_faces_for works per character: it sorts the fonts once for the characters not
 * yet in a process-wide cache, walks that list and stores hits and misses alike under one mutex.
 * default_text_font works per text, trying CJK_FAMILIES in order for a font that covers the whole
 * sample. Both start with fc_ready and filter candidates through face_of and has_all.
 */
#include "core/watermark/font_fallback.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <QChar>
#include <QList>
#include <QString>

#ifdef CLEARFRAME_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

namespace core {

// Decodes to UTF-32 first, so a character beyond 16 bits counts as one code point and not as a
// surrogate pair. "a b a" gives "ab": the blank is dropped and the second "a" is already in the
// result.
std::u32string _drawable_codepoints(std::string_view utf8) {
    std::u32string out;
    const QString s = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    for (const char32_t cp : s.toUcs4()) {
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || QChar::isSpace(cp)) continue;
        if (out.find(cp) == std::u32string::npos) out.push_back(cp);
    }
    return out;
}

#ifdef CLEARFRAME_HAVE_FONTCONFIG

namespace {

// fontconfig loads its configuration once; later calls share it read-only.
bool fc_ready() {
    static const bool ok = FcInit() == FcTrue;
    return ok;
}

struct PatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FontSetDeleter {
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
struct CharSetDeleter {
    void operator()(FcCharSet* c) const { FcCharSetDestroy(c); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;
using FontSet = std::unique_ptr<FcFontSet, FontSetDeleter>;

// The pattern keeps ownership of the file string, so its text is copied into the result, which may
// outlive the font set. A pattern without a scalable property counts as scalable.
std::optional<InstalledFace> face_of(FcPattern* font) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file) return std::nullopt;
    FcBool scalable = FcTrue;
    FcPatternGetBool(font, FC_SCALABLE, 0, &scalable);
    if (!scalable) return std::nullopt;  // the rasteriser draws outlines only
    int index = 0;
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    // The upper 16 bits of fontconfig's index hold a variable font's named instance; the mask
    // leaves the face number, so 0x20001 becomes 1.
    return InstalledFace{reinterpret_cast<const char*>(file), index & 0xFFFF};
}

// With no code points, a font that has a character set passes, so default_text_font accepts a
// blank sample. The character set is borrowed from the pattern and must not be destroyed here.
bool has_all(FcPattern* font, const std::u32string& codepoints) {
    FcCharSet* cs = nullptr;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &cs) != FcResultMatch || !cs) return false;
    return std::all_of(codepoints.begin(), codepoints.end(),
                       [cs](char32_t cp) { return FcCharSetHasChar(cs, cp) == FcTrue; });
}

// Installed fonts sorted by how well they match the wanted characters (coverage
// ranks before family in fontconfig's order), preferred families next.
FontSet sorted_fonts(const std::u32string& codepoints) {
    Pattern pat(FcPatternCreate());
    if (!pat) return nullptr;
    std::unique_ptr<FcCharSet, CharSetDeleter> cs(FcCharSetCreate());
    for (char32_t cp : codepoints) FcCharSetAddChar(cs.get(), cp);
    FcPatternAddCharSet(pat.get(), FC_CHARSET, cs.get());
    for (const std::string& family : CJK_FAMILIES)
        FcPatternAddString(pat.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddBool(pat.get(), FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pat.get(), FcMatchPattern);
    FcDefaultSubstitute(pat.get());
    FcResult result = FcResultNoMatch;
    // FcFalse turns trimming off: fonts that add no coverage over earlier ones stay in the list,
    // and the caller checks each character itself.
    return FontSet(FcFontSort(nullptr, pat.get(), FcFalse, nullptr, &result));
}

std::mutex& cache_lock() {
    static std::mutex m;
    return m;
}
std::map<char32_t, std::optional<InstalledFace>>& cache() {
    static std::map<char32_t, std::optional<InstalledFace>> c;
    return c;
}

}  // namespace

// The lock is held through the search, so two threads asking for the same new character do not
// both sort the fonts. Results line up with the input by position, duplicates included.
std::vector<std::optional<InstalledFace>> installed_faces_for(const std::u32string& codepoints) {
    std::vector<std::optional<InstalledFace>> out(codepoints.size());
    if (codepoints.empty() || !fc_ready()) return out;
    const std::lock_guard lock(cache_lock());
    std::u32string unknown;
    for (char32_t cp : codepoints)
        if (!cache().count(cp) && unknown.find(cp) == std::u32string::npos) unknown.push_back(cp);
    if (!unknown.empty()) {
        std::map<char32_t, std::optional<InstalledFace>> found;
        if (const FontSet set = sorted_fonts(unknown)) {
            // Fonts come best first and a character keeps its first hit, so the walk can stop once
            // each unknown character has a face.
            for (int i = 0; i < set->nfont && found.size() < unknown.size(); ++i) {
                const auto face = face_of(set->fonts[i]);
                if (!face) continue;
                for (char32_t cp : unknown)
                    if (!found.count(cp) && has_all(set->fonts[i], std::u32string(1, cp)))
                        found[cp] = face;
            }
        }
        // Misses are stored too, which spares a new search for them; a font installed later is not
        // noticed for those characters until the process restarts.
        for (char32_t cp : unknown) cache()[cp] = found.count(cp) ? found[cp] : std::nullopt;
    }
    for (std::size_t i = 0; i < codepoints.size(); ++i) out[i] = cache()[codepoints[i]];
    return out;
}

std::optional<std::string> default_text_font(std::string_view sample) {
    if (!fc_ready()) return std::nullopt;
    const std::u32string wanted = _drawable_codepoints(sample);
    for (const std::string& family : CJK_FAMILIES) {
        Pattern pat(FcPatternCreate());
        if (!pat) return std::nullopt;
        FcPatternAddString(pat.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        const std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> props(
            FcObjectSetBuild(FC_FILE, FC_INDEX, FC_SCALABLE, FC_CHARSET, nullptr),
            &FcObjectSetDestroy);
        // Listing (not matching) finds only fonts of exactly this family.
        const FontSet set(FcFontList(nullptr, pat.get(), props.get()));
        if (!set) continue;
        // The collection's first face is the one a path stands for, so prefer it.
        std::optional<std::string> pick;
        for (int i = 0; i < set->nfont; ++i) {
            const auto face = face_of(set->fonts[i]);
            if (!face || !has_all(set->fonts[i], wanted)) continue;
            // Face 0 ends the search at once, while a higher index is held back in case a later
            // font of this family has face 0.
            if (face->index == 0) return face->path;
            if (!pick) pick = face->path;
        }
        if (pick) return pick;
    }
    return std::nullopt;
}

#else  // no fontconfig: only the chosen and the built-in font draw

std::vector<std::optional<InstalledFace>> installed_faces_for(const std::u32string& codepoints) {
    return std::vector<std::optional<InstalledFace>>(codepoints.size());
}

std::optional<std::string> default_text_font(std::string_view) {
    return std::nullopt;
}

#endif

}  // namespace core
