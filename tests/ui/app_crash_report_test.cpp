// The crash report file: gzip of the GBK text, readable back as the same words.
#include "core/codec/codec.h"
#include "ui/app/crash_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

TEST(CrashReport, GzipOfGbkTextWithTheFaultAndTheTrace) {
  const auto file = std::filesystem::temp_directory_path() / ("kx-crash-" + std::to_string(::getpid()) + ".dmp");
  const std::string text = kx::ui::crashReportText("2026-12-13 20:16:00", "Segmentation fault", "main\r\nrun", "main");
  EXPECT_EQ(text.rfind("软件：kavrix.exe\r\n发生时间：2026-12-13 20:16:00\r\nExceptionText：", 0), 0u);
  ASSERT_TRUE(kx::ui::writeCrashReport(file, "旧的报告"));
  ASSERT_TRUE(kx::ui::writeCrashReport(file, text));
  std::ifstream in(file, std::ios::binary);
  const std::string packed((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(file);
  const auto plain = kx::codec::gzipDecompress(packed);
  ASSERT_TRUE(plain.has_value()) << "a replaced report is one gzip member";
  // "软件" in GBK is C8 ED BC FE; the ASCII parts stay as they are.
  EXPECT_EQ(plain->substr(0, 4), "\xC8\xED\xBC\xFE");
  EXPECT_NE(plain->find("ExceptionText"), std::string::npos);
  EXPECT_NE(plain->find("Segmentation fault"), std::string::npos);
  EXPECT_EQ(plain->find("旧的报告"), std::string::npos);
}
