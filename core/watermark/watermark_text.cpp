// The text watermark: FreeType draws anti-aliased, outlined, centred lines.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_STROKER_H

#include <QList>
#include <QString>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/base/platform.h"
#include "core/watermark/font_fallback.h"
#include "core/watermark/watermark.h"
#include "core/watermark/watermark_internal.h"

namespace core {

namespace _embedded {
// The built-in outline font, compiled in from a generated source.
extern const unsigned char BUILTIN_FONT[];
extern const std::size_t BUILTIN_FONT_SIZE;
}  // namespace _embedded

namespace {

// Extra pixels between the lines of a multi-line text.
constexpr int LINE_GAP_PX = 4;
// Empty border around the ink on every side, besides the outline width.
constexpr int CANVAS_PAD_PX = 3;

// One FreeType library per call: FreeType objects must not be shared between
// threads, and a layer is rendered only once per video.
class FtLibrary {
public:
    FtLibrary() {
        if (FT_Init_FreeType(&_lib) != 0) _lib = nullptr;
    }
    ~FtLibrary() {
        if (_lib) FT_Done_FreeType(_lib);  // also frees every face and stroker left
    }
    FtLibrary(const FtLibrary&) = delete;
    FtLibrary& operator=(const FtLibrary&) = delete;
    FT_Library get() const { return _lib; }

private:
    FT_Library _lib = nullptr;
};

class Stroker {
public:
    Stroker(FT_Library lib, int radius_px) {
        if (FT_Stroker_New(lib, &_s) != 0) {
            _s = nullptr;
            return;
        }
        FT_Stroker_Set(_s, static_cast<FT_Fixed>(radius_px) * 64, FT_STROKER_LINECAP_ROUND,
                       FT_STROKER_LINEJOIN_ROUND, 0);
    }
    ~Stroker() {
        if (_s) FT_Stroker_Done(_s);
    }
    Stroker(const Stroker&) = delete;
    Stroker& operator=(const Stroker&) = delete;
    FT_Stroker get() const { return _s; }

private:
    FT_Stroker _s = nullptr;
};

// Opens a scalable face (the first of a collection) from bytes that must
// outlive it, at `px` pixels per em. Null on any failure.
FT_Face open_face(FT_Library lib, const unsigned char* data, std::size_t size, int px) {
    if (!lib || !data || size == 0) return nullptr;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(lib, data, static_cast<FT_Long>(size), 0, &face) != 0) return nullptr;
    if (!FT_IS_SCALABLE(face) || FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(px)) != 0) {
        FT_Done_Face(face);
        return nullptr;
    }
    FT_Select_Charmap(face, FT_ENCODING_UNICODE);  // usually already chosen
    return face;
}

// The whole file, or nothing when it is not a readable regular file or is
// larger than MAX_FONT_FILE_BYTES.
std::vector<unsigned char> read_file(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = platform::fs_path(path);
    if (!std::filesystem::is_regular_file(p, ec)) return {};
    try {
        // Never more than the size seen here, even for a file that grows meanwhile.
        const auto size = std::filesystem::file_size(p, ec);
        if (ec || size > MAX_FONT_FILE_BYTES) return {};
        std::ifstream in(p, std::ios::binary);
        if (!in) return {};
        std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        return bytes;
    } catch (const std::exception&) {
        return {};  // a read error counts as an unreadable file
    }
}

// A bitmap of ink coverage (0..255) with its top-left in layout pixels.
struct Ink {
    cv::Mat coverage;
    int x = 0;
    int y = 0;
};

// Renders an outline glyph (consumed) at a sub-pixel pen offset into `out`.
void render_glyph(FT_Glyph glyph, FT_Pos pen_x, int baseline, std::vector<Ink>& out) {
    FT_Vector origin{pen_x & 63, 0};
    if (FT_Glyph_To_Bitmap(&glyph, FT_RENDER_MODE_NORMAL, &origin, 1) != 0) {
        FT_Done_Glyph(glyph);
        return;
    }
    const auto* bg = reinterpret_cast<FT_BitmapGlyph>(glyph);
    const FT_Bitmap& bm = bg->bitmap;
    if (bm.rows > 0 && bm.width > 0 && bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
        const int rows = static_cast<int>(bm.rows), cols = static_cast<int>(bm.width);
        cv::Mat cov(rows, cols, CV_8U);
        const int pitch = bm.pitch < 0 ? -bm.pitch : bm.pitch;
        for (int r = 0; r < rows; ++r) {
            // A negative pitch stores the rows bottom-up.
            const unsigned char* src = bm.buffer + (bm.pitch < 0 ? rows - 1 - r : r) * pitch;
            std::copy(src, src + cols, cov.ptr<unsigned char>(r));
        }
        // pen_x >> 6 floors, also for a pen pulled left of zero by kerning.
        out.push_back(Ink{cov, static_cast<int>(pen_x >> 6) + bg->left, baseline - bg->top});
    }
    FT_Done_Glyph(glyph);
}

struct LineInk {
    std::vector<Ink> ink;
    FT_Pos advance = 0;  // 26.6 pixels
};

// The chosen font and the built-in one, open at one pixel size, with the
// installed fonts that supply the characters neither of them has.
class Fonts {
public:
    // Throws only when the rasteriser itself cannot work; an unusable font file
    // just leaves the built-in font in its place.
    Fonts(const std::string& font_path, int px) : _px(px) {
        if (!_lib.get()) throw std::runtime_error("the text rasteriser could not start");
        // The built-in font serves when the chosen one cannot be used, and for the
        // characters the chosen one lacks. It is drawn at the requested size too.
        _builtin = open_face(_lib.get(), _embedded::BUILTIN_FONT, _embedded::BUILTIN_FONT_SIZE, px);
        if (!_builtin) throw std::runtime_error("the built-in font cannot be drawn at this size");
        if (!font_path.empty()) {
            _bytes = read_file(font_path);
            _chosen = open_face(_lib.get(), _bytes.data(), _bytes.size(), px);
        }
        if (!_chosen) _chosen = _builtin;
    }
    FT_Library library() const { return _lib.get(); }
    FT_Face chosen() const { return _chosen; }
    FT_Face builtin() const { return _builtin; }

    // Opens the installed fonts for those of `codepoints` that neither the chosen
    // nor the built-in font has (the system's font configuration says which).
    void add_fallbacks(const std::u32string& codepoints) {
        std::u32string lacking;
        for (char32_t cp : codepoints)
            if (FT_Get_Char_Index(_chosen, cp) == 0 && FT_Get_Char_Index(_builtin, cp) == 0)
                lacking.push_back(cp);
        const auto faces = installed_faces_for(lacking);
        for (std::size_t i = 0; i < lacking.size(); ++i) {
            if (!faces[i]) continue;
            FT_Face face = nullptr;
            const auto it = std::find(_fallback_ids.begin(), _fallback_ids.end(), *faces[i]);
            if (it != _fallback_ids.end()) {
                face = _fallbacks[static_cast<std::size_t>(it - _fallback_ids.begin())];
            } else {
                face = open_file_face(*faces[i]);
                if (!face) continue;
                _fallback_ids.push_back(*faces[i]);
                _fallbacks.push_back(face);
            }
            if (FT_Get_Char_Index(face, lacking[i]) != 0) _by_char[lacking[i]] = face;
        }
    }

    // The face that draws `cp` and its glyph index there: the chosen font, else
    // the built-in one, else an installed font; index 0 (the chosen font's
    // missing-glyph box) when none has it.
    std::pair<FT_Face, FT_UInt> face_for(char32_t cp) const {
        if (const FT_UInt i = FT_Get_Char_Index(_chosen, cp); i != 0) return {_chosen, i};
        if (const FT_UInt i = FT_Get_Char_Index(_builtin, cp); i != 0) return {_builtin, i};
        if (const auto it = _by_char.find(cp); it != _by_char.end())
            return {it->second, FT_Get_Char_Index(it->second, cp)};
        return {_chosen, 0};
    }

private:
    FT_Face open_file_face(const InstalledFace& f) const {
        FT_Face face = nullptr;
        const std::filesystem::path p = platform::fs_path(f.path);
        if (FT_New_Face(_lib.get(), p.string().c_str(), f.index, &face) != 0) return nullptr;
        if (!FT_IS_SCALABLE(face) || FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(_px)) != 0) {
            FT_Done_Face(face);
            return nullptr;
        }
        FT_Select_Charmap(face, FT_ENCODING_UNICODE);
        return face;
    }

    FtLibrary _lib;  // owns the faces
    int _px;
    std::vector<unsigned char> _bytes;
    FT_Face _builtin = nullptr;
    FT_Face _chosen = nullptr;
    std::vector<InstalledFace> _fallback_ids;
    std::vector<FT_Face> _fallbacks;
    std::map<char32_t, FT_Face> _by_char;
};

// Lays out one line from x = 0 on the given baseline, each character in the
// face that has it.
LineInk layout_line(const std::u32string& line, const Fonts& fonts, FT_Stroker stroker,
                    int baseline) {
    LineInk out;
    FT_Face prev_face = nullptr;
    FT_UInt prev_index = 0;
    for (char32_t cp : line) {
        if (cp == U'\t') cp = U' ';
        if (cp < 0x20 || cp == 0x7F) continue;  // control characters draw nothing
        auto [face, index] = fonts.face_for(cp);
        if (FT_Load_Glyph(face, index, FT_LOAD_NO_BITMAP) != 0) {
            FT_Face builtin = fonts.builtin();
            if (face == builtin ||
                FT_Load_Glyph(builtin, FT_Get_Char_Index(builtin, cp), FT_LOAD_NO_BITMAP) != 0)
                continue;
            face = builtin;
            index = FT_Get_Char_Index(builtin, cp);
        }
        if (face == prev_face && FT_HAS_KERNING(face) && prev_index != 0) {
            FT_Vector kern{0, 0};
            if (FT_Get_Kerning(face, prev_index, index, FT_KERNING_DEFAULT, &kern) == 0)
                out.advance += kern.x;
        }
        FT_Glyph glyph = nullptr;
        if (FT_Get_Glyph(face->glyph, &glyph) == 0) {
            if (glyph->format == FT_GLYPH_FORMAT_OUTLINE && stroker) {
                FT_Glyph outline = nullptr;
                if (FT_Glyph_Copy(glyph, &outline) == 0) {
                    if (FT_Glyph_Stroke(&outline, stroker, 1) == 0)
                        render_glyph(outline, out.advance, baseline, out.ink);
                    else
                        FT_Done_Glyph(outline);
                }
            }
            render_glyph(glyph, out.advance, baseline, out.ink);
        }
        out.advance += face->glyph->advance.x;
        prev_face = face;
        prev_index = index;
    }
    return out;
}

// The font's own distance between baselines, in whole pixels.
int usual_line_pitch(FT_Face face) {
    return static_cast<int>((face->size->metrics.height + 63) >> 6);
}

std::string_view strip_newlines(std::string_view s) {
    while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
}

std::vector<std::u32string> split_lines(std::string_view text) {
    std::vector<std::u32string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view part =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        const QString q = QString::fromUtf8(part.data(), static_cast<qsizetype>(part.size()));
        const QList<uint> ucs4 = q.toUcs4();
        lines.emplace_back(ucs4.begin(), ucs4.end());
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

}  // namespace

std::optional<cv::Mat> render_text_layer(std::string_view content, const std::string& font_path,
                                         double font_px, const std::array<int, 3>& color_rgb,
                                         double opacity_pct, double rotation_deg) {
    const std::string_view text = strip_newlines(content);
    if (!_has_non_blank(text)) return std::nullopt;
    const int px = _text_pixel_size(font_px);
    const int stroke = _stroke_width(px);

    Fonts fonts(font_path, px);
    fonts.add_fallbacks(_drawable_codepoints(text));
    const Stroker stroker(fonts.library(), stroke);

    const int pitch = usual_line_pitch(fonts.chosen()) + LINE_GAP_PX;
    std::vector<LineInk> lines;
    FT_Pos block_advance = 0;
    int baseline = 0;
    for (const std::u32string& line : split_lines(text)) {
        lines.push_back(layout_line(line, fonts, stroker.get(), baseline));
        block_advance = std::max(block_advance, lines.back().advance);
        baseline += pitch;
    }

    // Centre each line in the block, then find the extent of all ink.
    std::vector<Ink> all;
    for (LineInk& line : lines) {
        const int shift = static_cast<int>(((block_advance - line.advance) / 2 + 32) >> 6);
        for (Ink& ink : line.ink) {
            ink.x += shift;
            all.push_back(std::move(ink));
        }
    }
    cv::Rect extent;
    for (const Ink& ink : all) {
        const cv::Rect r(ink.x, ink.y, ink.coverage.cols, ink.coverage.rows);
        extent = extent.area() == 0 ? r : (extent | r);
    }
    cv::Mat coverage(std::max(1, extent.height), std::max(1, extent.width), CV_8U, cv::Scalar(0));
    for (const Ink& ink : all) {
        // Fill and outline share one colour, so their union is the larger coverage.
        cv::Mat dst = coverage(
            cv::Rect(ink.x - extent.x, ink.y - extent.y, ink.coverage.cols, ink.coverage.rows));
        cv::max(dst, ink.coverage, dst);
    }
    // The ink box is the exact extent of the drawn pixels.
    std::vector<cv::Point> nonzero;
    cv::findNonZero(coverage, nonzero);
    const cv::Rect box = nonzero.empty() ? cv::Rect() : cv::boundingRect(nonzero);

    const int margin = CANVAS_PAD_PX + stroke;
    const int w = std::max(1, box.width + 2 * margin);
    const int h = std::max(1, box.height + 2 * margin);
    cv::Mat canvas(h, w, CV_8UC4, cv::Scalar::all(0));
    const auto channel = [](int v) { return static_cast<uchar>(std::clamp(v, 0, 255)); };
    const uchar r = channel(color_rgb[0]), g = channel(color_rgb[1]), b = channel(color_rgb[2]);
    for (int y = 0; y < box.height; ++y) {
        const auto* cov = coverage.ptr<uchar>(box.y + y) + box.x;
        auto* dst = canvas.ptr<cv::Vec4b>(margin + y) + margin;
        for (int x = 0; x < box.width; ++x)
            if (cov[x] != 0) dst[x] = cv::Vec4b(r, g, b, cov[x]);
    }
    return _finish_layer(canvas, opacity_pct, rotation_deg);
}

int _usual_line_pitch(const std::string& font_path, double font_px) {
    return usual_line_pitch(Fonts(font_path, _text_pixel_size(font_px)).chosen());
}

std::u32string missing_glyphs(const std::string& text, const std::string& font_path) {
    const std::u32string wanted = _drawable_codepoints(text);
    if (wanted.empty()) return {};
    // The size does not matter for coverage; any valid one opens the faces.
    Fonts fonts(font_path, 16);
    fonts.add_fallbacks(wanted);
    std::u32string missing;
    for (char32_t cp : wanted)
        if (fonts.face_for(cp).second == 0) missing.push_back(cp);
    return missing;
}

}  // namespace core
