// INI parsing and editing of arbitrary bytes: never crash, never lose an untouched byte, and an
// edit must read back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ini/ini_file.h"

using kx::ini::Encoding;
using kx::ini::IniDocument;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (Encoding enc : {Encoding::Gbk, Encoding::Utf8}) {
    IniDocument doc = IniDocument::parse(bytes, enc);
    check(doc.serialize() == bytes);

    for (const std::string& section : doc.sections()) {
      for (const std::string& key : doc.keys(section)) (void)doc.find(section, key);
    }
    (void)doc.get("本机设置", "开机自启");
    (void)doc.get("隧道配置", "设备码");

    IniDocument edited = doc;
    if (edited.set("隧道配置", "设备码", "QUJD")) {
      const IniDocument again = IniDocument::parse(edited.serialize(), enc);
      check(again.get("隧道配置", "设备码", "<none>") == "QUJD");
      IniDocument removed = again;
      removed.remove("隧道配置", "设备码");
      check(!IniDocument::parse(removed.serialize(), enc).find("隧道配置", "设备码").has_value());
    } else {
      std::abort();  // valid names and value are always accepted
    }
  }
  return 0;
}
