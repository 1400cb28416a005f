// icongen: makes the program's pictures from its one source drawing, at build
// time, the same bytes on every run: the five tray icons (ICO, 16/20/24/32 px,
// 32-bit), the window icon (ICO, 16/20/24/32/48 px and 256 px as PNG), the
// toast picture (the 256 px PNG), and a C++ source embedding them all.
//   icongen DRAWING OUTDIR
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Shape {
  std::string kind;
  std::vector<double> v;
  uint8_t rgba[4];
};

struct Drawing {
  std::vector<Shape> base;
  std::map<std::string, std::vector<Shape>> states;
  std::vector<std::string> order;
};

bool colour(const std::string& s, uint8_t out[4]) {
  if (s.size() != 9 || s[0] != '#') return false;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(std::stoul(s.substr(1 + 2 * i, 2), nullptr, 16));
  return true;
}

Drawing load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("no drawing " + path);
  Drawing d;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::istringstream ws(line);
    std::string first;
    if (!(ws >> first) || first[0] == '#') continue;
    std::string state;
    if (first == "state") {
      ws >> state >> first;
      if (d.states.find(state) == d.states.end()) d.order.push_back(state);
      d.states[state];
      if (first == "plain") continue;
    }
    Shape s{first, {}, {}};
    size_t args = first == "rect" || first == "line" ? 5 : first == "circle" ? 3 : 0;
    if (args == 0) throw std::runtime_error("line " + std::to_string(n) + ": unknown shape " + first);
    for (size_t i = 0; i < args; ++i) {
      double x;
      if (!(ws >> x)) throw std::runtime_error("line " + std::to_string(n) + ": missing number");
      s.v.push_back(x);
    }
    std::string c;
    if (!(ws >> c) || !colour(c, s.rgba)) throw std::runtime_error("line " + std::to_string(n) + ": bad colour");
    (state.empty() ? d.base : d.states[state]).push_back(s);
  }
  return d;
}

bool covers(const Shape& s, double x, double y) {
  const auto& v = s.v;
  if (s.kind == "circle") return (x - v[0]) * (x - v[0]) + (y - v[1]) * (y - v[1]) <= v[2] * v[2];
  if (s.kind == "rect") {
    double r = v[4];
    double cx = std::clamp(x, v[0] + r, v[2] - r), cy = std::clamp(y, v[1] + r, v[3] - r);
    if (x < v[0] || x > v[2] || y < v[1] || y > v[3]) return false;
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
  }
  // line: distance to the segment within half the width
  double dx = v[2] - v[0], dy = v[3] - v[1];
  double t = std::clamp(((x - v[0]) * dx + (y - v[1]) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  double px = v[0] + t * dx - x, py = v[1] + t * dy - y;
  return px * px + py * py <= v[4] * v[4] / 4;
}

// Straight-alpha RGBA rows, top first; 4 x 4 samples a pixel.
std::vector<uint8_t> raster(const std::vector<Shape>& shapes, int size) {
  std::vector<uint8_t> px(static_cast<size_t>(size) * size * 4);
  const int k = 4;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double acc[4] = {0, 0, 0, 0};  // premultiplied
      for (int sy = 0; sy < k; ++sy) {
        for (int sx = 0; sx < k; ++sx) {
          double fx = (x + (sx + 0.5) / k) / size, fy = (y + (sy + 0.5) / k) / size;
          double c[4] = {0, 0, 0, 0};
          for (const auto& s : shapes) {
            if (!covers(s, fx, fy)) continue;
            double a = s.rgba[3] / 255.0;
            for (int i = 0; i < 3; ++i) c[i] = s.rgba[i] / 255.0 * a + c[i] * (1 - a);
            c[3] = a + c[3] * (1 - a);
          }
          for (int i = 0; i < 4; ++i) acc[i] += c[i];
        }
      }
      uint8_t* p = &px[(static_cast<size_t>(y) * size + x) * 4];
      double a = acc[3] / (k * k);
      for (int i = 0; i < 3; ++i) p[i] = a > 0 ? static_cast<uint8_t>(std::lround(acc[i] / (k * k) / a * 255)) : 0;
      p[3] = static_cast<uint8_t>(std::lround(a * 255));
    }
  }
  return px;
}

void put16(std::string& s, uint32_t v) { s.push_back(char(v & 0xFF)), s.push_back(char(v >> 8 & 0xFF)); }
void put32(std::string& s, uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }
void put32be(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(char(v >> (8 * i) & 0xFF));
}

std::string png(const std::vector<uint8_t>& px, int size) {
  std::string rows;
  for (int y = 0; y < size; ++y) {
    rows.push_back(0);
    rows.append(reinterpret_cast<const char*>(&px[static_cast<size_t>(y) * size * 4]), static_cast<size_t>(size) * 4);
  }
  uLongf n = compressBound(rows.size());
  std::string z(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(rows.data()), rows.size(), 9) != Z_OK)
    throw std::runtime_error("zlib failed");
  z.resize(n);
  std::string out = "\x89PNG\r\n\x1a\n";
  auto chunk = [&](const char* type, const std::string& data) {
    put32be(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put32be(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  std::string ihdr;
  put32be(ihdr, size), put32be(ihdr, size);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA
  chunk("IHDR", ihdr);
  chunk("IDAT", z);
  chunk("IEND", "");
  return out;
}

// A 32-bit image as an icon stores it: the header, the pixels bottom row first
// (BGRA), and an all-clear AND mask with rows padded to four bytes.
std::string bmp(const std::vector<uint8_t>& px, int size) {
  std::string out;
  uint32_t maskRow = ((size + 31) / 32) * 4;
  put32(out, 40), put32(out, size), put32(out, size * 2);
  put16(out, 1), put16(out, 32);
  put32(out, 0), put32(out, size * size * 4 + maskRow * size);
  put32(out, 0), put32(out, 0), put32(out, 0), put32(out, 0);
  for (int y = size - 1; y >= 0; --y) {
    for (int x = 0; x < size; ++x) {
      const uint8_t* p = &px[(static_cast<size_t>(y) * size + x) * 4];
      out.push_back(char(p[2])), out.push_back(char(p[1])), out.push_back(char(p[0])), out.push_back(char(p[3]));
    }
  }
  out.append(maskRow * size, '\0');
  return out;
}

std::string ico(const std::vector<std::pair<int, std::string>>& images) {
  std::string out;
  put16(out, 0), put16(out, 1), put16(out, static_cast<uint32_t>(images.size()));
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
  for (auto& [size, data] : images) {
    out.push_back(char(size >= 256 ? 0 : size)), out.push_back(char(size >= 256 ? 0 : size));
    out.push_back(0), out.push_back(0);
    put16(out, 1), put16(out, 32);
    put32(out, static_cast<uint32_t>(data.size())), put32(out, offset);
    offset += static_cast<uint32_t>(data.size());
  }
  for (auto& [size, data] : images) out += data;
  return out;
}

void write(const std::string& path, const std::string& bytes) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!o) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: icongen DRAWING OUTDIR\n";
    return 2;
  }
  try {
    Drawing d = load(argv[1]);
    std::string dir = argv[2];
    std::vector<std::pair<std::string, std::string>> files;

    std::vector<std::pair<int, std::string>> window;
    for (int s : {16, 20, 24, 32, 48}) window.push_back({s, bmp(raster(d.base, s), s)});
    std::string big = png(raster(d.base, 256), 256);
    window.push_back({256, big});
    files.push_back({"assets/window.ico", ico(window)});
    files.push_back({"assets/icon.png", big});
    for (auto& state : d.order) {
      std::vector<Shape> shapes = d.base;
      for (auto& s : d.states[state]) shapes.push_back(s);
      std::vector<std::pair<int, std::string>> tray;
      for (int s : {16, 20, 24, 32}) tray.push_back({s, bmp(raster(shapes, s), s)});
      files.push_back({"assets/tray-" + state + ".ico", ico(tray)});
    }

    std::string src =
        "// Made by icongen from assets/velkor.drawing; do not edit.\n"
        "#include \"windows/ui/assets.h\"\n\nnamespace velkor::ui {\n\nnamespace {\n";
    for (size_t i = 0; i < files.size(); ++i) {
      write(dir + "/" + files[i].first.substr(7), files[i].second);
      src += "const unsigned char f" + std::to_string(i) + "[] = {";
      for (size_t j = 0; j < files[i].second.size(); ++j) {
        if (j % 24 == 0) src += "\n";
        src += std::to_string(static_cast<uint8_t>(files[i].second[j])) + ",";
      }
      src += "};\n";
    }
    src += "}  // namespace\n\nstd::string_view Embedded(std::string_view name) {\n";
    for (size_t i = 0; i < files.size(); ++i) {
      src += "  if (name == \"" + files[i].first + "\") return {reinterpret_cast<const char*>(f" + std::to_string(i) +
             "), sizeof f" + std::to_string(i) + "};\n";
    }
    src += "  return {};\n}\n\n}  // namespace velkor::ui\n";
    write(dir + "/assets_data.cpp", src);
  } catch (const std::exception& e) {
    std::cerr << "icongen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
