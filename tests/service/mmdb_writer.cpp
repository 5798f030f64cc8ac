/*
 * Builds a MaxMind DB image in memory and can write it to a file. For each network, buildMmdb
 * encodes one record into the data section and walks the address bits through a binary tree whose
 * last step keeps that record's offset. It then lays out the tree, 16 zero bytes, the data, the
 * metadata marker and the metadata map. Encoder only appends to its own buffer, so the order of
 * calls is the order of bytes, and a map or array header must be followed by as many members as it
 * announced.
 */
#include "mmdb_writer.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <stdexcept>

namespace kx::service::test {

namespace {

// Data types of the format.
enum : int { kString = 2, kUint16 = 5, kUint32 = 6, kMap = 7, kUint64 = 9, kArray = 11 };

class Encoder {
public:
  std::string out;

  // The control byte has the type in its top three bits and the size in the low five. Types above
  // 7 put 0 there and add a byte with type - 7, so an array (11) gives 4. Larger sizes store the
  // rest behind: 300 becomes 30, then 300 - 285 = 15 in two bytes.
  void control(int type, std::size_t size) {
    std::string sizeBytes;
    int low = 0;
    if (size < 29) {
      low = static_cast<int>(size);
    } else if (size < 29 + 256) {
      low = 29;
      sizeBytes = bigEndian(size - 29, 1);
    } else if (size < 285 + 65536) {
      low = 30;
      sizeBytes = bigEndian(size - 285, 2);
    } else {
      low = 31;
      sizeBytes = bigEndian(size - 65821, 3);
    }
    out += static_cast<char>(((type <= 7 ? type : 0) << 5) | low);
    if (type > 7) out += static_cast<char>(type - 7);
    out += sizeBytes;
  }
  void string(const std::string& s) {
    control(kString, s.size());
    out += s;
  }
  // Writes as few bytes as the value needs. Zero has no payload at all, just a control byte of
  // size 0.
  void unsignedInt(int type, std::uint64_t v) {
    std::size_t n = 0;
    for (std::uint64_t x = v; x != 0; x >>= 8) ++n;
    control(type, n);
    out += bigEndian(v, n);
  }
  void names(const std::string& zh, const std::string& en) {
    control(kMap, 1);
    string("names");
    control(kMap, 2);
    string("en");
    string(en);
    string("zh-CN");
    string(zh);
  }

  static std::string bigEndian(std::uint64_t v, std::size_t bytes) {
    std::string s(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) s[bytes - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  }
};

// Both arrays are indexed by the next address bit. A child is an index into the node list, and -1
// means unset.
struct Node {
  std::array<int, 2> child{-1, -1};
  std::array<long, 2> data{-1, -1};  // offset in the data section
};

}  // namespace

std::string buildMmdb(const std::vector<MmdbNetwork>& networks) {
  Encoder data;
  std::vector<Node> nodes(1);
  for (const MmdbNetwork& n : networks) {
    if (n.prefix < 1 || n.prefix > 32) throw std::invalid_argument("prefix");
    in_addr a{};
    if (::inet_pton(AF_INET, n.network.c_str(), &a) != 1) throw std::invalid_argument(n.network);
    const std::uint32_t ip = ntohl(a.s_addr);

    const long offset = static_cast<long>(data.out.size());
    // The map header comes before its members, so they are counted first: country is in each
    // record, province and city add one each when not empty.
    const int members = 1 + !n.provinceZh.empty() + !n.cityZh.empty();
    data.control(kMap, static_cast<std::size_t>(members));
    data.string("country");
    data.control(kMap, 2);
    data.string("iso_code");
    data.string(n.isoCode);
    data.string("names");
    data.control(kMap, 2);
    data.string("en");
    data.string(n.countryEn);
    data.string("zh-CN");
    data.string(n.countryZh);
    if (!n.provinceZh.empty()) {
      data.string("subdivisions");
      data.control(kArray, 1);
      data.names(n.provinceZh, n.provinceEn);
    }
    if (!n.cityZh.empty()) {
      data.string("city");
      data.names(n.cityZh, n.cityEn);
    }

    // Follows the prefix bits from the highest down, creating missing nodes. A /24 passes depths 0
    // to 22 and stores its offset at depth 23. Nodes are addressed by index because emplace_back
    // may move them.
    int at = 0;
    for (int depth = 0; depth < n.prefix; ++depth) {
      const int bit = (ip >> (31 - depth)) & 1;
      if (depth == n.prefix - 1) {
        nodes[static_cast<std::size_t>(at)].data[static_cast<std::size_t>(bit)] = offset;
        break;
      }
      int next = nodes[static_cast<std::size_t>(at)].child[static_cast<std::size_t>(bit)];
      if (next < 0) {
        next = static_cast<int>(nodes.size());
        nodes[static_cast<std::size_t>(at)].child[static_cast<std::size_t>(bit)] = next;
        nodes.emplace_back();
      }
      at = next;
    }
  }

  const std::uint64_t nodeCount = nodes.size();
  std::string file;
  for (const Node& node : nodes)
    for (int side = 0; side < 2; ++side) {
      // A record below nodeCount is a node, one equal to it means no entry, and a larger one
      // points to data. With 50 nodes, offset 10 is written as 50 + 16 + 10 = 76. Data is tested
      // first, so a shorter prefix would win over a longer one inside it.
      std::uint64_t record = nodeCount;  // nothing here
      if (node.data[static_cast<std::size_t>(side)] >= 0)
        record = nodeCount + 16 + static_cast<std::uint64_t>(node.data[static_cast<std::size_t>(side)]);
      else if (node.child[static_cast<std::size_t>(side)] >= 0)
        record = static_cast<std::uint64_t>(node.child[static_cast<std::size_t>(side)]);
      file += Encoder::bigEndian(record, 3);
    }
  file += std::string(16, '\0');
  file += data.out;

  Encoder meta;
  // Nine must match the key and value pairs that follow, and record_size 24 must match the three
  // bytes written per record above.
  meta.control(kMap, 9);
  meta.string("binary_format_major_version");
  meta.unsignedInt(kUint16, 2);
  meta.string("binary_format_minor_version");
  meta.unsignedInt(kUint16, 0);
  meta.string("build_epoch");
  meta.unsignedInt(kUint64, 1700000000);
  meta.string("database_type");
  meta.string("GeoIP2-City");
  meta.string("description");
  meta.control(kMap, 1);
  meta.string("en");
  meta.string("Kavrix test regions");
  meta.string("ip_version");
  meta.unsignedInt(kUint16, 4);
  meta.string("languages");
  meta.control(kArray, 2);
  meta.string("en");
  meta.string("zh-CN");
  meta.string("node_count");
  meta.unsignedInt(kUint32, nodeCount);
  meta.string("record_size");
  meta.unsignedInt(kUint16, 24);
  file += std::string("\xAB\xCD\xEF" "MaxMind.com");
  file += meta.out;
  return file;
}

void writeMmdb(const std::filesystem::path& file, const std::vector<MmdbNetwork>& networks) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  const std::string bytes = buildMmdb(networks);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::vector<MmdbNetwork> testNetworks() {
  return {
      {"127.0.9.0", 24, "CN", "中国", "China", "浙江省", "Zhejiang", "杭州", "Hangzhou"},
      {"127.0.10.0", 24, "US", "美国", "United States", "加利福尼亚州", "California", "洛杉矶", "Los Angeles"},
      {"127.0.11.0", 24, "JP", "日本", "Japan", "", "", "", ""},
  };
}

}  // namespace kx::service::test
