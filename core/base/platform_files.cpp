// Files in folders other accounts may write to: private working folders,
// moves that never replace what is there, modes set through descriptors.
#include "core/base/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace core::platform {

namespace fs = std::filesystem;

namespace {

void set_error(std::string* error, const std::string& text) {
    if (error) *error = text;
}

#ifdef _WIN32
std::string random_name(const std::string& prefix) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = prefix;
    for (int i = 0; i < 10; ++i) name += alphabet[rng() % (sizeof(alphabet) - 1)];
    return name;
}
#else
std::string errno_text(int err) {
    return std::strerror(err);
}

// `from_name` in the folder `from_dir` (a descriptor, or AT_FDCWD with a path)
// to `to`. A move that must not replace uses the kernel's no-replace rename;
// where the file system lacks it, a hard link (which fails on an existing
// name) and an unlink; where that is missing too (file systems without hard
// links), a check right before a plain rename.
MoveResult move_at(int from_dir, const char* from_name, const fs::path& to, bool replace,
                   std::string* error) {
    if (replace) {
        if (::renameat(from_dir, from_name, AT_FDCWD, to.c_str()) == 0) return MoveResult::moved;
        set_error(error, errno_text(errno));
        return MoveResult::failed;
    }
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(from_dir, from_name, AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return MoveResult::moved;
    if (errno == EEXIST) return MoveResult::exists;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        set_error(error, errno_text(errno));
        return MoveResult::failed;
    }
#endif
    if (::linkat(from_dir, from_name, AT_FDCWD, to.c_str(), 0) == 0) {
        ::unlinkat(from_dir, from_name, 0);
        return MoveResult::moved;
    }
    if (errno == EEXIST) return MoveResult::exists;
    if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS && errno != EOPNOTSUPP) {
        set_error(error, errno_text(errno));
        return MoveResult::failed;
    }
    struct stat st {};
    if (::fstatat(AT_FDCWD, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return MoveResult::exists;
    if (::renameat(from_dir, from_name, AT_FDCWD, to.c_str()) == 0) return MoveResult::moved;
    set_error(error, errno_text(errno));
    return MoveResult::failed;
}
#endif

}  // namespace

unsigned file_creation_mask() {
#ifdef _WIN32
    return 0;
#else
    // Linux shows it without touching it; elsewhere it is set back at once.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        try {
            return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777u;
        } catch (const std::exception&) {
            break;
        }
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<unsigned>(mask) & 0777u;
#endif
}

unsigned new_file_mode() {
    return 0666u & ~file_creation_mask();
}

MoveResult move_file(const fs::path& from, const fs::path& to, bool replace, std::string* error) {
#ifdef _WIN32
    const DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING : 0;
    if (MoveFileExW(from.c_str(), to.c_str(), flags)) return MoveResult::moved;
    const DWORD err = GetLastError();
    if (!replace && (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS))
        return MoveResult::exists;
    set_error(error, std::system_category().message(static_cast<int>(err)));
    return MoveResult::failed;
#else
    return move_at(AT_FDCWD, from.c_str(), to, replace, error);
#endif
}

Expected<std::unique_ptr<PrivateDir>> PrivateDir::create(const fs::path& parent,
                                                         const std::string& prefix) {
    std::unique_ptr<PrivateDir> d(new PrivateDir());
#ifdef _WIN32
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = parent / fs_path(random_name(prefix));
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            d->_path = candidate;
            return d;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return Failure{"cannot create a working folder in " + utf8(parent)};
#else
    std::string templ = utf8(parent / fs_path(prefix + "XXXXXX"));
    if (::mkdtemp(templ.data()) == nullptr)
        return Failure{"cannot create a working folder in " + utf8(parent) + ": " +
                       errno_text(errno)};
    d->_path = fs_path(templ);
    d->_fd = ::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d->_fd < 0) {
        const int err = errno;
        ::rmdir(templ.c_str());
        return Failure{"cannot open the working folder " + templ + ": " + errno_text(err)};
    }
    // mkdtemp makes it 0700 already; the check costs nothing and proves it
    // is the folder just made.
    struct stat st {};
    if (::fstat(d->_fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return Failure{"the working folder " + templ + " is not private"};
    return d;
#endif
}

PrivateDir::~PrivateDir() {
#ifdef _WIN32
    std::error_code ec;
    fs::remove_all(_path, ec);
#else
    if (_fd < 0) return;
    // Every entry in the folder is ours: nobody else can write into it.
    if (const int list_fd = ::dup(_fd); list_fd >= 0) {
        if (DIR* dir = ::fdopendir(list_fd)) {
            while (const dirent* e = ::readdir(dir)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") ::unlinkat(_fd, name.c_str(), 0);
            }
            ::closedir(dir);
        } else {
            ::close(list_fd);
        }
    }
    // The entry in the parent goes only when it still is this folder.
    struct stat mine {};
    struct stat there {};
    if (::fstat(_fd, &mine) == 0 && ::lstat(_path.c_str(), &there) == 0 &&
        mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
        ::rmdir(_path.c_str());
    ::close(_fd);
#endif
}

std::string PrivateDir::child_path(const std::string& name) const {
#ifdef __linux__
    // The folder as this process holds it: a child of the same user resolves
    // this to the open folder itself, not to whatever the name is now.
    const std::string held = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(_fd);
    struct stat mine {};
    struct stat there {};
    if (::fstat(_fd, &mine) == 0 && ::stat(held.c_str(), &there) == 0 &&
        mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
        return held + "/" + name;
#endif
    return utf8(_path / fs_path(name));
}

bool PrivateDir::set_mode(const std::string& name, unsigned mode, std::string* error) {
#ifdef _WIN32
    (void)name;
    (void)mode;
    (void)error;
    return true;  // access follows the folder's ACL
#else
    const int fd = ::openat(_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        set_error(error, "cannot open " + name + ": " + errno_text(errno));
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) set_error(error, name + " is not an ordinary file");
    if (ok && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        set_error(error, "cannot set the mode of " + name + ": " + errno_text(errno));
        ok = false;
    }
    ::close(fd);
    return ok;
#endif
}

MoveResult PrivateDir::move_out(const std::string& name, const fs::path& to, bool replace,
                                std::string* error) {
#ifdef _WIN32
    return move_file(_path / fs_path(name), to, replace, error);
#else
    return move_at(_fd, name.c_str(), to, replace, error);
#endif
}

}  // namespace core::platform
