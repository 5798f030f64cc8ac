#pragma once
// One command-line behaviour for every program, on CLI11: --help and --version print to standard
// output and end with 0; misuse prints the reason and a hint to standard error and ends with 2.
#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kx::args {

inline constexpr int kMisuse = 2;

/// Chinese labels, "-h,--help" and "--version" (printing version alone), options in the group "选项".
/// Call before adding options; subcommands added through addCommand share the settings.
void prepare(CLI::App& app, std::string_view version);

/// A subcommand in the group "命令", with the program's help settings.
CLI::App* addCommand(CLI::App& parent, const std::string& name, const std::string& description);

/// What misuse looks like: "PROGRAM：REASON" and "运行 PROGRAM --help 查看用法。" (the failing
/// subcommand's help named). Exposed for the tests.
std::string misuseText(const CLI::App& app, const CLI::Error& e);

/// Parses argv. nullopt: go on; otherwise the exit code (0 after help or version, 2 on misuse),
/// with the text already printed. A callback that explained a refusal itself throws
/// CLI::RuntimeError(code): that code is returned and nothing more is printed.
std::optional<int> parse(CLI::App& app, int argc, const char* const* argv);

}  // namespace kx::args
