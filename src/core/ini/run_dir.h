#pragma once
// Where the client-side programs keep their files. The run directory is per user (the XDG data
// folder), never the program's folder: there the working folder kavrix/ would collide with the
// executable kavrix, and a system-wide install cannot write it.
#include <filesystem>

namespace kx::ini {

/// The folder of the running executable (empty when it cannot be read).
std::filesystem::path programDir();

/// $XDG_DATA_HOME/kavrix, or $HOME/.local/share/kavrix when XDG_DATA_HOME is unset, empty or
/// relative (such a value is invalid by the XDG rules). Arguments may be null. Empty when neither
/// names an absolute folder.
std::filesystem::path defaultRunDir(const char* xdgDataHome, const char* home);
/// The same from this process's environment, with the account's home from the password database
/// when HOME is unusable; the current folder as the last resort.
std::filesystem::path defaultRunDir();

/// The deploy.ini a run directory uses: its own when present, else the one installed beside the
/// programs (programDir/../share/kavrix/deploy.ini) when present, else the run directory's (so a
/// missing file is reported where the user is expected to put it).
std::filesystem::path findDeployIni(const std::filesystem::path& runDir, const std::filesystem::path& programDir);

}  // namespace kx::ini
