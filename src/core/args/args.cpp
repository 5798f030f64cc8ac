#include "core/args/args.h"

#include <cstdio>
#include <iostream>

namespace kx::args {

namespace {

// CLI11 words its errors in English; the reason is given in Chinese and CLI11's detail (which
// names the option) follows it.
std::string reason(const CLI::Error& e) {
  std::string lead = "参数有误";
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) lead = "无法识别的参数";
  else if (dynamic_cast<const CLI::RequiredError*>(&e)) lead = "缺少必需的参数或命令";
  else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) lead = "参数个数不对";
  else if (dynamic_cast<const CLI::ConversionError*>(&e) || dynamic_cast<const CLI::ValidationError*>(&e))
    lead = "参数值无效";
  else if (dynamic_cast<const CLI::RequiresError*>(&e) || dynamic_cast<const CLI::ExcludesError*>(&e))
    lead = "选项不能这样搭配";
  return lead + "（" + e.what() + "）";
}

const CLI::App* failing(const CLI::App& app) {
  // The deepest subcommand that was reached is the one whose help explains the mistake.
  const CLI::App* at = &app;
  for (bool deeper = true; deeper;) {
    deeper = false;
    for (const CLI::App* sub : at->get_subcommands()) {
      at = sub;
      deeper = true;
      break;
    }
  }
  return at;
}

std::string commandPath(const CLI::App* app) {
  std::string path;
  for (; app; app = app->get_parent()) path = app->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

void applyLabels(CLI::App& app) {
  auto f = app.get_formatter();
  f->label("Usage", "用法");
  f->label("OPTIONS", "选项");
  f->label("SUBCOMMAND", "命令");
  f->label("SUBCOMMANDS", "命令");
  f->label("Positionals", "参数");
  // The option column is measured in bytes: Chinese there would push the descriptions about.
  f->label("REQUIRED", "");
  f->label("Needs", "needs");
  f->label("Excludes", "excludes");
  f->column_width(34);
}

}  // namespace

void prepare(CLI::App& app, std::string_view version) {
  applyLabels(app);
  // A value given twice takes the later one, as scripts that add to a base command line expect.
  app.option_defaults()->group("选项")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.set_help_flag("-h,--help", "显示帮助并退出")->group("选项");
  app.set_version_flag("--version", std::string(version), "显示版本号并退出")->group("选项");
}

CLI::App* addCommand(CLI::App& parent, const std::string& name, const std::string& description) {
  CLI::App* sub = parent.add_subcommand(name, description);
  sub->group("命令");
  sub->option_defaults()->group("选项")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  sub->set_help_flag("-h,--help", "显示帮助并退出")->group("选项");
  return sub;
}

std::string misuseText(const CLI::App& app, const CLI::Error& e) {
  const CLI::App* at = failing(app);
  // Words nobody took explain a missing or unknown command best, whatever CLI11 noticed first
  // (a command that takes its words as given keeps them out of this).
  std::string unknown;
  const bool commandMissing = dynamic_cast<const CLI::RequiredError*>(&e) &&
                              !const_cast<CLI::App*>(at)->get_subcommands([](CLI::App*) { return true; }).empty();
  if (commandMissing || dynamic_cast<const CLI::ExtrasError*>(&e))
    for (const std::string& word : app.remaining(true)) unknown += (unknown.empty() ? "" : " ") + word;
  const std::string why = unknown.empty() ? reason(e) : "无法识别的参数：" + unknown;
  return app.get_name() + "：" + why + "\n运行 " + commandPath(at) + " --help 查看用法。\n";
}

std::optional<int> parse(CLI::App& app, int argc, const char* const* argv) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::RuntimeError& e) {
    // Thrown by a program's own check after it explained the refusal itself.
    return e.get_exit_code();
  } catch (const CLI::ParseError& e) {
    std::cerr << misuseText(app, e);
    return kMisuse;
  }
}

}  // namespace kx::args
