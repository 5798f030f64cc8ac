// Where the client-side programs keep their files: the per-user run directory and which
// deploy.ini it uses.
#include "core/ini/run_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

namespace kx::ini {
namespace {

namespace fs = std::filesystem;

TEST(RunDir, FollowsTheXdgDataFolder) {
  struct Case {
    const char *xdg, *home, *expected;
  };
  const Case cases[] = {
      {"/data/me", "/home/me", "/data/me/kavrix"},
      {nullptr, "/home/me", "/home/me/.local/share/kavrix"},
      {"", "/home/me", "/home/me/.local/share/kavrix"},
      {"relative/data", "/home/me", "/home/me/.local/share/kavrix"},  // relative values are invalid
      {"/data/me", nullptr, "/data/me/kavrix"},
      {nullptr, nullptr, ""},
      {"", "relative-home", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(defaultRunDir(c.xdg, c.home), fs::path(c.expected))
        << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)");
}

TEST(RunDir, DeployIniOfTheRunDirectoryElseTheInstalledOne) {
  char tmpl[] = "/tmp/kx_rundir_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const fs::path run = root / "run", bin = root / "prefix" / "bin";
  const fs::path own = run / "deploy.ini", installed = root / "prefix" / "share" / "kavrix" / "deploy.ini";
  fs::create_directories(run);
  fs::create_directories(bin);
  fs::create_directories(installed.parent_path());

  struct Case {
    bool ownFile, installedFile;
    fs::path programDir, expected;
  };
  const Case cases[] = {
      {false, false, bin, own},  // missing: reported where the user puts it
      {false, true, bin, installed},
      {true, true, bin, own},
      {true, false, bin, own},
      {false, true, fs::path(), own},  // program folder unknown
  };
  for (const Case& c : cases) {
    fs::remove(own);
    fs::remove(installed);
    if (c.ownFile) std::ofstream(own) << "[service]\n";
    if (c.installedFile) std::ofstream(installed) << "[service]\n";
    EXPECT_EQ(findDeployIni(run, c.programDir), c.expected) << c.ownFile << c.installedFile << c.programDir;
  }
  // A folder of that name is not a file to read.
  fs::remove(installed);
  fs::create_directories(installed);
  EXPECT_EQ(findDeployIni(run, bin), own);
  fs::remove_all(root);
}

TEST(RunDir, ProgramDirIsTheExecutablesFolder) {
  const fs::path dir = programDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(fs::is_directory(dir));
}

}  // namespace
}  // namespace kx::ini
