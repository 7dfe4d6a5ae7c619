/*
 * Answers where the program's folders are on the running system and creates temporary files and
 * folders for the current user. Names arrive as UTF-8 text and go through fs_path before they join
 * a path. The lookups build on each other: resource_path asks installed_resource_dir, which starts
 * from executable_dir, while the settings folder falls back on home_dir and that in turn on
 * temp_dir. On POSIX systems private_user_dir hands each folder it settles on to check_own_dir,
 * directly or through make_own_dir. The only state kept between calls is a random generator per
 * thread, so the functions need no set order.
 */
#include "core/base/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <shobjidl.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace core::platform {

namespace fs = std::filesystem;

fs::path fs_path(const std::string& utf8_text) {
    // The char8_t string makes the path read the bytes as UTF-8; a plain std::string would be read
    // in the native narrow encoding, which on Windows need not be UTF-8.
    return fs::path(std::u8string(utf8_text.begin(), utf8_text.end()));
}

std::string utf8(const fs::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

#ifdef _WIN32
std::wstring to_wide(const std::string& text) {
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered before it.
    // The first call below only measures; as the length is passed explicitly, no terminating zero
    // is counted.
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}
#endif

fs::path executable_dir() {
#ifdef _WIN32
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // n is the length without the terminating zero, and 0 on failure, which leaves an empty path.
    buf.resize(n);
    return fs::path(buf).parent_path();
#else
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec);
    return exe.parent_path();
#endif
}

std::optional<fs::path> installed_resource_dir() {
    // Installed under a prefix: <prefix>/bin/clearframe with its resources in
    // <prefix>/share/clearframe. A build tree has no such folder.
    std::error_code ec;
    // For /usr/bin/clearframe, executable_dir gives /usr/bin and its parent /usr, so the folder
    // tested is /usr/share/clearframe.
    const fs::path dir = executable_dir().parent_path() / "share" / "clearframe";
    if (fs::is_directory(dir, ec)) return dir;
    return std::nullopt;
}

fs::path resource_path(const std::string& name) {
    if (const auto installed = installed_resource_dir()) return *installed / fs_path(name);
    // A build tree: what the build writes sits beside the executable, what it
    // only ships (licence texts) stays in the source tree.
    const fs::path beside = executable_dir() / fs_path(name);
#ifdef CLEARFRAME_SOURCE_TREE
    std::error_code ec;
    const fs::path source = fs_path(CLEARFRAME_SOURCE_TREE) / fs_path(name);
    // The source tree is chosen only when it has the file and the executable's folder does not.
    // With neither, the path beside the executable is returned although nothing exists there.
    if (!fs::exists(beside, ec) && fs::exists(source, ec)) return source;
#endif
    return beside;
}

fs::path temp_dir() {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    if (ec) return fs::path("/tmp");
    return p;
}

fs::path home_dir() {
#ifdef _WIN32
    if (const wchar_t* h = _wgetenv(L"USERPROFILE"); h && *h) return fs::path(h);
#else
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
#endif
    return temp_dir();
}

fs::path app_data_dir() {
    // An empty value counts as unset: it would put settings in the working folder.
#ifdef _WIN32
    if (const wchar_t* a = _wgetenv(L"APPDATA"); a && *a) return fs::path(a);
    return home_dir();
#else
    if (const char* a = std::getenv("APPDATA"); a && *a) return fs::path(a);
    // The XDG rules say relative values are to be ignored.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) {
        return fs::path(x);
    }
    return home_dir() / ".config";
#endif
}

const char* exe_suffix() {
#ifdef _WIN32
    return ".exe";
#else
    return "";
#endif
}

char path_list_separator() {
#ifdef _WIN32
    return ';';
#else
    return ':';
#endif
}

std::string windows_fonts_dir(const std::optional<std::string>& windir) {
    // An empty WINDIR would make a relative folder; it counts as unset.
    std::string dir = windir && !windir->empty() ? *windir : std::string("C:\\Windows");
    // dir is never empty here, so back() is defined. "D:\Win" becomes "D:\Win\Fonts", and "D:\"
    // becomes "D:\Fonts" without a doubled separator.
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    return dir + "Fonts";
}

FontFolders font_folders() {
#ifdef _WIN32
    std::optional<std::string> windir;
    if (const wchar_t* w = _wgetenv(L"WINDIR")) windir = utf8(fs::path(w));
    return {{fs_path(windows_fonts_dir(windir))}, false};
#else
    return {{fs::path("/usr/share/fonts"), fs::path("/usr/local/share/fonts"),
             home_dir() / ".local" / "share" / "fonts"},
            true};
#endif
}

std::optional<fs::path> create_unique_file(const fs::path& dir, const std::string& prefix,
                                           const std::string& suffix) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        // The - 1 leaves out the array's terminating zero, so the index runs from 0 to 35.
        for (int i = 0; i < 10; ++i) name += alphabet[rng() % (sizeof(alphabet) - 1)];
        name += suffix;
        const fs::path candidate = dir / fs_path(name);
#ifdef _WIN32
        // The "x" makes opening fail when the name exists, as O_EXCL does below; testing and
        // creating are one step, so no other process can slip in between.
        FILE* f = _wfopen(candidate.c_str(), L"wbx");
        if (f) {
            std::fclose(f);
            return candidate;
        }
#else
        // Owner only: logs and unfinished outputs are nobody else's business.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
#endif
        // Only a taken name is worth another try; a missing or read-only folder would fail the
        // same way all 100 times.
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

#ifndef _WIN32
namespace {

// A real folder (not a link) of ours. With `make_private`, a folder that
// others can enter is closed to them.
bool check_own_dir(const fs::path& dir, std::string& error, bool make_private) {
    struct stat st {};
    // lstat describes the entry itself. With stat a link would be followed and the link test below
    // could never match.
    if (::lstat(dir.c_str(), &st) != 0) {
        error = "cannot open " + utf8(dir) + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        error = utf8(dir) + " is a link";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = utf8(dir) + " is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error = utf8(dir) + " belongs to another account";
        return false;
    }
    // 077 selects the group and other bits: 0755 leaves 055 and is closed to 0700, while 0700
    // leaves 0 and is not touched.
    if (make_private && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        error = "cannot make " + utf8(dir) + " private: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool make_own_dir(const fs::path& dir, std::string& error, bool make_private) {
    // An existing entry is no failure yet; check_own_dir decides whether it can be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + utf8(dir) + ": " + std::strerror(errno);
        return false;
    }
    return check_own_dir(dir, error, make_private);
}

}  // namespace
#endif

Expected<fs::path> private_user_dir(const std::string& name) {
    std::string error;
#ifdef _WIN32
    // The per-user temporary folder is private to its account already.
    const fs::path dir = temp_dir() / fs_path(name);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) return Failure{"cannot create " + utf8(dir)};
    return dir;
#else
    fs::path base;
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r && fs::path(r).is_absolute()) {
        std::string ignored;
        // A runtime folder that fails the check is passed over without a message, and the cache
        // folder is used instead.
        if (check_own_dir(r, ignored, false)) base = r;
    }
    if (base.empty()) {
        if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c && fs::path(c).is_absolute())
            base = c;
        else
            base = home_dir() / ".cache";
        std::error_code ec;
        // Only the parents are made here, so that the base itself gets mode 0700 from
        // make_own_dir. An error in ec is not read, because the mkdir that follows then fails and
        // supplies the reason.
        fs::create_directories(base.parent_path(), ec);
        if (!make_own_dir(base, error, false)) return Failure{error};
    }
    const fs::path dir = base / fs_path(name);
    // Only the program's own folder is closed to others; the base is shared with other programs
    // and keeps its mode.
    if (!make_own_dir(dir, error, true)) return Failure{error};
    return dir;
#endif
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing, and a missing file is not an
    // error to it.
    fs::remove(path, ec);
}

bool set_app_user_model_id(const std::string& id) {
#ifdef _WIN32
    return SUCCEEDED(SetCurrentProcessExplicitAppUserModelID(to_wide(id).c_str()));
#else
    (void)id;
    return false;
#endif
}

}  // namespace core::platform
