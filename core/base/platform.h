// The few places where the program depends on the operating system: folders,
// path encodings and the executable's own location.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/expected.h"

namespace core::platform {

// Paths travel through the engine as UTF-8 text; these convert to and from
// the platform's own path type.
std::filesystem::path fs_path(const std::string& utf8);
std::string utf8(const std::filesystem::path& path);

#ifdef _WIN32
std::wstring to_wide(const std::string& utf8);
#endif

// Folder that holds the running executable (the program's root folder).
std::filesystem::path executable_dir();
// Folder with the program's bundled resources when it runs in its installed
// (packaged) form; absent when it runs from a build tree.
std::optional<std::filesystem::path> installed_resource_dir();
// A file of the program's resources: in the installed resource folder; from a
// build tree, beside the executable, or else in the source tree when it is there.
std::filesystem::path resource_path(const std::string& name);
std::filesystem::path temp_dir();
std::filesystem::path home_dir();
// Per-user base folder for application settings: APPDATA when it is set; otherwise
// the home folder on Windows, and elsewhere the XDG configuration folder
// ($XDG_CONFIG_HOME when it is an absolute path, else ~/.config).
std::filesystem::path app_data_dir();

// Windows: the identity under which the taskbar groups the program's windows.
// Elsewhere nothing to do; returns whether it was set.
bool set_app_user_model_id(const std::string& id);
// File-name suffix of executables: ".exe" on Windows, empty elsewhere.
const char* exe_suffix();
// Separator of the entries of PATH.
char path_list_separator();

// Folders whose font files the font catalogue lists. On Windows the one fonts
// folder, on its own; elsewhere the system and per-user font folders, whose
// files sit in subfolders and are searched recursively.
struct FontFolders {
    std::vector<std::filesystem::path> dirs;
    bool recursive = false;
};
FontFolders font_folders();
// The Windows fonts folder for a value of WINDIR: that folder joined with
// "Fonts"; "C:\\Windows\\Fonts" when WINDIR is unset or empty.
std::string windows_fonts_dir(const std::optional<std::string>& windir);

// Creates a new empty file with a unique name `prefix` + random + `suffix` in
// `dir`, never replacing an existing file, readable and writable by its owner
// only (mode 0600 on POSIX systems). Absent on failure.
std::optional<std::filesystem::path> create_unique_file(const std::filesystem::path& dir,
                                                        const std::string& prefix,
                                                        const std::string& suffix);

// A folder of the current user's own for the program's temporary files
// (`name` inside the per-user runtime or cache folder on Linux, inside the
// per-user temporary folder on Windows), created readable by the owner only.
// A failure with the reason when the folder or its base is a link or belongs
// to another account, or cannot be created.
Expected<std::filesystem::path> private_user_dir(const std::string& name);

// Deletes a file if it exists; every error is ignored.
void remove_quietly(const std::filesystem::path& path);

// The process's file-creation mask (read without changing it where the
// system allows); 022 when it cannot be known. Always 0 on Windows.
unsigned file_creation_mask();
// The mode of a new ordinary file: 0666 less the creation mask.
unsigned new_file_mode();

// How moving a finished file into place went.
enum class MoveResult { moved, exists, failed };

// Moves `from` to `to`. Without `replace` an entry already at `to` is never
// replaced (`exists`), not even one that appears while the move is made.
MoveResult move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                     bool replace, std::string* error = nullptr);

// A fresh folder of the current user's own inside `parent` (mode 0700 on
// POSIX systems), for files other accounts that may rename entries in
// `parent` must not reach. The folder is held open: its files are named
// through it, however its entry in `parent` is renamed or replaced meanwhile.
// Destroying the object deletes the files named through it and the folder.
class PrivateDir {
public:
    static Expected<std::unique_ptr<PrivateDir>> create(const std::filesystem::path& parent,
                                                        const std::string& prefix);
    ~PrivateDir();
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;

    // The folder's entry in `parent` as it was created.
    const std::filesystem::path& path() const { return _path; }
    // A path another process of this user opens `name` in this folder by,
    // even after the entry in `parent` was swapped for a link (Linux: through
    // this process's descriptor of the folder).
    std::string child_path(const std::string& name) const;
    // Gives the file `name` in the folder `mode` through its own descriptor;
    // false (and the reason) when it is missing or not an ordinary file.
    bool set_mode(const std::string& name, unsigned mode, std::string* error = nullptr);
    // Moves `name` out of the folder to `to`, as `move_file` does.
    MoveResult move_out(const std::string& name, const std::filesystem::path& to, bool replace,
                        std::string* error = nullptr);

private:
    PrivateDir() = default;
    std::filesystem::path _path;
    int _fd = -1;  // POSIX: the open folder
};

}  // namespace core::platform
